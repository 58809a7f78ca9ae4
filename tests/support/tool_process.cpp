// The POSIX side (fork and exec, signals); tool_process_win32.cpp is the Windows one.
#include "support/tool_process.h"

#include <thread>

// A final line end starts no further line, and empty lines are kept: "a\n\nb\n" gives a, an empty
// line and b. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// done() is asked before the time is looked at, so it runs at least once even with a limit of
// zero.
bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// Everything the child needs, made before the fork: after it only async-signal-safe calls run.
struct Launch {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;

  Launch(const std::string& tool, const std::vector<std::string>& args, const EnvChanges& changes) {
    argv_text.push_back(tool);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      std::string name = text.substr(0, text.find('='));
      bool changed = false;
      // An entry named in changes is left out here and added back below only if it has a value, so
      // one list both replaces and removes variables.
      for (const auto& change : changes) changed = changed || change.first == name;
      if (!changed) env_text.push_back(text);
    }
    for (const auto& change : changes) {
      if (change.second) env_text.push_back(change.first + "=" + *change.second);
    }
    // Pointers are taken only after both text vectors have stopped growing: an insertion could
    // move the strings and leave them dangling.
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
  }
};

void ChildFail(const char* what) {
  // The reason is read first, as a failing write would change errno. The message lands in the
  // child's standard error, which is the test's pipe or file.
  const char* reason = strerror(errno);
  ssize_t ignored = write(2, what, strlen(what));
  ignored = write(2, ": ", 2);
  ignored = write(2, reason, strlen(reason));
  ignored = write(2, "\n", 1);
  (void)ignored;
  // _exit skips the exit handlers and the buffered output inherited from the test, which would
  // otherwise be run or printed twice.
  _exit(127);
}

// Forks and runs the tool with stdout and stderr on the given descriptors.
pid_t Spawn(const std::string& tool, const std::vector<std::string>& args,
            const ChildOptions& options, int out, int err) {
  Launch launch(tool, args, options.env);
  pid_t parent = getpid();
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid != 0) {
    if (null_in >= 0) close(null_in);
    return pid;
  }
  // The descriptors passed in and this one close on exec, while the copies dup2 makes at 0, 1 and
  // 2 do not carry that flag and reach the tool.
  if (null_in >= 0) dup2(null_in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (options.uid) {
    gid_t gid = static_cast<gid_t>(*options.uid);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.uid) != 0) {
      ChildFail("dropping to another user");
    }
  }
  // A host must not outlive a test that died, even one stuck in its shutdown; the setting is
  // cleared by a change of user, so it comes after that.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // When the test died before prctl ran, no signal will come; the changed parent gives that away.
  if (getppid() != parent) _exit(126);
  if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) ChildFail("chdir");
  execve(launch.argv[0], launch.argv.data(), launch.envp.data());
  ChildFail("execve");
  return -1;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Sends signal and waits up to rounds x 10 ms for pid to end; one stuck in its shutdown is
// killed, so that a test reports it instead of waiting forever. false when it had to be killed.
bool Terminate(pid_t pid, int rounds, int* status, int signal = SIGTERM) {
  kill(pid, signal);
  for (int i = 0; i < rounds; ++i) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

}  // namespace

const char* ToolPath() { return CFGTOOL_FILE; }

ToolRun RunTool(const std::vector<std::string>& args, const ChildOptions& options) {
  return RunToolAt(ToolPath(), args, options);
}

ToolRun RunToolAt(const std::string& tool, const std::vector<std::string>& args,
                  const ChildOptions& options) {
  ToolRun run;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  pid_t pid = Spawn(tool, args, options, out[1], err[1]);
  // The test must drop its own write ends: a pipe ends only when the last one is closed, and the
  // loop below runs until both have ended.
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char block[4096];
      ssize_t n = read(fds[i].fd, block, sizeof block);
      if (n > 0) {
        texts[i]->append(block, static_cast<size_t>(n));
        // The kill is sent once. Reading goes on to the end of both pipes, so the text can pass
        // the limit by what was still in them.
        if (texts[i]->size() > kMaxToolOutput && !run.cut) {
          run.cut = true;
          if (pid > 0) kill(pid, SIGKILL);
        }
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) run.exit_code = ExitCode(status);
  return run;
}

std::string DefaultEndpoint(const std::string& folder) { return folder + "/data/tramelo.sock"; }

bool EndpointExists(const std::string& endpoint) {
  struct stat st;
  return lstat(endpoint.c_str(), &st) == 0;
}

