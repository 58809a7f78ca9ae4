// The entry store of a document: composite key -> 256-byte value buffer.
//
// Lookups hash the key; enumeration follows first insertion (an erased key set again goes
// last). A value buffer is allocated with its entry and keeps its address until the entry goes.
// The entries of each section are also linked in that order, so that the store can be walked
// grouped by section without any memory of its own.
//
// Entries live in arena blocks of their own store, each followed by its key; a table of
// (hash, handle) slots finds them with open addressing, so a probe that meets another key
// reads no entry. Erased entries are kept on free lists by size and reused.
#ifndef CFG_MANAGE_ENTRY_STORE_H_
#define CFG_MANAGE_ENTRY_STORE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/memory_block.h"

constexpr size_t kValueSize = 256;

// The steps of a lookup, made part of their caller: out of line, their calls and saved registers
// cost about as much as the steps themselves.
#define CFG_HOT_INLINE [[gnu::always_inline]] inline
#define CFG_HOT_LAMBDA __attribute__((always_inline))

// Copies n bytes (1 to 256) from a whole value buffer. Up to 64 bytes without a branch on n:
// values of mixed lengths follow one another, and a mispredicted size class costs more than the
// copy. Each pair of moves covers [0, w) and [n - w, n) when n >= w and lands in scratch when
// not, so that no byte past n is written; every byte below n is written with its own value.
template <size_t kWidth>
CFG_HOT_INLINE void CopyPair(char* to, const char* from, size_t n, char* scratch) {
  // Chosen by masks, not by a condition, which the compiler would make a branch.
  uintptr_t fits = 0 - static_cast<uintptr_t>(n >= kWidth);
  size_t offset = (n - kWidth) & fits;
  char* head = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(to) & fits) |
                                       (reinterpret_cast<uintptr_t>(scratch) & ~fits));
  char* tail = head + offset;
  const char* source_tail = from + offset;
  char bytes[kWidth];
  memcpy(bytes, from, kWidth);
  memcpy(head, bytes, kWidth);
  memcpy(bytes, source_tail, kWidth);
  memcpy(tail, bytes, kWidth);
}

// x86-64 copies a value with one string move where the processor makes short ones fast: one
// instruction for every length, and no size class to mispredict. Sanitizers see no access that
// an asm statement makes, so their builds copy in C++.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define CFG_STRING_MOVE_COPY 1
#else
#define CFG_STRING_MOVE_COPY 0
#endif
// Whether the processor reports fast short string moves; read at load (false until then).
extern const bool g_fast_short_copy;

CFG_HOT_INLINE void CopyValue(char* to, const char* from, size_t n) {
#if CFG_STRING_MOVE_COPY
  if (g_fast_short_copy) {
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
    return;
  }
#endif
  if (n > 64) {
    for (size_t i = 0; i + 32 < n; i += 32) memcpy(to + i, from + i, 32);
    memcpy(to + n - 32, from + n - 32, 32);
    return;
  }
  char scratch[32];
  CopyPair<32>(to, from, n, scratch);
  CopyPair<16>(to, from, n, scratch);
  CopyPair<8>(to, from, n, scratch);
  CopyPair<4>(to, from, n, scratch);
  to[0] = from[0];
  to[n / 2] = from[n / 2];
  to[n - 1] = from[n - 1];
}

class EntryStore {
 public:
  // An entry is its header, its composite key with a terminator, then its 256-byte value
  // buffer, so that a lookup finds the key and the start of the value in one cache line.
  // Composite keys and values hold at most 255 bytes, so their lengths fit a byte each.
  struct Entry {
    uint32_t previous;          // handles of the neighbours in enumeration order
    uint32_t next;              // (for an erased entry: the next free one of its size)
    uint32_t changed;           // the owner's change number of the last set; 0 as read
    uint32_t section_previous;  // neighbours of the same section in enumeration order
    uint32_t section_next;
    uint8_t key_length;      // composite key, without terminator
    uint8_t section_length;  // bytes before the first "/"
    uint8_t value_length;    // the value's, without terminator: a reader copies it whole
    char key[1];             // key_length bytes and a terminator (the entry is made longer)

    std::string_view Key() const { return {key, key_length}; }
    std::string_view Section() const { return {key, section_length}; }
    // The part after the first "/".
    std::string_view Name() const {
      return {key + section_length + 1, static_cast<size_t>(key_length - section_length - 1)};
    }
    char* Value() { return key + key_length + 1; }
    const char* Value() const { return key + key_length + 1; }
    // Puts a value of 1 to 255 bytes in place of the one held; the buffer stays where it is.
    void SetValue(std::string_view value) {
      memcpy(Value(), value.data(), value.size());
      Value()[value.size()] = '\0';
      value_length = static_cast<uint8_t>(value.size());
    }
  };

  EntryStore() = default;
  EntryStore(const EntryStore&) = delete;
  EntryStore& operator=(const EntryStore&) = delete;
  ~EntryStore() = default;

