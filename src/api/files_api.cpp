// Exported managed-file functions.
#include <cstdarg>
#include <cstdio>

#include "api/guard.h"
#include "cfg.h"
#include "manage/cfg_mange.h"

namespace {
constexpr size_t kFormattedSize = 1024;

// The manager of an initialised library; nothing is made here.
CCfgMange* Manager() noexcept { return g_cfg_mange; }
}  // namespace

extern "C" {

int files_write(const char* name, const char* format, ...) noexcept {
  if (!g_cfg_inited) return CFG_ERR_NOT_INIT;
  if (name == nullptr || format == nullptr) return CFG_ERR_PARAM;
  // Longer output is cut after 1023 characters.
  char text[kFormattedSize] = {};
  va_list args;
  va_start(args, format);
  // The result of vsnprintf is dropped: of a 1500-character output the first 1023 are passed on,
  // and the caller still gets the code of Write.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return Guarded(CFG_ERR_PARAM, [&] { return Manager()->Write(name, text, -1); });
}

// Takes text as it is, so a % stays literal and the 1023-character cut of files_write does not
// apply.
int files_writes(const char* name, const char* text, int position) noexcept {
  if (!g_cfg_inited) return CFG_ERR_NOT_INIT;
  if (name == nullptr || text == nullptr) return CFG_ERR_PARAM;
  return Guarded(CFG_ERR_PARAM, [&] { return Manager()->Write(name, text, position); });
}

int files_read(const char* name, char* buffer, int position) noexcept {
  if (!g_cfg_inited) return CFG_ERR_NOT_INIT;
  return Guarded(CFG_ERR_PARAM, [&] { return Manager()->ReadMeasured(name, buffer, position); });
}

// Frees one of the 256 places, which a new name needs once all are taken.
int files_close(const char* name) noexcept {
  if (!g_cfg_inited) return CFG_ERR_NOT_INIT;
  return Guarded(CFG_ERR_PARAM, [&] { return Manager()->CloseFile(name); });
}

int files_save(const char* name, const char* destination) noexcept {
  if (!g_cfg_inited) return CFG_ERR_NOT_INIT;
  return Guarded(CFG_ERR_PARAM, [&] { return Manager()->SaveFile(name, destination); });
}

// The result is a size, so a failure gives 0, as when no file is open. Open names a and bc give 2
// + 3 + 1 = 6.
int files_get_list(char* buffer) noexcept {
  if (!g_cfg_inited) return 0;
  return Guarded(0, [&] { return Manager()->GetFileList(buffer); });
}

}  // extern "C"
