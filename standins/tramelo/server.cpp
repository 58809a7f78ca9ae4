// The host side: registered procedures served on a local endpoint by worker threads of the
// library's own, one nng context each. Unloading the library stops the workers and closes the
// endpoint.
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "endpoint.h"
#include "library.h"
#include "tramelo.h"
#include "wire.h"

namespace tramelo {
namespace {

constexpr int kWorkers = 4;
// Requests up to this size are read and answered (an error reply when too large to decode);
// larger ones drop the connection.
constexpr size_t kMaxReceived = 16 * kMaxRequest;
constexpr size_t kMaxPopString = 255;

struct CallContext {
  const std::vector<Value>* arguments;
  size_t next = 0;
  std::vector<Value> items;
};

// Answers only connections of the host's own user.
void CheckPeer(nng_pipe pipe, nng_pipe_ev /*event*/, void* /*arg*/) {
  uint64_t uid = 0;
  if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid) != 0 ||
      uid != static_cast<uint64_t>(geteuid())) {
    nng_pipe_close(pipe);
  }
}

struct Worker {
  nng_ctx ctx;
  nng_aio* aio = nullptr;
  std::thread thread;
};

class Server {
 public:
  ~Server() { Stop(); }

  int Register(const char* name, RemoteProcedure procedure) {
    if (name == nullptr || procedure == nullptr) return TRAMELO_EINVAL;
    size_t length = strnlen(name, kMaxName + 1);
    if (length == 0 || length > kMaxName) return TRAMELO_EINVAL;
    std::lock_guard<std::mutex> hold(mutex_);
    procedures_[std::string(name, length)] = procedure;
    if (!started_) {
      started_ = true;
      return Start();
    }
    return TRAMELO_OK;
  }

 private:
  int Start() {
    address_ = EndpointAddress(nullptr);
    if (address_.empty()) {
      fprintf(stderr, "tramelo: the endpoint is not a local socket path\n");
      return TRAMELO_EENDPOINT;
    }
    nng_listener listener;
    LibraryUsers(+1);
    int rv = nng_rep0_open(&socket_);
    if (rv == 0) rv = nng_pipe_notify(socket_, NNG_PIPE_EV_ADD_PRE, CheckPeer, nullptr);
    if (rv == 0) rv = nng_socket_set_size(socket_, NNG_OPT_RECVMAXSZ, kMaxReceived);
    if (rv == 0) rv = nng_listener_create(&listener, socket_, address_.c_str());
    if (rv == 0) rv = nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, 0600);
    if (rv == 0) rv = nng_listener_start(listener, 0);
    if (rv != 0) {
      fprintf(stderr, "tramelo: cannot listen on %s: %s\n", address_.c_str(), nng_strerror(rv));
      if (nng_socket_id(socket_) > 0) nng_close(socket_);
      socket_ = NNG_SOCKET_INITIALIZER;
      LibraryUsers(-1);
      return TRAMELO_ECONNECT;
    }
    // Contexts and their aios are made here and freed by Stop, never while the socket closes.
    for (int i = 0; i < kWorkers; ++i) {
      Worker worker;
      if (nng_ctx_open(&worker.ctx, socket_) != 0) break;
      if (nng_aio_alloc(&worker.aio, nullptr, nullptr) != 0) {
        nng_ctx_close(worker.ctx);
        break;
      }
      workers_.push_back(std::move(worker));
    }
    for (Worker& worker : workers_) worker.thread = std::thread([this, &worker] { Serve(worker); });
    return TRAMELO_OK;
  }

  void Stop() {
    if (nng_socket_id(socket_) <= 0) return;
    // A stopped aio ends its operation and fails every later one, so each worker leaves its loop.
    stopping_ = true;
    for (Worker& worker : workers_) nng_aio_stop(worker.aio);
    for (Worker& worker : workers_) worker.thread.join();
    for (Worker& worker : workers_) {
      nng_ctx_close(worker.ctx);
      nng_aio_free(worker.aio);
    }
    workers_.clear();
    nng_close(socket_);
    socket_ = NNG_SOCKET_INITIALIZER;
    unlink(address_.c_str() + strlen("ipc://"));
    LibraryUsers(-1);
  }

  RemoteProcedure Find(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = procedures_.find(name);
    return found == procedures_.end() ? nullptr : found->second;
  }

  std::string Answer(const void* data, size_t size) {
    Reply reply;
    Request request;
    if (!DecodeRequest(data, size, &request)) {
      reply.status = kMalformed;
      return EncodeReply(reply);
    }
    RemoteProcedure procedure = Find(request.name);
    if (procedure == nullptr) {
      reply.status = kUnknownProcedure;
      return EncodeReply(reply);
    }
    CallContext call{&request.arguments, 0, {}};
    reply.result = procedure(&call);
    reply.items = std::move(call.items);
    return EncodeReply(reply);
  }

  void Serve(Worker& worker) {
    nng_ctx ctx = worker.ctx;
    nng_aio* aio = worker.aio;
    while (!stopping_) {
      nng_ctx_recv(ctx, aio);
      nng_aio_wait(aio);
      if (nng_aio_result(aio) != 0) continue;
      nng_msg* msg = nng_aio_get_msg(aio);
      std::string answer = Answer(nng_msg_body(msg), nng_msg_len(msg));
      nng_msg_clear(msg);
      if (nng_msg_append(msg, answer.data(), answer.size()) != 0) {
        nng_msg_free(msg);
        continue;
      }
      nng_aio_set_msg(aio, msg);
      nng_ctx_send(ctx, aio);
      nng_aio_wait(aio);
      if (nng_aio_result(aio) != 0) nng_msg_free(nng_aio_get_msg(aio));
    }
  }

  std::mutex mutex_;
  std::unordered_map<std::string, RemoteProcedure> procedures_;
  bool started_ = false;
  std::string address_;
  nng_socket socket_ = NNG_SOCKET_INITIALIZER;
  std::atomic<bool> stopping_{false};
  // A deque: the workers' threads keep references to their elements.
  std::deque<Worker> workers_;
};

