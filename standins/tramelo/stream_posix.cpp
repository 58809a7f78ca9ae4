// The transport of POSIX systems: Unix-domain stream sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "endpoint.h"
#include "stream.h"
#include "tramelo.h"

namespace tramelo {
namespace {

// How long a full listen queue is left before a connection is tried again.
constexpr int kRetryMs = 10;
// How long a host that starts waits for one already at its endpoint to take a connection.
constexpr int kProbeMs = 1000;

bool Address(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Milliseconds to wait in poll for deadline: -1 for none, 0 once it has passed.
int PollWait(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - NowMs();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// Waits until fd is ready for events (or has failed, which the next call on it reports).
Transfer WaitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    pollfd ready_fd = {fd, events, 0};
    int wait = PollWait(deadline);
    int ready = poll(&ready_fd, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Transfer::kClosed;
    }
    if (ready > 0 && ready_fd.revents != 0) return Transfer::kDone;
    if (wait == 0) return Transfer::kTimeout;
  }
}

// A blocking receive on fd waits at most us microseconds; 0: without limit.
bool SetReceiveTimeout(int fd, int64_t us) {
  timeval limit = {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// Reads exactly size bytes. wait_first: the bytes are not expected yet, so the first read waits
// for them itself, bounded by the deadline (a deadline already past still takes what has come);
// else the read comes first, and the wait only when it found nothing. A thread asleep in a read
// is woken as soon as the peer takes what this side sent, so it is awake again when the answer
// comes; one asleep in poll waits for the answer itself, and on a virtual machine the wake-up of
// an idle processor is the largest part of a round trip.
Transfer ReadExactly(int fd, char* out, size_t size, int64_t deadline, bool wait_first) {
  while (size > 0) {
    int flags = MSG_DONTWAIT;
    if (wait_first) {
      int wait = PollWait(deadline);
      // A socket left non-blocking, or one that takes no time limit, waits in poll instead.
      if (wait != 0 && SetReceiveTimeout(fd, wait < 0 ? 0 : int64_t{wait} * 1000)) flags = 0;
    }
    ssize_t n = recv(fd, out, size, flags);
    if (n > 0) {
      out += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Transfer::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Transfer::kClosed;
    Transfer waited = WaitFor(fd, POLLIN, deadline);
    if (waited != Transfer::kDone) return waited;
    wait_first = false;
  }
  return Transfer::kDone;
}

// The peer's user, and its process in *pid (0 where the system does not tell it).
bool PeerUid(int fd, uid_t* uid, pid_t* pid = nullptr) {
#if defined(__linux__)
  ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return false;
  }
  *uid = peer.uid;
  if (pid != nullptr) *pid = peer.pid;
  return true;
#else
  gid_t gid;
  if (pid != nullptr) *pid = 0;
  return getpeereid(fd, uid, &gid) == 0;
#endif
}

// Whether path names a socket that belongs to another user.
bool OthersSocket(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid != geteuid();
}

// The code for a failed system call: a lack of memory or descriptors, or else the endpoint.
int FailureCode() {
  return errno == ENOMEM || errno == ENOBUFS || errno == EMFILE || errno == ENFILE
             ? TRAMELO_ENOMEM
             : TRAMELO_EENDPOINT;
}

// Connects fd, non-blocking, by deadline.
int ConnectBy(int fd, const sockaddr_un& address, int64_t deadline, const std::string& path) {
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return TRAMELO_OK;
    }
    switch (errno) {
      case EISCONN:
        return TRAMELO_OK;
      case EINTR:
        continue;
      case EINPROGRESS:
      case EALREADY: {
        Transfer waited = WaitFor(fd, POLLOUT, deadline);
        if (waited == Transfer::kTimeout) return TRAMELO_ETIMEOUT;
        int error = 0;
        socklen_t size = sizeof error;
        if (waited != Transfer::kDone || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
            error != 0) {
          return TRAMELO_ECONNECT;
        }
        return TRAMELO_OK;
      }
      case EAGAIN: {
        // The listen queue is full (Linux answers so at once instead of waiting): someone
        // listens but takes no connection now.
        int wait = PollWait(deadline);
        if (wait == 0) return TRAMELO_ETIMEOUT;
        poll(nullptr, 0, wait < 0 ? kRetryMs : std::min(wait, kRetryMs));
        continue;
      }
      case EACCES:
      case EPERM:
        return OthersSocket(path) ? TRAMELO_EPEER : TRAMELO_ECONNECT;
      default:
        return TRAMELO_ECONNECT;
    }
  }
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// What holds path: 0 when nothing does. A socket of ours that nobody listens on was left by a
// host that is gone: it is removed.
int Occupant(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? TRAMELO_OK : FailureCode();
  if (!S_ISSOCK(st.st_mode)) {
    errno = EEXIST;
    return TRAMELO_EENDPOINT;
  }
  errno = EADDRINUSE;
  if (st.st_uid != geteuid()) return TRAMELO_EPEER;
  int probe = -1;
  switch (Dial(path, DeadlineAfter(kProbeMs), &probe)) {
    case TRAMELO_OK:
      close(probe);
      errno = EADDRINUSE;
      return TRAMELO_ECONNECT;
    case TRAMELO_ETIMEOUT:  // it listens, with a full queue
      errno = EADDRINUSE;
      return TRAMELO_ECONNECT;
    case TRAMELO_EPEER:
      errno = EADDRINUSE;
      return TRAMELO_EPEER;
    case TRAMELO_ENOMEM:
      return TRAMELO_ENOMEM;
    default:
      break;
  }
  struct stat now;
  if (lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    unlink(path.c_str());
  }
  return TRAMELO_OK;
}

// Returned by MakeAt when something took path between the look at it and the link.
constexpr int kTaken = 1;

// Whether the folder open at fd (its identity in *st) is one no other user can enter or change:
// a folder of ours without group or other access. Says why on standard error when it is not.
bool OursAlone(int fd, const std::string& folder, struct stat* st) {
  if (fstat(fd, st) == 0 && S_ISDIR(st->st_mode) && st->st_uid == geteuid() &&
      (st->st_mode & 077) == 0) {
    return true;
  }
  fprintf(stderr, "tramelo: the private folder %s was replaced or is open to others\n",
          folder.c_str());
  errno = EPERM;
  return false;
}

// The path that bind uses for name in the folder open at fd. Through the descriptor where the
// system offers that, so that another user who renames the folder (its parent may be shared)
// cannot send the bind elsewhere; else through the folder's path, checked after the bind.
std::string BindPath(int fd, const std::string& folder, const char* name) {
#if defined(__linux__)
  if (access("/proc/self/fd", X_OK) == 0) {
    return "/proc/self/fd/" + std::to_string(fd) + "/" + name;
  }
#else
  (void)fd;
#endif
  return folder + "/" + name;
}

// A listening socket bound in a new 0700 folder beside path, made owner-only there, where no
// one else can enter to swap it, and then linked to path; link never replaces what is there.
// The parent may be writable by others (/tmp): the folder is opened without following a link
// and checked, and everything after that goes through its descriptor, never its name.
// (A umask of 077 around the bind would do as well, but the umask is the whole process's: the
// files other threads make meanwhile would lose their bits.)
int MakeAt(const std::string& path, Listener* listener) {
  std::string folder = FolderOf(path) + "/.tramelo-XXXXXX";
  sockaddr_un address;
  if (!Address(folder + "/s", &address)) {
    errno = ENAMETOOLONG;
    return TRAMELO_EENDPOINT;
  }
  if (mkdtemp(folder.data()) == nullptr) return FailureCode();
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    int error = errno;
    // A link or another file put in its place: nothing of ours is there to remove.
    if (error == ELOOP || error == ENOTDIR) {
      fprintf(stderr, "tramelo: the private folder %s was replaced\n", folder.c_str());
      error = EPERM;
    }
    errno = error;
    return FailureCode();
  }
  struct stat made = {};
  bool ours = OursAlone(dir, folder, &made);
  int rv = ours ? TRAMELO_OK : FailureCode();
  bool bound = false;
  int fd = -1;
  struct stat st = {};
  if (rv == TRAMELO_OK) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bound = fd >= 0 && Address(BindPath(dir, folder, "s"), &address) &&
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!bound) rv = FailureCode();
  }
  if (rv == TRAMELO_OK &&
      (fstatat(dir, "s", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))) {
    // Bound through a name that no longer led to our folder.
    fprintf(stderr, "tramelo: the private folder %s was replaced\n", folder.c_str());
    errno = EPERM;
    rv = TRAMELO_EENDPOINT;
  }
  if (rv == TRAMELO_OK && (fchmodat(dir, "s", 0600, 0) != 0 || listen(fd, SOMAXCONN) != 0 ||
                           fstatat(dir, "s", &st, AT_SYMLINK_NOFOLLOW) != 0)) {
    rv = FailureCode();
  }
  if (rv == TRAMELO_OK && linkat(dir, "s", AT_FDCWD, path.c_str(), 0) != 0) {
    rv = errno == EEXIST ? kTaken : FailureCode();
  }
  int error = errno;
  if (bound) unlinkat(dir, "s", 0);
  // Removed by name only while the name still leads to the folder we made.
  struct stat now;
  if (ours && lstat(folder.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino) {
    rmdir(folder.c_str());
  }
  close(dir);
  if (rv != TRAMELO_OK) {
    if (fd >= 0) close(fd);
    errno = error;
    return rv;
  }
  listener->fd = fd;
  listener->path = path;
  listener->device = st.st_dev;
  listener->inode = st.st_ino;
  return TRAMELO_OK;
}

}  // namespace

