// The document lock's waits on Windows: WaitOnAddress sleeps until the word changes.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // WaitOnAddress
#endif
#include <windows.h>

#include "platform/document_lock.h"

void DocumentLock::SpinOnce() noexcept { YieldProcessor(); }

void DocumentLock::YieldOnce() noexcept { SwitchToThread(); }

void DocumentLock::WaitWhile(std::atomic<uint32_t>& word, uint32_t seen) noexcept {
  static_assert(sizeof(word) == sizeof(uint32_t), "the word is waited on as 32 bits");
  // Compares the word with the parameter's own copy of seen and returns at once if they differ, so
  // a change made just before the sleep is not missed. The result is ignored because callers
  // reload the word and loop.
  WaitOnAddress(reinterpret_cast<volatile VOID*>(&word), &seen, sizeof seen, INFINITE);
}

void DocumentLock::WakeAll(std::atomic<uint32_t>& word) noexcept {
  // All, not one: readers and writers can sleep on writing_ together.
  WakeByAddressAll(reinterpret_cast<PVOID>(&word));
}
