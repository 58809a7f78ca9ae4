/*
 * Adds, erases and recycles the entries that the slot tables find. Both tables hold handles rather
 * than pointers, so growing a table moves slots but no entry. An insert grows the key table if
 * needed, probes it, then lets Add find the section's slot, take room from a free list or a block,
 * and link the entry last in both lists. Erase undoes those links and puts the room on a free
 * list. Reset rewinds the blocks for refilling, after which Trim drops the ones not reached.
 */
#include "manage/entry_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "varnak.h"

#if CFG_STRING_MOVE_COPY
#include <cpuid.h>
#endif

namespace {

// Table sizes start here and double, so they stay powers of two, as the hash masks need.
constexpr size_t kMinSlots = 16;
constexpr size_t kAlign = alignof(EntryStore::Entry);
constexpr size_t kFirstBlock = 8 * 1024;
constexpr size_t kLastBlock = 2 * 1024 * 1024;

size_t EntrySize(size_t key_length) {
  // With a 23-byte header, a key of 10 bytes takes 23 + 10 + 1 + 256 = 290 bytes, rounded up to
  // 292.
  size_t size = offsetof(EntryStore::Entry, key) + key_length + 1 + kValueSize;
  return (size + kAlign - 1) / kAlign * kAlign;
}

// SectionSlot files a section under this hash and Erase computes it again to find the slot, so
// both must go through here.
uint32_t SectionSlotHash(std::string_view section) {
  uint64_t h = EntryStore::SectionHash(section);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// A composite key's section and name, split at its first "/".
std::pair<std::string_view, std::string_view> SplitKey(std::string_view key) {
  size_t slash = key.find('/');
  return {key.substr(0, slash), key.substr(slash + 1)};
}

bool FastShortCopy() {
#if CFG_STRING_MOVE_COPY
  // The registers are filled only when the leaf exists, so edx is read after the call's result has
  // been tested.
  unsigned eax, ebx, ecx, edx;
  // Leaf 7, EDX bit 4: fast short REP MOVSB.
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1u << 4)) != 0;
#else
  return false;
#endif
}

}  // namespace

const bool g_fast_short_copy = FastShortCopy();

// Empties slot hole of an open-addressing table and shifts later members of its probe run back,
// so that no lookup stops at the hole.
template <typename Slot>
void RemoveSlot(std::vector<Slot>* table, size_t hole) {
  std::vector<Slot>& slots = *table;
  size_t mask = slots.size() - 1;
  for (size_t i = (hole + 1) & mask; slots[i].handle != 0; i = (i + 1) & mask) {
    size_t home = slots[i].hash & mask;
    // A member may move only if the hole lies between its home and its present slot, going round
    // the end. With 8 slots and hole 7, a member at 0 with home 7 moves back; one with home 0
    // stays, since a lookup from 0 would miss it at 7.
    bool movable = hole <= i ? (home <= hole || home > i) : (home <= hole && home > i);
    if (movable) {
      slots[hole] = slots[i];
      hole = i;
    }
  }
  slots[hole] = Slot{0, 0};
}

uint32_t EntryStore::Hash(std::string_view key) {
  auto [section, name] = SplitKey(key);
  return Hash(section, name);
}

