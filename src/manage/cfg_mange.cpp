// CCfgMange: start-up, teardown, the standing documents and the log folder.
#include "manage/cfg_mange.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/file_io.h"
#include "platform/lock_guard.h"
#include "platform/log_bridge.h"

std::atomic<bool> g_cfg_inited{false};
CCfgMange* g_cfg_mange = nullptr;
char* g_default_log_path = nullptr;

namespace {

constexpr char kDataFolder[] = "data";
constexpr char kSysConfigFile[] = "sys.cfg";
constexpr char kWorkConfigFile[] = "work.cfg";
constexpr char kLogFolder[] = "log";

// Formats into a path buffer; false when the text does not fit whole.
bool FormatPath(char (&buffer)[kPathSize], const char* format, ...)
    __attribute__((format(printf, 2, 3)));

bool FormatPath(char (&buffer)[kPathSize], const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) < sizeof buffer) return true;
  buffer[0] = '\0';
  return false;
}

}  // namespace

const char* DefaultLogPath() {
  static std::once_flag built;
  std::call_once(built, [] {
    static char path[kPathSize] = {};
    const char* root = get_root_path(0);
    if (FormatPath(path, "%s%c%s", root, kPathSeparator, kLogFolder)) {
      MakeFolder(path);
    } else {
      write_trace(kTraceError, kTraceSource, __LINE__, "get_log_path",
                  "root path too long for the log folder: %s", root);
    }
    g_default_log_path = path;
  });
  return g_default_log_path;
}

CCfgMange* CCfgMange::GetInstance() {
  if (g_cfg_mange == nullptr) g_cfg_mange = new CCfgMange;
  return g_cfg_mange;
}

int CCfgMange::Init() {
  char data_folder[kPathSize] = {};
  char file_path[kPathSize] = {};
  char current[kPathSize] = {};
  // The work configuration's default file has the longest name that must fit below "data".
  bool fits = sys_GetCurrentPath(current) == 0 &&
              FormatPath(data_folder, "%s%c%s", current, kPathSeparator, kDataFolder) &&
              FormatPath(file_path, "%s%c%s", data_folder, kPathSeparator, kWorkConfigFile);
  if (!fits) {
    // No file is read rather than one at a cut path.
    write_trace(kTraceError, kTraceSource, __LINE__, "CCfgMange::Init",
                "current path too long for the data folder: %s", current);
    m_sys_config = new CConfig("sys");
    m_config = new CConfig("config");
  } else {
    MakeFolder(data_folder);
    FormatPath(file_path, "%s%c%s", data_folder, kPathSeparator, kSysConfigFile);
    m_sys_config = new CConfig("sys", file_path);
    m_sys_config->ReadConfig();

    char configured[kPathSize] = {};
    if (m_sys_config->GetString("config", "path", configured) == CFG_OK) {
      comm_strncpy(file_path, configured, static_cast<int>(kPathSize), 0);
    } else {
      FormatPath(file_path, "%s%c%s", data_folder, kPathSeparator, kWorkConfigFile);
    }
    m_config = new CConfig("config", file_path);
    m_config->ReadConfig();
  }

  m_lock = sys_InitializeCriticalSection();
  // Without memory for the lock there is no manager: cfg_init undoes the start.
  if (m_lock == nullptr) throw std::bad_alloc();
  return CFG_OK;
}

void CCfgMange::Teardown() noexcept {
  if (m_lock != nullptr) sys_EnterCriticalSection(m_lock);
  CloseAllFiles();
  CConfig* work = m_config;
  CConfig* sys = m_sys_config;
  m_config = nullptr;
  m_sys_config = nullptr;
  if (m_lock != nullptr) sys_LeaveCriticalSection(m_lock);
  // The work configuration first, then the system configuration; each writes itself back while
  // the log library still hears its messages, and no lock is held while it does.
  delete work;
  delete sys;
}

CCfgMange::~CCfgMange() {
  Teardown();
  if (m_lock != nullptr) {
    sys_DeleteCriticalSection(m_lock);
    m_lock = nullptr;
  }
}

void CCfgMange::LockForFork() noexcept {
  if (m_lock != nullptr) sys_EnterCriticalSection(m_lock);
}

void CCfgMange::UnlockAfterFork() noexcept {
  if (m_lock != nullptr) sys_LeaveCriticalSection(m_lock);
}

int CCfgMange::LoadConfig(const char* path) {
  // An empty path would leave the work configuration without a file to be saved to.
  if (path == nullptr || path[0] == '\0' || strnlen(path, kPathSize) > kMaxPath) {
    return CFG_ERR_PARAM;
  }
  m_sys_config->SetString("config", "path", path);
  return m_config->Load(path);
}

int CCfgMange::SaveConfigs() {
  // Each document orders its own saves, and no lock is held while a log library that may call
  // back hears how they went.
  DeferredTraces traces;
  int work = m_config->Save(nullptr, &traces);
  int sys = m_sys_config->Save(nullptr, &traces);
  return work == CFG_OK && sys == CFG_OK ? CFG_OK : CFG_ERR_PARAM;
}

int CCfgMange::GetList(CfgListRecord* records, int capacity) {
  LockGuard lock(m_lock);
  return m_config->GetList(records, capacity);
}

std::shared_ptr<const KeyList> CCfgMange::SharedKeyList() {
  LockGuard lock(m_lock);
  return m_config->SharedKeyList();
}

int CCfgMange::SetLogPath(const char* path) {
  if (path == nullptr || !is_file_exist(path)) return CFG_ERR_PARAM;
  return m_sys_config->SetString("log", "path", path);
}

void CCfgMange::CopyLogPath(char (&path)[kPathSize]) {
  if (m_sys_config->GetString("log", "path", path) != CFG_OK) {
    comm_strncpy(path, DefaultLogPath(), static_cast<int>(kPathSize), 0);
  }
}

const char* CCfgMange::LogPath() {
  const char* configured = m_sys_config->GetValue("log", "path");
  return configured != nullptr ? configured : DefaultLogPath();
}
