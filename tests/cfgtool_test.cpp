// cfgtool as its users run it: on files, as a client of a running host, its help and its
// failures (a non-zero exit code and one line on stderr). On Windows the host serves a named
// pipe; other users, file modes and the ELF loader stay POSIX's.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cfg.h"
#include "support/test_support.h"
#include "support/tool_process.h"
#include "tramelo.h"
#if defined(_WIN32)
#include "stream.h"
#endif

namespace {

// A failure: non-zero exit, nothing on stdout, exactly one "cfgtool:" line on stderr.
void ExpectOneLineFailure(const ToolRun& run) {
  EXPECT_NE(0, run.exit_code);
  EXPECT_NE(-1, run.exit_code) << "the tool did not exit normally";
  EXPECT_EQ("", run.out);
  std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(1u, lines.size()) << run.err;
  EXPECT_EQ(0u, lines[0].rfind("cfgtool: ", 0)) << lines[0];
  EXPECT_EQ('\n', run.err.back());
}

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Without a setting of its own, the tool finds a host under its current folder.
ChildOptions In(const std::string& folder) { return {folder, {{"TRAMELO_ENDPOINT", {}}}, {}}; }

// The exit codes of the tool's table.
enum Exit {
  kExitFailed = 1,
  kExitUsage = 2,
  kExitNoHost = 4,
  kExitOtherUser = 5,
  kExitTimeout = 6,
  kExitTooLarge = 7,
  kExitBusy = 8,
  kExitNoLibrary = 9,
  kExitCannotHost = 10,
  kExitCallFailed = 11,
};

#if !defined(_WIN32)
constexpr uid_t kOtherUser = 65534;
#endif

// What the tool says of an endpoint that names another transport.
#if defined(_WIN32)
constexpr char kNotAnEndpoint[] = "is not a pipe name";
#else
constexpr char kNotAnEndpoint[] = "is not a local socket path";
#endif

// ---- A strict JSON reader ----

// Written apart from the tool's writer: one value and nothing after it; strings of well-formed
// UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF), no raw control character,
// only the escapes JSON has, surrogate escapes only in pairs.
class StrictJson {
 public:
  static bool Valid(std::string_view text) {
    StrictJson reader(text);
    reader.Space();
    bool valid = reader.Value(0);
    reader.Space();
    return valid && reader.at_ == text.size();
  }

