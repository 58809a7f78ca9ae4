// Document files on Windows.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "platform/file_io.h"
#include "platform/temp_name.h"
#include "platform/win32_error.h"
#include "varnak.h"

namespace {

std::string NativePath(const char* path) {
  std::string native(path);
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

// path in the form that the wide functions take beyond MAX_PATH: absolute, behind "\\?\". The
// temporary file beside a path of 255 bytes is longer than MAX_PATH.
std::wstring LongPath(const std::string& path) {
  int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), size);
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return std::wstring();
  std::wstring full(length, L'\0');
  length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  full.resize(length);
  if (full.compare(0, 4, L"\\\\?\\") == 0) return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The file that path names in the end, following symbolic links; path itself when it does not
// exist yet.
std::string FinalPath(const std::string& path) {
  HANDLE handle =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return path;
  char final_path[MAX_PATH + 8];
  DWORD length =
      GetFinalPathNameByHandleA(handle, final_path, sizeof final_path, FILE_NAME_NORMALIZED);
  CloseHandle(handle);
  if (length == 0 || length >= sizeof final_path) return path;
  std::string resolved(final_path, length);
  if (resolved.compare(0, 4, "\\\\?\\") == 0) resolved.erase(0, 4);
  return resolved;
}

// Whether another handle keeps target from being replaced: one opened without delete sharing
// makes an open for deletion a sharing violation. An open that succeeds means the holder has
// just let go; any other failure is a denial of our own, which waiting does not change.
bool HeldByAnotherHandle(const std::wstring& target) {
  HANDLE probe =
      CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return true;
  }
  DWORD error = GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Renames temp over target. A scanner, an indexer, a backup agent or an editor may hold the
// target for a moment without delete sharing; the rename is tried again for about a second
// while that lasts, then fails with the target untouched.
int ReplaceWithRetries(const std::wstring& temp, const std::wstring& target) {
  constexpr int kTries = 10;
  constexpr DWORD kStepMs = 25;  // waits of 25, 50, ... 225 ms: 1125 ms in all
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    int error = LastError();
    DWORD code = static_cast<DWORD>(-error);
    bool sharing = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
                   code == ERROR_LOCK_VIOLATION;
    if (!sharing || attempt == kTries || !HeldByAnotherHandle(target)) return error;
    Sleep(kStepMs * static_cast<DWORD>(attempt));
  }
}

// Removes the temporary file temp when a save that did not finish left it. A save holds its file
// open without sharing until it closes it, so that deleting it fails while the save writes; from
// the close to the rename the file is unheld but just written: one written in the last seconds
// is left alone (its save may still be under way; if it was a killed save's, a later save
// removes it).
bool RemoveIfLeft(const std::wstring& temp) {
  constexpr ULONGLONG kRecent = 10ULL * 1000 * 1000 * 10;  // 10 s in units of 100 ns
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(temp.c_str(), GetFileExInfoStandard, &data)) return false;
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  ULARGE_INTEGER now;
  now.LowPart = now_time.dwLowDateTime;
  now.HighPart = now_time.dwHighDateTime;
  ULARGE_INTEGER written;
  written.LowPart = data.ftLastWriteTime.dwLowDateTime;
  written.HighPart = data.ftLastWriteTime.dwHighDateTime;
  if (written.QuadPart + kRecent > now.QuadPart) return false;
  return DeleteFileW(temp.c_str()) != 0;
}

}  // namespace

