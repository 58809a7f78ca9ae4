// The remote-call library as host and call meet it: loaded at run time as the configuration
// library loads it, its client entries, and the endpoint's name for messages.
#ifndef CFG_TOOLS_CFGTOOL_REMOTE_LIBRARY_H_
#define CFG_TOOLS_CFGTOOL_REMOTE_LIBRARY_H_

#include <string>

#include "tramelo.h"
#include "varnak.h"

namespace cfgtool {

// The remote-call library; a second load of a loaded library takes one more reference to the
// same one.
class Library {
 public:
  Library() : module_(sys_LoadLibrary("tramelo.dll")) {}
  ~Library() {
    if (module_ != kInvalidModule) sys_FreeLibrary(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return module_ != kInvalidModule; }
  template <typename Entry>
  Entry Find(const char* name) const {
    return reinterpret_cast<Entry>(sys_GetProcAddress(module_, name));
  }

 private:
  sys_module_t module_;
};

// The client entries. tramelo_open, which tells why it cannot connect, is newer than the others
// and may be absent: get_tramelo connects then.
struct ClientEntries {
  using Open = int (*)(const char*, void**);
  using Get = void* (*)(const char*);
  using Call = int (*)(void*, const char*, const TrameloArg*, int, TrameloReply**);
  using FreeReply = void (*)(TrameloReply*);
  using Free = int (*)(void*);

  explicit ClientEntries(const Library& library);
  bool usable() const { return (open || get) && call && free_reply && free; }
  // 0 and the connection in *client, or a TRAMELO_E* code.
  int Connect(const char* endpoint, void** client) const;

  Open open;
  Get get;
  Call call;
  FreeReply free_reply;
  Free free;
};

// The endpoint that setting names (nullptr: TRAMELO_ENDPOINT, else data/tramelo.sock under the
// current folder, as the remote-call library takes it), without "ipc://": for messages.
std::string EndpointName(const char* setting);

}  // namespace cfgtool

#endif  // CFG_TOOLS_CFGTOOL_REMOTE_LIBRARY_H_
