// A file that could not be read is never replaced, and what a save replaces keeps what it had:
// unreadable and read-only files as an unprivileged user, a lack of descriptors or memory while
// reading, the mode, owner and links of a replaced file, a host in a comma locale, and a log
// library that reads settings while it is called.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cfg.h"
#include "manage/config.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
const char kText[] = "[net]\nhost = a\nport = 1\n[ui]\nlang = en\n";

// Runs body in a child as an unprivileged user that owns folder; true when it passed.
bool RunAsNobody(const std::string& folder, const std::function<void()>& body) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    lchown(entry.path().c_str(), kNobody, kNobody);
  }
  chown(folder.c_str(), kNobody, kNobody);
  return RunInChild([&] {
    ASSERT_TRUE(BecomeUser(kNobody));
    body();
  });
}

std::vector<std::string> Refusals(const LogRecorder& log) {
  std::vector<std::string> found;
  for (const std::string& text : log.TextsAt(1)) {
    if (text.find("refused, it could not be read") != std::string::npos) found.push_back(text);
  }
  return found;
}

}  // namespace

// The file can be neither read nor (for 0200) be told apart from a file that is not there: the
// document keeps working in memory, and every save to the file, the write-back on release
// included, is refused until a read succeeds.
TEST(UnreadFiles, UnreadableFileIsNeverReplaced) {
  for (mode_t mode : {mode_t{0000}, mode_t{0200}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir / "w.cfg";
    WriteFile(path, kText);
    chmod(path.c_str(), mode);
    EXPECT_TRUE(RunAsNobody(dir.path(), [&] {
      LogRecorder log;
      IConfig* doc = nullptr;
      ASSERT_EQ(create_iconfig(&doc), CFG_OK);
      ASSERT_EQ(IConfig_Load(doc, path.c_str()), CFG_OK);
      EXPECT_EQ(doc->GetValue("net", "host"), nullptr);
      EXPECT_EQ(log.Matching("read file: " + path + " fail: Permission denied").size(), 1u);
      ASSERT_EQ(IConfig_SetString(doc, "net", "port", "9090"), CFG_OK);
      EXPECT_EQ(IConfig_Save(doc, nullptr), CFG_ERR_PARAM);
      EXPECT_EQ(IConfig_Save(doc, path.c_str()), CFG_ERR_PARAM);
      ASSERT_EQ(Refusals(log).size(), 2u);
      EXPECT_NE(Refusals(log)[0].find(path + " refused, it could not be read: Permission denied"),
                std::string::npos);
      // Another path is written.
      EXPECT_EQ(IConfig_Save(doc, (dir / "other.cfg").c_str()), CFG_OK);
      EXPECT_EQ(ReadFile(dir / "other.cfg"), "[net]\nport = 9090\n\n");
      ASSERT_EQ(IConfig_SetString(doc, "net", "port", "9091"), CFG_OK);
      log.Clear();
      EXPECT_EQ(release_iconfig(doc), CFG_OK);
      EXPECT_EQ(Refusals(log).size(), 1u);
    }));
    chmod(path.c_str(), 0600);
    EXPECT_EQ(ReadFile(path), kText);
  }
}

TEST(UnreadFiles, ReadSucceedingLaterLiftsTheRefusal) {
  TempDir dir;
  const std::string path = dir / "w.cfg";
  WriteFile(path, kText);
  chmod(path.c_str(), 0);
  EXPECT_TRUE(RunAsNobody(dir.path(), [&] {
    CConfig doc("");
    ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
    EXPECT_EQ(doc.last_read().state, ReadState::kFailed);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
    EXPECT_EQ(doc.last_read().state, ReadState::kRead);
    ASSERT_EQ(doc.SetString("net", "port", "9090"), CFG_OK);
    EXPECT_EQ(doc.Save(nullptr), CFG_OK);
  }));
  EXPECT_EQ(ReadFile(path), "[net]\nhost = a\nport = 9090\n\n[ui]\nlang = en\n\n");
}

// Read-only: read for what it holds, but not replaced behind its owner's back.
TEST(UnreadFiles, ReadOnlyFileIsReadAndNotReplaced) {
  TempDir dir;
  const std::string path = dir / "w.cfg";
  WriteFile(path, kText);
  chmod(path.c_str(), 0444);
  EXPECT_TRUE(RunAsNobody(dir.path(), [&] {
    LogRecorder log;
    CConfig doc("");
    ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
    EXPECT_STREQ(doc.GetValue("ui", "lang"), "en");
    ASSERT_EQ(doc.SetString("net", "port", "9090"), CFG_OK);
    EXPECT_EQ(doc.Save(nullptr), CFG_ERR_PARAM);
    EXPECT_TRUE(doc.modified());
    EXPECT_EQ(log.Matching("open file: " + path + " fail -13").size(), 1u);
  }));
  EXPECT_EQ(ReadFile(path), kText);
  EXPECT_TRUE(SaveLeftovers(dir.path(), "w.cfg").empty());
}

// The standing documents: neither save_cfg_file nor the write-back of cfg_deinit replaces a
// configuration that could not be read; a new start that reads it lifts the refusal.
TEST(UnreadFiles, StandingConfigurationsThatCannotBeReadAreNotWrittenBack) {
  TempDir dir;
  fs::create_directories(dir / "data");
  const std::string sys = dir / "data/sys.cfg";
  const std::string work = dir / "data/work.cfg";
  WriteFile(sys, "[log]\nlevel = 3\n");
  WriteFile(work, kText);
  chmod(sys.c_str(), 0);
  chmod(work.c_str(), 0);
  EXPECT_TRUE(RunAsNobody(dir.path(), [&] {
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    LogRecorder log;
    ASSERT_EQ(cfg_init(), CFG_OK);
    ASSERT_EQ(modify_cfg("net", "port", "9090"), CFG_OK);
    ASSERT_EQ(modify_sys_cfg("log", "level", "5"), CFG_OK);
    EXPECT_EQ(save_cfg_file(), CFG_ERR_PARAM);
    EXPECT_EQ(Refusals(log).size(), 2u);
    log.Clear();
    EXPECT_EQ(cfg_deinit(), CFG_OK);
    EXPECT_EQ(Refusals(log).size(), 2u);
    ASSERT_EQ(chmod(work.c_str(), 0600), 0);
    ASSERT_EQ(cfg_init(), CFG_OK);
    ASSERT_EQ(modify_cfg("net", "port", "9090"), CFG_OK);
    EXPECT_EQ(cfg_deinit(), CFG_OK);
  }));
  chmod(sys.c_str(), 0600);
  EXPECT_EQ(ReadFile(sys), "[log]\nlevel = 3\n");
  EXPECT_EQ(ReadFile(work), "[net]\nhost = a\nport = 9090\n\n[ui]\nlang = en\n\n");
}

// Out of descriptors for a moment: the read fails, and so does every save to the file until a
// read succeeds.
TEST(UnreadFiles, NoDescriptorLeftWhileLoadingKeepsTheFile) {
  TempDir dir;
  const std::string path = dir / "w.cfg";
  WriteFile(path, kText);
  EXPECT_TRUE(RunInChild([&] {
    CConfig doc("");
    ASSERT_EQ(doc.Parse("[old]\nk = v\n"), CFG_OK);
    ASSERT_EQ(doc.SetString("net", "port", "9090"), CFG_OK);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest = dup(0);  // the lowest free descriptor: no other one may open now
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(doc.last_read().state, ReadState::kFailed);
    EXPECT_STREQ(doc.GetValue("old", "k"), "v");
    EXPECT_EQ(doc.Save(nullptr), CFG_ERR_PARAM);
    ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
    EXPECT_EQ(doc.Save(nullptr), CFG_OK);  // modified all along: the file as read is written
  }));
  EXPECT_EQ(ReadFile(path), "[net]\nhost = a\nport = 1\n\n[ui]\nlang = en\n\n");
}

// Out of memory half-way through a text: the entries stay those of the text before.
TEST(UnreadFiles, ParseAndLoadThatRunOutOfMemoryKeepTheEntries) {
  if (SanitizerBuild())
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit";
  TempDir dir;
  std::string big = "[s]\n";
  for (int i = 0; i < 400000; ++i) big += "key" + std::to_string(i) + " = value\n";
  const std::string path = dir / "big.cfg";
  WriteFile(path, big);
  EXPECT_TRUE(RunInChild([&] {
    CConfig doc("");
    ASSERT_EQ(doc.Parse("[s]\nk = v\n"), CFG_OK);
    ASSERT_EQ(doc.SetString("s", "k", "w"), CFG_OK);
    rlimit saved{};
    // Room for the text read, not for the entries made of it.
    ASSERT_TRUE(LimitAddressSpace(big.size() * 2 + (16 << 20), &saved));
    int parsed = doc.Parse(big.c_str());
    ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
    ReadResult read = doc.last_read();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(parsed, CFG_ERR_PARAM);
    EXPECT_EQ(read.state, ReadState::kFailed);
    EXPECT_EQ(doc.GetList(nullptr, 0), 1);
    EXPECT_STREQ(doc.GetValue("s", "k"), "w");
    EXPECT_EQ(doc.Save(nullptr), CFG_ERR_PARAM);
  }));
  EXPECT_EQ(ReadFile(path), big);
}

// The new file takes the old one's mode and owner; through a link, the link's target is
// replaced and the link stays.
TEST(UnreadFiles, ReplacedFileKeepsModeOwnerAndLink) {
  TempDir dir;
  const std::string target = dir / "target.cfg";
  const std::string link = dir / "link.cfg";
  WriteFile(target, kText);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
  fs::create_symlink("target.cfg", link);
  CConfig doc("");
  ASSERT_EQ(doc.Load(link.c_str()), CFG_OK);
  ASSERT_EQ(doc.SetString("net", "port", "9090"), CFG_OK);
  ASSERT_EQ(doc.Save(nullptr), CFG_OK);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "[net]\nhost = a\nport = 9090\n\n[ui]\nlang = en\n\n");
}

