// The system utility layer: locks, run-time loading, paths, strings and the file object.
// libvarnak is its own shared library; the configuration library links it.
#ifndef VARNAK_H_
#define VARNAK_H_

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#if defined(VARNAK_BUILDING)
#define VARNAK_API __declspec(dllexport)
#else
#define VARNAK_API __declspec(dllimport)
#endif
#else
#define VARNAK_API __attribute__((visibility("default")))
#endif

// Module handle of a run-time loaded library; kInvalidModule while nothing is loaded.
using sys_module_t = intptr_t;
constexpr sys_module_t kInvalidModule = -1;

// Lock handle.
using sys_lock_t = void*;

// Length of every path buffer of the layer, terminator included.
constexpr size_t kPathSize = 256;

// A file opened by path, with a position. Sizes and positions are in bytes.
class IFiles {
 public:
  // Opens path for reading and writing; creates a missing file, keeps its content, position 0.
  // mode is always 0. Returns 0, or a negative error number.
  virtual int Open(const char* path, int mode) = 0;
  // Closes the file; 0, or a negative error number.
  virtual int Close() = 0;
  // Empties the file.
  virtual void Clear() = 0;
  // The length, or a negative error number when it cannot be read.
  virtual int64_t GetSize() = 0;
  // origin 0: from the start; 1: from the position; 2: from the end.
  virtual void Seek(int64_t offset, int origin) = 0;
  // 0 when the position was moved.
  virtual int SetPos(int64_t position) = 0;
  // Makes what was written reach the disk; 0, or a negative error number.
  virtual int Flush() = 0;
  // Reads at most count bytes at the position; the number read, or a negative error number.
  virtual int ReadData(void* buffer, int count) = 0;
  // Writes text without its terminator at the position and moves past it; 0, or a negative
  // error number.
  virtual int WriteString(const char* text) = 0;
  // Reads count bytes at the position; the number read (fewer at the end of the file).
  virtual int ReadBlock(void* buffer, int count) = 0;

  // Objects go back through ReleaseFiles, which deletes them.
  virtual ~IFiles() = default;
};

extern "C" {

// Nothing is thrown out of the layer: where memory runs out, each function gives its failure
// result.

// A new lock; nullptr when there is no memory for one.
VARNAK_API sys_lock_t sys_InitializeCriticalSection(void) noexcept;
VARNAK_API void sys_EnterCriticalSection(sys_lock_t lock) noexcept;
VARNAK_API void sys_LeaveCriticalSection(sys_lock_t lock) noexcept;
VARNAK_API void sys_DeleteCriticalSection(sys_lock_t lock) noexcept;

// "NAME.dll" loads "libNAME.so" on Linux. kInvalidModule when it cannot be loaded.
VARNAK_API sys_module_t sys_LoadLibrary(const char* name) noexcept;
// nullptr for a missing entry.
VARNAK_API void* sys_GetProcAddress(sys_module_t module, const char* name) noexcept;
VARNAK_API void sys_FreeLibrary(sys_module_t module) noexcept;

// The current folder without a trailing separator, in 256 bytes. 0, or a negative error
// number (the buffer then holds the empty string), for instance when it does not fit.
VARNAK_API int sys_GetCurrentPath(char* buffer) noexcept;
// The folder of the running executable without a trailing separator; kept by the layer. "."
// while there is no memory to keep it.
VARNAK_API const char* get_root_path(int reserved) noexcept;
// 0 when the folder exists afterwards; missing parents are made too.
VARNAK_API int create_path(const char* folder) noexcept;
// Non-zero when a file or folder is at path.
VARNAK_API int is_file_exist(const char* path) noexcept;
// Splits full at its last separator ("/" or "\") into folder and name, 256 bytes each.
VARNAK_API void token_full_path(const char* full, char* folder, char* name) noexcept;
// Copies source to destination; 0, or a negative error number.
VARNAK_API int copy_file(const char* source, const char* destination, int reserved) noexcept;
// Strips every character of chars from both ends of text, in place.
VARNAK_API void trim_char(char* text, const char* chars) noexcept;
VARNAK_API int get_char_cnt(const char* text, char c) noexcept;
VARNAK_API char* comm_strcpy(char* destination, const char* source, int reserved) noexcept;
// Copies at most size - 1 bytes and always terminates.
VARNAK_API char* comm_strncpy(char* destination, const char* source, int size,
                              int reserved) noexcept;

// A new unopened file object in *files; 0, -1 when files is null, or a negative error number
// (*files then null) when there is no memory for one.
VARNAK_API int CreateFiles(IFiles** files) noexcept;
// Closes an open file keeping what was written, destroys the object and clears *files.
VARNAK_API void ReleaseFiles(IFiles** files) noexcept;

}  // extern "C"

#endif  // VARNAK_H_
