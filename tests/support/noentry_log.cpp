// A log library without the entry traces.
extern "C" __attribute__((visibility("default"))) int unrelated_entry(int level) { return level; }
