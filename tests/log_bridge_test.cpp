// The log bridge: write_trace with its message layout and limits, binding and unbinding of the
// log library, and the stand-in log library itself.
#include "platform/log_bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "cfg.h"
#include "support/test_support.h"

namespace {

// The prefix of a located message.
std::string Prefix(const char* source, const char* function, int line) {
  // For "manage", "CCfgMange::Write" and 645 this gives "File:manage CCfgMange::Write(Line:645) ",
  // which is 39 bytes. The blank at the end belongs to the prefix and counts towards the message
  // limit.
  return std::string("File:") + source + " " + function + "(Line:" + std::to_string(line) + ") ";
}

// Entries the recording log library holds, read without binding the bridge.
int RecordedCount() {
  // Loads the library under a handle of its own and frees it again, so g_log_module and g_traces
  // stay as they were. The answer -1 means the library did not load or has no recorded_count,
  // which keeps that case apart from an empty log.
  sys_module_t module = sys_LoadLibrary("wendle.dll");
  if (module == kInvalidModule) return -1;
  auto count = reinterpret_cast<int (*)()>(sys_GetProcAddress(module, "recorded_count"));
  int n = count != nullptr ? count() : -1;
  sys_FreeLibrary(module);
  return n;
}

// Comes first in this file: in a single run of all tests nothing has bound the bridge yet.
TEST(LogBridgeUnboundTest, NothingIsBoundAtLoad) {
  EXPECT_EQ(kInvalidModule, g_log_module);
  EXPECT_EQ(nullptr, g_traces);
  // With no entry bound, the plain and the located form are both refused with the same code, and
  // neither call binds the library on demand.
  EXPECT_EQ(CFG_ERR_PARAM, write_trace(5, nullptr, 0, nullptr, "routine %d", 1));
  EXPECT_EQ(CFG_ERR_PARAM, write_trace(1, kTraceSource, 645, "CCfgMange::Write", "located"));
  EXPECT_EQ(0, RecordedCount());
}

// Runs write_trace against the recording log library. SetUp binds nothing itself: it requires the
// bridge to be bound once log_ is constructed. TearDown unbinds, so each test has to start from a
// new binding, and googletest calls it while log_ still exists.
class LogBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(kInvalidModule, g_log_module);
    ASSERT_NE(nullptr, g_traces);
  }
  void TearDown() override { unbind_log_library(); }

  // Exactly one entry, then forgets it.
  void ExpectOnly(int level, const std::string& text) {
    // The entries are copied and the log is cleared before the first check, so a failing row of a
    // table does not pass its entry on to the next one. The ASSERT guards entries[0], but it
    // leaves only this helper; the calling test goes on.
    std::vector<LogEntry> entries = log_.Entries();
    log_.Clear();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(level, entries[0].level);
    EXPECT_EQ(text, entries[0].text);
  }
  void ExpectNothing() { EXPECT_TRUE(log_.Entries().empty()); }

  LogRecorder log_;
};

TEST_F(LogBridgeTest, ManagedFileMessageArrivesWithItsLocation) {
  // write_trace hands back what the bound entry answered: 7 from the recording library here, 42
  // once FakeTraces is bound further down.
  EXPECT_EQ(7,
            write_trace(1, "manage", 645, "CCfgMange::Write", "Open file( %s ) return null.", "x"));
  ExpectOnly(1, "File:manage CCfgMange::Write(Line:645) Open file( x ) return null.");
}

