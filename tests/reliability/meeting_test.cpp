// Operations that meet on one document or one manager, from several threads of one process:
// a load while another thread saves, sets while saves run, and a log library that calls back
// into the library from every message.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "manage/config.h"
#include "manage/iconfig.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace {

// A file of count keys in sections "<stem>0" .. "<stem>9", each key's value naming the file.
std::string BigText(const std::string& stem, int count) {
  std::string text;
  for (int s = 0; s < 10; ++s) {
    text += "[" + stem + std::to_string(s) + "]\n";
    for (int k = s; k < count; k += 10) {
      text += "k" + std::to_string(k) + " = " + stem + " value " + std::to_string(k) + "\n";
    }
    text += "\n";
  }
  return text;
}

// Which of the two stems' sections a text holds, and whether it holds all of its own.
struct Holds {
  int own = 0;
  int other = 0;
};

Holds Parsed(const std::string& text, const std::string& own, const std::string& other) {
  IConfig* doc = nullptr;
  EXPECT_EQ(create_iconfig(&doc), CFG_OK);
  IConfig_Parse(doc, text.c_str());
  int count = IConfig_GetList(doc, nullptr);
  std::vector<CfgListRecord> records(static_cast<size_t>(count) + 1);
  count = doc->GetList(records.data(), count);
  Holds holds;
  for (int i = 0; i < count; ++i) {
    std::string section = records[static_cast<size_t>(i)].section;
    if (section.compare(0, own.size(), own) == 0) ++holds.own;
    if (section.compare(0, other.size(), other) == 0) ++holds.other;
  }
  release_iconfig(doc);
  return holds;
}

class Meeting : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(data_);
    WriteFile(data_ + "/a.cfg", BigText("a", kKeys));
    WriteFile(data_ + "/b.cfg", BigText("b", kKeys));
    WriteFile(data_ + "/sys.cfg", "[config]\npath = " + data_ + "/a.cfg\n");
    ASSERT_EQ(cfg_init(), CFG_OK);
  }
  void TearDown() override { cfg_deinit(); }

  static constexpr int kKeys = 20000;
  TempDir dir_{true};
  std::string data_ = dir_.path() + "/data";
};

// Loading b while a is being saved: each file only ever holds its own sections (and the key the
// saver sets), never the other document's.
TEST_F(Meeting, LoadWhileSavingNeverPutsOneFileInAnother) {
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; !done; ++i) {
      modify_cfg_int("saver", "round", i);
      save_cfg_file();
    }
  });
  const std::string files[] = {data_ + "/a.cfg", data_ + "/b.cfg"};
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(cfg_load(files[(round + 1) % 2].c_str()), CFG_OK);
    std::this_thread::yield();
  }
  done = true;
  saver.join();
  ASSERT_EQ(save_cfg_file(), CFG_OK);
  Holds a = Parsed(ReadFile(files[0]), "a", "b");
  Holds b = Parsed(ReadFile(files[1]), "b", "a");
  EXPECT_EQ(a.own, kKeys);
  EXPECT_EQ(a.other, 0);
  EXPECT_EQ(b.own, kKeys);
  EXPECT_EQ(b.other, 0);
}

