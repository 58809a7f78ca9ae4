// A plugin host: loads cfg by path, starts it, uses the documents, a managed file, a handle, a
// reader thread, the log library and the remote procedures, tears it down and unloads it, a
// number of times. Run under a leak checker, each cycle must give back all it took; the probe
// itself checks that cfg and the libraries it loaded are gone after each cycle.
// Usage: cycle_probe <cfg library> <cycles>, in a scratch folder, with the recording log library
// and the scripted remote-call library on the library path. Exits 0 when every cycle went as
// expected; else prints the first cycle and step that did not.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfg.h"

namespace {

using RemoteProcedure = int (*)(void* call);
using Items = std::vector<std::pair<char, std::string>>;

// The entries of cfg this host uses, looked up anew in each cycle.
struct Cfg {
  decltype(&cfg_init) init;
  decltype(&cfg_deinit) deinit;
  decltype(&modify_cfg) modify;
  decltype(&get_cfgs) get;
  decltype(&save_cfg_file) save;
  decltype(&set_log_path) set_log;
  decltype(&get_log_path) log_path;
  decltype(&files_writes) write_file;
  decltype(&create_iconfig) create;
  decltype(&IConfig_Parse) parse;
  decltype(&release_iconfig) release;
};

template <typename Entry>
bool Look(void* library, const char* name, Entry* entry) {
  void* address = dlsym(library, name);
  memcpy(entry, &address, sizeof address);
  return address != nullptr;
}

bool LookUp(void* library, Cfg* cfg) {
  return Look(library, "cfg_init", &cfg->init) && Look(library, "cfg_deinit", &cfg->deinit) &&
         Look(library, "modify_cfg", &cfg->modify) && Look(library, "get_cfgs", &cfg->get) &&
         Look(library, "save_cfg_file", &cfg->save) &&
         Look(library, "set_log_path", &cfg->set_log) &&
         Look(library, "get_log_path", &cfg->log_path) &&
         Look(library, "files_writes", &cfg->write_file) &&
         Look(library, "create_iconfig", &cfg->create) &&
         Look(library, "IConfig_Parse", &cfg->parse) &&
         Look(library, "release_iconfig", &cfg->release);
}

bool Loaded(const char* name) {
  void* library = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) dlclose(library);
  return library != nullptr;
}

// Runs the procedure registered under name on a scripted call; its items, or none.
Items CallRemote(void* remote, const char* name, const std::vector<std::string>& arguments) {
  int (*count)() = nullptr;
  bool (*registration)(int, std::string*, RemoteProcedure*) = nullptr;
  void* (*call_new)(const std::vector<std::string>*, int) = nullptr;
  const Items* (*call_items)(void*) = nullptr;
  void (*call_free)(void*) = nullptr;
  if (!Look(remote, "scripted_registration_count", &count) ||
      !Look(remote, "scripted_registration", &registration) ||
      !Look(remote, "scripted_call_new", &call_new) ||
      !Look(remote, "scripted_call_items", &call_items) ||
      !Look(remote, "scripted_call_free", &call_free)) {
    return {};
  }
  for (int i = 0; i < count(); ++i) {
    std::string registered;
    RemoteProcedure procedure = nullptr;
    if (!registration(i, &registered, &procedure) || registered != name) continue;
    void* call = call_new(&arguments, 0);
    procedure(call);
    Items items = *call_items(call);
    call_free(call);
    return items;
  }
  return {};
}

std::string Code(int code) { return std::string(reinterpret_cast<const char*>(&code), 4); }

// One cycle; the step that failed, or nullptr.
const char* Cycle(const char* path, int round) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  Cfg cfg;
  if (library == nullptr || !LookUp(library, &cfg)) return "load";
  if (cfg.init() != CFG_OK) return "cfg_init";
  const std::string value = "v" + std::to_string(round);
  char got[256] = {};
  if (cfg.modify("cycle", "key", value.c_str()) != CFG_OK) return "modify_cfg";
  if (cfg.get("cycle", "key", got) != CFG_OK || value != got) return "get_cfgs";
  // A reader on a thread of its own, which ends before the teardown.
  int read = CFG_ERR_PARAM;
  std::thread reader([&] {
    char seen[256] = {};
    read = cfg.get("cycle", "key", seen);
  });
  reader.join();
  if (read != CFG_OK) return "get_cfgs on a thread";
  // The default log folder first, which is built once per load.
  if (cfg.log_path()[0] == '\0' || cfg.set_log("data") != CFG_OK) return "log path";
  // Left open: the teardown closes it.
  if (cfg.write_file("cycle.log", "line\n", 0) < 0) return "files_writes";
  IConfig* handle = nullptr;
  if (cfg.create(&handle) != CFG_OK || cfg.parse(handle, "[a]\nb=c\n") != CFG_OK) {
    return "handle";
  }
  cfg.release(handle);

  // The libraries cfg loaded, reached through a reference of the host's own that is given back
  // before the teardown, so they unload with cfg.
  void* remote = dlopen("libtramelo.so", RTLD_NOW | RTLD_NOLOAD);
  if (remote == nullptr) return "remote-call library not loaded";
  Items stored = CallRemote(remote, "modify_cfg", {"cycle", "remote", value});
  Items fetched = CallRemote(remote, "get_cfgs", {"cycle", "remote"});
  Items logs = CallRemote(remote, "get_log_paths", {});
  dlclose(remote);
  if (stored != Items{{'P', Code(CFG_OK)}}) return "remote modify_cfg";
  if (fetched != Items{{'P', Code(CFG_OK)}, {'S', value}}) return "remote get_cfgs";
  if (logs.size() != 2) return "remote get_log_paths";
  void* log = dlopen("libwendle.so", RTLD_NOW | RTLD_NOLOAD);
  if (log == nullptr) return "log library not loaded";
  int (*recorded)() = nullptr;
  bool heard = Look(log, "recorded_count", &recorded) && recorded() > 0;
  dlclose(log);
  if (!heard) return "log library heard nothing";

  if (cfg.save() != CFG_OK) return "save_cfg_file";
  if (cfg.deinit() != CFG_OK) return "cfg_deinit";
  dlclose(library);
  if (Loaded(path)) return "cfg stayed loaded";
  if (Loaded("libtramelo.so")) return "remote-call library stayed loaded";
  if (Loaded("libwendle.so")) return "log library stayed loaded";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int cycles = atoi(argv[2]);
  for (int round = 1; round <= cycles; ++round) {
    const char* failed = Cycle(argv[1], round);
    if (failed != nullptr) {
      printf("cycle %d: %s\n", round, failed);
      return 1;
    }
  }
  printf("%d cycles\n", cycles);
  return 0;
}
