#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log_bridge.h"

TempDir::TempDir(bool enter) {
  std::string pattern = (std::filesystem::temp_directory_path() / "cfg-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
  if (enter) {
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  if (!previous_.empty()) std::filesystem::current_path(previous_);
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

namespace {

using CountEntry = int (*)();
using GetEntry = bool (*)(int, int*, std::string*);
using ClearEntry = void (*)();

}  // namespace

template <typename Entry>
Entry LogRecorder::Lookup(const char* name) const {
  auto entry = reinterpret_cast<Entry>(sys_GetProcAddress(module_, name));
  if (entry == nullptr) ADD_FAILURE() << "the recording log library is not loaded";
  return entry;
}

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

void LogRecorder::Clear() {
  auto clear = Lookup<ClearEntry>("recorded_clear");
  if (clear != nullptr) clear();
}
