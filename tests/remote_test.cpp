// The remote procedure bridge: binding and registration, the reply items of each procedure, the
// variants of the remote-call library that lack entries, and the teardown gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfg.h"
#include "manage/cfg_mange.h"
#include "remote/remote_binding.h"
#include "remote/remote_procedures.h"
#include "support/remote_support.h"
#include "support/test_support.h"

namespace {

using Items = std::vector<RemoteItem>;

#if defined(__linux__)
// The peak resident memory of the process starts again from what it holds now.
bool ResetPeakMemory() {
  // Writing 5 to clear_refs is the Linux request that brings the peak resident size (VmHWM) down
  // to the current one. It needs a kernel and permissions that allow it, so callers must check the
  // result.
  FILE* refs = fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return false;
  bool reset = fputs("5", refs) >= 0;
  // The stream is buffered, so the write may reach the kernel only when the file is closed; a
  // refusal can then show up in fclose alone. fclose stands first in the expression so that the
  // file is closed even when fputs failed.
  return fclose(refs) == 0 && reset;
}

// The peak resident memory of the process in bytes; -1 when unknown.
long long PeakMemory() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  long long kib = -1;
  char line[256];
  while (fgets(line, sizeof line, status) != nullptr) {
    // sscanf gives 1 only on the line that starts with "VmHWM:" and holds a number. On other lines
    // kib keeps its -1, which becomes the unknown answer if the line never comes.
    if (sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  }
  fclose(status);
  return kib < 0 ? -1 : kib * 1024;
}
#endif
using Arguments = std::vector<std::string>;

struct Registration {
  const char* name;
  RemoteProcedure procedure;
  bool takes_arguments;
};

// The registration order the remote callers rely on.
const Registration kRegistrations[] = {
    {"modify_cfg", remote_modify_cfg, true},
    {"get_cfgs", remote_get_cfgs, true},
    {"modify_sys_cfg", remote_modify_sys_cfg, true},
    {"get_sys_cfgs", remote_get_sys_cfgs, true},
    {"set_log_path", remote_set_log_path, true},
    {"get_log_paths", remote_get_log_paths, false},
    {"get_cfg_list", remote_get_cfg_list, false},
    {"files_writes", remote_files_writes, true},
    {"files_read", remote_files_read, true},
    {"files_close", remote_files_close, true},
    {"files_get_list", remote_files_get_list, false},
};
// The tests use this count both as the expected number of registrations after one cfg_init and as
// the offset of the second round after another, so a new procedure has to be added to the table at
// its place in the order.
constexpr size_t kRegistrationCount = sizeof kRegistrations / sizeof kRegistrations[0];

struct EntryState {
  const char* name;
  bool present;
};

// Takes a snapshot of which entries are bound at the moment of the call, so it has to be called
// again after each bind or unbind. An entry added to RemoteEntries is checked by the binding tests
// only once it is listed here.
std::vector<EntryState> BoundEntries() {
  const RemoteEntries& e = g_remote_entries;
  return {
      {"proxy_regist_fun", e.proxy_regist_fun != nullptr},
      {"tramelo_call", e.tramelo_call != nullptr},
      {"free_tramelo", e.free_tramelo != nullptr},
      {"get_tramelo", e.get_tramelo != nullptr},
      {"tramelo_is_connected", e.tramelo_is_connected != nullptr},
      {"tramelo_push_param", e.tramelo_push_param != nullptr},
      {"tramelo_pop_param", e.tramelo_pop_param != nullptr},
      {"tramelo_push_string", e.tramelo_push_string != nullptr},
      {"tramelo_pop_string", e.tramelo_pop_string != nullptr},
  };
}

RemoteItem BlockItem(const std::string& bytes) { return {'P', bytes}; }

// The 4-byte integer of an item, or false when the item is not one.
bool IntOf(const RemoteItem& item, int* value) {
  // The size is checked before the copy, so a block of another length is never read as an integer.
  // memcpy is used because the bytes of a string need not be aligned for an int.
  if (item.first != 'P' || item.second.size() != sizeof *value) return false;
  memcpy(value, item.second.data(), sizeof *value);
  return true;
}

// The names of a file-list block, sorted (the registry has no order of its own). Bytes after the
// closing empty name that are not zero show up as "<garbage>".
std::vector<std::string> BlockNames(const std::string& block) {
  std::vector<std::string> names;
  // Walks the names, each closed by a zero byte, until an empty one. For the seven bytes 'a' 0 'b'
  // 'b' 0 0 0 the names start at 0 and 2, then at is 5, where a zero ends the list. An empty block
  // gives no names.
  size_t at = 0;
  while (at < block.size() && block[at] != '\0') {
    size_t end = block.find('\0', at);
    // A name that runs to the end of the block without a zero byte cannot be followed by another,
    // so the walk stops with a marker that equals no expected name.
    if (end == std::string::npos) {
      names.push_back("<unterminated>");
      return names;
    }
    names.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  // Looks from the closing zero to the end of the block, so bytes left over behind a shorter list
  // make the comparison of names fail.
  if (block.find_first_not_of('\0', at) != std::string::npos) names.push_back("<garbage>");
  std::sort(names.begin(), names.end());
  return names;
}

// A folder below parent whose full path is exactly length bytes long.
std::string FolderOfLength(const std::string& parent, size_t length, char fill) {
  std::string path = parent + "/";
  // length must not be smaller than the parent path plus its slash: the subtraction is unsigned
  // and would wrap round. With a parent of 20 bytes and a length of 255, the path is 21 bytes long
  // here and 234 fill characters are added.
  path.append(length - path.size(), fill);
  std::filesystem::create_directory(path);
  return path;
}

// What every procedure answers while the library counts as not initialised. Called directly, so
// it works whether or not the procedures are registered.
void ExpectUninitialisedAnswers(const ScriptedRemote& remote, const std::string& existing_folder) {
  // Both file procedures below use this name, so a single check at the end shows whether either of
  // them created the file in the default log folder.
  const std::string name = "remote-uninitialised.txt";
  struct Case {
    const char* label;
    RemoteProcedure procedure;
    Arguments arguments;
    Items items;
  };
  // The arguments are well formed and the folder exists, so a refusal can come only from the
  // uninitialised state. Procedures with arguments answer with the error code, the two lists with
  // a count of 0 and no further item, and get_log_paths with success and the default path.
  const Case cases[] = {
      {"modify_cfg", remote_modify_cfg, {"s", "k", "v"}, {CodeItem(CFG_ERR_NOT_INIT)}},
      {"get_cfgs", remote_get_cfgs, {"s", "k"}, {CodeItem(CFG_ERR_NOT_INIT)}},
      {"modify_sys_cfg", remote_modify_sys_cfg, {"s", "k", "v"}, {CodeItem(CFG_ERR_NOT_INIT)}},
      {"get_sys_cfgs", remote_get_sys_cfgs, {"s", "k"}, {CodeItem(CFG_ERR_NOT_INIT)}},
      {"set_log_path", remote_set_log_path, {existing_folder}, {CodeItem(CFG_ERR_NOT_INIT)}},
      {"files_writes", remote_files_writes, {name, "x", IntBytes(0)}, {CodeItem(CFG_ERR_NOT_INIT)}},
      {"files_read", remote_files_read, {name, IntBytes(0)}, {CodeItem(CFG_ERR_NOT_INIT)}},
      {"files_close", remote_files_close, {""}, {CodeItem(CFG_ERR_NOT_INIT)}},
      {"get_cfg_list", remote_get_cfg_list, {}, {CodeItem(0)}},
      {"files_get_list", remote_files_get_list, {}, {CodeItem(0)}},
      {"get_log_paths", remote_get_log_paths, {}, {CodeItem(CFG_OK), StringItem(DefaultLogPath())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The procedure itself returns 0 even when its item carries an error: the return value tells
    // whether the call was carried out, the first item how the operation ended. The entries for
    // popping and pushing must be bound for these answers to come through.
    RemoteReply reply = remote.Call(c.procedure, c.arguments);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.items, c.items);
  }
  EXPECT_FALSE(Exists(std::string(DefaultLogPath()) + "/" + name));
}

// An initialised library whose log folder lies in a fresh folder.
class RemoteFixture : public ::testing::Test {
 protected:
  // One call by registered name and the exact reply items expected from it; RunRows takes the
  // return value to be 0.
  struct Row {
    const char* name;
    Arguments arguments;
    Items items;
  };

  void SetUp() override {
    // remote_ is a member and so already exists when cfg_init loads the library and registers the
    // procedures; Run depends on those registrations.
    ASSERT_EQ(cfg_init(), CFG_OK);
    log_ = dir_ / "log";
    // The folder has to exist before set_log_path, which refuses a missing one. With the log
    // folder below dir_, the files the tests write end up in the temporary folder.
    std::filesystem::create_directory(log_);
    ASSERT_EQ(set_log_path(log_.c_str()), CFG_OK);
  }

  void TearDown() override {
    // Some tests set a hook and do not clear it, and a failed ASSERT leaves a test early. Clearing
    // it here, before cfg_deinit, keeps the hook from acting on a library that is being torn down
    // or on a later test.
    remote_.SetPushHook(nullptr);
    cfg_deinit();
  }

  // Runs the procedure registered under name.
  RemoteReply Run(const char* name, const Arguments& arguments = {}, int pop_result = 0) const {
    RemoteProcedure procedure = remote_.Registered(name);
    if (procedure == nullptr) {
      ADD_FAILURE() << name << " is not registered";
      // ADD_FAILURE does not leave the function, so a reply still has to be given. INT_MIN matches
      // none of the results the tests expect, so a check of the result fails as well instead of
      // passing by chance.
      return {INT_MIN, {}};
    }
    return remote_.Call(procedure, arguments, pop_result);
  }

  void RunRows(const std::vector<Row>& rows) const {
    // The rows run in order on the same library, so a row sees what the earlier ones stored,
    // registered or closed.
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      RemoteReply reply = Run(row.name, row.arguments);
      EXPECT_EQ(reply.result, 0);
      EXPECT_EQ(reply.items, row.items);
    }
  }

  std::string LogFile(const std::string& name) const { return log_ + "/" + name; }

  // One call of each procedure that takes arguments, each of which would change something or
  // register a file if it ran.
  std::vector<std::pair<const char*, Arguments>> ChangingCalls() const {
    // The calls are matched to ExpectNothingChanged: each leaves a trace it looks for, such as a
    // stored "s"/"k", another log path or a new file. An empty name for files_close would close
    // every file and so drop "keep.txt". The two get calls change nothing and count through their
    // replies alone.
    return {
        {"modify_cfg", {"s", "k", "v"}},
        {"get_cfgs", {"s", "k"}},
        {"modify_sys_cfg", {"s", "k", "v"}},
        {"get_sys_cfgs", {"s", "k"}},
        {"set_log_path", {dir_.path()}},
        {"files_writes", {"written.txt", "text", IntBytes(0)}},
        {"files_read", {"read.txt", IntBytes(0)}},
        {"files_close", {""}},
    };
  }

  // After ChangingCalls did not run: only "keep.txt" is registered.
  void ExpectNothingChanged() const {
    EXPECT_EQ(get_cfg("s", "k"), nullptr);
    EXPECT_EQ(get_sys_cfg("s", "k"), nullptr);
    EXPECT_EQ(std::string(get_log_path()), log_);
    EXPECT_FALSE(Exists(LogFile("written.txt")));
    EXPECT_FALSE(Exists(LogFile("read.txt")));
    // The length of the list is each name plus its zero byte, plus one closing zero: 8 + 1 + 1 =
    // 10 for "keep.txt". Had files_close run, it would be 0; had a file been registered, it would
    // be larger. The caller must have registered "keep.txt" beforehand.
    EXPECT_EQ(files_get_list(nullptr), static_cast<int>(strlen("keep.txt")) + 2);
  }

  // Members are destroyed in reverse order, so remote_ goes before the temporary folder does. Keep
  // dir_ first.
  TempDir dir_{true};
  ScriptedRemote remote_;
  std::string log_;
};

// ---- Binding and registration ----

TEST(RemoteBinding, InitBindsEveryEntryAndRegistersTheElevenInOrder) {
  TempDir dir(true);
  // The object is created before cfg_init so that it can record the registrations made there, and
  // it lives past cfg_deinit, which the last checks of this test rely on.
  ScriptedRemote remote;
  ASSERT_EQ(cfg_init(), CFG_OK);
  EXPECT_NE(g_remote_module, kInvalidModule);
  for (const EntryState& entry : BoundEntries()) EXPECT_TRUE(entry.present) << entry.name;

  auto registrations = remote.Registrations();
  ASSERT_EQ(registrations.size(), kRegistrationCount);
  for (size_t i = 0; i < kRegistrationCount; ++i) {
    SCOPED_TRACE(kRegistrations[i].name);
    EXPECT_EQ(registrations[i].first, kRegistrations[i].name);
    EXPECT_TRUE(registrations[i].second == kRegistrations[i].procedure);
  }

  // A second cfg_init while initialised registers nothing more.
  ASSERT_EQ(cfg_init(), CFG_OK);
  // Were the procedures registered again, the count would be 22 here.
  EXPECT_EQ(remote.Registrations().size(), kRegistrationCount);

  // The test holds the library: it stays loaded, and its entries with it.
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  // cfg_deinit gives up its own module handle whether or not the library stays loaded; whether the
  // entries are cleared depends on the library really going away. So a valid handle and bound
  // entries are two separate things to check.
  EXPECT_EQ(g_remote_module, kInvalidModule);
  for (const EntryState& entry : BoundEntries()) EXPECT_TRUE(entry.present) << entry.name;
}

// With no other reference the library unloads with the teardown, and its entries go with it.
TEST(RemoteBinding, TheEntriesGoWithALibraryThatUnloads) {
  // There is no ScriptedRemote in this test, since it would hold the library and keep the entries
  // bound, as in the test before. Adding one would turn the last checks round.
  TempDir dir(true);
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_NE(g_remote_module, kInvalidModule);
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_EQ(g_remote_module, kInvalidModule);
  for (const EntryState& entry : BoundEntries()) EXPECT_FALSE(entry.present) << entry.name;
}

// Expects a library that lacks proxy_regist_fun. Its absence must not make the binding fail as a
// whole: cfg_init still succeeds, the module stays held and the other eight entries are bound.
TEST(RemoteNoRegistBinding, NothingIsRegisteredButTheOtherEntriesAreKept) {
  TempDir dir(true);
  ScriptedRemote remote;
  ASSERT_EQ(cfg_init(), CFG_OK);
  EXPECT_NE(g_remote_module, kInvalidModule);
  for (const EntryState& entry : BoundEntries()) {
    bool expected = strcmp(entry.name, "proxy_regist_fun") != 0;
    EXPECT_EQ(entry.present, expected) << entry.name;
  }
  EXPECT_TRUE(remote.Registrations().empty());

  // The procedures are open all the same.
  RemoteReply reply = remote.Call(remote_modify_cfg, {"s", "k", "v"});
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.items, Items{CodeItem(CFG_OK)});
  EXPECT_STREQ(get_cfg("s", "k"), "v");
  cfg_deinit();
}

// ---- The procedures and their items ----

class RemoteProcedures : public RemoteFixture {};

TEST_F(RemoteProcedures, ModifyCfgGivesBackTheCodeOfTheStore) {
  // Gives the last row a key that is really there, so that its absence afterwards shows an erasure
  // and not merely a key never stored.
  ASSERT_EQ(modify_cfg("gone", "key", "old"), CFG_OK);
  // 255 characters and the closing zero fill a buffer of 256 bytes exactly; one more character is
  // refused. The string must outlive the table, because a row keeps a pointer to its characters.
  const std::string longest(255, 'v');
  struct Case {
    const char* label;
    std::string section;
    std::string key;
    std::string value;
    int code;
    const char* stored;  // nullptr: absent afterwards
  };
  const Case cases[] = {
      {"plain value", "net", "port", "8080", CFG_OK, "8080"},
      {"value of 255 characters", "net", "long", longest, CFG_OK, longest.c_str()},
      {"value filling its buffer", "net", "full", std::string(256, 'v'), CFG_ERR_PARAM, nullptr},
      {"key filling its buffer", "net", std::string(256, 'k'), "x", CFG_ERR_PARAM, nullptr},
      {"section with a slash", "a/b", "key", "x", CFG_ERR_PARAM, nullptr},
      {"empty value erases the key", "gone", "key", "", CFG_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoteReply reply = Run("modify_cfg", {c.section, c.key, c.value});
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.items, Items{CodeItem(c.code)});
    // The lookup is cut to 255 characters on purpose. If an argument of 256 characters were
    // shortened instead of refused, the value would be stored under the first 255, and this is
    // where it would be found.
    const char* found = get_cfg(c.section.substr(0, 255).c_str(), c.key.substr(0, 255).c_str());
    if (c.stored == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_STREQ(found, c.stored);
    }
  }
}

TEST_F(RemoteProcedures, GetCfgsGivesTheValueOnlyWithCodeZero) {
  // The section and key buffers of get_cfgs hold 32 bytes with the closing zero: 31 characters
  // fit, 32 do not. modify_cfg takes longer names, so a key can be stored that this procedure
  // refuses to look up.
  const std::string section31(31, 's');
  const std::string section32(32, 's');
  const std::string key32(32, 'k');
  ASSERT_EQ(modify_cfg("net", "port", "8080"), CFG_OK);
  ASSERT_EQ(modify_cfg(section31.c_str(), "k", "fits"), CFG_OK);
  // Stored, so only a refusal keeps them from being found.
  ASSERT_EQ(modify_cfg(section32.c_str(), "k", "too long"), CFG_OK);
  ASSERT_EQ(modify_cfg("net", key32.c_str(), "too long"), CFG_OK);

  struct Case {
    const char* label;
    std::string section;
    std::string key;
    Items items;
  };
  const Case cases[] = {
      {"present key", "net", "port", {CodeItem(CFG_OK), StringItem("8080")}},
      {"absent key", "net", "host", {CodeItem(CFG_ERR_NOT_FOUND)}},
      {"section of 31 characters", section31, "k", {CodeItem(CFG_OK), StringItem("fits")}},
      {"section filling its 32 bytes", section32, "k", {CodeItem(CFG_ERR_PARAM)}},
      {"key filling its 32 bytes", "net", key32, {CodeItem(CFG_ERR_PARAM)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An error reply must be the code alone. Comparing the whole list of items catches an empty or
    // stale string pushed after a code other than 0.
    RemoteReply reply = Run("get_cfgs", {c.section, c.key});
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.items, c.items);
  }
}

TEST_F(RemoteProcedures, SysProceduresUseTheSystemDocumentOnly) {
  // The same key is looked for in both documents, first set through the system side and then
  // through the work side, so a procedure wired to the wrong document fails in one direction or
  // the other.
  RemoteReply set = Run("modify_sys_cfg", {"plant", "line", "7"});
  EXPECT_EQ(set.result, 0);
  EXPECT_EQ(set.items, Items{CodeItem(CFG_OK)});
  EXPECT_STREQ(get_sys_cfg("plant", "line"), "7");
  EXPECT_EQ(get_cfg("plant", "line"), nullptr);
  EXPECT_EQ(Run("get_sys_cfgs", {"plant", "line"}).items,
            (Items{CodeItem(CFG_OK), StringItem("7")}));
  EXPECT_EQ(Run("get_cfgs", {"plant", "line"}).items, Items{CodeItem(CFG_ERR_NOT_FOUND)});

  ASSERT_EQ(modify_cfg("work", "only", "w"), CFG_OK);
  EXPECT_EQ(Run("get_sys_cfgs", {"work", "only"}).items, Items{CodeItem(CFG_ERR_NOT_FOUND)});

  // The same capacities as on the work configuration.
  EXPECT_EQ(Run("get_sys_cfgs", {std::string(32, 'p'), "line"}).items,
            Items{CodeItem(CFG_ERR_PARAM)});
  EXPECT_EQ(Run("modify_sys_cfg", {"plant", "line", std::string(256, 'v')}).items,
            Items{CodeItem(CFG_ERR_PARAM)});
  // The refused value of 256 characters must leave the stored one as it was, neither erased nor
  // replaced by a shortened one.
  EXPECT_STREQ(get_sys_cfg("plant", "line"), "7");
}

TEST_F(RemoteProcedures, SetLogPathTakesOnlyExistingFoldersAndGetLogPathsGivesThemWhole) {
  const std::string other = dir_ / "other";
  std::filesystem::create_directory(other);
  // 255 bytes and the closing zero fill the 256-byte buffer; the folder of 256 bytes is the first
  // that does not fit.
  const std::string longest = FolderOfLength(dir_.path(), 255, 'l');
  const std::string too_long = FolderOfLength(dir_.path(), 256, 'm');
  // The folder must exist, or the refusal of its row could come from a missing folder instead of
  // the length.
  ASSERT_TRUE(Exists(too_long));
  struct Case {
    const char* label;
    std::string path;
    int code;
    std::string log_path_after;
  };
  const Case cases[] = {
      {"missing folder", dir_ / "missing", CFG_ERR_PARAM, log_},
      {"empty path", "", CFG_ERR_PARAM, log_},
      {"existing folder", other, CFG_OK, other},
      {"existing folder of 256 bytes", too_long, CFG_ERR_PARAM, other},
      {"existing folder of 255 bytes", longest, CFG_OK, longest},
  };
  // The rows build on each other: a refused path must leave the one set before in force, so the
  // path of 256 bytes is followed by other and not by the fixture's folder. get_log_paths is asked
  // after each row and must give the path uncut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoteReply reply = Run("set_log_path", {c.path});
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.items, Items{CodeItem(c.code)});
    RemoteReply paths = Run("get_log_paths");
    EXPECT_EQ(paths.result, 0);
    EXPECT_EQ(paths.items, (Items{CodeItem(CFG_OK), StringItem(c.log_path_after)}));
  }
}

