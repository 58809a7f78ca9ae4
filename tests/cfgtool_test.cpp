// cfgtool as its users run it: on files, as a client of a running host, its help and its
// failures (a non-zero exit code and one line on stderr).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/tool_process.h"

namespace {

// A failure: non-zero exit, nothing on stdout, exactly one "cfgtool:" line on stderr.
void ExpectOneLineFailure(const ToolRun& run) {
  EXPECT_NE(0, run.exit_code);
  EXPECT_NE(-1, run.exit_code) << "the tool did not exit normally";
  EXPECT_EQ("", run.out);
  std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(1u, lines.size()) << run.err;
  EXPECT_EQ(0u, lines[0].rfind("cfgtool: ", 0)) << lines[0];
  EXPECT_EQ('\n', run.err.back());
}

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Without a setting of its own, the tool finds a host under its current folder.
ChildOptions In(const std::string& folder) { return {folder, {{"TRAMELO_ENDPOINT", {}}}, {}}; }

TEST(Cfgtool, SetThenGetStringsAndNumbers) {
  TempDir dir;
  const std::string file = dir / "app.cfg";
  struct Row {
    const char* what;
    std::vector<std::string> set;  // after FILE SECTION KEY
    std::vector<std::string> get;  // options of get
    const char* printed;
  };
  const Row rows[] = {
      {"string", {"hello world"}, {}, "hello world\n"},
      {"int", {"42", "--int"}, {"--int"}, "42\n"},
      {"negative int", {"--int", "-7"}, {"--int"}, "-7\n"},
      {"int read as a string", {"2147483647", "--int"}, {}, "2147483647\n"},
      {"double", {"2.5", "--double"}, {"--double"}, "2.50000000\n"},
      {"double read as an int", {"--double", "3.75"}, {"--int"}, "3\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string key = "k" + std::to_string(n++);
    std::vector<std::string> set = {"set", file, "sec", key};
    set.insert(set.end(), row.set.begin(), row.set.end());
    ToolRun stored = RunTool(set);
    EXPECT_EQ(0, stored.exit_code) << stored.err;
    EXPECT_EQ("", stored.out);
    EXPECT_EQ("", stored.err);
    std::vector<std::string> get = {"get", file, "sec", key};
    get.insert(get.end(), row.get.begin(), row.get.end());
    ToolRun read = RunTool(get);
    EXPECT_EQ(0, read.exit_code) << read.err;
    EXPECT_EQ(row.printed, read.out);
  }
  // Every key went into the one file, which was made by the first set.
  EXPECT_NE(std::string::npos, ReadFile(file).find("[sec]\nk0 = hello world\n"));

  // A refused number leaves the file as it was.
  std::string before = ReadFile(file);
  ExpectOneLineFailure(RunTool({"set", file, "sec", "bad", "12x", "--int"}));
  ExpectOneLineFailure(RunTool({"set", file, "sec", "bad", "4294967296", "--int"}));
  ExpectOneLineFailure(RunTool({"set", file, "sec", "bad", "1.5e", "--double"}));
  EXPECT_EQ(before, ReadFile(file));

  // An empty value erases the key.
  EXPECT_EQ(0, RunTool({"set", file, "sec", "k0", ""}).exit_code);
  ExpectOneLineFailure(RunTool({"get", file, "sec", "k0"}));
}

TEST(Cfgtool, ListIsSortedAndJsonHasTheEntries) {
  TempDir dir;
  const std::string file = dir / "list.cfg";
  WriteFile(file, "[b]\nz = 1\na = 2\n[a]\nk = say \"hi\" \\ ok\n[B]\nx = y\n");
  ToolRun plain = RunTool({"list", file});
  EXPECT_EQ(0, plain.exit_code) << plain.err;
  EXPECT_EQ("[B] x = y\n[a] k = say \"hi\" \\ ok\n[b] a = 2\n[b] z = 1\n", plain.out);

  ToolRun json = RunTool({"list", file, "--json"});
  EXPECT_EQ(0, json.exit_code) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ('[', json.out.front());
  EXPECT_EQ("]\n", json.out.substr(json.out.size() - 2));
  const char* objects[] = {
      R"({"section":"B","key":"x","value":"y"})",
      R"({"section":"a","key":"k","value":"say \"hi\" \\ ok"})",
      R"({"section":"b","key":"a","value":"2"})",
      R"({"section":"b","key":"z","value":"1"})",
  };
  size_t at = 0;
  for (const char* object : objects) {
    SCOPED_TRACE(object);
    size_t found = json.out.find(object, at);
    ASSERT_NE(std::string::npos, found);
    at = found + 1;
  }

