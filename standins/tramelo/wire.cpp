#include "wire.h"

#include <cstring>

#include "tramelo.h"

namespace tramelo {
namespace {

constexpr char kRequestMagic[4] = {'T', 'R', 'Q', '1'};
constexpr char kReplyMagic[4] = {'T', 'R', 'P', '1'};

// Writes fields to memory that was sized for them.
class Writer {
 public:
  explicit Writer(char* out) : p_(out) {}
  void U8(uint8_t v) { *p_++ = static_cast<char>(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Bytes(const void* bytes, size_t n) {
    if (n > 0) memcpy(p_, bytes, n);
    p_ += n;
  }
  void Value(int kind, const void* bytes, size_t n) {
    U8(static_cast<uint8_t>(kind));
    U32(static_cast<uint32_t>(n));
    Bytes(bytes, n);
  }

 private:
  char* p_;
};

// Reads fields from a byte range; every read fails once the range is exhausted.
class Reader {
 public:
  // Keeps only a pointer into data, which must outlive the reader.
  Reader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), left_(size) {}

  bool Magic(const char (&magic)[4]) {
    if (left_ < 4 || memcmp(p_, magic, 4) != 0) return false;
    Skip(4);
    return true;
  }
  bool U8(uint8_t* v) {
    if (left_ < 1) return false;
    *v = p_[0];
    Skip(1);
    return true;
  }
  bool U16(uint16_t* v) {
    if (left_ < 2) return false;
    *v = static_cast<uint16_t>(p_[0] | p_[1] << 8);
    Skip(2);
    return true;
  }
  bool U32(uint32_t* v) {
    if (left_ < 4) return false;
    *v = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
         static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
    Skip(4);
    return true;
  }
  bool Bytes(size_t n, const char** out) {
    if (left_ < n) return false;
    *out = reinterpret_cast<const char*>(p_);
    Skip(n);
    return true;
  }
  // A field whose kind is one of the three and whose bytes fit it.
  bool Value(ValueView* value) {
    uint8_t kind;
    uint32_t length;
    if (!U8(&kind) || !U32(&length) || !Bytes(length, &value->data)) return false;
    value->kind = kind;
    value->size = length;
    switch (kind) {
      case TRAMELO_STRING:
        return memchr(value->data, '\0', length) == nullptr;
      case TRAMELO_INT:
        return length == 4;
      case TRAMELO_BYTES:
        return true;
      default:
        return false;
    }
  }
  bool AtEnd() const { return left_ == 0; }
  size_t left() const { return left_; }
  const char* here() const { return reinterpret_cast<const char*>(p_); }

 private:
  // Callers check left_ first; a larger n would wrap the unsigned count and let later reads run
  // past the range.
  void Skip(size_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  size_t left_;
};

uint32_t U32At(const char* at) {
  const auto* p = reinterpret_cast<const uint8_t*>(at);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool DecodeRequest(const void* data, size_t size, RequestView* request) {
  if (size > kMaxRequest) return false;
  Reader in(data, size);
  uint16_t name_length;
  uint8_t count;
  if (!in.Magic(kRequestMagic) || !in.U16(&name_length) || name_length == 0 ||
      name_length > kMaxName || !in.Bytes(name_length, &request->name) ||
      memchr(request->name, '\0', name_length) != nullptr || !in.U8(&count) ||
      count > kMaxArguments) {
    return false;
  }
  request->name_size = name_length;
  request->count = count;
  for (size_t i = 0; i < count; ++i) {
    ValueView& argument = request->arguments[i];
    if (!in.Value(&argument) || argument.kind == TRAMELO_BYTES) return false;
  }
  return in.AtEnd();
}

size_t RequestSize(size_t name_size, const ValueView* arguments, size_t count) {
  size_t size = sizeof kRequestMagic + 2 + name_size + 1;
  for (size_t i = 0; i < count; ++i) size += kItemHead + arguments[i].size;
  return size;
}

void PutRequest(char* out, const char* name, size_t name_size, const ValueView* arguments,
                size_t count) {
  Writer w(out);
  w.Bytes(kRequestMagic, sizeof kRequestMagic);
  w.U16(static_cast<uint16_t>(name_size));
  w.Bytes(name, name_size);
  w.U8(static_cast<uint8_t>(count));
  for (size_t i = 0; i < count; ++i) {
    w.Value(arguments[i].kind, arguments[i].data, arguments[i].size);
  }
}

bool DecodeReply(const void* data, size_t size, ReplyView* reply) {
  if (size > kMaxReply) return false;
  Reader in(data, size);
  uint32_t status;
  uint32_t result;
  uint32_t count;
  if (!in.Magic(kReplyMagic) || !in.U32(&status) || !in.U32(&result) || !in.U32(&count) ||
      count > kMaxItems || count > in.left() / kItemHead) {
    return false;
  }
  reply->status = static_cast<int32_t>(status);
  reply->result = static_cast<int32_t>(result);
  reply->count = count;
  reply->items = in.here();
  reply->item_bytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ValueView item;
    if (!in.Value(&item) || item.kind == TRAMELO_INT) return false;
    reply->item_bytes += item.size;
  }
  return in.AtEnd();
}

ValueView NextItem(const char** at) {
  ValueView item;
  item.kind = static_cast<uint8_t>(**at);
  item.size = U32At(*at + 1);
  item.data = *at + kItemHead;
  *at = item.data + item.size;
  return item;
}

void PutReplyHead(char* out, int32_t status, int32_t result, uint32_t count) {
  Writer w(out);
  w.Bytes(kReplyMagic, sizeof kReplyMagic);
  w.U32(static_cast<uint32_t>(status));
  w.U32(static_cast<uint32_t>(result));
  w.U32(count);
}

void PutItemHead(char* out, int kind, size_t size) {
  Writer w(out);
  w.U8(static_cast<uint8_t>(kind));
  w.U32(static_cast<uint32_t>(size));
}

std::string EncodeRequest(const Request& request) {
  std::vector<ValueView> arguments;
  arguments.reserve(request.arguments.size());
  for (const Value& argument : request.arguments) {
    arguments.push_back({argument.kind, argument.bytes.data(), argument.bytes.size()});
  }
  std::string out(RequestSize(request.name.size(), arguments.data(), arguments.size()), '\0');
  PutRequest(out.data(), request.name.data(), request.name.size(), arguments.data(),
             arguments.size());
  return out;
}

bool DecodeRequest(const void* data, size_t size, Request* request) {
  RequestView view;
  if (!DecodeRequest(data, size, &view)) return false;
  request->name.assign(view.name, view.name_size);
  request->arguments.resize(view.count);
  for (size_t i = 0; i < view.count; ++i) {
    const ValueView& argument = view.arguments[i];
    request->arguments[i] = {argument.kind, std::string(argument.data, argument.size)};
  }
  return true;
}

std::string EncodeReply(const Reply& reply) {
  size_t size = kReplyHead;
  for (const Value& item : reply.items) size += kItemHead + item.bytes.size();
  std::string out(size, '\0');
  PutReplyHead(out.data(), reply.status, reply.result, static_cast<uint32_t>(reply.items.size()));
  char* at = out.data() + kReplyHead;
  for (const Value& item : reply.items) {
    PutItemHead(at, item.kind, item.bytes.size());
    memcpy(at + kItemHead, item.bytes.data(), item.bytes.size());
    at += kItemHead + item.bytes.size();
  }
  return out;
}

bool DecodeReply(const void* data, size_t size, Reply* reply) {
  ReplyView view;
  if (!DecodeReply(data, size, &view)) return false;
  reply->status = view.status;
  reply->result = view.result;
  reply->items.resize(view.count);
  const char* at = view.items;
  for (Value& item : reply->items) {
    ValueView next = NextItem(&at);
    item = {next.kind, std::string(next.data, next.size)};
  }
  return true;
}

}  // namespace tramelo
