// The messages of the remote-call library: requests and replies survive a round trip, the bytes
// are laid out as documented, and every malformed or oversized message is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tramelo.h"
#include "wire.h"

namespace {

using tramelo::Reply;
using tramelo::Request;
using tramelo::Value;

// Hand-made fields, so that malformed messages can be put together byte by byte.
std::string U8(unsigned v) { return std::string(1, static_cast<char>(v)); }
// Low byte first: 0x0102 gives the bytes 02 01, and bits above the sixteenth are dropped.
std::string U16(unsigned v) { return U8(v & 0xFF) + U8((v >> 8) & 0xFF); }
std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }
// One value on the wire: a kind byte, the length in four bytes, then the bytes. The length is
// taken from the bytes, so a row that needs a false length has to join U8 and U32 itself.
std::string Field(unsigned kind, const std::string& bytes) {
  return U8(kind) + U32(static_cast<uint32_t>(bytes.size())) + bytes;
}
// The cast wraps modulo 2^32, so a negative number goes out as two's complement: -1 gives ff ff ff
// ff.
std::string IntBytes(int32_t v) { return U32(static_cast<uint32_t>(v)); }

// The count is written as given and not compared with the fields appended later, which lets a row
// promise more or fewer arguments than it holds. It takes one byte here, but four in a reply's
// head.
std::string RequestHead(const std::string& name, unsigned count) {
  return "TRQ1" + U16(static_cast<unsigned>(name.size())) + name + U8(count);
}
std::string ReplyHead(int32_t status, int32_t result, uint32_t count) {
  return "TRP1" + IntBytes(status) + IntBytes(result) + U32(count);
}

// The size is passed along with the data, so zero bytes inside a message do not end it.
bool Decodes(const std::string& bytes) {
  Request request;
  return tramelo::DecodeRequest(bytes.data(), bytes.size(), &request);
}
bool DecodesReply(const std::string& bytes) {
  Reply reply;
  return tramelo::DecodeReply(bytes.data(), bytes.size(), &reply);
}

// A failed ASSERT_EQ leaves only this helper, not the test that called it. It is needed here
// because the loop indexes both lists by the expected size.
void ExpectSameValues(const std::vector<Value>& expected, const std::vector<Value>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("value " + std::to_string(i));
    EXPECT_EQ(expected[i].kind, actual[i].kind);
    EXPECT_EQ(expected[i].bytes, actual[i].bytes);
  }
}

// Covers an empty string, bytes above 0x7f and a negative integer, which a decoder could lose
// through signed characters or by skipping empty fields.
Request SampleRequest() {
  return {"files_writes",
          {{TRAMELO_STRING, "today.log"},
           {TRAMELO_STRING, ""},
           {TRAMELO_STRING, "\xff\x01 high bytes \x7f"},
           {TRAMELO_INT, IntBytes(-1)}}};
}

Reply SampleReply() {
  Reply reply;
  reply.status = tramelo::kAnswered;
  reply.result = -7;
  // The third item gives its length, 7, because a string made from the bare literal would stop at
  // the first zero byte and hold only "a". Bytes may hold zeros; strings may not, as the malformed
  // rows below show.
  reply.items = {{TRAMELO_BYTES, IntBytes(3)},
                 {TRAMELO_STRING, "net"},
                 {TRAMELO_BYTES, std::string("a\0bc\0\0\0", 7)},
                 {TRAMELO_STRING, ""},
                 {TRAMELO_BYTES, ""}};
  return reply;
}

TEST(TrameloWire, RequestRoundTrip) {
  // After the sample come a request with no arguments, one with both the longest name and the most
  // arguments, and one with a single argument of 60000 bytes, whose length needs two bytes.
  const Request requests[] = {
      SampleRequest(),
      {"get_log_paths", {}},
      {std::string(tramelo::kMaxName, 'n'),
       std::vector<Value>(tramelo::kMaxArguments, Value{TRAMELO_STRING, "x"})},
      {"big", {{TRAMELO_STRING, std::string(60000, 'b')}}},
  };
  for (const Request& request : requests) {
    // Cut to 20 characters, since the third name is as long as names may be.
    SCOPED_TRACE(request.name.substr(0, 20));
    std::string bytes = tramelo::EncodeRequest(request);
    Request decoded;
    ASSERT_TRUE(tramelo::DecodeRequest(bytes.data(), bytes.size(), &decoded));
    EXPECT_EQ(request.name, decoded.name);
    ExpectSameValues(request.arguments, decoded.arguments);
  }
}

