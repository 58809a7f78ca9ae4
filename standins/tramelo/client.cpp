// The client side: connections to a host, calls by procedure name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  Link link;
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

// How long one receive of a call blocks in the system: the call's whole time is its deadline,
// and a receive that might outlast it waits in poll instead (see ReceiveOn).
int ReceiveBound(int timeout_ms) { return std::max(1, timeout_ms / 2); }

// Closes the idle connections that sat too long, and with probe those whose host went away;
// under the lock. Calls do not probe: a connection that the host closed meanwhile fails before
// anything of the call was taken, and the call dials again (Call).
void DropStale(Client* client, bool probe) {
  int64_t now = NowMs();
  auto& idle = client->idle;
  // Oldest first: when the first may stay, all may.
  if (!probe && (idle.empty() || now - idle.front().since <= client->idle_ms)) return;
  size_t kept = 0;
  for (IdleConnection& connection : idle) {
    if (now - connection.since <= client->idle_ms &&
        (!probe || StillOpen(connection.link.channel))) {
      idle[kept++] = connection;
    } else {
      CloseLink(&connection.link);
      --client->open;
    }
  }
  idle.resize(kept);
}

// A new connection, set up for calls.
int DialLink(Client* client, int64_t deadline, Link* link) {
  Channel fd = kNoChannel;
  int rv = Dial(client->path, deadline, &fd);
  if (rv != TRAMELO_OK) return rv;
  return OpenLink(fd, ReceiveBound(client->timeout_ms), link) ? TRAMELO_OK : TRAMELO_ENOMEM;
}

// A connection for a call: an idle one (*reused), else a new one while the client holds fewer
// than kMaxPool, else the first to come free by deadline. 0 or a TRAMELO_E* code.
int TakeConnection(Client* client, int64_t deadline, Link* link, bool* reused) {
  {
    std::unique_lock<std::mutex> hold(client->mutex);
    for (;;) {
      DropStale(client, false);
      if (!client->idle.empty()) {
        *link = client->idle.back().link;
        client->idle.pop_back();
        *reused = true;
        return TRAMELO_OK;
      }
      if (client->open < kMaxPool) break;
      int64_t left = deadline - NowMs();
      if (left <= 0) return TRAMELO_ETIMEOUT;
      client->freed.wait_for(hold, std::chrono::milliseconds(left));
    }
    ++client->open;
  }
  *reused = false;
  int rv = DialLink(client, deadline, link);
  if (rv != TRAMELO_OK) {
    std::lock_guard<std::mutex> hold(client->mutex);
    --client->open;
    client->freed.notify_one();
  }
  return rv;
}

// Keeps link for a later call (the room was made when it was opened).
void GiveBack(Client* client, const Link& link) {
  std::lock_guard<std::mutex> hold(client->mutex);
  client->idle.push_back({link, NowMs()});
  client->freed.notify_one();
}

// Closes link, which broke or whose state is unknown.
void Discard(Client* client, Link* link) noexcept {
  CloseLink(link);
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
  CallConnection(Client* client, const Link& link) : client_(client), link_(link) {}
  ~CallConnection() {
    if (link_.channel != kNoChannel) Discard(client_, &link_);
  }
  CallConnection(const CallConnection&) = delete;
  CallConnection& operator=(const CallConnection&) = delete;
  void GiveBack() {
    tramelo::GiveBack(client_, link_);
    link_ = Link{};
  }

 private:
  Client* client_;
  Link link_;
};

// The argument as it goes into the request, its bytes where the caller has them.
bool ArgumentValue(const TrameloArg& arg, ValueView* value) {
  if (arg.data == nullptr && arg.size != 0) return false;
  value->kind = arg.type;
  value->data = static_cast<const char*>(arg.data);
  switch (arg.type) {
    case TRAMELO_STRING:
      if (value->data == nullptr) {
        value->data = "";
        value->size = 0;
        return true;
      }
      value->size = arg.size < 0 ? strlen(value->data) : static_cast<size_t>(arg.size);
      return memchr(value->data, '\0', value->size) == nullptr;
    case TRAMELO_INT:
      value->size = 4;
      return arg.data != nullptr;
    default:
      return false;
  }
}

