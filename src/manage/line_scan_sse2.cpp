// The reader's line scan, sixteen bytes at a time with SSE2, the rest a byte at a time.
#include <emmintrin.h>

#include "manage/line_scan.h"

TextLine NextLine(const char** text, const char* end) {
  const char* start = *text;
  size_t room = static_cast<size_t>(end - start);
  if (room > kMaxLine) room = kMaxLine;
  LineScan scan;
  size_t at = 0;
  bool ended = false;
  // Sixteen bytes at a time while they lie inside the text.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i equals = _mm_set1_epi8('=');
  const __m128i slash = _mm_set1_epi8('/');
  for (; at < room && at + 16 <= static_cast<size_t>(end - start); at += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start + at));
    auto mask = [&bytes](__m128i c) {
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, c)));
    };
    unsigned limit = room - at >= 16 ? 0xFFFFu : (1u << (room - at)) - 1;
    if (scan.Chunk(at, limit, mask(lf) | mask(cr), mask(equals), mask(slash))) {
      ended = true;
      break;
    }
  }
  if (!ended) ended = scan.Bytes(start, at, room);
  return scan.Finish(start, end, room, ended, text);
}

size_t CountLineFeeds(const char* p, const char* end) {
  size_t count = 0;
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    // Byte counters of up to 255 chunks, then summed.
    __m128i counters = zero;
    for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, lf));
    }
    __m128i sums = _mm_sad_epu8(counters, zero);
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
  for (; p < end; ++p) count += *p == '\n';
  return count;
}
