// The library's own access to document files, beside the system utility layer: reading a file
// without write access, and replacing a file whole. One implementation per system.
#ifndef CFG_PLATFORM_FILE_IO_H_
#define CFG_PLATFORM_FILE_IO_H_

#include <cstddef>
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
  kNotRead,   // nothing was read yet
  kRead,      // the file was read whole
  kNoFile,    // nothing is at the path; its folder is there
  kNoFolder,  // the path's folder is missing
  kFailed,    // something is there that could not be read
};

struct ReadResult {
  ReadState state = ReadState::kNotRead;
  int error = 0;  // the negative system error number when failed
};

// Reads the regular file at path whole into *text: its bytes and a zero byte after them. Opens
// for reading only, with every kind of sharing, and never blocks on a pipe or a device; creates
// nothing. *text is left empty unless the file was read.
ReadResult ReadWholeFile(const char* path, MemoryBlock* text);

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

  // Starts the new file for path; 0, or a negative system error number.
  int Open(const char* path) noexcept;
  // Appends size bytes; 0, or a negative system error number.
  int Write(const void* data, size_t size) noexcept;
  // Makes everything written reach the disk and puts the new file in place; 0 once the new file
  // and its name are on the disk, or a negative system error number. On a failure the target
  // stays as it was, except when only the flush of its folder failed after the new file took
  // its place: the target then holds the new text, which a power loss may still undo.
  int Commit() noexcept;

 private:
  struct State;
  State* state_ = nullptr;
};

#endif  // CFG_PLATFORM_FILE_IO_H_
