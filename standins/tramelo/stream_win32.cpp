// The transport of Windows: a named pipe, byte mode, overlapped, open to its owner alone.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <vector>

#include "endpoint.h"
#include "stream.h"
#include "tramelo.h"

namespace tramelo {
namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
// The longest pipe name the system takes, prefix included.
constexpr size_t kMaxPipeName = 256;
// How long a client waits for a free instance before it looks at its deadline again.
constexpr DWORD kRetryMs = 10;

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  return wide;
}

// Milliseconds to wait for deadline: INFINITE for none, 0 once it has passed.
DWORD WaitMs(int64_t deadline) {
  if (deadline < 0) return INFINITE;
  int64_t left = deadline - NowMs();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(left, INFINITE - 1));
}

// One overlapped read or write of up to size bytes by deadline: the bytes moved, 0 when the
// pipe broke, -1 when the deadline passed first (the operation is cancelled then). It waits on
// event (a manual-reset one, which the operation resets as it starts), or on one of its own.
int64_t Overlapped(HANDLE pipe, bool write, char* data, size_t size, int64_t deadline,
                   HANDLE event = nullptr) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event != nullptr ? event : CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return 0;
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  DWORD moved = 0;
  BOOL done = write ? WriteFile(pipe, data, chunk, nullptr, &overlapped)
                    : ReadFile(pipe, data, chunk, nullptr, &overlapped);
  int64_t result = 0;
  if (done || GetLastError() == ERROR_IO_PENDING) {
    if (!done && WaitForSingleObject(overlapped.hEvent, WaitMs(deadline)) == WAIT_TIMEOUT) {
      CancelIoEx(pipe, &overlapped);
      // What was moved before the cancel still counts; none: the deadline passed.
      BOOL moved_some = GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
      result = moved_some && moved > 0 ? static_cast<int64_t>(moved) : -1;
    } else if (GetOverlappedResult(pipe, &overlapped, &moved, TRUE)) {
      result = moved;
    }
  }
  if (event == nullptr) CloseHandle(overlapped.hEvent);
  return result;
}

Transfer Exactly(HANDLE pipe, bool write, char* data, size_t size, int64_t deadline,
                 HANDLE event = nullptr) {
  while (size > 0) {
    int64_t n = Overlapped(pipe, write, data, size, deadline, event);
    if (n < 0) return Transfer::kTimeout;
    if (n == 0) return Transfer::kClosed;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Transfer::kDone;
}

bool UserOfToken(HANDLE token, std::string* sid) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(user)) return false;
  sid->assign(static_cast<const char*>(user), GetLengthSid(user));
  return true;
}

// The whole DACL: one entry, all access to the owner's user.
struct OwnerOnly {
  std::vector<char> acl;
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};

bool MakeOwnerOnly(OwnerOnly* security) {
  std::string own = OwnUser();
  if (own.empty()) return false;
  PSID sid = const_cast<char*>(own.data());
  security->acl.assign(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + own.size(), 0);
  auto* acl = reinterpret_cast<ACL*>(security->acl.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(security->acl.size()), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE)) {
    return false;
  }
  security->attributes = {sizeof security->attributes, &security->descriptor, FALSE};
  return true;
}

// FNV-1a of the path's characters, folded to lower case as the file system folds them.
uint64_t PathHash(const std::wstring& path) {
  uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : path) {
    auto folded = static_cast<uint64_t>(std::towlower(static_cast<wint_t>(c)));
    for (int shift = 0; shift < 16; shift += 8) {
      hash ^= (folded >> shift) & 0xFF;
      hash *= 1099511628211ull;
    }
  }
  return hash;
}

}  // namespace

std::string EndpointAddress(const char* setting) {
  if (setting == nullptr) setting = std::getenv("TRAMELO_ENDPOINT");
  if (setting != nullptr && *setting != '\0') {
    std::string name = setting;
    constexpr size_t kPrefix = sizeof kPipePrefix - 1;
    // Only a local pipe: "\\.\pipe\" itself is how the system spells it.
    if (name.size() <= kPrefix || name.size() > kMaxPipeName ||
        CompareStringOrdinal(Wide(name.substr(0, kPrefix)).c_str(), -1, Wide(kPipePrefix).c_str(),
                             -1, TRUE) != CSTR_EQUAL) {
      return {};
    }
    return name;
  }
  // The full path of the current folder's "data", as the host's files lie there.
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring current(size, L'\0');
  size = GetCurrentDirectoryW(size, current.data());
  if (size == 0 || size >= current.size()) return {};
  current.resize(size);
  if (current.back() != L'\\') current += L'\\';
  char name[64];
  snprintf(name, sizeof name, "%stramelo-%016llx", kPipePrefix,
           static_cast<unsigned long long>(PathHash(current + L"data")));
  return name;
}

std::string SocketPath(const std::string& address) { return address; }

Transfer SendFrame(Channel channel, const std::string& message, int64_t deadline) {
  std::string frame = Framed(message);
  return Exactly(channel, true, frame.data(), frame.size(), deadline);
}

