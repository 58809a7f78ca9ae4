// Counts of the memory a test binary takes through operator new, which this binary replaces:
// also the libraries it loads, the remote-call library among them, take their memory so.
#ifndef CFG_TESTS_SUPPORT_ALLOCATION_COUNT_H_
#define CFG_TESTS_SUPPORT_ALLOCATION_COUNT_H_

#include <cstddef>

// Allocations of the whole process so far, and of the calling thread.
size_t AllocationsOfProcess();
size_t AllocationsOfThread();

#endif  // CFG_TESTS_SUPPORT_ALLOCATION_COUNT_H_
