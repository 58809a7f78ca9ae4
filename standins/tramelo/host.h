// The host loop: the system's own way of taking connections and their requests (epoll and
// sockets in server_posix.cpp, completion ports and named pipes in server_win32.cpp) behind one
// interface, so that the procedures, their registration and their calls are shared.
#ifndef TRAMELO_HOST_H_
#define TRAMELO_HOST_H_

#include <cstddef>
#include <memory>
#include <string>

#include "bytes.h"

namespace tramelo {

// A reply's frame as the host sends it: the usual ones fit in place, in the connection's own.
using ReplyFrame = Bytes<512>;

// Writes into *reply the reply's frame (its length in front) for the bytes of one whole
// request; run on the host's threads, several at once. May throw std::bad_alloc, which ends
// the request's connection.
using Answerer = void (*)(const char* request, size_t size, ReplyFrame* reply);

class HostLoop {
 public:
  virtual ~HostLoop() = default;
  // Listens at the endpoint (EndpointAddress(nullptr)) and serves until the loop is destroyed;
  // nothing is left listening when it fails. 0, or why not as tramelo_serving tells it, after
  // one line on stderr.
  virtual int Start(Answerer answer) = 0;
};

// The loop of this system.
std::unique_ptr<HostLoop> MakeHostLoop();

}  // namespace tramelo

#endif  // TRAMELO_HOST_H_