// Memory for replies. A reply goes to the caller in one block, given back by
// tramelo_free_reply, which is not told the client: blocks of the usual size are kept
// process-wide, a few of them, so that a call of a small reply takes no memory. Each block has
// its size in front.
constexpr size_t kKeptBlock = 1024;
constexpr size_t kKeptBlocks = 16;
struct alignas(std::max_align_t) BlockHead {
  size_t size;
};

class KeptBlocks {
 public:
  ~KeptBlocks() {
    for (auto& slot : slots_) ::operator delete(slot.exchange(nullptr));
  }
  // A block of at least bytes after its head, or nullptr.
  BlockHead* Take(size_t bytes) {
    if (bytes <= kKeptBlock) {
      for (auto& slot : slots_) {
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (void* kept = slot.exchange(nullptr, std::memory_order_acquire)) {
          return static_cast<BlockHead*>(kept);
        }
      }
      bytes = kKeptBlock;
    }
    if (bytes > SIZE_MAX - sizeof(BlockHead)) return nullptr;
    auto* block = static_cast<BlockHead*>(::operator new(sizeof(BlockHead) + bytes, std::nothrow));
    if (block != nullptr) block->size = bytes;
    return block;
  }
  void Give(BlockHead* block) {
    if (block->size == kKeptBlock) {
      for (auto& slot : slots_) {
        void* none = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(none, block, std::memory_order_release)) {
          return;
        }
      }
    }
    ::operator delete(block);
  }

 private:
  std::atomic<void*> slots_[kKeptBlocks] = {};
};

KeptBlocks g_blocks;

// One block: the reply, its item array and every item's bytes with a terminator.
TrameloReply* MakeReply(const ReplyView& decoded) {
  size_t bytes =
      sizeof(TrameloReply) + decoded.count * (sizeof(TrameloItem) + 1) + decoded.item_bytes;
  BlockHead* head = g_blocks.Take(bytes);
  if (head == nullptr) return nullptr;
  char* block = reinterpret_cast<char*>(head + 1);
  auto* reply = reinterpret_cast<TrameloReply*>(block);
  auto* items = reinterpret_cast<TrameloItem*>(block + sizeof(TrameloReply));
  char* data = reinterpret_cast<char*>(items + decoded.count);
  reply->result = decoded.result;
  reply->count = static_cast<int>(decoded.count);
  reply->items = items;
  const char* at = decoded.items;
  for (size_t i = 0; i < decoded.count; ++i) {
    ValueView item = NextItem(&at);
    if (item.size > 0) memcpy(data, item.data, item.size);
    data[item.size] = '\0';
    items[i] = {item.kind, data, static_cast<int>(item.size)};
    data += item.size + 1;
  }
  return reply;
}

void FreeReply(TrameloReply* reply) {
  if (reply != nullptr) g_blocks.Give(reinterpret_cast<BlockHead*>(reply) - 1);
}

// Whether a call that got no answer may go again, once, on a new connection: only when the host
// cannot have taken its request. The host closes a connection only between requests (idle too
// long, or stopping) or when the connection broke, never once it took a request whole but
// before its reply, unless it died meanwhile. A connection that lay idle in the pool may have
// been closed so: the request then finds it closed (the send fails), or the host closed it with
// the request still unread (the socket says so: kDropped). An end of the stream after the
// request went whole may be a host that died while running it; that call is not repeated, as
// modify_cfg or files_writes would run twice.
bool MayGoAgain(bool reused, Transfer sent, Transfer got) {
  if (!reused) return false;
  if (sent == Transfer::kClosed) return got != Transfer::kDone;
  return sent == Transfer::kDone && got == Transfer::kDropped;
}