// It blocks in the system, which the link bounds, while the call has at least that bound left;
// else it waits in poll for what is left. ECONNRESET: the peer closed with what this side sent
// unread.
Transfer ReceiveSomeOn(const Link& link, char* out, size_t size, int64_t deadline, size_t* got) {
  for (;;) {
    bool block = link.wait_ms > 0 && (deadline < 0 || deadline - NowMs() >= link.wait_ms);
    ssize_t n = recv(link.channel, out, size, block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Transfer::kDone;
    }
    if (n == 0) return Transfer::kClosed;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return Transfer::kDropped;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Transfer::kClosed;
    if (block) continue;  // the bound passed: the deadline is looked at again
    Transfer waited = WaitFor(link.channel, POLLIN, deadline);
    if (waited != Transfer::kDone) return waited;
  }
}

Transfer SendOn(const Link& link, const char* data, size_t size, int64_t deadline) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = SendSome(link.channel, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Transfer::kClosed;
    Transfer waited = WaitFor(link.channel, POLLOUT, deadline);
    if (waited != Transfer::kDone) return waited;
  }
  return Transfer::kDone;
}

Transfer SendFrame(int fd, const std::string& message, int64_t deadline) {
  std::string frame = Framed(message);
  Link link;
  link.channel = fd;
  return SendOn(link, frame.data(), frame.size(), deadline);
}

