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
// Readers never starve behind writers: a reader that meets a writer counts itself in waiting_,
// and a writer that finds readers waiting lets them in before it enters. So a reader waits for
// at most the writer that holds the lock and one more.
//
// Waits spin briefly, give the processor away, then sleep in the system until the word they wait
// on changes (WaitWhile): never in timed naps, so a waiter goes on as soon as the lock is left.
// Whoever changes a word that may have sleepers wakes them: a writer when it leaves, the last
// reader of a waiting turn, and the reader that empties a counter a writer sleeps on (which the
// writer marks, so that a reader's leaving costs no more than its decrement).
#ifndef CFG_PLATFORM_DOCUMENT_LOCK_H_
#define CFG_PLATFORM_DOCUMENT_LOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

class DocumentLock {
 public:
  // constexpr: a lock in static storage is ready at load, before any code runs.
  constexpr DocumentLock() noexcept = default;
  ~DocumentLock() = default;
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

  // The way in without waiting runs inside the caller; the waits are out of line.
  [[gnu::always_inline]] void Lock() noexcept {
    uint32_t idle = 0;
    if (waiting_.load(std::memory_order_seq_cst) != 0 ||
        !writing_.compare_exchange_strong(idle, 1, std::memory_order_seq_cst)) {
      LockBehindOthers();
    }
    // One pass over the counters first, which usually finds them all zero: written out, not a
    // loop, as it runs on every set.
    if (AnyReaders(std::make_index_sequence<kSlots>()) != 0) WaitForReaders();
  }
  void Unlock() noexcept {
    writing_.store(0, std::memory_order_seq_cst);
    Wake(writing_);
  }
  // The counter a reader entered on, to leave by.
  using Readers = std::atomic<uint32_t>;

  // The reader's way in and out run inside the caller; the waits are out of line.
  [[gnu::always_inline]] Readers& LockShared() noexcept {
    Reader& me = ThisReader();
    Readers& readers = slots_[me.slot - 1].readers;
    if ((readers.fetch_add(1, std::memory_order_seq_cst) & ~kWriterAsleep) != 0 &&
        ++me.crowded >= kCrowded) {
      me.slot = 0;  // dealt anew at the next entry
    }
    if (writing_.load(std::memory_order_seq_cst) != 0) LockSharedBehindWriter(readers);
    return readers;
  }
  [[gnu::always_inline]] static void UnlockShared(Readers& readers) noexcept { LeaveSlot(readers); }

  // In the child of a fork, by the one thread there, which holds the lock alone: readers and
  // sleepers counted in the parent are not in this process, and would keep writers out.
  void ForgetOtherThreads() noexcept {
    for (Slot& slot : slots_) slot.readers.store(0, std::memory_order_relaxed);
    waiting_.store(0, std::memory_order_relaxed);
    sleepers_.store(0, std::memory_order_relaxed);
  }

  // The reader slot this thread enters on (0 to kSlots - 1), for tests.
  static size_t SlotOfThisThread() noexcept { return ThisReader().slot - 1; }
  static constexpr size_t kSlots = 16;

