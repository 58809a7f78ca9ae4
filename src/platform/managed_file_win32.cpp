// Managed files on Windows: each component below the log folder is opened as itself, not as what
// a link or junction there points to, and refused when it is one; a file that was there is used
// only when it is this process's user's own.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <cstring>

#include "platform/file_io.h"
#include "platform/file_owner_win32.h"
#include "platform/managed_file.h"
#include "platform/win32_error.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a refused link, junction or mount point gives.
constexpr int kLinkRefused = -static_cast<int>(ERROR_CANT_ACCESS_FILE);
// What a pipe, a device or a folder in place of a file gives.
constexpr int kNotAFile = -static_cast<int>(ERROR_BAD_FILE_TYPE);
// A name of 127 bytes has at most 64 components.
constexpr int kMaxFolders = 64;
constexpr size_t kMaxPath = 512;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Whether an open handle is a link of some kind (a symbolic link, a junction, a mount point: a
// reparse point that stands for another name), and its attributes. 0, or an error number.
int Inspect(HANDLE handle, bool* link, DWORD* attributes) {
  FILE_ATTRIBUTE_TAG_INFO info = {};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return LastError();
  }
  constexpr DWORD kNameSurrogate = 0x20000000;
  *link = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
          (info.ReparseTag & kNameSurrogate) != 0;
  *attributes = info.FileAttributes;
  return 0;
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first = {};
  BY_HANDLE_FILE_INFORMATION second = {};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// The folder at path, made when it is missing, held open so that it cannot be renamed or
// replaced while the walk goes on below it. INVALID_HANDLE_VALUE with *error set when it
// cannot be opened or is no folder of its own.
HANDLE OpenFolder(const char* path, int* error) {
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  // No delete sharing: the folder keeps its name while it is held.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE folder =
      CreateFileA(path, FILE_READ_ATTRIBUTES, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr);
  if (folder == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
    if (!CreateDirectoryA(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      *error = LastError();
      return INVALID_HANDLE_VALUE;
    }
    folder =
        CreateFileA(path, FILE_READ_ATTRIBUTES, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr);
  }
  if (folder == INVALID_HANDLE_VALUE) {
    *error = LastError();
    return INVALID_HANDLE_VALUE;
  }
  bool link = false;
  DWORD attributes = 0;
  *error = Inspect(folder, &link, &attributes);
  if (*error == 0 && link) *error = kLinkRefused;
  if (*error == 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = -static_cast<int>(ERROR_DIRECTORY);
  }
  if (*error != 0) {
    CloseHandle(folder);
    return INVALID_HANDLE_VALUE;
  }
  return folder;
}

// The regular disk file at path, created when missing; never what a link there points to, nor
// a file that was there and belongs to another user.
HANDLE OpenFile(const char* path, int* error) {
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = LastError();
    return INVALID_HANDLE_VALUE;
  }
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  bool link = false;
  DWORD attributes = 0;
  // A reserved name such as NUL or CON opens a device.
  *error = GetFileType(file) != FILE_TYPE_DISK ? kNotAFile : Inspect(file, &link, &attributes);
  if (*error == 0 && link) *error = kLinkRefused;
  if (*error == 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) *error = kNotAFile;
  if (*error == 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Another kind of reparse point (a placeholder of a cloud or deduplicated file) is the file
    // itself, read through its filter when opened normally: opened again so, and kept only when
    // it is still the same file.
    HANDLE plain = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (plain == INVALID_HANDLE_VALUE) {
      *error = LastError();
    } else if (!SameFile(file, plain)) {
      *error = kLinkRefused;
      CloseHandle(plain);
    } else {
      CloseHandle(file);
      file = plain;
    }
  }
  // A file of another user at the name is that user's to change and read at any time.
  if (*error == 0 && existed) *error = CheckOwnFile(file);
  if (*error != 0) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// Appends separator and length bytes of text to path, which holds *used bytes; false when it
// does not fit.
bool Append(char (&path)[kMaxPath], size_t* used, const char* text, size_t length) {
  if (*used + 1 + length >= kMaxPath) return false;
  path[(*used)++] = '\\';
  memcpy(path + *used, text, length);
  *used += length;
  path[*used] = '\0';
  return true;
}

int WriteAll(HANDLE handle, const char* bytes, size_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, bytes, chunk, &written, nullptr)) return LastError();
    bytes += written;
    size -= written;
  }
  return 0;
}

}  // namespace

