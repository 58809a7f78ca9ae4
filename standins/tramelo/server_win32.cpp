// The host loop of Windows: instances of a named pipe served through one completion port by a
// bounded pool of threads of the library's own. A few instances always wait for clients; each
// connected one has one read or write under way at a time, and the thread that gets its
// completion reads the request, has it answered and sends the reply, so no request waits for
// another and a slow procedure holds up only its own connection. A thread that waited the shard
// idle time for nothing ends, all but the last, and the thread that keeps time runs only while
// there are connections: an idle host runs one thread, which waits for clients.
//
// Once it serves, the library stays loaded until the process ends: a library cannot wait for
// its own threads while it is being unloaded (they need the loader's lock to end), and a thread
// must not run on in unloaded code. The system ends the threads and closes the pipe with the
// process.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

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
// Connections served at once; one past the limit is answered kBusy and closed.
constexpr size_t kMaxConnections = 1024;
// Threads that serve: one at the start, one more whenever all of them are busy.
constexpr size_t kMaxThreads = 32;
// Instances that wait for a client, so that clients that come together find one free.
constexpr size_t kWaitingInstances = 8;
// How often the time-outs are looked at, and missing waiting instances made again.
constexpr DWORD kHousekeepingMs = 100;
// How much of a request one read takes at most.
constexpr size_t kReadChunk = 64 * 1024;
// The completion key that tells a thread to end.
constexpr ULONG_PTR kStopKey = 0;

// Accepting: the instance waits for a client. Reading: a connection waits for its request; once
// the request has begun, the rest must follow within the transfer time, with none it is closed
// after the idle time. Writing: its reply is sent as the client takes it, and it is closed when
// the client takes nothing for the transfer time.
enum class Phase { kAccepting, kReading, kWriting };

// Between two completions an instance belongs to the thread that got the first: only that one
// touches it, starts its next operation, closes it and frees it. The housekeeper only cancels
// the operation of one whose time ran out.
struct Instance {
  HANDLE pipe = nullptr;
  OVERLAPPED overlapped = {};
  // Handed from thread to thread with each completion; the lock shows that order to the thread
  // checker, which does not see the system's.
  std::mutex owner;
  std::atomic<int64_t> deadline{INT64_MAX};  // none while waiting for a client or answering
  Phase phase = Phase::kAccepting;
  bool close_after_write = false;  // the busy answer: closed once it is sent
  ULONG client = 0;                // the client's process, once counted in its share
  std::string in;                  // the request's frame as far as it came
  ReplyFrame out;                  // the reply's frame
  size_t sent = 0;
};

const char* ServeFailure(int rv) {
  switch (rv) {
    case TRAMELO_EPEER:
      return "a pipe of another user has that name";
    case TRAMELO_ECONNECT:
      return "a host of this user, or another process of it, holds the pipe";
    case TRAMELO_ENOMEM:
      return "no memory or handle for the pipe";
    default:
      return "no pipe can be made under that name";
  }
}

class Win32Host : public HostLoop {
 public:
  // Runs at the process's end only (the library stays loaded while it serves), when the system
  // has ended the threads already.
  ~Win32Host() override = default;

 private:
  int Start(Answerer answer) override {
    answer_ = answer;
    try {
      name_ = SocketPath(EndpointAddress(nullptr));
      busy_frame_ = Framed(EncodeReply(Reply{kBusy, 0, {}}));
      instances_.reserve(kMaxConnections + kWaitingInstances);
    } catch (const std::bad_alloc&) {
      return TRAMELO_ENOMEM;
    }
    if (name_.empty()) {
      fprintf(stderr, "tramelo: the endpoint is not a pipe name (\\\\.\\pipe\\NAME)\n");
      return TRAMELO_EENDPOINT;
    }
    transfer_ms_ = ReplyTimeoutMs();
    idle_ms_ = IdleTimeoutMs();
    thread_idle_ms_ = static_cast<DWORD>(ShardIdleMs());
    per_client_ = PerClientLimit();
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (port_ == nullptr || stop_ == nullptr) return Fail(TRAMELO_ENOMEM);
    // The first instance claims the name: a pipe of that name that anyone else made is an
    // error, never a second host beside it.
    int rv = Offer(true);
    if (rv != TRAMELO_OK) return Fail(rv);
    for (size_t i = 1; i < kWaitingInstances; ++i) Offer(false);
    // Pinned: see the top of the file.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&MakeHostLoop), &self);
    if (!AddThread()) return Fail(TRAMELO_ENOMEM);
    return TRAMELO_OK;
  }

