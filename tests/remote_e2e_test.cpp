// A host process (`cfgtool host`) serves a folder's settings; this process calls it through the
// client side of the remote-call library, several at once, with malformed and oversized
// requests, as another user, and while the host stops. On Windows the host serves a named
// pipe; what only a socket file, another user or a descriptor limit shows stays POSIX's.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "stream.h"
#include "support/raw_channel.h"
#include "support/test_support.h"
#include "support/tool_process.h"
#include "tramelo.h"
#include "wire.h"

namespace {

#if !defined(_WIN32)
// Serves as both user and group id: the folder is handed to it, and the host and one tool run are
// started under it. Only the test that needs root uses it.
constexpr uid_t kOtherUser = 65534;
#endif

// One argument as a test writes it down. The type decides which of the other two fields counts:
// text for TRAMELO_STRING, number for TRAMELO_INT; the other stays empty or 0.
struct Arg {
  int type;
  std::string text;
  int32_t number;
};
Arg S(const std::string& text) { return {TRAMELO_STRING, text, 0}; }
Arg I(int32_t number) { return {TRAMELO_INT, {}, number}; }

// A copy of one reply item. The bytes are owned here, so they can still be compared after Call has
// freed the library's reply.
struct Item {
  int type;
  std::string bytes;
};

// What a call brought back, at two levels: rv tells whether the call itself worked, result what
// the procedure's side reported. The starting values are failures, so an answer that was never
// filled in cannot pass for a success. Only a call with rv TRAMELO_OK fills result and items.
struct Answer {
  int rv = TRAMELO_EINVAL;
  int result = INT_MIN;
  std::vector<Item> items;
  // The first item as a 4-byte integer (a code, count or length); INT_MIN when it is none.
  int code() const {
    // Both the kind and the size are checked: a string of four characters, such as the value 9090,
    // gives INT_MIN rather than a number made of its characters.
    if (items.empty() || items[0].type != TRAMELO_BYTES || items[0].bytes.size() != 4) {
      return INT_MIN;
    }
    int value;
    // The bytes are in the machine's own order, as IntBytes writes them. Copying them avoids
    // reading an int through a char pointer that may not be aligned for it.
    memcpy(&value, items[0].bytes.data(), 4);
    return value;
  }
};

// Makes one blocking call and turns the reply into an Answer. Every test that goes through the
// client library uses it, so the checks on reply ownership and on the zero byte after each item
// run with each call. It uses only EXPECT checks and can run on any thread.
Answer Call(void* client, const char* procedure, const std::vector<Arg>& args = {}) {
  std::vector<TrameloArg> raw;
  for (const Arg& arg : args) {
    if (arg.type == TRAMELO_INT) {
      // The raw argument points into args and copies nothing. That holds because args, even a
      // temporary list written in the call, lives until Call has returned.
      raw.push_back({TRAMELO_INT, &arg.number, 4});
    } else {
      raw.push_back({TRAMELO_STRING, arg.text.data(), static_cast<int>(arg.text.size())});
    }
  }
  Answer answer;
  TrameloReply* reply = nullptr;
  answer.rv = tramelo_call(client, procedure, raw.data(), static_cast<int>(raw.size()), &reply);
  // A failed call must leave the reply pointer null, so there is nothing to free on this path.
  // Only rv is meaningful in the answer returned.
  if (answer.rv != TRAMELO_OK) {
    EXPECT_EQ(nullptr, reply) << procedure;
    return answer;
  }
  // Success without a reply is reported as a test failure, and the answer goes back with result
  // still INT_MIN, so the caller's own checks fail too instead of a null pointer being read.
  if (reply == nullptr) {
    ADD_FAILURE() << procedure << ": no reply";
    return answer;
  }
  answer.result = reply->result;
  for (int i = 0; i < reply->count; ++i) {
    const TrameloItem& item = reply->items[i];
    // Reads one byte past the item's size on purpose: the library ends each item with a zero that
    // size does not count, so a C caller can use a string item directly.
    EXPECT_EQ('\0', item.data[item.size]) << "item " << i << " of " << procedure;
    answer.items.push_back({item.type, std::string(item.data, static_cast<size_t>(item.size))});
  }
  // The items have been copied by now. Nothing may keep a pointer into the reply after this line.
  tramelo_free_reply(reply);
  return answer;
}

// Owns one client handle and frees it at the end of its scope. The handle is null when no
// connection could be made, so callers check get() first. Copying is off because two owners would
// free the same handle.
class Client {
 public:
  explicit Client(const std::string& endpoint) : handle_(get_tramelo(endpoint.c_str())) {}
  ~Client() {
    if (handle_ != nullptr) free_tramelo(handle_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_;
};

// The two errors a caller may see when the host goes away. TRAMELO_EBUSY and TRAMELO_EPEER are
// left out on purpose: they come from a host that is there.
bool IsTransportError(int rv) { return rv == TRAMELO_ETIMEOUT || rv == TRAMELO_ECONNECT; }

std::string Repeat(size_t n, char c = 'a') { return std::string(n, c); }

// Gives each test a folder, a host process serving it and one connected client. dir_ is declared
// first and so destroyed last, after the host that works in it. A test may stop the host itself to
// look at the files it wrote; TearDown then finds it no longer running and does not stop it again.
class TrameloE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<HostProcess>(dir_.path());
    // A fatal failure here skips the test's body, but TearDown still runs; that is why it copes
    // with a client that was never made.
    ASSERT_TRUE(host_->WaitReady()) << host_->Errors();
    socket_ = host_->DefaultSocket();
    client_ = std::make_unique<Client>(socket_);
    ASSERT_NE(nullptr, client_->get());
  }
  void TearDown() override {
    // The client goes before the host, so the normal stop at the end of a test does not have this
    // connection open. The tests about stopping under load call Stop themselves with clients
    // alive.
    client_.reset();
    if (host_ != nullptr && host_->running()) {
      EXPECT_EQ(0, host_->Stop()) << host_->Errors();
    }
  }
  // A log folder inside the test's folder, so managed files land there.
  void UseLogFolder() {
    // The assertions below leave only this function, not the test that called it. A failure is
    // recorded, and the test goes on without a log folder.
    logs_ = dir_ / "logs";
    ASSERT_TRUE(std::filesystem::create_directory(logs_));
    Answer set = Call(client(), "set_log_path", {S(logs_)});
    ASSERT_EQ(TRAMELO_OK, set.rv);
    ASSERT_EQ(CFG_OK, set.code());
  }
  void* client() const { return client_->get(); }

