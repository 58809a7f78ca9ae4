// Managed files: named files below the log folder, kept open between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>
#else
#include <unistd.h>
#endif

#include "cfg.h"
#include "manage/cfg_mange.h"
#if defined(_WIN32)
#include "platform/file_owner_win32.h"
#endif
#include "support/test_support.h"

namespace fs = std::filesystem;

// Readable failures of log comparisons.
static void PrintTo(const LogEntry& entry, std::ostream* out) {
  *out << "{" << entry.level << ", \"" << entry.text << "\"}";
}

namespace {

// files_write and files_writes are both expected to log this same text, so one helper serves both.
// The name appears exactly as the caller passed it, backslashes and trailing separators included.
std::string WriteEntry(const std::string& name) {
  return "File:manage CCfgMange::Write(Line:645) Open file( " + name + " ) return null.";
}

std::string ReadEntry(const std::string& name) {
  return "File:manage CCfgMange::Read(Line:677) Open file( " + name + " ) return null.";
}

// The line number is a parameter because the refusal comes from two places: the tests pass 647 for
// Write and 678 for Read. The 256 in the text is fixed and must agree with kMaxManagedFiles.
std::string TooManyEntry(const char* function, int line, const std::string& name) {
  return "File:manage CCfgMange::" + std::string(function) + "(Line:" + std::to_string(line) +
         ") Open file( " + name + " ) refused: 256 files are open.";
}

// Makes a symbolic link at link to target (a folder when folder is set); false where this system
// or user makes none that the system itself reports as a link.
bool MakeLink(const std::string& target, const std::string& link, bool folder) {
#if defined(_WIN32)
  // Callers build their paths with '/', but Windows keeps the target text in the link as given and
  // needs backslashes there to resolve it.
  std::string native_target = target;
  std::replace(native_target.begin(), native_target.end(), '/', '\\');
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  DWORD flags = kUnprivileged | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!CreateSymbolicLinkA(link.c_str(), native_target.c_str(), flags)) return false;
  // The attributes are those of the link itself, not of its target, so a dangling link passes too.
  // INVALID_FILE_ATTRIBUTES has all bits set and would pass the reparse-point test, hence the
  // separate comparison before it.
  DWORD attributes = GetFileAttributesA(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  (void)folder;
  // symlink does not look at the target, so a missing target still gives a link; the dangling rows
  // of the tests depend on that.
  return symlink(target.c_str(), link.c_str()) == 0;
#endif
}

// The registered names, from a measuring call and a filling call.
std::multiset<std::string> ListedNames() {
  // The size counts a zero byte after each name and one more byte at the end: "a" and "bb" give 2
  // + 3 + 1 = 6.
  int size = files_get_list(nullptr);
  // A multiset keeps duplicates, so a name registered twice would show up in a comparison.
  std::multiset<std::string> names;
  // An error code also ends here and looks like an empty list; tests that care about the
  // difference call files_get_list themselves.
  if (size <= 0) return names;
  // Filled with zero bytes because the filling call leaves the last counted byte unwritten.
  std::vector<char> buffer(static_cast<size_t>(size), '\0');
  EXPECT_EQ(files_get_list(buffer.data()), size);
  // Stops before that extra last byte. With size 6, "a" is read at 0 and "bb" at 2; then at is 5,
  // and 5 + 1 < 6 fails. Without the + 1 an empty name would be added.
  for (size_t at = 0; at + 1 < buffer.size();) {
    std::string name(buffer.data() + at);
    names.insert(name);
    at += name.size() + 1;
  }
  return names;
}

// Each test has a fresh current folder and a log folder of its own inside it.
class ManagedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertions here are fatal, so when one fails googletest skips the test body but still
    // runs TearDown.
    ASSERT_EQ(cfg_init(), CFG_OK);
    fs::create_directories(log_);
    ASSERT_EQ(set_log_path(log_.c_str()), CFG_OK);
  }
  // Runs before the fixture's members are destroyed, so the library has let go of its files before
  // dir_ goes. The result is not checked: a test may have called cfg_deinit itself.
  void TearDown() override { cfg_deinit(); }

  std::string Log(const std::string& name) const { return log_ + "/" + name; }

  // The whole managed file as files_read gives it.
  static std::string ReadManaged(const char* name) {
    // Measures first, then reads from position 0. The measuring call opens and registers the file
    // if it is not open yet, so this helper can change the list of names. It also leaves the
    // position at the end of the file, which matters to a later write without a position.
    int size = files_read(name, nullptr, 0);
    EXPECT_GE(size, 0);
    if (size <= 0) return "";
    std::string content(static_cast<size_t>(size), '\0');
    // The string is exactly as long as the content; that suffices because files_read adds no
    // terminator.
    EXPECT_EQ(files_read(name, content.data(), 0), size);
    return content;
  }

  // dir_ must stay declared before log_, whose initialiser uses it; members are initialised in
  // order of declaration.
  TempDir dir_{true};
  std::string log_ = dir_ / "log";
};