  // The entry section/name, or nullptr. No stored section holds a "/", so a section that does
  // finds nothing. A caller may hash before it takes the owner's lock, so that only the probe
  // runs under it.
  Entry* FindEntry(std::string_view section, std::string_view name) const {
    return FindEntry(section, name, Hash(section, name));
  }
  CFG_HOT_INLINE Entry* FindEntry(std::string_view section, std::string_view name,
                                  uint32_t hash) const {
    if (size_ == 0) return nullptr;
    const Slot& slot = slots_[Probe(section, name, hash)];
    return slot.handle != kNone ? At(slot.handle) : nullptr;
  }
  Entry* FindEntry(std::string_view key) const;
  // Inserts an absent key (holding a "/") with a value of 1 to 255 bytes; returns its buffer.
  char* Insert(std::string_view key, std::string_view value);
  // Inserts key, whose section is its first section_length bytes and whose Hash is hash, unless
  // it is present; false when it was.
  bool InsertIfAbsent(std::string_view key, size_t section_length, std::string_view value,
                      uint32_t hash);
  // Inserts section/name, absent, whose Hash is hash, with a value of 1 to 255 bytes; the entry.
  Entry* InsertAbsent(std::string_view section, std::string_view name, uint32_t hash,
                      std::string_view value);
  // The hash of the composite key section/name, from its two parts; a reader of many keys of one
  // section hashes the section once.
  CFG_HOT_INLINE static uint64_t SectionHash(std::string_view section) {
    return HashPart(section.data(), section.size(), kSeed);
  }
  CFG_HOT_INLINE static uint32_t Hash(uint64_t section_hash, std::string_view name) {
    uint64_t h = HashPart(name.data(), name.size(), section_hash);
    // Names that differ only in their last bytes still spread over a small table.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
  }
  static uint32_t Hash(std::string_view section, std::string_view name) {
    return Hash(SectionHash(section), name);
  }
  static uint32_t Hash(std::string_view key);
  // Whether n bytes at a and b are equal; for a value held against a new one.
  static bool SameValue(const char* a, const char* b, size_t n) { return SameBytes(a, b, n); }
  // Starts loading the table's slot for hash, for an insert or lookup soon after.
  void Prefetch(uint32_t hash) const;
  // Makes room for count entries without growing the table.
  void Reserve(size_t count);
  // Erases a key if present.
  void Erase(std::string_view key);
  // Empties the store and gives its memory back.
  void Clear();
  // Empties the store but keeps its memory for the entries that come next, as when a document
  // reads a new text; Trim then gives back what they left unused.
  void Reset();
  void Trim();
  // Exchanges the entries of two stores.
  void Swap(EntryStore& other) noexcept;
  size_t size() const { return size_; }

  // Calls visit(const Entry&, bool first) for every entry: each section in the order the
  // enumeration first meets it, its entries in enumeration order, first telling where a section
  // starts. Allocates nothing.
  template <typename Visit>
  void ForEachBySection(Visit&& visit) const {
    for (uint32_t handle = head_; handle != kNone;) {
      const Entry* entry = At(handle);
      if (entry->section_previous == kNone) {
        bool first = true;
        // Whether the section's entries follow each other in enumeration order, as they do
        // when a section is read or set in one go: the walk then goes on after its last one
        // instead of passing them all again.
        bool adjacent = true;
        const Entry* last = entry;
        const Entry* next = At(handle);
        for (uint32_t member = handle;; first = false) {
          const uint32_t following = next->section_next;
          // The walk spends most of its time waiting for each entry: the next one is asked for
          // at once, found from this one without the block table where it lies in the same
          // block, and the memory further on, where entries read in one go follow, is asked for
          // too.
          const Entry* after = following == kNone ? nullptr : Beside(next, member, following);
          if (after != nullptr) __builtin_prefetch(after);
          PrefetchAhead(next, member);
          if (!first && last->next != member) adjacent = false;
          visit(*next, first);
          last = next;
          if (after == nullptr) break;
          member = following;
          next = after;
        }
        if (adjacent) entry = last;
      }
      handle = entry->next;
    }
  }

