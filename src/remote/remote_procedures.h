// The remote procedures: each takes its arguments from the call, runs the operation of the
// exported function of the same name and gives its results back, a code first.
#ifndef CFG_REMOTE_REMOTE_PROCEDURES_H_
#define CFG_REMOTE_REMOTE_PROCEDURES_H_

int remote_modify_cfg(void* call);
int remote_get_cfgs(void* call);
int remote_modify_sys_cfg(void* call);
int remote_get_sys_cfgs(void* call);
int remote_set_log_path(void* call);
int remote_get_log_paths(void* call);
int remote_get_cfg_list(void* call);
int remote_files_writes(void* call);
int remote_files_read(void* call);
int remote_files_close(void* call);
int remote_files_get_list(void* call);

#endif  // CFG_REMOTE_REMOTE_PROCEDURES_H_