TEST_F(RemoteProcedures, GetCfgListGivesTheCountThenSortedPairs) {
  // With nothing stored, the count comes alone.
  EXPECT_EQ(Run("get_cfg_list").items, Items{CodeItem(0)});
  // Stored out of order on purpose: beta/x, alpha/z, alpha/y must come back as alpha/y, alpha/z,
  // beta/x, sorted by section and then by key. The count is of pairs, so 3 is followed by six
  // strings; the values are not sent.
  ASSERT_EQ(modify_cfg("beta", "x", "1"), CFG_OK);
  ASSERT_EQ(modify_cfg("alpha", "z", "2"), CFG_OK);
  ASSERT_EQ(modify_cfg("alpha", "y", "3"), CFG_OK);
  RemoteReply reply = Run("get_cfg_list");
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.items,
            (Items{CodeItem(3), StringItem("alpha"), StringItem("y"), StringItem("alpha"),
                   StringItem("z"), StringItem("beta"), StringItem("x")}));
}

TEST_F(RemoteProcedures, FilesWritesPositionsAndNegativeMeansCurrent) {
  struct Step {
    const char* text;
    int position;
    const char* content_after;
  };
  // The position carries over between the steps. "XY" at 1 covers bytes 1 and 2 and leaves the
  // position at 3, so "Z" with -1 replaces the 'd' there and not the end of the file. "!" at 100
  // in a file of six bytes goes to byte 6, without a gap.
  const Step steps[] = {
      {"abc", 0, "abc"},     {"def", -1, "abcdef"},
      {"XY", 1, "aXYdef"},   {"Z", -1, "aXYZef"},  // right after the previous write
      {"!", 100, "aXYZef!"},                       // past the end appends
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    RemoteReply reply = Run("files_writes", {"w.txt", step.text, IntBytes(step.position)});
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.items, Items{CodeItem(CFG_OK)});
    EXPECT_EQ(ReadFile(LogFile("w.txt")), step.content_after);
  }
  // A name that leads out of the log folder is refused.
  EXPECT_EQ(Run("files_writes", {"../up.txt", "x", IntBytes(0)}).items,
            Items{CodeItem(CFG_ERR_PARAM)});
}

