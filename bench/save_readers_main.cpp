// cfg_bench_save_readers: how long readers wait while another thread saves. The work
// configuration of 10k and of 200k keys is read by 1 to 3 threads calling get_cfgs on random
// existing keys, each call timed with a steady clock; beside them one thread changes one key
// (modify_cfg) and calls save_cfg_file back to back. The same readers without the saver are the
// baseline. Prints a Markdown table: per case the calls' p50, p99.9 and max and the saves per
// second.
//
// Only the exported functions are used: cfg_init in a folder whose data/work.cfg was written
// beforehand, so the program measures any version of the library.
//   cfg_bench_save_readers --scratch=FOLDER [--seconds=S]
// FOLDER is where the files go (the disk or the file system under test); S is each case's
// measured time (default 2).
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "workload.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxReaders = 3;

// Latencies in nanoseconds, in buckets 1/64 of a power of two wide (exact below 128 ns): a
// reader's hot loop only counts, and quantiles are within 1.6 %.
class Histogram {
 public:
  void Add(uint64_t ns) {
    ++counts_[Index(ns)];
    ++total_;
    max_ = std::max(max_, ns);
  }
  void Merge(const Histogram& other) {
    for (size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
  }
  uint64_t total() const { return total_; }
  uint64_t max() const { return max_; }
  // The least bucket bound that at least fraction of the calls stay within.
  uint64_t Quantile(double fraction) const {
    auto wanted = static_cast<uint64_t>(fraction * static_cast<double>(total_) + 0.5);
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= wanted && seen > 0) return std::min(UpperBound(i), max_);
    }
    return max_;
  }

 private:
  static constexpr unsigned kSubBits = 6;
  static constexpr uint64_t kExact = uint64_t{2} << kSubBits;  // 128
  static constexpr size_t kBuckets = kExact + (64 - kSubBits) * (kExact / 2);

  static size_t Index(uint64_t ns) {
    if (ns < kExact) return static_cast<size_t>(ns);
    unsigned top = 63u - static_cast<unsigned>(__builtin_clzll(ns));
    unsigned shift = top - kSubBits;
    uint64_t mantissa = ns >> shift;  // 64 to 127
    return static_cast<size_t>(kExact + (shift - 1) * (kExact / 2) + (mantissa - kExact / 2));
  }
  static uint64_t UpperBound(size_t index) {
    if (index < kExact) return index;
    size_t k = index - kExact;
    unsigned shift = static_cast<unsigned>(k / (kExact / 2)) + 1;
    uint64_t mantissa = kExact / 2 + k % (kExact / 2);
    return ((mantissa + 1) << shift) - 1;
  }

  uint64_t counts_[kBuckets] = {};
  uint64_t total_ = 0;
  uint64_t max_ = 0;
};

struct Result {
  Histogram calls;
  uint64_t failures = 0;
  uint64_t saves = 0;
  double seconds = 0;
};

// One case: readers threads for seconds, with or without the saver.
Result Run(const bench::Workload& w, int readers, bool saver, double seconds) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<Histogram> histograms(static_cast<size_t>(readers));
  std::vector<uint64_t> failures(static_cast<size_t>(readers), 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      Histogram& histogram = histograms[static_cast<size_t>(r)];
      uint64_t failed = 0;
      size_t next = static_cast<size_t>(r) * (bench::kQueryCount / kMaxReaders);
      char value[256];
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        const bench::Query& q = w.any_keys[next++ & (bench::kQueryCount - 1)];
        Clock::time_point start = Clock::now();
        int rv = get_cfgs(q.section, q.key, value);
        Clock::time_point end = Clock::now();
        histogram.Add(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
        if (rv != CFG_OK) ++failed;
      }
      failures[static_cast<size_t>(r)] = failed;
    });
  }
  std::atomic<uint64_t> saves{0};
  if (saver) {
    threads.emplace_back([&] {
      const bench::Entry& changed = w.entries.front();
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        modify_cfg(changed.section.c_str(), changed.key.c_str(),
                   n % 2 == 0 ? "saved-a" : "saved-b");
        save_cfg_file();
        saves.store(n + 1, std::memory_order_relaxed);
      }
    });
  }
  Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  // Saves are counted up to the stop; the one in flight is not.
  uint64_t saved = saves.load();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::thread& t : threads) t.join();
  Result result;
  for (int r = 0; r < readers; ++r) {
    result.calls.Merge(histograms[static_cast<size_t>(r)]);
    result.failures += failures[static_cast<size_t>(r)];
  }
  result.saves = saved;
  result.seconds = elapsed;
  return result;
}