  WriteFile(dir / "empty.cfg", "");
  EXPECT_EQ("", RunTool({"list", dir / "empty.cfg"}).out);
  EXPECT_EQ("[]\n", RunTool({"list", dir / "empty.cfg", "--json"}).out);
}

TEST(Cfgtool, CheckReportsIgnoredLinesWithTheirNumbers) {
  const char* const lines[] = {
      "[net]",     // 1
      "host = a",  // 2
      "novalue",   // 3: no "="
      "",          // 4: spacing
      "   ",       // 5: spacing
      "= x",       // 6: empty key
      "a/b = 1",   // 7: "/" in the key
      "host = b",  // 8: duplicate
      "k =",       // 9: empty value
      "[bad",      // 10: invalid header
      "port = 1",  // 11: under an invalid header: outside a section
      "[",         // 12: invalid header
      "[ ]",       // 13: header without a name
      "lost = 1",  // 14: outside a usable section
  };
  struct Expected {
    int line;
    const char* why;  // a part of the reason
  };
  const Expected expected[] = {
      {3, "\"=\""},   {6, "empty key"}, {7, "\"/\""},   {8, "duplicate"}, {9, "empty value"},
      {10, "header"}, {11, "outside"},  {12, "header"}, {13, "header"},   {14, "outside"}};
  const char* const ends[] = {"\n", "\r\n", "\r"};
  for (const char* end : ends) {
    SCOPED_TRACE(end[0] == '\n' ? "LF" : end[1] == '\n' ? "CR LF" : "CR");
    TempDir dir;
    std::string file = dir / "check.cfg";
    std::string text;
    for (const char* line : lines) text += std::string(line) + end;
    WriteFile(file, text);
    ToolRun run = RunTool({"check", file});
    EXPECT_EQ(1, run.exit_code);
    EXPECT_EQ("", run.err);
    std::vector<std::string> printed = Lines(run.out);
    ASSERT_EQ(std::size(expected), printed.size()) << run.out;
    for (size_t i = 0; i < printed.size(); ++i) {
      const Expected& e = expected[i];
      std::string line_text = lines[e.line - 1];
      SCOPED_TRACE(printed[i]);
      std::string head = file + ":" + std::to_string(e.line) + ": ";
      std::string tail = ": " + line_text;
      ASSERT_EQ(0u, printed[i].rfind(head, 0));
      ASSERT_GE(printed[i].size(), head.size() + tail.size());
      EXPECT_EQ(tail, printed[i].substr(printed[i].size() - tail.size()));
      std::string why =
          printed[i].substr(head.size(), printed[i].size() - head.size() - tail.size());
      EXPECT_NE(std::string::npos, why.find(e.why)) << why;
    }
    ToolRun json = RunTool({"check", file, "--json"});
    EXPECT_EQ(1, json.exit_code);
    EXPECT_EQ(0u, json.out.rfind(R"([{"line":3,"why":)", 0)) << json.out;
    EXPECT_NE(std::string::npos, json.out.find(R"({"line":14,)"));
  }
}

TEST(Cfgtool, CheckOfACleanFilePrintsNothing) {
  TempDir dir;
  std::string file = dir / "clean.cfg";
  WriteFile(file, "\xEF\xBB\xBF[a]\r\nk = v\r\n\r\n[b]\r\nx = 1\r\n");
  ToolRun run = RunTool({"check", file});
  EXPECT_EQ(0, run.exit_code);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("", run.err);
  EXPECT_EQ("[]\n", RunTool({"check", file, "--json"}).out);
}

// What `check` reports of file: its warnings (without the "cfgtool: " before them), then the
// ignored lines.
std::vector<std::string> CheckReport(const std::string& file) {
  ToolRun check = RunTool({"check", file});
  std::vector<std::string> report;
  for (const std::string& line : Lines(check.err)) {
    EXPECT_EQ(0u, line.rfind("cfgtool: ", 0)) << line;
    report.push_back(line.substr(std::string("cfgtool: ").size()));
  }
  std::vector<std::string> lines = Lines(check.out);
  report.insert(report.end(), lines.begin(), lines.end());
  return report;
}

