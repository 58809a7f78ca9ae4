// Messages over a connected Unix-domain stream socket: each is a 4-byte little-endian length and
// that many bytes.
#ifndef TRAMELO_STREAM_H_
#define TRAMELO_STREAM_H_

#include <cstddef>
#include <string>

namespace tramelo {

enum class Received { kMessage, kClosed, kTooLarge, kTimeout, kStopped };

// Sends one message; false when the connection broke.
bool SendMessage(int fd, const std::string& message);

// Receives one message of at most max bytes. Waits at most timeout_ms (negative: no limit), and
// gives up with kStopped as soon as stop_fd (when not negative) becomes readable.
Received ReceiveMessage(int fd, size_t max, int timeout_ms, int stop_fd, std::string* message);

// A socket connected to the Unix-domain socket at path; -1 when none answers there.
int ConnectTo(const std::string& path);

// The path of an address "ipc://<path>".
std::string SocketPath(const std::string& address);

}  // namespace tramelo

#endif  // TRAMELO_STREAM_H_