TEST_F(ManagedFiles, WritesAppendToAnExistingFileInCallOrder) {
  // Written behind the library's back before the first call, so the file has content when the
  // library opens it.
  WriteFile(Log("old.log"), "old\n");
  EXPECT_EQ(files_write("old.log", "%s-%d\n", "one", 1), CFG_OK);
  EXPECT_EQ(files_write("old.log", "two\n"), CFG_OK);
  // A null destination makes no copy and just flushes, so that ReadFile, which goes past the
  // library, sees the text on disk.
  EXPECT_EQ(files_save("old.log", nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(Log("old.log")), "old\none-1\ntwo\n");
  EXPECT_EQ(ReadManaged("old.log"), "old\none-1\ntwo\n");
}

// Positions are byte offsets from the start of the file. A positioned write replaces what it
// covers and leaves the rest, so four bytes at 0 keep the length at 10.
TEST_F(ManagedFiles, PositionedWritesOverwriteOrAppend) {
  WriteFile(Log("ten.log"), "0123456789");
  EXPECT_EQ(files_writes("ten.log", "abcd", 0), CFG_OK);
  EXPECT_EQ(files_read("ten.log", nullptr, 0), 10);
  EXPECT_EQ(ReadManaged("ten.log"), "abcd456789");

  // A write without a position goes on where the last positioned one stopped.
  EXPECT_EQ(files_writes("ten.log", "ab", 0), CFG_OK);
  // "ab" stopped at offset 2, so '!' replaces the 'c' there. No read may come between the two
  // writes, since ReadManaged would move the position to the end.
  EXPECT_EQ(files_write("ten.log", "%c", '!'), CFG_OK);
  EXPECT_EQ(ReadManaged("ten.log"), "ab!d456789");

  // Position 100 lies past the end of the 10 bytes. The text is appended with no gap, giving 10 +
  // 2 = 12 bytes.
  EXPECT_EQ(files_writes("ten.log", "XY", 100), CFG_OK);
  EXPECT_EQ(files_read("ten.log", nullptr, 0), 12);
  EXPECT_EQ(files_save("ten.log", nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(Log("ten.log")), "ab!d456789XY");
}

TEST_F(ManagedFiles, ReadsMeasureAndFollowThePosition) {
  ASSERT_EQ(files_write("r.log", "%s", "hello world"), CFG_OK);
  // The position stands at the end after a write.
  char buffer[32];
  memset(buffer, 'X', sizeof buffer);
  // Position -1 reads on from the current position. At the end of the file that gives 0, which is
  // no error, and the buffer stays untouched.
  EXPECT_EQ(files_read("r.log", buffer, -1), 0);
  EXPECT_EQ(buffer[0], 'X');

  EXPECT_EQ(files_read("r.log", nullptr, 0), 11);
  EXPECT_EQ(files_read("r.log", buffer, 0), 11);
  EXPECT_EQ(std::string(buffer, 11), "hello world");
  EXPECT_EQ(buffer[11], 'X');  // no terminator added

  memset(buffer, 'X', sizeof buffer);
  // From offset 6 of 11 bytes, 5 remain: "world". The X after it shows that nothing more was
  // written.
  EXPECT_EQ(files_read("r.log", buffer, 6), 5);
  EXPECT_EQ(std::string(buffer, 6), "worldX");
  // A measuring call leaves the position where the read stopped.
  EXPECT_EQ(files_read("r.log", nullptr, 0), 11);
  EXPECT_EQ(files_read("r.log", buffer, -1), 0);
}

TEST_F(ManagedFiles, MeasuringReadCreatesAndRegistersAMissingFile) {
  EXPECT_EQ(ListedNames().size(), 0u);
  // A missing file is no error for a read: it is created empty, and the measured size is 0.
  EXPECT_EQ(files_read("new.log", nullptr, 0), 0);
  ASSERT_TRUE(Exists(Log("new.log")));
  EXPECT_EQ(ReadFile(Log("new.log")), "");
  EXPECT_EQ(ListedNames(), std::multiset<std::string>{"new.log"});
}

TEST_F(ManagedFiles, FormattedOutputIsCutAfter1023Characters) {
  std::string text;
  // Counting numbers, "0,1,2,...", do not repeat as a whole, so text cut or taken from the wrong
  // offset would not compare equal. The loop stops at the first length of 1500 or more, well past
  // the limit.
  for (int i = 0; text.size() < 1500; ++i) text += std::to_string(i) + ",";
  // The cut is silent: the call still returns CFG_OK.
  EXPECT_EQ(files_write("long.log", "%s", text.c_str()), CFG_OK);
  EXPECT_EQ(files_save("long.log", nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(Log("long.log")), text.substr(0, 1023));

  // files_writes takes its text whole.
  EXPECT_EQ(files_writes("whole.log", text.c_str(), 0), CFG_OK);
  EXPECT_EQ(ReadManaged("whole.log"), text);
}

TEST_F(ManagedFiles, EmptyTextIsRefusedWithoutOpening) {
  // The format is not empty but its output is, so the check has to follow the formatting and still
  // come before the file is opened.
  EXPECT_EQ(files_write("empty.log", "%s", ""), CFG_ERR_PARAM);
  EXPECT_EQ(files_writes("empty.log", "", 0), CFG_ERR_PARAM);
  EXPECT_FALSE(Exists(Log("empty.log")));
  EXPECT_EQ(files_get_list(nullptr), 0);
}

TEST_F(ManagedFiles, MissingArgumentsAreRefused) {
  char buffer[16] = {};
  struct Row {
    const char* name;
    int result;
  };
  // The calls run while this array is initialised, in the order of the rows; the loop below merely
  // compares the stored results. A crash in a call would therefore come without the row's trace.
  // files_close has no row for a null name, because null there means all files.
  const Row rows[] = {
      {"files_write null name", files_write(nullptr, "%s", "x")},
      {"files_write null format", files_write("n.log", nullptr)},
      {"files_write empty name", files_write("", "%s", "x")},
      {"files_writes null name", files_writes(nullptr, "x", 0)},
      {"files_writes null text", files_writes("n.log", nullptr, 0)},
      {"files_writes empty name", files_writes("", "x", 0)},
      {"files_read null name", files_read(nullptr, buffer, 0)},
      {"files_read empty name", files_read("", nullptr, 0)},
      {"files_close empty name", files_close("")},
      {"files_save null name", files_save(nullptr, nullptr)},
      {"files_save empty name", files_save("", nullptr)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result, CFG_ERR_PARAM);
  }
  // "n.log" is the one usable name in the table, so this shows that a bad second argument is found
  // before the file is opened.
  EXPECT_FALSE(Exists(Log("n.log")));
  EXPECT_EQ(files_get_list(nullptr), 0);
}

TEST_F(ManagedFiles, NamesHoldUpTo127Bytes) {
  // The two lengths sit on either side of the limit. The longer name is refused outright, not
  // shortened to 127 bytes, which would make two different names share one file.
  std::string longest(127, 'n');
  std::string too_long(128, 'n');
  EXPECT_EQ(files_writes(too_long.c_str(), "x", 0), CFG_ERR_PARAM);
  EXPECT_EQ(files_write(too_long.c_str(), "%s", "x"), CFG_ERR_PARAM);
  EXPECT_EQ(files_read(too_long.c_str(), nullptr, 0), CFG_ERR_PARAM);
  EXPECT_EQ(files_close(too_long.c_str()), CFG_ERR_PARAM);
  EXPECT_FALSE(Exists(Log(too_long)));

  EXPECT_EQ(files_writes(longest.c_str(), "x", 0), CFG_OK);
  EXPECT_EQ(files_read(longest.c_str(), nullptr, 0), 1);
  EXPECT_EQ(ListedNames(), std::multiset<std::string>{longest});
  EXPECT_EQ(files_close(longest.c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(Log(longest)), "x");
}

TEST_F(ManagedFiles, UsableNamesLandBelowTheLogFolder) {
  struct Row {
    const char* name;
    const char* file;  // below the log folder, and the name the list shows
  };
  static const Row kRows[] = {
      {"x.log", "x.log"},
      {"a..b", "a..b"},
      {".hidden", ".hidden"},
      {"..a", "..a"},
      {"sub/x.log", "sub/x.log"},
      {"sub\\y.log", "sub/y.log"},
      {"deep\\er/most\\z.log", "deep/er/most/z.log"},
      {"./dot.log", "dot.log"},
      {"a/./b/.\\c.log", "a/b/c.log"},
  };
  std::multiset<std::string> expected;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(files_write(row.name, "%s", row.name), CFG_OK);
    EXPECT_EQ(ReadManaged(row.name), row.name);
    expected.insert(row.file);
  }
  EXPECT_EQ(ListedNames(), expected);
  EXPECT_EQ(files_close(nullptr), CFG_OK);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReadFile(Log(row.file)), row.name);
  }
}

// Every spelling of a name finds one entry and one file: either separator, separators repeated,
// "." components. Writes through each land in that file in call order, the list shows the name
// once in its normalised spelling, and files_read, files_save and files_close take any of them.
TEST_F(ManagedFiles, SpellingsOfOneNameAreOneEntry) {
  static const char* const kSpellings[] = {
    "s/a.log",
    "s//a.log",
    "s\\a.log",
    "s/./a.log",
    "./s/a.log",
    "s\\\\a.log",
    "s\\/a.log",
    ".\\s\\.\\a.log",
    "s/././a.log",
    "././s//.//a.log",
#if defined(_WIN32)
    // Windows tells no letter case apart and drops the dots and spaces that end a name.
    "S/A.LOG",
    "s\\A.Log",
    "s/a.log.",
    "s/a.log . ",
#endif
  };
  std::string expected;
  int index = 0;
  for (const char* spelling : kSpellings) {
    SCOPED_TRACE(std::string("spelling \"") + spelling + "\"");
    std::string text = std::to_string(index++) + ";";
    EXPECT_EQ(files_write(spelling, "%s", text.c_str()), CFG_OK);
    expected += text;
    EXPECT_EQ(ListedNames(), std::multiset<std::string>{"s/a.log"});
    EXPECT_EQ(ReadManaged(spelling), expected);
  }
  EXPECT_EQ(files_save("s\\.\\a.log", nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(Log("s/a.log")), expected);
  EXPECT_EQ(files_close("./s//a.log"), CFG_OK);
  EXPECT_EQ(files_get_list(nullptr), 0);
  EXPECT_EQ(files_close("s/a.log"), CFG_ERR_NOT_FOUND);
  EXPECT_EQ(files_save("s/a.log", nullptr), CFG_ERR_NOT_FOUND);
  // Nothing else was made below the log folder.
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(log_)) {
    found.insert(fs::relative(entry.path(), log_).generic_string());
  }
  EXPECT_EQ(found, (std::set<std::string>{"s", "s/a.log"}));
}

// Names that differ in their normalised spelling are two entries and two files.
TEST_F(ManagedFiles, NamesThatDifferAfterNormalisingAreDistinct) {
  std::vector<std::string> names = {
    "d/a.log",
    "d/a.log2",
    "d.a.log",
    "da.log",
    "d/a/log",
    "d/ a.log",
    "d/.a.log",
    "d/..a.log",
    "d/a..log",
    "d/a/./log2",
    "dd/a.log",
#if !defined(_WIN32)
    // Distinct files where letter case and the dots and spaces that end a name count.
    "d/A.log",
    "D/a.log",
    "d/a.log.",
    "d/a.log ",
    // Windows makes a folder "d " as "d", then finds no "d " to open the file in.
    "d /a.log",
#endif
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files_writes(name.c_str(), name.c_str(), 0), CFG_OK);
  }
  std::multiset<std::string> listed = ListedNames();
  EXPECT_EQ(listed.size(), names.size());
  EXPECT_EQ(listed.count("d/a/log2"), 1u);
  EXPECT_EQ(files_close(nullptr), CFG_OK);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string file = name == "d/a/./log2" ? "d/a/log2" : name;
    EXPECT_EQ(ReadFile(Log(file)), name);
  }
}

