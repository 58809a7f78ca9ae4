// Exported functions over documents of the caller's own.
#include "api/fork_guard.h"
#include "api/guard.h"
#include "cfg.h"
#include "manage/config.h"

extern "C" {

int create_iconfig(IConfig** handle) noexcept {
  if (handle == nullptr) return CFG_ERR_PARAM;
  GuardForks();
  *handle = Guarded<IConfig*>(nullptr, [] { return new CConfig(""); });
  return *handle != nullptr ? CFG_OK : CFG_ERR_PARAM;
}

int release_iconfig(IConfig* handle) noexcept {
  if (handle == nullptr) return CFG_ERR_PARAM;
  // The destructor calls SaveConfig before it clears the entries, so a release can still write to
  // disk.
  delete handle;
  return CFG_OK;
}

int IConfig_Load(IConfig* h, const char* path) noexcept {
  return h ? h->Load(path) : CFG_ERR_PARAM;
}

int IConfig_Parse(IConfig* h, const char* text) noexcept {
  return h ? h->Parse(text) : CFG_ERR_PARAM;
}

int IConfig_Save(IConfig* h, const char* path) noexcept {
  return h ? h->Save(path) : CFG_ERR_PARAM;
}

// An empty value removes the entry; for usable names that are not present it changes nothing and
// still gives CFG_OK.
int IConfig_SetString(IConfig* h, const char* section, const char* key,
                      const char* value) noexcept {
  return h ? h->SetString(section, key, value) : CFG_ERR_PARAM;
}

int IConfig_GetString(IConfig* h, const char* section, const char* key, char* value) noexcept {
  return h ? h->GetString(section, key, value) : CFG_ERR_PARAM;
}

int IConfig_SetInt(IConfig* h, const char* section, const char* key, int value) noexcept {
  return h ? h->SetInt(section, key, value) : CFG_ERR_PARAM;
}

// 0 also stands for a null handle, a missing key or text without leading digits; 12abc reads as
// 12.
int IConfig_GetInt(IConfig* h, const char* section, const char* key) noexcept {
  return h ? h->GetInt(section, key) : 0;
}

// Stored with eight decimals: 0.1 becomes 0.10000000, while 1e-9 becomes 0.00000000 and reads back
// as 0.
int IConfig_SetDouble(IConfig* h, const char* section, const char* key, double value) noexcept {
  return h ? h->SetDouble(section, key, value) : CFG_ERR_PARAM;
}

double IConfig_GetDouble(IConfig* h, const char* section, const char* key) noexcept {
  return h ? h->GetDouble(section, key) : 0.0;
}

int IConfig_GetList(IConfig* h, CfgListRecord* records) noexcept {
  return h ? h->GetList(records, 0) : CFG_ERR_PARAM;
}

}  // extern "C"
