// Owns a block of sys_AllocateMemory for a scope.
#ifndef CFG_PLATFORM_MEMORY_BLOCK_H_
#define CFG_PLATFORM_MEMORY_BLOCK_H_

#include <cstddef>

#include "platform/varnak.h"

// size zero-filled bytes (none for size 0); bytes() is nullptr when the system had no memory.
class MemoryBlock {
 public:
  MemoryBlock(size_t size, int flags)
      : bytes_(size > 0 ? static_cast<char*>(sys_AllocateMemory(size, flags)) : nullptr),
        size_(size) {}
  MemoryBlock(MemoryBlock&& other) noexcept : bytes_(other.bytes_), size_(other.size_) {
    other.bytes_ = nullptr;
    other.size_ = 0;
  }
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept {
    if (this != &other) {
      sys_FreeMemory(bytes_, size_);
      bytes_ = other.bytes_;
      size_ = other.size_;
      other.bytes_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~MemoryBlock() { sys_FreeMemory(bytes_, size_); }

  char* bytes() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  char* bytes_;
  size_t size_;
};

#endif  // CFG_PLATFORM_MEMORY_BLOCK_H_
