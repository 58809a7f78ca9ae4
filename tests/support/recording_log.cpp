// A log library for the tests: traces records every entry, and the tests read them back.
#include <mutex>
#if !defined(_WIN32)
#include <pthread.h>
#endif
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define RECORDER_API extern "C" __declspec(dllexport)
#else
#define RECORDER_API extern "C" __attribute__((visibility("default")))
#endif

namespace {
std::mutex lock;
std::vector<std::pair<int, std::string>> entries;
// Called with every entry, outside the lock: a log library that does more than write.
void (*hook)(int level, const char* text) = nullptr;
#if !defined(_WIN32)
// Held across a fork, so that the child finds it free whichever thread was recording.
const bool fork_guarded =
    pthread_atfork([] { lock.lock(); }, [] { lock.unlock(); }, [] { lock.unlock(); }) == 0;
#endif
}  // namespace

RECORDER_API int traces(int level, const char* text) {
  {
    std::lock_guard<std::mutex> hold(lock);
    entries.emplace_back(level, text);
  }
  if (hook != nullptr) hook(level, text);
  return 7;  // a result of its own, so callers can see it passed through
}

RECORDER_API void recorded_set_hook(void (*called)(int level, const char* text)) { hook = called; }

RECORDER_API int recorded_count(void) {
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<int>(entries.size());
}

// Copies entry i; false when there is none.
RECORDER_API bool recorded_entry(int i, int* level, std::string* text) {
  std::lock_guard<std::mutex> hold(lock);
  if (i < 0 || static_cast<size_t>(i) >= entries.size()) return false;
  *level = entries[static_cast<size_t>(i)].first;
  *text = entries[static_cast<size_t>(i)].second;
  return true;
}

RECORDER_API void recorded_clear(void) {
  std::lock_guard<std::mutex> hold(lock);
  entries.clear();
}
