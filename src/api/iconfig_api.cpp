// Exported functions over documents of the caller's own.
#include "cfg.h"
#include "manage/config.h"

extern "C" {

int create_iconfig(IConfig** handle) {
  if (handle == nullptr) return CFG_ERR_PARAM;
  *handle = new CConfig("");
  return CFG_OK;
}

int release_iconfig(IConfig* handle) {
  if (handle == nullptr) return CFG_ERR_PARAM;
  delete handle;
  return CFG_OK;
}

int IConfig_Load(IConfig* h, const char* path) { return h ? h->Load(path) : CFG_ERR_PARAM; }

int IConfig_Parse(IConfig* h, const char* text) { return h ? h->Parse(text) : CFG_ERR_PARAM; }

int IConfig_Save(IConfig* h, const char* path) { return h ? h->Save(path) : CFG_ERR_PARAM; }

int IConfig_SetString(IConfig* h, const char* section, const char* key, const char* value) {
  return h ? h->SetString(section, key, value) : CFG_ERR_PARAM;
}

int IConfig_GetString(IConfig* h, const char* section, const char* key, char* value) {
  return h ? h->GetString(section, key, value) : CFG_ERR_PARAM;
}

int IConfig_SetInt(IConfig* h, const char* section, const char* key, int value) {
  return h ? h->SetInt(section, key, value) : CFG_ERR_PARAM;
}

int IConfig_GetInt(IConfig* h, const char* section, const char* key) {
  return h ? h->GetInt(section, key) : 0;
}

int IConfig_SetDouble(IConfig* h, const char* section, const char* key, double value) {
  return h ? h->SetDouble(section, key, value) : CFG_ERR_PARAM;
}

double IConfig_GetDouble(IConfig* h, const char* section, const char* key) {
  return h ? h->GetDouble(section, key) : 0.0;
}

int IConfig_GetList(IConfig* h, CfgListRecord* records) {
  return h ? h->GetList(records, 0) : CFG_ERR_PARAM;
}

}  // extern "C"
