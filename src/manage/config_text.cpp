// CConfig: the text format, reading the document's file and writing it back.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "manage/config.h"
#include "manage/line_scan.h"
#include "manage/short_copy.h"
#include "platform/log_bridge.h"

namespace {

constexpr unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
// A text read from a file is given back in steps of this many bytes as it is parsed.
constexpr size_t kReleaseStep = 256 * 1024;

void TrimSpaces(std::string_view* text) {
  while (!text->empty() && text->front() == ' ') text->remove_prefix(1);
  while (!text->empty() && text->back() == ' ') text->remove_suffix(1);
}

// A section header's name, or false when the header is invalid: after the "[" there must be no
// other "[", exactly one "]" and no "/".
bool HeaderName(std::string_view line, std::string_view* name) {
  std::string_view rest = line.substr(1);
  size_t close = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '[' || c == '/') return false;
    if (c == ']') {
      if (close != std::string_view::npos) return false;
      close = i;
    }
  }
  if (close == std::string_view::npos) return false;
  *name = rest.substr(0, close);
  TrimSpaces(name);
  return true;
}

// Splits a key line: the key before the first "=" (no "/", spaces trimmed, not empty), the value
// after it with one leading space dropped (1 to 255 bytes). kStored when the line is usable.
LineFate SplitLine(const TextLine& line, std::string_view* key, std::string_view* value) {
  size_t equals = line.equals;
  if (equals == std::string_view::npos) return LineFate::kNoEquals;
  *key = line.text.substr(0, equals);
  *value = line.text.substr(equals + 1);
  if (!value->empty() && value->front() == ' ') value->remove_prefix(1);
  if (line.slash_in_key) return LineFate::kSlashInKey;
  TrimSpaces(key);
  if (key->empty()) return LineFate::kEmptyKey;
  // Written back, such a key would read as a section header.
  if (key->front() == '[') return LineFate::kBracketKey;
  if (value->empty()) return LineFate::kEmptyValue;
  return value->size() <= kMaxValue ? LineFate::kStored : LineFate::kValueTooLong;
}

constexpr size_t kBlockSize = 64 * 1024;
// Names and values are copied in whole moves of this many bytes, which may write past the end of
// what they copy (what comes next writes over it) and read past it, within the entry: its name
// is followed by its value buffer, and that holds kValueSize bytes.
constexpr size_t kMove = 32;
static_assert(kValueSize % kMove == 0, "a value's moves stay in its buffer");
// The most text one entry gives: its section's header with the empty line before it, and its
// key line; and what the last move of it may write past them.
constexpr size_t kMostOfEntry = 2 * kMaxName + kMaxValue + 16 + 2 * kMove;
// A text up to this size is written with one call; a larger one in pieces of this size.
constexpr size_t kMostBuffer = 8 << 20;

// One buffer for the saves of the process, so that writing back what was acknowledged needs no
// memory that may be missing then: the block, or a larger buffer made for a larger text and kept
// for the next save. A save that meets another one writing takes its own.
std::mutex g_block_lock;
char g_block[kBlockSize];
char* g_buffer = nullptr;  // guarded by g_block_lock
size_t g_buffer_size = 0;

inline char* Put(char* to, const char* from, size_t n) {
  CopyShort(to, from, n);
  return to + n;
}

// Copies n bytes of an entry's name or value in whole moves, the first kFirst bytes (a multiple
// of kMove) without asking n: the lengths of the names and values of a document vary from one
// to the next, and a branch on each would often be mispredicted.
template <size_t kFirst>
inline char* PutMoves(char* to, const char* from, size_t n) {
  memcpy(to, from, kFirst);
  for (size_t i = kFirst; i < n; i += kMove) memcpy(to + i, from + i, kMove);
  return to + n;
}