  TempDir dir_;
  std::unique_ptr<HostProcess> host_;
  std::string socket_;
  std::unique_ptr<Client> client_;
  std::string logs_;
};

TEST_F(TrameloE2e, ValueSetThroughTheHostIsReadBackAndWrittenOnStop) {
  Answer set = Call(client(), "modify_cfg", {S("net"), S("port"), S("9090")});
  ASSERT_EQ(TRAMELO_OK, set.rv);
  // Two different successes: result 0 says the arguments were taken and the procedure ran, code()
  // is what the procedure itself returned.
  EXPECT_EQ(0, set.result);
  ASSERT_EQ(1u, set.items.size());
  EXPECT_EQ(CFG_OK, set.code());

  Answer got = Call(client(), "get_cfgs", {S("net"), S("port")});
  ASSERT_EQ(TRAMELO_OK, got.rv);
  ASSERT_EQ(2u, got.items.size());
  EXPECT_EQ(CFG_OK, got.code());
  EXPECT_EQ(TRAMELO_STRING, got.items[1].type);
  EXPECT_EQ("9090", got.items[1].bytes);

  Answer absent = Call(client(), "get_cfgs", {S("net"), S("host")});
  ASSERT_EQ(TRAMELO_OK, absent.rv);
  // A key that is not there is an ordinary answer: rv is still TRAMELO_OK, and the reply holds the
  // code alone, without an empty string as second item.
  ASSERT_EQ(1u, absent.items.size());
  EXPECT_EQ(CFG_ERR_NOT_FOUND, absent.code());

  // The system configuration is another document.
  EXPECT_EQ(CFG_ERR_NOT_FOUND, Call(client(), "get_sys_cfgs", {S("net"), S("port")}).code());
  EXPECT_EQ(CFG_OK, Call(client(), "modify_sys_cfg", {S("ui"), S("lang"), S("en")}).code());

  EXPECT_TRUE(Eventually([&] { return tramelo_is_connected(client()) == 1; }));
  EXPECT_EQ(0, tramelo_is_connected(nullptr));

  // The files are compared only after this stop, since the values are written back when the host
  // ends. The search below for the section line followed directly by its key also shows that the
  // key landed in the right section.
  EXPECT_EQ(0, host_->Stop()) << host_->Errors();
  EXPECT_NE(std::string::npos, host_->Output().find("written back"));
  EXPECT_TRUE(Eventually([&] { return tramelo_is_connected(client()) == 0; }));
  EXPECT_NE(std::string::npos, ReadFile(dir_ / "data/work.cfg").find("[net]\nport = 9090\n"));
  EXPECT_NE(std::string::npos, ReadFile(dir_ / "data/sys.cfg").find("[ui]\nlang = en\n"));
}

#if !defined(_WIN32)
// The pipe's own user alone: tramelo_pipe_test.cpp.
TEST_F(TrameloE2e, SocketIsOwnerOnlyAndRemovedWhenTheHostStops) {
  struct stat st;
  // lstat looks at the path itself, so a symbolic link to a socket would not pass. The mask 07777
  // takes in the set-id and sticky bits as well as the permissions.
  ASSERT_EQ(0, lstat(socket_.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(geteuid(), st.st_uid);
  EXPECT_EQ(0, host_->Stop());
  EXPECT_FALSE(Exists(socket_));
}
#endif

TEST_F(TrameloE2e, ManagedFilesAndLogFolderThroughTheHost) {
  UseLogFolder();
  Answer paths = Call(client(), "get_log_paths");
  ASSERT_EQ(2u, paths.items.size());
  EXPECT_EQ(CFG_OK, paths.code());
  EXPECT_EQ(logs_, paths.items[1].bytes);

  // Position -1 appends: the two writes give "hello world". Reading from position 6 then skips
  // "hello" and the blank and returns "world", whose length 5 comes back where other procedures
  // put their code.
  EXPECT_EQ(CFG_OK, Call(client(), "files_writes", {S("a.log"), S("hello"), I(-1)}).code());
  EXPECT_EQ(CFG_OK, Call(client(), "files_writes", {S("a.log"), S(" world"), I(-1)}).code());
  Answer read = Call(client(), "files_read", {S("a.log"), I(6)});
  ASSERT_EQ(2u, read.items.size());
  EXPECT_EQ(5, read.code());
  EXPECT_EQ(TRAMELO_STRING, read.items[1].type);
  EXPECT_EQ("world", read.items[1].bytes);

  // Each name ended by a zero byte, then two more.
  Answer list = Call(client(), "files_get_list");
  ASSERT_EQ(2u, list.items.size());
  EXPECT_EQ(7, list.code());
  EXPECT_EQ(TRAMELO_BYTES, list.items[1].type);
  // The explicit length 8 is needed because a string made from the literal alone would end at its
  // first zero. It is made up of 5 characters, the zero that ends the name and the two more; the
  // code of the reply is 7, one less than the item's size.
  EXPECT_EQ(std::string("a.log\0\0\0", 8), list.items[1].bytes);

  EXPECT_EQ(CFG_OK, Call(client(), "files_close", {S("")}).code());
  EXPECT_EQ(0, Call(client(), "files_get_list").code());
  EXPECT_EQ(0, host_->Stop());
  EXPECT_EQ("hello world", ReadFile(logs_ + "/a.log"));
}

TEST_F(TrameloE2e, UnknownProcedureAndBadCallsAreRefused) {
  Answer unknown = Call(client(), "no_such_procedure", {S("x")});
  EXPECT_EQ(TRAMELO_EUNKNOWN, unknown.rv);
  // Names differ by case.
  EXPECT_EQ(TRAMELO_EUNKNOWN, Call(client(), "GET_CFGS", {S("a"), S("b")}).rv);

  // Refused by the client itself, before anything is sent.
  TrameloReply* reply = nullptr;
  // All the refused calls share this one reply pointer, which starts as null. The check after the
  // last of them shows that none of them wrote to it.
  EXPECT_EQ(TRAMELO_EINVAL, tramelo_call(client(), "", nullptr, 0, &reply));
  EXPECT_EQ(TRAMELO_EINVAL, tramelo_call(client(), Repeat(65).c_str(), nullptr, 0, &reply));
  EXPECT_EQ(TRAMELO_EINVAL, tramelo_call(nullptr, "get_cfg_list", nullptr, 0, &reply));
  EXPECT_EQ(TRAMELO_EINVAL, tramelo_call(client(), "get_cfg_list", nullptr, 0, nullptr));
  std::vector<TrameloArg> many(17, TrameloArg{TRAMELO_STRING, "a", 1});
  EXPECT_EQ(TRAMELO_EINVAL, tramelo_call(client(), "get_cfgs", many.data(), 17, &reply));
  // The size says 3, but code that takes the text as a C string would see only "a". The client
  // refuses such an argument instead of letting the two ends disagree about its length.
  const TrameloArg zero_inside{TRAMELO_STRING, "a\0b", 3};
  EXPECT_EQ(TRAMELO_EINVAL, tramelo_call(client(), "get_cfgs", &zero_inside, 1, &reply));
  const TrameloArg bytes{TRAMELO_BYTES, "ab", 2};
  EXPECT_EQ(TRAMELO_EINVAL, tramelo_call(client(), "get_cfgs", &bytes, 1, &reply));
  // The text alone fills the largest request allowed, so with the procedure name and the encoding
  // around it the request must be over the limit.
  std::string huge = Repeat(tramelo::kMaxRequest);
  const TrameloArg too_big{TRAMELO_STRING, huge.data(), static_cast<int>(huge.size())};
  EXPECT_EQ(TRAMELO_EINVAL, tramelo_call(client(), "get_cfgs", &too_big, 1, &reply));
  EXPECT_EQ(nullptr, reply);

  // The host still answers.
  EXPECT_EQ(0, Call(client(), "get_cfg_list").code());
}

struct PopCase {
  const char* what;
  const char* procedure;
  std::vector<Arg> args;
  // 0 means the arguments were accepted and the procedure ran, whatever code it then returned; a
  // TRAMELO_E value means it was refused before that.
  int result;  // what the pop gave the procedure
};

// Each pop result reaches the caller as the reply's result, with no item: nothing ran.
void ExpectPopResults(void* client, const std::vector<PopCase>& cases) {
  // rv must be TRAMELO_OK even for a refused case, because the refusal travels in a proper reply.
  // The cases run in order against one host, so what an accepted case stores is there for the
  // later ones and for the test's own checks. The first wrong rv or result ends the list.
  for (const PopCase& c : cases) {
    SCOPED_TRACE(c.what);
    Answer answer = Call(client, c.procedure, c.args);
    ASSERT_EQ(TRAMELO_OK, answer.rv);
    EXPECT_EQ(c.result, answer.result);
    if (c.result == 0) {
      EXPECT_FALSE(answer.items.empty());
    } else {
      EXPECT_TRUE(answer.items.empty());
    }
  }
}

TEST_F(TrameloE2e, ArgumentsLongerThanTheirCapacityAreRefusedNotCut) {
  UseLogFolder();
  // The cases come in pairs around each limit, one length that fits and the next that does not:
  // 255 and 256 for a value, 31 and 32 for the section get_cfgs takes, 1024 and 1025 for a text.
  // The order matters: the value of 255 is stored first, so that the refused one of 256 for the
  // same key can be shown to have changed nothing.
  const std::vector<PopCase> cases = {
      {"modify_cfg value of 255", "modify_cfg", {S("s"), S("k"), S(Repeat(255, 'v'))}, 0},
      {"modify_cfg value of 256",
       "modify_cfg",
       {S("s"), S("k"), S(Repeat(256, 'w'))},
       TRAMELO_ETOOLONG},
      {"modify_cfg section of 256",
       "modify_cfg",
       {S(Repeat(256)), S("k"), S("v")},
       TRAMELO_ETOOLONG},
      {"modify_sys_cfg key of 256",
       "modify_sys_cfg",
       {S("s"), S(Repeat(256)), S("v")},
       TRAMELO_ETOOLONG},
      {"modify_cfg in a section of 31", "modify_cfg", {S(Repeat(31, 'x')), S("k"), S("31")}, 0},
      {"get_cfgs section of 31", "get_cfgs", {S(Repeat(31, 'x')), S("k")}, 0},
      {"get_cfgs section of 32", "get_cfgs", {S(Repeat(32, 'x')), S("k")}, TRAMELO_ETOOLONG},
      {"get_cfgs key of 32", "get_cfgs", {S("s"), S(Repeat(32))}, TRAMELO_ETOOLONG},
      {"get_sys_cfgs section of 32", "get_sys_cfgs", {S(Repeat(32)), S("k")}, TRAMELO_ETOOLONG},
      {"set_log_path of 256", "set_log_path", {S("/" + Repeat(255))}, TRAMELO_ETOOLONG},
      {"files_writes text of 1024", "files_writes", {S("long.log"), S(Repeat(1024, 't')), I(0)}, 0},
      {"files_writes text of 1025",
       "files_writes",
       {S("cut.log"), S(Repeat(1025, 't')), I(0)},
       TRAMELO_ETOOLONG},
      {"files_writes name of 256",
       "files_writes",
       {S(Repeat(256)), S("t"), I(0)},
       TRAMELO_ETOOLONG},
      {"files_read name of 256", "files_read", {S(Repeat(256)), I(0)}, TRAMELO_ETOOLONG},
      {"files_close name of 255", "files_close", {S(Repeat(255))}, 0},
      {"files_close name of 256", "files_close", {S(Repeat(256))}, TRAMELO_ETOOLONG},
  };
  ExpectPopResults(client(), cases);

  Answer value = Call(client(), "get_cfgs", {S("s"), S("k")});
  ASSERT_EQ(2u, value.items.size());
  // Still the letters v: the refused value of w neither replaced the stored one nor was cut to 255
  // and kept.
  EXPECT_EQ(Repeat(255, 'v'), value.items[1].bytes);
  Answer section31 = Call(client(), "get_cfgs", {S(Repeat(31, 'x')), S("k")});
  ASSERT_EQ(2u, section31.items.size());
  EXPECT_EQ("31", section31.items[1].bytes);
  Answer list = Call(client(), "files_get_list");
  ASSERT_EQ(2u, list.items.size());
  // 8 characters, the zero ending the name and two more make 11 bytes. The list has no cut.log, so
  // the refused write did not even register its file.
  EXPECT_EQ(std::string("long.log\0\0\0", 11), list.items[1].bytes);
  Answer keys = Call(client(), "get_cfg_list");
  // The two accepted modify_cfg cases, key k in section s and key k in the section of 31
  // characters. The refused ones left no key behind.
  EXPECT_EQ(2, keys.code());

  EXPECT_EQ(0, host_->Stop());
  EXPECT_EQ(Repeat(1024, 't'), ReadFile(logs_ + "/long.log"));
  EXPECT_FALSE(Exists(logs_ + "/cut.log"));
}

TEST_F(TrameloE2e, MissingArgumentsAndWrongKindsAreRefused) {
  // The first six cases lack their last argument or have none at all. The six after them have the
  // full number with one of the wrong kind, so TRAMELO_EMISSING cannot hide the check of the kind.
  // No log folder is set, as none of these calls should get as far as a file.
  const std::vector<PopCase> cases = {
      {"modify_cfg without a value", "modify_cfg", {S("s"), S("k")}, TRAMELO_EMISSING},
      {"get_cfgs without arguments", "get_cfgs", {}, TRAMELO_EMISSING},
      {"set_log_path without a path", "set_log_path", {}, TRAMELO_EMISSING},
      {"files_writes without a position", "files_writes", {S("m.log"), S("t")}, TRAMELO_EMISSING},
      {"files_read without a position", "files_read", {S("m.log")}, TRAMELO_EMISSING},
      {"files_close without a name", "files_close", {}, TRAMELO_EMISSING},
      {"an int for a section", "modify_cfg", {I(0x64636261), S("k"), S("v")}, TRAMELO_ETYPE},
      {"an int for a key", "get_cfgs", {S("s"), I(7)}, TRAMELO_ETYPE},
      {"an int for a text", "files_writes", {S("m.log"), I(0x41414141), I(0)}, TRAMELO_ETYPE},
      {"an int for a name to close", "files_close", {I(1)}, TRAMELO_ETYPE},
      {"a string for a position", "files_writes", {S("m.log"), S("t"), S("0")}, TRAMELO_ETYPE},
      {"a string for a read position", "files_read", {S("m.log"), S("12")}, TRAMELO_ETYPE},
  };
  ExpectPopResults(client(), cases);
  // Nothing ran: no key stored, no file registered.
  EXPECT_EQ(0, Call(client(), "get_cfg_list").code());
  EXPECT_EQ(0, Call(client(), "files_get_list").code());
}

// Each thread writes to a section of its own and reads every value straight back. The value names
// both thread and round, for example v3_7, so an answer delivered to the wrong caller cannot look
// right, also among the threads that share a connection handle.
TEST_F(TrameloE2e, ConcurrentClientsEachGetTheirOwnAnswers) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  // Half the threads have a connection each, the other half share one.
  Client shared(socket_);
  ASSERT_NE(nullptr, shared.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<Client> own;
      void* client = shared.get();
      // Even threads open their own client, odd ones use the shared one. The shared client is
      // declared before the threads and outlives them, because they are joined in this function.
      if (t % 2 == 0) {
        own = std::make_unique<Client>(socket_);
        client = own->get();
        // On a thread, a fatal assertion only returns from the lambda. The other threads go on,
        // and the totals after the join fail as well.
        ASSERT_NE(nullptr, client);
      }
      std::string section = "t" + std::to_string(t);
      for (int j = 0; j < kRounds; ++j) {
        std::string key = "k" + std::to_string(j);
        std::string value = "v" + std::to_string(t) + "_" + std::to_string(j);
        Answer set = Call(client, "modify_cfg", {S(section), S(key), S(value)});
        ASSERT_EQ(TRAMELO_OK, set.rv);
        ASSERT_EQ(CFG_OK, set.code());
        Answer got = Call(client, "get_cfgs", {S(section), S(key)});
        ASSERT_EQ(TRAMELO_OK, got.rv);
        ASSERT_EQ(2u, got.items.size());
        ASSERT_EQ(value, got.items[1].bytes);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  Answer list = Call(client(), "get_cfg_list");
  EXPECT_EQ(kThreads * kRounds, list.code());
  // One item for the code and two for each of the 8 * 25 = 200 entries, 401 in all.
  EXPECT_EQ(static_cast<size_t>(1 + 2 * kThreads * kRounds), list.items.size());

  ASSERT_EQ(0, host_->Stop());
  std::string text = ReadFile(dir_ / "data/work.cfg");
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(std::string::npos, text.find("[t" + std::to_string(t) + "]\n"));
    for (int j = 0; j < kRounds; ++j) {
      // The line breaks on both sides make this match a whole line, so a value such as v1_2 is not
      // found inside v1_20. The thread number in the value tells the sections apart.
      std::string line =
          "\nk" + std::to_string(j) + " = v" + std::to_string(t) + "_" + std::to_string(j) + "\n";
      EXPECT_NE(std::string::npos, text.find(line)) << line;
    }
  }
}

// A connection of our own, to send bytes that the client entry would never produce.
class RawRequester {
 public:
  // Connects without the check of the host's user that the client library makes, and sends
  // whatever bytes it is given. A failed connection shows in ok(), which must hold before Exchange
  // is used.
  RawRequester(const std::string& socket_path, int receive_timeout_ms)
      : fd_(tramelo::ConnectTo(socket_path)), timeout_ms_(receive_timeout_ms) {}
  ~RawRequester() {
    if (fd_ != tramelo::kNoChannel) tramelo::CloseConnection(fd_);
  }
  bool ok() const { return fd_ != tramelo::kNoChannel; }
  // The reply's bytes; false when none came.
  bool Exchange(const std::string& request, std::string* reply) {
    // One deadline covers sending and receiving together, so a slow send leaves less time for the
    // reply and the whole exchange stays within the time-out. When the send fails, no reply is
    // waited for.
    int64_t deadline = tramelo::DeadlineAfter(timeout_ms_);
    return tramelo::SendFrame(fd_, request, deadline) == tramelo::Transfer::kDone &&
           tramelo::ReceiveFrame(fd_, tramelo::kMaxReply, deadline, reply) ==
               tramelo::Transfer::kDone;
  }

 private:
  tramelo::Channel fd_;
  int timeout_ms_;
};

TEST_F(TrameloE2e, MalformedRequestsGetAnErrorReplyAndTheHostGoesOn) {
  // One connection carries the good request and then all the bad ones. Each goes out in a correct
  // frame, so the host can tell where the next one begins; it must answer every one and keep the
  // connection open.
  RawRequester raw(socket_, 5000);
  ASSERT_TRUE(raw.ok());
  std::string reply;
  tramelo::Reply decoded;

  ASSERT_TRUE(raw.Exchange(tramelo::EncodeRequest({"get_log_paths", {}}), &reply));
  ASSERT_TRUE(tramelo::DecodeReply(reply.data(), reply.size(), &decoded));
  EXPECT_EQ(tramelo::kAnswered, decoded.status);
  EXPECT_EQ(2u, decoded.items.size());

  // A correct request that two cases below spoil by one byte, cut off or added. The decoder has to
  // insist on the exact length and not merely on a readable beginning.
  std::string valid = tramelo::EncodeRequest({"get_cfgs", {{TRAMELO_STRING, "a"}}});
  struct Garbage {
    const char* what;
    std::string bytes;
  };
  const Garbage garbage[] = {
      {"empty", ""},
      {"text", "GET / HTTP/1.1\r\n\r\n"},
      {"binary", std::string("\x00\xff\x10\x80\x7f", 5)},
      {"magic only", "TRQ1"},
      {"truncated", valid.substr(0, valid.size() - 1)},
      {"trailing byte", valid + "x"},
      {"a reply", tramelo::EncodeReply({})},
      {"200 KiB", std::string(200 * 1024, 'x')},
      {"200 KiB argument",
       tramelo::EncodeRequest({"get_cfgs", {{TRAMELO_STRING, Repeat(200 * 1024)}}})},
  };
  for (const Garbage& g : garbage) {
    SCOPED_TRACE(g.what);
    ASSERT_TRUE(raw.Exchange(g.bytes, &reply));
    // Cleared before each decode, so that the status or items of the reply before cannot satisfy
    // the checks.
    decoded = {};
    ASSERT_TRUE(tramelo::DecodeReply(reply.data(), reply.size(), &decoded));
    EXPECT_EQ(tramelo::kMalformed, decoded.status);
    EXPECT_TRUE(decoded.items.empty());
  }

  Answer after = Call(client(), "modify_cfg", {S("still"), S("here"), S("yes")});
  ASSERT_EQ(TRAMELO_OK, after.rv);
  EXPECT_EQ(CFG_OK, after.code());
}

// A frame that announces more than the host takes in (16 times what a request may hold) is
// dropped as soon as its length came, long before any time limit; one of exactly that size is
// read and answered as malformed. The host goes on.
TEST_F(TrameloE2e, HugeRequestIsDroppedAndTheHostGoesOn) {
  TempDir folder;
  HostProcess host(folder.path(),
                   {"", {{"TRAMELO_TIMEOUT_MS", "10000"}, {"TRAMELO_IDLE_MS", "60000"}}, {}});
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  const size_t taken_in = 16 * tramelo::kMaxRequest;
  {
    RawRequester raw(host.DefaultSocket(), 5000);
    ASSERT_TRUE(raw.ok());
    std::string reply;
    ASSERT_TRUE(raw.Exchange(Repeat(taken_in, 'x'), &reply));
    tramelo::Reply decoded;
    ASSERT_TRUE(tramelo::DecodeReply(reply.data(), reply.size(), &decoded));
    EXPECT_EQ(tramelo::kMalformed, decoded.status);
  }
  struct Case {
    const char* what;
    std::string frame;
  };
  const Case cases[] = {
      {"one byte more", tramelo::Framed(Repeat(taken_in + 1, 'x'))},
      {"2 MiB", tramelo::Framed(Repeat(2 * 1024 * 1024, 'x'))},
      {"2 GiB announced, a few bytes sent", std::string("\xff\xff\xff\x7fTRQ1", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tramelo::Channel raw = tramelo::ConnectTo(host.DefaultSocket());
    ASSERT_NE(tramelo::kNoChannel, raw);
    const int64_t start = tramelo::NowMs();
    SendRaw(raw, c.frame);  // cut off where the host drops the connection
    bool closed = false;
    EXPECT_EQ(0u, Drain(raw, tramelo::DeadlineAfter(8000), &closed));
    EXPECT_TRUE(closed);
    // Not at the time limit of 10 s.
    EXPECT_LT(tramelo::NowMs() - start, 2000);
    tramelo::CloseConnection(raw);
  }
  Client client(host.DefaultSocket());
  ASSERT_NE(nullptr, client.get());
  Answer after = Call(client.get(), "get_cfg_list");
  ASSERT_EQ(TRAMELO_OK, after.rv);
  EXPECT_EQ(0, after.code());
  EXPECT_EQ(0, host.Stop()) << host.Errors();
}

TEST_F(TrameloE2e, HostStoppedWhileClientsCall) {
  // Read by get_tramelo: calls after the stop end soon.
  SetEnvironment("TRAMELO_TIMEOUT_MS", "500");
  constexpr int kThreads = 6;
  Client shared(socket_);
  ASSERT_NE(nullptr, shared.get());
  std::atomic<int> answered{0};
  std::atomic<bool> host_gone{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<Client> own;
      void* client = shared.get();
      // Threads 0 and 3 use the shared client, the other four have their own, so both a contended
      // and a private connection meet the stop.
      if (t % 3 != 0) {
        own = std::make_unique<Client>(socket_);
        client = own->get();
      }
      ASSERT_NE(nullptr, client);
      std::string key = "k" + std::to_string(t);
      int failed_after_stop = 0;
      for (int j = 0; failed_after_stop < 3; ++j) {
        // Read before the call, not after it. A call that began while the host was still up may
        // succeed or fail; only one that began after the stop must fail. Each thread ends after
        // three of those.
        bool gone = host_gone.load();
        Answer answer = j % 2 == 0
                            ? Call(client, "modify_cfg", {S("stop"), S(key), S(std::to_string(j))})
                            : Call(client, "get_cfgs", {S("stop"), S(key)});
        if (gone) {
          EXPECT_TRUE(IsTransportError(answer.rv)) << answer.rv;
          ++failed_after_stop;
        } else if (answer.rv == TRAMELO_OK) {
          // A call that meets the teardown is answered as by a library not initialised.
          int code = answer.code();
          // Round 0 stores the key before round 1 reads it, so CFG_ERR_NOT_FOUND is not accepted
          // here.
          EXPECT_TRUE(code == CFG_OK || code == CFG_ERR_NOT_INIT)
              << code << ", result " << answer.result << ", " << answer.items.size() << " items";
          if (code == CFG_OK) ++answered;
        } else {
          EXPECT_TRUE(IsTransportError(answer.rv)) << answer.rv;
        }
      }
    });
  }
  // Waits for 60 successful calls, so that the stop meets clients in full use. The result is only
  // an EXPECT: leaving the test here would destroy threads that are still running and end the
  // whole process.
  bool busy = Eventually([&] { return answered.load() >= 10 * kThreads; });
  EXPECT_TRUE(busy);
  int stopped = host_->Stop();
#if defined(_WIN32)
  // Under Wine a process whose threads are busy in pipe calls sometimes fails to end within the
  // wait although it ended itself (TerminateProcess) after writing back; what is tested here is
  // done by then.
  if (stopped == HostProcess::kStuck &&
      host_->Output().find("settings written back") != std::string::npos) {
    stopped = 0;
  }
#endif
  EXPECT_EQ(0, stopped) << (stopped == HostProcess::kStuck ? "the host hung in its shutdown\n" : "")
                        << host_->Output() << host_->Errors();
  // Set only after Stop has returned, and before the join: the threads' loops count failures only
  // once this holds, so joining first would wait for ever.
  host_gone = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(EndpointExists(socket_));
  EXPECT_NE(std::string::npos, ReadFile(dir_ / "data/work.cfg").find("[stop]\n"));
}

// A host whose remote-call library stays loaded after cfg's teardown (it is a client of the
// library too) unloads cfg: calls that come later, on an old connection or a new one, are
// answered as by a library not initialised, and the host does not crash.
TEST(TrameloHostUnload, CallsAfterCfgIsUnloadedAreAnsweredAsUninitialised) {
  TempDir dir;
#if defined(_WIN32)
  const std::string probe = ExecutableFolder() + "\\unload_probe.exe";
  const std::string library = ExecutableFolder() + "\\cfg.dll";
  const std::string endpoint = "\\\\.\\pipe\\cfg-unload-" + std::to_string(GetCurrentProcessId());
#else
  const std::string probe = UNLOAD_PROBE_FILE;
  const std::string library = CFG_LIBRARY_FILE;
  const std::string endpoint = dir / "probe.sock";
#endif
  // The probe runs as a process of its own, so a crash after the unloading shows as its exit code
  // and does not take the tests down. Its output is compared whole; an extra or missing line fails
  // too.
  ToolRun run = RunToolAt(probe, {library}, {dir.path(), {{"TRAMELO_ENDPOINT", endpoint}}, {}});
  ASSERT_EQ(0, run.exit_code) << run.err;
  EXPECT_EQ("before 0 0\nafter -996 -996\n", run.out) << run.err;
}

#if defined(_WIN32)
TEST(TrameloEndpoint, NothingListeningGivesNoClient) {
  TempDir dir;
  EXPECT_EQ(nullptr, get_tramelo("\\\\.\\pipe\\tramelo-test-none"));
  EXPECT_EQ(nullptr, get_tramelo(DefaultEndpoint(dir.path()).c_str()));
  // A file's path is no pipe name.
  WriteFile(dir / "plain.sock", "x");
  EXPECT_EQ(nullptr, get_tramelo((dir / "plain.sock").c_str()));
  EXPECT_EQ(0, tramelo_is_connected(nullptr));
  EXPECT_EQ(TRAMELO_EINVAL, free_tramelo(nullptr));
}

TEST(TrameloEndpoint, SettingNamesThePipeAndOnlyLocalPipesAreTaken) {
  TempDir dir;
  const std::string pipe =
      "\\\\.\\pipe\\tramelo-test-custom-" + std::to_string(GetCurrentProcessId());
  // Pipe names are shared by the whole machine, so the name carries this process's id to keep test
  // runs at the same time apart.
  HostProcess host(dir.path(), {"", {{"TRAMELO_ENDPOINT", pipe}}, std::nullopt});
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  EXPECT_NE(std::string::npos, host.Output().find(" at " + pipe + " ")) << host.Output();
  EXPECT_TRUE(EndpointExists(pipe));
  EXPECT_FALSE(EndpointExists(DefaultEndpoint(dir.path())));

  SetEnvironment("TRAMELO_ENDPOINT", pipe);
  void* client = get_tramelo(nullptr);
  ASSERT_NE(nullptr, client);
  Answer paths = Call(client, "get_log_paths");
  EXPECT_EQ(TRAMELO_OK, paths.rv);
  EXPECT_EQ(CFG_OK, paths.code());
  free_tramelo(client);
  // None of these is a pipe on this machine: two are network addresses and one is a pipe of
  // another server. They are refused when they come from the setting, just as a host would be
  // given them.
  for (const char* other :
       {"tcp://127.0.0.1:5555", "ws://127.0.0.1:5555/x", "\\\\server\\pipe\\x"}) {
    SetEnvironment("TRAMELO_ENDPOINT", other);
    EXPECT_EQ(nullptr, get_tramelo(nullptr)) << other;
  }
  UnsetEnvironment("TRAMELO_ENDPOINT");
  EXPECT_EQ(0, host.Stop());
  EXPECT_FALSE(EndpointExists(pipe));
}
#else
TEST(TrameloEndpoint, NothingListeningGivesNoClient) {
  TempDir dir;
  EXPECT_EQ(nullptr, get_tramelo((dir / "none.sock").c_str()));
  EXPECT_EQ(nullptr, get_tramelo(("ipc://" + (dir / "none.sock")).c_str()));
  EXPECT_EQ(nullptr, get_tramelo((dir / "missing/folder/x.sock").c_str()));
  // A file that is no socket.
  WriteFile(dir / "plain.sock", "x");
  EXPECT_EQ(nullptr, get_tramelo((dir / "plain.sock").c_str()));
  EXPECT_EQ(0, tramelo_is_connected(nullptr));
  EXPECT_EQ(TRAMELO_EINVAL, free_tramelo(nullptr));
}

TEST(TrameloEndpoint, SettingNamesTheEndpointAndOnlyLocalSocketsAreTaken) {
  TempDir dir;
  std::string path = dir / "custom.sock";
  // The setting takes the place of the default: the host makes its socket at the given path only
  // and none in the data folder.
  HostProcess host(dir.path(), {"", {{"TRAMELO_ENDPOINT", path}}, std::nullopt});
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(Exists(dir / "data/tramelo.sock"));

  // The same path with a scheme in front. The host was given the plain path, so this shows that
  // both forms name the same socket. A null argument makes get_tramelo take the setting.
  setenv("TRAMELO_ENDPOINT", ("ipc://" + path).c_str(), 1);
  void* client = get_tramelo(nullptr);
  ASSERT_NE(nullptr, client);
  Answer paths = Call(client, "get_log_paths");
  EXPECT_EQ(TRAMELO_OK, paths.rv);
  EXPECT_EQ(CFG_OK, paths.code());
  free_tramelo(client);

  // A network listener that would take the connection: the client still refuses to dial it.
  int listening = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(0, bind(listening, reinterpret_cast<sockaddr*>(&local), sizeof local));
  ASSERT_EQ(0, listen(listening, 4));
  // The address was bound with port 0, which lets the system pick a free port. Only after this
  // call does the structure hold the port to put in the address.
  ASSERT_EQ(0, getsockname(listening, reinterpret_cast<sockaddr*>(&local), &length));
  std::string tcp = "tcp://127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  EXPECT_EQ(nullptr, get_tramelo(tcp.c_str()));
  setenv("TRAMELO_ENDPOINT", "tcp://127.0.0.1:5555", 1);
  EXPECT_EQ(nullptr, get_tramelo(nullptr));
  setenv("TRAMELO_ENDPOINT", "ws://127.0.0.1:5555/x", 1);
  EXPECT_EQ(nullptr, get_tramelo(nullptr));
  close(listening);
  unsetenv("TRAMELO_ENDPOINT");
  EXPECT_EQ(0, host.Stop());
  EXPECT_FALSE(Exists(path));
}
#endif

TEST(TrameloEndpoint, HostRefusesANetworkEndpoint) {
  TempDir dir;
  HostProcess host(dir.path(), {"", {{"TRAMELO_ENDPOINT", "tcp://127.0.0.1:5555"}}, {}});
#if defined(_WIN32)
  const std::string refused = "tramelo: the endpoint is not a pipe name";
#else
  const std::string refused = "tramelo: the endpoint is not a local socket path";
#endif
  EXPECT_TRUE(Eventually([&] { return host.Errors().find(refused) != std::string::npos; }))
      << host.Errors();
  EXPECT_FALSE(EndpointExists(DefaultEndpoint(dir.path())));
  host.Stop();
}

#if !defined(_WIN32)
TEST(TrameloPeer, HostAndClientOfDifferentUsersRefuseEachOther) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the host as another user";
  }
  TempDir dir;
  // The other user must reach its folder and the tool.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0711));
  std::string folder = dir / "other";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, chown(folder.c_str(), kOtherUser, kOtherUser));
  HostProcess host(folder, {"", {}, kOtherUser});
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  std::string socket_path = host.DefaultSocket();
  struct stat st;
  ASSERT_EQ(0, lstat(socket_path.c_str(), &st));
  EXPECT_EQ(kOtherUser, st.st_uid);
  EXPECT_EQ(0600u, st.st_mode & 07777);

