// CConfig: a configuration document with its own lock.
#ifndef CFG_MANAGE_CONFIG_H_
#define CFG_MANAGE_CONFIG_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "manage/entry_store.h"
#include "manage/iconfig.h"
#include "manage/key_list.h"
#include "platform/document_lock.h"
#include "platform/file_io.h"
#include "platform/log_bridge.h"
#include "platform/memory_block.h"
#include "varnak.h"

// Section and key together hold at most this many bytes, so the composite key fits 128.
constexpr size_t kMaxSectionAndKey = 126;
// Longest value, section or key of one entry, and the longest path.
constexpr size_t kMaxValue = kValueSize - 1;
constexpr size_t kMaxName = sizeof(CfgListRecord::section) - 1;
constexpr size_t kMaxPath = kPathSize - 1;
// A text line holds at most this many bytes; the working buffers of the reader hold one line.
constexpr size_t kMaxLine = 1023;

// What the reader made of one line of a text.
enum class LineFate {
  kStored,         // a key line whose entry was added
  kHeader,         // a valid section header
  kEmpty,          // an empty line
  kEmptySection,   // a header without a name: the key lines after it are ignored
  kInvalidHeader,  // a "[" line with another "[", not exactly one "]", or a "/"
  kNoSection,      // a key line before any usable header
  kNoEquals,       // no "=": not a key line
  kSlashInKey,
  kEmptyKey,
  kBracketKey,  // a key that begins with "[" (after trimming)
  kEmptyValue,
  kValueTooLong,  // more than 255 bytes
  kNameTooLong,   // a section or key of more than 127 bytes
  kDuplicate,     // the key was given before; the first value stays
};

// A line of a text, with where its first "=" lies (npos: none) and whether a "/" comes before
// that "=".
struct TextLine {
  std::string_view text;
  size_t equals = std::string_view::npos;
  bool slash_in_key = false;
};

// Called for each line read, with its number (from 1; the pieces of a cut line share one).
using LineObserver = std::function<void(size_t number, std::string_view line, LineFate fate)>;

class CConfig final : public IConfig {
 public:
  // A document without a file (its path is empty).
  explicit CConfig(const char* name);
  // A document of the file at path; nothing is read yet.
  CConfig(const char* name, const char* path);
  CConfig(const CConfig&) = delete;
  CConfig& operator=(const CConfig&) = delete;
  // Writes a modified document back to its path.
  ~CConfig() override;

  int Load(const char* path) noexcept override;
  int Parse(const char* text) noexcept override;
  // Parse, telling observer what became of each line.
  int Parse(const char* text, const LineObserver& observer);
  int Save(const char* path) noexcept override;
  int SetString(const char* section, const char* key, const char* value) noexcept override;
  const char* GetValue(const char* section, const char* key) noexcept override;
  int GetString(const char* section, const char* key, char* value) noexcept override;
  int SetInt(const char* section, const char* key, int value) noexcept override;
  int GetInt(const char* section, const char* key) noexcept override;
  int SetDouble(const char* section, const char* key, double value) noexcept override;
  double GetDouble(const char* section, const char* key) noexcept override;
  int GetList(CfgListRecord* records, int capacity) noexcept override;

  // The sorted key list as GetList gives it, built once for each state of the document and
  // shared until the document changes. Throws std::bad_alloc.
  std::shared_ptr<const KeyList> SharedKeyList();

  // Reads the file at the document's path: a missing file (in an existing folder) is created and
  // leaves the document empty; a file that cannot be read keeps the entries, and the document is
  // then not saved to it until a later read succeeds.
  void ReadConfig() noexcept;
  // Save, its messages left in traces for the caller to deliver once it holds no lock.
  int Save(const char* path, DeferredTraces* traces) noexcept;
  // Writes the entries to path (nullptr: the document's path) when modified: the text is written
  // from the entries as they stand under the shared lock, and flushed and put in place after it
  // is left, so readers never wait for the disk. The mark is cleared only when nothing changed
  // meanwhile. The caller holds m_save_lock. false when the file was not written; the old file
  // then stays whole.
  // With moved, path is the document's own file, whose lock the caller holds, and the file then
  // becomes what the next save merges with; *moved is set, nothing written, when a load made
  // another file the document's since the caller looked.
  // file_lock: the lock of path that the caller holds, if any.
  bool SaveConfig(const char* path, bool* moved, DeferredTraces* traces,
                  const FileLock* file_lock = nullptr) noexcept;
  // One try of Save; moved as for SaveConfig.
  int SaveOnce(const char* path, bool* moved, DeferredTraces* traces) noexcept;
  // How long a save waits for another process's save of the same file.
  static constexpr int kFileLockWaitMs = 10000;
  // Empties the store; the caller holds the lock.
  void ClearEntries() noexcept;

  // Every document of the process held still, for a fork: the child then finds every document
  // lock free. UnlockAll releases them, in the parent and in the child.
  static void LockAll() noexcept;
  // in_child: after the fork, in the child, whose other threads are gone.
  static void UnlockAll(bool in_child) noexcept;

  bool modified() const { return m_modified; }
  // How the last read of the document's file went. While the last read of an existing file
  // failed, the document is not saved to that file.
  ReadResult last_read();
  const char* name() const { return m_name; }