// Writes the written form of a store: each section in the order the store first meets it, as its
// header, its keys in store order and an empty line. The text goes into one buffer of about
// expected bytes (the size of the document's last text), then to the file in one write; a text
// that outgrows it goes in pieces. 0, or the first error of a write; *written counts the bytes.
// Throws std::bad_alloc only when another save holds the shared buffer and no block is left.
int WriteForm(const EntryStore& entries, size_t expected, FileReplacer* file, size_t* written) {
  size_t want = expected + expected / 16 + kMostOfEntry + 4096;
  if (want > kMostBuffer) want = kMostBuffer;
  std::unique_lock<std::mutex> shared(g_block_lock, std::try_to_lock);
  std::unique_ptr<char[]> own;
  char* buffer;
  size_t size;
  if (shared.owns_lock()) {
    if (want > kBlockSize && want > g_buffer_size) {
      if (char* grown = new (std::nothrow) char[want]) {
        delete[] g_buffer;
        g_buffer = grown;
        g_buffer_size = want;
      }
    }
    buffer = g_buffer_size > 0 ? g_buffer : g_block;
    size = g_buffer_size > 0 ? g_buffer_size : kBlockSize;
  } else {
    size = want > kBlockSize ? want : kBlockSize;
    own.reset(new (std::nothrow) char[size]);
    if (!own) {
      size = kBlockSize;
      own.reset(new char[size]);
    }
    buffer = own.get();
  }
  // Room for one more entry is checked once per entry.
  char* const last = buffer + size - kMostOfEntry;
  char* at = buffer;
  int error = 0;
  *written = 0;
  auto drain = [&] {
    size_t n = static_cast<size_t>(at - buffer);
    if (n > 0 && error == 0) error = file->Write(buffer, n);
    *written += n;
    at = buffer;
  };
  bool any = false;
  entries.ForEachBySection([&](const EntryStore::Entry& entry, bool first) {
    if (at > last) drain();
    if (first) {
      if (any) *at++ = '\n';
      any = true;
      *at++ = '[';
      at = Put(at, entry.key, entry.section_length);
      *at++ = ']';
      *at++ = '\n';
    }
    std::string_view name = entry.Name();
    at = PutMoves<kMove>(at, name.data(), name.size());
    memcpy(at, " = ", 3);
    at = PutMoves<2 * kMove>(at + 3, entry.Value(), entry.value_length);
    *at++ = '\n';
  });
  if (any) *at++ = '\n';
  drain();
  return error;
}

}  // namespace

int CConfig::Parse(const char* text) noexcept {
  return Replace(text, nullptr, nullptr, nullptr, nullptr) ? CFG_OK : CFG_ERR_PARAM;
}

int CConfig::Parse(const char* text, const LineObserver& observer) {
  return Replace(text, &observer, nullptr, nullptr, nullptr) ? CFG_OK : CFG_ERR_PARAM;
}

bool CConfig::Replace(const char* text, const LineObserver* observer, const MemoryBlock* block,
                      const ReadResult* read, const char* path, const FileStamp* stamp) {
  // Read without the lock, so that readers go on and the per-line messages wait for nobody; the
  // old entries stay until the new ones are whole.
  EntryStore fresh;
  try {
    if (text != nullptr) ParseInto(&fresh, text, observer, block);
  } catch (const std::bad_alloc&) {
    return false;
  }
  Publish(path, &fresh, read, stamp);
  return true;
}

void CConfig::ParseInto(EntryStore* store, const char* text, const LineObserver* observer,
                        const MemoryBlock* block, bool trace_lines) {
  EntryStore& entries = *store;
  // Editors put a byte order mark before the first header; it is no part of the text.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (bytes[0] == kByteOrderMark[0] && bytes[1] == kByteOrderMark[1] &&
      bytes[2] == kByteOrderMark[2]) {
    text += sizeof kByteOrderMark;
  }

  const char* end = text + strlen(text);
  // What the next save writes is about as long.
  m_text_size.store(static_cast<size_t>(end - text), std::memory_order_relaxed);
  // One entry at most per line: the table is made large enough once.
  entries.Reserve(1 + CountLineFeeds(text, end));

  Section section;
  // Each key line is stored one line later, so that its slot of the table is loaded while the
  // next line is read.
  ParsedKey keys[2];
  ParsedKey* pending = nullptr;
  auto insert = [&](const ParsedKey& key) {
    std::string_view composite(key.composite, key.length);
    LineFate fate = entries.InsertIfAbsent(composite, key.section_length, key.value, key.hash)
                        ? LineFate::kStored
                        : LineFate::kDuplicate;
    if (observer != nullptr) (*observer)(key.number, key.line, fate);
  };
  size_t line_number = 1;
  size_t released = 0;  // bytes of the block given back
  while (text < end) {
    const char* start = text;
    if (block != nullptr) {
      // What lies before the line of the key still waiting is read for good. Given back in
      // steps, the text and the entries made from it are not both held whole.
      const char* kept = pending != nullptr ? pending->line.data() : start;
      size_t done = static_cast<size_t>(kept - block->bytes()) / kReleaseStep * kReleaseStep;
      if (done > released) {
        // Always from the start: a huge page goes once all of it is read.
        block->Discard(0, done);
        released = done;
      }
    }
    TextLine scanned = NextLine(&text, end);
    std::string_view line = scanned.text;
    if (trace_lines && log_enabled()) {
      write_trace_text(kTraceDebug, "read line: ", line.data(), line.size());
    }
    ParsedKey* next = pending == &keys[0] ? &keys[1] : &keys[0];
    LineFate fate = ReadLine(scanned, &section, next);
    if (fate == LineFate::kStored) {
      next->line = line;
      next->number = line_number;
      entries.Prefetch(next->hash);
    }
    if (pending != nullptr) insert(*pending);
    pending = nullptr;
    if (fate == LineFate::kStored) {
      pending = next;
    } else if (observer != nullptr) {
      (*observer)(line_number, line, fate);
    }
    // A cut line goes on under the same number.
    if (static_cast<size_t>(text - start) > line.size()) ++line_number;
  }
  if (pending != nullptr) insert(*pending);
  entries.Trim();
}