 private:
  explicit StrictJson(std::string_view text) : text_(text) {}
  bool More() const { return at_ < text_.size(); }
  unsigned Peek() const { return More() ? static_cast<unsigned char>(text_[at_]) : 0x100; }
  bool Take(char c) {
    if (Peek() != static_cast<unsigned char>(c)) return false;
    ++at_;
    return true;
  }
  void Space() {
    while (Take(' ') || Take('\t') || Take('\r') || Take('\n')) {
    }
  }
  bool Value(int depth) {
    if (depth > 32) return false;
    switch (Peek()) {
      case '{':
        return Sequence('{', '}', true, depth);
      case '[':
        return Sequence('[', ']', false, depth);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }
  // An object (members: "name": value) or an array.
  bool Sequence(char open, char close, bool members, int depth) {
    Take(open);
    Space();
    if (Take(close)) return true;
    for (;;) {
      Space();
      if (members) {
        if (!String()) return false;
        Space();
        if (!Take(':')) return false;
        Space();
      }
      if (!Value(depth + 1)) return false;
      Space();
      if (Take(close)) return true;
      if (!Take(',')) return false;
    }
  }
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool Digits() {
    size_t start = at_;
    while (Peek() >= '0' && Peek() <= '9') ++at_;
    return at_ > start;
  }
  bool Number() {
    Take('-');
    if (!Take('0') && !Digits()) return false;
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }
  // Four hexadecimal digits; -1 when they are not.
  int Hex4() {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned c = Peek();
      int digit = c >= '0' && c <= '9'   ? static_cast<int>(c - '0')
                  : c >= 'a' && c <= 'f' ? static_cast<int>(c - 'a' + 10)
                  : c >= 'A' && c <= 'F' ? static_cast<int>(c - 'A' + 10)
                                         : -1;
      if (digit < 0) return -1;
      ++at_;
      value = value * 16 + digit;
    }
    return value;
  }
  bool Escape() {
    for (char simple : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) {
      if (Take(simple)) return true;
    }
    if (!Take('u')) return false;
    int unit = Hex4();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    if (!Take('\\') || !Take('u')) return false;
    int low = Hex4();
    return low >= 0xDC00 && low <= 0xDFFF;
  }
  // One character of two to four bytes, decoded and checked as the smallest form of a scalar
  // value.
  bool Utf8() {
    unsigned lead = Peek();
    size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at_ + length > text_.size()) return false;
    uint32_t point = lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
      unsigned c = static_cast<unsigned char>(text_[at_ + i]);
      if ((c & 0xC0) != 0x80) return false;
      point = point << 6 | (c & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    at_ += length;
    return true;
  }
  bool String() {
    if (!Take('"')) return false;
    for (;;) {
      unsigned c = Peek();
      if (c == 0x100 || c < 0x20) return false;
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        ++at_;
        if (!Escape()) return false;
      } else if (c >= 0x80) {
        if (!Utf8()) return false;
      } else {
        ++at_;
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Values with every kind of byte a file or a reply may hold, as the tool writes them in JSON:
// well-formed UTF-8 as it is, every other byte above 0x7F as the code point of its number.
struct ByteCase {
  const char* what;
  std::string bytes;
  std::string json;  // between the quotes
};
const ByteCase kByteCases[] = {
    {"a byte above 0x7F alone", "\x80", "\\u0080"},
    {"0xFF", "\xff", "\\u00ff"},
    {"a sequence cut short", "\xc3", "\\u00c3"},
    {"a stray continuation byte", "\xbf", "\\u00bf"},
    {"an overlong two-byte slash", "\xc0\xaf", "\\u00c0\\u00af"},
    {"an overlong three-byte form", "\xe0\x80\xaf", "\\u00e0\\u0080\\u00af"},
    {"an overlong four-byte form", "\xf0\x80\x80\xaf", "\\u00f0\\u0080\\u0080\\u00af"},
    {"the first surrogate in UTF-8", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
    {"the last surrogate in UTF-8", "\xed\xbf\xbf", "\\u00ed\\u00bf\\u00bf"},
    {"a code point above U+10FFFF", "\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
    {"a five-byte form", "\xf8\x88\x80\x80\x80", "\\u00f8\\u0088\\u0080\\u0080\\u0080"},
    {"control bytes", "\x01\x1f\x7f", "\\u0001\\u001f\\u007f"},
    {"a C1 control character in UTF-8", "\xc2\x85", "\\u0085"},
    {"well-formed UTF-8 of every length", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
     "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
    {"well-formed after a stray byte", "\xff\xc3\xa9\xef\xbf\xbf", "\\u00ff\xc3\xa9\xef\xbf\xbf"},
    {"quotes, backslashes and a tab", "\"\\\t", "\\\"\\\\\\t"},
};

// ---- A host of the test's own ----

std::string U32(uint32_t v) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  return bytes;
}

struct Item {
  int kind;
  std::string bytes;
};
Item Int(int32_t v) { return {TRAMELO_BYTES, U32(static_cast<uint32_t>(v))}; }
Item Bytes(const std::string& bytes) { return {TRAMELO_BYTES, bytes}; }
Item Text(const std::string& bytes) { return {TRAMELO_STRING, bytes}; }

// A reply message as the remote-call library frames it: a 4-byte length, then "TRP1", status,
// result, count and the items (kind, length, bytes), little-endian.
std::string ReplyFrame(const std::vector<Item>& items, int32_t status = 0, int32_t result = 0) {
  std::string message = "TRP1" + U32(static_cast<uint32_t>(status)) +
                        U32(static_cast<uint32_t>(result)) +
                        U32(static_cast<uint32_t>(items.size()));
  for (const Item& item : items) {
    message += static_cast<char>(item.kind);
    message += U32(static_cast<uint32_t>(item.bytes.size())) + item.bytes;
  }
  return U32(static_cast<uint32_t>(message.size())) + message;
}

#if !defined(_WIN32)
// Listens at path and gives every request the same answer, for replies no real host gives:
// answer (raw bytes, framing and all) is written once a request is in; then the connection is
// kept until the client closes it (hold), or closed.
class FakeHost {
 public:
  FakeHost(const std::string& path, std::string answer, bool hold = true)
      : answer_(std::move(answer)), hold_(hold) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, listen(listen_, 8));
    EXPECT_EQ(0, pipe2(stop_, O_CLOEXEC));
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHost() {
    char wake = 1;
    EXPECT_EQ(1, write(stop_[1], &wake, 1));
    thread_.join();
    close(listen_);
    close(stop_[0]);
    close(stop_[1]);
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

 private:
  // Waits for fd to be readable; false once the host is stopped.
  bool Readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return (fds[1].revents & POLLIN) == 0;
  }
  bool Read(int fd, size_t size, std::string* out) {
    out->clear();
    char block[4096];
    while (out->size() < size) {
      if (!Readable(fd)) return false;
      ssize_t n = recv(fd, block, std::min(sizeof block, size - out->size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out->append(block, static_cast<size_t>(n));
    }
    return true;
  }
  // One request, whatever it holds; false when the client closed or the host stops.
  bool ReadRequest(int fd) {
    std::string header;
    std::string body;
    if (!Read(fd, 4, &header)) return false;
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
      length = length << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(header[static_cast<size_t>(i)]));
    return length <= (1u << 20) && Read(fd, length, &body);
  }
  void Serve() {
    while (Readable(listen_)) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      while (ReadRequest(fd)) {
        size_t sent = 0;
        while (sent < answer_.size()) {
          ssize_t n = send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        if (!hold_) break;
      }
      close(fd);
    }
  }

  std::string answer_;
  bool hold_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};
#else
// The same on a named pipe of the test's own.
class FakeHost {
 public:
  FakeHost(const std::string& name, std::string answer, bool hold = true)
      : name_(name), answer_(std::move(answer)), hold_(hold) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pipe_ = static_cast<HANDLE>(tramelo::MakePipeInstance(name_, true));
    EXPECT_NE(nullptr, pipe_) << GetLastError();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHost() {
    SetEvent(stop_);
    thread_.join();
    if (pipe_ != nullptr) CloseHandle(pipe_);
    CloseHandle(stop_);
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

 private:
  // Waits for the overlapped operation on the pipe; false once the host is stopped or it
  // failed.
  bool Finish(OVERLAPPED* pending, BOOL started, DWORD* moved) {
    if (!started && GetLastError() != ERROR_IO_PENDING) {
      return GetLastError() == ERROR_PIPE_CONNECTED;
    }
    HANDLE events[2] = {pending->hEvent, stop_};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIo(pipe_);
      GetOverlappedResult(pipe_, pending, moved, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe_, pending, moved, FALSE) != 0;
  }
  bool Transfer(bool write, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      OVERLAPPED pending = {};
      pending.hEvent = io_;
      DWORD moved = 0;
      DWORD part = static_cast<DWORD>(std::min<size_t>(size - done, 64 * 1024));
      BOOL started = write ? WriteFile(pipe_, data + done, part, nullptr, &pending)
                           : ReadFile(pipe_, data + done, part, nullptr, &pending);
      if (!Finish(&pending, started, &moved) || moved == 0) return false;
      done += moved;
    }
    return true;
  }
  // One request, whatever it holds; false when the client closed or the host stops.
  bool ReadRequest() {
    char header[4];
    if (!Transfer(false, header, 4)) return false;
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(header[i]);
    if (length > (1u << 20)) return false;
    std::string body(length, '\0');
    return Transfer(false, body.data(), body.size());
  }
  void Serve() {
    io_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (pipe_ != nullptr) {
      OVERLAPPED pending = {};
      pending.hEvent = io_;
      DWORD unused = 0;
      if (!Finish(&pending, ConnectNamedPipe(pipe_, &pending), &unused)) {
        if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
      } else {
        while (ReadRequest()) {
          if (!answer_.empty() && !Transfer(true, answer_.data(), answer_.size())) break;
          if (!hold_) break;
        }
      }
      if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
      // The next client meets a new instance.
      FlushFileBuffers(pipe_);
      DisconnectNamedPipe(pipe_);
    }
    CloseHandle(io_);
  }

  std::string name_;
  std::string answer_;
  bool hold_;
  HANDLE pipe_ = nullptr;
  HANDLE stop_ = nullptr;
  HANDLE io_ = nullptr;
  std::thread thread_;
};
#endif

// Where a FakeHost of the test listens: a socket in dir, or a pipe of this process.
std::string FakeEndpoint(const TempDir& dir, const std::string& name) {
#if defined(_WIN32)
  static int count = 0;
  (void)dir;
  return "\\\\.\\pipe\\cfgtool-test-" + name + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(++count);
#else
  return dir / name;
#endif
}

// A copy of the tool in a folder of its own with the libraries beside it, but for those whose
// file names hold left_out.
std::string ToolCopyWithout(const TempDir& dir, const std::string& left_out) {
  namespace fs = std::filesystem;
  const fs::path tool = ToolPath();
  for (const auto& entry : fs::directory_iterator(tool.parent_path())) {
    std::string name = entry.path().filename().string();
#if defined(_WIN32)
    bool library = name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0;
#else
    bool library = name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos;
#endif
    if (library && name.find(left_out) == std::string::npos) {
      fs::copy(entry.path(), dir / name, fs::copy_options::copy_symlinks);
    }
  }
  const std::string copy = dir / tool.filename().string();
  fs::copy_file(tool, copy);
  return copy;
}

std::string ToolWithoutRemoteCalls(const TempDir& dir) { return ToolCopyWithout(dir, "tramelo"); }

#if !defined(_WIN32)
// A folder that the other user owns and may reach.
std::string OtherUsersFolder(const TempDir& dir) {
  EXPECT_EQ(0, chmod(dir.path().c_str(), 0711));
  std::string folder = dir / "other";
  EXPECT_EQ(0, mkdir(folder.c_str(), 0700));
  EXPECT_EQ(0, chown(folder.c_str(), kOtherUser, kOtherUser));
  return folder;
}
#endif

TEST(Cfgtool, SetThenGetStringsAndNumbers) {
  TempDir dir;
  const std::string file = dir / "app.cfg";
  struct Row {
    const char* what;
    std::vector<std::string> set;  // options of set
    const char* value;
    std::vector<std::string> get;  // options of get
    const char* printed;
  };
  const Row rows[] = {
      {"string", {}, "hello world", {}, "hello world\n"},
      {"int", {"--int"}, "42", {"--int"}, "42\n"},
      {"negative int", {"--int"}, "-7", {"--int"}, "-7\n"},
      {"int read as a string", {"--int"}, "2147483647", {}, "2147483647\n"},
      {"double", {"--double"}, "2.5", {"--double"}, "2.50000000\n"},
      {"double read as an int", {"--double"}, "3.75", {"--int"}, "3\n"},
      // After FILE every argument is one, whatever it looks like.
      {"an option's name as the value", {}, "--int", {}, "--int\n"},
      {"-h as the value", {"--force"}, "-h", {}, "-h\n"},
      {"options ended by --", {"--int", "--"}, "-9", {"--int", "--"}, "-9\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string key = "k" + std::to_string(n++);
    std::vector<std::string> set = {"set"};
    set.insert(set.end(), row.set.begin(), row.set.end());
    set.insert(set.end(), {file, "sec", key, row.value});
    ToolRun stored = RunTool(set);
    EXPECT_EQ(0, stored.exit_code) << stored.err;
    EXPECT_EQ("", stored.out);
    EXPECT_EQ("", stored.err);
    std::vector<std::string> get = {"get"};
    get.insert(get.end(), row.get.begin(), row.get.end());
    get.insert(get.end(), {file, "sec", key});
    ToolRun read = RunTool(get);
    EXPECT_EQ(0, read.exit_code) << read.err;
    EXPECT_EQ(row.printed, read.out);
  }
  // Every key went into the one file, which was made by the first set.
  EXPECT_NE(std::string::npos, ReadFile(file).find("[sec]\nk0 = hello world\n"));

  // A refused number leaves the file as it was.
  std::string before = ReadFile(file);
  ExpectOneLineFailure(RunTool({"set", "--int", file, "sec", "bad", "12x"}));
  ExpectOneLineFailure(RunTool({"set", "--int", file, "sec", "bad", "4294967296"}));
  ExpectOneLineFailure(RunTool({"set", "--double", file, "sec", "bad", "1.5e"}));
  // A trailing option is one argument too many.
  ExpectOneLineFailure(RunTool({"set", file, "sec", "bad", "7", "--int"}));
  EXPECT_EQ(before, ReadFile(file));

  // An empty value erases the key.
  EXPECT_EQ(0, RunTool({"set", file, "sec", "k0", ""}).exit_code);
  ExpectOneLineFailure(RunTool({"get", file, "sec", "k0"}));
}

TEST(Cfgtool, ListIsSortedAndJsonHasTheEntries) {
  TempDir dir;
  const std::string file = dir / "list.cfg";
  WriteFile(file, "[b]\nz = 1\na = 2\n[a]\nk = say \"hi\" \\ ok\n[B]\nx = y\n");
  ToolRun plain = RunTool({"list", file});
  EXPECT_EQ(0, plain.exit_code) << plain.err;
  EXPECT_EQ("[B] x = y\n[a] k = say \"hi\" \\ ok\n[b] a = 2\n[b] z = 1\n", plain.out);

  ToolRun json = RunTool({"list", "--json", file});
  EXPECT_EQ(0, json.exit_code) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ('[', json.out.front());
  EXPECT_EQ("]\n", json.out.substr(json.out.size() - 2));
  const char* objects[] = {
      R"({"section":"B","key":"x","value":"y"})",
      R"({"section":"a","key":"k","value":"say \"hi\" \\ ok"})",
      R"({"section":"b","key":"a","value":"2"})",
      R"({"section":"b","key":"z","value":"1"})",
  };
  size_t at = 0;
  for (const char* object : objects) {
    SCOPED_TRACE(object);
    size_t found = json.out.find(object, at);
    ASSERT_NE(std::string::npos, found);
    at = found + 1;
  }

  WriteFile(dir / "empty.cfg", "");
  EXPECT_EQ("", RunTool({"list", dir / "empty.cfg"}).out);
  EXPECT_EQ("[]\n", RunTool({"list", "--json", dir / "empty.cfg"}).out);
}

TEST(Cfgtool, CheckReportsIgnoredLinesWithTheirNumbers) {
  const char* const lines[] = {
      "[net]",     // 1
      "host = a",  // 2
      "novalue",   // 3: no "="
      "",          // 4: spacing
      "   ",       // 5: spacing
      "= x",       // 6: empty key
      "a/b = 1",   // 7: "/" in the key
      "host = b",  // 8: duplicate
      "k =",       // 9: empty value
      "[bad",      // 10: invalid header
      "port = 1",  // 11: under an invalid header: outside a section
      "[",         // 12: invalid header
      "[ ]",       // 13: header without a name
      "lost = 1",  // 14: outside a usable section
  };
  struct Expected {
    int line;
    const char* why;  // a part of the reason
  };
  const Expected expected[] = {
      {3, "\"=\""},   {6, "empty key"}, {7, "\"/\""},   {8, "duplicate"}, {9, "empty value"},
      {10, "header"}, {11, "outside"},  {12, "header"}, {13, "header"},   {14, "outside"}};
  const char* const ends[] = {"\n", "\r\n", "\r"};
  for (const char* end : ends) {
    SCOPED_TRACE(end[0] == '\n' ? "LF" : end[1] == '\n' ? "CR LF" : "CR");
    TempDir dir;
    std::string file = dir / "check.cfg";
    std::string text;
    for (const char* line : lines) text += std::string(line) + end;
    WriteFile(file, text);
    ToolRun run = RunTool({"check", file});
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ("", run.err);
    std::vector<std::string> printed = Lines(run.out);
    ASSERT_EQ(std::size(expected), printed.size()) << run.out;
    for (size_t i = 0; i < printed.size(); ++i) {
      const Expected& e = expected[i];
      std::string line_text = lines[e.line - 1];
      SCOPED_TRACE(printed[i]);
      std::string head = file + ":" + std::to_string(e.line) + ": ";
      std::string tail = ": " + line_text;
      ASSERT_EQ(0u, printed[i].rfind(head, 0));
      ASSERT_GE(printed[i].size(), head.size() + tail.size());
      EXPECT_EQ(tail, printed[i].substr(printed[i].size() - tail.size()));
      std::string why =
          printed[i].substr(head.size(), printed[i].size() - head.size() - tail.size());
      EXPECT_NE(std::string::npos, why.find(e.why)) << why;
    }
    ToolRun json = RunTool({"check", "--json", file});
    EXPECT_EQ(1, json.exit_code);
    EXPECT_EQ(0u, json.out.rfind(R"([{"line":3,"why":)", 0)) << json.out;
    EXPECT_NE(std::string::npos, json.out.find(R"({"line":14,)"));
  }
}

TEST(Cfgtool, CheckOfACleanFilePrintsNothing) {
  TempDir dir;
  std::string file = dir / "clean.cfg";
  WriteFile(file, "\xEF\xBB\xBF[a]\r\nk = v\r\n\r\n[b]\r\nx = 1\r\n");
  ToolRun run = RunTool({"check", file});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("", run.err);
  EXPECT_EQ("[]\n", RunTool({"check", "--json", file}).out);
}

// What `check` reports of file: its warnings (without the "cfgtool: " before them), then the
// ignored lines.
std::vector<std::string> CheckReport(const std::string& file) {
  ToolRun check = RunTool({"check", file});
  std::vector<std::string> report;
  for (const std::string& line : Lines(check.err)) {
    EXPECT_EQ(0u, line.rfind("cfgtool: ", 0)) << line;
    report.push_back(line.substr(std::string("cfgtool: ").size()));
  }
  std::vector<std::string> lines = Lines(check.out);
  report.insert(report.end(), lines.begin(), lines.end());
  return report;
}

TEST(Cfgtool, SetRefusesToDropWhatTheReaderIgnoresUnlessForced) {
  struct Row {
    const char* what;
    std::string text;
    bool refused;
  };
  const Row rows[] = {
      {"a comment and a duplicate key", "[net]\nhost = a\n# the old host\nhost = b\n", true},
      {"empty and blank lines only", "[net]\n\nhost = a\n \t \n\n", false},
      {"a byte order mark and CR LF", "\xEF\xBB\xBF[net]\r\nhost = a\r\n", false},
      {"a value longer than 255 bytes", "[net]\nhost = a\nkey = " + std::string(256, 'v') + "\n",
       true},
      {"an invalid header and its key", "[net]\nhost = a\n[a/b]\nx = 1\n", true},
      {"a key line before any header", "x = 1\n[net]\nhost = a\n", true},
      {"a zero byte", "[net]\nhost = a\n" + std::string(1, '\0') + "[more]\nx = 1\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string file = dir / "people.cfg";
    WriteFile(file, row.text);
    std::vector<std::string> report = CheckReport(file);
    EXPECT_EQ(row.refused, !report.empty());

    ToolRun set = RunTool({"set", file, "net", "port", "80"});
    if (row.refused) {
      EXPECT_EQ(3, set.exit_code);
      EXPECT_EQ("", set.out);
      std::vector<std::string> lines = Lines(set.err);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(0u, lines[0].rfind("cfgtool: set: " + file + " ", 0)) << lines[0];
      EXPECT_NE(std::string::npos, lines[0].find("--force")) << lines[0];
      // Named as check names them, and nothing else.
      EXPECT_EQ(report, std::vector<std::string>(lines.begin() + 1, lines.end())) << set.err;
      EXPECT_EQ(row.text, ReadFile(file));

      ToolRun forced = RunTool({"set", "--force", file, "net", "port", "80"});
      EXPECT_EQ(0, forced.exit_code) << forced.err;
      EXPECT_EQ("", forced.err);
      EXPECT_TRUE(CheckReport(file).empty()) << ReadFile(file);
    } else {
      EXPECT_EQ(0, set.exit_code) << set.err;
      EXPECT_EQ("", set.err);
    }
    EXPECT_EQ("a\n", RunTool({"get", file, "net", "host"}).out);
    EXPECT_EQ("80\n", RunTool({"get", file, "net", "port"}).out);
  }

  // The case in full: the comment and the second value are named and kept until --force.
  TempDir dir;
  const std::string file = dir / "people.cfg";
  const std::string text = "[net]\nhost = a\n# the old host\nhost = b\n";
  WriteFile(file, text);
  ToolRun set = RunTool({"set", file, "net", "host", "c"});
  std::vector<std::string> lines = Lines(set.err);
  ASSERT_EQ(3u, lines.size()) << set.err;
  EXPECT_EQ(file + ":3: no \"=\": ignored: # the old host", lines[1]);
  EXPECT_EQ(file + ":4: duplicate key: the first value stays: host = b", lines[2]);
  EXPECT_EQ(text, ReadFile(file));
  EXPECT_EQ(0, RunTool({"set", "--force", file, "net", "host", "c"}).exit_code);
  EXPECT_EQ("[net]\nhost = c\n\n", ReadFile(file));
}

#if !defined(_WIN32)
// As a user without privileges, in a folder of its own: what it may not read or write stays as
// it was, and the tool says why.
TEST(Cfgtool, FilesTheUserMayNotReadOrWriteStayAsTheyWere) {
  constexpr uid_t kUser = 65534;
  TempDir dir;
  ASSERT_EQ(0, chown(dir.path().c_str(), kUser, kUser));
  // A folder of root's, which the user may read but not write to.
  const std::string closed = dir / "closed";
  ASSERT_EQ(0, mkdir(closed.c_str(), 0755));
  const std::string text = "[a]\nk = 1\n\n[b]\nx = 2\n\n";
  const ChildOptions as_user = {"", {}, kUser};
  struct Row {
    const char* what;
    std::string file;
    mode_t mode;
    const char* read_error;   // nullptr: get and list work
    const char* write_error;  // what set says
  };
  const Row rows[] = {
      {"unreadable", dir / "unreadable.cfg", 0000, "cannot be read: Permission denied",
       "cannot be read: Permission denied"},
      {"read-only", dir / "read-only.cfg", 0444, nullptr, "cannot be written: Permission denied"},
      {"in a folder not writable", closed + "/closed.cfg", 0644, nullptr,
       "cannot be written: Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(row.file, text);
    ASSERT_EQ(0, chown(row.file.c_str(), kUser, kUser));
    ASSERT_EQ(0, chmod(row.file.c_str(), row.mode));
    if (row.read_error != nullptr) {
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"get", row.file, "a", "k"},
            {"get", "--default", "d", row.file, "a", "k"},
            {"list", row.file},
            {"sections", row.file}}) {
        SCOPED_TRACE(Joined(args));
        ToolRun run = RunTool(args, as_user);
        ExpectOneLineFailure(run);
        EXPECT_NE(std::string::npos, run.err.find(row.file + ": " + row.read_error)) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find("no value")) << run.err;
      }
    } else {
      EXPECT_EQ("1\n", RunTool({"get", row.file, "a", "k"}, as_user).out);
      EXPECT_EQ("2\n", RunTool({"get", row.file, "b", "x"}, as_user).out);
      EXPECT_EQ("[a] k = 1\n[b] x = 2\n", RunTool({"list", row.file}, as_user).out);
    }
    // --force drops ignored lines, nothing more.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", row.file, "b", "x", "3"},
          {"set", "--force", row.file, "b", "x", "3"},
          {"set", row.file, "b", "x", "3", "c", "y", "4"},
          {"unset", row.file, "b", "x"}}) {
      SCOPED_TRACE(Joined(args));
      ToolRun run = RunTool(args, as_user);
      ExpectOneLineFailure(run);
      EXPECT_NE(std::string::npos, run.err.find(row.file + ": " + row.write_error)) << run.err;
    }
    EXPECT_EQ(text, ReadFile(row.file));
    struct stat st;
    ASSERT_EQ(0, stat(row.file.c_str(), &st));
    EXPECT_EQ(row.mode, st.st_mode & 07777);
    EXPECT_EQ(kUser, st.st_uid);
  }
  // No new file was left beside them.
  std::vector<std::string> names;
  for (const std::string& folder : {dir.path(), closed}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"closed", "closed.cfg", "read-only.cfg", "unreadable.cfg"}),
            names);
}
#endif

