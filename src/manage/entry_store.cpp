#include "manage/entry_store.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kMinSlots = 16;

uint64_t Load64(const char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint64_t Mix(uint64_t v) {
  v ^= v >> 32;
  v *= 0xd6e8feb86659fd93ULL;
  v ^= v >> 32;
  return v;
}

}  // namespace

EntryStore::~EntryStore() { Clear(); }

uint64_t EntryStore::Hash(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  while (n >= 8) {
    h = Mix(h ^ Load64(p));
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  memcpy(&tail, p, n);
  return Mix(h ^ tail ^ (static_cast<uint64_t>(n) << 59));
}

size_t EntryStore::Probe(std::string_view key, uint64_t hash) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry* entry = slots_[i];
    if (entry == nullptr) return i;
    if (entry->hash == hash && entry->Key() == key) return i;
  }
}

char* EntryStore::Find(std::string_view key) const {
  if (size_ == 0) return nullptr;
  Entry* entry = slots_[Probe(key, Hash(key))];
  return entry != nullptr ? entry->value : nullptr;
}

char* EntryStore::Insert(std::string_view key, std::string_view value) {
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
  uint64_t hash = Hash(key);
  size_t slot = Probe(key, hash);
  void* block = std::malloc(offsetof(Entry, key) + key.size() + 1);
  if (block == nullptr) throw std::bad_alloc();
  Entry* entry = static_cast<Entry*>(block);
  memset(entry->value, 0, kValueSize);
  memcpy(entry->value, value.data(), value.size());
  entry->hash = hash;
  entry->order = static_cast<uint32_t>(order_.size());
  entry->key_length = static_cast<uint16_t>(key.size());
  entry->section_length = static_cast<uint16_t>(key.find('/'));
  memcpy(entry->key, key.data(), key.size());
  entry->key[key.size()] = '\0';
  slots_[slot] = entry;
  order_.push_back(entry);
  ++size_;
  return entry->value;
}

void EntryStore::Erase(std::string_view key) {
  if (size_ == 0) return;
  size_t mask = slots_.size() - 1;
  size_t hole = Probe(key, Hash(key));
  Entry* entry = slots_[hole];
  if (entry == nullptr) return;
  order_[entry->order] = nullptr;
  std::free(entry);
  --size_;
  // Shift later members of the probe run back so that no lookup stops at the hole.
  for (size_t i = (hole + 1) & mask; slots_[i] != nullptr; i = (i + 1) & mask) {
    size_t home = slots_[i]->hash & mask;
    bool movable = hole <= i ? (home <= hole || home > i) : (home <= hole && home > i);
    if (movable) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = nullptr;
  if (order_.size() > 64 && size_ < order_.size() / 2) Compact();
}

void EntryStore::Clear() {
  for (Entry* entry : order_) std::free(entry);
  order_.clear();
  slots_.clear();
  size_ = 0;
}

void EntryStore::Grow() {
  size_t count = slots_.empty() ? kMinSlots : slots_.size() * 2;
  std::vector<Entry*> slots(count, nullptr);
  size_t mask = count - 1;
  for (Entry* entry : order_) {
    if (entry == nullptr) continue;
    size_t i = entry->hash & mask;
    while (slots[i] != nullptr) i = (i + 1) & mask;
    slots[i] = entry;
  }
  slots_.swap(slots);
}

void EntryStore::Compact() {
  size_t kept = 0;
  for (Entry* entry : order_) {
    if (entry == nullptr) continue;
    entry->order = static_cast<uint32_t>(kept);
    order_[kept++] = entry;
  }
  order_.resize(kept);
}
