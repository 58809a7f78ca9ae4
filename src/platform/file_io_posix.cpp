// Document files on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "platform/file_io.h"
#include "platform/posix_io.h"
#include "platform/temp_name.h"

namespace {

// Both separators are accepted in paths; the system knows only "/".
std::string NativePath(const char* path) {
  std::string native(path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file that path names in the end: symbolic links are followed, also a dangling last one.
// *found tells whether anything is there, and *st then holds its status: one look for a path
// that is no link.
std::string ResolveTarget(std::string path, struct stat* st, bool* found) {
  for (int depth = 0; depth < 40; ++depth) {
    if (lstat(path.c_str(), st) != 0) {
      *found = false;
      return path;
    }
    if (!S_ISLNK(st->st_mode)) break;
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    target[n] = '\0';
    path = target[0] == '/' ? std::string(target) : FolderOf(path) + "/" + target;
  }
  *found = !S_ISLNK(st->st_mode) || stat(path.c_str(), st) == 0;
  return path;
}

// The file that path names in the end, looked at from its folder, open at folder, where a name
// that is no link is looked up alone rather than along the whole path; else as ResolveTarget.
std::string ResolveTargetIn(int folder, const std::string& path, struct stat* st, bool* found) {
  size_t slash = path.rfind('/');
  const char* base = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  if (*base != '\0') {
    if (fstatat(folder, base, st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISLNK(st->st_mode)) {
        *found = true;
        return path;
      }
    } else if (errno == ENOENT) {
      *found = false;
      return path;
    }
  }
  return ResolveTarget(path, st, found);
}

// Removes the temporary file name in the folder open at folder when a save that did not finish
// left it: no save holds it locked, and it is still the file of that name (a save takes a slot
// by creating its file and then locking it, and checks before its rename that the file it locked
// still has its name). true when it was removed.
bool RemoveIfLeft(int folder, const char* name) {
  int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held;
  struct stat named;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    removed = unlinkat(folder, name, 0) == 0;
  }
  close(fd);
  return removed;
}

// Whether the user may write the file of status st at path, as faccessat with AT_EACCESS tells,
// without asking where its mode bits already say so. user: the user's id, as the owner of a file
// the user just made tells it.
bool MayWrite(const std::string& path, const struct stat& st, uid_t user) {
  if (st.st_uid == user && (st.st_mode & S_IWUSR) != 0) return true;
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

namespace {

// Takes an exclusive flock of the folder open at fd within timeout_ms. The holder lets go by
// closing the folder, which the watch on it reports (with every other close in it): a waiter
// sleeps until then, not in timed naps.
int WaitForLock(int fd, const std::string& path, int timeout_ms) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK) return NegErrno();
  int watch = -1;
#if defined(__linux__)
  watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0 && inotify_add_watch(watch, path.c_str(), IN_CLOSE) < 0) {
    close(watch);
    watch = -1;
  }
#else
  (void)path;
#endif
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int result = -ETIMEDOUT;
  for (;;) {
    // Tried again after the watch is set: a close before it is not missed.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      result = 0;
      break;
    }
    if (errno != EWOULDBLOCK) {
      result = NegErrno();
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    if (watch >= 0) {
      // The bound on one sleep only covers a close the watch could not see.
      pollfd ready = {watch, POLLIN, 0};
      poll(&ready, 1, static_cast<int>(std::min<long long>(left, 100)));
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    } else {
      timespec nap = {0, 1000 * 1000};
      nanosleep(&nap, nullptr);
    }
  }
  if (watch >= 0) close(watch);
  return result;
}

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.known = true;
  stamp.volume = static_cast<uint64_t>(st.st_dev);
  stamp.file = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

}  // namespace

