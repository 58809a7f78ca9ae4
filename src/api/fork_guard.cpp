// The library's locks held across a fork.
#include "api/fork_guard.h"

#include "manage/cfg_mange.h"
#include "manage/config.h"
#include "platform/process_fork.h"
#include "remote/remote_binding.h"

namespace {

// The manager whose lock the prepare took: the one it releases.
CCfgMange* g_forking_manager = nullptr;

void Prepare() {
  hold_remote_gate_for_fork();
  g_forking_manager = g_cfg_mange;
  if (g_forking_manager != nullptr) g_forking_manager->LockForFork();
  CConfig::LockAll();
}

void Release(bool in_child) {
  CConfig::UnlockAll(in_child);
  if (g_forking_manager != nullptr) g_forking_manager->UnlockAfterFork();
  g_forking_manager = nullptr;
  release_remote_gate_after_fork(in_child);
}

void ReleaseInParent() { Release(false); }

void ReleaseInChild() {
  Release(true);
  // The remote-call library's threads stayed in the parent: the child leaves it alone.
  forget_remote_library_in_child();
}

}  // namespace

void GuardForks() noexcept { OnFork(Prepare, ReleaseInParent, ReleaseInChild); }