#if defined(_WIN32)
// The file is opened, and listed, with the letter case of the spelling that opened it.
TEST_F(ManagedFiles, LetterCaseOfTheFirstSpellingIsKept) {
  EXPECT_EQ(files_write("Mixed\\Case.Log", "%s", "one"), CFG_OK);
  EXPECT_EQ(files_write("mixed/case.log", "%s", "two"), CFG_OK);
  EXPECT_EQ(files_write("MIXED/CASE.LOG", "%s", "three"), CFG_OK);
  EXPECT_EQ(ListedNames(), std::multiset<std::string>{"Mixed/Case.Log"});
  EXPECT_EQ(files_close("mIxEd/cAsE.lOg"), CFG_OK);
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(log_)) {
    found.insert(fs::relative(entry.path(), log_).generic_string());
  }
  EXPECT_EQ(found, (std::set<std::string>{"Mixed", "Mixed/Case.Log"}));
  EXPECT_EQ(ReadFile(Log("Mixed/Case.Log")), "onetwothree");
}
#endif

// Windows drops the dots and spaces that end a file's name; POSIX systems keep them. Either way
// the file lands in the log folder.
TEST_F(ManagedFiles, TrailingDotsAndSpacesAreKeptAsTheSystemKeepsThem) {
  struct Row {
    const char* name;
    const char* posix_file;    // below the log folder
    const char* windows_file;  // below the log folder
  };
  static const Row kRows[] = {
      {"t.log.", "t.log.", "t.log"},
      {"u.log  ", "u.log  ", "u.log"},
      {"v.log. .", "v.log. .", "v.log"},
      {"sub\\w.log .", "sub/w.log .", "sub/w.log"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string("name \"") + row.name + "\"");
    EXPECT_EQ(files_write(row.name, "%s", row.name), CFG_OK);
    // Closed under the same spelling it was opened with: the list knows "t.log.", whatever name
    // the system gave the file.
    EXPECT_EQ(files_close(row.name), CFG_OK);
#if defined(_WIN32)
    EXPECT_EQ(ReadFile(Log(row.windows_file)), row.name);
#else
    EXPECT_EQ(ReadFile(Log(row.posix_file)), row.name);
    // Guards against trimming by the library itself, which would put the file under the shorter
    // name on POSIX systems too.
    EXPECT_FALSE(Exists(Log(row.windows_file)));
#endif
  }
}

TEST_F(ManagedFiles, NamesLeavingTheLogFolderAreRefused) {
  // Nested, so that an escape would still land inside the test's folder.
  std::string nested = dir_ / "l1/l2/l3";
  fs::create_directories(nested);
  ASSERT_EQ(set_log_path(nested.c_str()), CFG_OK);
  static const char* const kNames[] = {
      "../x",
      "a/../../x",
      "a\\..\\x",
      "..",
      "/etc/x",
      "\\x",
      "c:x",
      "a:",
      "a/ ../x",
      "a/.. /x",
      ".",
      "...",
      ". .",
      " ",
      "a/..",
      "a\\.",
      "x/   /y",
      "../../../x",
      // "." components fold, but never around the rules above, and a last one names a folder.
      "./..",
      "./../x",
      "a/./../../x",
      "./",
      "a/./",
      "x/./.",
      ".\\..\\x",
      "./ /x",
      "./c:x",
      "./.",
      ".//",
      ".\\",
  };
  for (const char* name : kNames) {
    SCOPED_TRACE(std::string("name \"") + name + "\"");
    char buffer[16] = {};
    EXPECT_EQ(files_write(name, "%s", "x"), CFG_ERR_PARAM);
    EXPECT_EQ(files_writes(name, "x", 0), CFG_ERR_PARAM);
    EXPECT_EQ(files_read(name, buffer, 0), CFG_ERR_PARAM);
    EXPECT_EQ(files_read(name, nullptr, 0), CFG_ERR_PARAM);
  }
  EXPECT_EQ(files_get_list(nullptr), 0);

  // Everything but the data folder, which the configuration and the remote-call library use.
  std::set<std::string> found;
  for (auto entry = fs::recursive_directory_iterator(dir_.path());
       entry != fs::recursive_directory_iterator(); ++entry) {
    std::string relative = fs::relative(entry->path(), dir_.path()).generic_string();
    if (relative == "data") {
      entry.disable_recursion_pending();
      continue;
    }
    found.insert(relative);
  }
  const std::set<std::string> expected = {"log", "l1", "l1/l2", "l1/l2/l3"};
  EXPECT_EQ(found, expected);
}

