// KeyList: a document's sorted key list as it stood at one change, shared by every caller that
// lists the document until it changes again.
#ifndef CFG_MANAGE_KEY_LIST_H_
#define CFG_MANAGE_KEY_LIST_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/memory_block.h"

class KeyList {
 public:
  // Room for count entries whose sections and keys take name_bytes, their terminators included.
  // Throws std::bad_alloc.
  KeyList(size_t count, size_t name_bytes);
  KeyList(const KeyList&) = delete;
  KeyList& operator=(const KeyList&) = delete;

  size_t size() const { return m_sections.size(); }
  // Each zero-terminated, at most kMaxName bytes.
  const char* section(size_t i) const { return m_names.bytes() + m_sections[i]; }
  const char* key(size_t i) const {
    const char* name = section(i);
    return name + m_section_lengths[i] + 1;
  }

  // Appends the next entry; the room was made by the constructor.
  void Add(const char* section, size_t section_length, const char* key, size_t key_length);

 private:
  MemoryBlock m_names;  // "section\0key\0" for each entry
  size_t m_used = 0;
  std::vector<uint32_t> m_sections;  // where each entry's names begin
  std::vector<uint8_t> m_section_lengths;
};

#endif  // CFG_MANAGE_KEY_LIST_H_
