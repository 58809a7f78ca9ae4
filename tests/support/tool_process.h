// Runs cfgtool as a child process: once to its end with its output captured, or as a host that
// serves a folder until it is stopped.
#ifndef CFG_TESTS_SUPPORT_TOOL_PROCESS_H_
#define CFG_TESTS_SUPPORT_TOOL_PROCESS_H_

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Environment changes for a child: a name with a value sets it, a name without one removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

#if defined(_WIN32)
// No user changes on Windows: the field is there for the shared tests' initialisers only.
using ToolUser = unsigned;
#else
using ToolUser = uid_t;
#endif

struct ChildOptions {
  std::string folder;  // the child's current folder; empty: the test's own
  EnvChanges env;
  // When set, the child drops to this user and its group before it runs the tool.
  std::optional<ToolUser> uid;
};

struct ToolRun {
  int exit_code = -1;  // -1 when the tool did not exit normally
  std::string out;
  std::string err;
  // The tool wrote more than kMaxToolOutput bytes and was killed.
  bool cut = false;
};

// What RunTool takes from one run before it kills the tool: a tool that prints without end
// fails its test instead of holding it.
constexpr size_t kMaxToolOutput = 64 * 1024 * 1024;

const char* ToolPath();

// Runs cfgtool with args to its end.
ToolRun RunTool(const std::vector<std::string>& args, const ChildOptions& options = {});
// The same with the program at tool (a copy of cfgtool elsewhere).
ToolRun RunToolAt(const std::string& tool, const std::vector<std::string>& args,
                  const ChildOptions& options = {});

// Polls every 10 ms until done() holds, for at most limit; for what another process changes.
bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& done);
inline bool Eventually(const std::function<bool()>& done) {
  return Eventually(std::chrono::seconds(5), done);
}

// The lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// The endpoint a host of folder listens at by default: FOLDER/data/tramelo.sock, or on Windows
// the pipe named after the full path of FOLDER\data.
std::string DefaultEndpoint(const std::string& folder);
// Whether anything listens at endpoint (a socket file, a pipe's name).
bool EndpointExists(const std::string& endpoint);

// `cfgtool host FOLDER` (tool: the program to run). The host takes TRAMELO_ENDPOINT from
// options.env; it is removed from the environment otherwise, so the host listens at
// DefaultEndpoint(FOLDER).
class HostProcess {
 public:
  HostProcess(const std::string& folder, ChildOptions options = {},
              const std::string& tool = ToolPath());
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Waits for the host to report that it serves (all procedures registered). False when it
  // ended or stayed silent instead.
  bool WaitReady();
  // Stops the host as a user would (SIGTERM; on Windows Ctrl-Break), then waits for the end: the
  // exit code, -1 for any other end, or kStuck when the host had not ended after 10 s (it is
  // killed then).
  static constexpr int kStuck = -2;
  int Stop();
  // Ends the host at once, as a kill or a power cut does, with no chance to write back; -1.
  int Kill();
#if !defined(_WIN32)
  // The same with another signal; SIGKILL gives -1.
  int StopWith(int signal);
  // Closes the read end of the host's standard output, as a reader that went away does.
  void CloseOutput();
  // Sets the host's soft limit on the size of a file it writes (RLIMIT_FSIZE; RLIM_INFINITY
  // lifts it). False when it cannot be set.
  bool LimitFileSize(rlim_t bytes);
  // Limits the host's address space (RLIMIT_AS) to what it maps now and room bytes more. False
  // when it cannot be read or set.
  bool LimitAddressSpace(size_t room);
#endif
  bool running() const;
  const std::string& folder() const { return folder_; }
  std::string DefaultSocket() const { return DefaultEndpoint(folder_); }
  // What the host wrote so far.
  std::string Output();
  std::string Errors();

 private:
  std::string folder_;
#if defined(_WIN32)
  struct Child;
  std::unique_ptr<Child> child_;
#else
  void ReadOutput(int timeout_ms);
  pid_t pid_ = -1;
  int out_ = -1;  // the read end of the host's standard output
  FILE* err_ = nullptr;
  std::string output_;
#endif
};

#endif  // CFG_TESTS_SUPPORT_TOOL_PROCESS_H_
