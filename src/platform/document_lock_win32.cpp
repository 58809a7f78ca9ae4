// The document lock on Windows: a slim reader-writer lock.
#include <windows.h>

#include <new>

#include "platform/document_lock.h"

namespace {
SRWLOCK* Native(unsigned char* storage) {
  return std::launder(reinterpret_cast<SRWLOCK*>(storage));
}
}  // namespace

DocumentLock::DocumentLock() noexcept {
  static_assert(sizeof(SRWLOCK) <= sizeof storage_, "the lock fits its storage");
  InitializeSRWLock(new (storage_) SRWLOCK);
}

DocumentLock::~DocumentLock() = default;

void DocumentLock::Lock() noexcept { AcquireSRWLockExclusive(Native(storage_)); }
void DocumentLock::Unlock() noexcept { ReleaseSRWLockExclusive(Native(storage_)); }
void DocumentLock::LockShared() noexcept { AcquireSRWLockShared(Native(storage_)); }
void DocumentLock::UnlockShared() noexcept { ReleaseSRWLockShared(Native(storage_)); }