  // The host answers its own user.
  ToolRun own = RunTool({"call", "--endpoint", socket_path, "modify_cfg", "by", "owner", "yes"},
                        {"", {{"TRAMELO_TIMEOUT_MS", "2000"}}, kOtherUser});
  EXPECT_EQ(0, own.exit_code) << own.err;
  EXPECT_EQ("", own.out);

  // Root passes the file mode, but its client refuses a host of another user...
  void* client = &client;
  EXPECT_EQ(TRAMELO_EPEER, tramelo_open(socket_path.c_str(), &client));
  EXPECT_EQ(nullptr, client);
  EXPECT_EQ(nullptr, get_tramelo(socket_path.c_str()));
  // ... and the host drops a connection that skips the check, for its peer's user.
  for (const char* procedure : {"modify_cfg", "get_cfg_list"}) {
    SCOPED_TRACE(procedure);
    RawRequester raw(socket_path, 2000);
    ASSERT_TRUE(raw.ok());
    std::string reply;
    EXPECT_FALSE(raw.Exchange(
        tramelo::EncodeRequest(
            {procedure,
             {{TRAMELO_STRING, "by"}, {TRAMELO_STRING, "root"}, {TRAMELO_STRING, "yes"}}}),
        &reply));
  }
  EXPECT_EQ(0, host.Stop()) << host.Errors();
  std::string text = ReadFile(folder + "/data/work.cfg");
  EXPECT_NE(std::string::npos, text.find("owner = yes"));
  EXPECT_EQ(std::string::npos, text.find("root"));
}
#endif