ReadResult ReadWholeFile(const char* path, MemoryBlock* text, FileStamp* stamp,
                         const FileStamp* unless) {
  if (path == nullptr || path[0] == '\0') return {ReadState::kNoFile, -ENOENT};
  const std::string native = NativePath(path);
  // The file as it was stamped needs no opening; any other is read and stamped from its open
  // descriptor.
  struct stat named;
  if (unless != nullptr && stat(native.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
      *unless == StampOf(named)) {
    return {ReadState::kUnchanged, 0};
  }
  // Not blocking: a pipe or a device at the path must not hang the reader.
  int fd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int error = NegErrno();
    if (error != -ENOENT && error != -ENOTDIR) return {ReadState::kFailed, error};
    struct stat folder;
    bool has_folder = stat(FolderOf(native).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
    return {has_folder ? ReadState::kNoFile : ReadState::kNoFolder, error};
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = NegErrno();
    close(fd);
    return {ReadState::kFailed, error};
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return {ReadState::kFailed, S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL};
  }
  if (unless != nullptr && *unless == StampOf(st)) {
    close(fd);
    return {ReadState::kUnchanged, 0};
  }
  if (stamp != nullptr) *stamp = StampOf(st);
  size_t size = static_cast<size_t>(st.st_size);
  MemoryBlock block(size + 1, kMemoryHuge | kMemoryFill);
  if (block.bytes() == nullptr) {
    close(fd);
    return {ReadState::kFailed, -ENOMEM};
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, block.bytes() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = NegErrno();
      close(fd);
      return {ReadState::kFailed, error};
    }
    if (n == 0) break;  // the file shrank; what it holds now is the text
    got += static_cast<size_t>(n);
  }
  close(fd);
  // The block came zero-filled: the text ends within it.
  *text = std::move(block);
  return {ReadState::kRead, 0};
}

void CreateEmptyFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  int fd = open(NativePath(path).c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

int MakeFolder(const char* path) noexcept {
  if (path == nullptr || path[0] == '\0') return -ENOENT;
  try {
    const std::string native = NativePath(path);
    for (size_t at = 1; at <= native.size(); ++at) {
      if (at != native.size() && native[at] != '/') continue;
      if (native[at - 1] == '/') continue;
      std::string level = native.substr(0, at);
      if (mkdir(level.c_str(), 0777) != 0) {
        if (errno == EEXIST) continue;
        return NegErrno();
      }
      int synced = SyncNewEntry(AT_FDCWD, FolderOf(level).c_str(), level.c_str());
      if (synced != 0) {
        // Made again, and flushed, by the next try.
        rmdir(level.c_str());
        return synced;
      }
    }
    struct stat st;
    if (stat(native.c_str(), &st) != 0) return NegErrno();
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  } catch (...) {
    return -ENOMEM;
  }
}

void DescribeError(int error, char* buffer, size_t size) noexcept {
  if (size == 0) return;
  char own[128];
  // The GNU strerror_r gives its text back, which may not be the buffer.
  const char* text = strerror_r(-error, own, sizeof own);
  if (text == nullptr) text = "unknown error";
  size_t length = strnlen(text, size - 1);
  memcpy(buffer, text, length);
  buffer[length] = '\0';
}

int OutOfMemoryError() noexcept { return -ENOMEM; }

int TimedOutError() noexcept { return -ETIMEDOUT; }

struct FileReplacer::State {
  int fd = -1;
  int folder_fd = -1;      // the target's folder, flushed after the rename
  bool own_folder = true;  // folder_fd is closed here, not a lock's
  int write_error = 0;     // the first failed write since Open
  bool replacing = false;
  struct stat old;   // the file replaced, when replacing
  struct stat made;  // the new file as made
  std::string temp;  // the name in the folder; empty once gone
  std::string base;  // the target's name in the folder
};

FileReplacer::~FileReplacer() {
  if (state_ == nullptr) return;
  // Removed while still held: once closed, its name may be another save's.
  if (!state_->temp.empty()) unlinkat(state_->folder_fd, state_->temp.c_str(), 0);
  if (state_->fd >= 0) close(state_->fd);
  if (state_->folder_fd >= 0 && state_->own_folder) close(state_->folder_fd);
  delete state_;
}

int FileReplacer::Open(const char* path, bool clean, const FileLock* lock) noexcept {
  if (state_ != nullptr) return -EBUSY;
  if (path == nullptr || path[0] == '\0') return -ENOENT;
  try {
    state_ = new State;
    State& s = *state_;
    const std::string native = NativePath(path);
    std::string target;
    int named_error = 0;  // of the open of the path's own folder
    const bool locked = lock != nullptr && lock->handle_ >= 0;
    if (locked && lock->path_ == native) {
      // What the lock saw once taken: nobody who takes it changes the file meanwhile.
      target = lock->target_;
      s.replacing = lock->found_;
      memset(&s.old, 0, sizeof s.old);
      s.old.st_mode = lock->mode_;
      s.old.st_uid = lock->owner_;
      s.old.st_gid = lock->group_;
    } else {
      // The path's own folder first, which is the target's unless the path is a link there.
      int named = open(FolderOf(native).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      named_error = named < 0 ? NegErrno() : 0;
      target = named >= 0 ? ResolveTargetIn(named, native, &s.old, &s.replacing)
                          : ResolveTarget(native, &s.old, &s.replacing);
      if (named >= 0 && FolderOf(target) == FolderOf(native)) {
        s.folder_fd = named;
      } else if (named >= 0) {
        close(named);
      }
    }
    if (s.replacing) {
      if (S_ISDIR(s.old.st_mode)) return -EISDIR;
      if (!S_ISREG(s.old.st_mode)) return -EINVAL;
    }
    // Opened first: a folder that cannot be flushed fails the save before anything changes.
    const std::string folder = FolderOf(target);
    if (locked && lock->folder_ == folder) {
      if (s.folder_fd >= 0) close(s.folder_fd);
      s.folder_fd = static_cast<int>(lock->handle_);
      s.own_folder = false;
    } else if (s.folder_fd < 0) {
      if (named_error != 0 && folder == FolderOf(native)) return named_error;
      s.folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (s.folder_fd < 0) return NegErrno();
    }
    s.base = target.substr(target.rfind('/') + 1);
    if (clean) {
      for (unsigned slot = 0; slot < kTempSlots; ++slot) {
        RemoveIfLeft(s.folder_fd, TempName(s.base, slot).c_str());
      }
    }
    // Created with the old file's mode, so that it never lets more users in than that; the
    // process's umask may take bits away, which Commit gives back.
    const mode_t mode = s.replacing ? s.old.st_mode & 07777 : 0666;
    // A slot whose file another save holds is taken; one left behind is taken over. Saves of
    // one target beyond the slots wait for one, a few seconds at most.
    for (int round = 0; round < 2000; ++round) {
      for (unsigned slot = 0; slot < kTempSlots; ++slot) {
        std::string name = TempName(s.base, slot);
        constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = openat(s.folder_fd, name.c_str(), kCreate, mode);
        int error = fd < 0 ? NegErrno() : 0;
        if (error == -EEXIST && RemoveIfLeft(s.folder_fd, name.c_str())) {
          fd = openat(s.folder_fd, name.c_str(), kCreate, mode);
          error = fd < 0 ? NegErrno() : 0;
        }
        if (error == -EEXIST) continue;  // another save's: the next slot
        if (error != 0) return error;
        // Locked at once. A save that found it unlocked before that took it for left behind
        // and may have removed it: then its name is no longer this file's, and the next slot
        // is tried. Once locked, no save removes it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
          close(fd);
          continue;
        }
        if (fstat(fd, &s.made) != 0) {
          int failed = NegErrno();
          close(fd);
          return failed;
        }
        if (s.made.st_nlink == 0) {
          close(fd);
          continue;
        }
        // Written through a new file, a file its owner made read-only would still change. The
        // new file's owner is the user, which spares asking the system who that is.
        if (s.replacing && !MayWrite(target, s.old, s.made.st_uid)) {
          int refused = NegErrno();
          unlinkat(s.folder_fd, name.c_str(), 0);
          close(fd);
          return refused;
        }
        s.fd = fd;
        s.temp = std::move(name);
        return 0;
      }
      timespec nap = {0, 2 * 1000 * 1000};
      nanosleep(&nap, nullptr);
    }
    return -EEXIST;
  } catch (...) {
    return -ENOMEM;
  }
}

int FileReplacer::Write(const void* data, size_t size) noexcept {
  if (state_ == nullptr || state_->fd < 0) return -EBADF;
  int result = WriteAll(state_->fd, static_cast<const char*>(data), size);
  if (result != 0 && state_->write_error == 0) state_->write_error = result;
  return result;
}

namespace {

// Gives the new file open at fd, of status now, the owner, group and mode of the file it
// replaces, where they differ: the owner where the user may give it, else the group where the
// user belongs to it. 0, or a negative error number.
int TakeAttributes(int fd, const struct stat& now, const struct stat& old) {
  bool owner_changed = false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    owner_changed = true;
    if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM) {
      return NegErrno();
    }
  }
  // After the owner: a change of owner may clear the set-user and set-group bits, as may a
  // write after now was taken.
  if ((owner_changed || (now.st_mode & 07777) != (old.st_mode & 07777) ||
       (old.st_mode & 06000) != 0) &&
      fchmod(fd, old.st_mode & 07777) != 0) {
    return NegErrno();
  }
  return 0;
}

}  // namespace

