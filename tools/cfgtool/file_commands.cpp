// get, set, unset, list, sections and check: configuration files read and written through the
// shared library's documents, and the tool's own copy of the reader for each line's verdict
// and the names of a document's keys.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cfg.h"
#include "cfgtool/core.h"
#include "manage/config.h"

namespace cfgtool {
namespace {

// A document of the shared library's (libcfg), without a file of its own; released when it
// goes. A document with a file writes its changes back then, so a command that refuses leaves
// its document unchanged.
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
  bool Parse(const FileText& file) {
    return handle_ != nullptr && IConfig_Parse(handle_, file.text()) == CFG_OK;
  }
  // Makes path the document's file and reads it.
  bool Load(const std::string& path) {
    return handle_ != nullptr && IConfig_Load(handle_, path.c_str()) == CFG_OK;
  }
  IConfig* get() const { return handle_; }
  // Keeps the document unreleased to the end of the process: its release would write it back
  // once more, after the tool said the file was left as it was.
  void Keep() {
    static std::vector<IConfig*> kept;
    kept.push_back(handle_);
    handle_ = nullptr;
  }

 private:
  IConfig* handle_ = nullptr;
};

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
  // A default is printed as a value found would be, so it must be such a number too.
  const std::string* fallback = invocation.Value("--default");
  int fallback_int = 0;
  double fallback_double = 0;
  if (fallback != nullptr && as_int && !ParseInt(*fallback, &fallback_int)) {
    return Usage("get: --default: not a 32-bit integer: " + *fallback);
  }
  if (fallback != nullptr && as_double && !ParseDouble(*fallback, &fallback_double)) {
    return Usage("get: --default: not a number: " + *fallback);
  }
  const std::string& path = args[0];
  FileText file(path);
  std::string why = WhyUnread(path, file);
  if (!why.empty()) return Fail(why);
  LibraryDocument document;
  if (!document.Parse(file)) return Fail(NoMemory(path));
  const char* section = args[1].c_str();
  const char* key = args[2].c_str();
  char value[kValueSize] = {};
  bool found = IConfig_GetString(document.get(), section, key, value) == CFG_OK;
  if (!found && fallback == nullptr) return Fail("get: no value " + args[1] + "/" + args[2]);
  if (as_int) {
    printf("%d\n", found ? IConfig_GetInt(document.get(), section, key) : fallback_int);
  } else if (as_double) {
    printf("%.8f\n", found ? IConfig_GetDouble(document.get(), section, key) : fallback_double);
  } else {
    printf("%s\n", found ? value : fallback->c_str());
  }
  return kExitOk;
}

// The library's document of path, loaded for a change that set or unset writes back, once the
// tool found nothing that keeps it from writing: the file's read (a missing one is created
// only where missing_ok) and the lines the reader ignores, which a write drops (unless force).
// kExitOk and the loaded document, or the exit code of the failure, which was reported.
int LoadForChange(const char* command, const std::string& path, bool force, bool missing_ok,
                  LibraryDocument* document) {
  const std::string lead = std::string(command) + ": ";
  if (path.size() > kMaxPath) return Fail(lead + path + ": path longer than 255 bytes");
  // The file as it is now. Lines that another program adds before the write are not looked at:
  // the library's save merges their entries and, as always, drops what its reader ignores.
  FileText file(path);
  if (file.read.state == ReadState::kFailed) {
    return Fail(lead + CannotBeRead(path, file.read.error) + "; left as it was");
  }
  if (file.read.state == ReadState::kNoFolder && missing_ok) {
    return Fail(lead + path + ": cannot be created: " + Described(file.read.error) +
                " (its folder is missing)");
  }
  if (file.missing() && !missing_ok) return Fail(lead + CannotBeRead(path, file.read.error));
  // The file is written back from its entries alone; whatever else it holds would be lost. The
  // reader's verdict on each line comes from the tool's own copy of the reader.
  std::vector<std::string> dropped;
  if (file.CutByZeroByte()) dropped.push_back(ZeroByteText(path));
  CConfig reader("");
  bool parsed = ParseReporting(&reader, file.text(),
                               [&](size_t number, const char* why, std::string_view line) {
                                 dropped.push_back(IgnoredLineText(path, number, why, line));
                               });
  if (!parsed) return Fail(lead + NoMemory(path));
  if (!dropped.empty() && !force) {
    fflush(stdout);
    fprintf(stderr,
            "cfgtool: %s%s left as it was: writing it back would drop what the reader "
            "ignores (--force drops it):\n",
            lead.c_str(), path.c_str());
    for (const std::string& text : dropped) fprintf(stderr, "%s\n", text.c_str());
    return kExitWouldDrop;
  }
  // The library's document of the file itself: its save merges with what other processes (other
  // sets, a host) wrote to the file since, so that none of their keys is lost.
  if (!document->Load(path)) return Fail(lead + NoMemory(path));
  return kExitOk;
}

