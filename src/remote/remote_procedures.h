// The remote procedures: each takes its arguments from the call, runs the operation of the
// exported function of the same name and gives its results back, a code first. None of them
// throws: one that runs out of memory before it gave back anything gives back the code -1000 as
// its one item; later, or when the remote-call library refuses an item, it fails with -1000.
#ifndef CFG_REMOTE_REMOTE_PROCEDURES_H_
#define CFG_REMOTE_REMOTE_PROCEDURES_H_

// The most bytes of a managed file that one files_read gives back; a longer rest of the file
// from the position answers CFG_ERR_TOO_LARGE. Well below the 64 MiB that the remote-call
// library takes for a whole reply (kMaxReply of its wire format).
constexpr int kMaxReadReply = 16 * 1024 * 1024;

int remote_modify_cfg(void* call) noexcept;
int remote_get_cfgs(void* call) noexcept;
int remote_modify_sys_cfg(void* call) noexcept;
int remote_get_sys_cfgs(void* call) noexcept;
int remote_set_log_path(void* call) noexcept;
int remote_get_log_paths(void* call) noexcept;
int remote_get_cfg_list(void* call) noexcept;
int remote_files_writes(void* call) noexcept;
int remote_files_read(void* call) noexcept;
int remote_files_close(void* call) noexcept;
int remote_files_get_list(void* call) noexcept;

#endif  // CFG_REMOTE_REMOTE_PROCEDURES_H_
