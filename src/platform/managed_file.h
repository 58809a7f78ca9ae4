// The library's own file object for managed files: a regular file below the log folder, opened
// without following any link below that folder, kept open for reading and writing. One
// implementation per system.
#ifndef CFG_PLATFORM_MANAGED_FILE_H_
#define CFG_PLATFORM_MANAGED_FILE_H_

#include <cstddef>
#include <cstdint>

class ManagedFile {
 public:
  ManagedFile() noexcept = default;
  ManagedFile(ManagedFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
  ManagedFile& operator=(ManagedFile&&) = delete;
  ManagedFile(const ManagedFile&) = delete;
  ManagedFile& operator=(const ManagedFile&) = delete;
  // Closes the file; what was written stays.
  ~ManagedFile() { Close(); }

  // Opens name, a path relative to folder with components separated by "/" or "\", for reading
  // and writing, with the position at its end. A missing file is created empty, together with
  // its missing folders; each name made is flushed into its folder. folder itself may be a link,
  // except where other users may change its parent: there it must be a folder of this process's
  // user (or one of root's it may write into anyway), and one made there is owner-only (POSIX).
  // Below it a symbolic link, a junction or a mount point is refused, and so is anything that is
  // neither a folder nor a regular file (a pipe, a device), without waiting on it, and so is a
  // file that was there and belongs to another user (on Windows one of the Administrators group
  // counts as the user's own where that group is enabled in the process's token). 0, or a
  // negative system error number.
  int Open(const char* folder, const char* name) noexcept;
  bool is_open() const noexcept { return handle_ != kClosed; }
  // 0, or a negative system error number.
  int Close() noexcept;

  // The size in bytes, or a negative system error number.
  int64_t Size() noexcept;
  // The position from the start, or a negative system error number.
  int64_t Position() noexcept;
  // Moves the position to offset bytes from the start; 0, or a negative system error number.
  int SetPosition(int64_t offset) noexcept;
  // Moves the position to the end; 0, or a negative system error number.
  int SeekToEnd() noexcept;
  // Reads at most count bytes at the position and moves past them: the number read (fewer at
  // the end of the file), or a negative system error number when nothing could be read.
  int Read(void* buffer, int count) noexcept;
  // Writes size bytes at the position and moves past them; 0, or a negative system error number
  // (what was written before the failure stays).
  int Write(const void* data, size_t size) noexcept;
  // Makes what was written reach the disk; 0, or a negative system error number.
  int Flush() noexcept;
  // Copies the whole open file to destination, replacing what is there in one step, as
  // FileReplacer does: destination holds its old text or the whole copy, also after a power
  // loss. The position stays. The copy is read from the open file, never from its name. 0, or a
  // negative system error number.
  int CopyTo(const char* destination) noexcept;

 private:
  // A descriptor on POSIX systems, a handle on Windows; -1 is the invalid one on both.
  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;
};

#endif  // CFG_PLATFORM_MANAGED_FILE_H_