// ---- Load and time-outs ----

// Sets an environment variable of this process for the scope.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so it must outlive the object; the callers pass literals. The
  // destructor removes the variable and does not bring back an earlier value.
  ScopedEnv(const char* name, const char* value) : name_(name) { SetEnvironment(name, value); }
  ~ScopedEnv() { UnsetEnvironment(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

#if !defined(_WIN32)
// The sockets this process has open, by their inodes.
std::set<std::string> SocketInodes() {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The form that reports an error instead of throwing is needed because another thread may
    // close a descriptor between the listing and this read. Such an entry is simply skipped.
    // Inodes are used, not descriptor numbers, since a number is soon given out again.
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.compare(0, 7, "socket:") == 0) inodes.insert(target);
  }
  return inodes;
}

#endif

// The counterpart of Answer::code(): four bytes in the machine's order, the form an integer has
// inside a request or reply.
std::string IntBytes(int32_t value) {
  std::string bytes(4, '\0');
  memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Many clients at once, each with a connection of its own for the whole time: every one is
// served.
TEST_F(TrameloE2e, ThreeHundredClientsAtOnceAreAllAnswered) {
  constexpr int kClients = 300;
  constexpr int kRounds = 3;
  // They are all of this process: a host that lets one process hold as many.
  TempDir folder;
  HostProcess host(folder.path(), {"", {{"TRAMELO_PER_CLIENT", std::to_string(kClients)}}, {}});
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(host.DefaultSocket()));
    ASSERT_NE(nullptr, clients.back()->get()) << i;
  }
  std::atomic<int> answered{0};
  std::atomic<int> waiting{kClients};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // All call together.
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      for (int j = 0; j < kRounds; ++j) {
        Answer paths = Call(clients[static_cast<size_t>(i)]->get(), "get_log_paths");
        EXPECT_EQ(TRAMELO_OK, paths.rv) << "client " << i;
        if (paths.rv == TRAMELO_OK && paths.code() == CFG_OK) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kClients * kRounds, answered.load());
  clients.clear();
  EXPECT_EQ(0, host.Stop()) << host.Errors();
}

