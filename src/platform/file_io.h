// The library's own access to document files, beside the system utility layer: reading a file
// without write access, and replacing a file whole. One implementation per system.
#ifndef CFG_PLATFORM_FILE_IO_H_
#define CFG_PLATFORM_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/memory_block.h"

// The system's path separator, which the library writes between the parts of a path.
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// How a read of a document's file went.
enum class ReadState {
  kNotRead,    // nothing was read yet
  kRead,       // the file was read whole
  kNoFile,     // nothing is at the path; its folder is there
  kNoFolder,   // the path's folder is missing
  kFailed,     // something is there that could not be read
  kUnchanged,  // the file is the one a stamp was taken of; it was not read again
};

// What tells one state of a file from another: which file it is (a replacing save makes a new
// one), its size and when it was last written, to the nanosecond where the system keeps that.
// Taken from the open file that was read or written, never by a later look at its name.
struct FileStamp {
  bool known = false;  // false: nothing known, which matches no file
  uint64_t volume = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  int64_t written = 0;  // nanoseconds
  bool operator==(const FileStamp& other) const {
    return known && other.known && volume == other.volume && file == other.file &&
           size == other.size && written == other.written;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

struct ReadResult {
  ReadState state = ReadState::kNotRead;
  int error = 0;  // the negative system error number when failed
};

// Reads the regular file at path whole into *text: its bytes and a zero byte after them. Opens
// for reading only, with every kind of sharing, and never blocks on a pipe or a device; creates
// nothing. *text is left empty unless the file was read.
// With stamp, the stamp of the file read is stored there; with unless, a file that matches it is
// not read again and gives kUnchanged.
ReadResult ReadWholeFile(const char* path, MemoryBlock* text, FileStamp* stamp = nullptr,
                         const FileStamp* unless = nullptr);

// Creates an empty file at path where nothing is, best effort; never follows a link there.
void CreateEmptyFile(const char* path);

// Makes the folder at path and its missing parents. Each folder made is flushed into its parent,
// so that it survives a power loss; one that cannot be is removed again. 0 when the folder is
// there afterwards, or a negative system error number.
int MakeFolder(const char* path) noexcept;

// The system's text for a negative error number of this layer, cut to fit size bytes.
void DescribeError(int error, char* buffer, size_t size) noexcept;

// The error number ReadResult and FileReplacer give for a lack of memory.
int OutOfMemoryError() noexcept;
// The error number FileLock gives when its wait ran out.
int TimedOutError() noexcept;

class FileLock;

// Writes a new file beside a target and puts it in the target's place in one step, so that the
// target holds either its old or its whole new text, also after a power loss. The target of a
// symbolic link is replaced, not the link. The new file takes the old one's mode and, where the
// user may, its owner.
class FileReplacer {
 public:
  FileReplacer() = default;
  FileReplacer(const FileReplacer&) = delete;
  FileReplacer& operator=(const FileReplacer&) = delete;
  // Removes a new file that was not committed; the target stays untouched.
  ~FileReplacer();

  // Starts the new file for path; 0, or a negative system error number. With clean, the
  // temporary files that saves of the same target left when they did not finish (a kill, a
  // crash) are removed first; each save also takes over such a file that it meets.
  // With lock, which the caller holds for path, its look at the folder is used where it is
  // the target's.
  int Open(const char* path, bool clean = false, const FileLock* lock = nullptr) noexcept;
  // Appends size bytes; 0, or a negative system error number.
  int Write(const void* data, size_t size) noexcept;
  // Makes everything written reach the disk and puts the new file in place; 0 once the new file
  // and its name are on the disk, or a negative system error number. On a failure the target
  // stays as it was, except when only the flush of its folder failed after the new file took
  // its place: the target then holds the new text, which a power loss may still undo. With
  // stamp, a Commit that gives 0 stores there the stamp of the file now in the target's place.
  int Commit(FileStamp* stamp = nullptr) noexcept;

 private:
  struct State;
  State* state_ = nullptr;
};

// An exclusive lock that the processes saving one file take around their read and write of it,
// which leaves nothing on the disk: on POSIX systems a lock of the file's folder (so the files of
// one folder share it), on Windows a mutex of the session named after the file. A process that
// ends lets go with it. A waiter is woken when the holder lets go, and waits at most the time it
// is given.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // Locks for the file at path (through symbolic links, for the file they name); 0, or a
  // negative system error number (a timeout: ETIMEDOUT's).
  int Lock(const char* path, int timeout_ms) noexcept;
  // The stamp of the regular file at path as it was when the lock was taken; unknown when none
  // was there, and on Windows, where the lock does not look.
  const FileStamp& stamp() const noexcept { return stamp_; }

 private:
  friend class FileReplacer;
  intptr_t handle_ = -1;
  // On POSIX systems: the folder handle_ has open, and what the lock saw at path once taken.
  std::string folder_;
  std::string path_;    // path as given, in the system's separators
  std::string target_;  // the file path names in the end
  bool found_ = false;  // something is at target_, of this mode and owner
  uint32_t mode_ = 0;
  uint32_t owner_ = 0;
  uint32_t group_ = 0;
  FileStamp stamp_;
};

#endif  // CFG_PLATFORM_FILE_IO_H_
