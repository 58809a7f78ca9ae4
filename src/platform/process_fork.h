// Handlers around a fork of the process, where the system forks: the child of a process whose
// threads held locks of the library must find them free.
#ifndef CFG_PLATFORM_PROCESS_FORK_H_
#define CFG_PLATFORM_PROCESS_FORK_H_

using ForkHandler = void (*)();

// Has prepare run before every fork, then parent in the parent and child in the child. Once per
// process; the handlers go with the library when it is unloaded.
void OnFork(ForkHandler prepare, ForkHandler parent, ForkHandler child) noexcept;

#endif  // CFG_PLATFORM_PROCESS_FORK_H_
