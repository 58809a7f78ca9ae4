// The messages between client and host: a request names a procedure and carries its arguments,
// a reply carries a status, the procedure's result and its items. Every field is bounded; a
// decoder refuses anything that does not fit its limits or its buffer exactly.
//
// Request: "TRQ1", u16 name length, name, u8 count, count x (u8 kind, u32 length, bytes)
// Reply:   "TRP1", i32 status, i32 result, u32 count, count x (u8 kind, u32 length, bytes)
// Integers are little-endian.
#ifndef TRAMELO_WIRE_H_
#define TRAMELO_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tramelo.h"

namespace tramelo {

constexpr size_t kMaxName = 64;
constexpr size_t kMaxArguments = 16;
constexpr size_t kMaxRequest = 64 * 1024;
constexpr size_t kMaxReply = TRAMELO_MAX_REPLY;
constexpr size_t kMaxItems = 1 << 20;

struct Value {
  int kind;  // TRAMELO_STRING, TRAMELO_INT, TRAMELO_BYTES
  std::string bytes;
};

struct Request {
  std::string name;
  std::vector<Value> arguments;
};

// Reply statuses. kBusy comes in place of any request on a connection that the host could not
// take (it is closed then); kTooBig in place of the items of a reply larger than kMaxReply.
enum Status : int32_t {
  kAnswered = 0,
  kUnknownProcedure = 1,
  kMalformed = 2,
  kBusy = 3,
  kTooBig = 4
};
// The encoded size of a reply without items, and what each item adds to it.
constexpr size_t kReplyHead = 16;
constexpr size_t kItemHead = 5;

struct Reply {
  int32_t status = kAnswered;
  int32_t result = 0;
  std::vector<Value> items;
};

std::string EncodeRequest(const Request& request);
// false when the bytes are no well-formed request within the limits.
bool DecodeRequest(const void* data, size_t size, Request* request);
std::string EncodeReply(const Reply& reply);
bool DecodeReply(const void* data, size_t size, Reply* reply);

}  // namespace tramelo

#endif  // TRAMELO_WIRE_H_
