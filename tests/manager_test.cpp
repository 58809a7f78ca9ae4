// The manager's lifecycle (cfg_init, cfg_deinit, cfg_load, save_cfg_file), the exported
// functions over the two standing documents and the log folder functions.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Asked anew on every call, so the paths built from it follow a test that moves to another folder
// halfway through.
std::string Cwd() { return fs::current_path().string(); }

// As the library builds them, with the platform's separator.
std::string SysFile() { return Join(Join(Cwd(), "data"), "sys.cfg"); }
std::string WorkFile() { return Join(Join(Cwd(), "data"), "work.cfg"); }

// Lies beside the executable and not below the current folder, so a test's own temporary folder
// does not hold it and the tests share it.
std::string DefaultLog() { return Join(ExecutableFolder(), "log"); }

// Every regular file below root, as paths relative to it.
std::set<std::string> FilesBelow(const std::string& root) {
  std::set<std::string> files;
  // Collects names only. Comparing two of these sets shows files that were added or removed, but
  // not one whose content changed, so contents need a check of their own.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

// The identity of the file at path: a file written anew in place of the old one has another.
uint64_t FileId(const std::string& path) {
#if defined(_WIN32)
  // Access 0 asks for the file's metadata without opening its data, and the full sharing mode
  // keeps this handle from blocking others.
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
  BY_HANDLE_FILE_INFORMATION information{};
  EXPECT_TRUE(GetFileInformationByHandle(file, &information)) << path;
  CloseHandle(file);
  // The two 32-bit halves are joined before comparing; a high part of 1 and a low part of 2 give
  // 0x100000002.
  return (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
#else
  // Zeroed first, so that after a failed stat, which is reported but does not end the test, the
  // function still returns a defined value.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
#endif
}

// A chain of folders below base whose full path is exactly length bytes; the chain is made.
std::string DeepFolder(const std::string& base, size_t length) {
  std::string path = base;
  // base has to be at least two bytes shorter than length, since each step adds a separator and
  // one character or more. A longer base comes back as it is, which is why callers check the
  // resulting size.
  while (path.size() < length) {
    size_t need = length - path.size();  // separator and component
    // Up to 51 missing bytes are filled by one last component. Otherwise 50 characters are taken,
    // unless that would leave a single byte, too little for a separator and a name. With 52
    // missing, 50 characters would use 51 and leave 1; 48 use 49 and leave 3, which the next round
    // fills with a separator and two characters.
    size_t component = need <= 51 ? need - 1 : (need - 51 < 2 ? 48 : 50);
    path = Join(path, std::string(component, 'd'));
  }
  fs::create_directories(path);
  return path;
}

bool HasEntry(const LogRecorder& log, int level, const std::string& text) {
  std::vector<LogEntry> entries = log.Entries();
  // The level and the whole text must match, not a part of the text; entries around it and their
  // order do not matter.
  return std::find(entries.begin(), entries.end(), LogEntry{level, text}) != entries.end();
}

// A row holds the call unexecuted, so it runs inside the loop under its own name and a failure
// says which export was at fault.
struct IntCall {
  const char* name;
  std::function<int()> call;
  int expected;
};

// Every export answers as for an uninitialised library and leaves the buffers alone.
void ExpectNotInitialisedResults(const std::string& folder) {
  // The buffers are filled with marks, so that a function which refuses but writes all the same is
  // noticed below.
  char value[256];
  memset(value, 'Z', sizeof value);
  CfgListRecord records[2];
  memset(records, '#', sizeof records);
  char list[16];
  memset(list, 'X', sizeof list);
  std::string existing = folder + "/exists";
  // The folder really exists, so the refusal of set_log_path can only come from the missing
  // initialisation and not from its argument.
  fs::create_directories(existing);

  // Functions that give a number or a count answer 0 here, since they have no separate way to
  // report an error; the others answer CFG_ERR_NOT_INIT.
  const IntCall calls[] = {
      {"modify_cfg", [] { return modify_cfg("s", "k", "v"); }, CFG_ERR_NOT_INIT},
      {"get_cfgs", [&] { return get_cfgs("s", "k", value); }, CFG_ERR_NOT_INIT},
      {"modify_cfg_int", [] { return modify_cfg_int("s", "i", 3); }, CFG_ERR_NOT_INIT},
      {"get_cfg_int", [] { return get_cfg_int("s", "i"); }, 0},
      {"modify_cfg_double", [] { return modify_cfg_double("s", "d", 1.5); }, CFG_ERR_NOT_INIT},
      {"get_cfg_list", [&] { return get_cfg_list(records, 2); }, 0},
      {"get_cfg_list measuring", [] { return get_cfg_list(nullptr, 0); }, 0},
      {"modify_sys_cfg", [] { return modify_sys_cfg("s", "k", "v"); }, CFG_ERR_NOT_INIT},
      {"get_sys_cfgs", [&] { return get_sys_cfgs("s", "k", value); }, CFG_ERR_NOT_INIT},
      {"modify_sys_cfg_int", [] { return modify_sys_cfg_int("s", "i", 3); }, CFG_ERR_NOT_INIT},
      {"get_sys_cfg_int", [] { return get_sys_cfg_int("s", "i"); }, 0},
      {"modify_sys_cfg_double", [] { return modify_sys_cfg_double("s", "d", 1.5); },
       CFG_ERR_NOT_INIT},
      {"set_log_path", [&] { return set_log_path(existing.c_str()); }, CFG_ERR_NOT_INIT},
      {"cfg_load", [&] { return cfg_load((folder + "/other.cfg").c_str()); }, CFG_ERR_NOT_INIT},
      {"save_cfg_file", [] { return save_cfg_file(); }, CFG_ERR_NOT_INIT},
      {"files_write", [] { return files_write("never.log", "%s", "x"); }, CFG_ERR_NOT_INIT},
      {"files_writes", [] { return files_writes("never.log", "x", 0); }, CFG_ERR_NOT_INIT},
      {"files_read", [&] { return files_read("never.log", value, 0); }, CFG_ERR_NOT_INIT},
      {"files_read measuring", [] { return files_read("never.log", nullptr, 0); },
       CFG_ERR_NOT_INIT},
      {"files_close", [] { return files_close("never.log"); }, CFG_ERR_NOT_INIT},
      {"files_close all", [] { return files_close(nullptr); }, CFG_ERR_NOT_INIT},
      {"files_save", [] { return files_save("never.log", nullptr); }, CFG_ERR_NOT_INIT},
      {"files_get_list", [&] { return files_get_list(list); }, 0},
      {"files_get_list measuring", [] { return files_get_list(nullptr); }, 0},
  };
  for (const IntCall& row : calls) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.expected);
  }
  // These return pointers and doubles, which do not fit the int results of the table.
  EXPECT_EQ(get_cfg("s", "k"), nullptr);
  EXPECT_EQ(get_sys_cfg("s", "k"), nullptr);
  EXPECT_EQ(get_cfg_double("s", "d"), 0.0);
  EXPECT_EQ(get_sys_cfg_double("s", "d"), 0.0);

  EXPECT_EQ(value[0], 'Z');
  EXPECT_EQ(records[0].section[0], '#');
  EXPECT_EQ(list[0], 'X');
  // An initialised library would have created this file on loading it, so its absence shows that
  // the refusal came before the file was touched.
  EXPECT_FALSE(Exists(folder + "/other.cfg"));
  EXPECT_FALSE(Exists(DefaultLog() + "/never.log"));
  // The log folder is the exception: without initialisation it still has an answer, the default.
  EXPECT_EQ(get_log_path(), DefaultLog());
}

}  // namespace

