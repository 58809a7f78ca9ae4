// A host that is also a client of the remote-call library, so that the library stays loaded
// after cfg's teardown: loads cfg by path from its current folder, serves, calls itself, tears
// cfg down and unloads it, then calls again. The host's threads must answer that call as a
// library not initialised does, never run unloaded code.
// Usage: unload_probe <cfg library>, with TRAMELO_ENDPOINT set. Prints "before SET GET" (the
// codes of modify_cfg and get_cfgs) and "after OLD NEW" (of get_cfgs on the old connection and
// a new one); a code below -100000 is a failed call.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>

#include "tramelo.h"

namespace {

using Lifecycle = int (*)();

#if defined(_WIN32)
void* Load(const char* path) {
  return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
void* Entry(void* library, const char* name) {
  FARPROC entry = GetProcAddress(static_cast<HMODULE>(library), name);
  void* address = nullptr;
  memcpy(&address, &entry, sizeof address);
  return address;
}
void Unload(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
void* Load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Entry(void* library, const char* name) { return dlsym(library, name); }
void Unload(void* library) { dlclose(library); }
#endif

Lifecycle LifecycleEntry(void* library, const char* name) {
  void* address = Entry(library, name);
  Lifecycle call = nullptr;
  memcpy(&call, &address, sizeof call);
  return call;
}

// The code procedure answers with (its first item), or the call's failure below -100000.
int Code(void* client, const char* procedure, const TrameloArg* args, int argc) {
  TrameloReply* reply = nullptr;
  int rv = tramelo_call(client, procedure, args, argc, &reply);
  if (rv != TRAMELO_OK) return -100000 + rv;
  int code = -200000;
  if (reply->count > 0 && reply->items[0].size == 4) memcpy(&code, reply->items[0].data, 4);
  tramelo_free_reply(reply);
  return code;
}

const TrameloArg kSetting[] = {
    {TRAMELO_STRING, "s", -1}, {TRAMELO_STRING, "k", -1}, {TRAMELO_STRING, "v", -1}};

int GetCfgs(void* client) { return Code(client, "get_cfgs", kSetting, 2); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = Load(argv[1]);
  if (library == nullptr) return 3;
  Lifecycle init = LifecycleEntry(library, "cfg_init");
  Lifecycle deinit = LifecycleEntry(library, "cfg_deinit");
  if (init == nullptr || deinit == nullptr || init() != 0) return 4;
  void* client = get_tramelo(nullptr);
  if (client == nullptr) return 5;
  int stored = Code(client, "modify_cfg", kSetting, 3);
  printf("before %d %d\n", stored, GetCfgs(client));
  fflush(stdout);
  if (deinit() != 0) return 6;
  Unload(library);
  // A fresh connection as well as the one served before the teardown.
  void* late = get_tramelo(nullptr);
  printf("after %d %d\n", GetCfgs(client), late == nullptr ? -300000 : GetCfgs(late));
  if (late != nullptr) free_tramelo(late);
  free_tramelo(client);
  return 0;
}