TEST(Cfgtool, SetRefusesToDropWhatTheReaderIgnoresUnlessForced) {
  struct Row {
    const char* what;
    std::string text;
    bool refused;
  };
  const Row rows[] = {
      {"a comment and a duplicate key", "[net]\nhost = a\n# the old host\nhost = b\n", true},
      {"empty and blank lines only", "[net]\n\nhost = a\n \t \n\n", false},
      {"a byte order mark and CR LF", "\xEF\xBB\xBF[net]\r\nhost = a\r\n", false},
      {"a value longer than 255 bytes", "[net]\nhost = a\nkey = " + std::string(256, 'v') + "\n",
       true},
      {"an invalid header and its key", "[net]\nhost = a\n[a/b]\nx = 1\n", true},
      {"a key line before any header", "x = 1\n[net]\nhost = a\n", true},
      {"a zero byte", "[net]\nhost = a\n" + std::string(1, '\0') + "[more]\nx = 1\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string file = dir / "people.cfg";
    WriteFile(file, row.text);
    std::vector<std::string> report = CheckReport(file);
    EXPECT_EQ(row.refused, !report.empty());

    ToolRun set = RunTool({"set", file, "net", "port", "80"});
    if (row.refused) {
      EXPECT_EQ(3, set.exit_code);
      EXPECT_EQ("", set.out);
      std::vector<std::string> lines = Lines(set.err);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(0u, lines[0].rfind("cfgtool: set: " + file + " ", 0)) << lines[0];
      EXPECT_NE(std::string::npos, lines[0].find("--force")) << lines[0];
      // Named as check names them, and nothing else.
      EXPECT_EQ(report, std::vector<std::string>(lines.begin() + 1, lines.end())) << set.err;
      EXPECT_EQ(row.text, ReadFile(file));

      ToolRun forced = RunTool({"set", file, "net", "port", "80", "--force"});
      EXPECT_EQ(0, forced.exit_code) << forced.err;
      EXPECT_EQ("", forced.err);
      EXPECT_TRUE(CheckReport(file).empty()) << ReadFile(file);
    } else {
      EXPECT_EQ(0, set.exit_code) << set.err;
      EXPECT_EQ("", set.err);
    }
    EXPECT_EQ("a\n", RunTool({"get", file, "net", "host"}).out);
    EXPECT_EQ("80\n", RunTool({"get", file, "net", "port"}).out);
  }

  // The case in full: the comment and the second value are named and kept until --force.
  TempDir dir;
  const std::string file = dir / "people.cfg";
  const std::string text = "[net]\nhost = a\n# the old host\nhost = b\n";
  WriteFile(file, text);
  ToolRun set = RunTool({"set", file, "net", "host", "c"});
  std::vector<std::string> lines = Lines(set.err);
  ASSERT_EQ(3u, lines.size()) << set.err;
  EXPECT_EQ(file + ":3: no \"=\": ignored: # the old host", lines[1]);
  EXPECT_EQ(file + ":4: duplicate key: the first value stays: host = b", lines[2]);
  EXPECT_EQ(text, ReadFile(file));
  EXPECT_EQ(0, RunTool({"set", file, "net", "host", "c", "--force"}).exit_code);
  EXPECT_EQ("[net]\nhost = c\n\n", ReadFile(file));
}

// As a user without privileges, in a folder of its own: what it may not read or write stays as
// it was, and the tool says why.
TEST(Cfgtool, FilesTheUserMayNotReadOrWriteStayAsTheyWere) {
  constexpr uid_t kUser = 65534;
  TempDir dir;
  ASSERT_EQ(0, chown(dir.path().c_str(), kUser, kUser));
  // A folder of root's, which the user may read but not write to.
  const std::string closed = dir / "closed";
  ASSERT_EQ(0, mkdir(closed.c_str(), 0755));
  const std::string text = "[a]\nk = 1\n\n[b]\nx = 2\n\n";
  const ChildOptions as_user = {"", {}, kUser};
  struct Row {
    const char* what;
    std::string file;
    mode_t mode;
    const char* read_error;   // nullptr: get and list work
    const char* write_error;  // what set says
  };
  const Row rows[] = {
      {"unreadable", dir / "unreadable.cfg", 0000, "cannot be read: Permission denied",
       "cannot be read: Permission denied"},
      {"read-only", dir / "read-only.cfg", 0444, nullptr, "cannot be written: Permission denied"},
      {"in a folder not writable", closed + "/closed.cfg", 0644, nullptr,
       "cannot be written: Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(row.file, text);
    ASSERT_EQ(0, chown(row.file.c_str(), kUser, kUser));
    ASSERT_EQ(0, chmod(row.file.c_str(), row.mode));
    if (row.read_error != nullptr) {
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"get", row.file, "a", "k"}, {"list", row.file}}) {
        SCOPED_TRACE(Joined(args));
        ToolRun run = RunTool(args, as_user);
        ExpectOneLineFailure(run);
        EXPECT_NE(std::string::npos, run.err.find(row.file + ": " + row.read_error)) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find("no value")) << run.err;
      }
    } else {
      EXPECT_EQ("1\n", RunTool({"get", row.file, "a", "k"}, as_user).out);
      EXPECT_EQ("2\n", RunTool({"get", row.file, "b", "x"}, as_user).out);
      EXPECT_EQ("[a] k = 1\n[b] x = 2\n", RunTool({"list", row.file}, as_user).out);
    }
    // --force drops ignored lines, nothing more.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", row.file, "b", "x", "3"},
          {"set", row.file, "b", "x", "3", "--force"}}) {
      SCOPED_TRACE(Joined(args));
      ToolRun run = RunTool(args, as_user);
      ExpectOneLineFailure(run);
      EXPECT_NE(std::string::npos, run.err.find(row.file + ": " + row.write_error)) << run.err;
    }
    EXPECT_EQ(text, ReadFile(row.file));
    struct stat st;
    ASSERT_EQ(0, stat(row.file.c_str(), &st));
    EXPECT_EQ(row.mode, st.st_mode & 07777);
    EXPECT_EQ(kUser, st.st_uid);
  }
  // No new file was left beside them.
  std::vector<std::string> names;
  for (const std::string& folder : {dir.path(), closed}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"closed", "closed.cfg", "read-only.cfg", "unreadable.cfg"}),
            names);
}

