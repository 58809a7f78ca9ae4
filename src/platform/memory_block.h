// Memory blocks of the library's own: the entry store, the text read and the text written are
// large and live briefly or are read at random, so they come in whole pages where that pays.
#ifndef CFG_PLATFORM_MEMORY_BLOCK_H_
#define CFG_PLATFORM_MEMORY_BLOCK_H_

#include <cstddef>

// Flags of AllocateMemory.
constexpr int kMemoryHuge = 1;  // huge pages where the system has them, for tables read at random
constexpr int kMemoryFill = 2;  // backed at once, for a block about to be written whole

// size bytes of zero-filled memory: nullptr when there is none. Large sizes are served in whole
// pages of their own.
void* AllocateMemory(size_t size, int flags) noexcept;
// Frees what AllocateMemory gave for the same size.
void FreeMemory(void* memory, size_t size) noexcept;
// Gives the whole pages within [offset, offset + length) of a block of AllocateMemory (of size
// bytes) back to the system; their content is lost. Small blocks keep their memory, and a huge
// page goes only as a whole.
void DiscardMemory(void* memory, size_t size, size_t offset, size_t length) noexcept;

// Owns a block of AllocateMemory: size zero-filled bytes (none for size 0); bytes() is nullptr
// when the system had no memory.
class MemoryBlock {
 public:
  MemoryBlock(size_t size, int flags)
      : bytes_(size > 0 ? static_cast<char*>(AllocateMemory(size, flags)) : nullptr), size_(size) {}
  MemoryBlock(MemoryBlock&& other) noexcept : bytes_(other.bytes_), size_(other.size_) {
    other.bytes_ = nullptr;
    other.size_ = 0;
  }
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept {
    if (this != &other) {
      FreeMemory(bytes_, size_);
      bytes_ = other.bytes_;
      size_ = other.size_;
      other.bytes_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~MemoryBlock() { FreeMemory(bytes_, size_); }

  char* bytes() const { return bytes_; }
  size_t size() const { return size_; }
  // DiscardMemory on this block.
  void Discard(size_t offset, size_t length) const { DiscardMemory(bytes_, size_, offset, length); }

 private:
  char* bytes_;
  size_t size_;
};

#endif  // CFG_PLATFORM_MEMORY_BLOCK_H_
