// CConfig: construction, typed values and the sorted key list.
#include "manage/config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "manage/short_copy.h"
#include "platform/log_bridge.h"

namespace {

// A composite key of a section and a key that together hold at most kMaxSectionAndKey bytes.
class CompositeKey {
 public:
  CompositeKey(const char* section, size_t section_length, const char* key, size_t key_length) {
    memcpy(text_, section, section_length);
    text_[section_length] = '/';
    memcpy(text_ + section_length + 1, key, key_length);
    length_ = section_length + 1 + key_length;
    text_[length_] = '\0';
  }
  std::string_view view() const { return {text_, length_}; }

 private:
  char text_[kMaxSectionAndKey + 2];
  size_t length_;
};

// Lengths of a section and key usable for a lookup; false when either is missing, empty or
// together too long.
bool UsableNames(const char* section, const char* key, size_t* section_length, size_t* key_length) {
  if (section == nullptr || key == nullptr || section[0] == '\0' || key[0] == '\0') return false;
  *section_length = strnlen(section, kMaxSectionAndKey + 1);
  *key_length = strnlen(key, kMaxSectionAndKey + 1);
  return *section_length + *key_length <= kMaxSectionAndKey;
}

bool HasLineEnd(const char* text, size_t length) {
  return memchr(text, '\r', length) != nullptr || memchr(text, '\n', length) != nullptr;
}

// The bytes a section (kNotInSection) or a key (kNotInKey) may not hold anywhere.
constexpr uint8_t kNotInSection = 1;
constexpr uint8_t kNotInKey = 2;
constexpr std::array<uint8_t, 256> kNotInName = [] {
  std::array<uint8_t, 256> table{};
  for (char c : {'\r', '\n', '/'}) table[static_cast<unsigned char>(c)] = kNotInSection | kNotInKey;
  table[static_cast<unsigned char>('[')] = kNotInSection;
  table[static_cast<unsigned char>(']')] = kNotInSection;
  table[static_cast<unsigned char>('=')] = kNotInKey;
  return table;
}();

// Whether a non-empty section or key, written to the file, reads back as itself: the reader
// trims spaces, ends a line at a line end, takes a "[" line for a header and splits a key line at
// its first "="; a header with "[", "]" or "/" in its name, and a key with a "/", are ignored.
// One pass without branches, as names are short.
bool ReadsBack(const char* name, size_t length, bool section) {
  if (name[0] == ' ' || name[length - 1] == ' ' || (!section && name[0] == '[')) return false;
  uint8_t found = 0;
  for (size_t i = 0; i < length; ++i) found |= kNotInName[static_cast<unsigned char>(name[i])];
  return (found & (section ? kNotInSection : kNotInKey)) == 0;
}

int CompareNames(std::string_view section_a, std::string_view key_a, std::string_view section_b,
                 std::string_view key_b) {
  // char_traits<char> compares bytes as unsigned values.
  int order = section_a.compare(section_b);
  if (order == 0) order = key_a.compare(key_b);
  return (order > 0) - (order < 0);
}

// What atoi and atof skip in the C locale before the digits: white space, then one sign. Moves *p
// past them; whether the sign was "-".
bool SkipSpaceAndSign(const char** p) {
  const char* at = *p;
  while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
  bool negative = *at == '-';
  if (*at == '-' || *at == '+') ++at;
  *p = at;
  return negative;
}

// text converted as atof converts it in the C locale: white space, a sign, then the longest
// number (decimal, hexadecimal, an infinity or a NaN); 0.0 when none. The host's locale plays no
// part, so that "2.5" is 2.5 also where the decimal mark is a comma.
double CLocaleDouble(const char* text) {
  const char* p = text;
  bool negative = SkipSpaceAndSign(&p);
  const char* end = p + strlen(p);
  bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  const char* digits = hex ? p + 2 : p;
  // from_chars takes a sign of its own, which atof does not take after the first.
  if (*digits == '-') return 0.0;
  double value = 0.0;
  auto [stop, error] = std::from_chars(digits, end, value,
                                       hex ? std::chars_format::hex : std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // Too large, or too small: a negative exponent, or no digit but 0 before the point.
    const char* mark = std::find_if(
        digits, stop, [hex](char c) { return hex ? c == 'p' || c == 'P' : c == 'e' || c == 'E'; });
    bool tiny = mark != stop ? mark[1] == '-' : *digits == '0' || *digits == '.';
    value = tiny ? 0.0 : HUGE_VAL;
  }
  return negative ? -value : value;
}

// text converted as atoi converts it in the C locale (white space, a sign, then digits), held to
// the range of int where atoi's overflow is undefined; 0 when there is no digit.
int CLocaleInt(const char* text) {
  const char* p = text;
  bool negative = SkipSpaceAndSign(&p);
  // Counted past INT_MAX's magnitude in 64 bits, which cannot overflow before the stop.
  constexpr int64_t kBeyond = int64_t{INT_MAX} + 2;
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude >= kBeyond) magnitude = kBeyond;
  }
  return static_cast<int>(std::clamp<int64_t>(negative ? -magnitude : magnitude, INT_MIN, INT_MAX));
}

