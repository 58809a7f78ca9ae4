// The remote-call library against what shares its endpoint: hosts of test procedures in forked
// children, sockets of another user, sockets that never take a connection, a host without
// descriptors and replies beyond the limit.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stream.h"
#include "support/allocation_count.h"
#include "support/test_support.h"
#include "support/tool_process.h"
#include "tramelo.h"
#include "wire.h"

namespace {

constexpr uid_t kOtherUser = 65534;
// A child that has not ended by then hung: the alarm ends it and its test fails.
constexpr unsigned kChildSeconds = 20;

// A child process that runs body and talks with the test through two pipes of integers.
class Child {
 public:
  static constexpr int kGone = INT_MIN;

  explicit Child(const std::function<void(Child&)>& body) {
    int down[2];
    int up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return;
    if (pipe2(up, O_CLOEXEC) != 0) {
      close(down[0]);
      close(down[1]);
      return;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      in_ = down[0];
      out_ = up[1];
      alarm(kChildSeconds);
      body(*this);
      fflush(nullptr);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    close(down[0]);
    close(up[1]);
    out_ = down[1];
    in_ = up[0];
  }
  ~Child() { Finish(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Send(int value) {
    if (write(out_, &value, sizeof value) != sizeof value) ADD_FAILURE() << "the other side left";
  }
  // The next value from the other side; kGone when it ended or sent nothing for 10 s.
  int Receive() {
    pollfd ready = {in_, POLLIN, 0};
    int value = kGone;
    if (poll(&ready, 1, 10000) != 1 || read(in_, &value, sizeof value) != sizeof value) {
      return kGone;
    }
    return value;
  }
  int in() const { return in_; }
  // Ends the talk and waits for the child: true when it ended without failures.
  bool Finish() {
    if (pid_ <= 0) return ok_;
    close(out_);
    close(in_);
    int status = 0;
    ok_ = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (WIFSIGNALED(status)) {
      ADD_FAILURE() << "the child died of signal " << WTERMSIG(status)
                    << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    }
    pid_ = -1;
    return ok_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool ok_ = false;
};

void BecomeOtherUser() { ASSERT_TRUE(BecomeUser(kOtherUser)); }

// A socket of the test's own listening at path with the given queue; -1 when it cannot be made.
int ListenAt(const std::string& path, int backlog) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Test procedures. "echo" gives back its string argument; "fill" as many items as its second
// argument says, each of as many bytes as its first says; "nap" nothing, after a millisecond.
int Echo(void* call) noexcept {
  char text[256] = {};
  int rv = tramelo_pop_param(call, text, sizeof text, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                             0, nullptr, 0);
  if (rv != TRAMELO_OK) return rv;
  return tramelo_push_string(call, text, nullptr, nullptr, nullptr, nullptr, nullptr);
}

int Fill(void* call) noexcept {
  int32_t size = 0;
  int32_t count = 0;
  int rv =
      tramelo_pop_param(call, &size, 4, &count, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rv != TRAMELO_OK || size < 0 || count < 0) return TRAMELO_EINVAL;
  try {
    std::string bytes(static_cast<size_t>(size), 'f');
    for (int32_t i = 0; i < count; ++i) {
      rv = tramelo_push_param(call, bytes.data(), size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                              0, nullptr, 0);
      if (rv != TRAMELO_OK) return rv;
    }
    return TRAMELO_OK;
  } catch (const std::bad_alloc&) {
    return TRAMELO_ENOMEM;
  }
}

// Takes a millisecond, the time of a procedure that does some work.
int Nap(void*) noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

// Takes 3 s, a procedure that waits on something slow.
int LongNap(void*) noexcept {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return 0;
}

// The body of a host child at endpoint: sends what tramelo_serving gave before the first
// registration, what both registrations gave and what tramelo_serving gives then, and serves
// until the test is done with it.
void Host(Child& self, const std::string& endpoint) {
  setenv("TRAMELO_ENDPOINT", endpoint.c_str(), 1);
  self.Send(tramelo_serving());
  self.Send(proxy_regist_fun("echo", Echo));
  self.Send(proxy_regist_fun("fill", Fill));
  proxy_regist_fun("nap", Nap);
  self.Send(tramelo_serving());
  self.Receive();
}

struct HostStart {
  int before = Child::kGone;
  int first = Child::kGone;
  int second = Child::kGone;
  int serving = Child::kGone;
};

HostStart Started(Child& host) {
  HostStart start;
  start.before = host.Receive();
  start.first = host.Receive();
  start.second = host.Receive();
  start.serving = host.Receive();
  return start;
}

struct Answer {
  int rv = TRAMELO_EINVAL;
  std::vector<std::string> items;
};

Answer Call(void* client, const char* procedure, const TrameloArg& arg) {
  Answer answer;
  TrameloReply* reply = nullptr;
  answer.rv = tramelo_call(client, procedure, &arg, 1, &reply);
  if (reply == nullptr) return answer;
  for (int i = 0; i < reply->count; ++i) {
    answer.items.emplace_back(reply->items[i].data, static_cast<size_t>(reply->items[i].size));
  }
  tramelo_free_reply(reply);
  return answer;
}

Answer Echoed(void* client, const char* text) {
  return Call(client, "echo", TrameloArg{TRAMELO_STRING, text, -1});
}

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Takes every waiting connection on listeners and everything they bring, without waiting.
void TakeAll(const std::vector<int>& listeners, std::vector<int>* taken, size_t* bytes) {
  for (int listener : listeners) {
    int fd;
    while ((fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
      taken->push_back(fd);
    }
  }
  for (int fd : *taken) {
    char block[4096];
    ssize_t n;
    while ((n = recv(fd, block, sizeof block, MSG_DONTWAIT)) > 0) *bytes += static_cast<size_t>(n);
  }
}

// As the other user: a socket bound at each of stale and closed at once, and one listening at
// each of live, taking connections and counting what they bring until the test asks: then it
// sends the number of connections and of bytes.
void OtherUserSockets(Child& self, const std::vector<std::string>& stale,
                      const std::vector<std::string>& live) {
  BecomeOtherUser();
  for (const std::string& path : stale) {
    int fd = ListenAt(path, 4);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }
  std::vector<int> listeners;
  for (const std::string& path : live) {
    listeners.push_back(ListenAt(path, 64));
    ASSERT_GE(listeners.back(), 0) << path;
  }
  self.Send(1);
  std::vector<int> taken;
  size_t bytes = 0;
  for (;;) {
    pollfd control = {self.in(), POLLIN, 0};
    if (poll(&control, 1, 20) != 0) break;
    TakeAll(listeners, &taken, &bytes);
  }
  TakeAll(listeners, &taken, &bytes);
  self.Send(static_cast<int>(taken.size()));
  self.Send(static_cast<int>(bytes));
}

bool IsRoot() { return geteuid() == 0; }

std::string EchoFrame(const char* text) {
  return tramelo::Framed(tramelo::EncodeRequest({"echo", {{TRAMELO_STRING, text}}}));
}

// The status of the host's answer to an echo request on a new connection of this process, or
// -1 when none came in 5 s. The connection stays open in *fd.
int EchoStatus(const std::string& path, int* fd) {
  *fd = tramelo::ConnectTo(path);
  if (*fd < 0) return -1;
  const std::string request = EchoFrame("x");
  // A refused connection may be closed before the request goes: its answer is there all the same.
  send(*fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string bytes;
  tramelo::Reply reply;
  if (tramelo::ReceiveFrame(*fd, 1024, tramelo::DeadlineAfter(5000), &bytes) !=
          tramelo::Transfer::kDone ||
      !tramelo::DecodeReply(bytes.data(), bytes.size(), &reply)) {
    return -1;
  }
  return reply.status;
}

// A folder below dir that the other user owns, with dir made passable for it.
std::string OtherUsersFolder(const TempDir& dir) {
  std::string folder = dir / "other";
  EXPECT_EQ(0, chmod(dir.path().c_str(), 0711));
  EXPECT_EQ(0, mkdir(folder.c_str(), 0700));
  EXPECT_EQ(0, chown(folder.c_str(), kOtherUser, kOtherUser));
  return folder;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(TrameloServing, OwnerOnlySocketAndNothingLeftBeside) {
  TempDir dir;
  std::string path = dir / "host.sock";
  Child host([&](Child& self) {
    umask(0);  // the socket's mode does not depend on it
    Host(self, path);
  });
  HostStart start = Started(host);
  EXPECT_EQ(TRAMELO_ECONNECT, start.before);
  EXPECT_EQ(TRAMELO_OK, start.first);
  EXPECT_EQ(TRAMELO_OK, start.second);
  EXPECT_EQ(TRAMELO_OK, start.serving);
  struct stat st;
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // The private folder the socket was made in is gone.
  EXPECT_EQ(std::vector<std::string>{"host.sock"}, FolderNames(dir.path()));
  void* client = nullptr;
  ASSERT_EQ(TRAMELO_OK, tramelo_open(path.c_str(), &client));
  Answer echoed = Echoed(client, "here");
  EXPECT_EQ(TRAMELO_OK, echoed.rv);
  EXPECT_EQ(std::vector<std::string>{"here"}, echoed.items);
  free_tramelo(client);
  EXPECT_TRUE(host.Finish());
}

struct Occupant {
  const char* what;
  std::function<void(const std::string& path)> make;
  int expected;  // what the registrations and tramelo_serving give
  std::function<void(const std::string& path)> check;
};

// What holds the endpoint decides: only nothing, or a socket of ours that nobody listens on, is
// taken; anything else is left as it was and the host says why it does not serve.
TEST(TrameloServing, HostServesOnlyAFreeOrStaleEndpointOfItsOwn) {
  TempDir dir;
  int live = -1;
  const std::vector<Occupant> occupants = {
      {"nothing", [](const std::string&) {}, TRAMELO_OK, nullptr},
      {"a stale socket of ours",
       [](const std::string& path) {
         int fd = ListenAt(path, 4);
         ASSERT_GE(fd, 0);
         close(fd);
       },
       TRAMELO_OK, nullptr},
      {"a regular file", [](const std::string& path) { WriteFile(path, "keep"); },
       TRAMELO_EENDPOINT, [](const std::string& path) { EXPECT_EQ("keep", ReadFile(path)); }},
      {"a folder", [](const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); },
       TRAMELO_EENDPOINT,
       [](const std::string& path) { EXPECT_TRUE(std::filesystem::is_directory(path)); }},
      {"a link to a free name",
       [](const std::string& path) {
         ASSERT_EQ(0, symlink((path + ".target").c_str(), path.c_str()));
       },
       TRAMELO_EENDPOINT,
       [](const std::string& path) {
         EXPECT_TRUE(std::filesystem::is_symlink(path));
         EXPECT_FALSE(Exists(path + ".target"));
       }},
      {"a live socket of ours",
       [&](const std::string& path) {
         live = ListenAt(path, 16);
         ASSERT_GE(live, 0);
       },
       TRAMELO_ECONNECT,
       [&](const std::string& path) {
         // Still the one that listened there: a connection reaches it.
         int fd = tramelo::ConnectTo(path);
         ASSERT_GE(fd, 0);
         pollfd waiting = {live, POLLIN, 0};
         EXPECT_EQ(1, poll(&waiting, 1, 5000));
         close(fd);
         close(live);
       }},
  };
  int n = 0;
  for (const Occupant& occupant : occupants) {
    SCOPED_TRACE(occupant.what);
    std::string path = dir / ("endpoint" + std::to_string(n++));
    occupant.make(path);
    if (::testing::Test::HasFatalFailure()) return;
    Child host([&](Child& self) { Host(self, path); });
    HostStart start = Started(host);
    EXPECT_EQ(occupant.expected, start.first);
    EXPECT_EQ(occupant.expected, start.second);
    EXPECT_EQ(occupant.expected, start.serving);
    if (occupant.expected == TRAMELO_OK) {
      void* client = get_tramelo(path.c_str());
      ASSERT_NE(nullptr, client);
      EXPECT_EQ(TRAMELO_OK, Echoed(client, "x").rv);
      free_tramelo(client);
    }
    EXPECT_TRUE(host.Finish());
    if (occupant.check) occupant.check(path);
  }
}

TEST(TrameloServing, HostLeavesAnotherUsersSocketAlone) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make sockets as another user";
  TempDir dir;
  std::string folder = OtherUsersFolder(dir);
  const std::string stale = folder + "/stale.sock";
  const std::string live = folder + "/live.sock";
  Child other([&](Child& self) { OtherUserSockets(self, {stale}, {live}); });
  ASSERT_EQ(1, other.Receive());
  for (const std::string& path : {stale, live}) {
    SCOPED_TRACE(path);
    Child host([&](Child& self) { Host(self, path); });
    HostStart start = Started(host);
    EXPECT_EQ(TRAMELO_EPEER, start.first);
    EXPECT_EQ(TRAMELO_EPEER, start.serving);
    EXPECT_TRUE(host.Finish());
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(kOtherUser, st.st_uid);
  }
  other.Send(0);
  EXPECT_EQ(0, other.Receive()) << "the host connected to the other user's socket";
  EXPECT_EQ(0, other.Receive());
  EXPECT_TRUE(other.Finish());
}

// A socket of another user, or a link to one, at the endpoint: the client refuses it right after
// connecting, before it sends a byte, also when a client made earlier meets it on a new
// connection.
TEST(TrameloPeer, ClientRefusesAnotherUsersSocketBeforeSendingAnything) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make sockets as another user";
  TempDir dir;
  std::string folder = OtherUsersFolder(dir);
  const std::string planted = folder + "/planted.sock";
  const std::string link = dir / "link.sock";
  ASSERT_EQ(0, symlink(planted.c_str(), link.c_str()));
  // A client made while a socket of ours listened there; then the other user takes the path.
  const std::string swapped = folder + "/swapped.sock";
  int ours = ListenAt(swapped, 4);
  ASSERT_GE(ours, 0);
  void* earlier = get_tramelo(swapped.c_str());
  ASSERT_NE(nullptr, earlier);
  close(ours);
  ASSERT_EQ(0, unlink(swapped.c_str()));

  Child other([&](Child& self) { OtherUserSockets(self, {}, {planted, swapped}); });
  ASSERT_EQ(1, other.Receive());
  for (const std::string& path : {planted, link}) {
    SCOPED_TRACE(path);
    void* client = &client;
    EXPECT_EQ(TRAMELO_EPEER, tramelo_open(path.c_str(), &client));
    EXPECT_EQ(nullptr, client);
    EXPECT_EQ(nullptr, get_tramelo(path.c_str()));
  }
  TrameloArg secret{TRAMELO_STRING, "secret", -1};
  TrameloReply* reply = nullptr;
  EXPECT_EQ(TRAMELO_EPEER, tramelo_call(earlier, "modify_cfg", &secret, 1, &reply));
  EXPECT_EQ(nullptr, reply);
  EXPECT_EQ(0, tramelo_is_connected(earlier));
  free_tramelo(earlier);

  other.Send(0);
  int connections = other.Receive();
  int bytes = other.Receive();
  EXPECT_GE(connections, 5) << "the client did not reach the sockets";
  EXPECT_EQ(0, bytes);
  EXPECT_TRUE(other.Finish());
}

// A socket whose listen queue is full never takes another connection: opening and calling give
// up after TRAMELO_TIMEOUT_MS instead of waiting for ever.
TEST(TrameloConnect, FullListenQueueTimesOut) {
  TempDir dir;
  std::string path = dir / "deaf.sock";
  int deaf = ListenAt(path, 0);
  ASSERT_GE(deaf, 0);
  std::vector<int> queued;
  for (int i = 0; i < 1000; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 1000u) << "the queue did not fill";
  Child caller([&](Child&) {
    ScopedEnv timeout("TRAMELO_TIMEOUT_MS", "300");
    void* client = &client;
    EXPECT_EQ(TRAMELO_ETIMEOUT, tramelo_open(path.c_str(), &client));
    EXPECT_EQ(nullptr, client);
    EXPECT_EQ(nullptr, get_tramelo(path.c_str()));
  });
  EXPECT_TRUE(caller.Finish());
  for (int fd : queued) close(fd);
  close(deaf);
}

// A client whose calls all wait: a host that stopped (SIGSTOP) keeps taking connections into
// its queue but answers none. The call, connection and all, ends at the time-out.
TEST(TrameloConnect, HostThatAnswersNothingTimesOut) {
  TempDir dir;
  std::string path = dir / "host.sock";
  int deaf = ListenAt(path, 16);
  ASSERT_GE(deaf, 0);
  Child caller([&](Child&) {
    ScopedEnv timeout("TRAMELO_TIMEOUT_MS", "300");
    void* client = nullptr;
    ASSERT_EQ(TRAMELO_OK, tramelo_open(path.c_str(), &client));
    EXPECT_EQ(TRAMELO_ETIMEOUT, Echoed(client, "x").rv);
    free_tramelo(client);
  });
  EXPECT_TRUE(caller.Finish());
  close(deaf);
}

// With every descriptor of the host's process in use, a client is told at once that the host is
// busy; the host neither spins nor stays deaf, and answers again once descriptors are free.
TEST(TrameloHost, OutOfDescriptorsTheHostSaysBusyAndRecovers) {
  TempDir dir;
  std::string path = dir / "host.sock";
  Child host([&](Child& self) {
    rlimit small = {64, 64};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &small));
    setenv("TRAMELO_ENDPOINT", path.c_str(), 1);
    self.Send(proxy_regist_fun("echo", Echo));
    // A host that has served before, so its threads are there (the undefined-behaviour
    // sanitizer's checks of a new thread need descriptors themselves). The connection stays.
    void* own = get_tramelo(path.c_str());
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(TRAMELO_OK, Echoed(own, "first").rv);
    std::vector<int> spent;
    int fd;
    while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) spent.push_back(fd);
    self.Send(errno);
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    self.Receive();
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000 + t.tv_usec / 1000; };
    self.Send(static_cast<int>(ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) -
                               ms(before.ru_stime)));
    for (int spent_fd : spent) close(spent_fd);
    self.Send(0);
    self.Receive();
    free_tramelo(own);
  });
  ASSERT_EQ(TRAMELO_OK, host.Receive());
  ASSERT_EQ(EMFILE, host.Receive());
  {
    ScopedEnv timeout("TRAMELO_TIMEOUT_MS", "3000");
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      void* client = get_tramelo(path.c_str());
      ASSERT_NE(nullptr, client);
      EXPECT_EQ(TRAMELO_EBUSY, Echoed(client, "x").rv);
      free_tramelo(client);
    }
  }
  // A loop that spins on the listening socket burns this second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  host.Send(0);
  int cpu_ms = host.Receive();
  EXPECT_LT(cpu_ms, 500) << "the host was busy while it had no descriptor";
  ASSERT_EQ(0, host.Receive());
  void* client = get_tramelo(path.c_str());
  ASSERT_NE(nullptr, client);
  Answer echoed = Echoed(client, "again");
  EXPECT_EQ(TRAMELO_OK, echoed.rv);
  EXPECT_EQ(std::vector<std::string>{"again"}, echoed.items);
  free_tramelo(client);
  EXPECT_TRUE(host.Finish());
}

