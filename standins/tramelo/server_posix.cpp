// The host loop of POSIX systems: connections of a Unix-domain socket served by a bounded pool
// of threads of the library's own. One thread takes connections and keeps time; it is all an
// idle host runs. The connections are dealt in turn to a few shards, each a set of connections
// with threads of its own that wait on it; the thread that sees a request reads it, has it
// answered and sends the reply, so no request waits for another, and a slow procedure holds up
// only its own connection while its shard has threads to spare. That thread then waits a moment
// on the connection for the next request, while another waits on the set. Shards keep the
// threads of different clients off one another's kernel locks of the set. A shard's threads
// start when a request comes to it and end when they found nothing to do for the shard idle
// time; while a shard has none, the first thread watches its set for it. Unloading the library
// stops those threads and removes the socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "endpoint.h"
#include "host.h"
#include "stream.h"
#include "tramelo.h"
#include "wire.h"

namespace tramelo {
namespace {

// Requests up to this size are read and answered (an error reply when too large to decode);
// larger ones drop the connection.
constexpr size_t kMaxReceived = 16 * kMaxRequest;
// Connections served at once. Never more than half the descriptors the process may have, so
// that the host's own files still open. One past the limit is answered kBusy and closed at
// once instead of being left to wait.
constexpr size_t kMaxConnections = 1024;
constexpr size_t kMinConnections = 16;
// Shards, and the threads that serve each: one when a request comes to it, one more whenever
// all of its threads are busy.
constexpr size_t kShards = 8;
constexpr size_t kMaxThreadsPerShard = 4;
// Connections taken at a time, so that the others are still served in a flood.
constexpr int kAcceptBatch = 64;
// After the process ran out of descriptors or memory, the listening socket rests this long.
constexpr int kAcceptPauseMs = 100;
// While there are connections, their time-outs are looked at this often.
constexpr int kHousekeepingMs = 100;
// How much of a request one read takes at most.
constexpr size_t kReadChunk = 64 * 1024;
// What one read of a connection takes when little of a request has come; a request as large
// is held in place while it is answered.
constexpr size_t kSmallRead = 4096;
using RequestBytes = Bytes<kSmallRead>;
// How long a thread that sent a reply waits on its connection for the next request before it
// hands the connection back to its shard's set.
constexpr int kKeepUs = 1000;
// Requests of one connection answered in one turn: then it goes back to its set, behind the
// others that are ready, however many more it has sent.
constexpr int kTurnRequests = 4;

size_t ConnectionLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  return std::clamp(static_cast<size_t>(limit.rlim_cur / 2), kMinConnections, kMaxConnections);
}

// Whether a whole request (or the head of one too large to take) is in the buffer.
bool HoldsRequest(const std::string& in) {
  return in.size() >= kFrameHeader && in.size() - kFrameHeader >= FrameLength(in.data());
}

const char* ListenFailure(int rv, int error) {
  switch (rv) {
    case TRAMELO_EPEER:
      return "a socket of another user is there";
    case TRAMELO_ECONNECT:
      return "a host of this user serves there";
    case TRAMELO_EENDPOINT:
      if (error == EEXIST) return "something that is no socket is there";
      return strerror(error);
    default:
      return strerror(error);
  }
}

// The descriptors the threads wait on, each reported to one thread at a time: after an event
// it stays quiet until it is armed again.
class Waiter {
 public:
  ~Waiter() { Close(); }
  bool Open() {
    fd_ = epoll_create1(EPOLL_CLOEXEC);
    return fd_ >= 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Add(int fd, uint64_t id, uint32_t events) { return Control(EPOLL_CTL_ADD, fd, id, events); }
  bool Arm(int fd, uint64_t id, uint32_t events) { return Control(EPOLL_CTL_MOD, fd, id, events); }
  void Remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }
  int fd() const { return fd_; }
  // The id of the next descriptor ready: 1, else 0 when none was within timeout_ms, or -1 when
  // the wait was interrupted.
  int Wait(int timeout_ms, uint64_t* id) {
    epoll_event event;
    int n = epoll_wait(fd_, &event, 1, timeout_ms);
    if (n == 1) *id = event.data.u64;
    return n;
  }

