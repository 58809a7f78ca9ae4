// cfg_bench_host: what a `cfgtool host` of the 10k-key file costs idle and busy. For each host
// given (--host=LABEL:BIN, the folder of its cfgtool and libraries; by default this program's
// own), in one run:
//  - idle: its threads once it listens, before any client came;
//  - warmed up: one client calls get_cfg_list and a mix of calls, then leaves; the host's
//    resident size and threads once its threads are back to the idle count (at most 15 s);
//  - busy: 8 clients call get_cfg_list for half the time, then the mix for the other half; the
//    host's resident size sampled every 100 ms: its peak, and the median of each half's second
//    half (steady); its most threads;
//  - after: its resident size and threads once the clients left and its threads are back to the
//    idle count (at most 15 s).
// Prints one markdown table, a row per host. The clients use this program's libtramelo.so.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "tramelo.h"
#include "workload.h"

namespace {

using bench::HostProcess;
using bench::RemoteClient;
using Clock = std::chrono::steady_clock;

constexpr int kRemoteSize = 1;  // the 10k-key file
constexpr int kClients = 8;
constexpr int kSampleMs = 100;
constexpr int kSettleSeconds = 15;
// Of every 16 calls of the mix: one list, three changes, the rest lookups.
constexpr int kMixPeriod = 16;

struct Status {
  long long rss = -1;  // bytes
  int threads = -1;
};

Status ReadStatus(pid_t pid) {
  Status status;
  std::string text = bench::ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  auto field = [&](const char* name) -> long long {
    size_t at = text.find(std::string("\n") + name + ":");
    if (at == std::string::npos) return -1;
    return strtoll(text.c_str() + at + strlen(name) + 2, nullptr, 10);
  };
  long long rss = field("VmRSS");
  status.rss = rss < 0 ? -1 : rss * 1024;
  status.threads = static_cast<int>(field("Threads"));
  return status;
}

std::atomic<size_t> g_next_value{0};

bool Succeeded(int rv, const TrameloReply* reply) {
  if (rv != TRAMELO_OK) return false;
  if (reply->result != 0 || reply->count < 1 || reply->items[0].size != 4) return false;
  int first;
  memcpy(&first, reply->items[0].data, 4);
  return first >= 0;
}

// The n-th call of a client: with list_only every call is get_cfg_list, else the mix.
bool CallOnce(const RemoteClient& client, void* connection, const bench::Workload& w,
              bool list_only, size_t n) {
  TrameloReply* reply = nullptr;
  int rv;
  size_t turn = n % kMixPeriod;
  if (list_only || turn == 0) {
    rv = client.call(connection, "get_cfg_list", nullptr, 0, &reply);
  } else {
    const bench::Query& q = w.any_keys[(n * 7919) & (w.any_keys.size() - 1)];
    TrameloArg args[3];
    args[0] = {TRAMELO_STRING, q.section, -1};
    args[1] = {TRAMELO_STRING, q.key, -1};
    char value[32];
    bool modify = turn % 5 == 0;
    if (modify) {
      snprintf(value, sizeof value, "host-%zu", g_next_value.fetch_add(1));
      args[2] = {TRAMELO_STRING, value, -1};
    }
    rv = client.call(connection, modify ? "modify_cfg" : "get_cfgs", args, modify ? 3 : 2, &reply);
  }
  bool ok = Succeeded(rv, reply);
  if (rv == TRAMELO_OK) client.free_reply(reply);
  return ok;
}

struct Measured {
  std::string label;
  bool ok = false;
  int idle_threads = -1;
  Status warmed;
  int busy_threads = 0;
  long long busy_peak = 0;
  long long list_steady = 0;
  long long mix_steady = 0;
  Status after;
  double after_seconds = 0;  // until the threads were back to the idle count
  bool settled = false;      // they were, within kSettleSeconds
  double list_calls_per_second = 0;
  double mix_calls_per_second = 0;
  size_t failures = 0;
};

// Waits until the host has at most threads threads (at most kSettleSeconds), then a moment for
// what they gave back; the status then and the seconds it took.
Status Settle(pid_t pid, int threads, double* seconds) {
  Clock::time_point start = Clock::now();
  Clock::time_point end = start + std::chrono::seconds(kSettleSeconds);
  while (Clock::now() < end && ReadStatus(pid).threads > threads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
  }
  if (seconds != nullptr) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return ReadStatus(pid);
}

long long Median(std::vector<long long> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// 8 clients call for seconds, list_only or the mix, while the host's size is sampled; the
// calls per second, the samples of the second half appended to steady.
double Load(const RemoteClient& client, const HostProcess& host, const bench::Workload& w,
            bool list_only, double seconds, Measured* m, std::vector<long long>* steady) {
  std::vector<void*> connections;
  for (int i = 0; i < kClients; ++i) {
    void* connection = bench::ConnectToHost(client, host);
    if (connection == nullptr) break;
    connections.push_back(connection);
  }
  std::atomic<bool> stop{false};
  std::atomic<size_t> calls{0};
  std::atomic<size_t> failures{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < connections.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t n = t * 104729; !stop.load(std::memory_order_relaxed); ++n) {
        if (!CallOnce(client, connections[t], w, list_only, n)) failures.fetch_add(1);
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  Clock::time_point start = Clock::now();
  Clock::time_point half = start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds / 2));
  Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
    Status now = ReadStatus(host.pid);
    m->busy_peak = std::max(m->busy_peak, now.rss);
    m->busy_threads = std::max(m->busy_threads, now.threads);
    if (Clock::now() >= half) steady->push_back(now.rss);
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (void* connection : connections) client.free(connection);
  m->failures += failures.load();
  if (static_cast<int>(connections.size()) != kClients) m->failures += 1;
  return static_cast<double>(calls.load()) / elapsed;
}

Measured Run(const std::string& label, const std::string& bin, const RemoteClient& client,
             const bench::Workload& w, double seconds) {
  Measured m;
  m.label = label;
  HostProcess host;
  if (!bench::StartHost(bin, w, &host)) {
    bench::StopHost(&host);
    return m;
  }
  // Listening once the socket is there; no client has called yet.
  for (int i = 0; i < 200 && access(host.endpoint.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int idle = ReadStatus(host.pid).threads;
  m.idle_threads = idle - 1;  // less the tool's own main thread

  void* connection = bench::ConnectToHost(client, host);
  if (connection == nullptr) {
    bench::StopHost(&host);
    return m;
  }
  for (size_t n = 0; n < 20; ++n) CallOnce(client, connection, w, true, n);
  for (size_t n = 0; n < 200; ++n) CallOnce(client, connection, w, false, n);
  client.free(connection);
  m.warmed = Settle(host.pid, idle, nullptr);

  std::vector<long long> steady;
  m.list_calls_per_second = Load(client, host, w, true, seconds / 2, &m, &steady);
  m.list_steady = Median(steady);
  steady.clear();
  m.mix_calls_per_second = Load(client, host, w, false, seconds / 2, &m, &steady);
  m.mix_steady = Median(steady);

  m.after = Settle(host.pid, idle, &m.after_seconds);
  m.settled = m.after.threads <= idle;
  m.ok = true;
  bench::StopHost(&host);
  return m;
}

double Mb(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  std::vector<std::pair<std::string, std::string>> hosts;
  std::string own = bench::ExecutableFolder();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) {
      seconds = atof(arg.c_str() + 10);
    } else if (arg.rfind("--host=", 0) == 0 && arg.find(':', 7) != std::string::npos) {
      size_t colon = arg.find(':', 7);
      hosts.emplace_back(arg.substr(7, colon - 7), arg.substr(colon + 1));
    } else {
      fprintf(stderr, "usage: cfg_bench_host [--seconds=S] [--host=LABEL:BIN]...\n");
      return 2;
    }
  }
  if (seconds <= 0) seconds = 20;
  if (hosts.empty()) hosts.emplace_back("cfg", own);
  bench::Workload w = bench::Generate(kRemoteSize);
  RemoteClient client;
  if (!client.Open(own + "/libtramelo.so")) {
    fprintf(stderr, "cfg_bench_host: cannot load %s/libtramelo.so\n", own.c_str());
    return 1;
  }
  printf(
      "Host of the %s-key file, 8 clients for %.0f s (get_cfg_list, then a mix): threads beside "
      "the host's main thread, resident size in MB.\n\n",
      w.tag.c_str(), seconds);
  printf(
      "| host | threads idle | threads busy (most) | threads after | RSS warmed, idle | RSS busy, "
      "peak | RSS steady, list / mix | peak / idle | RSS after | back to idle after | calls/s, "
      "list / mix | failed calls |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  bool all = true;
  for (const auto& [label, bin] : hosts) {
    Measured m = Run(label, bin, client, w, seconds);
    if (!m.ok) {
      fprintf(stderr, "cfg_bench_host: the host of %s did not start or answer\n", bin.c_str());
      all = false;
      continue;
    }
    char settled[32];
    if (m.settled) {
      snprintf(settled, sizeof settled, "%.1f s", m.after_seconds);
    } else {
      snprintf(settled, sizeof settled, "not within %d s", kSettleSeconds);
    }
    printf(
        "| %s | %d | %d | %d | %.1f | %.1f | %.1f / %.1f | %.2f | %.1f | %s | %.0f / %.0f | "
        "%zu |\n",
        m.label.c_str(), m.idle_threads, m.busy_threads - 1, m.after.threads - 1, Mb(m.warmed.rss),
        Mb(m.busy_peak), Mb(m.list_steady), Mb(m.mix_steady),
        static_cast<double>(m.busy_peak) / static_cast<double>(m.warmed.rss), Mb(m.after.rss),
        settled, m.list_calls_per_second, m.mix_calls_per_second, m.failures);
    fflush(stdout);
  }
  return all ? 0 : 1;
}