TEST(Cfgtool, UnsetErasesTheKeyAndAMissingKeyIsNoValue) {
  TempDir dir;
  const std::string file = dir / "app.cfg";
  WriteFile(file, "[a]\nk = 1\nx = 2\n[b]\ny = 3\n");
  ToolRun erased = RunTool({"unset", file, "a", "k"});
  EXPECT_EQ(0, erased.exit_code) << erased.err;
  EXPECT_EQ("", erased.out + erased.err);
  ToolRun gone = RunTool({"get", file, "a", "k"});
  ExpectOneLineFailure(gone);
  EXPECT_EQ(kExitFailed, gone.exit_code);
  EXPECT_NE(std::string::npos, gone.err.find("no value a/k")) << gone.err;
  EXPECT_EQ("[a] x = 2\n[b] y = 3\n", RunTool({"list", file}).out);

  // Neither a key erased before nor a section the file lacks is there to erase: the file stays
  // as it is, byte for byte.
  const std::string before = ReadFile(file);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"unset", file, "a", "k"}, {"unset", file, "nosuch", "k"}}) {
    SCOPED_TRACE(Joined(args));
    ToolRun run = RunTool(args);
    ExpectOneLineFailure(run);
    EXPECT_EQ(kExitFailed, run.exit_code);
    EXPECT_NE(std::string::npos, run.err.find("unset: no value ")) << run.err;
  }
  EXPECT_EQ(before, ReadFile(file));

  // The last key of a section takes the section with it.
  EXPECT_EQ(0, RunTool({"unset", file, "b", "y"}).exit_code);
  EXPECT_EQ("a\n", RunTool({"sections", file}).out);

  // What the reader ignores is refused as by set, and dropped with --force.
  WriteFile(file, "[a]\nk = 1\n# a comment\nx = 2\n");
  ToolRun refused = RunTool({"unset", file, "a", "k"});
  EXPECT_EQ(3, refused.exit_code) << refused.err;
  EXPECT_NE(std::string::npos, refused.err.find(file + ":3: ")) << refused.err;
  EXPECT_EQ("[a]\nk = 1\n# a comment\nx = 2\n", ReadFile(file));
  EXPECT_EQ(0, RunTool({"unset", "--force", file, "a", "k"}).exit_code);
  EXPECT_EQ("[a]\nx = 2\n\n", ReadFile(file));
}

