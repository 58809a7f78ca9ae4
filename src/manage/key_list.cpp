#include "manage/key_list.h"

#include <cstring>
#include <new>

// Offsets into the names are 32 bits: a list of more is refused before anything is taken.
KeyList::KeyList(size_t count, size_t name_bytes)
    : m_names(name_bytes <= UINT32_MAX ? name_bytes : 0, 0) {
  if (name_bytes > UINT32_MAX || (name_bytes > 0 && m_names.bytes() == nullptr)) {
    throw std::bad_alloc();
  }
  m_sections.reserve(count);
  m_section_lengths.reserve(count);
}

void KeyList::Add(const char* section, size_t section_length, const char* key, size_t key_length) {
  char* at = m_names.bytes() + m_used;
  memcpy(at, section, section_length);
  at[section_length] = '\0';
  memcpy(at + section_length + 1, key, key_length);
  at[section_length + 1 + key_length] = '\0';
  m_sections.push_back(static_cast<uint32_t>(m_used));
  m_section_lengths.push_back(static_cast<uint8_t>(section_length));
  m_used += section_length + key_length + 2;
}
