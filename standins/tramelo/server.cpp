// The host side: registered procedures served on a Unix-domain socket, each connection on a
// thread of the library's own. Unloading the library stops those threads and removes the socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "endpoint.h"
#include "stream.h"
#include "tramelo.h"
#include "wire.h"

namespace tramelo {
namespace {

// Requests up to this size are read and answered (an error reply when too large to decode);
// larger ones drop the connection.
constexpr size_t kMaxReceived = 16 * kMaxRequest;
constexpr size_t kMaxPopString = 255;
// Connections served at once; more wait in the listen queue.
constexpr size_t kMaxConnections = 64;

struct CallContext {
  const std::vector<Value>* arguments;
  size_t next = 0;
  std::vector<Value> items;
};

// Only the host's own user is answered.
bool PeerIsOwnUser(int fd) {
  ucred peer = {};
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == geteuid();
}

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
      int rv = Start();
      // A start that found no memory or thread is tried again by the next registration.
      started_ = rv != TRAMELO_ENOMEM;
      return rv;
    }
    return TRAMELO_OK;
  }

 private:
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Listens and starts the accepting thread; TRAMELO_ENOMEM, nothing left listening, when there
  // is no memory or thread for it.
  int Start() {
    try {
      std::string address = EndpointAddress(nullptr);
      path_ = SocketPath(address);
      if (path_.empty()) {
        fprintf(stderr, "tramelo: the endpoint is not a local socket path\n");
        return TRAMELO_EENDPOINT;
      }
      int rv = Listen();
      if (rv != TRAMELO_OK) {
        fprintf(stderr, "tramelo: cannot listen on %s: %s\n", address.c_str(), strerror(errno));
        path_.clear();
        return rv;
      }
    } catch (const std::bad_alloc&) {
      path_.clear();
      return TRAMELO_ENOMEM;
    }
    try {
      accepter_ = std::thread([this] { Accept(); });
    } catch (const std::exception&) {  // std::system_error without a thread, std::bad_alloc
      fprintf(stderr, "tramelo: no thread to accept connections on\n");
      Unlisten();
      return TRAMELO_ENOMEM;
    }
    return TRAMELO_OK;
  }

  int Listen() {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
      errno = ENAMETOOLONG;
      return TRAMELO_EENDPOINT;
    }
    memcpy(address.sun_path, path_.data(), path_.size());
    // A socket left behind by a host that is gone is replaced; a live host keeps its own.
    int probe = ConnectTo(path_);
    if (probe >= 0) {
      close(probe);
      errno = EADDRINUSE;
      return TRAMELO_ECONNECT;
    }
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return TRAMELO_ECONNECT;
    int stop[2];
    // The socket is made owner-only before it listens: no connection can come earlier.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path_.c_str(), 0600) != 0 || listen(listen_fd_, 64) != 0 ||
        pipe2(stop, O_CLOEXEC) != 0) {
      int error = errno;
      close(listen_fd_);
      listen_fd_ = -1;
      errno = error;
      return TRAMELO_ECONNECT;
    }
    stop_read_ = stop[0];
    stop_write_ = stop[1];
    return TRAMELO_OK;
  }

  void Stop() {
    if (listen_fd_ < 0) return;
    // Every wait of the library's threads also watches the stop pipe.
    char wake = 1;
    while (write(stop_write_, &wake, 1) < 0 && errno == EINTR) {
    }
    accepter_.join();
    for (Connection& connection : connections_) connection.thread.join();
    for (Connection& connection : connections_) close(connection.fd);
    connections_.clear();
    Unlisten();
  }

  // Closes the listening socket and the stop pipe and removes the socket.
  void Unlisten() {
    close(listen_fd_);
    close(stop_read_);
    close(stop_write_);
    listen_fd_ = stop_read_ = stop_write_ = -1;
    unlink(path_.c_str());
    path_.clear();
  }

  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Reap();
      if (!PeerIsOwnUser(fd) || connections_.size() >= kMaxConnections || !Spawn(fd)) close(fd);
    }
  }

  // Serves fd on a thread of its own; false when there is no memory or thread for one (the
  // connection is then dropped, and the next one tried).
  bool Spawn(int fd) noexcept {
    try {
      connections_.emplace_back();
    } catch (const std::bad_alloc&) {
      return false;
    }
    Connection& connection = connections_.back();
    connection.fd = fd;
    try {
      connection.thread = std::thread([this, &connection] {
        Serve(connection.fd);
        // The peer learns at once that nothing more is read; the socket is closed when reaped.
        shutdown(connection.fd, SHUT_RDWR);
        connection.done = true;
      });
    } catch (const std::exception&) {  // std::system_error without a thread, std::bad_alloc
      connections_.pop_back();
      return false;
    }
    return true;
  }

  // Joins the threads of connections that ended.
  void Reap() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      close(it->fd);
      it = connections_.erase(it);
    }
  }

  // Answers the requests on fd until it closes. A request that cannot be held or answered for
  // lack of memory, or whose procedure throws, ends the connection: the caller sees it close.
  void Serve(int fd) noexcept {
    try {
      std::string request;
      for (;;) {
        Received got = ReceiveMessage(fd, kMaxReceived, -1, stop_read_, &request);
        if (got != Received::kMessage) return;
        if (!SendMessage(fd, Answer(request.data(), request.size()))) return;
      }
    } catch (...) {
    }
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

  std::mutex mutex_;
  std::unordered_map<std::string, RemoteProcedure> procedures_;
  bool started_ = false;
  std::string path_;
  int listen_fd_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  std::thread accepter_;
  std::list<Connection> connections_;  // touched by the accepting thread, then by Stop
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

int proxy_regist_fun(const char* name, RemoteProcedure procedure) noexcept {
  try {
    return tramelo::TheServer().Register(name, procedure);
  } catch (const std::exception&) {  // std::bad_alloc, std::system_error of the lock
    return TRAMELO_ENOMEM;
  }
}

int tramelo_pop_param(void* call, void* b1, int c1, void* b2, int c2, void* b3, int c3, void* b4,
                      int c4, void* b5, int c5, void* b6, int c6) noexcept {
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

int tramelo_pop_string(void* call, char* s1, char* s2, char* s3, char* s4, char* s5,
                       char* s6) noexcept {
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
                       int s6) noexcept {
  if (call == nullptr) return TRAMELO_EINVAL;
  const std::pair<const void*, int> values[] = {{v1, s1}, {v2, s2}, {v3, s3},
                                                {v4, s4}, {v5, s5}, {v6, s6}};
  try {
    tramelo::Value item{TRAMELO_BYTES, {}};
    for (auto [value, size] : values) {
      if (value == nullptr || size <= 0) continue;
      item.bytes.append(static_cast<const char*>(value), static_cast<size_t>(size));
    }
    Context(call)->items.push_back(std::move(item));
  } catch (const std::bad_alloc&) {
    return TRAMELO_ENOMEM;  // nothing was added
  }
  return TRAMELO_OK;
}

int tramelo_push_string(void* call, const char* s1, const char* s2, const char* s3, const char* s4,
                        const char* s5, const char* s6) noexcept {
  if (call == nullptr) return TRAMELO_EINVAL;
  std::vector<tramelo::Value>& items = Context(call)->items;
  const size_t before = items.size();
  try {
    for (const char* text : {s1, s2, s3, s4, s5, s6}) {
      if (text != nullptr) items.push_back({TRAMELO_STRING, text});
    }
  } catch (const std::bad_alloc&) {
    // All of them or none.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(before), items.end());
    return TRAMELO_ENOMEM;
  }
  return TRAMELO_OK;
}

}  // extern "C"