// Writes the changed document of path back through the library.
int SaveChange(const char* command, const std::string& path, LibraryDocument* document) {
  ClearLastError();
  if (IConfig_Save(document->get(), nullptr) == CFG_OK) return kExitOk;
  int last_error = LastWriteError();
  document->Keep();
  return Fail(std::string(command) + ": " + path + ": cannot be written" +
              WhySaveFailed(path, last_error) + "; left as it was");
}

// One SECTION KEY VALUE of set.
struct Change {
  const std::string* section;
  const std::string* key;
  const std::string* text;
  int as_int = 0;
  double as_double = 0;
};

// Stores change in document; the library's code.
int Apply(IConfig* document, const Change& change, bool as_int, bool as_double) {
  const char* section = change.section->c_str();
  const char* key = change.key->c_str();
  if (as_int) return IConfig_SetInt(document, section, key, change.as_int);
  if (as_double) return IConfig_SetDouble(document, section, key, change.as_double);
  return IConfig_SetString(document, section, key, change.text->c_str());
}

int RunSet(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  bool as_int;
  bool as_double;
  if (!NumberKind(invocation, &as_int, &as_double))
    return Usage("set: --int or --double, not both");
  if (args.size() < 4 || (args.size() - 1) % 3 != 0) {
    return Usage(
        "set: expected FILE SECTION KEY VALUE [SECTION KEY VALUE...] (see cfgtool set --help)");
  }
  std::vector<Change> changes;
  for (size_t at = 1; at < args.size(); at += 3) {
    Change change{&args[at], &args[at + 1], &args[at + 2]};
    if (as_int && !ParseInt(*change.text, &change.as_int)) {
      return Usage("set: not a 32-bit integer: " + *change.text);
    }
    if (as_double && !ParseDouble(*change.text, &change.as_double)) {
      return Usage("set: not a number: " + *change.text);
    }
    changes.push_back(change);
  }
  // Every change is tried on a document without a file first: one the library refuses leaves
  // the file as it was, the others too.
  {
    LibraryDocument trial;
    for (const Change& change : changes) {
      if (trial.get() == nullptr) return Fail("set: " + NoMemory(args[0]));
      if (Apply(trial.get(), change, as_int, as_double) != CFG_OK) {
        return Fail("set: refused " + *change.section + "/" + *change.key +
                    " (section and key at most 126 bytes together, no \"/\" in the section, "
                    "value at most 255 bytes on one line)");
      }
    }
  }
  const std::string& path = args[0];
  LibraryDocument document;
  int loaded = LoadForChange("set", path, invocation.Has("--force"), true, &document);
  if (loaded != kExitOk) return loaded;
  for (const Change& change : changes) {
    if (Apply(document.get(), change, as_int, as_double) != CFG_OK) {
      document.Keep();
      return Fail("set: " + NoMemory(path));
    }
  }
  return SaveChange("set", path, &document);
}

int RunUnset(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  if (args.size() != 3) return Usage("unset: expected FILE SECTION KEY (see cfgtool unset --help)");
  const std::string& path = args[0];
  LibraryDocument document;
  int loaded = LoadForChange("unset", path, invocation.Has("--force"), false, &document);
  if (loaded != kExitOk) return loaded;
  const char* section = args[1].c_str();
  const char* key = args[2].c_str();
  char value[kValueSize] = {};
  if (IConfig_GetString(document.get(), section, key, value) != CFG_OK) {
    return Fail("unset: no value " + args[1] + "/" + args[2] + "; " + path + " left as it was");
  }
  // An empty value erases the key.
  if (IConfig_SetString(document.get(), section, key, "") != CFG_OK) {
    return Fail("unset: " + NoMemory(path));
  }
  return SaveChange("unset", path, &document);
}

// The tool's reader and the library read a file differently: a libcfg.so of another version.
int Disagree(const char* command, const std::string& path, const std::string& what) {
  return Fail(std::string(command) + ": " + path +
              ": the library and the tool's reader disagree: " + what +
              " (a libcfg.so of another version?)");
}

// The keys of the file at path with their values, sorted by section and key (bytewise), as the
// library reads them; kExitOk, or the exit code of the failure, which was reported.
int ReadEntries(const char* command, const std::string& path, std::vector<CfgListRecord>* keys,
                std::vector<std::string>* values) {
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
    return Disagree(command, path,
                    std::to_string(library_count) + " keys against " + std::to_string(count));
  }
  keys->resize(static_cast<size_t>(count));
  int listed = names.GetList(keys->data(), count);
  if (listed < count) keys->resize(static_cast<size_t>(listed < 0 ? 0 : listed));
  for (const CfgListRecord& record : *keys) {
    char value[kValueSize] = {};
    if (IConfig_GetString(document.get(), record.section, record.key, value) != CFG_OK) {
      return Disagree(command, path, std::string("no value ") + record.section + "/" + record.key);
    }
    values->emplace_back(value);
  }
  return kExitOk;
}

