// host: serves the standing configurations of a folder to other processes through the
// remote-call library until it is stopped, writing changed settings back as it goes.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cfg.h"
#include "cfgtool/core.h"
#include "cfgtool/remote_library.h"
#include "platform/file_io.h"
#include "varnak.h"

namespace cfgtool {
namespace {

// Why the host does not listen at endpoint, from serving (what tramelo_serving gave); the exit
// code goes to *code.
std::string WhyNotServing(int serving, const std::string& endpoint, const ClientEntries& client,
                          int* code) {
  *code = kExitCannotHost;
  if (serving == TRAMELO_ENOMEM) return "no memory or thread to serve " + endpoint;
  // Whoever holds the endpoint may answer a client: another host of this user, or another
  // user's, whom the client refuses.
  if (client.usable() && serving != TRAMELO_EENDPOINT) {
    void* connection = nullptr;
    int opened = client.Connect(nullptr, &connection);
    if (opened == TRAMELO_OK) {
      client.free(connection);
      return "a host already serves " + endpoint;
    }
    if (opened == TRAMELO_EPEER) serving = TRAMELO_EPEER;
  }
  if (serving == TRAMELO_EPEER) {
    *code = kExitOtherUser;
#if defined(_WIN32)
    return "another user's pipe holds " + endpoint;
#else
    return "another user's socket holds " + endpoint;
#endif
  }
#if defined(_WIN32)
  if (serving == TRAMELO_EENDPOINT) return endpoint + " is not a pipe name (\\\\.\\pipe\\NAME)";
  return "cannot serve the pipe " + endpoint;
#else
  struct stat st;
  if (endpoint.find("://") == std::string::npos && lstat(endpoint.c_str(), &st) == 0 &&
      !S_ISSOCK(st.st_mode)) {
    return endpoint + " is not a socket";
  }
  if (serving == TRAMELO_EENDPOINT) return endpoint + " is not a local socket path";
  return "cannot listen at " + endpoint;
#endif
}

// The files of the two standing configurations: sys.cfg in the data folder, and the work
// configuration that config/path names at start-up (only cfg_load moves it, which no peer can).
std::vector<std::string> StandingFiles() {
  char current[kPathSize] = {};
  sys_GetCurrentPath(current);
  const std::string data = std::string(current) + kPathSeparator + "data" + kPathSeparator;
  char work[kPathSize] = {};
  if (get_sys_cfgs("config", "path", work) != CFG_OK) {
    return {data + "sys.cfg", data + "work.cfg"};
  }
  return {data + "sys.cfg", work};
}

// Writes the changed settings back, and says so on stderr when that starts to fail (the
// library keeps them changed, and the next write-back tries again) and on stdout when it works
// again.
class WriteBack {
 public:
  explicit WriteBack(std::vector<std::string> files) : files_(std::move(files)) {}

  // True when nothing changed is left unwritten. The last one, at the stop, reports nothing:
  // its caller does.
  bool Run(bool last = false) {
    bool written = save_cfg_file() == CFG_OK;
    if (last) return written;
    if (!written && !failing_) {
      Fail("host: cannot write back the settings: " + Why() +
           "; they are kept and tried again every second");
    } else if (written && failing_) {
      printf("cfgtool: settings written back\n");
      fflush(stdout);
    }
    failing_ = !written;
    return written;
  }

  // The files that cannot be written, with the reasons the tool can find. The library tells
  // only that a write-back failed (and its log which file and why), so the tool tries each.
  std::string Why() const {
    std::string told;
    for (const std::string& file : files_) {
      std::string why = WhyNotWritable(file);
      if (!why.empty()) told += (told.empty() ? "" : "; ") + file + why;
    }
    if (!told.empty()) return told;
    return files_[0] + " or " + files_[1] + " (the library's log says which and why)";
  }