TEST_F(ManagedFiles, OpenFailuresAreLoggedWithTheCallersName) {
  LogRecorder log;
  // A folder in the place of a file is the obstacle here; it is removed at the end of the test.
  fs::create_directories(Log("dir"));
  struct Row {
    const char* name;
  };
  // A name ending in a separator names no file; a folder cannot be opened as one.
  static const Row kRows[] = {{"sub/"}, {"sub\\"}, {"dir"}, {"dir/"}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Each row compares the whole list of matching entries, so those of the row before must go
    // first.
    log.Clear();
    char buffer[16] = {};
    EXPECT_EQ(files_writes(row.name, "x", 0), CFG_ERR_OPEN_WRITE);
    EXPECT_EQ(files_write(row.name, "%s", "x"), CFG_ERR_OPEN_WRITE);
    EXPECT_EQ(files_read(row.name, nullptr, 0), CFG_ERR_OPEN_READ);
    EXPECT_EQ(files_read(row.name, buffer, 0), CFG_ERR_OPEN_READ);
    // One entry per call, in the order of the four calls above. The measuring read logs like the
    // filling one.
    std::vector<LogEntry> expected = {{1, WriteEntry(row.name)},
                                      {1, WriteEntry(row.name)},
                                      {1, ReadEntry(row.name)},
                                      {1, ReadEntry(row.name)}};
    EXPECT_EQ(log.Matching("Open file("), expected);
  }
  EXPECT_EQ(files_get_list(nullptr), 0);
  // The names "sub/" and "sub\\" fail before their folder is made.
  EXPECT_FALSE(Exists(Log("sub")));

  // Nothing was registered: once the obstacle is gone the next call opens the file.
  fs::remove(Log("dir"));
  // The same name now succeeds, so the earlier failures left nothing behind under it.
  EXPECT_EQ(files_writes("dir", "now", 0), CFG_OK);
  EXPECT_EQ(ReadManaged("dir"), "now");
}

// Anyone who may write to the log folder can put a link there; a managed file never follows one
// below the log folder, not even a dangling one, nor one to a file inside it.
TEST_F(ManagedFiles, LinksBelowTheLogFolderAreRefused) {
  // Beside the log folder but within the temporary folder, so a followed link does its damage
  // where the test can see it.
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside + "/secret", "secret");
  WriteFile(Log("real.log"), "real");
  // A real folder, so that for "sub/to-file" the link is the last part, and for
  // "sub\\to-folder\\x.log" it stands in the middle of the path.
  fs::create_directories(Log("sub"));
  struct Row {
    std::string name;    // the managed file's name
    std::string link;    // below the log folder
    std::string target;  // where the link points
    bool folder;
  };
  const Row rows[] = {
      {"to-file", "to-file", outside + "/secret", false},
      {"dangling", "dangling", outside + "/made-by-link", false},
      {"alias", "alias", Log("real.log"), false},
      {"sub/to-file", "sub/to-file", outside + "/secret", false},
      {"to-folder/x.log", "to-folder", outside, true},
      {"to-gone/x.log", "to-gone", outside + "/gone", true},
      {"sub\\to-folder\\x.log", "sub/to-folder", outside, true},
  };
  LogRecorder log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The links stay in place from row to row; each row uses a link name of its own.
    if (!MakeLink(row.target, Log(row.link), row.folder)) {
      GTEST_SKIP() << "this system makes no symbolic links here";
    }
    log.Clear();
    char buffer[16] = {};
    // Both kinds of write come before the reads. For the "dangling" row, a write that followed the
    // link would create outside/made-by-link, which the listing at the end would show.
    EXPECT_EQ(files_writes(row.name.c_str(), "x", 0), CFG_ERR_OPEN_WRITE);
    EXPECT_EQ(files_write(row.name.c_str(), "%s", "x"), CFG_ERR_OPEN_WRITE);
    EXPECT_EQ(files_read(row.name.c_str(), nullptr, 0), CFG_ERR_OPEN_READ);
    EXPECT_EQ(files_read(row.name.c_str(), buffer, 0), CFG_ERR_OPEN_READ);
    std::vector<LogEntry> expected = {{1, WriteEntry(row.name)},
                                      {1, WriteEntry(row.name)},
                                      {1, ReadEntry(row.name)},
                                      {1, ReadEntry(row.name)}};
    EXPECT_EQ(log.Matching("Open file("), expected);
  }
  EXPECT_EQ(files_get_list(nullptr), 0);
  EXPECT_EQ(ReadFile(outside + "/secret"), "secret");
  EXPECT_EQ(ReadFile(Log("real.log")), "real");
  std::set<std::string> outside_files;
  for (const auto& entry : fs::directory_iterator(outside)) {
    outside_files.insert(entry.path().filename().string());
  }
  // The full listing catches files created through a link, which the content checks above cannot:
  // x.log by way of to-folder, or made-by-link.
  EXPECT_EQ(outside_files, std::set<std::string>{"secret"});
}

// The log folder is the user's own setting: a link there is followed.
TEST_F(ManagedFiles, LogFolderItselfMayBeALink) {
  const std::string link = dir_ / "log-link";
  if (!MakeLink(log_, link, true)) GTEST_SKIP() << "this system makes no symbolic links here";
  ASSERT_EQ(set_log_path(link.c_str()), CFG_OK);
  EXPECT_EQ(files_writes("a.log", "a", 0), CFG_OK);
  // A folder can also be created below the linked log folder; the ban on links starts beneath the
  // folder that was set.
  EXPECT_EQ(files_writes("sub/b.log", "b", 0), CFG_OK);
  EXPECT_EQ(files_close(nullptr), CFG_OK);
  // Read through the real folder, not through the link, to show where the files landed.
  EXPECT_EQ(ReadFile(Log("a.log")), "a");
  EXPECT_EQ(ReadFile(Log("sub/b.log")), "b");
}

// A link put in the place of an open file, or of the folder of one, is not followed by the
// copy of files_save nor by a new name below it; the open file goes on.
TEST_F(ManagedFiles, LinkSwappedInAfterTheOpenIsNotFollowed) {
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside + "/secret", "secret");
  ASSERT_EQ(files_writes("s.log", "mine", 0), CFG_OK);
  ASSERT_EQ(files_writes("sub/a.log", "a", 0), CFG_OK);
  fs::rename(Log("s.log"), Log("moved.log"));
  fs::rename(Log("sub"), Log("sub-moved"));
  if (!MakeLink(outside + "/secret", Log("s.log"), false) || !MakeLink(outside, Log("sub"), true)) {
    GTEST_SKIP() << "this system makes no symbolic links here";
  }
  const std::string copy = dir_ / "copy.log";
  EXPECT_EQ(files_save("s.log", copy.c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(copy), "mine");

  EXPECT_EQ(files_write("sub/a.log", "%s", "+more"), CFG_OK);
  EXPECT_EQ(files_writes("sub/b.log", "b", 0), CFG_ERR_OPEN_WRITE);
  EXPECT_EQ(files_close(nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(Log("sub-moved/a.log")), "a+more");
  EXPECT_EQ(ReadFile(outside + "/secret"), "secret");
  EXPECT_FALSE(Exists(outside + "/a.log"));
  EXPECT_FALSE(Exists(outside + "/b.log"));
}

#if defined(_WIN32)
// A reserved name opens a device, not a file.
TEST_F(ManagedFiles, ReservedDeviceNamesAreRefused) {
  static const char* const kNames[] = {"NUL", "sub\\nul", "CON"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files_writes(name, "x", 0), CFG_ERR_OPEN_WRITE);
    EXPECT_EQ(files_read(name, nullptr, 0), CFG_ERR_OPEN_READ);
  }
  EXPECT_EQ(files_get_list(nullptr), 0);
}

