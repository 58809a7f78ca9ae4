// Holds a lock of the system utility layer (the manager lock) for a scope. What the library
// relies on of that lock, on every system: a holder holds it alone. Nothing more: neither
// fairness nor an order among waiting threads (the POSIX stand-in is a plain mutex, the Windows
// one a slim lock taken exclusively), and no thread enters it while it holds it. The document
// lock and the lock order are described in platform/document_lock.h.
#ifndef CFG_PLATFORM_LOCK_GUARD_H_
#define CFG_PLATFORM_LOCK_GUARD_H_

#include "varnak.h"

class LockGuard {
 public:
  explicit LockGuard(sys_lock_t lock) : lock_(lock) { sys_EnterCriticalSection(lock_); }
  ~LockGuard() { sys_LeaveCriticalSection(lock_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  sys_lock_t lock_;
};

#endif  // CFG_PLATFORM_LOCK_GUARD_H_