TEST(Cfgtool, SetOfSeveralTriplesSetsThemAllOrNone) {
  TempDir dir;
  const std::string file = dir / "app.cfg";
  WriteFile(file, "[a]\nold = 0\n");
  ToolRun run = RunTool({"set", file, "a", "k", "1", "b", "k", "2", "a", "z", "3"});
  EXPECT_EQ(0, run.exit_code) << run.err;
  EXPECT_EQ("[a] k = 1\n[a] old = 0\n[a] z = 3\n[b] k = 2\n", RunTool({"list", file}).out);
  // With --int every value is a number; the last of one key wins; an empty value erases.
  run = RunTool({"set", "--int", file, "n", "i", "7", "n", "i", "-8", "a", "old", "0"});
  EXPECT_EQ(0, run.exit_code) << run.err;
  EXPECT_EQ("-8\n", RunTool({"get", "--int", file, "n", "i"}).out);
  run = RunTool({"set", file, "a", "old", "", "a", "k", "one"});
  EXPECT_EQ(0, run.exit_code) << run.err;
  EXPECT_EQ("[a] k = one\n[a] z = 3\n[b] k = 2\n[n] i = -8\n", RunTool({"list", file}).out);

  // One refused triple, wherever it stands, leaves the file as it was.
  const std::string before = ReadFile(file);
  const std::vector<std::string> refused[] = {
      {"set", file, "a", "k", "two", "s/x", "k", "v"},
      {"set", file, "a/b", "k", "v", "a", "k", "two"},
      {"set", file, "a", "k", "two", "a", "long", std::string(256, 'v')},
      {"set", "--int", file, "a", "k", "2", "a", "z", "three"},
  };
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(Joined(args));
    ExpectOneLineFailure(RunTool(args));
  }
  EXPECT_EQ(before, ReadFile(file));
}

#if !defined(_WIN32)
// The file system calls of one run of the tool below folder, as the shim logs them: each line
// "op<TAB>path...".
std::vector<std::string> LoggedCalls(const std::string& folder,
                                     const std::vector<std::string>& args, ToolRun* run) {
  const std::string log = folder + ".calls";
  *run = RunTool(args, {"",
                        {{"LD_PRELOAD", FS_SHIM_FILE},
                         {"CFG_FS_ROOT", folder},
                         {"CFG_FS_LOG", log},
                         {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
                        {}});
  std::vector<std::string> lines = Exists(log) ? Lines(ReadFile(log)) : std::vector<std::string>{};
  unlink(log.c_str());
  return lines;
}

int Count(const std::vector<std::string>& calls, const std::string& op) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& line) {
    return line.rfind(op + "\t", 0) == 0;
  }));
}

TEST(Cfgtool, SetOfSeveralTriplesWritesTheFileOnce) {
  TempDir dir;
  const std::string folder = dir / "data";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  const std::string file = folder + "/app.cfg";
  WriteFile(file, "[a]\nold = 0\n");
  ToolRun run;
  std::vector<std::string> calls =
      LoggedCalls(folder, {"set", file, "a", "k", "1", "b", "k", "2", "c", "k", "3"}, &run);
  EXPECT_EQ(0, run.exit_code) << run.err;
  EXPECT_EQ(1, Count(calls, "rename")) << Joined(calls);
  EXPECT_EQ(1, Count(calls, "create")) << Joined(calls);
  EXPECT_EQ("[a]\nold = 0\nk = 1\n\n[b]\nk = 2\n\n[c]\nk = 3\n\n", ReadFile(file));
}

// What keeps a file from being written is named with the system's words: a file size limit,
// and a disk that fills when the new file is flushed (the library tells only that it failed).
TEST(Cfgtool, AFailedWriteNamesTheFileAndTheReason) {
  TempDir dir;
  const std::string folder = dir / "data";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  const std::string file = folder + "/app.cfg";
  const std::string text = "[a]\nk = " + std::string(200, 'v') + "\nx = 1\n";
  struct Row {
    const char* what;
    std::vector<std::string> args;
    bool limited;       // under a file size limit smaller than the new file
    std::string fault;  // CFG_FS_FAULT
    int error;
  };
  const Row rows[] = {
      {"set past the size limit", {"set", file, "a", "y", "2"}, true, "", EFBIG},
      {"unset past the size limit", {"unset", file, "a", "x"}, true, "", EFBIG},
      {"set on a disk that fills",
       {"set", file, "a", "y", "2"},
       false,
       "fsync:1:" + std::to_string(ENOSPC) + ":" + folder + "/*",
       ENOSPC},
      {"unset on a disk that fills",
       {"unset", file, "a", "x"},
       false,
       "fsync:1:" + std::to_string(ENOSPC) + ":" + folder + "/*",
       ENOSPC},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Large enough that the size limit fails the new file and not the file the tool reads.
    WriteFile(file, text);
    ChildOptions options;
    if (!row.fault.empty()) {
      options.env = {{"LD_PRELOAD", FS_SHIM_FILE},
                     {"CFG_FS_ROOT", folder},
                     {"CFG_FS_FAULT", row.fault},
                     {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    }
    ToolRun run;
    if (row.limited) {
      // The child takes the limit from this process, which writes nothing meanwhile.
      rlimit saved;
      ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
      rlimit limit = saved;
      limit.rlim_cur = 64;
      ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
      run = RunTool(row.args, options);
      ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    } else {
      run = RunTool(row.args, options);
    }
    ExpectOneLineFailure(run);
    EXPECT_EQ(kExitFailed, run.exit_code);
    EXPECT_NE(std::string::npos, run.err.find(file + ": cannot be written: " + strerror(row.error) +
                                              "; left as it was"))
        << run.err;
    EXPECT_EQ(text, ReadFile(file));
  }
  // Nothing was left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(std::vector<std::string>{"app.cfg"}, names);
}
#endif

TEST(Cfgtool, GetDefaultStandsInForAMissingKeyNotAMissingFile) {
  TempDir dir;
  const std::string file = dir / "app.cfg";
  WriteFile(file, "[a]\nk = 1\nname = ann\n");
  struct Row {
    const char* what;
    std::vector<std::string> args;
    const char* printed;
  };
  const Row rows[] = {
      {"a missing key", {"get", "--default", "d", file, "a", "nokey"}, "d\n"},
      {"a missing section", {"get", "--default", "d", file, "nosection", "k"}, "d\n"},
      {"a key that is there", {"get", "--default", "d", file, "a", "name"}, "ann\n"},
      {"an empty default", {"get", "--default", "", file, "a", "nokey"}, "\n"},
      {"a default like an option", {"get", "--default", "--int", file, "a", "nokey"}, "--int\n"},
      {"an int default", {"get", "--int", "--default", "7", file, "a", "nokey"}, "7\n"},
      {"an int that is there", {"get", "--int", "--default", "7", file, "a", "k"}, "1\n"},
      {"a double default",
       {"get", "--double", "--default", "2.5", file, "a", "nokey"},
       "2.50000000\n"},
      {"the last default", {"get", "--default", "x", "--default", "y", file, "a", "no"}, "y\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ToolRun run = RunTool(row.args);
    EXPECT_EQ(0, run.exit_code) << run.err;
    EXPECT_EQ(row.printed, run.out);
    EXPECT_EQ("", run.err);
  }
  // A file that is not there is no missing key.
  const std::string missing = dir / "missing.cfg";
  ToolRun run = RunTool({"get", "--default", "d", missing, "a", "k"});
  ExpectOneLineFailure(run);
  EXPECT_EQ(kExitFailed, run.exit_code);
  EXPECT_NE(std::string::npos, run.err.find(missing + ": cannot be read: ")) << run.err;
  EXPECT_FALSE(Exists(missing));
}

TEST(Cfgtool, SectionsAreSortedAndEachHoldsAKey) {
  TempDir dir;
  const std::string file = dir / "app.cfg";
  WriteFile(file,
            "[zeta]\nk = 1\n[alpha]\nk = 1\n[empty]\n[Beta]\nx = y\n[zeta]\nm = 2\n"
            "[ignored]\n# only a comment\n[q\"\\]\nk = 1\n");
  ToolRun plain = RunTool({"sections", file});
  EXPECT_EQ(0, plain.exit_code) << plain.err;
  EXPECT_EQ("Beta\nalpha\nq\"\\\nzeta\n", plain.out);
  ToolRun json = RunTool({"sections", "--json", file});
  EXPECT_EQ(0, json.exit_code) << json.err;
  EXPECT_EQ(R"(["Beta","alpha","q\"\\","zeta"])"
            "\n",
            json.out);
  EXPECT_TRUE(StrictJson::Valid(json.out));
  WriteFile(dir / "empty.cfg", "[only]\n");
  EXPECT_EQ("", RunTool({"sections", dir / "empty.cfg"}).out);
  EXPECT_EQ("[]\n", RunTool({"sections", "--json", dir / "empty.cfg"}).out);
}

// A file that is not there is named with the system's words by every command that reads it;
// none of them makes it.
TEST(Cfgtool, AMissingFileIsNamedWithTheReason) {
  TempDir dir;
  const std::string missing = dir / "missing.cfg";
  const std::vector<std::string> cases[] = {
      {"get", missing, "a", "k"},   {"list", missing}, {"sections", missing}, {"check", missing},
      {"unset", missing, "a", "k"},
  };
#if defined(_WIN32)
  const std::string reason = "";  // the system's own words, whatever its language
#else
  const std::string reason = strerror(ENOENT);
#endif
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Joined(args));
    ToolRun run = RunTool(args);
    ExpectOneLineFailure(run);
    EXPECT_EQ(kExitFailed, run.exit_code);
    EXPECT_NE(std::string::npos, run.err.find(missing + ": cannot be read: " + reason)) << run.err;
    EXPECT_FALSE(Exists(missing));
  }
  const std::string nested = dir / "no/such/folder.cfg";
  ToolRun set = RunTool({"set", nested, "a", "k", "v"});
  ExpectOneLineFailure(set);
  EXPECT_NE(std::string::npos, set.err.find(nested + ": cannot be created: " + reason)) << set.err;
}

