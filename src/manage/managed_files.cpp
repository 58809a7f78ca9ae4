// CCfgMange: managed files, named files below the log folder that stay open between calls.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "cfg.h"
#include "manage/cfg_mange.h"
#include "platform/file_io.h"
#include "platform/lock_guard.h"
#include "platform/log_bridge.h"

namespace {

constexpr size_t kMaxManagedName = kManagedNameSize - 1;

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

// What a thread's measuring calls reported, so that its filling calls write no more than the
// buffer it sized with them: files_read's of the last kRememberedMeasures names it measured (by
// ManagedName::key), and files_get_list's. Each holds the session (the manager) it was taken in;
// one of an earlier session counts for nothing. Plain data without a destructor, so that no
// thread's exit runs code of the library, which may have been unloaded by then.
constexpr size_t kRememberedMeasures = 16;
struct ReadMeasure {
  uint64_t session;
  uint64_t stamp;  // the larger, the later it was taken
  int length;
  char key[kManagedNameSize];
};
struct ThreadMeasures {
  ReadMeasure reads[kRememberedMeasures];
  uint64_t stamps;
  uint64_t list_session;
  int list_length;
};
thread_local ThreadMeasures t_measures;

std::atomic<uint64_t> g_sessions{0};

// The measure slot of key in the session: its own, else a free or stale one, else the one
// measured longest ago.
ReadMeasure* MeasureSlot(uint64_t session, const char* key) {
  ReadMeasure* oldest = &t_measures.reads[0];
  for (ReadMeasure& slot : t_measures.reads) {
    if (slot.session == session && strcmp(slot.key, key) == 0) return &slot;
    bool stale = slot.session != session;
    bool oldest_stale = oldest->session != session;
    if ((stale && !oldest_stale) || (stale == oldest_stale && slot.stamp < oldest->stamp)) {
      oldest = &slot;
    }
  }
  return oldest;
}

void RememberReadMeasure(uint64_t session, const char* key, int length) {
  ReadMeasure* slot = MeasureSlot(session, key);
  slot->session = session;
  slot->stamp = ++t_measures.stamps;
  slot->length = length;
  strcpy(slot->key, key);
}

// The length this thread's last measure of key in the session reported; INT_MAX when there is
// none.
int RememberedReadMeasure(uint64_t session, const char* key) {
  for (const ReadMeasure& slot : t_measures.reads) {
    if (slot.session == session && strcmp(slot.key, key) == 0) return slot.length;
  }
  return INT_MAX;
}

}  // namespace

uint64_t CCfgMange::NewSession() { return ++g_sessions; }

int ManagedSystemCode(int code) {
  // Windows error numbers reach up to 65535 and include 979 to 1000.
  constexpr int kShift = 65536;
  return code >= CFG_ERR_PARAM && code <= CFG_ERR_TOO_MANY ? code - kShift : code;
}

bool NormaliseManagedName(const char* name, ManagedName* out) {
  if (!NameLengthUsable(name) || IsSeparator(name[0])) return false;
  size_t used = 0;
  const char* p = name;
  bool last = false;
  while (!last) {
    const char* stop = p;
    while (*stop != '\0' && !IsSeparator(*stop)) ++stop;
    size_t length = static_cast<size_t>(stop - p);
    const char* next = stop;
    while (IsSeparator(*next)) ++next;
    // The last component that names something; a separator may still follow it.
    last = *next == '\0';
    // A component of dots and spaces only may be folded to ".." (or to nothing) by the system;
    // "." alone is folded here, unless it ends the name, which then names a folder.
    bool only_dots_and_spaces = true;
    for (const char* c = p; c != stop; ++c) {
      if (*c == ':') return false;
      if (*c != '.' && *c != ' ') only_dots_and_spaces = false;
    }
    if (length == 1 && p[0] == '.' && !last) {
      p = next;
      continue;
    }
    if (only_dots_and_spaces) return false;
#if defined(_WIN32)
    // Windows drops the dots and spaces that end a file's name: "a.log. " opens "a.log".
    if (last && *stop == '\0') {
      while (p[length - 1] == '.' || p[length - 1] == ' ') --length;
    }
#endif
    if (used > 0) out->name[used++] = '/';
    memcpy(out->name + used, p, length);
    used += length;
    // A name that ends in a separator names no file: it keeps one, and its open fails.
    if (last && stop != next) out->name[used++] = '/';
    p = next;
  }
  out->name[used] = '\0';
  for (size_t i = 0; i <= used; ++i) {
    char c = out->name[i];
#if defined(_WIN32)
    // Windows does not tell letter case apart in names: "A.log" and "a.log" are one file.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
    out->key[i] = c;
  }
  return true;
}

