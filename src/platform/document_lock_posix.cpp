// The document lock's waits on POSIX systems: a futex where there is one, else short naps.
#include <sched.h>
#include <time.h>

#include "platform/document_lock.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

void DocumentLock::SpinOnce() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void DocumentLock::YieldOnce() noexcept { sched_yield(); }

void DocumentLock::WaitWhile(std::atomic<uint32_t>& word, uint32_t seen) noexcept {
#if defined(__linux__)
  static_assert(sizeof(word) == sizeof(uint32_t), "a futex is a 32-bit word");
  // Private: the lock lives in one process. Returns at once when the word has changed.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
          0);
#else
  (void)word;
  (void)seen;
  timespec nap = {0, 50 * 1000};
  nanosleep(&nap, nullptr);
#endif
}

void DocumentLock::WakeAll(std::atomic<uint32_t>& word) noexcept {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
          nullptr, 0);
#else
  (void)word;
#endif
}
