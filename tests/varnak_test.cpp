// The system utility layer: paths, strings, run-time loading, locks and IFiles.
#include "varnak.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The overload with an error code gives false for a missing path, where the other one may throw.
bool IsFolder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The folder's real path, without symbolic links, as getcwd reports it.
std::string RealPath(const std::string& path) { return fs::canonical(path).string(); }

// ---------------------------------------------------------------------------------------------
// Paths

TEST(VarnakPathTest, TokenFullPathSplitsAtLastSeparatorOfEitherKind) {
  struct Row {
    const char* full;
    const char* folder;
    const char* name;
  };
  // The separator itself belongs to neither part. A file directly below the root therefore gets an
  // empty folder, the same as a bare name, and a path that ends in a separator gets an empty name.
  static const Row kRows[] = {
      {"a/b/c.txt", "a/b", "c.txt"},
      {"a\\b\\c.txt", "a\\b", "c.txt"},
      {"a/b\\c.txt", "a/b", "c.txt"},
      {"a\\b/c.txt", "a\\b", "c.txt"},
      {"/abs/dir/file", "/abs/dir", "file"},
      {"name.txt", "", "name.txt"},
      {"/name", "", "name"},
      {"\\name", "", "name"},
      {"dir/", "dir", ""},
      {"dir\\", "dir", ""},
      {"", "", ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.full);
    char folder[kPathSize];
    char name[kPathSize];
    // Filled beforehand so that an empty part passes only if the call wrote its terminator.
    memset(folder, '#', sizeof folder);
    memset(name, '#', sizeof name);
    token_full_path(row.full, folder, name);
    EXPECT_STREQ(row.folder, folder);
    EXPECT_STREQ(row.name, name);
  }
}

TEST(VarnakPathTest, TokenFullPathStaysInsideItsBuffers) {
  // Both parts longer than a buffer: each is cut to 255 bytes and terminated, nothing beyond.
  const std::string long_folder(300, 'f');
  const std::string long_name(300, 'n');
  const std::string full = long_folder + "/" + long_name;
  // The eight bytes past kPathSize are guards: they must still hold '#' after the call.
  char folder[kPathSize + 8];
  char name[kPathSize + 8];
  memset(folder, '#', sizeof folder);
  memset(name, '#', sizeof name);
  token_full_path(full.c_str(), folder, name);
  EXPECT_EQ(std::string(kPathSize - 1, 'f'), folder);
  EXPECT_EQ(std::string(kPathSize - 1, 'n'), name);
  for (size_t i = kPathSize; i < sizeof folder; ++i) {
    EXPECT_EQ('#', folder[i]) << "folder byte " << i;
    EXPECT_EQ('#', name[i]) << "name byte " << i;
  }
}

TEST(VarnakPathTest, CreatePathMakesMissingFoldersAndAcceptsBothSeparators) {
  TempDir tmp;
  struct Row {
    const char* relative;  // as passed, below the temp folder
    const char* made;      // the folder that must exist afterwards, with "/"
  };
  // The rows run in order in one temp folder, so later ones meet what earlier ones made.
  static const Row kRows[] = {
      {"a/b/c", "a/b/c"},   {"a/b/c", "a/b/c"},  // exists already
      {"a", "a"},                                // an existing parent
      {"x\\y\\z", "x/y/z"}, {"m\\n/o", "m/n/o"}, {"t/u/", "t/u"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.relative);
    EXPECT_EQ(0, create_path((tmp / row.relative).c_str()));
    EXPECT_TRUE(IsFolder(tmp / row.made));
  }
#if !defined(_WIN32)
  // A backslash is a separator, never part of a folder's name (Windows has no such names).
  EXPECT_FALSE(Exists(tmp / "x\\y\\z"));
  EXPECT_FALSE(Exists(tmp / "x\\y"));
#endif
}

