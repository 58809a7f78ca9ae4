// cfgtool: read, change and check configuration files; host the standing configurations for
// other processes; call a running host's remote procedures.
#include <signal.h>
#include <unistd.h>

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

namespace {

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};

constexpr int kExitFailure = 1;
// set refused to write a file back because lines the reader ignores would be lost.
constexpr int kExitWouldDrop = 3;

int Fail(const std::string& message) {
  fflush(stdout);
  fprintf(stderr, "cfgtool: %s\n", message.c_str());
  return kExitFailure;
}

bool HasFlag(std::vector<std::string>* args, const char* flag) {
  for (auto it = args->begin(); it != args->end(); ++it) {
    if (*it == flag) {
      args->erase(it);
      return true;
    }
  }
  return false;
}

// The value of "--name value", removed from args; empty when absent.
std::string TakeOption(std::vector<std::string>* args, const char* name) {
  for (size_t i = 0; i + 1 < args->size(); ++i) {
    if ((*args)[i] == name) {
      std::string value = (*args)[i + 1];
      args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
      return value;
    }
  }
  return {};
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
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
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool ParseInt(const std::string& text, int* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  long number = strtol(text.c_str(), &end, 10);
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

// A file's text as the library reads it: whole, for reading only.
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

// A document of a file; the file is read, not created.
class FileDocument {
 public:
  explicit FileDocument(const std::string& path) : path_(path) {}
  bool Open(std::string* error) {
    if (!is_file_exist(path_.c_str())) {
      *error = path_ + ": no such file";
      return false;
    }
    if (path_.size() > kMaxPath) {
      *error = path_ + ": path longer than 255 bytes";
      return false;
    }
    document_.Load(path_.c_str());
    ReadResult read = document_.last_read();
    if (read.state == ReadState::kFailed) {
      // Without its entries, the document would answer "no value" for what the file may hold.
      *error = CannotBeRead(path_, read.error);
      return false;
    }
    if (read.state != ReadState::kRead) {
      *error = path_ + ": no such file";
      return false;
    }
    return true;
  }
  CConfig& document() { return document_; }

 private:
  std::string path_;
  CConfig document_{""};
};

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
// nothing does before the writing itself.
std::string WhyNotWritable(const std::string& path) {
  FileReplacer probe;  // never committed: the file stays as it is
  int error = probe.Open(path.c_str());
  return error != 0 ? ": " + Described(error) : "";
}

int RunGet(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool as_int = HasFlag(&args, "--int");
  bool as_double = HasFlag(&args, "--double");
  if (args.size() != 3) return Fail("get: expected FILE SECTION KEY (see cfgtool get --help)");
  FileDocument file(args[0]);
  std::string error;
  if (!file.Open(&error)) return Fail(error);
  char value[kValueSize] = {};
  if (file.document().GetString(args[1].c_str(), args[2].c_str(), value) != CFG_OK) {
    return Fail("get: no value " + args[1] + "/" + args[2]);
  }
  if (as_int) {
    printf("%d\n", file.document().GetInt(args[1].c_str(), args[2].c_str()));
  } else if (as_double) {
    printf("%.8f\n", file.document().GetDouble(args[1].c_str(), args[2].c_str()));
  } else {
    printf("%s\n", value);
  }
  return 0;
}

int RunSet(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool as_int = HasFlag(&args, "--int");
  bool as_double = HasFlag(&args, "--double");
  bool force = HasFlag(&args, "--force");
  if (args.size() != 4)
    return Fail("set: expected FILE SECTION KEY VALUE (see cfgtool set --help)");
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
  // Without a path of its own, the document writes only where Save names.
  CConfig document("");
  // The file is written back from its entries alone; whatever else it holds would be lost.
  std::vector<std::string> dropped;
  if (file.CutByZeroByte()) dropped.push_back(ZeroByteText(path));
  bool parsed = ParseReporting(&document, file.text(),
                               [&](size_t number, const char* why, std::string_view line) {
                                 dropped.push_back(IgnoredLineText(path, number, why, line));
                               });
  if (!parsed) return Fail("set: " + path + ": " + Described(OutOfMemoryError()));
  if (!dropped.empty() && !force) {
    fflush(stdout);
    fprintf(stderr,
            "cfgtool: set: %s left as it was: writing it back would drop what the reader "
            "ignores (--force drops it):\n",
            path.c_str());
    for (const std::string& text : dropped) fprintf(stderr, "%s\n", text.c_str());
    return kExitWouldDrop;
  }
  const char* section = args[1].c_str();
  const char* key = args[2].c_str();
  int code;
  if (as_int) {
    int number;
    if (!ParseInt(args[3], &number)) return Fail("set: not a 32-bit integer: " + args[3]);
    code = document.SetInt(section, key, number);
  } else if (as_double) {
    double number;
    if (!ParseDouble(args[3], &number)) return Fail("set: not a number: " + args[3]);
    code = document.SetDouble(section, key, number);
  } else {
    code = document.SetString(section, key, args[3].c_str());
  }
  if (code != CFG_OK) {
    return Fail(
        "set: refused (section and key at most 126 bytes together, no \"/\" in the "
        "section, value at most 255 bytes)");
  }
  if (document.Save(path.c_str()) != CFG_OK) {
    return Fail("set: " + path + ": cannot be written" + WhyNotWritable(path) + "; left as it was");
  }
  return 0;
}

int RunList(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool json = HasFlag(&args, "--json");
  if (args.size() != 1) return Fail("list: expected FILE (see cfgtool list --help)");
  FileDocument file(args[0]);
  std::string error;
  if (!file.Open(&error)) return Fail(error);
  CConfig& document = file.document();
  int count = document.GetList(nullptr, 0);
  std::vector<CfgListRecord> records(static_cast<size_t>(count));
  int listed = document.GetList(records.data(), count);
  if (listed < count) count = listed;
  if (json) printf("[");
  for (int i = 0; i < count; ++i) {
    const CfgListRecord& record = records[static_cast<size_t>(i)];
    char value[kValueSize] = {};
    document.GetString(record.section, record.key, value);
    if (json) {
      printf("%s{\"section\":%s,\"key\":%s,\"value\":%s}", i > 0 ? "," : "",
             JsonString(record.section).c_str(), JsonString(record.key).c_str(),
             JsonString(value).c_str());
    } else {
      printf("[%s] %s = %s\n", record.section, record.key, value);
    }
  }
  if (json) printf("]\n");
  return 0;
}

int RunCheck(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool json = HasFlag(&args, "--json");
  if (args.size() != 1) return Fail("check: expected FILE (see cfgtool check --help)");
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
                 JsonString(why).c_str(), JsonString(std::string(line)).c_str());
        } else {
          printf("%s\n", IgnoredLineText(path, number, why, line).c_str());
        }
        ++problems;
      });
  if (json) printf("]\n");
  if (!parsed) return Fail(path + ": " + Described(OutOfMemoryError()));
  return problems == 0 ? 0 : 1;
}

