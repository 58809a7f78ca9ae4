// The Windows side of running cfgtool: CreateProcess with both outputs on pipes, each read by a
// thread of its own, bounded waits, and a host stopped with Ctrl-Break as from its console.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "endpoint.h"
#include "support/test_support.h"
#include "support/tool_process.h"

namespace {

// A run of the tool that takes longer is stuck: it is ended and reported.
constexpr DWORD kRunLimitMs = 60000;
constexpr DWORD kStopWaitMs = 10000;

// One argument as the C runtime of the child splits its command line again.
std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = 2 * backslashes + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

// The environment block of this process with the changes applied: NAME=VALUE entries, each
// ended by a zero byte, and one more at the end.
std::string EnvironmentBlock(const EnvChanges& changes) {
  std::string block;
  char* strings = GetEnvironmentStringsA();
  for (const char* entry = strings; entry != nullptr && *entry != '\0';
       entry += strlen(entry) + 1) {
    std::string text = entry;
    // Entries of the drives' current folders begin with '='.
    std::string name = text.substr(0, text.find('=', 1));
    bool changed = false;
    for (const auto& change : changes) {
      changed = changed || CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, change.first.c_str(),
                                          -1, name.c_str(), -1) == CSTR_EQUAL;
    }
    if (!changed) block.append(text).push_back('\0');
  }
  if (strings != nullptr) FreeEnvironmentStringsA(strings);
  for (const auto& change : changes) {
    if (change.second) block.append(change.first + "=" + *change.second).push_back('\0');
  }
  block.push_back('\0');
  return block;
}

// What a child wrote on one of its outputs, read by a thread of its own until the pipe ends,
// so that a child that fills one pipe while the other is waited on never stalls.
class PipeReader {
 public:
  // Takes the read end; cut_at: beyond so many bytes the child is ended (on_cut).
  PipeReader(HANDLE read_end, size_t cut_at, std::function<void()> on_cut)
      : read_end_(read_end), cut_at_(cut_at), on_cut_(std::move(on_cut)) {
    thread_ = std::thread([this] { Read(); });
  }
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
    CloseHandle(read_end_);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits until text holds what done asks, or the pipe ended, for at most ms.
  bool WaitFor(const std::function<bool(const std::string&)>& done, DWORD ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done(text_) || ended_; });
    return done(text_);
  }
  // Waits for the end of the pipe (for at most ms) and gives what came, with the console's line
  // ends as the program wrote them ("\r\n" back to "\n").
  std::string Text(DWORD ms = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ms > 0) changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_; });
    std::string text;
    text.reserve(text_.size());
    for (size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') continue;
      text += text_[i];
    }
    return text;
  }
  bool cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_;
  }

 private:
  void Read() {
    char block[4096];
    DWORD n = 0;
    while (ReadFile(read_end_, block, sizeof block, &n, nullptr) && n > 0) {
      bool cut_now = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(block, n);
        if (text_.size() > cut_at_ && !cut_) cut_now = cut_ = true;
      }
      changed_.notify_all();
      if (cut_now && on_cut_) on_cut_();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  HANDLE read_end_;
  size_t cut_at_;
  std::function<void()> on_cut_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  bool cut_ = false;
  std::thread thread_;
};

// Only one child is made at a time: the pipe ends it is to inherit are inheritable only
// meanwhile, so that no other child keeps them open.
std::mutex g_spawn;

struct Spawned {
  PROCESS_INFORMATION process = {};
  HANDLE out = nullptr;  // the read ends
  HANDLE err = nullptr;
  bool ok() const { return process.hProcess != nullptr; }
};

// Every child belongs to a job that ends with this process, so that no host outlives a test
// that died.
HANDLE ChildrenJob() {
  static HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return made;
  }();
  return job;
}

