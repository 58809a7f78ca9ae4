// cfgtool: read, change and check configuration files; host the standing configurations for
// other processes; call a running host's remote procedures.
//
// get, set, unset, list, sections and host run the shared library (libcfg) through its public
// interface, as its users do. The tool links its own copy of the reader for what that interface
// does not give: the reader's verdict on each line (check, and the refusal of set and unset),
// the names of a document's keys, and why a file cannot be read or written. Both copies keep
// their internal names to themselves.
#if !defined(_WIN32)
#include <signal.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "cfg.h"
#include "cfgtool/core.h"

namespace cfgtool {
namespace {

constexpr char kVersion[] = CFG_VERSION;

constexpr char kJsonHelp[] =
    "--json prints JSON. Well-formed UTF-8 is kept as it is; every other byte 0x80..0xFF becomes "
    "the code point of the same number, U+0080..U+00FF (written \\u0080..\\u00ff), so the output "
    "is valid JSON whatever the bytes; such a byte reads the same as that code point sent as "
    "UTF-8. Control characters (U+0000..U+001F, U+007F, U+0080..U+009F) are escaped.";

int RunHelp(const Invocation& invocation);

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = [] {
    std::vector<Command> all = FileCommands();
    all.push_back(HostCommand());
    all.push_back(CallCommand());
    all.push_back({"help", "help [COMMAND]", "Prints help.", {}, RunHelp});
    return all;
  }();
  return commands;
}

void PrintUsage(FILE* out) {
  fprintf(out,
          "usage: cfgtool COMMAND [OPTION...] [ARGUMENT...]\n       cfgtool --version\n\n"
          "commands:\n");
  for (const Command& command : Commands()) fprintf(out, "  %s\n", command.usage);
  fprintf(out,
          "\nOptions come before a command's arguments and \"--\" ends them: from the first "
          "argument on, everything is taken as an argument (\"-h\" and \"--json\" too).\n"
          "`cfgtool COMMAND --help` tells more.\n\n%s\n",
          kExitCodes);
}

const Command* FindCommand(const std::string& name) {
  for (const Command& command : Commands()) {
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
    return kExitOk;
  }
  if (args.size() > 1) return Usage("help: expected at most a COMMAND");
  const Command* command = FindCommand(args[0]);
  if (command == nullptr) return Usage("no command " + args[0] + " (see cfgtool --help)");
  PrintHelp(*command);
  return kExitOk;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("expected a command (see cfgtool --help)");
  if (args[0] == "--help" || args[0] == "-h") {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (args[0] == "--version") {
    if (args.size() > 1) return Usage("--version takes no arguments");
    printf("cfgtool %s\n", kVersion);
    return kExitOk;
  }
  const Command* command = FindCommand(args[0]);
  if (command == nullptr) return Usage("no command " + args[0] + " (see cfgtool --help)");
  Invocation invocation;
  std::string error;
  switch (ParseOptions(*command, std::vector<std::string>(args.begin() + 1, args.end()),
                       &invocation, &error)) {
    case Parsed::kHelp:
      PrintHelp(*command);
      return kExitOk;
    case Parsed::kRefused:
      return Usage(error);
    case Parsed::kRun:
      break;
  }
  return command->run(invocation);
}

}  // namespace
}  // namespace cfgtool

int main(int argc, char** argv) {
#if !defined(_WIN32)
  // A write past the file size limit fails with its error, which the tool reports, instead of
  // ending the tool.
  signal(SIGXFSZ, SIG_IGN);
#endif
  return cfgtool::Run(std::vector<std::string>(argv + 1, argv + argc));
}