TEST(TrameloWire, ReplyRoundTrip) {
  Reply empty;
  empty.status = tramelo::kUnknownProcedure;
  const Reply replies[] = {SampleReply(), empty};
  for (const Reply& reply : replies) {
    SCOPED_TRACE("status " + std::to_string(reply.status));
    std::string bytes = tramelo::EncodeReply(reply);
    Reply decoded;
    // Preset so that a decoder which leaves the status untouched shows up in the comparison.
    decoded.status = 99;
    ASSERT_TRUE(tramelo::DecodeReply(bytes.data(), bytes.size(), &decoded));
    EXPECT_EQ(reply.status, decoded.status);
    EXPECT_EQ(reply.result, decoded.result);
    ExpectSameValues(reply.items, decoded.items);
  }
}

// The host reckons a reply's size while it grows, from these two figures.
TEST(TrameloWire, ReplySizeIsItsHeadAndEachItemWithItsHead) {
  // With the layout checked in the next test, the head takes 16 bytes and each item head 5. The
  // sample's five items hold 4 + 3 + 7 + 0 + 0 bytes, so the sum is 16 + 25 + 14 = 55.
  Reply reply = SampleReply();
  size_t expected = tramelo::kReplyHead;
  for (const Value& item : reply.items) expected += tramelo::kItemHead + item.bytes.size();
  EXPECT_EQ(expected, tramelo::EncodeReply(reply).size());
  EXPECT_EQ(tramelo::kReplyHead, tramelo::EncodeReply(Reply{}).size());
}

// Both sides of a connection may be built apart; the layout is fixed, little-endian.
TEST(TrameloWire, LayoutIsLittleEndianAndDocumented) {
  Request request{"ab", {{TRAMELO_STRING, "xyz"}, {TRAMELO_INT, IntBytes(0x01020304)}}};
  // Parts with zero bytes give their length, or they would end at the first zero. The literals are
  // split because a hex escape swallows every hex digit after it: "\x02ab" would be one escape,
  // not a count byte and a name.
  std::string expected = std::string("TRQ1") + std::string("\x02\x00", 2) + "ab" + "\x02" + "\x01" +
                         std::string("\x03\x00\x00\x00", 4) + "xyz" + "\x02" +
                         std::string("\x04\x00\x00\x00", 4) + "\x04\x03\x02\x01";
  EXPECT_EQ(expected, tramelo::EncodeRequest(request));

  Reply reply;
  reply.status = tramelo::kMalformed;
  reply.result = -2;
  reply.items = {{TRAMELO_STRING, "v"}};
  // The result -2 must appear as fe ff ff ff, and the item count takes four bytes.
  std::string expected_reply = std::string("TRP1") + std::string("\x02\x00\x00\x00", 4) +
                               "\xfe\xff\xff\xff" + std::string("\x01\x00\x00\x00", 4) + "\x01" +
                               std::string("\x01\x00\x00\x00", 4) + "v";
  EXPECT_EQ(expected_reply, tramelo::EncodeReply(reply));
}

TEST(TrameloWire, EveryTruncationIsRefused) {
  std::string request = tramelo::EncodeRequest(SampleRequest());
  // The whole message has to decode first; otherwise the refusal of its prefixes would prove
  // nothing.
  ASSERT_TRUE(Decodes(request));
  for (size_t length = 0; length < request.size(); ++length) {
    SCOPED_TRACE("request prefix of " + std::to_string(length) + " bytes");
    EXPECT_FALSE(Decodes(request.substr(0, length)));
  }
  std::string reply = tramelo::EncodeReply(SampleReply());
  ASSERT_TRUE(DecodesReply(reply));
  // The last item is empty, so the longest prefixes end inside its length field rather than inside
  // its bytes.
  for (size_t length = 0; length < reply.size(); ++length) {
    SCOPED_TRACE("reply prefix of " + std::to_string(length) + " bytes");
    EXPECT_FALSE(DecodesReply(reply.substr(0, length)));
  }
}

// The bytes are a std::string, not a C string, so that a row can carry zero bytes.
struct Case {
  const char* what;
  std::string bytes;
};

