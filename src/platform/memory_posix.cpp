// Memory blocks on POSIX systems.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/memory_block.h"

namespace {
constexpr size_t kHugePage = 2 * 1024 * 1024;
// Smaller blocks come from the heap.
constexpr size_t kLarge = kHugePage;

size_t RoundUp(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

// Backs the pages of [memory, memory + size) in one go rather than one fault at a time.
void Populate(void* memory, size_t size) {
#if defined(MADV_POPULATE_WRITE)
  madvise(memory, size, MADV_POPULATE_WRITE);  // older systems refuse it: faults as usual
#else
  (void)memory;
  (void)size;
#endif
}
}  // namespace

void* AllocateMemory(size_t size, int flags) noexcept {
  if (size < kLarge) return calloc(size, 1);
  // Mapped in whole huge pages either way, so that freeing needs only the size.
  size_t rounded = RoundUp(size, kHugePage);
  if ((flags & kMemoryHuge) == 0) {
    void* mapped =
        mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    if ((flags & kMemoryFill) != 0) Populate(mapped, size);
    return mapped;
  }
  // Aligned to a huge page: map one more than needed and keep the aligned part.
  void* mapped = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) munmap(mapped, aligned - start);
  size_t tail = start + rounded + kHugePage - (aligned + rounded);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + rounded), tail);
  void* memory = reinterpret_cast<void*>(aligned);
  // Only the huge pages that the block fills: a partly used one would hold memory for nothing.
  if (size >= kHugePage) madvise(memory, size / kHugePage * kHugePage, MADV_HUGEPAGE);
  if ((flags & kMemoryFill) != 0) Populate(memory, size);
  return memory;
}

void FreeMemory(void* memory, size_t size) noexcept {
  if (memory == nullptr) return;
  if (size < kLarge) {
    free(memory);
  } else {
    munmap(memory, RoundUp(size, kHugePage));
  }
}

void DiscardMemory(void* memory, size_t size, size_t offset, size_t length) noexcept {
  if (memory == nullptr || size < kLarge || offset >= size) return;
  if (length > size - offset) length = size - offset;
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto discard = [](uintptr_t from, uintptr_t to) {
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  };
  uintptr_t base = reinterpret_cast<uintptr_t>(memory);
  uintptr_t start = base + offset;
  uintptr_t end = start + length;
  // Where huge pages may lie, only whole ones go: giving back part of one splits it, and its
  // memory would stay taken until the system gets round to it.
  uintptr_t huge_end = base % kHugePage == 0 ? base + size / kHugePage * kHugePage : base;
  if (start < huge_end) {
    discard(RoundUp(start, kHugePage), std::min(end, huge_end) / kHugePage * kHugePage);
    start = huge_end;
  }
  discard(RoundUp(start, page), end / page * page);
}
