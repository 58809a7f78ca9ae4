// The document lock's gate and waits on Windows: a slim reader-writer lock.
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

void DocumentLock::GateLock() noexcept { AcquireSRWLockExclusive(Native(storage_)); }
void DocumentLock::GateUnlock() noexcept { ReleaseSRWLockExclusive(Native(storage_)); }
void DocumentLock::GateLockShared() noexcept { AcquireSRWLockShared(Native(storage_)); }
void DocumentLock::GateUnlockShared() noexcept { ReleaseSRWLockShared(Native(storage_)); }

void DocumentLock::Pause(unsigned round) noexcept {
  if (round < 128) {
    YieldProcessor();
  } else if (round < 256) {
    SwitchToThread();
  } else {
    Sleep(round < 1024 ? 0 : 1);
  }
}