 private:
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
  [[gnu::always_inline]] static Reader& ThisReader() noexcept {
    static thread_local Reader me = {0, 0};
    if (me.slot == 0) me = {static_cast<uint32_t>(NextSlot() % kSlots) + 1, 0};
    return me;
  }
  [[gnu::noinline]] static uint32_t NextSlot() noexcept {
    static std::atomic<uint32_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  // A writer asleep until the counter is zero marks it with this bit; the reader that takes the
  // counter from the bit and one to the bit alone wakes it, knowing so from its own decrement.
  static constexpr uint32_t kWriterAsleep = 1u << 31;
  [[gnu::always_inline]] static void LeaveSlot(Readers& readers) noexcept {
    if (readers.fetch_sub(1, std::memory_order_seq_cst) == (kWriterAsleep | 1)) WakeAll(readers);
  }
  template <size_t... kSlot>
  [[gnu::always_inline]] uint32_t AnyReaders(std::index_sequence<kSlot...>) noexcept {
    return (slots_[kSlot].readers.load(std::memory_order_seq_cst) | ...);
  }
  [[gnu::noinline, gnu::cold]] void WaitForReaders() noexcept {
    for (Slot& slot : slots_) {
      for (unsigned round = 0;; ++round) {
        uint32_t count = slot.readers.load(std::memory_order_seq_cst);
        if ((count & ~kWriterAsleep) == 0) break;
        if (round < kSpins) {
          SpinOnce();
        } else if (round < kSpins + kYields) {
          YieldOnce();
        } else {
          count = slot.readers.fetch_or(kWriterAsleep, std::memory_order_seq_cst) | kWriterAsleep;
          if ((count & ~kWriterAsleep) != 0) WaitWhile(slot.readers, count);
        }
      }
      if ((slot.readers.load(std::memory_order_relaxed) & kWriterAsleep) != 0) {
        slot.readers.fetch_and(~kWriterAsleep, std::memory_order_relaxed);
      }
    }
  }
  // Waits until no reader waits and no writer holds the lock, then takes it.
  [[gnu::noinline, gnu::cold]] void LockBehindOthers() noexcept {
    for (unsigned round = 0;; ++round) {
      uint32_t waiting = waiting_.load(std::memory_order_seq_cst);
      if (waiting != 0) {
        Pause(round, waiting_, waiting);
        continue;
      }
      uint32_t idle = 0;
      if (writing_.compare_exchange_weak(idle, 1, std::memory_order_seq_cst)) return;
      if (idle != 0) Pause(round, writing_, idle);
    }
  }
  [[gnu::noinline, gnu::cold]] void LockSharedBehindWriter(Readers& readers) noexcept {
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    do {
      LeaveSlot(readers);
      for (unsigned round = 0;; ++round) {
        uint32_t writing = writing_.load(std::memory_order_seq_cst);
        if (writing == 0) break;
        Pause(round, writing_, writing);
      }
      readers.fetch_add(1, std::memory_order_seq_cst);
    } while (writing_.load(std::memory_order_seq_cst) != 0);
    if (waiting_.fetch_sub(1, std::memory_order_seq_cst) == 1) Wake(waiting_);
  }

  // A wait, the round-th time, for word to differ from seen: spins first, then gives the
  // processor away, then sleeps until the word changes.
  void Pause(unsigned round, std::atomic<uint32_t>& word, uint32_t seen) noexcept {
    if (round < kSpins) {
      SpinOnce();
    } else if (round < kSpins + kYields) {
      YieldOnce();
    } else {
      // Counted before the sleep, which sleeps only while word is still seen: a waker that
      // changed word and then finds no sleeper counted has nobody to wake.
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      WaitWhile(word, seen);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  void Wake(std::atomic<uint32_t>& word) noexcept {
    if (sleepers_.load(std::memory_order_seq_cst) != 0) WakeAll(word);
  }
  static constexpr unsigned kSpins = 128;
  static constexpr unsigned kYields = 128;
  // The system's parts: one pause of the processor, one yield, a sleep until word is no longer
  // seen (or a spurious wake), and the wake of every sleeper on word.
  static void SpinOnce() noexcept;
  static void YieldOnce() noexcept;
  static void WaitWhile(std::atomic<uint32_t>& word, uint32_t seen) noexcept;
  static void WakeAll(std::atomic<uint32_t>& word) noexcept;

  Slot slots_[kSlots];
  alignas(kLine) std::atomic<uint32_t> writing_{0};
  std::atomic<uint32_t> waiting_{0};   // readers that met a writer and wait for their turn
  std::atomic<uint32_t> sleepers_{0};  // threads asleep in WaitWhile on any of its words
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
  [[gnu::always_inline]] explicit SharedGuard(DocumentLock& lock) noexcept
      : readers_(lock.LockShared()) {}
  [[gnu::always_inline]] ~SharedGuard() { DocumentLock::UnlockShared(readers_); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  DocumentLock::Readers& readers_;
};

#endif  // CFG_PLATFORM_DOCUMENT_LOCK_H_
