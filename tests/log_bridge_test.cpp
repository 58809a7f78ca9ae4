// The log bridge: write_trace with its message layout and limits, binding and unbinding of the
// log library, and the stand-in log library itself.
#include "platform/log_bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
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

// What write_trace hands over is what printf makes of the format, for the conversions formatted
// in one pass and for those left to printf alike; a text that does not fit whole is dropped,
// wherever in the format its limit falls.
class LogBridgeFormatTest : public LogBridgeTest {
 protected:
  template <typename... Args>
  void ExpectAsPrintf(const char* format, Args... args) {
    SCOPED_TRACE(format);
    std::vector<char> expected(8192);
    int length = snprintf(expected.data(), expected.size(), format, args...);
    ASSERT_GE(length, 0);
    ASSERT_LT(static_cast<size_t>(length), expected.size());
    int result = write_trace(5, nullptr, 0, nullptr, format, args...);
    if (length > 0 && length <= 1023) {
      EXPECT_EQ(7, result);
      ExpectOnly(5, expected.data());
    } else {
      EXPECT_EQ(CFG_ERR_PARAM, result);
      ExpectNothing();
    }
  }
};

TEST_F(LogBridgeFormatTest, TextIsWhatPrintfWrites) {
  const char* volatile no_text = nullptr;  // hidden from the format checker
  ExpectAsPrintf("%s set config: [%s]/%s=%s", "data/work.cfg", "net", "port", "8080");
  ExpectAsPrintf("open file read: %s ret=%d", "a.cfg", -1);
  ExpectAsPrintf("%d %d %d %i", 0, INT_MIN, INT_MAX, -7);
  ExpectAsPrintf("%u %lu %lld %llu %ld", UINT_MAX, ULONG_MAX, LLONG_MIN, ULLONG_MAX, LONG_MIN);
  ExpectAsPrintf("%zu bytes", SIZE_MAX);
  ExpectAsPrintf("100%% [%c] %%", 'q');
  ExpectAsPrintf("%s|%s", "", "x");
  ExpectAsPrintf("value %s", static_cast<const char*>(no_text));
  // Left to printf: flags, widths, precisions and other conversions, also after plain ones.
  ExpectAsPrintf("%s %5d|%-4s|%.2s|%x|%g", "lead", 42, "ab", "xyz", 255u, 2.5);
  ExpectAsPrintf("%d%%%08.3f", 3, 3.14159);
  ExpectAsPrintf("%p", static_cast<void*>(nullptr));
}

TEST_F(LogBridgeFormatTest, TextThatDoesNotFitIsDroppedWherever) {
  for (size_t base : {1016u, 1017u, 1018u, 1019u, 1020u, 1021u, 1022u, 1023u}) {
    SCOPED_TRACE(base);
    const std::string m(base, 'm');
    ExpectAsPrintf("%s%d", m.c_str(), 1234);  // the limit inside a number
    ExpectAsPrintf("%s%d", m.c_str(), -1);    // its sign
    ExpectAsPrintf("%sab", m.c_str());        // a literal
    ExpectAsPrintf("%s%s", m.c_str(), "cd");  // a second text
    ExpectAsPrintf("%s%c", m.c_str(), 'c');   // a character
    ExpectAsPrintf("%s%5d", m.c_str(), 12);   // left to printf
    ExpectAsPrintf("ab%s", m.c_str());        // the first text
  }
  const std::string huge(5000, 'h');
  ExpectAsPrintf("%s and more", huge.c_str());
  ExpectAsPrintf("x%%%s", huge.c_str());
}

// The prefix is formatted without a bound of its own, but never past the buffer: with a long
// function name the message fits whole or is dropped.
TEST_F(LogBridgeTest, PrefixThatLeavesNoRoomDropsTheMessage) {
  const int fixed = static_cast<int>(Prefix("manage", "", 7).size());
  struct Row {
    int function_length;
    bool handed;
  };
  const Row kRows[] = {{1020 - fixed, true},
                       {1021 - fixed, false},
                       {1023 - fixed, false},
                       {1024 - fixed, false},
                       {3000, false}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.function_length);
    const std::string function(static_cast<size_t>(row.function_length), 'f');
    const std::string prefix = Prefix("manage", function.c_str(), 7);
    // Three characters of text, formatted in one pass and by printf.
    for (int printf_text : {0, 1}) {
      int result = printf_text ? write_trace(1, "manage", 7, function.c_str(), "%3d", 7)
                               : write_trace(1, "manage", 7, function.c_str(), "%s", "  7");
      if (row.handed) {
        EXPECT_EQ(7, result);
        ExpectOnly(1, prefix + "  7");
      } else {
        EXPECT_EQ(CFG_ERR_PARAM, result);
        ExpectNothing();
      }
    }
  }
}

