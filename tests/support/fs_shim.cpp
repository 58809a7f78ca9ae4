// A library that tests preload into a child process (LD_PRELOAD) to watch and break the file
// system calls of the library below a folder. Only calls on paths below CFG_FS_ROOT count.
//
//   CFG_FS_LOG=<file>    appends one line per successful call that changes the file system, or
//                        makes a change reach the disk, fields separated by tabs:
//                          create PATH | trunc PATH | write PATH OFFSET HEX | fsync PATH |
//                          rename FROM TO | mkdir PATH | unlink PATH | rmdir PATH
//                        (OFFSET -1: at the end). fdatasync is logged as fsync.
//   CFG_FS_FAULT=<op>:<n>:<errno>:<pattern>
//                        makes the n-th call of op (open, close, fsync, rename, mkdir) on a path
//                        that matches the fnmatch pattern fail with errno. fsync covers
//                        fdatasync; a failing close still closes the descriptor, as Linux does.
//   CFG_FS_PAUSE=<op>:<file>
//                        after the first successful call of op (mkdtemp, or bind of a Unix
//                        socket, on any path; create-temp: the creation of a file named *.tmp
//                        below the root, with errno kept) creates file and waits until <file>.go
//                        exists, at most 10 s: the test changes the file system at that moment.
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name) static const auto real_##name = Real<decltype(&::name)>(#name)

std::recursive_mutex& Lock() {
  static std::recursive_mutex lock;
  return lock;
}

constexpr int kMaxFds = 4096;
// The path each descriptor was opened with, for the descriptors below the root.
std::string& FdPath(int fd) {
  static std::string paths[kMaxFds];
  static std::string none;
  none.clear();
  return fd >= 0 && fd < kMaxFds ? paths[fd] : none;
}

const std::string& Root() {
  static const std::string root = getenv("CFG_FS_ROOT") != nullptr ? getenv("CFG_FS_ROOT") : "";
  return root;
}

bool BelowRoot(const std::string& path) {
  const std::string& root = Root();
  return !root.empty() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

std::string LinkedPath(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Drops "." components and doubled separators.
std::string Tidy(const std::string& path) {
  std::string out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out += "/" + part;
    at = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::string AtPath(int dirfd, const char* path) {
  if (path == nullptr) return std::string();
  if (path[0] == '/') return Tidy(path);
  std::string base;
  if (dirfd == AT_FDCWD) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
  } else {
    base = LinkedPath(dirfd);
  }
  return Tidy(base + "/" + path);
}

void Log(const std::string& line) {
  static const char* file = getenv("CFG_FS_LOG");
  if (file == nullptr) return;
  REAL(open);
  REAL(write);
  static int fd = real_open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  if (real_write(fd, text.data(), text.size()) < 0) abort();
}

struct Fault {
  std::string op;
  long nth = 0;
  int error = 0;
  std::string pattern;
  long seen = 0;
};

Fault& TheFault() {
  static Fault fault = [] {
    Fault parsed;
    const char* text = getenv("CFG_FS_FAULT");
    if (text == nullptr) return parsed;
    std::string told = text;
    size_t a = told.find(':');
    size_t b = a == std::string::npos ? a : told.find(':', a + 1);
    size_t c = b == std::string::npos ? b : told.find(':', b + 1);
    if (c == std::string::npos) abort();
    parsed.op = told.substr(0, a);
    parsed.nth = atol(told.substr(a + 1, b - a - 1).c_str());
    parsed.error = atoi(told.substr(b + 1, c - b - 1).c_str());
    parsed.pattern = told.substr(c + 1);
    return parsed;
  }();
  return fault;
}

// Whether this call of op on path is the one to fail.
bool Fails(const char* op, const std::string& path) {
  Fault& fault = TheFault();
  if (fault.op != op || !BelowRoot(path) || fnmatch(fault.pattern.c_str(), path.c_str(), 0) != 0) {
    return false;
  }
  return ++fault.seen == fault.nth;
}

int Fail() {
  errno = TheFault().error;
  return -1;
}

std::string Hex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    unsigned char byte = static_cast<const unsigned char*>(data)[i];
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

void PauseAfter(const char* op);

int Opened(int dirfd, const char* path, int flags, mode_t mode) {
  REAL(openat);
  auto open_call = [&](int f, mode_t m) { return real_openat(dirfd, path, f, m); };
  std::lock_guard<std::recursive_mutex> lock(Lock());
  std::string full = AtPath(dirfd, path);
  if (!BelowRoot(full)) {
    int fd = open_call(flags, mode);
    if (fd >= 0) FdPath(fd).clear();
    return fd;
  }
  if (Fails("open", full)) return Fail();
  struct stat before;
  bool existed = fstatat(dirfd, path, &before, 0) == 0;
  int fd = open_call(flags, mode);
  if (fd < 0) return fd;
  int saved = errno;
  std::string opened = LinkedPath(fd);
  if (opened.empty()) opened = full;
  FdPath(fd) = opened;
  if ((flags & O_CREAT) != 0 && !existed) {
    Log("create\t" + opened);
    if (opened.size() > 4 && opened.compare(opened.size() - 4, 4, ".tmp") == 0) {
      PauseAfter("create-temp");
    }
  } else if ((flags & O_TRUNC) != 0 && existed && S_ISREG(before.st_mode)) {
    Log("trunc\t" + opened);
  }
  errno = saved;
  return fd;
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

void Written(int fd, off_t offset, const void* data, ssize_t n) {
  if (n <= 0) return;
  const std::string& path = FdPath(fd);
  if (path.empty() || !BelowRoot(path)) return;
  Log("write\t" + path + "\t" + std::to_string(offset) + "\t" + Hex(data, static_cast<size_t>(n)));
}

int Synced(int fd, int (*real)(int)) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  std::string path = FdPath(fd);
  if (!path.empty() && Fails("fsync", path)) return Fail();
  int result = real(fd);
  if (result == 0 && !path.empty() && BelowRoot(path)) Log("fsync\t" + path);
  return result;
}

int Renamed(int from_dir, const char* from, int to_dir, const char* to,
            int (*call)(int, const char*, int, const char*)) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  std::string old_path = AtPath(from_dir, from);
  std::string new_path = AtPath(to_dir, to);
  if (Fails("rename", old_path)) return Fail();
  int result = call(from_dir, from, to_dir, to);
  if (result == 0 && (BelowRoot(old_path) || BelowRoot(new_path))) {
    Log("rename\t" + old_path + "\t" + new_path);
  }
  return result;
}

int Removed(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  std::lock_guard<std::recursive_mutex> lock(Lock());
  std::string full = AtPath(dirfd, path);
  int result = real_unlinkat(dirfd, path, flags);
  if (result == 0 && BelowRoot(full)) {
    Log(std::string((flags & AT_REMOVEDIR) != 0 ? "rmdir\t" : "unlink\t") + full);
  }
  return result;
}

int Made(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  std::lock_guard<std::recursive_mutex> lock(Lock());
  std::string full = AtPath(dirfd, path);
  if (Fails("mkdir", full)) return Fail();
  int result = real_mkdirat(dirfd, path, mode);
  if (result == 0 && BelowRoot(full)) Log("mkdir\t" + full);
  return result;
}

void PauseAfter(const char* op) {
  static const char* told = getenv("CFG_FS_PAUSE");
  static bool paused = false;
  if (told == nullptr || paused) return;
  const char* colon = strchr(told, ':');
  if (colon == nullptr || std::string(told, colon) != op) return;
  paused = true;
  REAL(open);
  REAL(close);
  const std::string file = colon + 1;
  int fd = real_open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) real_close(fd);
  const std::string go = file + ".go";
  for (int i = 0; i < 2000 && access(go.c_str(), F_OK) != 0; ++i) usleep(5000);
}

}  // namespace

