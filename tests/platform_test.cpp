// The library's own platform code: memory blocks, the document lock, reading a document's file
// and replacing a file whole.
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
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/document_lock.h"
#include "platform/file_io.h"
#include "platform/memory_block.h"
#include "platform/temp_name.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MemoryBlockTest, BlocksAreZeroFilledAndKeepWhatIsNotDiscarded) {
  for (size_t size : {size_t{24}, size_t{4096}, size_t{3} << 20, (size_t{4} << 20) + 5}) {
    for (int flags : {0, kMemoryHuge, kMemoryFill, kMemoryHuge | kMemoryFill}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, flags " + std::to_string(flags));
      MemoryBlock block(size, flags);
      auto* bytes = reinterpret_cast<unsigned char*>(block.bytes());
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(std::count(bytes, bytes + size, 0), static_cast<std::ptrdiff_t>(size));
      memset(bytes, 0x5a, size);
      // The middle half goes; the quarters on either side stay.
      block.Discard(size / 4, size / 2);
      block.Discard(size, 100);      // nothing past the end
      block.Discard(size - 1, 100);  // no whole page
      EXPECT_EQ(std::count(bytes, bytes + size / 4, 0x5a), static_cast<std::ptrdiff_t>(size / 4));
      size_t tail = size - (size / 4 + size / 2);
      EXPECT_EQ(std::count(bytes + size - tail, bytes + size, 0x5a),
                static_cast<std::ptrdiff_t>(tail));
      // A discarded range can be written again.
      memset(bytes + size / 4, 1, size / 2);
      EXPECT_EQ(bytes[size / 2], 1);
    }
  }
  MemoryBlock none(0, 0);
  EXPECT_EQ(none.bytes(), nullptr);
}

// Two readers each wait inside until the other is inside too: a lock that did not share would
// never let the second in, and the test's time-out would tell.
TEST(DocumentLockTest, ReadersShareAndWritersExcludeThem) {
  DocumentLock lock;
  std::atomic<int> inside{0};
  auto meet = [&] {
    SharedGuard hold(lock);
    ++inside;
    while (inside.load() < 2) std::this_thread::yield();
  };
  std::thread first(meet);
  std::thread second(meet);
  first.join();
  second.join();

  std::atomic<int> readers{0};
  std::atomic<bool> writing{false};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        SharedGuard hold(lock);
        ++readers;
        if (writing) overlapped = true;
        --readers;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      ExclusiveGuard hold(lock);
      writing = true;
      if (readers.load() != 0) overlapped = true;
      std::this_thread::yield();
      writing = false;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
}