// A file that another user put at a managed name is that user's to change and read: the
// settings' owner neither writes into it nor reads it back, and registers nothing.
TEST_F(ManagedFiles, FilesOfAnotherUserAreRefused) {
  LogRecorder log;
  fs::create_directories(Log("sub"));
  WriteFile(Log("theirs.log"), "theirs");
  WriteFile(Log("sub/theirs.log"), "theirs");
  if (!GiveToAnotherUser(Log("theirs.log")) || !GiveToAnotherUser(Log("sub/theirs.log"))) {
    GTEST_SKIP() << "this system does not let the test give a file to another user";
  }
  static const char* const kNames[] = {"theirs.log", "sub/theirs.log", "sub\\theirs.log"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    log.Clear();
    char buffer[16] = {};
    EXPECT_EQ(files_writes(name, "x", 0), CFG_ERR_OPEN_WRITE);
    EXPECT_EQ(files_write(name, "%s", "x"), CFG_ERR_OPEN_WRITE);
    EXPECT_EQ(files_read(name, nullptr, 0), CFG_ERR_OPEN_READ);
    EXPECT_EQ(files_read(name, buffer, 0), CFG_ERR_OPEN_READ);
    std::vector<LogEntry> expected = {
        {1, WriteEntry(name)}, {1, WriteEntry(name)}, {1, ReadEntry(name)}, {1, ReadEntry(name)}};
    EXPECT_EQ(log.Matching("Open file("), expected);
  }
  EXPECT_EQ(files_get_list(nullptr), 0);
  EXPECT_EQ(ReadFile(Log("theirs.log")), "theirs");
  EXPECT_EQ(ReadFile(Log("sub/theirs.log")), "theirs");
  // A file of the user's own that was there is used.
  WriteFile(Log("mine.log"), "mine");
  EXPECT_EQ(files_write("mine.log", "%s", "+more"), CFG_OK);
  EXPECT_EQ(ReadManaged("mine.log"), "mine+more");
}