TEST(Cfgtool, AFolderInTheFilesPlaceIsReadByNoCommand) {
  TempDir dir;
  const std::string folder = dir / "app.cfg";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  const std::vector<std::string> cases[] = {
      {"get", folder, "a", "k"},
      {"list", folder},
      {"check", folder},
      {"set", folder, "a", "k", "v"},
      {"set", folder, "a", "k", "v", "--force"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Joined(args));
    ToolRun run = RunTool(args);
    ExpectOneLineFailure(run);
    EXPECT_NE(std::string::npos, run.err.find(folder + ": cannot be read: Is a directory"))
        << run.err;
  }
  struct stat st;
  ASSERT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(Cfgtool, EverySubcommandHasHelp) {
  const char* const commands[] = {"get", "set", "list", "check", "host", "call", "help"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    std::string usage = std::string("usage: cfgtool ") + command;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "--help"}, {command, "-h"}, {"help", command}}) {
      SCOPED_TRACE(Joined(args));
      ToolRun run = RunTool(args);
      EXPECT_EQ(0, run.exit_code);
      EXPECT_EQ(0u, run.out.rfind(usage, 0)) << run.out;
      EXPECT_EQ("", run.err);
    }
  }
  ToolRun overall = RunTool({"--help"});
  EXPECT_EQ(0, overall.exit_code);
  EXPECT_EQ(0u, overall.out.rfind("usage: cfgtool", 0));
  for (const char* command : commands) {
    EXPECT_NE(std::string::npos, overall.out.find(std::string("  ") + command + " "));
  }
}

TEST(Cfgtool, FailuresExitNonZeroWithOneLine) {
  TempDir dir;
  std::string file = dir / "f.cfg";
  WriteFile(file, "[s]\nk = v\n");
  std::string missing = dir / "missing.cfg";
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"help", "frobnicate"},
      {"get"},
      {"get", file, "s"},
      {"get", file, "s", "k", "extra"},
      {"get", missing, "s", "k"},
      {"get", file, "s", "absent"},
      {"set", file, "s"},
      {"set", file, "s/x", "k", "v"},
      {"set", file, "s", "k", std::string(256, 'v')},
      {"set", dir / "no/such/folder/f.cfg", "s", "k", "v"},
      {"list"},
      {"list", missing},
      {"list", missing, "--json"},
      {"check"},
      {"check", missing},
      {"host", dir.path(), "extra"},
      {"host", dir / "no-such-folder"},
      {"call"},
      {"call", "frobnicate"},
      {"call", "get_cfgs", "only-one"},
      {"call", "files_read", "x.log", "not-a-number"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE("cfgtool " + Joined(args));
    ExpectOneLineFailure(RunTool(args, In(dir.path())));
  }
  EXPECT_EQ("[s]\nk = v\n", ReadFile(file));
}

