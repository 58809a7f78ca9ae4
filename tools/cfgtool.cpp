// cfgtool: read, change and check configuration files; host the standing configurations for
// other processes; call a running host's remote procedures.
//
// get, set, list and host run the shared library (libcfg) through its public interface, as its
// users do. The tool links its own copy of the reader for what that interface does not give:
// the reader's verdict on each line (check, and set's refusal), the names of a document's keys,
// and why a file cannot be read or written. Both copies keep their internal names to
// themselves.
#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cfg.h"
#include "manage/config.h"
#include "platform/file_io.h"
#include "platform/memory_block.h"
#include "platform/varnak.h"
#include "tramelo.h"
#if defined(_WIN32)
#include "endpoint.h"
#endif

namespace {

// Exit codes; each failure also prints one line on stderr (the exit code table of the help).
enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,      // a procedure's error code; a file that cannot be read or written
  kExitUsage = 2,        // unknown command, option or procedure; wrong arguments
  kExitWouldDrop = 3,    // set: writing the file back would drop lines the reader ignores
  kExitNoHost = 4,       // no host answers at the endpoint, or it went away before its reply
  kExitOtherUser = 5,    // the endpoint is another user's
  kExitTimeout = 6,      // no reply in time
  kExitTooLarge = 7,     // the reply is larger than a reply may be
  kExitBusy = 8,         // the host serves as many connections as it may
  kExitNoLibrary = 9,    // the remote-call library is missing (or lacks its entries)
  kExitCannotHost = 10,  // host: nothing listens at the endpoint
  kExitCallFailed = 11,  // any other failure of the call itself
};

int Fail(int code, const std::string& message) {
  fflush(stdout);
  fprintf(stderr, "cfgtool: %s\n", message.c_str());
  return code;
}

int Fail(const std::string& message) { return Fail(kExitFailure, message); }
int Usage(const std::string& message) { return Fail(kExitUsage, message); }

// ---- Options ----

struct Option {
  const char* name;
  bool takes_value;
};

// What a command was given: its options, then its arguments.
struct Invocation {
  std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for a flag)
  std::vector<std::string> args;

  bool Has(const char* name) const {
    for (const auto& option : options) {
      if (option.first == name) return true;
    }
    return false;
  }
  // The value of the last such option; nullptr when none was given.
  const std::string* Value(const char* name) const {
    const std::string* value = nullptr;
    for (const auto& option : options) {
      if (option.first == name) value = &option.second;
    }
    return value;
  }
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
                    Invocation* invocation, std::string* error) {
  size_t at = 0;
  while (at < given.size()) {
    const std::string& arg = given[at];
    if (arg == "--") {
      ++at;
      break;
    }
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
      value = given[++at];
    }
    invocation->options.emplace_back(arg, value);
    ++at;
  }
  invocation->args.assign(given.begin() + static_cast<std::ptrdiff_t>(at), given.end());
  return Parsed::kRun;
}

// ---- JSON ----

// The length of the well-formed UTF-8 sequence at text[at] of two bytes or more, else 0 (an
// ASCII byte, a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, or a cut sequence).
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  auto byte = [&](size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  auto continuation = [&](size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
    unsigned c = byte(i);
    return c >= low && c <= high;
  };
  unsigned lead = byte(0);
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

// A JSON string of any bytes. Well-formed UTF-8 stays as it is; each other byte 0x80..0xFF
// becomes the code point of the same number (U+0080..U+00FF, as \u00XX), so every byte keeps
// its value (though it reads the same as that code point sent as UTF-8); control characters
// (U+0000..U+001F, U+007F, U+0080..U+009F) are escaped.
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
  if (text.empty()) return false;
  char* end = nullptr;
  // long long: a long has 32 bits on Windows, where an overflow would pass as LONG_MAX.
  long long number = strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || number < INT32_MIN || number > INT32_MAX) return false;
  *value = static_cast<int>(number);
  return true;
}

bool ParseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = strtod(text.c_str(), &end);
  return *end == '\0';
}

std::string Described(int error) {
  char reason[128];
  DescribeError(error, reason, sizeof reason);
  return reason;
}

std::string CannotBeRead(const std::string& path, int error) {
  return path + ": cannot be read: " + Described(error);
}

// A file's text as the library reads it: whole, for reading only, never blocking on a pipe or
// a device. Read by the tool, which then hands the text to the library: what the tool checks
// is what the library reads, and the tool can say why a file cannot be read, which the
// library's interface does not tell.
struct FileText {
  explicit FileText(const std::string& path) : read(ReadWholeFile(path.c_str(), &bytes)) {}
  // The text; a zero byte ends it.
  const char* text() const { return bytes.bytes() != nullptr ? bytes.bytes() : ""; }
  // Whether a zero byte comes before the end of the file: the reader sees nothing after it.
  bool CutByZeroByte() const {
    return bytes.size() > 1 && memchr(bytes.bytes(), '\0', bytes.size() - 1) != nullptr;
  }

  MemoryBlock bytes{0, 0};
  ReadResult read;
};

// Why file, read from path for get or list, gives no document; empty when it was read. The
// file is read, not created.
std::string WhyUnread(const std::string& path, const FileText& file) {
  if (file.read.state == ReadState::kNoFile || file.read.state == ReadState::kNoFolder) {
    return path + ": no such file";
  }
  if (path.size() > kMaxPath) return path + ": path longer than 255 bytes";
  // Without its entries, the document would answer "no value" for what the file may hold.
  if (file.read.state != ReadState::kRead) return CannotBeRead(path, file.read.error);
  return "";
}

