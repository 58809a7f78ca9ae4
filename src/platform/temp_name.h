// The names of the temporary files that replacing saves write beside their targets:
// ".<base>.<process>.<n>.tmp", so that a save can tell the leftovers of its own target's saves
// from anything else in the folder.
#ifndef CFG_PLATFORM_TEMP_NAME_H_
#define CFG_PLATFORM_TEMP_NAME_H_

#include <string>
#include <string_view>

inline std::string TempName(std::string_view base, unsigned long process, unsigned n) {
  std::string name = ".";
  name += base;
  name += "." + std::to_string(process) + "." + std::to_string(n) + ".tmp";
  return name;
}

// The process of a name that TempName made for base; 0 when name is no such name.
inline unsigned long TempNameProcess(std::string_view name, std::string_view base) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= base.size() + 2 + kSuffix.size() || name[0] != '.' ||
      name.substr(1, base.size()) != base || name[1 + base.size()] != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return 0;
  }
  std::string_view rest =
      name.substr(base.size() + 2, name.size() - base.size() - 2 - kSuffix.size());
  size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 9 || dot + 1 == rest.size() ||
      rest.find_first_not_of("0123456789", dot + 1) != std::string_view::npos ||
      rest.substr(0, dot).find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  unsigned long process = 0;
  for (char c : rest.substr(0, dot)) process = process * 10 + static_cast<unsigned long>(c - '0');
  return process;
}

#endif  // CFG_PLATFORM_TEMP_NAME_H_
