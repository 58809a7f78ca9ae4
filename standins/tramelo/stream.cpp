// What every transport shares: the clock of deadlines and the framing of messages.
#include "stream.h"

#if defined(__linux__)
#include <time.h>
#endif

#include <chrono>

namespace tramelo {

int64_t NowMs() {
#if defined(__linux__)
  // Each call and each request reads the clock a few times, for deadlines of milliseconds to
  // seconds: the coarse clock (a few milliseconds fine) costs a fraction of the precise one.
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0) {
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
  }
#endif
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Zero gives the present moment, which PollWait turns into a look without waiting.
int64_t DeadlineAfter(int ms) { return ms < 0 ? -1 : NowMs() + ms; }

size_t FrameLength(const char* header) {
  // Read as unsigned: where char is signed, a byte of 0x80 or more would extend its sign over the
  // higher bits.
  const auto* p = reinterpret_cast<const unsigned char*>(header);
  return static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8 |
         static_cast<size_t>(p[2]) << 16 | static_cast<size_t>(p[3]) << 24;
}

void PutFrameLength(char* header, size_t length) {
  auto value = static_cast<uint32_t>(length);
  for (size_t i = 0; i < kFrameHeader; ++i) {
    header[i] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
  }
}

std::string Framed(const std::string& message) {
  std::string frame(kFrameHeader, '\0');
  PutFrameLength(frame.data(), message.size());
  frame += message;
  return frame;
}

Transfer ReceiveOn(const Link& link, size_t max, int64_t deadline, FrameBytes* frame,
                   bool* surplus) {
  *surplus = false;
  for (;;) {
    size_t have = frame->size();
    // Until the length is known, as much as the frame holds in place; then the rest exactly.
    size_t want = frame->capacity() - have;
    if (have >= kFrameHeader) {
      size_t length = FrameLength(frame->data());
      if (length > max) return Transfer::kTooLarge;
      size_t whole = kFrameHeader + length;
      if (have >= whole) {
        *surplus = have > whole;
        return Transfer::kDone;
      }
      want = whole - have;
    }
    char* at = frame->Extend(want);
    size_t got = 0;
    Transfer step = ReceiveSomeOn(link, at, want, deadline, &got);
    frame->Truncate(have + got);
    // Only before any of the reply came does a reset say that the request was never taken.
    if (step == Transfer::kDropped && have > 0) return Transfer::kClosed;
    if (step != Transfer::kDone) return step;
  }
}

}  // namespace tramelo