// One process holds at most its share of the host's connections (TRAMELO_PER_CLIENT, 64 by
// default): past it, it hears at once that the host is busy, while another process is still
// served, and once it lets go of one it is served again.
TEST(TrameloHost, OneProcessHoldsAtMostItsShareOfConnections) {
  struct Case {
    const char* setting;
    int share;
  };
  for (const Case& c : {Case{nullptr, 64}, Case{"5", 5}}) {
    SCOPED_TRACE(c.share);
    TempDir dir;
    std::string path = dir / "host.sock";
    Child host([&](Child& self) {
      if (c.setting != nullptr) setenv("TRAMELO_PER_CLIENT", c.setting, 1);
      Host(self, path);
    });
    ASSERT_EQ(TRAMELO_OK, Started(host).serving);
    std::vector<int> held;
    for (int i = 0; i < c.share; ++i) {
      int fd;
      int status = EchoStatus(path, &fd);
      held.push_back(fd);
      ASSERT_EQ(tramelo::kAnswered, status) << "connection " << i;
    }
    int refused;
    EXPECT_EQ(tramelo::kBusy, EchoStatus(path, &refused));
    close(refused);
    Child other([&](Child&) {
      void* client = get_tramelo(path.c_str());
      ASSERT_NE(nullptr, client);
      EXPECT_EQ(TRAMELO_OK, Echoed(client, "other").rv);
      free_tramelo(client);
    });
    EXPECT_TRUE(other.Finish()) << "another process was not served";
    close(held.back());
    held.pop_back();
    EXPECT_TRUE(Eventually([&] {
      int fd;
      int status = EchoStatus(path, &fd);
      held.push_back(fd);
      return status == tramelo::kAnswered;
    })) << "not served again after letting go of one";
    for (int fd : held) close(fd);
    EXPECT_TRUE(host.Finish());
  }
}