TEST(Cfgtool, VersionIsPrinted) {
  ToolRun run = RunTool({"--version"});
  EXPECT_EQ(0, run.exit_code) << run.err;
  EXPECT_EQ("", run.err);
  // The version of the library it was built with.
  EXPECT_EQ("cfgtool " CFG_VERSION "\n", run.out);
  EXPECT_NE(std::string::npos, RunTool({"--help"}).out.find("cfgtool --version"));
}

TEST(Cfgtool, AFolderInTheFilesPlaceIsReadByNoCommand) {
  TempDir dir;
  const std::string folder = dir / "app.cfg";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::vector<std::string> cases[] = {
      {"get", folder, "a", "k"},
      {"get", "--default", "d", folder, "a", "k"},
      {"list", folder},
      {"sections", folder},
      {"unset", folder, "a", "k"},
      {"check", folder},
      {"set", folder, "a", "k", "v"},
      {"set", "--force", folder, "a", "k", "v"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Joined(args));
    ToolRun run = RunTool(args);
    ExpectOneLineFailure(run);
#if defined(_WIN32)
    // The system's own words for it differ (Wine: "Directory name invalid").
    EXPECT_NE(std::string::npos, run.err.find(folder + ": cannot be read: ")) << run.err;
#else
    EXPECT_NE(std::string::npos, run.err.find(folder + ": cannot be read: Is a directory"))
        << run.err;
#endif
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(Cfgtool, EverySubcommandHasHelp) {
  const char* const commands[] = {"get",   "set",  "unset", "list", "sections",
                                  "check", "host", "call",  "help"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    std::string usage = std::string("usage: cfgtool ") + command;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "--help"}, {command, "-h"}, {"help", command}}) {
      SCOPED_TRACE(Joined(args));
      ToolRun run = RunTool(args);
      EXPECT_EQ(0, run.exit_code);
      EXPECT_EQ(0u, run.out.rfind(usage, 0)) << run.out;
      EXPECT_EQ("", run.err);
    }
  }
  ToolRun overall = RunTool({"--help"});
  EXPECT_EQ(0, overall.exit_code);
  EXPECT_EQ(0u, overall.out.rfind("usage: cfgtool", 0));
  for (const char* command : commands) {
    EXPECT_NE(std::string::npos, overall.out.find(std::string("  ") + command + " "));
  }
  // The endpoint and the stop as this system has them.
#if defined(_WIN32)
  const char* const own[] = {"--endpoint PIPE", "pipe named after", "Ctrl-Break"};
  const char* const foreign[] = {"socket", "SIGTERM"};
#else
  const char* const own[] = {"--endpoint SOCKET", "data/tramelo.sock", "SIGTERM"};
  const char* const foreign[] = {"pipe", "Ctrl-Break"};
#endif
  const std::string remote =
      overall.out + RunTool({"help", "host"}).out + RunTool({"help", "call"}).out;
  for (const char* text : own) EXPECT_NE(std::string::npos, remote.find(text)) << text;
  for (const char* text : foreign) EXPECT_EQ(std::string::npos, remote.find(text)) << text;
}

TEST(Cfgtool, FailuresExitWithTheirCodeAndOneLine) {
  TempDir dir;
  std::string file = dir / "f.cfg";
  WriteFile(file, "[s]\nk = v\n");
  std::string missing = dir / "missing.cfg";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {{}, kExitUsage},
      {{"frobnicate"}, kExitUsage},
      {{"help", "frobnicate"}, kExitUsage},
      {{"get"}, kExitUsage},
      {{"get", file, "s"}, kExitUsage},
      {{"get", file, "s", "k", "extra"}, kExitUsage},
      // After the arguments an option is one argument more, and help is no help.
      {{"get", file, "s", "k", "--int"}, kExitUsage},
      {{"get", file, "s", "k", "-h"}, kExitUsage},
      {{"get", "--frobnicate", file, "s", "k"}, kExitUsage},
      {{"get", "--int", "--double", file, "s", "k"}, kExitUsage},
      {{"get", missing, "s", "k"}, kExitFailed},
      {{"get", file, "s", "absent"}, kExitFailed},
      {{"get", "--", file, "s", "absent"}, kExitFailed},
      {{"set", file, "s"}, kExitUsage},
      {{"set", file, "s", "k", "v", "t"}, kExitUsage},
      {{"set", file, "s", "k", "v", "t", "x"}, kExitUsage},
      {{"set", "--int", file, "s", "k", "1", "t", "x", "y"}, kExitUsage},
      {{"set", file, "s", "k2", "v", "s/x", "k", "v"}, kExitFailed},
      {{"unset", file, "s"}, kExitUsage},
      {{"unset", file, "s", "k", "extra"}, kExitUsage},
      {{"unset", file, "s", "absent"}, kExitFailed},
      {{"unset", missing, "s", "k"}, kExitFailed},
      {{"sections"}, kExitUsage},
      {{"sections", missing}, kExitFailed},
      {{"get", "--default"}, kExitUsage},
      {{"get", "--default", "x", missing, "s", "k"}, kExitFailed},
      {{"get", "--int", "--default", "x", file, "s", "absent"}, kExitUsage},
      {{"get", "--double", "--default", "1.5e", file, "s", "absent"}, kExitUsage},
      {{"--version", "extra"}, kExitUsage},
      {{"set", "--int", file, "s", "k", "x"}, kExitUsage},
      {{"set", file, "s/x", "k", "v"}, kExitFailed},
      {{"set", file, "s", "k", std::string(256, 'v')}, kExitFailed},
      {{"set", dir / "no/such/folder/f.cfg", "s", "k", "v"}, kExitFailed},
      {{"list"}, kExitUsage},
      {{"list", missing}, kExitFailed},
      {{"list", "--json", missing}, kExitFailed},
      {{"list", missing, "--json"}, kExitUsage},
      {{"check"}, kExitUsage},
      {{"check", missing}, kExitFailed},
      {{"host", dir.path(), "extra"}, kExitUsage},
      {{"host", "--frobnicate"}, kExitUsage},
      {{"host", dir / "no-such-folder"}, kExitFailed},
      {{"call"}, kExitUsage},
      {{"call", "frobnicate"}, kExitUsage},
      {{"call", "get_cfgs", "only-one"}, kExitUsage},
      {{"call", "files_read", "x.log", "not-a-number"}, kExitUsage},
      {{"call", "get_log_paths", "--json"}, kExitUsage},
      {{"call", "get_log_paths", "--endpoint", dir / "x.sock"}, kExitUsage},
      {{"call", "--endpoint"}, kExitUsage},
      {{"call", "--endpoint", "", "get_log_paths"}, kExitUsage},
      {{"call", "--frobnicate", "get_log_paths"}, kExitUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cfgtool " + Joined(c.args));
    ToolRun run = RunTool(c.args, In(dir.path()));
    ExpectOneLineFailure(run);
    EXPECT_EQ(c.exit_code, run.exit_code) << run.err;
  }
  EXPECT_EQ("[s]\nk = v\n", ReadFile(file));
  EXPECT_FALSE(Exists(missing));
}

TEST(Cfgtool, CallWithoutAHostFails) {
  TempDir dir;
  ToolRun run = RunTool({"call", "get_cfg_list"}, In(dir.path()));
  ExpectOneLineFailure(run);
  EXPECT_EQ(kExitNoHost, run.exit_code);
  EXPECT_NE(std::string::npos, run.err.find("no host answers at " + DefaultEndpoint(dir.path())))
      << run.err;
#if defined(_WIN32)
  const std::string none = "\\\\.\\pipe\\tramelo-test-none";
#else
  const std::string none = dir / "none.sock";
#endif
  run = RunTool({"call", "--endpoint", none, "get_log_paths"}, In(dir.path()));
  ExpectOneLineFailure(run);
  EXPECT_EQ(kExitNoHost, run.exit_code);
  EXPECT_NE(std::string::npos, run.err.find("no host answers at " + none)) << run.err;
}

