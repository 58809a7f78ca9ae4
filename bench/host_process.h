// A `cfgtool host` child serving a generated file, and the remote-call library's client that
// calls it, for the benchmarks that go through the remote procedures.
#ifndef CFG_BENCH_HOST_PROCESS_H_
#define CFG_BENCH_HOST_PROCESS_H_

#include <sys/types.h>

#include <string>

#include "tramelo.h"
#include "workload.h"

namespace bench {

// The client entries of a libtramelo.so loaded at run time.
struct RemoteClient {
  using Get = void* (*)(const char*);
  using Call = int (*)(void*, const char*, const TrameloArg*, int, TrameloReply**);
  using FreeReply = void (*)(TrameloReply*);
  using Free = int (*)(void*);
  void* module = nullptr;
  Get get = nullptr;
  Call call = nullptr;
  FreeReply free_reply = nullptr;
  Free free = nullptr;

  bool Open(const std::string& file);
};

struct HostProcess {
  pid_t pid = -1;
  std::string folder;
  std::string endpoint;
};

// Starts `bin/cfgtool host` on w's text as the work configuration in a new temporary folder,
// logging through the library that drops every message (bin/droplog). false when it could not
// be started.
bool StartHost(const std::string& bin, const Workload& w, HostProcess* host);
// Stops the host (SIGTERM, then SIGKILL after 10 s) and removes its folder.
void StopHost(HostProcess* host);
// Waits until the host answers a call; nullptr when it does not within 10 s.
void* ConnectToHost(const RemoteClient& client, const HostProcess& host);

}  // namespace bench

#endif  // CFG_BENCH_HOST_PROCESS_H_