TEST(VarnakPathTest, CreatePathFailsWhereAFileStands) {
  TempDir tmp;
  WriteFile(tmp / "file", "content");
  // The file stands once as the last component and twice as a parent. Each call must fail, and the
  // file must keep its content rather than be replaced by a folder.
  EXPECT_NE(0, create_path((tmp / "file").c_str()));
  EXPECT_NE(0, create_path((tmp / "file/sub").c_str()));
  EXPECT_NE(0, create_path((tmp / "file\\sub").c_str()));
  EXPECT_EQ("content", ReadFile(tmp / "file"));
  EXPECT_NE(0, create_path(""));
}

TEST(VarnakPathTest, IsFileExistSeesFilesAndFolders) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  create_path((tmp / "dir/sub").c_str());
  EXPECT_NE(0, is_file_exist((tmp / "file").c_str()));
  EXPECT_NE(0, is_file_exist((tmp / "dir").c_str()));
  EXPECT_NE(0, is_file_exist((tmp / "dir\\sub").c_str()));
  EXPECT_EQ(0, is_file_exist((tmp / "missing").c_str()));
  EXPECT_EQ(0, is_file_exist((tmp / "missing/file").c_str()));
  EXPECT_EQ(0, is_file_exist(""));
}

// A folder below base whose full path has exactly length characters.
std::string MakeFolderOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    // Works up to the exact length in parts of at most 50 characters. With 51 or fewer left, one
    // last part fills the rest. With 52 left, a part of 50 would leave 1, too little for a
    // separator and a name, so 49 is used and 2 remain. For 120 left the parts are 50, 50 and 17.
    // The length must exceed the base by at least 2.
    size_t remaining = length - path.size();  // a component costs its length plus a separator
    size_t part = remaining <= 51 ? remaining - 1 : (remaining - 51 == 1 ? 49 : 50);
    path = Join(path, std::string(part, 'd'));
    std::error_code error;
    // A failure is recorded but the loop goes on; it still ends, because the path grows either
    // way.
    if (!fs::create_directory(path, error)) ADD_FAILURE() << "mkdir " << path;
  }
  return path;
}

TEST(VarnakPathTest, CurrentPathIsTheCurrentFolderWithoutTrailingSeparator) {
  TempDir tmp(true);
  char buffer[kPathSize];
  ASSERT_EQ(0, sys_GetCurrentPath(buffer));
  // Compared with the real path, because a temp folder reached through a symbolic link is spelled
  // differently from what is reported.
  EXPECT_EQ(RealPath(tmp.path()), buffer);
  size_t length = strlen(buffer);
  // Must come before the checks below: with an empty text, length - 1 would wrap and index far
  // outside the buffer.
  ASSERT_GT(length, 0u);
  EXPECT_NE('/', buffer[length - 1]);
  EXPECT_NE('\\', buffer[length - 1]);
}

TEST(VarnakPathTest, CurrentPathLongerThanItsBufferGivesErrorAndEmptyText) {
  struct Row {
    size_t length;
    bool fits;
  };
  // A path of kPathSize - 1 characters just fits with its terminator; one of kPathSize has no room
  // left for it and must be refused, not cut.
  static const Row kRows[] = {
    {kPathSize - 1, true},
    {kPathSize, false},
#if !defined(_WIN32)
    // Windows makes no current folder beyond MAX_PATH.
    {400, false},
#endif
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.length);
    TempDir tmp;
    std::string base = RealPath(tmp.path());
    // MakeFolderOfLength needs room for at least a separator and one character below the base.
    ASSERT_LT(base.size() + 2, row.length);
    std::string deep = MakeFolderOfLength(base, row.length);
    ASSERT_EQ(row.length, deep.size());
    // The current folder belongs to the whole process. It is put back straight after the call,
    // before the checks and before the temp folder goes out of scope, so that later tests do not
    // start inside it.
    std::string previous = fs::current_path().string();
    fs::current_path(deep);
    char buffer[kPathSize];
    // Without this fill, an empty text after a failure could be chance rather than something the
    // call wrote.
    memset(buffer, '#', sizeof buffer);
    int result = sys_GetCurrentPath(buffer);
    fs::current_path(previous);
    if (row.fits) {
      EXPECT_EQ(0, result);
      EXPECT_EQ(deep, buffer);
    } else {
      EXPECT_NE(0, result);
      EXPECT_STREQ("", buffer);
    }
  }
}

