// Documents of several processes on one file: each save merges with what the others saved, key
// by key, so nobody's setting is lost and a key one of them erased stays erased.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "manage/iconfig.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace {

// Waits up to limit for child; false (and the child killed) when it did not exit with 0.
bool Exited(pid_t child, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

IConfig* Loaded(const std::string& path) {
  IConfig* doc = nullptr;
  EXPECT_EQ(create_iconfig(&doc), CFG_OK);
  EXPECT_EQ(IConfig_Load(doc, path.c_str()), CFG_OK);
  return doc;
}

// Processes each setting keys of their own and saving every few of them keep every key; also as
// a user without privileges, in a folder of its own, and with half of them reaching the file
// through a link in another folder.
TEST(SharedFile, ProcessesSettingKeysOfTheirOwnKeepEveryKey) {
  struct Variant {
    const char* what;
    bool unprivileged;
    bool linked;
  };
  for (const Variant& variant :
       {Variant{"as root", false, false}, Variant{"as nobody", true, false},
        Variant{"half through a link", false, true}}) {
    SCOPED_TRACE(variant.what);
    const bool unprivileged = variant.unprivileged;
    TempDir dir;
    const std::string path = dir / "shared.cfg";
    WriteFile(path, "[base]\nk = v\n");
    const std::string link = dir / "links/shared.cfg";
    if (variant.linked) {
      ASSERT_EQ(mkdir((dir / "links").c_str(), 0755), 0);
      ASSERT_EQ(symlink("../shared.cfg", link.c_str()), 0);
    }
    constexpr uid_t kNobody = 65534;
    if (unprivileged) {
      ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
    constexpr int kProcesses = 8;
    constexpr int kKeys = 100;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        alarm(30);
        if (unprivileged && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
        IConfig* doc = Loaded(variant.linked && p % 2 == 1 ? link : path);
        std::string section = "p" + std::to_string(p);
        int failed = 0;
        for (int k = 0; k < kKeys; ++k) {
          std::string key = "k" + std::to_string(k);
          if (IConfig_SetInt(doc, section.c_str(), key.c_str(), k) != CFG_OK) ++failed;
          if (k % 10 == 9 && IConfig_Save(doc, nullptr) != CFG_OK) ++failed;
        }
        release_iconfig(doc);
        _exit(failed == 0 ? 0 : 1);
      }
      children.push_back(child);
    }
    for (pid_t child : children) EXPECT_TRUE(Exited(child, std::chrono::seconds(60)));
    IConfig* doc = Loaded(path);
    int missing = 0;
    for (int p = 0; p < kProcesses; ++p) {
      std::string section = "p" + std::to_string(p);
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "k" + std::to_string(k);
        if (doc->GetValue(section.c_str(), key.c_str()) == nullptr) ++missing;
      }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(IConfig_GetList(doc, nullptr), kProcesses * kKeys + 1);
    release_iconfig(doc);
  }
}

// Two documents of one file, as two programs hold it: what each changed since it read the file
// goes on top of what the other saved, key by key, in the order of the saves.
TEST(SharedFile, EachSaveKeepsTheOthersChangesKeyByKey) {
  struct Step {
    int doc;          // 0 or 1; -1: the file is rewritten by another program
    const char* key;  // nullptr: the document saves
    const char* value;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* expected;  // the file's entries at the end, as "key=value;" in key order
  };
  const std::vector<Case> cases = {
      {"new keys of both",
       {{0, "x", "1"}, {1, "y", "2"}, {0, nullptr, nullptr}, {1, nullptr, nullptr}},
       "a=1;b=2;c=3;x=1;y=2;"},
      {"a change of each",
       {{0, "a", "10"}, {1, "c", "30"}, {0, nullptr, nullptr}, {1, nullptr, nullptr}},
       "a=10;b=2;c=30;"},
      {"an erase stays erased",
       {{0, "b", ""}, {0, nullptr, nullptr}, {1, "c", "30"}, {1, nullptr, nullptr}},
       "a=1;c=30;"},
      {"the later save of one key stands",
       {{0, "a", "first"}, {1, "a", "second"}, {0, nullptr, nullptr}, {1, nullptr, nullptr}},
       "a=second;b=2;c=3;"},
      {"an unchanged key takes the other's value",
       {{1, "a", "theirs"}, {1, nullptr, nullptr}, {0, "b", "mine"}, {0, nullptr, nullptr}},
       "a=theirs;b=mine;c=3;"},
      {"an edit by another program is kept",
       {{0, "a", "10"}, {-1, "c", "edited"}, {0, nullptr, nullptr}},
       "a=10;b=2;c=edited;"},
      {"a key the other program removed",
       {{-1, "b", ""}, {0, "c", "30"}, {0, nullptr, nullptr}},
       "a=1;c=30;"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "shared.cfg";
    WriteFile(path, "[s]\na = 1\nb = 2\nc = 3\n");
    IConfig* docs[2] = {Loaded(path), Loaded(path)};
    for (const Step& step : c.steps) {
      if (step.doc < 0) {
        // Rewritten by rename, as an editor saves, with one key changed or gone.
        IConfig* other = Loaded(path);
        IConfig_SetString(other, "s", step.key, step.value);
        ASSERT_EQ(IConfig_Save(other, (dir / "edit.tmp").c_str()), CFG_OK);
        release_iconfig(other);
        ASSERT_EQ(rename((dir / "edit.tmp").c_str(), path.c_str()), 0);
      } else if (step.key == nullptr) {
        ASSERT_EQ(IConfig_Save(docs[step.doc], nullptr), CFG_OK) << c.what;
      } else {
        ASSERT_EQ(IConfig_SetString(docs[step.doc], "s", step.key, step.value), CFG_OK);
      }
    }
    for (IConfig* doc : docs) release_iconfig(doc);
    IConfig* result = Loaded(path);
    std::string entries;
    for (const char* key : {"a", "b", "c", "x", "y"}) {
      const char* value = result->GetValue("s", key);
      if (value != nullptr) entries += std::string(key) + "=" + value + ";";
    }
    release_iconfig(result);
    EXPECT_EQ(entries, c.expected) << c.what;
  }
}

// Out of descriptors, a save cannot take its file's lock: it fails, the file stays as it was and
// the document stays marked; with descriptors back it saves.
TEST(SharedFile, SaveWithoutADescriptorLeftFailsAndKeepsTheChange) {
  TempDir dir;
  const std::string path = dir / "shared.cfg";
  const std::string before = "[s]\na = 1\n";
  WriteFile(path, before);
  EXPECT_TRUE(RunInChild([&] {
    IConfig* doc = Loaded(path);
    ASSERT_EQ(IConfig_SetString(doc, "s", "a", "2"), CFG_OK);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    int failed = IConfig_Save(doc, nullptr);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(failed, CFG_ERR_PARAM);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(IConfig_Save(doc, nullptr), CFG_OK);
    EXPECT_EQ(ReadFile(path), "[s]\na = 2\n\n");
    release_iconfig(doc);
  }));
}

// A log library that saves a document of the same folder from its messages: no message reaches
// it while a save holds the folder's lock, which would hold that save up.
IConfig* g_other = nullptr;
thread_local bool t_in_hook = false;

void SaveOther(int, const char*) {
  if (t_in_hook || g_other == nullptr) return;
  t_in_hook = true;
  IConfig_SetString(g_other, "s", "seen", "yes");
  IConfig_Save(g_other, nullptr);
  t_in_hook = false;
}

TEST(SharedFile, LogLibrarySavingFromAMergeDoesNotWaitForIt) {
  TempDir dir;
  const std::string path = dir / "shared.cfg";
  WriteFile(path, "[s]\na = 1\n");
  EXPECT_TRUE(RunInChild([&] {
    alarm(5);  // a save that waits for the lock its own thread holds ends the child
    LogRecorder log;
    IConfig* doc = Loaded(path);
    g_other = Loaded(dir / "other.cfg");
    ASSERT_EQ(IConfig_SetString(doc, "s", "b", "2"), CFG_OK);
    // Changed by another program since it was read: the save reads it again.
    WriteFile(path + ".new", "[s]\na = 1\nc = 3\n");
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    log.SetHook(SaveOther);
    EXPECT_EQ(IConfig_Save(doc, nullptr), CFG_OK);
    log.SetHook(nullptr);
    EXPECT_STREQ(doc->GetValue("s", "c"), "3");
    release_iconfig(doc);
    release_iconfig(g_other);
    g_other = nullptr;
  }));
}

}  // namespace
