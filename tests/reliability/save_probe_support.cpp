/*
 * Starts the probe program with the shim's variables added to the caller's, then turns the lines
 * it printed into a ProbeRun. A result whose line never came stays unset, which tells a probe that
 * stopped early from one whose save failed.
 */
#include "reliability/save_probe_support.h"

#include <cstdlib>
#include <vector>

std::string Unhex(const std::string& hex) {
  std::string bytes;
  // An odd last digit is dropped: "6f6b7" gives "ok".
  for (size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  }
  return bytes;
}

ProbeRun RunSaveProbe(const std::string& folder, const std::string& kind, const std::string& value,
                      EnvChanges env, std::optional<ToolUser> uid) {
  env.emplace_back("LD_PRELOAD", FS_SHIM_FILE);
  env.emplace_back("CFG_FS_ROOT", folder);
  // The shim comes before a sanitizer's runtime in a sanitized build.
  env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
  ChildOptions options;
  options.folder = folder;
  options.env = env;
  options.uid = uid;
  ToolRun run = RunToolAt(SAVE_PROBE_FILE, {kind, value}, options);
  ProbeRun probe;
  probe.exit_code = run.exit_code;
  probe.err = run.err;
  for (const std::string& line : Lines(run.out)) {
    if (line.rfind("first=", 0) == 0) probe.first = atoi(line.c_str() + 6);
    if (line.rfind("second=", 0) == 0) probe.second = atoi(line.c_str() + 7);
    // "after=none" leaves the field unset, while a bare "after=" stands for an empty file and
    // gives an empty string.
    if (line.rfind("after=", 0) == 0 && line != "after=none") probe.after = Unhex(line.substr(6));
  }
  return probe;
}

std::string SavedText(const std::string& value) { return "[s]\nk = " + value + "\n\n"; }