TEST(VarnakPathTest, RootPathIsTheFolderOfTheExecutable) {
  const char* root = get_root_path(0);
  ASSERT_NE(nullptr, root);
#if defined(_WIN32)
  // The test executable lies in a folder of its own, with the recording log library.
  EXPECT_EQ(ExecutableFolder(), root);
  EXPECT_TRUE(fs::path(root).is_absolute()) << root;
  EXPECT_TRUE(Exists(Join(root, "cfg_tests.exe")));
  EXPECT_TRUE(Exists(Join(root, "wendle.dll")));
#else
  // The test executable lies beside the configuration library.
  EXPECT_EQ(fs::canonical(CFG_LIBRARY_FILE).parent_path().string(), root);
  EXPECT_TRUE(Exists(std::string(root) + "/cfg_tests"));
#endif
  // Kept by the layer: the same text every time.
  EXPECT_EQ(root, get_root_path(0));
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(VarnakStringTest, TrimCharStripsBothEnds) {
  struct Row {
    const char* text;
    const char* chars;
    const char* trimmed;
  };
  // The second column is a set of characters, not a prefix: " \t" strips spaces and tabs in any
  // order. Characters of the set between others stay, as in "xxaxbxx", which becomes "axb".
  static const Row kRows[] = {
      {"  abc  ", " ", "abc"}, {"abc", " ", "abc"},     {" a b ", " ", "a b"},
      {"   ", " ", ""},        {"", " ", ""},           {"abc  ", " ", "abc"},
      {"  abc", " ", "abc"},   {"\t a \t", " \t", "a"}, {"xxaxbxx", "x", "axb"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string("\"") + row.text + "\"");
    // Trimming works in place, so the literal is copied to a writable buffer first.
    char buffer[64];
    strcpy(buffer, row.text);
    trim_char(buffer, row.chars);
    EXPECT_STREQ(row.trimmed, buffer);
  }
}

TEST(VarnakStringTest, GetCharCntCountsOccurrences) {
  struct Row {
    const char* text;
    char c;
    int count;
  };
  static const Row kRows[] = {
      {"a/b/c", '/', 2}, {"", '/', 0}, {"abc", '/', 0}, {"///", '/', 3}, {"a=b=c=", '=', 3},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.count, get_char_cnt(row.text, row.c));
  }
}

TEST(VarnakStringTest, CommStrncpyNeverWritesPastSizeAndTerminates) {
  // The size is that of the destination with its terminator: size 8 copies at most 7 characters,
  // size 1 leaves only the terminator, and size 0 writes nothing at all.
  struct Row {
    const char* source;
    int size;
    const char* copied;  // nullptr: nothing written
  };
  static const Row kRows[] = {
      {"abcdefghij", 8, "abcdefg"},
      {"abcdefg", 8, "abcdefg"},
      {"abc", 8, "abc"},
      {"", 8, ""},
      {"abc", 1, ""},
      {"abc", 0, nullptr},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.source) + " size " + std::to_string(row.size));
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(buffer, comm_strncpy(buffer, row.source, row.size, 0));
    if (row.copied != nullptr) {
      EXPECT_STREQ(row.copied, buffer);
    }
    // Starts at the size passed, so for size 0 the whole buffer must be untouched. Bytes between
    // the terminator and the size are not checked; whether they are padded is left open.
    for (size_t i = static_cast<size_t>(row.size); i < sizeof buffer; ++i) {
      EXPECT_EQ('#', buffer[i]) << "byte " << i;
    }
  }
}

