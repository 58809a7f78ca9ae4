// cfg_bench_mem IMPLEMENTATION FILE: loads FILE into one document of IMPLEMENTATION ("none"
// loads nothing) and prints, as one JSON line, how far the process's peak and resident sizes
// rose over what they were before the load, per entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peers.h"

namespace {

// A "Vm...:  N kB" line of /proc/self/status, in bytes; -1 when missing.
long long StatusBytes(const char* field) {
  FILE* in = fopen("/proc/self/status", "r");
  if (in == nullptr) return -1;
  char line[256];
  long long value = -1;
  size_t length = strlen(field);
  while (fgets(line, sizeof line, in) != nullptr) {
    if (strncmp(line, field, length) == 0 && line[length] == ':') {
      value = strtoll(line + length + 1, nullptr, 10) * 1024;
      break;
    }
  }
  fclose(in);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: cfg_bench_mem IMPLEMENTATION|none FILE\n");
    return 2;
  }
  std::string name = argv[1];
  const bench::Peer* chosen = nullptr;
  std::string known = "none";
  for (const bench::Peer* peer : bench::AllPeers()) {
    if (peer->memory_load == nullptr) continue;
    known += std::string(" ") + peer->name;
    if (name == peer->name) chosen = peer;
  }
  if (chosen == nullptr && name != "none") {
    fprintf(stderr, "cfg_bench_mem: no implementation %s (known: %s)\n", name.c_str(),
            known.c_str());
    return 2;
  }
  long long peak_before = StatusBytes("VmHWM");
  long long resident_before = StatusBytes("VmRSS");
  size_t entries = chosen != nullptr ? chosen->memory_load(argv[2]) : 0;
  long long peak_after = StatusBytes("VmHWM");
  long long resident_after = StatusBytes("VmRSS");
  // The peak counter may lag the resident size by a few pages: the baseline is what was resident
  // before the load, the peak at least what is resident after it.
  if (peak_after < resident_after) peak_after = resident_after;
  double per_entry = 0;
  double resident_per_entry = 0;
  if (entries > 0) {
    per_entry = static_cast<double>(peak_after - resident_before) / static_cast<double>(entries);
    resident_per_entry =
        static_cast<double>(resident_after - resident_before) / static_cast<double>(entries);
  }
  printf(
      "{\"impl\":\"%s\",\"entries\":%zu,\"peak_before\":%lld,\"peak_after\":%lld,"
      "\"resident_before\":%lld,\"resident_after\":%lld,\"peak_bytes_per_entry\":%.1f,"
      "\"resident_bytes_per_entry\":%.1f}\n",
      name.c_str(), entries, peak_before, peak_after, resident_before, resident_after, per_entry,
      resident_per_entry);
  return 0;
}