 private:
  bool Control(int operation, int fd, uint64_t id, uint32_t events) {
    epoll_event event = {};
    event.events = events;
    event.data.u64 = id;
    return epoll_ctl(fd_, operation, fd, &event) == 0;
  }
  int fd_ = -1;
};

// Reading: a connection waits for its request. Once the request has begun, the rest must follow
// within the transfer time; with none, it is closed after the idle time. Writing: its reply is
// sent as the client takes it, and it is closed when the client takes nothing for the transfer
// time.
enum class Phase { kReading, kWriting };

// Between two events a connection belongs to the thread that got the first: only that one
// touches it, closes it and frees it. Others only end its socket when its time ran out.
struct Connection {
  explicit Connection(int socket) : fd(socket) {}
  const int fd;
  pid_t client = 0;  // the process that connected; 0 when the system does not tell
  // Held by the thread that got the event until the connection is armed again. Never waited
  // for long: it hands the connection's state from one thread to the next in an order that
  // the thread checker sees (the kernel's own ordering of the events it does not).
  std::mutex owner;
  std::atomic<int64_t> deadline{INT64_MAX};  // none while its procedure runs
  // Its time ran out and it was hung up: nothing more of it is read. A request that came as it
  // was hung up stays unread, so its client knows that it was not served and may send it again.
  std::atomic<bool> ended{false};
  size_t shard = 0;       // set before its first event
  bool may_keep = false;  // ReceiveWithin is bounded on it
  Phase phase = Phase::kReading;
  std::string in;  // the request's frame as far as it came
  ReplyFrame out;  // the reply's frame
  size_t sent = 0;
};

class PosixHost : public HostLoop {
 public:
  ~PosixHost() override { Stop(); }

 private:
  // What an event names: one of these, a shard's set (kShardId + shard, to the first thread
  // only), else the address of a connection.
  static constexpr uint64_t kStopId = 0;
  static constexpr uint64_t kListenerId = 1;
  static constexpr uint64_t kTimerId = 2;
  static constexpr uint64_t kReapId = 3;
  static constexpr uint64_t kShardId = 4;
  using Connections = std::unordered_map<Connection*, std::unique_ptr<Connection>>;

  static uint64_t IdOf(Connection* connection) { return reinterpret_cast<uintptr_t>(connection); }

  // Listens and starts the thread that takes connections; nothing is left listening when it
  // fails.
  int Start(Answerer answer) override {
    answer_ = answer;
    std::string path;
    try {
      path = SocketPath(EndpointAddress(nullptr));
    } catch (const std::bad_alloc&) {
      return TRAMELO_ENOMEM;
    }
    if (path.empty()) {
      fprintf(stderr, "tramelo: the endpoint is not a local socket path\n");
      return TRAMELO_EENDPOINT;
    }
    transfer_ms_ = ReplyTimeoutMs();
    idle_ms_ = IdleTimeoutMs();
    shard_idle_ms_ = ShardIdleMs();
    max_connections_ = ConnectionLimit();
    per_client_ = PerClientLimit();
    int rv = Listen(path, &listener_);
    if (rv != TRAMELO_OK) {
      int error = errno;
      fprintf(stderr, "tramelo: cannot listen on %s: %s\n", path.c_str(), ListenFailure(rv, error));
      return rv;
    }
    int stop[2];
    bool made = pipe2(stop, O_CLOEXEC | O_NONBLOCK) == 0;
    if (made) {
      stop_read_ = stop[0];
      stop_write_ = stop[1];
    }
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    reap_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Every thread wakes at the stop; the first one also takes connections, keeps time and
    // watches the sets of the shards without threads.
    made = made && control_.Open() && control_.Add(stop_read_, kStopId, EPOLLIN) && timer_ >= 0 &&
           control_.Add(timer_, kTimerId, EPOLLIN | EPOLLONESHOT) && reap_ >= 0 &&
           control_.Add(reap_, kReapId, EPOLLIN) &&
           control_.Add(listener_.fd, kListenerId, EPOLLIN | EPOLLONESHOT);
    for (size_t shard = 0; shard < kShards; ++shard) {
      Waiter& waiter = waiters_[shard];
      made = made && waiter.Open() && waiter.Add(stop_read_, kStopId, EPOLLIN) &&
             control_.Add(waiter.fd(), kShardId + shard, EPOLLIN | EPOLLONESHOT);
    }
    try {
      if (!made) throw std::bad_alloc();
      busy_frame_ = Framed(EncodeReply(Reply{kBusy, 0, {}}));
      connections_.reserve(max_connections_);
      // Kept for the moment the process has no descriptor left (see Shed).
      reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      stop_ = false;
      owner_ = getpid();
      first_ = std::thread([this] { Watch(); });
    } catch (const std::exception&) {  // std::bad_alloc, std::system_error without a thread
      fprintf(stderr, "tramelo: no memory, descriptor or thread to serve with\n");
      Release();
      return TRAMELO_ENOMEM;
    }
    return TRAMELO_OK;
  }