// An empty table has no slot to load. A Grow before the insert only wastes the load.
void EntryStore::Prefetch(uint32_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

uint32_t EntryStore::Allocate(size_t length, bool* zeroed) {
  static_assert(kLastBlock <= (size_t{1} << kOffsetBits) * kAlign, "a block must fit its handles");
  // The 12 high bits hold the block index plus 1, so 4095 blocks fit and no handle equals kNone.
  constexpr size_t kMaxBlocks = (1u << (32 - kOffsetBits)) - 1;
  size_t size = EntrySize(length);
  // Key lengths 9 to 12 all round to 292 bytes, class 73, so any of them can reuse the others'
  // room.
  size_t size_class = size / kAlign;
  if (size_class < free_.size() && free_[size_class] != kNone) {
    uint32_t handle = free_[size_class];
    free_[size_class] = At(handle)->next;
    *zeroed = false;
    return handle;
  }
  // An entry never spans blocks: what is left at the end of a full one stays unused.
  if (blocks_.empty() || used_ + size > blocks_[current_].size()) {
    if (!blocks_.empty() && current_ + 1 < blocks_.size()) {
      ++current_;  // kept from before the last Reset
    } else {
      size_t block_size = blocks_.empty() ? kFirstBlock : blocks_.back().size() * 2;
      if (block_size > kLastBlock) block_size = kLastBlock;
      if (blocks_.size() >= kMaxBlocks) throw std::bad_alloc();
      MemoryBlock block(block_size, kMemoryHuge);
      // Both throws come before blocks_, current_ and used_ change, so a failed allocation leaves
      // them usable.
      if (block.bytes() == nullptr) throw std::bad_alloc();
      blocks_.push_back(std::move(block));
      current_ = blocks_.size() - 1;
    }
    used_ = 0;
  }
  // New blocks come zero-filled (large ones as fresh pages), so their values need no clearing.
  *zeroed = current_ >= dirty_;
  // In the first block, an entry at byte 292 gets the handle 1 << 20 | 73.
  uint32_t handle =
      static_cast<uint32_t>(current_ + 1) << kOffsetBits | static_cast<uint32_t>(used_ / kAlign);
  used_ += size;
  return handle;
}

// Overwrites the entry's next, so the entry must be out of the enumeration list first. The length
// must be that of its key, or the room lands in the wrong class.
void EntryStore::Release(uint32_t handle, size_t length) {
  size_t size_class = EntrySize(length) / kAlign;
  if (free_.size() <= size_class) free_.resize(size_class + 1, kNone);
  At(handle)->next = free_[size_class];
  free_[size_class] = handle;
}

size_t EntryStore::Probe(std::string_view key, uint32_t hash) const {
  auto [section, name] = SplitKey(key);
  return Probe(section, name, hash);
}

EntryStore::Entry* EntryStore::FindEntry(std::string_view key) const {
  auto [section, name] = SplitKey(key);
  return FindEntry(section, name);
}

size_t EntryStore::SectionSlot(std::string_view section, uint32_t* hash) {
  // Keys of one section mostly come one after another: then the last entry is the section's.
  if (tail_ != kNone && last_section_ < sections_.size() &&
      sections_[last_section_].handle == tail_) {
    const Entry* last = At(tail_);
    if (last->section_length == section.size() &&
        SameBytes(last->key, section.data(), section.size())) {
      *hash = sections_[last_section_].hash;
      return last_section_;
    }
  }
  *hash = SectionSlotHash(section);
  for (;;) {
    size_t mask = sections_.size() - 1;
    for (size_t i = sections_.empty() ? 0 : *hash & mask; !sections_.empty(); i = (i + 1) & mask) {
      const Slot& slot = sections_[i];
      if (slot.handle == kNone) {
        // Of 16 slots, 14 may be used: the 14th section gives 14 * 8 = 112 <= 16 * 7, the 15th
        // gives 120 and makes the table double. A section already present needs no new slot and
        // returns before this test.
        if ((section_count_ + 1) * 8 <= sections_.size() * 7) return i;
        break;
      }
      if (slot.hash != *hash) continue;
      const Entry* last = At(slot.handle);
      if (last->section_length == section.size() &&
          SameBytes(last->key, section.data(), section.size())) {
        return i;
      }
    }
    // A new section and no room for it.
    size_t count = sections_.empty() ? kMinSlots : sections_.size() * 2;
    std::vector<Slot> slots(count, Slot{0, kNone});
    for (const Slot& slot : sections_) {
      if (slot.handle == kNone) continue;
      // The stored hash places the slot again without reading its entry.
      size_t i = slot.hash & (count - 1);
      while (slots[i].handle != kNone) i = (i + 1) & (count - 1);
      slots[i] = slot;
    }
    sections_.swap(slots);
  }
}

// slot must be the empty one Probe gave for this key, with no growth of slots_ in between. The
// composite key may have at most 255 bytes and the value 1 to 255, as their lengths are cut to a
// byte.
EntryStore::Entry* EntryStore::Add(size_t slot, std::string_view section_name,
                                   std::string_view name, uint32_t hash, std::string_view value) {
  // Everything that may run out of memory comes before the store changes.
  uint32_t section_hash;
  size_t section = SectionSlot(section_name, &section_hash);
  size_t key_length = section_name.size() + 1 + name.size();
  bool zeroed;
  uint32_t handle = Allocate(key_length, &zeroed);
  Entry* entry = At(handle);
  entry->previous = tail_;
  entry->next = kNone;
  entry->changed = 0;
  uint32_t section_last = sections_[section].handle;
  // After a/x and b/y, adding a/z links it behind b/y in enumeration order but behind a/x in its
  // section.
  entry->section_previous = section_last;
  entry->section_next = kNone;
  if (section_last != kNone) {
    At(section_last)->section_next = handle;
  } else {
    ++section_count_;
  }
  sections_[section] = Slot{section_hash, handle};
  last_section_ = section;
  entry->key_length = static_cast<uint8_t>(key_length);
  entry->section_length = static_cast<uint8_t>(section_name.size());
  entry->value_length = static_cast<uint8_t>(value.size());
  memcpy(entry->key, section_name.data(), section_name.size());
  entry->key[section_name.size()] = '/';
  memcpy(entry->key + section_name.size() + 1, name.data(), name.size());
  entry->key[key_length] = '\0';
  char* buffer = entry->Value();
  // The value's terminator comes from this clearing, as only the value's own bytes are copied
  // below.
  if (!zeroed) memset(buffer, 0, kValueSize);
  memcpy(buffer, value.data(), value.size());
  if (tail_ != kNone) {
    At(tail_)->next = handle;
  } else {
    head_ = handle;
  }
  tail_ = handle;
  slots_[slot] = Slot{hash, handle};
  ++size_;
  return entry;
}

char* EntryStore::Insert(std::string_view key, std::string_view value) {
  auto [section, name] = SplitKey(key);
  return InsertAbsent(section, name, Hash(section, name), value)->Value();
}

EntryStore::Entry* EntryStore::InsertAbsent(std::string_view section, std::string_view name,
                                            uint32_t hash, std::string_view value) {
  // Growing comes before Probe: it moves slots, and an empty table has none to probe. The key must
  // be absent, for Probe would otherwise return its taken slot and Add would link a second entry
  // for it.
  if ((size_ + 1) * 8 > slots_.size() * 7) Grow();
  return Add(Probe(section, name, hash), section, name, hash, value);
}

// A key already present keeps its value. section_length must be the position of the first "/", so
// that the probe and the stored lengths agree.
bool EntryStore::InsertIfAbsent(std::string_view key, size_t section_length, std::string_view value,
                                uint32_t hash) {
  if ((size_ + 1) * 8 > slots_.size() * 7) Grow();
  std::string_view section = key.substr(0, section_length);
  std::string_view name = key.substr(section_length + 1);
  size_t slot = Probe(section, name, hash);
  if (slots_[slot].handle != kNone) return false;
  Add(slot, section, name, hash, value);
  return true;
}

void EntryStore::Erase(std::string_view key) {
  // Also covers a store without a table, which Probe can't index.
  if (size_ == 0) return;
  size_t hole = Probe(key, Hash(key));
  uint32_t handle = slots_[hole].handle;
  if (handle == kNone) return;
  Entry* entry = At(handle);
  // The free list's room first: running out of memory then leaves the store as it was.
  size_t size_class = EntrySize(entry->key_length) / kAlign;
  if (free_.size() <= size_class) free_.resize(size_class + 1, kNone);
  if (entry->previous != kNone) {
    At(entry->previous)->next = entry->next;
  } else {
    head_ = entry->next;
  }
  if (entry->next != kNone) {
    At(entry->next)->previous = entry->previous;
  } else {
    tail_ = entry->previous;
  }
  if (entry->section_previous != kNone)
    At(entry->section_previous)->section_next = entry->section_next;
  // A later entry of the section means the section's slot holds that one and needs no change.
  if (entry->section_next != kNone) {
    At(entry->section_next)->section_previous = entry->section_previous;
  } else {
    // The section's last entry: its slot holds it.
    uint32_t section_hash = SectionSlotHash(entry->Section());
    size_t section_mask = sections_.size() - 1;
    size_t i = section_hash & section_mask;
    while (sections_[i].handle != handle) i = (i + 1) & section_mask;
    if (entry->section_previous != kNone) {
      // The section's hash is unchanged, so the slot stays where it is and only its handle steps
      // back.
      sections_[i].handle = entry->section_previous;
    } else {
      RemoveSlot(&sections_, i);
      --section_count_;
    }
  }
  Release(handle, entry->key_length);
  --size_;
  // The hole is still valid here because nothing above touches slots_.
  RemoveSlot(&slots_, hole);
}

void EntryStore::Clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  blocks_.clear();
  free_.clear();
  sections_.clear();
  sections_.shrink_to_fit();
  section_count_ = 0;
  current_ = 0;
  dirty_ = 0;
  used_ = 0;
  size_ = 0;
  head_ = tail_ = kNone;
}

