// A byte buffer for messages: the small ones, which are nearly all, fit in place and a call
// takes no memory for them; a larger one takes memory of its own until Clear.
#ifndef TRAMELO_BYTES_H_
#define TRAMELO_BYTES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace tramelo {

template <size_t N>
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  char* data() { return heap_ ? heap_.get() : inline_; }
  const char* data() const { return heap_ ? heap_.get() : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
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
    heap_.reset();
    capacity_ = N;
  }

 private:
  void Grow(size_t n) {
    if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    size_t want = std::max(size_ + n, capacity_ * 2);
    std::unique_ptr<char[]> bigger(new char[want]);
    memcpy(bigger.get(), data(), size_);
    heap_ = std::move(bigger);
    capacity_ = want;
  }

  std::unique_ptr<char[]> heap_;
  size_t size_ = 0;
  size_t capacity_ = N;
  char inline_[N];
};

}  // namespace tramelo

#endif  // TRAMELO_BYTES_H_
