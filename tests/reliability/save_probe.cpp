// Saves once or twice through the exports, in its current folder, for tests that watch or break
// its file system calls from outside (tests/support/fs_shim.cpp). Prints each save's result and
// what the target held after the first save:
//   first=<result>
//   after=<the target's bytes in hex, or "none">
//   second=<result>
//
//   save_probe work VALUE    cfg_init, modify_cfg("s", "k", VALUE), save_cfg_file twice;
//                            target data/work.cfg
//   save_probe doc VALUE     a document of doc.cfg, IConfig_SetString, IConfig_Save twice
//   save_probe copy VALUE    files_writes("a/b/m.log", VALUE) in the log folder "log", then
//                            files_save("a/b/m.log", "out/copy.log") twice
//   save_probe first VALUE   cfg_init in a folder without "data", modify_sys_cfg("s", "k",
//                            VALUE), save_cfg_file once; target data/sys.cfg
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cfg.h"

namespace {

std::string Current() {
  char path[4096];
  return getcwd(path, sizeof path) != nullptr ? path : ".";
}

void PrintContent(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    printf("after=none\n");
    return;
  }
  printf("after=");
  int c;
  while ((c = fgetc(file)) != EOF) printf("%02x", c);
  printf("\n");
  fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: save_probe work|doc|copy|first VALUE\n");
    return 2;
  }
  const std::string kind = argv[1];
  const char* value = argv[2];
  const std::string here = Current();
  if (kind == "work" || kind == "first") {
    if (cfg_init() != CFG_OK) return 3;
    bool work = kind == "work";
    int set = work ? modify_cfg("s", "k", value) : modify_sys_cfg("s", "k", value);
    if (set != CFG_OK) return 3;
    printf("first=%d\n", save_cfg_file());
    PrintContent(here + (work ? "/data/work.cfg" : "/data/sys.cfg"));
    if (work) printf("second=%d\n", save_cfg_file());
    cfg_deinit();
  } else if (kind == "doc") {
    IConfig* doc = nullptr;
    const std::string path = here + "/doc.cfg";
    if (create_iconfig(&doc) != CFG_OK || IConfig_Load(doc, path.c_str()) != CFG_OK ||
        IConfig_SetString(doc, "s", "k", value) != CFG_OK) {
      return 3;
    }
    printf("first=%d\n", IConfig_Save(doc, nullptr));
    PrintContent(path);
    printf("second=%d\n", IConfig_Save(doc, nullptr));
    release_iconfig(doc);
  } else if (kind == "copy") {
    const std::string log = here + "/log";
    const std::string destination = here + "/out/copy.log";
    if (cfg_init() != CFG_OK || set_log_path(log.c_str()) != CFG_OK ||
        files_writes("a/b/m.log", value, 0) != CFG_OK) {
      return 3;
    }
    printf("first=%d\n", files_save("a/b/m.log", destination.c_str()));
    PrintContent(destination);
    printf("second=%d\n", files_save("a/b/m.log", destination.c_str()));
    cfg_deinit();
  } else {
    return 2;
  }
  return 0;
}