TEST(ManagerLifecycle, EveryExportAnswersNotInitialisedBeforeInitAndAfterDeinit) {
  TempDir dir(true);
  {
    SCOPED_TRACE("before cfg_init");
    ExpectNotInitialisedResults(dir.path());
    // Checked only in this first round; after cfg_init the folder exists and stays.
    EXPECT_FALSE(Exists(dir / "data"));
  }

  ASSERT_EQ(cfg_init(), CFG_OK);
  // Values the getters would find if they still reached the documents.
  ASSERT_EQ(modify_cfg("s", "k", "v"), CFG_OK);
  ASSERT_EQ(modify_cfg("s", "i", "7"), CFG_OK);
  ASSERT_EQ(modify_cfg("s", "d", "2.5"), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("s", "k", "v"), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("s", "i", "7"), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("s", "d", "2.5"), CFG_OK);
  // The managed file is not closed, so cfg_deinit runs with one still open, and files_close must
  // afterwards refuse its calls like any other export.
  ASSERT_EQ(files_writes("open.log", "x", 0), CFG_OK);
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  {
    SCOPED_TRACE("after cfg_deinit");
    ExpectNotInitialisedResults(dir.path());
  }
}

TEST(ManagerLifecycle, DeinitWithoutInitIsHarmless) {
  TempDir dir(true);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
  // A cfg_deinit with nothing to end must not create the data folder either.
  EXPECT_FALSE(Exists(dir / "data"));
  EXPECT_EQ(modify_cfg("s", "k", "v"), CFG_ERR_NOT_INIT);

  ASSERT_EQ(cfg_init(), CFG_OK);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerLifecycle, SecondInitKeepsMemoryAndReadsNothing) {
  TempDir dir(true);
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(modify_cfg("net", "host", "changed"), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("net", "port", "81"), CFG_OK);
  // Files edited behind the library's back are not read by a second cfg_init.
  WriteFile(WorkFile(), "[net]\nhost = from-disk\nextra = 1\n");
  WriteFile(SysFile(), "[net]\nport = 99\n");

  // A second reading would show as "from-disk" or 99. The absent key extra also rules out a merge
  // that keeps the values in memory and adds new ones from the file.
  EXPECT_EQ(cfg_init(), CFG_OK);
  EXPECT_STREQ(get_cfg("net", "host"), "changed");
  EXPECT_EQ(get_cfg("net", "extra"), nullptr);
  EXPECT_STREQ(get_sys_cfg("net", "port"), "81");
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerLifecycle, InitCreatesDataFolderAndEmptyFiles) {
  TempDir dir(true);
  ASSERT_FALSE(Exists(dir / "data"));
  ASSERT_EQ(cfg_init(), CFG_OK);
  EXPECT_TRUE(fs::is_directory(dir / "data"));
  EXPECT_EQ(get_cfg_list(nullptr, 0), 0);
  EXPECT_EQ(get_sys_cfg("config", "path"), nullptr);
  EXPECT_EQ(get_sys_cfg("log", "path"), nullptr);
  // Neither file existed, so reading a missing document creates it empty; the null answers above
  // show that no default entries are put in.
  ASSERT_TRUE(Exists(dir / "data/sys.cfg"));
  ASSERT_TRUE(Exists(dir / "data/work.cfg"));
  EXPECT_EQ(ReadFile(dir / "data/sys.cfg"), "");
  EXPECT_EQ(ReadFile(dir / "data/work.cfg"), "");
  EXPECT_EQ(cfg_deinit(), CFG_OK);
  // Nothing was modified, so nothing was written back.
  EXPECT_EQ(ReadFile(dir / "data/sys.cfg"), "");
  EXPECT_EQ(ReadFile(dir / "data/work.cfg"), "");
}

