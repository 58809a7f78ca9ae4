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

// ---- The same without copies, for the calls themselves ----

// A field as it lies in a message's bytes (or in the caller's memory, for one to encode).
struct ValueView {
  int kind;
  const char* data;
  size_t size;
};

// A request as it lies in its bytes, valid while they are.
struct RequestView {
  const char* name = nullptr;
  size_t name_size = 0;
  size_t count = 0;
  ValueView arguments[kMaxArguments];
};
bool DecodeRequest(const void* data, size_t size, RequestView* request);

// The encoded size of a request, and the request written to out (that many bytes).
size_t RequestSize(size_t name_size, const ValueView* arguments, size_t count);
void PutRequest(char* out, const char* name, size_t name_size, const ValueView* arguments,
                size_t count);

// A reply's head as it lies in its bytes; its items follow from items on (NextItem).
struct ReplyView {
  int32_t status = kAnswered;
  int32_t result = 0;
  size_t count = 0;
  size_t item_bytes = 0;  // all items' bytes, their heads left out
  const char* items = nullptr;
};
// Checks the whole reply, every item included.
bool DecodeReply(const void* data, size_t size, ReplyView* reply);
// The item at *at, of a reply that DecodeReply took; *at moves on to the next.
ValueView NextItem(const char** at);

// A reply's head (kReplyHead bytes), and the head of an item of size bytes (kItemHead bytes,
// which its bytes follow).
void PutReplyHead(char* out, int32_t status, int32_t result, uint32_t count);
void PutItemHead(char* out, int kind, size_t size);

}  // namespace tramelo

#endif  // TRAMELO_WIRE_H_
