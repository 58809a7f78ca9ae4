#include "support/raw_channel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>

bool SendRaw(tramelo::Channel channel, const std::string& bytes) {
#if defined(_WIN32)
  OVERLAPPED operation = {};
  operation.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD sent = 0;
  bool ok =
      WriteFile(channel, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &operation) ||
      GetLastError() == ERROR_IO_PENDING;
  ok = ok && GetOverlappedResult(channel, &operation, &sent, TRUE);
  CloseHandle(operation.hEvent);
  return ok && sent == bytes.size();
#else
  // A peer that went away is a false, not a signal that ends the test.
  return send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
#endif
}

Got ReadSome(tramelo::Channel channel, int64_t deadline, size_t* count) {
  static thread_local std::string block(64 * 1024, '\0');
  *count = 0;
  // A passed deadline becomes 0, so data already waiting is still read: deadline 1000 at time 1200
  // gives 0, not -200, which poll would take as no limit.
  int64_t left = std::max<int64_t>(0, deadline - tramelo::NowMs());
#if defined(_WIN32)
  OVERLAPPED operation = {};
  operation.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ReadFile(channel, block.data(), static_cast<DWORD>(block.size()), nullptr, &operation) &&
      GetLastError() != ERROR_IO_PENDING) {
    CloseHandle(operation.hEvent);
    return Got::kClosed;
  }
  bool late = WaitForSingleObject(operation.hEvent, static_cast<DWORD>(left)) == WAIT_TIMEOUT;
  if (late) CancelIoEx(channel, &operation);
  DWORD got = 0;
  // Cancelling is only a request. This waits until the operation has really ended, because it
  // still uses the local OVERLAPPED and block.
  bool ok = GetOverlappedResult(channel, &operation, &got, TRUE);
  DWORD error = GetLastError();
  CloseHandle(operation.hEvent);
  *count = got;
  // Bytes that beat the cancellation count, so they are checked before the error.
  if (got > 0) return Got::kBytes;
  return ok || error == ERROR_OPERATION_ABORTED ? Got::kNothing : Got::kClosed;
#else
  pollfd ready = {channel, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(left)) != 1) return Got::kNothing;
  ssize_t n = recv(channel, block.data(), block.size(), 0);
  if (n <= 0) return Got::kClosed;
  *count = static_cast<size_t>(n);
  return Got::kBytes;
#endif
}

size_t Drain(tramelo::Channel channel, int64_t deadline, bool* closed) {
  size_t total = 0;
  *closed = false;
  for (;;) {
    size_t count = 0;
    switch (ReadSome(channel, deadline, &count)) {
      case Got::kBytes:
        total += count;
        break;
      case Got::kClosed:
        *closed = true;
        return total;
      // Bytes counted before the deadline are still returned, with closed left false.
      case Got::kNothing:
        return total;
    }
  }
}
