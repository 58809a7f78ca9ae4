// What a fork must find free, so that the child can call the library: the remote gate, the
// manager lock and every document's locks, taken in the lock order before the fork and released
// after it in both processes.
#ifndef CFG_API_FORK_GUARD_H_
#define CFG_API_FORK_GUARD_H_

// Installs the handlers; once per process, cheap on every later call.
void GuardForks() noexcept;

#endif  // CFG_API_FORK_GUARD_H_
