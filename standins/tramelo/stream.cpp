// What every transport shares: the clock of deadlines and the framing of messages.
#include "stream.h"

#include <chrono>

namespace tramelo {

int64_t NowMs() {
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

std::string Framed(const std::string& message) {
  uint32_t length = static_cast<uint32_t>(message.size());
  std::string frame;
  frame.reserve(kFrameHeader + message.size());
  // Lowest byte first on any machine, as FrameLength reads it: 300 becomes 2C 01 00 00, read back
  // as 44 + 256.
  for (int shift = 0; shift < 32; shift += 8) {
    frame.push_back(static_cast<char>(static_cast<unsigned char>(length >> shift)));
  }
  frame += message;
  return frame;
}

}  // namespace tramelo
