/* Loads cfg.dll by the path it is given, as a program in another folder loads it, starts it and
 * writes to the report file which log and remote-call libraries came with it and how many
 * entries the log library received. Usage: companion_probe <cfg.dll> <report> */
#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef int (*Call)(void);

/* An entry of a loaded library, copied across: the system gives it another function type. */
static Call Entry(HMODULE module, const char* name) {
  FARPROC entry = GetProcAddress(module, name);
  Call call = NULL;
  memcpy(&call, &entry, sizeof call);
  return call;
}

static void ReportModule(FILE* out, const char* name) {
  char path[4 * MAX_PATH];
  HMODULE module = GetModuleHandleA(name);
  DWORD length = module == NULL ? 0 : GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path) {
    fprintf(out, "%s\n\n", name);
  } else {
    fprintf(out, "%s\n%s\n", name, path);
  }
}

int main(int argc, char** argv) {
  HMODULE library;
  Call init, deinit, count = NULL;
  HMODULE log;
  FILE* out;
  if (argc != 3) return 2;
  library = LoadLibraryExA(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == NULL) return 3;
  init = Entry(library, "cfg_init");
  deinit = Entry(library, "cfg_deinit");
  if (init == NULL || deinit == NULL || init() != 0) return 4;
  out = fopen(argv[2], "w");
  if (out == NULL) return 5;
  ReportModule(out, "wendle.dll");
  ReportModule(out, "tramelo.dll");
  log = GetModuleHandleA("wendle.dll");
  if (log != NULL) count = Entry(log, "recorded_count");
  fprintf(out, "%d\n", count != NULL ? count() : -1);
  fclose(out);
  deinit();
  FreeLibrary(library);
  return 0;
}