bool IsOwnFile(PSID owner, PSID user, bool administrator) noexcept {
  if (owner == nullptr || !IsValidSid(owner)) return false;
  if (user != nullptr && EqualSid(owner, user)) return true;
  return administrator && IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

int CheckOwnFile(HANDLE handle) noexcept {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD got = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return -static_cast<int>(got);
  // The thread's token where it impersonates, as the files it creates get that owner.
  HANDLE token = nullptr;
  int error = 0;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      (GetLastError() != ERROR_NO_TOKEN ||
       !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))) {
    error = LastError();
  }
  union {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } user = {};
  DWORD size = 0;
  if (error == 0 && !GetTokenInformation(token, TokenUser, &user, sizeof user, &size)) {
    error = LastError();
  }
  if (token != nullptr) CloseHandle(token);
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD administrators_size = sizeof administrators;
  BOOL administrator = FALSE;
  if (error == 0 && (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators,
                                         &administrators_size) ||
                     !CheckTokenMembership(nullptr, administrators, &administrator))) {
    error = LastError();
  }
  if (error == 0 && !IsOwnFile(owner, user.user.User.Sid, administrator != FALSE)) {
    error = -static_cast<int>(ERROR_ACCESS_DENIED);
  }
  LocalFree(descriptor);
  return error;
}

int ManagedFile::Open(const char* folder, const char* name) noexcept {
  Close();
  if (folder == nullptr || folder[0] == '\0' || name == nullptr) {
    return -static_cast<int>(ERROR_PATH_NOT_FOUND);
  }
  char path[kMaxPath];
  size_t used = strnlen(folder, kMaxPath);
  if (used == kMaxPath) return -static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  for (size_t i = 0; i <= used; ++i) path[i] = folder[i] == '/' ? '\\' : folder[i];
  while (used > 0 && path[used - 1] == '\\') path[--used] = '\0';

  // A name that ends in a separator names no file, and no folder is made for it.
  size_t name_length = strlen(name);
  if (name_length == 0 || IsSeparator(name[name_length - 1])) {
    return -static_cast<int>(ERROR_DIRECTORY);
  }
  // The log folder is the user's setting and may be a link; the folders below it are held
  // until the file is open. A log folder removed since it was set is made again, as its
  // sub-folders are.
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) MakeFolder(path);
  HANDLE held[kMaxFolders];
  int held_count = 0;
  int error = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (const char* p = name;;) {
    while (IsSeparator(*p)) ++p;
    const char* stop = p;
    while (*stop != '\0' && !IsSeparator(*stop)) ++stop;
    size_t length = static_cast<size_t>(stop - p);
    if ((length == 1 && p[0] == '.') || (length == 2 && p[0] == '.' && p[1] == '.')) {
      error = -static_cast<int>(ERROR_INVALID_NAME);
      break;
    }
    if (!Append(path, &used, p, length)) {
      error = -static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
      break;
    }
    if (*stop == '\0') {
      file = OpenFile(path, &error);
      break;
    }
    if (held_count == kMaxFolders) {
      error = -static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
      break;
    }
    HANDLE next = OpenFolder(path, &error);
    if (next == INVALID_HANDLE_VALUE) break;
    held[held_count++] = next;
    p = stop;
  }
  while (held_count > 0) CloseHandle(held[--held_count]);
  if (file == INVALID_HANDLE_VALUE) return error != 0 ? error : LastError();
  LARGE_INTEGER zero = {};
  if (!SetFilePointerEx(file, zero, nullptr, FILE_END)) {
    error = LastError();
    CloseHandle(file);
    return error;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  return 0;
}

int ManagedFile::Close() noexcept {
  if (handle_ == kClosed) return 0;
  int result = CloseHandle(AsHandle(handle_)) ? 0 : LastError();
  handle_ = kClosed;
  return result;
}

