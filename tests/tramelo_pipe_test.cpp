// The remote-call library on Windows: the pipe's name and who may reach it, a pipe that someone
// else holds, and a host and its clients in one process (each test runs in a process of its
// own, so each starts its own host). What Wine cannot show, another user, is shown by the
// comparison of users the host and the client make, given two users' identifiers.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "stream.h"
#include "support/raw_channel.h"
#include "support/test_support.h"
#include "support/tool_process.h"
#include "tramelo.h"
#include "wire.h"

namespace {

// Sets an environment variable of this process for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { _putenv_s(name, value); }
  ~ScopedEnv() { _putenv_s(name_, ""); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// A pipe name of this test process alone.
std::string UniquePipe(const char* what) {
  return std::string("\\\\.\\pipe\\tramelo-test-") + what + "-" +
         std::to_string(GetCurrentProcessId());
}

std::string WellKnown(WELL_KNOWN_SID_TYPE type) {
  char sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(type, nullptr, sid, &size)) return {};
  return std::string(sid, size);
}

int Echo(void* call) {
  char text[256];
  int number = 0;
  int rv = tramelo_pop_param(call, text, sizeof text, &number, 4, nullptr, 0, nullptr, 0, nullptr,
                             0, nullptr, 0);
  if (rv != TRAMELO_OK) return rv;
  tramelo_push_string(call, text, nullptr, nullptr, nullptr, nullptr, nullptr);
  tramelo_push_param(call, &number, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  return number + 1;
}

int Slow(void* call) {
  Sleep(500);
  tramelo_push_string(call, "late", nullptr, nullptr, nullptr, nullptr, nullptr);
  return 0;
}

// Gives back count items of size bytes each.
int Fill(void* call) {
  int32_t size = 0;
  int32_t count = 0;
  int rv =
      tramelo_pop_param(call, &size, 4, &count, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rv != TRAMELO_OK || size < 0 || count < 0) return TRAMELO_EINVAL;
  std::string bytes(static_cast<size_t>(size), 'f');
  for (int32_t i = 0; i < count && rv == TRAMELO_OK; ++i) {
    rv = tramelo_push_param(call, bytes.data(), size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                            0, nullptr, 0);
  }
  return rv;
}

// Calls echo with text and number; the reply's result, or the call's error.
int CallEcho(void* client, const std::string& text, int number, std::string* echoed) {
  TrameloArg args[2] = {{TRAMELO_STRING, text.c_str(), -1}, {TRAMELO_INT, &number, 4}};
  TrameloReply* reply = nullptr;
  int rv = tramelo_call(client, "echo", args, 2, &reply);
  if (rv != TRAMELO_OK) return rv;
  int result = reply->result;
  if (reply->count == 2 && echoed != nullptr) echoed->assign(reply->items[0].data);
  tramelo_free_reply(reply);
  return result;
}

// ---- Users ----

// The comparison the host makes of each client's user, and the client of the host's.
TEST(TrameloUsers, OnlyTheOwnUserIsTheSameUser) {
  const std::string& own = tramelo::OwnUser();
  ASSERT_FALSE(own.empty());
  std::string of_this_process;
  ASSERT_TRUE(tramelo::ProcessUser(GetCurrentProcessId(), &of_this_process));
  EXPECT_TRUE(tramelo::SameUser(own, of_this_process));

  struct Case {
    const char* what;
    std::string sid;
  } others[] = {
      {"the system", WellKnown(WinLocalSystemSid)},
      {"the anonymous user", WellKnown(WinAnonymousSid)},
      {"everyone", WellKnown(WinWorldSid)},
      {"local service", WellKnown(WinLocalServiceSid)},
      {"no identifier", std::string()},
      {"bytes that are no identifier", std::string(28, '\x7f')},
      {"the own identifier cut short", own.substr(0, own.size() - 1)},
  };
  for (const Case& other : others) {
    SCOPED_TRACE(other.what);
    EXPECT_FALSE(tramelo::SameUser(own, other.sid));
    EXPECT_FALSE(tramelo::SameUser(other.sid, own));
  }
}

TEST(TrameloUsers, PipeGrantsItsOwnerAloneAndTakesTheNameFirst) {
  const std::string name = UniquePipe("dacl");
  HANDLE pipe = tramelo::MakePipeInstance(name, true);
  ASSERT_NE(nullptr, pipe) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor));
  ASSERT_NE(nullptr, dacl);
  ASSERT_EQ(1u, dacl->AceCount);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed->Header.AceType);
  PSID sid = &allowed->SidStart;
  EXPECT_TRUE(tramelo::SameUser(tramelo::OwnUser(),
                                std::string(static_cast<const char*>(sid), GetLengthSid(sid))));
  LocalFree(descriptor);

  // The name is taken: another first instance is refused, a further one of the same name is not.
  EXPECT_EQ(nullptr, tramelo::MakePipeInstance(name, true));
  HANDLE second = tramelo::MakePipeInstance(name, false);
  EXPECT_NE(nullptr, second);
  if (second != nullptr) CloseHandle(second);
  CloseHandle(pipe);
}