// The tables keep their sizes. Free lists are dropped because the blocks are filled again from
// their start, and a kept handle would give the same room out twice.
void EntryStore::Reset() {
  std::fill(slots_.begin(), slots_.end(), Slot{0, kNone});
  std::fill(sections_.begin(), sections_.end(), Slot{0, kNone});
  section_count_ = 0;
  free_.clear();
  // Every block held now may contain old bytes, so room in it is cleared on use; blocks added
  // later lie at or past dirty_.
  dirty_ = blocks_.size();
  current_ = 0;
  used_ = 0;
  size_ = 0;
  head_ = tail_ = kNone;
}

// Blocks past current_ hold no entries and no free room, since filling only moves forward between
// resets.
void EntryStore::Trim() {
  if (size_ == 0) {
    Clear();
    return;
  }
  while (blocks_.size() > current_ + 1) blocks_.pop_back();
  // With 5 blocks kept and current_ 1, two remain and dirty_ falls from 5 to 2, so the next block
  // made, index 2, counts as zeroed.
  if (dirty_ > blocks_.size()) dirty_ = blocks_.size();
}

// Handles mean something only with their own blocks_, so tables, list ends and free lists must
// change sides together. Entries stay at their addresses.
void EntryStore::Swap(EntryStore& other) noexcept {
  slots_.swap(other.slots_);
  std::swap(size_, other.size_);
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  blocks_.swap(other.blocks_);
  std::swap(current_, other.current_);
  std::swap(used_, other.used_);
  std::swap(dirty_, other.dirty_);
  free_.swap(other.free_);
  sections_.swap(other.sections_);
  std::swap(section_count_, other.section_count_);
  std::swap(last_section_, other.last_section_);
}

void EntryStore::Grow() { Rehash(slots_.empty() ? kMinSlots : slots_.size() * 2); }

// For 100 entries the size doubles from 16 to 128, the first with 128 * 7 = 896 >= 800. A store
// with entries never gets a smaller table here.
void EntryStore::Reserve(size_t count) {
  size_t needed = kMinSlots;
  while (needed * 7 < count * 8) needed *= 2;
  if (size_ == 0 && needed != slots_.size()) {
    // An empty store takes a table of just that size.
    std::vector<Slot>(needed, Slot{0, kNone}).swap(slots_);
  } else if (needed > slots_.size()) {
    Rehash(needed);
  }
}

// count must be a power of two with room for all entries plus an empty slot. The old table is
// replaced only once the new one is complete, so a failed allocation changes nothing.
void EntryStore::Rehash(size_t count) {
  std::vector<Slot> slots(count, Slot{0, kNone});
  size_t mask = count - 1;
  for (const Slot& slot : slots_) {
    if (slot.handle == kNone) continue;
    size_t i = slot.hash & mask;
    while (slots[i].handle != kNone) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_.swap(slots);
}
