// Where the host listens and clients dial.
#ifndef TRAMELO_ENDPOINT_H_
#define TRAMELO_ENDPOINT_H_

#include <cstddef>
#include <string>

namespace tramelo {

// The address for setting (nullptr: TRAMELO_ENDPOINT, else the default of the current folder).
// POSIX: "ipc://<path>" for a path, or "ipc://" and a path; by default "data/tramelo.sock" under
// the current folder. Windows: a pipe name "\\.\pipe\NAME"; by default one derived from the
// full path of the current folder's "data", so that hosts of two folders never share a pipe.
// Empty when the setting names anything else. Defined by the transport (stream_*.cpp).
std::string EndpointAddress(const char* setting);

// Milliseconds one side waits for the other (TRAMELO_TIMEOUT_MS, default 5000): a client for
// the whole of a call, the host for a client to take its reply or to send the rest of a request.
int ReplyTimeoutMs();

// Milliseconds the host keeps a connection that brings no request (TRAMELO_IDLE_MS, default
// 30000). A client reuses an idle connection for a tenth of that only, so that it never sends
// on one the host is about to close.
int IdleTimeoutMs();

// Milliseconds a thread that serves connections waits for work before it ends
// (TRAMELO_SHARD_IDLE_MS, default 5000): a host that nobody calls keeps only the thread that
// takes connections.
int ShardIdleMs();

// Connections the host keeps of one client process at most (TRAMELO_PER_CLIENT, default 64), so
// that one that runs away leaves room for the others.
size_t PerClientLimit();

}  // namespace tramelo

#endif  // TRAMELO_ENDPOINT_H_
