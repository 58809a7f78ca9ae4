// cfg_bench_instr: a lookup's and a set's cost in instructions, for callgrind.
//   valgrind --tool=callgrind --instr-atstart=no cfg_bench_instr OPERATION SIZE CALLS
// Parses the workload of SIZE (100, 10k or 100k) and runs CALLS operations between callgrind's
// start and stop of instrumentation, so that the counts hold the calls alone; tools/bench.sh
// divides them by CALLS. OPERATION: get_string, get_int or set through cfg's handle functions;
// set_logdrop and set_logwendle, the same sets with a log library bound: the one that drops
// every message (droplog/libwendle.so beside the executable) or the stand-in (libwendle.so) at
// its default level; or map_get_string and map_set on a std::unordered_map keyed as inih_map
// keys it, the peer the targets name.
#include <dlfcn.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "cfg.h"
#include "platform/log_bridge.h"
#include "workload.h"

namespace {

int SizeIndex(const char* tag) {
  for (int size = 0; size < bench::kAllSizeCount; ++size) {
    if (strcmp(bench::SizeTag(size), tag) == 0) return size;
  }
  return -1;
}

const std::string& Composite(const char* section, const char* key) {
  thread_local std::string composite;
  composite.assign(section);
  composite.push_back('/');
  composite.append(key);
  return composite;
}

// Puts the entry traces of the library at path in place of the bridge's, as binding would.
bool BindLog(const std::string& path) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  g_traces = module != nullptr ? reinterpret_cast<TracesEntry>(dlsym(module, "traces")) : nullptr;
  if (g_traces == nullptr) fprintf(stderr, "cfg_bench_instr: cannot bind %s\n", path.c_str());
  return g_traces != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || SizeIndex(argv[2]) < 0 || atol(argv[3]) <= 0) {
    fprintf(stderr, "usage: cfg_bench_instr OPERATION SIZE CALLS\n");
    return 2;
  }
  std::string op = argv[1];
  size_t calls = static_cast<size_t>(atol(argv[3]));
  bench::Workload w = bench::Generate(SizeIndex(argv[2]));
  const auto& queries = op == "get_int" ? w.int_keys : w.any_keys;
  size_t mask = queries.size() - 1;
  size_t changes = w.changes_a.size();
  char buffer[256];
  size_t sink = 0;
  size_t next = 0;  // where the operations go on: the counted ones follow the warm ones

  if (op.rfind("map_", 0) == 0) {
    std::unordered_map<std::string, std::string> map;
    for (const bench::Entry& e : w.entries)
      map.emplace(Composite(e.section.c_str(), e.key.c_str()), e.value);
    auto run = [&](size_t n) {
      for (size_t end = next + n; next < end; ++next) {
        size_t i = next;
        if (op == "map_set") {
          const bench::Change& c =
              (i / changes) % 2 != 0 ? w.changes_b[i % changes] : w.changes_a[i % changes];
          auto found = map.find(Composite(c.section, c.key));
          if (found != map.end()) found->second = c.value;
        } else {
          const bench::Query& q = queries[i & mask];
          auto found = map.find(Composite(q.section, q.key));
          sink += found != map.end() ? found->second.size() : 0;
        }
      }
    };
    run(calls);  // warm: the same work once before it is counted
    CALLGRIND_START_INSTRUMENTATION;
    run(calls);
    CALLGRIND_STOP_INSTRUMENTATION;
  } else {
    IConfig* h = nullptr;
    if (create_iconfig(&h) != CFG_OK || IConfig_Parse(h, w.text.c_str()) != CFG_OK) return 1;
    bool get = op == "get_string";
    bool get_int = op == "get_int";
    if (!get && !get_int && op != "set" && op != "set_logdrop" && op != "set_logwendle") {
      fprintf(stderr, "cfg_bench_instr: unknown operation %s\n", op.c_str());
      return 2;
    }
    if (op == "set_logdrop" && !BindLog(bench::ExecutableFolder() + "/droplog/libwendle.so")) {
      return 1;
    }
    if (op == "set_logwendle") {
      unsetenv("WENDLE_LEVEL");
      unsetenv("WENDLE_LOG_FILE");
      if (!BindLog(bench::ExecutableFolder() + "/libwendle.so")) return 1;
    }
    auto run = [&](size_t n) {
      for (size_t end = next + n; next < end; ++next) {
        size_t i = next;
        if (get) {
          const bench::Query& q = queries[i & mask];
          sink += IConfig_GetString(h, q.section, q.key, buffer) == CFG_OK ? 1u : 0u;
        } else if (get_int) {
          const bench::Query& q = queries[i & mask];
          sink += static_cast<size_t>(IConfig_GetInt(h, q.section, q.key));
        } else {
          const bench::Change& c =
              (i / changes) % 2 != 0 ? w.changes_b[i % changes] : w.changes_a[i % changes];
          sink += IConfig_SetString(h, c.section, c.key, c.value) == CFG_OK ? 1u : 0u;
        }
      }
    };
    run(calls);
    CALLGRIND_START_INSTRUMENTATION;
    run(calls);
    CALLGRIND_STOP_INSTRUMENTATION;
    release_iconfig(h);
  }
  printf("%s %s %zu %zu\n", op.c_str(), argv[2], calls, sink);
  return 0;
}
