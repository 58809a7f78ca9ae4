// Odd files that anyone who may write to the log folder can put there: named pipes and devices,
// directly or behind a link. A managed file opens none of them, and never waits on one; folders
// below the log folder are still walked and made as a user without read permission on them.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cfg.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

// Readable failures of log comparisons.
static void PrintTo(const LogEntry& entry, std::ostream* out) {
  *out << "{" << entry.level << ", \"" << entry.text << "\"}";
}

namespace {

constexpr uid_t kNobody = 65534;
// Longer than a pipe holds: a write of it to a pipe nobody reads would wait for good.
const std::string kLongText(1 << 20, 'p');

class HostileLogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cfg_init(), CFG_OK);
    fs::create_directories(log_ + "/sub");
    ASSERT_EQ(set_log_path(log_.c_str()), CFG_OK);
  }
  void TearDown() override { cfg_deinit(); }

  // Every way of touching name answers at once with the open-failure codes and entries, and
  // registers nothing. Run in a child that an alarm ends should a call wait.
  void ExpectRefused(const std::string& name) {
    SCOPED_TRACE(name);
    log_recorder_.Clear();
    char buffer[16] = {};
    EXPECT_EQ(files_writes(name.c_str(), kLongText.c_str(), 0), CFG_ERR_OPEN_WRITE);
    EXPECT_EQ(files_write(name.c_str(), "%s", "x"), CFG_ERR_OPEN_WRITE);
    EXPECT_EQ(files_read(name.c_str(), nullptr, 0), CFG_ERR_OPEN_READ);
    EXPECT_EQ(files_read(name.c_str(), buffer, 0), CFG_ERR_OPEN_READ);
    const std::string write =
        "File:manage CCfgMange::Write(Line:645) Open file( " + name + " ) return null.";
    const std::string read =
        "File:manage CCfgMange::Read(Line:677) Open file( " + name + " ) return null.";
    EXPECT_EQ(log_recorder_.Matching("Open file("),
              (std::vector<LogEntry>{{1, write}, {1, write}, {1, read}, {1, read}}));
    EXPECT_EQ(files_get_list(nullptr), 0);
  }

  TempDir dir_{true};
  std::string log_ = dir_ / "log";
  LogRecorder log_recorder_;
};