namespace {

// The stamp of an open file; unknown when the system tells nothing.
FileStamp StampOf(HANDLE handle) {
  FileStamp stamp;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return stamp;
  stamp.known = true;
  stamp.volume = info.dwVolumeSerialNumber;
  stamp.file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // Units of 100 ns.
  stamp.written = static_cast<int64_t>(
      ((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime) *
      100);
  return stamp;
}

}  // namespace

ReadResult ReadWholeFile(const char* path, MemoryBlock* text, FileStamp* stamp,
                         const FileStamp* unless) {
  if (path == nullptr || path[0] == '\0') {
    return {ReadState::kNoFile, -static_cast<int>(ERROR_FILE_NOT_FOUND)};
  }
  const std::string native = NativePath(path);
  DWORD attributes = GetFileAttributesA(native.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {ReadState::kFailed, -static_cast<int>(ERROR_DIRECTORY)};
  }
  // Every kind of sharing: a file that another program holds open is still read.
  HANDLE handle = CreateFileA(native.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    int error = LastError();
    if (error == -static_cast<int>(ERROR_FILE_NOT_FOUND)) return {ReadState::kNoFile, error};
    if (error == -static_cast<int>(ERROR_PATH_NOT_FOUND)) return {ReadState::kNoFolder, error};
    return {ReadState::kFailed, error};
  }
  LARGE_INTEGER size;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) {
    CloseHandle(handle);
    return {ReadState::kFailed, -static_cast<int>(ERROR_INVALID_FUNCTION)};
  }
  if (unless != nullptr && *unless == StampOf(handle)) {
    CloseHandle(handle);
    return {ReadState::kUnchanged, 0};
  }
  if (stamp != nullptr) *stamp = StampOf(handle);
  size_t length = static_cast<size_t>(size.QuadPart);
  MemoryBlock block(length + 1, kMemoryHuge | kMemoryFill);
  if (block.bytes() == nullptr) {
    CloseHandle(handle);
    return {ReadState::kFailed, -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY)};
  }
  size_t got = 0;
  while (got < length) {
    size_t rest = length - got;
    DWORD chunk = rest > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest);
    DWORD n = 0;
    if (!ReadFile(handle, block.bytes() + got, chunk, &n, nullptr)) {
      int error = LastError();
      CloseHandle(handle);
      return {ReadState::kFailed, error};
    }
    if (n == 0) break;  // the file shrank; what it holds now is the text
    got += n;
  }
  CloseHandle(handle);
  *text = std::move(block);
  return {ReadState::kRead, 0};
}

void CreateEmptyFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  HANDLE handle = CreateFileA(NativePath(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// The names of folders made here reach the disk through the file system's own journal; there
// is no flush of a folder's entries of the library's own on Windows.
int MakeFolder(const char* path) noexcept {
  if (path == nullptr || path[0] == '\0') return -static_cast<int>(ERROR_PATH_NOT_FOUND);
  return create_path(path);
}

void DescribeError(int error, char* buffer, size_t size) noexcept {
  if (size == 0) return;
  char own[256] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(-error), 0, own, sizeof own, nullptr);
  while (length > 0 && (own[length - 1] == '\r' || own[length - 1] == '\n' ||
                        own[length - 1] == '.' || own[length - 1] == ' ')) {
    --length;
  }
  if (length == 0) {
    snprintf(buffer, size, "system error %d", -error);
    return;
  }
  size_t kept = length < size - 1 ? length : size - 1;
  memcpy(buffer, own, kept);
  buffer[kept] = '\0';
}

int OutOfMemoryError() noexcept { return -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY); }

int TimedOutError() noexcept { return -static_cast<int>(WAIT_TIMEOUT); }

struct FileReplacer::State {
  HANDLE handle = INVALID_HANDLE_VALUE;
  int write_error = 0;  // the first failed write since Open
  std::wstring temp;    // the long form
  std::string target;
};

FileReplacer::~FileReplacer() {
  if (state_ == nullptr) return;
  if (state_->handle != INVALID_HANDLE_VALUE) CloseHandle(state_->handle);
  if (!state_->temp.empty()) DeleteFileW(state_->temp.c_str());
  delete state_;
}

