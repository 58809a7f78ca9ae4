// Exported managed-file functions.
#include <cstdarg>
#include <cstdio>

#include "cfg.h"
#include "manage/cfg_mange.h"

namespace {
constexpr size_t kFormattedSize = 1024;
}  // namespace

extern "C" {

int files_write(const char* name, const char* format, ...) {
  if (!g_cfg_inited) return CFG_ERR_NOT_INIT;
  if (name == nullptr || format == nullptr) return CFG_ERR_PARAM;
  // Longer output is cut after 1023 characters.
  char text[kFormattedSize] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return CCfgMange::GetInstance()->Write(name, text, -1);
}

int files_writes(const char* name, const char* text, int position) {
  if (!g_cfg_inited) return CFG_ERR_NOT_INIT;
  if (name == nullptr || text == nullptr) return CFG_ERR_PARAM;
  return CCfgMange::GetInstance()->Write(name, text, position);
}

int files_read(const char* name, char* buffer, int position) {
  return g_cfg_inited ? CCfgMange::GetInstance()->Read(name, buffer, position) : CFG_ERR_NOT_INIT;
}

int files_close(const char* name) {
  return g_cfg_inited ? CCfgMange::GetInstance()->CloseFile(name) : CFG_ERR_NOT_INIT;
}

int files_save(const char* name, const char* destination) {
  return g_cfg_inited ? CCfgMange::GetInstance()->SaveFile(name, destination) : CFG_ERR_NOT_INIT;
}

int files_get_list(char* buffer) {
  return g_cfg_inited ? CCfgMange::GetInstance()->GetFileList(buffer) : 0;
}

}  // extern "C"
