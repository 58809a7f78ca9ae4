#include "host_process.h"

#include <dlfcn.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

bool RemoteClient::Open(const std::string& file) {
  module = dlopen(file.c_str(), RTLD_NOW);
  if (module == nullptr) return false;
  get = reinterpret_cast<Get>(dlsym(module, "get_tramelo"));
  call = reinterpret_cast<Call>(dlsym(module, "tramelo_call"));
  free_reply = reinterpret_cast<FreeReply>(dlsym(module, "tramelo_free_reply"));
  free = reinterpret_cast<Free>(dlsym(module, "free_tramelo"));
  return get && call && free_reply && free;
}

bool StartHost(const std::string& bin, const Workload& w, HostProcess* host) {
  char pattern[] = "/tmp/cfg_bench_remote.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  host->folder = pattern;
  std::string data = host->folder + "/data";
  if (mkdir(data.c_str(), 0700) != 0) return false;
  if (!WriteWholeFile(data + "/work.cfg", w.text)) return false;
  host->endpoint = data + "/tramelo.sock";
  std::string tool = bin + "/cfgtool";
  std::string drop = bin + "/droplog";
  // Nothing buffered is written twice, by the child too.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The host logs through the library that drops every message, as the benchmark does.
    setenv("LD_LIBRARY_PATH", drop.c_str(), 1);
    unsetenv("TRAMELO_ENDPOINT");
    std::string log = host->folder + "/host.out";
    if (freopen(log.c_str(), "w", stdout) == nullptr) _exit(126);
    execl(tool.c_str(), tool.c_str(), "host", host->folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  host->pid = pid;
  return true;
}

void StopHost(HostProcess* host) {
  if (host->pid > 0) {
    kill(host->pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(host->pid, &status, WNOHANG) == host->pid) {
        host->pid = -1;
        break;
      }
      usleep(50 * 1000);
    }
    if (host->pid > 0) {
      kill(host->pid, SIGKILL);
      waitpid(host->pid, nullptr, 0);
      host->pid = -1;
    }
  }
  if (!host->folder.empty()) {
    nftw(
        host->folder.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
}

void* ConnectToHost(const RemoteClient& client, const HostProcess& host) {
  for (int i = 0; i < 200; ++i) {
    void* connection = client.get(host.endpoint.c_str());
    if (connection != nullptr) {
      TrameloReply* reply = nullptr;
      if (client.call(connection, "get_log_paths", nullptr, 0, &reply) == TRAMELO_OK) {
        client.free_reply(reply);
        return connection;
      }
      client.free(connection);
    }
    usleep(50 * 1000);
  }
  return nullptr;
}

}  // namespace bench
