// The shared library exports exactly the names of the export list, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> ListedExports() {
  std::set<std::string> names;
  std::ifstream list(CFG_EXPORTS_FILE);
  std::string line;
  while (std::getline(list, line)) {
    if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

// Defined symbols of the dynamic symbol table, by name, with their nm type letter.
std::set<std::string> DynamicSymbols(std::set<std::string>* non_functions) {
  std::set<std::string> names;
  std::string command = std::string("nm -D --defined-only ") + CFG_LIBRARY_FILE;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    names.insert(name);
    if (type != "T") non_functions->insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

}  // namespace

TEST(Exports, ExactlyTheListedFunctions) {
  std::set<std::string> listed = ListedExports();
  ASSERT_EQ(listed.size(), 40u);
  std::set<std::string> non_functions;
  EXPECT_EQ(DynamicSymbols(&non_functions), listed);
  EXPECT_TRUE(non_functions.empty()) << *non_functions.begin();
}
