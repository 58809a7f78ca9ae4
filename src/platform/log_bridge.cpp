/*
 * Formats diagnostics into fixed buffers and hands them to an entry point looked up in a library
 * loaded at run time. Binding sets two globals, the module and its entry; while the entry is null,
 * the writers drop their messages. Immediate writes call the entry from a stack buffer, while
 * queued ones are formatted when added and delivered in that order on flush. A message that does
 * not fit whole is dropped, not cut.
 */
#include "platform/log_bridge.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cfg.h"
#include "platform/module_path.h"

sys_module_t g_log_module = kInvalidModule;
TracesEntry g_traces = nullptr;

namespace {
constexpr int kMessageSize = 1024;
constexpr int kMaxText = kMessageSize - 1;
}  // namespace

namespace {

// Formats a message with its prefix into message (kMessageSize bytes); false when it is to be
// dropped.
bool FormatTrace(char* message, int level, const char* source, int line, const char* function,
                 const char* format, va_list args) {
  // Not cleared first: every byte up to the terminator is written below.
  message[0] = '\0';
  int prefix = 0;
  if (source != nullptr && level <= kTraceWarning) {
    prefix = snprintf(message, kMessageSize, "File:%s %s(Line:%d) ", source,
                      function != nullptr ? function : "", line);
    // A prefix that leaves no room for text drops the message.
    if (prefix < 0 || prefix >= kMaxText) return false;
  }
  // A prefix of 30 characters leaves room for 993; with the terminator that fills the 1024 bytes
  // exactly.
  int room = kMaxText - prefix;
  int text = vsnprintf(message + prefix, static_cast<size_t>(room) + 1, format, args);
  // vsnprintf returns the length the whole text needs, so a result above room means it was cut.
  return text > 0 && text <= room;
}

}  // namespace

int write_trace(int level, const char* source, int line, const char* function, const char* format,
                ...) {
  // Nothing is formatted when nobody listens.
  if (level < 0 || g_traces == nullptr || format == nullptr) return CFG_ERR_PARAM;
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  bool usable = FormatTrace(message, level, source, line, function, format, args);
  va_end(args);
  return usable ? g_traces(level, message) : CFG_ERR_PARAM;
}

void DeferredTraces::Add(int level, const char* source, int line, const char* function,
                         const char* format, ...) noexcept {
  if (level < 0 || g_traces == nullptr || format == nullptr || count_ == kRoom) return;
  Message& message = messages_[count_];
  va_list args;
  va_start(args, format);
  bool usable = FormatTrace(message.text, level, source, line, function, format, args);
  va_end(args);
  // The slot is claimed only by the count below, so the next Add overwrites a dropped message.
  if (!usable) return;
  message.level = level;
  ++count_;
}

void DeferredTraces::Flush() noexcept {
  // Without an entry at this point the queued messages are discarded, as the count is reset either
  // way.
  TracesEntry traces = g_traces;
  for (int i = 0; i < count_ && traces != nullptr; ++i) {
    traces(messages_[i].level, messages_[i].text);
  }
  count_ = 0;
}

int write_trace_text(int level, const char* lead, const char* text, size_t length) {
  if (level < 0 || g_traces == nullptr || lead == nullptr || text == nullptr) return CFG_ERR_PARAM;
  size_t lead_length = strlen(lead);
  size_t total = lead_length + length;
  // A lead of 3 bytes allows 1020 bytes of text; 1021 are refused.
  if (total == 0 || total > static_cast<size_t>(kMaxText)) return CFG_ERR_PARAM;
  char message[kMessageSize];
  memcpy(message, lead, lead_length);
  memcpy(message + lead_length, text, length);
  message[total] = '\0';
  return g_traces(level, message);
}

void bind_log_library() {
  if (g_log_module != kInvalidModule) return;
  // Beside the library first, then by name (beside the executable, the system folder).
  char beside[kCompanionPathSize];
  if (CompanionLibraryPath("wendle.dll", beside, sizeof beside)) {
    g_log_module = sys_LoadLibrary(beside);
  }
  if (g_log_module == kInvalidModule) g_log_module = sys_LoadLibrary("wendle.dll");
  if (g_log_module == kInvalidModule) return;
  // If the entry is not found, the module stays loaded and later binds return early until it is
  // unbound.
  g_traces = reinterpret_cast<TracesEntry>(sys_GetProcAddress(g_log_module, "traces"));
}

void unbind_log_library() {
  if (g_log_module != kInvalidModule) sys_FreeLibrary(g_log_module);
  g_traces = nullptr;
  g_log_module = kInvalidModule;
}