// A document of the shared library's (libcfg), without a file of its own; released when it
// goes.
class LibraryDocument {
 public:
  LibraryDocument() {
    if (create_iconfig(&handle_) != CFG_OK) handle_ = nullptr;
  }
  ~LibraryDocument() {
    if (handle_ != nullptr) release_iconfig(handle_);
  }
  LibraryDocument(const LibraryDocument&) = delete;
  LibraryDocument& operator=(const LibraryDocument&) = delete;

  // Reads the file's text into the document; false when memory ran out.
  bool Parse(const FileText& file) { return IConfig_Parse(handle_, file.text()) == CFG_OK; }
  // Makes path the document's file and reads it.
  bool Load(const std::string& path) {
    return handle_ != nullptr && IConfig_Load(handle_, path.c_str()) == CFG_OK;
  }
  IConfig* get() const { return handle_; }

 private:
  IConfig* handle_ = nullptr;
};

std::string NoMemory(const std::string& path) {
  return path + ": " + Described(OutOfMemoryError());
}

// ---- Files ----

const char* Why(LineFate fate) {
  switch (fate) {
    case LineFate::kEmptySection:
      return "header without a name: the key lines after it are ignored";
    case LineFate::kInvalidHeader:
      return "invalid header (a second \"[\", not exactly one \"]\", or a \"/\")";
    case LineFate::kNoSection:
      return "key line outside a section";
    case LineFate::kNoEquals:
      return "no \"=\": ignored";
    case LineFate::kSlashInKey:
      return "\"/\" in the key";
    case LineFate::kEmptyKey:
      return "empty key";
    case LineFate::kBracketKey:
      return "key begins with \"[\"";
    case LineFate::kEmptyValue:
      return "empty value";
    case LineFate::kValueTooLong:
      return "value longer than 255 bytes";
    case LineFate::kNameTooLong:
      return "section or key longer than 127 bytes";
    case LineFate::kDuplicate:
      return "duplicate key: the first value stays";
    default:
      return nullptr;
  }
}

using IgnoredLineReport =
    std::function<void(size_t number, const char* why, std::string_view line)>;

// Reads text into document, reporting each line the reader ignores with why; empty and blank
// lines are ordinary spacing and not reported. false when memory ran out.
bool ParseReporting(CConfig* document, const char* text, const IgnoredLineReport& report) {
  return document->Parse(text, [&](size_t number, std::string_view line, LineFate fate) {
    const char* why = Why(fate);
    if (why == nullptr) return;
    if (fate == LineFate::kNoEquals && line.find_first_not_of(" \t") == std::string_view::npos) {
      return;
    }
    report(number, why, line);
  }) == CFG_OK;
}

std::string IgnoredLineText(const std::string& path, size_t number, const char* why,
                            std::string_view line) {
  return path + ":" + std::to_string(number) + ": " + why + ": " + std::string(line);
}

std::string ZeroByteText(const std::string& path) {
  return path + ": a zero byte ends the text early";
}

// What keeps the library's writer from replacing the file at path, as ": reason"; empty when
// nothing does. The probe writes a new file a little larger than the file is now, so that a
// full disk or a file size limit shows as well as a folder that may not be written.
std::string WhyNotWritable(const std::string& path) {
  FileReplacer probe;  // never committed: the file stays as it is
  int error = probe.Open(path.c_str());
  if (error == 0) {
    static const char kZeros[4096] = {};
    size_t size = std::min<size_t>(FileText(path).bytes.size(), 16 << 20) + sizeof kZeros;
    for (size_t at = 0; error == 0 && at < size; at += sizeof kZeros) {
      error = probe.Write(kZeros, sizeof kZeros);
    }
  }
  return error != 0 ? ": " + Described(error) : "";
}

// The conversion asked for by --int or --double; false when both are given.
bool NumberKind(const Invocation& invocation, bool* as_int, bool* as_double) {
  *as_int = invocation.Has("--int");
  *as_double = invocation.Has("--double");
  return !(*as_int && *as_double);
}

int RunGet(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  bool as_int;
  bool as_double;
  if (!NumberKind(invocation, &as_int, &as_double))
    return Usage("get: --int or --double, not both");
  if (args.size() != 3) return Usage("get: expected FILE SECTION KEY (see cfgtool get --help)");
  const std::string& path = args[0];
  FileText file(path);
  std::string why = WhyUnread(path, file);
  if (!why.empty()) return Fail(why);
  LibraryDocument document;
  if (!document.Parse(file)) return Fail(NoMemory(path));
  const char* section = args[1].c_str();
  const char* key = args[2].c_str();
  char value[kValueSize] = {};
  if (IConfig_GetString(document.get(), section, key, value) != CFG_OK) {
    return Fail("get: no value " + args[1] + "/" + args[2]);
  }
  if (as_int) {
    printf("%d\n", IConfig_GetInt(document.get(), section, key));
  } else if (as_double) {
    printf("%.8f\n", IConfig_GetDouble(document.get(), section, key));
  } else {
    printf("%s\n", value);
  }
  return 0;
}

