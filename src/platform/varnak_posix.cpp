// The system utility layer on POSIX systems.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/varnak.h"

namespace {

// Both separators are accepted in paths; the system knows only "/".
std::string NativePath(const char* path) {
  // The path must not be null, so callers test it first. "conf\app.cfg" becomes "conf/app.cfg".
  std::string native(path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

// Must be called before another system call can change errno. The fallback keeps a failure from
// coming out as 0, which callers read as success.
int NegErrno() { return errno ? -errno : -EIO; }

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so a caller can append "/" and a name to
// whatever comes back.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file that path names in the end: symbolic links are followed, also a dangling last one.
std::string ResolveLinks(std::string path) {
  // The bound ends a circle of links, which would otherwise be followed forever.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    // A path that does not exist stops the walk as well, which is how the target of a dangling
    // link is returned.
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    target[n] = '\0';
    if (target[0] == '/') {
      path = target;
    } else {
      // A relative target counts from the folder of the link, not from the current one:
      // "/etc/app.cfg" pointing to "../data/app.cfg" becomes "/etc/../data/app.cfg".
      path = FolderOf(path) + "/" + target;
    }
  }
  return path;
}

// write may take only part of the data. If 4 of 10 bytes went out, the loop goes on with the other
// 6 from where it stopped.
int WriteAll(int fd, const char* data, size_t size) {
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

// Goes on after short reads, so a result below count means the end of the file or an error. An
// error is returned as such only when nothing was read before it; otherwise the bytes already in
// the buffer are reported.
int ReadAll(int fd, void* buffer, int count) {
  if (count <= 0) return 0;
  char* out = static_cast<char*>(buffer);
  int total = 0;
  while (total < count) {
    ssize_t n = read(fd, out + total, static_cast<size_t>(count - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return total > 0 ? total : NegErrno();
    }
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

// A rename is a change to the folder, so the folder itself has to be synced for the new name to
// survive a power loss. Failure is ignored because the new file is already in place by then.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Removes what replacing saves of processes that ended mid-save left beside a file: temporary
// files ".<base>.<pid>.<n>.tmp" whose process is gone. Each kill during a save would leave one.
void RemoveStaleTemps(const std::string& folder, const std::string& base) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = "." + base + ".";
  constexpr std::string_view kSuffix = ".tmp";
  while (const dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    // The name must be longer than prefix and suffix together, which keeps the length computed for
    // rest above zero. With base "app.cfg", ".app.cfg.1234.7.tmp" leaves "1234.7".
    if (name.size() <= prefix.size() + kSuffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - kSuffix.size()) != kSuffix) {
      continue;
    }
    std::string_view rest =
        name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    size_t dot = rest.find('.');
    // Both parts must be plain digits, so a file that merely looks similar is kept. Nine digits at
    // most for the process number keep stol and the cast to pid_t from overflowing.
    if (dot == 0 || dot == std::string_view::npos || dot > 9 || dot + 1 == rest.size() ||
        rest.find_first_not_of("0123456789", dot + 1) != std::string_view::npos ||
        rest.substr(0, dot).find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dot))));
    // Signal 0 sends nothing and only tests for the process. ESRCH alone proves that it is gone;
    // EPERM means that it lives under another user. Files of this process are kept because another
    // object may be in the middle of a save, and 0 would address a process group instead of one
    // process.
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

// Has two ways of working. Open edits the named file directly. OpenReplace writes to a temporary
// file that takes the name only at Commit, and a temp_ that is not empty marks this state. Both
// use the same descriptor and the same read and write methods.
class PosixFiles final : public IFiles {
 public:
  // Destroying the object without Commit drops an unfinished replacement and leaves the target as
  // it was.
  ~PosixFiles() override { Close(); }

  int Open(const char* path, int /*mode*/) override {
    Close();
    if (path == nullptr || path[0] == '\0') return -ENOENT;
    fd_ = open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd_ < 0 ? NegErrno() : 0;
  }

  // Also serves as the reset at the start of both open methods, so it must work when nothing is
  // open. A temp_ still set here means that Commit did not run, and the temporary file is removed.
  int Close() override {
    int result = 0;
    if (fd_ >= 0) {
      if (close(fd_) != 0) result = NegErrno();
      fd_ = -1;
    }
    if (!temp_.empty()) {
      unlink(temp_.c_str());
      temp_.clear();
    }
    write_error_ = 0;
    return result;
  }

  void Clear() override {
    if (fd_ < 0) return;
    if (ftruncate(fd_, 0) != 0) Fail(NegErrno());
    // ftruncate leaves the position alone. Without this seek the next write would land at the old
    // offset, behind a gap of zero bytes.
    lseek(fd_, 0, SEEK_SET);
  }

  // The size, or a negative error number: an unknown size is not an empty file.
  int64_t GetSize() override {
    if (fd_ < 0) return -EBADF;
    struct stat st;
    if (fstat(fd_, &st) != 0) return NegErrno();
    return st.st_size;
  }

  void Seek(int64_t offset, int origin) override {
    if (fd_ < 0) return;
    // An origin other than 1 or 2 counts from the start.
    int whence = origin == 2 ? SEEK_END : origin == 1 ? SEEK_CUR : SEEK_SET;
    lseek(fd_, static_cast<off_t>(offset), whence);
  }

  int SetPos(int64_t position) override {
    if (fd_ < 0) return -EBADF;
    if (position < 0) return -EINVAL;
    return lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0 ? NegErrno() : 0;
  }

  int Flush() override {
    if (fd_ < 0) return -EBADF;
    // fdatasync may leave out metadata that reading the data back does not need, such as the
    // modification time.
    return fdatasync(fd_) != 0 ? NegErrno() : 0;
  }

  int ReadData(void* buffer, int count) override {
    if (fd_ < 0) return -EBADF;
    return ReadAll(fd_, buffer, count);
  }

  int WriteString(const char* text) override { return Write(text, strlen(text)); }

  // A failure is returned and also remembered, so a caller may skip the result of single writes
  // and still learn of it from Commit.
  int Write(const void* data, size_t size) override {
    if (fd_ < 0) return Fail(-EBADF);
    int result = WriteAll(fd_, static_cast<const char*>(data), size);
    return result != 0 ? Fail(result) : 0;
  }

  int ReadBlock(void* buffer, int count) override { return ReadData(buffer, count); }

  int OpenReplace(const char* path) override {
    Close();
    if (path == nullptr || path[0] == '\0') return -ENOENT;
    // The links are resolved first because rename would otherwise replace the link itself rather
    // than the file behind it.
    target_ = ResolveLinks(NativePath(path));
    std::string folder = FolderOf(target_);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
    std::string base = target_.substr(target_.rfind('/') + 1);
    RemoveStaleTemps(folder, base);
    // Shared by all objects of the process, so two threads saving the same file get different
    // temporary names. The process number in the name separates processes.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The temporary file lies in the folder of the target because rename works only within one
      // file system.
      std::string temp = folder + "/." + base + "." + std::to_string(getpid()) + "." +
                         std::to_string(counter.fetch_add(1)) + ".tmp";
      // O_EXCL makes an existing file an error instead of opening it; the loop then tries the next
      // number.
      fd_ = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        temp_ = temp;
        break;
      }
      if (errno != EEXIST) return NegErrno();
    }
    if (fd_ < 0) return -EEXIST;
    struct stat st;
    // The replacement takes over the permissions of the old file. Otherwise a save would reset
    // them to the defaults of a new file.
    if (stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      fchmod(fd_, st.st_mode & 07777);
    }
    return 0;
  }

  // Needs a successful OpenReplace; after a plain Open temp_ is empty and the call is refused.
  // Whatever the result, the object is closed afterwards, and on failure the old file is still
  // there untouched.
  int Commit() override {
    if (fd_ < 0 || temp_.empty()) return -EBADF;
    int result = write_error_;
    // The data must be on disk before the rename. In the other order a crash could leave the name
    // pointing to an empty or partial file.
    if (result == 0 && fsync(fd_) != 0) result = NegErrno();
    if (close(fd_) != 0 && result == 0) result = NegErrno();
    fd_ = -1;
    if (result == 0 && rename(temp_.c_str(), target_.c_str()) != 0) result = NegErrno();
    if (result != 0) {
      unlink(temp_.c_str());
    } else {
      SyncFolder(FolderOf(target_));
    }
    temp_.clear();
    write_error_ = 0;
    return result;
  }

 private:
  // Keeps the first error, since later ones are often just its consequences, and hands back the
  // current one so that callers can return it directly.
  int Fail(int error) {
    if (write_error_ == 0) write_error_ = error;
    return error;
  }

  int fd_ = -1;
  int write_error_ = 0;  // the first failed write since the open
  std::string temp_;     // set while a replacement is being written
  std::string target_;
};

}  // namespace