TEST_F(RemoteProcedures, FilesWritesTakesAtMost1024Characters) {
  const std::string longest(1024, 't');
  EXPECT_EQ(Run("files_writes", {"full.txt", longest, IntBytes(0)}).items, Items{CodeItem(CFG_OK)});
  EXPECT_EQ(ReadFile(LogFile("full.txt")), longest);

  EXPECT_EQ(Run("files_writes", {"over.txt", std::string(1025, 't'), IntBytes(0)}).items,
            Items{CodeItem(CFG_ERR_PARAM)});
  // The refusal comes before the file is opened: it is neither created on disk nor added to the
  // list, whose length stays 8 + 2 = 10 for "full.txt" alone.
  EXPECT_FALSE(Exists(LogFile("over.txt")));
  EXPECT_EQ(files_get_list(nullptr), static_cast<int>(strlen("full.txt")) + 2);
}

TEST_F(RemoteProcedures, FilesReadGivesTheCountThenTheBytesRead) {
  WriteFile(LogFile("ten.txt"), "0123456789");
  // The length is given explicitly, because building the string from the literal alone would stop
  // at the zero byte after "abc".
  WriteFile(LogFile("zero.txt"), std::string("abc\0defghi", 10));
  struct Case {
    const char* label;
    const char* name;
    int position;
    Items items;
  };
  // In order: the position of ten.txt carries over from row to row.
  const Case cases[] = {
      {"file that does not exist yet", "empty.txt", 0, {CodeItem(0)}},
      {"ten bytes from 0", "ten.txt", 0, {CodeItem(10), StringItem("0123456789")}},
      {"ten bytes from 4", "ten.txt", 4, {CodeItem(6), StringItem("456789")}},
      {"current position at the end", "ten.txt", -1, {CodeItem(0)}},
      {"string ends at a zero byte", "zero.txt", 0, {CodeItem(10), StringItem("abc")}},
      {"name leaving the log folder", "../up.txt", 0, {CodeItem(CFG_ERR_PARAM)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The count is the number of bytes read, while the string item ends at the first zero byte.
    // For "zero.txt" the reply is 10 and then "abc", so a caller cannot take the length of the
    // string for the count. When nothing was read, no string follows.
    RemoteReply reply = Run("files_read", {c.name, IntBytes(c.position)});
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.items, c.items);
  }
  // Reading a file that is not there creates it empty, which is why the first row gives 0 and not
  // an error.
  EXPECT_TRUE(Exists(LogFile("empty.txt")));

  // A write at the current position leaves it at the end; one at 0 leaves it after the text.
  ASSERT_EQ(Run("files_writes", {"ten.txt", "XYZ", IntBytes(-1)}).items, Items{CodeItem(CFG_OK)});
  EXPECT_EQ(Run("files_read", {"ten.txt", IntBytes(-1)}).items, Items{CodeItem(0)});
  ASSERT_EQ(Run("files_writes", {"ten.txt", "ab", IntBytes(0)}).items, Items{CodeItem(CFG_OK)});
  EXPECT_EQ(Run("files_read", {"ten.txt", IntBytes(-1)}).items,
            (Items{CodeItem(11), StringItem("23456789XYZ")}));
}

// One reply carries at most kMaxReadReply bytes: a longer rest of the file from the position is
// refused before anything of it is held or read; a shorter one is read alone.
TEST_F(RemoteProcedures, FilesReadCarriesAtMost16MiBFromThePosition) {
  // The sizes below and the bound on memory are derived from this limit.
  ASSERT_EQ(kMaxReadReply, 16 * 1024 * 1024);
  // 17 MiB, one more than a reply may carry, so the file can be read whole by no single call while
  // reads from 1 MiB onwards fit.
  const int size = kMaxReadReply + 1024 * 1024;
  WriteFile(LogFile("big.txt"), "");
  std::filesystem::resize_file(LogFile("big.txt"), static_cast<uintmax_t>(size));  // sparse
  // The last five bytes are the only ones that are not zero. The read at size - 5 must give
  // exactly them.
  ASSERT_EQ(files_writes("big.txt", "tail!", size - 5), CFG_OK);

#if defined(__linux__)
  // The peak never falls by itself, so it is reset right before the call; otherwise memory used
  // earlier in the process could hide the growth caused by this read.
  ASSERT_TRUE(ResetPeakMemory());
  const long long before = PeakMemory();
  EXPECT_EQ(Run("files_read", {"big.txt", IntBytes(0)}).items, Items{CodeItem(CFG_ERR_TOO_LARGE)});
  // The bound is 4 MiB. Holding the 17 MiB of the file, or even the 16 MiB a reply may carry,
  // would exceed it, while the small allocations of an ordinary call stay well below.
  EXPECT_LT(PeakMemory() - before, kMaxReadReply / 4) << "the file's length was allocated";
#endif

  struct Case {
    const char* label;
    int position;
    Items items;
  };
  // In order: the position carries over from row to row.
  const Case cases[] = {
      {"whole file", 0, {CodeItem(CFG_ERR_TOO_LARGE)}},
      {"one byte over", size - kMaxReadReply - 1, {CodeItem(CFG_ERR_TOO_LARGE)}},
      {"the last five bytes", size - 5, {CodeItem(5), StringItem("tail!")}},
      {"current position at the end", -1, {CodeItem(0)}},
      {"exactly the most", size - kMaxReadReply, {CodeItem(kMaxReadReply), StringItem("")}},
      {"past the end", size + 1, {CodeItem(0)}},
  };
  // What counts is the rest from the position, not the size of the file: from 1048575 there are
  // 16777217 bytes left, one too many, and from 1048576 exactly 16777216. That largest read gives
  // an empty string, because it starts in the part filled with zeros. A position past the end
  // reads 0 bytes and is no error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoteReply reply = Run("files_read", {"big.txt", IntBytes(c.position)});
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.items, c.items);
  }
  // Without a buffer the call only measures, so it gives the full 17 MiB: the limit belongs to the
  // remote reply and not to files_read.
  EXPECT_EQ(files_read("big.txt", nullptr, 0), size);
}

