// The system utility layer on Windows.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/varnak.h"

namespace {

// The path must not be null, so callers test it first. LoadLibrary in particular expects
// backslashes.
std::string NativePath(const char* path) {
  std::string native(path);
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
}

// Windows error codes are positive and are negated to fit the layer's convention.
// ERROR_GEN_FAILURE stands in when none is set, so a failure never looks like 0. Call it before
// anything else can change the last error.
int LastError() {
  DWORD error = GetLastError();
  return error != 0 ? -static_cast<int>(error) : -static_cast<int>(ERROR_GEN_FAILURE);
}

// "C:\app.cfg" gives "C:" without the separator, so callers must add one before a name; "C:" alone
// means the current folder of that drive.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

// path in the form that the wide functions take beyond MAX_PATH: absolute, behind "\\?\". The
// temporary file beside a path of 255 bytes is longer than MAX_PATH.
std::wstring LongPath(const std::string& path) {
  // With -1 as the length the terminator is counted and converted too. An empty result from this
  // function means that the conversion failed.
  int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), size);
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return std::wstring();
  std::wstring full(length, L'\0');
  // The first call returned the size with the terminator, this one returns the length without it,
  // and resize cuts the string to match.
  length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  full.resize(length);
  // The prefix switches off further path processing, which is why the path was made absolute
  // first. "C:\a" becomes "\\?\C:\a", and "\\host\share\a" becomes "\\?\UNC\host\share\a".
  if (full.compare(0, 4, L"\\\\?\\") == 0) return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// A path that does not exist gives false, the same as a plain file.
bool IsFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The file that path names in the end, following symbolic links; path itself when it does not
// exist yet.
std::string FinalPath(const std::string& path) {
  // No access rights are requested, so the file can be looked up even while another process has it
  // open. The backup flag is needed for opening folders.
  HANDLE handle =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return path;
  char final_path[MAX_PATH + 8];
  DWORD length =
      GetFinalPathNameByHandleA(handle, final_path, sizeof final_path, FILE_NAME_NORMALIZED);
  CloseHandle(handle);
  // When the buffer is too small the call returns the size it needs, so a length beyond the buffer
  // is a failure too.
  if (length == 0 || length >= sizeof final_path) return path;
  std::string resolved(final_path, length);
  if (resolved.compare(0, 4, "\\\\?\\") == 0) resolved.erase(0, 4);
  return resolved;
}

// Works in two ways. Open edits the named file directly, while OpenReplace fills a temporary file
// that takes over the name at Commit. A temp_ that is not empty marks a replacement in progress.
class Win32Files final : public IFiles {
 public:
  // A replacement that was not committed is thrown away here, and the target keeps its old
  // content.
  ~Win32Files() override { Close(); }

