// The reader's line scan, a byte at a time: for every system.
#include "manage/line_scan.h"

TextLine NextLine(const char** text, const char* end) {
  const char* start = *text;
  size_t room = static_cast<size_t>(end - start);
  if (room > kMaxLine) room = kMaxLine;
  LineScan scan;
  bool ended = scan.Bytes(start, 0, room);
  return scan.Finish(start, end, room, ended, text);
}

size_t CountLineFeeds(const char* p, const char* end) {
  size_t count = 0;
  for (; p < end; ++p) count += *p == '\n';
  return count;
}