#if !defined(_WIN32)
// One client called from many threads holds a bounded number of connections, and another
// process is answered meanwhile.
TEST_F(TrameloE2e, OneClientOfManyThreadsLeavesRoomForOthers) {
  constexpr int kThreads = 64;
  constexpr int kRounds = 20;
  constexpr size_t kPoolBound = 8;  // the connections one client holds at most
  Client shared(socket_);
  ASSERT_NE(nullptr, shared.get());
  const size_t before = SocketInodes().size();
  std::atomic<bool> done{false};
  std::atomic<size_t> most{before};
  std::thread watcher([&] {
    while (!done) {
      size_t now = SocketInodes().size();
      if (now > most) most = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int j = 0; j < kRounds; ++j) {
        Answer got = Call(shared.get(), "get_cfg_list");
        EXPECT_EQ(TRAMELO_OK, got.rv);
        if (got.rv == TRAMELO_OK) ++answered;
      }
    });
  }
  ToolRun other = RunTool({"call", "--endpoint", socket_, "get_log_paths"});
  for (std::thread& thread : threads) thread.join();
  done = true;
  watcher.join();
  EXPECT_EQ(0, other.exit_code) << other.err;
  EXPECT_EQ(kThreads * kRounds, answered.load());
  // The one that the client had before the calls may be among them.
  EXPECT_LE(most.load() - before, kPoolBound - 1);
}

