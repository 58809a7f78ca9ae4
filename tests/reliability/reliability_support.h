// Helpers of the stress, crash and fault tests: sizes from the environment, child processes and
// the temporary files a replacing save leaves.
#ifndef CFG_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_
#define CFG_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_

#include <sys/resource.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// A positive count from the environment variable name, or fallback when it is unset or unusable.
int EnvCount(const char* name, int fallback);

// Runs body in a forked child and waits for it. GoogleTest failures in the child are printed
// there; the child's exit code tells the parent whether there were any. Returns true when the
// child ended normally without failures.
bool RunInChild(const std::function<void()>& body);

// Limits the process's address space to what it maps now and room bytes more; the limit before
// is stored in *saved, for the caller to put back. false when either could not be done.
bool LimitAddressSpace(size_t room, rlimit* saved);

// The files in folder named like the temporary file of a replacing save of base
// (".<base>.<anything>.tmp").
std::vector<std::string> SaveLeftovers(const std::string& folder, const std::string& base);

#endif  // CFG_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H_