TEST(VarnakStringTest, CommStrncpyOfAPathBuffer) {
  const std::string source(300, 's');
  char buffer[kPathSize + 4];
  memset(buffer, '#', sizeof buffer);
  comm_strncpy(buffer, source.c_str(), static_cast<int>(kPathSize), 0);
  EXPECT_EQ(std::string(kPathSize - 1, 's'), buffer);
  for (size_t i = kPathSize; i < sizeof buffer; ++i) EXPECT_EQ('#', buffer[i]);
}

TEST(VarnakStringTest, CommStrcpyCopiesWithTerminator) {
  // This variant takes no size for the destination, so the caller must provide the room; here 4 of
  // 8 bytes are used.
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(buffer, comm_strcpy(buffer, "abc", 0));
  EXPECT_STREQ("abc", buffer);
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(VarnakFileTest, CopyFileCopiesWholeAndReplacesDestination) {
  TempDir tmp;
  // Larger than one copy block, with zero bytes inside.
  std::string content;
  // 251 is prime and so shares no factor with a block size that is a power of two. A block
  // repeated, lost or swapped would therefore break the pattern and be seen.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i % 251));
  WriteFile(tmp / "source", content);
  // Longer than the source by 100000 bytes, so a copy that does not cut the old file would leave a
  // tail of 'o'.
  WriteFile(tmp / "destination", std::string(300000, 'o'));
  EXPECT_EQ(0, copy_file((tmp / "source").c_str(), (tmp / "destination").c_str(), 0));
  EXPECT_EQ(content, ReadFile(tmp / "destination"));

  // A new destination, named with backslashes.
  create_path((tmp / "sub").c_str());
  EXPECT_EQ(0, copy_file((tmp / "source").c_str(), (tmp / "sub\\copy").c_str(), 0));
  EXPECT_EQ(content, ReadFile(tmp / "sub/copy"));
  EXPECT_EQ(content, ReadFile(tmp / "source"));
}

TEST(VarnakFileTest, CopyFileOfMissingSourceFails) {
  TempDir tmp;
  EXPECT_NE(0, copy_file((tmp / "missing").c_str(), (tmp / "destination").c_str(), 0));
  // A failed copy must not leave an empty destination behind.
  EXPECT_FALSE(Exists(tmp / "destination"));
}

// ---------------------------------------------------------------------------------------------
// Run-time loading

TEST(VarnakLoadTest, DllNameLoadsTheSharedObject) {
  // The .dll name has to work on every platform, also where the library's file is called
  // libwendle.so, as the next test names it.
  sys_module_t module = sys_LoadLibrary("wendle.dll");
  ASSERT_NE(kInvalidModule, module);
  EXPECT_NE(0, module);
  EXPECT_NE(nullptr, sys_GetProcAddress(module, "traces"));
  EXPECT_EQ(nullptr, sys_GetProcAddress(module, "no_such_entry"));
  // Addresses taken from the module must not be called after this.
  sys_FreeLibrary(module);
}

TEST(VarnakLoadTest, OtherNamesAreUsedAsGiven) {
#if defined(_WIN32)
  // Every name is used as given on Windows; a full path is one.
  std::string full = Join(get_root_path(0), "wendle.dll");
#else
  std::string full = std::string(get_root_path(0)) + "/libwendle.so";
#endif
  sys_module_t module = sys_LoadLibrary(full.c_str());
  ASSERT_NE(kInvalidModule, module);
  EXPECT_NE(nullptr, sys_GetProcAddress(module, "traces"));
  sys_FreeLibrary(module);
}

TEST(VarnakLoadTest, MissingLibraryGivesInvalidHandle) {
  // A missing library is tried under both naming styles, and the empty name must fail like them.
  static const char* const kNames[] = {"no_such_library.dll", "libno_such_library.so", ""};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kInvalidModule, sys_LoadLibrary(name));
  }
  // A caller that did not check the load gets a null entry here, not a crash.
  EXPECT_EQ(nullptr, sys_GetProcAddress(kInvalidModule, "traces"));
  sys_FreeLibrary(kInvalidModule);  // harmless
}