TEST_F(RemoteProcedures, FilesCloseByNameOrAllWithAnEmptyName) {
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(files_writes(name, "x", 0), CFG_OK);
  EXPECT_EQ(Run("files_close", {"b"}).items, Items{CodeItem(CFG_OK)});
  // "a" and "c" remain: two bytes each with their zeros, and one closing zero, make 5. Neither the
  // unknown name nor the one too long for its buffer may change this.
  EXPECT_EQ(files_get_list(nullptr), 5);
  EXPECT_EQ(Run("files_close", {"never"}).items, Items{CodeItem(CFG_ERR_NOT_FOUND)});
  EXPECT_EQ(Run("files_close", {std::string(256, 'n')}).items, Items{CodeItem(CFG_ERR_PARAM)});
  EXPECT_EQ(files_get_list(nullptr), 5);

  RemoteReply all = Run("files_close", {""});
  EXPECT_EQ(all.result, 0);
  EXPECT_EQ(all.items, Items{CodeItem(CFG_OK)});
  // With no file registered the length is 0: the closing zero is counted only when there is at
  // least one name.
  EXPECT_EQ(files_get_list(nullptr), 0);
}

TEST_F(RemoteProcedures, FilesGetListGivesTheLengthThenAClosedBlock) {
  // An empty list sends the count alone, without a block.
  EXPECT_EQ(Run("files_get_list").items, Items{CodeItem(0)});
  ASSERT_EQ(files_writes("a", "x", 0), CFG_OK);
  ASSERT_EQ(files_writes("bb", "y", 0), CFG_OK);
  RemoteReply reply = Run("files_get_list");
  EXPECT_EQ(reply.result, 0);
  ASSERT_EQ(reply.items.size(), 2u);
  // "a" and "bb" take 2 + 3 bytes with their zeros, and the closing zero makes 6. The block sent
  // is one byte longer than this length, a further zero, hence the 7 below.
  EXPECT_EQ(reply.items[0], CodeItem(6));
  EXPECT_EQ(reply.items[1].first, 'P');
  EXPECT_EQ(reply.items[1].second.size(), 7u);
  EXPECT_EQ(BlockNames(reply.items[1].second), (std::vector<std::string>{"a", "bb"}));
}