LineFate CConfig::ReadLine(const TextLine& scanned, Section* section, ParsedKey* parsed) {
  std::string_view line = scanned.text;
  if (line.empty()) return LineFate::kEmpty;
  if (line.front() == '[') {
    std::string_view name;
    if (!HeaderName(line, &name)) {
      // Its key lines belong to no section that is known: they are not filed under the last one.
      section->usable = false;
      section->length = 0;
      return LineFate::kInvalidHeader;
    }
    section->usable = !name.empty() && name.size() <= kMaxName;
    section->length = section->usable ? name.size() : 0;
    memcpy(section->name, name.data(), section->length);
    section->hash = EntryStore::SectionHash({section->name, section->length});
    if (name.empty()) return LineFate::kEmptySection;
    return section->usable ? LineFate::kHeader : LineFate::kNameTooLong;
  }
  if (!section->usable) return LineFate::kNoSection;
  std::string_view key;
  std::string_view value;
  LineFate fate = SplitLine(scanned, &key, &value);
  if (fate != LineFate::kStored) return fate;
  if (key.size() > kMaxName) return LineFate::kNameTooLong;
  char* composite = parsed->composite;
  memcpy(composite, section->name, section->length);
  composite[section->length] = '/';
  memcpy(composite + section->length + 1, key.data(), key.size());
  parsed->length = section->length + 1 + key.size();
  parsed->section_length = section->length;
  parsed->value = value;
  parsed->hash = EntryStore::Hash(section->hash, key);
  return LineFate::kStored;
}

void CConfig::Publish(const char* path, EntryStore* store, const ReadResult* read,
                      const FileStamp* stamp) {
  ExclusiveGuard lock(m_lock);
  if (path != nullptr) comm_strcpy(m_path, path, 0);
  if (store != nullptr) m_entries.Swap(*store);
  if (read != nullptr) {
    m_last_read = *read;
    m_stamp = stamp != nullptr ? *stamp : FileStamp{};
    m_saved_changes = m_changes;
    m_erased.clear();
    m_whole = false;
  } else if (store != nullptr) {
    m_whole = true;
  }
  ++m_generation;
}

int CConfig::Load(const char* path) noexcept {
  if (path == nullptr || strnlen(path, kPathSize) > kMaxPath) return CFG_ERR_PARAM;
  // A copy: the caller's text may change while the file is read.
  char copy[kPathSize];
  comm_strcpy(copy, path, 0);
  ReadFrom(copy);
  return CFG_OK;
}

void CConfig::ReadConfig() noexcept {
  char path[kPathSize];
  {
    SharedGuard lock(m_lock);
    comm_strcpy(path, m_path, 0);
  }
  ReadFrom(path);
}

