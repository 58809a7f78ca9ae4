// Windows makes new processes without copying this one: nothing to hold.
#include "platform/process_fork.h"

void OnFork(ForkHandler, ForkHandler, ForkHandler) noexcept {}
