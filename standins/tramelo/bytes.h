// A byte buffer for messages: the small ones, which are nearly all, fit in place and a call
// takes no memory for them; a larger one takes memory of its own until Clear. Large ones (a key
// list) take pages straight from the system and give them straight back: freed to the C
// allocator, they would stay in the arena of each serving thread that once held one.
#ifndef TRAMELO_BYTES_H_
#define TRAMELO_BYTES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace tramelo {

constexpr size_t kPagesFrom = 64 * 1024;

// size bytes of memory, from pages of the system from kPagesFrom on; throws std::bad_alloc.
char* AllocateBytes(size_t size);
// Gives back what AllocateBytes(size) gave (nullptr: nothing).
void FreeBytes(char* bytes, size_t size);

template <size_t N>
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  ~Bytes() { FreeBytes(heap_, capacity_); }

  char* data() { return heap_ != nullptr ? heap_ : inline_; }
  const char* data() const { return heap_ != nullptr ? heap_ : inline_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // n more bytes at the end, not yet written; throws std::bad_alloc.
  char* Extend(size_t n) {
    if (n > capacity_ - size_) Grow(n);
    char* at = data() + size_;
    size_ += n;
    return at;
  }
  void Append(const void* bytes, size_t n) {
    if (n > 0) memcpy(Extend(n), bytes, n);
  }
  void Assign(const void* bytes, size_t n) {
    size_ = 0;
    Append(bytes, n);
  }
  // Keeps the first n bytes (n at most size()).
  void Truncate(size_t n) { size_ = std::min(n, size_); }
  // Empty again, and memory of its own given back.
  void Clear() {
    size_ = 0;
    FreeBytes(heap_, capacity_);
    heap_ = nullptr;
    capacity_ = N;
  }

 private:
  void Grow(size_t n) {
    if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    size_t want = std::max(size_ + n, capacity_ * 2);
    char* bigger = AllocateBytes(want);
    memcpy(bigger, data(), size_);
    FreeBytes(heap_, capacity_);
    heap_ = bigger;
    capacity_ = want;
  }

  char* heap_ = nullptr;  // capacity_ bytes of its own, or none
  size_t size_ = 0;
  size_t capacity_ = N;
  char inline_[N];
};

}  // namespace tramelo

#endif  // TRAMELO_BYTES_H_