// Copies text into a record field of 128 bytes, cut to fit.
void FillField(char (&field)[sizeof(CfgListRecord::section)], std::string_view text) {
  size_t length = std::min(text.size(), sizeof field - 1);
  memcpy(field, text.data(), length);
  field[length] = '\0';
}

// Every document of the process, for LockAll.
std::mutex g_documents_lock;
CConfig* g_documents = nullptr;

}  // namespace

CConfig::CConfig(const char* name) : m_name(name) {
  std::lock_guard<std::mutex> hold(g_documents_lock);
  m_next = g_documents;
  if (m_next != nullptr) m_next->m_previous = this;
  g_documents = this;
}

CConfig::CConfig(const char* name, const char* path) : CConfig(name) {
  comm_strncpy(m_path, path, static_cast<int>(kPathSize), 0);
}

CConfig::~CConfig() {
  {
    // Out of the list first: a fork's LockAll, which holds the list, then waits for no save.
    std::lock_guard<std::mutex> hold(g_documents_lock);
    (m_previous != nullptr ? m_previous->m_next : g_documents) = m_next;
    if (m_next != nullptr) m_next->m_previous = m_previous;
  }
  DeferredTraces traces;
  Save(nullptr, &traces);
  ClearEntries();
}

int CConfig::SetString(const char* section, const char* key, const char* value) noexcept {
  size_t section_length;
  size_t key_length;
  if (value == nullptr || !UsableNames(section, key, &section_length, &key_length)) {
    return CFG_ERR_PARAM;
  }
  size_t value_length = strnlen(value, kValueSize);
  if (value_length > kMaxValue) return CFG_ERR_PARAM;
  // What the file cannot carry back would be lost at the next start, or come back as another
  // entry: refused rather than acknowledged.
  if (HasLineEnd(value, value_length)) return CFG_ERR_PARAM;

  // The path is copied under the lock (a concurrent Load may replace it) and logged after it.
  uint32_t hash = EntryStore::Hash({section, section_length}, {key, key_length});
  bool trace = log_enabled();
  char path[kPathSize];
  {
    ExclusiveGuard lock(m_lock);
    if (trace) comm_strcpy(path, m_path, 0);
    EntryStore::Entry* entry =
        m_entries.FindEntry({section, section_length}, {key, key_length}, hash);
    // The names of an entry present read back: the reader and this function store no others.
    if (entry == nullptr &&
        (!ReadsBack(section, section_length, true) || !ReadsBack(key, key_length, false))) {
      return CFG_ERR_PARAM;
    }
    try {
      if (entry != nullptr) {
        if (entry->value_length != value_length ||
            !EntryStore::SameValue(entry->Value(), value, value_length)) {
          if (value_length > 0) {
            entry->SetValue({value, value_length});
            entry->changed = MarkChanged();
          } else {
            CompositeKey composite(section, section_length, key, key_length);
            // Its room first: without memory for it the store stays as it was.
            uint32_t& erased = m_erased[std::string(composite.view())];
            m_entries.Erase(composite.view());
            erased = MarkChanged();
          }
        }
      } else if (value_length > 0) {
        m_entries
            .InsertAbsent({section, section_length}, {key, key_length}, hash, {value, value_length})
            ->changed = MarkChanged();
      }
    } catch (const std::bad_alloc&) {
      return CFG_ERR_PARAM;  // the store is as it was
    }
  }
  if (trace) {
    write_trace(kTraceDebug, nullptr, 0, nullptr, "%s set config: [%s]/%s=%s", path, section, key,
                value);
  }
  return CFG_OK;
}