TEST_F(RemoteProcedures, PopFailureIsReturnedUnchangedAndNothingRuns) {
  // Gives files_close with an empty name something to close, so that its running unnoticed would
  // show in the list.
  ASSERT_EQ(files_writes("keep.txt", "k", 0), CFG_OK);
  // One positive and one negative result, so that neither sign is taken for success or turned into
  // a code of the library's own. The failure goes back as the return value and not as an item.
  for (int pop_result : {5, -7}) {
    for (const auto& [name, arguments] : ChangingCalls()) {
      SCOPED_TRACE(std::string(name) + " with pop result " + std::to_string(pop_result));
      RemoteReply reply = Run(name, arguments, pop_result);
      EXPECT_EQ(reply.result, pop_result);
      EXPECT_TRUE(reply.items.empty());
    }
  }
  ExpectNothingChanged();
}

// ---- Measuring and filling ----

class RemoteMeasureAndFill : public RemoteFixture {};

void EraseAandC(int item) {
  // Item 0 is the count, so the change falls after the number of keys was measured. Acting on that
  // item alone keeps the hook from repeating the change during the strings that follow.
  if (item != 0) return;
  // An empty value erases the key.
  modify_cfg("a", "x", "");
  modify_cfg("c", "z", "");
}

void AddCandD(int item) {
  if (item != 0) return;
  modify_cfg("c", "z", "3");
  modify_cfg("d", "w", "4");
}

void RegisterC(int item) {
  // The write registers the file as a side effect, so the list grows between its measure and the
  // block.
  if (item == 0) files_writes("ccc", "x", 0);
}

void CloseBb(int item) {
  if (item == 0) files_close("bb");
}

