// Runs save_probe (save_probe.cpp) in a folder with the file system shim preloaded
// (tests/support/fs_shim.cpp), and reads what it printed.
#ifndef CFG_TESTS_RELIABILITY_SAVE_PROBE_SUPPORT_H_
#define CFG_TESTS_RELIABILITY_SAVE_PROBE_SUPPORT_H_

#include <optional>
#include <string>

#include "support/tool_process.h"

struct ProbeRun {
  int exit_code = -1;
  std::optional<int> first;
  std::optional<int> second;
  std::optional<std::string> after;  // what the target held after the first save, if anything
  std::string err;
};

// Runs `save_probe kind value` in folder (a canonical path), with the shim watching folder, as
// uid when given. env adds CFG_FS_LOG or CFG_FS_FAULT.
ProbeRun RunSaveProbe(const std::string& folder, const std::string& kind, const std::string& value,
                      EnvChanges env, std::optional<ToolUser> uid = std::nullopt);

// The bytes that hex, two lower-case digits a byte, stands for.
std::string Unhex(const std::string& hex);

// The configuration text of a document holding s/k with value.
std::string SavedText(const std::string& value);

#endif  // CFG_TESTS_RELIABILITY_SAVE_PROBE_SUPPORT_H_
