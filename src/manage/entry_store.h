// The entry store of a document: composite key -> 256-byte value buffer.
//
// Lookups hash the key; enumeration follows first insertion (an erased key set again goes
// last). A value buffer is allocated with its entry and keeps its address until the entry goes.
#ifndef CFG_MANAGE_ENTRY_STORE_H_
#define CFG_MANAGE_ENTRY_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

constexpr size_t kValueSize = 256;

class EntryStore {
 public:
  struct Entry {
    char value[kValueSize];
    uint64_t hash;
    uint32_t order;           // index in order_
    uint16_t key_length;      // composite key, without terminator
    uint16_t section_length;  // bytes before the first "/"
    char key[1];              // key_length bytes and a terminator

    std::string_view Key() const { return {key, key_length}; }
    std::string_view Section() const { return {key, section_length}; }
    // The part after the first "/".
    std::string_view Name() const {
      return {key + section_length + 1, static_cast<size_t>(key_length - section_length - 1)};
    }
  };

  EntryStore() = default;
  EntryStore(const EntryStore&) = delete;
  EntryStore& operator=(const EntryStore&) = delete;
  ~EntryStore();

  // The entry's value buffer, or nullptr.
  char* Find(std::string_view key) const;
  // Inserts an absent key (holding a "/") with a value of 1 to 255 bytes; returns its buffer.
  char* Insert(std::string_view key, std::string_view value);
  // Erases a key if present.
  void Erase(std::string_view key);
  void Clear();
  size_t size() const { return size_; }

  // Calls visit(const Entry&) for every entry in enumeration order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Entry* entry : order_) {
      if (entry != nullptr) visit(*entry);
    }
  }

 private:
  static uint64_t Hash(std::string_view key);
  // The slot that holds key, or the empty slot where it would go.
  size_t Probe(std::string_view key, uint64_t hash) const;
  void Grow();
  void Compact();

  std::vector<Entry*> slots_;  // open addressing, linear probing; size a power of two
  std::vector<Entry*> order_;  // enumeration order; erased entries leave nullptr
  size_t size_ = 0;
};

#endif  // CFG_MANAGE_ENTRY_STORE_H_
