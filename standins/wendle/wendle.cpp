// The log library: one entry, traces. Where entries go is set by two environment variables:
//   WENDLE_LOG_FILE   a file that every entry is appended to, as "<level> <text>" lines;
//   WENDLE_LEVEL      the highest level written (default 4: level 5, which carries the values
//                     that are set, only when asked for).
// Without WENDLE_LOG_FILE, entries of levels 0 to 2 go to standard error and the rest is dropped.
// The file is opened once, at the first entry that reaches it, and stays open; each line is one
// write. At most once a second, at an entry that is written, the name is looked at again: when it
// no longer leads to the open file (it was renamed away or removed, as log rotation does), the
// name is opened again, so that later lines land in the new file and the old one keeps what it
// has. No signal asks for that: a library installs no signal handler in its host. Someone else may
// have put something at that path, so it is taken only when it is a regular file of our own
// user, reached without following a link, and made owner-only when it is new (on Windows: a disk
// file that is no reparse point, owned by the user, or by the Administrators group where that
// group is enabled in the process's token, the owner Windows gives what such a process makes).
// Otherwise standard error says once why, nothing is written to it, and entries go where they
// would go without a file, until something else is at the name. An entry above the level costs
// the comparison alone.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#define WENDLE_API __declspec(dllexport)
#else
#define WENDLE_API __attribute__((visibility("default")))
#endif

namespace {

struct Settings {
  const char* file = std::getenv("WENDLE_LOG_FILE");
  int max_level = [] {
    const char* level = std::getenv("WENDLE_LEVEL");
    return level != nullptr && *level != '\0' ? std::atoi(level) : 4;
  }();
};

const Settings& settings() {
  static const Settings instance;
  return instance;
}

std::mutex& output_lock() {
  static std::mutex lock;
#if !defined(_WIN32)
  // Held across a fork, so that the child finds it free whichever thread was writing.
  static const bool guarded = [] {
    return pthread_atfork([] { lock.lock(); }, [] { lock.unlock(); }, [] { lock.unlock(); }) == 0;
  }();
  (void)guarded;
#endif
  return lock;
}

// The log file, opened at the first entry under the output lock.
enum class FileState { kUnopened, kOpen, kRefused };
FileState g_state = FileState::kUnopened;
// Whether a refusal is told: not again while the same thing is refused at the name.
bool g_tell_refusal = true;

void Refuse(const char* path, const char* reason) {
  g_state = FileState::kRefused;
  if (g_tell_refusal)
    std::fprintf(stderr, "wendle: WENDLE_LOG_FILE %s refused: %s\n", path, reason);
}

// What a name leads to, itself and not a link's target; present false when nothing is there.
struct FileId {
  bool present = false;
  unsigned long long volume = 0;
  unsigned long long index = 0;
  bool operator==(const FileId& other) const {
    return present == other.present && volume == other.volume && index == other.index;
  }
};

#if defined(_WIN32)
HANDLE g_file = INVALID_HANDLE_VALUE;

// Whether the file open at handle is of this process's user: 1 yes, 0 no, -1 when its owner or
// the user cannot be read. The thread's token where it impersonates, as its files get that owner.
int OwnedByUs(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return -1;
  }
  HANDLE token = nullptr;
  bool known = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) ||
               (GetLastError() == ERROR_NO_TOKEN &&
                OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  union {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } user = {};
  DWORD size = 0;
  known = known && GetTokenInformation(token, TokenUser, &user, sizeof user, &size);
  if (token != nullptr) CloseHandle(token);
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD administrators_size = sizeof administrators;
  BOOL administrator = FALSE;
  known = known &&
          CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators,
                             &administrators_size) &&
          CheckTokenMembership(nullptr, administrators, &administrator);
  int ours = -1;
  if (known) {
    ours =
        owner != nullptr && IsValidSid(owner) &&
        (EqualSid(owner, user.user.User.Sid) || (administrator && EqualSid(owner, administrators)));
  }
  LocalFree(descriptor);
  return ours;
}

void OpenFile(const char* path) {
  // Appends only (and reads the attributes and the owner); a link or junction is opened itself,
  // not what it points to. Others may rename it while it is open, as log rotation does.
  HANDLE file =
      CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    char reason[64];
    std::snprintf(reason, sizeof reason, "it cannot be opened (error %lu)", GetLastError());
    Refuse(path, reason);
    return;
  }
  // One made just now is ours.
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info;
  const char* reason = nullptr;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    reason = "it is not a disk file";
  } else if (!GetFileInformationByHandle(file, &info)) {
    reason = "its attributes cannot be read";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    reason = "it is a link";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    reason = "it is a folder";
  } else if (existed) {
    int ours = OwnedByUs(file);
    if (ours < 0) reason = "its owner cannot be read";
    if (ours == 0) reason = "it belongs to another user";
  }
  if (reason != nullptr) {
    CloseHandle(file);
    Refuse(path, reason);
    return;
  }
  g_file = file;
  g_state = FileState::kOpen;
}

FileId IdOf(HANDLE file) {
  FileId id;
  BY_HANDLE_FILE_INFORMATION info;
  if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) return id;
  id.present = true;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

FileId IdOfOpenFile() { return IdOf(g_file); }