// Connections that pipeline requests without pause take turns with the others: a call of
// another process is answered within a moment, not once they stop.
TEST(TrameloHost, PipelinedRequestsLeaveOtherClientsServed) {
  TempDir dir;
  std::string path = dir / "host.sock";
  Child host([&](Child& self) { Host(self, path); });
  ASSERT_EQ(TRAMELO_OK, Started(host).serving);
  // When told: one call, then its result and how long it took, connecting included.
  Child caller([&](Child& self) {
    if (self.Receive() == Child::kGone) return;
    int64_t start = tramelo::NowMs();
    void* client = get_tramelo(path.c_str());
    self.Send(client == nullptr ? TRAMELO_ECONNECT : Echoed(client, "through").rv);
    self.Send(static_cast<int>(tramelo::NowMs() - start));
    if (client != nullptr) free_tramelo(client);
  });
  constexpr size_t kConnections = 48;  // more than the host has threads, fewer than its share
  std::string batch;
  for (int i = 0; i < 1024; ++i) batch += tramelo::Framed(tramelo::EncodeRequest({"nap", {}}));
  const size_t reply_size = tramelo::Framed(tramelo::EncodeReply({})).size();
  std::vector<int> fds(kConnections, -1);
  std::vector<std::atomic<size_t>> received(kConnections);  // bytes of replies
  for (int& fd : fds) {
    ASSERT_EQ(tramelo::kAnswered, EchoStatus(path, &fd));
    // Each wait of the threads below ends in time to look at stop.
    timeval step = {0, 100000};
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step));
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  // On each connection one thread sends requests without end, so that the host always finds
  // the next one there, and one takes the replies as fast as they come.
  std::vector<std::thread> pumps;
  for (size_t i = 0; i < kConnections; ++i) {
    pumps.emplace_back([&, i] {
      size_t offset = 0;
      while (!stop) {
        ssize_t n = send(fds[i], batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
          offset = (offset + static_cast<size_t>(n)) % batch.size();
        } else if (errno != EAGAIN && errno != EINTR) {
          ++broken;
          return;
        }
      }
    });
    pumps.emplace_back([&, i] {
      std::string block(64 * 1024, '\0');
      while (!stop) {
        ssize_t n = recv(fds[i], block.data(), block.size(), 0);
        if (n > 0) {
          received[i] += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ++broken;
          return;
        }
      }
    });
  }
  auto answered = [&] {
    size_t sum = 0;
    for (const auto& bytes : received) sum += bytes / reply_size;
    return sum;
  };
  // In full flow first: every thread of the host is busy with them.
  bool flowing = Eventually(std::chrono::seconds(10), [&] { return answered() >= 32 * 50; });
  int rv = Child::kGone;
  int ms = Child::kGone;
  size_t before = answered();
  if (flowing) {
    caller.Send(1);
    rv = caller.Receive();
    ms = caller.Receive();
  }
  size_t after = answered();
  stop = true;
  for (std::thread& pump : pumps) pump.join();
  for (int fd : fds) close(fd);
  ASSERT_TRUE(flowing) << answered() << " replies";
  EXPECT_EQ(0, broken.load());
  EXPECT_EQ(TRAMELO_OK, rv);
  // It waited 5 s when the pipelines held every thread of the host.
  EXPECT_LT(ms, 500);
  EXPECT_GT(after, before) << "the pipelines stalled meanwhile";
  EXPECT_TRUE(caller.Finish());
  EXPECT_TRUE(host.Finish());
}

