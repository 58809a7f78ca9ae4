// A log library without the entry traces.
#if defined(_WIN32)
#define NOENTRY_API extern "C" __declspec(dllexport)
#else
#define NOENTRY_API extern "C" __attribute__((visibility("default")))
#endif

NOENTRY_API int unrelated_entry(int level) { return level; }
