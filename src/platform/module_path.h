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

// Whether the code at address still lies in a loaded library once the reference to that library
// was given back: another reference holds it, or it does not unload once it runs threads of its
// own (the remote-call library on Windows).
bool CodeStillLoaded(const void* address) noexcept;

// Keeps the library that holds this code loaded until the process ends, for a library that
// keeps pointers into it and calls them from threads of its own.
void KeepThisLibraryLoaded() noexcept;

#endif  // CFG_PLATFORM_MODULE_PATH_H_
