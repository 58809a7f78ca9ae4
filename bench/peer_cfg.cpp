// cfg: documents through the handle functions, the standing work configuration through the
// exported functions.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cfg.h"
#include "manage/iconfig.h"
#include "peers.h"
#include "platform/log_bridge.h"

namespace bench {

namespace {

// Owns one handle from construction to destruction. Copying is deleted because two copies would
// release the same handle twice.
class CfgDoc {
 public:
  CfgDoc() { create_iconfig(&h_); }
  CfgDoc(const CfgDoc&) = delete;
  CfgDoc& operator=(const CfgDoc&) = delete;
  ~CfgDoc() { release_iconfig(h_); }

  void Parse(const std::string& text) { IConfig_Parse(h_, text.c_str()); }
  void Load(const char* path) { IConfig_Load(h_, path); }
  // The value lands in the caller's buffer, so the pointer returned does not depend on the
  // document afterwards. Any code but CFG_OK counts as absent.
  const char* GetString(const char* section, const char* key, char* buffer) {
    return IConfig_GetString(h_, section, key, buffer) == CFG_OK ? buffer : nullptr;
  }
  long GetInt(const char* section, const char* key) { return IConfig_GetInt(h_, section, key); }
  void Set(const char* section, const char* key, const char* value) {
    IConfig_SetString(h_, section, key, value);
  }
  // IConfig_GetList only counts; the sorted records come from the document's own GetList.
  size_t ListSorted() {
    // The first call, given no room, yields the count; the second fills records_, which is sized
    // to match. The vector is kept between calls, so a repeated listing of the same document does
    // not allocate.
    int count = h_->GetList(nullptr, 0);
    records_.resize(static_cast<size_t>(count));
    return static_cast<size_t>(h_->GetList(records_.data(), count));
  }
  bool Save(const char* path) { return IConfig_Save(h_, path) == CFG_OK; }
  size_t Count() { return static_cast<size_t>(IConfig_GetList(h_, nullptr)); }

