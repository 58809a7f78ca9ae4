// Exported lifecycle functions, the functions over the two standing documents and the log
// folder.
#include "cfg.h"
#include "manage/cfg_mange.h"

namespace {

IConfig* Work() { return CCfgMange::GetInstance()->config(); }
IConfig* Sys() { return CCfgMange::GetInstance()->sys_config(); }

}  // namespace

extern "C" {

int cfg_init(void) {
  if (g_cfg_inited) return CFG_OK;
  g_cfg_inited = true;
  return CCfgMange::GetInstance()->Init();
}

int cfg_deinit(void) {
  if (!g_cfg_inited) return CFG_OK;
  g_cfg_inited = false;
  delete g_cfg_mange;
  g_cfg_mange = nullptr;
  return CFG_OK;
}

int cfg_load(const char* path) {
  return g_cfg_inited ? CCfgMange::GetInstance()->LoadConfig(path) : CFG_ERR_NOT_INIT;
}

int save_cfg_file(void) {
  return g_cfg_inited ? CCfgMange::GetInstance()->SaveConfigs() : CFG_ERR_NOT_INIT;
}

int modify_cfg(const char* section, const char* key, const char* value) {
  return g_cfg_inited ? Work()->SetString(section, key, value) : CFG_ERR_NOT_INIT;
}

const char* get_cfg(const char* section, const char* key) {
  return g_cfg_inited ? Work()->GetValue(section, key) : nullptr;
}

int get_cfgs(const char* section, const char* key, char* value) {
  return g_cfg_inited ? Work()->GetString(section, key, value) : CFG_ERR_NOT_INIT;
}

int modify_cfg_int(const char* section, const char* key, int value) {
  return g_cfg_inited ? Work()->SetInt(section, key, value) : CFG_ERR_NOT_INIT;
}

int get_cfg_int(const char* section, const char* key) {
  return g_cfg_inited ? Work()->GetInt(section, key) : 0;
}

int modify_cfg_double(const char* section, const char* key, double value) {
  return g_cfg_inited ? Work()->SetDouble(section, key, value) : CFG_ERR_NOT_INIT;
}

double get_cfg_double(const char* section, const char* key) {
  return g_cfg_inited ? Work()->GetDouble(section, key) : 0.0;
}

int get_cfg_list(CfgListRecord* records, int capacity) {
  return g_cfg_inited ? CCfgMange::GetInstance()->GetList(records, capacity) : 0;
}

int modify_sys_cfg(const char* section, const char* key, const char* value) {
  return g_cfg_inited ? Sys()->SetString(section, key, value) : CFG_ERR_NOT_INIT;
}

const char* get_sys_cfg(const char* section, const char* key) {
  return g_cfg_inited ? Sys()->GetValue(section, key) : nullptr;
}

int get_sys_cfgs(const char* section, const char* key, char* value) {
  return g_cfg_inited ? Sys()->GetString(section, key, value) : CFG_ERR_NOT_INIT;
}

int modify_sys_cfg_int(const char* section, const char* key, int value) {
  return g_cfg_inited ? Sys()->SetInt(section, key, value) : CFG_ERR_NOT_INIT;
}

int get_sys_cfg_int(const char* section, const char* key) {
  return g_cfg_inited ? Sys()->GetInt(section, key) : 0;
}

int modify_sys_cfg_double(const char* section, const char* key, double value) {
  return g_cfg_inited ? Sys()->SetDouble(section, key, value) : CFG_ERR_NOT_INIT;
}

double get_sys_cfg_double(const char* section, const char* key) {
  return g_cfg_inited ? Sys()->GetDouble(section, key) : 0.0;
}

const char* get_log_path(void) {
  const char* default_path = DefaultLogPath();
  return g_cfg_inited ? CCfgMange::GetInstance()->LogPath() : default_path;
}

int get_log_paths(char* path) {
  if (path == nullptr) return CFG_ERR_PARAM;
  comm_strcpy(path, get_log_path(), 0);
  return CFG_OK;
}

int set_log_path(const char* path) {
  return g_cfg_inited ? CCfgMange::GetInstance()->SetLogPath(path) : CFG_ERR_NOT_INIT;
}

}  // extern "C"
