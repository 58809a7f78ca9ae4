#include "bytes.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace tramelo {

char* AllocateBytes(size_t size) {
  if (size < kPagesFrom) return new char[size];
#if defined(_WIN32)
  void* pages = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (pages == nullptr) throw std::bad_alloc();
#else
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
#endif
  return static_cast<char*>(pages);
}

void FreeBytes(char* bytes, size_t size) {
  if (bytes == nullptr) return;
  if (size < kPagesFrom) {
    delete[] bytes;
    return;
  }
#if defined(_WIN32)
  VirtualFree(bytes, 0, MEM_RELEASE);
#else
  munmap(bytes, size);
#endif
}

}  // namespace tramelo
