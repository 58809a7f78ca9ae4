/* The public header compiles as C99 and the shared library links and answers. */
#include <stdio.h>
#include <string.h>

#include "cfg.h"

int main(void) {
  IConfig* doc = NULL;
  char value[256];
  CfgListRecord record;

  if (sizeof record != 256 || create_iconfig(&doc) != CFG_OK) return 1;
  if (IConfig_SetString(doc, "s", "k", "v") != CFG_OK) return 2;
  if (IConfig_GetString(doc, "s", "k", value) != CFG_OK || strcmp(value, "v") != 0) return 3;
  if (IConfig_GetList(doc, NULL) != 1) return 4;
  /* Saved nowhere: the document has no file. */
  if (release_iconfig(doc) != CFG_OK) return 5;
  if (get_cfg("s", "k") != NULL || get_cfgs("s", "k", value) != CFG_ERR_NOT_INIT) return 6;
  puts("ok");
  return 0;
}