// The threads of this process.
int Threads() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// A host that nobody calls runs one thread of its own, the one that takes connections, also with
// connections open that send nothing. Calls start serving threads, at most 32; once no call came
// for the shard idle time they end, while the connections stay, and those are served again.
// With a shard idle time of a millisecond, threads end and start between the calls of clients
// that pause: every call is still answered.
TEST(TrameloThreads, IdleHostRunsOneThreadAndServingThreadsEndWhenIdle) {
  struct Case {
    const char* shard_idle_ms;
    int pause_us;  // between two calls of a client
  };
  for (const Case& c : {Case{"200", 0}, Case{"1", 1500}}) {
    SCOPED_TRACE(c.shard_idle_ms);
    TempDir dir;
    std::string path = dir / "host.sock";
    // Registers, then tells how many threads the host added, whenever asked.
    Child host([&](Child& self) {
      setenv("TRAMELO_ENDPOINT", path.c_str(), 1);
      setenv("TRAMELO_SHARD_IDLE_MS", c.shard_idle_ms, 1);
      // A sanitizer's own thread starts with the first thread made after the fork.
      std::thread([] {}).join();
      int before = Threads();
      self.Send(proxy_regist_fun("echo", Echo));
      while (self.Receive() != Child::kGone) self.Send(Threads() - before);
    });
    ASSERT_EQ(TRAMELO_OK, host.Receive());
    auto added = [&] {
      host.Send(0);
      return host.Receive();
    };
    EXPECT_EQ(1, added());
    int silent = tramelo::ConnectTo(path);
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, added()) << "a connection that sends nothing started a thread";

    constexpr int kClients = 8;
    std::vector<void*> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(get_tramelo(path.c_str()));
      ASSERT_NE(nullptr, clients.back());
    }
    // Rounds of calls of all clients at once; each time the threads end in between.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::atomic<bool> stop{false};
      std::atomic<int> calls{0};
      std::atomic<int> failed{0};
      std::vector<std::thread> callers;
      for (void* client : clients) {
        callers.emplace_back([&, client] {
          while (!stop) {
            Answer echoed = Echoed(client, "x");
            if (echoed.rv != TRAMELO_OK || echoed.items != std::vector<std::string>{"x"}) ++failed;
            ++calls;
            if (c.pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.pause_us));
          }
        });
      }
      int most = 0;
      bool served = Eventually(std::chrono::seconds(10), [&] {
        most = std::max(most, added());
        return most > 1 && calls >= 2000;
      });
      stop = true;
      for (std::thread& caller : callers) caller.join();
      EXPECT_TRUE(served) << calls << " calls, at most " << most << " threads";
      EXPECT_LE(most, 1 + 32);
      EXPECT_EQ(0, failed.load());
      EXPECT_TRUE(Eventually(std::chrono::seconds(10), [&] { return added() == 1; }))
          << added() << " threads after the calls";
    }
    for (void* client : clients) free_tramelo(client);
    close(silent);
    EXPECT_TRUE(host.Finish());
  }
}