bool OpenLink(int fd, int wait_ms, Link* link) {
  link->channel = fd;
  // Without the bound every receive waits in poll instead: slower, as correct.
  link->wait_ms = wait_ms > 0 && SetReceiveTimeout(fd, int64_t{wait_ms} * 1000) ? wait_ms : 0;
  return true;
}

void CloseLink(Link* link) {
  if (link->channel >= 0) close(link->channel);
  *link = Link{};
}

Transfer ReceiveFrame(int fd, size_t max, int64_t deadline, std::string* message) {
  char header[kFrameHeader];
  Transfer got = ReadExactly(fd, header, sizeof header, deadline, true);
  if (got != Transfer::kDone) return got;
  size_t length = FrameLength(header);
  if (length > max) return Transfer::kTooLarge;
  message->resize(length);
  // The body is sent with its length, so it is usually there already.
  return ReadExactly(fd, message->data(), length, deadline, false);
}

bool StillOpen(int fd) {
  pollfd check = {fd, POLLIN, 0};
  return poll(&check, 1, 0) == 0;
}

int Dial(const std::string& path, int64_t deadline, int* out) {
  *out = -1;
  sockaddr_un address;
  if (!Address(path, &address)) return TRAMELO_EENDPOINT;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return FailureCode() == TRAMELO_ENOMEM ? TRAMELO_ENOMEM : TRAMELO_ECONNECT;
  int rv = ConnectBy(fd, address, deadline, path);
  // Connected: from now on only the waits for replies block (sends never do), bounded each time.
  int flags = rv == TRAMELO_OK ? fcntl(fd, F_GETFL) : -1;
  if (rv == TRAMELO_OK && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    rv = TRAMELO_ECONNECT;
  }
  uid_t peer;
  if (rv == TRAMELO_OK && !PeerUid(fd, &peer)) rv = TRAMELO_ECONNECT;
  // Another user's socket, or a link to one: it must not learn even the request.
  if (rv == TRAMELO_OK && peer != geteuid()) rv = TRAMELO_EPEER;
  if (rv != TRAMELO_OK) {
    close(fd);
    return rv;
  }
  *out = fd;
  return TRAMELO_OK;
}