template <typename Use>
[[gnu::always_inline]] inline bool CConfig::WithValue(const char* section, const char* key,
                                                      Use&& use) noexcept {
  size_t section_length;
  size_t key_length;
  if (!UsableNames(section, key, &section_length, &key_length)) return false;
  // Split at the end of the section, not at a "/" in it: the reader and SetString store no name
  // with a "/", so such a section finds nothing either way. Hashed before the lock, so that only
  // the probe and the use run under it.
  uint64_t section_hash = EntryStore::SectionHash({section, section_length});
  uint32_t hash = EntryStore::Hash(section_hash, {key, key_length});
  SharedGuard lock(m_lock);
  const EntryStore::Entry* entry =
      m_entries.FindEntry({section, section_length}, {key, key_length}, hash);
  if (entry == nullptr) return false;
  use(*entry);
  return true;
}

const char* CConfig::GetValue(const char* section, const char* key) noexcept {
  const char* found = nullptr;
  WithValue(section, key, [&](const EntryStore::Entry& entry) { found = entry.Value(); });
  return found;
}

int CConfig::GetString(const char* section, const char* key, char* value) noexcept {
  if (value == nullptr) return CFG_ERR_PARAM;
  // The value's length is known: a copy of just its bytes and terminator, as a string copy
  // would make, without looking for the end.
  bool present = WithValue(section, key, [&](const EntryStore::Entry& entry) CFG_HOT_LAMBDA {
    CopyValue(value, entry.Value(), size_t{entry.value_length} + 1);
  });
  return present ? CFG_OK : CFG_ERR_NOT_FOUND;
}

int CConfig::SetInt(const char* section, const char* key, int value) noexcept {
  char text[32] = {};
  snprintf(text, sizeof text, "%d", value);
  return SetString(section, key, text);
}

int CConfig::GetInt(const char* section, const char* key) noexcept {
  int number = 0;
  WithValue(section, key,
            [&](const EntryStore::Entry& entry) { number = CLocaleInt(entry.Value()); });
  return number;
}

int CConfig::SetDouble(const char* section, const char* key, double value) noexcept {
  // Eight decimals where their text fits a value and reads back within a millionth of the value
  // (NaN and the infinities are their names, "nan", "-nan", "inf", "-inf", which read back as
  // such); elsewhere (very small or very large magnitudes) the shortest text that reads back as
  // exactly the value, such as "1e-09" or "1e+300". Always with a ".", whatever the host's
  // locale: other processes read the file too. Room for every double in fixed notation.
  char text[512] = {};
  auto fixed = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::fixed, 8);
  bool keep = fixed.ec == std::errc() && static_cast<size_t>(fixed.ptr - text) <= kMaxValue;
  if (keep) {
    *fixed.ptr = '\0';
    keep =
        !std::isfinite(value) || std::fabs(CLocaleDouble(text) - value) <= 1e-6 * std::fabs(value);
  }
  if (!keep) {
    auto shortest = std::to_chars(text, text + sizeof text - 1, value);
    if (shortest.ec != std::errc()) return CFG_ERR_PARAM;
    *shortest.ptr = '\0';
  }
  return SetString(section, key, text);
}

double CConfig::GetDouble(const char* section, const char* key) noexcept {
  double number = 0.0;
  WithValue(section, key,
            [&](const EntryStore::Entry& entry) { number = CLocaleDouble(entry.Value()); });
  return number;
}

int CConfig::GetList(CfgListRecord* records, int capacity) noexcept {
  try {
    return ListLocked(records, capacity);
  } catch (const std::bad_alloc&) {
    return CFG_ERR_PARAM;
  }
}