 private:
  std::vector<std::string> files_;
  bool failing_ = false;
};

#if defined(_WIN32)
// Ctrl-C, Ctrl-Break, the console's closing or the session's end: the host stops as on SIGINT,
// SIGTERM and SIGHUP elsewhere. The handler runs on a thread of its own; the main thread writes
// back.
HANDLE g_stop_event = nullptr;

BOOL WINAPI StopHost(DWORD) {
  SetEvent(g_stop_event);
  // The system waits for the handler of a console that closes: the main thread writes back
  // meanwhile.
  Sleep(INFINITE);
  return TRUE;
}
#endif

int RunHost(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  if (args.size() > 1) return Usage("host: expected at most a FOLDER (see cfgtool host --help)");
  if (args.size() == 1 && chdir(args[0].c_str()) != 0)
    return Fail(args[0] + ": cannot enter: " + strerror(errno));
#if defined(_WIN32)
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_event == nullptr || !SetConsoleCtrlHandler(StopHost, TRUE)) {
    return Fail("host: cannot wait for Ctrl-C");
  }
#else
  // Every thread, also those of the remote-call library, leaves the stop signals to the wait
  // below. Output whose reader went away and a file past the size limit are failed writes the
  // host lives through, not its end.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
#endif
  int started = cfg_init();
  if (started != CFG_OK) {
    return Fail("host: the configuration library did not start (" + std::to_string(started) + ")");
  }
  const std::string endpoint = EndpointName(nullptr);
  int code = kExitOk;
  std::string why;
  {
    // Given back before cfg_deinit, whose unloading of the library stops its threads.
    Library library;
    using Serving = int (*)();
    if (!library.loaded() || library.Find<void*>("proxy_regist_fun") == nullptr) {
      code = kExitNoLibrary;
      why = "the remote-call library is missing: nothing can be served";
    } else if (Serving serving = library.Find<Serving>("tramelo_serving")) {
      // Without the entry (an older library) whether it listens cannot be told.
      int state = serving();
      if (state != TRAMELO_OK) why = WhyNotServing(state, endpoint, ClientEntries(library), &code);
    }
  }
  if (!why.empty()) {
    cfg_deinit();
    return Fail(code, "host: " + why);
  }
  WriteBack write_back(StandingFiles());
  char current[kPathSize] = {};
  sys_GetCurrentPath(current);
  // A kill or a power cut loses at most the last second of changes: the write-back each second
  // does nothing while nothing changed.
#if defined(_WIN32)
  printf("cfgtool: hosting %s\\data at %s (stop with Ctrl-C)\n", current, endpoint.c_str());
  fflush(stdout);
  while (WaitForSingleObject(g_stop_event, 1000) == WAIT_TIMEOUT) write_back.Run();
#else
  printf("cfgtool: hosting %s/data at %s (stop with Ctrl-C)\n", current, endpoint.c_str());
  fflush(stdout);
  const timespec second = {1, 0};
  while (sigtimedwait(&stop, nullptr, &second) < 0) write_back.Run();
#endif
  printf("cfgtool: stopping\n");
  fflush(stdout);
  // Written here, where the result is seen; cfg_deinit then writes only what came in since.
  bool written = write_back.Run(true);
  cfg_deinit();
  int status = kExitOk;
  if (written) {
    printf("cfgtool: stopped, settings written back\n");
  } else {
    status = Fail("host: stopped, the settings could not be written back (" + write_back.Why() +
                  "): the changes since the last write-back are lost");
  }
#if defined(_WIN32)
  // The remote-call library's threads serve until the process ends. An ordinary exit ends them
  // wherever they are and then runs every library's clean-up, which can wait for a lock one of
  // them held (seen under Wine): all there was to write is done, so the process ends at once.
  fflush(stdout);
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
  return status;
}

// How the help names the endpoint and the stop on this system.
#if defined(_WIN32)
#define CFGTOOL_HOST_DEFAULT "a pipe named after the full path of FOLDER\\data"
#define CFGTOOL_TAKEN "another process holds the pipe"
#define CFGTOOL_OTHER_USER "another user's pipe"
#define CFGTOOL_STOP "Ctrl-C or Ctrl-Break"
#else
#define CFGTOOL_HOST_DEFAULT "data/tramelo.sock under FOLDER"
#define CFGTOOL_TAKEN "something that is no socket is there"
#define CFGTOOL_OTHER_USER "another user's socket"
#define CFGTOOL_STOP "SIGINT, SIGTERM or SIGHUP"
#endif

}  // namespace

Command HostCommand() {
  return {"host",
          "host [FOLDER]",
          "Serves the configurations of FOLDER/data (default: the current folder) to other "
          "processes until " CFGTOOL_STOP
          ". Changed settings are written back within about a second and at the stop; a "
          "write-back that fails is reported on stderr and tried again, and a stop that cannot "
          "write back exits with 1. The endpoint is TRAMELO_ENDPOINT, by "
          "default " CFGTOOL_HOST_DEFAULT
          ". Prints \"hosting\" once it listens. When it cannot, it says why and exits with 10 "
          "(a host already serves there, " CFGTOOL_TAKEN ", the setting is " CFGTOOL_NOT_ENDPOINT
          "), 5 (" CFGTOOL_OTHER_USER " holds it) or 9 (the remote-call library is missing).",
          {},
          RunHost};
}

}  // namespace cfgtool