// ---------------------------------------------------------------------------------------------
// Locks

TEST(VarnakLockTest, LockExcludesBetweenThreads) {
  sys_lock_t lock = sys_InitializeCriticalSection();
  ASSERT_NE(nullptr, lock);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  long counter = 0;  // guarded by lock only
  // Counts the threads between enter and leave. fetch_add returns the value before the addition,
  // so anything but 0 means another thread was already inside.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        sys_EnterCriticalSection(lock);
        if (inside.fetch_add(1) != 0) overlapped = true;
        // Read, yield and write are separate steps to widen the window for a lost update: without
        // the lock two threads could both read 5 and both write 6.
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        inside.fetch_sub(1);
        sys_LeaveCriticalSection(lock);
      }
    });
  }
  // The threads use the lock and the locals by reference, so all must have ended before the lock
  // is deleted and the test returns.
  for (std::thread& thread : threads) thread.join();
  sys_DeleteCriticalSection(lock);
  EXPECT_FALSE(overlapped);
  // 4 threads of 2000 rounds make 8000; any lost update gives less.
  EXPECT_EQ(static_cast<long>(kThreads) * kRounds, counter);
}

// ---------------------------------------------------------------------------------------------
// IFiles

class VarnakFilesTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh object that has no file open. If creation fails, GoogleTest
  // skips the test body but still runs TearDown.
  void SetUp() override { ASSERT_EQ(0, CreateFiles(&files_)); }
  // Runs before the fixture's members are destroyed, so the object is released while the temp
  // folder still exists. The pointer may already be null here, when a test has released it itself.
  void TearDown() override { ReleaseFiles(&files_); }

  // Opens name below the temp folder, writing content first when given.
  void OpenWith(const std::string& name, const std::string& content) {
    WriteFile(tmp_ / name, content);
    // A failure here leaves only this helper; the test body carries on without an open file.
    ASSERT_EQ(0, files_->Open((tmp_ / name).c_str(), 0));
  }

  // Returns what was really read, which may be shorter than count. A read error gives an empty
  // string, just like the end of the file, so tests that must tell them apart call ReadData
  // directly.
  std::string ReadAt(int64_t position, int count) {
    std::string buffer(static_cast<size_t>(count), '\0');
    EXPECT_EQ(0, files_->SetPos(position));
    int n = files_->ReadData(buffer.data(), count);
    return n < 0 ? std::string() : buffer.substr(0, static_cast<size_t>(n));
  }

  TempDir tmp_;
  IFiles* files_ = nullptr;
};

TEST(VarnakCreateFilesTest, NullAddressIsRefused) {
  EXPECT_EQ(-1, CreateFiles(nullptr));
  ReleaseFiles(nullptr);  // harmless
  IFiles* none = nullptr;
  // Two kinds of null are accepted: no address at all, and an address that holds a null pointer.
  ReleaseFiles(&none);
  EXPECT_EQ(nullptr, none);
}

TEST_F(VarnakFilesTest, OpenCreatesAMissingFile) {
  std::string path = tmp_ / "new.txt";
  ASSERT_EQ(0, files_->Open(path.c_str(), 0));
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(0, files_->GetSize());
  EXPECT_EQ("", ReadFile(path));
}

TEST_F(VarnakFilesTest, OpenKeepsContentAtPositionZero) {
  OpenWith("old.txt", "hello world");
  EXPECT_EQ(11, files_->GetSize());
  // Zeroed and larger than the read, since ReadData is only asked for five bytes and the
  // comparison needs a terminator.
  char buffer[8] = {};
  EXPECT_EQ(5, files_->ReadData(buffer, 5));
  EXPECT_STREQ("hello", buffer);
  EXPECT_EQ("hello world", ReadFile(tmp_ / "old.txt"));
}

