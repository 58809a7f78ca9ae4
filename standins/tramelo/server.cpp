// The host side that every system shares: the registered procedures, the answer to a request
// and the entries a procedure takes its arguments and gives its reply with. The system's host
// loop (host.h) takes the connections and their requests.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "host.h"
#include "stream.h"
#include "tramelo.h"
#include "wire.h"

namespace tramelo {
namespace {

constexpr size_t kMaxPopString = 255;

// A call as its procedure runs: its arguments where the request has them, and its items
// written into the reply's frame as they are pushed, behind room for the frame's head.
struct CallContext {
  const RequestView* request = nullptr;
  size_t next = 0;
  ReplyFrame* out = nullptr;
  size_t items = 0;
  bool too_big = false;  // an item was refused: the reply would be too large
};

// Where a reply's items begin in its frame.
constexpr size_t kItemsStart = kFrameHeader + kReplyHead;

// Whether count more items of bytes in all (their heads included) fit the reply; once one does
// not, no later one does either, and the caller is told that its reply was too large.
bool Fits(CallContext* call, size_t count, size_t bytes) {
  // The reply so far: its head and the items pushed, behind the frame's length.
  const size_t reply_size = call->out->size() - kFrameHeader;
  if (call->too_big || count > kMaxItems - call->items || bytes > kMaxReply - reply_size) {
    call->too_big = true;
    return false;
  }
  return true;
}

void Answer(const char* bytes, size_t size, ReplyFrame* out);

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

  RemoteProcedure Find(std::string_view name) {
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
  // Ordered, so that a name is looked up as it lies in the request, without a copy.
  std::map<std::string, RemoteProcedure, std::less<>> procedures_;
  std::unique_ptr<HostLoop> loop_;
};

Server& TheServer() {
  static Server server;
  return server;
}

// Writes the frame's length and the reply's head in front of the items.
void Close(ReplyFrame* out, int32_t status, int32_t result, size_t items) {
  PutFrameLength(out->data(), out->size() - kFrameHeader);
  PutReplyHead(out->data() + kFrameHeader, status, result, static_cast<uint32_t>(items));
}

void Answer(const char* bytes, size_t size, ReplyFrame* out) {
  out->Truncate(0);
  out->Extend(kItemsStart);
  RequestView request;
  if (!DecodeRequest(bytes, size, &request)) return Close(out, kMalformed, 0, 0);
  RemoteProcedure procedure = TheServer().Find({request.name, request.name_size});
  if (procedure == nullptr) return Close(out, kUnknownProcedure, 0, 0);
  CallContext call;
  call.request = &request;
  call.out = out;
  int32_t result = procedure(&call);
  // The caller learns that its reply was too large, and nothing of it.
  if (call.too_big) {
    out->Truncate(kItemsStart);
    return Close(out, kTooBig, result, 0);
  }
  Close(out, kAnswered, result, call.items);
}

CallContext* Context(void* call) { return static_cast<CallContext*>(call); }

// Takes the next argument into buffer; 0 or a TRAMELO_E* code. A buffer of an integer's size
// takes an integer, any other a string: the bytes of one kind are never read as the other.
int PopInto(CallContext* call, void* buffer, size_t capacity) {
  if (call->next >= call->request->count) return TRAMELO_EMISSING;
  const ValueView& argument = call->request->arguments[call->next];
  if ((argument.kind == TRAMELO_INT) != (capacity == sizeof(int32_t))) return TRAMELO_ETYPE;
  size_t length = argument.size;
  if (argument.kind == TRAMELO_STRING) {
    if (length + 1 > capacity) return TRAMELO_ETOOLONG;
    if (length > 0) memcpy(buffer, argument.data, length);
    static_cast<char*>(buffer)[length] = '\0';
  } else {
    if (length > capacity) return TRAMELO_ETOOLONG;
    memcpy(buffer, argument.data, length);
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
    if (context->next < context->request->count &&
        context->request->arguments[context->next].kind != TRAMELO_STRING) {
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
  char* at;
  try {
    at = context->out->Extend(grows);
  } catch (const std::bad_alloc&) {
    return TRAMELO_ENOMEM;  // nothing was added
  }
  tramelo::PutItemHead(at, TRAMELO_BYTES, total);
  at += tramelo::kItemHead;
  for (auto [value, size] : values) {
    if (value == nullptr || size <= 0) continue;
    memcpy(at, value, static_cast<size_t>(size));
    at += size;
  }
  ++context->items;
  return TRAMELO_OK;
}

int tramelo_push_string(void* call, const char* s1, const char* s2, const char* s3, const char* s4,
                        const char* s5, const char* s6) noexcept {
  if (call == nullptr) return TRAMELO_EINVAL;
  CallContext* context = Context(call);
  const char* texts[6];
  size_t lengths[6];
  size_t count = 0;
  size_t grows = 0;
  for (const char* text : {s1, s2, s3, s4, s5, s6}) {
    if (text == nullptr) continue;
    texts[count] = text;
    lengths[count] = strlen(text);
    grows += tramelo::kItemHead + lengths[count];
    ++count;
  }
  if (!tramelo::Fits(context, count, grows)) return TRAMELO_ETOOBIG;
  char* at;
  try {
    at = context->out->Extend(grows);  // all of them or none
  } catch (const std::bad_alloc&) {
    return TRAMELO_ENOMEM;
  }
  for (size_t i = 0; i < count; ++i) {
    tramelo::PutItemHead(at, TRAMELO_STRING, lengths[i]);
    memcpy(at + tramelo::kItemHead, texts[i], lengths[i]);
    at += tramelo::kItemHead + lengths[i];
  }
  context->items += count;
  return TRAMELO_OK;
}

int tramelo_serving(void) noexcept { return tramelo::TheServer().Serving(); }

}  // extern "C"