int FileReplacer::Open(const char* path, bool clean, const FileLock*) noexcept {
  if (state_ != nullptr) return -static_cast<int>(ERROR_BUSY);
  if (path == nullptr || path[0] == '\0') return -static_cast<int>(ERROR_PATH_NOT_FOUND);
  try {
    state_ = new State;
    State& s = *state_;
    s.target = FinalPath(NativePath(path));
    DWORD attributes = GetFileAttributesA(s.target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return -static_cast<int>(ERROR_DIRECTORY);
      }
      // A read-only file is not replaced.
      if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return -static_cast<int>(ERROR_ACCESS_DENIED);
      }
    }
    std::string folder = FolderOf(s.target);
    std::string base = s.target.substr(s.target.find_last_of("\\/") + 1);
    std::wstring temps[kTempSlots];
    for (unsigned slot = 0; slot < kTempSlots; ++slot) {
      temps[slot] = LongPath(folder + "\\" + TempName(base, slot));
      if (clean) RemoveIfLeft(temps[slot]);
    }
    // A slot whose file another save holds is taken; one left behind is taken over. Saves of
    // one target beyond the slots wait for one, a few seconds at most.
    for (int round = 0; round < 2000; ++round) {
      for (unsigned slot = 0; slot < kTempSlots; ++slot) {
        for (int tries = 0; tries < 2; ++tries) {
          s.handle = CreateFileW(temps[slot].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
          if (s.handle != INVALID_HANDLE_VALUE) {
            s.temp = temps[slot];
            return 0;
          }
          DWORD error = GetLastError();
          if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return LastError();
          if (!RemoveIfLeft(temps[slot])) break;
        }
      }
      Sleep(2);
    }
    return -static_cast<int>(ERROR_FILE_EXISTS);
  } catch (...) {
    return -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
}

int FileReplacer::Write(const void* data, size_t size) noexcept {
  if (state_ == nullptr || state_->handle == INVALID_HANDLE_VALUE) {
    return -static_cast<int>(ERROR_INVALID_HANDLE);
  }
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(state_->handle, bytes, chunk, &written, nullptr)) {
      int error = LastError();
      if (state_->write_error == 0) state_->write_error = error;
      return error;
    }
    bytes += written;
    size -= written;
  }
  return 0;
}

int FileReplacer::Commit(FileStamp* stamp) noexcept {
  if (state_ == nullptr || state_->handle == INVALID_HANDLE_VALUE || state_->temp.empty()) {
    return -static_cast<int>(ERROR_INVALID_HANDLE);
  }
  State& s = *state_;
  int result = s.write_error;
  if (result == 0 && !FlushFileBuffers(s.handle)) result = LastError();
  FileStamp made;
  if (result == 0 && stamp != nullptr) made = StampOf(s.handle);
  if (!CloseHandle(s.handle) && result == 0) result = LastError();
  s.handle = INVALID_HANDLE_VALUE;
  if (result == 0) {
    // One rename over the old file, so the name never goes missing (ReplaceFile does not
    // promise that, and may leave a backup file of its own behind). The new file takes the
    // old one's attributes, but not its security, which it inherits from the folder.
    DWORD attributes = GetFileAttributesA(s.target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      SetFileAttributesW(
          s.temp.c_str(),
          attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    }
    try {
      result = ReplaceWithRetries(s.temp, LongPath(s.target));
    } catch (...) {
      result = -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  if (result != 0) DeleteFileW(s.temp.c_str());
  s.temp.clear();
  if (result == 0 && stamp != nullptr) *stamp = made;
  return result;
}

FileLock::~FileLock() {
  if (handle_ == -1) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  // On the thread that took it, which a lock of one save is.
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

int FileLock::Lock(const char* path, int timeout_ms) noexcept {
  if (handle_ != -1) return -static_cast<int>(ERROR_BUSY);
  if (path == nullptr || path[0] == '\0') return -static_cast<int>(ERROR_PATH_NOT_FOUND);
  try {
    // Named after the file's full path, in one case: every spelling of it meets one mutex.
    std::wstring full = LongPath(FinalPath(NativePath(path)));
    uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : full) {
      hash = (hash ^ static_cast<uint64_t>(towlower(c))) * 1099511628211ull;
    }
    wchar_t name[64];
    swprintf(name, sizeof name / sizeof name[0], L"Local\\cfg-save-%016llx",
             static_cast<unsigned long long>(hash));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) return LastError();
    DWORD waited = WaitForSingleObject(mutex, static_cast<DWORD>(timeout_ms));
    // Abandoned: its holder ended while it held it, and the lock is this process's now.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      int error = waited == WAIT_TIMEOUT ? -static_cast<int>(WAIT_TIMEOUT) : LastError();
      CloseHandle(mutex);
      return error;
    }
    handle_ = reinterpret_cast<intptr_t>(mutex);
    return 0;
  } catch (...) {
    return -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
}
