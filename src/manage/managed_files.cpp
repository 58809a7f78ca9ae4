// CCfgMange: managed files, named files below the log folder that stay open between calls.
#include <climits>
#include <cstring>

#include "manage/cfg_mange.h"
#include "platform/lock_guard.h"
#include "platform/log_bridge.h"

namespace {

constexpr size_t kMaxManagedName = 127;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Non-empty and shorter than 128 bytes.
bool NameLengthUsable(const char* name) {
  return name != nullptr && name[0] != '\0' &&
         strnlen(name, kMaxManagedName + 1) <= kMaxManagedName;
}

int ClampToInt(int64_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

}  // namespace

bool ManagedNameUsable(const char* name) {
  if (!NameLengthUsable(name) || IsSeparator(name[0])) return false;
  // A component of dots and spaces only may be folded to ".." (or to nothing) by the system.
  bool only_dots_and_spaces = true;
  size_t component_length = 0;
  for (const char* p = name;; ++p) {
    char c = *p;
    if (c == ':') return false;
    if (c == '\0' || IsSeparator(c)) {
      if (component_length > 0 && only_dots_and_spaces) return false;
      if (c == '\0') return true;
      only_dots_and_spaces = true;
      component_length = 0;
      continue;
    }
    ++component_length;
    if (c != '.' && c != ' ') only_dots_and_spaces = false;
  }
}

IFiles* CCfgMange::open_managed_file(const char* name, std::string* path) {
  char folder[kPathSize] = {};
  CopyLogPath(folder);
  // Without a log folder (a root path too long for it) nothing is opened.
  if (folder[0] == '\0') return nullptr;
  char full[kPathSize] = {};
  int length = snprintf(full, sizeof full, "%s%c%s", folder, kPathSeparator, name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof full) return nullptr;

  IFiles* file = nullptr;
  if (is_file_exist(full)) {
    CreateFiles(&file);
    if (file->Open(full, 0) != 0) {
      ReleaseFiles(&file);
      return nullptr;
    }
    file->Seek(0, 2);
  } else {
    char parent[kPathSize] = {};
    char file_name[kPathSize] = {};
    token_full_path(full, parent, file_name);
    if (file_name[0] == '\0') return nullptr;
    if (parent[0] != '\0' && create_path(parent) != 0) return nullptr;
    CreateFiles(&file);
    if (file->Open(full, 0) != 0) {
      ReleaseFiles(&file);
      return nullptr;
    }
  }
  *path = full;
  return file;
}

CCfgMange::ManagedFile* CCfgMange::FindOrOpen(const char* name) {
  auto found = m_files.find(name);
  if (found != m_files.end()) return &found->second;
  std::string path;
  IFiles* file = open_managed_file(name, &path);
  if (file == nullptr) return nullptr;
  return &m_files.emplace(name, ManagedFile{file, std::move(path)}).first->second;
}

int CCfgMange::Write(const char* name, const char* text, int position) {
  if (!ManagedNameUsable(name) || text == nullptr || text[0] == '\0') return CFG_ERR_PARAM;
  {
    LockGuard lock(m_lock);
    ManagedFile* managed = FindOrOpen(name);
    if (managed != nullptr) {
      IFiles* file = managed->file;
      int64_t size = file->GetSize();
      int64_t at = position > size ? size : position;
      if (at >= 0) file->Seek(at, 0);
      file->WriteString(text);
      return CFG_OK;
    }
  }
  write_trace(kTraceError, kTraceSource, 645, "CCfgMange::Write", "Open file( %s ) return null.",
              name);
  return CFG_ERR_OPEN_WRITE;
}

int CCfgMange::Read(const char* name, char* buffer, int position, int capacity) {
  if (!ManagedNameUsable(name)) return CFG_ERR_PARAM;
  {
    LockGuard lock(m_lock);
    ManagedFile* managed = FindOrOpen(name);
    if (managed != nullptr) {
      IFiles* file = managed->file;
      int size = ClampToInt(file->GetSize());
      if (buffer == nullptr) return size;
      // A position past the end reads nothing and leaves the position alone: moved there, the
      // next write at the current position would leave a hole of that size.
      if (position > size) return 0;
      if (position >= 0 && file->SetPos(position) != 0) return 0;
      if (size <= capacity) return file->ReadData(buffer, size);
      // A read cut short by its capacity leaves the position at the end, as a whole read does,
      // so that the next write at the current position does not overwrite the unread rest.
      int got = file->ReadData(buffer, capacity);
      file->Seek(0, 2);
      return got;
    }
  }
  write_trace(kTraceError, kTraceSource, 677, "CCfgMange::Read", "Open file( %s ) return null.",
              name);
  return CFG_ERR_OPEN_READ;
}

int CCfgMange::CloseFile(const char* name) {
  if (name == nullptr) {
    LockGuard lock(m_lock);
    CloseAllFiles();
    return CFG_OK;
  }
  if (!NameLengthUsable(name)) return CFG_ERR_PARAM;
  LockGuard lock(m_lock);
  auto found = m_files.find(name);
  if (found == m_files.end()) return CFG_ERR_NOT_FOUND;
  int closed = found->second.file->Close();
  ReleaseFiles(&found->second.file);
  m_files.erase(found);
  return closed;
}

void CCfgMange::CloseAllFiles() {
  for (auto& [name, managed] : m_files) ReleaseFiles(&managed.file);
  m_files.clear();
}

int CCfgMange::SaveFile(const char* name, const char* destination) {
  if (name == nullptr || name[0] == '\0') return CFG_ERR_PARAM;
  if (destination != nullptr && !NameLengthUsable(destination)) return CFG_ERR_PARAM;
  LockGuard lock(m_lock);
  auto found = m_files.find(name);
  if (found == m_files.end()) return CFG_ERR_NOT_FOUND;
  int flushed = found->second.file->Flush();
  // The copy is of the file itself, also when the log folder changed since it was opened.
  if (destination != nullptr) copy_file(found->second.path.c_str(), destination, 0);
  return flushed;
}

int CCfgMange::GetFileList(char* buffer) {
  LockGuard lock(m_lock);
  size_t count = 0;
  for (const auto& [name, managed] : m_files) {
    if (buffer != nullptr) memcpy(buffer + count, name.c_str(), name.size() + 1);
    count += name.size() + 1;
  }
  return count > 0 ? static_cast<int>(count + 1) : 0;
}

std::string CCfgMange::FileListSnapshot() {
  LockGuard lock(m_lock);
  std::string names;
  for (const auto& [name, managed] : m_files) {
    names += name;
    names += '\0';
  }
  return names;
}
