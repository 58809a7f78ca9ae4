#include "remote/remote_binding.h"

#include <type_traits>

#include "platform/document_lock.h"
#include "platform/module_path.h"
#include "remote/remote_procedures.h"

sys_module_t g_remote_module = kInvalidModule;
RemoteEntries g_remote_entries = {};

namespace {

// The gate the procedures pass: open from registration to the start of the teardown. Each
// procedure holds it shared for its whole run; the teardown takes it alone, so it waits for the
// running ones and then lets none in. In the library's own static storage, set up at load and
// never destroyed: a cfg_deinit from an exit handler still finds it, it lasts as long as a
// remote-call library that keeps us loaded, and an unload takes it along (from the heap, each
// load and unload would leave one behind).
struct Gate {
  DocumentLock lock;
  bool open = false;  // written alone, read shared
};
static_assert(std::is_trivially_destructible<Gate>::value, "the gate outlives exit handlers");

Gate& gate() {
  // Constant-initialised: no guard, no destructor registered.
  static Gate instance;
  return instance;
}

// The entry of the loaded library, typed as the field it is kept in.
template <typename Entry>
void Lookup(Entry& entry, const char* name) {
  entry = reinterpret_cast<Entry>(sys_GetProcAddress(g_remote_module, name));
}

struct Registration {
  const char* name;
  NoThrowProcedure procedure;
};

constexpr Registration kProcedures[] = {
    {"modify_cfg", remote_modify_cfg},         {"get_cfgs", remote_get_cfgs},
    {"modify_sys_cfg", remote_modify_sys_cfg}, {"get_sys_cfgs", remote_get_sys_cfgs},
    {"set_log_path", remote_set_log_path},     {"get_log_paths", remote_get_log_paths},
    {"get_cfg_list", remote_get_cfg_list},     {"files_writes", remote_files_writes},
    {"files_read", remote_files_read},         {"files_close", remote_files_close},
    {"files_get_list", remote_files_get_list},
};

// Procedures this thread is running.
thread_local int t_procedures = 0;
// Whether the fork's prepare took the gate.
bool g_gate_held_for_fork = false;

}  // namespace

RemotePass::RemotePass() noexcept : hold_(gate().lock), admitted_(gate().open) { ++t_procedures; }

RemotePass::~RemotePass() { --t_procedures; }

void hold_remote_gate_for_fork() noexcept {
  g_gate_held_for_fork = t_procedures == 0;
  if (g_gate_held_for_fork) gate().lock.Lock();
}

void release_remote_gate_after_fork(bool in_child) noexcept {
  if (!g_gate_held_for_fork) return;
  if (in_child) gate().lock.ForgetOtherThreads();
  gate().lock.Unlock();
  g_gate_held_for_fork = false;
}

void forget_remote_library_in_child() noexcept {
  // The child has this one thread: nothing to wait for.
  gate().open = false;
  g_remote_module = kInvalidModule;
  g_remote_entries = RemoteEntries{};
}

void bind_remote_library() {
  if (g_remote_module != kInvalidModule) return;
  // Beside the library first, then by name (beside the executable, the system folder).
  char beside[kCompanionPathSize];
  sys_module_t module = kInvalidModule;
  if (CompanionLibraryPath("tramelo.dll", beside, sizeof beside)) module = sys_LoadLibrary(beside);
  if (module == kInvalidModule) module = sys_LoadLibrary("tramelo.dll");
  if (module == kInvalidModule) return;
  g_remote_module = module;
  RemoteEntries e;
  Lookup(e.proxy_regist_fun, "proxy_regist_fun");
  Lookup(e.tramelo_call, "tramelo_call");
  Lookup(e.free_tramelo, "free_tramelo");
  Lookup(e.get_tramelo, "get_tramelo");
  Lookup(e.tramelo_is_connected, "tramelo_is_connected");
  Lookup(e.tramelo_push_param, "tramelo_push_param");
  Lookup(e.tramelo_pop_param, "tramelo_pop_param");
  Lookup(e.tramelo_push_string, "tramelo_push_string");
  Lookup(e.tramelo_pop_string, "tramelo_pop_string");
  // Procedures of an earlier start may still run on the library's threads (see below).
  ExclusiveGuard hold(gate().lock);
  g_remote_entries = e;
}

void register_remote_procedures() {
  {
    ExclusiveGuard hold(gate().lock);
    gate().open = true;
  }
  for (const Registration& registration : kProcedures) {
    auto regist = g_remote_entries.proxy_regist_fun;
    if (regist == nullptr) break;
    regist(registration.name, registration.procedure);
  }
}

void close_remote_procedures() noexcept {
  ExclusiveGuard hold(gate().lock);
  gate().open = false;
}

void unbind_remote_library() noexcept {
  const bool bound = g_remote_module != kInvalidModule;
  const void* registrar = reinterpret_cast<const void*>(g_remote_entries.proxy_regist_fun);
  // Freeing the library stops its threads; a procedure still answering on one of them holds the
  // gate, so the entries are changed only once it is done.
  if (bound) sys_FreeLibrary(g_remote_module);
  // A library that did not unload (another reference holds it, or it stays once it serves) may
  // still call the procedures: they answer as uninitialised through its entries, and this
  // library, which holds them, must stay loaded as long as it does.
  const bool serving_on = bound && CodeStillLoaded(registrar);
  if (serving_on) KeepThisLibraryLoaded();
  ExclusiveGuard hold(gate().lock);
  g_remote_module = kInvalidModule;
  if (!serving_on) g_remote_entries = RemoteEntries{};
}
