// The host side that every system shares: the registered procedures, the answer to a request
// and the entries a procedure takes its arguments and gives its reply with. The system's host
// loop (host.h) takes the connections and their requests.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host.h"
#include "tramelo.h"
#include "wire.h"

namespace tramelo {
namespace {

constexpr size_t kMaxPopString = 255;

struct CallContext {
  const std::vector<Value>* arguments = nullptr;
  size_t next = 0;
  std::vector<Value> items;
  size_t reply_size = kReplyHead;  // of the reply with the items so far
  bool too_big = false;            // an item was refused: the reply would be too large
};

// Whether count more items of bytes in all (their heads included) fit the reply; once one does
// not, no later one does either, and the caller is told that its reply was too large.
bool Fits(CallContext* call, size_t count, size_t bytes) {
  if (call->too_big || count > kMaxItems - call->items.size() ||
      bytes > kMaxReply - call->reply_size) {
    call->too_big = true;
    return false;
  }
  call->reply_size += bytes;
  return true;
}

std::string Answer(const std::string& bytes);

class Server {
 public:
  // The loop ends before the procedures go: no thread of it looks one up any more.
  ~Server() { loop_.reset(); }

  // 0 when the host serves; else why not, also after the procedure was kept.
  int Register(const char* name, RemoteProcedure procedure) {
    if (name == nullptr || procedure == nullptr) return TRAMELO_EINVAL;
    size_t length = strnlen(name, kMaxName + 1);
    if (length == 0 || length > kMaxName) return TRAMELO_EINVAL;
    std::lock_guard<std::mutex> hold(start_mutex_);
    {
      std::unique_lock<std::shared_mutex> write(procedures_mutex_);
      procedures_[std::string(name, length)] = procedure;
    }
    if (!started_) {
      int rv = Start();
      // A start without memory, descriptors or a thread is tried again by the next one.
      started_ = rv != TRAMELO_ENOMEM;
      serving_ = rv;
    }
    return serving_;
  }

  int Serving() const { return serving_; }

  RemoteProcedure Find(const std::string& name) {
    std::shared_lock<std::shared_mutex> read(procedures_mutex_);
    auto found = procedures_.find(name);
    return found == procedures_.end() ? nullptr : found->second;
  }

 private:
  int Start() {
    std::unique_ptr<HostLoop> loop = MakeHostLoop();
    int rv = loop->Start(Answer);
    if (rv == TRAMELO_OK) loop_ = std::move(loop);
    return rv;
  }

  std::mutex start_mutex_;
  bool started_ = false;
  std::atomic<int> serving_{TRAMELO_ECONNECT};
  std::shared_mutex procedures_mutex_;
  std::unordered_map<std::string, RemoteProcedure> procedures_;
  std::unique_ptr<HostLoop> loop_;
};

Server& TheServer() {
  static Server server;
  return server;
}

std::string Answer(const std::string& bytes) {
  Reply reply;
  Request request;
  if (!DecodeRequest(bytes.data(), bytes.size(), &request)) {
    reply.status = kMalformed;
    return EncodeReply(reply);
  }
  RemoteProcedure procedure = TheServer().Find(request.name);
  if (procedure == nullptr) {
    reply.status = kUnknownProcedure;
    return EncodeReply(reply);
  }
  CallContext call;
  call.arguments = &request.arguments;
  reply.result = procedure(&call);
  // The caller learns that its reply was too large, and nothing of it.
  if (call.too_big) {
    reply.status = kTooBig;
  } else {
    reply.items = std::move(call.items);
  }
  return EncodeReply(reply);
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
  size_t total = 0;
  for (auto [value, size] : values) {
    if (value != nullptr && size > 0) total += static_cast<size_t>(size);
  }
  CallContext* context = Context(call);
  const size_t grows = tramelo::kItemHead + total;
  if (!tramelo::Fits(context, 1, grows)) return TRAMELO_ETOOBIG;
  try {
    tramelo::Value item{TRAMELO_BYTES, {}};
    item.bytes.reserve(total);
    for (auto [value, size] : values) {
      if (value == nullptr || size <= 0) continue;
      item.bytes.append(static_cast<const char*>(value), static_cast<size_t>(size));
    }
    context->items.push_back(std::move(item));
  } catch (const std::bad_alloc&) {
    context->reply_size -= grows;
    return TRAMELO_ENOMEM;  // nothing was added
  }
  return TRAMELO_OK;
}

int tramelo_push_string(void* call, const char* s1, const char* s2, const char* s3, const char* s4,
                        const char* s5, const char* s6) noexcept {
  if (call == nullptr) return TRAMELO_EINVAL;
  CallContext* context = Context(call);
  size_t count = 0;
  size_t grows = 0;
  for (const char* text : {s1, s2, s3, s4, s5, s6}) {
    if (text == nullptr) continue;
    ++count;
    grows += tramelo::kItemHead + strlen(text);
  }
  if (!tramelo::Fits(context, count, grows)) return TRAMELO_ETOOBIG;
  std::vector<tramelo::Value>& items = context->items;
  const size_t before = items.size();
  try {
    for (const char* text : {s1, s2, s3, s4, s5, s6}) {
      if (text != nullptr) items.push_back({TRAMELO_STRING, text});
    }
  } catch (const std::bad_alloc&) {
    // All of them or none.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(before), items.end());
    context->reply_size -= grows;
    return TRAMELO_ENOMEM;
  }
  return TRAMELO_OK;
}

int tramelo_serving(void) noexcept { return tramelo::TheServer().Serving(); }

}  // extern "C"
