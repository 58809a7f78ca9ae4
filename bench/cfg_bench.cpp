// cfg_bench: the same operations on cfg and on the peer readers, per file size.
//
// Benchmarks are named OPERATION/IMPLEMENTATION/SIZE (for example parse/cfg/100k) so that
// bench/report.py can pair cfg with each peer. Options of its own, before Google Benchmark's:
//   --scratch=FOLDER   where the generated files go (default: bench_data beside the executable)
//   --tmpfs=FOLDER     where the *_tmpfs rows save (default: a new folder in /dev/shm, removed
//                      at the end)
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "peers.h"

namespace bench {

namespace {

struct Operation {
  const char* name;
  Body Peer::*body;
  bool large;      // whole-document work, reported in microseconds
  bool real_time;  // waits for the disk: iterations are sized on wall time
};

constexpr Operation kOperations[] = {
    {"parse", &Peer::parse, true, false},
    {"parse_fresh", &Peer::parse_fresh, true, false},
    {"load", &Peer::load, true, false},
    {"get_string", &Peer::get_string, false, false},
    {"get_int", &Peer::get_int, false, false},
    {"set", &Peer::set, false, false},
    {"list_sorted", &Peer::list_sorted, true, false},
    {"save", &Peer::save, true, true},
    {"save_durable", &Peer::save_durable, true, true},
    {"save_own", &Peer::save_own, true, true},
    {"save_floor", &Peer::save_floor, true, true},
    {"save_tmpfs", &Peer::save_tmpfs, true, true},
    {"save_own_tmpfs", &Peer::save_own_tmpfs, true, true},
    {"save_floor_tmpfs", &Peer::save_floor_tmpfs, true, true},
    {"save_own_crowded", &Peer::save_own_crowded, true, true},
    {"save_own_crowded_tmpfs", &Peer::save_own_crowded_tmpfs, true, true},
};

constexpr int kThreadCounts[] = {1, 2, 4, 8};
// Thread scaling on the small documents, where lookups wait on nothing but each other, and on
// the 100k file.
constexpr int kThreadSizes[] = {0, kSize1k, 2};

benchmark::internal::Benchmark* Register(const std::string& name, Body body, const Workload& w) {
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [body, &w](benchmark::State& state) { body(state, w); });
}

void RegisterAll() {
  std::vector<const Peer*> peers = AllPeers();
  for (const Operation& op : kOperations) {
    for (int size = 0; size < kSizeCount; ++size) {
      const Workload& w = GetWorkload(size);
      for (const Peer* peer : peers) {
        Body body = peer->*op.body;
        if (body == nullptr) continue;
        auto* b = Register(std::string(op.name) + "/" + peer->name + "/" + w.tag, body, w);
        b->Unit(op.large ? benchmark::kMicrosecond : benchmark::kNanosecond);
        if (op.real_time) b->UseRealTime();
      }
    }
  }
  std::vector<CfgOnly> cfg_only = CfgOnlyBenchmarks();
  for (const CfgOnly& only : cfg_only) {
    if (only.threads) continue;
    for (int size = 0; size < kSizeCount; ++size) {
      const Workload& w = GetWorkload(size);
      auto* b = Register(std::string(only.op) + "/cfg/" + w.tag, only.body, w);
      bool large = strstr(only.op, "list") != nullptr;
      b->Unit(large ? benchmark::kMicrosecond : benchmark::kNanosecond);
    }
  }
  auto threads = [&](benchmark::internal::Benchmark* b) {
    for (int count : kThreadCounts) b->Threads(count);
    b->UseRealTime()->Unit(benchmark::kNanosecond);
  };
  for (int size : kThreadSizes) {
    const Workload& w = GetWorkload(size);
    for (const Peer* peer : peers) {
      if (peer->threads_get_string != nullptr) {
        threads(Register(std::string("threads_get_string/") + peer->name + "/" + w.tag,
                         peer->threads_get_string, w));
      }
      if (peer->threads_beside_writer != nullptr && size != 2) {
        threads(Register(std::string("threads_beside_writer/") + peer->name + "/" + w.tag,
                         peer->threads_beside_writer, w));
      }
      // The machine's own scaling, with the fastest peer's lookups.
      if (peer->threads_unshared != nullptr && size != 2 && strcmp(peer->name, "inih_map") == 0) {
        threads(Register(std::string("threads_unshared/") + peer->name + "/" + w.tag,
                         peer->threads_unshared, w));
      }
    }
    for (const CfgOnly& only : cfg_only) {
      if (only.threads) threads(Register(std::string(only.op) + "/cfg/" + w.tag, only.body, w));
    }
  }
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
  std::string scratch = bench::ExecutableFolder() + "/bench_data";
  std::string tmpfs;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--scratch=", 10) == 0) {
      scratch = argv[i] + 10;
    } else if (strncmp(argv[i], "--tmpfs=", 8) == 0) {
      tmpfs = argv[i] + 8;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  try {
    bench::PrepareWorkloads(scratch);
  } catch (const std::exception& e) {
    fprintf(stderr, "cfg_bench: %s\n", e.what());
    return 1;
  }
  std::string made_tmpfs;
  if (tmpfs.empty()) {
    char name[] = "/dev/shm/cfg_bench.XXXXXX";
    if (mkdtemp(name) != nullptr) made_tmpfs = tmpfs = name;
  }
  bench::SetTmpfsFolder(tmpfs);
  benchmark::AddCustomContext("scratch", scratch);
  benchmark::AddCustomContext("tmpfs", tmpfs.empty() ? "none" : tmpfs);
  benchmark::AddCustomContext("drop_log_library", bench::DropLogLibrary());
  std::string peers;
  for (const bench::Peer* peer : bench::AllPeers())
    peers += std::string(peers.empty() ? "" : ",") + peer->name;
  benchmark::AddCustomContext("implementations", peers);
  bench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::ShutdownCfg();
  if (!made_tmpfs.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(made_tmpfs, ignored);
  }
  return 0;
}