// Whose files count as this process's own: its user's, and the Administrators group's only
// where that group is enabled in its token, as Windows makes that group the owner of what an
// elevated administrator creates. A file of SYSTEM is SYSTEM's own alone.
TEST(FileOwner, OwnFilesAreTheUsersAndAnEnabledAdministratorsGroups) {
  struct Row {
    const char* what;
    const char* owner;  // nullptr: no owner
    const char* user;
    bool administrator;
    bool own;
  };
  constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
  constexpr const char* kAdministrators = "S-1-5-32-544";
  constexpr const char* kSystem = "S-1-5-18";
  static const Row kRows[] = {
      {"the user", kUser, kUser, false, true},
      {"the user, as an administrator", kUser, kUser, true, true},
      {"another user of the same domain", "S-1-5-21-1-2-3-1002", kUser, true, false},
      {"the same number in another domain", "S-1-5-21-1-2-4-1001", kUser, false, false},
      {"Administrators, enabled", kAdministrators, kUser, true, true},
      {"Administrators, not enabled", kAdministrators, kUser, false, false},
      {"the Users group", "S-1-5-32-545", kUser, true, false},
      {"SYSTEM, to an administrator", kSystem, kUser, true, false},
      {"SYSTEM, to SYSTEM", kSystem, kSystem, true, true},
      {"anonymous (another Unix user's under Wine)", "S-1-5-7", kUser, true, false},
      {"no owner", nullptr, kUser, true, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    PSID owner = nullptr;
    PSID user = nullptr;
    ASSERT_TRUE(row.owner == nullptr || ConvertStringSidToSidA(row.owner, &owner));
    ASSERT_TRUE(ConvertStringSidToSidA(row.user, &user));
    EXPECT_EQ(IsOwnFile(owner, user, row.administrator), row.own);
    LocalFree(owner);
    LocalFree(user);
  }
}
#endif

// Each open file holds a descriptor: one name more than the limit is refused and opens nothing,
// until a name is closed. Open names go on meanwhile.
TEST_F(ManagedFiles, AtMost256FilesAreOpenAtOnce) {
  // The refusal text expected below spells out 256, so a changed limit has to fail here first.
  ASSERT_EQ(kMaxManagedFiles, 256u);
  for (size_t i = 0; i < kMaxManagedFiles; ++i) {
    ASSERT_EQ(files_writes(("f" + std::to_string(i)).c_str(), "x", 0), CFG_OK) << i;
  }
  LogRecorder log;
  char buffer[16] = {};
  // A refusal has its own code, apart from the open failures, and measuring reads are refused too
  // because they would open the file.
  EXPECT_EQ(files_writes("more.log", "x", 0), CFG_ERR_TOO_MANY);
  EXPECT_EQ(files_write("more.log", "%s", "x"), CFG_ERR_TOO_MANY);
  EXPECT_EQ(files_read("more.log", nullptr, 0), CFG_ERR_TOO_MANY);
  EXPECT_EQ(files_read("more.log", buffer, 0), CFG_ERR_TOO_MANY);
  std::vector<LogEntry> expected = {{1, TooManyEntry("Write", 647, "more.log")},
                                    {1, TooManyEntry("Write", 647, "more.log")},
                                    {1, TooManyEntry("Read", 678, "more.log")},
                                    {1, TooManyEntry("Read", 678, "more.log")}};
  EXPECT_EQ(log.Matching("Open file("), expected);
  EXPECT_FALSE(Exists(Log("more.log")));
  EXPECT_EQ(ListedNames().count("more.log"), 0u);

  // An open name needs no new place, so it still works at the limit. The file held "x" and now
  // holds two bytes.
  EXPECT_EQ(files_write("f0", "%s", "y"), CFG_OK);
  EXPECT_EQ(files_read("f0", nullptr, 0), 2);
  EXPECT_EQ(files_close("f7"), CFG_OK);
  // Takes the place that f7 gave up. The list is full again, so f7 itself can no longer be opened,
  // although its file exists.
  EXPECT_EQ(files_writes("more.log", "x", 0), CFG_OK);
  EXPECT_EQ(files_read("f7", nullptr, 0), CFG_ERR_TOO_MANY);
  EXPECT_EQ(ListedNames().size(), kMaxManagedFiles);
  EXPECT_EQ(files_close(nullptr), CFG_OK);
  // With all names closed f7 opens again and still has the one byte from the first loop.
  EXPECT_EQ(files_read("f7", nullptr, 0), 1);
}

TEST_F(ManagedFiles, FullPathOfMoreThan255BytesIsAnOpenFailure) {
  // Log folder, separator and a 127-byte name: 255 bytes fit, 256 do not.
  std::string base = dir_.path() + "/";
  // Padding brings the folder to 127 bytes: 127 + 1 + 127 = 255. The other folder has 128, which
  // gives 256. Both need a temporary folder whose path with its separator is at most 127 bytes
  // long.
  std::string fits = base + std::string(127 - base.size(), 'f');
  std::string over = base + std::string(128 - base.size(), 'o');
  ASSERT_EQ(fits.size(), 127u);
  fs::create_directories(fits);
  fs::create_directories(over);
  std::string first(127, 'a');
  // A different name from the first on purpose: the first one stays open, and a call with it would
  // go on in the old folder without building a path.
  std::string second(127, 'b');

  ASSERT_EQ(set_log_path(fits.c_str()), CFG_OK);
  EXPECT_EQ(files_writes(first.c_str(), "x", 0), CFG_OK);
  EXPECT_TRUE(Exists(fits + "/" + first));

  LogRecorder log;
  ASSERT_EQ(set_log_path(over.c_str()), CFG_OK);
  EXPECT_EQ(files_writes(second.c_str(), "x", 0), CFG_ERR_OPEN_WRITE);
  EXPECT_EQ(files_read(second.c_str(), nullptr, 0), CFG_ERR_OPEN_READ);
  std::vector<LogEntry> expected = {{1, WriteEntry(second)}, {1, ReadEntry(second)}};
  EXPECT_EQ(log.Matching("Open file("), expected);
  // The long folder itself was accepted by set_log_path; the failure comes at the open and leaves
  // no file with a shortened name.
  EXPECT_TRUE(fs::is_empty(over));
  EXPECT_EQ(ListedNames(), std::multiset<std::string>{first});
}

TEST_F(ManagedFiles, CloseOneOrAll) {
  ASSERT_EQ(files_write("a", "%s", "first"), CFG_OK);
  ASSERT_EQ(files_write("bb", "%s", "x"), CFG_OK);
  ASSERT_EQ(files_write("c", "%s", "y"), CFG_OK);

  EXPECT_EQ(files_close("a"), CFG_OK);
  // The extra parentheses keep the comma between the braces from splitting the macro's arguments.
  EXPECT_EQ((ListedNames()), (std::multiset<std::string>{"bb", "c"}));
  EXPECT_EQ(ReadFile(Log("a")), "first");
  EXPECT_EQ(files_close("a"), CFG_ERR_NOT_FOUND);
  EXPECT_EQ(files_close("never"), CFG_ERR_NOT_FOUND);

  // Opened again, it goes on at the end of what is there.
  EXPECT_EQ(files_write("a", "%s", "+second"), CFG_OK);
  EXPECT_EQ(ReadManaged("a"), "first+second");

  EXPECT_EQ(files_close(nullptr), CFG_OK);
  EXPECT_EQ(files_get_list(nullptr), 0);
  EXPECT_EQ(files_close("bb"), CFG_ERR_NOT_FOUND);
  // Closing all files succeeds even when none is open, whereas closing a single unknown name is an
  // error.
  EXPECT_EQ(files_close(nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(Log("a")), "first+second");
}

TEST_F(ManagedFiles, SaveFlushesAndCopies) {
  ASSERT_EQ(files_write("s.log", "%s", "saved text"), CFG_OK);
  std::string copy = dir_ / "copy.log";
  EXPECT_EQ(files_save("s.log", copy.c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(copy), "saved text");
  EXPECT_EQ(files_save("s.log", nullptr), CFG_OK);
  // Saving does not close: the name stays in the list after both kinds of save.
  EXPECT_EQ(ListedNames(), std::multiset<std::string>{"s.log"});

  // Saving never opens a file. A name that is not registered is refused, and no file is created
  // for it.
  EXPECT_EQ(files_save("never.log", copy.c_str()), CFG_ERR_NOT_FOUND);
  EXPECT_FALSE(Exists(Log("never.log")));

  // The destination holds at most 127 bytes (relative ones count as given).
  std::string longest(127, 'd');
  std::string too_long(128, 'd');
  EXPECT_EQ(files_save("s.log", too_long.c_str()), CFG_ERR_PARAM);
  EXPECT_FALSE(Exists(dir_ / too_long));
  // An empty destination is an error, unlike a null one, which asks for a flush without a copy.
  EXPECT_EQ(files_save("s.log", ""), CFG_ERR_PARAM);
  // A relative destination is taken from the current folder, which is dir_ here. The full path is
  // longer than 127 bytes, but the limit counts the argument alone.
  EXPECT_EQ(files_save("s.log", longest.c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(dir_ / longest), "saved text");
}

// The copy's system error number comes back, with the entry; the file stays registered.
TEST_F(ManagedFiles, SaveReportsAFailedCopy) {
  ASSERT_EQ(files_write("s.log", "%s", "text"), CFG_OK);
  // The folder "missing" does not exist and the copy does not create it, which makes the failure
  // certain on any system.
  std::string copy = dir_ / "missing/copy.log";
  LogRecorder log;
  int saved = files_save("s.log", copy.c_str());
  EXPECT_LT(saved, 0);
  // Together with the check above: the number is negative and lies outside the span from
  // CFG_ERR_PARAM to CFG_ERR_OPEN_READ, so a caller can tell it from the library's codes.
  EXPECT_TRUE(saved < CFG_ERR_PARAM || saved > CFG_ERR_OPEN_READ) << saved;
  std::vector<std::string> errors = log.TextsAt(1);
  // Fatal, because errors[0] is read below.
  ASSERT_EQ(errors.size(), 1u);
  std::string lead = "File:manage CCfgMange::SaveFile(Line:725) Copy file( s.log ) to " + copy +
                     " fail " + std::to_string(saved) + ": ";
  // rfind with position 0 tests whether the text starts with lead. The system's own message
  // follows the colon and differs between systems, so it is left out.
  EXPECT_EQ(errors[0].rfind(lead, 0), 0u) << errors[0];
  EXPECT_FALSE(Exists(dir_ / "missing"));
  EXPECT_EQ(files_save("s.log", nullptr), CFG_OK);
  EXPECT_EQ(ListedNames(), std::multiset<std::string>{"s.log"});
}

// System error numbers passed out never read as one of the library's codes, which Windows
// error numbers such as 995 would.
TEST(ManagedSystemCode, MovesOnlyNumbersThatReadAsTheLibrarysCodes) {
  struct Row {
    int code;
    int passed_out;
  };
  // Codes from -1000 to -979 are moved down by 65536, for example -995 - 65536 = -66531. The
  // neighbours -978 and -1001 mark the ends of the range and stay as they are. INT_MIN must pass
  // through unchanged as well, since subtracting from it would overflow.
  static const Row kRows[] = {
      {0, 0},          {-2, -2},       {-978, -978},     {-979, -66515},
      {-980, -66516},  {-981, -66517}, {-995, -66531},   {-996, -66532},
      {-1000, -66536}, {-1001, -1001}, {-65535, -65535}, {INT_MIN, INT_MIN},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(ManagedSystemCode(row.code), row.passed_out);
  }
}

TEST_F(ManagedFiles, ListHoldsEachNameWithAZeroByte) {
  EXPECT_EQ(files_get_list(nullptr), 0);
  char buffer[16];
  memset(buffer, 'X', sizeof buffer);
  // An empty list writes nothing, not even a closing zero byte.
  EXPECT_EQ(files_get_list(buffer), 0);
  EXPECT_EQ(buffer[0], 'X');

  ASSERT_EQ(files_write("a", "%s", "1"), CFG_OK);
  // A name opened by a read is listed just like one opened by a write.
  ASSERT_EQ(files_read("bb", nullptr, 0), 0);
  EXPECT_EQ(files_get_list(nullptr), 6);
  EXPECT_EQ(files_get_list(buffer), 6);
  // Built with an explicit length because the names are separated by zero bytes; a plain C string
  // would end after the first name.
  std::string listed(buffer, 5);
  // Either order is accepted, so callers cannot rely on the order in which files were opened.
  EXPECT_TRUE(listed == std::string("a\0bb\0", 5) || listed == std::string("bb\0a\0", 5)) << listed;
  // The sixth counted byte is not written, so the buffer keeps its X there.
  EXPECT_EQ(buffer[5], 'X');
}

TEST_F(ManagedFiles, OpenFileKeepsItsLocationWhenTheLogFolderChanges) {
  ASSERT_EQ(files_write("k.log", "%s", "one"), CFG_OK);
  std::string second = dir_ / "second";
  fs::create_directories(second);
  // The new folder applies to files opened from now on: k.log is already open and stays, n.log is
  // opened in the second folder.
  ASSERT_EQ(set_log_path(second.c_str()), CFG_OK);

  EXPECT_EQ(files_write("k.log", "%s", "two"), CFG_OK);
  EXPECT_EQ(files_write("n.log", "%s", "new"), CFG_OK);
  std::string copy = dir_ / "copy.log";
  // The copy also comes from the first folder, where the open file is, not from a path built with
  // the new setting.
  EXPECT_EQ(files_save("k.log", copy.c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(copy), "onetwo");
  EXPECT_EQ(ReadFile(Log("k.log")), "onetwo");
  EXPECT_FALSE(Exists(second + "/k.log"));
  EXPECT_FALSE(Exists(Log("n.log")));
  EXPECT_EQ(files_close(nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(second + "/n.log"), "new");
}

TEST_F(ManagedFiles, DeinitClosesEveryFile) {
  ASSERT_EQ(files_write("one.log", "%s", "first"), CFG_OK);
  ASSERT_EQ(files_writes("sub/two.log", "second", 0), CFG_OK);
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  // Read from disk with no files_save or files_close before, so the text can have got there
  // through cfg_deinit.
  EXPECT_EQ(ReadFile(Log("one.log")), "first");
  EXPECT_EQ(ReadFile(Log("sub/two.log")), "second");
  EXPECT_EQ(files_get_list(nullptr), 0);

  ASSERT_EQ(cfg_init(), CFG_OK);
  EXPECT_EQ(files_get_list(nullptr), 0);
  // The log folder outlives cfg_deinit, so the write below finds the earlier file without a new
  // set_log_path.
  EXPECT_STREQ(get_log_path(), log_.c_str());
  // Opened anew, at the end of what the earlier manager wrote.
  EXPECT_EQ(files_write("one.log", "%s", "+more"), CFG_OK);
  EXPECT_EQ(ReadManaged("one.log"), "first+more");
}

// ---- A fill never writes more than the same thread's last measure reported ----

// One thread appends to a file while another measures it and fills a heap buffer of exactly the
// measured size, many times: the fill stays inside the buffer (AddressSanitizer catches a byte
// past it) and gets the first bytes of the file, as many as the measure saw.
TEST_F(ManagedFiles, FillOfAGrowingFileStaysInsideTheMeasuredBuffer) {
  const std::string line = "0123456789abcdef\n";
  constexpr int kFiles = 8;
  constexpr int kLinesPerFile = 3000;
  long rounds = 0;
  for (int f = 0; f < kFiles; ++f) {
    const std::string name = "grow/" + std::to_string(f) + ".log";
    ASSERT_EQ(files_writes(name.c_str(), line.c_str(), 0), CFG_OK);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 1; i < kLinesPerFile; ++i) {
        if (files_writes(name.c_str(), line.c_str(), INT_MAX) != CFG_OK) break;
      }
      done = true;
    });
    std::string expected;
    for (int i = 0; i < kLinesPerFile; ++i) expected += line;
    bool last = false;
    while (!last) {
      last = done;
      int measured = files_read(name.c_str(), nullptr, 0);
      ASSERT_GT(measured, 0);
      std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(measured)]);
      int got = files_read(name.c_str(), buffer.get(), 0);
      // The file only grows: the fill gets exactly what the measure saw.
      ASSERT_EQ(got, measured);
      ASSERT_EQ(std::string(buffer.get(), static_cast<size_t>(got)),
                expected.substr(0, static_cast<size_t>(got)));
      ++rounds;
    }
    writer.join();
    EXPECT_EQ(files_read(name.c_str(), nullptr, 0), static_cast<int>(expected.size()));
    EXPECT_EQ(ReadManaged(name.c_str()), expected);
  }
  RecordProperty("rounds", static_cast<int>(rounds));
}

// One thread opens names while another measures the list and fills a heap buffer of exactly the
// measured size: the fill stays inside it, and holds whole names.
TEST_F(ManagedFiles, FillOfAGrowingListStaysInsideTheMeasuredBuffer) {
  constexpr int kCycles = 40;
  constexpr int kNamesPerCycle = 200;
  std::atomic<bool> done{false};
  std::thread opener([&] {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      for (int i = 0; i < kNamesPerCycle; ++i) {
        std::string name =
            "list/" + std::string(static_cast<size_t>(i % 7 + 1), 'n') + std::to_string(i) + ".log";
        if (files_read(name.c_str(), nullptr, 0) < 0) break;
      }
      files_close(nullptr);
    }
    done = true;
  });
  long rounds = 0;
  bool last = false;
  while (!last) {
    last = done;
    int measured = files_get_list(nullptr);
    ASSERT_GE(measured, 0);
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(measured)]);
    int got = files_get_list(buffer.get());
    ASSERT_GE(got, 0);
    ASSERT_LE(got, measured);
    ASSERT_NE(got, 1);
    // Whole names, each with its zero byte, in the first got - 1 bytes.
    for (int at = 0; at + 1 < got;) {
      const char* name = buffer.get() + at;
      size_t length = strnlen(name, static_cast<size_t>(got - 1 - at));
      ASSERT_LT(at + static_cast<int>(length), got - 1) << "name not closed";
      ASSERT_EQ(std::string(name).rfind("list/n", 0), 0u) << name;
      at += static_cast<int>(length) + 1;
    }
    ++rounds;
  }
  opener.join();
  RecordProperty("rounds", static_cast<int>(rounds));
}