// A reader in each slot in turn, alone: while it holds the lock no writer gets in, and once it
// leaves the writer does. A writer that skipped one slot's counter would get in beside it.
TEST(DocumentLockTest, AReaderInAnySlotKeepsWritersOut) {
  for (size_t slot = 0; slot < DocumentLock::kSlots; ++slot) {
    DocumentLock lock;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread reader;
    // Threads are dealt slots in turn: one of the next kSlots threads has this one.
    for (size_t tries = 0; tries < DocumentLock::kSlots && !holding; ++tries) {
      std::atomic<int> state{0};  // 1: another slot, gone; 2: holds the lock
      std::thread candidate([&] {
        if (DocumentLock::SlotOfThisThread() != slot) {
          state = 1;
          return;
        }
        SharedGuard hold(lock);
        holding = true;
        state = 2;
        while (!release) std::this_thread::yield();
      });
      while (state == 0) std::this_thread::yield();
      if (state == 1) {
        candidate.join();
      } else {
        reader = std::move(candidate);
      }
    }
    ASSERT_TRUE(holding) << "no thread was dealt slot " << slot;
    std::atomic<bool> written{false};
    std::thread writer([&] {
      ExclusiveGuard hold(lock);
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written) << "a writer got in beside a reader in slot " << slot;
    release = true;
    reader.join();
    writer.join();
    EXPECT_TRUE(written);
  }
}

// More threads than the lock has reader slots, each both reading and writing: threads that
// share a slot still read together, a writer is alone among writers and readers, and a reader
// that waited behind a writer still counts for the next one.
TEST(DocumentLockTest, WritersStayAloneWhenThreadsShareReaderSlots) {
  DocumentLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if ((i + t) % 8 == 0) {
          ExclusiveGuard hold(lock);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) overlapped = true;
          std::this_thread::yield();
          if (readers.load() != 0) overlapped = true;
          writers.fetch_sub(1);
        } else {
          SharedGuard hold(lock);
          readers.fetch_add(1);
          if (writers.load() != 0) overlapped = true;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
}

// A reader that keeps meeting other readers in its slot moves to another one while it holds a
// second lock: it must leave that lock by the counter it entered on, or a writer never gets in.
TEST(DocumentLockTest, AReaderThatMovesSlotsLeavesWhatItHolds) {
  DocumentLock held;
  DocumentLock crowded;
  // One reader in each slot of the second lock, so that every later entry meets one.
  constexpr int kHolders = 16;
  std::atomic<int> inside{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> holders;
  for (int t = 0; t < kHolders; ++t) {
    holders.emplace_back([&] {
      SharedGuard hold(crowded);
      ++inside;
      while (!done) std::this_thread::yield();
    });
  }
  while (inside.load() < kHolders) std::this_thread::yield();
  std::thread mover([&] {
    SharedGuard outer(held);
    for (int i = 0; i < 1000; ++i) SharedGuard again(crowded);
  });
  mover.join();
  done = true;
  for (std::thread& holder : holders) holder.join();
  // Nobody holds either lock now: both let a writer in (a counter left behind would hang here).
  { ExclusiveGuard alone(held); }
  { ExclusiveGuard alone(crowded); }
}

TEST(ReadWholeFileTest, StatesOfWhatIsAtThePath) {
  TempDir dir;
  WriteFile(dir / "file.cfg", "[s]\nk = v\n");
  WriteFile(dir / "empty.cfg", "");
  fs::create_directories(dir / "folder");
  WriteFile(dir / "plain", "x");
  struct Row {
    std::string path;
    ReadState state;
    std::string text;
  };
  const Row rows[] = {
      {dir / "file.cfg", ReadState::kRead, "[s]\nk = v\n"},
      {dir / "empty.cfg", ReadState::kRead, ""},
      {dir / "missing.cfg", ReadState::kNoFile, ""},
      {dir / "missing/x.cfg", ReadState::kNoFolder, ""},
      {dir / "plain/x.cfg", ReadState::kNoFolder, ""},
      {dir / "folder", ReadState::kFailed, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    MemoryBlock text(0, 0);
    ReadResult read = ReadWholeFile(row.path.c_str(), &text);
    EXPECT_EQ(read.state, row.state);
    EXPECT_EQ(read.error == 0, row.state == ReadState::kRead);
    if (row.state == ReadState::kRead) {
      ASSERT_NE(text.bytes(), nullptr);
      EXPECT_EQ(std::string(text.bytes()), row.text);
      EXPECT_EQ(text.size(), row.text.size() + 1);
    } else {
      EXPECT_EQ(text.bytes(), nullptr);
    }
  }
  // Reading creates nothing.
  EXPECT_FALSE(Exists(dir / "missing.cfg"));
}

#if !defined(_WIN32)
// A pipe at the path must not hold up the reader until someone writes into it.
TEST(ReadWholeFileTest, PipeIsRefusedAtOnce) {
  TempDir dir;
  std::string fifo = dir / "fifo.cfg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  MemoryBlock text(0, 0);
  ReadResult read = ReadWholeFile(fifo.c_str(), &text);
  EXPECT_EQ(read.state, ReadState::kFailed);
  EXPECT_LT(read.error, 0);
}
#endif

TEST(FileReplacerTest, ReplacesTheFileWholeAndKeepsItsAttributes) {
  TempDir dir;
  std::string target = dir / "t.cfg";
  WriteFile(target, "a much longer old content\n");
#if defined(_WIN32)
  ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_HIDDEN));
#else
  ASSERT_EQ(0, chmod(target.c_str(), 0640));
#endif
  {
    FileReplacer file;
    ASSERT_EQ(0, file.Open(target.c_str()));
    EXPECT_EQ(0, file.Write("new\n", 4));
    EXPECT_EQ("a much longer old content\n", ReadFile(target));  // untouched until the commit
    ASSERT_EQ(0, file.Commit());
  }
  EXPECT_EQ("new\n", ReadFile(target));
#if defined(_WIN32)
  DWORD attributes = GetFileAttributesA(target.c_str());
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
  EXPECT_NE(0u, attributes & FILE_ATTRIBUTE_HIDDEN) << attributes;
#else
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
#endif
  EXPECT_EQ(std::vector<std::string>{"t.cfg"}, ListFolder(dir.path()));
}

TEST(FileReplacerTest, CreatesAMissingTarget) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  {
    FileReplacer file;
    ASSERT_EQ(0, file.Open((dir / "sub\\new.cfg").c_str()));
    EXPECT_EQ(0, file.Write("k=v\n", 4));
    ASSERT_EQ(0, file.Commit());
  }
  EXPECT_EQ("k=v\n", ReadFile(dir / "sub/new.cfg"));
  EXPECT_EQ(std::vector<std::string>{"new.cfg"}, ListFolder(dir / "sub"));
}