// A set that lands while a save writes is not lost: it stays marked and the next save has it.
TEST_F(Meeting, SetsDuringSavesAreAllWritten) {
  std::atomic<bool> done{false};
  std::thread saver([&] {
    while (!done) save_cfg_file();
  });
  constexpr int kSets = 2000;
  for (int i = 0; i < kSets; ++i) {
    ASSERT_EQ(modify_cfg_int("set", ("k" + std::to_string(i)).c_str(), i), CFG_OK);
    // Spread over many saves, so that sets land in every phase of one.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  done = true;
  saver.join();
  ASSERT_EQ(save_cfg_file(), CFG_OK);
  IConfig* doc = nullptr;
  ASSERT_EQ(create_iconfig(&doc), CFG_OK);
  ASSERT_EQ(IConfig_Load(doc, (data_ + "/a.cfg").c_str()), CFG_OK);
  int missing = 0;
  for (int i = 0; i < kSets; ++i) {
    if (IConfig_GetInt(doc, "set", ("k" + std::to_string(i)).c_str()) != i) ++missing;
  }
  release_iconfig(doc);
  EXPECT_EQ(missing, 0);
}

// A child forked while other threads save, set, read, list and write managed files finds every
// lock of the library free and can use all of it.
TEST_F(Meeting, ChildOfABusyProcessCanCallTheLibrary) {
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  busy.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      modify_cfg_int("busy", "save", i);
      save_cfg_file();
    }
  });
  busy.emplace_back([&] {
    char value[256];
    for (int i = 0; !done; ++i) {
      modify_cfg_int("busy", "set", i);
      get_cfgs("a3", "k3", value);
      get_cfg_list(nullptr, 0);
    }
  });
  busy.emplace_back([&] {
    IConfig* doc = nullptr;
    create_iconfig(&doc);
    IConfig_Load(doc, (data_ + "/handle.cfg").c_str());
    for (int i = 0; !done; ++i) {
      files_writes("busy.log", "line\n", -1);
      IConfig_SetInt(doc, "s", "k", i);
      IConfig_Save(doc, nullptr);
    }
    release_iconfig(doc);
  });
  constexpr int kChildren = 16;
  int whole = 0;
  for (int c = 0; c < kChildren; ++c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);  // a lock left held ends the child
      char value[256];
      std::string own = data_ + "/child" + std::to_string(c) + ".cfg";
      IConfig* doc = nullptr;
      // The exit code tells the first call that failed.
      int step = 0;
      for (bool ok :
           {get_cfgs("a3", "k3", value) == CFG_OK, modify_cfg("child", "k", "v") == CFG_OK,
            get_cfg_list(nullptr, 0) > 0, files_writes("child.log", "x", -1) == CFG_OK,
            files_get_list(nullptr) > 0, create_iconfig(&doc) == CFG_OK,
            IConfig_Load(doc, own.c_str()) == CFG_OK,
            IConfig_SetString(doc, "s", "k", "v") == CFG_OK, IConfig_Save(doc, nullptr) == CFG_OK,
            release_iconfig(doc) == CFG_OK, cfg_load(own.c_str()) == CFG_OK,
            save_cfg_file() == CFG_OK, cfg_deinit() == CFG_OK}) {
        ++step;
        if (!ok) _exit(step);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++whole;
    } else {
      ADD_FAILURE() << "child " << c << ": status " << status;
    }
  }
  done = true;
  for (std::thread& thread : busy) thread.join();
  EXPECT_EQ(whole, kChildren);
}

// A large document is written through a bounded buffer: with room for a few pointers per entry
// beyond what the process holds, but not for its text, the save succeeds.
TEST(LargeSave, NeedsNoSecondCopyOfTheDocument) {
  if (SanitizerBuild()) GTEST_SKIP() << "the sanitizer runtime reserves more address space";
  TempDir dir;
  const std::string path = dir / "big.cfg";
  constexpr int kEntries = 200000;
  EXPECT_TRUE(RunInChild([&] {
    CConfig doc("");
    ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
    std::string text;
    for (int i = 0; i < kEntries; ++i) {
      std::string key = "key" + std::to_string(i);
      text += "[s" + std::to_string(i % 50) + "]\n" + key + " = " + std::string(100, 'v') + "\n";
    }
    ASSERT_EQ(doc.Parse(text.c_str()), CFG_OK);
    ASSERT_EQ(doc.SetString("s0", "key0", "changed"), CFG_OK);
    std::string().swap(text);
    rlimit saved{};
    // The text is over 20 MB; 8 MB are room for five times a pointer per entry.
    ASSERT_TRUE(LimitAddressSpace(8 << 20, &saved));
    int saved_code = doc.Save(nullptr);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(saved_code, CFG_OK);
    EXPECT_FALSE(doc.modified());
  }));
  EXPECT_NE(ReadFile(path).find("key0 = changed\n"), std::string::npos);
}

// Sets acknowledged until the memory ran out are all written back: the save needs no memory
// beyond a little stack, however many entries there are.
TEST(LargeSave, WritesBackEverySetAcknowledgedBeforeMemoryRanOut) {
  if (SanitizerBuild()) GTEST_SKIP() << "the sanitizer runtime reserves more address space";
  TempDir dir;
  const std::string path = dir / "acknowledged.cfg";
  EXPECT_TRUE(RunInChild([&] {
    CConfig doc("");
    ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    rlimit saved{};
    // Room for about 150000 entries: an index of a pointer each would not fit what is left.
    ASSERT_TRUE(LimitAddressSpace(48 << 20, &saved));
    constexpr int kMost = 2000000;
    int acknowledged = 0;
    for (; acknowledged < kMost; ++acknowledged) {
      char section[16];
      char key[16];
      snprintf(section, sizeof section, "s%d", acknowledged % 7);
      snprintf(key, sizeof key, "k%d", acknowledged);
      if (doc.SetString(section, key, "acknowledged") != CFG_OK) break;
    }
    // What address space is left, taken but 256 KiB, as other parts of a host would take it.
    std::vector<std::pair<void*, size_t>> taken;
    taken.reserve(1 << 16);
    for (size_t size = 1 << 20; size >= page && taken.size() < taken.capacity();) {
      void* block = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) {
        size /= 2;
      } else {
        taken.emplace_back(block, size);
      }
    }
    for (size_t left = 0; left < (256 << 10) && !taken.empty(); taken.pop_back()) {
      munmap(taken.back().first, taken.back().second);
      left += taken.back().second;
    }
    int saved_code = doc.Save(nullptr);
    for (const auto& [block, size] : taken) munmap(block, size);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_LT(acknowledged, kMost);
    EXPECT_EQ(saved_code, CFG_OK);
    CConfig back("");
    ASSERT_EQ(back.Load(path.c_str()), CFG_OK);
    int missing = 0;
    for (int i = 0; i < acknowledged; ++i) {
      char section[16];
      char key[16];
      snprintf(section, sizeof section, "s%d", i % 7);
      snprintf(key, sizeof key, "k%d", i);
      if (back.GetValue(section, key) == nullptr) ++missing;
    }
    EXPECT_EQ(missing, 0) << "of " << acknowledged;
  }));
}