int RunSet(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  bool as_int;
  bool as_double;
  if (!NumberKind(invocation, &as_int, &as_double))
    return Usage("set: --int or --double, not both");
  bool force = invocation.Has("--force");
  if (args.size() != 4) {
    return Usage("set: expected FILE SECTION KEY VALUE (see cfgtool set --help)");
  }
  const std::string& path = args[0];
  if (path.size() > kMaxPath) return Fail(path + ": path longer than 255 bytes");
  // Read once: what is checked below is what gets written back. A missing file is created.
  FileText file(path);
  if (file.read.state == ReadState::kFailed) {
    return Fail("set: " + CannotBeRead(path, file.read.error) + "; left as it was");
  }
  if (file.read.state == ReadState::kNoFolder) {
    return Fail("set: " + path + ": cannot be created: its folder is missing");
  }
  // The file is written back from its entries alone; whatever else it holds would be lost. The
  // reader's verdict on each line comes from the tool's own copy of the reader.
  std::vector<std::string> dropped;
  if (file.CutByZeroByte()) dropped.push_back(ZeroByteText(path));
  CConfig reader("");
  bool parsed = ParseReporting(&reader, file.text(),
                               [&](size_t number, const char* why, std::string_view line) {
                                 dropped.push_back(IgnoredLineText(path, number, why, line));
                               });
  if (!parsed) return Fail("set: " + NoMemory(path));
  if (!dropped.empty() && !force) {
    fflush(stdout);
    fprintf(stderr,
            "cfgtool: set: %s left as it was: writing it back would drop what the reader "
            "ignores (--force drops it):\n",
            path.c_str());
    for (const std::string& text : dropped) fprintf(stderr, "%s\n", text.c_str());
    return kExitWouldDrop;
  }
  // The library's document of the file itself: its save merges with what other processes (other
  // sets, a host) wrote to the file since, so that none of their keys is lost.
  LibraryDocument document;
  if (!document.Load(path)) return Fail("set: " + NoMemory(path));
  const char* section = args[1].c_str();
  const char* key = args[2].c_str();
  int code;
  if (as_int) {
    int number;
    if (!ParseInt(args[3], &number)) return Usage("set: not a 32-bit integer: " + args[3]);
    code = IConfig_SetInt(document.get(), section, key, number);
  } else if (as_double) {
    double number;
    if (!ParseDouble(args[3], &number)) return Usage("set: not a number: " + args[3]);
    code = IConfig_SetDouble(document.get(), section, key, number);
  } else {
    code = IConfig_SetString(document.get(), section, key, args[3].c_str());
  }
  if (code != CFG_OK) {
    return Fail(
        "set: refused (section and key at most 126 bytes together, no \"/\" in the "
        "section, value at most 255 bytes)");
  }
  if (IConfig_Save(document.get(), nullptr) != CFG_OK) {
    return Fail("set: " + path + ": cannot be written" + WhyNotWritable(path) + "; left as it was");
  }
  return 0;
}

// The tool's reader and the library read a file differently: a libcfg.so of another version.
int Disagree(const std::string& path, const std::string& what) {
  return Fail("list: " + path + ": the library and the tool's reader disagree: " + what +
              " (a libcfg.so of another version?)");
}

int RunList(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  bool json = invocation.Has("--json");
  if (args.size() != 1) return Usage("list: expected FILE (see cfgtool list --help)");
  const std::string& path = args[0];
  FileText file(path);
  std::string why = WhyUnread(path, file);
  if (!why.empty()) return Fail(why);
  LibraryDocument document;
  if (!document.Parse(file)) return Fail(NoMemory(path));
  // The library's interface gives the number of keys, not their names: these come from the
  // tool's reader, the values from the library.
  CConfig names("");
  if (names.Parse(file.text()) != CFG_OK) return Fail(NoMemory(path));
  int count = names.GetList(nullptr, 0);
  if (count < 0) return Fail(NoMemory(path));
  int library_count = IConfig_GetList(document.get(), nullptr);
  if (library_count != count) {
    return Disagree(path, std::to_string(library_count) + " keys against " + std::to_string(count));
  }
  std::vector<CfgListRecord> records(static_cast<size_t>(count));
  int listed = names.GetList(records.data(), count);
  if (listed < count) count = listed;
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) {
    const CfgListRecord& record = records[static_cast<size_t>(i)];
    char value[kValueSize] = {};
    if (IConfig_GetString(document.get(), record.section, record.key, value) != CFG_OK) {
      return Disagree(path, std::string("no value ") + record.section + "/" + record.key);
    }
    values.emplace_back(value);
  }
  if (json) printf("[");
  for (int i = 0; i < count; ++i) {
    const CfgListRecord& record = records[static_cast<size_t>(i)];
    const std::string& value = values[static_cast<size_t>(i)];
    if (json) {
      printf("%s{\"section\":%s,\"key\":%s,\"value\":%s}", i > 0 ? "," : "",
             JsonString(record.section).c_str(), JsonString(record.key).c_str(),
             JsonString(value).c_str());
    } else {
      printf("[%s] %s = %s\n", record.section, record.key, value.c_str());
    }
  }
  if (json) printf("]\n");
  return 0;
}

int RunCheck(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  bool json = invocation.Has("--json");
  if (args.size() != 1) return Usage("check: expected FILE (see cfgtool check --help)");
  const std::string& path = args[0];
  FileText file(path);
  if (file.read.state == ReadState::kFailed) return Fail(CannotBeRead(path, file.read.error));
  if (file.read.state != ReadState::kRead) return Fail(path + ": no such file");
  if (file.CutByZeroByte()) fprintf(stderr, "cfgtool: %s\n", ZeroByteText(path).c_str());
  int problems = 0;
  if (json) printf("[");
  CConfig document("");
  bool parsed = ParseReporting(
      &document, file.text(), [&](size_t number, const char* why, std::string_view line) {
        if (json) {
          printf("%s{\"line\":%zu,\"why\":%s,\"text\":%s}", problems > 0 ? "," : "", number,
                 JsonString(why).c_str(), JsonString(line).c_str());
        } else {
          printf("%s\n", IgnoredLineText(path, number, why, line).c_str());
        }
        ++problems;
      });
  if (json) printf("]\n");
  if (!parsed) return Fail(NoMemory(path));
  return problems == 0 ? 0 : 1;
}

