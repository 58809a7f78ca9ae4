// Small pieces of POSIX input and output that the library's own POSIX files share.
#ifndef CFG_PLATFORM_POSIX_IO_H_
#define CFG_PLATFORM_POSIX_IO_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// The last error as a negative number; -EIO when the system set none.
inline int NegErrno() { return errno != 0 ? -errno : -EIO; }

// Writes all size bytes, going on after interruptions; 0, or a negative error number.
inline int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NegErrno();
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

#endif  // CFG_PLATFORM_POSIX_IO_H_
