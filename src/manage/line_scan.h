// The line scan of the reader: where each line of a text ends, where its first "=" lies and
// whether a "/" comes before it. Built from one of two files that CMake chooses between:
// line_scan_sse2.cpp, sixteen bytes at a time, where the target has SSE2, and
// line_scan_portable.cpp, a byte at a time, everywhere else and with CFG_PORTABLE_READER.
#ifndef CFG_MANAGE_LINE_SCAN_H_
#define CFG_MANAGE_LINE_SCAN_H_

#include <cstddef>
#include <string_view>

#include "manage/config.h"

// Takes the next line of text (which ends at end), at most kMaxLine bytes, and moves text past
// it and its line end (CR, LF, CR LF or LF CR). A longer line is cut; its rest is the next line.
TextLine NextLine(const char** text, const char* end);

// The number of LF in [p, end).
size_t CountLineFeeds(const char* p, const char* end);

// What one pass over a line finds: its first line end (CR or LF) within room, its first "="
// before that, and any "/" before the "=". Both scans feed it.
class LineScan {
 public:
  // Takes the masks of the line ends, "=" and "/" among the bytes from offset at on (bit i for
  // the byte at + i), of which only the bits in limit count. true when a line end was met.
  bool Chunk(size_t at, unsigned limit, unsigned ends, unsigned equals, unsigned slashes) {
    ends &= limit;
    unsigned before_end = ends != 0 ? (ends & (0u - ends)) - 1 : limit;
    if (line.equals == std::string_view::npos) {
      equals &= before_end;
      slashes &= before_end;
      if (equals != 0) {
        line.equals = at + static_cast<size_t>(__builtin_ctz(equals));
        slashes &= (equals & (0u - equals)) - 1;
      }
      if (slashes != 0) line.slash_in_key = true;
    }
    if (ends == 0) return false;
    stop = at + static_cast<size_t>(__builtin_ctz(ends));
    return true;
  }

  // Scans the bytes from at up to room a byte at a time; true when a line end was met.
  bool Bytes(const char* start, size_t at, size_t room) {
    for (; at < room; ++at) {
      char c = start[at];
      if (Chunk(at, 1, c == '\n' || c == '\r', c == '=', c == '/')) return true;
    }
    return false;
  }

  // The line the scan of start found (ended: at a line end, else cut at room), with text moved
  // past it.
  TextLine Finish(const char* start, const char* end, size_t room, bool ended, const char** text) {
    TextLine found = line;
    if (!ended) {
      *text = start + room;
      found.text = {start, room};
      return found;
    }
    found.text = {start, stop};
    const char* p = start + stop + 1;
    char pair = start[stop] == '\r' ? '\n' : '\r';
    if (p < end && *p == pair) ++p;
    *text = p;
    return found;
  }

  TextLine line;
  size_t stop = std::string_view::npos;
};

#endif  // CFG_MANAGE_LINE_SCAN_H_