bool ManagedNameUsable(const char* name) {
  ManagedName managed;
  return NormaliseManagedName(name, &managed);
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

ManagedFile* CCfgMange::FindOrOpen(const ManagedName& managed, bool* too_many) {
  *too_many = false;
  auto found = m_files.find(managed.key);
  if (found != m_files.end()) return &found->second.file;
  if (m_files.size() >= kMaxManagedFiles) {
    *too_many = true;
    return nullptr;
  }
  // Opened with the normalised spelling, which the list shows.
  ManagedEntry entry{managed.name, ManagedFile()};
  if (!open_managed_file(managed.name, &entry.file)) return nullptr;
  return &m_files.emplace(managed.key, std::move(entry)).first->second.file;
}

int CCfgMange::Write(const char* name, const char* text, int position) {
  ManagedName managed;
  if (!NormaliseManagedName(name, &managed) || text == nullptr || text[0] == '\0') {
    return CFG_ERR_PARAM;
  }
  int size_error = 0;
  int write_error = 0;
  bool too_many = false;
  {
    LockGuard lock(m_lock);
    ManagedFile* file = FindOrOpen(managed, &too_many);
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
  ManagedName managed;
  if (!NormaliseManagedName(name, &managed)) return CFG_ERR_PARAM;
  return ReadNormalised(name, managed, buffer, position, capacity);
}

int CCfgMange::ReadMeasured(const char* name, char* buffer, int position) {
  ManagedName managed;
  if (!NormaliseManagedName(name, &managed)) return CFG_ERR_PARAM;
  if (buffer == nullptr) {
    int length = ReadNormalised(name, managed, nullptr, position, INT_MAX);
    // A failed measure tells no length: what was remembered stays.
    if (length >= 0) RememberReadMeasure(m_session, managed.key, length);
    return length;
  }
  int capacity = RememberedReadMeasure(m_session, managed.key);
  return ReadNormalised(name, managed, buffer, position, capacity);
}

int CCfgMange::ReadNormalised(const char* name, const ManagedName& managed, char* buffer,
                              int position, int capacity) {
  int size_error = 0;
  bool too_many = false;
  {
    LockGuard lock(m_lock);
    ManagedFile* file = FindOrOpen(managed, &too_many);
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
  ManagedName managed;
  if (!NormaliseManagedName(name, &managed)) return CFG_ERR_PARAM;
  int size_error = 0;
  bool too_many = false;
  {
    LockGuard lock(m_lock);
    ManagedFile* file = FindOrOpen(managed, &too_many);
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
  // A name that cannot be used is never open.
  ManagedName managed;
  if (!NormaliseManagedName(name, &managed)) return CFG_ERR_NOT_FOUND;
  LockGuard lock(m_lock);
  auto found = m_files.find(managed.key);
  if (found == m_files.end()) return CFG_ERR_NOT_FOUND;
  int closed = found->second.file.Close();
  m_files.erase(found);
  return ManagedSystemCode(closed);
}

// Each file closes as its entry goes.
void CCfgMange::CloseAllFiles() { m_files.clear(); }

int CCfgMange::SaveFile(const char* name, const char* destination) {
  if (name == nullptr || name[0] == '\0') return CFG_ERR_PARAM;
  if (destination != nullptr && !NameLengthUsable(destination)) return CFG_ERR_PARAM;
  // A name that cannot be used (one of 128 bytes or more among them) is never open.
  ManagedName managed;
  if (!NormaliseManagedName(name, &managed)) return CFG_ERR_NOT_FOUND;
  int flushed = 0;
  int copied = 0;
  {
    LockGuard lock(m_lock);
    auto found = m_files.find(managed.key);
    if (found == m_files.end()) return CFG_ERR_NOT_FOUND;
    ManagedFile& file = found->second.file;
    flushed = file.Flush();
    // The copy is read from the open file: also when the log folder changed since it was opened
    // or its name was removed, and never from whatever a link put in its place since. It is made
    // after a failed flush too: it may still hold what the caller wants kept.
    if (destination != nullptr) copied = file.CopyTo(destination);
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
  int whole = names.empty() ? 0 : static_cast<int>(names.size() + 1);
  if (buffer == nullptr) {
    t_measures.list_session = m_session;
    t_measures.list_length = whole;
    return whole;
  }
  // This thread's last measure left room for its names, each with its zero byte, and one byte
  // more; without one in this session the caller vouches for its buffer.
  size_t room = names.size();
  if (t_measures.list_session == m_session) {
    room = t_measures.list_length > 0 ? static_cast<size_t>(t_measures.list_length) - 1 : 0;
  }
  if (names.size() <= room) {
    memcpy(buffer, names.data(), names.size());
    return whole;
  }
  // The list grew since: the whole names that fit, in the list's order, and no others.
  size_t used = 0;
  for (size_t at = 0; at < names.size();) {
    size_t length = strlen(names.data() + at) + 1;
    if (length <= room - used) {
      memcpy(buffer + used, names.data() + at, length);
      used += length;
    }
    at += length;
  }
  return used == 0 ? 0 : static_cast<int>(used + 1);
}

std::string CCfgMange::FileListSnapshot() {
  LockGuard lock(m_lock);
  std::string names;
  for (const auto& [key, entry] : m_files) {
    names += entry.name;
    names += '\0';
  }
  return names;
}
