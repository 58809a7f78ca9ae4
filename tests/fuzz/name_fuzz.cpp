// Managed-file names: every name the check lets through stays below the log folder, however the
// system resolves it, and so does its normalised spelling, which is one fixed form: normalised
// again it stays as it is.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "manage/cfg_mange.h"

namespace {

constexpr size_t kMaxInput = 200;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// How many folders below the root each component leads, resolved lexically as either system may:
// "/" and "\" both separate, "." stays and ".." goes up, and since trailing dots and spaces are
// dropped from a component, one made only of dots and spaces may stand for "." or "..": taken as
// "..", the worse, when it holds two dots or more.
bool StaysBelowRoot(std::string_view name) {
  long depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    std::string_view component = name.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    size_t dots = 0;
    bool only_dots_and_spaces = true;
    for (char c : component) {
      if (c == '.') ++dots;
      if (c != '.' && c != ' ') only_dots_and_spaces = false;
    }
    if (!only_dots_and_spaces) {
      ++depth;
    } else if (dots >= 2) {
      --depth;
    }
    if (depth < 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string name(reinterpret_cast<const char*>(data), size);
  name.resize(strlen(name.c_str()));
  ManagedName managed;
  bool usable = NormaliseManagedName(name.c_str(), &managed);
  FUZZ_CHECK(usable == ManagedNameUsable(name.c_str()));
  if (!usable) return 0;

  FUZZ_CHECK(!name.empty() && name.size() <= 127);
  // Absolute in either system: a leading separator, a drive or a stream after a colon.
  FUZZ_CHECK(!IsSeparator(name[0]));
  FUZZ_CHECK(name.find(':') == std::string::npos);
  FUZZ_CHECK(StaysBelowRoot(name));

  // The normalised spelling: no longer, "/" alone separates, none doubled, no "." component,
  // and the same below the root.
  std::string normal = managed.name;
  FUZZ_CHECK(!normal.empty() && normal.size() <= name.size());
  FUZZ_CHECK(normal.find('\\') == std::string::npos);
  FUZZ_CHECK(normal.find("//") == std::string::npos);
  FUZZ_CHECK(normal[0] != '/');
  FUZZ_CHECK(normal != "." && normal.rfind("./", 0) != 0 &&
             normal.find("/./") == std::string::npos &&
             (normal.size() < 2 || normal.compare(normal.size() - 2, 2, "/.") != 0));
  FUZZ_CHECK(StaysBelowRoot(normal));
  // A name that ends in a separator still does, so that it still names no file.
  FUZZ_CHECK(IsSeparator(name.back()) == (normal.back() == '/'));
  FUZZ_CHECK(strlen(managed.key) == normal.size());
  ManagedName again;
  FUZZ_CHECK(NormaliseManagedName(managed.name, &again));
  FUZZ_CHECK(strcmp(again.name, managed.name) == 0 && strcmp(again.key, managed.key) == 0);
  return 0;
}
