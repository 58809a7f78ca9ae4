// The lock of a document: writers alone, readers together. The system utility layer's locks are
// exclusive only, so this one is the library's own.
//
// What it promises on every system: a thread holding it exclusively holds it alone; threads
// holding it shared hold it together and beside no exclusive holder; what a writer wrote before
// leaving it is seen whole by every later holder. What it does not promise: fairness, or an order
// between waiting readers and writers (a waiting writer goes before new readers, and nothing
// orders waiting writers). No thread may enter it while it holds it, in either mode, and a thread
// leaves it on the thread that entered it.
//
// Lock order: see CCfgMange::m_lock (the remote gate, then the manager lock, then a document's
// lock).
//
// How readers share without writing a common cache line: each thread counts itself in one of
// kSlots reader counters (its own cache line; threads are dealt slots in turn, so up to kSlots
// threads each have one alone), and a writer waits for all of them to be zero. Entering shared:
//   count(slot) += 1, then read writing_                 (both sequentially consistent)
// Entering alone:
//   writing_: false -> true (one compare-and-swap; writers exclude each other there), then read
//   every count(slot) until it is zero                   (sequentially consistent)
// This is the store-then-load pattern that sequential consistency forbids both sides to miss: a
// reader that reads writing_ false has its count seen by any writer that sets it later, which
// then waits for it; a writer that reads a zero count has its writing_ seen by that reader's next
// entry. A reader that meets writing_ true takes its count back (so the writer's wait ends),
// waits until writing_ is false and tries again. Ordering of the data: a writer leaves with a
// release store of writing_ that a reader's (or the next writer's) load or swap acquires; a
// reader leaves with a release decrement that the writer's load of zero acquires (a run of
// increments and decrements on one counter continues the release sequence). Readers never write
// writing_, so with no writer about, readers on different slots share no written line.
//
// Waits spin briefly, then give the processor away, then sleep in short naps (Pause): the lock is
// held for a lookup or a change, and for a whole list or save at most.
#ifndef CFG_PLATFORM_DOCUMENT_LOCK_H_
#define CFG_PLATFORM_DOCUMENT_LOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

class DocumentLock {
 public:
  DocumentLock() noexcept = default;
  ~DocumentLock() = default;
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

  void Lock() noexcept {
    bool idle = false;
    if (!writing_.compare_exchange_strong(idle, true, std::memory_order_seq_cst))
      LockBehindWriter();
    // One pass over the counters first, which usually finds them all zero.
    uint32_t readers = 0;
    for (Slot& slot : slots_) readers |= slot.readers.load(std::memory_order_seq_cst);
    if (readers != 0) WaitForReaders();
  }
  void Unlock() noexcept { writing_.store(false, std::memory_order_release); }
  void LockShared() noexcept {
    std::atomic<uint32_t>& readers = slots_[ThreadSlot()].readers;
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (writing_.load(std::memory_order_seq_cst)) LockSharedBehindWriter(readers);
  }
  void UnlockShared() noexcept {
    slots_[ThreadSlot()].readers.fetch_sub(1, std::memory_order_release);
  }

 private:
  static constexpr size_t kSlots = 16;
  static constexpr size_t kLine = 64;
  struct alignas(kLine) Slot {
    std::atomic<uint32_t> readers{0};
  };

  // This thread's slot: dealt in turn at its first entry into any document lock.
  static size_t ThreadSlot() noexcept {
    static thread_local uint32_t slot = 0;  // 0: none yet; else the slot's index + 1
    if (slot == 0) slot = static_cast<uint32_t>(NextSlot() % kSlots) + 1;
    return slot - 1;
  }
  static uint32_t NextSlot() noexcept {
    static std::atomic<uint32_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  void WaitForReaders() noexcept {
    for (Slot& slot : slots_) {
      for (unsigned round = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++round) {
        Pause(round);
      }
    }
  }
  void LockBehindWriter() noexcept {
    for (unsigned round = 0;; ++round) {
      Pause(round);
      bool idle = false;
      if (!writing_.load(std::memory_order_relaxed) &&
          writing_.compare_exchange_weak(idle, true, std::memory_order_seq_cst)) {
        return;
      }
    }
  }
  void LockSharedBehindWriter(std::atomic<uint32_t>& readers) noexcept {
    do {
      readers.fetch_sub(1, std::memory_order_release);
      for (unsigned round = 0; writing_.load(std::memory_order_relaxed); ++round) Pause(round);
      readers.fetch_add(1, std::memory_order_seq_cst);
    } while (writing_.load(std::memory_order_seq_cst));
  }

  // A wait, the round-th time: spins first, then gives the processor away, then sleeps briefly
  // (the holder may be in a whole list or save).
  static void Pause(unsigned round) noexcept;

  Slot slots_[kSlots];
  alignas(kLine) std::atomic<bool> writing_{false};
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
