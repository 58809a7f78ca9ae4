// Diagnostics: every message of the library goes through write_trace to the log library's
// entry traces, when that library is loaded.
#ifndef CFG_PLATFORM_LOG_BRIDGE_H_
#define CFG_PLATFORM_LOG_BRIDGE_H_

#include <cstddef>

#include "varnak.h"

using TracesEntry = int (*)(int level, const char* text);

extern sys_module_t g_log_module;
extern TracesEntry g_traces;

// Whether a log library listens: callers skip the work of messages nobody reads.
inline bool log_enabled() { return g_traces != nullptr; }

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

// Messages formatted now and handed to the log library when the queue is flushed or destroyed:
// for code that holds a document's lock, which must not wait on the log library's output (nor
// be entered again by a log library that reads its own settings).
class DeferredTraces {
 public:
  DeferredTraces() = default;
  DeferredTraces(const DeferredTraces&) = delete;
  DeferredTraces& operator=(const DeferredTraces&) = delete;
  ~DeferredTraces() { Flush(); }
  // As write_trace; a message beyond the queue's room is dropped.
  void Add(int level, const char* source, int line, const char* function, const char* format,
           ...) noexcept __attribute__((format(printf, 6, 7)));
  void Flush() noexcept;

 private:
  static constexpr int kRoom = 8;
  struct Message {
    int level;
    char text[1024];
  };
  Message messages_[kRoom];
  int count_ = 0;
};

// The same as write_trace without source location for the text lead followed by length bytes of
// text (which hold no zero byte), without formatting: for messages written per line.
int write_trace_text(int level, const char* lead, const char* text, size_t length);

// Loads "wendle.dll" and looks up traces; does nothing while it is loaded.
void bind_log_library();
void unbind_log_library();

#endif  // CFG_PLATFORM_LOG_BRIDGE_H_
