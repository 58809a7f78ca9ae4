/*
 * Gives tests a scratch folder, file reads and writes, environment changes, a change of file owner
 * or process user, and a view of what the log library recorded. A setup step that fails, such as
 * making the folder or setting a variable, goes to ADD_FAILURE, which fails the test but lets it
 * run on. TempDir and LogRecorder give back in their destructors what they took. LogRecorder
 * stores no entries: its queries find the library's functions by name and copy out what it holds
 * at that moment.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#endif

#if !defined(_WIN32)
#include <grp.h>
#include <unistd.h>
#endif

#include "platform/file_io.h"
#include "platform/log_bridge.h"

namespace fs = std::filesystem;

TempDir::TempDir(bool enter) {
  const fs::path base = fs::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Only a folder this call itself created is taken, so two tests running at once never share one.
  // A name already in use costs one of the 100 attempts.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::string name = "cfg-test-";
    // sizeof counts the closing zero byte, so 37 - 1 = 36 keeps the index on the 26 letters and 10
    // digits.
    for (int i = 0; i < 10; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    std::error_code error;
    // create_directory is false for a folder that was there already.
    if (fs::create_directory(base / name, error)) path_ = (base / name).string();
  }
  if (path_.empty()) {
    ADD_FAILURE() << "no temporary folder below " << base.string();
    return;
  }
  if (enter) {
    previous_ = fs::current_path().string();
    fs::current_path(path_);
  }
}

TempDir::~TempDir() {
  // Leaves the folder before removing it: Windows refuses to delete a folder that is a process's
  // current one.
  if (!previous_.empty()) fs::current_path(previous_);
  if (path_.empty()) return;
  std::error_code ignored;
  // A test may have taken the write permission away from its folder, without which the entries
  // cannot be deleted. Rights are added to this folder only, not to those inside it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
  // string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void WriteLeftover(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  std::error_code error;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1), error);
  if (error) ADD_FAILURE() << "cannot age " << path << ": " << error.message();
}

bool Exists(const std::string& path) {
  std::error_code error;
  // A missing path or a failed lookup comes back as a status that exists() answers with false.
  return fs::exists(fs::symlink_status(path, error));
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder + kPathSeparator + name;
}

std::string ExecutableFolder() {
#if defined(_WIN32)
  wchar_t path[32768];
  DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof path / sizeof *path));
  return fs::path(std::wstring(path, length)).parent_path().string();
#else
  return fs::read_symlink("/proc/self/exe").parent_path().string();
#endif
}

#if defined(_WIN32)
namespace {

// The owner of the file at path as a SID string; empty when it cannot be read.
std::string OwnerOf(const std::string& path) {
  // READ_CONTROL is all that reading the owner takes, and full sharing lets the open coexist with
  // other handles. A link is opened itself, not followed.
  HANDLE file = CreateFileA(path.c_str(), READ_CONTROL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::string text;
  char* sid = nullptr;
  // owner points into descriptor, so the descriptor may be freed only after the SID has been
  // turned into text.
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) == ERROR_SUCCESS &&
      owner != nullptr && ConvertSidToStringSidA(owner, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  LocalFree(descriptor);
  CloseHandle(file);
  return text;
}

// Starts chown on the file's Unix name: Wine runs a Unix program that CreateProcess is given.
// False when this is no Wine or the program could not be started.
bool ChownUnderWine(const std::string& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return false;
  char* name = unix_name(fs::path(path).wstring().c_str());
  if (name == nullptr) return false;
  std::string command = "chown 65534:65534 \"" + std::string(name) + "\"";
  HeapFree(GetProcessHeap(), 0, name);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA("Z:\\bin\\chown", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace

bool GiveToAnotherUser(const std::string& path) {
  const std::string before = OwnerOf(path);
  if (before.empty()) return false;
  PSID anonymous = nullptr;
  // S-1-5-7 is the anonymous logon SID. The result of setting it is not consulted: the owner read
  // back afterwards decides.
  if (ConvertStringSidToSidA("S-1-5-7", &anonymous)) {
    SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION, anonymous, nullptr, nullptr, nullptr);
    LocalFree(anonymous);
  }
  const std::string set = OwnerOf(path);
  if (set != before) return !set.empty();
  // Wine takes the owner that is set without keeping it, and does not wait for a Unix program:
  // its process ends at once.
  if (!ChownUnderWine(path)) return false;
  // 500 rounds of 10 ms give chown about 5 s to take effect.
  for (int i = 0; i < 500; ++i) {
    const std::string after = OwnerOf(path);
    if (after.empty()) return false;
    if (after != before) return true;
    Sleep(10);
  }
  return false;
}
#endif

void SetEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  int result = _putenv_s(name.c_str(), value.c_str());
#else
  int result = setenv(name.c_str(), value.c_str(), 1);
#endif
  if (result != 0) ADD_FAILURE() << "cannot set " << name;
}

void UnsetEnvironment(const std::string& name) {
#if defined(_WIN32)
  // An empty value removes the variable.
  _putenv_s(name.c_str(), "");
#else
  unsetenv(name.c_str());
#endif
}

namespace {

using CountEntry = int (*)();
using GetEntry = bool (*)(int, int*, std::string*);
using ClearEntry = void (*)();
using SetHookEntry = void (*)(void (*)(int, const char*));

}  // namespace

// Fails the test and returns null when the function is not found, so callers check the pointer
// before they use it.
template <typename Entry>
Entry LogRecorder::Lookup(const char* name) const {
  auto entry = reinterpret_cast<Entry>(sys_GetProcAddress(module_, name));
  if (entry == nullptr) ADD_FAILURE() << "the recording log library is not loaded";
  return entry;
}

// The library must be loaded before the body runs, since Clear looks up its function through
// module_.
LogRecorder::LogRecorder() : module_(sys_LoadLibrary("wendle.dll")) {
  bind_log_library();
  Clear();
}

LogRecorder::~LogRecorder() { sys_FreeLibrary(module_); }

std::vector<LogEntry> LogRecorder::Entries() const {
  std::vector<LogEntry> entries;
  auto count = Lookup<CountEntry>("recorded_count");
  auto get = Lookup<GetEntry>("recorded_entry");
  if (count == nullptr || get == nullptr) return entries;
  // The count is taken once, so entries that arrive during the loop wait for the next call. An
  // index the library refuses is skipped.
  for (int i = 0, n = count(); i < n; ++i) {
    LogEntry entry{};
    if (get(i, &entry.level, &entry.text)) entries.push_back(entry);
  }
  return entries;
}

std::vector<LogEntry> LogRecorder::Matching(const std::string& part) const {
  std::vector<LogEntry> matching;
  for (const LogEntry& entry : Entries()) {
    if (entry.text.find(part) != std::string::npos) matching.push_back(entry);
  }
  return matching;
}

std::vector<std::string> LogRecorder::TextsAt(int level) const {
  std::vector<std::string> texts;
  for (const LogEntry& entry : Entries()) {
    if (entry.level == level) texts.push_back(entry.text);
  }
  return texts;
}

void LogRecorder::Clear() {
  auto clear = Lookup<ClearEntry>("recorded_clear");
  if (clear != nullptr) clear();
}

void LogRecorder::SetHook(void (*hook)(int level, const char* text)) {
  auto set = Lookup<SetHookEntry>("recorded_set_hook");
  if (set != nullptr) set(hook);
}

#if !defined(_WIN32)
bool BecomeUser(unsigned uid) {
  // The user changes last: once root is given up, the process may no longer change its groups. The
  // chain stops at the first step that fails, and the steps before it stay done.
  return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(uid)) == 0 &&
         setuid(static_cast<uid_t>(uid)) == 0;
}
#endif

// GCC announces a sanitizer with the __SANITIZE_ macros, Clang through __has_feature. That test
// has an #if of its own because a preprocessor without __has_feature cannot parse the call, even
// behind a defined() check on the same line.
bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}