FileId IdAtName(const char* path) {
  // Attributes only, shared every way, so that it stands in nobody's way; a link itself.
  HANDLE at_name = CreateFileA(
      path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FileId id = IdOf(at_name);
  if (at_name != INVALID_HANDLE_VALUE) CloseHandle(at_name);
  return id;
}

void CloseFile() {
  CloseHandle(g_file);
  g_file = INVALID_HANDLE_VALUE;
}

// The whole line in one write, so that writers of other processes do not cut into it.
int WriteEntry(int level, const char* text) {
  char head[16];
  int head_length = std::snprintf(head, sizeof head, "%d ", level);
  size_t text_length = std::strlen(text);
  size_t total = static_cast<size_t>(head_length) + text_length + 2;
  // The library's messages fit here; a longer line gets room of its own.
  char small[1100];
  char* line = small;
  std::unique_ptr<char[]> large;
  if (total > sizeof small) {
    large.reset(total <= MAXDWORD ? new (std::nothrow) char[total] : nullptr);
    line = large.get();
  }
  DWORD written = 0;
  if (line == nullptr) {
    // Without that room: in parts.
    bool ok = WriteFile(g_file, head, static_cast<DWORD>(head_length), &written, nullptr) &&
              WriteFile(g_file, text, static_cast<DWORD>(text_length), &written, nullptr) &&
              WriteFile(g_file, "\r\n", 2, &written, nullptr);
    return ok ? 0 : -1;
  }
  std::memcpy(line, head, static_cast<size_t>(head_length));
  std::memcpy(line + head_length, text, text_length);
  std::memcpy(line + head_length + text_length, "\r\n", 2);
  bool ok =
      WriteFile(g_file, line, static_cast<DWORD>(total), &written, nullptr) && written == total;
  return ok ? 0 : -1;
}
#else
int g_file = -1;

void OpenFile(const char* path) {
  // Non-blocking, so that a FIFO with no reader cannot hold the caller.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const char* reason = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    Refuse(path, reason);
    return;
  }
  struct stat info;
  const char* reason = nullptr;
  if (fstat(fd, &info) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    reason = "it is not a regular file";
  } else if (info.st_uid != geteuid()) {
    reason = "it belongs to another user";
  }
  if (reason != nullptr) {
    close(fd);
    Refuse(path, reason);
    return;
  }
  g_file = fd;
  g_state = FileState::kOpen;
}

FileId IdOf(const struct stat& info) {
  FileId id;
  id.present = true;
  id.volume = static_cast<unsigned long long>(info.st_dev);
  id.index = static_cast<unsigned long long>(info.st_ino);
  return id;
}

FileId IdOfOpenFile() {
  struct stat info;
  return fstat(g_file, &info) == 0 ? IdOf(info) : FileId();
}

FileId IdAtName(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 ? IdOf(info) : FileId();
}

void CloseFile() {
  close(g_file);
  g_file = -1;
}

// The whole line in one write, so that writers of other processes do not cut into it.
int WriteEntry(int level, const char* text) {
  char head[16];
  int head_length = std::snprintf(head, sizeof head, "%d ", level);
  char line_end = '\n';
  iovec parts[3] = {{head, static_cast<size_t>(head_length)},
                    {const_cast<char*>(text), std::strlen(text)},
                    {&line_end, 1}};
  size_t total = parts[0].iov_len + parts[1].iov_len + 1;
  ssize_t written;
  do {
    written = writev(g_file, parts, 3);
  } while (written < 0 && errno == EINTR);
  return written >= 0 && static_cast<size_t>(written) == total ? 0 : -1;
}
#endif

// How often the name is looked at while entries are written.
constexpr std::chrono::seconds kCheckEvery(1);
std::chrono::steady_clock::time_point g_next_check;
// The open file, or what was refused at the name.
FileId g_file_id;

// Under the output lock: opens the file at the first entry, and later, at most once a second,
// again when the name leads elsewhere than to the open file, or elsewhere than to what was refused.
void KeepFileCurrent(const char* path) {
  const auto now = std::chrono::steady_clock::now();
  if (g_state != FileState::kUnopened && now < g_next_check) return;
  g_next_check = now + kCheckEvery;
  const FileId at_name = IdAtName(path);
  if (g_state == FileState::kOpen) {
    if (at_name == g_file_id) return;
    CloseFile();  // the lines so far stay in the file that was renamed away
  } else if (g_state == FileState::kRefused && at_name.present && at_name == g_file_id) {
    return;
  }
  // Nothing at the name (a folder that is missing) is tried again, but told only once.
  g_tell_refusal = g_state != FileState::kRefused || !(at_name == g_file_id);
  OpenFile(path);
  g_file_id = g_state == FileState::kOpen ? IdOfOpenFile() : at_name;
}

}  // namespace

// 0 when the entry was written or filtered out, -1 when it could not be written.
extern "C" WENDLE_API int traces(int level, const char* text) noexcept {
  if (text == nullptr || level < 0) return -1;
  const Settings& s = settings();
  if (level > s.max_level) return 0;
  try {
    std::lock_guard<std::mutex> hold(output_lock());
    const bool file_named = s.file != nullptr && *s.file != '\0';
    if (file_named) KeepFileCurrent(s.file);
    if (g_state == FileState::kOpen) return WriteEntry(level, text);
    if (level > 2) return file_named ? -1 : 0;
    return std::fprintf(stderr, "cfg[%d] %s\n", level, text) < 0 ? -1 : 0;
  } catch (const std::system_error&) {
    return -1;  // the output lock could not be taken
  }
}