TEST_F(LogBridgeTest, OnlyLevelsUpToTwoWithASourceGetThePrefix) {
  struct Row {
    int level;
    const char* source;
    bool prefixed;
  };
  // Levels 2 and 3 lie on either side of the limit. A null source drops the prefix at low levels
  // too, although a function name and a line are still passed.
  static const Row kRows[] = {
      {0, "manage", true},  {1, "manage", true},     {2, "manage", true}, {3, "manage", false},
      {5, "manage", false}, {1000, "manage", false}, {0, nullptr, false}, {1, nullptr, false},
      {2, nullptr, false},  {5, nullptr, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE("level " + std::to_string(row.level) + (row.source ? " located" : " plain"));
    EXPECT_EQ(7, write_trace(row.level, row.source, 300, "CConfig::ReadConfig",
                             "open file %s error.", "a.cfg"));
    std::string text = "open file a.cfg error.";
    // For level 2 with a source the expected text is "File:manage CConfig::ReadConfig(Line:300)
    // open file a.cfg error."; for level 3 it stays "open file a.cfg error."
    if (row.prefixed) text = Prefix("manage", "CConfig::ReadConfig", 300) + text;
    ExpectOnly(row.level, text);
  }
}

TEST_F(LogBridgeTest, RefusedMessagesReachNobody) {
  const char* volatile no_format = nullptr;  // hidden from the format checker
  struct Row {
    const char* what;
    int level;
    const char* source;
    const char* format;
    const char* argument;
  };
  // The row with empty text behind a prefix shows that emptiness is judged on the formatted text
  // alone: the prefix by itself does not make a message worth sending.
  const Row kRows[] = {
      {"negative level", -1, nullptr, "text %s", "x"},
      {"negative located level", -1, "manage", "text %s", "x"},
      {"large negative level", -1000, nullptr, "text %s", "x"},
      {"empty text", 5, nullptr, "%s", ""},
      {"empty text behind a prefix", 1, "manage", "%s", ""},
      {"null format", 5, nullptr, no_format, "x"},
      {"null located format", 1, "manage", no_format, "x"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(CFG_ERR_PARAM, write_trace(row.level, row.source, 1, "F", row.format, row.argument));
    ExpectNothing();
  }
}

TEST_F(LogBridgeTest, TextMustFitWholeBehindThePrefix) {
  const std::string prefix = Prefix("manage", "CCfgMange::Write", 645);
  // The prefix is 39 bytes here, so a located message at level 1 has room for 1023 - 39 = 984
  // bytes of text; 985 are refused.
  const int p = static_cast<int>(prefix.size());
  struct Row {
    int level;
    const char* source;
    int length;
    bool handed;
  };
  // Prefix and text together may take 1023 bytes, and a longer message is refused rather than cut.
  // Level 3 with a source and level 1 without one carry no prefix, so their text may use the full
  // 1023.
  const Row kRows[] = {
      {5, nullptr, 1023, true},       {5, nullptr, 1024, false},     {5, nullptr, 5000, false},
      {3, "manage", 1023, true},      {1, nullptr, 1023, true},      {1, "manage", 1023 - p, true},
      {1, "manage", 1024 - p, false}, {0, "manage", 1023 - p, true}, {1, "manage", 1023, false},
      {5, nullptr, 1, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE("level " + std::to_string(row.level) + (row.source ? " located" : " plain") +
                 ", length " + std::to_string(row.length));
    const std::string text(static_cast<size_t>(row.length), 'm');
    int result = write_trace(row.level, row.source, 645, "CCfgMange::Write", "%s", text.c_str());
    if (row.handed) {
      EXPECT_EQ(7, result);
      ExpectOnly(row.level, row.source != nullptr && row.level <= 2 ? prefix + text : text);
    } else {
      EXPECT_EQ(CFG_ERR_PARAM, result);
      ExpectNothing();
    }
  }
}

TEST_F(LogBridgeTest, UnbindStopsEveryMessage) {
  EXPECT_EQ(7, write_trace(5, nullptr, 0, nullptr, "before"));
  unbind_log_library();
  EXPECT_EQ(kInvalidModule, g_log_module);
  EXPECT_EQ(nullptr, g_traces);
  EXPECT_EQ(CFG_ERR_PARAM, write_trace(5, nullptr, 0, nullptr, "after"));
  EXPECT_EQ(CFG_ERR_PARAM, write_trace(1, "manage", 645, "CCfgMange::Write", "after"));
  // The recorder keeps what it received before the unbinding. A single entry therefore shows both
  // that "before" arrived and that the two refused calls added nothing.
  ExpectOnly(5, "before");
  unbind_log_library();  // a second unbinding changes nothing
  EXPECT_EQ(kInvalidModule, g_log_module);
}

TEST_F(LogBridgeTest, BindingAgainAfterUnbindDelivers) {
  unbind_log_library();
  bind_log_library();
  EXPECT_NE(kInvalidModule, g_log_module);
  ASSERT_NE(nullptr, g_traces);
  EXPECT_EQ(7, write_trace(5, nullptr, 0, nullptr, "again"));
  ExpectOnly(5, "again");
}

// Not reset anywhere, so the count of exactly 1 expected below holds only while a single message
// goes through FakeTraces in the process.
int fake_calls = 0;
int FakeTraces(int /*level*/, const char* /*text*/) {
  ++fake_calls;
  return 42;
}

TEST_F(LogBridgeTest, BindingTwiceDoesNothingTheSecondTime) {
  // Kept so that the real entry can be put back at the end; the module handle has to come through
  // the second binding unchanged.
  const sys_module_t module = g_log_module;
  const TracesEntry traces = g_traces;
  // A second binding that looked the entry up again would replace this one.
  g_traces = FakeTraces;
  bind_log_library();
  EXPECT_EQ(module, g_log_module);
  EXPECT_EQ(&FakeTraces, g_traces);
  EXPECT_EQ(42, write_trace(5, nullptr, 0, nullptr, "to the fake"));
  EXPECT_EQ(1, fake_calls);
  g_traces = traces;
  // The message went to the fake alone, so the recording library must have seen none.
  ExpectNothing();
}

TEST(LogBridgeLifecycleTest, InitBindsAndDeinitUnbinds) {
  TempDir tmp(true);
  LogRecorder log;
  // The recorder is made first and the bridge unbound after it; in the other order a binding left
  // over from the recorder could pass for the work of cfg_init.
  unbind_log_library();  // cfg_init has to bind it of its own
  ASSERT_EQ(CFG_OK, cfg_init());
  EXPECT_NE(kInvalidModule, g_log_module);
  EXPECT_NE(nullptr, g_traces);
  // Drops what cfg_init logged itself, so that the checks at the end look at this test's messages.
  log.Clear();
  EXPECT_EQ(7, write_trace(5, nullptr, 0, nullptr, "while initialised"));
  ASSERT_EQ(CFG_OK, cfg_deinit());
  EXPECT_EQ(kInvalidModule, g_log_module);
  EXPECT_EQ(nullptr, g_traces);
  EXPECT_EQ(CFG_ERR_PARAM, write_trace(5, nullptr, 0, nullptr, "after deinit"));
  EXPECT_TRUE(log.Matching("after deinit").empty());
  EXPECT_EQ(1u, log.Matching("while initialised").size());
}

// Run with a log library on the path that lacks the entry traces.
TEST(LogWithoutEntry, BindingKeepsTheModuleButNoEntry) {
  bind_log_library();
  // A library without the entry still counts as loaded: the handle is kept, and unbind_log_library
  // has to release it below.
  EXPECT_NE(kInvalidModule, g_log_module);
  EXPECT_EQ(nullptr, g_traces);
  EXPECT_EQ(CFG_ERR_PARAM, write_trace(5, nullptr, 0, nullptr, "routine %d", 1));
  EXPECT_EQ(CFG_ERR_PARAM,
            write_trace(1, "manage", 645, "CCfgMange::Write", "Open file( %s ) return null.", "x"));
  unbind_log_library();
  EXPECT_EQ(kInvalidModule, g_log_module);
  EXPECT_EQ(nullptr, g_traces);
}

TEST(LogWithoutEntry, InitAndDeinitStillSucceed) {
  TempDir tmp(true);
  EXPECT_EQ(CFG_OK, cfg_init());
  EXPECT_NE(kInvalidModule, g_log_module);
  EXPECT_EQ(nullptr, g_traces);
  // The data folder shows that cfg_init went on with its work although no message could be
  // delivered.
  EXPECT_TRUE(Exists(tmp / "data"));
  EXPECT_EQ(CFG_ERR_PARAM, write_trace(5, nullptr, 0, nullptr, "routine"));
  EXPECT_EQ(CFG_OK, cfg_deinit());
  EXPECT_EQ(kInvalidModule, g_log_module);
}

// The stand-in log library, loaded by its own path. It reads its settings once, at its first
// entry, so each setting has a test (and a process) of its own.
class WendleTest : public ::testing::Test {
 protected:
  using Traces = int (*)(int, const char*);

  void TearDown() override {
#if defined(_WIN32)
    sys_FreeLibrary(module_);
#else
    // module_ is still null when Load failed or was not reached.
    if (module_ != nullptr) dlclose(module_);
#endif
    // The environment belongs to the whole process, so a setting left here would reach whichever
    // test runs next.
    UnsetEnvironment("WENDLE_LOG_FILE");
    UnsetEnvironment("WENDLE_LEVEL");
  }

  // Loads the library after the settings are in place.
  Traces Load() {
#if defined(_WIN32)
    // The test executable lies one folder below the stand-in, beside the recording library.
    const std::string path =
        Join(std::filesystem::path(get_root_path(0)).parent_path().string(), "wendle.dll");
    module_ = sys_LoadLibrary(path.c_str());
    if (module_ == kInvalidModule) {
      ADD_FAILURE() << "cannot load " << path;
      return nullptr;
    }
    auto traces = reinterpret_cast<Traces>(sys_GetProcAddress(module_, "traces"));
#else
    const std::string path = std::string(get_root_path(0)) + "/libwendle.so";
    // RTLD_NOW makes an unresolved symbol fail here, where dlerror can explain it. RTLD_LOCAL
    // keeps this library's traces out of the lookups of libraries loaded later.
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
      // ADD_FAILURE instead of an ASSERT, because a fatal assertion cannot be used in a function
      // that returns a value. Callers have to check for null themselves.
      ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
      return nullptr;
    }
    auto traces = reinterpret_cast<Traces>(dlsym(module_, "traces"));
#endif
    if (traces == nullptr) ADD_FAILURE() << "no entry traces";
    return traces;
  }

  TempDir tmp_;
  // Built from tmp_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  const std::string log_file_ = tmp_ / "entries.log";
#if defined(_WIN32)
  sys_module_t module_ = kInvalidModule;
#else
  void* module_ = nullptr;
#endif
};

// The stand-in writes its file in text mode: lines end as the platform's text files do.
#if defined(_WIN32)
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

// Each line gets its own ending, the last one too: {"1 x", "5 y"} becomes "1 x\n5 y\n", with
// "\r\n" in place of "\n" on Windows.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + kLineEnd;
  return text;
}

TEST_F(WendleTest, AppendsEveryLevelToTheLogFile) {
  SetEnvironment("WENDLE_LOG_FILE", log_file_);
  // A level inherited from the caller's environment could drop entries, so it is removed before
  // the library reads its settings.
  UnsetEnvironment("WENDLE_LEVEL");
  Traces traces = Load();
  ASSERT_NE(nullptr, traces);
  EXPECT_EQ(0, traces(1, "x"));
  EXPECT_EQ(0, traces(5, "y"));
  // A negative level and a null text answer with something other than 0 and leave no line in the
  // file.
  EXPECT_NE(0, traces(-1, "refused"));
  EXPECT_NE(0, traces(1, nullptr));
  EXPECT_EQ(Lines({"1 x", "5 y"}), ReadFile(log_file_));
}

TEST_F(WendleTest, LevelSettingDropsHigherLevels) {
  SetEnvironment("WENDLE_LOG_FILE", log_file_);
  SetEnvironment("WENDLE_LEVEL", "2");
  Traces traces = Load();
  ASSERT_NE(nullptr, traces);
  EXPECT_EQ(0, traces(1, "x"));
  // An entry dropped for its level still answers 0: filtering is not reported as a failure.
  EXPECT_EQ(0, traces(5, "y"));
  EXPECT_EQ(0, traces(2, "z"));
  EXPECT_EQ(Lines({"1 x", "2 z"}), ReadFile(log_file_));
}

}  // namespace
