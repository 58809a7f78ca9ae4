// Holds a lock of the system utility layer (the manager lock) for a scope.
#ifndef CFG_PLATFORM_LOCK_GUARD_H_
#define CFG_PLATFORM_LOCK_GUARD_H_

#include "platform/varnak.h"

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