TEST(FileReplacerTest, WithoutCommitTheTargetStaysAndNoTemporaryFileIsLeft) {
  TempDir dir;
  std::string target = dir / "t.cfg";
  WriteFile(target, "old");
  {
    FileReplacer file;
    ASSERT_EQ(0, file.Open(target.c_str()));
    EXPECT_EQ(0, file.Write("new", 3));
  }
  EXPECT_EQ("old", ReadFile(target));
  EXPECT_EQ(std::vector<std::string>{"t.cfg"}, ListFolder(dir.path()));
}

// Temporary files that killed saves left are found by their names: a cleaning Open removes
// them, a plain Open takes over one it meets, and the file a save still holds stays.
TEST(FileReplacerTest, TemporaryFilesLeftByUnfinishedSavesAreRemovedAndHeldOnesKept) {
  TempDir dir;
  const std::string target = dir / "t.cfg";
  WriteFile(target, "old");
  WriteFile(dir / "other.cfg", "unrelated");
  FileReplacer held;
  ASSERT_EQ(0, held.Open(target.c_str()));
  std::vector<std::string> with_held = ListFolder(dir.path());
  ASSERT_EQ(3u, with_held.size());
  const std::string held_name = with_held[0];
  ASSERT_EQ(0u, held_name.rfind(".t.cfg.", 0)) << held_name;
  // What a kill would leave: files of the other slots that nobody holds.
  const std::vector<std::string> left = {".t.cfg.3.tmp", ".t.cfg.7.tmp"};
  for (const std::string& name : left) WriteLeftover(dir / name, "part of a text");

  // A plain open takes the next free slot and leaves the rest alone.
  {
    FileReplacer plain;
    ASSERT_EQ(0, plain.Open(target.c_str()));
    EXPECT_EQ(6u, ListFolder(dir.path()).size());
  }
  {
    FileReplacer cleaning;
    ASSERT_EQ(0, cleaning.Open(target.c_str(), true));
    EXPECT_EQ(0, cleaning.Write("cleaned", 7));
    ASSERT_EQ(0, cleaning.Commit());
  }
  EXPECT_EQ("cleaned", ReadFile(target));
  EXPECT_EQ((std::vector<std::string>{held_name, "other.cfg", "t.cfg"}), ListFolder(dir.path()));
  EXPECT_EQ(0, held.Write("held", 4));
  ASSERT_EQ(0, held.Commit());
  EXPECT_EQ("held", ReadFile(target));
  EXPECT_EQ((std::vector<std::string>{"other.cfg", "t.cfg"}), ListFolder(dir.path()));

  // One left in the first slot is met, and taken over, by the next save.
  WriteLeftover(dir / ".t.cfg.0.tmp", "part of a text");
  {
    FileReplacer next;
    ASSERT_EQ(0, next.Open(target.c_str()));
    EXPECT_EQ(0, next.Write("next", 4));
    ASSERT_EQ(0, next.Commit());
  }
  EXPECT_EQ("next", ReadFile(target));
  EXPECT_EQ((std::vector<std::string>{"other.cfg", "t.cfg"}), ListFolder(dir.path()));
}

