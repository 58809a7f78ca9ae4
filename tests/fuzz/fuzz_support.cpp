/*
 * Creates uniquely named scratch folders and keeps their paths in one shared list, which an exit
 * handler walks to delete them.
 */
#include "fuzz_support.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace {

std::vector<std::string>& Folders() {
  static std::vector<std::string> folders;
  return folders;
}

void RemoveFolders() {
  std::error_code ignored;
  // With an error code, a failed removal doesn't throw, so the loop goes on.
  for (const std::string& folder : Folders()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace

std::string MakeScratchFolder(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  // Registered after the list exists, so the list outlives the handler.
  if (Folders().empty()) std::atexit(RemoveFolders);
  Folders().push_back(pattern);
  return pattern;
}
