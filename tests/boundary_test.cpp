// The C boundary when memory runs out: exported functions and remote procedures that cannot get
// memory give their error result, and the process goes on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "cfg.h"
#include "reliability/reliability_support.h"
#include "remote/remote_procedures.h"
#include "support/remote_support.h"
#include "support/test_support.h"

namespace {

// Room left in the address space once the limit is set; the ballast takes it.
constexpr rlim_t kHeadroom = 32 << 20;
constexpr int kRounds = 48;
constexpr int kCallsPerRound = 8;
constexpr size_t kMostBallast = 1 << 20;

// Bytes of address space the process holds.
rlim_t AddressSpaceInUse() {
  long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
  fclose(statm);
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Sets the soft limit of the address space; RLIM_INFINITY lifts it up to the hard one.
bool LimitAddressSpace(rlim_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = bytes == RLIM_INFINITY ? limit.rlim_max : bytes;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Documents of the caller's own, made until memory runs out and given back a few at a time, so
// that each call after them meets another amount of memory left.
class Ballast {
 public:
  Ballast() { handles_.reserve(kMostBallast); }
  ~Ballast() { Release(handles_.size()); }
  Ballast(const Ballast&) = delete;
  Ballast& operator=(const Ballast&) = delete;

  // create_iconfig until it refuses; false when it gave anything but 0 or a refusal with a null
  // handle, or never refused.
  bool Fill() {
    while (handles_.size() < kMostBallast) {
      IConfig* handle = nullptr;
      int made = create_iconfig(&handle);
      if (made == CFG_ERR_PARAM) return handle == nullptr;
      if (made != CFG_OK) return false;
      handles_.push_back(handle);
    }
    return false;
  }

  void Release(size_t count) {
    for (; count > 0 && !handles_.empty(); --count) {
      release_iconfig(handles_.back());
      handles_.pop_back();
    }
  }

 private:
  std::vector<IConfig*> handles_;
};

// One call that allocates, with fresh names for each n; usable tells whether its result is one
// the function may give.
struct Call {
  const char* name;
  std::function<int(int n)> run;
  std::function<bool(int result)> usable;
};

bool CodeOrRefusal(int result) { return result == CFG_OK || result == CFG_ERR_PARAM; }

// A managed file whose folder could not be made is not opened.
bool FileResult(int result) { return CodeOrRefusal(result) || result == CFG_ERR_OPEN_WRITE; }

bool CountOrRefusal(int result) { return result >= 0 || result == CFG_ERR_PARAM; }

// Codes the test itself gives: its own harness ran out of memory, or a check failed.
constexpr int kHarnessOutOfMemory = 1;
constexpr int kWrongReply = 2;

// Runs a remote procedure through the scripted library. A procedure that returns 0 has given
// back its code (or count) first.
int CallRemote(const ScriptedRemote& remote, RemoteProcedure procedure,
               const std::vector<std::string>& arguments) {
  RemoteReply reply;
  try {
    reply = remote.Call(procedure, arguments);
  } catch (const std::bad_alloc&) {
    return kHarnessOutOfMemory;  // the scripted call context, not the procedure
  }
  if (reply.result == 0 && (reply.items.empty() || reply.items[0].first != 'P' ||
                            reply.items[0].second.size() != sizeof(int))) {
    return kWrongReply;
  }
  return reply.result;
}

bool RemoteResult(int result) { return CodeOrRefusal(result) || result == kHarnessOutOfMemory; }

// name<n><suffix> in a buffer of the caller's, made without the heap.
const char* Name(char (&buffer)[64], const char* name, int n, const char* suffix = "") {
  snprintf(buffer, sizeof buffer, "%s%d%s", name, n, suffix);
  return buffer;
}

}  // namespace

TEST(Boundary, CallsThatRunOutOfMemoryGiveTheirErrorResultAndTheProcessGoesOn) {
  if (SanitizerBuild())
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit";
  TempDir dir(true);
  // The stand-in log library, writing to a file: the errors of the run are many.
  SetEnvironment("WENDLE_LOG_FILE", dir / "wendle.log");
  ScriptedRemote remote;

  // Everything the calls take is made before the limit.
  std::vector<std::vector<std::string>> writes;
  std::vector<std::vector<std::string>> reads;
  std::vector<std::vector<std::string>> modifies;
  for (int n = 0; n < kRounds * kCallsPerRound; ++n) {
    const std::string file = "remote" + std::to_string(n) + ".log";
    writes.push_back({file, "text", IntBytes(0)});
    reads.push_back({file, IntBytes(0)});
    modifies.push_back({"remote", "key" + std::to_string(n), "value"});
  }
  IConfig* document = nullptr;
  bool initialised = false;
  CfgListRecord records[64];
  const std::vector<Call> calls = {
      {"IConfig_SetString",
       [&](int n) {
         char key[64];
         return IConfig_SetString(document, "s", Name(key, "key", n), "value");
       },
       CodeOrRefusal},
      {"IConfig_GetList", [&](int) { return IConfig_GetList(document, nullptr); }, CountOrRefusal},
      {"modify_cfg",
       [](int n) {
         char key[64];
         return modify_cfg("s", Name(key, "key", n), "value");
       },
       CodeOrRefusal},
      {"get_cfg_list", [&](int) { return get_cfg_list(records, 64); }, CountOrRefusal},
      {"files_write",
       [](int n) {
         char name[64];
         return files_write(Name(name, "sub", n, "/file.log"), "%d", n);
       },
       FileResult},
      {"remote_modify_cfg",
       [&](int n) {
         return CallRemote(remote, remote_modify_cfg, modifies[static_cast<size_t>(n)]);
       },
       RemoteResult},
      {"remote_get_cfg_list", [&](int) { return CallRemote(remote, remote_get_cfg_list, {}); },
       RemoteResult},
      {"remote_files_writes",
       [&](int n) {
         return CallRemote(remote, remote_files_writes, writes[static_cast<size_t>(n)]);
       },
       RemoteResult},
      {"remote_files_read",
       [&](int n) { return CallRemote(remote, remote_files_read, reads[static_cast<size_t>(n)]); },
       RemoteResult},
      {"remote_files_get_list", [&](int) { return CallRemote(remote, remote_files_get_list, {}); },
       RemoteResult},
      {"remote_get_log_paths", [&](int) { return CallRemote(remote, remote_get_log_paths, {}); },
       RemoteResult},
      // Last in a round: the calls before it meet an initialised library.
      {"cfg_init",
       [&](int) {
         cfg_deinit();
         int started = cfg_init();
         initialised = started == CFG_OK;
         // A refused start leaves no half-built library behind.
         if (started == CFG_ERR_PARAM && modify_cfg("s", "k", "v") != CFG_ERR_NOT_INIT) {
           return kWrongReply;
         }
         return started;
       },
       CodeOrRefusal},
  };
  EXPECT_TRUE(RunInChild([&] {
    ASSERT_EQ(cfg_init(), CFG_OK);
    initialised = true;
    ASSERT_EQ(create_iconfig(&document), CFG_OK);
    // Under the limit nothing is reported, which would take memory: the first wrong result is
    // kept and told afterwards.
    std::vector<int> refused(calls.size(), 0);
    const char* wrong = nullptr;
    int wrong_result = 0;
    int filled_rounds = 0;
    {
      Ballast ballast;
      const rlim_t limit = AddressSpaceInUse() + kHeadroom;
      ASSERT_TRUE(LimitAddressSpace(limit));
      for (int round = 0; round < kRounds && wrong == nullptr; ++round) {
        if (!initialised) {
          // Started again with memory to spare after a refused start.
          LimitAddressSpace(RLIM_INFINITY);
          initialised = cfg_init() == CFG_OK;
          LimitAddressSpace(limit);
          if (!initialised) break;
        }
        if (!ballast.Fill()) break;
        ++filled_rounds;
        ballast.Release(size_t{1} << (round % 12));
        for (size_t i = 0; i < calls.size() && wrong == nullptr; ++i) {
          for (int j = 0; j < kCallsPerRound; ++j) {
            int result = calls[i].run(round * kCallsPerRound + j);
            if (result == CFG_ERR_PARAM) ++refused[i];
            if (!calls[i].usable(result)) {
              wrong = calls[i].name;
              wrong_result = result;
              break;
            }
          }
        }
        if (initialised) files_close(nullptr);
      }
      ASSERT_TRUE(LimitAddressSpace(RLIM_INFINITY));
    }
    EXPECT_EQ(wrong, nullptr) << wrong << " gave " << wrong_result;
    EXPECT_EQ(filled_rounds, kRounds) << "create_iconfig did not run out of memory";
    // Calls did run out of memory (a start seldom does: it allocates little; when it does, the
    // check above finds the library uninitialised).
    size_t refusals = 0;
    for (int count : refused) refusals += static_cast<size_t>(count);
    EXPECT_GT(refusals, 0u) << "no call ran out of memory";

    // Everything works again once there is memory.
    EXPECT_EQ(release_iconfig(document), CFG_OK);
    cfg_deinit();
    ASSERT_EQ(cfg_init(), CFG_OK);
    EXPECT_EQ(modify_cfg("after", "key", "value"), CFG_OK);
    EXPECT_STREQ(get_cfg("after", "key"), "value");
    EXPECT_EQ(files_write("after.log", "%s", "text"), CFG_OK);
    EXPECT_EQ(cfg_deinit(), CFG_OK);
  }));
}