Server& TheServer() {
  static Server server;
  return server;
}

CallContext* Context(void* call) { return static_cast<CallContext*>(call); }

// Takes the next argument into buffer; 0 or a TRAMELO_E* code. A buffer of an integer's size
// takes an integer, any other a string: the bytes of one kind are never read as the other.
int PopInto(CallContext* call, void* buffer, size_t capacity) {
  if (call->next >= call->arguments->size()) return TRAMELO_EMISSING;
  const Value& argument = (*call->arguments)[call->next];
  if ((argument.kind == TRAMELO_INT) != (capacity == sizeof(int32_t))) return TRAMELO_ETYPE;
  size_t length = argument.bytes.size();
  if (argument.kind == TRAMELO_STRING) {
    if (length + 1 > capacity) return TRAMELO_ETOOLONG;
    memcpy(buffer, argument.bytes.data(), length);
    static_cast<char*>(buffer)[length] = '\0';
  } else {
    if (length > capacity) return TRAMELO_ETOOLONG;
    memcpy(buffer, argument.bytes.data(), length);
  }
  ++call->next;
  return TRAMELO_OK;
}

}  // namespace
}  // namespace tramelo

using tramelo::CallContext;
using tramelo::Context;

extern "C" {

int proxy_regist_fun(const char* name, RemoteProcedure procedure) {
  return tramelo::TheServer().Register(name, procedure);
}

int tramelo_pop_param(void* call, void* b1, int c1, void* b2, int c2, void* b3, int c3, void* b4,
                      int c4, void* b5, int c5, void* b6, int c6) {
  if (call == nullptr) return TRAMELO_EINVAL;
  const std::pair<void*, int> buffers[] = {{b1, c1}, {b2, c2}, {b3, c3},
                                           {b4, c4}, {b5, c5}, {b6, c6}};
  for (auto [buffer, capacity] : buffers) {
    if (buffer == nullptr) continue;
    if (capacity < 0) return TRAMELO_EINVAL;
    int rv = tramelo::PopInto(Context(call), buffer, static_cast<size_t>(capacity));
    if (rv != TRAMELO_OK) return rv;
  }
  return TRAMELO_OK;
}

int tramelo_pop_string(void* call, char* s1, char* s2, char* s3, char* s4, char* s5, char* s6) {
  if (call == nullptr) return TRAMELO_EINVAL;
  for (char* buffer : {s1, s2, s3, s4, s5, s6}) {
    if (buffer == nullptr) continue;
    CallContext* context = Context(call);
    if (context->next < context->arguments->size() &&
        (*context->arguments)[context->next].kind != TRAMELO_STRING) {
      return TRAMELO_ETYPE;
    }
    int rv = tramelo::PopInto(context, buffer, tramelo::kMaxPopString + 1);
    if (rv != TRAMELO_OK) return rv;
  }
  return TRAMELO_OK;
}

int tramelo_push_param(void* call, const void* v1, int s1, const void* v2, int s2, const void* v3,
                       int s3, const void* v4, int s4, const void* v5, int s5, const void* v6,
                       int s6) {
  if (call == nullptr) return TRAMELO_EINVAL;
  tramelo::Value item{TRAMELO_BYTES, {}};
  const std::pair<const void*, int> values[] = {{v1, s1}, {v2, s2}, {v3, s3},
                                                {v4, s4}, {v5, s5}, {v6, s6}};
  for (auto [value, size] : values) {
    if (value == nullptr || size <= 0) continue;
    item.bytes.append(static_cast<const char*>(value), static_cast<size_t>(size));
  }
  Context(call)->items.push_back(std::move(item));
  return TRAMELO_OK;
}

int tramelo_push_string(void* call, const char* s1, const char* s2, const char* s3, const char* s4,
                        const char* s5, const char* s6) {
  if (call == nullptr) return TRAMELO_EINVAL;
  for (const char* text : {s1, s2, s3, s4, s5, s6}) {
    if (text != nullptr) Context(call)->items.push_back({TRAMELO_STRING, text});
  }
  return TRAMELO_OK;
}

}  // extern "C"