Spawned Spawn(const std::string& tool, const std::vector<std::string>& args,
              const ChildOptions& options, DWORD flags, std::string* command_line = nullptr) {
  Spawned spawned;
  std::string command = Quoted(tool);
  for (const std::string& arg : args) command += " " + Quoted(arg);
  if (command_line != nullptr) *command_line = command;
  std::string environment = EnvironmentBlock(options.env);
  std::lock_guard<std::mutex> lock(g_spawn);
  HANDLE out_write = nullptr;
  HANDLE err_write = nullptr;
  if (!CreatePipe(&spawned.out, &out_write, nullptr, 0)) return spawned;
  if (!CreatePipe(&spawned.err, &err_write, nullptr, 0)) {
    CloseHandle(spawned.out);
    CloseHandle(out_write);
    spawned.out = nullptr;
    return spawned;
  }
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE null_in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                               OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(out_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(err_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  const char* folder = options.folder.empty() ? nullptr : options.folder.c_str();
  // Wine now and then fails a start with ERROR_INTERNAL_ERROR while it is busy starting others
  // (many tools at once, a prefix being made): tried again a few times before it counts.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) Sleep(100 * static_cast<DWORD>(attempt));
    started = CreateProcessA(tool.c_str(), command.data(), nullptr, nullptr, TRUE,
                             flags | CREATE_SUSPENDED | CREATE_NO_WINDOW, environment.data(),
                             folder, &startup, &spawned.process) != 0;
    if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  if (!started) {
    spawned.process = {};
  } else {
    if (HANDLE job = ChildrenJob()) AssignProcessToJobObject(job, spawned.process.hProcess);
    ResumeThread(spawned.process.hThread);
    CloseHandle(spawned.process.hThread);
    spawned.process.hThread = nullptr;
  }
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  return spawned;
}

// The process's exit code after waiting up to ms; -1 when it did not end in time.
int WaitExit(HANDLE process, DWORD ms) {
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Text in single quotes for the shell.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Wine without a display has no console, so no console event reaches the host. What a user
// does there is press Ctrl-C in the terminal, which Wine gives the program as CTRL_C_EVENT: the
// Unix SIGINT, sent to the process that Wine shows with the host's command line (it holds the
// test's own folder, which no other process names). Wine runs a Unix program that
// CreateProcess is given.
void InterruptUnderWine(const std::string& command_line) {
  const std::string script =
      "c=" + ShellQuoted(command_line) + "; n=" + std::to_string(command_line.size()) +
      "; for f in /proc/[0-9]*/cmdline; do "
      "if [ \"$(head -c \"$n\" \"$f\" 2>/dev/null | tr '\\0' ' ')\" = \"$c\" ]; then "
      "p=${f#/proc/}; kill -INT \"${p%/cmdline}\"; fi; done";
  std::string command = Quoted("/bin/sh") + " -c " + Quoted(script);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA("Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    return;
  }
  WaitForSingleObject(process.hProcess, 5000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace

const char* ToolPath() {
  static const std::string path = ExecutableFolder() + "\\cfgtool.exe";
  return path.c_str();
}

ToolRun RunTool(const std::vector<std::string>& args, const ChildOptions& options) {
  return RunToolAt(ToolPath(), args, options);
}

ToolRun RunToolAt(const std::string& tool, const std::vector<std::string>& args,
                  const ChildOptions& options) {
  ToolRun run;
  Spawned child = Spawn(tool, args, options, 0);
  if (!child.ok()) {
    // Said in the output a failing test prints.
    run.err = "cannot start " + tool + ": system error " + std::to_string(GetLastError());
    if (child.out != nullptr) CloseHandle(child.out);
    if (child.err != nullptr) CloseHandle(child.err);
    return run;
  }
  HANDLE process = child.process.hProcess;
  auto end_it = [process] { TerminateProcess(process, static_cast<UINT>(-1)); };
  bool cut = false;
  {
    PipeReader out(child.out, kMaxToolOutput, end_it);
    PipeReader err(child.err, kMaxToolOutput, end_it);
    run.exit_code = WaitExit(process, kRunLimitMs);
    if (run.exit_code == -1) {
      end_it();
      WaitForSingleObject(process, INFINITE);
    }
    run.out = out.Text(INFINITE);
    run.err = err.Text(INFINITE);
    cut = out.cut() || err.cut();
  }
  if (cut) {
    run.cut = true;
    run.exit_code = -1;
  }
  CloseHandle(process);
  return run;
}

std::string DefaultEndpoint(const std::string& folder) {
  // The library names the pipe after the current folder, as the host's is FOLDER.
  char previous[MAX_PATH];
  DWORD length = GetCurrentDirectoryA(sizeof previous, previous);
  if (length == 0 || length >= sizeof previous || !SetCurrentDirectoryA(folder.c_str())) return {};
  std::string endpoint = tramelo::EndpointAddress("");
  SetCurrentDirectoryA(previous);
  return endpoint;
}

bool EndpointExists(const std::string& endpoint) {
  if (WaitNamedPipeA(endpoint.c_str(), 1)) return true;
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

struct HostProcess::Child {
  PROCESS_INFORMATION process = {};
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;
  std::string command_line;
};

HostProcess::HostProcess(const std::string& folder, ChildOptions options, const std::string& tool)
    : folder_(folder), child_(std::make_unique<Child>()) {
  bool endpoint_given = false;
  for (const auto& change : options.env) endpoint_given |= change.first == "TRAMELO_ENDPOINT";
  if (!endpoint_given) options.env.emplace_back("TRAMELO_ENDPOINT", std::nullopt);
  // A group of its own, which Ctrl-Break is sent to. Not under Wine: a new group ignores Ctrl-C,
  // the one event that reaches a host there.
  Spawned spawned = Spawn(tool, {"host", folder}, options,
                          UnderWine() ? 0 : CREATE_NEW_PROCESS_GROUP, &child_->command_line);
  if (!spawned.ok()) {
    if (spawned.out != nullptr) CloseHandle(spawned.out);
    if (spawned.err != nullptr) CloseHandle(spawned.err);
    return;
  }
  child_->process = spawned.process;
  child_->out = std::make_unique<PipeReader>(spawned.out, kMaxToolOutput, nullptr);
  child_->err = std::make_unique<PipeReader>(spawned.err, kMaxToolOutput, nullptr);
}

HostProcess::~HostProcess() {
  if (running()) Stop();
}

bool HostProcess::running() const { return child_->process.hProcess != nullptr; }

bool HostProcess::WaitReady() {
  if (!running()) return false;
  return child_->out->WaitFor(
      [](const std::string& text) {
        return text.find("hosting") != std::string::npos && text.find('\n') != std::string::npos;
      },
      10000);
}

int HostProcess::Stop() {
  if (!running()) return -1;
  HANDLE process = child_->process.hProcess;
  bool wine = WaitForSingleObject(process, 0) != WAIT_OBJECT_0 &&
              !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child_->process.dwProcessId) &&
              UnderWine();
  int code = -1;
  if (wine) {
    // A Ctrl-C that Wine takes while the host is busy may be lost, as a key press may: it is
    // pressed again each second until the host ends or the wait is over.
    for (DWORD waited = 0; code == -1 && waited < kStopWaitMs; waited += 1000) {
      InterruptUnderWine(child_->command_line);
      code = WaitExit(process, 1000);
    }
  } else {
    code = WaitExit(process, kStopWaitMs);
  }
  if (code == -1) {
    TerminateProcess(process, static_cast<UINT>(-1));
    WaitForSingleObject(process, INFINITE);
    code = kStuck;
  }
  // What it wrote last, up to the pipes' end.
  child_->out->Text(10000);
  child_->err->Text(10000);
  CloseHandle(process);
  child_->process.hProcess = nullptr;
  return code;
}

int HostProcess::Kill() {
  if (!running()) return -1;
  HANDLE process = child_->process.hProcess;
  TerminateProcess(process, static_cast<UINT>(-1));
  WaitForSingleObject(process, kStopWaitMs);
  child_->out->Text(10000);
  child_->err->Text(10000);
  CloseHandle(process);
  child_->process.hProcess = nullptr;
  return -1;
}

std::string HostProcess::Output() { return child_->out != nullptr ? child_->out->Text() : ""; }

std::string HostProcess::Errors() { return child_->err != nullptr ? child_->err->Text() : ""; }