// The bound, call by call: a measure of the name in any spelling bounds every later fill of this
// thread until the next measure; the position after a fill cut short is the end.
TEST_F(ManagedFiles, FillIsBoundedByThisThreadsLastMeasure) {
  ASSERT_EQ(files_writes("b/m.log", "01234", 0), CFG_OK);
  ASSERT_EQ(files_read("b/m.log", nullptr, 0), 5);
  ASSERT_EQ(files_writes("b/m.log", "56789", INT_MAX), CFG_OK);
  char buffer[16];
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(files_read("b//m.log", buffer, 0), 5);
  EXPECT_EQ(std::string(buffer, 6), "01234X");
  // Cut short, the read leaves the position at the end, as a whole read does: the next read at
  // the current position finds nothing, and a write there appends.
  EXPECT_EQ(files_read("b/m.log", buffer, -1), 0);
  ASSERT_EQ(files_write("b/m.log", "%s", "ab"), CFG_OK);
  EXPECT_EQ(ReadFile(Log("b/m.log")), "0123456789ab");

  // The measure bounds the next fills too, from any position, until the next measure.
  ASSERT_EQ(files_read("b\\m.log", nullptr, 3), 12);
  ASSERT_EQ(files_writes("b/m.log", "cdefgh", INT_MAX), CFG_OK);
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(files_read("b/m.log", buffer, 0), 12);
  EXPECT_EQ(std::string(buffer, 13), "0123456789abX");
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(files_read("b/./m.log", buffer, 8), 10);  // 18 bytes, 10 of them from 8
  EXPECT_EQ(std::string(buffer, 11), "89abcdefghX");
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(files_read("b/m.log", buffer, 2), 12);
  EXPECT_EQ(std::string(buffer, 13), "23456789abcdX");
  EXPECT_EQ(files_read("b/m.log", buffer, -1), 0);

  // A measure of 0 bounds a fill to nothing.
  ASSERT_EQ(files_read("b/empty.log", nullptr, 0), 0);
  ASSERT_EQ(files_writes("b/empty.log", "late", 0), CFG_OK);
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(files_read("b/empty.log", buffer, 0), 0);
  EXPECT_EQ(buffer[0], 'X');
  EXPECT_EQ(files_read("b/empty.log", nullptr, 0), 4);
  EXPECT_EQ(files_read("b/empty.log", buffer, 0), 4);

  // The next measure takes the place of the last one.
  EXPECT_EQ(files_read("b/m.log", nullptr, 0), 18);
  ASSERT_EQ(files_writes("b/m.log", "ij", INT_MAX), CFG_OK);
  char longer[24];
  EXPECT_EQ(files_read("b/m.log", longer, 0), 18);
  EXPECT_EQ(files_read("b/m.log", nullptr, 0), 20);
  EXPECT_EQ(files_read("b/m.log", longer, 0), 20);
}