TEST(Cfgtool, CallsARunningHost) {
  TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir / "data"));
  ASSERT_TRUE(std::filesystem::create_directory(dir / "logs"));
  WriteFile(dir / "data/work.cfg", "[net]\nhost = example.org\n");
  HostProcess host(dir.path());
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  EXPECT_NE(std::string::npos, host.Output().find(" at " + host.DefaultSocket())) << host.Output();
  const ChildOptions here = In(dir.path());

  ToolRun got = RunTool({"call", "get_cfgs", "net", "host"}, here);
  EXPECT_EQ(0, got.exit_code) << got.err;
  EXPECT_EQ("example.org\n", got.out);

  ToolRun set = RunTool({"call", "modify_cfg", "net", "port", "9090"}, here);
  EXPECT_EQ(0, set.exit_code) << set.err;
  EXPECT_EQ("", set.out);

  ToolRun list = RunTool({"call", "--json", "get_cfg_list"}, here);
  EXPECT_EQ(0, list.exit_code) << list.err;
  EXPECT_EQ(R"({"procedure":"get_cfg_list","result":0,"count":2,"entries":[)"
            R"({"section":"net","key":"host"},{"section":"net","key":"port"}]})"
            "\n",
            list.out);
  EXPECT_TRUE(StrictJson::Valid(list.out)) << list.out;
  EXPECT_EQ("[net] host\n[net] port\n", RunTool({"call", "get_cfg_list"}, here).out);

  EXPECT_EQ(0, RunTool({"call", "set_log_path", dir / "logs"}, here).exit_code);
  EXPECT_EQ(0, RunTool({"call", "files_writes", "x.log", "hello", "-1"}, here).exit_code);
  EXPECT_EQ(0, RunTool({"call", "files_writes", "y.log", "more", "0"}, here).exit_code);
  // The names come in the registry's own order.
  ToolRun files = RunTool({"call", "files_get_list"}, here);
  EXPECT_EQ(0, files.exit_code) << files.err;
  EXPECT_TRUE(files.out == "x.log\ny.log\n" || files.out == "y.log\nx.log\n") << files.out;
  ToolRun files_json = RunTool({"call", "--json", "files_get_list"}, here);
  const std::string json_head = R"({"procedure":"files_get_list","result":0,"length":13,"names":[)";
  EXPECT_TRUE(files_json.out == json_head + R"("x.log","y.log"]})"
                                            "\n" ||
              files_json.out == json_head + R"("y.log","x.log"]})"
                                            "\n")
      << files_json.out;

  // From elsewhere, with the socket named.
  TempDir elsewhere;
  ToolRun read = RunTool({"call", "--endpoint", host.DefaultSocket(), "files_read", "x.log", "0"},
                         In(elsewhere.path()));
  EXPECT_EQ(0, read.exit_code) << read.err;
  // The bytes read as they are, without a line end of the tool's.
  EXPECT_EQ("hello", read.out);

  // A code below 0 is the procedure's failure: no value, the code on stderr; in JSON the code
  // is a field of the reply.
  ToolRun absent = RunTool({"call", "get_cfgs", "net", "absent"}, here);
  ExpectOneLineFailure(absent);
  EXPECT_EQ(kExitFailed, absent.exit_code);
  EXPECT_NE(std::string::npos, absent.err.find("get_cfgs: not found (-986)")) << absent.err;
  ToolRun absent_json = RunTool({"call", "--json", "get_cfgs", "net", "absent"}, here);
  EXPECT_EQ(kExitFailed, absent_json.exit_code);
  EXPECT_EQ(R"({"procedure":"get_cfgs","result":0,"code":-986})"
            "\n",
            absent_json.out);
  EXPECT_TRUE(StrictJson::Valid(absent_json.out)) << absent_json.out;
  EXPECT_EQ(1u, Lines(absent_json.err).size()) << absent_json.err;
  // An argument too long for the procedure is refused by the host.
  ToolRun long_section = RunTool({"call", "get_cfgs", std::string(32, 's'), "k"}, here);
  ExpectOneLineFailure(long_section);
  EXPECT_EQ(kExitFailed, long_section.exit_code);

  // After the procedure every argument is a value: nothing is taken as an option.
  const char* const values[] = {"-h", "--help", "--json", "--endpoint", "--", "-"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    ToolRun stored = RunTool({"call", "modify_cfg", "opt", "key", value}, here);
    EXPECT_EQ(0, stored.exit_code) << stored.err;
    EXPECT_EQ("", stored.out);
    ToolRun back = RunTool({"call", "--", "get_cfgs", "opt", "key"}, here);
    EXPECT_EQ(std::string(value) + "\n", back.out) << back.err;
  }

  EXPECT_EQ(0, host.Stop()) << host.Errors();
  std::string text = ReadFile(dir / "data/work.cfg");
  EXPECT_NE(std::string::npos, text.find("host = example.org\nport = 9090\n")) << text;
  EXPECT_NE(std::string::npos, text.find("[opt]\nkey = -\n")) << text;
  EXPECT_EQ("hello", ReadFile(dir / "logs/x.log"));
}

// Blocks of names and items as no real host sends them: each is printed within its own bytes,
// and the tool ends.
TEST(Cfgtool, CallPrintsRawRepliesWithinTheirItems) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string printed;
    std::string json;  // the fields after "result"
  };
  const Case cases[] = {
      {"a block without a zero byte",
       {Int(3), Bytes("abc")},
       "abc\n",
       R"("length":3,"names":["abc"])"},
      {"the last name without its zero byte",
       {Int(3), Bytes(std::string("a\0b", 3))},
       "a\nb\n",
       R"("length":3,"names":["a","b"])"},
      {"a block of one mebibyte without a zero byte",
       {Int(1), Bytes(std::string(1 << 20, 'n'))},
       std::string(1 << 20, 'n') + "\n",
       R"("length":1,"names":[")" + std::string(1 << 20, 'n') + R"("])"},
      {"an empty block", {Int(0), Bytes("")}, "", R"("length":0,"names":[])"},
      {"a block that begins with its end",
       {Int(4), Bytes(std::string("\0abc", 4))},
       "",
       R"("length":4,"names":[])"},
      {"a length without a block", {Int(5)}, "", R"("length":5)"},
      {"no items", {}, "", ""},
      // What has no field of the procedure is kept in "more".
      {"a first item that is no integer",
       {Bytes("xyz"), Text("t")},
       "xyz\nt\n",
       R"("more":["xyz","t"])"},
      {"a string where the block belongs",
       {Int(1), Text("t")},
       "t\n",
       R"("length":1,"more":["t"])"},
      {"items after the block",
       {Int(2), Bytes(std::string("a\0", 2)), Text("x"), Bytes("y")},
       "a\nx\ny\n",
       R"("length":2,"names":["a"],"more":["x","y"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string socket = FakeEndpoint(dir, "fake.sock");
    FakeHost host(socket, ReplyFrame(c.items));
    ToolRun plain = RunTool({"call", "--endpoint", socket, "files_get_list"}, In(dir.path()));
    EXPECT_FALSE(plain.cut) << "the tool printed without end";
    EXPECT_EQ(0, plain.exit_code) << plain.err;
    EXPECT_TRUE(plain.out == c.printed) << plain.out.substr(0, 200);
    ToolRun json =
        RunTool({"call", "--json", "--endpoint", socket, "files_get_list"}, In(dir.path()));
    EXPECT_FALSE(json.cut) << "the tool printed without end";
    EXPECT_EQ(0, json.exit_code) << json.err;
    EXPECT_TRUE(json.out == R"({"procedure":"files_get_list","result":0)" +
                                std::string(c.json.empty() ? "" : ",") + c.json + "}\n")
        << json.out.substr(0, 200);
    EXPECT_TRUE(StrictJson::Valid(json.out));
  }
}

TEST(Cfgtool, JsonIsValidWhateverTheBytes) {
  // The reader refuses what it must, or the checks below would prove nothing.
  for (const char* bad : {"\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
                          "\"\x01\"", "\"\\ud800\"", "\"\\x41\"", "[1,]", "{\"a\":1} x", "01"}) {
    EXPECT_FALSE(StrictJson::Valid(bad)) << bad;
  }
  EXPECT_TRUE(StrictJson::Valid(" {\"a\":[1,-2.5e3,\"\\ud83d\\ude00\xc3\xa9\",true,null]}\n"));

  TempDir dir;
  // list: every case as a value; check: every case in an ignored line.
  std::string values = "[s]\n";
  std::string ignored;
  for (size_t i = 0; i < std::size(kByteCases); ++i) {
    values += "k" + std::to_string(i) + " = a" + kByteCases[i].bytes + "z\n";
    ignored += "x" + kByteCases[i].bytes + "\n";
  }
  WriteFile(dir / "values.cfg", values);
  WriteFile(dir / "ignored.cfg", ignored);
  ToolRun list = RunTool({"list", "--json", dir / "values.cfg"});
  EXPECT_EQ(0, list.exit_code) << list.err;
  EXPECT_TRUE(StrictJson::Valid(list.out)) << list.out;
  ToolRun check = RunTool({"check", "--json", dir / "ignored.cfg"});
  EXPECT_TRUE(StrictJson::Valid(check.out)) << check.out;
  for (size_t i = 0; i < std::size(kByteCases); ++i) {
    const ByteCase& c = kByteCases[i];
    SCOPED_TRACE(c.what);
    EXPECT_NE(std::string::npos, list.out.find("\"key\":\"k" + std::to_string(i) +
                                               "\",\"value\":\"a" + c.json + "z\"}"))
        << list.out;
    EXPECT_NE(std::string::npos, check.out.find(",\"text\":\"x" + c.json + "\"}")) << check.out;

    // call: a string item, and an item of raw bytes with a zero byte and the case.
    const std::string socket = FakeEndpoint(dir, "fake.sock");
#if !defined(_WIN32)
    unlink(socket.c_str());
#endif
    FakeHost host(socket,
                  ReplyFrame({Int(0), Text(c.bytes), Bytes(std::string("\0", 1) + c.bytes)}));
    ToolRun call = RunTool({"call", "--json", "--endpoint", socket, "get_cfgs", "s", "k"});
    EXPECT_EQ(0, call.exit_code) << call.err;
    EXPECT_EQ(R"({"procedure":"get_cfgs","result":0,"code":0,"value":")" + c.json +
                  R"(","more":["\u0000)" + c.json + "\"]}\n",
              call.out);
    EXPECT_TRUE(StrictJson::Valid(call.out)) << call.out;
  }
  // Names in a block of files_get_list.
  const std::string socket = FakeEndpoint(dir, "names.sock");
  std::string block;
  for (const ByteCase& c : kByteCases) block += c.bytes + std::string(1, '\0');
  FakeHost host(socket, ReplyFrame({Int(static_cast<int32_t>(block.size())), Bytes(block)}));
  ToolRun names = RunTool({"call", "--json", "--endpoint", socket, "files_get_list"});
  EXPECT_EQ(0, names.exit_code) << names.err;
  EXPECT_TRUE(StrictJson::Valid(names.out)) << names.out;
  std::string expected;
  for (const ByteCase& c : kByteCases)
    expected += (expected.empty() ? "\"" : ",\"") + c.json + "\"";
  EXPECT_NE(std::string::npos, names.out.find("[" + expected + "]")) << names.out;
}

