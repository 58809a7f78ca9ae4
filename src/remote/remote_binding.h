// Binding of the remote-call library and registration of the remote procedures.
#ifndef CFG_REMOTE_REMOTE_BINDING_H_
#define CFG_REMOTE_REMOTE_BINDING_H_

#include <type_traits>

#include "platform/document_lock.h"
#include "tramelo.h"
#include "varnak.h"

// A procedure of ours as the remote-call library runs it (its RemoteProcedure, called with the
// library's call context), and noexcept: the library is C, nothing may be thrown into it.
using NoThrowProcedure = int (*)(void* call) noexcept;
static_assert(std::is_convertible<NoThrowProcedure, RemoteProcedure>::value,
              "every procedure of ours is the library's RemoteProcedure");

// The library's entries, in the order they are looked up, with the types of tramelo.h. The
// client-side entries are looked up and kept only.
struct RemoteEntries {
  decltype(&::proxy_regist_fun) proxy_regist_fun;
  decltype(&::tramelo_call) tramelo_call;
  decltype(&::free_tramelo) free_tramelo;
  decltype(&::get_tramelo) get_tramelo;
  decltype(&::tramelo_is_connected) tramelo_is_connected;
  decltype(&::tramelo_push_param) tramelo_push_param;
  decltype(&::tramelo_pop_param) tramelo_pop_param;
  decltype(&::tramelo_push_string) tramelo_push_string;
  decltype(&::tramelo_pop_string) tramelo_pop_string;
};

extern sys_module_t g_remote_module;
extern RemoteEntries g_remote_entries;

// Loads "tramelo.dll" and looks up its entries; does nothing while it is loaded.
void bind_remote_library();
// Lets procedures in and registers them with the loaded library.
void register_remote_procedures();
// Lets no procedure in any more and waits until the running ones are done. Runs first in the
// teardown, before the manager lock is taken, so that nothing a procedure uses is freed under
// it.
void close_remote_procedures() noexcept;
// Frees the library and clears its entries once no procedure uses them. A library that stays
// loaded keeps its entries, and this library stays loaded with it: its threads may still call
// the procedures, which answer as uninitialised. Runs last in the teardown, after the manager
// lock is left.
void unbind_remote_library() noexcept;

// The gate held alone across a fork, so that the child finds it free; a thread that runs a
// procedure (a log library forking from its message) holds it already and takes nothing.
void hold_remote_gate_for_fork() noexcept;
void release_remote_gate_after_fork(bool in_child) noexcept;
// In a forked child: no procedure is served here, and the library, whose threads stayed in the
// parent, is neither called nor freed by this process's teardown.
void forget_remote_library_in_child() noexcept;

// Admission of a procedure: it holds the gate shared for its whole run. While the bridge is open
// the procedure is admitted; while it is closed it answers as for an uninitialised library, and
// the entries it uses are not unbound under it.
class RemotePass {
 public:
  RemotePass() noexcept;
  ~RemotePass();
  RemotePass(const RemotePass&) = delete;
  RemotePass& operator=(const RemotePass&) = delete;
  bool admitted() const { return admitted_; }

 private:
  SharedGuard hold_;  // first: admitted_ is read under it
  bool admitted_;
};

#endif  // CFG_REMOTE_REMOTE_BINDING_H_