// A process that serves forks while its serving threads start and end between the calls of
// clients that pause: each child, which has none of those threads, ends at once however it
// ends (its exit runs the library's clean-up), and the host serves on at its endpoint.
TEST(TrameloThreads, ChildrenForkedWhileThreadsStartAndEndLeaveTheHostServing) {
  TempDir dir;
  std::string path = dir / "host.sock";
  Child host([&](Child& self) {
    setenv("TRAMELO_ENDPOINT", path.c_str(), 1);
    setenv("TRAMELO_SHARD_IDLE_MS", "1", 1);
    self.Send(proxy_regist_fun("echo", Echo));
    // Each request: a child that ends by exit or _exit; whether it ended within 5 s by itself.
    for (int how; (how = self.Receive()) != Child::kGone;) {
      fflush(nullptr);
      pid_t child = fork();
      if (child == 0) {
        if (how == 0) exit(0);
        _exit(0);
      }
      int status = -1;
      bool ended = false;
      for (int i = 0; i < 500 && !ended; ++i) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
      }
      self.Send(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0);
    }
  });
  ASSERT_EQ(TRAMELO_OK, host.Receive());
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      void* client = get_tramelo(path.c_str());
      if (client == nullptr) {
        ++failed;
        return;
      }
      while (!stop) {
        if (Echoed(client, "x").rv != TRAMELO_OK) ++failed;
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
      }
      free_tramelo(client);
    });
  }
  int ended = 0;
  constexpr int kForks = 40;
  // A sanitizer's own clean-up at an exit hangs in a child of a threaded process (seen with the
  // thread sanitizer): there the children end with _exit only.
  const int ways = SanitizerBuild() ? 1 : 2;
  for (int i = 0; i < kForks; ++i) {
    host.Send(ways == 1 ? 1 : i % 2);
    ended += host.Receive() == 1 ? 1 : 0;
  }
  stop = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(kForks, ended) << "children that did not end by themselves";
  EXPECT_EQ(0, failed.load());
  void* client = get_tramelo(path.c_str());
  ASSERT_NE(nullptr, client) << "the endpoint is gone";
  EXPECT_EQ(TRAMELO_OK, Echoed(client, "after").rv);
  free_tramelo(client);
  EXPECT_TRUE(host.Finish());
}

