// The remote-call library's messages: whatever a decoder accepts encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "tramelo.h"
#include "wire.h"

// Both decoders get the same input, one after the other. A refusal ends that half without
// complaint, so only an accepted message is held to the limits and kinds below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  tramelo::Request request;
  if (tramelo::DecodeRequest(data, size, &request)) {
    FUZZ_CHECK(!request.name.empty() && request.name.size() <= tramelo::kMaxName);
    FUZZ_CHECK(request.arguments.size() <= tramelo::kMaxArguments);
    for (const tramelo::Value& argument : request.arguments) {
      FUZZ_CHECK(argument.kind == TRAMELO_STRING || argument.kind == TRAMELO_INT);
      if (argument.kind == TRAMELO_INT) FUZZ_CHECK(argument.bytes.size() == 4);
    }
    // Compared with the whole input: a decoder that ignored trailing bytes, or accepted two
    // spellings of one message, would fail here.
    FUZZ_CHECK(tramelo::EncodeRequest(request) == bytes);
  }

  tramelo::Reply reply;
  if (tramelo::DecodeReply(data, size, &reply)) {
    FUZZ_CHECK(reply.items.size() <= tramelo::kMaxItems);
    for (const tramelo::Value& item : reply.items) {
      FUZZ_CHECK(item.kind == TRAMELO_STRING || item.kind == TRAMELO_BYTES);
    }
    FUZZ_CHECK(tramelo::EncodeReply(reply) == bytes);
  }
  return 0;
}
