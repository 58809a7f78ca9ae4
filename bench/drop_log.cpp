// A log library that drops every message: what the library pays for its trace messages when
// nobody listens.
extern "C" __attribute__((visibility("default"))) int traces(int level, const char* text) {
  (void)level;
  (void)text;
  return 0;
}
