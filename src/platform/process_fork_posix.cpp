// Fork handlers on POSIX systems.
#include <pthread.h>

#include <mutex>

#include "platform/process_fork.h"

void OnFork(ForkHandler prepare, ForkHandler parent, ForkHandler child) noexcept {
  static std::once_flag registered;
  // Registered from a shared library, the handlers are dropped again when it is unloaded.
  std::call_once(registered, [&] { pthread_atfork(prepare, parent, child); });
}