// ---- The remote-call library ----

// The remote-call library, loaded as the configuration library loads it; a second load of a
// loaded library takes one more reference to the same one.
class Library {
 public:
  Library() : module_(sys_LoadLibrary("tramelo.dll")) {}
  ~Library() {
    if (module_ != kInvalidModule) sys_FreeLibrary(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return module_ != kInvalidModule; }
  template <typename Entry>
  Entry Find(const char* name) const {
    return reinterpret_cast<Entry>(sys_GetProcAddress(module_, name));
  }

 private:
  sys_module_t module_;
};

// The client entries. tramelo_open, which tells why it cannot connect, is newer than the others
// and may be absent: get_tramelo connects then.
struct ClientEntries {
  using Open = int (*)(const char*, void**);
  using Get = void* (*)(const char*);
  using Call = int (*)(void*, const char*, const TrameloArg*, int, TrameloReply**);
  using FreeReply = void (*)(TrameloReply*);
  using Free = int (*)(void*);

  explicit ClientEntries(const Library& library)
      : open(library.Find<Open>("tramelo_open")),
        get(library.Find<Get>("get_tramelo")),
        call(library.Find<Call>("tramelo_call")),
        free_reply(library.Find<FreeReply>("tramelo_free_reply")),
        free(library.Find<Free>("free_tramelo")) {}
  bool usable() const { return (open || get) && call && free_reply && free; }
  // 0 and the connection in *client, or a TRAMELO_E* code.
  int Connect(const char* endpoint, void** client) const {
    *client = nullptr;
    if (open != nullptr) {
      int rv = open(endpoint, client);
      if (rv == TRAMELO_OK && *client == nullptr) return TRAMELO_ECONNECT;
      return rv;
    }
    *client = get(endpoint);
    return *client != nullptr ? TRAMELO_OK : TRAMELO_ECONNECT;
  }

  Open open;
  Get get;
  Call call;
  FreeReply free_reply;
  Free free;
};

// The endpoint that setting names (nullptr: TRAMELO_ENDPOINT, else data/tramelo.sock under the
// current folder, as the remote-call library takes it), without "ipc://": for messages.
std::string EndpointName(const char* setting) {
#if defined(_WIN32)
  // The pipe's name, as the remote-call library derives it.
  std::string pipe = tramelo::EndpointAddress(setting);
  return pipe.empty() ? std::string(setting != nullptr ? setting : getenv("TRAMELO_ENDPOINT"))
                      : pipe;
#endif
  std::string name = setting != nullptr ? setting : "";
  const char* variable = setting == nullptr ? getenv("TRAMELO_ENDPOINT") : nullptr;
  if (variable != nullptr) name = variable;
  if (name.empty()) {
    char current[kPathSize] = {};
    sys_GetCurrentPath(current);
    name = std::string(current) + "/data/tramelo.sock";
  }
  constexpr char kScheme[] = "ipc://";
  if (name.rfind(kScheme, 0) == 0) name.erase(0, sizeof kScheme - 1);
  return name;
}

// ---- Host ----

// Why the host does not listen at endpoint, from serving (what tramelo_serving gave); the exit
// code goes to *code.
std::string WhyNotServing(int serving, const std::string& endpoint, const ClientEntries& client,
                          int* code) {
  *code = kExitCannotHost;
  if (serving == TRAMELO_ENOMEM) return "no memory or thread to serve " + endpoint;
  // Whoever holds the endpoint may answer a client: another host of this user, or another
  // user's, whom the client refuses.
  if (client.usable() && serving != TRAMELO_EENDPOINT) {
    void* connection = nullptr;
    int opened = client.Connect(nullptr, &connection);
    if (opened == TRAMELO_OK) {
      client.free(connection);
      return "a host already serves " + endpoint;
    }
    if (opened == TRAMELO_EPEER) serving = TRAMELO_EPEER;
  }
  if (serving == TRAMELO_EPEER) {
    *code = kExitOtherUser;
#if defined(_WIN32)
    return "another user's pipe holds " + endpoint;
#else
    return "another user's socket holds " + endpoint;
#endif
  }
#if defined(_WIN32)
  if (serving == TRAMELO_EENDPOINT) return endpoint + " is not a pipe name (\\\\.\\pipe\\NAME)";
  return "cannot serve the pipe " + endpoint;
#else
  struct stat st;
  if (endpoint.find("://") == std::string::npos && lstat(endpoint.c_str(), &st) == 0 &&
      !S_ISSOCK(st.st_mode)) {
    return endpoint + " is not a socket";
  }
  if (serving == TRAMELO_EENDPOINT) return endpoint + " is not a local socket path";
  return "cannot listen at " + endpoint;
#endif
}

// The files of the two standing configurations: sys.cfg in the data folder, and the work
// configuration that config/path names at start-up (only cfg_load moves it, which no peer can).
std::vector<std::string> StandingFiles() {
  char current[kPathSize] = {};
  sys_GetCurrentPath(current);
  const std::string data = std::string(current) + kPathSeparator + "data" + kPathSeparator;
  char work[kPathSize] = {};
  if (get_sys_cfgs("config", "path", work) != CFG_OK) {
    return {data + "sys.cfg", data + "work.cfg"};
  }
  return {data + "sys.cfg", work};
}

// Writes the changed settings back, and says so on stderr when that starts to fail (the
// library keeps them changed, and the next write-back tries again) and on stdout when it works
// again.
class WriteBack {
 public:
  explicit WriteBack(std::vector<std::string> files) : files_(std::move(files)) {}

