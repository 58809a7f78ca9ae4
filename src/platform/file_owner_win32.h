// Whose a file is on Windows: the owner of an open handle against this process's user.
#ifndef CFG_PLATFORM_FILE_OWNER_WIN32_H_
#define CFG_PLATFORM_FILE_OWNER_WIN32_H_

#include <windows.h>

// Whether a file owned by owner is this process's own: owned by its user (user), or, where the
// Administrators group is enabled in its token (administrator: an elevated administrator, or
// SYSTEM), by that group, which Windows makes the owner of what such a process creates. A file
// without an owner is nobody's.
bool IsOwnFile(PSID owner, PSID user, bool administrator) noexcept;

// Whether the file open at handle (with READ_CONTROL) is this process's own, as IsOwnFile tells
// for the user of the thread's token: 0, -ERROR_ACCESS_DENIED when it is another's, or another
// negative system error number when that cannot be told.
int CheckOwnFile(HANDLE handle) noexcept;

#endif  // CFG_PLATFORM_FILE_OWNER_WIN32_H_
