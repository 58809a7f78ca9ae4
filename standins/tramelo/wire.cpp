/*
 * Turns requests and replies into byte strings and back, with integers in little-endian order. The
 * encoders append fields through the Put helpers; the decoders take the same fields in the same
 * order through a Reader, which checks the bytes left before it moves on. Both decoders refuse
 * oversized input first and bytes left over at the end last. When one returns false, its output
 * may already be partly filled and must not be used.
 */
#include "wire.h"

#include <cstring>

#include "tramelo.h"

namespace tramelo {
namespace {

constexpr char kRequestMagic[4] = {'T', 'R', 'Q', '1'};
constexpr char kReplyMagic[4] = {'T', 'R', 'P', '1'};

void PutU8(std::string* out, uint8_t v) { out->push_back(static_cast<char>(v)); }

void PutU16(std::string* out, uint16_t v) {
  PutU8(out, static_cast<uint8_t>(v));
  PutU8(out, static_cast<uint8_t>(v >> 8));
}

void PutU32(std::string* out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v));
  PutU16(out, static_cast<uint16_t>(v >> 16));
}

// One kind byte, four length bytes, then the content: the string "ab" becomes 01 02 00 00 00 61
// 62, so even an empty value takes 5 bytes.
void PutValue(std::string* out, const Value& value) {
  PutU8(out, static_cast<uint8_t>(value.kind));
  PutU32(out, static_cast<uint32_t>(value.bytes.size()));
  out->append(value.bytes);
}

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
  bool Bytes(size_t n, std::string* out) {
    // Compared before the copy, so a length field claiming more than the input holds allocates
    // nothing.
    if (left_ < n) return false;
    out->assign(reinterpret_cast<const char*>(p_), n);
    Skip(n);
    return true;
  }
  bool Value(tramelo::Value* value) {
    uint8_t kind;
    uint32_t length;
    if (!U8(&kind) || !U32(&length) || !Bytes(length, &value->bytes)) return false;
    value->kind = kind;
    switch (kind) {
      case TRAMELO_STRING:
        return value->bytes.find('\0') == std::string::npos;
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

}  // namespace

// Checks no limits: the name's length is cut to 16 bits and the argument count to 8, so the caller
// keeps both in range.
std::string EncodeRequest(const Request& request) {
  std::string out(kRequestMagic, sizeof kRequestMagic);
  PutU16(&out, static_cast<uint16_t>(request.name.size()));
  out.append(request.name);
  PutU8(&out, static_cast<uint8_t>(request.arguments.size()));
  for (const Value& argument : request.arguments) PutValue(&out, argument);
  return out;
}

bool DecodeRequest(const void* data, size_t size, Request* request) {
  if (size > kMaxRequest) return false;
  Reader in(data, size);
  uint16_t name_length;
  uint8_t count;
  if (!in.Magic(kRequestMagic) || !in.U16(&name_length) || name_length == 0 ||
      name_length > kMaxName || !in.Bytes(name_length, &request->name) ||
      request->name.find('\0') != std::string::npos || !in.U8(&count) || count > kMaxArguments) {
    return false;
  }
  request->arguments.assign(count, Value{});
  for (Value& argument : request->arguments) {
    // Raw bytes are a kind for replies only.
    if (!in.Value(&argument) || argument.kind == TRAMELO_BYTES) return false;
  }
  return in.AtEnd();
}

std::string EncodeReply(const Reply& reply) {
  std::string out(kReplyMagic, sizeof kReplyMagic);
  PutU32(&out, static_cast<uint32_t>(reply.status));
  PutU32(&out, static_cast<uint32_t>(reply.result));
  PutU32(&out, static_cast<uint32_t>(reply.items.size()));
  for (const Value& item : reply.items) PutValue(&out, item);
  return out;
}

bool DecodeReply(const void* data, size_t size, Reply* reply) {
  if (size > kMaxReply) return false;
  Reader in(data, size);
  uint32_t status;
  uint32_t result;
  uint32_t count;
  // An item takes at least 5 bytes, so a count that cannot fit is refused before the items are
  // allocated: with 12 bytes left, 3 items fail since 12 / 5 is 2.
  if (!in.Magic(kReplyMagic) || !in.U32(&status) || !in.U32(&result) || !in.U32(&count) ||
      count > kMaxItems || count > in.left() / 5) {
    return false;
  }
  reply->status = static_cast<int32_t>(status);
  reply->result = static_cast<int32_t>(result);
  reply->items.assign(count, Value{});
  for (Value& item : reply->items) {
    // Integers travel only as arguments, never as reply items.
    if (!in.Value(&item) || item.kind == TRAMELO_INT) return false;
  }
  return in.AtEnd();
}

}  // namespace tramelo
