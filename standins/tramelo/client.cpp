// The client side: connections to a host, calls by procedure name.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "endpoint.h"
#include "stream.h"
#include "tramelo.h"
#include "wire.h"

namespace tramelo {
namespace {

// Connections a client holds at most, in calls or idle: however many threads call through one
// client, it takes no more of a host than this. A call past it waits for one to come free.
constexpr size_t kMaxPool = 8;

struct IdleConnection {
  Channel fd;
  int64_t since;
};

// A client keeps the connections its calls gave back, for a while; each call takes one (or
// makes one), so calls of several threads run side by side.
struct Client {
  std::string path;
  int timeout_ms = 5000;
  int idle_ms = 3000;  // how long a connection may sit in idle before it is dropped
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<IdleConnection> idle;  // oldest first; room for kMaxPool
  size_t open = 0;                   // connections held, idle or in a call
};

// Closes the idle connections that sat too long or whose host went away; under the lock.
void DropStale(Client* client) {
  int64_t now = NowMs();
  auto& idle = client->idle;
  size_t kept = 0;
  for (const IdleConnection& connection : idle) {
    if (now - connection.since <= client->idle_ms && StillOpen(connection.fd)) {
      idle[kept++] = connection;
    } else {
      CloseConnection(connection.fd);
      --client->open;
    }
  }
  idle.resize(kept);
}

// A connection for a call: an idle one, else a new one while the client holds fewer than
// kMaxPool, else the first to come free by deadline. 0 or a TRAMELO_E* code.
int TakeConnection(Client* client, int64_t deadline, Channel* fd) {
  {
    std::unique_lock<std::mutex> hold(client->mutex);
    for (;;) {
      DropStale(client);
      if (!client->idle.empty()) {
        *fd = client->idle.back().fd;
        client->idle.pop_back();
        return TRAMELO_OK;
      }
      if (client->open < kMaxPool) break;
      int64_t left = deadline - NowMs();
      if (left <= 0) return TRAMELO_ETIMEOUT;
      client->freed.wait_for(hold, std::chrono::milliseconds(left));
    }
    ++client->open;
  }
  int rv = Dial(client->path, deadline, fd);
  if (rv != TRAMELO_OK) {
    std::lock_guard<std::mutex> hold(client->mutex);
    --client->open;
    client->freed.notify_one();
  }
  return rv;
}

// Keeps fd for a later call (the room was made when it was opened).
void GiveBack(Client* client, Channel fd) {
  std::lock_guard<std::mutex> hold(client->mutex);
  client->idle.push_back({fd, NowMs()});
  client->freed.notify_one();
}

// Closes fd, which broke or whose state is unknown.
void Discard(Client* client, Channel fd) noexcept {
  CloseConnection(fd);
  try {
    std::lock_guard<std::mutex> hold(client->mutex);
    --client->open;
    client->freed.notify_one();
  } catch (const std::system_error&) {  // the client's lock; its count stays one too high
  }
}

// The connection of one call: closed when the call ends, unless it was given back.
class CallConnection {
 public:
  CallConnection(Client* client, Channel fd) : client_(client), fd_(fd) {}
  ~CallConnection() {
    if (fd_ != kNoChannel) Discard(client_, fd_);
  }
  CallConnection(const CallConnection&) = delete;
  CallConnection& operator=(const CallConnection&) = delete;
  void GiveBack() {
    tramelo::GiveBack(client_, fd_);
    fd_ = kNoChannel;
  }

