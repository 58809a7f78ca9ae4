// The log library: one entry, traces. Where entries go is set by two environment variables:
//   WENDLE_LOG_FILE   a file that every entry is appended to, as "<level> <text>" lines;
//   WENDLE_LEVEL      the highest level written (default 5).
// Without WENDLE_LOG_FILE, entries of levels 0 to 2 go to standard error and the rest is dropped.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#if defined(_WIN32)
#define WENDLE_API __declspec(dllexport)
#else
#define WENDLE_API __attribute__((visibility("default")))
#endif

namespace {

struct Settings {
  const char* file = std::getenv("WENDLE_LOG_FILE");
  int max_level = [] {
    const char* level = std::getenv("WENDLE_LEVEL");
    return level != nullptr && *level != '\0' ? std::atoi(level) : 5;
  }();
};

const Settings& settings() {
  static const Settings instance;
  return instance;
}

std::mutex& output_lock() {
  static std::mutex lock;
#if !defined(_WIN32)
  // Held across a fork, so that the child finds it free whichever thread was writing.
  static const bool guarded = [] {
    return pthread_atfork([] { lock.lock(); }, [] { lock.unlock(); }, [] { lock.unlock(); }) == 0;
  }();
  (void)guarded;
#endif
  return lock;
}

}  // namespace

// 0 when the entry was written or filtered out, -1 when it could not be written.
extern "C" WENDLE_API int traces(int level, const char* text) noexcept {
  if (text == nullptr || level < 0) return -1;
  const Settings& s = settings();
  if (level > s.max_level) return 0;
  try {
    std::lock_guard<std::mutex> hold(output_lock());
    if (s.file == nullptr || *s.file == '\0') {
      if (level > 2) return 0;
      return std::fprintf(stderr, "cfg[%d] %s\n", level, text) < 0 ? -1 : 0;
    }
    FILE* out = std::fopen(s.file, "a");
    if (out == nullptr) return -1;
    int written = std::fprintf(out, "%d %s\n", level, text);
    return (std::fclose(out) != 0 || written < 0) ? -1 : 0;
  } catch (const std::system_error&) {
    return -1;  // the output lock could not be taken
  }
}