 private:
  // Runs use(entry) on the entry under the lock; false when there is none.
  template <typename Use>
  [[gnu::always_inline]] bool WithValue(const char* section, const char* key, Use&& use) noexcept;
  // GetList; throws std::bad_alloc.
  int ListLocked(CfgListRecord* records, int capacity);
  template <typename Visit>
  void VisitSorted(size_t limit, Visit&& visit) const;
  // Reads the file at path and makes it the document's file and content in one step.
  void ReadFrom(const char* path) noexcept;
  // Reads text into a new store and puts it in place of the entries, the old ones freed once the
  // lock is left; with read, records it as the last read in the same step, and with path, makes
  // that the document's path. block, when given, holds the text, and the reader gives back the
  // lines it has read. false, the entries unchanged, when memory ran out.
  bool Replace(const char* text, const LineObserver* observer, const MemoryBlock* block,
               const ReadResult* read, const char* path, const FileStamp* stamp = nullptr);
  // Makes path (when given) the document's path, store (when given) its entries and read (when
  // given) its last read, in one step under the lock. A read also starts anew what the next save
  // merges, from the file of stamp; a store without a read (Parse) is written whole next time.
  void Publish(const char* path, EntryStore* store, const ReadResult* read,
               const FileStamp* stamp = nullptr);
  // trace_lines: each line is logged, as for a read; not while a save holds its file's lock,
  // where a log library that saves a document of the same folder would wait for it.
  void ParseInto(EntryStore* store, const char* text, const LineObserver* observer,
                 const MemoryBlock* block, bool trace_lines = true);
  // A key line read and waiting to be stored.
  struct ParsedKey {
    char composite[2 * kMaxName + 2];
    size_t length;
    size_t section_length;
    std::string_view value;
    uint32_t hash;
    std::string_view line;
    size_t number;
  };
  // The section the reader is in.
  struct Section {
    char name[kMaxName + 1] = {};
    size_t length = 0;
    bool usable = false;  // set, and short enough for a list record
    uint64_t hash = 0;    // EntryStore::SectionHash of the name
  };
  // The entries changed: marked modified, and a save under way no longer writes the document.
  // The caller holds the lock alone. The change's number, for the entry it changed.
  uint32_t MarkChanged() {
    m_modified = true;
    ++m_generation;
    // So many changes without a save of the document's file that numbers could wrap: the next
    // save then writes the document as it stands.
    if (++m_changes - m_saved_changes >= kChangesBeforeWrap) m_whole = true;
    return m_changes;
  }
  // Whether the change numbered number came after the last save of (or read from) the document's
  // file.
  bool ChangedSinceSaved(uint32_t number) const {
    return static_cast<int32_t>(number - m_saved_changes) > 0;
  }
  // Before its own file is written, a document that another process changed since this one read
  // or wrote it reads it again and puts its own changes since then on top. false, nothing
  // written, when that file could not be read; the caller holds m_save_lock and the file lock,
  // which saw the file as seen (when it looked).
  bool MergeWithFile(const char* path, const FileStamp& seen, DeferredTraces* traces) noexcept;
  static constexpr uint32_t kChangesBeforeWrap = 1u << 30;
  // Reads one line given the current section. A key line to be stored gives kStored and fills
  // key; the caller stores it.
  LineFate ReadLine(const TextLine& line, Section* section, ParsedKey* key);

  bool m_modified = false;
  const char* m_name;
  DocumentLock m_lock;
  char m_path[kPathSize] = {};
  EntryStore m_entries;
  ReadResult m_last_read;
  // Counts every change of the entries or the path, so that a save knows whether what it wrote
  // is still the document.
  uint64_t m_generation = 0;
  // The last key list built, of the state m_key_list_generation; one builder at a time, before
  // the document lock.
  std::mutex m_key_list_lock;
  std::shared_ptr<const KeyList> m_key_list;
  uint64_t m_key_list_generation = 0;
  // What a save merges with its file: the stamp of the file as last read or written; the number
  // of the last change (entries carry the number of theirs), the last number the file holds, and
  // the keys erased since, with their numbers. m_whole: the document replaces the file whole
  // (its entries were replaced by Parse).
  FileStamp m_stamp;
  uint32_t m_changes = 0;
  uint32_t m_saved_changes = 0;
  std::unordered_map<std::string, uint32_t> m_erased;
  bool m_whole = false;
  // About how long the document's text is: the last one read, parsed or written; a save sizes
  // its buffer by it.
  std::atomic<size_t> m_text_size{0};
  // The target whose temporary files left by unfinished saves were looked for last; under
  // m_save_lock.
  char m_cleaned[kPathSize] = {};
  // One save of the document at a time, so that an older state is never put over a newer one.
  // Taken before m_lock.
  std::mutex m_save_lock;
  // The process's documents, linked under a lock of their own (taken before m_save_lock).
  CConfig* m_previous = nullptr;
  CConfig* m_next = nullptr;
};

// Orders list records by section, then key, bytewise unsigned; -1, 0 or 1.
int CompareListRecords(const void* a, const void* b);

#endif  // CFG_MANAGE_CONFIG_H_