// ---- Endpoint ----

TEST(TrameloEndpoint, SettingNamesAPipeAndTheDefaultFollowsTheFolder) {
  struct Case {
    const char* setting;
    const char* address;  // "" when refused
  } cases[] = {
      {"\\\\.\\pipe\\mine", "\\\\.\\pipe\\mine"},
      {"\\\\.\\PIPE\\Mine", "\\\\.\\PIPE\\Mine"},
      {"\\\\.\\pipe\\", ""},
      {"\\\\server\\pipe\\mine", ""},
      {"ipc:///tmp/tramelo.sock", ""},
      {"tcp://127.0.0.1:5555", ""},
      {"C:\\data\\tramelo.sock", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(c.address, tramelo::EndpointAddress(c.setting));
  }
  EXPECT_EQ("", tramelo::EndpointAddress(("\\\\.\\pipe\\" + std::string(260, 'n')).c_str()));

  std::string first, second, first_again;
  {
    TempDir one(true);
    first = tramelo::EndpointAddress(nullptr);
    ASSERT_EQ(0u, first.rfind("\\\\.\\pipe\\tramelo-", 0)) << first;
    {
      TempDir two(true);
      second = tramelo::EndpointAddress(nullptr);
    }
    first_again = tramelo::EndpointAddress(nullptr);
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(first, first_again);
}

// ---- A host of this process ----

TEST(TrameloPipeHost, ClientsCallThroughThePipeSeveralAtOnce) {
  const std::string name = UniquePipe("host");
  ScopedEnv endpoint("TRAMELO_ENDPOINT", name.c_str());
  ASSERT_EQ(TRAMELO_OK, proxy_regist_fun("echo", Echo));
  ASSERT_EQ(TRAMELO_OK, proxy_regist_fun("slow", Slow));
  EXPECT_EQ(TRAMELO_OK, tramelo_serving());

  void* client = nullptr;
  ASSERT_EQ(TRAMELO_OK, tramelo_open(name.c_str(), &client));
  std::string echoed;
  EXPECT_EQ(42, CallEcho(client, "hello", 41, &echoed));
  EXPECT_EQ("hello", echoed);
  EXPECT_EQ(1, tramelo_is_connected(client));
  TrameloReply* reply = nullptr;
  EXPECT_EQ(TRAMELO_EUNKNOWN, tramelo_call(client, "nothing", nullptr, 0, &reply));
  EXPECT_EQ(nullptr, reply);
  // A missing argument is the procedure's answer, not a broken call.
  TrameloArg only_text = {TRAMELO_STRING, "x", -1};
  ASSERT_EQ(TRAMELO_OK, tramelo_call(client, "echo", &only_text, 1, &reply));
  EXPECT_EQ(TRAMELO_EMISSING, reply->result);
  tramelo_free_reply(reply);

  // Threads of one client and clients of their own, while slow procedures run.
  constexpr int kThreads = 24;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      void* own = nullptr;
      void* through = client;
      if (i % 2 == 0) {
        if (tramelo_open(name.c_str(), &own) != TRAMELO_OK) {
          ++wrong;
          return;
        }
        through = own;
      }
      for (int n = 0; n < 20; ++n) {
        std::string text = "thread " + std::to_string(i) + " call " + std::to_string(n);
        std::string back;
        if (CallEcho(through, text, n, &back) != n + 1 || back != text) ++wrong;
      }
      if (i % 6 == 1) {
        TrameloReply* late = nullptr;
        if (tramelo_call(through, "slow", nullptr, 0, &late) != TRAMELO_OK) ++wrong;
        tramelo_free_reply(late);
      }
      if (own != nullptr) free_tramelo(own);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
  free_tramelo(client);
}

// The threads of this process that began in the remote-call library, as the system tells their
// start addresses (the process has threads of the system's own beside them); -1 when it does
// not tell.
int HostThreads() {
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  constexpr int kStartAddress = 9;  // ThreadQuerySetWin32StartAddress
  auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  HMODULE library = GetModuleHandleW(L"tramelo.dll");
  if (query == nullptr || library == nullptr) return -1;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    void* start = nullptr;
    MEMORY_BASIC_INFORMATION region = {};
    if (query(thread, kStartAddress, &start, sizeof start, nullptr) == 0 && start != nullptr &&
        VirtualQuery(start, &region, sizeof region) != 0 &&
        region.AllocationBase == static_cast<void*>(library)) {
      ++count;
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return count;
}

// A host that nobody calls runs one thread of its own, which waits for clients. Calls start
// more, and once no call came for the idle time and the clients are gone, it is back to one;
// a new client is served as before.
TEST(TrameloPipeHost, IdleHostRunsOneThreadAndServingThreadsEndWhenIdle) {
  const std::string name = UniquePipe("idle");
  ScopedEnv endpoint("TRAMELO_ENDPOINT", name.c_str());
  ScopedEnv idle("TRAMELO_SHARD_IDLE_MS", "200");
  ASSERT_EQ(0, HostThreads()) << "the system does not tell where threads began";
  ASSERT_EQ(TRAMELO_OK, proxy_regist_fun("echo", Echo));
  auto added = [] { return HostThreads(); };
  EXPECT_EQ(1, added());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    constexpr int kClients = 8;
    std::vector<void*> clients(kClients, nullptr);
    for (void*& client : clients) ASSERT_EQ(TRAMELO_OK, tramelo_open(name.c_str(), &client));
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (void* client : clients) {
      callers.emplace_back([&, client] {
        for (int n = 0; n < 50; ++n) {
          if (CallEcho(client, "x", n, nullptr) != n + 1) ++wrong;
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(0, wrong.load());
    // The clients' connections are there still: time is kept for them.
    EXPECT_GT(added(), 1);
    for (void* client : clients) free_tramelo(client);
    EXPECT_TRUE(Eventually(std::chrono::seconds(10), [&] { return added() == 1; }))
        << added() << " threads added after the calls";
  }
}

TEST(TrameloPipeHost, MalformedHugeAndHalfRequestsEndOnlyTheirConnection) {
  const std::string name = UniquePipe("bad");
  ScopedEnv endpoint("TRAMELO_ENDPOINT", name.c_str());
  ScopedEnv timeout("TRAMELO_TIMEOUT_MS", "300");
  ASSERT_EQ(TRAMELO_OK, proxy_regist_fun("echo", Echo));

  // Not a request: an error reply, and the connection goes on.
  tramelo::Channel raw = tramelo::ConnectTo(name);
  ASSERT_NE(tramelo::kNoChannel, raw);
  std::string answer;
  ASSERT_EQ(tramelo::Transfer::kDone,
            tramelo::SendFrame(raw, "no request", tramelo::DeadlineAfter(5000)));
  ASSERT_EQ(tramelo::Transfer::kDone,
            tramelo::ReceiveFrame(raw, tramelo::kMaxReply, tramelo::DeadlineAfter(5000), &answer));
  tramelo::Reply reply;
  ASSERT_TRUE(tramelo::DecodeReply(answer.data(), answer.size(), &reply));
  EXPECT_EQ(tramelo::kMalformed, reply.status);
  tramelo::CloseConnection(raw);

  // A frame that announces more than the host reads: the connection is dropped.
  raw = tramelo::ConnectTo(name);
  ASSERT_NE(tramelo::kNoChannel, raw);
  ASSERT_TRUE(SendRaw(raw, std::string("\xff\xff\xff\x7f", 4)));
  EXPECT_EQ(tramelo::Transfer::kClosed,
            tramelo::ReceiveFrame(raw, tramelo::kMaxReply, tramelo::DeadlineAfter(5000), &answer));
  tramelo::CloseConnection(raw);

  // Half a request: closed after the transfer time.
  raw = tramelo::ConnectTo(name);
  ASSERT_NE(tramelo::kNoChannel, raw);
  ASSERT_TRUE(SendRaw(raw, std::string("\x40\0\0\0TR", 6)));
  EXPECT_EQ(tramelo::Transfer::kClosed,
            tramelo::ReceiveFrame(raw, tramelo::kMaxReply, tramelo::DeadlineAfter(10000), &answer));
  tramelo::CloseConnection(raw);

  // The host goes on.
  void* client = get_tramelo(name.c_str());
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(3, CallEcho(client, "still", 2, nullptr));
  free_tramelo(client);
}

TEST(TrameloPipeHost, AClientThatGetsNoReplyInTimeHearsTimeout) {
  const std::string name = UniquePipe("late");
  ScopedEnv endpoint("TRAMELO_ENDPOINT", name.c_str());
  ASSERT_EQ(TRAMELO_OK, proxy_regist_fun("slow", Slow));
  ScopedEnv timeout("TRAMELO_TIMEOUT_MS", "100");
  void* client = get_tramelo(name.c_str());
  ASSERT_NE(nullptr, client);
  TrameloReply* reply = nullptr;
  EXPECT_EQ(TRAMELO_ETIMEOUT, tramelo_call(client, "slow", nullptr, 0, &reply));
  EXPECT_EQ(nullptr, reply);
  free_tramelo(client);
  // Nothing serves there: no client.
  EXPECT_EQ(nullptr, get_tramelo(UniquePipe("nobody").c_str()));
  void* none = nullptr;
  EXPECT_EQ(TRAMELO_ECONNECT, tramelo_open(UniquePipe("nobody").c_str(), &none));
  EXPECT_EQ(TRAMELO_EENDPOINT, tramelo_open("tcp://127.0.0.1:1", &none));
}

// A reply is at most TRAMELO_MAX_REPLY bytes as encoded: the caller of a larger one hears so,
// and its connection goes on.
TEST(TrameloPipeHost, AReplyPastTheLimitIsRefusedAndTheConnectionGoesOn) {
  const std::string name = UniquePipe("fill");
  ScopedEnv endpoint("TRAMELO_ENDPOINT", name.c_str());
  ASSERT_EQ(TRAMELO_OK, proxy_regist_fun("fill", Fill));
  ASSERT_EQ(TRAMELO_OK, proxy_regist_fun("echo", Echo));
  void* client = get_tramelo(name.c_str());
  ASSERT_NE(nullptr, client);
  const int32_t largest =
      static_cast<int32_t>(TRAMELO_MAX_REPLY - tramelo::kReplyHead - tramelo::kItemHead);
  for (int32_t size : {largest + 1, largest}) {
    SCOPED_TRACE(size);
    const int32_t one = 1;
    const TrameloArg args[] = {{TRAMELO_INT, &size, 4}, {TRAMELO_INT, &one, 4}};
    TrameloReply* reply = nullptr;
    int rv = tramelo_call(client, "fill", args, 2, &reply);
    if (size > largest) {
      EXPECT_EQ(TRAMELO_ETOOBIG, rv);
      EXPECT_EQ(nullptr, reply);
    } else {
      ASSERT_EQ(TRAMELO_OK, rv);
      ASSERT_EQ(1, reply->count);
      EXPECT_EQ(size, reply->items[0].size);
    }
    tramelo_free_reply(reply);
    EXPECT_EQ(3, CallEcho(client, "after", 2, nullptr));
  }
  free_tramelo(client);
}

// A peer of ours that announces a reply beyond the limit: the client says so and takes nothing
// of it.
TEST(TrameloPipeHost, AClientRefusesAnAnnouncedReplyBeyondTheLimit) {
  const std::string name = UniquePipe("liar");
  HANDLE liar = tramelo::MakePipeInstance(name, true);
  ASSERT_NE(nullptr, liar);
  std::thread serve([&] {
    OVERLAPPED operation = {};
    operation.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD moved = 0;
    if (!ConnectNamedPipe(liar, &operation) && GetLastError() == ERROR_IO_PENDING) {
      GetOverlappedResult(liar, &operation, &moved, TRUE);
    }
    std::string request;
    tramelo::ReceiveFrame(liar, tramelo::kMaxRequest, tramelo::DeadlineAfter(5000), &request);
    std::string header;
    for (int shift = 0; shift < 32; shift += 8) {
      header.push_back(static_cast<char>((tramelo::kMaxReply + 1) >> shift));
    }
    CloseHandle(operation.hEvent);
    SendRaw(liar, header);
    // Held open until the client is done.
    std::string rest;
    tramelo::ReceiveFrame(liar, 16, tramelo::DeadlineAfter(5000), &rest);
  });
  void* client = get_tramelo(name.c_str());
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(TRAMELO_ETOOBIG, CallEcho(client, "x", 1, nullptr));
  free_tramelo(client);
  serve.join();
  CloseHandle(liar);
}

// A pipe of that name that someone else made: the host says so and does not serve beside it.
TEST(TrameloPipeHost, APipeSomeoneElseHoldsIsAnErrorNotASecondHost) {
  const std::string name = UniquePipe("squat");
  HANDLE squatter = tramelo::MakePipeInstance(name, true);
  ASSERT_NE(nullptr, squatter);
  ScopedEnv endpoint("TRAMELO_ENDPOINT", name.c_str());
  EXPECT_EQ(TRAMELO_ECONNECT, proxy_regist_fun("echo", Echo));
  EXPECT_EQ(TRAMELO_ECONNECT, tramelo_serving());
  CloseHandle(squatter);
}

}  // namespace
