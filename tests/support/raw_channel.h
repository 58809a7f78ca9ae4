// A test's side of a raw connection to a host of the remote-call library (a socket or a pipe,
// made with tramelo::ConnectTo or tramelo::MakePipeInstance), as a peer that frames nothing.
#ifndef CFG_TESTS_SUPPORT_RAW_CHANNEL_H_
#define CFG_TESTS_SUPPORT_RAW_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream.h"

// Sends bytes whole, waiting as long as it takes; false when the connection broke.
bool SendRaw(tramelo::Channel channel, const std::string& bytes);

// What one read on channel gets by deadline (a moment of tramelo::NowMs): the bytes that came
// (*count), the end of the connection, or nothing in time.
enum class Got { kBytes, kClosed, kNothing };
Got ReadSome(tramelo::Channel channel, int64_t deadline, size_t* count);

// Reads and counts what comes on channel until it closes (*closed) or deadline passes.
size_t Drain(tramelo::Channel channel, int64_t deadline, bool* closed);

#endif  // CFG_TESTS_SUPPORT_RAW_CHANNEL_H_