void CConfig::ReadFrom(const char* path) noexcept {
  // The new path, entries and read state are made aside and put in place together: a save never
  // meets the new path with the old entries.
  MemoryBlock text(0, 0);
  FileStamp stamp;
  ReadResult read = ReadWholeFile(path, &text, &stamp);
  bool usable = read.state == ReadState::kRead || read.state == ReadState::kNoFile;
  // A missing file is made, so that it is there to be edited.
  if (read.state == ReadState::kNoFile) CreateEmptyFile(path);
  write_trace(kTraceDebug, nullptr, 0, nullptr, "open file read: %s ret=%d", path,
              usable ? 0 : read.error);
  if (usable) {
    const char* bytes = read.state == ReadState::kRead ? text.bytes() : nullptr;
    if (Replace(bytes, nullptr, bytes != nullptr ? &text : nullptr, &read, path, &stamp)) return;
    read = {ReadState::kFailed, OutOfMemoryError()};
  }
  Publish(path, nullptr, &read);
  write_trace(kTraceWarning, kTraceSource, 300, "CConfig::ReadConfig", "open file %s error.", path);
  // Something is there: saving to it is refused until it is read.
  if (read.state == ReadState::kFailed) {
    char reason[128];
    DescribeError(read.error, reason, sizeof reason);
    write_trace(kTraceWarning, kTraceSource, __LINE__, "CConfig::ReadConfig",
                "read file: %s fail: %s", path, reason);
  }
}

int CConfig::Save(const char* path) noexcept {
  // The messages go out as traces goes, after every lock is left.
  DeferredTraces traces;
  return Save(path, &traces);
}

int CConfig::Save(const char* path, DeferredTraces* traces) noexcept {
  std::lock_guard<std::mutex> saving(m_save_lock);
  // A load that makes another file the document's while its own is being saved: the save goes
  // on with the new file, a few times; then it fails and the document stays marked.
  for (int tries = 0; tries < 4; ++tries) {
    bool moved = false;
    int saved = SaveOnce(path, &moved, traces);
    if (!moved) return saved;
  }
  return CFG_ERR_PARAM;
}

int CConfig::SaveOnce(const char* path, bool* moved, DeferredTraces* traces) noexcept {
  char own[kPathSize];
  bool unread;
  {
    SharedGuard lock(m_lock);
    if (!m_modified) return CFG_OK;
    comm_strcpy(own, m_path, 0);
    unread = m_last_read.state == ReadState::kFailed;
  }
  // A file of its own that could not be read is refused there, as any other target is written.
  if (unread || own[0] == '\0' || (path != nullptr && strcmp(path, own) != 0)) {
    return SaveConfig(path, nullptr, traces) ? CFG_OK : CFG_ERR_PARAM;
  }
  // The document's own file, which other processes may save too: under its lock, merged with
  // what they wrote since this document read or wrote it.
  FileLock file_lock;
  int locked = file_lock.Lock(own, kFileLockWaitMs);
  if (locked != 0) {
    // As a file that cannot be opened for saving, which it is; a wait that ran out says so.
    traces->Add(kTraceError, kTraceSource, 334, "CConfig::SaveConfig", "open file: %s fail %d", own,
                locked);
    if (locked == TimedOutError()) {
      traces->Add(kTraceError, kTraceSource, __LINE__, "CConfig::SaveConfig",
                  "lock file: %s: another save of it did not end within %d ms", own,
                  kFileLockWaitMs);
    }
    return CFG_ERR_PARAM;
  }
  if (!MergeWithFile(own, file_lock.stamp(), traces)) return CFG_ERR_PARAM;
  return SaveConfig(own, moved, traces, &file_lock) ? CFG_OK : CFG_ERR_PARAM;
}