// The count and the pairs are the list of one moment: keys erased while the reply is given back
// are still in it, and the next call no longer lists them.
TEST_F(RemoteMeasureAndFill, GetCfgListGivesTheKeysOfOneMomentWhenKeysAreErasedMeanwhile) {
  ASSERT_EQ(modify_cfg("a", "x", "1"), CFG_OK);
  ASSERT_EQ(modify_cfg("b", "y", "2"), CFG_OK);
  ASSERT_EQ(modify_cfg("c", "z", "3"), CFG_OK);
  remote_.SetPushHook(EraseAandC);
  RemoteReply reply = Run("get_cfg_list");
  remote_.SetPushHook(nullptr);
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.items, (Items{CodeItem(3), StringItem("a"), StringItem("x"), StringItem("b"),
                                StringItem("y"), StringItem("c"), StringItem("z")}));
  EXPECT_EQ(Run("get_cfg_list").items, (Items{CodeItem(1), StringItem("b"), StringItem("y")}));
}

TEST_F(RemoteMeasureAndFill, GetCfgListGivesNoMoreThanMeasuredAfterKeysWereAdded) {
  ASSERT_EQ(modify_cfg("a", "x", "1"), CFG_OK);
  ASSERT_EQ(modify_cfg("b", "y", "2"), CFG_OK);
  remote_.SetPushHook(AddCandD);
  RemoteReply reply = Run("get_cfg_list");
  EXPECT_EQ(reply.result, 0);
  ASSERT_FALSE(reply.items.empty());
  EXPECT_EQ(reply.items[0], CodeItem(2));
  // One count and at most two pairs make 5 items. The records were measured for two keys, so the
  // two added later must not push the reply beyond that. An odd number of items means no pair is
  // cut in half.
  ASSERT_LE(reply.items.size(), 5u);
  ASSERT_EQ(reply.items.size() % 2, 1u);
  const std::set<std::pair<std::string, std::string>> keys = {
      {"a", "x"}, {"b", "y"}, {"c", "z"}, {"d", "w"}};
  // Which two of the four keys come is left open; they must be real ones, and none may come twice.
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 1; i + 1 < reply.items.size(); i += 2) {
    ASSERT_EQ(reply.items[i].first, 'S');
    ASSERT_EQ(reply.items[i + 1].first, 'S');
    std::pair<std::string, std::string> pair{reply.items[i].second, reply.items[i + 1].second};
    EXPECT_EQ(keys.count(pair), 1u) << pair.first << "/" << pair.second;
    EXPECT_TRUE(seen.insert(pair).second) << "twice: " << pair.first << "/" << pair.second;
  }
}

TEST_F(RemoteMeasureAndFill, FilesGetListLeavesOutNamesRegisteredAfterTheMeasure) {
  ASSERT_EQ(files_writes("a", "x", 0), CFG_OK);
  ASSERT_EQ(files_writes("bb", "y", 0), CFG_OK);
  remote_.SetPushHook(RegisterC);
  RemoteReply reply = Run("files_get_list");
  // Cleared before the checks, so the hook takes no part in anything that follows.
  remote_.SetPushHook(nullptr);
  ASSERT_EQ(reply.items.size(), 2u);
  EXPECT_EQ(reply.items[0], CodeItem(6));
  EXPECT_EQ(reply.items[1].second.size(), 7u);
  EXPECT_EQ(BlockNames(reply.items[1].second), (std::vector<std::string>{"a", "bb"}));
  // 2 + 3 + 4 bytes for the three names and one closing zero. The registry did grow, so the
  // unchanged reply comes from keeping to the measured 6 and not from a hook that did nothing.
  EXPECT_EQ(files_get_list(nullptr), 10);  // "ccc" was registered all the same
}

TEST_F(RemoteMeasureAndFill, FilesGetListKeepsItsLengthWhenANameIsClosedAfterTheMeasure) {
  ASSERT_EQ(files_writes("a", "x", 0), CFG_OK);
  ASSERT_EQ(files_writes("bb", "y", 0), CFG_OK);
  remote_.SetPushHook(CloseBb);
  RemoteReply reply = Run("files_get_list");
  ASSERT_EQ(reply.items.size(), 2u);
  EXPECT_EQ(reply.items[0], CodeItem(6));
  // The size announced by the first item holds even if fewer names were filled in; the unused rest
  // must be zeros, which BlockNames checks.
  EXPECT_EQ(reply.items[1].second.size(), 7u);
  // Whether the closed name is still listed depends on when the block was filled; the block
  // holds nothing else either way.
  std::vector<std::string> names = BlockNames(reply.items[1].second);
  EXPECT_TRUE(names == std::vector<std::string>{"a"} ||
              names == (std::vector<std::string>{"a", "bb"}))
      << testing::PrintToString(names);
  // Only "a" is left: two bytes and the closing zero.
  EXPECT_EQ(files_get_list(nullptr), 3);
}

TEST_F(RemoteMeasureAndFill, ReadNeverFillsPastItsCapacity) {
  CCfgMange* manager = CCfgMange::GetInstance();
  ASSERT_EQ(manager->Write("grow.txt", "abcd", 0), CFG_OK);
  // Without a buffer the call gives the size of the file, 4, and leaves the position at the end,
  // so the write below appends and the file becomes "abcdefghij".
  int measured = manager->Read("grow.txt", nullptr, -1);
  ASSERT_EQ(measured, 4);
  ASSERT_EQ(manager->Write("grow.txt", "efghij", -1), CFG_OK);
  char buffer[16];
  // The filler makes each byte written beyond the capacity visible, a closing zero included.
  memset(buffer, '#', sizeof buffer);
  // The file now holds 10 bytes but the capacity is the 4 measured before, so 4 are read and the
  // other 12 bytes of the buffer stay as they were.
  EXPECT_EQ(manager->Read("grow.txt", buffer, 0, measured), 4);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abcd" + std::string(12, '#'));
}

// ---- Variants of the remote-call library ----

class RemoteNoPopProcedures : public RemoteFixture {};

TEST_F(RemoteNoPopProcedures, ProceduresWithArgumentsReturnNoRemoteAndPushNothing) {
  // States what the test needs: a library without the entries that fetch arguments. With the full
  // library the calls below would run.
  ASSERT_EQ(g_remote_entries.tramelo_pop_param, nullptr);
  ASSERT_EQ(g_remote_entries.tramelo_pop_string, nullptr);
  ASSERT_EQ(files_writes("keep.txt", "k", 0), CFG_OK);
  for (const auto& [name, arguments] : ChangingCalls()) {
    SCOPED_TRACE(name);
    RemoteReply reply = Run(name, arguments);
    // Without a way to fetch arguments the procedure gives up before its operation. The error is
    // the return value here, not an item, so nothing is pushed that a caller could take for an
    // answer.
    EXPECT_EQ(reply.result, CFG_ERR_NO_REMOTE);
    EXPECT_TRUE(reply.items.empty());
  }
  ExpectNothingChanged();
}