TEST(ManagerLifecycle, ConfigPathNamesTheWorkFile) {
  struct Row {
    const char* name;
    bool absolute;
    const char* file;
  };
  static const Row kRows[] = {
      {"absolute path", true, "elsewhere/named.cfg"},
      // Taken unchanged: relative to the current folder, not to the data folder.
      {"relative path", false, "named.cfg"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    TempDir dir(true);
    // TempDir with true makes its folder the current one, so the bare name "named.cfg" and dir /
    // "named.cfg" are the same file.
    std::string named = row.absolute ? dir / row.file : std::string(row.file);
    fs::create_directories(fs::path(dir / row.file).parent_path());
    fs::create_directories(dir / "data");
    WriteFile(dir / row.file, "[w]\nk = from-named\n");
    // Both files have w/k, with different values, and the default file has one key more. That
    // tells apart three outcomes: named file read, default file read, or both merged.
    WriteFile(dir / "data/work.cfg", "[w]\nk = from-default\nonly = default\n");
    WriteFile(dir / "data/sys.cfg", "[config]\npath = " + named + "\n");

    ASSERT_EQ(cfg_init(), CFG_OK);
    EXPECT_STREQ(get_cfg("w", "k"), "from-named");
    EXPECT_EQ(get_cfg("w", "only"), nullptr);
    // The count is 1 because get_cfg_list covers the work document only; config/path sits in the
    // system document.
    EXPECT_EQ(get_cfg_list(nullptr, 0), 1);
    ASSERT_EQ(modify_cfg("w", "new", "1"), CFG_OK);
    EXPECT_EQ(cfg_deinit(), CFG_OK);
    // The write-back goes to the named file as well.
    EXPECT_EQ(ReadFile(dir / row.file), "[w]\nk = from-named\nnew = 1\n\n");
    EXPECT_EQ(ReadFile(dir / "data/work.cfg"), "[w]\nk = from-default\nonly = default\n");
  }
}

TEST(ManagerLifecycle, ChangesAreWrittenBackAtDeinitAndReadAgain) {
  TempDir dir(true);
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(modify_cfg("net", "host", "example"), CFG_OK);
  ASSERT_EQ(modify_cfg_int("net", "port", 8080), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("unit", "name", "left"), CFG_OK);
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  // The written form is one "key = value" line per entry and an empty line after the section,
  // which is why the text ends in two line feeds.
  EXPECT_EQ(ReadFile(dir / "data/work.cfg"), "[net]\nhost = example\nport = 8080\n\n");
  EXPECT_EQ(ReadFile(dir / "data/sys.cfg"), "[unit]\nname = left\n\n");

  ASSERT_EQ(cfg_init(), CFG_OK);
  EXPECT_STREQ(get_cfg("net", "host"), "example");
  EXPECT_EQ(get_cfg_int("net", "port"), 8080);
  EXPECT_STREQ(get_sys_cfg("unit", "name"), "left");
  EXPECT_EQ(get_cfg("unit", "name"), nullptr);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerLifecycle, InitTracesTheFilesItOpens) {
  TempDir dir(true);
  LogRecorder log;
  ASSERT_EQ(cfg_init(), CFG_OK);
  // The folder starts without either file, so ret=0 is also what a file that had to be created
  // first reports.
  EXPECT_TRUE(HasEntry(log, 5, "open file read: " + SysFile() + " ret=0"));
  EXPECT_TRUE(HasEntry(log, 5, "open file read: " + WorkFile() + " ret=0"));
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

// A current folder of 241 bytes is the longest for which "<cwd>/data/work.cfg" fits 255 bytes.
TEST(ManagerLifecycle, LongestCurrentFolderStillWorks) {
  TempDir dir(true);
  // "/data/work.cfg" takes 14 bytes, and 241 + 14 = 255. One byte more in the folder's path and
  // the test after this one applies.
  std::string deep = DeepFolder(Cwd(), 241);
  fs::current_path(deep);
  ASSERT_EQ(Cwd().size(), 241u);
  fs::create_directories(deep + "/data");
  WriteFile(deep + "/data/sys.cfg", "[a]\nb = c\n");

  ASSERT_EQ(cfg_init(), CFG_OK);
  EXPECT_STREQ(get_sys_cfg("a", "b"), "c");
  EXPECT_TRUE(Exists(deep + "/data/work.cfg"));
  ASSERT_EQ(modify_cfg("w", "k", "v"), CFG_OK);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_EQ(ReadFile(deep + "/data/work.cfg"), "[w]\nk = v\n\n");
}

TEST(ManagerLifecycle, TooLongCurrentFolderReadsAndWritesNothing) {
  // 242 and 250 bytes still fit the system to the current folder; 300 does not even fit that
  // (and is beyond what Windows takes as a current folder).
  static const size_t kLengths[] = {
    242,
    250,
#if !defined(_WIN32)
    300,
#endif
  };
  // At 242 bytes only the work file's path is too long, 242 + 14 = 256. The system file must still
  // not be read, so the two paths are accepted or refused together.
  for (size_t length : kLengths) {
    SCOPED_TRACE("current folder of " + std::to_string(length) + " bytes");
    // The remote-call library's default socket below the current folder would be too long
    // for a local socket; give it one elsewhere.
    TempDir socket_dir;
    SetEnvironment("TRAMELO_ENDPOINT", "ipc://" + (socket_dir / "t.sock"));
    TempDir dir(true);
    std::string deep = DeepFolder(Cwd(), length);
    fs::current_path(deep);
    ASSERT_EQ(Cwd().size(), length);
    // Files a cut path could reach: "<cwd>/data/sys.cfg" itself fits 255 bytes at 242.
    fs::create_directories(deep + "/data");
    WriteFile(deep + "/data/sys.cfg", "[a]\nb = c\n");
    WriteFile(deep + "/data/work.cfg", "[w]\nk = v\n");
    // Taken before cfg_init and compared after cfg_deinit, so a file created under a shortened
    // path anywhere below the folder would show.
    std::set<std::string> before = FilesBelow(dir.path());

    LogRecorder log;
    ASSERT_EQ(cfg_init(), CFG_OK);
    std::vector<LogEntry> refused = log.Matching("current path too long");
    // One message covers both documents, and cfg_init succeeds all the same: the library runs on
    // with empty documents.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, 1);
    EXPECT_TRUE(log.Matching("open file read:").empty());
    EXPECT_EQ(get_sys_cfg("a", "b"), nullptr);
    EXPECT_EQ(get_cfg("w", "k"), nullptr);
    EXPECT_EQ(get_cfg_list(nullptr, 0), 0);

    // Changes live in memory, and no save finds a file to write.
    ASSERT_EQ(modify_cfg("w", "k", "changed"), CFG_OK);
    ASSERT_EQ(modify_sys_cfg("a", "b", "changed"), CFG_OK);
    EXPECT_STREQ(get_cfg("w", "k"), "changed");
    // save_cfg_file reports that the documents have no usable path, while cfg_deinit below answers
    // CFG_OK with the same unsaved changes.
    EXPECT_EQ(save_cfg_file(), CFG_ERR_PARAM);
    EXPECT_EQ(cfg_deinit(), CFG_OK);
    // The set shows that no file appeared or vanished; the two contents after it show that the
    // existing ones were not rewritten.
    EXPECT_EQ(FilesBelow(dir.path()), before);
    EXPECT_EQ(ReadFile(deep + "/data/sys.cfg"), "[a]\nb = c\n");
    EXPECT_EQ(ReadFile(deep + "/data/work.cfg"), "[w]\nk = v\n");
    UnsetEnvironment("TRAMELO_ENDPOINT");
  }
}

TEST(ManagerLoad, RefusesMissingEmptyAndOverlongPaths) {
  TempDir dir(true);
  EXPECT_EQ(cfg_load((dir / "before.cfg").c_str()), CFG_ERR_NOT_INIT);
  EXPECT_FALSE(Exists(dir / "before.cfg"));

  ASSERT_EQ(cfg_init(), CFG_OK);
  std::string first = dir / "first.cfg";
  WriteFile(first, "[a]\nb = c\n");
  // A load that succeeds sets the state the refusals below must leave alone: both the stored path
  // and the values of first.cfg.
  ASSERT_EQ(cfg_load(first.c_str()), CFG_OK);

  std::string base = dir.path() + "/";
  // Pads the name to a path of exactly 255 bytes: a base of 20 bytes gets 235 letters. One more
  // letter makes the 256 that are refused.
  std::string longest = base + std::string(255 - base.size(), 'p');
  std::string too_long = longest + "p";
  ASSERT_EQ(longest.size(), 255u);

  EXPECT_EQ(cfg_load(nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(cfg_load(""), CFG_ERR_PARAM);
  EXPECT_EQ(cfg_load(too_long.c_str()), CFG_ERR_PARAM);
  EXPECT_FALSE(Exists(too_long));
  // A refused path must be turned away before anything changes, or config/path and the document in
  // memory would no longer belong together.
  EXPECT_STREQ(get_sys_cfg("config", "path"), first.c_str());
  EXPECT_STREQ(get_cfg("a", "b"), "c");

  EXPECT_EQ(cfg_load(longest.c_str()), CFG_OK);
  EXPECT_STREQ(get_sys_cfg("config", "path"), longest.c_str());
  EXPECT_TRUE(Exists(longest));
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerLoad, MissingFileInExistingFolderIsCreatedEmpty) {
  TempDir dir(true);
  fs::create_directories(dir / "data");
  // The work document starts with a value, so that its disappearance shows the new, empty file
  // replacing the old content rather than being added to it.
  WriteFile(dir / "data/work.cfg", "[a]\nb = c\n");
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_STREQ(get_cfg("a", "b"), "c");

  std::string fresh = dir / "fresh.cfg";
  EXPECT_EQ(cfg_load(fresh.c_str()), CFG_OK);
  EXPECT_STREQ(get_sys_cfg("config", "path"), fresh.c_str());
  ASSERT_TRUE(Exists(fresh));
  EXPECT_EQ(ReadFile(fresh), "");
  EXPECT_EQ(get_cfg("a", "b"), nullptr);
  EXPECT_EQ(get_cfg_list(nullptr, 0), 0);

  // The choice reaches sys.cfg, and the next start-up reads the new file.
  EXPECT_EQ(save_cfg_file(), CFG_OK);
  EXPECT_EQ(ReadFile(dir / "data/sys.cfg"), "[config]\npath = " + fresh + "\n\n");
  WriteFile(fresh, "[n]\nm = 1\n");
  // The text just written to the new file survives this call because the save above cleared the
  // mark for changes; a document still marked would be written over it.
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  ASSERT_EQ(cfg_init(), CFG_OK);
  EXPECT_STREQ(get_cfg("n", "m"), "1");
  EXPECT_EQ(get_cfg("a", "b"), nullptr);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerLoad, PathInMissingFolderKeepsValuesAndTakesThePath) {
  TempDir dir(true);
  fs::create_directories(dir / "data");
  WriteFile(dir / "data/work.cfg", "[a]\nb = c\n");
  ASSERT_EQ(cfg_init(), CFG_OK);

  std::string target = dir / "missing/new.cfg";
  // CFG_OK although no file could be opened or created. Unlike a missing file in an existing
  // folder, which empties the document, this leaves the values and changes only the path.
  EXPECT_EQ(cfg_load(target.c_str()), CFG_OK);
  EXPECT_STREQ(get_sys_cfg("config", "path"), target.c_str());
  EXPECT_STREQ(get_cfg("a", "b"), "c");
  EXPECT_FALSE(Exists(dir / "missing"));

  // Its path is the new one: once the folder exists, a save lands there.
  fs::create_directories(dir / "missing");
  ASSERT_EQ(modify_cfg("a", "d", "e"), CFG_OK);
  EXPECT_EQ(save_cfg_file(), CFG_OK);
  EXPECT_EQ(ReadFile(target), "[a]\nb = c\nd = e\n\n");
  // The old file did not receive the new key: after cfg_load, saves no longer go to the previous
  // path.
  EXPECT_EQ(ReadFile(dir / "data/work.cfg"), "[a]\nb = c\n");
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerLoad, DoesNotSaveThePreviousWorkFile) {
  TempDir dir(true);
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(modify_cfg("a", "b", "unsaved"), CFG_OK);
  std::string other = dir / "other.cfg";
  WriteFile(other, "[o]\np = q\n");
  EXPECT_EQ(cfg_load(other.c_str()), CFG_OK);
  EXPECT_STREQ(get_cfg("o", "p"), "q");
  EXPECT_EQ(get_cfg("a", "b"), nullptr);
  // The unsaved value is neither written out nor carried over; a caller who wants to keep it has
  // to call save_cfg_file before cfg_load.
  EXPECT_EQ(ReadFile(dir / "data/work.cfg"), "");
  // Loading does not clear the mark for changes, so this call writes other.cfg again. The empty
  // line at its end, which the test did not put there, gives the write away.
  EXPECT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_EQ(ReadFile(dir / "data/work.cfg"), "");
  // Still modified, the document writes what it now holds to its new file.
  EXPECT_EQ(ReadFile(other), "[o]\np = q\n\n");
}

TEST(ManagerSave, WritesNothingWhenNothingChanged) {
  TempDir dir(true);
  EXPECT_EQ(save_cfg_file(), CFG_ERR_NOT_INIT);
  fs::create_directories(dir / "data");
  WriteFile(dir / "data/sys.cfg", "[s]\nk = v\n");
  WriteFile(dir / "data/work.cfg", "# kept as it is\n[w]\nk = v\n");
  // Content alone would not reveal a file rewritten with the same text, so the identities are
  // compared as well.
  uint64_t sys_id = FileId(dir / "data/sys.cfg");
  uint64_t work_id = FileId(dir / "data/work.cfg");

  ASSERT_EQ(cfg_init(), CFG_OK);
  // Setting a value to what it already is changes nothing.
  ASSERT_EQ(modify_cfg("w", "k", "v"), CFG_OK);
  EXPECT_EQ(save_cfg_file(), CFG_OK);
  EXPECT_EQ(FileId(dir / "data/sys.cfg"), sys_id);
  EXPECT_EQ(FileId(dir / "data/work.cfg"), work_id);
  EXPECT_EQ(ReadFile(dir / "data/sys.cfg"), "[s]\nk = v\n");
  EXPECT_EQ(ReadFile(dir / "data/work.cfg"), "# kept as it is\n[w]\nk = v\n");

  // A second proof for the same rule: with the files gone, any write would bring them back, from
  // save_cfg_file as well as from cfg_deinit.
  fs::remove(dir / "data/sys.cfg");
  fs::remove(dir / "data/work.cfg");
  EXPECT_EQ(save_cfg_file(), CFG_OK);
  EXPECT_FALSE(Exists(dir / "data/sys.cfg"));
  EXPECT_FALSE(Exists(dir / "data/work.cfg"));
  EXPECT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_FALSE(Exists(dir / "data/sys.cfg"));
  EXPECT_FALSE(Exists(dir / "data/work.cfg"));
}

TEST(ManagerSave, WritesOnlyTheChangedDocumentOnce) {
  struct Row {
    const char* name;
    // Both setters have the same signature, so the same steps run once for each document with the
    // roles of the two files swapped.
    int (*modify)(const char*, const char*, const char*);
    const char* changed;
    const char* unchanged;
  };
  static const Row kRows[] = {
      {"work configuration", modify_cfg, "data/work.cfg", "data/sys.cfg"},
      {"system configuration", modify_sys_cfg, "data/sys.cfg", "data/work.cfg"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    TempDir dir(true);
    ASSERT_EQ(cfg_init(), CFG_OK);
    // cfg_init has created both files empty. They are removed so that a file's mere existence
    // later on shows which document was written.
    fs::remove(dir / "data/sys.cfg");
    fs::remove(dir / "data/work.cfg");
    ASSERT_EQ(row.modify("sec", "key", "value"), CFG_OK);
    EXPECT_EQ(save_cfg_file(), CFG_OK);
    EXPECT_EQ(ReadFile(dir / row.changed), "[sec]\nkey = value\n\n");
    EXPECT_FALSE(Exists(dir / row.unchanged));

    // The mark is cleared: the next save writes nothing.
    fs::remove(dir / row.changed);
    EXPECT_EQ(save_cfg_file(), CFG_OK);
    EXPECT_FALSE(Exists(dir / row.changed));
    EXPECT_EQ(cfg_deinit(), CFG_OK);
    // cfg_deinit writes back changed documents too, so this also shows that the earlier save left
    // it nothing to do.
    EXPECT_FALSE(Exists(dir / row.changed));
    EXPECT_FALSE(Exists(dir / row.unchanged));
  }
}

TEST(ManagerValues, TheTwoDocumentsAreSeparate) {
  TempDir dir(true);
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(modify_cfg("s", "only-work", "w"), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("s", "only-sys", "y"), CFG_OK);
  // Same section and same key in both documents: storage shared between them would let the later
  // "sys" replace "work".
  ASSERT_EQ(modify_cfg("s", "both", "work"), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("s", "both", "sys"), CFG_OK);

  EXPECT_STREQ(get_cfg("s", "only-work"), "w");
  EXPECT_EQ(get_sys_cfg("s", "only-work"), nullptr);
  EXPECT_STREQ(get_sys_cfg("s", "only-sys"), "y");
  EXPECT_EQ(get_cfg("s", "only-sys"), nullptr);
  EXPECT_STREQ(get_cfg("s", "both"), "work");
  EXPECT_STREQ(get_sys_cfg("s", "both"), "sys");

  char value[256] = {};
  EXPECT_EQ(get_sys_cfgs("s", "both", value), CFG_OK);
  EXPECT_STREQ(value, "sys");
  EXPECT_EQ(get_cfgs("s", "both", value), CFG_OK);
  EXPECT_STREQ(value, "work");
  // The two are only-work and both; the entries of the system document are not counted.
  EXPECT_EQ(get_cfg_list(nullptr, 0), 2);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerValues, TypedValuesAreStoredAsText) {
  TempDir dir(true);
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(modify_cfg_int("n", "i", -5), CFG_OK);
  EXPECT_EQ(get_cfg_int("n", "i"), -5);
  EXPECT_STREQ(get_cfg("n", "i"), "-5");
  ASSERT_EQ(modify_sys_cfg_int("n", "i", 42), CFG_OK);
  EXPECT_EQ(get_sys_cfg_int("n", "i"), 42);
  EXPECT_EQ(get_cfg_int("n", "i"), -5);

  ASSERT_EQ(modify_cfg_double("n", "d", -2.25), CFG_OK);
  // -2.25 and 0.5 have exact binary forms and fit the stored decimals, so comparing for equality
  // is sound; a value such as 0.1 would not be a fair choice here.
  EXPECT_EQ(get_cfg_double("n", "d"), -2.25);
  // Doubles are stored with eight decimals, so digits beyond the eighth do not survive the way
  // through the text.
  EXPECT_STREQ(get_cfg("n", "d"), "-2.25000000");
  ASSERT_EQ(modify_sys_cfg_double("n", "d", 0.5), CFG_OK);
  EXPECT_EQ(get_sys_cfg_double("n", "d"), 0.5);
  EXPECT_EQ(get_cfg_double("n", "d"), -2.25);

  // An absent key reads as 0, the same as a stored 0; get_cfg, which answers null, can tell them
  // apart.
  EXPECT_EQ(get_cfg_int("n", "absent"), 0);
  EXPECT_EQ(get_sys_cfg_double("n", "absent"), 0.0);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerValues, GetCfgsOfAnAbsentKeyLeavesTheBuffer) {
  TempDir dir(true);
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(modify_cfg("s", "present", "v"), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("s", "present", "v"), CFG_OK);
  char value[256];
  memset(value, 'Z', sizeof value);
  EXPECT_EQ(get_cfgs("s", "absent", value), CFG_ERR_NOT_FOUND);
  EXPECT_EQ(get_sys_cfgs("s", "absent", value), CFG_ERR_NOT_FOUND);
  // The key exists, but in section s, so the section has to take part in the search.
  EXPECT_EQ(get_cfgs("other", "present", value), CFG_ERR_NOT_FOUND);
  // All 256 bytes are checked, so not even a terminating zero may be written when the key is
  // missing.
  EXPECT_TRUE(std::all_of(value, value + sizeof value, [](char c) { return c == 'Z'; }));
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerValues, GetCfgListMeasuresAndFillsUpToCapacity) {
  TempDir dir(true);
  ASSERT_EQ(cfg_init(), CFG_OK);
  // Entered out of order, b before a and z before x, so that the sorted result below cannot come
  // from the order of insertion.
  ASSERT_EQ(modify_cfg("b", "y", "1"), CFG_OK);
  ASSERT_EQ(modify_cfg("a", "z", "2"), CFG_OK);
  ASSERT_EQ(modify_cfg("a", "x", "3"), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("sys", "only", "4"), CFG_OK);

  EXPECT_EQ(get_cfg_list(nullptr, 0), 3);
  CfgListRecord records[5];
  memset(records, '#', sizeof records);
  // A capacity of 0 only measures, even with a buffer given.
  EXPECT_EQ(get_cfg_list(records, 0), 3);
  EXPECT_EQ(records[0].section[0], '#');

  // The answer is the total of 3 and not the 2 records filled, so a caller can see that its buffer
  // was too small and by how much.
  EXPECT_EQ(get_cfg_list(records, 2), 3);
  const std::set<std::string> keys = {"a/x", "a/z", "b/y"};
  std::string first = std::string(records[0].section) + "/" + records[0].key;
  std::string second = std::string(records[1].section) + "/" + records[1].key;
  EXPECT_EQ(keys.count(first), 1u) << first;
  EXPECT_EQ(keys.count(second), 1u) << second;
  // Accepts any two of the three entries, provided they come in rising order of "section/key" and
  // are not the same one twice.
  EXPECT_LT(first, second);
  EXPECT_EQ(records[2].section[0], '#');

  memset(records, '#', sizeof records);
  // With room for all, the records are sorted by section and then by key, and the capacity left
  // over stays untouched.
  EXPECT_EQ(get_cfg_list(records, 5), 3);
  EXPECT_STREQ(records[0].section, "a");
  EXPECT_STREQ(records[0].key, "x");
  EXPECT_STREQ(records[1].section, "a");
  EXPECT_STREQ(records[1].key, "z");
  EXPECT_STREQ(records[2].section, "b");
  EXPECT_STREQ(records[2].key, "y");
  EXPECT_EQ(records[3].section[0], '#');
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerLogFolder, DefaultFolderBeforeInit) {
  TempDir dir(true);
  const char* path = get_log_path();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), DefaultLog());
  // Nothing in this test creates the folder, so get_log_path has to see to its existence itself.
  EXPECT_TRUE(fs::is_directory(DefaultLog()));
  // Built once: the same buffer every time.
  EXPECT_EQ(get_log_path(), path);

  char copy[256];
  // Filled with a mark, so that the comparison below also needs get_log_paths to write the
  // terminating zero.
  memset(copy, 'Z', sizeof copy);
  EXPECT_EQ(get_log_paths(copy), CFG_OK);
  EXPECT_STREQ(copy, DefaultLog().c_str());
  EXPECT_EQ(get_log_paths(nullptr), CFG_ERR_PARAM);

  ASSERT_EQ(cfg_init(), CFG_OK);
  // The new sys.cfg has no log/path, so an initialised library falls back to the same default
  // buffer.
  EXPECT_EQ(get_log_path(), path);
  EXPECT_EQ(get_log_paths(nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerLogFolder, ConcurrentFirstCallsShareOneCompletePath) {
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  // Both vectors have their full size before the first thread starts and each thread writes only
  // its own slot, so they need no lock.
  std::vector<const char*> pointers(kThreads, nullptr);
  std::vector<std::string> texts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; the rest may be captured by
    // reference, as the threads are joined before it goes out of scope.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      // The path is built once per process, so this is a first call only if no earlier test in the
      // same process has asked for the folder.
      const char* path = get_log_path();
      pointers[static_cast<size_t>(i)] = path;
      // Copied at once in the calling thread: a path returned while another thread was still
      // building it would be caught as a partial text. The null case is handled because a
      // std::string cannot be built from a null pointer.
      texts[static_cast<size_t>(i)] = path != nullptr ? path : "(null)";
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  // Released only when all threads have reported ready, so their calls fall as close together as
  // possible.
  go.store(true);
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(pointers[static_cast<size_t>(i)], pointers[0]);
    EXPECT_EQ(texts[static_cast<size_t>(i)], DefaultLog());
  }
}

TEST(ManagerLogFolder, SetLogPathStoresAnExistingFolderUnchanged) {
  TempDir dir(true);
  ASSERT_EQ(cfg_init(), CFG_OK);
  fs::create_directories(dir / "mine");
  // The slash at the end is there to be kept: a stored path that had been tidied up would fail the
  // comparisons below.
  std::string with_slash = dir / "mine/";

  EXPECT_EQ(set_log_path(with_slash.c_str()), CFG_OK);
  EXPECT_STREQ(get_log_path(), with_slash.c_str());
  // The log folder has no storage of its own; it is the entry log/path of the system document.
  EXPECT_STREQ(get_sys_cfg("log", "path"), with_slash.c_str());
  char copy[256] = {};
  EXPECT_EQ(get_log_paths(copy), CFG_OK);
  EXPECT_STREQ(copy, with_slash.c_str());

  // A folder that does not exist is refused rather than created, and the path set before stays in
  // force.
  EXPECT_EQ(set_log_path((dir / "nothing").c_str()), CFG_ERR_PARAM);
  EXPECT_EQ(set_log_path(nullptr), CFG_ERR_PARAM);
  EXPECT_FALSE(Exists(dir / "nothing"));
  EXPECT_STREQ(get_log_path(), with_slash.c_str());

  // Not made absolute either.
  EXPECT_EQ(set_log_path("mine"), CFG_OK);
  EXPECT_STREQ(get_log_path(), "mine");
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}

TEST(ManagerLogFolder, LogPathOfSysCfgHoldsWhileInitialised) {
  TempDir dir(true);
  fs::create_directories(dir / "data");
  // Read as stored; the folder need not exist for get_log_path.
  WriteFile(dir / "data/sys.cfg", "[log]\npath = /configured/logs\n");
  // sys.cfg already names another folder, but before cfg_init it has not been read, so the default
  // answers.
  EXPECT_EQ(get_log_path(), DefaultLog());
  ASSERT_EQ(cfg_init(), CFG_OK);
  EXPECT_STREQ(get_log_path(), "/configured/logs");
  char copy[256] = {};
  EXPECT_EQ(get_log_paths(copy), CFG_OK);
  EXPECT_STREQ(copy, "/configured/logs");
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  // The configured path ends with the document that held it, and callers are back at the default
  // folder.
  EXPECT_EQ(get_log_path(), DefaultLog());
  EXPECT_EQ(get_log_paths(copy), CFG_OK);
  EXPECT_STREQ(copy, DefaultLog().c_str());
}

TEST(ManagerLogFolder, SetLogPathReachesSysCfgAtSave) {
  TempDir dir(true);
  ASSERT_EQ(cfg_init(), CFG_OK);
  fs::create_directories(dir / "logs");
  ASSERT_EQ(set_log_path((dir / "logs").c_str()), CFG_OK);
  // set_log_path changes the document in memory only; without a save or cfg_deinit the file would
  // not learn of it.
  EXPECT_EQ(ReadFile(dir / "data/sys.cfg"), "");
  EXPECT_EQ(save_cfg_file(), CFG_OK);
  EXPECT_EQ(ReadFile(dir / "data/sys.cfg"), "[log]\npath = " + (dir / "logs") + "\n\n");
  EXPECT_EQ(ReadFile(dir / "data/work.cfg"), "");

  ASSERT_EQ(cfg_deinit(), CFG_OK);
  ASSERT_EQ(cfg_init(), CFG_OK);
  // Read back from sys.cfg by the new start-up, so the choice of folder lasts beyond one
  // initialisation.
  EXPECT_EQ(std::string(get_log_path()), dir / "logs");
  EXPECT_EQ(cfg_deinit(), CFG_OK);
}
