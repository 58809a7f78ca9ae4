/* A document of one's own: set values of each type, read them back, list the keys. */
#include <stdio.h>

#include "cfg.h"

int main(void) {
  IConfig* doc = NULL;
  char text[256];
  int count;

  if (create_iconfig(&doc) != CFG_OK) return 1;
  IConfig_Parse(doc, "[net]\nhost = example.org\nport = 8080\n\n[ui]\nlang = en\n");
  IConfig_SetInt(doc, "net", "retries", 3);
  IConfig_SetDouble(doc, "net", "timeout", 2.5);
  IConfig_SetString(doc, "ui", "theme", "dark");

  IConfig_GetString(doc, "net", "host", text);
  printf("net/host    = %s\n", text);
  printf("net/port    = %d\n", IConfig_GetInt(doc, "net", "port"));
  printf("net/timeout = %.2f\n", IConfig_GetDouble(doc, "net", "timeout"));

  count = IConfig_GetList(doc, NULL);
  printf("%d keys\n", count);
  release_iconfig(doc);
  return 0;
}
