// The lock of a document: writers alone, readers together. The system utility layer's locks are
// exclusive only, so this one is the library's own.
//
// What it promises on every system: a thread holding it exclusively holds it alone; threads
// holding it shared hold it together and beside no exclusive holder. What it does not promise:
// fairness, or an order between waiting readers and writers (POSIX builds let a waiting writer
// go before new readers; Windows' slim locks promise no order). No thread may enter it while it
// holds it, in either mode.
//
// Lock order: the manager lock (CCfgMange::m_lock) is taken before a document's lock, never
// after; at teardown the manager lock is held while the remote procedures are drained.
#ifndef CFG_PLATFORM_DOCUMENT_LOCK_H_
#define CFG_PLATFORM_DOCUMENT_LOCK_H_

#include <cstddef>

class DocumentLock {
 public:
  DocumentLock() noexcept;
  ~DocumentLock();
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

  void Lock() noexcept;
  void Unlock() noexcept;
  void LockShared() noexcept;
  void UnlockShared() noexcept;

 private:
  // The system's lock object, in place: no allocation, so making a document lock cannot fail.
  alignas(16) unsigned char storage_[64];
};

// Holds a document lock alone for a scope.
class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(DocumentLock& lock) noexcept : lock_(lock) { lock_.Lock(); }
  ~ExclusiveGuard() { lock_.Unlock(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

 private:
  DocumentLock& lock_;
};

// Holds a document lock with other readers for a scope.
class SharedGuard {
 public:
  explicit SharedGuard(DocumentLock& lock) noexcept : lock_(lock) { lock_.LockShared(); }
  ~SharedGuard() { lock_.UnlockShared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  DocumentLock& lock_;
};

#endif  // CFG_PLATFORM_DOCUMENT_LOCK_H_