  void Stop() {
    if (!first_.joinable()) return;
    if (getpid() != owner_) return Forget();
    char wake = 1;
    {
      // No thread is made after this: each is made under the lock after a look at stop_.
      std::lock_guard<std::mutex> hold(threads_mutex_);
      stop_ = true;
    }
    // Stays readable: every thread wakes and ends, once it is done with what it works on.
    while (write(stop_write_, &wake, 1) < 0 && errno == EINTR) {
    }
    first_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(threads_mutex_);
      for (auto& shard : slots_) {
        for (Slot& slot : shard) {
          if (slot.thread.joinable()) threads.push_back(std::move(slot.thread));
        }
      }
    }
    for (std::thread& thread : threads) thread.join();
    for (auto& entry : connections_) {
      Hangup(entry.second->fd);
      CloseConnection(entry.second->fd);
    }
    connections_.clear();
    client_connections_.clear();
    Release();
  }

  // In a child forked from the host, which has none of its threads: lets go of what the parent
  // serves without touching it. The parent's threads are not waited for, nor told to stop
  // through the pipe the two share; the socket stays, and so do the connections, which may have
  // been half changed at the fork (the system closes them with the process).
  void Forget() noexcept {
    // Their handles are kept where no destructor runs: a join or detach would read memory of
    // those threads that the child no longer has.
    alignas(std::thread) static unsigned char
        handles[sizeof(std::thread) * (1 + kShards * kMaxThreadsPerShard)];
    size_t next = 0;
    new (handles + next++ * sizeof(std::thread)) std::thread(std::move(first_));
    for (auto& shard : slots_) {
      for (Slot& slot : shard) {
        new (handles + next++ * sizeof(std::thread)) std::thread(std::move(slot.thread));
      }
    }
    if (auto* kept = new (std::nothrow) Connections) kept->swap(connections_);
    if (auto* kept = new (std::nothrow) std::unordered_map<pid_t, size_t>) {
      kept->swap(client_connections_);
    }
    control_.Close();
    for (Waiter& waiter : waiters_) waiter.Close();
    for (int fd : {reserve_, timer_, reap_, stop_read_, stop_write_, listener_.fd}) {
      if (fd >= 0) close(fd);
    }
  }