// A long procedure holds up only its own connection: another connection of its shard is served
// meanwhile, also after the threads that waited beside it for the shard idle time ended.
TEST(TrameloThreads, ALongProcedureHoldsUpOnlyItsOwnConnection) {
  TempDir dir;
  std::string path = dir / "host.sock";
  Child host([&](Child& self) {
    setenv("TRAMELO_ENDPOINT", path.c_str(), 1);
    setenv("TRAMELO_SHARD_IDLE_MS", "50", 1);
    self.Send(proxy_regist_fun("echo", Echo));
    proxy_regist_fun("long", LongNap);
    self.Receive();
  });
  ASSERT_EQ(TRAMELO_OK, host.Receive());
  // The host deals its connections to its 8 shards in turn: the first and the ninth share one.
  constexpr int kShards = 8;
  std::vector<void*> clients;
  for (int i = 0; i <= kShards; ++i) {
    clients.push_back(get_tramelo(path.c_str()));
    ASSERT_NE(nullptr, clients.back());
    ASSERT_EQ(TRAMELO_OK, Echoed(clients.back(), "connected").rv);
  }
  std::thread slow([&] {
    TrameloReply* reply = nullptr;
    EXPECT_EQ(TRAMELO_OK, tramelo_call(clients[0], "long", nullptr, 0, &reply));
    tramelo_free_reply(reply);
  });
  // Many times the shard idle time: a thread that waited beside the long call has ended.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int64_t start = tramelo::NowMs();
  EXPECT_EQ(TRAMELO_OK, Echoed(clients[kShards], "beside").rv);
  EXPECT_LT(tramelo::NowMs() - start, 1000) << "waited for the long procedure";
  slow.join();
  for (void* client : clients) free_tramelo(client);
}

// A request that comes to a shard without threads while no thread can be made (the process
// counts as a user at its limit of processes) waits, and the host keeps trying: once threads
// can be made again, it is answered within its time, and so is the next.
TEST(TrameloThreads, ARequestWaitsForAThreadThatCannotBeMadeYet) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to count as another user and back";
  TempDir dir;
  std::string path = dir / "host.sock";
  Child host([&](Child& self) {
    setenv("TRAMELO_ENDPOINT", path.c_str(), 1);
    setenv("TRAMELO_SHARD_IDLE_MS", "100", 1);
    std::thread([] {}).join();  // a sanitizer's own thread, made after the fork
    int before = Threads();
    self.Send(proxy_regist_fun("echo", Echo));
    // Told when the host served once and its serving threads ended: the real user becomes one
    // at its limit, without the privileges that pass it.
    self.Receive();
    // A loaded machine may end the serving threads late: waited for, a few seconds at most.
    bool ended = Eventually(std::chrono::seconds(5), [&] { return Threads() - before == 1; });
    rlimit saved{};
    bool limited = ended && getrlimit(RLIMIT_NPROC, &saved) == 0;
    rlimit one = {1, saved.rlim_max};
    limited =
        limited && setrlimit(RLIMIT_NPROC, &one) == 0 && setresuid(kOtherUser, kOtherUser, 0) == 0;
    self.Send(limited ? 1 : 0);
    // Told when a call is under way: threads again.
    self.Receive();
    self.Send(setrlimit(RLIMIT_NPROC, &saved) == 0 && setresuid(0, 0, 0) == 0 ? 1 : 0);
    self.Receive();
  });
  ASSERT_EQ(TRAMELO_OK, host.Receive());
  void* client = get_tramelo(path.c_str());
  ASSERT_NE(nullptr, client);
  ASSERT_EQ(TRAMELO_OK, Echoed(client, "first").rv);
  // Its serving thread ends after 100 ms without work; the connection stays for the next call.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  host.Send(0);
  ASSERT_EQ(1, host.Receive());
  std::atomic<int> answered{INT_MIN};
  std::thread call([&] { answered = Echoed(client, "second").rv; });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(INT_MIN, answered.load()) << "answered without a thread";
  host.Send(0);
  EXPECT_EQ(1, host.Receive());
  call.join();
  EXPECT_EQ(TRAMELO_OK, answered.load());
  EXPECT_EQ(TRAMELO_OK, Echoed(client, "third").rv);
  free_tramelo(client);
  host.Send(0);
  EXPECT_TRUE(host.Finish());
}