TEST_F(RemoteNoPopProcedures, ProceduresWithoutArgumentsStillAnswer) {
  ASSERT_EQ(modify_cfg("s", "k", "v"), CFG_OK);
  ASSERT_EQ(files_writes("a", "x", 0), CFG_OK);
  // These three fetch nothing, so the missing entries do not concern them. The list length 3 is
  // 'a', its zero and the closing zero; the block has the one further zero byte and so is 4 long.
  RunRows({
      {"get_log_paths", {}, {CodeItem(CFG_OK), StringItem(log_)}},
      {"get_cfg_list", {}, {CodeItem(1), StringItem("s"), StringItem("k")}},
      {"files_get_list", {}, {CodeItem(3), BlockItem(std::string("a\0\0\0", 4))}},
  });
}

class RemoteNoPushParamProcedures : public RemoteFixture {};

TEST_F(RemoteNoPushParamProcedures, OnlyTheStringItemsCome) {
  ASSERT_EQ(modify_cfg("s", "k", "v"), CFG_OK);
  ASSERT_EQ(files_writes("a", "x", 0), CFG_OK);
  WriteFile(LogFile("ten.txt"), "0123456789");
  // Codes and blocks are both 'P' items and fall away together, so the list of files and the plain
  // operations answer with nothing. A missing push entry is no failure: the result stays 0, and
  // the strings that would have followed the code still come.
  RunRows({
      {"get_cfg_list", {}, {StringItem("s"), StringItem("k")}},
      {"get_cfgs", {"s", "k"}, {StringItem("v")}},
      {"get_cfgs", {"s", "absent"}, {}},
      {"get_log_paths", {}, {StringItem(log_)}},
      {"files_read", {"ten.txt", IntBytes(0)}, {StringItem("0123456789")}},
      {"files_read", {"empty.txt", IntBytes(0)}, {}},
      {"files_get_list", {}, {}},
      {"modify_cfg", {"s", "k2", "w"}, {}},
      {"files_close", {"a"}, {}},
  });
  // The operations ran all the same.
  EXPECT_STREQ(get_cfg("s", "k2"), "w");
  // The last row closed "a", and the two reads registered their files, the missing one included: 7
  // + 9 characters, a zero for each and the closing zero make 19.
  EXPECT_EQ(files_get_list(nullptr), static_cast<int>(strlen("ten.txt") + strlen("empty.txt")) + 3);
}

class RemoteNoPushStringProcedures : public RemoteFixture {};

TEST_F(RemoteNoPushStringProcedures, OnlyTheCodeItemsCome) {
  ASSERT_EQ(modify_cfg("s", "k", "v"), CFG_OK);
  ASSERT_EQ(files_writes("a", "x", 0), CFG_OK);
  WriteFile(LogFile("ten.txt"), "0123456789");
  // The reverse of the variant above: codes and the block come, strings are dropped without an
  // error. A count or a success code may therefore stand without the strings it announces.
  RunRows({
      {"files_get_list", {}, {CodeItem(3), BlockItem(std::string("a\0\0\0", 4))}},
      {"get_cfg_list", {}, {CodeItem(1)}},
      {"get_cfgs", {"s", "k"}, {CodeItem(CFG_OK)}},
      {"get_sys_cfgs", {"s", "k"}, {CodeItem(CFG_ERR_NOT_FOUND)}},
      {"get_log_paths", {}, {CodeItem(CFG_OK)}},
      {"files_read", {"ten.txt", IntBytes(0)}, {CodeItem(10)}},
      {"modify_cfg", {"s", "k2", "w"}, {CodeItem(CFG_OK)}},
  });
  EXPECT_STREQ(get_cfg("s", "k2"), "w");
}

// ---- Not initialised ----

TEST(RemoteUninitialised, BeforeInitAndAfterDeinit) {
  TempDir dir(true);
  ScriptedRemote remote;
  {
    SCOPED_TRACE("before cfg_init");
    // Binding by hand gives the procedures entries to answer through although cfg_init has not
    // run. The assertion makes sure that the arguments can be fetched, so the answers come from
    // the uninitialised state and not from a missing entry.
    bind_remote_library();
    ASSERT_NE(g_remote_entries.tramelo_pop_param, nullptr);
    ExpectUninitialisedAnswers(remote, dir.path());
    // Each bind is paired with an unbind, so cfg_init below starts from an unbound library.
    unbind_remote_library();
  }
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  {
    SCOPED_TRACE("after cfg_deinit");
    bind_remote_library();
    ASSERT_NE(g_remote_entries.tramelo_pop_param, nullptr);
    ExpectUninitialisedAnswers(remote, dir.path());
    unbind_remote_library();
  }
}

TEST(RemoteUninitialised, FlagClearedWhileTheBridgeIsOpen) {
  TempDir dir(true);
  ScriptedRemote remote;
  ASSERT_EQ(cfg_init(), CFG_OK);
  // A log folder of its own, so that the default one given back shows.
  std::filesystem::create_directory(dir / "log");
  ASSERT_EQ(set_log_path((dir / "log").c_str()), CFG_OK);
  // The flag alone is cleared: the library stays bound and the gate open, so the procedures have
  // to look at the flag themselves.
  g_cfg_inited = false;  // the first step of the teardown
  ExpectUninitialisedAnswers(remote, dir.path());
  // Set back before the direct checks and cfg_deinit, so that both meet an initialised library.
  // The checks then show that the calls changed neither configuration nor the log path, though a
  // default path was answered.
  g_cfg_inited = true;
  EXPECT_EQ(get_cfg("s", "k"), nullptr);
  EXPECT_EQ(get_sys_cfg("s", "k"), nullptr);
  EXPECT_EQ(std::string(get_log_path()), dir / "log");
  cfg_deinit();
}

// ---- Teardown ----

TEST(RemoteTeardown, ClosedGateAnswersAsUninitialised) {
  TempDir dir(true);
  ScriptedRemote remote;
  ASSERT_EQ(cfg_init(), CFG_OK);
  std::filesystem::create_directory(dir / "log");
  ASSERT_EQ(set_log_path((dir / "log").c_str()), CFG_OK);
  ASSERT_EQ(modify_cfg("present", "key", "1"), CFG_OK);  // get_cfg_list must still count 0
  // Closing the gate leaves the configuration and the flag alone, so the answers below can come
  // only from the gate. The key stored before makes the count of 0 meaningful, as the store is not
  // empty.
  close_remote_procedures();
  EXPECT_TRUE(g_cfg_inited);
  ExpectUninitialisedAnswers(remote, dir.path());
  EXPECT_EQ(get_cfg("s", "k"), nullptr);
  EXPECT_EQ(get_sys_cfg("s", "k"), nullptr);
  cfg_deinit();
}