Transfer ReceiveFrame(Channel channel, size_t max, int64_t deadline, std::string* message) {
  char header[kFrameHeader];
  Transfer got = Exactly(channel, false, header, sizeof header, deadline);
  if (got != Transfer::kDone) return got;
  size_t length = FrameLength(header);
  if (length > max) return Transfer::kTooLarge;
  message->resize(length);
  return Exactly(channel, false, message->data(), length, deadline);
}

bool OpenLink(Channel channel, int wait_ms, Link* link) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    CloseHandle(channel);
    return false;
  }
  link->channel = channel;
  link->wait_ms = wait_ms;
  link->event = event;
  return true;
}

void CloseLink(Link* link) {
  if (link->channel != kNoChannel) CloseHandle(link->channel);
  if (link->event != nullptr) CloseHandle(link->event);
  *link = Link{};
}

Transfer SendOn(const Link& link, const char* data, size_t size, int64_t deadline) {
  return Exactly(link.channel, true, const_cast<char*>(data), size, deadline, link.event);
}

Transfer ReceiveSomeOn(const Link& link, char* out, size_t size, int64_t deadline, size_t* got) {
  // A read of a byte-mode pipe ends with what has come.
  int64_t n = Overlapped(link.channel, false, out, size, deadline, link.event);
  if (n < 0) return Transfer::kTimeout;
  if (n == 0) return Transfer::kClosed;
  *got = static_cast<size_t>(n);
  return Transfer::kDone;
}

bool StillOpen(Channel channel) {
  DWORD waiting = 0;
  return PeekNamedPipe(channel, nullptr, 0, nullptr, &waiting, nullptr) && waiting == 0;
}

void CloseConnection(Channel channel) { CloseHandle(channel); }

int Dial(const std::string& path, int64_t deadline, Channel* out) {
  *out = kNoChannel;
  if (path.empty() || path.size() > kMaxPipeName) return TRAMELO_EENDPOINT;
  std::wstring name = Wide(path);
  if (name.empty()) return TRAMELO_EENDPOINT;
  HANDLE pipe;
  for (;;) {
    // Identification only: the host may learn who calls, and cannot act as the caller.
    pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                       nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    switch (GetLastError()) {
      case ERROR_PIPE_BUSY: {
        // Every instance is taken: the host makes the next as it takes one.
        DWORD wait = WaitMs(deadline);
        if (wait == 0) return TRAMELO_ETIMEOUT;
        WaitNamedPipeW(name.c_str(), std::min(wait, kRetryMs));
        continue;
      }
      case ERROR_ACCESS_DENIED:
        return TRAMELO_EPEER;  // a pipe whose DACL leaves this user out: another user's
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
      case ERROR_NO_SYSTEM_RESOURCES:
        return TRAMELO_ENOMEM;
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME:
        return TRAMELO_EENDPOINT;
      default:
        return TRAMELO_ECONNECT;
    }
  }
  // The serving process's user, before anything is sent: another user's pipe must not learn
  // even the request.
  ULONG server = 0;
  std::string user;
  if (!GetNamedPipeServerProcessId(pipe, &server)) {
    CloseHandle(pipe);
    return TRAMELO_ECONNECT;
  }
  if (!ProcessUser(server, &user) || !SameUser(user, OwnUser())) {
    CloseHandle(pipe);
    return TRAMELO_EPEER;
  }
  *out = pipe;
  return TRAMELO_OK;
}

Channel ConnectTo(const std::string& path) {
  std::wstring name = Wide(path);
  for (int attempt = 0; attempt < 500; ++attempt) {
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    if (GetLastError() != ERROR_PIPE_BUSY) return kNoChannel;
    WaitNamedPipeW(name.c_str(), kRetryMs);
  }
  return kNoChannel;
}

bool ProcessUser(unsigned long pid, std::string* sid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  HANDLE token = nullptr;
  bool got = OpenProcessToken(process, TOKEN_QUERY, &token) && UserOfToken(token, sid);
  if (token != nullptr) CloseHandle(token);
  CloseHandle(process);
  return got;
}

const std::string& OwnUser() {
  static const std::string own = [] {
    std::string sid;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      if (!UserOfToken(token, &sid)) sid.clear();
      CloseHandle(token);
    }
    return sid;
  }();
  return own;
}

bool SameUser(const std::string& a, const std::string& b) {
  auto valid = [](const std::string& sid) {
    PSID p = const_cast<char*>(sid.data());
    return sid.size() >= 8 && IsValidSid(p) && GetLengthSid(p) == sid.size();
  };
  return valid(a) && valid(b) && EqualSid(const_cast<char*>(a.data()), const_cast<char*>(b.data()));
}

void* MakePipeInstance(const std::string& name, bool first) {
  OwnerOnly security;
  if (!MakeOwnerOnly(&security)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::wstring wide = Wide(name);
  if (first) {
    // The flag below refuses a name that exists, but not every implementation of the system
    // keeps to it (Wine does not): whatever answers at the name, or is busy there, holds it.
    HANDLE probe = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) {
      if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE pipe =
      CreateNamedPipeW(wide.c_str(), open,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, &security.attributes);
  return pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
}

}  // namespace tramelo
