// What every command of cfgtool shares: exit codes, options, JSON, numbers, messages, and what
// the tool tells of a file it cannot read or write.
#ifndef CFG_TOOLS_CFGTOOL_CORE_H_
#define CFG_TOOLS_CFGTOOL_CORE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/memory_block.h"

namespace cfgtool {

// Exit codes; each failure also prints one line on stderr (the exit code table of the help).
enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,      // a procedure's error code; a file that cannot be read or written
  kExitUsage = 2,        // unknown command, option or procedure; wrong arguments
  kExitWouldDrop = 3,    // set, unset: writing the file back would drop lines the reader ignores
  kExitNoHost = 4,       // no host answers at the endpoint, or it went away before its reply
  kExitOtherUser = 5,    // the endpoint is another user's
  kExitTimeout = 6,      // no reply in time
  kExitTooLarge = 7,     // the reply is larger than a reply may be
  kExitBusy = 8,         // the host serves as many connections as it may
  kExitNoLibrary = 9,    // the remote-call library is missing (or lacks its entries)
  kExitCannotHost = 10,  // host: nothing listens at the endpoint
  kExitCallFailed = 11,  // any other failure of the call itself
};

extern const char kExitCodes[];

// How the help names the endpoint and the stop on this system.
#if defined(_WIN32)
#define CFGTOOL_ENDPOINT "PIPE"
#define CFGTOOL_NOT_ENDPOINT "no pipe name (\\\\.\\pipe\\NAME)"
#else
#define CFGTOOL_ENDPOINT "SOCKET"
#define CFGTOOL_NOT_ENDPOINT "no local socket path"
#endif

// Prints "cfgtool: message" on stderr, after whatever stdout holds; returns code.
int Fail(int code, const std::string& message);
inline int Fail(const std::string& message) { return Fail(kExitFailure, message); }
inline int Usage(const std::string& message) { return Fail(kExitUsage, message); }

// ---- Options ----

struct Option {
  const char* name;
  bool takes_value;
};

// What a command was given: its options, then its arguments.
struct Invocation {
  std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for a flag)
  std::vector<std::string> args;

  bool Has(const char* name) const;
  // The value of the last such option; nullptr when none was given.
  const std::string* Value(const char* name) const;
};

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  std::vector<Option> options;
  int (*run)(const Invocation& invocation);
};

enum class Parsed { kRun, kHelp, kRefused };

// Options come first: "--" ends them, and from the first argument that is no option on (one
// not starting with "-", or "-" alone) everything is an argument, "-h" and "--json" too.
Parsed ParseOptions(const Command& command, const std::vector<std::string>& given,
                    Invocation* invocation, std::string* error);

// The commands of each family, in the order the help lists them.
std::vector<Command> FileCommands();
Command HostCommand();
Command CallCommand();

// ---- Values ----

// A JSON string of any bytes. Well-formed UTF-8 stays as it is; each other byte 0x80..0xFF
// becomes the code point of the same number (U+0080..U+00FF, as \u00XX), so every byte keeps
// its value (though it reads the same as that code point sent as UTF-8); control characters
// (U+0000..U+001F, U+007F, U+0080..U+009F) are escaped.
std::string JsonString(std::string_view text);

// A whole decimal 32-bit integer; false for anything else.
bool ParseInt(const std::string& text, int* value);
// A whole number as strtod reads it; false for anything else.
bool ParseDouble(const std::string& text, double* value);

// ---- Files ----

// The system's text for a negative error number of the platform layer.
std::string Described(int error);

// "path: cannot be read: reason".
std::string CannotBeRead(const std::string& path, int error);
// "path: reason" for a lack of memory.
std::string NoMemory(const std::string& path);

// A file's text as the library reads it: whole, for reading only, never blocking on a pipe or
// a device. Read by the tool, which then hands the text to the library: what the tool checks
// is what the library reads, and the tool can say why a file cannot be read, which the
// library's interface does not tell.
struct FileText {
  explicit FileText(const std::string& path) : read(ReadWholeFile(path.c_str(), &bytes)) {}
  // The text; a zero byte ends it.
  const char* text() const { return bytes.bytes() != nullptr ? bytes.bytes() : ""; }
  // Whether a zero byte comes before the end of the file: the reader sees nothing after it.
  bool CutByZeroByte() const;
  bool missing() const {
    return read.state == ReadState::kNoFile || read.state == ReadState::kNoFolder;
  }

  MemoryBlock bytes{0, 0};
  ReadResult read;
};

// Why file, read from path, gives no document: "path: cannot be read: reason", for a missing
// file too; empty when it was read. Nothing is created.
std::string WhyUnread(const std::string& path, const FileText& file);

// What keeps the library's writer from replacing the file at path, as ": reason"; empty when
// nothing does (any more). The probe writes a new file a little larger than the file is now,
// so that a full disk or a file size limit shows as well as a folder that may not be written;
// the file stays as it was.
std::string WhyNotWritable(const std::string& path);

// The error number the system left after a failed library call, as a negative number of the
// platform layer, when it is one a failed write of a file gives; 0 otherwise. Read at once
// after the call.
int LastWriteError();
// Clears what LastWriteError reads, before the call.
void ClearLastError();

// Why the library's save of path failed, as ": reason": what the probe finds, else what the
// system left after the save (last_error, from LastWriteError), else nothing the tool can tell.
std::string WhySaveFailed(const std::string& path, int last_error);

}  // namespace cfgtool

#endif  // CFG_TOOLS_CFGTOOL_CORE_H_