// The scripted library stays loaded (the test holds it) and may call the procedures after the
// teardown: they answer through its entries, as a library not initialised does.
TEST(RemoteTeardown, ALibraryThatStaysLoadedIsAnsweredAsUninitialised) {
  TempDir dir(true);
  ScriptedRemote remote;
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_EQ(g_remote_module, kInvalidModule);
  // Nothing is bound by hand here: the entries left from cfg_init must still serve after the
  // teardown, or the procedures could not push their answers.
  ASSERT_NE(g_remote_entries.tramelo_push_param, nullptr);
  ExpectUninitialisedAnswers(remote, dir.path());
}

TEST(RemoteTeardown, InitAfterDeinitRegistersTheElevenAgain) {
  TempDir dir(true);
  ScriptedRemote remote;
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  ASSERT_EQ(cfg_init(), CFG_OK);
  auto registrations = remote.Registrations();
  // The object has seen both rounds, so there are 22 registrations; the second round starts at
  // index 11 and must repeat the order of the first.
  ASSERT_EQ(registrations.size(), 2 * kRegistrationCount);
  for (size_t i = 0; i < kRegistrationCount; ++i) {
    SCOPED_TRACE(kRegistrations[i].name);
    EXPECT_EQ(registrations[kRegistrationCount + i].first, kRegistrations[i].name);
    EXPECT_TRUE(registrations[kRegistrationCount + i].second == kRegistrations[i].procedure);
  }
  // The bridge is open again.
  RemoteReply reply = remote.Call(registrations[kRegistrationCount].second, {"s", "k", "v"});
  EXPECT_EQ(reply.items, Items{CodeItem(CFG_OK)});
  EXPECT_STREQ(get_cfg("s", "k"), "v");
  cfg_deinit();
}

TEST(RemoteTeardown, DeinitWhileProceduresRunOnOtherThreads) {
  TempDir dir(true);
  ScriptedRemote remote;
  ASSERT_EQ(cfg_init(), CFG_OK);
  std::filesystem::create_directory(dir / "log");
  ASSERT_EQ(set_log_path((dir / "log").c_str()), CFG_OK);
  ASSERT_EQ(modify_cfg("s", "k", "v"), CFG_OK);
  ASSERT_EQ(files_writes("t.txt", "x", 0), CFG_OK);

  // Each worker repeats one call and knows the two replies it may get: the normal one, tested by a
  // function because a file's count varies, and the fixed one of an uninitialised library.
  struct Worker {
    const char* name;
    Arguments arguments;
    std::function<bool(const Items&)> normal;
    Items not_initialised;
  };
  const Items not_init = {CodeItem(CFG_ERR_NOT_INIT)};
  // The calls are chosen so that they do not disturb each other's normal answer: modify_cfg stores
  // the value that is already there, and the file receives nothing but 'x', wherever the shared
  // position happens to stand. No worker adds a key or another file, so both lists stay constant.
  const std::vector<Worker> workers = {
      {"modify_cfg",
       {"s", "k", "v"},
       [](const Items& items) { return items == Items{CodeItem(CFG_OK)}; },
       not_init},
      {"get_cfgs",
       {"s", "k"},
       [](const Items& items) {
         return items == Items{CodeItem(CFG_OK), StringItem("v")};
       },
       not_init},
      {"files_writes",
       {"t.txt", "x", IntBytes(-1)},
       [](const Items& items) { return items == Items{CodeItem(CFG_OK)}; },
       not_init},
      {"files_read",
       {"t.txt", IntBytes(0)},
       // The file only grows, and holds nothing but "x".
       [](const Items& items) {
         int count = 0;
         return items.size() == 2 && IntOf(items[0], &count) && count > 0 &&
                items[1] == StringItem(std::string(static_cast<size_t>(count), 'x'));
       },
       not_init},
      {"get_cfg_list",
       {},
       [](const Items& items) {
         return items == Items{CodeItem(1), StringItem("s"), StringItem("k")};
       },
       {CodeItem(0)}},
      {"files_get_list",
       {},
       [](const Items& items) {
         return items == Items{CodeItem(7), BlockItem(std::string("t.txt\0\0\0", 8))};
       },
       {CodeItem(0)}},
  };

  constexpr int kCallsBeforeDeinit = 3;
  constexpr int kCallsAfterDeinit = 3;
  std::atomic<bool> deinit_done{false};
  std::atomic<int> ready{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  std::vector<RemoteProcedure> procedures;
  // The lookup is done before any thread exists. A failed ASSERT returns from the test, and
  // returning with threads not yet joined would end the process.
  for (const Worker& worker : workers) {
    procedures.push_back(remote.Registered(worker.name));
    ASSERT_NE(procedures.back(), nullptr) << worker.name;
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers.size(); ++i) {
    // i is captured by value because the loop goes on while the thread runs. The rest is captured
    // by reference and must outlive the threads, which the join below ensures.
    threads.emplace_back([&, i] {
      const Worker& worker = workers[i];
      RemoteProcedure procedure = procedures[i];
      int calls = 0;
      int after = 0;
      while (after < kCallsAfterDeinit) {
        // Read before the call, not after it. If the teardown was over by then, a normal answer is
        // a failure; a call that overlaps the teardown may end either way. Reading the flag
        // afterwards would blame calls answered properly before the teardown.
        bool unbound = deinit_done.load();
        RemoteReply reply = remote.Call(procedure, worker.arguments);
        // The test holds the library, which therefore stays loaded and keeps its entries.
        bool uninitialised = reply.items == worker.not_initialised;
        bool answered =
            reply.result == 0 && (uninitialised || (!unbound && worker.normal(reply.items)));
        if (!answered) {
          // The list of failures is shared by the threads. They record and go on instead of
          // stopping, so that the main thread never waits for a worker that gave up.
          std::lock_guard<std::mutex> hold(failures_lock);
          failures.push_back(std::string(worker.name) + (unbound ? " after" : " during") +
                             " cfg_deinit: result " + std::to_string(reply.result) + ", " +
                             std::to_string(reply.items.size()) + " items");
        }
        // The equality holds once per thread, so ready counts threads and not calls.
        if (++calls == kCallsBeforeDeinit) ++ready;
        // Counts only calls begun after cfg_deinit returned, so each thread makes three calls that
        // must be answered as uninitialised before it ends.
        if (unbound) ++after;
      }
    });
  }
  while (ready.load() < static_cast<int>(workers.size())) std::this_thread::yield();
  // EXPECT and not ASSERT: the test has to go on to the joins even if this fails.
  EXPECT_EQ(cfg_deinit(), CFG_OK);
  // Set only after cfg_deinit has returned, since from here on the workers accept nothing but the
  // uninitialised answer.
  deinit_done = true;
  for (std::thread& thread : threads) thread.join();
  // The message is put together only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " bad replies, first: " << failures.front();
  EXPECT_EQ(g_cfg_mange, nullptr);
  EXPECT_EQ(g_remote_module, kInvalidModule);
}

}  // namespace