std::string FileSystem(const std::string& folder) {
  struct statfs info;
  if (statfs(folder.c_str(), &info) != 0) return "unknown";
  constexpr long kTmpfs = 0x01021994;
  if (static_cast<long>(info.f_type) == kTmpfs) return "tmpfs";
  char text[32];
  snprintf(text, sizeof text, "disk (type 0x%lx)", static_cast<unsigned long>(info.f_type));
  return text;
}

double Microseconds(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  std::string scratch;
  double seconds = 2.0;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--scratch=", 10) == 0) {
      scratch = argv[i] + 10;
    } else if (strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = atof(argv[i] + 10);
    } else {
      fprintf(stderr, "usage: %s --scratch=FOLDER [--seconds=S]\n", argv[0]);
      return 2;
    }
  }
  if (scratch.empty() || seconds <= 0 || !bench::MakeFolders(scratch)) {
    fprintf(stderr, "cfg_bench_save_readers: no usable --scratch folder\n");
    return 2;
  }
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) return 1;

  printf("Readers while another thread saves: %s, %s, %u processors, %.1f s a case\n\n",
         scratch.c_str(), FileSystem(scratch).c_str(), std::thread::hardware_concurrency(),
         seconds);
  printf("| keys | readers | saver | calls | p50 us | p99.9 us | max us | saves/s |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  fflush(stdout);
  struct Size {
    const char* tag;
    int sections;
  };
  constexpr Size kSizes[] = {{"10k", 100}, {"200k", 2000}};
  int status = 0;
  for (const Size& size : kSizes) {
    bench::Workload w = bench::GenerateShape(size.tag, size.sections, 100, 0x5a7e5a7eULL);
    std::string folder = scratch + "/" + size.tag;
    // Written anew each time: the saves of an earlier run changed it.
    if (!bench::MakeFolders(folder + "/data") ||
        !bench::WriteWholeFile(folder + "/data/work.cfg", w.text) ||
        !bench::WriteWholeFile(folder + "/data/sys.cfg", "") || chdir(folder.c_str()) != 0) {
      fprintf(stderr, "cfg_bench_save_readers: cannot prepare %s\n", folder.c_str());
      return 1;
    }
    cfg_init();
    if (chdir(here) != 0) return 1;
    char probe[256];
    const bench::Entry& first = w.entries.front();
    if (get_cfgs(first.section.c_str(), first.key.c_str(), probe) != CFG_OK) {
      fprintf(stderr, "cfg_bench_save_readers: the work configuration was not read\n");
      cfg_deinit();
      return 1;
    }
    for (int readers = 1; readers <= kMaxReaders; ++readers) {
      for (bool saver : {false, true}) {
        Result r = Run(w, readers, saver, seconds);
        char saves[32] = "-";
        if (saver) snprintf(saves, sizeof saves, "%.1f", static_cast<double>(r.saves) / r.seconds);
        printf("| %s | %d | %s | %" PRIu64 " | %.2f | %.1f | %.1f | %s |\n", size.tag, readers,
               saver ? "yes" : "no", r.calls.total(), Microseconds(r.calls.Quantile(0.5)),
               Microseconds(r.calls.Quantile(0.999)), Microseconds(r.calls.max()), saves);
        fflush(stdout);
        if (r.failures != 0) {
          fprintf(stderr, "cfg_bench_save_readers: %" PRIu64 " lookups failed\n", r.failures);
          status = 1;
        }
      }
    }
    cfg_deinit();
  }
  return status;
}
