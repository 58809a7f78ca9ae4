// The transport: messages over a connection to the host, each a 4-byte little-endian length and
// that many bytes, and the making of those connections. On POSIX systems a connection is a
// Unix-domain stream socket (stream_posix.cpp), on Windows a named pipe (stream_win32.cpp);
// every call of the system's transport lives in those files and the host loops beside them.
#ifndef TRAMELO_STREAM_H_
#define TRAMELO_STREAM_H_

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "bytes.h"

namespace tramelo {

// One end of a connection: a socket's descriptor, or a pipe's handle.
#if defined(_WIN32)
using Channel = void*;
constexpr Channel kNoChannel = nullptr;
#else
using Channel = int;
constexpr Channel kNoChannel = -1;
#endif

// ---- Time ----

// Milliseconds of a clock that only goes forward.
int64_t NowMs();
// The moment ms from now; -1 (no deadline) for a negative ms.
int64_t DeadlineAfter(int ms);

// ---- Framing ----

constexpr size_t kFrameHeader = 4;
// The length of the message that header (kFrameHeader bytes) announces.
size_t FrameLength(const char* header);
// The message with its length in front, as it goes over the connection.
std::string Framed(const std::string& message);
// Writes the header (kFrameHeader bytes) of a message of length bytes.
void PutFrameLength(char* header, size_t length);

// ---- Whole messages, waiting under a deadline ----

// kDropped: the peer closed the connection with what this side had sent still unread, so it
// never took it (only a receive on a socket tells this; otherwise kClosed).
enum class Transfer { kDone, kClosed, kTooLarge, kTimeout, kDropped };

// Sends one message. kTimeout when the peer took too little of it by deadline (a moment of
// NowMs; negative: no limit), kClosed when the connection broke.
Transfer SendFrame(Channel channel, const std::string& message, int64_t deadline);

// Receives one message of at most max bytes (kTooLarge for a longer one, of which nothing more
// is read). Waits until deadline (negative: no limit; a deadline already past still takes what
// has arrived).
Transfer ReceiveFrame(Channel channel, size_t max, int64_t deadline, std::string* message);

// Whether a connection that should be quiet still leads to its peer: nothing is waiting to be
// read on it (a peer that went away shows as the end of the stream).
bool StillOpen(Channel channel);

void CloseConnection(Channel channel);

// ---- Client side ----

// The transport's name of the endpoint at address (EndpointAddress): a socket's path, a pipe's
// name. Empty when address names none.
std::string SocketPath(const std::string& address);

// Connects to the endpoint (SocketPath) by deadline and checks, before anything is sent, that
// the process serving there runs as this process's own user. 0 and the connection in *channel,
// or TRAMELO_ECONNECT (nothing serves there), TRAMELO_ETIMEOUT (it does not take the connection
// in time), TRAMELO_EPEER (another user serves there), TRAMELO_EENDPOINT (the name is too long),
// TRAMELO_ENOMEM.
int Dial(const std::string& path, int64_t deadline, Channel* channel);

// A blocking connection to path without any check (for tests that play a peer); kNoChannel
// when none.
Channel ConnectTo(const std::string& path);

// ---- A client's calls: one send, and for a small reply one receive ----

// A frame as a client sends or receives it; the usual ones fit in place.
using FrameBytes = Bytes<1024>;

// A connection that Dial made, with what its calls reuse, set up once for the connection: on
// POSIX systems the bound of a blocking receive, on Windows the event its transfers wait on.
struct Link {
  Channel channel = kNoChannel;
  int wait_ms = 0;        // a receive blocks in the system at most this long
  void* event = nullptr;  // Windows
};
// false when the link cannot be made; channel is closed then.
bool OpenLink(Channel channel, int wait_ms, Link* link);
// Closes the connection and what came with it.
void CloseLink(Link* link);
// Sends size bytes of data (a whole frame): kDone, kTimeout or kClosed.
Transfer SendOn(const Link& link, const char* data, size_t size, int64_t deadline);
// One read of a call, of up to size bytes into out: kDone with *got more than 0, kClosed,
// kDropped, kTimeout. Waits until deadline (a deadline already past still takes what has come).
Transfer ReceiveSomeOn(const Link& link, char* out, size_t size, int64_t deadline, size_t* got);
// Receives one frame (its length and its message) into *frame, which is empty before. The first
// read takes whatever has come, up to what the frame holds in place; *surplus tells that bytes
// beyond the frame came with it (the connection is then of no further use). A deadline already
// past still takes what has come.
Transfer ReceiveOn(const Link& link, size_t max, int64_t deadline, FrameBytes* frame,
                   bool* surplus);

#if !defined(_WIN32)
// ---- Host side (sockets) ----

struct Listener {
  int fd = -1;
  std::string path;
  dev_t device = 0;  // the socket's identity, so that only our own socket is ever removed
  ino_t inode = 0;
};

// Listens at path, which only the process's own user can connect to. The socket is made in a
// private folder beside path, owner-only there, and linked into place: no moment exists in
// which another user could reach it or swap what a mode change applies to. What holds path
// already is left alone, except a socket of ours that nobody listens on: 0, or TRAMELO_EPEER (a
// socket of another user is there), TRAMELO_ECONNECT (a host of ours listens there),
// TRAMELO_EENDPOINT (something that is no socket is there, or no socket can be made there, or
// the private folder was replaced or opened to others before the socket was in it),
// TRAMELO_ENOMEM (no memory or descriptor for it). errno tells more on failure.
int Listen(const std::string& path, Listener* listener);
// Closes the listening socket and removes it from its path, if it is still ours that lies there.
void Unlisten(Listener* listener);

// One waiting connection; -1 with errno (EAGAIN: none is waiting). Only ReceiveWithin blocks
// on it.
int AcceptOne(int listen_fd);
// Whether the peer of a connection runs as this process's own user; *pid is the peer's process,
// or 0 where the system does not tell it.
bool PeerIsOwnUser(int fd, pid_t* pid);

// Non-blocking parts of a transfer: the bytes moved; 0 from ReceiveSome when the peer closed;
// -1 with errno (EAGAIN: try again when the connection is ready).
ssize_t SendSome(int fd, const char* data, size_t size);
ssize_t ReceiveSome(int fd, char* data, size_t size);
// Bounds the wait of ReceiveWithin on fd to us microseconds (more than 0); false when the
// socket takes no bound, and then ReceiveWithin must not be used on it.
bool LimitReceiveWait(int fd, int us);
// ReceiveSome that waits, within the bound, for bytes when none has come: -1 with EAGAIN when
// none came by then.
ssize_t ReceiveWithin(int fd, char* data, size_t size);
// Ends both directions at once, so that a peer or a thread blocked on the connection returns.
void Hangup(int fd);
#else
// ---- Host side (named pipes) ----

// The security identifier of the user that process pid runs as, as bytes; false when the
// process or its token cannot be read.
bool ProcessUser(unsigned long pid, std::string* sid);
// This process's own user's identifier (empty when it cannot be read).
const std::string& OwnUser();
// Whether the two identifiers are valid and name one user: what the host asks of each client's
// user and a client of the host's.
bool SameUser(const std::string& a, const std::string& b);

// A new instance of the pipe name for the host, overlapped, byte-mode, refusing remote clients,
// open to the own user alone (its DACL names that user only). The first one (first: true)
// fails when the name exists already. nullptr with GetLastError on failure.
void* MakePipeInstance(const std::string& name, bool first);
#endif

}  // namespace tramelo

#endif  // TRAMELO_STREAM_H_