// tramelo_call on checked arguments; throws std::bad_alloc when memory runs out.
int Call(Client* client, const char* procedure, const TrameloArg* args, int argc,
         TrameloReply** reply) {
  size_t name_length = strnlen(procedure, kMaxName + 1);
  if (name_length == 0 || name_length > kMaxName) return TRAMELO_EINVAL;
  ValueView arguments[kMaxArguments];
  const auto count = static_cast<size_t>(argc);
  for (size_t i = 0; i < count; ++i) {
    if (!ArgumentValue(args[i], &arguments[i])) return TRAMELO_EINVAL;
    if (arguments[i].size > kMaxRequest) return TRAMELO_EINVAL;
  }
  size_t size = RequestSize(name_length, arguments, count);
  if (size > kMaxRequest) return TRAMELO_EINVAL;
  FrameBytes request;
  char* frame = request.Extend(kFrameHeader + size);
  PutFrameLength(frame, size);
  PutRequest(frame + kFrameHeader, procedure, name_length, arguments, count);

  // Taking a connection, sending and the wait for the reply share one deadline.
  const int64_t deadline = NowMs() + client->timeout_ms;
  for (int attempt = 0;; ++attempt) {
    Link link;
    bool reused = false;
    int rv = TakeConnection(client, deadline, &link, &reused);
    if (rv != TRAMELO_OK) return rv;
    CallConnection connection(client, link);
    Transfer sent = SendOn(link, request.data(), request.size(), deadline);
    if (sent == Transfer::kTimeout) return TRAMELO_ETIMEOUT;
    // A host that could not take the connection said so before it closed it: that answer is
    // read even when the request could not be sent.
    FrameBytes answer;
    bool surplus = false;
    Transfer got =
        ReceiveOn(link, kMaxReply, sent == Transfer::kDone ? deadline : NowMs(), &answer, &surplus);
    if (attempt == 0 && MayGoAgain(reused, sent, got)) continue;
    if (got == Transfer::kTooLarge) return TRAMELO_ETOOBIG;
    if (got == Transfer::kTimeout && sent == Transfer::kDone) return TRAMELO_ETIMEOUT;
    if (got != Transfer::kDone) return TRAMELO_ECONNECT;
    ReplyView decoded;
    if (!DecodeReply(answer.data() + kFrameHeader, FrameLength(answer.data()), &decoded)) {
      return TRAMELO_ECONNECT;
    }
    if (decoded.status == kBusy) return TRAMELO_EBUSY;
    if (sent != Transfer::kDone) return TRAMELO_ECONNECT;
    // A host that sends more than its reply is out of step with the calls: not used again.
    if (!surplus) connection.GiveBack();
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
}

int IsConnected(Client* client) {
  {
    std::lock_guard<std::mutex> hold(client->mutex);
    DropStale(client, true);
    // Idle ones that are still open, or ones in calls right now.
    if (client->open > 0) return 1;
    ++client->open;
  }
  Link link;
  if (DialLink(client, DeadlineAfter(client->timeout_ms), &link) != TRAMELO_OK) {
    std::lock_guard<std::mutex> hold(client->mutex);
    --client->open;
    client->freed.notify_one();
    return 0;
  }
  GiveBack(client, link);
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
    tramelo::Link link;
    int rv = tramelo::DialLink(client.get(), tramelo::DeadlineAfter(client->timeout_ms), &link);
    if (rv != TRAMELO_OK) return rv;
    client->idle.push_back({link, tramelo::NowMs()});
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

void tramelo_free_reply(TrameloReply* reply) noexcept { tramelo::FreeReply(reply); }

int free_tramelo(void* handle) noexcept {
  if (handle == nullptr) return TRAMELO_EINVAL;
  auto* client = static_cast<Client*>(handle);
  for (tramelo::IdleConnection& connection : client->idle) {
    tramelo::CloseLink(&connection.link);
  }
  delete client;
  return TRAMELO_OK;
}

}  // extern "C"
