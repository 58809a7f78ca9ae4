// The client side: connections to a host, calls by procedure name.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

// A client keeps idle connections to its host; each call takes one (or makes one), so calls of
// several threads run side by side.
struct Client {
  std::string path;
  int timeout_ms = 5000;
  std::mutex mutex;
  std::vector<int> idle;
};

// A new connection whose sends give up after the client's timeout.
int Connect(const Client& client) {
  int fd = ConnectTo(client.path);
  if (fd < 0) return fd;
  timeval limit = {client.timeout_ms / 1000, (client.timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

int TakeConnection(Client* client) {
  {
    std::lock_guard<std::mutex> hold(client->mutex);
    if (!client->idle.empty()) {
      int fd = client->idle.back();
      client->idle.pop_back();
      return fd;
    }
  }
  return Connect(*client);
}

// Keeps fd for a later call; one that cannot be kept (no memory) is closed.
void GiveBack(Client* client, int fd) noexcept {
  try {
    std::lock_guard<std::mutex> hold(client->mutex);
    client->idle.push_back(fd);
  } catch (const std::exception&) {  // std::bad_alloc, std::system_error of the lock
    close(fd);
  }
}

// The connection of one call: closed when the call ends, unless it was given back.
class CallConnection {
 public:
  explicit CallConnection(int fd) : fd_(fd) {}
  ~CallConnection() {
    if (fd_ >= 0) close(fd_);
  }
  CallConnection(const CallConnection&) = delete;
  CallConnection& operator=(const CallConnection&) = delete;
  void GiveBackTo(Client* client) {
    GiveBack(client, fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Whether an idle connection still leads to a host: nothing may be waiting to be read on it
// (a host that went away shows as the end of the stream).
bool StillOpen(int fd) {
  pollfd check = {fd, POLLIN, 0};
  return poll(&check, 1, 0) == 0;
}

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

  int fd = TakeConnection(client);
  // An idle connection whose host went away is replaced once by a new one.
  if (fd >= 0 && !StillOpen(fd)) {
    close(fd);
    fd = Connect(*client);
  }
  if (fd < 0) return TRAMELO_ECONNECT;
  CallConnection connection(fd);
  std::string answer;
  Received got = Received::kClosed;
  if (SendMessage(fd, message)) {
    got = ReceiveMessage(fd, kMaxReply, client->timeout_ms, -1, &answer);
  }
  if (got != Received::kMessage) {
    return got == Received::kTimeout ? TRAMELO_ETIMEOUT : TRAMELO_ECONNECT;
  }
  connection.GiveBackTo(client);
  Reply decoded;
  if (!DecodeReply(answer.data(), answer.size(), &decoded)) return TRAMELO_ECONNECT;
  if (decoded.status == kUnknownProcedure) return TRAMELO_EUNKNOWN;
  if (decoded.status != kAnswered) return TRAMELO_EREFUSED;
  *reply = MakeReply(decoded);
  return *reply != nullptr ? TRAMELO_OK : TRAMELO_ENOMEM;
}

}  // namespace
}  // namespace tramelo

using tramelo::Client;

extern "C" {

void* get_tramelo(const char* endpoint) noexcept {
  try {
    std::string path = tramelo::SocketPath(tramelo::EndpointAddress(endpoint));
    if (path.empty()) return nullptr;
    auto client = std::make_unique<Client>();
    client->path = std::move(path);
    client->timeout_ms = tramelo::ReplyTimeoutMs();
    client->idle.reserve(1);
    int fd = tramelo::Connect(*client);
    if (fd < 0) return nullptr;
    client->idle.push_back(fd);
    return client.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int tramelo_is_connected(void* handle) noexcept {
  if (handle == nullptr) return 0;
  auto* client = static_cast<Client*>(handle);
  int fd = -1;
  try {
    fd = tramelo::TakeConnection(client);
  } catch (const std::system_error&) {  // the client's lock
    return 0;
  }
  if (fd >= 0 && !tramelo::StillOpen(fd)) {
    close(fd);
    fd = tramelo::Connect(*client);
  }
  if (fd < 0) return 0;
  tramelo::GiveBack(client, fd);
  return 1;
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
  for (int fd : client->idle) close(fd);
  delete client;
  return TRAMELO_OK;
}

}  // extern "C"
