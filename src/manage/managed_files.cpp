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
  // Windows error numbers reach up to 65535 and include 979 to 1000.
  constexpr int kShift = 65536;
  return code >= CFG_ERR_PARAM && code <= CFG_ERR_TOO_MANY ? code - kShift : code;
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

bool CCfgMange::open_managed_file(const char* name, ManagedFile* file) {
  char folder[kPathSize] = {};
  CopyLogPath(folder);
  // Without a log folder (a root path too long for it) nothing is opened.
  if (folder[0] == '\0') return false;
  // The whole location fits the system utility layer's paths.
  size_t length = strlen(folder) + 1 + strlen(name);
  if (length >= kPathSize) return false;
  // Links below the log folder, pipes and devices are refused there.
  return file->Open(folder, name) == 0;
}

ManagedFile* CCfgMange::FindOrOpen(const char* name, bool* too_many) {
  *too_many = false;
  auto found = m_files.find(name);
  if (found != m_files.end()) return &found->second;
  if (m_files.size() >= kMaxManagedFiles) {
    *too_many = true;
    return nullptr;
  }
  ManagedFile file;
  if (!open_managed_file(name, &file)) return nullptr;
  return &m_files.emplace(name, std::move(file)).first->second;
}

int CCfgMange::Write(const char* name, const char* text, int position) {
  if (!ManagedNameUsable(name) || text == nullptr || text[0] == '\0') return CFG_ERR_PARAM;
  int size_error = 0;
  int write_error = 0;
  bool too_many = false;
  {
    LockGuard lock(m_lock);
    ManagedFile* file = FindOrOpen(name, &too_many);
    if (file != nullptr) {
      int64_t size = file->Size();
      if (size < 0) {
        size_error = ClampToInt(size);
      } else {
        int64_t at = position > size ? size : position;
        if (at >= 0) file->SetPosition(at);
        // A write cut short (a full disk, a size limit) is a failure, though what reached the
        // file stays there; the file stays registered, and the next write may succeed.
        write_error = file->Write(text, strlen(text));
        if (write_error == 0) return CFG_OK;
      }
    }
  }
  if (too_many) {
    write_trace(kTraceError, kTraceSource, 647, "CCfgMange::Write",
                "Open file( %s ) refused: %d files are open.", name,
                static_cast<int>(kMaxManagedFiles));
    return CFG_ERR_TOO_MANY;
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
  bool too_many = false;
  {
    LockGuard lock(m_lock);
    ManagedFile* file = FindOrOpen(name, &too_many);
    if (file != nullptr) {
      int size = ClampToInt(file->Size());
      if (size < 0) {
        size_error = size;
      } else {
        if (buffer == nullptr) return size;
        // A position past the end reads nothing and leaves the position alone: moved there, the
        // next write at the current position would leave a hole of that size.
        if (position > size) return 0;
        if (position >= 0 && file->SetPosition(position) != 0) return 0;
        if (size <= capacity) return ManagedSystemCode(file->Read(buffer, size));
        // A read cut short by its capacity leaves the position at the end, as a whole read does,
        // so that the next write at the current position does not overwrite the unread rest.
        int got = file->Read(buffer, capacity);
        file->SeekToEnd();
        return ManagedSystemCode(got);
      }
    }
  }
  return ReadFailure(name, too_many, size_error);
}

int CCfgMange::ReadLength(const char* name, int position) {
  if (!ManagedNameUsable(name)) return CFG_ERR_PARAM;
  int size_error = 0;
  bool too_many = false;
  {
    LockGuard lock(m_lock);
    ManagedFile* file = FindOrOpen(name, &too_many);
    if (file != nullptr) {
      int64_t size = file->Size();
      int64_t from = position >= 0 ? position : file->Position();
      if (size < 0 || from < 0) {
        size_error = ClampToInt(size < 0 ? size : from);
      } else {
        return from >= size ? 0 : ClampToInt(size - from);
      }
    }
  }
  return ReadFailure(name, too_many, size_error);
}

int CCfgMange::ReadFailure(const char* name, bool too_many, int size_error) {
  if (too_many) {
    write_trace(kTraceError, kTraceSource, 678, "CCfgMange::Read",
                "Open file( %s ) refused: %d files are open.", name,
                static_cast<int>(kMaxManagedFiles));
    return CFG_ERR_TOO_MANY;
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
  int closed = found->second.Close();
  m_files.erase(found);
  return ManagedSystemCode(closed);
}

// Each file closes as its entry goes.
void CCfgMange::CloseAllFiles() { m_files.clear(); }

int CCfgMange::SaveFile(const char* name, const char* destination) {
  if (name == nullptr || name[0] == '\0') return CFG_ERR_PARAM;
  if (destination != nullptr && !NameLengthUsable(destination)) return CFG_ERR_PARAM;
  int flushed = 0;
  int copied = 0;
  {
    LockGuard lock(m_lock);
    auto found = m_files.find(name);
    if (found == m_files.end()) return CFG_ERR_NOT_FOUND;
    flushed = found->second.Flush();
    // The copy is read from the open file: also when the log folder changed since it was opened
    // or its name was removed, and never from whatever a link put in its place since. It is made
    // after a failed flush too: it may still hold what the caller wants kept.
    if (destination != nullptr) copied = found->second.CopyTo(destination);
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
  std::string names = FileListSnapshot();
  if (buffer != nullptr) memcpy(buffer, names.data(), names.size());
  return names.empty() ? 0 : static_cast<int>(names.size() + 1);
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