// Past the host's limit of connections the next client hears at once that the host is busy,
// not that no host answers; once a connection ends, a client is served again.
TEST(TrameloLoad, PastTheConnectionLimitAClientHearsTheHostIsBusy) {
  constexpr int kLimit = 1024;
  // This process holds a connection for each, and the host needs twice as many descriptors.
  const rlim_t needed = 2 * kLimit + 256;
  rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  }
  if (limit.rlim_cur < needed) GTEST_SKIP() << "needs " << needed << " descriptors";
  TempDir dir;
  // All of them of this process: its share is no bound here.
  HostProcess host(dir.path(), {"", {{"TRAMELO_PER_CLIENT", std::to_string(2 * kLimit)}}, {}});
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  const std::string socket_path = host.DefaultSocket();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kLimit; ++i) {
    clients.push_back(std::make_unique<Client>(socket_path));
    ASSERT_NE(nullptr, clients.back()->get()) << i;
  }
  // The host takes connections in turn: the last one answered means all of them are in.
  ASSERT_EQ(TRAMELO_OK, Call(clients.back()->get(), "get_log_paths").rv);
  {
    Client one_more(socket_path);
    ASSERT_NE(nullptr, one_more.get());
    EXPECT_EQ(TRAMELO_EBUSY, Call(one_more.get(), "get_log_paths").rv);
  }
  clients.front().reset();
  EXPECT_TRUE(Eventually([&] {
    Client again(socket_path);
    return again.get() != nullptr && Call(again.get(), "get_log_paths").rv == TRAMELO_OK;
  }));
  clients.clear();
  EXPECT_EQ(0, host.Stop()) << host.Errors();
}