#if defined(_WIN32)
// Between its close and its rename a save's file is unheld: one written in the last seconds is
// not taken for left behind, so a cleaning save beside it takes another name and both go through.
TEST(FileReplacerTest, AFileJustWrittenIsNotTakenForLeftBehind) {
  TempDir dir;
  const std::string target = dir / "t.cfg";
  WriteFile(target, "old");
  WriteFile(dir / ".t.cfg.0.tmp", "a save between its close and its rename");
  FileReplacer cleaning;
  ASSERT_EQ(0, cleaning.Open(target.c_str(), true));
  EXPECT_EQ(0, cleaning.Write("cleaned", 7));
  ASSERT_EQ(0, cleaning.Commit());
  EXPECT_EQ("cleaned", ReadFile(target));
  EXPECT_EQ("a save between its close and its rename", ReadFile(dir / ".t.cfg.0.tmp"));
}
#endif

// More saves of one target at a time than there are names for their files: the one beyond
// waits until a slot is free, then goes through.
TEST(FileReplacerTest, SaveBeyondTheSlotsWaitsForOne) {
  TempDir dir;
  const std::string target = dir / "t.cfg";
  WriteFile(target, "old");
  std::vector<FileReplacer> held(kTempSlots);
  for (FileReplacer& file : held) ASSERT_EQ(0, file.Open(target.c_str()));
  std::atomic<int> opened{1};
  std::thread beyond([&] {
    FileReplacer file;
    opened = file.Open(target.c_str(), true);
    if (opened == 0 && file.Write("beyond", 6) == 0) opened = file.Commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, opened.load()) << "went through while every slot was held";
  EXPECT_EQ(0, held[0].Write("first", 5));
  EXPECT_EQ(0, held[0].Commit());
  beyond.join();
  EXPECT_EQ(0, opened.load());
  EXPECT_EQ("beyond", ReadFile(target));
  held.clear();
  EXPECT_EQ(std::vector<std::string>{"t.cfg"}, ListFolder(dir.path()));
}

TEST(FileReplacerTest, MissingFolderOrAFolderInPlaceIsRefused) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  for (const std::string& target : {dir / "missing/t.cfg", dir / "folder", std::string()}) {
    SCOPED_TRACE(target);
    FileReplacer file;
    EXPECT_LT(file.Open(target.c_str()), 0);
    EXPECT_NE(0, file.Commit());
  }
  EXPECT_FALSE(Exists(dir / "missing"));
  EXPECT_TRUE(ListFolder(dir / "folder").empty());
  EXPECT_EQ(std::vector<std::string>{"folder"}, ListFolder(dir.path()));
}

#if !defined(_WIN32)
TEST(FileReplacerTest, ThroughASymbolicLinkTheFileItPointsToIsReplaced) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "links");
  std::string real = dir / "real/t.cfg";
  std::string link = dir / "links/t.cfg";
  WriteFile(real, "old");
  ASSERT_EQ(0, symlink("../real/t.cfg", link.c_str()));
  {
    FileReplacer file;
    ASSERT_EQ(0, file.Open(link.c_str()));
    EXPECT_EQ(0, file.Write("new", 3));
    ASSERT_EQ(0, file.Commit());
  }
  EXPECT_EQ("new", ReadFile(real));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(std::vector<std::string>{"t.cfg"}, ListFolder(dir / "real"));
  EXPECT_EQ(std::vector<std::string>{"t.cfg"}, ListFolder(dir / "links"));
}

// A file size limit in a child makes the writes fail; the commit then fails too.
TEST(FileReplacerTest, WriteFailureMakesCommitFail) {
  TempDir dir;
  std::string target = dir / "t.cfg";
  WriteFile(target, "old");
  constexpr rlim_t kLimit = 1024;
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // Exit codes: 0 as expected, 1 not opened, 2 the write reported no failure, 3 committed.
    struct rlimit limit = {kLimit, kLimit};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    FileReplacer file;
    if (file.Open(target.c_str()) != 0) _exit(1);
    std::string text(4 * kLimit, 'x');
    int wrote = file.Write(text.data(), text.size());
    if (file.Commit() == 0) _exit(3);
    _exit(wrote < 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("old", ReadFile(target));
  EXPECT_EQ(std::vector<std::string>{"t.cfg"}, ListFolder(dir.path()));
}
#endif

}  // namespace