// A host in a locale whose decimal mark is a comma still writes and reads "2.5".
TEST(UnreadFiles, DoublesIgnoreTheLocale) {
  TempDir dir;
  const std::string locales = dir / "locales";
  fs::create_directories(locales);
  std::string make = "localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (system(make.c_str()) != 0) GTEST_SKIP() << "localedef cannot make de_DE.UTF-8 here";
  EXPECT_TRUE(RunInChild([&] {
    setenv("LOCPATH", locales.c_str(), 1);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char shown[16];
    snprintf(shown, sizeof shown, "%.1f", 2.5);
    ASSERT_STREQ(shown, "2,5");
    CConfig doc("");
    ASSERT_EQ(doc.SetDouble("s", "d", 2.5), CFG_OK);
    EXPECT_STREQ(doc.GetValue("s", "d"), "2.50000000");
    EXPECT_EQ(doc.GetDouble("s", "d"), 2.5);
    ASSERT_EQ(doc.Parse("[s]\nd = -0.25e1x\nc = 2,5\n"), CFG_OK);
    EXPECT_EQ(doc.GetDouble("s", "d"), -2.5);
    EXPECT_EQ(doc.GetDouble("s", "c"), 2.0);
  }));
}

namespace {
CConfig* g_hooked = nullptr;
// A log library that reads a setting of the document that is logging, on a thread of its own,
// and waits for it.
void ReadSetting(int /*level*/, const char* /*text*/) {
  if (g_hooked == nullptr) return;
  std::thread reader([] { g_hooked->GetValue("s", "k"); });
  reader.join();
}
}  // namespace