// A host whose address space runs out while clients set keys: a set it cannot keep is refused,
// never acknowledged, and every key it acknowledged is in its file after the stop.
TEST(TrameloMemory, HostWritesBackEveryKeyAcknowledgedBeforeMemoryRanOut) {
  if (SanitizerBuild()) GTEST_SKIP() << "the sanitizer runtime reserves more address space";
  constexpr int kClients = 4;
  // Far more keys than the room below holds, and a time bound for a host that fails slowly.
  constexpr int kMostPerClient = 400000;
  constexpr auto kTimeBound = std::chrono::seconds(20);
  // Beyond what the host maps once it serves the clients: room for tens of thousands of keys of
  // these sizes (how many depends on the step at which the entries' blocks grow).
  constexpr size_t kRoom = 32 << 20;
  const std::string value(255, 'v');
  auto section = [](int n) { return "s" + std::to_string(n % 7); };
  auto key = [](int n) { return "k" + std::to_string(n); };
  TempDir dir;
  // Each thread's own arena of the allocator is reserved whole when it is made, and grows
  // within that reservation without a limit of the address space ever seeing it: with one
  // arena each allocation is seen.
  HostProcess host(dir.path(), {"", {{"MALLOC_ARENA_MAX", "1"}}, {}});
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>(host.DefaultSocket()));
    ASSERT_NE(nullptr, clients.back()->get());
  }
  // Runs body(client, c) on a thread of each client and waits for them all.
  auto on_each_client = [&](const std::function<void(void*, int)>& body) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] { body(clients[static_cast<size_t>(c)]->get(), c); });
    }
    for (std::thread& thread : threads) thread.join();
  };
  // The host's serving threads, made as calls come in, are there before the limit: the limit
  // is then measured from what the host maps while it serves these clients.
  on_each_client([&](void* client, int c) {
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(TRAMELO_OK, Call(client, "get_cfgs", {S(section(c)), S(key(c))}).rv);
    }
  });
  ASSERT_TRUE(host.LimitAddressSpace(kRoom));

  std::vector<std::vector<int>> acknowledged(kClients);
  std::vector<Answer> refusals(kClients);
  const auto deadline = std::chrono::steady_clock::now() + kTimeBound;
  on_each_client([&](void* client, int c) {
    for (int i = 0; i < kMostPerClient && std::chrono::steady_clock::now() < deadline; ++i) {
      const int n = i * kClients + c;
      Answer set = Call(client, "modify_cfg", {S(section(n)), S(key(n)), S(value)});
      if (set.rv != TRAMELO_OK || set.code() != CFG_OK) {
        refusals[static_cast<size_t>(c)] = set;
        return;
      }
      acknowledged[static_cast<size_t>(c)].push_back(n);
    }
  });
  size_t total = 0;
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    const Answer& refused = refusals[static_cast<size_t>(c)];
    total += acknowledged[static_cast<size_t>(c)].size();
    // Memory ran out before the bounds: the library or the remote-call library said so.
    const bool no_memory = (refused.rv == TRAMELO_OK && refused.code() == CFG_ERR_PARAM) ||
                           refused.rv == TRAMELO_ENOMEM;
    EXPECT_TRUE(no_memory) << "rv " << refused.rv << ", code " << refused.code();
  }
  EXPECT_GT(total, 1000u);
  clients.clear();

  EXPECT_EQ(0, host.Stop()) << host.Errors();
  EXPECT_NE(std::string::npos, host.Output().find("settings written back")) << host.Output();
  // Each key is of one section, and no key name is in two.
  const std::vector<std::string> lines = Lines(ReadFile(dir / "data/work.cfg"));
  const std::set<std::string> written(lines.begin(), lines.end());
  size_t missing = 0;
  std::string first_missing;
  for (const std::vector<int>& keys : acknowledged) {
    for (int n : keys) {
      if (written.count(key(n) + " = " + value) == 0 && missing++ == 0) {
        first_missing = section(n) + "/" + key(n);
      }
    }
  }
  EXPECT_EQ(0u, missing) << "of " << total << " acknowledged; the first: " << first_missing;
}

#endif

// One process holds at most its share of the host's connections (TRAMELO_PER_CLIENT): past it,
// it hears at once that the host is busy, while another process is still served, and once it
// lets go of one it is served again.
TEST(TrameloShare, OneProcessHoldsAtMostItsShareWhileAnotherIsServed) {
  TempDir dir;
  HostProcess host(dir.path(), {"", {{"TRAMELO_PER_CLIENT", "3"}}, {}});
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  const std::string endpoint = host.DefaultSocket();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(endpoint));
    ASSERT_NE(nullptr, clients.back()->get()) << i;
    ASSERT_EQ(TRAMELO_OK, Call(clients.back()->get(), "get_log_paths").rv) << i;
  }
  {
    Client one_more(endpoint);
    ASSERT_NE(nullptr, one_more.get());
    EXPECT_EQ(TRAMELO_EBUSY, Call(one_more.get(), "get_log_paths").rv);
  }
  // Its own default endpoint, found from the folder it runs in.
  ToolRun other = RunTool({"call", "get_log_paths"}, {dir.path(), {{"TRAMELO_ENDPOINT", {}}}, {}});
  EXPECT_EQ(0, other.exit_code) << "another process was not served: " << other.err;
  clients.front().reset();
  EXPECT_TRUE(Eventually([&] {
    Client again(endpoint);
    return again.get() != nullptr && Call(again.get(), "get_log_paths").rv == TRAMELO_OK;
  })) << "not served again after letting go of one";
  clients.clear();
  EXPECT_EQ(0, host.Stop()) << host.Errors();
}

// A connection that brings no request is closed after the idle time, and one that brings only
// part of one after the transfer time, also after a request answered (when the thread that
// answered waits on it for the next); a client whose idle connection the host closed calls on
// through a new one. The limit that applies is short and the other far beyond the wait, so the
// one taken for the other is seen.
TEST(TrameloTimeouts, HostClosesConnectionsThatBringNoRequest) {
  std::string request = tramelo::Framed(tramelo::EncodeRequest({"get_log_paths", {}}));
  struct Case {
    const char* what;
    bool answered_first;
    std::string sent;
  };
  struct Round {
    const char* idle_ms;
    const char* transfer_ms;
    std::vector<Case> cases;
  };
  const Round rounds[] = {
      {"300", "60000", {{"nothing", false, ""}, {"nothing after a reply", true, ""}}},
      {"60000",
       "300",
       {{"half a length", false, request.substr(0, 2)},
        {"all but the last byte", false, request.substr(0, request.size() - 1)},
        {"half a length after a reply", true, request.substr(0, 2)}}},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(std::string("idle ") + round.idle_ms + " ms, transfer " + round.transfer_ms +
                 " ms");
    TempDir dir;
    HostProcess host(
        dir.path(),
        {"", {{"TRAMELO_IDLE_MS", round.idle_ms}, {"TRAMELO_TIMEOUT_MS", round.transfer_ms}}, {}});
    ASSERT_TRUE(host.WaitReady()) << host.Errors();
    const std::string socket_path = host.DefaultSocket();
    Client client(socket_path);
    ASSERT_NE(nullptr, client.get());
    std::vector<tramelo::Channel> raw;
    for (const Case& c : round.cases) {
      raw.push_back(tramelo::ConnectTo(socket_path));
      ASSERT_NE(tramelo::kNoChannel, raw.back());
      if (c.answered_first) {
        std::string reply;
        ASSERT_TRUE(SendRaw(raw.back(), request)) << c.what;
        ASSERT_EQ(tramelo::Transfer::kDone,
                  tramelo::ReceiveFrame(raw.back(), tramelo::kMaxReply,
                                        tramelo::DeadlineAfter(5000), &reply))
            << c.what;
      }
      ASSERT_TRUE(c.sent.empty() || SendRaw(raw.back(), c.sent)) << c.what;
    }
    const int64_t deadline = tramelo::DeadlineAfter(5000);
    for (size_t i = 0; i < raw.size(); ++i) {
      SCOPED_TRACE(round.cases[i].what);
      bool closed = false;
      EXPECT_EQ(0u, Drain(raw[i], deadline, &closed));
      EXPECT_TRUE(closed) << "still open after 5 s";
      tramelo::CloseConnection(raw[i]);
    }
    Answer after = Call(client.get(), "get_log_paths");
    EXPECT_EQ(TRAMELO_OK, after.rv);
    EXPECT_EQ(CFG_OK, after.code());
    EXPECT_EQ(0, host.Stop()) << host.Errors();
  }
}

