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
// threads each have one alone), and a writer waits for all of them to be zero. Threads made and
// ended over time can still be dealt a slot that a live reader has: a thread that keeps finding
// another reader in its slot is dealt the next one, for its later entries (it leaves with the
// counter it entered on, so a move while it holds locks is harmless). Entering shared:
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
  // constexpr: a lock in static storage is ready at load, before any code runs.
  constexpr DocumentLock() noexcept = default;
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
  // The counter a reader entered on, to leave by.
  using Readers = std::atomic<uint32_t>;

  Readers& LockShared() noexcept {
    Reader& me = ThisReader();
    Readers& readers = slots_[me.slot - 1].readers;
    if (readers.fetch_add(1, std::memory_order_seq_cst) != 0 && ++me.crowded >= kCrowded) {
      me.slot = 0;  // dealt anew at the next entry
    }
    if (writing_.load(std::memory_order_seq_cst)) LockSharedBehindWriter(readers);
    return readers;
  }
  static void UnlockShared(Readers& readers) noexcept {
    readers.fetch_sub(1, std::memory_order_release);
  }

 private:
  static constexpr size_t kSlots = 16;
  static constexpr size_t kLine = 64;
  // Entries that found another reader in the slot before the thread moves on.
  static constexpr uint32_t kCrowded = 64;
  struct alignas(kLine) Slot {
    Readers readers{0};
  };
  struct Reader {
    uint32_t slot;     // 0: none yet; else the slot's index + 1
    uint32_t crowded;  // entries that met another reader there
  };

  // This thread's slot in every document lock: dealt in turn at its first entry.
  static Reader& ThisReader() noexcept {
    static thread_local Reader me = {0, 0};
    if (me.slot == 0) me = {static_cast<uint32_t>(NextSlot() % kSlots) + 1, 0};
    return me;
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
  void LockSharedBehindWriter(Readers& readers) noexcept {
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
  explicit SharedGuard(DocumentLock& lock) noexcept : readers_(lock.LockShared()) {}
  ~SharedGuard() { DocumentLock::UnlockShared(readers_); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  DocumentLock::Readers& readers_;
};

#endif  // CFG_PLATFORM_DOCUMENT_LOCK_H_
