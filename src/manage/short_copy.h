// Copies of the short strings of a document (names and values of up to 256 bytes).
#ifndef CFG_MANAGE_SHORT_COPY_H_
#define CFG_MANAGE_SHORT_COPY_H_

#include <cstddef>
#include <cstring>

// Copies n bytes (up to 256) in overlapping 16-byte moves, reading and writing nothing beyond
// them: a string instruction, which the compiler picks for a copy of unknown length, starts
// slower than a short string's whole copy.
inline void CopyShort(char* to, const char* from, size_t n) {
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) memcpy(to + i, from + i, 16);
    memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    memcpy(to, from, 8);
    memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    memcpy(to, from, 4);
    memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

#endif  // CFG_MANAGE_SHORT_COPY_H_