 private:
  Client* client_;
  Channel fd_;
};

bool ArgumentValue(const TrameloArg& arg, Value* value) {
  if (arg.data == nullptr && arg.size != 0) return false;
  value->kind = arg.type;
  switch (arg.type) {
    case TRAMELO_STRING: {
      const char* text = static_cast<const char*>(arg.data);
      if (arg.size < 0) {
        value->bytes = text != nullptr ? text : "";
      } else {
        value->bytes.assign(text, static_cast<size_t>(arg.size));
      }
      return value->bytes.find('\0') == std::string::npos;
    }
    case TRAMELO_INT:
      if (arg.data == nullptr) return false;
      value->bytes.assign(static_cast<const char*>(arg.data), 4);
      return true;
    default:
      return false;
  }
}

// One block: the reply, its item array and every item's bytes with a terminator.
TrameloReply* MakeReply(const Reply& decoded) {
  size_t bytes = sizeof(TrameloReply) + decoded.items.size() * sizeof(TrameloItem);
  for (const Value& item : decoded.items) bytes += item.bytes.size() + 1;
  char* block = static_cast<char*>(std::malloc(bytes));
  if (block == nullptr) return nullptr;
  auto* reply = reinterpret_cast<TrameloReply*>(block);
  auto* items = reinterpret_cast<TrameloItem*>(block + sizeof(TrameloReply));
  char* data = reinterpret_cast<char*>(items + decoded.items.size());
  reply->result = decoded.result;
  reply->count = static_cast<int>(decoded.items.size());
  reply->items = items;
  for (size_t i = 0; i < decoded.items.size(); ++i) {
    const Value& item = decoded.items[i];
    memcpy(data, item.bytes.data(), item.bytes.size());
    data[item.bytes.size()] = '\0';
    items[i] = {item.kind, data, static_cast<int>(item.bytes.size())};
    data += item.bytes.size() + 1;
  }
  return reply;
}

// tramelo_call on checked arguments; throws std::bad_alloc when memory runs out.
int Call(Client* client, const char* procedure, const TrameloArg* args, int argc,
         TrameloReply** reply) {
  size_t name_length = strnlen(procedure, kMaxName + 1);
  if (name_length == 0 || name_length > kMaxName) return TRAMELO_EINVAL;
  Request request;
  request.name = procedure;
  request.arguments.resize(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    if (!ArgumentValue(args[i], &request.arguments[static_cast<size_t>(i)])) {
      return TRAMELO_EINVAL;
    }
  }
  std::string message = EncodeRequest(request);
  if (message.size() > kMaxRequest) return TRAMELO_EINVAL;

  // Taking a connection, sending and the wait for the reply share one deadline.
  const int64_t deadline = NowMs() + client->timeout_ms;
  Channel fd = kNoChannel;
  int rv = TakeConnection(client, deadline, &fd);
  if (rv != TRAMELO_OK) return rv;
  CallConnection connection(client, fd);
  Transfer sent = SendFrame(fd, message, deadline);
  if (sent == Transfer::kTimeout) return TRAMELO_ETIMEOUT;
  // A host that could not take the connection said so before it closed it: that answer is
  // read even when the request could not be sent.
  std::string answer;
  Transfer got = ReceiveFrame(fd, kMaxReply, sent == Transfer::kDone ? deadline : NowMs(), &answer);
  if (got == Transfer::kTooLarge) return TRAMELO_ETOOBIG;
  if (got == Transfer::kTimeout && sent == Transfer::kDone) return TRAMELO_ETIMEOUT;
  if (got != Transfer::kDone) return TRAMELO_ECONNECT;
  Reply decoded;
  if (!DecodeReply(answer.data(), answer.size(), &decoded)) return TRAMELO_ECONNECT;
  if (decoded.status == kBusy) return TRAMELO_EBUSY;
  if (sent != Transfer::kDone) return TRAMELO_ECONNECT;
  connection.GiveBack();
  switch (decoded.status) {
    case kAnswered:
      break;
    case kUnknownProcedure:
      return TRAMELO_EUNKNOWN;
    case kTooBig:
      return TRAMELO_ETOOBIG;
    default:
      return TRAMELO_EREFUSED;
  }
  *reply = MakeReply(decoded);
  return *reply != nullptr ? TRAMELO_OK : TRAMELO_ENOMEM;
}

int IsConnected(Client* client) {
  {
    std::lock_guard<std::mutex> hold(client->mutex);
    DropStale(client);
    // Idle ones that are still open, or ones in calls right now.
    if (client->open > 0) return 1;
    ++client->open;
  }
  Channel fd = kNoChannel;
  if (Dial(client->path, DeadlineAfter(client->timeout_ms), &fd) != TRAMELO_OK) {
    std::lock_guard<std::mutex> hold(client->mutex);
    --client->open;
    client->freed.notify_one();
    return 0;
  }
  GiveBack(client, fd);
  return 1;
}

}  // namespace
}  // namespace tramelo

using tramelo::Client;

extern "C" {

int tramelo_open(const char* endpoint, void** handle) noexcept {
  if (handle == nullptr) return TRAMELO_EINVAL;
  *handle = nullptr;
  try {
    std::string path = tramelo::SocketPath(tramelo::EndpointAddress(endpoint));
    if (path.empty()) return TRAMELO_EENDPOINT;
    auto client = std::make_unique<Client>();
    client->path = std::move(path);
    client->timeout_ms = tramelo::ReplyTimeoutMs();
    client->idle_ms = tramelo::IdleTimeoutMs() / 10;
    client->idle.reserve(tramelo::kMaxPool);
    tramelo::Channel fd = tramelo::kNoChannel;
    int rv = tramelo::Dial(client->path, tramelo::DeadlineAfter(client->timeout_ms), &fd);
    if (rv != TRAMELO_OK) return rv;
    client->idle.push_back({fd, tramelo::NowMs()});
    client->open = 1;
    *handle = client.release();
    return TRAMELO_OK;
  } catch (const std::bad_alloc&) {
    return TRAMELO_ENOMEM;
  }
}

void* get_tramelo(const char* endpoint) noexcept {
  void* client = nullptr;
  return tramelo_open(endpoint, &client) == TRAMELO_OK ? client : nullptr;
}

int tramelo_is_connected(void* handle) noexcept {
  if (handle == nullptr) return 0;
  try {
    return tramelo::IsConnected(static_cast<Client*>(handle));
  } catch (const std::system_error&) {  // the client's lock
    return 0;
  }
}

int tramelo_call(void* handle, const char* procedure, const TrameloArg* args, int argc,
                 TrameloReply** reply) noexcept {
  if (handle == nullptr || procedure == nullptr || reply == nullptr || argc < 0 ||
      static_cast<size_t>(argc) > tramelo::kMaxArguments || (argc > 0 && args == nullptr)) {
    return TRAMELO_EINVAL;
  }
  *reply = nullptr;
  try {
    return tramelo::Call(static_cast<Client*>(handle), procedure, args, argc, reply);
  } catch (const std::exception&) {  // std::bad_alloc, std::system_error of the client's lock
    return TRAMELO_ENOMEM;
  }
}

void tramelo_free_reply(TrameloReply* reply) noexcept { std::free(reply); }

int free_tramelo(void* handle) noexcept {
  if (handle == nullptr) return TRAMELO_EINVAL;
  auto* client = static_cast<Client*>(handle);
  for (const tramelo::IdleConnection& connection : client->idle) {
    tramelo::CloseConnection(connection.fd);
  }
  delete client;
  return TRAMELO_OK;
}

}  // extern "C"
