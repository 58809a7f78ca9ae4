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

  // The value buffer of the entry section/name, or nullptr.
  char* Find(std::string_view section, std::string_view name) const;
  // The entry section/name, or nullptr; a reader of many keys of one section may pass the hash.
  Entry* FindEntry(std::string_view section, std::string_view name) const {
    return FindEntry(section, name, Hash(section, name));
  }
  Entry* FindEntry(std::string_view section, std::string_view name, uint32_t hash) const;
  Entry* FindEntry(std::string_view key) const;
  char* Find(std::string_view key) const;
  // Inserts an absent key (holding a "/") with a value of 1 to 255 bytes; returns its buffer.
  char* Insert(std::string_view key, std::string_view value);
  // Inserts key, whose section is its first section_length bytes and whose Hash is hash, unless
  // it is present; false when it was.
  bool InsertIfAbsent(std::string_view key, size_t section_length, std::string_view value,
                      uint32_t hash);
  // The hash of the composite key section/name, from its two parts; a reader of many keys of one
  // section hashes the section once.
  static uint64_t SectionHash(std::string_view section);
  static uint32_t Hash(uint64_t section_hash, std::string_view name);
  static uint32_t Hash(std::string_view section, std::string_view name) {
    return Hash(SectionHash(section), name);
  }
  static uint32_t Hash(std::string_view key);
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
        for (uint32_t member = handle; member != kNone; first = false) {
          const Entry* next = At(member);
          // The walk spends most of its time waiting for each entry.
          if (next->section_next != kNone) __builtin_prefetch(At(next->section_next));
          if (!first && last->next != member) adjacent = false;
          visit(*next, first);
          last = next;
          member = next->section_next;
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
  // The slot that holds section/name, or the empty slot where it would go.
  size_t Probe(std::string_view section, std::string_view name, uint32_t hash) const;
  size_t Probe(std::string_view key, uint32_t hash) const;
  // The slot of sections_ that holds section (its last entry), or the empty one where it would
  // go, with room for one more; *hash is the section's.
  size_t SectionSlot(std::string_view section, uint32_t* hash);
  char* Add(size_t slot, std::string_view key, size_t section_length, uint32_t hash,
            std::string_view value);
  Entry* At(uint32_t handle) const;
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
  // Handles: block index in the high bits, offset / 4 in the low bits.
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
