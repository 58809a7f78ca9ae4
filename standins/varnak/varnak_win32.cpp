// The system utility layer on Windows.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "files.h"
#include "varnak.h"

namespace {

// sys_LoadLibrary and create_path search the result for backslashes only, so they rely on no
// forward slash being left.
std::string NativePath(const char* path) {
  std::string native(path);
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
}

// Must be called before any other system call can replace the thread's last error. A missing error
// code becomes ERROR_GEN_FAILURE, since a 0 would read as success.
int LastError() {
  DWORD error = GetLastError();
  return error != 0 ? -static_cast<int>(error) : -static_cast<int>(ERROR_GEN_FAILURE);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

// A path that is missing or cannot be examined counts as no folder.
bool IsFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class Win32Files final : public IFiles {
 public:
  ~Win32Files() override { Close(); }

  // Closes the previous file first, so a failed Open leaves the object without one. OPEN_ALWAYS
  // keeps the contents of an existing file and makes a missing one, and the sharing flags let
  // others read, write, rename or delete the file while it is open here.
  int Open(const char* path, int /*mode*/) override {
    Close();
    if (path == nullptr || path[0] == '\0') return -static_cast<int>(ERROR_PATH_NOT_FOUND);
    handle_ = CreateFileA(NativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle_ == INVALID_HANDLE_VALUE ? LastError() : 0;
  }

  int Close() override {
    int result = 0;
    if (handle_ != INVALID_HANDLE_VALUE) {
      if (!CloseHandle(handle_)) result = LastError();
      // Reset whether or not the close worked, so the destructor or a later Open does not close
      // the same handle again.
      handle_ = INVALID_HANDLE_VALUE;
    }
    return result;
  }

  void Clear() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER zero = {};
    // SetEndOfFile cuts the file at the current position, so the move to the start has to come
    // first. It also leaves the next write at offset 0.
    SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN);
    SetEndOfFile(handle_);
  }

  // The size, or a negative error number: an unknown size is not an empty file.
  int64_t GetSize() override {
    if (handle_ == INVALID_HANDLE_VALUE) return -static_cast<int>(ERROR_INVALID_HANDLE);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) return LastError();
    return size.QuadPart;
  }