 private:
  IConfig* h_ = nullptr;
  std::vector<CfgListRecord> records_;
};

// ---- The log library ----

// What the log variants bind: nothing, the library that drops every message, or the stand-in
// log library at its default level.
enum class Log { kNone, kDrop, kWendle };

std::mutex g_log_lock;
std::string g_drop_library = "not bound yet";
Log g_bound = Log::kNone;

// Asks the dynamic linker which shared object holds the bound trace function. Empty when nothing
// is bound or the address cannot be resolved.
std::string BoundFile() {
  Dl_info info;
  if (g_traces == nullptr || dladdr(reinterpret_cast<void*>(g_traces), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  return info.dli_fname;
}

// Goes by the folder, not the file name: "/x/droplog/libwendle.so" matches, "/x/libwendle.so" does
// not.
bool IsDropLibrary(const std::string& file) { return file.find("/droplog/") != std::string::npos; }

// The stand-in beside the executable, at its default level, with a file it would write to.
// Both libraries are called "libwendle.so", so a lookup by name finds only the one loaded
// first: this one is opened by its path and its entry put in place directly.
bool BindWendle() {
  static void* module = [] {
    unsetenv("WENDLE_LEVEL");
    setenv("WENDLE_LOG_FILE", (ScratchFolder() + "/wendle.log").c_str(), 1);
    return dlopen((ExecutableFolder() + "/libwendle.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  }();
  unbind_log_library();
  if (module == nullptr) return false;
  g_traces = reinterpret_cast<TracesEntry>(dlsym(module, "traces"));
  return g_traces != nullptr;
}

// kDrop: bind "wendle.dll" as the library does and make sure it is the one that drops every
// message (found on LD_LIBRARY_PATH; else loaded from bin/droplog first, so that the library's
// lookup by name finds it). kNone leaves the bridge unbound. False when the library asked for
// is not bound.
bool UseLog(Log log) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  if (log == Log::kWendle) {
    if (g_bound != Log::kWendle) g_bound = BindWendle() ? Log::kWendle : Log::kNone;
    return g_bound == Log::kWendle;
  }
  if (log == Log::kNone) {
    unbind_log_library();
    g_bound = Log::kNone;
    return true;
  }
  if (g_bound == Log::kDrop && IsDropLibrary(BoundFile())) return true;
  unbind_log_library();
  bind_log_library();
  if (!IsDropLibrary(BoundFile())) {
    unbind_log_library();
    std::string file = ExecutableFolder() + "/droplog/libwendle.so";
    static void* preloaded = dlopen(file.c_str(), RTLD_NOW);
    (void)preloaded;
    bind_log_library();
  }
  std::string bound = BoundFile();
  g_drop_library = bound.empty() ? "none found" : bound;
  g_bound = IsDropLibrary(bound) ? Log::kDrop : Log::kNone;
  // Kept loaded, so that it stays the one a lookup by name finds once the stand-in is loaded too.
  static void* kept =
      g_bound == Log::kDrop ? dlopen(bound.c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
  (void)kept;
  return g_bound == Log::kDrop;
}

template <Body kRun, Log kLog>
void WithLog(benchmark::State& state, const Workload& w) {
  if (!UseLog(kLog)) {
    state.SkipWithError(kLog == Log::kDrop
                            ? "the dropping log library (bin/droplog/libwendle.so) is missing"
                            : "the log library bin/libwendle.so is missing");
    return;
  }
  kRun(state, w);
}

template <Place kPlace>
void RunSaveCfg(benchmark::State& state, const Workload& w) {
  RunSaveWith<CfgDoc, false>(state, w, "cfg", kPlace);
}

constexpr int kCrowd = 20000;

// A folder that holds kCrowd other files (made once): a save's cost must follow its document,
// not the folder.
bool Crowded(const std::string& folder) {
  std::string last = folder + "/other" + std::to_string(kCrowd - 1);
  if (access(last.c_str(), F_OK) == 0) return true;
  for (int i = 0; i < kCrowd; ++i) {
    if (!WriteWholeFile(folder + "/other" + std::to_string(i), "x")) return false;
  }
  return true;
}

// The document's own file: loaded from it, so that its save takes the file's lock and checks
// its stamp, which no other process changes here.
template <Place kPlace, bool kCrowded>
void RunSaveOwnCfg(benchmark::State& state, const Workload& w) {
  std::string folder = PlaceFolder(kPlace, kCrowded ? "crowded" : "own");
  if (folder.empty()) {
    state.SkipWithError("no folder to save in (a tmpfs folder is given with --tmpfs=FOLDER)");
    return;
  }
  std::string path = folder + "/cfg_" + w.tag + ".ini";
  CfgDoc doc;
  if ((kCrowded && !Crowded(folder)) || !WriteWholeFile(path, w.text)) {
    state.SkipWithError(("cannot write " + path).c_str());
    return;
  }
  doc.Load(path.c_str());
  if (!CheckCount(state, doc.Count(), w)) return;
  const Change& target = w.changes_a[0];
  auto change_and_save = [&] {
    char value[32];
    snprintf(value, sizeof value, "saved-%zu", w.next_change++);
    doc.Set(target.section, target.key, value);
    return doc.Save(nullptr);
  };
  if (!change_and_save() || ReadWholeFile(path).empty()) {
    state.SkipWithError(("cannot save " + path).c_str());
    return;
  }
  for (auto _ : state) {
    if (!change_and_save()) {
      state.SkipWithError(("cannot save " + path).c_str());
      break;
    }
  }
  CountWholeDocuments(state, w);
}

// ---- The standing work configuration ----

std::mutex g_standing_lock;
bool g_standing_inited = false;
// The workload now loaded, guarded by g_standing_lock. It is set only after a load succeeds, so a
// failed one is tried again on the next call.
std::string g_standing_tag;

// Starts the library in a folder of its own and makes the workload's file (a copy) the work
// configuration.
bool Standing(const Workload& w) {
  std::lock_guard<std::mutex> hold(g_standing_lock);
  std::string folder = ScratchFolder() + "/standing";
  if (!g_standing_inited) {
    if (!MakeFolders(folder)) return false;
    char here[4096];
    // The working directory belongs to the whole process, so it is saved, changed just for
    // cfg_init and put back; a relative path used later would otherwise resolve inside the
    // standing folder.
    if (getcwd(here, sizeof here) == nullptr || chdir(folder.c_str()) != 0) return false;
    cfg_init();
    if (chdir(here) != 0) return false;
    g_standing_inited = true;
  }
  // Loads only when the workload changes: going from 10k to 100k writes and loads
  // standing/100k.cfg, while a second benchmark on 100k keeps the loaded configuration, including
  // values changed by RunExportModifyCfg.
  if (g_standing_tag != w.tag) {
    std::string path = folder + "/" + w.tag + ".cfg";
    if (!WriteWholeFile(path, w.text) || cfg_load(path.c_str()) != CFG_OK) return false;
    g_standing_tag = w.tag;
  }
  return true;
}

bool StandingReady(benchmark::State& state, const Workload& w, const std::vector<Query>& keys) {
  UseLog(Log::kNone);
  if (!Standing(w)) {
    state.SkipWithError("cannot start the library on the workload");
    return false;
  }
  for (size_t i = 0; i < 4096 && i < keys.size(); ++i) {
    if (get_cfg(keys[i].section, keys[i].key) == nullptr) {
      state.SkipWithError("the work configuration lacks a key");
      return false;
    }
  }
  return true;
}

void RunExportGetCfg(benchmark::State& state, const Workload& w) {
  if (!StandingReady(state, w, w.any_keys)) return;
  // Masking replaces a division in the timed loop and needs a power-of-two list length: with 4096
  // queries the mask is 4095, and i = 4097 wraps to 1.
  const size_t mask = w.any_keys.size() - 1;
  size_t i = 0;
  for (auto _ : state) {
    const Query& q = w.any_keys[i++ & mask];
    const char* value = get_cfg(q.section, q.key);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void RunExportGetCfgs(benchmark::State& state, const Workload& w) {
  if (!StandingReady(state, w, w.any_keys)) return;
  const size_t mask = w.any_keys.size() - 1;
  // Spreads the threads over the list: thread 0 starts at 0, thread 2 at 15838 before masking. Run
  // with one thread, it starts at 0 like the other lookups.
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  char value[256];
  for (auto _ : state) {
    const Query& q = w.any_keys[i++ & mask];
    int code = get_cfgs(q.section, q.key, value);
    benchmark::DoNotOptimize(code);
    // The buffer is kept observable too, so the copy into it counts as used.
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void RunExportGetCfgInt(benchmark::State& state, const Workload& w) {
  if (!StandingReady(state, w, w.int_keys)) return;
  const size_t mask = w.int_keys.size() - 1;
  size_t i = 0;
  for (auto _ : state) {
    const Query& q = w.int_keys[i++ & mask];
    int value = get_cfg_int(q.section, q.key);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void RunExportModifyCfg(benchmark::State& state, const Workload& w) {
  if (!StandingReady(state, w, w.any_keys)) return;
  for (auto _ : state) {
    // NextChange carries on from earlier runs, so repeats do not write back the value already
    // there.
    const Change& c = NextChange(w);
    int code = modify_cfg(c.section, c.key, c.value);
    benchmark::DoNotOptimize(code);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void RunExportGetCfgList(benchmark::State& state, const Workload& w) {
  if (!StandingReady(state, w, w.any_keys)) return;
  // Allocated once outside the loop with room for every entry, so only the filling is timed.
  std::vector<CfgListRecord> records(w.entries.size());
  int capacity = static_cast<int>(records.size());
  if (!CheckCount(state, static_cast<size_t>(get_cfg_list(records.data(), capacity)), w)) return;
  for (auto _ : state) {
    int count = get_cfg_list(records.data(), capacity);
    benchmark::DoNotOptimize(count);
  }
  // Items are entries, not calls: 100 iterations over 1000 entries report 100000.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.entries.size()));
}

}  // namespace

const Peer& CfgPeer() {
  static const Peer peer = [] {
    Peer p{"cfg", false};
    p.parse = WithLog<RunParse<CfgDoc>, Log::kNone>;
    p.parse_fresh = WithLog<RunParseFresh<CfgDoc>, Log::kNone>;
    p.load = WithLog<RunLoad<CfgDoc>, Log::kNone>;
    p.get_string = WithLog<RunGetString<CfgDoc>, Log::kNone>;
    p.get_int = WithLog<RunGetInt<CfgDoc>, Log::kNone>;
    p.set = WithLog<RunSet<CfgDoc>, Log::kNone>;
    p.list_sorted = WithLog<RunListSorted<CfgDoc>, Log::kNone>;
    // Its save is crash-safe already: a new file, flushed, renamed over the old one.
    p.save = WithLog<RunSaveCfg<Place::kScratch>, Log::kNone>;
    p.save_durable = WithLog<RunSaveCfg<Place::kScratch>, Log::kNone>;
    p.save_own = WithLog<RunSaveOwnCfg<Place::kScratch, false>, Log::kNone>;
    p.save_tmpfs = WithLog<RunSaveCfg<Place::kTmpfs>, Log::kNone>;
    p.save_own_tmpfs = WithLog<RunSaveOwnCfg<Place::kTmpfs, false>, Log::kNone>;
    p.save_own_crowded = WithLog<RunSaveOwnCfg<Place::kScratch, true>, Log::kNone>;
    p.save_own_crowded_tmpfs = WithLog<RunSaveOwnCfg<Place::kTmpfs, true>, Log::kNone>;
    p.threads_get_string = WithLog<RunGetString<CfgDoc>, Log::kNone>;
    p.threads_beside_writer = WithLog<RunGetStringBesideWriter<CfgDoc>, Log::kNone>;
    p.memory_load = MemoryLoad<CfgDoc>;
    return p;
  }();
  return peer;
}

const Peer& CfgLogDropPeer() {
  static const Peer peer = [] {
    Peer p{"cfg_logdrop", false};
    p.parse = WithLog<RunParse<CfgDoc>, Log::kDrop>;
    p.parse_fresh = WithLog<RunParseFresh<CfgDoc>, Log::kDrop>;
    p.load = WithLog<RunLoad<CfgDoc>, Log::kDrop>;
    p.set = WithLog<RunSet<CfgDoc>, Log::kDrop>;
    p.save = WithLog<RunSaveCfg<Place::kScratch>, Log::kDrop>;
    return p;
  }();
  return peer;
}

const Peer& CfgLogWendlePeer() {
  static const Peer peer = [] {
    Peer p{"cfg_logwendle", false};
    p.set = WithLog<RunSet<CfgDoc>, Log::kWendle>;
    return p;
  }();
  return peer;
}

// The last field picks the kind of run: false gives one row per size, true gives rows at several
// thread counts. RunExportGetCfgs serves both.
std::vector<CfgOnly> CfgOnlyBenchmarks() {
  return {
      {"export_get_cfg", RunExportGetCfg, false},
      {"export_get_cfgs", RunExportGetCfgs, false},
      {"export_get_cfg_int", RunExportGetCfgInt, false},
      {"export_get_cfg_list", RunExportGetCfgList, false},
      {"export_modify_cfg", RunExportModifyCfg, false},
      {"threads_get_cfgs", RunExportGetCfgs, true},
  };
}

std::string DropLogLibrary() {
  UseLog(Log::kDrop);
  std::string bound;
  {
    std::lock_guard<std::mutex> hold(g_log_lock);
    bound = g_drop_library;
  }
  UseLog(Log::kNone);
  return bound;
}

void ShutdownCfg() {
  std::lock_guard<std::mutex> hold(g_standing_lock);
  // cfg_deinit runs only if Standing started the library, and clearing the flag keeps a second
  // call from repeating it.
  if (g_standing_inited) cfg_deinit();
  g_standing_inited = false;
  unbind_log_library();
}

}  // namespace bench