TEST_F(VarnakFilesTest, OpenAcceptsBackslashes) {
  create_path((tmp_ / "sub").c_str());
  ASSERT_EQ(0, files_->Open((tmp_ / "sub\\f.txt").c_str(), 0));
  EXPECT_EQ(0, files_->WriteString("x"));
  // Read back through another path to the file with neither Flush nor Close before it, so
  // WriteString may not hold the text back.
  EXPECT_EQ("x", ReadFile(tmp_ / "sub/f.txt"));
}

TEST_F(VarnakFilesTest, OpenOfAFolderOrInAMissingFolderFails) {
  create_path((tmp_ / "dir").c_str());
  const std::string kPaths[] = {tmp_ / "dir", tmp_ / "missing/f.txt", ""};
  for (const std::string& path : kPaths) {
    SCOPED_TRACE(path);
    EXPECT_LT(files_->Open(path.c_str(), 0), 0);
  }
  // Open creates a missing file but not a missing folder.
  EXPECT_FALSE(Exists(tmp_ / "missing"));
  // The object stays usable.
  EXPECT_EQ(0, files_->Open((tmp_ / "f.txt").c_str(), 0));
}

TEST_F(VarnakFilesTest, UnopenedObjectRefusesEverything) {
  char buffer[4];
  EXPECT_LT(files_->ReadData(buffer, 4), 0);
  EXPECT_LT(files_->WriteString("x"), 0);
  EXPECT_NE(0, files_->SetPos(0));
  EXPECT_NE(0, files_->Flush());
  EXPECT_LT(files_->GetSize(), 0);  // not an empty file
  // Seek and Clear are called without looking at a result; the point is that they return without
  // harm. Close has nothing to do and still reports success.
  files_->Seek(0, 2);
  files_->Clear();
  EXPECT_EQ(0, files_->Close());
}

TEST_F(VarnakFilesTest, WriteStringOverwritesInPlaceAndExtendsAtTheEnd) {
  OpenWith("f.txt", "abcdef");
  // From position 2, "XY" replaces "cd" and leaves the position at 4. "1234" then replaces "ef"
  // and adds two bytes, so the size becomes 8.
  ASSERT_EQ(0, files_->SetPos(2));
  EXPECT_EQ(0, files_->WriteString("XY"));
  EXPECT_EQ("abXYef", ReadFile(tmp_ / "f.txt"));
  // The position moved past the text: the next write continues there, beyond the old end.
  EXPECT_EQ(0, files_->WriteString("1234"));
  EXPECT_EQ("abXY1234", ReadFile(tmp_ / "f.txt"));
  EXPECT_EQ(8, files_->GetSize());
  EXPECT_EQ(0, files_->WriteString(""));
  EXPECT_EQ(8, files_->GetSize());
}

TEST_F(VarnakFilesTest, SeekFromStartAndFromEnd) {
  OpenWith("f.txt", "0123456789");
  // The second argument works like the origin of fseek: 0 counts from the start, 2 from the end.
  files_->Seek(0, 2);
  EXPECT_EQ(0, files_->WriteString("AB"));
  EXPECT_EQ("0123456789AB", ReadFile(tmp_ / "f.txt"));

  char buffer[4] = {};
  // The file now has 12 bytes, so -3 from the end is position 9, where "9AB" begins. The buffer
  // was zeroed and only three of its four bytes are read, which keeps it terminated.
  files_->Seek(-3, 2);
  EXPECT_EQ(3, files_->ReadData(buffer, 3));
  EXPECT_STREQ("9AB", buffer);

  files_->Seek(4, 0);
  EXPECT_EQ(3, files_->ReadData(buffer, 3));
  EXPECT_STREQ("456", buffer);
}