int ConnectTo(const std::string& path) {
  sockaddr_un address;
  if (!Address(path, &address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Listen(const std::string& path, Listener* listener) {
  sockaddr_un address;
  if (!Address(path, &address)) {
    errno = ENAMETOOLONG;
    return TRAMELO_EENDPOINT;
  }
  // Something may take the path between the look at it and the link: then it is looked at again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int rv = Occupant(path);
    if (rv == TRAMELO_OK) rv = MakeAt(path, listener);
    if (rv != kTaken) return rv;
  }
  errno = EADDRINUSE;
  return TRAMELO_ECONNECT;
}

void Unlisten(Listener* listener) {
  if (listener->fd >= 0) close(listener->fd);
  struct stat st;
  if (!listener->path.empty() && lstat(listener->path.c_str(), &st) == 0 &&
      st.st_dev == listener->device && st.st_ino == listener->inode) {
    unlink(listener->path.c_str());
  }
  *listener = Listener{};
}

int AcceptOne(int listen_fd) { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

bool PeerIsOwnUser(int fd, pid_t* pid) {
  uid_t peer;
  return PeerUid(fd, &peer, pid) && peer == geteuid();
}

ssize_t SendSome(int fd, const char* data, size_t size) {
  // MSG_NOSIGNAL: a peer that went away is an error, not a signal that ends the process.
  return send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t ReceiveSome(int fd, char* data, size_t size) { return recv(fd, data, size, MSG_DONTWAIT); }

bool LimitReceiveWait(int fd, int us) { return us > 0 && SetReceiveTimeout(fd, us); }

ssize_t ReceiveWithin(int fd, char* data, size_t size) { return recv(fd, data, size, 0); }

void Hangup(int fd) { shutdown(fd, SHUT_RDWR); }

void CloseConnection(int fd) { close(fd); }

std::string SocketPath(const std::string& address) {
  constexpr char kScheme[] = "ipc://";
  if (address.compare(0, sizeof kScheme - 1, kScheme) != 0) return {};
  return address.substr(sizeof kScheme - 1);
}

std::string EndpointAddress(const char* setting) {
  if (setting == nullptr) setting = std::getenv("TRAMELO_ENDPOINT");
  std::string path;
  if (setting != nullptr && *setting != '\0') {
    path = setting;
    constexpr char kScheme[] = "ipc://";
    if (path.compare(0, sizeof kScheme - 1, kScheme) == 0) {
      path.erase(0, sizeof kScheme - 1);
    } else if (path.find("://") != std::string::npos) {
      return {};  // only local sockets: no other transport is reachable by other users only
    }
  } else {
    char current[PATH_MAX];
    if (getcwd(current, sizeof current) == nullptr) return {};
    path = std::string(current) + "/data/tramelo.sock";
  }
  if (path.empty()) return {};
  return "ipc://" + path;
}

}  // namespace tramelo