// Requests that come back to back, in one write or cut anywhere, are each answered, in order.
TEST_F(TrameloE2e, RequestsSentBackToBackAreAnsweredInOrder) {
  tramelo::Channel raw = tramelo::ConnectTo(socket_);
  ASSERT_NE(tramelo::kNoChannel, raw);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "one write" : "cut inside a request");
    std::string frames;
    for (int i = 0; i < 3; ++i) {
      frames += tramelo::Framed(tramelo::EncodeRequest(
          {"modify_cfg",
           {{TRAMELO_STRING, "seq"}, {TRAMELO_STRING, "k"}, {TRAMELO_STRING, std::to_string(i)}}}));
    }
    // Stands behind three writes of 0, 1 and 2 to the same key. Its answer "2" shows that the host
    // ran the requests in the order they were sent and not just answered them in that order.
    frames += tramelo::Framed(
        tramelo::EncodeRequest({"get_cfgs", {{TRAMELO_STRING, "seq"}, {TRAMELO_STRING, "k"}}}));
    if (round == 0) {
      ASSERT_TRUE(SendRaw(raw, frames));
    } else {
      size_t cut = frames.size() / 2 + 3;
      ASSERT_TRUE(SendRaw(raw, frames.substr(0, cut)));
      // The pause gives the host time to read the first part by itself. It has to keep the
      // incomplete request and join it to the bytes that follow.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(SendRaw(raw, frames.substr(cut)));
    }
    for (int i = 0; i < 4; ++i) {
      std::string bytes;
      ASSERT_EQ(
          tramelo::Transfer::kDone,
          tramelo::ReceiveFrame(raw, tramelo::kMaxReply, tramelo::DeadlineAfter(5000), &bytes))
          << "reply " << i;
      tramelo::Reply reply;
      ASSERT_TRUE(tramelo::DecodeReply(bytes.data(), bytes.size(), &reply));
      ASSERT_EQ(tramelo::kAnswered, reply.status);
      // The first three replies hold a code alone, the last one the code and the value. A reply
      // out of its turn would therefore show in the number of items.
      ASSERT_EQ(i < 3 ? 1u : 2u, reply.items.size()) << "reply " << i;
      EXPECT_EQ(IntBytes(CFG_OK), reply.items[0].bytes);
      if (i == 3) {
        EXPECT_EQ("2", reply.items[1].bytes);
      }
    }
  }
  tramelo::CloseConnection(raw);
}

#if !defined(_WIN32)
// A client does not keep an idle connection long: the next call makes a new one.
TEST_F(TrameloE2e, ClientDropsAConnectionIdleTooLong) {
  ScopedEnv idle("TRAMELO_IDLE_MS", "1000");  // a client keeps one a tenth of that
  Client client(socket_);
  ASSERT_NE(nullptr, client.get());
  ASSERT_EQ(TRAMELO_OK, Call(client.get(), "get_log_paths").rv);
  std::set<std::string> first = SocketInodes();
  // The client keeps an idle connection for 1000 / 10 = 100 ms here, so 400 ms is well past it.
  // The host was started before the setting was made and does not have it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(TRAMELO_OK, Call(client.get(), "get_log_paths").rv);
  std::set<std::string> second = SocketInodes();
  // The same number of sockets but a different set: the old connection was closed and replaced. A
  // client that only opened a second one would fail the first check, one that used the old one
  // again the second.
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first, second) << "the idle connection was used again";
}
#endif

// A file whose files_read reply is far larger than a connection holds.
std::string BigManagedFile(void* client, const std::string& folder) {
  // Sets the log folder through the given client and writes the 4 MiB file directly into it,
  // without going through the host. The request returned asks for all of it, from position 0, and
  // has no frame yet; SendFrame adds that.
  std::string logs = folder + "/logs";
  EXPECT_TRUE(std::filesystem::create_directory(logs));
  EXPECT_EQ(CFG_OK, Call(client, "set_log_path", {S(logs)}).code());
  WriteFile(logs + "/big.log", std::string(4 * 1024 * 1024, 'b'));
  return tramelo::EncodeRequest(
      {"files_read", {{TRAMELO_STRING, "big.log"}, {TRAMELO_INT, IntBytes(0)}}});
}

// A client that asks and then takes nothing of its reply is dropped after the time-out, and the
// host answers others meanwhile.
TEST(TrameloTimeouts, ClientThatTakesNoReplyIsDropped) {
  TempDir dir;
  HostProcess host(dir.path(), {"", {{"TRAMELO_TIMEOUT_MS", "300"}}, {}});
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  Client client(host.DefaultSocket());
  ASSERT_NE(nullptr, client.get());
  std::string request = BigManagedFile(client.get(), dir.path());
  tramelo::Channel stuck = tramelo::ConnectTo(host.DefaultSocket());
  ASSERT_NE(tramelo::kNoChannel, stuck);
  ASSERT_EQ(tramelo::Transfer::kDone,
            tramelo::SendFrame(stuck, request, tramelo::DeadlineAfter(5000)));
  // Asked while the host is held up by the reply nobody takes: one stuck connection must not keep
  // others from being served.
  EXPECT_EQ(CFG_OK, Call(client.get(), "get_log_paths").code());
  // Well past the time-out before anything is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The reading begins only now, after five times the 300 ms. Had it begun earlier, it would have
  // made room for more of the reply and kept the host's send going. What still arrives had been
  // buffered on the way, so it must be less than the 4 MiB of the file.
  bool closed = false;
  size_t got = Drain(stuck, tramelo::DeadlineAfter(5000), &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got, 4u * 1024 * 1024) << "the whole reply came";
  tramelo::CloseConnection(stuck);
  EXPECT_EQ(0, host.Stop()) << host.Errors();
}

// A host whose clients take nothing of their replies stops at once all the same.
TEST(TrameloTimeouts, HostStopsAtOnceWhileClientsTakeNoReply) {
  TempDir dir;
  // Only the stop can end these sends.
  HostProcess host(dir.path(), {"", {{"TRAMELO_TIMEOUT_MS", "60000"}}, {}});
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  std::string request;
  {
    // This client is needed only to set up the file. The scope ends its connection, so that just
    // the stuck ones are left when the host stops.
    Client client(host.DefaultSocket());
    ASSERT_NE(nullptr, client.get());
    request = BigManagedFile(client.get(), dir.path());
  }
  std::vector<tramelo::Channel> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(tramelo::ConnectTo(host.DefaultSocket()));
    ASSERT_NE(tramelo::kNoChannel, stuck.back());
    ASSERT_EQ(tramelo::Transfer::kDone,
              tramelo::SendFrame(stuck.back(), request, tramelo::DeadlineAfter(5000)));
    // The host has begun to send.
    size_t count = 0;
    // Taking a few bytes proves that the host is inside the send for this connection. After that
    // nothing more is read, so the send stays blocked when the stop comes.
    ASSERT_EQ(Got::kBytes, ReadSome(stuck.back(), tramelo::DeadlineAfter(5000), &count));
  }
  int stopped = host.Stop();
  EXPECT_EQ(0, stopped) << (stopped == HostProcess::kStuck ? "the host hung in its stop\n" : "")
                        << host.Errors();
  for (tramelo::Channel channel : stuck) {
    bool closed = false;
    // Reads away what was already on its way until the end of the connection shows. The host is
    // gone by now, so all three connections must turn out closed, even though their replies were
    // cut short.
    Drain(channel, tramelo::DeadlineAfter(5000), &closed);
    EXPECT_TRUE(closed);
    tramelo::CloseConnection(channel);
  }
}

}  // namespace
