/* A program built against an installed cfg. */
#include <cfg.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  IConfig* doc = NULL;
  char value[256];
  if (create_iconfig(&doc) != CFG_OK) return 1;
  IConfig_Parse(doc, "[s]\nk = v\n");
  /* The buffer starts uninitialised, so strcmp runs only after the lookup returns CFG_OK; either
     mismatch exits with 2. */
  if (IConfig_GetString(doc, "s", "k", value) != CFG_OK || strcmp(value, "v") != 0) return 2;
  release_iconfig(doc);
  puts("consumer ok");
  return 0;
}
