// Managed files on POSIX systems: the log folder is opened from its parent's descriptor and each
// component below it from the descriptor of the one before it, never following a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/file_io.h"
#include "platform/managed_file.h"
#include "platform/posix_io.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

#if defined(O_PATH)
// Enough to walk through and to make folders in; needs no read permission.
constexpr int kFolderAccess = O_PATH;
#else
constexpr int kFolderAccess = O_RDONLY;
#endif
constexpr int kFolderFlags = kFolderAccess | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The error number for something found where a file or folder of a managed file was expected.
int RefusedKind(mode_t mode) {
  if (S_ISLNK(mode)) return -ELOOP;
  if (S_ISDIR(mode)) return -EISDIR;
  return -EINVAL;
}

// Closes a descriptor at the end of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The folder component of that name below the folder at parent, made when it is missing; a
// descriptor, or a negative error number. A folder made is flushed into its parent, or removed
// again when it cannot be, so that the next open makes it anew.
int OpenFolderBelow(int parent, const char* component) {
  int fd = openat(parent, component, kFolderFlags);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parent, component, 0777) == 0) {
      int synced = SyncNewEntry(parent, ".", component);
      if (synced != 0) {
        unlinkat(parent, component, AT_REMOVEDIR);
        return synced;
      }
    } else if (errno != EEXIST) {
      return NegErrno();
    }
    fd = openat(parent, component, kFolderFlags);
  }
  if (fd < 0) return NegErrno();
  // O_DIRECTORY already refuses what is no folder; checked again where O_PATH may not.
  struct stat st;
  int error = fstat(fd, &st) != 0 ? NegErrno() : S_ISDIR(st.st_mode) ? 0 : RefusedKind(st.st_mode);
  if (error != 0) {
    close(fd);
    return error;
  }
  return fd;
}

// Whether this process may make names in a folder whose status is st.
bool MayWrite(const struct stat& st) {
  const uid_t self = geteuid();
  if (self == 0) return true;
  if (st.st_uid == self) return (st.st_mode & S_IWUSR) != 0;
  bool member = st.st_gid == getegid();
  gid_t groups[256];
  int count = getgroups(256, groups);
  for (int i = 0; !member && i < count; ++i) member = groups[i] == st.st_gid;
  return (st.st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
}

// Whether a user other than this process's (and root) may change the names in a folder: then
// the folder's entries may be renamed or planted by that user, the sticky /tmp too when they
// are missing.
bool OthersMayChange(const struct stat& st) {
  return (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The log folder at path, opened from its parent's descriptor and made when it is missing; a
// descriptor, or a negative error number. The folder itself may be a link, as the user set it,
// unless its parent is one that others may change: there a link or a folder of another user at
// its name was put there by that user, and a folder of root's is used only by root or when
// this process may write into it anyway. A folder made there is ours alone.
int OpenLogFolder(char* path) {
  size_t end = strlen(path);
  while (end > 1 && path[end - 1] == '/') path[--end] = '\0';
  char* slash = strrchr(path, '/');
  const char* base = slash == nullptr ? path : slash + 1;
  // "/" has no parent, and for "." or ".." the parent is not the folder above.
  if (slash == path + end - 1 || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
    int fd = open(path, kFolderFlags & ~O_NOFOLLOW);
    return fd < 0 ? NegErrno() : fd;
  }
  Descriptor parent(-1);
  if (slash == nullptr) {
    parent.reset(open(".", kFolderFlags & ~O_NOFOLLOW));
  } else {
    *slash = '\0';
    const char* above = slash == path ? "/" : path;
    parent.reset(open(above, kFolderFlags & ~O_NOFOLLOW));
    // A log folder whose parents are gone is made again with them.
    if (parent.get() < 0 && errno == ENOENT && MakeFolder(above) == 0) {
      parent.reset(open(above, kFolderFlags & ~O_NOFOLLOW));
    }
    *slash = '/';
  }
  struct stat st;
  if (parent.get() < 0 || fstat(parent.get(), &st) != 0) return NegErrno();
  const bool shared = OthersMayChange(st);
  const int flags = shared ? kFolderFlags : kFolderFlags & ~O_NOFOLLOW;
  int fd = openat(parent.get(), base, flags);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parent.get(), base, shared ? 0700 : 0777) == 0) {
      int synced = SyncNewEntry(parent.get(), ".", base);
      if (synced != 0) {
        unlinkat(parent.get(), base, AT_REMOVEDIR);
        return synced;
      }
    } else if (errno != EEXIST) {
      return NegErrno();
    }
    fd = openat(parent.get(), base, flags);
  }
  if (fd < 0) return NegErrno();
  Descriptor folder(fd);
  if (fstat(fd, &st) != 0) return NegErrno();
  if (!S_ISDIR(st.st_mode)) return RefusedKind(st.st_mode);
  if (shared && st.st_uid != geteuid() && !(st.st_uid == 0 && MayWrite(st))) return -EPERM;
  return folder.release();
}

// Both separators are accepted in the destination; the system knows only "/".
bool NativeCopy(const char* path, char (&native)[PATH_MAX]) {
  size_t length = strnlen(path, sizeof native);
  if (length == sizeof native) return false;
  for (size_t i = 0; i <= length; ++i) native[i] = path[i] == '\\' ? '/' : path[i];
  return true;
}

}  // namespace

