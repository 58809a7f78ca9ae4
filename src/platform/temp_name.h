// The names of the temporary files that replacing saves write beside their targets:
// ".<base>.<slot>.tmp" for a slot from 0 to kTempSlots - 1. A save takes the first free slot and
// holds its file so that no other save counts it as left behind; what a crash left is found by
// trying these few names, never by reading the folder.
#ifndef CFG_PLATFORM_TEMP_NAME_H_
#define CFG_PLATFORM_TEMP_NAME_H_

#include <string>
#include <string_view>

// Saves of one target at the same moment beyond this many wait for a slot.
constexpr unsigned kTempSlots = 8;

inline std::string TempName(std::string_view base, unsigned slot) {
  std::string name = ".";
  name += base;
  name += "." + std::to_string(slot) + ".tmp";
  return name;
}

#endif  // CFG_PLATFORM_TEMP_NAME_H_
