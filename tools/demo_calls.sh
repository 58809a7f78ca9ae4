# Sourced by both demos: what the second process does through the remote-call library, given the
# log folder as the host names it. The demo defines run (one cfgtool call, echoed).
demo_calls() {
  run call get_cfgs net host
  run call modify_cfg net port 9090
  run call modify_cfg ui theme dark
  run call get_cfg_list
  run call set_log_path "$1"
  run call files_writes today.log "first line" -1
  run call files_writes today.log " and more" -1
  run call files_read today.log 0
  run call --json files_get_list
  run call get_cfgs net missing
}