TEST(Cfgtool, CallWithoutAHostFails) {
  TempDir dir;
  ToolRun run = RunTool({"call", "get_cfg_list"}, In(dir.path()));
  ExpectOneLineFailure(run);
  EXPECT_NE(std::string::npos, run.err.find("no host"));
  ExpectOneLineFailure(
      RunTool({"call", "get_log_paths", "--endpoint", dir / "none.sock"}, In(dir.path())));
}

TEST(Cfgtool, CallsARunningHost) {
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "data").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir / "logs").c_str(), 0700));
  WriteFile(dir / "data/work.cfg", "[net]\nhost = example.org\n");
  HostProcess host(dir.path());
  ASSERT_TRUE(host.WaitReady()) << host.Errors();
  const ChildOptions here = In(dir.path());

  ToolRun got = RunTool({"call", "get_cfgs", "net", "host"}, here);
  EXPECT_EQ(0, got.exit_code) << got.err;
  EXPECT_EQ("code: 0\nexample.org\n", got.out);

  ToolRun set = RunTool({"call", "modify_cfg", "net", "port", "9090"}, here);
  EXPECT_EQ(0, set.exit_code) << set.err;
  EXPECT_EQ("code: 0\n", set.out);

  ToolRun list = RunTool({"call", "get_cfg_list", "--json"}, here);
  EXPECT_EQ(0, list.exit_code) << list.err;
  EXPECT_EQ(R"({"procedure":"get_cfg_list","result":0,"items":[2,"net","host","net","port"]})"
            "\n",
            list.out);

  EXPECT_EQ(0, RunTool({"call", "set_log_path", dir / "logs"}, here).exit_code);
  EXPECT_EQ(0, RunTool({"call", "files_writes", "x.log", "hello", "-1"}, here).exit_code);
  EXPECT_EQ(0, RunTool({"call", "files_writes", "y.log", "more", "0"}, here).exit_code);
  // The names come in the registry's own order.
  ToolRun files = RunTool({"call", "files_get_list"}, here);
  EXPECT_EQ(0, files.exit_code) << files.err;
  EXPECT_TRUE(files.out == "length: 13\nname: x.log\nname: y.log\n" ||
              files.out == "length: 13\nname: y.log\nname: x.log\n")
      << files.out;
  ToolRun files_json = RunTool({"call", "files_get_list", "--json"}, here);
  const std::string json_head = R"({"procedure":"files_get_list","result":0,"items":[13,[)";
  EXPECT_TRUE(files_json.out == json_head + R"("x.log","y.log"]]})"
                                            "\n" ||
              files_json.out == json_head + R"("y.log","x.log"]]})"
                                            "\n")
      << files_json.out;

  // From elsewhere, with the socket named.
  TempDir elsewhere;
  ToolRun read = RunTool({"call", "files_read", "x.log", "0", "--endpoint", host.DefaultSocket()},
                         In(elsewhere.path()));
  EXPECT_EQ(0, read.exit_code) << read.err;
  EXPECT_EQ("length: 5\nhello\n", read.out);

  // A code below 0 is a failure, after the reply is printed.
  ToolRun absent = RunTool({"call", "get_cfgs", "net", "absent"}, here);
  EXPECT_NE(0, absent.exit_code);
  EXPECT_EQ(0u, absent.out.rfind("code: -986", 0)) << absent.out;
  EXPECT_EQ(1u, Lines(absent.err).size()) << absent.err;
  // An argument too long for the procedure is refused by the host.
  ExpectOneLineFailure(RunTool({"call", "get_cfgs", std::string(32, 's'), "k"}, here));

  EXPECT_EQ(0, host.Stop()) << host.Errors();
  std::string text = ReadFile(dir / "data/work.cfg");
  EXPECT_NE(std::string::npos, text.find("host = example.org\nport = 9090\n")) << text;
  EXPECT_EQ("hello", ReadFile(dir / "logs/x.log"));
}

}  // namespace
