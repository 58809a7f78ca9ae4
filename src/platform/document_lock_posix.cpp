// The document lock's gate and waits on POSIX systems: a reader-writer lock.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <new>

#include "platform/document_lock.h"

namespace {
pthread_rwlock_t* Native(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_rwlock_t*>(storage));
}
}  // namespace

DocumentLock::DocumentLock() noexcept {
  static_assert(sizeof(pthread_rwlock_t) <= sizeof storage_, "the lock fits its storage");
  static_assert(alignof(pthread_rwlock_t) <= kLine, "the lock's storage is aligned for it");
  auto* lock = new (storage_) pthread_rwlock_t;
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
#if defined(__GLIBC__)
  // Readers waiting behind one writer must not keep the next one out.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  pthread_rwlock_init(lock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

DocumentLock::~DocumentLock() { pthread_rwlock_destroy(Native(storage_)); }

void DocumentLock::GateLock() noexcept { pthread_rwlock_wrlock(Native(storage_)); }
void DocumentLock::GateUnlock() noexcept { pthread_rwlock_unlock(Native(storage_)); }
void DocumentLock::GateLockShared() noexcept { pthread_rwlock_rdlock(Native(storage_)); }
void DocumentLock::GateUnlockShared() noexcept { pthread_rwlock_unlock(Native(storage_)); }

void DocumentLock::Pause(unsigned round) noexcept {
  if (round < 128) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else if (round < 256) {
    sched_yield();
  } else {
    timespec nap = {0, 50 * 1000};
    nanosleep(&nap, nullptr);
  }
}