extern "C" {

char* mkdtemp(char* name) noexcept {
  REAL(mkdtemp);
  char* made = real_mkdtemp(name);
  int saved = errno;
  if (made != nullptr) PauseAfter("mkdtemp");
  errno = saved;
  return made;
}

int bind(int fd, const sockaddr* address, socklen_t size) noexcept {
  REAL(bind);
  int result = real_bind(fd, address, size);
  int saved = errno;
  if (result == 0 && address->sa_family == AF_UNIX) PauseAfter("bind");
  errno = saved;
  return result;
}

// open is openat from the current folder.
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Opened(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Opened(dirfd, path, flags, mode);
}

int close(int fd) {
  REAL(close);
  std::lock_guard<std::recursive_mutex> lock(Lock());
  std::string path = FdPath(fd);
  FdPath(fd).clear();
  bool fails = !path.empty() && Fails("close", path);
  int result = real_close(fd);
  return fails ? Fail() : result;
}

int fsync(int fd) {
  REAL(fsync);
  return Synced(fd, real_fsync);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  return Synced(fd, real_fdatasync);
}

ssize_t write(int fd, const void* data, size_t size) {
  REAL(write);
  std::lock_guard<std::recursive_mutex> lock(Lock());
  const std::string& path = FdPath(fd);
  if (path.empty()) return real_write(fd, data, size);
  int flags = fcntl(fd, F_GETFL);
  off_t offset = flags >= 0 && (flags & O_APPEND) != 0 ? -1 : lseek(fd, 0, SEEK_CUR);
  ssize_t n = real_write(fd, data, size);
  int saved = errno;
  Written(fd, offset, data, n);
  errno = saved;
  return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  REAL(pwrite);
  std::lock_guard<std::recursive_mutex> lock(Lock());
  ssize_t n = real_pwrite(fd, data, size, offset);
  int saved = errno;
  Written(fd, offset, data, n);
  errno = saved;
  return n;
}

int rename(const char* from, const char* to) noexcept {
  REAL(renameat);
  return Renamed(AT_FDCWD, from, AT_FDCWD, to, real_renameat);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  REAL(renameat);
  return Renamed(from_dir, from, to_dir, to, real_renameat);
}

int mkdir(const char* path, mode_t mode) noexcept { return Made(AT_FDCWD, path, mode); }

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept { return Made(dirfd, path, mode); }

int unlink(const char* path) noexcept { return Removed(AT_FDCWD, path, 0); }

int rmdir(const char* path) noexcept { return Removed(AT_FDCWD, path, AT_REMOVEDIR); }

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  return Removed(dirfd, path, flags);
}

}  // extern "C"