// A reply is at most TRAMELO_MAX_REPLY bytes as encoded: one that would be larger is not sent;
// the caller hears that it was too large, and its connection goes on.
TEST(TrameloReplyLimit, HostAnswersTooBigInsteadOfSendingIt) {
  TempDir dir;
  std::string path = dir / "host.sock";
  Child host([&](Child& self) { Host(self, path); });
  ASSERT_EQ(TRAMELO_OK, Started(host).serving);
  void* client = get_tramelo(path.c_str());
  ASSERT_NE(nullptr, client);
  const int32_t largest =
      static_cast<int32_t>(TRAMELO_MAX_REPLY - tramelo::kReplyHead - tramelo::kItemHead);
  const int32_t most_items = static_cast<int32_t>(tramelo::kMaxItems);
  struct Case {
    const char* what;
    int32_t size;
    int32_t count;
    int rv;
  };
  const Case cases[] = {
      {"one byte over", largest + 1, 1, TRAMELO_ETOOBIG},
      {"exactly the limit", largest, 1, TRAMELO_OK},
      {"two halves over", largest / 2, 2, TRAMELO_ETOOBIG},
      {"an item more than a reply may hold", 0, most_items + 1, TRAMELO_ETOOBIG},
      {"as many items as a reply may hold", 0, most_items, TRAMELO_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrameloReply* reply = nullptr;
    const TrameloArg args[] = {{TRAMELO_INT, &c.size, 4}, {TRAMELO_INT, &c.count, 4}};
    EXPECT_EQ(c.rv, tramelo_call(client, "fill", args, 2, &reply));
    if (c.rv == TRAMELO_OK) {
      ASSERT_NE(nullptr, reply);
      ASSERT_EQ(c.count, reply->count);
      EXPECT_EQ(c.size, reply->items[0].size);
    } else {
      EXPECT_EQ(nullptr, reply);
    }
    tramelo_free_reply(reply);
    EXPECT_EQ(TRAMELO_OK, Echoed(client, "after").rv);
  }
  // What the host sends in place of a reply too large: a few bytes that say so.
  int raw = tramelo::ConnectTo(path);
  ASSERT_GE(raw, 0);
  auto int_bytes = [](int32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); };
  std::string request = tramelo::EncodeRequest(
      {"fill", {{TRAMELO_INT, int_bytes(largest + 1)}, {TRAMELO_INT, int_bytes(1)}}});
  const int64_t deadline = tramelo::DeadlineAfter(5000);
  ASSERT_EQ(tramelo::Transfer::kDone, tramelo::SendFrame(raw, request, deadline));
  std::string answer;
  ASSERT_EQ(tramelo::Transfer::kDone, tramelo::ReceiveFrame(raw, 64, deadline, &answer));
  tramelo::Reply decoded;
  ASSERT_TRUE(tramelo::DecodeReply(answer.data(), answer.size(), &decoded));
  EXPECT_EQ(tramelo::kTooBig, decoded.status);
  EXPECT_TRUE(decoded.items.empty());
  close(raw);
  free_tramelo(client);
  EXPECT_TRUE(host.Finish());
}

// A peer of ours that announces a reply beyond the limit: the client says so instead of
// reporting a broken connection, and takes nothing of it.
TEST(TrameloReplyLimit, ClientRefusesAnAnnouncedReplyBeyondTheLimit) {
  TempDir dir;
  std::string path = dir / "liar.sock";
  int listener = ListenAt(path, 4);
  ASSERT_GE(listener, 0);
  std::thread liar([&] {
    pollfd waiting = {listener, POLLIN, 0};
    if (poll(&waiting, 1, 5000) != 1) return;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    tramelo::ReceiveFrame(fd, tramelo::kMaxRequest, tramelo::DeadlineAfter(5000), &request);
    std::string header;
    for (int shift = 0; shift < 32; shift += 8) {
      header.push_back(static_cast<char>((tramelo::kMaxReply + 1) >> shift));
    }
    EXPECT_EQ(4, send(fd, header.data(), header.size(), MSG_NOSIGNAL));
    // Held open until the client is done.
    pollfd end = {fd, POLLIN, 0};
    poll(&end, 1, 5000);
    close(fd);
  });
  void* client = get_tramelo(path.c_str());
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(TRAMELO_ETOOBIG, Echoed(client, "x").rv);
  free_tramelo(client);
  liar.join();
  close(listener);
}

// A call whose request and reply are of the usual sizes takes no memory on either side once the
// connection is made: client and host reuse what holds the request and the reply.
TEST(TrameloCalls, SmallCallsTakeNoMemoryOnEitherSide) {
  TempDir dir;
  std::string path = dir / "host.sock";
  // When told, the host counts its allocations until told again, and sends the count.
  Child host([&](Child& self) {
    setenv("TRAMELO_ENDPOINT", path.c_str(), 1);
    proxy_regist_fun("echo", Echo);
    proxy_regist_fun("fill", Fill);
    self.Send(tramelo_serving());
    while (self.Receive() == 1) {
      size_t before = AllocationsOfProcess();
      self.Send(0);  // counting from here
      self.Receive();
      self.Send(static_cast<int>(AllocationsOfProcess() - before));
    }
  });
  ASSERT_EQ(TRAMELO_OK, host.Receive());
  void* client = get_tramelo(path.c_str());
  ASSERT_NE(nullptr, client);
  const std::string longest(255, 'l');
  const int32_t four = 4;
  const int32_t six = 6;
  const TrameloArg fill[] = {{TRAMELO_INT, &four, 4}, {TRAMELO_INT, &six, 4}};
  struct Case {
    const char* what;
    const char* procedure;
    std::vector<TrameloArg> args;
    int items;
  };
  const Case cases[] = {
      {"a short string", "echo", {{TRAMELO_STRING, "x", -1}}, 1},
      {"the longest string a procedure takes", "echo", {{TRAMELO_STRING, longest.c_str(), -1}}, 1},
      {"several items", "fill", {fill[0], fill[1]}, 6},
  };
  constexpr int kCalls = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto call = [&] {
      TrameloReply* reply = nullptr;
      int rv =
          tramelo_call(client, c.procedure, c.args.data(), static_cast<int>(c.args.size()), &reply);
      bool whole = rv == TRAMELO_OK && reply->count == c.items;
      tramelo_free_reply(reply);
      return whole;
    };
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(call());  // warm-up: threads, connection
    host.Send(1);
    ASSERT_EQ(0, host.Receive());
    size_t before = AllocationsOfThread();
    int good = 0;
    for (int i = 0; i < kCalls; ++i) good += call() ? 1 : 0;
    EXPECT_EQ(0u, AllocationsOfThread() - before) << "by the client in " << kCalls << " calls";
    host.Send(2);
    // The host may start a serving thread meanwhile (one allocation each, at most a shard's
    // four), when a request comes before the thread that served the last one waits again.
    int by_host = host.Receive();
    ASSERT_GE(by_host, 0);
    EXPECT_LE(by_host, 4) << "by the host in " << kCalls << " calls";
    EXPECT_EQ(kCalls, good);
  }
  // A large reply takes memory of its own, and gives it back: the next small call takes none.
  const int32_t large = 64 * 1024;
  const int32_t one = 1;
  const TrameloArg big[] = {{TRAMELO_INT, &large, 4}, {TRAMELO_INT, &one, 4}};
  TrameloReply* reply = nullptr;
  size_t before = AllocationsOfThread();
  ASSERT_EQ(TRAMELO_OK, tramelo_call(client, "fill", big, 2, &reply));
  EXPECT_EQ(large, reply->items[0].size);
  tramelo_free_reply(reply);
  EXPECT_GT(AllocationsOfThread() - before, 0u) << "the count does not see the library's";
  const TrameloArg small = {TRAMELO_STRING, "small again", -1};
  before = AllocationsOfThread();
  EXPECT_EQ(TRAMELO_OK, tramelo_call(client, "echo", &small, 1, &reply));
  tramelo_free_reply(reply);
  EXPECT_EQ(0u, AllocationsOfThread() - before);
  free_tramelo(client);
  host.Send(0);
  EXPECT_TRUE(host.Finish());
}

