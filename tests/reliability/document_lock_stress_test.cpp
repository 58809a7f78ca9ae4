// One document under writers and readers at once: every value a reader gets must be one that a
// writer wrote whole, a writer's values must never go back in time for a reader, keys that are
// always there are always found, and keys being inserted (growing the table) and erased are found
// whole or not at all. More reader threads than the lock has reader slots, so that slots are
// shared too.
//
// Sizes: CFG_STRESS_OPS sets per writer (default 3000; readers run until the writers are done).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "manage/config.h"
#include "reliability/reliability_support.h"

namespace {

constexpr int kWriters = 3;
constexpr int kReaders = 20;
constexpr int kStableKeys = 8;    // always present; the writers change them
constexpr int kPassingKeys = 64;  // inserted and erased again and again by the inserter

// "writer:seq:" and then a filler byte of the pair up to a length of the pair: a torn or mixed
// value shows as a wrong length or a wrong byte.
std::string MakeValue(int writer, long seq) {
  char head[32];
  snprintf(head, sizeof head, "%d:%ld:", writer, seq);
  std::string value = head;
  size_t length = 8 + static_cast<size_t>(seq * 37 + writer * 11) % 240;
  if (length < value.size()) length = value.size();
  value.resize(length, static_cast<char>('a' + (seq + writer) % 26));
  return value;
}

// Splits a value back into its writer and seq; false when it is not one MakeValue made.
bool ReadValue(const char* value, int* writer, long* seq) {
  char* end = nullptr;
  *writer = static_cast<int>(strtol(value, &end, 10));
  if (end == value || *end != ':') return false;
  const char* rest = end + 1;
  *seq = strtol(rest, &end, 10);
  if (end == rest || *end != ':') return false;
  return MakeValue(*writer, *seq) == value;
}

std::string StableKey(int i) { return "stable" + std::to_string(i); }
std::string PassingKey(int i) { return "passing" + std::to_string(i); }

struct Failures {
  std::mutex lock;
  std::vector<std::string> seen;
  std::atomic<bool> any{false};
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    if (seen.size() < 5) seen.push_back(what);
    any = true;
  }
};

TEST(DocumentLockStress, ReadersGetOnlyWholeValuesThatWritersWrote) {
  const long ops = EnvCount("CFG_STRESS_OPS", 3000);
  CConfig doc("");
  for (int i = 0; i < kStableKeys; ++i) {
    ASSERT_EQ(doc.SetString("s", StableKey(i).c_str(), MakeValue(0, 0).c_str()), CFG_OK);
  }
  std::atomic<int> writers_left{kWriters + 1};
  Failures failures;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (long seq = 1; seq <= ops; ++seq) {
        std::string key = StableKey(static_cast<int>(seq % kStableKeys));
        if (doc.SetString("s", key.c_str(), MakeValue(w, seq).c_str()) != CFG_OK) {
          failures.Add("a set of " + key + " failed");
        }
      }
      --writers_left;
    });
  }
  // Inserts and erases keys of another section: the table grows and entries come and go.
  threads.emplace_back([&] {
    for (long seq = 1; seq <= ops; ++seq) {
      std::string key = PassingKey(static_cast<int>(seq % kPassingKeys));
      bool erase = (seq / kPassingKeys) % 2 == 1;
      std::string value = erase ? std::string() : MakeValue(kWriters, seq);
      if (doc.SetString("p", key.c_str(), value.c_str()) != CFG_OK) {
        failures.Add("a set of " + key + " failed");
      }
    }
    --writers_left;
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      // The last seq seen of each writer on each stable key: it may only grow.
      std::vector<long> last(kStableKeys * kWriters, 0);
      char value[256];
      long reads = 0;
      while (writers_left.load() > 0 || reads < 200) {
        int i = static_cast<int>(reads % kStableKeys);
        std::string key = StableKey(i);
        int writer;
        long seq;
        int code = doc.GetString("s", key.c_str(), value);
        if (code != CFG_OK || !ReadValue(value, &writer, &seq) || writer >= kWriters) {
          failures.Add("reader " + std::to_string(r) + " got " + key + " = '" +
                       (code == CFG_OK ? value : std::to_string(code)) + "'");
        } else if (seq < last[static_cast<size_t>(i * kWriters + writer)]) {
          failures.Add(key + " went back from seq " +
                       std::to_string(last[static_cast<size_t>(i * kWriters + writer)]) + " to " +
                       std::to_string(seq));
        } else {
          last[static_cast<size_t>(i * kWriters + writer)] = seq;
        }
        std::string passing = PassingKey(static_cast<int>((reads * 7 + r) % kPassingKeys));
        code = doc.GetString("p", passing.c_str(), value);
        if (code != CFG_ERR_NOT_FOUND &&
            (code != CFG_OK || !ReadValue(value, &writer, &seq) || writer != kWriters)) {
          failures.Add("reader " + std::to_string(r) + " got " + passing + " = '" +
                       (code == CFG_OK ? value : std::to_string(code)) + "'");
        }
        // A stable key's buffer stays where it is for the entry's whole life.
        if (doc.GetValue("s", key.c_str()) != doc.GetValue("s", key.c_str())) {
          failures.Add(key + "'s buffer moved");
        }
        if (failures.any.load(std::memory_order_relaxed)) break;
        ++reads;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures.seen) ADD_FAILURE() << failure;
  for (int i = 0; i < kStableKeys; ++i) {
    int writer;
    long seq;
    ASSERT_TRUE(ReadValue(doc.GetValue("s", StableKey(i).c_str()), &writer, &seq)) << i;
  }
}

}  // namespace