// Messages of code that holds a lock: formatted as write_trace formats them, handed over in order
// when flushed, and only as many as the queue holds.
TEST_F(LogBridgeTest, DeferredMessagesArriveAtTheFlush) {
  const std::string too_long(1024, 'l');
  {
    DeferredTraces traces;
    traces.Add(1, "manage", 645, "CCfgMange::Write", "Open file( %s ) return null.", "x");
    traces.Add(5, nullptr, 0, nullptr, "%s", too_long.c_str());
    traces.Add(-1, nullptr, 0, nullptr, "refused");
    for (int i = 0; i < 10; ++i) traces.Add(5, nullptr, 0, nullptr, "queued %d", i);
    ExpectNothing();
    traces.Flush();
    std::vector<LogEntry> entries = log_.Entries();
    log_.Clear();
    ASSERT_EQ(8u, entries.size());
    EXPECT_EQ(1, entries[0].level);
    EXPECT_EQ("File:manage CCfgMange::Write(Line:645) Open file( x ) return null.",
              entries[0].text);
    for (size_t i = 1; i < entries.size(); ++i) {
      EXPECT_EQ(5, entries[i].level);
      EXPECT_EQ("queued " + std::to_string(i - 1), entries[i].text);
    }
    traces.Add(2, nullptr, 0, nullptr, "after the flush");
  }
  ExpectOnly(2, "after the flush");  // handed over when the queue went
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
using Traces = int (*)(int, const char*);

class WendleTest : public ::testing::Test {
 protected:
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

// Entries "<word> 0", "<word> 1", ... every 20 ms until one of them has made a new file at path
// (for at most 10 s), then two more. The number written, or -1 when one failed or no file came.
int WriteUntilNewFile(Traces traces, const std::string& path, const char* word) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int written = 0;
  auto write = [&] {
    return traces(1, (std::string(word) + " " + std::to_string(written++)).c_str()) == 0;
  };
  while (!Exists(path)) {
    if (std::chrono::steady_clock::now() > deadline || !write()) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return write() && write() ? written : -1;
}

// The entries of WriteUntilNewFile after the file was moved away: each once and in order, the
// first ones behind lead in the moved file (when it is kept), the rest in the new file, which
// holds at least the one that made it and the two after it. Returns how many there were.
int ExpectFollowed(const char* word, const std::string* lead, const std::string* moved,
                   const std::string& fresh) {
  const std::string start = std::string("1 ") + word + " ";
  if (fresh.compare(0, start.size(), start) != 0) {
    ADD_FAILURE() << "the new file starts with something else: " << fresh;
    return -1;
  }
  const int first = std::atoi(fresh.c_str() + start.size());
  std::vector<std::string> before;
  if (lead != nullptr) before.push_back(*lead);
  for (int i = 0; i < first; ++i) before.push_back(start + std::to_string(i));
  if (moved != nullptr) {
    EXPECT_EQ(Lines(before), *moved);
  }
  std::vector<std::string> after;
  for (int i = first; after.size() < 3 || Lines(after).size() < fresh.size(); ++i) {
    after.push_back(start + std::to_string(i));
  }
  EXPECT_EQ(Lines(after), fresh);
  return first + static_cast<int>(after.size());
}

TEST_F(WendleTest, AppendsEveryLevelToTheLogFile) {
  SetEnvironment("WENDLE_LOG_FILE", log_file_);
  SetEnvironment("WENDLE_LEVEL", "5");
  Traces traces = Load();
  ASSERT_NE(nullptr, traces);
  EXPECT_EQ(0, traces(1, "x"));
  EXPECT_EQ(0, traces(5, "y"));
  EXPECT_NE(0, traces(-1, "refused"));
  EXPECT_NE(0, traces(1, nullptr));
  EXPECT_EQ(Lines({"1 x", "5 y"}), ReadFile(log_file_));
#if !defined(_WIN32)
  struct stat info;
  ASSERT_EQ(0, stat(log_file_.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
#endif
}

// Level 5 carries the values that are set: written only when asked for.
TEST_F(WendleTest, DefaultLevelLeavesOutValues) {
  SetEnvironment("WENDLE_LOG_FILE", log_file_);
  UnsetEnvironment("WENDLE_LEVEL");
  Traces traces = Load();
  ASSERT_NE(nullptr, traces);
  EXPECT_EQ(0, traces(4, "w"));
  EXPECT_EQ(0, traces(5, "set: secret"));
  EXPECT_EQ(Lines({"4 w"}), ReadFile(log_file_));
}

TEST_F(WendleTest, LevelSettingDropsHigherLevels) {
  SetEnvironment("WENDLE_LOG_FILE", log_file_);
  SetEnvironment("WENDLE_LEVEL", "2");
  Traces traces = Load();
  ASSERT_NE(nullptr, traces);
  EXPECT_EQ(0, traces(1, "x"));
  EXPECT_EQ(0, traces(5, "y"));
  EXPECT_EQ(0, traces(2, "z"));
  EXPECT_EQ(Lines({"1 x", "2 z"}), ReadFile(log_file_));
}

#if defined(_WIN32)
// A file of another user at the path WENDLE_LOG_FILE names: the library writes none of it, says
// once on standard error why, and keeps the errors going there.
TEST_F(WendleTest, FileOfAnotherUserIsRefusedWithOneLine) {
  WriteFile(log_file_, "theirs\n");
  if (!GiveToAnotherUser(log_file_)) {
    GTEST_SKIP() << "this system does not let the test give a file to another user";
  }
  SetEnvironment("WENDLE_LOG_FILE", log_file_);
  SetEnvironment("WENDLE_LEVEL", "5");
  Traces traces = Load();
  ASSERT_NE(nullptr, traces);
  // The library writes to the standard error of the C runtime it shares with this program.
  const std::string errors = tmp_ / "stderr.txt";
  fflush(stderr);
  const int kept = _dup(2);
  const int into = _open(errors.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
  ASSERT_GE(kept, 0);
  ASSERT_GE(into, 0);
  ASSERT_EQ(0, _dup2(into, 2));
  const int first = traces(1, "a");
  const int value = traces(5, "set: secret");
  const int second = traces(1, "b");
  fflush(stderr);
  _dup2(kept, 2);
  _close(kept);
  _close(into);
  EXPECT_EQ(0, first);
  EXPECT_EQ(-1, value);
  EXPECT_EQ(0, second);
  EXPECT_EQ(Lines({"wendle: WENDLE_LOG_FILE " + log_file_ + " refused: it belongs to another user",
                   "cfg[1] a", "cfg[1] b"}),
            ReadFile(errors));
  EXPECT_EQ("theirs\n", ReadFile(log_file_));
}
#endif

// Log rotation: the file renamed away keeps the lines written until the stand-in looks at the
// name again, and from then on they go to a new file at the name. A file removed is made again.
TEST_F(WendleTest, FollowsTheNameWhenTheFileIsMovedAway) {
  SetEnvironment("WENDLE_LOG_FILE", log_file_);
  SetEnvironment("WENDLE_LEVEL", "5");
  Traces traces = Load();
  ASSERT_NE(nullptr, traces);
  ASSERT_EQ(0, traces(1, "before"));
  const std::string moved = log_file_ + ".1";
  std::filesystem::rename(log_file_, moved);
  int written = WriteUntilNewFile(traces, log_file_, "renamed");
  ASSERT_GT(written, 0);
  const std::string lead = "1 before";
  const std::string moved_text = ReadFile(moved);
  EXPECT_EQ(written, ExpectFollowed("renamed", &lead, &moved_text, ReadFile(log_file_)));
#if !defined(_WIN32)
  struct stat info;
  ASSERT_EQ(0, stat(log_file_.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  // Removed: on Windows its name stays until the last handle goes, so only here.
  ASSERT_TRUE(std::filesystem::remove(log_file_));
  written = WriteUntilNewFile(traces, log_file_, "removed");
  ASSERT_GT(written, 0);
  EXPECT_EQ(written, ExpectFollowed("removed", nullptr, nullptr, ReadFile(log_file_)));
#endif
}

#if !defined(_WIN32)
constexpr uid_t kNobody = 65534;

// Runs body in a child and waits for it; a child that hangs is ended by its alarm. True when
// it exited with 0.
bool InChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stand-in loaded by its path in a child whose settings are in place; null when it fails.
Traces LoadWendleInChild() {
  const std::string library = std::string(get_root_path(0)) + "/libwendle.so";
  void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  return module != nullptr ? reinterpret_cast<Traces>(dlsym(module, "traces")) : nullptr;
}

// What another user leaves at the path WENDLE_LOG_FILE names: the library opens none of it,
// waits for nothing, says once on standard error why, and keeps the errors going there.
TEST(WendlePlantedFileTest, RefusedWithOneLineAndNothingWritten) {
  struct Case {
    const char* what;
    const char* reason;
    bool fifo_reader;  // a reader holds the FIFO open, so that an open for writing succeeds
    std::function<int(const std::string& path, const std::string& ours)> plant;
  };
  const std::vector<Case> cases = {
      {"FIFO without reader", "No such device or address", false,
       [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0666); }},
      {"FIFO with a reader", "it is not a regular file", true,
       [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0666); }},
      {"link to a file of ours", "it is a symbolic link", false,
       [](const std::string& path, const std::string& ours) {
         return symlink(ours.c_str(), path.c_str());
       }},
      {"file of another user", "it belongs to another user", false,
       [](const std::string& path, const std::string&) {
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         return fd < 0 ? -1 : close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // A folder of the other user's: in a shared sticky one the system itself refuses some.
    ASSERT_EQ(0, chown(tmp.path().c_str(), kNobody, kNobody));
    const std::string path = tmp / "planted.log";
    const std::string ours = tmp / "ours.cfg";
    const std::string errors = tmp / "stderr.txt";
    WriteFile(ours, "mine\n");
    ASSERT_TRUE(InChild([&] {
      if (!BecomeUser(kNobody)) return 1;
      return c.plant(path, ours) == 0 ? 0 : 2;
    }));
    int reader = c.fifo_reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    ASSERT_EQ(c.fifo_reader, reader >= 0);
    EXPECT_TRUE(InChild([&] {
      int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || dup2(err, 2) != 2) return 1;
      setenv("WENDLE_LOG_FILE", path.c_str(), 1);
      setenv("WENDLE_LEVEL", "5", 1);
      Traces traces = LoadWendleInChild();
      if (traces == nullptr) return 2;
      bool results = traces(1, "a") == 0 && traces(5, "set: secret") == -1 && traces(1, "b") == 0;
      return results ? 0 : 3;
    }));
    EXPECT_EQ(
        "wendle: WENDLE_LOG_FILE " + path + " refused: " + c.reason + "\ncfg[1] a\ncfg[1] b\n",
        ReadFile(errors));
    if (reader >= 0) {
      char byte;
      EXPECT_EQ(0, read(reader, &byte, 1));  // no writer left, and nothing written
      close(reader);
    }
    EXPECT_EQ("mine\n", ReadFile(ours));
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      EXPECT_EQ(0, info.st_size);
    }
  }
}

// Rotation by a host that runs as another user, and by one that has used every descriptor but
// the log's: the new file takes the descriptor of the old one, which is closed first.
TEST(WendleRotationTest, FollowsTheNameAsAnotherUserAndWithNoDescriptorToSpare) {
  struct Case {
    const char* what;
    bool nobody;
    bool descriptors_taken;
  };
  const Case cases[] = {{"as another user", true, false},
                        {"every descriptor taken", false, true},
                        {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ASSERT_EQ(0, chown(tmp.path().c_str(), kNobody, kNobody));
    const std::string path = tmp / "entries.log";
    const std::string moved = path + ".1";
    ASSERT_TRUE(InChild([&] {
      if (c.nobody && !BecomeUser(kNobody)) return 1;
      setenv("WENDLE_LOG_FILE", path.c_str(), 1);
      setenv("WENDLE_LEVEL", "5", 1);
      Traces traces = LoadWendleInChild();
      if (traces == nullptr || traces(1, "before") != 0) return 2;
      if (c.descriptors_taken) {
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        limit.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        while (dup(0) >= 0) {
        }
        if (errno != EMFILE) return 3;
      }
      if (rename(path.c_str(), moved.c_str()) != 0) return 4;
      return WriteUntilNewFile(traces, path, "renamed") > 0 ? 0 : 5;
    }));
    const std::string lead = "1 before";
    const std::string moved_text = ReadFile(moved);
    ExpectFollowed("renamed", &lead, &moved_text, ReadFile(path));
    struct stat info;
    ASSERT_EQ(0, lstat(path.c_str(), &info));
    EXPECT_EQ(c.nobody ? kNobody : 0u, info.st_uid);
    EXPECT_EQ(0600u, info.st_mode & 0777);
  }
}

// What another user puts at the name once the file was moved away is refused as at the first
// open: one line on standard error, nothing written to it, the errors on standard error from
// then on, and no second line while it stays there. Once it is gone, a new file of our own is
// made at the name. A folder moved away with the file is the same: nothing at the name.
TEST(WendlePlantedFileTest, RefusedAtTheNameAfterRotationUntilItIsGone) {
  struct Case {
    const char* what;
    const char* reason;
    bool fifo_reader;
    // As nobody; null when nothing is put there.
    std::function<int(const std::string& path, const std::string& ours, const std::string& moved)>
        plant;
  };
  const std::vector<Case> cases = {
      {"FIFO without reader", "No such device or address", false,
       [](const std::string& path, const std::string&, const std::string&) {
         return mkfifo(path.c_str(), 0666);
       }},
      {"FIFO with a reader", "it is not a regular file", true,
       [](const std::string& path, const std::string&, const std::string&) {
         return mkfifo(path.c_str(), 0666);
       }},
      {"link to a file of ours", "it is a symbolic link", false,
       [](const std::string& path, const std::string& ours, const std::string&) {
         return symlink(ours.c_str(), path.c_str());
       }},
      // The open file itself, reached by the link: still a link at the name.
      {"link to the moved file", "it is a symbolic link", false,
       [](const std::string& path, const std::string&, const std::string& moved) {
         return symlink(moved.c_str(), path.c_str());
       }},
      {"file of another user", "it belongs to another user", false,
       [](const std::string& path, const std::string&, const std::string&) {
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         return fd < 0 ? -1 : close(fd);
       }},
      {"folder moved away", "No such file or directory", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string folder = tmp / "logs";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, chown(folder.c_str(), kNobody, kNobody));
    const std::string path = folder + "/entries.log";
    const std::string moved = c.plant ? path + ".1" : tmp / "logs.1";
    const std::string ours = tmp / "ours.cfg";
    const std::string errors = tmp / "stderr.txt";
    WriteFile(ours, "mine\n");
    EXPECT_TRUE(InChild([&] {
      int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || dup2(err, 2) != 2) return 1;
      setenv("WENDLE_LOG_FILE", path.c_str(), 1);
      setenv("WENDLE_LEVEL", "5", 1);
      Traces traces = LoadWendleInChild();
      if (traces == nullptr || traces(1, "a") != 0) return 2;
      if (rename(c.plant ? path.c_str() : folder.c_str(), moved.c_str()) != 0) return 3;
      if (c.plant && !InChild([&] {
            if (!BecomeUser(kNobody)) return 1;
            return c.plant(path, ours, moved) == 0 ? 0 : 2;
          })) {
        return 4;
      }
      const int reader = c.fifo_reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      if (c.fifo_reader && reader < 0) return 5;
      // "b" until the refusal was told, then "c" for more than one look at the name.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ReadFile(errors).find("refused") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || traces(1, "b") != 0) return 6;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      while (std::chrono::steady_clock::now() < later) {
        if (traces(1, "c") != 0 || traces(5, "set: secret") != -1) return 7;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (reader >= 0) {
        char byte;
        if (read(reader, &byte, 1) != 0) return 8;  // no writer left, and nothing written
      }
      struct stat planted;
      if (c.plant && lstat(path.c_str(), &planted) == 0 && S_ISREG(planted.st_mode) &&
          planted.st_size != 0) {
        return 9;
      }
      // Gone again: the next look at the name makes a file of our own there.
      if (c.plant ? unlink(path.c_str()) != 0 : mkdir(folder.c_str(), 0755) != 0) return 10;
      return WriteUntilNewFile(traces, path, "d") > 0 ? 0 : 11;
    }));
    // Before the refusal the lines went to the moved file; from it on, to standard error, with
    // the refusal told once at their head, until the new file was there.
    const std::string moved_text = ReadFile(c.plant ? moved : moved + "/entries.log");
    std::string expected_moved = "1 a\n";
    while (expected_moved.size() < moved_text.size()) expected_moved += "1 b\n";
    EXPECT_EQ(expected_moved, moved_text);
    // Read only when it is a file: a FIFO left there by a child that failed would hold the read.
    struct stat info;
    ASSERT_EQ(0, lstat(path.c_str(), &info));
    ASSERT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0u, info.st_uid);
    const std::string fresh = ReadFile(path);
    const int first_d =
        ExpectFollowed("d", nullptr, nullptr, fresh) >= 0 ? std::atoi(fresh.c_str() + 4) : 0;
    const std::string err = ReadFile(errors);
    std::string expected_err =
        "wendle: WENDLE_LOG_FILE " + path + " refused: " + c.reason + "\ncfg[1] b\n";
    for (size_t at = err.find("cfg[1] c\n"); at != std::string::npos;
         at = err.find("cfg[1] c\n", at + 1)) {
      expected_err += "cfg[1] c\n";
    }
    for (int i = 0; i < first_d; ++i) expected_err += "cfg[1] d " + std::to_string(i) + "\n";
    EXPECT_EQ(expected_err, err);
    EXPECT_EQ("mine\n", ReadFile(ours));
  }
}
#endif

}  // namespace