  // Calls visit(const Entry&) for every entry in enumeration order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (uint32_t handle = head_; handle != kNone;) {
      const Entry* entry = At(handle);
      visit(*entry);
      handle = entry->next;
    }
  }

 private:
  static constexpr uint32_t kNone = 0;
  struct Slot {
    uint32_t hash;
    uint32_t handle;  // kNone: empty
  };
  // Handles: block index + 1 in the high bits, offset / kAlign in the low bits.
  static constexpr size_t kAlign = alignof(Entry);
  static constexpr int kOffsetBits = 20;  // 4 MiB per block
  static constexpr uint32_t kOffsetMask = (1u << kOffsetBits) - 1;

  // The hash's parts, here so that a lookup runs without a call.
  static constexpr uint64_t kSeed = 0x243f6a8885a308d3ULL;
  static constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  static uint64_t Load64(const char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
  }
  static uint32_t Load32(const char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
  }
  // The two halves of a 128-bit product folded together, so that every bit of a reaches the low
  // bits that choose a slot.
  CFG_HOT_INLINE static uint64_t Fold(uint64_t a, uint64_t b) {
    __extension__ typedef unsigned __int128 Product;
    Product product = static_cast<Product>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  }
  // n bytes at p mixed into h.
  CFG_HOT_INLINE static uint64_t HashPart(const char* p, size_t n, uint64_t h) {
    h ^= n;
    uint64_t last;
    if (n >= 8) {
      // Whole words, the last one overlapping the one before it: no byte-wise tail.
      const char* end = p + n - 8;
      for (; p < end; p += 8) h = Fold(h ^ Load64(p), kMultiplier);
      last = Load64(end);
    } else if (n >= 4) {
      last = static_cast<uint64_t>(Load32(p)) << 32 | Load32(p + n - 4);
    } else if (n > 0) {
      last = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
             static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
             static_cast<unsigned char>(p[n - 1]);
    } else {
      last = 0;
    }
    return Fold(h ^ last ^ kSeed, kMultiplier);
  }
  // Equal runs of n bytes; short ones (the usual names) without a call.
  CFG_HOT_INLINE static bool SameBytes(const char* a, const char* b, size_t n) {
    if (n > 16) return memcmp(a, b, n) == 0;
    if (n >= 8) return Load64(a) == Load64(b) && Load64(a + n - 8) == Load64(b + n - 8);
    if (n >= 4) return Load32(a) == Load32(b) && Load32(a + n - 4) == Load32(b + n - 4);
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // The slot that holds section/name, or the empty slot where it would go.
  CFG_HOT_INLINE size_t Probe(std::string_view section, std::string_view name,
                              uint32_t hash) const {
    size_t key_length = section.size() + 1 + name.size();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.handle == kNone) return i;
      if (slot.hash != hash) continue;
      const Entry* entry = At(slot.handle);
      // A value that goes on into the next line is then loaded alongside the key.
      __builtin_prefetch(reinterpret_cast<const char*>(entry) + 64);
      if (entry->key_length == key_length && entry->section_length == section.size() &&
          SameBytes(entry->key, section.data(), section.size()) &&
          SameBytes(entry->key + section.size() + 1, name.data(), name.size())) {
        return i;
      }
    }
  }
  size_t Probe(std::string_view key, uint32_t hash) const;
  // The slot of sections_ that holds section (its last entry), or the empty one where it would
  // go, with room for one more; *hash is the section's.
  size_t SectionSlot(std::string_view section, uint32_t* hash);
  Entry* Add(size_t slot, std::string_view section, std::string_view name, uint32_t hash,
             std::string_view value);
  // The entry of other, given entry, the entry of handle: where both lie in one block, at the
  // difference of their offsets, without the table of blocks.
  CFG_HOT_INLINE const Entry* Beside(const Entry* entry, uint32_t handle, uint32_t other) const {
    if ((handle ^ other) >> kOffsetBits != 0) return At(other);
    const ptrdiff_t offset = (static_cast<ptrdiff_t>(other & kOffsetMask) -
                              static_cast<ptrdiff_t>(handle & kOffsetMask)) *
                             static_cast<ptrdiff_t>(kAlign);
    return reinterpret_cast<const Entry*>(reinterpret_cast<const char*>(entry) + offset);
  }
  // Starts loading the memory kPrefetchAhead bytes past the entry of handle, within its block.
  static constexpr size_t kPrefetchAhead = 1024;
  CFG_HOT_INLINE void PrefetchAhead(const Entry* entry, uint32_t handle) const {
    const MemoryBlock& block = blocks_[(handle >> kOffsetBits) - 1];
    const char* ahead = reinterpret_cast<const char*>(entry) + kPrefetchAhead;
    if (ahead < block.bytes() + block.size()) __builtin_prefetch(ahead);
  }
  CFG_HOT_INLINE Entry* At(uint32_t handle) const {
    const MemoryBlock& block = blocks_[(handle >> kOffsetBits) - 1];
    return reinterpret_cast<Entry*>(block.bytes() + (handle & kOffsetMask) * kAlign);
  }
  // Room for an entry with a key of length bytes; its handle. *zeroed tells whether the room
  // has been zero bytes since its block was made.
  uint32_t Allocate(size_t length, bool* zeroed);
  void Release(uint32_t handle, size_t length);
  void Grow();
  void Rehash(size_t slot_count);

  std::vector<Slot> slots_;  // a power of two in size, at most seven eighths used
  size_t size_ = 0;
  uint32_t head_ = kNone;
  uint32_t tail_ = kNone;
  std::vector<MemoryBlock> blocks_;  // zero-filled when made
  size_t current_ = 0;               // the block being filled
  size_t used_ = 0;                  // bytes used in it
  size_t dirty_ = 0;                 // blocks before this one hold bytes of entries gone
  std::vector<uint32_t> free_;       // by size class: a handle, linked through the entries' next
  // Each section's last entry, by the section's hash: a power of two in size, at most seven
  // eighths used.
  std::vector<Slot> sections_;
  size_t section_count_ = 0;
  size_t last_section_ = 0;  // the slot the last insert used
};

#endif  // CFG_MANAGE_ENTRY_STORE_H_
