// The libraries loaded at run time on POSIX systems: the run path $ORIGIN finds them beside the
// library, so there is no path of our own to try.
#include <dlfcn.h>

#include "platform/module_path.h"

bool CompanionLibraryPath(const char* /*name*/, char* path, size_t size) noexcept {
  if (size > 0) path[0] = '\0';
  return false;
}

bool CodeStillLoaded(const void* address) noexcept {
  Dl_info info;
  return address != nullptr && dladdr(address, &info) != 0 && info.dli_fname != nullptr;
}

void KeepThisLibraryLoaded() noexcept {
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&KeepThisLibraryLoaded), &info) == 0 ||
      info.dli_fname == nullptr) {
    return;
  }
  // The handle is never closed: the library is to stay anyway.
  dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}
