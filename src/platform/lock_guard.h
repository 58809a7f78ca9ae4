// Holds a lock of the system utility layer for a scope.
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

// Holds a lock shared with other readers for a scope.
class SharedLockGuard {
 public:
  explicit SharedLockGuard(sys_lock_t lock) : lock_(lock) { sys_EnterSharedSection(lock_); }
  ~SharedLockGuard() { sys_LeaveSharedSection(lock_); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  sys_lock_t lock_;
};

#endif  // CFG_PLATFORM_LOCK_GUARD_H_
