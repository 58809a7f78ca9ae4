// cfg_bench_cfgtool_set: `cfgtool set` as a user runs it, one process a change.
//
// Single runs: the time from spawning a process until it has exited, for `cfgtool set` of one
// existing key on a 100-key and a 10k-key file, beside two floors: `/bin/true` (starting a
// process) and `cfgtool get` of one key of the same file (starting the tool and reading the
// file). The cases run interleaved, in a new order each round; median, fastest and slowest.
//
// Parallel: 48 `cfgtool set` spawned back to back on one file, each setting a key of its own;
// the wall time from the first spawn until all have exited, and whether every key (and every
// key the file held before) is in the file afterwards.
//   cfg_bench_cfgtool_set --scratch=FOLDER [--runs=N] [--rounds=R]
// cfgtool is found beside this program. Prints Markdown tables.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cfg.h"
#include "workload.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kParallel = 48;

// Spawns argv; its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tool's messages would only clutter the tables.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Waits for pid; true when it exited with 0.
bool Succeeded(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Case {
  std::string name;
  std::string size;
  std::vector<std::string> argv;
  std::vector<double> ms;
  int failures = 0;
};

std::string Fmt(double ms) {
  char text[32];
  snprintf(text, sizeof text, "%.2f", ms);
  return text;
}

void SingleRuns(const std::string& tool, const std::string& folder, int runs) {
  std::vector<Case> cases;
  cases.push_back({"spawn /bin/true (floor)", "-", {"/bin/true"}, {}, 0});
  for (int size = 0; size < 2; ++size) {
    bench::Workload w = bench::Generate(size);
    std::string path = folder + "/single_" + w.tag + ".ini";
    if (!bench::WriteWholeFile(path, w.text)) {
      fprintf(stderr, "cfg_bench_cfgtool_set: cannot write %s\n", path.c_str());
      exit(1);
    }
    const bench::Entry& e = w.entries[w.entries.size() / 2];
    cases.push_back({"cfgtool get (floor)", w.tag, {tool, "get", path, e.section, e.key}, {}, 0});
    // A value of its own each run, so that every set changes the file.
    cases.push_back({"cfgtool set", w.tag, {tool, "set", path, e.section, e.key, ""}, {}, 0});
  }
  std::mt19937 random(20270102);
  std::vector<size_t> order(cases.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int run = -1; run < runs; ++run) {  // run -1 warms the page cache, unmeasured
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) {
      Case& c = cases[i];
      if (c.argv.size() == 6) c.argv[5] = "run-" + std::to_string(run + 1);
      Clock::time_point start = Clock::now();
      bool ok = Succeeded(Spawn(c.argv));
      double ms = MsSince(start);
      if (run < 0) continue;
      if (!ok) ++c.failures;
      c.ms.push_back(ms);
    }
  }
  printf("| one process (%d runs, interleaved) | size | median ms | fastest | slowest | failed |\n",
         runs);
  printf("|---|---|---|---|---|---|\n");
  for (Case& c : cases) {
    std::sort(c.ms.begin(), c.ms.end());
    printf("| %s | %s | %s | %s | %s | %d |\n", c.name.c_str(), c.size.c_str(),
           Fmt(c.ms[c.ms.size() / 2]).c_str(), Fmt(c.ms.front()).c_str(), Fmt(c.ms.back()).c_str(),
           c.failures);
  }
}

// What of w's keys and the parallel keys of round is missing from path, or "all kept".
std::string Check(const std::string& path, const bench::Workload& w, int round) {
  IConfig* doc = nullptr;
  if (create_iconfig(&doc) != CFG_OK) return "cannot check";
  std::string lost;
  int lost_count = 0;
  if (IConfig_Load(doc, path.c_str()) != CFG_OK) {
    lost = "the file cannot be read";
  } else {
    char value[256];
    for (int i = 0; i < kParallel; ++i) {
      std::string key = "k" + std::to_string(i);
      std::string want = "v" + std::to_string(i) + "-" + std::to_string(round);
      if (IConfig_GetString(doc, "parallel", key.c_str(), value) != CFG_OK || want != value) {
        if (lost_count++ < 8) lost += (lost.empty() ? "" : ", ") + key;
      }
    }
    for (const bench::Entry& e : w.entries) {
      if (IConfig_GetString(doc, e.section.c_str(), e.key.c_str(), value) != CFG_OK) ++lost_count;
    }
  }
  release_iconfig(doc);
  if (lost.empty() && lost_count == 0) return "all kept";
  return std::to_string(lost_count) + " lost" + (lost.empty() ? "" : " (" + lost + ")");
}

void ParallelRuns(const std::string& tool, const std::string& folder, int rounds) {
  printf("| %d `cfgtool set` together, a key each | size | round | wall ms | failed | keys |\n",
         kParallel);
  printf("|---|---|---|---|---|---|\n");
  for (int size = 0; size < 2; ++size) {
    bench::Workload w = bench::Generate(size);
    std::vector<double> walls;
    for (int round = 0; round < rounds; ++round) {
      // A folder of its own each time: nothing else takes the lock of its folder.
      std::string sub = folder + "/parallel_" + w.tag + "_" + std::to_string(round);
      std::string path = sub + "/file.ini";
      if (!bench::MakeFolders(sub) || !bench::WriteWholeFile(path, w.text)) {
        fprintf(stderr, "cfg_bench_cfgtool_set: cannot write %s\n", path.c_str());
        exit(1);
      }
      std::vector<std::vector<std::string>> argvs;
      for (int i = 0; i < kParallel; ++i) {
        argvs.push_back({tool, "set", path, "parallel", "k" + std::to_string(i),
                         "v" + std::to_string(i) + "-" + std::to_string(round)});
      }
      std::vector<pid_t> pids;
      Clock::time_point start = Clock::now();
      for (const auto& argv : argvs) pids.push_back(Spawn(argv));
      int failed = 0;
      for (pid_t pid : pids) failed += Succeeded(pid) ? 0 : 1;
      double ms = MsSince(start);
      walls.push_back(ms);
      printf("| | %s | %d | %s | %d | %s |\n", w.tag.c_str(), round + 1, Fmt(ms).c_str(), failed,
             Check(path, w, round).c_str());
    }
    std::sort(walls.begin(), walls.end());
    printf("| median | %s | | %s | | |\n", w.tag.c_str(), Fmt(walls[walls.size() / 2]).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  int runs = 30;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--scratch=", 10) == 0) {
      folder = argv[i] + 10;
    } else if (strncmp(argv[i], "--runs=", 7) == 0) {
      runs = atoi(argv[i] + 7);
    } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = atoi(argv[i] + 9);
    } else {
      fprintf(stderr, "usage: cfg_bench_cfgtool_set --scratch=FOLDER [--runs=N] [--rounds=R]\n");
      return 2;
    }
  }
  if (folder.empty() || runs < 1 || rounds < 1) {
    fprintf(stderr, "usage: cfg_bench_cfgtool_set --scratch=FOLDER [--runs=N] [--rounds=R]\n");
    return 2;
  }
  std::string tool = bench::ExecutableFolder() + "/cfgtool";
  if (access(tool.c_str(), X_OK) != 0) {
    fprintf(stderr, "cfg_bench_cfgtool_set: %s is missing\n", tool.c_str());
    return 1;
  }
  if (!bench::MakeFolders(folder)) {
    fprintf(stderr, "cfg_bench_cfgtool_set: cannot make %s\n", folder.c_str());
    return 1;
  }
  SingleRuns(tool, folder, runs);
  printf("\n");
  ParallelRuns(tool, folder, rounds);
  return 0;
}