// The test's side of a peer that plays the host: the next connection taken within 5 s, or -1.
int AcceptWithin(int listener, int ms = 5000) {
  pollfd waiting = {listener, POLLIN, 0};
  if (poll(&waiting, 1, ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Takes one whole request on fd (false when none came in 5 s) and, with reply, answers it.
bool TakeRequest(int fd, const std::string& reply = "") {
  std::string request;
  if (tramelo::ReceiveFrame(fd, tramelo::kMaxRequest, tramelo::DeadlineAfter(5000), &request) !=
      tramelo::Transfer::kDone) {
    return false;
  }
  return reply.empty() ||
         send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

// A call on a connection that lay idle goes again on a new one, once, only when the host cannot
// have taken its request: the host closed the connection before it came, or with it unread.
// One that the host took whole and then ended without a reply is not repeated, since the
// procedure may have run; nor is a connection used again whose host sent more than its reply.
TEST(TrameloCalls, ACallGoesAgainOnlyWhenItsRequestWasNeverTaken) {
  const std::string reply =
      tramelo::Framed(tramelo::EncodeReply({tramelo::kAnswered, 0, {{TRAMELO_STRING, "x"}}}));
  enum class Host { kClosedIdle, kClosedUnread, kTookAndEnded, kSentMore };
  struct Case {
    const char* what;
    Host host;
    int rv;           // of the first call
    int connections;  // that the client made in all
  };
  const Case cases[] = {
      {"closed while idle", Host::kClosedIdle, TRAMELO_OK, 2},
      {"closed with the request unread", Host::kClosedUnread, TRAMELO_OK, 2},
      {"took the request and ended", Host::kTookAndEnded, TRAMELO_ECONNECT, 1},
      {"sent more than its reply", Host::kSentMore, TRAMELO_OK, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir / "host.sock";
    int listener = ListenAt(path, 16);
    ASSERT_GE(listener, 0);
    // Opens a client (its connection waits in the queue), then on each word one call, whose
    // result it sends.
    Child caller([&](Child& self) {
      ScopedEnv timeout("TRAMELO_TIMEOUT_MS", "3000");
      void* client = get_tramelo(path.c_str());
      self.Send(client != nullptr ? 1 : 0);
      while (client != nullptr && self.Receive() == 1) self.Send(Echoed(client, "x").rv);
      if (client != nullptr) free_tramelo(client);
    });
    ASSERT_EQ(1, caller.Receive());
    int first = AcceptWithin(listener);
    ASSERT_GE(first, 0);
    int connections = 1;
    std::vector<int> later;
    if (c.host == Host::kClosedIdle) close(first);
    caller.Send(1);
    switch (c.host) {
      case Host::kClosedIdle:
        break;
      case Host::kClosedUnread: {
        pollfd request = {first, POLLIN, 0};
        ASSERT_EQ(1, poll(&request, 1, 5000));
        close(first);
        break;
      }
      case Host::kTookAndEnded:
        ASSERT_TRUE(TakeRequest(first));
        close(first);
        break;
      case Host::kSentMore:
        ASSERT_TRUE(TakeRequest(first, reply + "more"));
        break;
    }
    if (c.host != Host::kTookAndEnded && c.host != Host::kSentMore) {
      later.push_back(AcceptWithin(listener));
      ASSERT_GE(later.back(), 0) << "no second connection";
      ++connections;
      EXPECT_TRUE(TakeRequest(later.back(), reply));
    }
    EXPECT_EQ(c.rv, caller.Receive());
    if (c.host == Host::kSentMore) {
      // The next call: on a new connection, not on the one out of step.
      caller.Send(1);
      later.push_back(AcceptWithin(listener));
      ASSERT_GE(later.back(), 0) << "the connection out of step was used again";
      ++connections;
      EXPECT_TRUE(TakeRequest(later.back(), reply));
      EXPECT_EQ(TRAMELO_OK, caller.Receive());
      close(first);
    }
    // Any other connection came within the call, before its result.
    int more;
    while ((more = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
      ++connections;
      later.push_back(more);
    }
    EXPECT_EQ(c.connections, connections);
    caller.Send(0);
    EXPECT_TRUE(caller.Finish());
    for (int fd : later) close(fd);
    close(listener);
  }
}

}  // namespace
