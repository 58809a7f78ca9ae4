// The parts of the system utility layer that are the same on every system: strings and paths.
#if defined(_WIN32)
#include <winerror.h>
#else
#include <cerrno>
#endif

#include <cstring>
#include <new>

#include "files.h"
#include "varnak.h"

namespace {

// Both kinds count on every system, so a path such as "a\b/c" splits the same way everywhere.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The system's error number for a lack of memory, negated.
#if defined(_WIN32)
constexpr int kNoMemory = -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
#else
constexpr int kNoMemory = -ENOMEM;
#endif

}  // namespace

extern "C" {

// Splits at the last separator, which goes into neither part: "a/b\c.txt" gives folder "a/b" and
// name "c.txt". Both buffers need room for kPathSize bytes, as longer parts are cut to fit.
void token_full_path(const char* full, char* folder, char* name) noexcept {
  const char* last = nullptr;
  for (const char* p = full; *p != '\0'; ++p) {
    if (IsSeparator(*p)) last = p;
  }
  if (last == nullptr) {
    folder[0] = '\0';
    comm_strncpy(name, full, static_cast<int>(kPathSize), 0);
    return;
  }
  size_t folder_length = static_cast<size_t>(last - full);
  if (folder_length >= kPathSize) folder_length = kPathSize - 1;
  memcpy(folder, full, folder_length);
  folder[folder_length] = '\0';
  comm_strncpy(name, last + 1, static_cast<int>(kPathSize), 0);
}

// Works in place. The end is found first and bounds the search for the beginning, so a text made
// up wholly of trimmed characters ends up empty. With " " as chars, "  ab " gives end 4 and begin
// 2, and two bytes move to the front.
void trim_char(char* text, const char* chars) noexcept {
  size_t length = strlen(text);
  size_t end = length;
  while (end > 0 && strchr(chars, text[end - 1]) != nullptr) --end;
  size_t begin = 0;
  while (begin < end && strchr(chars, text[begin]) != nullptr) ++begin;
  if (begin > 0) memmove(text, text + begin, end - begin);
  text[end - begin] = '\0';
}

int get_char_cnt(const char* text, char c) noexcept {
  int count = 0;
  for (; *text != '\0'; ++text) {
    if (*text == c) ++count;
  }
  return count;
}

char* comm_strcpy(char* destination, const char* source, int /*reserved*/) noexcept {
  return strcpy(destination, source);
}

// The size includes the terminator: with size 4, "abcdef" becomes "abc". A size of zero or less
// leaves the destination untouched.
char* comm_strncpy(char* destination, const char* source, int size, int /*reserved*/) noexcept {
  if (size <= 0) return destination;
  size_t length = strnlen(source, static_cast<size_t>(size) - 1);
  memcpy(destination, source, length);
  destination[length] = '\0';
  return destination;
}

int CreateFiles(IFiles** files) noexcept {
  if (files == nullptr) return -1;
  try {
    *files = NewPlatformFiles();
  } catch (const std::bad_alloc&) {
    *files = nullptr;
    return kNoMemory;
  }
  return 0;
}

// Clearing the caller's pointer makes a second release do nothing; the deletion also closes a file
// still open.
void ReleaseFiles(IFiles** files) noexcept {
  if (files == nullptr || *files == nullptr) return;
  delete *files;
  *files = nullptr;
}

}  // extern "C"