// Each way a call fails has its exit code and one line that says which.
TEST(Cfgtool, CallFailuresHaveTheirOwnExitCodes) {
  struct Case {
    const char* what;
    bool host;           // whether a host of the test's own listens
    std::string answer;  // what it answers
    bool hold;           // whether it keeps the connection after answering
    int exit_code;
    const char* says;
  };
  const uint32_t too_large = static_cast<uint32_t>(TRAMELO_MAX_REPLY) + 1;
  const Case cases[] = {
      {"no host", false, "", true, kExitNoHost, "no host answers at "},
      {"a host that closes without a reply", true, "", false, kExitNoHost, "went away"},
      {"a host that never answers", true, "", true, kExitTimeout, "in time"},
      {"a reply larger than a reply may be", true, U32(too_large), true, kExitTooLarge,
       "larger than a reply may be"},
      {"a host without the procedure", true, ReplyFrame({}, 1), true, kExitCallFailed,
       "has no procedure get_log_paths"},
      {"a host that refuses the request", true, ReplyFrame({}, 2), true, kExitCallFailed,
       "refused the request"},
      // What a host past its limit of connections answers before it closes one.
      {"a host that is full", true, ReplyFrame({}, 3), false, kExitBusy, "is busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string socket = FakeEndpoint(dir, "fake.sock");
    std::unique_ptr<FakeHost> host;
    if (c.host) host = std::make_unique<FakeHost>(socket, c.answer, c.hold);
    ToolRun run = RunTool({"call", "--endpoint", socket, "get_log_paths"},
                          {dir.path(), {{"TRAMELO_TIMEOUT_MS", "300"}}, {}});
    ExpectOneLineFailure(run);
    EXPECT_EQ(c.exit_code, run.exit_code) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.says)) << run.err;
  }
  // An endpoint of another transport is a wrong argument.
  ToolRun network = RunTool({"call", "--endpoint", "tcp://127.0.0.1:9", "get_log_paths"});
  ExpectOneLineFailure(network);
  EXPECT_EQ(kExitUsage, network.exit_code) << network.err;
  EXPECT_NE(std::string::npos, network.err.find(kNotAnEndpoint)) << network.err;
}

TEST(Cfgtool, WithoutTheRemoteCallLibraryCallAndHostSaySo) {
  TempDir bin;
  const std::string tool = ToolWithoutRemoteCalls(bin);
  TempDir dir;
  ToolRun call = RunToolAt(tool, {"call", "get_log_paths"}, In(dir.path()));
  ExpectOneLineFailure(call);
  EXPECT_EQ(kExitNoLibrary, call.exit_code);
  EXPECT_NE(std::string::npos, call.err.find("the remote-call library is missing")) << call.err;

  HostProcess host(dir.path(), {}, tool);
  EXPECT_FALSE(host.WaitReady()) << "it says it serves: " << host.Output();
  EXPECT_EQ(kExitNoLibrary, host.Stop());
  EXPECT_NE(std::string::npos,
            host.Errors().find("cfgtool: host: the remote-call library is missing"))
      << host.Errors();
  EXPECT_EQ(std::string::npos, host.Output().find("hosting")) << host.Output();
}

// A host that cannot listen says why, serves nothing and exits; the host already there goes on.
TEST(Cfgtool, HostThatCannotListenSaysWhyAndExits) {
  TempDir dir;
  HostProcess first(dir.path());
  ASSERT_TRUE(first.WaitReady()) << first.Errors();
  WriteFile(dir / "plain.sock", "not a socket");
  struct Case {
    const char* what;
    std::string endpoint;
    std::string says;
  };
  const Case cases[] = {
    {"a host already serves there", first.DefaultSocket(),
     "a host already serves " + first.DefaultSocket()},
#if defined(_WIN32)
    {"a file's path", dir / "plain.sock", dir / "plain.sock" + " " + kNotAnEndpoint},
#else
    {"a file that is no socket", dir / "plain.sock", dir / "plain.sock" + " is not a socket"},
#endif
    {"a network endpoint", "tcp://127.0.0.1:5555",
     std::string("tcp://127.0.0.1:5555 ") + kNotAnEndpoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    HostProcess second(folder.path(), {"", {{"TRAMELO_ENDPOINT", c.endpoint}}, {}});
    EXPECT_FALSE(second.WaitReady()) << "it says it serves: " << second.Output();
    EXPECT_EQ(kExitCannotHost, second.Stop());
    EXPECT_NE(std::string::npos, second.Errors().find("cfgtool: host: " + c.says))
        << second.Errors();
    EXPECT_EQ(std::string::npos, second.Output().find("hosting")) << second.Output();
  }
  EXPECT_EQ("not a socket", ReadFile(dir / "plain.sock"));
  ToolRun still = RunTool({"call", "get_log_paths"}, In(dir.path()));
  EXPECT_EQ(0, still.exit_code) << still.err;
  EXPECT_EQ(0, first.Stop()) << first.Errors();
}

// ---- A host keeps what it acknowledged ----

// A host of a fresh folder with a data folder, serving.
struct ServedFolder {
  TempDir dir;
  std::unique_ptr<HostProcess> host;
  std::string work;

  explicit ServedFolder(const std::string& work_text = "") {
    std::filesystem::create_directory(dir / "data");
    work = dir / "data/work.cfg";
    if (!work_text.empty()) WriteFile(work, work_text);
    host = std::make_unique<HostProcess>(dir.path());
  }
  // modify_cfg through the host; true when it answered code 0.
  bool Change(const std::string& key, const std::string& value) {
    ToolRun run = RunTool({"call", "modify_cfg", "net", key, value}, In(dir.path()));
    return run.exit_code == 0 && run.out.empty();
  }
  bool OnDisk(const std::string& key, const std::string& value) {
    return ReadFile(work).find(key + " = " + value + "\n") != std::string::npos;
  }
};

// A kill gives the host no chance to write back: a change acknowledged a while before is on
// the disk all the same.
TEST(Cfgtool, HostKilledAfterAChangeHasWrittenItBack) {
  ServedFolder served("[net]\nhost = example.org\n");
  ASSERT_TRUE(served.host->WaitReady()) << served.host->Errors();
  ASSERT_TRUE(served.Change("port", "9090"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(-1, served.host->Kill());
  EXPECT_TRUE(served.OnDisk("port", "9090")) << ReadFile(served.work);
  EXPECT_TRUE(served.OnDisk("host", "example.org")) << ReadFile(served.work);
}

#if !defined(_WIN32)
// Another user's host: a call to it is refused, and no host of this user takes its endpoint.
TEST(Cfgtool, AnotherUsersEndpointIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the host as another user";
  TempDir dir;
  HostProcess other(OtherUsersFolder(dir), {"", {}, kOtherUser});
  ASSERT_TRUE(other.WaitReady()) << other.Errors();
  const std::string socket = other.DefaultSocket();

  ToolRun call = RunTool({"call", "--endpoint", socket, "get_log_paths"},
                         {"", {{"TRAMELO_TIMEOUT_MS", "2000"}}, {}});
  ExpectOneLineFailure(call);
  EXPECT_EQ(kExitOtherUser, call.exit_code) << call.err;
  EXPECT_NE(std::string::npos, call.err.find("served by another user")) << call.err;

  TempDir folder;
  HostProcess mine(folder.path(), {"", {{"TRAMELO_ENDPOINT", socket}}, {}});
  EXPECT_FALSE(mine.WaitReady()) << "it says it serves: " << mine.Output();
  EXPECT_EQ(kExitOtherUser, mine.Stop());
  EXPECT_NE(std::string::npos,
            mine.Errors().find("cfgtool: host: another user's socket holds " + socket))
      << mine.Errors();
  EXPECT_EQ(0, other.Stop()) << other.Errors();
}

// Long enough for a write-back each second on a busy machine.
constexpr std::chrono::seconds kHostWait{10};

// A limit on the size of the files the host writes that fails every new work.cfg of
// LargeWork() and leaves room for sys.cfg and the host's messages.
constexpr rlim_t kFileSizeLimit = 8192;

std::string LargeWork() {
  std::string text = "[net]\n";
  for (int i = 0; text.size() <= 2 * kFileSizeLimit; ++i) {
    text += "key" + std::to_string(i) + " = " + std::string(200, 'v') + "\n";
  }
  return text;
}

TEST(Cfgtool, HostStoppedBySignalWritesBackAndExitsZero) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    ServedFolder served;
    ASSERT_TRUE(served.host->WaitReady()) << served.host->Errors();
    ASSERT_TRUE(served.Change("port", "9090"));
    EXPECT_EQ(0, served.host->StopWith(signal)) << served.host->Errors();
    EXPECT_TRUE(served.OnDisk("port", "9090")) << ReadFile(served.work);
    EXPECT_NE(std::string::npos, served.host->Output().find("stopped, settings written back\n"))
        << served.host->Output();
  }
}

// Its output's reader went away: each message the host prints then fails, and it goes on
// serving and writing back. A write-back that fails and then works again makes it print.
TEST(Cfgtool, HostWhoseOutputIsGoneServesAndWritesBack) {
  ServedFolder served(LargeWork());
  ASSERT_TRUE(served.host->WaitReady()) << served.host->Errors();
  served.host->CloseOutput();
  ASSERT_TRUE(served.host->LimitFileSize(kFileSizeLimit));
  ASSERT_TRUE(served.Change("port", "9090"));
  ASSERT_TRUE(Eventually(kHostWait, [&] {
    return served.host->Errors().find("cannot write back") != std::string::npos;
  })) << served.host->Errors();
  ASSERT_TRUE(served.host->LimitFileSize(RLIM_INFINITY));
  ASSERT_TRUE(Eventually(kHostWait, [&] { return served.OnDisk("port", "9090"); }))
      << ReadFile(served.work);
  ASSERT_TRUE(served.Change("user", "ann"));
  EXPECT_EQ(0, served.host->Stop()) << served.host->Errors();
  EXPECT_TRUE(served.OnDisk("user", "ann")) << ReadFile(served.work);
}

// A write-back past the file size limit (as on a full disk) fails: the host says which file
// and why, keeps the change and writes it once it can. A stop that cannot write back says so
// and fails.
TEST(Cfgtool, HostThatCannotWriteBackSaysWhyRetriesAndFailsItsStop) {
  ServedFolder served(LargeWork());
  ASSERT_TRUE(served.host->WaitReady()) << served.host->Errors();
  ASSERT_TRUE(served.host->LimitFileSize(kFileSizeLimit));
  ASSERT_TRUE(served.Change("port", "9090"));
  const std::string failed =
      "cfgtool: host: cannot write back the settings: " + served.work + ": " + strerror(EFBIG);
  ASSERT_TRUE(Eventually(kHostWait, [&] {
    return served.host->Errors().find(failed) != std::string::npos;
  })) << served.host->Errors();
  EXPECT_EQ(std::string::npos, served.host->Errors().find("sys.cfg")) << served.host->Errors();
  EXPECT_FALSE(served.OnDisk("port", "9090"));

  ASSERT_TRUE(served.host->LimitFileSize(RLIM_INFINITY));
  ASSERT_TRUE(Eventually(kHostWait, [&] { return served.OnDisk("port", "9090"); }))
      << served.host->Errors();
  // Printed once the write-back has returned, a moment after the file is in place.
  EXPECT_TRUE(Eventually(kHostWait, [&] {
    return served.host->Output().find("cfgtool: settings written back\n") != std::string::npos;
  })) << served.host->Output();

  ASSERT_TRUE(served.host->LimitFileSize(kFileSizeLimit));
  ASSERT_TRUE(served.Change("port", "9191"));
  EXPECT_EQ(kExitFailed, served.host->Stop());
  const std::string errors = served.host->Errors();
  EXPECT_NE(std::string::npos,
            errors.find("cfgtool: host: stopped, the settings could not be written back (" +
                        served.work + ": " + strerror(EFBIG) + ")"))
      << errors;
  EXPECT_EQ(std::string::npos, served.host->Output().find("stopped, settings written back"))
      << served.host->Output();
  EXPECT_TRUE(served.OnDisk("port", "9090")) << ReadFile(served.work);
}

// ---- The tool and the shared library ----

// What the loader reads of an ELF file of this machine: the libraries it needs, its own name, and
// its dynamic symbols without a version (a version marks a name of the system's libraries),
// defined in it or wanted from another.
struct DynamicSymbols {
  std::vector<std::string> needed;
  std::string soname;
  std::set<std::string> defined;
  std::set<std::string> wanted;
};

// false when path holds no ELF file of this machine, or its tables lie outside the file.
bool ReadDynamicSymbols(const std::string& path, DynamicSymbols* out) {
  const std::string image = ReadFile(path);
  // Copies a T at offset out of the file; false when it does not lie within.
  auto read = [&](size_t offset, auto* value) {
    if (offset > image.size() || sizeof *value > image.size() - offset) return false;
    memcpy(value, image.data() + offset, sizeof *value);
    return true;
  };
  auto text = [&](const ElfW(Shdr) & strings, size_t offset) -> std::string {
    if (offset >= strings.sh_size || strings.sh_offset > image.size()) return "";
    size_t start = strings.sh_offset + offset;
    size_t limit = std::min<size_t>(strings.sh_offset + strings.sh_size, image.size());
    if (start >= limit) return "";
    return std::string(image.data() + start, strnlen(image.data() + start, limit - start));
  };
  ElfW(Ehdr) header;
  if (!read(0, &header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_shentsize != sizeof(ElfW(Shdr))) {
    return false;
  }
  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!read(header.e_shoff + i * sizeof(ElfW(Shdr)), &sections[i])) return false;
  }
  auto linked = [&](const ElfW(Shdr) & section) -> const ElfW(Shdr) *
  { return section.sh_link < sections.size() ? &sections[section.sh_link] : nullptr; };
  const ElfW(Shdr)* versions = nullptr;
  for (const ElfW(Shdr) & section : sections) {
    if (section.sh_type == SHT_GNU_versym) versions = &section;
  }
  bool found = false;
  for (const ElfW(Shdr) & section : sections) {
    const ElfW(Shdr)* strings = linked(section);
    if (strings == nullptr) continue;
    if (section.sh_type == SHT_DYNAMIC) {
      for (size_t at = 0; at + sizeof(ElfW(Dyn)) <= section.sh_size; at += sizeof(ElfW(Dyn))) {
        ElfW(Dyn) entry;
        if (!read(section.sh_offset + at, &entry)) return false;
        if (entry.d_tag == DT_NEEDED) out->needed.push_back(text(*strings, entry.d_un.d_val));
        if (entry.d_tag == DT_SONAME) out->soname = text(*strings, entry.d_un.d_val);
      }
    } else if (section.sh_type == SHT_DYNSYM) {
      found = true;
      // The first symbol is the empty one.
      for (size_t i = 1; i < section.sh_size / sizeof(ElfW(Sym)); ++i) {
        ElfW(Sym) symbol;
        if (!read(section.sh_offset + i * sizeof symbol, &symbol)) return false;
        uint16_t version = VER_NDX_GLOBAL;
        if (versions != nullptr && !read(versions->sh_offset + i * sizeof version, &version)) {
          return false;
        }
        if ((version & 0x7fff) > VER_NDX_GLOBAL || ELF64_ST_BIND(symbol.st_info) == STB_LOCAL) {
          continue;
        }
        std::string name = text(*strings, symbol.st_name);
        (symbol.st_shndx == SHN_UNDEF ? out->wanted : out->defined).insert(name);
      }
    }
  }
  return found;
}