  // True when nothing changed is left unwritten. The last one, at the stop, reports nothing:
  // its caller does.
  bool Run(bool last = false) {
    bool written = save_cfg_file() == CFG_OK;
    if (last) return written;
    if (!written && !failing_) {
      Fail("host: cannot write back the settings: " + Why() +
           "; they are kept and tried again every second");
    } else if (written && failing_) {
      printf("cfgtool: settings written back\n");
      fflush(stdout);
    }
    failing_ = !written;
    return written;
  }

  // The files that cannot be written, with the reasons the tool can find. The library tells
  // only that a write-back failed (and its log which file and why), so the tool tries each.
  std::string Why() const {
    std::string told;
    for (const std::string& file : files_) {
      std::string why = WhyNotWritable(file);
      if (!why.empty()) told += (told.empty() ? "" : "; ") + file + why;
    }
    if (!told.empty()) return told;
    return files_[0] + " or " + files_[1] + " (the library's log says which and why)";
  }

 private:
  std::vector<std::string> files_;
  bool failing_ = false;
};

#if defined(_WIN32)
// Ctrl-C, Ctrl-Break, the console's closing or the session's end: the host stops as on SIGINT,
// SIGTERM and SIGHUP elsewhere. The handler runs on a thread of its own; the main thread writes
// back.
HANDLE g_stop_event = nullptr;

BOOL WINAPI StopHost(DWORD) {
  SetEvent(g_stop_event);
  // The system waits for the handler of a console that closes: the main thread writes back
  // meanwhile.
  Sleep(INFINITE);
  return TRUE;
}
#endif

int RunHost(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  if (args.size() > 1) return Usage("host: expected at most a FOLDER (see cfgtool host --help)");
  if (args.size() == 1 && chdir(args[0].c_str()) != 0) return Fail(args[0] + ": cannot enter");
#if defined(_WIN32)
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_event == nullptr || !SetConsoleCtrlHandler(StopHost, TRUE)) {
    return Fail("host: cannot wait for Ctrl-C");
  }
#else
  // Every thread, also those of the remote-call library, leaves the stop signals to the wait
  // below. Output whose reader went away and a file past the size limit are failed writes the
  // host lives through, not its end.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
#endif
  int started = cfg_init();
  if (started != CFG_OK) {
    return Fail("host: the configuration library did not start (" + std::to_string(started) + ")");
  }
  const std::string endpoint = EndpointName(nullptr);
  int code = kExitOk;
  std::string why;
  {
    // Given back before cfg_deinit, whose unloading of the library stops its threads.
    Library library;
    using Serving = int (*)();
    if (!library.loaded() || library.Find<void*>("proxy_regist_fun") == nullptr) {
      code = kExitNoLibrary;
      why = "the remote-call library is missing: nothing can be served";
    } else if (Serving serving = library.Find<Serving>("tramelo_serving")) {
      // Without the entry (an older library) whether it listens cannot be told.
      int state = serving();
      if (state != TRAMELO_OK) why = WhyNotServing(state, endpoint, ClientEntries(library), &code);
    }
  }
  if (!why.empty()) {
    cfg_deinit();
    return Fail(code, "host: " + why);
  }
  WriteBack write_back(StandingFiles());
  char current[kPathSize] = {};
  sys_GetCurrentPath(current);
  // A kill or a power cut loses at most the last second of changes: the write-back each second
  // does nothing while nothing changed.
#if defined(_WIN32)
  printf("cfgtool: hosting %s\\data at %s (stop with Ctrl-C)\n", current, endpoint.c_str());
  fflush(stdout);
  while (WaitForSingleObject(g_stop_event, 1000) == WAIT_TIMEOUT) write_back.Run();
#else
  printf("cfgtool: hosting %s/data at %s (stop with Ctrl-C)\n", current, endpoint.c_str());
  fflush(stdout);
  const timespec second = {1, 0};
  while (sigtimedwait(&stop, nullptr, &second) < 0) write_back.Run();
#endif
  printf("cfgtool: stopping\n");
  fflush(stdout);
  // Written here, where the result is seen; cfg_deinit then writes only what came in since.
  bool written = write_back.Run(true);
  cfg_deinit();
  int status = kExitOk;
  if (written) {
    printf("cfgtool: stopped, settings written back\n");
  } else {
    status = Fail("host: stopped, the settings could not be written back (" + write_back.Why() +
                  "): the changes since the last write-back are lost");
  }
#if defined(_WIN32)
  // The remote-call library's threads serve until the process ends. An ordinary exit ends them
  // wherever they are and then runs every library's clean-up, which can wait for a lock one of
  // them held (seen under Wine): all there was to write is done, so the process ends at once.
  fflush(stdout);
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
  return status;
}

// ---- Remote calls ----

struct Procedure {
  const char* name;
  const char* arguments;  // one letter per argument: s string, i integer
  const char* first;      // what the first item holds
  const char* usage;
};

constexpr Procedure kProcedures[] = {
    {"modify_cfg", "sss", "code", "SECTION KEY VALUE"},
    {"get_cfgs", "ss", "code", "SECTION KEY"},
    {"modify_sys_cfg", "sss", "code", "SECTION KEY VALUE"},
    {"get_sys_cfgs", "ss", "code", "SECTION KEY"},
    {"set_log_path", "s", "code", "FOLDER"},
    {"get_log_paths", "", "code", ""},
    {"get_cfg_list", "", "count", ""},
    {"files_writes", "ssi", "code", "NAME TEXT POSITION"},
    {"files_read", "si", "length", "NAME POSITION"},
    {"files_close", "s", "code", "NAME (\"\" closes all)"},
    {"files_get_list", "", "length", ""},
};