// A log library that reads and changes settings and managed files from its messages: every
// export that logs must have left every lock of the library by then.
thread_local bool t_in_hook = false;
std::atomic<int> g_hook_calls{0};

void CallBack(int, const char*) {
  if (t_in_hook) return;
  t_in_hook = true;
  ++g_hook_calls;
  char value[256];
  get_cfg_list(nullptr, 0);
  files_get_list(nullptr);
  get_cfgs("s", "k", value);
  get_sys_cfgs("config", "path", value);
  get_log_paths(value);
  modify_sys_cfg("hook", "seen", "yes");
  files_writes("hook.log", "x", -1);
  save_cfg_file();
  t_in_hook = false;
}

TEST(MeetingLog, LogLibraryCallingBackFromEveryExportDoesNotDeadlock) {
  TempDir dir(true);
  EXPECT_TRUE(RunInChild([&] {
    alarm(30);  // a deadlock ends the child
    LogRecorder log;
    ASSERT_EQ(cfg_init(), CFG_OK);
    log.SetHook(CallBack);
    std::string other = dir / "other.cfg";
    char value[256];
    EXPECT_EQ(cfg_load(other.c_str()), CFG_OK);
    EXPECT_EQ(modify_cfg("s", "k", "v"), CFG_OK);
    EXPECT_EQ(modify_cfg_int("s", "i", 1), CFG_OK);
    EXPECT_EQ(modify_cfg_double("s", "d", 1.5), CFG_OK);
    EXPECT_EQ(modify_sys_cfg("s", "k", "v"), CFG_OK);
    EXPECT_EQ(modify_sys_cfg_int("s", "i", 1), CFG_OK);
    EXPECT_EQ(modify_sys_cfg_double("s", "d", 1.5), CFG_OK);
    EXPECT_EQ(save_cfg_file(), CFG_OK);
    get_cfg_list(nullptr, 0);
    EXPECT_EQ(set_log_path(dir.path().c_str()), CFG_OK);
    EXPECT_EQ(files_write("f.log", "%s", "text"), CFG_OK);
    EXPECT_EQ(files_writes("f.log", "text", 0), CFG_OK);
    EXPECT_GT(files_read("f.log", nullptr, 0), 0);
    EXPECT_EQ(files_read("f.log/x", value, 0), CFG_ERR_OPEN_READ);
    EXPECT_EQ(files_save("f.log", (dir / "copy.log").c_str()), CFG_OK);
    EXPECT_LT(files_save("f.log", (dir / "f.log/copy.log").c_str()), 0);
    EXPECT_EQ(files_close("f.log"), CFG_OK);
    files_get_list(nullptr);
    IConfig* doc = nullptr;
    ASSERT_EQ(create_iconfig(&doc), CFG_OK);
    EXPECT_EQ(IConfig_Load(doc, (dir / "doc.cfg").c_str()), CFG_OK);
    EXPECT_EQ(IConfig_Parse(doc, "[s]\nk = v\n"), CFG_OK);
    EXPECT_EQ(IConfig_SetString(doc, "s", "k", "w"), CFG_OK);
    EXPECT_EQ(IConfig_SetInt(doc, "s", "i", 2), CFG_OK);
    EXPECT_EQ(IConfig_SetDouble(doc, "s", "d", 2.5), CFG_OK);
    EXPECT_EQ(IConfig_Save(doc, nullptr), CFG_OK);
    EXPECT_EQ(IConfig_SetString(doc, "s", "k", "x"), CFG_OK);
    EXPECT_EQ(release_iconfig(doc), CFG_OK);
    EXPECT_EQ(modify_cfg("s", "k", "last"), CFG_OK);
    EXPECT_EQ(cfg_deinit(), CFG_OK);
    log.SetHook(nullptr);
    EXPECT_GT(g_hook_calls.load(), 10);
  }));
}

}  // namespace