TEST_F(VarnakFilesTest, SetPosMovesThePosition) {
  OpenWith("f.txt", "0123456789");
  EXPECT_EQ("789", ReadAt(7, 3));
  EXPECT_EQ("0", ReadAt(0, 1));
  // The read before this left the position at 1. After the refused move the next byte must
  // therefore be '1', not '0'.
  EXPECT_NE(0, files_->SetPos(-1));
  char c = 0;
  EXPECT_EQ(1, files_->ReadData(&c, 1));
  EXPECT_EQ('1', c);  // the failed move left the position alone
}

TEST_F(VarnakFilesTest, ReadsAtTheEndCountWhatWasThere) {
  OpenWith("f.txt", "abcdef");
  char buffer[16];
  // Two of the six bytes are left, so a request for ten returns 2. The next read returns 0, not a
  // negative value: the end of the file is no error.
  ASSERT_EQ(0, files_->SetPos(4));
  EXPECT_EQ(2, files_->ReadData(buffer, 10));
  EXPECT_EQ(0, files_->ReadData(buffer, 10));

  ASSERT_EQ(0, files_->SetPos(3));
  EXPECT_EQ(3, files_->ReadBlock(buffer, 10));
  EXPECT_EQ("def", std::string(buffer, 3));
  EXPECT_EQ(0, files_->ReadBlock(buffer, 10));

  // A position beyond the end is accepted, and reading there gives 0 bytes.
  ASSERT_EQ(0, files_->SetPos(100));
  EXPECT_EQ(0, files_->ReadData(buffer, 10));
  EXPECT_EQ(0, files_->SetPos(0));
  // A count of 0 gives 0 even where there is data to read.
  EXPECT_EQ(0, files_->ReadData(buffer, 0));
}

TEST_F(VarnakFilesTest, ClearEmptiesTheFile) {
  OpenWith("f.txt", "some old content");
  // Puts the position at 16, the old end, so that Clear has to move it back as well as cut the
  // file. Otherwise the next write would land at 16, after 16 zero bytes.
  files_->Seek(0, 2);
  files_->Clear();
  EXPECT_EQ(0, files_->GetSize());
  EXPECT_EQ("", ReadFile(tmp_ / "f.txt"));
  // What follows starts the file, with no gap where the old content was.
  EXPECT_EQ(0, files_->WriteString("new"));
  EXPECT_EQ("new", ReadFile(tmp_ / "f.txt"));
}

TEST_F(VarnakFilesTest, FlushAndReleaseKeepWhatWasWritten) {
  OpenWith("f.txt", "");
  EXPECT_EQ(0, files_->WriteString("first "));
  EXPECT_EQ(0, files_->Flush());
  EXPECT_EQ("first ", ReadFile(tmp_ / "f.txt"));
  EXPECT_EQ(0, files_->WriteString("second"));
  // The second text was not flushed; releasing the object must still leave it in the file. The
  // pointer is set to null, which makes the release in TearDown harmless.
  ReleaseFiles(&files_);
  EXPECT_EQ(nullptr, files_);
  EXPECT_EQ("first second", ReadFile(tmp_ / "f.txt"));
}

TEST_F(VarnakFilesTest, CloseThenReopenAnotherFile) {
  OpenWith("a.txt", "aaa");
  EXPECT_EQ(0, files_->Close());
  // A closed object refuses writes like one that never opened a file, yet it can open another.
  EXPECT_LT(files_->WriteString("x"), 0);
  OpenWith("b.txt", "bbb");
  // The new file starts at position zero, so "B" replaces its first byte; the first file must not
  // change.
  EXPECT_EQ(0, files_->WriteString("B"));
  EXPECT_EQ("aaa", ReadFile(tmp_ / "a.txt"));
  EXPECT_EQ("Bbb", ReadFile(tmp_ / "b.txt"));
}

}  // namespace