// ---- Host ----

int RunHost(const std::vector<std::string>& args) {
  if (args.size() > 1) return Fail("host: expected at most a FOLDER (see cfgtool host --help)");
  if (args.size() == 1 && chdir(args[0].c_str()) != 0) return Fail(args[0] + ": cannot enter");
  // Every thread, also those of the remote-call library, leaves the signals to sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  cfg_init();
  char current[kPathSize] = {};
  sys_GetCurrentPath(current);
  printf("cfgtool: hosting %s/data (stop with Ctrl-C)\n", current);
  fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  cfg_deinit();
  printf("cfgtool: stopped, settings written back\n");
  return 0;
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

const char* TransportName(int rv) {
  switch (rv) {
    case TRAMELO_ECONNECT:
      return "no host answers (is `cfgtool host` running in this folder?)";
    case TRAMELO_ETIMEOUT:
      return "no reply in time";
    case TRAMELO_EUNKNOWN:
      return "the host has no such procedure";
    case TRAMELO_EREFUSED:
      return "the host refused the request";
    default:
      return "the call failed";
  }
}

// The client entries of the remote-call library, loaded as the configuration library loads it.
struct Client {
  using Get = void* (*)(const char*);
  using Call = int (*)(void*, const char*, const TrameloArg*, int, TrameloReply**);
  using FreeReply = void (*)(TrameloReply*);
  using Free = int (*)(void*);
  sys_module_t module = sys_LoadLibrary("tramelo.dll");
  Get get = reinterpret_cast<Get>(sys_GetProcAddress(module, "get_tramelo"));
  Call call = reinterpret_cast<Call>(sys_GetProcAddress(module, "tramelo_call"));
  FreeReply free_reply =
      reinterpret_cast<FreeReply>(sys_GetProcAddress(module, "tramelo_free_reply"));
  Free free = reinterpret_cast<Free>(sys_GetProcAddress(module, "free_tramelo"));
  bool usable() const { return get && call && free_reply && free; }
};

void PrintItems(const Procedure& procedure, const TrameloReply& reply, bool json) {
  if (json) {
    printf("{\"procedure\":%s,\"result\":%d,\"items\":[", JsonString(procedure.name).c_str(),
           reply.result);
  }
  for (int i = 0; i < reply.count; ++i) {
    const TrameloItem& item = reply.items[i];
    std::string text(item.data, static_cast<size_t>(item.size));
    bool number = item.type == TRAMELO_BYTES && item.size == 4 && i == 0;
    int value = 0;
    if (number) memcpy(&value, item.data, 4);
    if (json) {
      if (i > 0) printf(",");
      if (number) {
        printf("%d", value);
      } else if (item.type == TRAMELO_BYTES) {
        // A block of names, each ended by a zero byte.
        printf("[");
        size_t at = 0;
        bool first = true;
        while (at < text.size() && text[at] != '\0') {
          size_t end = text.find('\0', at);
          printf("%s%s", first ? "" : ",", JsonString(text.substr(at, end - at)).c_str());
          first = false;
          at = end + 1;
        }
        printf("]");
      } else {
        printf("%s", JsonString(text).c_str());
      }
    } else if (number) {
      if (value < 0) {
        printf("%s: %d (%s)\n", procedure.first, value, CodeName(value));
      } else {
        printf("%s: %d\n", procedure.first, value);
      }
    } else if (item.type == TRAMELO_BYTES) {
      size_t at = 0;
      while (at < text.size() && text[at] != '\0') {
        size_t end = text.find('\0', at);
        printf("name: %s\n", text.substr(at, end - at).c_str());
        at = end + 1;
      }
    } else if (std::string(procedure.name) == "get_cfg_list") {
      printf("%s%s", i % 2 == 1 ? "[" : "", text.c_str());
      printf(i % 2 == 1 ? "] " : "\n");
    } else {
      printf("%s\n", text.c_str());
    }
  }
  if (json) printf("]}\n");
}

int RunCall(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool json = HasFlag(&args, "--json");
  std::string endpoint = TakeOption(&args, "--endpoint");
  if (args.empty()) return Fail("call: expected PROCEDURE [ARGUMENT...] (see cfgtool call --help)");
  const Procedure* procedure = FindProcedure(args[0]);
  if (procedure == nullptr) return Fail("call: no procedure " + args[0]);
  size_t expected = strlen(procedure->arguments);
  if (args.size() - 1 != expected) {
    return Fail(std::string("call: ") + procedure->name + " takes " + procedure->usage);
  }
  std::vector<TrameloArg> arguments(expected);
  std::vector<int> numbers(expected);
  for (size_t i = 0; i < expected; ++i) {
    const std::string& text = args[i + 1];
    if (procedure->arguments[i] == 'i') {
      if (!ParseInt(text, &numbers[i])) return Fail("call: not a 32-bit integer: " + text);
      arguments[i] = {TRAMELO_INT, &numbers[i], 4};
    } else {
      arguments[i] = {TRAMELO_STRING, text.c_str(), static_cast<int>(text.size())};
    }
  }
  Client client;
  if (!client.usable()) return Fail("call: the remote-call library is missing");
  void* connection = client.get(endpoint.empty() ? nullptr : endpoint.c_str());
  if (connection == nullptr) return Fail(std::string("call: ") + TransportName(TRAMELO_ECONNECT));
  TrameloReply* reply = nullptr;
  int rv = client.call(connection, procedure->name, arguments.data(),
                       static_cast<int>(arguments.size()), &reply);
  client.free(connection);
  if (rv != TRAMELO_OK) return Fail(std::string("call: ") + TransportName(rv));
  PrintItems(*procedure, *reply, json);
  int status = 0;
  if (reply->result != 0) {
    status = Fail(std::string(procedure->name) + ": the host could not take the arguments (" +
                  std::to_string(reply->result) + ")");
  } else if (reply->count > 0 && reply->items[0].size == 4) {
    int code;
    memcpy(&code, reply->items[0].data, 4);
    if (code < 0) {
      status = Fail(std::string(procedure->name) + ": " + CodeName(code) + " (" +
                    std::to_string(code) + ")");
    }
  }
  client.free_reply(reply);
  return status;
}

int RunHelp(const std::vector<std::string>& args);

constexpr Command kCommands[] = {
    {"get", "get FILE SECTION KEY [--int|--double]",
     "Prints the value of SECTION/KEY in FILE; with --int or --double converted to a number. "
     "Fails, saying why, when FILE is missing or cannot be read (\"no value\" only when FILE was "
     "read and holds no such key).",
     RunGet},
    {"set", "set FILE SECTION KEY VALUE [--int|--double] [--force]",
     "Sets SECTION/KEY in FILE (created when missing) and writes the file; an empty VALUE erases "
     "the key. The file is written back from its entries alone: when it has lines the reader "
     "ignores (anything but empty lines: comments, duplicate keys, invalid headers and their "
     "keys, over-long values), set lists them as check does and refuses with exit code 3; "
     "--force writes anyway and drops them. A file that cannot be read, or not be written (a "
     "read-only file, a folder not writable), is left as it was and the reason printed.",
     RunSet},
    {"list", "list FILE [--json]",
     "Prints every key of FILE with its value, sorted by section and key (bytewise).", RunList},
    {"check", "check FILE [--json]",
     "Prints each line of FILE that the reader ignores, with its number and why. Exit code 1 when "
     "there is any.",
     RunCheck},
    {"host", "host [FOLDER]",
     "Serves the configurations of FOLDER/data (default: the current folder) to other processes "
     "until SIGINT or SIGTERM, then writes changed settings back.",
     RunHost},
    {"call", "call PROCEDURE [ARGUMENT...] [--json] [--endpoint SOCKET]",
     "Calls a procedure of a running host and prints its reply. Procedures: modify_cfg SECTION "
     "KEY VALUE, get_cfgs SECTION KEY, modify_sys_cfg SECTION KEY VALUE, get_sys_cfgs SECTION "
     "KEY, set_log_path FOLDER, get_log_paths, get_cfg_list, files_writes NAME TEXT POSITION, "
     "files_read NAME POSITION, files_close NAME, files_get_list. The host is found at "
     "TRAMELO_ENDPOINT, by default data/tramelo.sock under the current folder.",
     RunCall},
    {"help", "help [COMMAND]", "Prints help.", RunHelp},
};

void PrintUsage(FILE* out) {
  fprintf(out, "usage: cfgtool COMMAND [ARGUMENT...]\n\ncommands:\n");
  for (const Command& command : kCommands) fprintf(out, "  %s\n", command.usage);
  fprintf(out, "\n`cfgtool COMMAND --help` tells more.\n");
}

const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

int RunHelp(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage(stdout);
    return 0;
  }
  const Command* command = FindCommand(args[0]);
  if (command == nullptr) return Fail("no command " + args[0]);
  printf("usage: cfgtool %s\n\n%s\n", command->usage, command->help);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    Fail("expected a command (see cfgtool --help)");
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h") return RunHelp({});
  const Command* command = FindCommand(args[0]);
  if (command == nullptr) return Fail("no command " + args[0] + " (see cfgtool --help)");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const std::string& arg : rest) {
    if (arg == "--help" || arg == "-h") return RunHelp({command->name});
  }
  return command->run(rest);
}
