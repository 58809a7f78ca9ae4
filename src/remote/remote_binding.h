// Binding of the remote-call library and registration of the remote procedures.
#ifndef CFG_REMOTE_REMOTE_BINDING_H_
#define CFG_REMOTE_REMOTE_BINDING_H_

#include "platform/document_lock.h"
#include "platform/varnak.h"

// A procedure that the remote-call library runs for a caller; call is the library's call
// context, handed back to every entry used for that call. The library is C: nothing may be
// thrown into it.
using RemoteProcedure = int (*)(void* call) noexcept;

// The library's own shape of a procedure is C's, without noexcept: it is called through exactly
// that type. Every RemoteProcedure converts to it.
using CProcedure = int (*)(void* call);
using ProxyRegistFun = int (*)(const char* name, CProcedure procedure);
using TrameloPushParam = int (*)(void* call, const void* v1, int s1, const void* v2, int s2,
                                 const void* v3, int s3, const void* v4, int s4, const void* v5,
                                 int s5, const void* v6, int s6);
using TrameloPopParam = int (*)(void* call, void* b1, int c1, void* b2, int c2, void* b3, int c3,
                                void* b4, int c4, void* b5, int c5, void* b6, int c6);
using TrameloPushString = int (*)(void* call, const char* s1, const char* s2, const char* s3,
                                  const char* s4, const char* s5, const char* s6);
using TrameloPopString = int (*)(void* call, char* s1, char* s2, char* s3, char* s4, char* s5,
                                 char* s6);

// The library's entries, in the order they are looked up. The client-side entries are kept
// only; their shapes are the library's own.
struct RemoteEntries {
  ProxyRegistFun proxy_regist_fun;
  void* tramelo_call;
  void* free_tramelo;
  void* get_tramelo;
  void* tramelo_is_connected;
  TrameloPushParam tramelo_push_param;
  TrameloPopParam tramelo_pop_param;
  TrameloPushString tramelo_push_string;
  TrameloPopString tramelo_pop_string;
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
