#include "platform/log_bridge.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cfg.h"
#include "platform/module_path.h"

sys_module_t g_log_module = kInvalidModule;
TracesEntry g_traces = nullptr;

namespace {

constexpr int kMessageSize = 1024;
constexpr int kMaxText = kMessageSize - 1;

// Fills a message buffer from its start, never past its last text byte, which keeps room for the
// terminator. Once something did not fit whole the message is marked too long.
class MessageWriter {
 public:
  explicit MessageWriter(char* message) : start_(message), next_(message) {}

  void Chars(const char* chars, size_t length) {
    if (length > Room()) {
      too_long_ = true;
      return;
    }
    memcpy(next_, chars, length);
    next_ += length;
  }
  // Copies the characters of format up to its next '%' or its end, and returns where it stopped.
  const char* Literal(const char* format) {
    const char* f = format;
    char* next = next_;
    char* const last = start_ + kMaxText;
    for (; *f != '\0' && *f != '%'; ++f) {
      if (next == last) {
        too_long_ = true;
        break;
      }
      *next++ = *f;
    }
    next_ = next;
    return f;
  }
  void Text(const char* text) {
    if (text == nullptr) text = "(null)";  // as printf writes it
    // One byte more than the room: a text longer than it is told from one that fills it.
    size_t room = Room();
    size_t length = strnlen(text, room + 1);
    Chars(text, length);
  }
  void Signed(long long value) {
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    Decimal(magnitude, value < 0);
  }
  void Decimal(unsigned long long value, bool negative) {
    char digits[24];
    char* first = digits + sizeof digits;
    do {
      *--first = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (negative) *--first = '-';
    Chars(first, static_cast<size_t>(digits + sizeof digits - first));
  }

  // Terminates what was written; false when it did not fit whole.
  bool Finish() {
    *next_ = '\0';
    return !too_long_;
  }
  bool TooLong() const { return too_long_; }
  int Length() const { return static_cast<int>(next_ - start_); }

 private:
  size_t Room() const { return static_cast<size_t>(start_ + kMaxText - next_); }

  char* start_;
  char* next_;
  bool too_long_ = false;
};

// The conversions the library's messages use, formatted in one pass: %s, %d, %i, %u, %c, %ld,
// %lu, %lld, %llu, %zu and %%. False at the first other one (a flag, a width, a precision, another
// conversion), which is left to vsnprintf.
bool FormatPlain(MessageWriter& out, const char* format, va_list args) {
  const char* f = format;
  for (;;) {
    f = out.Literal(f);
    // A message too long is dropped: the rest need not be formatted.
    if (*f == '\0' || out.TooLong()) return true;
    ++f;
    int longs = 0;
    bool size = false;
    if (*f == 'z') {
      size = true;
      ++f;
    } else {
      while (*f == 'l' && longs < 2) {
        ++longs;
        ++f;
      }
    }
    char conversion = *f++;
    if ((size || longs > 0) && conversion != 'd' && conversion != 'i' && conversion != 'u') {
      return false;
    }
    switch (conversion) {
      case 's':
        out.Text(va_arg(args, const char*));
        break;
      case 'c': {
        char c = static_cast<char>(va_arg(args, int));
        out.Chars(&c, 1);
        break;
      }
      case '%':
        out.Chars("%", 1);
        break;
      case 'd':
      case 'i':
        if (size) {
          out.Signed(static_cast<long long>(va_arg(args, ptrdiff_t)));
        } else if (longs == 2) {
          out.Signed(va_arg(args, long long));
        } else if (longs == 1) {
          out.Signed(va_arg(args, long));
        } else {
          out.Signed(va_arg(args, int));
        }
        break;
      case 'u':
        if (size) {
          out.Decimal(va_arg(args, size_t), false);
        } else if (longs == 2) {
          out.Decimal(va_arg(args, unsigned long long), false);
        } else if (longs == 1) {
          out.Decimal(va_arg(args, unsigned long), false);
        } else {
          out.Decimal(va_arg(args, unsigned), false);
        }
        break;
      default:
        return false;
    }
  }
}

// Formats a message with its prefix into message (kMessageSize bytes); false when it is to be
// dropped.
bool FormatTrace(char* message, int level, const char* source, int line, const char* function,
                 const char* format, va_list args) {
  // Not cleared first: every byte up to the terminator is written below.
  MessageWriter out(message);
  if (source != nullptr && level <= kTraceWarning) {
    out.Chars("File:", 5);
    out.Text(source);
    out.Chars(" ", 1);
    out.Text(function != nullptr ? function : "");
    out.Chars("(Line:", 6);
    out.Signed(line);
    out.Chars(") ", 2);
    // A prefix that does not fit drops the message (printf below would write behind a cut one).
    if (!out.Finish()) return false;
  }
  const int prefix = out.Length();
  va_list again;
  va_copy(again, args);
  bool plain = FormatPlain(out, format, args);
  bool usable;
  if (plain) {
    usable = out.Finish() && out.Length() > prefix;
  } else {
    int room = kMaxText - prefix;
    int text = vsnprintf(message + prefix, static_cast<size_t>(room) + 1, format, again);
    usable = text > 0 && text <= room;
  }
  va_end(again);
  return usable;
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
