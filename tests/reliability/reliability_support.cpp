/*
 * Gives tests a size from the environment, a forked child, a lowered memory limit and a search for
 * leftover files. The functions share no state, and a limit lowered inside the child ends with it.
 */
#include "reliability/reliability_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

int EnvCount(const char* name, int fallback) {
  const char* text = getenv(name);
  if (text == nullptr || text[0] == '\0') return fallback;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  // Text after the digits, as in "12x", gives the fallback rather than 12.
  if (*end != '\0' || value <= 0 || value > 100000000) return fallback;
  return static_cast<int>(value);
}

bool LimitAddressSpace(size_t room, rlimit* saved) {
  if (getrlimit(RLIMIT_AS, saved) != 0) return false;
  long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  bool read = fscanf(statm, "%ld", &pages) == 1;
  fclose(statm);
  if (!read) return false;
  rlimit low = *saved;
  // Only the soft limit drops, so the caller can raise it again from the saved values.
  low.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
  return setrlimit(RLIMIT_AS, &low) == 0;
}

bool RunInChild(const std::function<void()>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::cout.flush();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (pid == 0) {
    body();
    bool failed = ::testing::Test::HasFailure();
    std::cout.flush();
    fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent.
    _exit(failed ? 1 : 0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
    return false;
  }
  if (WIFSIGNALED(status)) ADD_FAILURE() << "the child died of signal " << WTERMSIG(status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> SaveLeftovers(const std::string& folder, const std::string& base) {
  std::vector<std::string> found;
  std::error_code error;
  const std::string prefix = "." + base + ".";
  const std::string suffix = ".tmp";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    // The length test keeps prefix and suffix from sharing a dot: for base "a", ".a.tmp" starts
    // with ".a." and ends with ".tmp", but its 6 characters do not exceed 3 + 4.
    if (name.size() > prefix.size() + suffix.size() &&
        name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(name);
    }
  }
  return found;
}
