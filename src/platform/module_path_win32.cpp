// The libraries loaded at run time on Windows, looked for in the folder of the module that
// holds this code, as $ORIGIN does elsewhere; never in the current folder.
#include <windows.h>

#include <cstring>

#include "platform/module_path.h"

namespace {

// An address inside this module.
void Anchor() {}

}  // namespace

bool CompanionLibraryPath(const char* name, char* path, size_t size) noexcept {
  if (size == 0) return false;
  path[0] = '\0';
  if (name == nullptr || name[0] == '\0') return false;
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&Anchor), &self)) {
    return false;
  }
  wchar_t module[1024];
  DWORD length =
      GetModuleFileNameW(self, module, static_cast<DWORD>(sizeof module / sizeof *module));
  if (length == 0 || length >= sizeof module / sizeof *module) return false;
  while (length > 0 && module[length - 1] != L'\\' && module[length - 1] != L'/') --length;
  if (length == 0) return false;
  // sys_LoadLibrary reads names in the ANSI code page; a folder that code page cannot spell is
  // not tried rather than tried under another name.
  BOOL lossy = FALSE;
  int room = size < 32768 ? static_cast<int>(size) : 32768;
  int folder =
      WideCharToMultiByte(CP_ACP, 0, module, static_cast<int>(length), path, room, nullptr, &lossy);
  size_t name_length = strlen(name);
  if (folder <= 0 || lossy || static_cast<size_t>(folder) + name_length >= size) {
    path[0] = '\0';
    return false;
  }
  memcpy(path + folder, name, name_length + 1);
  return true;
}

bool CodeStillLoaded(const void* address) noexcept {
  HMODULE module = nullptr;
  return address != nullptr && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                  static_cast<LPCWSTR>(address), &module) != FALSE;
}

void KeepThisLibraryLoaded() noexcept {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&Anchor), &self);
}