const Procedure* FindProcedure(const std::string& name) {
  for (const Procedure& procedure : kProcedures) {
    if (name == procedure.name) return &procedure;
  }
  return nullptr;
}

const char* CodeName(int code) {
  switch (code) {
    case CFG_ERR_PARAM:
      return "refused argument";
    case CFG_ERR_NOT_INIT:
      return "not initialised";
    case CFG_ERR_NO_REMOTE:
      return "no argument passing";
    case CFG_ERR_NOT_FOUND:
      return "not found";
    case CFG_ERR_OPEN_WRITE:
      return "cannot open for writing";
    case CFG_ERR_OPEN_READ:
      return "cannot open for reading";
    default:
      return "error";
  }
}

// The message and exit code for rv, a failed connection (connected false) or call to endpoint.
int CallFailure(int rv, const std::string& endpoint, const Procedure& procedure, bool connected) {
  switch (rv) {
    case TRAMELO_ECONNECT:
      if (connected) {
        return Fail(kExitNoHost, "call: the host at " + endpoint + " went away without a reply");
      }
      return Fail(kExitNoHost,
                  "call: no host answers at " + endpoint + " (is `cfgtool host` running there?)");
    case TRAMELO_EPEER:
      return Fail(kExitOtherUser,
                  "call: refused: " + endpoint + " is served by another user, not by this one");
    case TRAMELO_ETIMEOUT:
      return Fail(kExitTimeout, std::string("call: ") +
                                    (connected ? "no reply from " : "no answer to connect from ") +
                                    "the host at " + endpoint +
                                    " in time (TRAMELO_TIMEOUT_MS, by default 5000)");
    case TRAMELO_ETOOBIG:
      return Fail(kExitTooLarge, "call: the reply is larger than a reply may be (" +
                                     std::to_string(TRAMELO_MAX_REPLY / (1024 * 1024)) + " MiB)");
    case TRAMELO_EBUSY:
      return Fail(kExitBusy, "call: the host at " + endpoint +
                                 " is busy: it serves as many connections as it may");
    case TRAMELO_EENDPOINT:
#if defined(_WIN32)
      return Usage("call: " + endpoint + " is not a pipe name (\\\\.\\pipe\\NAME)");
#else
      return Usage("call: " + endpoint + " is not a local socket path");
#endif
    case TRAMELO_EINVAL:
      return Usage("call: the remote-call library refused the arguments (too long together?)");
    case TRAMELO_EUNKNOWN:
      return Fail(kExitCallFailed,
                  "call: the host at " + endpoint + " has no procedure " + procedure.name);
    case TRAMELO_EREFUSED:
      return Fail(kExitCallFailed, "call: the host refused the request as malformed or too large");
    case TRAMELO_ENOMEM:
      return Fail(kExitCallFailed, "call: no memory for the call");
    default:
      return Fail(kExitCallFailed, "call: the call failed (" + std::to_string(rv) + ")");
  }
}

// The bytes of an item: exactly its size, whatever they hold.
std::string_view ItemBytes(const TrameloItem& item) {
  if (item.data == nullptr || item.size <= 0) return {};
  return {item.data, static_cast<size_t>(item.size)};
}