  int Open(const char* path, int /*mode*/) override {
    Close();
    if (path == nullptr || path[0] == '\0') return -static_cast<int>(ERROR_PATH_NOT_FOUND);
    // Sharing for deletion lets others rename or replace the file while it is open here.
    handle_ = CreateFileA(NativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle_ == INVALID_HANDLE_VALUE ? LastError() : 0;
  }

  // Both open methods start with this call, so it must work when nothing is open. The handle is
  // closed before the deletion because the temporary file is opened without sharing.
  int Close() override {
    int result = 0;
    if (handle_ != INVALID_HANDLE_VALUE) {
      if (!CloseHandle(handle_)) result = LastError();
      handle_ = INVALID_HANDLE_VALUE;
    }
    if (!temp_.empty()) {
      DeleteFileW(temp_.c_str());
      temp_.clear();
    }
    write_error_ = 0;
    return result;
  }

  void Clear() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER zero = {};
    // SetEndOfFile cuts the file at the current position, so the move to the start must come
    // first.
    SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN);
    if (!SetEndOfFile(handle_)) Fail(LastError());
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
    // An origin other than 1 or 2 counts from the start.
    DWORD method = origin == 2 ? FILE_END : origin == 1 ? FILE_CURRENT : FILE_BEGIN;
    SetFilePointerEx(handle_, distance, nullptr, method);
  }

  int SetPos(int64_t position) override {
    if (handle_ == INVALID_HANDLE_VALUE) return -static_cast<int>(ERROR_INVALID_HANDLE);
    if (position < 0) return -static_cast<int>(ERROR_NEGATIVE_SEEK);
    LARGE_INTEGER distance;
    distance.QuadPart = position;
    return SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN) ? 0 : LastError();
  }

  int Flush() override {
    if (handle_ == INVALID_HANDLE_VALUE) return -static_cast<int>(ERROR_INVALID_HANDLE);
    return FlushFileBuffers(handle_) ? 0 : LastError();
  }

  int ReadData(void* buffer, int count) override {
    if (handle_ == INVALID_HANDLE_VALUE) return -static_cast<int>(ERROR_INVALID_HANDLE);
    char* out = static_cast<char*>(buffer);
    int total = 0;
    // Repeats until count bytes are read or the end is reached. An error after some bytes gives
    // the number read so far; the error number comes back only when there are none.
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

  int WriteString(const char* text) override { return Write(text, strlen(text)); }

  // A failure is returned and also kept for Commit, so an incomplete temporary file cannot replace
  // the target even if the caller skipped the result.
  int Write(const void* data, size_t size) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(-static_cast<int>(ERROR_INVALID_HANDLE));
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5
      // GiB takes pieces of 1, 1 and 0.5 GiB.
      DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!WriteFile(handle_, bytes, chunk, &written, nullptr)) return Fail(LastError());
      bytes += written;
      size -= written;
    }
    return 0;
  }

  int ReadBlock(void* buffer, int count) override { return ReadData(buffer, count); }

  int OpenReplace(const char* path) override {
    Close();
    if (path == nullptr || path[0] == '\0') return -static_cast<int>(ERROR_PATH_NOT_FOUND);
    // Resolved first so that the rename in Commit replaces the file behind a link and not the link
    // itself.
    target_ = FinalPath(NativePath(path));
    std::string folder = FolderOf(target_);
    // Without a separator find_last_of gives npos, and adding 1 wraps to 0, so the whole path is
    // the name.
    std::string base = target_.substr(target_.find_last_of("\\/") + 1);
    // One counter for the whole process keeps the names of parallel saves apart; the process
    // number does the same between processes.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring temp =
          LongPath(folder + "\\." + base + "." + std::to_string(GetCurrentProcessId()) + "." +
                   std::to_string(counter.fetch_add(1)) + ".tmp");
      // CREATE_NEW fails on an existing file rather than opening it, and the loop then tries the
      // next number. Sharing is 0, so nobody else can open the file before it is complete.
      handle_ = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle_ != INVALID_HANDLE_VALUE) {
        temp_ = temp;
        return 0;
      }
      if (GetLastError() != ERROR_FILE_EXISTS) return LastError();
    }
    return -static_cast<int>(ERROR_FILE_EXISTS);
  }

  // Refused after a plain Open, where temp_ is empty. Past that check the object ends closed
  // whether or not the replacement worked, and a failed one leaves the old file in place.
  int Commit() override {
    if (handle_ == INVALID_HANDLE_VALUE || temp_.empty()) {
      return -static_cast<int>(ERROR_INVALID_HANDLE);
    }
    int result = write_error_;
    // Flushing comes before the rename so that the name does not move to a file whose data has not
    // reached the disk.
    if (result == 0 && !FlushFileBuffers(handle_)) result = LastError();
    // The handle must be closed before the rename and the deletion below, because a file opened
    // without sharing can be neither moved nor deleted.
    if (!CloseHandle(handle_) && result == 0) result = LastError();
    handle_ = INVALID_HANDLE_VALUE;
    if (result == 0) {
      // One rename over the old file, so the name never goes missing (ReplaceFile does not
      // promise that, and may leave a backup file of its own behind). The new file takes the
      // old one's attributes, but not its security, which it inherits from the folder.
      // Read-only is not copied: a read-only file cannot be replaced, and the temporary file
      // must stay deletable.
      DWORD attributes = GetFileAttributesA(target_.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        SetFileAttributesW(
            temp_.c_str(),
            attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
      }
      if (!MoveFileExW(temp_.c_str(), LongPath(target_).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        result = LastError();
      }
    }
    if (result != 0) DeleteFileW(temp_.c_str());
    temp_.clear();
    write_error_ = 0;
    return result;
  }

 private:
  // Holds on to the first error, the one nearest to the cause, and returns the current one so that
  // callers can pass it straight on.
  int Fail(int error) {
    if (write_error_ == 0) write_error_ = error;
    return error;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  int write_error_ = 0;
  std::wstring temp_;  // the long form
  std::string target_;
};

}  // namespace

// Throws std::bad_alloc when memory runs out, so the caller has to catch it before it reaches the
// C interface.
IFiles* NewPlatformFiles() { return new Win32Files; }

extern "C" {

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

// Slim locks are not recursive: a thread that enters twice waits for itself forever.
void sys_EnterCriticalSection(sys_lock_t lock) noexcept {
  AcquireSRWLockExclusive(static_cast<SRWLOCK*>(lock));
}

void sys_LeaveCriticalSection(sys_lock_t lock) noexcept {
  ReleaseSRWLockExclusive(static_cast<SRWLOCK*>(lock));
}

// A slim lock holds no system resources, so freeing its memory is enough. Nobody may hold it or
// wait for it at this point.
void sys_DeleteCriticalSection(sys_lock_t lock) noexcept { delete static_cast<SRWLOCK*>(lock); }

void sys_EnterSharedSection(sys_lock_t lock) noexcept {
  AcquireSRWLockShared(static_cast<SRWLOCK*>(lock));
}

// Shared and exclusive holds have separate release calls, so each enter call must be paired with
// the leave call of its own kind.
void sys_LeaveSharedSection(sys_lock_t lock) noexcept {
  ReleaseSRWLockShared(static_cast<SRWLOCK*>(lock));
}

sys_module_t sys_LoadLibrary(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return kInvalidModule;
  std::string native;
  try {
    native = NativePath(name);
  } catch (const std::bad_alloc&) {
    return kInvalidModule;
  }
  // A missing library is an answer, not a reason for a dialog box.
  DWORD previous = 0;
  // The error mode is set for this thread only and put back right after loading, so other threads
  // and later calls keep theirs.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
  HMODULE module = LoadLibraryA(native.c_str());
  SetThreadErrorMode(previous, nullptr);
  return module == nullptr ? kInvalidModule : reinterpret_cast<sys_module_t>(module);
}

void* sys_GetProcAddress(sys_module_t module, const char* name) noexcept {
  if (module == kInvalidModule || name == nullptr) return nullptr;
  FARPROC entry = GetProcAddress(reinterpret_cast<HMODULE>(module), name);
  void* address = nullptr;
  static_assert(sizeof address == sizeof entry, "entries are pointer-sized");
  // A function pointer is copied byte by byte because C++ does not guarantee a direct cast to
  // void*. A missing entry is a null FARPROC and comes out as nullptr.
  memcpy(&address, &entry, sizeof address);
  return address;
}

void sys_FreeLibrary(sys_module_t module) noexcept {
  if (module != kInvalidModule) FreeLibrary(reinterpret_cast<HMODULE>(module));
}

int sys_GetCurrentPath(char* buffer) noexcept {
  DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(kPathSize), buffer);
  // When the path does not fit, the call returns the size it needs, so a value of 256 or more
  // means that the buffer holds no usable path.
  if (length == 0 || length >= kPathSize) {
    buffer[0] = '\0';
    return length == 0 ? LastError() : -static_cast<int>(ERROR_BUFFER_OVERFLOW);
  }
  // The root of a drive is returned with its separator, so "C:\" becomes "C:" here.
  while (length > 0 && (buffer[length - 1] == '\\' || buffer[length - 1] == '/')) {
    buffer[--length] = '\0';
  }
  return 0;
}

const char* get_root_path(int /*reserved*/) noexcept {
  try {
    // Determined on the first call and kept for the life of the process, so the returned pointer
    // stays valid.
    static const std::string root = [] {
      char path[MAX_PATH + 1] = {};
      DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
      // A result of MAX_PATH means that the name was cut off. A cut path would name the wrong
      // folder, so "." is used.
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
    // In "C:\a\b" the search starts behind "C:\", so the parts made are "C:\a" and "C:\a\b".
    if (path.size() >= 2 && path[1] == ':') start = 3;
    if (path.compare(0, 2, "\\\\") == 0) {
      size_t host = path.find('\\', 2);
      size_t share = host == std::string::npos ? std::string::npos : path.find('\\', host + 1);
      // For "\\host\share\x" the start is 13, the index of "x". With no separator after the share,
      // only the whole path is tried.
      start = share == std::string::npos ? path.size() : share + 1;
    }
    for (size_t at = start; at <= path.size(); ++at) {
      if (at != path.size() && path[at] != '\\') continue;
      std::string prefix = path.substr(0, at);
      // Existing folders are skipped before trying to make them, since the attempt can fail with
      // another error, such as denied access, on a parent that is there.
      if (prefix.empty() || IsFolder(prefix)) continue;
      // ERROR_ALREADY_EXISTS is accepted because another process may have made the folder since
      // the check. A plain file gives the same error and is caught by the final test.
      if (!CreateDirectoryA(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return LastError();
      }
    }
    return IsFolder(path) ? 0 : -static_cast<int>(ERROR_DIRECTORY);
  } catch (const std::bad_alloc&) {
    return -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
}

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
    // FALSE lets an existing destination be overwritten. The temporary strings live until the
    // whole return expression is done, so freeing them cannot disturb the error that LastError
    // reads.
    return CopyFileA(NativePath(source).c_str(), NativePath(destination).c_str(), FALSE)
               ? 0
               : LastError();
  } catch (const std::bad_alloc&) {
    return -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
}

namespace {
// Smaller blocks come from the heap.
constexpr size_t kLarge = 1024 * 1024;
}  // namespace

// Both ways return zeroed memory. The size decides which one is used, so sys_FreeMemory and
// sys_DiscardMemory must be given the same size.
void* sys_AllocateMemory(size_t size, int /*flags*/) noexcept {
  // Large pages need a privilege that processes seldom hold: whole normal pages.
  if (size < kLarge) return calloc(size, 1);
  return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void sys_FreeMemory(void* memory, size_t size) noexcept {
  if (memory == nullptr) return;
  if (size < kLarge) {
    free(memory);
  } else {
    // MEM_RELEASE requires a size of 0 and the address that VirtualAlloc returned; it frees the
    // whole block.
    VirtualFree(memory, 0, MEM_RELEASE);
  }
}

// The block stays allocated and may be written again, but the content of the pages given back is
// undefined afterwards; do not count on zeros. Heap blocks are left alone.
void sys_DiscardMemory(void* memory, size_t size, size_t offset, size_t length) noexcept {
  if (memory == nullptr || size < kLarge || offset >= size) return;
  if (length > size - offset) length = size - offset;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  uintptr_t page = info.dwPageSize;
  // The start is rounded up and the end down, so bytes outside the range are kept. With 4096-byte
  // pages and an aligned block, offset 100 and length 8192 cover one whole page, 4096 to 8192.
  uintptr_t first = (reinterpret_cast<uintptr_t>(memory) + offset + page - 1) / page * page;
  uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + offset + length) / page * page;
  if (end <= first) return;
  // Reset pages are not written out and leave the working set when unlocked.
  void* range = reinterpret_cast<void*>(first);
  if (VirtualAlloc(range, end - first, MEM_RESET, PAGE_READWRITE) != nullptr) {
    VirtualUnlock(range, end - first);
  }
}

}  // extern "C"
