// call: one remote procedure of a running host, and its reply printed for a person or, with
// --json, as one object with named fields.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cfg.h"
#include "cfgtool/core.h"
#include "cfgtool/remote_library.h"
#include "tramelo.h"

namespace cfgtool {
namespace {

// What a reply holds after its first item (a code, count or length).
enum class Rest {
  kNothing,
  kValue,    // one string
  kBytes,    // the bytes of a file, printed as they are
  kEntries,  // sections and keys, in turn
  kNames,    // one block of names, each ended by a zero byte
};

struct Procedure {
  const char* name;
  const char* arguments;  // one letter per argument: s string, i integer
  const char* first;      // what the first item holds, the name of its field
  Rest rest;
  const char* rest_name;  // the field of the rest
  const char* usage;
};

constexpr Procedure kProcedures[] = {
    {"modify_cfg", "sss", "code", Rest::kNothing, nullptr, "SECTION KEY VALUE"},
    {"get_cfgs", "ss", "code", Rest::kValue, "value", "SECTION KEY"},
    {"modify_sys_cfg", "sss", "code", Rest::kNothing, nullptr, "SECTION KEY VALUE"},
    {"get_sys_cfgs", "ss", "code", Rest::kValue, "value", "SECTION KEY"},
    {"set_log_path", "s", "code", Rest::kNothing, nullptr, "FOLDER"},
    {"get_log_paths", "", "code", Rest::kValue, "path", ""},
    {"get_cfg_list", "", "count", Rest::kEntries, "entries", ""},
    {"files_writes", "ssi", "code", Rest::kNothing, nullptr, "NAME TEXT POSITION"},
    {"files_read", "si", "length", Rest::kBytes, "text", "NAME POSITION"},
    {"files_close", "s", "code", Rest::kNothing, nullptr, "NAME (\"\" closes all)"},
    {"files_get_list", "", "length", Rest::kNames, "names", ""},
};

const Procedure* FindProcedure(const std::string& name) {
  for (const Procedure& procedure : kProcedures) {
    if (name == procedure.name) return &procedure;
  }
  return nullptr;
}

std::string CodeName(int code) {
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
    case CFG_ERR_TOO_LARGE:
      return "too large for one reply";
    case CFG_ERR_TOO_MANY:
      return "too many managed files open";
    default:
      // The system's own error number, which the library passes on negated.
      return code > CFG_ERR_TOO_MANY ? Described(code) : "error";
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

// A reply taken apart by the procedure's layout. What a real host sends fills the fields; what
// no real host sends (a first item that is no integer, items beyond the layout) goes to more,
// so that nothing of a reply is lost.
struct Reply {
  Reply(const Procedure& procedure, const TrameloReply& reply) {
    Items items(reply);
    numbered = items.First(&first);
    for (int i = numbered ? 1 : 0; i < items.count; ++i) {
      const TrameloItem& item = items.items[i];
      std::string_view bytes = ItemBytes(item);
      bool taken = false;
      if (i == 1) {
        switch (procedure.rest) {
          case Rest::kValue:
          case Rest::kBytes:
            value = bytes;
            has_value = taken = true;
            break;
          case Rest::kNames:
            if (item.type == TRAMELO_BYTES) {
              names = BlockNames(bytes);
              has_value = taken = true;
            }
            break;
          default:
            break;
        }
      }
      if (procedure.rest == Rest::kEntries && i >= 1 && i % 2 == 1 && i + 1 < items.count) {
        entries.push_back({bytes, ItemBytes(items.items[i + 1])});
        has_value = true;
        ++i;
        continue;
      }
      if (!taken) more.push_back(bytes);
    }
  }

  struct Entry {
    std::string_view section;
    std::string_view key;
  };
  bool numbered = false;
  int first = 0;
  bool has_value = false;
  std::string_view value;
  std::vector<std::string_view> names;
  std::vector<Entry> entries;
  std::vector<std::string_view> more;
};

// The reply for a script: the values alone, each on a line of its own (a file's bytes as they
// are), without the code, which tells only success here.
void PrintPlain(const Procedure& procedure, const Reply& reply) {
  if (reply.has_value) {
    switch (procedure.rest) {
      case Rest::kValue:
        PrintBytes(reply.value);
        printf("\n");
        break;
      case Rest::kBytes:
        PrintBytes(reply.value);
        break;
      case Rest::kNames:
        for (std::string_view name : reply.names) {
          PrintBytes(name);
          printf("\n");
        }
        break;
      case Rest::kEntries:
        for (const Reply::Entry& entry : reply.entries) {
          printf("[");
          PrintBytes(entry.section);
          printf("] ");
          PrintBytes(entry.key);
          printf("\n");
        }
        break;
      default:
        break;
    }
  }
  for (std::string_view bytes : reply.more) {
    PrintBytes(bytes);
    printf("\n");
  }
}

std::string JsonList(const std::vector<std::string_view>& texts) {
  std::string out = "[";
  for (std::string_view text : texts) out += (out.size() > 1 ? "," : "") + JsonString(text);
  return out + "]";
}

// One object: the procedure, the host's result for the request (0: taken), then the fields of
// the reply by name.
void PrintJson(const Procedure& procedure, const TrameloReply& raw, const Reply& reply) {
  std::string out =
      "{\"procedure\":" + JsonString(procedure.name) + ",\"result\":" + std::to_string(raw.result);
  if (reply.numbered)
    out += ",\"" + std::string(procedure.first) + "\":" + std::to_string(reply.first);
  if (reply.has_value) {
    out += ",\"" + std::string(procedure.rest_name) + "\":";
    switch (procedure.rest) {
      case Rest::kNames:
        out += JsonList(reply.names);
        break;
      case Rest::kEntries: {
        out += "[";
        for (size_t i = 0; i < reply.entries.size(); ++i) {
          out += std::string(i > 0 ? "," : "") +
                 "{\"section\":" + JsonString(reply.entries[i].section) +
                 ",\"key\":" + JsonString(reply.entries[i].key) + "}";
        }
        out += "]";
        break;
      }
      default:
        out += JsonString(reply.value);
    }
  }
  if (!reply.more.empty()) out += ",\"more\":" + JsonList(reply.more);
  out += "}\n";
  PrintBytes(out);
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
  Reply taken(*procedure, *reply);
  int status = kExitOk;
  if (reply->result != 0) {
    status = Fail(std::string(procedure->name) + ": the host could not take the arguments (" +
                  std::to_string(reply->result) + ")");
  } else if (taken.numbered && taken.first < 0) {
    status = Fail(std::string(procedure->name) + ": " + CodeName(taken.first) + " (" +
                  std::to_string(taken.first) + ")");
  }
  // A JSON object tells a failure too; the plain output has a value only when there is one.
  if (json) {
    PrintJson(*procedure, *reply, taken);
  } else if (status == kExitOk) {
    PrintPlain(*procedure, taken);
  }
  client.free_reply(reply);
  return status;
}

#if defined(_WIN32)
#define CFGTOOL_CALL_DEFAULT "the pipe named after the full path of data in the current folder"
#else
#define CFGTOOL_CALL_DEFAULT "data/tramelo.sock under the current folder"
#endif

}  // namespace

Command CallCommand() {
  return {"call",
          "call [--json] [--endpoint " CFGTOOL_ENDPOINT "] PROCEDURE [ARGUMENT...]",
          "Calls a procedure of a running host and prints what it answered: the value alone "
          "(get_cfgs, get_sys_cfgs, get_log_paths), a line \"[SECTION] KEY\" per key "
          "(get_cfg_list), the bytes read as they are (files_read), a name per line "
          "(files_get_list), nothing for the others; a code below 0 prints nothing and fails, "
          "naming the code on stderr. With --json one object: \"procedure\", \"result\" (the "
          "host's answer to the request, 0: taken), the first item by name (\"code\", \"count\" "
          "or \"length\"), then \"value\", \"path\", \"entries\" ([{\"section\",\"key\"}...]), "
          "\"text\" or \"names\", and \"more\" for items no procedure gives. Procedures: "
          "modify_cfg SECTION KEY VALUE, get_cfgs SECTION KEY, modify_sys_cfg SECTION KEY VALUE, "
          "get_sys_cfgs SECTION KEY, set_log_path FOLDER, get_log_paths, get_cfg_list, "
          "files_writes NAME TEXT POSITION, files_read NAME POSITION, files_close NAME, "
          "files_get_list. The host is found at " CFGTOOL_ENDPOINT
          ", else at TRAMELO_ENDPOINT, by default " CFGTOOL_CALL_DEFAULT
          ". Options come before PROCEDURE; every argument after it is a value, \"-h\" and "
          "\"--json\" too.",
          {{"--json", false}, {"--endpoint", true}},
          RunCall};
}

}  // namespace cfgtool