  void Release() {
    control_.Close();
    for (Waiter& waiter : waiters_) waiter.Close();
    for (int* fd : {&reserve_, &timer_, &reap_, &stop_read_, &stop_write_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    Unlisten(&listener_);
  }

  // The first thread, until the stop: takes connections, keeps time, and starts a thread for a
  // shard without one when its set has something ready.
  void Watch() noexcept {
    while (!stop_) {
      uint64_t id;
      if (control_.Wait(-1, &id) != 1 || stop_) continue;
      int64_t now = NowMs();
      switch (id) {
        case kStopId:
          break;
        case kListenerId:
          Accept(now);
          break;
        case kTimerId:
          Housekeep(now);
          break;
        case kReapId:
          Reap();
          break;
        default:
          if (id >= kShardId && id < kShardId + kShards) StartShard(id - kShardId);
          break;
      }
    }
  }

  // A thread of a shard: serves whatever of its set is ready, one connection at a time, until
  // the stop, or until it waited the shard idle time for nothing. When it takes a connection,
  // which may run a long procedure, and leaves none waiting, one more is made to wait for the
  // others.
  void Serve(size_t shard, size_t slot) noexcept {
    while (!stop_) {
      uint64_t id;
      ++waiting_[shard].count;
      int ready = waiters_[shard].Wait(shard_idle_ms_, &id);
      bool last = --waiting_[shard].count == 0;
      if (stop_) break;
      if (ready == 0 && Retire(shard, slot)) return;
      if (ready != 1 || id == kStopId) continue;
      if (last) AddThread(shard);
      Handle(reinterpret_cast<Connection*>(static_cast<uintptr_t>(id)));
    }
  }

  // Runs every kHousekeepingMs while there is something to look at; under connections_mutex_.
  void KeepTime(bool needed) {
    itimerspec every = {};
    if (needed) {
      every.it_interval.tv_nsec = kHousekeepingMs * 1000000L;
      every.it_value = every.it_interval;
    }
    timerfd_settime(timer_, 0, &every, nullptr);
    timer_running_ = needed;
  }

  // Ends the connections whose time ran out (each is closed by the thread that gets its next
  // event), and lets the listening socket take connections again after a rest.
  void Housekeep(int64_t now) {
    std::lock_guard<std::mutex> hold(connections_mutex_);
    uint64_t expirations;
    while (read(timer_, &expirations, sizeof expirations) > 0) {
    }
    if (accept_resume_ != 0 && now >= accept_resume_) {
      accept_resume_ = 0;
      control_.Arm(listener_.fd, kListenerId, EPOLLIN | EPOLLONESHOT);
    }
    for (const auto& entry : connections_) {
      if (entry.second->deadline <= now) {
        entry.second->ended = true;
        Hangup(entry.second->fd);
      }
    }
    bool unstarted = false;
    for (size_t shard = 0; shard < kShards; ++shard) {
      if (!unstarted_[shard]) continue;
      unstarted_[shard] = false;
      unstarted = true;
      control_.Arm(waiters_[shard].fd(), kShardId + shard, EPOLLIN | EPOLLONESHOT);
    }
    KeepTime(!connections_.empty() || accept_resume_ != 0 || unstarted);
    control_.Arm(timer_, kTimerId, EPOLLIN | EPOLLONESHOT);
  }

  void CloseLocked(Connection* connection) {
    auto of_client = client_connections_.find(connection->client);
    if (of_client != client_connections_.end() && --of_client->second == 0) {
      client_connections_.erase(of_client);
    }
    waiters_[connection->shard].Remove(connection->fd);
    CloseConnection(connection->fd);
    connections_.erase(connection);
  }

  // The listening socket is armed again when this is done, so one thread at a time takes
  // connections (the lock says so to the thread checker too).
  void Accept(int64_t now) {
    std::lock_guard<std::mutex> accepting(accept_mutex_);
    bool starved = false;
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = AcceptOne(listener_.fd);
      if (fd >= 0) {
        Admit(fd, now);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      starved = true;
      if ((errno == EMFILE || errno == ENFILE) && Shed()) continue;
      break;
    }
    std::lock_guard<std::mutex> hold(connections_mutex_);
    if (starved) {
      // Without descriptors the listening socket stays readable: resting it keeps the threads
      // from spinning on it until some are free again.
      accept_resume_ = now + kAcceptPauseMs;
      if (!timer_running_) KeepTime(true);
    } else {
      control_.Arm(listener_.fd, kListenerId, EPOLLIN | EPOLLONESHOT);
    }
  }

  // With no descriptor left, the reserve one makes room to take the first waiting connection
  // and tell it that the host is busy, instead of leaving it waiting for nothing. false when
  // none could be taken.
  bool Shed() {
    if (reserve_ < 0) return false;
    close(reserve_);
    int fd = AcceptOne(listener_.fd);
    if (fd >= 0) Refuse(fd);
    reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
  }

  void Refuse(int fd) {
    // A few bytes: they fit what the connection holds, and the client reads them as its answer.
    SendSome(fd, busy_frame_.data(), busy_frame_.size());
    CloseConnection(fd);
  }

  void Admit(int fd, int64_t now) {
    pid_t client = 0;
    if (!PeerIsOwnUser(fd, &client)) {
      CloseConnection(fd);
      return;
    }
    std::lock_guard<std::mutex> hold(connections_mutex_);
    if (connections_.size() >= max_connections_) {
      Refuse(fd);
      return;
    }
    Connection* connection;
    try {
      size_t* of_client = nullptr;
      if (client != 0) {
        of_client = &client_connections_[client];
        if (*of_client >= per_client_) {
          Refuse(fd);
          return;
        }
      }
      auto made = std::make_unique<Connection>(fd);
      connection = made.get();
      connection->client = client;
      connection->deadline = now + idle_ms_;
      connection->shard = next_shard_++ % kShards;
      connection->may_keep = LimitReceiveWait(fd, kKeepUs);
      connections_.emplace(connection, std::move(made));
      if (of_client != nullptr) ++*of_client;
    } catch (const std::bad_alloc&) {
      auto none = client_connections_.find(client);
      if (none != client_connections_.end() && none->second == 0) client_connections_.erase(none);
      Refuse(fd);
      return;
    }
    if (!waiters_[connection->shard].Add(fd, IdOf(connection), EPOLLIN | EPOLLONESHOT)) {
      CloseLocked(connection);
      return;
    }
    if (!timer_running_) KeepTime(true);
  }

  void Handle(Connection* connection) noexcept {
    {
      std::lock_guard<std::mutex> own(connection->owner);
      bool open = false;
      try {
        open = Work(connection);
      } catch (const std::exception&) {
        // A request that cannot be held or answered for lack of memory ends its connection.
      }
      // A request it sent already waits in its buffer, where no event announces it: the socket
      // being writable, as it is at once unless its client takes no replies, brings it back.
      uint32_t events = connection->phase == Phase::kWriting ? EPOLLOUT
                        : HoldsRequest(connection->in)       ? EPOLLIN | EPOLLOUT
                                                             : EPOLLIN;
      // Once armed, the next event may go to another thread: it waits for this lock first.
      if (open && waiters_[connection->shard].Arm(connection->fd, IdOf(connection),
                                                  events | EPOLLONESHOT)) {
        return;
      }
    }
    std::lock_guard<std::mutex> hold(connections_mutex_);
    CloseLocked(connection);
  }

  // Reads what came of the request; a whole one is answered and its reply sent as far as the
  // connection takes it. A request that came right behind the one answered, whose bytes were
  // read with it, is taken next, and so is one that comes while the thread keeps the connection
  // (Keep), up to kTurnRequests in all while no other thread of its shard serves the others:
  // they have their turns in between.
  // false when the connection is to be closed.
  bool Work(Connection* connection) {
    bool wait = false;
    for (int served = 0;;) {
      int64_t now = NowMs();
      if (connection->phase == Phase::kReading) {
        if (connection->ended) return false;
        RequestBytes request;
        if (!Read(connection, now, wait, &request)) return false;
        if (connection->phase == Phase::kReading) return true;  // not whole yet, or none came
        connection->deadline = INT64_MAX;
        answer_(request.data(), request.size(), &connection->out);
        connection->sent = 0;
        now = NowMs();
        connection->deadline = now + transfer_ms_;
        ++served;
      }
      if (!Write(connection, now)) return false;
      if (connection->phase != Phase::kReading) return true;
      // Past its turn it goes back behind the others, unless another thread of the shard waits
      // on the set and so serves them meanwhile.
      if (served >= kTurnRequests && !OtherServes(connection)) return true;
      wait = connection->in.empty();
      if (wait && !Keep(connection)) return true;
    }
  }

  // Whether the thread that sent a reply waits a moment on the connection for the next request
  // (Read's wait) instead of handing it back to the set. The kernel wakes a thread asleep in a
  // read of the connection as soon as the client takes the reply, and one asleep in the set only
  // when the request comes: on a virtual machine, where waking an idle processor is most of a
  // round trip, a client that calls again soon is answered sooner so. Only while another thread
  // of the shard waits on the set, which serves the shard's other connections meanwhile.
  bool Keep(const Connection* connection) const {
    return connection->may_keep && OtherServes(connection);
  }

  // Whether another thread of the connection's shard waits on its set.
  bool OtherServes(const Connection* connection) const {
    return !stop_ && waiting_[connection->shard].count > 0;
  }

  // A whole request was taken, with what came after it left in connection->in: the reply is
  // next. The rest of a request that came along must follow within the transfer time.
  bool Taken(Connection* connection, int64_t now) {
    connection->deadline = connection->in.empty() ? INT64_MAX : now + transfer_ms_;
    connection->phase = Phase::kWriting;
    return true;
  }

  // Takes a whole request from what has come (connection->in, then the socket) into *request
  // and turns the phase to writing; what came after it stays in connection->in. One read takes
  // a request's length and its body together. wait: nothing has come yet, and the first read
  // waits for it up to kKeepUs.
  bool Read(Connection* connection, int64_t now, bool wait, RequestBytes* request) {
    std::string& in = connection->in;
    char chunk[kSmallRead];
    for (;;) {
      if (in.size() >= kFrameHeader) {
        size_t length = FrameLength(in.data());
        if (length > kMaxReceived) return false;
        if (in.size() - kFrameHeader >= length) {
          request->Assign(in.data() + kFrameHeader, length);
          in.erase(0, kFrameHeader + length);
          return Taken(connection, now);
        }
      }
      // Large requests straight into their buffer, small ones through the chunk.
      size_t have = in.size();
      size_t missing =
          have >= kFrameHeader ? kFrameHeader + FrameLength(in.data()) - have : sizeof chunk;
      ssize_t n;
      if (missing > sizeof chunk) {
        size_t want = std::min(missing, kReadChunk);
        in.resize(have + want);
        n = ReceiveSome(connection->fd, &in[have], want);
        in.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      } else {
        if (wait) {
          n = ReceiveWithin(connection->fd, chunk, sizeof chunk);
          wait = false;
          now = NowMs();
        } else {
          n = ReceiveSome(connection->fd, chunk, sizeof chunk);
        }
        size_t got = static_cast<size_t>(std::max<ssize_t>(n, 0));
        // The usual case, a whole request in one read, without a copy into the buffer.
        if (have == 0 && got >= kFrameHeader && FrameLength(chunk) <= got - kFrameHeader) {
          size_t length = FrameLength(chunk);
          request->Assign(chunk + kFrameHeader, length);
          if (got > kFrameHeader + length) {
            in.assign(chunk + kFrameHeader + length, got - kFrameHeader - length);
          }
          return Taken(connection, now);
        }
        in.append(chunk, got);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (in.empty()) std::string().swap(in);  // an idle connection holds no buffer
        return true;
      }
      if (n <= 0) return false;
      if (have == 0) connection->deadline = now + transfer_ms_;
    }
  }

  // Sends what the connection takes of the reply; once it is all sent, the connection waits for
  // the next request.
  bool Write(Connection* connection, int64_t now) {
    while (connection->sent < connection->out.size()) {
      ssize_t n = SendSome(connection->fd, connection->out.data() + connection->sent,
                           connection->out.size() - connection->sent);
      if (n > 0) {
        connection->sent += static_cast<size_t>(n);
        connection->deadline = now + transfer_ms_;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    connection->out.Clear();
    connection->sent = 0;
    connection->phase = Phase::kReading;
    // A request begun already (its bytes came with the last one) has the transfer time.
    connection->deadline = now + (connection->in.empty() ? idle_ms_ : transfer_ms_);
    return true;
  }

  // One more thread for shard, unless it has its most or the host stops; false when none could
  // be made. The caller holds threads_mutex_.
  bool AddThreadLocked(size_t shard) noexcept {
    if (stop_ || shard_threads_[shard] >= kMaxThreadsPerShard) return true;
    for (size_t i = 0; i < kMaxThreadsPerShard; ++i) {
      Slot& slot = slots_[shard][i];
      if (slot.running) continue;
      // One that retired is past its last look at the host, or about to return.
      if (slot.thread.joinable()) slot.thread.join();
      try {
        slot.thread = std::thread([this, shard, i] { Serve(shard, i); });
      } catch (const std::exception&) {  // std::system_error without a thread
        return false;
      }
      slot.running = true;
      ++shard_threads_[shard];
      return true;
    }
    return true;
  }

  void AddThread(size_t shard) noexcept {
    std::lock_guard<std::mutex> hold(threads_mutex_);
    AddThreadLocked(shard);  // without one, those there go on
  }

  // The first thread of a shard whose set has something ready. Without a thread the set is
  // watched again at the next housekeeping, which runs while there are connections.
  void StartShard(size_t shard) noexcept {
    std::lock_guard<std::mutex> hold(threads_mutex_);
    if (shard_threads_[shard] > 0 || stop_) return;
    if (!AddThreadLocked(shard)) {
      std::lock_guard<std::mutex> connections(connections_mutex_);
      unstarted_[shard] = true;
      if (!timer_running_) KeepTime(true);
    }
  }

  // A thread that waited the shard idle time for nothing ends; the last of its shard hands the
  // set back to the first thread's watch. One that is the last waiting on the set beside others
  // that serve (a long procedure) goes on waiting, so that the shard's other connections are
  // served meanwhile. false when it goes on.
  bool Retire(size_t shard, size_t slot) noexcept {
    std::lock_guard<std::mutex> hold(threads_mutex_);
    if (stop_) return false;
    if (waiting_[shard].count == 0 && shard_threads_[shard] > 1) return false;
    slots_[shard][slot].running = false;
    if (--shard_threads_[shard] == 0) {
      // Anything ready in the set meanwhile wakes the watch at once.
      control_.Arm(waiters_[shard].fd(), kShardId + shard, EPOLLIN | EPOLLONESHOT);
    }
    // The first thread joins it; without the wake-up the slot's next thread does.
    uint64_t one = 1;
    while (write(reap_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return true;
  }

  // Joins the threads that retired, once each has returned.
  void Reap() noexcept {
    uint64_t count;
    while (read(reap_, &count, sizeof count) > 0) {
    }
    std::thread ended[kShards * kMaxThreadsPerShard];
    size_t n = 0;
    {
      std::lock_guard<std::mutex> hold(threads_mutex_);
      for (auto& shard : slots_) {
        for (Slot& slot : shard) {
          if (!slot.running && slot.thread.joinable()) ended[n++] = std::move(slot.thread);
        }
      }
    }
    for (size_t i = 0; i < n; ++i) ended[i].join();
  }

  // Set by Start, then read only (the reserve and the busy reply by the one accepting thread).
  Answerer answer_ = nullptr;
  int transfer_ms_ = 0;
  int idle_ms_ = 0;
  int shard_idle_ms_ = 0;
  size_t max_connections_ = 0;
  size_t per_client_ = 0;
  Listener listener_;
  Waiter control_;  // the first thread's: stop, listener, timer and the sets of idle shards
  Waiter waiters_[kShards];
  int stop_read_ = -1;
  int stop_write_ = -1;
  int timer_ = -1;
  int reap_ = -1;  // a thread retired
  std::mutex accept_mutex_;
  int reserve_ = -1;  // under accept_mutex_
  std::string busy_frame_;
  std::atomic<bool> stop_{false};

  // Under connections_mutex_.
  std::mutex connections_mutex_;
  Connections connections_;
  std::unordered_map<pid_t, size_t> client_connections_;  // of each client process, when known
  int64_t accept_resume_ = 0;  // the listening socket rests until then; 0: it does not
  size_t next_shard_ = 0;      // the shard of the next connection
  bool timer_running_ = false;
  bool unstarted_[kShards] = {};  // a shard whose first thread could not be made

  pid_t owner_ = 0;  // the process that serves
  std::thread first_;
  std::mutex threads_mutex_;
  // Under threads_mutex_. A slot's thread that retired is joined by the first thread, or when
  // the slot is used again, or when the host stops.
  struct Slot {
    std::thread thread;
    bool running = false;
  };
  Slot slots_[kShards][kMaxThreadsPerShard];
  size_t shard_threads_[kShards] = {};
  // Threads of each shard waiting for a descriptor, on lines of their own.
  struct alignas(64) Waiting {
    std::atomic<size_t> count{0};
  };
  Waiting waiting_[kShards];
};

}  // namespace

std::unique_ptr<HostLoop> MakeHostLoop() { return std::make_unique<PosixHost>(); }

}  // namespace tramelo
