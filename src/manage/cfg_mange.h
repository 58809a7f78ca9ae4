// CCfgMange: the process-wide manager of the two standing documents and the managed files.
#ifndef CFG_MANAGE_CFG_MANGE_H_
#define CFG_MANAGE_CFG_MANGE_H_

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "manage/config.h"
#include "platform/managed_file.h"
#include "varnak.h"

// The most managed files a process keeps open at once; one more name is refused until one of
// them is closed. Every open file holds a descriptor, and a host out of descriptors accepts no
// more remote calls.
constexpr size_t kMaxManagedFiles = 256;

// Room for a managed-file name of 1 to 127 bytes and its terminator.
constexpr size_t kManagedNameSize = 128;

// A managed-file name in the one form its entry is found by, so that one file is one entry:
// separators as "/", none repeated, no "." component (a trailing separator is kept: such a name
// names no file, and its open fails); on Windows the dots and spaces that end the name dropped,
// as the system drops them.
struct ManagedName {
  char name[kManagedNameSize];  // the normalised spelling: the file is opened by it, listed by it
  char key[kManagedNameSize];  // the entry's key: name, on Windows with ASCII letters in lower case
};

class CCfgMange {
 public:
  // The manager, made on first use; only cfg_init makes it.
  static CCfgMange* GetInstance();

  CCfgMange() = default;
  CCfgMange(const CCfgMange&) = delete;
  CCfgMange& operator=(const CCfgMange&) = delete;
  // Tears down what Teardown has not, and deletes the manager lock.
  virtual ~CCfgMange();

  // Start-up between the binding of the libraries and the registration of the remote procedures,
  // which the lifecycle functions run around it: makes the data folder, reads the system and
  // work configurations and makes the manager lock. 0; throws std::bad_alloc when memory ran out.
  int Init();
  // Teardown: closes the managed files under the manager lock, then, after leaving it, writes
  // back and destroys the work and then the system configuration. The lifecycle functions unbind
  // the libraries after it.
  void Teardown() noexcept;
  // Makes path the work configuration's file and records it as config/path; 0 or -1000.
  int LoadConfig(const char* path);
  // Writes each modified standing document, both also when one fails; 0, or -1000 when one of
  // them could not be written (it stays modified).
  int SaveConfigs();
  // The work configuration's sorted key list, under the manager lock.
  int GetList(CfgListRecord* records, int capacity);
  // The same list, shared with every caller until the work configuration changes, under the
  // manager lock. Throws std::bad_alloc.
  std::shared_ptr<const KeyList> SharedKeyList();
  // The log folder: log/path of the system configuration, else the default one.
  const char* LogPath();
  // Copies the log folder into path, read under the system configuration's lock.
  void CopyLogPath(char (&path)[kPathSize]);
  // Stores an existing folder as log/path, unchanged; 0, or -1000 when nothing is there.
  int SetLogPath(const char* path);

  // Managed files, by name below the log folder. Write and Read open and register a name on its
  // first use; with kMaxManagedFiles registered, a new name gets CFG_ERR_TOO_MANY.
  // Any spelling of a name finds its entry (see ManagedName).
  int Write(const char* name, const char* text, int position);
  // Reads at most capacity bytes; a read cut short by capacity leaves the position at the end.
  int Read(const char* name, char* buffer, int position, int capacity = INT_MAX);
  // files_read: as Read, and a measure (a null buffer) is remembered for the calling thread, so
  // that its later fills of the name (in any spelling) read at most the length it reported, until
  // the next measure. A fill without a measure of this thread in this session reads the whole
  // rest. A thread remembers the names it measured last, up to 16 of them.
  int ReadMeasured(const char* name, char* buffer, int position);
  // What a read of name at position (the current one when negative) would give: the bytes from
  // there to the end, at most INT_MAX, or Read's codes. Opens and registers as Read does; the
  // position stays.
  int ReadLength(const char* name, int position);
  int CloseFile(const char* name);
  // Releases every managed file; the caller holds the manager lock.
  void CloseAllFiles();
  int SaveFile(const char* name, const char* destination);
  // files_get_list: the open names, each followed by a zero byte, into buffer (nullptr: only
  // measured, and the measure is remembered for the calling thread); the size of what was written
  // plus one, 0 when nothing was. A fill writes no more than the calling thread's last measure in
  // this session left room for (its length less one): when the list grew since, only the whole
  // names that fit. Throws std::bad_alloc.
  int GetFileList(char* buffer);
  // The open names in their normalised spelling, each followed by a zero byte, taken in one lock
  // section.
  std::string FileListSnapshot();

  // The manager lock held across a fork, so that the child finds it free.
  void LockForFork() noexcept;
  void UnlockAfterFork() noexcept;

  IConfig* config() const { return m_config; }
  IConfig* sys_config() const { return m_sys_config; }

 private:
  struct ManagedEntry {
    std::string name;  // the normalised spelling that opened the file
    ManagedFile file;
  };

  // A number of its own for each manager: what a thread remembered of an earlier one's files
  // counts for nothing.
  static uint64_t NewSession();

  // Opens name below the current log folder into *file; false when it cannot be opened. The
  // caller holds the manager lock.
  bool open_managed_file(const char* name, ManagedFile* file);
  // The registered file of a name, opened and registered when it is not yet; nullptr when it
  // cannot be opened, or, with *too_many set, when kMaxManagedFiles are registered already.
  ManagedFile* FindOrOpen(const ManagedName& managed, bool* too_many);
  // Read of a normalised name; name is the caller's spelling, for the log.
  int ReadNormalised(const char* name, const ManagedName& managed, char* buffer, int position,
                     int capacity);
  // Logs why a read of name found no file and gives its code; after the lock is released.
  static int ReadFailure(const char* name, bool too_many, int size_error);

  // Lock order: the remote gate (held shared by every remote procedure), then the manager lock,
  // then a document's lock; never the reverse. The teardown closes the gate before it takes the
  // manager lock, and unbinds the remote-call library (which takes the gate) after leaving it.
  sys_lock_t m_lock = nullptr;
  CConfig* m_config = nullptr;
  CConfig* m_sys_config = nullptr;
  // By ManagedName::key.
  std::unordered_map<std::string, ManagedEntry> m_files;
  const uint64_t m_session = NewSession();
};

// Atomic: remote procedures read it on their own threads while cfg_deinit clears it.
extern std::atomic<bool> g_cfg_inited;
extern CCfgMange* g_cfg_mange;
// The default log folder, built on the first call of DefaultLogPath and kept for the process.
extern char* g_default_log_path;

// "<root path>/log", made once per process (also before cfg_init) and created on disk. Empty
// when the root path is too long for it: no folder is then guessed.
const char* DefaultLogPath();

// Puts a managed-file name (1 to 127 bytes) that stays below the log folder into *out; false for
// one that does not: a leading separator, a ":", a component made only of dots and spaces other
// than a "." that another component follows ("./x" and "a/./x" are usable, ".", "a/." and ".."
// are not).
bool NormaliseManagedName(const char* name, ManagedName* out);
// Whether NormaliseManagedName takes name.
bool ManagedNameUsable(const char* name);

// A negative system error number as a managed-file operation passes it out: one that would read
// as one of the library's own codes (-1000 to -979) is moved 65536 further down, below every
// system error number; every other number stays as it is.
int ManagedSystemCode(int code);

#endif  // CFG_MANAGE_CFG_MANGE_H_
