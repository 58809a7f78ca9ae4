// The boundary of the exported functions and the remote procedures: nothing thrown inside
// leaves the library.
#ifndef CFG_API_GUARD_H_
#define CFG_API_GUARD_H_

#include <utility>

// Runs operation and gives back its result, or failure when it throws: std::bad_alloc when
// memory runs out, std::system_error when the system has no thread or lock left, and anything
// else too, which must not reach a C caller either.
template <typename Result, typename Operation>
Result Guarded(Result failure, Operation&& operation) noexcept {
  try {
    return std::forward<Operation>(operation)();
  } catch (...) {
    return failure;
  }
}

#endif  // CFG_API_GUARD_H_