  // Undoes a start that failed before any thread of the host ran.
  int Fail(int rv) {
    if (rv == TRAMELO_ENOMEM) {
      fprintf(stderr, "tramelo: no memory, handle or thread to serve with\n");
    } else {
      fprintf(stderr, "tramelo: cannot serve on %s: %s\n", name_.c_str(), ServeFailure(rv));
    }
    for (auto& entry : instances_) {
      CancelIoEx(entry.second->pipe, nullptr);
      CloseHandle(entry.second->pipe);
    }
    // The cancelled operations have written their ends before the port goes.
    if (port_ != nullptr) {
      DWORD bytes;
      ULONG_PTR key;
      OVERLAPPED* overlapped;
      for (size_t left = instances_.size(); left > 0; --left) {
        if (!GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, 1000) &&
            overlapped == nullptr) {
          break;
        }
      }
      CloseHandle(port_);
      port_ = nullptr;
    }
    instances_.clear();
    if (stop_ != nullptr) CloseHandle(stop_);
    stop_ = nullptr;
    return rv;
  }

  // Why the first instance could not be made: a host of ours that serves there, another
  // user's pipe, or none at all.
  int Claimed() {
    DWORD error = GetLastError();
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_NO_SYSTEM_RESOURCES) {
      return TRAMELO_ENOMEM;
    }
    if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) return TRAMELO_EENDPOINT;
    Channel probe = kNoChannel;
    int rv = Dial(name_, DeadlineAfter(1000), &probe);
    if (probe != kNoChannel) CloseConnection(probe);
    return rv == TRAMELO_EPEER ? TRAMELO_EPEER : TRAMELO_ECONNECT;
  }

  // A new instance that waits for a client. 0 or a TRAMELO_E* code.
  int Offer(bool first) {
    HANDLE pipe = MakePipeInstance(name_, first);
    if (pipe == nullptr) return first ? Claimed() : TRAMELO_ENOMEM;
    Instance* instance;
    try {
      auto made = std::make_unique<Instance>();
      instance = made.get();
      instance->pipe = pipe;
      std::lock_guard<std::mutex> hold(instances_mutex_);
      instances_.emplace(instance, std::move(made));
      ++waiting_instances_;
    } catch (const std::exception&) {
      CloseHandle(pipe);
      return TRAMELO_ENOMEM;
    }
    if (CreateIoCompletionPort(pipe, port_, reinterpret_cast<ULONG_PTR>(instance), 0) == nullptr) {
      Close(instance);
      return TRAMELO_ENOMEM;
    }
    bool waits = true;
    {
      std::lock_guard<std::mutex> own(instance->owner);
      if (!ConnectNamedPipe(pipe, &instance->overlapped)) {
        DWORD error = GetLastError();
        // A client that came between the making and the wait: its completion is posted here.
        if (error == ERROR_PIPE_CONNECTED) {
          waits = PostQueuedCompletionStatus(port_, 0, reinterpret_cast<ULONG_PTR>(instance),
                                             &instance->overlapped) != FALSE;
        } else {
          waits = error == ERROR_IO_PENDING;
        }
      }
    }
    if (!waits) {
      Close(instance);
      return TRAMELO_ENOMEM;
    }
    return TRAMELO_OK;
  }

  void Close(Instance* instance) {
    std::lock_guard<std::mutex> hold(instances_mutex_);
    if (instance->phase == Phase::kAccepting) {
      --waiting_instances_;
    } else {
      --connections_;
    }
    if (instance->client != 0) {
      auto share = of_client_.find(instance->client);
      if (share != of_client_.end() && --share->second == 0) of_client_.erase(share);
    }
    CloseHandle(instance->pipe);
    instances_.erase(instance);
  }

  static DWORD WINAPI ServeThread(void* self) {
    static_cast<Win32Host*>(self)->Serve();
    return 0;
  }
  static DWORD WINAPI HousekeepThread(void* self) {
    static_cast<Win32Host*>(self)->Housekeep();
    return 0;
  }

  bool AddThread() noexcept {
    std::lock_guard<std::mutex> hold(threads_mutex_);
    if (threads_ >= kMaxThreads) return true;
    HANDLE thread = CreateThread(nullptr, 0, &Win32Host::ServeThread, this, 0, nullptr);
    if (thread == nullptr) return false;
    CloseHandle(thread);
    ++threads_;
    return true;
  }

  // A thread that waited the idle time for nothing ends, unless it is the last, which waits for
  // the next client, or the last waiting beside others that serve (a long procedure), which
  // waits for the other clients meanwhile; true when it ends.
  bool Retire() noexcept {
    std::lock_guard<std::mutex> hold(threads_mutex_);
    if (threads_ <= 1 || waiting_ == 0) return false;
    --threads_;
    return true;
  }

  // A thread: serves one completion at a time. When it takes a request, which may run a long
  // procedure, and leaves none waiting, one more is made to wait for the others.
  void Serve() noexcept {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = kStopKey;
      OVERLAPPED* overlapped = nullptr;
      ++waiting_;
      BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, thread_idle_ms_);
      DWORD error = ok ? ERROR_SUCCESS : GetLastError();
      bool last = --waiting_ == 0;
      if (overlapped == nullptr) {
        if (!ok && error == WAIT_TIMEOUT) {
          if (Retire()) return;
          continue;
        }
        if (!ok || key == kStopKey) return;
        continue;
      }
      auto* instance = reinterpret_cast<Instance*>(key);
      if (last) AddThread();
      Handle(instance, ok != FALSE, bytes);
    }
  }

  // Starts the thread that keeps time, unless it runs; the caller holds instances_mutex_.
  void KeepTimeLocked() noexcept {
    if (housekeeping_) return;
    HANDLE thread = CreateThread(nullptr, 0, &Win32Host::HousekeepThread, this, 0, nullptr);
    // Without it the next client tries again.
    if (thread == nullptr) return;
    CloseHandle(thread);
    housekeeping_ = true;
  }

  // While there are connections, or waiting instances are missing: cancels the operations of
  // connections whose time ran out (the thread that gets the cancelled completion closes them)
  // and makes the waiting instances that are missing. Then it ends.
  void Housekeep() noexcept {
    while (WaitForSingleObject(stop_, kHousekeepingMs) == WAIT_TIMEOUT) {
      int64_t now = NowMs();
      size_t missing = 0;
      {
        std::lock_guard<std::mutex> hold(instances_mutex_);
        for (const auto& entry : instances_) {
          if (entry.second->deadline <= now) {
            CancelIoEx(entry.second->pipe, &entry.second->overlapped);
          }
        }
        if (waiting_instances_ < kWaitingInstances) {
          missing = kWaitingInstances - waiting_instances_;
        } else if (connections_ == 0) {
          housekeeping_ = false;
          return;
        }
      }
      for (size_t i = 0; i < missing; ++i) Offer(false);
    }
  }

  void Handle(Instance* instance, bool ok, DWORD bytes) noexcept {
    bool open = false;
    {
      std::lock_guard<std::mutex> own(instance->owner);
      try {
        open = ok ? Work(instance, bytes) : false;
      } catch (const std::exception&) {
        // A request that cannot be held or answered for lack of memory ends its connection.
      }
    }
    if (!open) {
      if (instance->phase == Phase::kAccepting) Offer(false);
      Close(instance);
    }
  }

  // The next step of an instance once its operation completed; false when it is to be closed.
  bool Work(Instance* instance, DWORD bytes) {
    int64_t now = NowMs();
    switch (instance->phase) {
      case Phase::kAccepting:
        return Admit(instance, now);
      case Phase::kReading: {
        if (bytes == 0) return false;
        std::string& in = instance->in;
        // Once a request has begun, the rest of it must follow within the transfer time.
        if (instance->sent == 0) instance->deadline = now + transfer_ms_;
        in.resize(instance->sent + bytes);
        instance->sent = in.size();
        if (in.size() >= kFrameHeader) {
          size_t length = FrameLength(in.data());
          if (length > kMaxReceived) return false;
          if (in.size() == kFrameHeader + length) {
            instance->deadline = INT64_MAX;
            answer_(in.data() + kFrameHeader, length, &instance->out);
            std::string().swap(in);
            instance->sent = 0;
            instance->phase = Phase::kWriting;
            instance->deadline = NowMs() + transfer_ms_;
            return WriteMore(instance);
          }
        }
        return ReadMore(instance);
      }
      case Phase::kWriting:
        instance->sent += bytes;
        if (bytes > 0) instance->deadline = now + transfer_ms_;
        if (instance->sent < instance->out.size()) return WriteMore(instance);
        if (instance->close_after_write) return false;
        instance->out.Clear();
        instance->sent = 0;
        instance->phase = Phase::kReading;
        instance->deadline = now + idle_ms_;
        return ReadMore(instance);
    }
    return false;
  }

  // A client came: a new instance takes its place, and the client is served if it runs as this
  // user and the host has room for it.
  bool Admit(Instance* instance, int64_t now) {
    bool room;
    {
      std::lock_guard<std::mutex> hold(instances_mutex_);
      --waiting_instances_;
      ++connections_;
      room = connections_ <= kMaxConnections;
      KeepTimeLocked();
    }
    instance->phase = Phase::kReading;
    Offer(false);
    ULONG client = 0;
    std::string user;
    if (!GetNamedPipeClientProcessId(instance->pipe, &client) || !ProcessUser(client, &user) ||
        !SameUser(user, OwnUser())) {
      return false;
    }
    if (room && client != 0) {
      // One client process holds at most its share: past it, it hears that the host is busy.
      std::lock_guard<std::mutex> hold(instances_mutex_);
      size_t& share = of_client_[client];
      room = share < per_client_;
      if (room) {
        ++share;
        instance->client = client;
      }
    }
    instance->sent = 0;
    if (!room) {
      instance->out.Assign(busy_frame_.data(), busy_frame_.size());
      instance->phase = Phase::kWriting;
      instance->close_after_write = true;
      instance->deadline = now + transfer_ms_;
      return WriteMore(instance);
    }
    instance->deadline = now + idle_ms_;
    return ReadMore(instance);
  }

  // Starts the read of the next part of the request (instance->sent bytes have come).
  bool ReadMore(Instance* instance) {
    std::string& in = instance->in;
    size_t have = instance->sent;
    size_t want = kFrameHeader - std::min(have, kFrameHeader);
    if (want == 0) want = std::min(kFrameHeader + FrameLength(in.data()) - have, kReadChunk);
    in.resize(have + want);
    instance->overlapped = {};
    if (!ReadFile(instance->pipe, &in[have], static_cast<DWORD>(want), nullptr,
                  &instance->overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    // The completion comes through the port either way.
    return true;
  }

  bool WriteMore(Instance* instance) {
    size_t left = instance->out.size() - instance->sent;
    instance->overlapped = {};
    if (!WriteFile(instance->pipe, instance->out.data() + instance->sent,
                   static_cast<DWORD>(std::min(left, kReadChunk)), nullptr,
                   &instance->overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    return true;
  }

  Answerer answer_ = nullptr;
  std::string name_;
  std::string busy_frame_;
  int transfer_ms_ = 0;
  int idle_ms_ = 0;
  DWORD thread_idle_ms_ = 0;
  size_t per_client_ = 0;
  std::unordered_map<ULONG, size_t> of_client_;  // connections of each client process
  HANDLE port_ = nullptr;
  HANDLE stop_ = nullptr;

  std::mutex instances_mutex_;
  std::unordered_map<Instance*, std::unique_ptr<Instance>> instances_;
  size_t waiting_instances_ = 0;  // in kAccepting
  size_t connections_ = 0;        // past kAccepting
  bool housekeeping_ = false;     // the thread that keeps time runs

  std::mutex threads_mutex_;
  size_t threads_ = 0;
  std::atomic<size_t> waiting_{0};  // threads waiting for a completion
};

}  // namespace

std::unique_ptr<HostLoop> MakeHostLoop() { return std::make_unique<Win32Host>(); }

}  // namespace tramelo