int ManagedFile::Open(const char* folder, const char* name) noexcept {
  Close();
  if (folder == nullptr || folder[0] == '\0' || name == nullptr) return -ENOENT;
  // A name that ends in a separator names no file, and no folder is made for it.
  const char* end = name + strlen(name);
  if (end == name || IsSeparator(end[-1])) return -EISDIR;
  char native[PATH_MAX];
  if (!NativeCopy(folder, native)) return -ENAMETOOLONG;
  // A log folder removed since it was set is made again, as its sub-folders are.
  Descriptor at(OpenLogFolder(native));
  if (at.get() < 0) return at.get();

  // The components, separators doubled or not.
  char component[NAME_MAX + 1];
  for (const char* p = name;;) {
    while (IsSeparator(*p)) ++p;
    const char* stop = p;
    while (*stop != '\0' && !IsSeparator(*stop)) ++stop;
    size_t length = static_cast<size_t>(stop - p);
    if (length > NAME_MAX) return -ENAMETOOLONG;
    memcpy(component, p, length);
    component[length] = '\0';
    if (strcmp(component, ".") == 0 || strcmp(component, "..") == 0) return -EINVAL;
    if (*stop == '\0') break;
    int next = OpenFolderBelow(at.get(), component);
    if (next < 0) return next;
    at.reset(next);
    p = stop;
  }

  // Looked at first, so that a pipe or a device is not even opened; checked again on the open
  // file, which may have been swapped in between.
  struct stat st;
  if (fstatat(at.get(), component, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return RefusedKind(st.st_mode);
  }
  constexpr int kFileFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Made exclusively, to know whether its name is new and has to be flushed into the folder.
  bool made = true;
  Descriptor file(openat(at.get(), component, kFileFlags | O_CREAT | O_EXCL, 0666));
  if (file.get() < 0 && errno == EEXIST) {
    made = false;
    file.reset(openat(at.get(), component, kFileFlags));
  }
  if (file.get() < 0) return NegErrno();
  if (fstat(file.get(), &st) != 0) return NegErrno();
  if (!S_ISREG(st.st_mode)) return RefusedKind(st.st_mode);
  // A file of another user at the name is that user's to change and read at any time.
  if (!made && st.st_uid != geteuid()) return -EPERM;
  if (made) {
    int synced = SyncNewEntry(at.get(), ".", component);
    if (synced != 0) {
      // Made anew, and flushed, by the next open.
      unlinkat(at.get(), component, 0);
      return synced;
    }
  }
  int flags = fcntl(file.get(), F_GETFL);
  if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return NegErrno();
  if (lseek(file.get(), 0, SEEK_END) < 0) return NegErrno();
  handle_ = file.release();
  return 0;
}

int ManagedFile::Close() noexcept {
  if (handle_ == kClosed) return 0;
  int result = close(static_cast<int>(handle_)) != 0 ? NegErrno() : 0;
  handle_ = kClosed;
  return result;
}

int64_t ManagedFile::Size() noexcept {
  if (handle_ == kClosed) return -EBADF;
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) return NegErrno();
  return st.st_size;
}

int64_t ManagedFile::Position() noexcept {
  if (handle_ == kClosed) return -EBADF;
  off_t at = lseek(static_cast<int>(handle_), 0, SEEK_CUR);
  return at < 0 ? NegErrno() : at;
}

int ManagedFile::SetPosition(int64_t offset) noexcept {
  if (handle_ == kClosed) return -EBADF;
  if (offset < 0) return -EINVAL;
  return lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0 ? NegErrno()
                                                                                    : 0;
}

int ManagedFile::SeekToEnd() noexcept {
  if (handle_ == kClosed) return -EBADF;
  return lseek(static_cast<int>(handle_), 0, SEEK_END) < 0 ? NegErrno() : 0;
}

int ManagedFile::Read(void* buffer, int count) noexcept {
  if (handle_ == kClosed) return -EBADF;
  char* out = static_cast<char*>(buffer);
  int total = 0;
  while (total < count) {
    ssize_t n = read(static_cast<int>(handle_), out + total, static_cast<size_t>(count - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return total > 0 ? total : NegErrno();
    }
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

int ManagedFile::Write(const void* data, size_t size) noexcept {
  if (handle_ == kClosed) return -EBADF;
  return WriteAll(static_cast<int>(handle_), static_cast<const char*>(data), size);
}

int ManagedFile::Flush() noexcept {
  if (handle_ == kClosed) return -EBADF;
  return fdatasync(static_cast<int>(handle_)) != 0 ? NegErrno() : 0;
}

int ManagedFile::CopyTo(const char* destination) noexcept {
  if (handle_ == kClosed) return -EBADF;
  if (destination == nullptr || destination[0] == '\0') return -ENOENT;
  char native[PATH_MAX];
  if (!NativeCopy(destination, native)) return -ENAMETOOLONG;
  const int in = static_cast<int>(handle_);
  // A new file put in place of the open one would take the writes after it away from its name.
  struct stat source;
  struct stat target;
  if (fstat(in, &source) != 0) return NegErrno();
  if (stat(native, &target) == 0 && source.st_dev == target.st_dev &&
      source.st_ino == target.st_ino) {
    return 0;
  }
  FileReplacer out;
  // A copy is made seldom: it looks for what earlier copies left each time.
  int result = out.Open(native, true);
  char block[65536];
  for (off_t offset = 0; result == 0;) {
    ssize_t n = pread(in, block, sizeof block, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = NegErrno();
      break;
    }
    if (n == 0) break;
    result = out.Write(block, static_cast<size_t>(n));
    offset += n;
  }
  return result != 0 ? result : out.Commit();
}