// The names of a block, each ended by a zero byte, the block by an empty name; never beyond the
// block, so a last name without its zero byte ends where the block does.
std::vector<std::string_view> BlockNames(std::string_view block) {
  std::vector<std::string_view> names;
  size_t at = 0;
  while (at < block.size() && block[at] != '\0') {
    size_t end = block.find('\0', at);
    if (end == std::string_view::npos) end = block.size();
    names.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

void PrintBytes(std::string_view bytes) { fwrite(bytes.data(), 1, bytes.size(), stdout); }

// The items of a reply; count and items as the library gave them, none when it gave no array.
struct Items {
  explicit Items(const TrameloReply& reply)
      : items(reply.items), count(reply.items != nullptr && reply.count > 0 ? reply.count : 0) {}
  const TrameloItem* items;
  int count;
  // The first item as a 4-byte integer (a code, count or length), when it is one.
  bool First(int* value) const {
    if (count == 0 || items[0].type != TRAMELO_BYTES || ItemBytes(items[0]).size() != 4) {
      return false;
    }
    memcpy(value, items[0].data, 4);
    return true;
  }
};

void PrintItems(const Procedure& procedure, const TrameloReply& reply, bool json) {
  Items items(reply);
  int first = 0;
  bool numbered = items.First(&first);
  // files_get_list gives its names in one block of bytes after the length.
  bool names = std::string(procedure.name) == "files_get_list";
  if (json) {
    printf("{\"procedure\":%s,\"result\":%d,\"items\":[", JsonString(procedure.name).c_str(),
           reply.result);
  }
  for (int i = 0; i < items.count; ++i) {
    const TrameloItem& item = items.items[i];
    std::string_view bytes = ItemBytes(item);
    bool block = names && i > 0 && item.type == TRAMELO_BYTES;
    if (json) {
      if (i > 0) printf(",");
      if (i == 0 && numbered) {
        printf("%d", first);
      } else if (block) {
        printf("[");
        const char* comma = "";
        for (std::string_view name : BlockNames(bytes)) {
          printf("%s%s", comma, JsonString(name).c_str());
          comma = ",";
        }
        printf("]");
      } else {
        printf("%s", JsonString(bytes).c_str());
      }
    } else if (i == 0 && numbered) {
      if (first < 0) {
        printf("%s: %d (%s)\n", procedure.first, first, CodeName(first));
      } else {
        printf("%s: %d\n", procedure.first, first);
      }
    } else if (block) {
      for (std::string_view name : BlockNames(bytes)) {
        printf("name: ");
        PrintBytes(name);
        printf("\n");
      }
    } else if (std::string(procedure.name) == "get_cfg_list" && i > 0) {
      // Section and key, in turn.
      printf(i % 2 == 1 ? "[" : "");
      PrintBytes(bytes);
      printf(i % 2 == 1 ? "] " : "\n");
    } else {
      PrintBytes(bytes);
      printf("\n");
    }
  }
  if (json) printf("]}\n");
}

int RunCall(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  bool json = invocation.Has("--json");
  const std::string* endpoint_option = invocation.Value("--endpoint");
  if (endpoint_option != nullptr && endpoint_option->empty()) {
#if defined(_WIN32)
    return Usage("call: --endpoint needs a pipe name");
#else
    return Usage("call: --endpoint needs a socket path");
#endif
  }
  if (args.empty()) {
    return Usage("call: expected PROCEDURE [ARGUMENT...] (see cfgtool call --help)");
  }
  const Procedure* procedure = FindProcedure(args[0]);
  if (procedure == nullptr) return Usage("call: no procedure " + args[0]);
  size_t expected = strlen(procedure->arguments);
  if (args.size() - 1 != expected) {
    return Usage(std::string("call: ") + procedure->name + " takes " +
                 (expected == 0 ? "no arguments" : procedure->usage));
  }
  std::vector<TrameloArg> arguments(expected);
  std::vector<int> numbers(expected);
  for (size_t i = 0; i < expected; ++i) {
    const std::string& text = args[i + 1];
    if (procedure->arguments[i] == 'i') {
      if (!ParseInt(text, &numbers[i])) return Usage("call: not a 32-bit integer: " + text);
      arguments[i] = {TRAMELO_INT, &numbers[i], 4};
    } else {
      arguments[i] = {TRAMELO_STRING, text.c_str(), static_cast<int>(text.size())};
    }
  }
  const char* setting = endpoint_option != nullptr ? endpoint_option->c_str() : nullptr;
  const std::string endpoint = EndpointName(setting);
  Library library;
  if (!library.loaded()) return Fail(kExitNoLibrary, "call: the remote-call library is missing");
  ClientEntries client(library);
  if (!client.usable()) {
    return Fail(kExitNoLibrary, "call: the remote-call library lacks its client entries");
  }
  void* connection = nullptr;
  int opened = client.Connect(setting, &connection);
  if (opened != TRAMELO_OK) return CallFailure(opened, endpoint, *procedure, false);
  TrameloReply* reply = nullptr;
  int rv = client.call(connection, procedure->name, arguments.data(),
                       static_cast<int>(arguments.size()), &reply);
  client.free(connection);
  if (rv != TRAMELO_OK) return CallFailure(rv, endpoint, *procedure, true);
  if (reply == nullptr) return Fail(kExitCallFailed, "call: the remote-call library gave no reply");
  PrintItems(*procedure, *reply, json);
  int status = kExitOk;
  int code = 0;
  if (reply->result != 0) {
    status = Fail(std::string(procedure->name) + ": the host could not take the arguments (" +
                  std::to_string(reply->result) + ")");
  } else if (Items(*reply).First(&code) && code < 0) {
    status = Fail(std::string(procedure->name) + ": " + CodeName(code) + " (" +
                  std::to_string(code) + ")");
  }
  client.free_reply(reply);
  return status;
}

// ---- Help ----

constexpr char kJsonHelp[] =
    "--json prints JSON. Well-formed UTF-8 is kept as it is; every other byte 0x80..0xFF becomes "
    "the code point of the same number, U+0080..U+00FF (written \\u0080..\\u00ff), so the output "
    "is valid JSON whatever the bytes; such a byte reads the same as that code point sent as "
    "UTF-8. Control characters (U+0000..U+001F, U+007F, U+0080..U+009F) are escaped.";

// How the help names the endpoint and the stop on this system.
#if defined(_WIN32)
#define CFGTOOL_ENDPOINT "PIPE"
#define CFGTOOL_NOT_ENDPOINT "no pipe name (\\\\.\\pipe\\NAME)"
#define CFGTOOL_HOST_DEFAULT "a pipe named after the full path of FOLDER\\data"
#define CFGTOOL_CALL_DEFAULT "the pipe named after the full path of data in the current folder"
#define CFGTOOL_TAKEN "another process holds the pipe"
#define CFGTOOL_OTHER_USER "another user's pipe"
#define CFGTOOL_STOP "Ctrl-C or Ctrl-Break"
#else
#define CFGTOOL_ENDPOINT "SOCKET"
#define CFGTOOL_NOT_ENDPOINT "no local socket path"
#define CFGTOOL_HOST_DEFAULT "data/tramelo.sock under FOLDER"
#define CFGTOOL_CALL_DEFAULT "data/tramelo.sock under the current folder"
#define CFGTOOL_TAKEN "something that is no socket is there"
#define CFGTOOL_OTHER_USER "another user's socket"
#define CFGTOOL_STOP "SIGINT, SIGTERM or SIGHUP"
#endif

constexpr char kExitCodes[] =
    "Exit codes:\n"
    "   0  success\n"
    "   1  failed: the procedure answered an error (a code below 0, printed first), a file "
    "cannot be read or written, no such value; check: lines are ignored\n"
    "   2  usage: unknown command, option or procedure, wrong arguments, an endpoint that "
    "is " CFGTOOL_NOT_ENDPOINT
    "\n"
    "   3  set: writing back would drop lines the reader ignores\n"
    "   4  no host answers at the endpoint, or it went away without a reply\n"
    "   5  the endpoint is another user's: refused\n"
    "   6  no reply in time (TRAMELO_TIMEOUT_MS, by default 5000)\n"
    "   7  the reply is larger than a reply may be (64 MiB)\n"
    "   8  the host is busy: it serves as many connections as it may\n"
    "   9  the remote-call library is missing\n"
    "  10  host: it cannot listen at its endpoint\n"
    "  11  the call failed otherwise (the host has no such procedure, refused the request, no "
    "memory)";

int RunHelp(const Invocation& invocation);

const Command kCommands[] = {
    {"get",
     "get [--int|--double] FILE SECTION KEY",
     "Prints the value of SECTION/KEY in FILE; with --int or --double converted to a number. "
     "Fails, saying why, when FILE is missing or cannot be read (\"no value\" only when FILE was "
     "read and holds no such key).",
     {{"--int", false}, {"--double", false}},
     RunGet},
    {"set",
     "set [--int|--double] [--force] FILE SECTION KEY VALUE",
     "Sets SECTION/KEY in FILE (created when missing) and writes the file; an empty VALUE erases "
     "the key; with --int or --double VALUE must be such a number. The file is written back "
     "from its entries alone: when it has lines the reader ignores (anything but empty lines: "
     "comments, duplicate keys, invalid headers and their keys, over-long values), set lists "
     "them as check does and refuses with exit code 3; --force writes anyway and drops them. A "
     "file that cannot be read, or not be written (a read-only file, a folder not writable), is "
     "left as it was and the reason printed.",
     {{"--int", false}, {"--double", false}, {"--force", false}},
     RunSet},
    {"list",
     "list [--json] FILE",
     "Prints every key of FILE with its value, sorted by section and key (bytewise).",
     {{"--json", false}},
     RunList},
    {"check",
     "check [--json] FILE",
     "Prints each line of FILE that the reader ignores, with its number and why. Exit code 1 when "
     "there is any.",
     {{"--json", false}},
     RunCheck},
    {"host",
     "host [FOLDER]",
     "Serves the configurations of FOLDER/data (default: the current folder) to other processes "
     "until " CFGTOOL_STOP ". Changed settings are written back within about a second and at "
     "the stop; a write-back that fails is reported on stderr and tried again, and a stop that "
     "cannot write back exits with 1. The endpoint is "
     "TRAMELO_ENDPOINT, by default " CFGTOOL_HOST_DEFAULT ". Prints \"hosting\" once it "
     "listens. When it cannot, it says why and exits with 10 (a host already serves "
     "there, " CFGTOOL_TAKEN ", the setting is " CFGTOOL_NOT_ENDPOINT "), 5 (" CFGTOOL_OTHER_USER
     " holds it) or 9 (the remote-call library is missing).",
     {},
     RunHost},
    {"call",
     "call [--json] [--endpoint " CFGTOOL_ENDPOINT "] PROCEDURE [ARGUMENT...]",
     "Calls a procedure of a running host and prints its reply. Procedures: modify_cfg SECTION "
     "KEY VALUE, get_cfgs SECTION KEY, modify_sys_cfg SECTION KEY VALUE, get_sys_cfgs SECTION "
     "KEY, set_log_path FOLDER, get_log_paths, get_cfg_list, files_writes NAME TEXT POSITION, "
     "files_read NAME POSITION, files_close NAME, files_get_list. The host is found "
     "at " CFGTOOL_ENDPOINT ", else at TRAMELO_ENDPOINT, by default " CFGTOOL_CALL_DEFAULT
     ". Options "
     "come before PROCEDURE; every argument after it is a value, \"-h\" and \"--json\" too.",
     {{"--json", false}, {"--endpoint", true}},
     RunCall},
    {"help", "help [COMMAND]", "Prints help.", {}, RunHelp},
};

void PrintUsage(FILE* out) {
  fprintf(out, "usage: cfgtool COMMAND [OPTION...] [ARGUMENT...]\n\ncommands:\n");
  for (const Command& command : kCommands) fprintf(out, "  %s\n", command.usage);
  fprintf(out,
          "\nOptions come before a command's arguments and \"--\" ends them: from the first "
          "argument on, everything is taken as an argument (\"-h\" and \"--json\" too).\n"
          "`cfgtool COMMAND --help` tells more.\n\n%s\n",
          kExitCodes);
}

const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

void PrintHelp(const Command& command) {
  printf("usage: cfgtool %s\n\n%s\n", command.usage, command.help);
  bool json = false;
  for (const Option& option : command.options) json = json || std::string(option.name) == "--json";
  if (json) printf("\n%s\n", kJsonHelp);
  if (std::string(command.name) == "call") printf("\n%s\n", kExitCodes);
}

int RunHelp(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  if (args.empty()) {
    PrintUsage(stdout);
    return 0;
  }
  if (args.size() > 1) return Usage("help: expected at most a COMMAND");
  const Command* command = FindCommand(args[0]);
  if (command == nullptr) return Usage("no command " + args[0] + " (see cfgtool --help)");
  PrintHelp(*command);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("expected a command (see cfgtool --help)");
  if (args[0] == "--help" || args[0] == "-h") {
    PrintUsage(stdout);
    return 0;
  }
  const Command* command = FindCommand(args[0]);
  if (command == nullptr) return Usage("no command " + args[0] + " (see cfgtool --help)");
  Invocation invocation;
  std::string error;
  switch (ParseOptions(*command, std::vector<std::string>(args.begin() + 1, args.end()),
                       &invocation, &error)) {
    case Parsed::kHelp:
      PrintHelp(*command);
      return 0;
    case Parsed::kRefused:
      return Usage(error);
    case Parsed::kRun:
      break;
  }
  return command->run(invocation);
}
