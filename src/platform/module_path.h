// Where the library looks for the libraries it loads at run time: beside itself first.
#ifndef CFG_PLATFORM_MODULE_PATH_H_
#define CFG_PLATFORM_MODULE_PATH_H_

#include <cstddef>

// Room for such a path, terminator included.
constexpr size_t kCompanionPathSize = 1024;

// Fills path (size bytes) with the full path of the library name in the folder of the module
// that holds this code (cfg.dll, or the executable the code is linked into), in the form that
// sys_LoadLibrary takes. False when there is no such path to try: on POSIX systems, whose run
// path $ORIGIN already finds the library there, or when the path does not fit.
bool CompanionLibraryPath(const char* name, char* path, size_t size) noexcept;

#endif  // CFG_PLATFORM_MODULE_PATH_H_