// The tool runs the libcfg.so beside it: it needs the library, takes the interface's functions
// from it, and neither side takes a name the other defines, so the tool's own copy of the reader
// and the library's stay apart. Without the library it does not start.
TEST(Cfgtool, RunsTheSharedLibraryBesideIt) {
  namespace fs = std::filesystem;
  const fs::path bin = fs::path(ToolPath()).parent_path();
  DynamicSymbols tool;
  DynamicSymbols library;
  ASSERT_TRUE(ReadDynamicSymbols(ToolPath(), &tool));
  ASSERT_TRUE(ReadDynamicSymbols(bin / "libcfg.so", &library));
  ASSERT_FALSE(library.soname.empty());
  EXPECT_EQ(1, std::count(tool.needed.begin(), tool.needed.end(), library.soname))
      << "the tool does not need " << library.soname;
  for (const char* function :
       {"create_iconfig", "IConfig_Parse", "IConfig_GetString", "IConfig_SetString", "IConfig_Save",
        "IConfig_GetList", "release_iconfig", "cfg_init", "cfg_deinit"}) {
    EXPECT_EQ(1u, tool.wanted.count(function)) << "the tool does not take " << function;
    EXPECT_EQ(1u, library.defined.count(function)) << "the library lacks " << function;
  }
  for (const std::string& name : tool.defined) {
    // An instrumented executable carries the sanitizer's runtime for every library.
    bool sanitizer = false;
    for (const char* prefix : {"__asan_", "__ubsan_", "__tsan_", "__lsan_", "__sanitizer_"}) {
      sanitizer = sanitizer || name.rfind(prefix, 0) == 0;
    }
    if (sanitizer) continue;
    EXPECT_EQ(0u, library.defined.count(name)) << "both define " << name;
    EXPECT_EQ(0u, library.wanted.count(name)) << "the library would take the tool's " << name;
  }

  // Run from a folder of its own: the loader looks in the current folder too.
  TempDir dir;
  WriteFile(dir / "f.cfg", "[s]\nk = v\n");
  TempDir copy;
  const std::string without = ToolCopyWithout(copy, "libcfg.");
  ToolRun refused = RunToolAt(without, {"get", dir / "f.cfg", "s", "k"}, {dir.path(), {}, {}});
  EXPECT_EQ(127, refused.exit_code) << refused.out;
  EXPECT_NE(std::string::npos, refused.err.find(library.soname)) << refused.err;
  for (const auto& entry : fs::directory_iterator(bin)) {
    if (entry.path().filename().string().rfind("libcfg.so", 0) == 0) {
      fs::copy(entry.path(), copy / entry.path().filename().string(),
               fs::copy_options::copy_symlinks);
    }
  }
  ToolRun run = RunToolAt(without, {"get", dir / "f.cfg", "s", "k"}, {dir.path(), {}, {}});
  EXPECT_EQ(0, run.exit_code) << run.err;
  EXPECT_EQ("v\n", run.out);
}
#endif

}  // namespace

// Sets started together on one file, each of its own key: every one of them is kept.
TEST(Cfgtool, ParallelSetsKeepEveryKey) {
  TempDir dir;
  const std::string file = dir / "shared.cfg";
#if defined(_WIN32)
  constexpr int kSets = 12;  // each a process under Wine
#else
  constexpr int kSets = 48;
#endif
  std::vector<ToolRun> runs(kSets);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSets; ++i) {
    threads.emplace_back([&, i] {
      runs[static_cast<size_t>(i)] =
          RunTool({"set", file, "s", "k" + std::to_string(i), "v" + std::to_string(i)});
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kSets; ++i) {
    EXPECT_EQ(0, runs[static_cast<size_t>(i)].exit_code) << runs[static_cast<size_t>(i)].err;
  }
  const std::string text = ReadFile(file);
  for (int i = 0; i < kSets; ++i) {
    EXPECT_NE(std::string::npos,
              text.find("k" + std::to_string(i) + " = v" + std::to_string(i) + "\n"))
        << "k" << i << " lost:\n"
        << text;
  }
}

// A set beside a live host: the host's write-back of its own change keeps the set's key.
TEST(Cfgtool, SetBesideALiveHostSurvivesItsWriteBack) {
  TempDir dir;
  HostProcess host(dir.path());
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  const ChildOptions here = In(dir.path());
  ToolRun remote = RunTool({"call", "modify_cfg", "net", "port", "9090"}, here);
  ASSERT_EQ(0, remote.exit_code) << remote.err;
  const std::string work = Join(Join(dir.path(), "data"), "work.cfg");
  ToolRun set = RunTool({"set", work, "ui", "lang", "en"});
  ASSERT_EQ(0, set.exit_code) << set.err;
  EXPECT_EQ(0, host.Stop()) << host.Errors();
  const std::string text = ReadFile(work);
  EXPECT_NE(std::string::npos, text.find("port = 9090\n")) << text;
  EXPECT_NE(std::string::npos, text.find("lang = en\n")) << text;
}

// An editor's save of the work file (by rename) while a host serves it: the host's write-back of
// its own change keeps the edit.
TEST(Cfgtool, EditBesideALiveHostIsKeptByItsWriteBack) {
  TempDir dir;
  HostProcess host(dir.path());
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  const ChildOptions here = In(dir.path());
  ASSERT_EQ(0, RunTool({"call", "modify_cfg", "net", "port", "9090"}, here).exit_code);
  const std::string work = Join(Join(dir.path(), "data"), "work.cfg");
  WriteFile(work + ".edit", "[ui]\nlang = en\n");
  std::error_code renamed;
  std::filesystem::rename(work + ".edit", work, renamed);
  ASSERT_FALSE(renamed) << renamed.message();
  EXPECT_EQ(0, host.Stop()) << host.Errors();
  const std::string text = ReadFile(work);
  EXPECT_NE(std::string::npos, text.find("port = 9090\n")) << text;
  EXPECT_NE(std::string::npos, text.find("lang = en\n")) << text;
}