int FileReplacer::Commit(FileStamp* stamp) noexcept {
  if (state_ == nullptr || state_->fd < 0 || state_->temp.empty()) return -EBADF;
  State& s = *state_;
  int result = s.write_error;
  // Asked for a stamp (a document's own file): the stamp of the file as written, and a last look
  // whether its name is still this file's. Nothing of ours removes a locked one, but others may:
  // the name is then left to whoever has it now.
  struct stat st;
  bool named = true;
  if (result == 0 && stamp != nullptr) {
    if (fstat(s.fd, &st) != 0) result = NegErrno();
    named = result != 0 || st.st_nlink != 0;
    if (result == 0 && !named) result = -ENOENT;
  }
  if (result == 0 && s.replacing) result = TakeAttributes(s.fd, s.made, s.old);
  if (result == 0 && fsync(s.fd) != 0) result = NegErrno();
  if (result != 0 && named) unlinkat(s.folder_fd, s.temp.c_str(), 0);
  if (result == 0 && renameat(s.folder_fd, s.temp.c_str(), s.folder_fd, s.base.c_str()) != 0) {
    result = NegErrno();
    unlinkat(s.folder_fd, s.temp.c_str(), 0);
  }
  s.temp.clear();
  // Closed only now: locked through the rename, so that no save takes it for left behind
  // meanwhile. The fsync has reported the writes; a failure the close still reports fails the
  // save all the same, though the new file is in place.
  if (close(s.fd) != 0 && result == 0) result = NegErrno();
  s.fd = -1;
  // The new file is in place but its name may not survive a power loss: not a saved file.
  if (result == 0 && fsync(s.folder_fd) != 0) result = NegErrno();
  if (result == 0 && stamp != nullptr) *stamp = StampOf(st);
  return result;
}

FileLock::~FileLock() {
  // Closing lets go of the lock, and tells the waiters' watches so.
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

int FileLock::Lock(const char* path, int timeout_ms) noexcept {
  if (handle_ >= 0) return -EBUSY;
  if (path == nullptr || path[0] == '\0') return -ENOENT;
  try {
    const std::string native = NativePath(path);
    // The lock of the folder of the file that path names in the end, which is looked at once
    // the lock is held, when no save changes it: a path that is no link is looked at once.
    std::string target = native;
    for (int tries = 0; tries < 8; ++tries) {
      const std::string folder = FolderOf(target);
      int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return NegErrno();
      int locked = WaitForLock(fd, folder, timeout_ms);
      if (locked != 0) {
        close(fd);
        return locked;
      }
      struct stat st;
      bool found;
      target = target == native ? ResolveTargetIn(fd, native, &st, &found)
                                : ResolveTarget(native, &st, &found);
      if (FolderOf(target) != folder) {
        // A link to another folder: its lock instead.
        close(fd);
        continue;
      }
      handle_ = fd;
      folder_ = folder;
      path_ = native;
      target_ = target;
      found_ = found;
      mode_ = found ? st.st_mode : 0;
      owner_ = found ? st.st_uid : 0;
      group_ = found ? st.st_gid : 0;
      stamp_ = found && S_ISREG(st.st_mode) ? StampOf(st) : FileStamp();
      return 0;
    }
    return -ELOOP;
  } catch (...) {
    return -ENOMEM;
  }
}