// The log library is never called while the document is locked: one that reads settings through
// the library would wait for itself.
TEST(UnreadFiles, LogLibraryReadingSettingsDoesNotDeadlock) {
  TempDir dir;
  EXPECT_TRUE(RunInChild([&] {
    alarm(20);  // a deadlock ends the child
    LogRecorder log;
    CConfig doc("");
    ASSERT_EQ(doc.Load((dir / "doc.cfg").c_str()), CFG_OK);
    g_hooked = &doc;
    log.SetHook(ReadSetting);
    EXPECT_EQ(doc.Parse("[s]\nk = v\n"), CFG_OK);
    EXPECT_EQ(doc.SetString("s", "k", "w"), CFG_OK);
    EXPECT_EQ(doc.Save(nullptr), CFG_OK);
    log.SetHook(nullptr);
    g_hooked = nullptr;
    EXPECT_FALSE(log.Matching("open file save: ").empty());
  }));
}

// The write-back of cfg_deinit comes before the log library is unbound: its messages arrive.
TEST(UnreadFiles, FinalWriteBackIsLogged) {
  TempDir dir(true);
  LogRecorder log;
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(modify_cfg("s", "k", "v"), CFG_OK);
  log.Clear();
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  std::string work = Join(Join(dir.path(), "data"), "work.cfg");
  EXPECT_EQ(log.Matching("open file save: " + work).size(), 1u);
  EXPECT_EQ(ReadFile(work), "[s]\nk = v\n\n");
}

// The set-user and set-group bits of a file its owner saves: the write that fills the new file
// takes them away, and the save gives them back.
TEST(OwnerSaves, SetIdBitsSurvive) {
  for (mode_t mode : {mode_t{04640}, mode_t{02670}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir / "w.cfg";
    WriteFile(path, kText);
    EXPECT_TRUE(RunAsNobody(dir.path(), [&] {
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
      CConfig doc("");
      ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
      ASSERT_EQ(doc.SetString("net", "port", "9090"), CFG_OK);
      ASSERT_EQ(doc.Save(nullptr), CFG_OK);
    }));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(ReadFile(path), "[net]\nhost = a\nport = 9090\n\n[ui]\nlang = en\n\n");
  }
}
