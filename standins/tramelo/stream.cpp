#include "stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tramelo {
namespace {

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is readable; false on timeout or stop (reported in *result).
bool WaitReadable(int fd, int64_t deadline, int stop_fd, Received* result) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - NowMs();
      if (left <= 0) {
        *result = Received::kTimeout;
        return false;
      }
      wait = static_cast<int>(left);
    }
    int ready = poll(fds, stop_fd >= 0 ? 2 : 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *result = Received::kClosed;
      return false;
    }
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      *result = Received::kStopped;
      return false;
    }
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

// Reads exactly size bytes.
Received ReadExactly(int fd, char* out, size_t size, int64_t deadline, int stop_fd) {
  while (size > 0) {
    Received waited;
    if (!WaitReadable(fd, deadline, stop_fd, &waited)) return waited;
    ssize_t n = recv(fd, out, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Received::kClosed;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return Received::kMessage;
}

}  // namespace

bool SendMessage(int fd, const std::string& message) {
  uint32_t length = static_cast<uint32_t>(message.size());
  unsigned char header[4] = {
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  std::string frame(reinterpret_cast<char*>(header), sizeof header);
  frame += message;
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    // MSG_NOSIGNAL: a peer that went away is an error, not a signal that ends the process.
    ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

Received ReceiveMessage(int fd, size_t max, int timeout_ms, int stop_fd, std::string* message) {
  int64_t deadline = timeout_ms >= 0 ? NowMs() + timeout_ms : -1;
  unsigned char header[4];
  Received got = ReadExactly(fd, reinterpret_cast<char*>(header), sizeof header, deadline, stop_fd);
  if (got != Received::kMessage) return got;
  size_t length = static_cast<size_t>(header[0]) | static_cast<size_t>(header[1]) << 8 |
                  static_cast<size_t>(header[2]) << 16 | static_cast<size_t>(header[3]) << 24;
  if (length > max) return Received::kTooLarge;
  message->resize(length);
  return ReadExactly(fd, message->data(), length, deadline, stop_fd);
}

int ConnectTo(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string SocketPath(const std::string& address) {
  constexpr char kScheme[] = "ipc://";
  if (address.compare(0, sizeof kScheme - 1, kScheme) != 0) return {};
  return address.substr(sizeof kScheme - 1);
}

}  // namespace tramelo