int RunList(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  bool json = invocation.Has("--json");
  if (args.size() != 1) return Usage("list: expected FILE (see cfgtool list --help)");
  std::vector<CfgListRecord> keys;
  std::vector<std::string> values;
  int read = ReadEntries("list", args[0], &keys, &values);
  if (read != kExitOk) return read;
  if (json) printf("[");
  for (size_t i = 0; i < keys.size(); ++i) {
    const CfgListRecord& record = keys[i];
    if (json) {
      printf("%s{\"section\":%s,\"key\":%s,\"value\":%s}", i > 0 ? "," : "",
             JsonString(record.section).c_str(), JsonString(record.key).c_str(),
             JsonString(values[i]).c_str());
    } else {
      printf("[%s] %s = %s\n", record.section, record.key, values[i].c_str());
    }
  }
  if (json) printf("]\n");
  return kExitOk;
}

int RunSections(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  bool json = invocation.Has("--json");
  if (args.size() != 1) return Usage("sections: expected FILE (see cfgtool sections --help)");
  std::vector<CfgListRecord> keys;
  std::vector<std::string> values;
  int read = ReadEntries("sections", args[0], &keys, &values);
  if (read != kExitOk) return read;
  if (json) printf("[");
  const char* previous = nullptr;
  for (const CfgListRecord& record : keys) {
    // Sorted by section first: each section's keys come together.
    if (previous != nullptr && strcmp(previous, record.section) == 0) continue;
    if (json) {
      printf("%s%s", previous != nullptr ? "," : "", JsonString(record.section).c_str());
    } else {
      printf("%s\n", record.section);
    }
    previous = record.section;
  }
  if (json) printf("]\n");
  return kExitOk;
}

int RunCheck(const Invocation& invocation) {
  const std::vector<std::string>& args = invocation.args;
  bool json = invocation.Has("--json");
  if (args.size() != 1) return Usage("check: expected FILE (see cfgtool check --help)");
  const std::string& path = args[0];
  FileText file(path);
  if (file.read.state != ReadState::kRead) return Fail(CannotBeRead(path, file.read.error));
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
  return problems == 0 ? kExitOk : kExitFailure;
}

}  // namespace

std::vector<Command> FileCommands() {
  return {
      {"get",
       "get [--int|--double] [--default VALUE] FILE SECTION KEY",
       "Prints the value of SECTION/KEY in FILE; with --int or --double converted to a number. "
       "Fails, saying why, when FILE is missing or cannot be read (\"no value\" only when FILE "
       "was read and holds no such key). With --default, a key or section FILE does not hold "
       "prints VALUE instead and exits 0 (with --int or --double VALUE must be such a number and "
       "is printed as one); a FILE that is missing or cannot be read still fails.",
       {{"--int", false}, {"--double", false}, {"--default", true}},
       RunGet},
      {"set",
       "set [--int|--double] [--force] FILE SECTION KEY VALUE [SECTION KEY VALUE...]",
       "Sets SECTION/KEY to VALUE in FILE (created when missing) and writes the file once; "
       "several SECTION KEY VALUE given together are set together, or none of them when one is "
       "refused. An empty VALUE erases the key; with --int or --double every VALUE must be such a "
       "number. The file is written back from its entries alone: when it has lines the reader "
       "ignores (anything but empty lines: comments, duplicate keys, invalid headers and their "
       "keys, over-long values), set lists them as check does and refuses with exit code 3; "
       "--force writes anyway and drops them. A file that cannot be read, or not be written (a "
       "read-only file, a folder not writable, a full disk), is left as it was and the file and "
       "the reason printed.",
       {{"--int", false}, {"--double", false}, {"--force", false}},
       RunSet},
      {"unset",
       "unset [--force] FILE SECTION KEY",
       "Erases SECTION/KEY from FILE and writes the file, as set does. A key FILE does not hold "
       "is \"no value\" (exit code 1) and FILE is left as it was; a missing FILE is not created. "
       "Lines the reader ignores are refused with exit code 3 unless --force, as by set.",
       {{"--force", false}},
       RunUnset},
      {"list",
       "list [--json] FILE",
       "Prints every key of FILE with its value, sorted by section and key (bytewise).",
       {{"--json", false}},
       RunList},
      {"sections",
       "sections [--json] FILE",
       "Prints the name of each section of FILE that holds a key, one a line, sorted (bytewise) "
       "as list sorts them; a header without a key that the reader takes is no section.",
       {{"--json", false}},
       RunSections},
      {"check",
       "check [--json] FILE",
       "Prints each line of FILE that the reader ignores, with its number and why. Exit code 1 "
       "when there is any.",
       {{"--json", false}},
       RunCheck},
  };
}

}  // namespace cfgtool
