// Diagnostics: every message of the library goes through write_trace to the log library's
// entry traces, when that library is loaded.
#ifndef CFG_PLATFORM_LOG_BRIDGE_H_
#define CFG_PLATFORM_LOG_BRIDGE_H_

#include <cstddef>

#include "platform/varnak.h"

using TracesEntry = int (*)(int level, const char* text);

extern sys_module_t g_log_module;
extern TracesEntry g_traces;

// Source file name of the library's located messages.
constexpr const char kTraceSource[] = "manage";

// Levels the library writes at.
constexpr int kTraceError = 1;
constexpr int kTraceWarning = 2;
constexpr int kTraceDebug = 5;

// Formats a message into 1024 bytes and hands it to traces. Levels 0 to 2 with a source file get
// the prefix "File:<source> <function>(Line:<line>) ". Returns what traces returned, or -1000 when
// nothing was handed over: no log library, a negative level, a null format, an empty text or one
// that does not fit whole.
int write_trace(int level, const char* source, int line, const char* function, const char* format,
                ...) __attribute__((format(printf, 5, 6)));

// The same as write_trace without source location for the text lead followed by length bytes of
// text (which hold no zero byte), without formatting: for messages written per line.
int write_trace_text(int level, const char* lead, const char* text, size_t length);

// Loads "wendle.dll" and looks up traces; does nothing while it is loaded.
void bind_log_library();
void unbind_log_library();

#endif  // CFG_PLATFORM_LOG_BRIDGE_H_
