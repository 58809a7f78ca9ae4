// cfg_bench_remote: round trips of the remote procedures "get_cfgs" and "modify_cfg" from this
// process to a `cfgtool host` child serving the 10k-key file, with 1 and 8 clients. Prints one
// JSON object: median and tail latency and calls per second for each case, and the same of the
// floor: a bare request and reply of the same sizes as get_cfgs between two processes ("floor"),
// and of the floor with the time limits of a call's receives ("floor_bounded").
// With --calls=N it makes only N get_cfgs calls on one connection (--floor, --floor-bounded: N
// exchanges of the floor), for counts of system calls, instructions or processor time.
//
// Everything stays on this machine: the host listens on a Unix-domain socket in a temporary
// folder. The host is stopped at the end. The cases run in rounds, in a new order each round;
// in a round, a case's clients make their warm-up calls, then call together for a fixed time, and
// the case keeps the round's median and rate: the machine's speed moves within seconds here
// (which processors a pair of processes lands on), so ratios are taken round by round, between
// cases run moments apart.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_process.h"
#include "tramelo.h"
#include "workload.h"

namespace {

using bench::HostProcess;
using bench::RemoteClient;
using Clock = std::chrono::steady_clock;

constexpr int kRemoteSize = 1;  // the 10k-key file
constexpr int kRounds = 8;
constexpr double kSecondsPerRound = 0.5;  // of counted calls, for each case
constexpr size_t kWarmUpCalls = 200;
// get_cfgs reads the first this many of the workload's random keys, in turn, and the floor
// takes their calls' sizes; modify_cfg changes as many others, so that the values read keep
// their sizes.
constexpr size_t kFloorSizes = 4096;
constexpr size_t kFloorBuffer = 4096;

// The clients of a round make their warm-up calls, then start together and call until the
// round's time is up: the round's rate is the calls counted over that time.
class RoundWindow {
 public:
  explicit RoundWindow(size_t clients) : waiting_(clients) {}
  // Waits for every client's warm-up; the end of the counted time.
  Clock::time_point Start() {
    if (waiting_.fetch_sub(1) == 1) {
      begin_ = Clock::now();
      end_ = begin_ + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(kSecondsPerRound));
      started_.store(true, std::memory_order_release);
    }
    while (!started_.load(std::memory_order_acquire)) std::this_thread::yield();
    return end_;
  }
  double Seconds() const { return std::chrono::duration<double>(end_ - begin_).count(); }

 private:
  std::atomic<size_t> waiting_;
  std::atomic<bool> started_{false};
  Clock::time_point begin_{};
  Clock::time_point end_{};
};

// One client's calls in a round: call() makes one and says whether it succeeded.
struct ClientCalls {
  std::vector<double> latencies_us;  // of the calls that ended within the counted time
  size_t failures = 0;

