// The system utility layer on POSIX systems.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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

#include "files.h"
#include "varnak.h"

namespace {

// Both separators are accepted in paths; the system knows only "/".
std::string NativePath(const char* path) {
  std::string native(path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

// Must run straight after the failed call, before anything else can change errno. The fallback to
// -EIO keeps a failure from being returned as 0, which means success.
int NegErrno() { return errno ? -errno : -EIO; }

// Gives "a" for "a/b.so", "." for a bare "b.so" and "/" for "/b.so", so the result always names a
// folder that can be opened.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A single write may take only part of the data, so the loop goes on from where it stopped. A call
// interrupted by a signal before it wrote anything is repeated with the same bytes.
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

// Reads until count bytes are in or the file ends, so a short result is not by itself an error.
// When a read fails after some bytes have arrived, their number is returned and the error is
// dropped; a negative result means that nothing was read.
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

class PosixFiles final : public IFiles {
 public:
  ~PosixFiles() override { Close(); }

  // The file held before is closed first, so after a failed Open the object holds no file and the
  // other methods see it as closed.
  int Open(const char* path, int /*mode*/) override {
    Close();
    if (path == nullptr || path[0] == '\0') return -ENOENT;
    // An existing file keeps its contents and a missing one is made; emptying it is left to Clear.
    // O_CLOEXEC keeps the descriptor from leaking into programs started by this process.
    fd_ = open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd_ < 0 ? NegErrno() : 0;
  }

  int Close() override {
    int result = 0;
    if (fd_ >= 0) {
      if (close(fd_) != 0) result = NegErrno();
      // Forgotten even when close fails, since the number may already belong to another open file
      // and closing it twice could hit that one.
      fd_ = -1;
    }
    return result;
  }

  void Clear() override {
    if (fd_ < 0) return;
    if (ftruncate(fd_, 0) != 0) return;
    // Truncation does not move the file position. Without this step the next write would land at
    // the old offset and leave a gap of zero bytes before it.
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
    // Origin 2 counts from the end and 1 from the current position; any other value counts from
    // the start.
    int whence = origin == 2 ? SEEK_END : origin == 1 ? SEEK_CUR : SEEK_SET;
    lseek(fd_, static_cast<off_t>(offset), whence);
  }

  // Unlike Seek, this takes only offsets from the start and reports whether the move worked.
  int SetPos(int64_t position) override {
    if (fd_ < 0) return -EBADF;
    if (position < 0) return -EINVAL;
    return lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0 ? NegErrno() : 0;
  }

  int Flush() override {
    if (fd_ < 0) return -EBADF;
    // Waits until the data, and the metadata needed to read it back, are on the device; timestamps
    // may lag behind.
    return fdatasync(fd_) != 0 ? NegErrno() : 0;
  }

  int ReadData(void* buffer, int count) override {
    if (fd_ < 0) return -EBADF;
    return ReadAll(fd_, buffer, count);
  }

  // Writes at the current position, over whatever is there, and leaves out the terminating zero.
  int WriteString(const char* text) override {
    if (fd_ < 0) return -EBADF;
    return WriteAll(fd_, text, strlen(text));
  }

  int ReadBlock(void* buffer, int count) override { return ReadData(buffer, count); }

 private:
  int fd_ = -1;
};

}  // namespace

IFiles* NewPlatformFiles() { return new PosixFiles; }

extern "C" {

// Gives null when there is no memory, so the result must be checked before it is entered. The
// mutex has default attributes, so a thread that holds it must not enter it again.
sys_lock_t sys_InitializeCriticalSection(void) noexcept {
  pthread_mutex_t* lock = nullptr;
  try {
    lock = new pthread_mutex_t;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  pthread_mutex_init(lock, nullptr);
  return lock;
}

void sys_EnterCriticalSection(sys_lock_t lock) noexcept {
  pthread_mutex_lock(static_cast<pthread_mutex_t*>(lock));
}

void sys_LeaveCriticalSection(sys_lock_t lock) noexcept {
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock));
}

// The lock must be free and no longer in use by other threads: destroying a held mutex is
// undefined.
void sys_DeleteCriticalSection(sys_lock_t lock) noexcept {
  auto* mutex = static_cast<pthread_mutex_t*>(lock);
  pthread_mutex_destroy(mutex);
  delete mutex;
}

sys_module_t sys_LoadLibrary(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return kInvalidModule;
  try {
    std::string file = NativePath(name);
    size_t length = file.size();
    // Maps a Windows library name to the local form: "plugins\foo.dll" has length 15 and stem_at
    // 8, so the 3 characters "foo" are kept and the result is "plugins/libfoo.so". The ending
    // matches in either case; other names go to dlopen with only their separators changed.
    if (length > 4 && strcasecmp(file.c_str() + length - 4, ".dll") == 0) {
      size_t slash = file.rfind('/');
      size_t stem_at = slash == std::string::npos ? 0 : slash + 1;
      file = file.substr(0, stem_at) + "lib" + file.substr(stem_at, length - 4 - stem_at) + ".so";
    }
    // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call, and
    // RTLD_LOCAL keeps its symbols out of the lookups of other libraries.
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

// The buffer must hold kPathSize bytes. It is set to an empty string on failure, and trailing
// slashes are removed on success, so "/" also becomes empty and "/name" can be appended to any
// result.
int sys_GetCurrentPath(char* buffer) noexcept {
  if (getcwd(buffer, kPathSize) == nullptr) {
    int error = NegErrno();
    buffer[0] = '\0';
    return error;
  }
  size_t length = strlen(buffer);
  while (length > 0 && buffer[length - 1] == '/') buffer[--length] = '\0';
  return 0;
}

const char* get_root_path(int /*reserved*/) noexcept {
  try {
    // Worked out once, on the first call that succeeds, and kept in a static, so the returned
    // pointer stays valid for later callers and must not be freed.
    static const std::string root = [] {
      char path[PATH_MAX];
      // readlink adds no terminator, so one byte is held back for the one written below.
      ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
      if (n <= 0) {
        if (getcwd(path, sizeof path) == nullptr) return std::string(".");
        return std::string(path);
      }
      path[n] = '\0';
      std::string folder = FolderOf(path);
      // The root folder becomes an empty string, so that adding "/name" does not give a doubled
      // slash.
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
    // Makes each parent before its child: "/a/b" stops at 2 for "/a" and at 4, the end, for
    // "/a/b". Starting at 1 skips a leading slash, which would otherwise give an empty prefix.
    for (size_t at = 1; at <= path.size(); ++at) {
      if (at != path.size() && path[at] != '/') continue;
      std::string prefix = path.substr(0, at);
      if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return NegErrno();
    }
    // mkdir also reports EEXIST for a plain file, so the last step checks that the path really is
    // a folder.
    if (stat(path.c_str(), &st) != 0) return NegErrno();
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

// Folders count as well as files. Links are followed, so a link whose target is gone gives 0, as
// does any path that cannot be examined.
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
  // The destination is emptied as soon as it opens, so an error later in the copy leaves it with
  // only what was written until then.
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
  // Some file systems report a failed write only at close, so its result counts too, but it does
  // not replace an earlier error.
  if (close(out) != 0 && result == 0) result = NegErrno();
  return result;
}

}  // extern "C"