// A write to a pipe nobody reads would wait for good while holding the manager's lock.
TEST_F(HostileLogFolder, NamedPipesAnswerAtOnce) {
  ASSERT_EQ(mkfifo((log_ + "/pipe").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo((log_ + "/sub/pipe").c_str(), 0666), 0);
  ASSERT_EQ(symlink((log_ + "/pipe").c_str(), (log_ + "/to-pipe").c_str()), 0);
  EXPECT_TRUE(RunInChild([&] {
    alarm(20);
    for (const char* name : {"pipe", "sub/pipe", "sub\\pipe", "to-pipe"}) ExpectRefused(name);
    alarm(0);
  }));
  EXPECT_TRUE(fs::is_fifo(log_ + "/pipe"));
}

// A device reads and takes writes without end; as a managed file it would be reported empty.
TEST_F(HostileLogFolder, DevicesAreRefused) {
  ASSERT_EQ(symlink("/dev/zero", (log_ + "/zero").c_str()), 0);
  std::vector<std::string> names = {"zero"};
  // Making a device node needs the privilege to; without it the link stands for devices.
  if (mknod((log_ + "/sub/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    names.push_back("sub/null");
  } else {
    EXPECT_TRUE(errno == EPERM || errno == EACCES) << errno;
  }
  EXPECT_TRUE(RunInChild([&] {
    alarm(20);
    for (const std::string& name : names) ExpectRefused(name);
    alarm(0);
  }));
}

// The folders below the log folder are opened for walking only: a user who may pass through
// and write to a folder but not list it still opens and makes files and folders there.
TEST_F(HostileLogFolder, FoldersWithoutReadPermissionAreStillWalked) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(chown(log_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown((log_ + "/sub").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod((log_ + "/sub").c_str(), 0300), 0);
  WriteFile(log_ + "/sub/old.log", "old");
  ASSERT_EQ(chown((log_ + "/sub/old.log").c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(RunInChild([&] {
    ASSERT_TRUE(BecomeUser(kNobody));
    EXPECT_EQ(files_write("sub/old.log", "%s", "+new"), CFG_OK);
    EXPECT_EQ(files_writes("sub/made/x.log", "x", 0), CFG_OK);
    EXPECT_EQ(files_read("sub/old.log", nullptr, 0), 7);
  }));
  EXPECT_EQ(ReadFile(log_ + "/sub/old.log"), "old+new");
  EXPECT_EQ(ReadFile(log_ + "/sub/made/x.log"), "x");
}

}  // namespace

namespace {

// Runs body in a child as nobody, who owns nothing the test made unless it says so.
bool AsNobody(const std::function<void()>& body) {
  return RunInChild([&] {
    ASSERT_TRUE(BecomeUser(kNobody));
    body();
  });
}

// A file that another user put at a managed name, or could change: the settings' owner neither
// writes into it nor reads it back.
TEST_F(HostileLogFolder, FilesOfAnotherUserAreRefused) {
  WriteFile(log_ + "/theirs.log", "theirs");
  ASSERT_EQ(chown((log_ + "/theirs.log").c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(RunInChild([&] { ExpectRefused("theirs.log"); }));
  EXPECT_EQ(ReadFile(log_ + "/theirs.log"), "theirs");

  // Root's file, open to everyone, in a folder nobody may not write: nobody leaves it alone.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(chown(log_.c_str(), kNobody, kNobody), 0);
  WriteFile(log_ + "/sub/root.log", "root");
  ASSERT_EQ(chmod((log_ + "/sub/root.log").c_str(), 0666), 0);
  ASSERT_EQ(chmod((log_ + "/sub").c_str(), 0755), 0);
  EXPECT_TRUE(AsNobody([&] { ExpectRefused("sub/root.log"); }));
  EXPECT_EQ(ReadFile(log_ + "/sub/root.log"), "root");
}

struct SwappedLogFolder {
  const char* what;
  // Run as nobody in the shared parent, once root's log folder is gone.
  std::function<void(const std::string& log, const std::string& secret)> plant;
  bool used;  // whether the managed file is written there
};

// The log folder's parent is writable by another user (a folder without the sticky bit, where
// the kernel's link protections do not apply): what that user puts at the log folder's name
// is used only when it is a folder of ours. A link to root's own folder would have root write
// its managed files there.
TEST_F(HostileLogFolder, LogFolderInAFolderOthersMayChangeIsOursAlone) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::string secret = dir_ / "secret";
  ASSERT_TRUE(fs::create_directory(secret));
  ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
  const std::vector<SwappedLogFolder> cases = {
      {"nothing: made as ours alone", [](const std::string&, const std::string&) {}, true},
      {"a link to root's folder",
       [](const std::string& log, const std::string& target) {
         ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
       },
       false},
      {"a folder of the other user",
       [](const std::string& log, const std::string&) { ASSERT_EQ(mkdir(log.c_str(), 0777), 0); },
       false},
  };
  int n = 0;
  for (const SwappedLogFolder& swap : cases) {
    SCOPED_TRACE(swap.what);
    const std::string shared = dir_ / ("shared" + std::to_string(n++));
    ASSERT_TRUE(fs::create_directory(shared));
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const std::string log = shared + "/log";
    ASSERT_TRUE(fs::create_directory(log));
    ASSERT_EQ(set_log_path(log.c_str()), CFG_OK);
    EXPECT_TRUE(AsNobody([&] {
      ASSERT_EQ(rmdir(log.c_str()), 0);
      swap.plant(log, secret);
    }));
    if (swap.used) {
      EXPECT_EQ(files_writes("a.log", "x", 0), CFG_OK);
      struct stat st;
      ASSERT_EQ(lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(ReadFile(log + "/a.log"), "x");
      EXPECT_EQ(files_close(nullptr), CFG_OK);
    } else {
      EXPECT_TRUE(RunInChild([&] { ExpectRefused("a.log"); }));
    }
    EXPECT_FALSE(Exists(secret + "/a.log"));
  }
}

}  // namespace