  void Seek(int64_t offset, int origin) override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    // The same origins as on POSIX: 2 is the end, 1 the current position, anything else the start.
    DWORD method = origin == 2 ? FILE_END : origin == 1 ? FILE_CURRENT : FILE_BEGIN;
    SetFilePointerEx(handle_, distance, nullptr, method);
  }

  int SetPos(int64_t position) override {
    if (handle_ == INVALID_HANDLE_VALUE) return -static_cast<int>(ERROR_INVALID_HANDLE);
    // Refused here, before the system is asked, so that a negative position gives the same kind of
    // answer as other errors.
    if (position < 0) return -static_cast<int>(ERROR_NEGATIVE_SEEK);
    LARGE_INTEGER distance;
    distance.QuadPart = position;
    return SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN) ? 0 : LastError();
  }

  int Flush() override {
    if (handle_ == INVALID_HANDLE_VALUE) return -static_cast<int>(ERROR_INVALID_HANDLE);
    return FlushFileBuffers(handle_) ? 0 : LastError();
  }

  // Fills the buffer as far as the file allows. A successful read of 0 bytes marks the end of the
  // file; an error after some bytes have arrived gives their number instead of the error. A count
  // of zero or less skips the loop and gives 0.
  int ReadData(void* buffer, int count) override {
    if (handle_ == INVALID_HANDLE_VALUE) return -static_cast<int>(ERROR_INVALID_HANDLE);
    char* out = static_cast<char*>(buffer);
    int total = 0;
    while (total < count) {
      DWORD got = 0;
      if (!ReadFile(handle_, out + total, static_cast<DWORD>(count - total), &got, nullptr)) {
        return total > 0 ? total : LastError();
      }
      if (got == 0) break;
      total += static_cast<int>(got);
    }
    return total;
  }

  int WriteString(const char* text) override {
    if (handle_ == INVALID_HANDLE_VALUE) return -static_cast<int>(ERROR_INVALID_HANDLE);
    const char* bytes = text;
    size_t size = strlen(text);
    while (size > 0) {
      // WriteFile takes a 32-bit length, so a long text goes out in pieces of at most 1 GiB: 2.5
      // GiB takes at least three writes. Moving on by what was really written also covers a short
      // write.
      DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!WriteFile(handle_, bytes, chunk, &written, nullptr)) return LastError();
      bytes += written;
      size -= written;
    }
    return 0;
  }

  int ReadBlock(void* buffer, int count) override { return ReadData(buffer, count); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

IFiles* NewPlatformFiles() { return new Win32Files; }

extern "C" {

// Gives null when there is no memory. The lock is a slim reader/writer lock used only in exclusive
// mode; it is not recursive, so a thread that enters it twice blocks itself.
sys_lock_t sys_InitializeCriticalSection(void) noexcept {
  SRWLOCK* lock = nullptr;
  try {
    lock = new SRWLOCK;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  InitializeSRWLock(lock);
  return lock;
}

void sys_EnterCriticalSection(sys_lock_t lock) noexcept {
  AcquireSRWLockExclusive(static_cast<SRWLOCK*>(lock));
}

void sys_LeaveCriticalSection(sys_lock_t lock) noexcept {
  ReleaseSRWLockExclusive(static_cast<SRWLOCK*>(lock));
}

// Slim locks hold no system resource and have no destroy call, so freeing the memory is enough. No
// thread may still hold the lock or wait for it.
void sys_DeleteCriticalSection(sys_lock_t lock) noexcept { delete static_cast<SRWLOCK*>(lock); }

sys_module_t sys_LoadLibrary(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return kInvalidModule;
  std::wstring wide;
  try {
    std::string native = NativePath(name);
    // Names are read in the ANSI code page, as every path of the layer is.
    int size = MultiByteToWideChar(CP_ACP, 0, native.c_str(), -1, nullptr, 0);
    if (size <= 0) return kInvalidModule;
    // The size came from a measuring call with length -1 and includes the terminator, so the
    // string ends with an extra zero character that c_str() readers stop at.
    wide.assign(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, native.c_str(), -1, wide.data(), size);
  } catch (const std::bad_alloc&) {
    return kInvalidModule;
  }
  // Never the current folder, nor PATH: a library planted there is not loaded. A bare name is
  // looked for beside the executable and in the system folder; a full path is loaded as given
  // and its own imports are looked for beside it first.
  // A name with a folder in it is a path the caller chose, made absolute as the flag needs.
  bool path = wide.find(L'\\') != std::wstring::npos;
  if (path) {
    wchar_t full[4096];
    DWORD length = GetFullPathNameW(wide.c_str(), 4096, full, nullptr);
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed, so 4096 or more means that the path did not fit.
    if (length == 0 || length >= 4096) return kInvalidModule;
    try {
      wide.assign(full, length);
    } catch (const std::bad_alloc&) {
      return kInvalidModule;
    }
  }
  // The flag for the library's own folder is valid only with an absolute path, so it is added just
  // for names made absolute above.
  DWORD flags = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | (path ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR : 0);
  // A missing library is an answer, not a reason for a dialog box.
  DWORD previous = 0;
  // Changes the mode of this thread only, so other threads keep theirs; the previous mode is put
  // back right after the load, whether it worked or not.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, flags);
  SetThreadErrorMode(previous, nullptr);
  return module == nullptr ? kInvalidModule : reinterpret_cast<sys_module_t>(module);
}

void* sys_GetProcAddress(sys_module_t module, const char* name) noexcept {
  if (module == kInvalidModule || name == nullptr) return nullptr;
  FARPROC entry = GetProcAddress(reinterpret_cast<HMODULE>(module), name);
  void* address = nullptr;
  static_assert(sizeof address == sizeof entry, "entries are pointer-sized");
  // Copying the bytes avoids a direct cast from a function pointer to a data pointer; the
  // assertion above makes sure that nothing is cut off.
  memcpy(&address, &entry, sizeof address);
  return address;
}

void sys_FreeLibrary(sys_module_t module) noexcept {
  if (module != kInvalidModule) FreeLibrary(reinterpret_cast<HMODULE>(module));
}

int sys_GetCurrentPath(char* buffer) noexcept {
  DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(kPathSize), buffer);
  // A result of kPathSize or more is the size needed, not a length, and the buffer then holds no
  // usable path. It is emptied so that the caller does not read leftovers.
  if (length == 0 || length >= kPathSize) {
    buffer[0] = '\0';
    return length == 0 ? LastError() : -static_cast<int>(ERROR_BUFFER_OVERFLOW);
  }
  // Trailing separators go, so "C:\" becomes "C:" and a separator can be added before a name.
  while (length > 0 && (buffer[length - 1] == '\\' || buffer[length - 1] == '/')) {
    buffer[--length] = '\0';
  }
  return 0;
}

const char* get_root_path(int /*reserved*/) noexcept {
  try {
    static const std::string root = [] {
      char path[MAX_PATH + 1] = {};
      DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
      // A path that does not fit is cut off and its length reported as the full buffer size, so
      // MAX_PATH means truncated and "." is used instead.
      if (length == 0 || length >= MAX_PATH) return std::string(".");
      return FolderOf(std::string(path, length));
    }();
    return root.c_str();
  } catch (const std::bad_alloc&) {
    return ".";  // tried again on the next call
  }
}

int create_path(const char* folder) noexcept {
  if (folder == nullptr || folder[0] == '\0') return -static_cast<int>(ERROR_PATH_NOT_FOUND);
  try {
    std::string path = NativePath(folder);
    // The drive ("C:") or the share ("\\host\share") is not made.
    size_t start = 1;
    // For "C:\a\b" the loop starts at 3, past the drive and its separator, and makes "C:\a" at 4
    // and "C:\a\b" at 6.
    if (path.size() >= 2 && path[1] == ':') start = 3;
    if (path.compare(0, 2, "\\\\") == 0) {
      size_t host = path.find('\\', 2);
      size_t share = host == std::string::npos ? std::string::npos : path.find('\\', host + 1);
      // For "\\host\share\x" the loop starts at 13, after the share's separator, so the first
      // folder made is "x". With no such separator only the whole path is looked at.
      start = share == std::string::npos ? path.size() : share + 1;
    }
    for (size_t at = start; at <= path.size(); ++at) {
      if (at != path.size() && path[at] != '\\') continue;
      std::string prefix = path.substr(0, at);
      // Folders already there are passed over without a create call, which could be refused for
      // lack of rights on a parent that is perfectly usable.
      if (prefix.empty() || IsFolder(prefix)) continue;
      // Another process may make the folder between the check and this call, so "already exists"
      // is accepted. A plain file of that name gets through as well, which is why the end of the
      // function checks for a folder.
      if (!CreateDirectoryA(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return LastError();
      }
    }
    return IsFolder(path) ? 0 : -static_cast<int>(ERROR_DIRECTORY);
  } catch (const std::bad_alloc&) {
    return -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// Folders count too, as on POSIX, and any failure to read the attributes gives 0.
int is_file_exist(const char* path) noexcept {
  if (path == nullptr || path[0] == '\0') return 0;
  try {
    return GetFileAttributesA(NativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int copy_file(const char* source, const char* destination, int /*reserved*/) noexcept {
  if (source == nullptr || destination == nullptr)
    return -static_cast<int>(ERROR_INVALID_PARAMETER);
  try {
    // FALSE lets the copy replace an existing destination. The converted paths live until the
    // whole expression ends, so freeing them cannot disturb the error code before LastError reads
    // it.
    return CopyFileA(NativePath(source).c_str(), NativePath(destination).c_str(), FALSE)
               ? 0
               : LastError();
  } catch (const std::bad_alloc&) {
    return -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // extern "C"