HostProcess::HostProcess(const std::string& folder, ChildOptions options, const std::string& tool)
    : folder_(folder) {
  bool endpoint_given = false;
  for (const auto& change : options.env) endpoint_given |= change.first == "TRAMELO_ENDPOINT";
  // Without this, a value set in the test's own environment would reach the host.
  if (!endpoint_given) options.env.emplace_back("TRAMELO_ENDPOINT", std::nullopt);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  // Errors go to a file, which unlike a pipe does not block the host when nobody reads it.
  err_ = tmpfile();
  if (err_ == nullptr) {
    close(out[0]);
    close(out[1]);
    return;
  }
  fcntl(fileno(err_), F_SETFD, FD_CLOEXEC);
  pid_ = Spawn(tool, {"host", folder}, options, out[1], fileno(err_));
  close(out[1]);
  out_ = out[0];
}

HostProcess::~HostProcess() {
  int status = 0;
  if (pid_ > 0) Terminate(pid_, 500, &status);
  if (out_ >= 0) close(out_);
  if (err_ != nullptr) fclose(err_);
}

// One wait and at most one block of 4096 bytes. The end of the pipe sets out_ to -1, which
// WaitReady and StopWith take as the end of output; a timeout changes nothing.
void HostProcess::ReadOutput(int timeout_ms) {
  if (out_ < 0) return;
  pollfd fd = {out_, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) <= 0) return;
  char block[4096];
  ssize_t n = read(out_, block, sizeof block);
  if (n > 0) {
    output_.append(block, static_cast<size_t>(n));
  } else if (n == 0) {
    close(out_);
    out_ = -1;
  }
}

bool HostProcess::WaitReady() {
  if (pid_ <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (output_.find("hosting") == std::string::npos || output_.find('\n') == std::string::npos) {
    if (out_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
    ReadOutput(100);
  }
  return true;
}

// Tells whether the host is still to be collected: one that ended by itself counts as running
// until StopWith reaps it.
bool HostProcess::running() const { return pid_ > 0; }

int HostProcess::Stop() { return StopWith(SIGTERM); }

int HostProcess::Kill() { return StopWith(SIGKILL); }

int HostProcess::StopWith(int signal) {
  if (pid_ <= 0) return -1;
  int status = 0;
  bool ended = Terminate(pid_, 1000, &status, signal);
  // The process is reaped and its number may be given to another, so the destructor must not
  // signal it again.
  pid_ = -1;
  // Takes what the host wrote last: up to 10 blocks, 40960 bytes, or to the end of the pipe.
  for (int i = 0; i < 10 && out_ >= 0; ++i) ReadOutput(1000);
  return ended ? ExitCode(status) : kStuck;
}

void HostProcess::CloseOutput() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

bool HostProcess::LimitFileSize(rlim_t bytes) {
  rlimit limit;
  if (pid_ <= 0 || prlimit(pid_, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
  // Only the soft limit moves; the hard one stays, so a later call can raise it again.
  limit.rlim_cur = bytes;
  return prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

bool HostProcess::LimitAddressSpace(size_t room) {
  if (pid_ <= 0) return false;
  const std::string path = "/proc/" + std::to_string(pid_) + "/statm";
  FILE* statm = fopen(path.c_str(), "r");
  if (statm == nullptr) return false;
  unsigned long pages = 0;
  bool read = fscanf(statm, "%lu", &pages) == 1;
  fclose(statm);
  rlimit limit;
  if (!read || prlimit(pid_, RLIMIT_AS, nullptr, &limit) != 0) return false;
  // The first number in statm is the mapped size in pages: 5000 pages of 4096 bytes and a room of
  // 1048576 give 20480000 + 1048576 = 21528576.
  limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
  return prlimit(pid_, RLIMIT_AS, &limit, nullptr) == 0;
}

std::string HostProcess::Output() {
  // Adds at most one block without waiting, so long output takes several calls.
  ReadOutput(0);
  return output_;
}

std::string HostProcess::Errors() {
  if (err_ == nullptr) return {};
  fflush(err_);
  std::string text;
  char block[4096];
  ssize_t n;
  off_t at = 0;
  // The file position is shared with the host's standard error, so pread reads at an offset of its
  // own: moving the position would make the host write in the wrong place.
  while ((n = pread(fileno(err_), block, sizeof block, at)) > 0) {
    text.append(block, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

#endif  // !defined(_WIN32)