// Throws std::bad_alloc when memory runs out, so the caller has to catch it before it reaches the
// C interface.
IFiles* NewPlatformFiles() { return new PosixFiles; }

extern "C" {

// The lock is a read-write lock: the critical section calls take it exclusively, the shared
// section calls let several readers in together.
sys_lock_t sys_InitializeCriticalSection(void) noexcept {
  pthread_rwlock_t* lock = nullptr;
  try {
    lock = new pthread_rwlock_t;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
#if defined(__GLIBC__)
  // Readers that keep coming must not starve a writer.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  pthread_rwlock_init(lock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  return lock;
}

void sys_EnterCriticalSection(sys_lock_t lock) noexcept {
  pthread_rwlock_wrlock(static_cast<pthread_rwlock_t*>(lock));
}

void sys_LeaveCriticalSection(sys_lock_t lock) noexcept {
  pthread_rwlock_unlock(static_cast<pthread_rwlock_t*>(lock));
}

void sys_DeleteCriticalSection(sys_lock_t lock) noexcept {
  auto* rwlock = static_cast<pthread_rwlock_t*>(lock);
  pthread_rwlock_destroy(rwlock);
  delete rwlock;
}

// With writers preferred, a thread that already holds the lock shared must not take it again: a
// writer waiting in between would block both for good.
void sys_EnterSharedSection(sys_lock_t lock) noexcept {
  pthread_rwlock_rdlock(static_cast<pthread_rwlock_t*>(lock));
}

void sys_LeaveSharedSection(sys_lock_t lock) noexcept {
  pthread_rwlock_unlock(static_cast<pthread_rwlock_t*>(lock));
}

sys_module_t sys_LoadLibrary(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return kInvalidModule;
  try {
    std::string file = NativePath(name);
    size_t length = file.size();
    // "plugins\Foo.dll" has become "plugins/Foo.dll" here and ends as "plugins/libFoo.so". The
    // ending is compared without regard to case, and a name without it is passed on unchanged.
    if (length > 4 && strcasecmp(file.c_str() + length - 4, ".dll") == 0) {
      size_t slash = file.rfind('/');
      size_t stem_at = slash == std::string::npos ? 0 : slash + 1;
      file = file.substr(0, stem_at) + "lib" + file.substr(stem_at, length - 4 - stem_at) + ".so";
    }
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && file.find('/') == std::string::npos) {
      // The normal search uses the run path of whoever calls dlopen; where an interposer (a
      // sanitizer's runtime) is that caller, the libraries beside this one are tried by hand.
      Dl_info self;
      if (dladdr(reinterpret_cast<void*>(&sys_LoadLibrary), &self) != 0 &&
          self.dli_fname != nullptr) {
        std::string beside = FolderOf(self.dli_fname) + "/" + file;
        handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
      }
    }
    return handle == nullptr ? kInvalidModule : reinterpret_cast<sys_module_t>(handle);
  } catch (const std::bad_alloc&) {
    return kInvalidModule;
  }
}

void* sys_GetProcAddress(sys_module_t module, const char* name) noexcept {
  if (module == kInvalidModule || name == nullptr) return nullptr;
  return dlsym(reinterpret_cast<void*>(module), name);
}

void sys_FreeLibrary(sys_module_t module) noexcept {
  if (module != kInvalidModule) dlclose(reinterpret_cast<void*>(module));
}

int sys_GetCurrentPath(char* buffer) noexcept {
  if (getcwd(buffer, kPathSize) == nullptr) {
    int error = NegErrno();
    buffer[0] = '\0';
    return error;
  }
  // For the root folder this leaves the empty string, so appending "/name" still gives a correct
  // path.
  size_t length = strlen(buffer);
  while (length > 0 && buffer[length - 1] == '/') buffer[--length] = '\0';
  return 0;
}

const char* get_root_path(int /*reserved*/) noexcept {
  try {
    // Worked out once, on the first call, and safe against several threads calling at the same
    // time. The returned pointer stays valid because the string is static.
    static const std::string root = [] {
      char path[PATH_MAX];
      ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
      if (n <= 0) {
        if (getcwd(path, sizeof path) == nullptr) return std::string(".");
        return std::string(path);
      }
      path[n] = '\0';
      std::string folder = FolderOf(path);
      // An executable directly under "/" gives the empty string, in keeping with the rule of no
      // trailing separator.
      return folder == "/" ? std::string() : folder;
    }();
    return root.c_str();
  } catch (const std::bad_alloc&) {
    return ".";  // tried again on the next call
  }
}

int create_path(const char* folder) noexcept {
  if (folder == nullptr || folder[0] == '\0') return -ENOENT;
  try {
    std::string path = NativePath(folder);
    struct stat st;
    // Makes each leading part in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the
    // root, which would give an empty prefix.
    for (size_t at = 1; at <= path.size(); ++at) {
      if (at != path.size() && path[at] != '/') continue;
      std::string prefix = path.substr(0, at);
      if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return NegErrno();
    }
    if (stat(path.c_str(), &st) != 0) return NegErrno();
    // EEXIST was accepted above and is also what a plain file of that name gives, so the kind is
    // checked here.
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int is_file_exist(const char* path) noexcept {
  if (path == nullptr || path[0] == '\0') return 0;
  struct stat st;
  try {
    return stat(NativePath(path).c_str(), &st) == 0 ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int copy_file(const char* source, const char* destination, int /*reserved*/) noexcept {
  if (source == nullptr || destination == nullptr) return -EINVAL;
  // Both paths are made before anything is opened.
  std::string from;
  std::string to;
  try {
    from = NativePath(source);
    to = NativePath(destination);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return NegErrno();
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int error = NegErrno();
    close(in);
    return error;
  }
  int result = 0;
  char block[65536];
  for (;;) {
    int n = ReadAll(in, block, static_cast<int>(sizeof block));
    if (n < 0) {
      result = n;
      break;
    }
    if (n == 0) break;
    result = WriteAll(out, block, static_cast<size_t>(n));
    if (result != 0) break;
  }
  close(in);
  // Some file systems report a failed write only on close, so its result counts unless an earlier
  // error is already known.
  if (close(out) != 0 && result == 0) result = NegErrno();
  return result;
}

namespace {
constexpr size_t kHugePage = 2 * 1024 * 1024;
// Smaller blocks come from the heap.
constexpr size_t kLarge = kHugePage;

size_t RoundUp(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

// Backs the pages of [memory, memory + size) in one go rather than one fault at a time.
void Populate(void* memory, size_t size) {
#if defined(MADV_POPULATE_WRITE)
  madvise(memory, size, MADV_POPULATE_WRITE);  // older systems refuse it: faults as usual
#else
  (void)memory;
  (void)size;
#endif
}
}  // namespace

// Memory comes back zeroed on each path. The size alone decides between heap and mapping, so
// sys_FreeMemory must be given the same size as was asked for here.
void* sys_AllocateMemory(size_t size, int flags) noexcept {
  if (size < kLarge) return calloc(size, 1);
  // Mapped in whole huge pages either way, so that freeing needs only the size.
  size_t rounded = RoundUp(size, kHugePage);
  if ((flags & SYS_MEMORY_HUGE) == 0) {
    void* mapped =
        mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    if ((flags & SYS_MEMORY_FILL) != 0) Populate(mapped, size);
    return mapped;
  }
  // Aligned to a huge page: map one more than needed and keep the aligned part.
  void* mapped = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  // With start at 5 MiB and rounded at 4 MiB, the mapping covers 5 to 11 MiB. The block becomes 6
  // to 10, and the 1 MiB before it and the 1 MiB after it are unmapped.
  uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) munmap(mapped, aligned - start);
  size_t tail = start + rounded + kHugePage - (aligned + rounded);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + rounded), tail);
  void* memory = reinterpret_cast<void*>(aligned);
  // Only the huge pages that the block fills: a partly used one would hold memory for nothing.
  if (size >= kHugePage) madvise(memory, size / kHugePage * kHugePage, MADV_HUGEPAGE);
  if ((flags & SYS_MEMORY_FILL) != 0) Populate(memory, size);
  return memory;
}

void sys_FreeMemory(void* memory, size_t size) noexcept {
  if (memory == nullptr) return;
  if (size < kLarge) {
    free(memory);
  } else {
    munmap(memory, RoundUp(size, kHugePage));
  }
}

// Gives the pages back while the address range stays mapped; they read as zeros when touched
// again. Heap blocks are left alone. The range is shrunk inwards to whole pages, so bytes outside
// it keep their content.
void sys_DiscardMemory(void* memory, size_t size, size_t offset, size_t length) noexcept {
  if (memory == nullptr || size < kLarge || offset >= size) return;
  if (length > size - offset) length = size - offset;
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto discard = [](uintptr_t from, uintptr_t to) {
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  };
  uintptr_t base = reinterpret_cast<uintptr_t>(memory);
  uintptr_t start = base + offset;
  uintptr_t end = start + length;
  // Where huge pages may lie, only whole ones go: giving back part of one splits it, and its
  // memory would stay taken until the system gets round to it.
  uintptr_t huge_end = base % kHugePage == 0 ? base + size / kHugePage * kHugePage : base;
  if (start < huge_end) {
    // Take an aligned block of 5 MiB with offset 1 MiB and length 4 MiB. Here 2 to 4 MiB go as
    // whole huge pages, and the call below gives back 4 to 5 MiB in normal pages. If the range
    // ends before huge_end, the second call finds nothing to do.
    discard(RoundUp(start, kHugePage), std::min(end, huge_end) / kHugePage * kHugePage);
    start = huge_end;
  }
  discard(RoundUp(start, page), end / page * page);
}

}  // extern "C"
