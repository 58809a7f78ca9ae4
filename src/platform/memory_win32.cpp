// Memory blocks on Windows.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "platform/memory_block.h"

namespace {
// Smaller blocks come from the heap.
constexpr size_t kLarge = 1024 * 1024;
}  // namespace

void* AllocateMemory(size_t size, int /*flags*/) noexcept {
  // Large pages need a privilege that processes seldom hold: whole normal pages.
  if (size < kLarge) return calloc(size, 1);
  return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void FreeMemory(void* memory, size_t size) noexcept {
  if (memory == nullptr) return;
  if (size < kLarge) {
    free(memory);
  } else {
    VirtualFree(memory, 0, MEM_RELEASE);
  }
}

void DiscardMemory(void* memory, size_t size, size_t offset, size_t length) noexcept {
  if (memory == nullptr || size < kLarge || offset >= size) return;
  if (length > size - offset) length = size - offset;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  uintptr_t page = info.dwPageSize;
  uintptr_t first = (reinterpret_cast<uintptr_t>(memory) + offset + page - 1) / page * page;
  uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + offset + length) / page * page;
  if (end <= first) return;
  // Reset pages are not written out and leave the working set when unlocked.
  void* range = reinterpret_cast<void*>(first);
  if (VirtualAlloc(range, end - first, MEM_RESET, PAGE_READWRITE) != nullptr) {
    VirtualUnlock(range, end - first);
  }
}
