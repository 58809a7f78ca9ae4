/*
 * Gives the commands their common ground: splitting arguments into options and operands, turning
 * text into JSON or numbers, and wording why a file cannot be read or written. ParseOptions fills
 * an Invocation, which a command then queries through Has and Value. The file helpers build a
 * reason as text, which the caller joins to its message and hands to Fail, returning the exit code
 * that comes back. Around a save the order matters: ClearLastError before the library call,
 * LastWriteError right after it, and only then WhySaveFailed, whose probe makes system calls that
 * can overwrite the error.
 */
#include "cfgtool/core.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "manage/config.h"

namespace cfgtool {

// The numbers repeat enum Exit by hand, so a change to either needs the same change in the other.
const char kExitCodes[] =
    "Exit codes:\n"
    "   0  success\n"
    "   1  failed: the procedure answered an error (a code below 0), a file cannot be read or "
    "written, no such value; check: lines are ignored\n"
    "   2  usage: unknown command, option or procedure, wrong arguments, an endpoint that "
    "is " CFGTOOL_NOT_ENDPOINT
    "\n"
    "   3  set, unset: writing back would drop lines the reader ignores\n"
    "   4  no host answers at the endpoint, or it went away without a reply\n"
    "   5  the endpoint is another user's: refused\n"
    "   6  no reply in time (TRAMELO_TIMEOUT_MS, by default 5000)\n"
    "   7  the reply is larger than a reply may be (64 MiB)\n"
    "   8  the host is busy: it serves as many connections as it may\n"
    "   9  the remote-call library is missing\n"
    "  10  host: it cannot listen at its endpoint\n"
    "  11  the call failed otherwise (the host has no such procedure, refused the request, no "
    "memory)";

int Fail(int code, const std::string& message) {
  // stdout may be buffered, so without the flush the message could appear ahead of output printed
  // earlier.
  fflush(stdout);
  fprintf(stderr, "cfgtool: %s\n", message.c_str());
  return code;
}

// ---- Options ----

bool Invocation::Has(const char* name) const {
  for (const auto& option : options) {
    if (option.first == name) return true;
  }
  return false;
}

const std::string* Invocation::Value(const char* name) const {
  const std::string* value = nullptr;
  for (const auto& option : options) {
    // No break here: a later match replaces an earlier one, so "--default a --default b" yields b.
    // The pointer refers into options and holds only while that vector is unchanged.
    if (option.first == name) value = &option.second;
  }
  return value;
}

Parsed ParseOptions(const Command& command, const std::vector<std::string>& given,
                    Invocation* invocation, std::string* error) {
  size_t at = 0;
  while (at < given.size()) {
    const std::string& arg = given[at];
    // The "--" itself is skipped, so "-- -x" leaves the single argument "-x".
    if (arg == "--") {
      ++at;
      break;
    }
    // The size test lets "-" and an empty string through as arguments, and keeps arg[0] from being
    // read on an empty one.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "-h" || arg == "--help") return Parsed::kHelp;
    const Option* option = nullptr;
    for (const Option& known : command.options) {
      if (arg == known.name) option = &known;
    }
    if (option == nullptr) {
      *error = std::string(command.name) + ": no option " + arg + " (options come before the " +
               "arguments, \"--\" ends them; see cfgtool " + command.name + " --help)";
      return Parsed::kRefused;
    }
    std::string value;
    if (option->takes_value) {
      if (at + 1 >= given.size()) {
        *error = std::string(command.name) + ": " + arg + " needs a value";
        return Parsed::kRefused;
      }
      // The next word is taken whatever it looks like: "--default -5" stores "-5". This moves at
      // onto the value, and the increment below then steps past it.
      value = given[++at];
    }
    invocation->options.emplace_back(arg, value);
    ++at;
  }
  invocation->args.assign(given.begin() + static_cast<std::ptrdiff_t>(at), given.end());
  return Parsed::kRun;
}

// ---- Values ----

namespace {

// The length of the well-formed UTF-8 sequence at text[at] of two bytes or more, else 0 (an
// ASCII byte, a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, or a cut sequence).
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  // Past the end this reads as 0, which lies in no continuation range, so a cut sequence fails
  // without a separate length check.
  auto byte = [&](size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  auto continuation = [&](size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
    unsigned c = byte(i);
    return c >= low && c <= high;
  };
  unsigned lead = byte(0);
  // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned low = lead == 0xE0 ? 0xA0 : 0x80;   // E0 80..9F: overlong
    unsigned high = lead == 0xED ? 0x9F : 0xBF;  // ED A0..BF: surrogates
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned low = lead == 0xF0 ? 0x90 : 0x80;   // F0 80..8F: overlong
    unsigned high = lead == 0xF4 ? 0x8F : 0xBF;  // F4 90..: above U+10FFFF
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  auto escape = [&](unsigned c) {
    char escaped[8];
    snprintf(escaped, sizeof escaped, "\\u%04x", c);
    out += escaped;
  };
  size_t at = 0;
  while (at < text.size()) {
    unsigned c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      size_t length = Utf8SequenceLength(text, at);
      // C2 80..C2 9F: the C1 control characters.
      bool control = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
      if (length == 0 || control) {
        escape(length == 0 ? c : static_cast<unsigned char>(text[at + 1]));
        at += length == 0 ? 1 : length;
      } else {
        out.append(text.substr(at, length));
        at += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escape(c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++at;
  }
  return out + "\"";
}

bool ParseInt(const std::string& text, int* value) {
  // strtoll would stop at the terminator of an empty string, which would then pass as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // long long: a long has 32 bits on Windows, where an overflow would pass as LONG_MAX.
  long long number = strtoll(text.c_str(), &end, 10);
  // On overflow strtoll returns the nearest 64-bit limit, which this range also refuses, so errno
  // need not be checked. 2147483647 passes, 2147483648 does not, and a refusal leaves *value
  // untouched.
  if (*end != '\0' || number < INT32_MIN || number > INT32_MAX) return false;
  *value = static_cast<int>(number);
  return true;
}

// Unlike ParseInt, this writes *value even when it answers false: "1.5x" stores 1.5.
bool ParseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = strtod(text.c_str(), &end);
  return *end == '\0';
}

// ---- Files ----

std::string Described(int error) {
  char reason[128];
  DescribeError(error, reason, sizeof reason);
  return reason;
}

std::string CannotBeRead(const std::string& path, int error) {
  return path + ": cannot be read: " + Described(error);
}

std::string NoMemory(const std::string& path) {
  return path + ": " + Described(OutOfMemoryError());
}

bool FileText::CutByZeroByte() const {
  // A zero as the last byte cuts nothing off, so it is left out of the search. The size test also
  // keeps size() - 1 from wrapping on an empty file.
  return bytes.size() > 1 && memchr(bytes.bytes(), '\0', bytes.size() - 1) != nullptr;
}

std::string WhyUnread(const std::string& path, const FileText& file) {
  if (file.read.state == ReadState::kRead) return "";
  if (path.size() > kMaxPath) return path + ": path longer than 255 bytes";
  // Without its entries, the document would answer "no value" for what the file may hold.
  return CannotBeRead(path, file.read.error);
}

std::string WhyNotWritable(const std::string& path) {
  FileReplacer probe;  // never committed: the file stays as it is
  int error = probe.Open(path.c_str());
  if (error == 0) {
    static const char kZeros[4096] = {};
    size_t size = std::min<size_t>(FileText(path).bytes.size(), 16 << 20) + sizeof kZeros;
    // Writes whole blocks until size is covered or one fails: a file of 10000 bytes gives a size
    // of 14096, hence four blocks. The part taken from the file's size is capped at 16 MiB.
    for (size_t at = 0; error == 0 && at < size; at += sizeof kZeros) {
      error = probe.Write(kZeros, sizeof kZeros);
    }
  }
  return error != 0 ? ": " + Described(error) : "";
}

#if defined(_WIN32)
int LastWriteError() {
  DWORD error = GetLastError();
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PATH_NOT_FOUND:
      return -static_cast<int>(error);
    default:
      // Other codes give 0, so that an unrelated error is not reported as the cause.
      return 0;
  }
}

void ClearLastError() { SetLastError(0); }
#else
int LastWriteError() {
  switch (errno) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case ENOENT:
    case ENOTDIR:
    case EMFILE:
    case ENFILE:
      return -errno;
    default:
      return 0;
  }
}

// Successful calls need not reset errno, so an old value could otherwise pass for the cause of a
// later failure.
void ClearLastError() { errno = 0; }
#endif

std::string WhySaveFailed(const std::string& path, int last_error) {
  // A cause that lasts shows in the probe; one that passed (a failed flush of a full disk, a
  // lock that was held) only in what the system left after the save.
  std::string why = WhyNotWritable(path);
  if (!why.empty()) return why;
  if (last_error != 0) return ": " + Described(last_error);
  return "";
}

}  // namespace cfgtool
