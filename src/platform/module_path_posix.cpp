// The libraries loaded at run time on POSIX systems: the run path $ORIGIN finds them beside the
// library, so there is no path of our own to try.
#include "platform/module_path.h"

bool CompanionLibraryPath(const char* /*name*/, char* path, size_t size) noexcept {
  if (size > 0) path[0] = '\0';
  return false;
}
