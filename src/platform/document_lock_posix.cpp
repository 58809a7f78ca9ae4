// The document lock's waits on POSIX systems.
#include <sched.h>
#include <time.h>

#include "platform/document_lock.h"

void DocumentLock::Pause(unsigned round) noexcept {
  if (round < 128) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else if (round < 256) {
    sched_yield();
  } else {
    // Naps that grow to a millisecond: a holder in a long save is not polled thousands of times.
    long ns = round < 512 ? 50 * 1000 : 1000 * 1000;
    timespec nap = {0, ns};
    nanosleep(&nap, nullptr);
  }
}
