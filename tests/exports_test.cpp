// The shared library exports exactly the names of the export list, and nothing else. On Windows
// a test of the build host reads the export table (tests/dll_exports_test.cmake); here cfg.dll
// is loaded and called.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include "cfg.h"
#include "support/test_support.h"

namespace {

// The entry of the loaded library under the type of the declared function.
template <typename Function>
Function Entry(HMODULE library, const char* name, Function) {
  FARPROC entry = GetProcAddress(library, name);
  Function function = nullptr;
  static_assert(sizeof function == sizeof entry, "entries are pointer-sized");
  memcpy(&function, &entry, sizeof function);
  if (function == nullptr) ADD_FAILURE() << "cfg.dll lacks " << name;
  return function;
}

}  // namespace

// cfg.dll lies beside the test executable. Loading it starts nothing: no log or remote-call
// library, no data folder; it answers as an uninitialised library until cfg_init.
TEST(Exports, LoadingTheDllStartsNothing) {
  TempDir dir(true);
  ASSERT_EQ(GetModuleHandleA("wendle.dll"), nullptr);
  HMODULE library = LoadLibraryA("cfg.dll");
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(GetModuleHandleA("wendle.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleA("tramelo.dll"), nullptr);
  EXPECT_FALSE(Exists(dir / "data"));

  auto init = Entry(library, "cfg_init", &cfg_init);
  auto deinit = Entry(library, "cfg_deinit", &cfg_deinit);
  auto modify = Entry(library, "modify_cfg", &modify_cfg);
  auto get = Entry(library, "get_cfg", &get_cfg);
  auto gets = Entry(library, "get_cfgs", &get_cfgs);
  ASSERT_TRUE(init && deinit && modify && get && gets);
  char value[256] = "untouched";
  EXPECT_EQ(gets("s", "k", value), CFG_ERR_NOT_INIT);
  EXPECT_STREQ(value, "untouched");

  ASSERT_EQ(init(), CFG_OK);
  EXPECT_NE(GetModuleHandleA("wendle.dll"), nullptr);
  EXPECT_TRUE(Exists(dir / "data"));
  ASSERT_EQ(modify("s", "k", "v"), CFG_OK);
  EXPECT_STREQ(get("s", "k"), "v");
  // The library's documents are its own, not those of the test executable.
  EXPECT_EQ(get_cfg("s", "k"), nullptr);
  EXPECT_EQ(deinit(), CFG_OK);
  EXPECT_EQ(GetModuleHandleA("wendle.dll"), nullptr);
  EXPECT_TRUE(FreeLibrary(library));
  EXPECT_EQ(ReadFile(dir / "data/work.cfg"), "[s]\nk = v\n\n");
}

#else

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

#endif
