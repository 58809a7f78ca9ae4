// CCfgMange: managed files, named files below the log folder that stay open between calls.
#include <climits>
#include <cstring>

#include "cfg.h"
#include "manage/cfg_mange.h"
#include "platform/file_io.h"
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

int ClampToInt(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// Logs at level 1 that action failed on the managed file name with a system error number.
void LogFailure(const char* function, int line, const char* action, const char* name, int error) {
  if (!log_enabled()) return;
  char reason[128];
  DescribeError(error, reason, sizeof reason);
  write_trace(kTraceError, kTraceSource, line, function, "%s file( %s ) fail %d: %s", action, name,
              error, reason);
}

}  // namespace

int ManagedSystemCode(int code) {
  // Windows error numbers reach up to 65535 and include 981 to 1000.
  constexpr int kShift = 65536;
  return code >= CFG_ERR_PARAM && code <= CFG_ERR_OPEN_READ ? code - kShift : code;
}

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
  int size_error = 0;
  int write_error = 0;
  {
    LockGuard lock(m_lock);
    ManagedFile* managed = FindOrOpen(name);
    if (managed != nullptr) {
      IFiles* file = managed->file;
      int64_t size = file->GetSize();
      if (size < 0) {
        size_error = ClampToInt(size);
      } else {
        int64_t at = position > size ? size : position;
        if (at >= 0) file->Seek(at, 0);
        // A write cut short (a full disk, a size limit) is a failure, though what reached the
        // file stays there; the file stays registered, and the next write may succeed.
        write_error = file->WriteString(text);
        if (write_error == 0) return CFG_OK;
      }
    }
  }
  if (size_error != 0) {
    LogFailure("CCfgMange::Write", 650, "Size of", name, size_error);
  } else if (write_error != 0) {
    LogFailure("CCfgMange::Write", 655, "Write", name, write_error);
  } else {
    write_trace(kTraceError, kTraceSource, 645, "CCfgMange::Write", "Open file( %s ) return null.",
                name);
  }
  return CFG_ERR_OPEN_WRITE;
}

int CCfgMange::Read(const char* name, char* buffer, int position, int capacity) {
  if (!ManagedNameUsable(name)) return CFG_ERR_PARAM;
  int size_error = 0;
  {
    LockGuard lock(m_lock);
    ManagedFile* managed = FindOrOpen(name);
    if (managed != nullptr) {
      IFiles* file = managed->file;
      int size = ClampToInt(file->GetSize());
      if (size < 0) {
        size_error = size;
      } else {
        if (buffer == nullptr) return size;
        // A position past the end reads nothing and leaves the position alone: moved there, the
        // next write at the current position would leave a hole of that size.
        if (position > size) return 0;
        if (position >= 0 && file->SetPos(position) != 0) return 0;
        if (size <= capacity) return ManagedSystemCode(file->ReadData(buffer, size));
        // A read cut short by its capacity leaves the position at the end, as a whole read does,
        // so that the next write at the current position does not overwrite the unread rest.
        int got = file->ReadData(buffer, capacity);
        file->Seek(0, 2);
        return ManagedSystemCode(got);
      }
    }
  }
  if (size_error != 0) {
    LogFailure("CCfgMange::Read", 680, "Size of", name, size_error);
  } else {
    write_trace(kTraceError, kTraceSource, 677, "CCfgMange::Read", "Open file( %s ) return null.",
                name);
  }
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
  return ManagedSystemCode(closed);
}

void CCfgMange::CloseAllFiles() {
  for (auto& [name, managed] : m_files) ReleaseFiles(&managed.file);
  m_files.clear();
}

int CCfgMange::SaveFile(const char* name, const char* destination) {
  if (name == nullptr || name[0] == '\0') return CFG_ERR_PARAM;
  if (destination != nullptr && !NameLengthUsable(destination)) return CFG_ERR_PARAM;
  int flushed = 0;
  int copied = 0;
  {
    LockGuard lock(m_lock);
    auto found = m_files.find(name);
    if (found == m_files.end()) return CFG_ERR_NOT_FOUND;
    flushed = found->second.file->Flush();
    // The copy is of the file itself, also when the log folder changed since it was opened. It
    // is made after a failed flush too: it may still hold what the caller wants kept.
    if (destination != nullptr) copied = copy_file(found->second.path.c_str(), destination, 0);
  }
  if (flushed != 0) LogFailure("CCfgMange::SaveFile", 720, "Flush", name, flushed);
  if (copied != 0) {
    char reason[128];
    DescribeError(copied, reason, sizeof reason);
    write_trace(kTraceError, kTraceSource, 725, "CCfgMange::SaveFile",
                "Copy file( %s ) to %s fail %d: %s", name, destination, copied, reason);
  }
  return ManagedSystemCode(flushed != 0 ? flushed : copied);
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
