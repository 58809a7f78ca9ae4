// Crash safety of saving: a child process changes every key and saves, over and over, and is
// killed at a random moment; each next child goes on from what the file holds. After each kill
// the file must read as one whole state of the child, never a mix of two and never a cut one,
// and no state may be older than one seen before.
//
// Kills per test: CFG_CRASH_KILLS (default 50).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "cfg.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace {

constexpr int kKeys = 50;
constexpr unsigned kSeed = 20240611;

std::vector<std::string> KeyNames(int count, const char* stem) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(stem + std::to_string(i));
  return names;
}

// What a file holds: empty, or every key of keys in section at one generation.
struct State {
  bool whole;
  int generation;  // 0 for an empty file
  std::string why;
};

State ReadState(const std::string& text, const char* section,
                const std::vector<std::string>& keys) {
  if (text.empty()) return {true, 0, ""};
  IConfig* doc = nullptr;
  if (create_iconfig(&doc) != CFG_OK) return {false, -1, "no document"};
  IConfig_Parse(doc, text.c_str());
  State state{true, -1, ""};
  int count = IConfig_GetList(doc, nullptr);
  char first[256] = {};
  if (count != static_cast<int>(keys.size())) {
    state = {false, -1, std::to_string(count) + " keys"};
  } else if (IConfig_GetString(doc, section, keys[0].c_str(), first) != CFG_OK) {
    state = {false, -1, "no " + keys[0]};
  } else {
    state.generation = atoi(first);
    // The written form, in whatever order: a header, one line per key, an empty line.
    size_t length = strlen(section) + 3 + 1;
    for (const std::string& key : keys) {
      char value[256] = {};
      if (IConfig_GetString(doc, section, key.c_str(), value) != CFG_OK || strcmp(value, first)) {
        state = {false, -1, key + " holds " + value + ", " + keys[0] + " " + first};
        break;
      }
      length += key.size() + 3 + strlen(value) + 1;
    }
    if (state.whole && text.size() != length) {
      state = {false, -1, std::to_string(text.size()) + " bytes for " + std::to_string(length)};
    }
  }
  release_iconfig(doc);
  return state;
}

// Tells the parent that the child has read its files and starts changing them.
void Ready(int ready_fd) {
  char byte = 1;
  if (write(ready_fd, &byte, 1) != 1) _exit(9);
  close(ready_fd);
}

// Runs child (given the descriptor for Ready) in a new process, kills it 1 to 20 ms after it is
// ready and lets check look at what it left. check returns false to stop. Returns the number of
// kills.
template <typename Child, typename Check>
int KillRepeatedly(int kills, Child child, Check check) {
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> pause_us(1000, 20000);
  for (int kill_number = 1; kill_number <= kills; ++kill_number) {
    int ready[2];
    if (pipe(ready) != 0) {
      ADD_FAILURE() << "pipe failed";
      return kill_number - 1;
    }
    std::cout.flush();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return kill_number - 1;
    }
    if (pid == 0) {
      close(ready[0]);
      child(ready[1]);
      _exit(100);
    }
    close(ready[1]);
    // Start-up is not what is tested; a child that ends early closes the pipe all the same.
    char byte = 0;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    usleep(static_cast<useconds_t>(pause_us(random)));
    kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
      ADD_FAILURE() << "waitpid failed";
      return kill_number - 1;
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      // The children's own checks end them with the codes 2 to 9.
      ADD_FAILURE() << "kill " << kill_number << ": the child ended by itself with status "
                    << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      return kill_number - 1;
    }
    if (!check(kill_number)) return kill_number;
  }
  return kills;
}

// A document of the caller's own: load, set every key to the next generation, save.
[[noreturn]] void SaveDocumentForever(const std::string& path, int ready_fd) {
  const std::vector<std::string> keys = KeyNames(kKeys, "k");
  IConfig* doc = nullptr;
  if (create_iconfig(&doc) != CFG_OK || IConfig_Load(doc, path.c_str()) != CFG_OK) _exit(2);
  int generation = IConfig_GetInt(doc, "gen", "k0");
  Ready(ready_fd);
  for (;;) {
    ++generation;
    for (const std::string& key : keys) IConfig_SetInt(doc, "gen", key.c_str(), generation);
    if (IConfig_Save(doc, nullptr) != CFG_OK) _exit(3);
  }
}

