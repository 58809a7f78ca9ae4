// The error numbers of the library's own Windows files.
#ifndef CFG_PLATFORM_WIN32_ERROR_H_
#define CFG_PLATFORM_WIN32_ERROR_H_

#include <windows.h>

// The thread's last error as a negative number; a general failure when the system set none.
inline int LastError() {
  DWORD error = GetLastError();
  return error != 0 ? -static_cast<int>(error) : -static_cast<int>(ERROR_GEN_FAILURE);
}

#endif  // CFG_PLATFORM_WIN32_ERROR_H_
