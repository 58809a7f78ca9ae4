// The document lock on POSIX systems: a reader-writer lock.
#include <pthread.h>

#include <new>

#include "platform/document_lock.h"

namespace {
pthread_rwlock_t* Native(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_rwlock_t*>(storage));
}
}  // namespace

DocumentLock::DocumentLock() noexcept {
  static_assert(sizeof(pthread_rwlock_t) <= sizeof storage_, "the lock fits its storage");
  static_assert(alignof(pthread_rwlock_t) <= 16, "the lock's storage is aligned for it");
  auto* lock = new (storage_) pthread_rwlock_t;
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
#if defined(__GLIBC__)
  // Readers that keep coming must not starve a writer.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  pthread_rwlock_init(lock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

DocumentLock::~DocumentLock() { pthread_rwlock_destroy(Native(storage_)); }

void DocumentLock::Lock() noexcept { pthread_rwlock_wrlock(Native(storage_)); }
void DocumentLock::Unlock() noexcept { pthread_rwlock_unlock(Native(storage_)); }
void DocumentLock::LockShared() noexcept { pthread_rwlock_rdlock(Native(storage_)); }
void DocumentLock::UnlockShared() noexcept { pthread_rwlock_unlock(Native(storage_)); }
