// The libraries cfg.dll loads at run time are looked for beside cfg.dll itself, wherever the
// program that loads it lies, and never in the current folder.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// What the probe saw in the process that loaded cfg.dll.
struct Seen {
  std::string log;     // the log library's path, empty when none was loaded
  std::string remote;  // the remote-call library's path, empty when none was loaded
  int entries = -1;    // what the log library recorded; -1 without the recording one
};

// Runs the probe, which lies alone in a folder of its own, with folder as its current folder:
// it loads cfg.dll from library with LOAD_WITH_ALTERED_SEARCH_PATH and calls cfg_init.
bool RunProbe(const fs::path& library, const fs::path& folder, const fs::path& report, Seen* seen) {
  const fs::path probe =
      fs::path(ExecutableFolder()).parent_path() / "probe" / "companion_probe.exe";
  std::string command =
      "\"" + probe.string() + "\" \"" + library.string() + "\" \"" + report.string() + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(probe.string().c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.string().c_str(), &startup, &process)) {
    ADD_FAILURE() << "cannot start " << probe.string() << ": " << GetLastError();
    return false;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (code != 0) {
    ADD_FAILURE() << "the probe ended with " << code;
    return false;
  }
  std::ifstream in(report);
  std::string name;
  std::getline(in, name);
  std::getline(in, seen->log);
  std::getline(in, name);
  std::getline(in, seen->remote);
  in >> seen->entries;
  return static_cast<bool>(in);
}

bool SameFile(const std::string& seen, const fs::path& expected) {
  std::error_code error;
  return !seen.empty() && fs::equivalent(seen, expected, error);
}

}  // namespace

// cfg.dll, copied with varnak.dll into a folder of its own, is loaded by a program elsewhere
// whose current folder holds a log and a remote-call library of its own. Beside cfg.dll lie
// either both libraries (they are loaded, and the log library hears cfg_init) or none (the
// planted ones are not loaded: nothing is).
TEST(CompanionLibraries, FoundBesideTheDllNeverInTheCurrentFolder) {
  const fs::path tests = ExecutableFolder();  // cfg.dll, varnak.dll, the recording wendle.dll
  const fs::path bin = tests.parent_path();   // the stand-in wendle.dll
  const fs::path remote = bin / "testremote" / "tramelo.dll";
  for (bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "libraries beside cfg.dll" : "libraries only in the current folder");
    TempDir dir;
    const fs::path library = fs::path(dir.path()) / "library";
    const fs::path current = fs::path(dir.path()) / "current";
    fs::create_directories(library);
    fs::create_directories(current);
    fs::copy_file(tests / "cfg.dll", library / "cfg.dll");
    fs::copy_file(tests / "varnak.dll", library / "varnak.dll");
    // Planted: the recording log library where nothing lies beside cfg.dll, so that loading it
    // would show; otherwise the stand-in, which records nothing.
    fs::copy_file(beside ? bin / "wendle.dll" : tests / "wendle.dll", current / "wendle.dll");
    fs::copy_file(remote, current / "tramelo.dll");
    if (beside) {
      fs::copy_file(tests / "wendle.dll", library / "wendle.dll");
      fs::copy_file(remote, library / "tramelo.dll");
    }

    Seen seen;
    ASSERT_TRUE(RunProbe(library / "cfg.dll", current, fs::path(dir.path()) / "report", &seen));
    if (beside) {
      EXPECT_TRUE(SameFile(seen.log, library / "wendle.dll")) << seen.log;
      EXPECT_TRUE(SameFile(seen.remote, library / "tramelo.dll")) << seen.remote;
      EXPECT_GT(seen.entries, 0);
    } else {
      EXPECT_EQ(seen.log, "");
      EXPECT_EQ(seen.remote, "");
      EXPECT_EQ(seen.entries, -1);
    }
  }
}
#endif
