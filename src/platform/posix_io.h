// Small pieces of POSIX input and output that the library's own POSIX files share.
#ifndef CFG_PLATFORM_POSIX_IO_H_
#define CFG_PLATFORM_POSIX_IO_H_

#include <fcntl.h>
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

// Makes a new entry of a folder reach the disk by flushing the folder; both paths are relative
// to at. A folder that its user may pass through and write to but not read cannot be opened to
// be flushed: the new file or folder is flushed itself then, which on journalling file systems
// takes its entry along. 0, or a negative error number.
inline int SyncNewEntry(int at, const char* folder, const char* entry) {
  int fd = openat(at, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = openat(at, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return NegErrno();
  int result = fsync(fd) != 0 ? NegErrno() : 0;
  close(fd);
  return result;
}

#endif  // CFG_PLATFORM_POSIX_IO_H_