int64_t ManagedFile::Size() noexcept {
  if (handle_ == kClosed) return -static_cast<int>(ERROR_INVALID_HANDLE);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(AsHandle(handle_), &size)) return LastError();
  return size.QuadPart;
}

int64_t ManagedFile::Position() noexcept {
  if (handle_ == kClosed) return -static_cast<int>(ERROR_INVALID_HANDLE);
  LARGE_INTEGER zero = {};
  LARGE_INTEGER at;
  if (!SetFilePointerEx(AsHandle(handle_), zero, &at, FILE_CURRENT)) return LastError();
  return at.QuadPart;
}

int ManagedFile::SetPosition(int64_t offset) noexcept {
  if (handle_ == kClosed) return -static_cast<int>(ERROR_INVALID_HANDLE);
  if (offset < 0) return -static_cast<int>(ERROR_NEGATIVE_SEEK);
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  return SetFilePointerEx(AsHandle(handle_), distance, nullptr, FILE_BEGIN) ? 0 : LastError();
}

int ManagedFile::SeekToEnd() noexcept {
  if (handle_ == kClosed) return -static_cast<int>(ERROR_INVALID_HANDLE);
  LARGE_INTEGER zero = {};
  return SetFilePointerEx(AsHandle(handle_), zero, nullptr, FILE_END) ? 0 : LastError();
}

int ManagedFile::Read(void* buffer, int count) noexcept {
  if (handle_ == kClosed) return -static_cast<int>(ERROR_INVALID_HANDLE);
  char* out = static_cast<char*>(buffer);
  int total = 0;
  while (total < count) {
    DWORD got = 0;
    if (!ReadFile(AsHandle(handle_), out + total, static_cast<DWORD>(count - total), &got,
                  nullptr)) {
      return total > 0 ? total : LastError();
    }
    if (got == 0) break;
    total += static_cast<int>(got);
  }
  return total;
}

int ManagedFile::Write(const void* data, size_t size) noexcept {
  if (handle_ == kClosed) return -static_cast<int>(ERROR_INVALID_HANDLE);
  return WriteAll(AsHandle(handle_), static_cast<const char*>(data), size);
}

int ManagedFile::Flush() noexcept {
  if (handle_ == kClosed) return -static_cast<int>(ERROR_INVALID_HANDLE);
  return FlushFileBuffers(AsHandle(handle_)) ? 0 : LastError();
}

int ManagedFile::CopyTo(const char* destination) noexcept {
  if (handle_ == kClosed) return -static_cast<int>(ERROR_INVALID_HANDLE);
  if (destination == nullptr || destination[0] == '\0') {
    return -static_cast<int>(ERROR_PATH_NOT_FOUND);
  }
  char native[kMaxPath];
  size_t length = strnlen(destination, kMaxPath);
  if (length == kMaxPath) return -static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  for (size_t i = 0; i <= length; ++i) native[i] = destination[i] == '/' ? '\\' : destination[i];
  const HANDLE in = AsHandle(handle_);
  // Reads at an offset move the position of a synchronous handle: it is put back afterwards.
  LARGE_INTEGER zero = {};
  LARGE_INTEGER kept = {};
  if (!SetFilePointerEx(in, zero, &kept, FILE_CURRENT)) return LastError();
  // A new file put in place of the open one would take the writes after it away from its name.
  HANDLE existing = CreateFileA(native, 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    bool same = SameFile(in, existing);
    CloseHandle(existing);
    if (same) return 0;
  }
  FileReplacer out;
  // A copy is made seldom: it looks for what earlier copies left each time.
  int result = out.Open(native, true);
  char block[65536];
  for (ULONGLONG offset = 0; result == 0;) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(in, block, sizeof block, &got, &at)) {
      if (GetLastError() != ERROR_HANDLE_EOF) result = LastError();
      break;
    }
    if (got == 0) break;
    result = out.Write(block, got);
    offset += got;
  }
  SetFilePointerEx(in, kept, nullptr, FILE_BEGIN);
  return result != 0 ? result : out.Commit();
}
