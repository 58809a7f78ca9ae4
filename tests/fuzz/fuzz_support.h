// Shared pieces of the fuzz targets: a check that survives NDEBUG, and a scratch folder.
#ifndef CFG_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define CFG_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cstdio>
#include <cstdlib>
#include <string>

// Stops the run, so that libFuzzer keeps the input, when cond does not hold.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)

// A new folder below TMPDIR (or /tmp), removed with its content when the process exits.
std::string MakeScratchFolder(const char* prefix);

#endif  // CFG_TESTS_FUZZ_FUZZ_SUPPORT_H_