TEST(TrameloWire, MalformedRequestsAreRefused) {
  // A sound head that promises one argument, so that what a row appends is the reason for its
  // refusal.
  const std::string one_arg = RequestHead("get_cfgs", 1);
  // In the magic rows substr(4) drops the good magic and leaves the rest valid. The length
  // 0xFFFFFFFF is chosen because an end reckoned in 32 bits as position plus length would wrap to
  // one before the position and seem to lie inside the message.
  const Case cases[] = {
      {"bad magic", "TRQ2" + RequestHead("p", 0).substr(4)},
      {"reply magic", "TRP1" + RequestHead("p", 0).substr(4)},
      {"name of length 0", RequestHead("", 0)},
      {"name of 65 bytes", RequestHead(std::string(65, 'n'), 0)},
      {"name with a zero byte", RequestHead(std::string("get\0cfgs", 8), 0)},
      {"17 arguments", RequestHead("p", 17) +
                           [] {
                             std::string fields;
                             // All 17 arguments are really there, so the refusal comes from the
                             // limit and not from a short message.
                             for (int i = 0; i < 17; ++i) fields += Field(TRAMELO_STRING, "a");
                             return fields;
                           }()},
      {"kind 0", one_arg + Field(0, "a")},
      {"unknown kind", one_arg + Field(9, "a")},
      {"bytes are no argument kind", one_arg + Field(TRAMELO_BYTES, "a")},
      {"int of 3 bytes", one_arg + Field(TRAMELO_INT, "abc")},
      {"int of 5 bytes", one_arg + Field(TRAMELO_INT, "abcde")},
      {"int of 0 bytes", one_arg + Field(TRAMELO_INT, "")},
      {"string with a zero byte", one_arg + Field(TRAMELO_STRING, std::string("a\0b", 3))},
      {"length beyond the message", one_arg + U8(TRAMELO_STRING) + U32(0xFFFFFFFF) + "abc"},
      {"fewer arguments than counted", RequestHead("p", 2) + Field(TRAMELO_STRING, "a")},
      {"trailing byte", one_arg + Field(TRAMELO_STRING, "a") + "x"},
      {"trailing argument", one_arg + Field(TRAMELO_STRING, "a") + Field(TRAMELO_STRING, "b")},
      {"over 64 KiB", one_arg + Field(TRAMELO_STRING, std::string(tramelo::kMaxRequest, 's'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Decodes(c.bytes));
  }
  // The neighbours of the refused rows are taken.
  const Case accepted[] = {
      {"name of 64 bytes", RequestHead(std::string(64, 'n'), 0)},
      {"16 arguments", RequestHead("p", 16) +
                           [] {
                             std::string fields;
                             for (int i = 0; i < 16; ++i) fields += Field(TRAMELO_INT, IntBytes(i));
                             return fields;
                           }()},
      {"empty string", one_arg + Field(TRAMELO_STRING, "")},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(Decodes(c.bytes));
  }
}

TEST(TrameloWire, RequestOfExactly64KiBIsTaken) {
  // The request's bytes other than the argument's own.
  size_t room = tramelo::kMaxRequest - (RequestHead("p", 1) + Field(TRAMELO_STRING, "")).size();
  // The head takes 4 + 2 + 1 + 1 bytes and the empty field 5, 13 together, which leaves 65536 - 13
  // = 65523 for the argument. One byte more must be refused.
  std::string request = RequestHead("p", 1) + Field(TRAMELO_STRING, std::string(room, 's'));
  ASSERT_EQ(tramelo::kMaxRequest, request.size());
  EXPECT_TRUE(Decodes(request));
  EXPECT_FALSE(Decodes(RequestHead("p", 1) + Field(TRAMELO_STRING, std::string(room + 1, 's'))));
}

TEST(TrameloWire, MalformedRepliesAreRefused) {
  const std::string one_item = ReplyHead(0, 0, 1);
  // The smallest item is 5 bytes, a head with nothing after it. Three of them need 15, so 14 bytes
  // cannot hold a count of 3 whatever they contain.
  const Case cases[] = {
      {"bad magic", "TRQ1" + ReplyHead(0, 0, 0).substr(4)},
      {"int is no reply kind", one_item + Field(TRAMELO_INT, IntBytes(1))},
      {"unknown kind", one_item + Field(7, "a")},
      {"string with a zero byte", one_item + Field(TRAMELO_STRING, std::string("a\0", 2))},
      {"trailing byte", one_item + Field(TRAMELO_STRING, "a") + "x"},
      {"fewer items than counted", ReplyHead(0, 0, 2) + Field(TRAMELO_STRING, "a")},
      // Counts that the bytes cannot hold are refused before anything is made for them.
      {"count of 2^32-1", ReplyHead(0, 0, 0xFFFFFFFF) + Field(TRAMELO_STRING, "a")},
      {"count past the limit", ReplyHead(0, 0, static_cast<uint32_t>(tramelo::kMaxItems) + 1)},
      {"count of 3 in 14 bytes", ReplyHead(0, 0, 3) + std::string(14, '\x01')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DecodesReply(c.bytes));
  }
}

TEST(TrameloWire, ItemCountBeyondTheBytesMakesNoLargeAllocation) {
  // Within the item limit, but five bytes of items cannot hold more than one; the decoder must
  // not make room for the count first (it keeps what it made when it gives up).
  std::string reply =
      ReplyHead(0, 0, static_cast<uint32_t>(tramelo::kMaxItems)) + Field(TRAMELO_BYTES, "");
  Reply decoded;
  EXPECT_FALSE(tramelo::DecodeReply(reply.data(), reply.size(), &decoded));
  // The capacity is checked rather than the size, since room reserved for the count would not show
  // in the size. One is allowed because the single item present may have been decoded before the
  // message was refused.
  EXPECT_LE(decoded.items.capacity(), 1u);
}

}  // namespace
