/* The public header compiles as C99 and the shared library links and answers. */
#include <stdio.h>
#include <string.h>

#include "cfg.h"

/* The version macros are integers for the preprocessor, and the string spells the same version
 * as the build's. */
#if !defined(CFG_VERSION_MAJOR) || !defined(CFG_VERSION_MINOR) || !defined(CFG_VERSION_PATCH)
#error "cfg.h gives no version"
#endif
#define SPELL(number) #number
#define SPELL_VALUE(number) SPELL(number)

int main(void) {
  IConfig* doc = NULL;
  char value[256];
  CfgListRecord record;

  if (strcmp(CFG_VERSION, CFG_PROJECT_VERSION) != 0 ||
      strcmp(CFG_VERSION, SPELL_VALUE(CFG_VERSION_MAJOR) "." SPELL_VALUE(
                              CFG_VERSION_MINOR) "." SPELL_VALUE(CFG_VERSION_PATCH)) != 0) {
    printf("version %s, built as %s\n", CFG_VERSION, CFG_PROJECT_VERSION);
    return 7;
  }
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