// Visits the first limit entries of the list order, visit(section, entry): grouped by section,
// the groups sorted, then each group's keys. The caller holds the lock.
template <typename Visit>
void CConfig::VisitSorted(size_t limit, Visit&& visit) const {
  // The comparisons of a group stay within a few entries that are read again and again.
  struct Group {
    std::string_view section;
    std::vector<const EntryStore::Entry*> entries;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string_view, size_t> group_of;
  size_t listed = 0;
  m_entries.ForEach([&](const EntryStore::Entry& entry) {
    if (listed == limit) return;
    ++listed;
    std::string_view section = entry.Section();
    if (groups.empty() || groups.back().section != section) {
      auto [where, added] = group_of.try_emplace(section, groups.size());
      if (added) groups.push_back(Group{section, {}});
      if (where->second != groups.size() - 1) {
        groups[where->second].entries.push_back(&entry);
        return;
      }
    }
    groups.back().entries.push_back(&entry);
  });
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return CompareNames(a.section, {}, b.section, {}) < 0;
  });
  for (Group& group : groups) {
    std::sort(group.entries.begin(), group.entries.end(), [](const auto* a, const auto* b) {
      return CompareNames({}, a->Name(), {}, b->Name()) < 0;
    });
    for (const EntryStore::Entry* entry : group.entries) visit(group.section, *entry);
  }
}

int CConfig::ListLocked(CfgListRecord* records, int capacity) {
  SharedGuard lock(m_lock);
  int count = static_cast<int>(m_entries.size());
  if (records == nullptr || capacity <= 0) return count;
  size_t i = 0;
  VisitSorted(std::min(static_cast<size_t>(capacity), m_entries.size()),
              [&](std::string_view section, const EntryStore::Entry& entry) {
                FillField(records[i].section, section);
                FillField(records[i].key, entry.Name());
                ++i;
              });
  return count;
}

std::shared_ptr<const KeyList> CConfig::SharedKeyList() {
  std::lock_guard<std::mutex> building(m_key_list_lock);
  SharedGuard lock(m_lock);
  if (m_key_list != nullptr && m_key_list_generation == m_generation) return m_key_list;
  // The last list goes first: a document that changes between lists holds one at a time.
  m_key_list.reset();
  size_t name_bytes = 0;
  m_entries.ForEach([&](const EntryStore::Entry& entry) {
    name_bytes += entry.Section().size() + entry.Name().size() + 2;
  });
  auto list = std::make_shared<KeyList>(m_entries.size(), name_bytes);
  VisitSorted(m_entries.size(), [&](std::string_view section, const EntryStore::Entry& entry) {
    std::string_view key = entry.Name();
    list->Add(section.data(), section.size(), key.data(), key.size());
  });
  m_key_list = std::move(list);
  m_key_list_generation = m_generation;
  return m_key_list;
}

void CConfig::LockAll() noexcept {
  g_documents_lock.lock();
  for (CConfig* doc = g_documents; doc != nullptr; doc = doc->m_next) {
    doc->m_key_list_lock.lock();
    doc->m_save_lock.lock();
    doc->m_lock.Lock();
  }
}

void CConfig::UnlockAll(bool in_child) noexcept {
  for (CConfig* doc = g_documents; doc != nullptr; doc = doc->m_next) {
    if (in_child) doc->m_lock.ForgetOtherThreads();
    doc->m_lock.Unlock();
    doc->m_save_lock.unlock();
    doc->m_key_list_lock.unlock();
  }
  g_documents_lock.unlock();
}

ReadResult CConfig::last_read() {
  SharedGuard lock(m_lock);
  return m_last_read;
}

void CConfig::ClearEntries() noexcept { m_entries.Clear(); }

int CompareListRecords(const void* a, const void* b) {
  const auto* left = static_cast<const CfgListRecord*>(a);
  const auto* right = static_cast<const CfgListRecord*>(b);
  auto field = [](const char* text) { return std::string_view(text, strnlen(text, kMaxName + 1)); };
  return CompareNames(field(left->section), field(left->key), field(right->section),
                      field(right->key));
}
