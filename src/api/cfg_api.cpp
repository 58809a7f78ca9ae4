// Exported lifecycle functions, the functions over the two standing documents and the log
// folder.
#include "api/fork_guard.h"
#include "api/guard.h"
#include "cfg.h"
#include "manage/cfg_mange.h"
#include "platform/log_bridge.h"
#include "remote/remote_binding.h"

namespace {

// The manager of an initialised library; nothing is made here.
CCfgMange* Manager() noexcept { return g_cfg_mange; }
IConfig* Work() noexcept { return g_cfg_mange->config(); }
IConfig* Sys() noexcept { return g_cfg_mange->sys_config(); }

void UnbindLibraries() {
  unbind_log_library();
  unbind_remote_library();
}

// The start-up: the log library, then the remote-call library, the manager with its documents
// and lock, and the registration of the remote procedures last. CFG_ERR_PARAM when memory, a
// thread or a lock ran out on the way.
int StartManager() noexcept {
  GuardForks();
  bind_log_library();
  bind_remote_library();
  return Guarded(CFG_ERR_PARAM, [] {
    CCfgMange::GetInstance()->Init();
    // The remote-call library is foreign code: should it throw, the start is undone.
    register_remote_procedures();
    return CFG_OK;
  });
}

// The teardown: no procedure runs or starts, then the manager's own under its lock, the
// libraries unbound last (the log library after the final write-back).
void StopManager() noexcept {
  g_cfg_inited = false;
  close_remote_procedures();
  if (g_cfg_mange != nullptr) g_cfg_mange->Teardown();
  // After the manager lock is left: the gate is taken again in the unbinding, and procedures
  // take the gate before that lock.
  UnbindLibraries();
  delete g_cfg_mange;
  g_cfg_mange = nullptr;
}

}  // namespace

extern "C" {

int cfg_init(void) noexcept {
  if (g_cfg_inited) return CFG_OK;
  g_cfg_inited = true;
  int started = StartManager();
  // Whatever was built is torn down again: the library stays uninitialised.
  if (started != CFG_OK) StopManager();
  return started;
}

int cfg_deinit(void) noexcept {
  if (g_cfg_inited) StopManager();
  return CFG_OK;
}

int cfg_load(const char* path) noexcept {
  if (!g_cfg_inited) return CFG_ERR_NOT_INIT;
  return Guarded(CFG_ERR_PARAM, [&] { return Manager()->LoadConfig(path); });
}

int save_cfg_file(void) noexcept {
  if (!g_cfg_inited) return CFG_ERR_NOT_INIT;
  return Guarded(CFG_ERR_PARAM, [] { return Manager()->SaveConfigs(); });
}

int modify_cfg(const char* section, const char* key, const char* value) noexcept {
  return g_cfg_inited ? Work()->SetString(section, key, value) : CFG_ERR_NOT_INIT;
}

const char* get_cfg(const char* section, const char* key) noexcept {
  return g_cfg_inited ? Work()->GetValue(section, key) : nullptr;
}

int get_cfgs(const char* section, const char* key, char* value) noexcept {
  return g_cfg_inited ? Work()->GetString(section, key, value) : CFG_ERR_NOT_INIT;
}

int modify_cfg_int(const char* section, const char* key, int value) noexcept {
  return g_cfg_inited ? Work()->SetInt(section, key, value) : CFG_ERR_NOT_INIT;
}

int get_cfg_int(const char* section, const char* key) noexcept {
  return g_cfg_inited ? Work()->GetInt(section, key) : 0;
}

int modify_cfg_double(const char* section, const char* key, double value) noexcept {
  return g_cfg_inited ? Work()->SetDouble(section, key, value) : CFG_ERR_NOT_INIT;
}

double get_cfg_double(const char* section, const char* key) noexcept {
  return g_cfg_inited ? Work()->GetDouble(section, key) : 0.0;
}

int get_cfg_list(CfgListRecord* records, int capacity) noexcept {
  if (!g_cfg_inited) return 0;
  return Guarded(CFG_ERR_PARAM, [&] { return Manager()->GetList(records, capacity); });
}

int modify_sys_cfg(const char* section, const char* key, const char* value) noexcept {
  return g_cfg_inited ? Sys()->SetString(section, key, value) : CFG_ERR_NOT_INIT;
}

const char* get_sys_cfg(const char* section, const char* key) noexcept {
  return g_cfg_inited ? Sys()->GetValue(section, key) : nullptr;
}

int get_sys_cfgs(const char* section, const char* key, char* value) noexcept {
  return g_cfg_inited ? Sys()->GetString(section, key, value) : CFG_ERR_NOT_INIT;
}

int modify_sys_cfg_int(const char* section, const char* key, int value) noexcept {
  return g_cfg_inited ? Sys()->SetInt(section, key, value) : CFG_ERR_NOT_INIT;
}

int get_sys_cfg_int(const char* section, const char* key) noexcept {
  return g_cfg_inited ? Sys()->GetInt(section, key) : 0;
}

int modify_sys_cfg_double(const char* section, const char* key, double value) noexcept {
  return g_cfg_inited ? Sys()->SetDouble(section, key, value) : CFG_ERR_NOT_INIT;
}

double get_sys_cfg_double(const char* section, const char* key) noexcept {
  return g_cfg_inited ? Sys()->GetDouble(section, key) : 0.0;
}

const char* get_log_path(void) noexcept {
  // Empty, as for a default folder that cannot be made out, rather than NULL.
  return Guarded<const char*>("", [] {
    const char* default_path = DefaultLogPath();
    return g_cfg_inited ? Manager()->LogPath() : default_path;
  });
}

int get_log_paths(char* path) noexcept {
  if (path == nullptr) return CFG_ERR_PARAM;
  comm_strcpy(path, get_log_path(), 0);
  return CFG_OK;
}

int set_log_path(const char* path) noexcept {
  if (!g_cfg_inited) return CFG_ERR_NOT_INIT;
  return Guarded(CFG_ERR_PARAM, [&] { return Manager()->SetLogPath(path); });
}

}  // extern "C"