bool CConfig::MergeWithFile(const char* path, const FileStamp& seen,
                            DeferredTraces* traces) noexcept {
  FileStamp known;
  {
    SharedGuard lock(m_lock);
    if (m_whole) return true;
    known = m_stamp;
  }
  if (seen == known) return true;
  MemoryBlock text(0, 0);
  FileStamp stamp;
  ReadResult read = ReadWholeFile(path, &text, &stamp, &known);
  // Unchanged, or nothing there to lose: the document is written as it stands.
  if (read.state != ReadState::kRead && read.state != ReadState::kFailed) return true;
  EntryStore theirs;
  try {
    if (read.state == ReadState::kRead) ParseInto(&theirs, text.bytes(), nullptr, &text, false);
  } catch (const std::bad_alloc&) {
    read = {ReadState::kFailed, OutOfMemoryError()};
  }
  if (read.state == ReadState::kFailed) {
    char reason[128];
    DescribeError(read.error, reason, sizeof reason);
    traces->Add(kTraceError, kTraceSource, __LINE__, "CConfig::SaveConfig",
                "save file: %s refused, it could not be read again: %s", path, reason);
    return false;
  }
  try {
    ExclusiveGuard lock(m_lock);
    // A load that came meanwhile made another file the document's: nothing to merge here.
    if (strcmp(m_path, path) != 0) return true;
    // What the file holds now, wherever this document made no change of its own since; entries
    // it keeps keep their value buffers.
    theirs.ForEach([&](const EntryStore::Entry& entry) {
      std::string_view value(entry.Value(), entry.value_length);
      EntryStore::Entry* mine = m_entries.FindEntry(entry.Key());
      if (mine == nullptr) {
        auto erased = m_erased.find(std::string(entry.Key()));
        if (erased == m_erased.end() || !ChangedSinceSaved(erased->second)) {
          m_entries.Insert(entry.Key(), value);
        }
      } else if (!ChangedSinceSaved(mine->changed) &&
                 std::string_view(mine->Value(), mine->value_length) != value) {
        mine->SetValue(value);
      }
    });
    // Gone from the file and not set here since: erased there.
    std::vector<std::string> gone;
    m_entries.ForEach([&](const EntryStore::Entry& entry) {
      if (!ChangedSinceSaved(entry.changed) && theirs.FindEntry(entry.Key()) == nullptr) {
        gone.emplace_back(entry.Key());
      }
    });
    for (const std::string& key : gone) m_entries.Erase(key);
    m_stamp = stamp;
    ++m_generation;
  } catch (const std::bad_alloc&) {
    // Partly merged, every entry whole; the stamp stays, so the next save merges again.
    return false;
  }
  return true;
}

bool CConfig::SaveConfig(const char* path, bool* moved, DeferredTraces* traces,
                         const FileLock* file_lock) noexcept {
  const bool own = moved != nullptr;
  FileReplacer file;
  char own_path[kPathSize];
  uint64_t generation;
  uint32_t changes;
  int written;
  {
    SharedGuard lock(m_lock);
    if (!m_modified) return true;
    if (own && strcmp(path, m_path) != 0) {
      *moved = true;
      return false;
    }
    comm_strcpy(own_path, m_path, 0);
    const char* target = path != nullptr ? path : m_path;
    // The entries of a file that could not be read are not all there is: written in its place,
    // they would lose the rest.
    if (m_last_read.state == ReadState::kFailed && strcmp(target, m_path) == 0) {
      char reason[128];
      DescribeError(m_last_read.error, reason, sizeof reason);
      traces->Add(kTraceError, kTraceSource, __LINE__, "CConfig::SaveConfig",
                  "save file: %s refused, it could not be read: %s", m_path, reason);
      return false;
    }
    // What earlier saves to the target left is looked for at the first save there.
    bool clean = strcmp(target, m_cleaned) != 0;
    int opened = file.Open(target, clean, file_lock);
    if (opened == 0 && clean) comm_strcpy(m_cleaned, target, 0);
    if (opened != 0) {
      traces->Add(kTraceError, kTraceSource, 334, "CConfig::SaveConfig", "open file: %s fail %d",
                  m_path, opened);
      return false;
    }
    if (m_entries.size() > 0)
      traces->Add(kTraceDebug, nullptr, 0, nullptr, "open file save: %s", m_path);
    generation = m_generation;
    changes = m_changes;
    // The text goes to the new file while the entries stand still; the disk's work comes after.
    try {
      size_t bytes = 0;
      written = WriteForm(m_entries, m_text_size.load(std::memory_order_relaxed), &file, &bytes);
      m_text_size.store(bytes, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
      written = OutOfMemoryError();
    }
  }
  FileStamp stamp;
  if (written == 0) written = file.Commit(own ? &stamp : nullptr);
  if (written != 0) {
    char reason[128];
    DescribeError(written, reason, sizeof reason);
    traces->Add(kTraceError, kTraceSource, 345, "CConfig::SaveConfig", "write file: %s fail %d: %s",
                own_path, written, reason);
    return false;
  }
  ExclusiveGuard lock(m_lock);
  // A change that came after the text was taken is not in the file: it stays to be saved.
  if (m_generation == generation) m_modified = false;
  if (own && strcmp(m_path, path) == 0) {
    // The file now holds every change up to the text's.
    m_stamp = stamp;
    m_saved_changes = changes;
    for (auto it = m_erased.begin(); it != m_erased.end();) {
      it = ChangedSinceSaved(it->second) ? std::next(it) : m_erased.erase(it);
    }
    m_whole = false;
  }
  return true;
}