// A file that shrank since the measure gives what is there; a fill without a measure of this
// thread gives the whole rest, whatever other threads measured.
TEST_F(ManagedFiles, FillOfAShrunkOrUnmeasuredFileGivesWhatIsThere) {
  ASSERT_EQ(files_writes("s.log", "0123456789", 0), CFG_OK);
  ASSERT_EQ(files_read("s.log", nullptr, 0), 10);
  std::error_code error;
  fs::resize_file(Log("s.log"), 4, error);
  ASSERT_FALSE(error) << error.message();
  char buffer[16];
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(files_read("s.log", buffer, 0), 4);
  EXPECT_EQ(std::string(buffer, 5), "0123X");

  ASSERT_EQ(files_writes("u.log", "01", 0), CFG_OK);
  std::thread([] { EXPECT_EQ(files_read("u.log", nullptr, 0), 2); }).join();
  ASSERT_EQ(files_writes("u.log", "2345", INT_MAX), CFG_OK);
  EXPECT_EQ(files_read("u.log", buffer, 0), 6);
  // And this thread's measure does not bound another thread's fill.
  EXPECT_EQ(files_read("u.log", nullptr, 0), 6);
  ASSERT_EQ(files_writes("u.log", "67", INT_MAX), CFG_OK);
  std::thread([] {
    char other[16];
    EXPECT_EQ(files_read("u.log", other, 0), 8);
  }).join();
  EXPECT_EQ(files_read("u.log", buffer, 0), 6);
}

// A thread remembers the measures of the 16 names it measured last; a measure taken before
// cfg_deinit counts for nothing after the next cfg_init.
TEST_F(ManagedFiles, MeasuresOfSixteenNamesAndOfThisInitAreRemembered) {
  auto name = [](int i) { return "r" + std::to_string(i) + ".log"; };
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(files_writes(name(i).c_str(), "ab", 0), CFG_OK);
    ASSERT_EQ(files_read(name(i).c_str(), nullptr, 0), 2);
    ASSERT_EQ(files_writes(name(i).c_str(), "cd", INT_MAX), CFG_OK);
  }
  char buffer[16];
  // The first was measured 17 names ago: its fill reads the whole rest.
  EXPECT_EQ(files_read(name(0).c_str(), buffer, 0), 4);
  for (int i = 1; i < 17; ++i) EXPECT_EQ(files_read(name(i).c_str(), buffer, 0), 2) << i;

  ASSERT_EQ(cfg_deinit(), CFG_OK);
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(set_log_path(log_.c_str()), CFG_OK);
  EXPECT_EQ(files_read(name(1).c_str(), buffer, 0), 4);
}

// The list's fill writes no more than this thread's last measure left room for: the whole names
// that fit there, in the list's order; the size of what it wrote plus one.
TEST_F(ManagedFiles, ListFillIsBoundedByThisThreadsLastMeasure) {
  ASSERT_EQ(files_read("a", nullptr, 0), 0);
  ASSERT_EQ(files_read("bb", nullptr, 0), 0);
  ASSERT_EQ(files_get_list(nullptr), 6);
  ASSERT_EQ(files_read("ccc", nullptr, 0), 0);
  ASSERT_EQ(files_read("d", nullptr, 0), 0);
  const std::set<std::string> open = {"a", "bb", "ccc", "d"};
  for (int fill = 0; fill < 2; ++fill) {
    char buffer[16];
    memset(buffer, 'X', sizeof buffer);
    int got = files_get_list(buffer);
    ASSERT_GE(got, 3);  // at least one name fits
    ASSERT_LE(got, 6);
    EXPECT_EQ(buffer[got - 1], 'X');
    std::set<std::string> listed;
    for (int at = 0; at < got - 1; at += static_cast<int>(strlen(buffer + at)) + 1) {
      EXPECT_EQ(open.count(buffer + at), 1u) << buffer + at;
      EXPECT_TRUE(listed.insert(buffer + at).second) << buffer + at;
    }
    // Every name left out did not fit in what was left.
    size_t left = 5 - static_cast<size_t>(got - 1);
    for (const std::string& name : open) {
      if (listed.count(name) == 0) {
        EXPECT_GT(name.size() + 1, left) << name;
      }
    }
  }
  // A measure of an empty list bounds a fill to nothing.
  ASSERT_EQ(files_close(nullptr), CFG_OK);
  ASSERT_EQ(files_get_list(nullptr), 0);
  ASSERT_EQ(files_read("e", nullptr, 0), 0);
  char buffer[4];
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(files_get_list(buffer), 0);
  EXPECT_EQ(buffer[0], 'X');
  // Names closed since the measure make the list shorter.
  ASSERT_EQ(files_read("f", nullptr, 0), 0);
  ASSERT_EQ(files_get_list(nullptr), 5);
  ASSERT_EQ(files_close("e"), CFG_OK);
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(files_get_list(buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), std::string("f\0X", 3));
  // Without a measure in this init the whole list is written.
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(set_log_path(log_.c_str()), CFG_OK);
  ASSERT_EQ(files_read("long-name", nullptr, 0), 0);
  char whole[16];
  EXPECT_EQ(files_get_list(whole), 11);
  EXPECT_STREQ(whole, "long-name");
}

}  // namespace