  template <typename Call>
  void Run(RoundWindow* window, Call&& call) {
    for (size_t n = 0; n < kWarmUpCalls; ++n) call();
    Clock::time_point end_of_round = window->Start();
    for (;;) {
      Clock::time_point start = Clock::now();
      bool ok = call();
      Clock::time_point end = Clock::now();
      if (end > end_of_round) break;
      if (!ok) ++failures;
      latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
};

// What one round of a case measured.
struct Round {
  std::vector<double> latencies_us;  // sorted
  size_t failures = 0;
  double seconds = 0;
  double calls_per_second = 0;
};

// The calls of all clients of a round, sorted.
Round Gather(const std::vector<ClientCalls>& clients, const RoundWindow& window) {
  Round round;
  round.seconds = window.Seconds();
  for (const ClientCalls& calls : clients) {
    round.latencies_us.insert(round.latencies_us.end(), calls.latencies_us.begin(),
                              calls.latencies_us.end());
    round.failures += calls.failures;
  }
  std::sort(round.latencies_us.begin(), round.latencies_us.end());
  if (round.seconds > 0) {
    round.calls_per_second = static_cast<double>(round.latencies_us.size()) / round.seconds;
  }
  return round;
}

struct Case {
  std::string procedure;
  int clients;
  size_t calls = 0;
  size_t failures = 0;
  double seconds = 0;
  double median_us = 0;
  double p90_us = 0;
  double p99_us = 0;
  double calls_per_second = 0;  // the median of the rounds'
  std::vector<double> all_us;
  std::vector<double> round_median_us;
  std::vector<double> round_calls_per_second;

  void Add(Round round) {
    failures += round.failures;
    seconds += round.seconds;
    const std::vector<double>& r = round.latencies_us;
    if (!r.empty()) round_median_us.push_back(r[r.size() / 2]);
    round_calls_per_second.push_back(round.calls_per_second);
    all_us.insert(all_us.end(), r.begin(), r.end());
  }
  void Finish() {
    std::sort(all_us.begin(), all_us.end());
    calls = all_us.size();
    if (!all_us.empty()) {
      median_us = all_us[all_us.size() / 2];
      p90_us = all_us[all_us.size() * 9 / 10];
      p99_us = all_us[all_us.size() * 99 / 100];
    }
    std::vector<double> rates = round_calls_per_second;
    std::sort(rates.begin(), rates.end());
    calls_per_second = rates.empty() ? 0 : rates[rates.size() / 2];
  }
};

std::atomic<size_t> g_next_value{0};

// The keys that modify_cfg changes: random existing ones that get_cfgs does not read.
std::vector<bench::Query> KeysToChange(const bench::Workload& w) {
  std::set<std::pair<std::string, std::string>> read;
  for (size_t i = 0; i < kFloorSizes; ++i) read.insert({w.any_keys[i].section, w.any_keys[i].key});
  std::vector<bench::Query> keys;
  for (size_t i = kFloorSizes; i < w.any_keys.size() && keys.size() < kFloorSizes; ++i) {
    if (read.count({w.any_keys[i].section, w.any_keys[i].key}) == 0) keys.push_back(w.any_keys[i]);
  }
  if (keys.empty()) keys.push_back(w.any_keys.back());
  // Repeated when the file has too few others.
  for (size_t j = 0; keys.size() < kFloorSizes; ++j) keys.push_back(keys[j]);
  return keys;
}

// One call of get_cfgs of the i-th key that the floor mirrors, or of modify_cfg of the i-th
// key to change.
bool CallOnce(const RemoteClient& client, void* connection, const bench::Workload& w,
              const std::vector<bench::Query>& changed, bool modify, size_t i) {
  const bench::Query& q =
      modify ? changed[i & (kFloorSizes - 1)] : w.any_keys[i & (kFloorSizes - 1)];
  TrameloArg args[3];
  args[0] = {TRAMELO_STRING, q.section, -1};
  args[1] = {TRAMELO_STRING, q.key, -1};
  int argc = 2;
  char value[32];
  if (modify) {
    // A value never sent before: every call changes the key.
    snprintf(value, sizeof value, "remote-%zu", g_next_value.fetch_add(1));
    args[2] = {TRAMELO_STRING, value, -1};
    argc = 3;
  }
  TrameloReply* reply = nullptr;
  int rv = client.call(connection, modify ? "modify_cfg" : "get_cfgs", args, argc, &reply);
  bool ok =
      rv == TRAMELO_OK && reply->result == 0 && reply->count >= 1 && reply->items[0].size == 4;
  if (ok) {
    int code;
    memcpy(&code, reply->items[0].data, 4);
    ok = code == 0;
  }
  if (rv == TRAMELO_OK) client.free_reply(reply);
  return ok;
}

// The floor of a remote call: a bare request and reply of the sizes of a get_cfgs call's (its
// frames as they go over the connection) over a Unix-domain stream socket to another process
// that answers at once, with 1 or 8 clients, each with its own answering process. Each side
// makes the two system calls that a round trip takes at least: one send, one receive.
struct FloorSize {
  uint16_t request;
  uint16_t reply;
};

// The frames of get_cfgs of the first kFloorSizes keys, as the remote-call library sends them:
// a length of 4 bytes; the request "TRQ1", the name's length (2) and the name, the count (1),
// then each argument as a kind (1), a length (4) and its bytes; the reply "TRP1", status,
// result and count (4 each), then each item as an argument is.
bool MeasureFloorSizes(const RemoteClient& client, void* connection, const bench::Workload& w,
                       std::vector<FloorSize>* sizes) {
  for (size_t i = 0; i < kFloorSizes; ++i) {
    const bench::Query& q = w.any_keys[i & (w.any_keys.size() - 1)];
    TrameloArg args[2] = {{TRAMELO_STRING, q.section, -1}, {TRAMELO_STRING, q.key, -1}};
    TrameloReply* reply = nullptr;
    if (client.call(connection, "get_cfgs", args, 2, &reply) != TRAMELO_OK) return false;
    size_t request = 4 + 4 + 2 + strlen("get_cfgs") + 1 + 5 + strlen(q.section) + 5 + strlen(q.key);
    size_t answer = 4 + 16;
    for (int item = 0; item < reply->count; ++item)
      answer += 5 + static_cast<size_t>(reply->items[item].size);
    client.free_reply(reply);
    if (request > kFloorBuffer || answer > kFloorBuffer) return false;
    sizes->push_back({static_cast<uint16_t>(request), static_cast<uint16_t>(answer)});
  }
  return true;
}

// One exchange of the floor for the i-th key: the request names its own size and its reply's in
// its first four bytes and carries the key's section and key, taken from where the caller has
// them, as a call's request does; the rest of it is filler.
bool Exchange(int fd, char* buffer, const bench::Workload& w, const std::vector<FloorSize>& sizes,
              size_t i) {
  const FloorSize size = sizes[i & (kFloorSizes - 1)];
  const bench::Query& q = w.any_keys[i & (kFloorSizes - 1)];
  memcpy(buffer, &size, sizeof size);
  size_t section = strlen(q.section);
  size_t key = strlen(q.key);
  if (sizeof size + section + key > size.request) return false;
  memcpy(buffer + sizeof size, q.section, section);
  memcpy(buffer + sizeof size + section, q.key, key);
  for (size_t sent = 0; sent < size.request;) {
    ssize_t n = send(fd, buffer + sent, size.request - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  for (size_t got = 0; got < size.reply;) {
    ssize_t n = recv(fd, buffer + got, size.reply - got, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The answering process: one receive takes the request, one send gives the reply.
[[noreturn]] void AnswerFloor(int fd) {
  char buffer[kFloorBuffer] = {};
  for (;;) {
    size_t got = 0;
    FloorSize size = {sizeof size, 0};
    while (got < sizeof size || got < size.request) {
      ssize_t n = recv(fd, buffer + got, sizeof buffer - got, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;  // the limit passed
      if (n <= 0) _exit(0);
      got += static_cast<size_t>(n);
      if (got >= sizeof size) memcpy(&size, buffer, sizeof size);
    }
    if (send(fd, buffer, size.reply, MSG_NOSIGNAL) != static_cast<ssize_t>(size.reply)) _exit(1);
  }
}

// The time limits of a call's receives, for the floor that has them too ("floor_bounded"): the
// client's (half of TRAMELO_TIMEOUT_MS) and the host's wait for the next request (1 ms). A
// receive that sleeps arms a timer for its limit, and the floor without them shows what that
// costs.
constexpr timeval kClientBound = {2, 500000};
constexpr timeval kHostBound = {0, 1000};

// The answering process of a floor's client, on the other end of *fd; -1 when none.
pid_t StartFloor(bool bounded, int* fd) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  if (bounded &&
      (setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &kClientBound, sizeof kClientBound) != 0 ||
       setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &kHostBound, sizeof kHostBound) != 0)) {
    close(pair[0]);
    close(pair[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    AnswerFloor(pair[1]);
  }
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    return -1;
  }
  *fd = pair[0];
  return pid;
}

// calls exchanges of one floor client, one after another.
bool FloorCalls(bool bounded, const bench::Workload& w, const std::vector<FloorSize>& sizes,
                size_t calls) {
  int fd = -1;
  pid_t pid = StartFloor(bounded, &fd);
  if (pid < 0) return false;
  char buffer[kFloorBuffer] = {};
  bool ok = true;
  for (size_t i = 0; ok && i < calls; ++i) ok = Exchange(fd, buffer, w, sizes, i);
  close(fd);
  waitpid(pid, nullptr, 0);
  return ok;
}

bool RunFloor(bool bounded, int clients, const bench::Workload& w,
              const std::vector<FloorSize>& sizes, size_t first, Round* round) {
  std::vector<int> fds;
  std::vector<pid_t> children;
  for (int i = 0; i < clients; ++i) {
    int fd = -1;
    pid_t pid = StartFloor(bounded, &fd);
    if (pid < 0) break;
    fds.push_back(fd);
    children.push_back(pid);
  }
  bool ok = static_cast<int>(fds.size()) == clients;
  if (ok) {
    std::vector<ClientCalls> counted(fds.size());
    RoundWindow window(fds.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < fds.size(); ++t) {
      threads.emplace_back([&, t] {
        char buffer[kFloorBuffer] = {};
        size_t i = first + t * 7919;
        counted[t].Run(&window, [&] { return Exchange(fds[t], buffer, w, sizes, i++); });
      });
    }
    for (std::thread& thread : threads) thread.join();
    *round = Gather(counted, window);
  }
  for (int fd : fds) close(fd);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  return ok;
}

bool RunRound(const RemoteClient& client, const HostProcess& host, const bench::Workload& w,
              const std::vector<bench::Query>& changed, const std::vector<FloorSize>& sizes,
              size_t first, Case* c) {
  Round round;
  if (c->procedure == "floor" || c->procedure == "floor_bounded") {
    if (!RunFloor(c->procedure == "floor_bounded", c->clients, w, sizes, first, &round)) {
      return false;
    }
    c->Add(std::move(round));
    return true;
  }
  std::vector<void*> connections;
  for (int i = 0; i < c->clients; ++i) {
    void* connection = bench::ConnectToHost(client, host);
    if (connection == nullptr) break;
    connections.push_back(connection);
  }
  bool connected = static_cast<int>(connections.size()) == c->clients;
  if (connected) {
    const bool modify = c->procedure == "modify_cfg";
    std::vector<ClientCalls> counted(connections.size());
    RoundWindow window(connections.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < connections.size(); ++t) {
      threads.emplace_back([&, t] {
        size_t i = first + t * 7919;
        counted[t].Run(&window,
                       [&] { return CallOnce(client, connections[t], w, changed, modify, i++); });
      });
    }
    for (std::thread& thread : threads) thread.join();
    c->Add(Gather(counted, window));
  }
  for (void* connection : connections) client.free(connection);
  return connected;
}

std::string JsonList(const std::vector<double>& values, const char* format) {
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    char item[32];
    snprintf(item, sizeof item, format, values[i]);
    list += (i > 0 ? "," : "") + std::string(item);
  }
  return list + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  long only_calls = -1;
  bool only_floor = false;
  bool bounded = false;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--out=", 6) == 0) out_path = argv[i] + 6;
    if (strncmp(argv[i], "--calls=", 8) == 0) only_calls = strtol(argv[i] + 8, nullptr, 10);
    if (strcmp(argv[i], "--floor") == 0) only_floor = true;
    if (strcmp(argv[i], "--floor-bounded") == 0) only_floor = bounded = true;
  }
  std::string bin = bench::ExecutableFolder();
  bench::Workload w = bench::Generate(kRemoteSize);
  RemoteClient client;
  if (!client.Open(bin + "/libtramelo.so")) {
    fprintf(stderr, "cfg_bench_remote: cannot load %s/libtramelo.so\n", bin.c_str());
    return 1;
  }
  HostProcess host;
  if (!bench::StartHost(bin, w, &host)) {
    fprintf(stderr, "cfg_bench_remote: cannot start cfgtool host\n");
    bench::StopHost(&host);
    return 1;
  }
  std::vector<FloorSize> sizes;
  void* measuring = bench::ConnectToHost(client, host);
  bool measured = measuring != nullptr && MeasureFloorSizes(client, measuring, w, &sizes);
  if (measuring != nullptr) client.free(measuring);
  if (!measured) {
    fprintf(stderr, "cfg_bench_remote: cannot measure the calls' sizes\n");
    bench::StopHost(&host);
    return 1;
  }
  const std::vector<bench::Query> changed = KeysToChange(w);
  if (only_calls >= 0) {
    // N calls of get_cfgs (with --floor: of the floor) and nothing else, for counts that do not
    // depend on the machine's load (strace -f -c, callgrind, perf stat): their difference
    // between two N is what the calls take.
    bool called = true;
    if (only_floor) {
      called = FloorCalls(bounded, w, sizes, static_cast<size_t>(only_calls));
    } else {
      void* connection = bench::ConnectToHost(client, host);
      called = connection != nullptr;
      for (long n = 0; called && n < only_calls; ++n) {
        called = CallOnce(client, connection, w, changed, false, static_cast<size_t>(n));
      }
      if (connection != nullptr) client.free(connection);
    }
    bench::StopHost(&host);
    return called ? 0 : 1;
  }
  std::vector<Case> cases;
  for (const char* procedure : {"floor", "floor_bounded", "get_cfgs", "modify_cfg"}) {
    for (int clients : {1, 8}) {
      Case c;
      c.procedure = procedure;
      c.clients = clients;
      cases.push_back(c);
    }
  }
  bool ok = true;
  std::vector<size_t> order(cases.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 shuffle(1);
  for (int r = 0; r < kRounds && ok; ++r) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (size_t i : order) {
      if (!RunRound(client, host, w, changed, sizes, static_cast<size_t>(r) * 104729, &cases[i])) {
        fprintf(stderr, "cfg_bench_remote: no connection to the host\n");
        ok = false;
        break;
      }
    }
  }
  for (Case& c : cases) {
    c.Finish();
    fprintf(stderr, "%-10s %d client(s): %zu calls, median %.1f us, p99 %.1f us, %.0f calls/s%s\n",
            c.procedure.c_str(), c.clients, c.calls, c.median_us, c.p99_us, c.calls_per_second,
            c.failures > 0 ? " (with failures)" : "");
  }
  bench::StopHost(&host);
  if (!ok) return 1;
  std::string json = "{\"file\":\"" + w.tag + "\",\"cases\":[";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    char item[512];
    snprintf(item, sizeof item,
             "%s{\"procedure\":\"%s\",\"clients\":%d,\"calls\":%zu,\"failures\":%zu,"
             "\"seconds\":%.3f,\"median_us\":%.2f,\"p90_us\":%.2f,\"p99_us\":%.2f,"
             "\"calls_per_second\":%.0f",
             i > 0 ? "," : "", c.procedure.c_str(), c.clients, c.calls, c.failures, c.seconds,
             c.median_us, c.p90_us, c.p99_us, c.calls_per_second);
    json += item;
    json += ",\"round_median_us\":" + JsonList(c.round_median_us, "%.2f");
    json += ",\"round_calls_per_second\":" + JsonList(c.round_calls_per_second, "%.0f") + "}";
  }
  json += "]}\n";
  if (out_path.empty()) {
    fputs(json.c_str(), stdout);
  } else if (!bench::WriteWholeFile(out_path, json)) {
    fprintf(stderr, "cfg_bench_remote: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