TEST(CrashSafety, KilledWhileSavingADocumentLeavesAWholeEarlierOrLaterState) {
  TempDir dir;
  const std::string path = dir / "doc.cfg";
  const std::vector<std::string> keys = KeyNames(kKeys, "k");
  const int kills = EnvCount("CFG_CRASH_KILLS", 50);
  int last = 0;
  int inside_save = 0;
  std::vector<std::string> leftovers;
  int survived = KillRepeatedly(
      kills, [&](int ready_fd) { SaveDocumentForever(path, ready_fd); },
      [&](int kill_number) {
        State state = ReadState(ReadFile(path), "gen", keys);
        EXPECT_TRUE(state.whole) << "kill " << kill_number << ": " << state.why;
        EXPECT_GE(state.generation, last) << "kill " << kill_number << " went back";
        last = state.generation;
        // A kill inside a save leaves that save's temporary file; earlier ones must not stay.
        std::vector<std::string> now = SaveLeftovers(dir.path(), "doc.cfg");
        if (!now.empty() && now != leftovers) ++inside_save;
        EXPECT_LE(now.size(), 1u) << "kill " << kill_number << ": temporary files pile up";
        leftovers = now;
        return !::testing::Test::HasFailure();
      });
  EXPECT_EQ(survived, kills);
  EXPECT_GT(last, 0) << "no save finished before any kill";
  std::cout << "crash: " << survived << " kills survived" << std::endl;
  std::cout << "  " << inside_save << " of them inside a save; last generation " << last
            << std::endl;
}

// The standing configurations: changed through the exports and written by save_cfg_file, or
// every fourth generation by the write-back of cfg_deinit, and read back by cfg_init. The system
// configuration carries the generation too; it is written after the work configuration, so it
// is never ahead of it (it falls further behind each time a kill lands between the two).
[[noreturn]] void SaveStandingForever(int ready_fd) {
  const std::vector<std::string> keys = KeyNames(kKeys, "k");
  cfg_init();
  int generation = get_cfg_int("gen", "k0");
  for (const std::string& key : keys) {
    if (get_cfg_int("gen", key.c_str()) != generation) _exit(4);
  }
  if (get_sys_cfg_int("gen", "g") > generation) _exit(5);
  Ready(ready_fd);
  for (;;) {
    ++generation;
    for (const std::string& key : keys) modify_cfg_int("gen", key.c_str(), generation);
    modify_sys_cfg_int("gen", "g", generation);
    if (generation % 4 != 0) {
      save_cfg_file();
      continue;
    }
    cfg_deinit();
    cfg_init();
    for (const std::string& key : keys) {
      if (get_cfg_int("gen", key.c_str()) != generation) _exit(6);
    }
    if (get_sys_cfg_int("gen", "g") != generation) _exit(7);
  }
}

TEST(CrashSafety, KilledWhileSavingTheStandingConfigurationsLeavesWholeStates) {
  TempDir dir(true);
  const std::string work = dir / "data/work.cfg";
  const std::string sys = dir / "data/sys.cfg";
  const std::vector<std::string> keys = KeyNames(kKeys, "k");
  const std::vector<std::string> sys_keys = {"g"};
  const int kills = EnvCount("CFG_CRASH_KILLS", 50);
  int last = 0;
  int last_sys = 0;
  int survived = KillRepeatedly(
      kills, [](int ready_fd) { SaveStandingForever(ready_fd); },
      [&](int kill_number) {
        State state = ReadState(ReadFile(work), "gen", keys);
        State sys_state = ReadState(ReadFile(sys), "gen", sys_keys);
        EXPECT_TRUE(state.whole) << "kill " << kill_number << ": work.cfg " << state.why;
        EXPECT_TRUE(sys_state.whole) << "kill " << kill_number << ": sys.cfg " << sys_state.why;
        EXPECT_GE(state.generation, last) << "kill " << kill_number << " went back";
        EXPECT_GE(sys_state.generation, last_sys) << "kill " << kill_number << " went back";
        EXPECT_LE(sys_state.generation, state.generation)
            << "kill " << kill_number << ": sys.cfg ahead of work.cfg";
        last = state.generation;
        last_sys = sys_state.generation;
        EXPECT_LE(SaveLeftovers(dir / "data", "work.cfg").size(), 1u) << "kill " << kill_number;
        EXPECT_LE(SaveLeftovers(dir / "data", "sys.cfg").size(), 1u) << "kill " << kill_number;
        return !::testing::Test::HasFailure();
      });
  EXPECT_EQ(survived, kills);
  EXPECT_GT(last, 0) << "no save finished before any kill";
  std::cout << "crash: " << survived << " kills survived (work configuration), last generation "
            << last << std::endl;
}

}  // namespace
