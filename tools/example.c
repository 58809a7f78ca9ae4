/* A host of the library: reads the standing configurations of the current folder, changes and
 * lists settings, writes a managed file, and keeps a document of its own. */
#include <stdio.h>
#include <stdlib.h>

#include "cfg.h"

static void list_work_configuration(void) {
  int count = get_cfg_list(NULL, 0);
  CfgListRecord* records = malloc(sizeof(CfgListRecord) * (count > 0 ? (size_t)count : 1));
  int i;
  if (records == NULL) return;
  count = get_cfg_list(records, count);
  printf("work configuration, %d keys:\n", count);
  for (i = 0; i < count; ++i) {
    printf("  [%s] %s = %s\n", records[i].section, records[i].key,
           get_cfg(records[i].section, records[i].key));
  }
  free(records);
}

int main(void) {
  IConfig* doc = NULL;
  char text[256];
  int runs;

  /* data/sys.cfg and the work configuration it names (data/work.cfg) are read, or created. */
  cfg_init();
  runs = get_sys_cfg_int("example", "runs") + 1;
  modify_sys_cfg_int("example", "runs", runs);
  if (get_cfg("net", "host") == NULL) {
    modify_cfg("net", "host", "example.org");
    modify_cfg_int("net", "port", 8080);
    modify_cfg_double("net", "timeout", 2.5);
  }
  printf("run %d in this folder\n", runs);
  printf("net/port    = %d\n", get_cfg_int("net", "port"));
  printf("net/timeout = %.2f\n", get_cfg_double("net", "timeout"));
  list_work_configuration();

  /* A managed file below the log folder stays open until closed. */
  files_write("example.log", "run %d\n", runs);
  printf("log folder: %s (example.log holds %d bytes)\n", get_log_path(),
         files_read("example.log", NULL, 0));

  /* Changes reach the files in data here, and again at cfg_deinit for later ones. */
  save_cfg_file();

  /* A document of one's own, not tied to the standing ones; released modified, it is written
   * back to the file it was loaded from. */
  create_iconfig(&doc);
  IConfig_Load(doc, "own.cfg");
  IConfig_SetString(doc, "ui", "lang", "en");
  IConfig_SetString(doc, "ui", "theme", "dark");
  IConfig_GetString(doc, "ui", "theme", text);
  printf("own document: %d keys, ui/theme = %s\n", IConfig_GetList(doc, NULL), text);
  release_iconfig(doc);

  cfg_deinit();
  return 0;
}
