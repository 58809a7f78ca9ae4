// Real faults under the library, each in a fresh folder: a file size limit reached in the middle
// of a save, folders that vanish or turn into files, a configuration file replaced by a folder,
// a managed file deleted while open; and hostile or out-of-range arguments at every export.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "cfg.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

// Readable failures of log comparisons.
static void PrintTo(const LogEntry& entry, std::ostream* out) {
  *out << "{" << entry.level << ", \"" << entry.text << "\"}";
}

namespace {

std::string SaveOpenFailure(const std::string& path) {
  return "File:manage CConfig::SaveConfig(Line:334) open file: " + path + " fail";
}

std::vector<LogEntry> AtLevel(const std::vector<LogEntry>& entries, int level) {
  std::vector<LogEntry> found;
  for (const LogEntry& entry : entries) {
    if (entry.level == level) found.push_back(entry);
  }
  return found;
}

// A fresh current folder; the library is initialised by each test when it is ready.
class Faults : public ::testing::Test {
 protected:
  void TearDown() override { cfg_deinit(); }

  // Initialises the library with its log folder inside the test's folder.
  void InitWithLog() {
    ASSERT_EQ(cfg_init(), CFG_OK);
    fs::create_directories(log_);
    ASSERT_EQ(set_log_path(log_.c_str()), CFG_OK);
  }

  static std::string ReadManaged(const char* name) {
    int size = files_read(name, nullptr, 0);
    if (size <= 0) return "";
    std::string content(static_cast<size_t>(size), '\0');
    int got = files_read(name, content.data(), 0);
    content.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return content;
  }

  TempDir dir_{true};
  std::string data_ = dir_ / "data";
  std::string work_ = dir_ / "data/work.cfg";
  std::string sys_ = dir_ / "data/sys.cfg";
  std::string log_ = dir_ / "log";
  LogRecorder log_recorder_;
};

// In a child, since the limit holds for the whole process. The limit cuts the new file in its
// middle; the replacing save keeps the old file whole and the change in memory, and
// save_cfg_file reports the failure.
TEST_F(Faults, FileSizeLimitReachedMidSaveKeepsTheOldFileAndTheChange) {
  auto child = [&] {
    signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing
    ASSERT_EQ(cfg_init(), CFG_OK);
    for (int i = 0; i < 100; ++i) {
      std::string value(200, static_cast<char>('a' + i % 26));
      ASSERT_EQ(modify_cfg("big", ("k" + std::to_string(i)).c_str(), value.c_str()), CFG_OK);
    }
    ASSERT_EQ(save_cfg_file(), CFG_OK);
    const std::string before = ReadFile(work_);
    ASSERT_GT(before.size(), 20000u);

    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    rlimit low = unlimited;
    low.rlim_cur = before.size() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);

    ASSERT_EQ(modify_cfg("big", "k0", "changed"), CFG_OK);
    log_recorder_.Clear();
    EXPECT_EQ(save_cfg_file(), CFG_ERR_PARAM);
    EXPECT_EQ(ReadFile(work_), before);
    EXPECT_TRUE(SaveLeftovers(data_, "work.cfg").empty());
    EXPECT_STREQ(get_cfg("big", "k0"), "changed");
    std::vector<LogEntry> failures = log_recorder_.Matching("write file: " + work_ + " fail");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, 1);

    // Lifted: the change is still marked and the next save writes it.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    EXPECT_EQ(save_cfg_file(), CFG_OK);
    const std::string saved = ReadFile(work_);
    EXPECT_NE(saved.find("k0 = changed\n"), std::string::npos);
    EXPECT_EQ(saved.size(), before.size() - 200 + 7);

    // The write-back of cfg_deinit meets the limit: the saved file stays, the change is lost.
    ASSERT_EQ(modify_cfg("big", "k1", "lost"), CFG_OK);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    EXPECT_EQ(cfg_deinit(), CFG_OK);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    EXPECT_EQ(ReadFile(work_), saved);
    EXPECT_TRUE(SaveLeftovers(data_, "work.cfg").empty());
    ASSERT_EQ(cfg_init(), CFG_OK);
    EXPECT_STREQ(get_cfg("big", "k0"), "changed");
    EXPECT_EQ(get_cfg("big", "k1"), std::string(200, 'b'));
    cfg_deinit();
  };
  EXPECT_TRUE(RunInChild(child));
}

// The saves fail and are logged while the folder is gone; the marks stay set, so the first save
// after the folder is back writes both documents.
TEST_F(Faults, DataFolderRemovedWhileInitialisedFailsSavesUntilItIsBack) {
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(modify_cfg("w", "k", "work"), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("s", "k", "sys"), CFG_OK);
  fs::remove_all(data_);
  log_recorder_.Clear();

  EXPECT_EQ(save_cfg_file(), CFG_ERR_PARAM);
  EXPECT_EQ(save_cfg_file(), CFG_ERR_PARAM);
  EXPECT_FALSE(Exists(data_));
  std::vector<LogEntry> errors = AtLevel(log_recorder_.Entries(), 1);
  ASSERT_EQ(errors.size(), 4u) << testing::PrintToString(log_recorder_.Entries());
  EXPECT_EQ(errors[0].text.rfind(SaveOpenFailure(work_), 0), 0u) << errors[0].text;
  EXPECT_EQ(errors[1].text.rfind(SaveOpenFailure(sys_), 0), 0u) << errors[1].text;
  EXPECT_STREQ(get_cfg("w", "k"), "work");
  EXPECT_STREQ(get_sys_cfg("s", "k"), "sys");

  fs::create_directory(data_);
  EXPECT_EQ(save_cfg_file(), CFG_OK);
  EXPECT_EQ(ReadFile(work_), "[w]\nk = work\n\n");
  EXPECT_EQ(ReadFile(sys_), "[s]\nk = sys\n\n");

  // Gone again at the teardown: its write-back fails quietly.
  ASSERT_EQ(modify_cfg("w", "k", "later"), CFG_OK);
  fs::remove_all(data_);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_FALSE(Exists(data_));
}

TEST_F(Faults, WorkFileReplacedByAFolderFailsSavesAndTheFolderStays) {
  ASSERT_EQ(cfg_init(), CFG_OK);
  ASSERT_EQ(modify_cfg("w", "k", "v"), CFG_OK);
  fs::remove(work_);
  fs::create_directory(work_);
  WriteFile(work_ + "/inside", "x");
  log_recorder_.Clear();

  EXPECT_EQ(save_cfg_file(), CFG_ERR_PARAM);
  EXPECT_TRUE(fs::is_directory(work_));
  EXPECT_EQ(ReadFile(work_ + "/inside"), "x");
  EXPECT_TRUE(SaveLeftovers(data_, "work.cfg").empty());
  std::vector<LogEntry> errors = AtLevel(log_recorder_.Entries(), 1);
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(log_recorder_.Entries());
  EXPECT_NE(errors[0].text.find(work_), std::string::npos) << errors[0].text;
  EXPECT_STREQ(get_cfg("w", "k"), "v");

  EXPECT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_TRUE(fs::is_directory(work_));
  EXPECT_TRUE(SaveLeftovers(data_, "work.cfg").empty());

  // Started with the folder in place: the reading fails at level 2 and the document is empty.
  log_recorder_.Clear();
  ASSERT_EQ(cfg_init(), CFG_OK);
  EXPECT_EQ(get_cfg_list(nullptr, 0), 0);
  EXPECT_EQ(
      log_recorder_.Matching("CConfig::ReadConfig(Line:300) open file " + work_ + " error.").size(),
      1u);
  ASSERT_EQ(modify_cfg("w", "k", "v"), CFG_OK);
  EXPECT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_TRUE(fs::is_directory(work_));
}

// The open file lives on without its name; once closed, the name makes a new file.
TEST_F(Faults, ManagedFileDeletedWhileOpenKeepsWorkingUntilClosed) {
  InitWithLog();
  ASSERT_EQ(files_write("a.log", "one\n"), CFG_OK);
  ASSERT_TRUE(fs::remove(log_ + "/a.log"));

  EXPECT_EQ(files_write("a.log", "two\n"), CFG_OK);
  EXPECT_EQ(files_writes("a.log", "ONE", 0), CFG_OK);
  EXPECT_EQ(ReadManaged("a.log"), "ONE\ntwo\n");
  EXPECT_FALSE(Exists(log_ + "/a.log"));
  // The flush and the copy both work on the open file, not on its name.
  const std::string copy = dir_ / "copy.log";
  log_recorder_.Clear();
  EXPECT_EQ(files_save("a.log", nullptr), CFG_OK);
  EXPECT_EQ(files_save("a.log", copy.c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(copy), "ONE\ntwo\n");
  EXPECT_TRUE(AtLevel(log_recorder_.Entries(), 1).empty())
      << testing::PrintToString(log_recorder_.Entries());
  EXPECT_EQ(files_get_list(nullptr), 7);

  EXPECT_EQ(files_close("a.log"), CFG_OK);
  EXPECT_EQ(files_write("a.log", "three\n"), CFG_OK);
  EXPECT_EQ(ReadFile(log_ + "/a.log"), "three\n");
}

// A full disk for managed files, made by a file size limit in a child: a write cut short and one
// that finds no room both fail and are logged; the file stays registered and takes the next
// write once there is room.
TEST_F(Faults, ManagedFileWritesBeyondTheFileSizeLimitFail) {
  auto child = [&] {
    signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing
    InitWithLog();
    ASSERT_EQ(files_write("full.log", "%s", "0123456789"), CFG_OK);
    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    rlimit low = unlimited;
    low.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    log_recorder_.Clear();

    EXPECT_EQ(files_write("full.log", "%s", "abcdefghij"), CFG_ERR_OPEN_WRITE);  // 6 bytes fit
    EXPECT_EQ(files_writes("full.log", "klmn", 100), CFG_ERR_OPEN_WRITE);
    const std::string failure =
        "File:manage CCfgMange::Write(Line:655) Write file( full.log ) fail " +
        std::to_string(-EFBIG) + ": ";
    std::vector<LogEntry> errors = AtLevel(log_recorder_.Entries(), 1);
    ASSERT_EQ(errors.size(), 2u) << testing::PrintToString(log_recorder_.Entries());
    for (const LogEntry& error : errors) EXPECT_EQ(error.text.rfind(failure, 0), 0u) << error.text;

    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    EXPECT_EQ(files_write("full.log", "%s", "end"), CFG_OK);
    EXPECT_EQ(ReadManaged("full.log"), "0123456789abcdefend");
    EXPECT_EQ(files_get_list(nullptr), 10);
  };
  EXPECT_TRUE(RunInChild(child));
}

// A work configuration whose folder the user may not write to: save_cfg_file reports it, still
// writes the system configuration, and succeeds once the folder takes writes again.
TEST_F(Faults, UnwritableWorkFolderFailsSaveCfgFileUntilItIsWritable) {
  constexpr uid_t kNobody = 65534;
  const std::string folder = dir_ / "work";
  const std::string work = folder + "/w.cfg";
  fs::create_directory(folder);
  ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
  auto child = [&] {
    ASSERT_TRUE(BecomeUser(kNobody));
    ASSERT_EQ(cfg_init(), CFG_OK);
    ASSERT_EQ(cfg_load(work.c_str()), CFG_OK);
    ASSERT_EQ(modify_cfg("w", "k", "v"), CFG_OK);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    log_recorder_.Clear();

    EXPECT_EQ(save_cfg_file(), CFG_ERR_PARAM);
    EXPECT_EQ(ReadFile(work), "");
    EXPECT_EQ(ReadFile(sys_), "[config]\npath = " + work + "\n\n");
    std::vector<LogEntry> errors = AtLevel(log_recorder_.Entries(), 1);
    ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(log_recorder_.Entries());
    EXPECT_EQ(errors[0].text.rfind(SaveOpenFailure(work), 0), 0u) << errors[0].text;

    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(save_cfg_file(), CFG_OK);
    EXPECT_EQ(ReadFile(work), "[w]\nk = v\n\n");
    EXPECT_EQ(save_cfg_file(), CFG_OK);
    cfg_deinit();
  };
  EXPECT_TRUE(RunInChild(child));
}

// Files already open go on without their folder; a name opened afterwards makes the folder anew.
TEST_F(Faults, LogFolderRemovedWhileFilesAreOpenIsMadeAgainForANewName) {
  InitWithLog();
  ASSERT_EQ(files_write("open.log", "one\n"), CFG_OK);
  ASSERT_EQ(files_write("sub/deep.log", "d\n"), CFG_OK);
  fs::remove_all(log_);
  log_recorder_.Clear();

  EXPECT_EQ(files_write("open.log", "two\n"), CFG_OK);
  EXPECT_EQ(files_write("sub/deep.log", "e\n"), CFG_OK);
  EXPECT_EQ(ReadManaged("open.log"), "one\ntwo\n");
  EXPECT_EQ(ReadManaged("sub/deep.log"), "d\ne\n");
  EXPECT_EQ(files_write("new.log", "n\n"), CFG_OK);
  EXPECT_EQ(ReadFile(log_ + "/new.log"), "n\n");
  EXPECT_FALSE(Exists(log_ + "/open.log"));
  EXPECT_TRUE(AtLevel(log_recorder_.Entries(), 1).empty());
}

// A log folder that cannot be made: new names fail with the open-failure entries, open ones go
// on.
TEST_F(Faults, LogFolderReplacedByAFileRefusesNewNamesWithTheLogEntry) {
  InitWithLog();
  ASSERT_EQ(files_write("open.log", "one\n"), CFG_OK);
  fs::remove_all(log_);
  WriteFile(log_, "not a folder");
  log_recorder_.Clear();

  EXPECT_EQ(files_write("new.log", "n\n"), CFG_ERR_OPEN_WRITE);
  EXPECT_EQ(files_read("other.log", nullptr, 0), CFG_ERR_OPEN_READ);
  EXPECT_EQ(files_writes("sub/new.log", "n", 0), CFG_ERR_OPEN_WRITE);
  EXPECT_EQ(log_recorder_.Entries(),
            (std::vector<LogEntry>{
                {1, "File:manage CCfgMange::Write(Line:645) Open file( new.log ) return null."},
                {1, "File:manage CCfgMange::Read(Line:677) Open file( other.log ) return null."},
                {1, "File:manage CCfgMange::Write(Line:645) Open file( sub/new.log ) return null."},
            }));
  EXPECT_EQ(files_get_list(nullptr), 10);  // only "open.log"
  EXPECT_EQ(files_write("open.log", "two\n"), CFG_OK);
  EXPECT_EQ(ReadManaged("open.log"), "one\ntwo\n");
  EXPECT_EQ(ReadFile(log_), "not a folder");
}

// ---- Hostile and out-of-range arguments ----

const std::string kSection100(100, 's');
const std::string kKey26(26, 'k');
const std::string kKey27(27, 'k');
const std::string kSection125(125, 's');
const std::string kSection126(126, 's');
const std::string kValue255(255, 'v');
const std::string kValue256(256, 'v');

class HostileInputs : public Faults {
 protected:
  void SetUp() override {
    InitWithLog();
    ASSERT_EQ(create_iconfig(&handle_), CFG_OK);
  }
  void TearDown() override {
    release_iconfig(handle_);
    Faults::TearDown();
  }
  IConfig* handle_ = nullptr;
};

// The same rules hold for the work configuration, the system configuration and a handle
// document. Every refused call leaves the kept value in place.
TEST_F(HostileInputs, SettersOfEveryDocumentRefuseTheSameArguments) {
  struct Row {
    const char* label;
    const char* section;
    const char* key;
    const char* value;
    int code;
  };
  const Row rows[] = {
      {"empty section", "", "k", "v", CFG_ERR_PARAM},
      {"empty key", "s", "", "v", CFG_ERR_PARAM},
      {"null section", nullptr, "k", "v", CFG_ERR_PARAM},
      {"null key", "s", nullptr, "v", CFG_ERR_PARAM},
      {"null value", "s", "k", nullptr, CFG_ERR_PARAM},
      {"126 bytes of names", kSection100.c_str(), kKey26.c_str(), "v", CFG_OK},
      {"127 bytes of names", kSection100.c_str(), kKey27.c_str(), "v", CFG_ERR_PARAM},
      {"125-byte section", kSection125.c_str(), "k", "v", CFG_OK},
      {"126-byte section", kSection126.c_str(), "k", "v", CFG_ERR_PARAM},
      {"slash in section", "a/b", "k", "v", CFG_ERR_PARAM},
      {"leading slash in section", "/a", "k", "v", CFG_ERR_PARAM},
      {"slash in key", "a", "x/y", "v", CFG_ERR_PARAM},
      {"equals sign in key", "a", "k=x", "v", CFG_ERR_PARAM},
      {"space at the end of a key", "a", "k ", "v", CFG_ERR_PARAM},
      {"bracket in section", "a]b", "k", "v", CFG_ERR_PARAM},
      {"tab around names", "\ta\t", "\tk\t", "v", CFG_OK},
      {"255-byte value", "s", "long", kValue255.c_str(), CFG_OK},
      {"256-byte value", "keep", "k", kValue256.c_str(), CFG_ERR_PARAM},
      {"line feed in value", "keep", "k", "v\n[forged]\nx = 1", CFG_ERR_PARAM},
      {"carriage return in key", "keep", "k\r", "v", CFG_ERR_PARAM},
      {"line feed in section", "keep\n", "k", "v", CFG_ERR_PARAM},
      {"key starting a header", "keep", "[k]", "v", CFG_ERR_PARAM},
      {"dots, colons and separators", "..", ":\\..", "v", CFG_OK},
      {"high bytes", "\xff\xfe", "\x80", "\xc3\xa9", CFG_OK},
      {"empty value for an absent key", "s", "absent", "", CFG_OK},
  };
  struct Document {
    const char* label;
    std::function<int(const char*, const char*, const char*)> set;
    std::function<std::string(const char*, const char*)> get;  // "<absent>" when absent
  };
  auto text = [](int code, const char* value) {
    return code == CFG_OK ? std::string(value) : std::string("<absent>");
  };
  const Document documents[] = {
      {"work", modify_cfg,
       [&](const char* s, const char* k) {
         char value[256] = {};
         return text(get_cfgs(s, k, value), value);
       }},
      {"sys", modify_sys_cfg,
       [&](const char* s, const char* k) {
         char value[256] = {};
         return text(get_sys_cfgs(s, k, value), value);
       }},
      {"handle",
       [&](const char* s, const char* k, const char* v) {
         return IConfig_SetString(handle_, s, k, v);
       },
       [&](const char* s, const char* k) {
         char value[256] = {};
         return text(IConfig_GetString(handle_, s, k, value), value);
       }},
  };
  for (const Document& document : documents) {
    SCOPED_TRACE(document.label);
    ASSERT_EQ(document.set("keep", "k", "old"), CFG_OK);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      EXPECT_EQ(document.set(row.section, row.key, row.value), row.code);
      if (row.code == CFG_OK && row.value[0] != '\0') {
        EXPECT_EQ(document.get(row.section, row.key), row.value);
      }
    }
    EXPECT_EQ(document.get("keep", "k"), "old");
    EXPECT_EQ(document.get("s", "absent"), "<absent>");
    EXPECT_EQ(document.get("a/x", "y"), "<absent>");
  }
  // Accepted: the names of 126 bytes, the 125-byte section, long, the names in tabs, the dots and
  // the high bytes, and keep/k.
  EXPECT_EQ(get_cfg_list(nullptr, 0), 7);
  EXPECT_EQ(IConfig_GetList(handle_, nullptr), 7);
}

// Readers give "not found", null, 0 or 0.0 for what a setter would refuse, and copy nothing.
TEST_F(HostileInputs, ReadersOfUnusableNamesFindNothing) {
  ASSERT_EQ(modify_cfg("s", "k", "v"), CFG_OK);
  ASSERT_EQ(modify_sys_cfg("s", "k", "v"), CFG_OK);
  struct Row {
    const char* label;
    const char* section;
    const char* key;
  };
  const Row rows[] = {
      {"empty section", "", "k"},
      {"empty key", "s", ""},
      {"null section", nullptr, "k"},
      {"null key", "s", nullptr},
      {"127 bytes of names", kSection100.c_str(), kKey27.c_str()},
      {"section with a space", "s ", "k"},
      {"other case", "S", "k"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    char value[256];
    memset(value, '#', sizeof value);
    EXPECT_EQ(get_cfgs(row.section, row.key, value), CFG_ERR_NOT_FOUND);
    EXPECT_EQ(get_sys_cfgs(row.section, row.key, value), CFG_ERR_NOT_FOUND);
    EXPECT_EQ(IConfig_GetString(handle_, row.section, row.key, value), CFG_ERR_NOT_FOUND);
    EXPECT_EQ(value[0], '#');
    EXPECT_EQ(get_cfg(row.section, row.key), nullptr);
    EXPECT_EQ(get_sys_cfg(row.section, row.key), nullptr);
    EXPECT_EQ(get_cfg_int(row.section, row.key), 0);
    EXPECT_EQ(get_sys_cfg_int(row.section, row.key), 0);
    EXPECT_EQ(get_cfg_double(row.section, row.key), 0.0);
    EXPECT_EQ(get_sys_cfg_double(row.section, row.key), 0.0);
    EXPECT_EQ(IConfig_GetInt(handle_, row.section, row.key), 0);
    EXPECT_EQ(IConfig_GetDouble(handle_, row.section, row.key), 0.0);
  }
  EXPECT_EQ(get_cfgs("s", "k", nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(get_sys_cfgs("s", "k", nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_GetString(handle_, "s", "k", nullptr), CFG_ERR_PARAM);
}

// Integers at their limits, and texts that are not plain integers, read as the library converts
// them: leading digits, clamped to the 32-bit range.
TEST_F(HostileInputs, IntegersAtTheirLimits) {
  ASSERT_EQ(modify_cfg_int("n", "min", INT_MIN), CFG_OK);
  ASSERT_EQ(modify_cfg_int("n", "max", INT_MAX), CFG_OK);
  EXPECT_STREQ(get_cfg("n", "min"), "-2147483648");
  EXPECT_STREQ(get_cfg("n", "max"), "2147483647");
  EXPECT_EQ(get_cfg_int("n", "min"), INT_MIN);
  EXPECT_EQ(get_cfg_int("n", "max"), INT_MAX);
  struct Row {
    const char* text;
    int value;
  };
  const Row rows[] = {
      {"12abc", 12},
      {"abc", 0},
      {" 42", 42},
      {"0x1A", 0},
      {"-0", 0},
      {"2147483648", INT_MAX},
      {"-2147483649", INT_MIN},
      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", INT_MIN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ASSERT_EQ(modify_cfg("n", "text", row.text), CFG_OK);
    ASSERT_EQ(modify_sys_cfg("n", "text", row.text), CFG_OK);
    EXPECT_EQ(get_cfg_int("n", "text"), row.value);
    EXPECT_EQ(get_sys_cfg_int("n", "text"), row.value);
  }
}

// Doubles are stored with eight decimals where their text has at most 255 bytes and keeps the
// value within a millionth, else in the shortest text that reads back exactly; NaN and the
// infinities are stored as their names and read back as such. Nothing is refused for its size.
TEST_F(HostileInputs, DoublesOfEveryMagnitudeKeepTheirValueAndNanAndInfinitiesTheirNames) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* label;
    double value;
    size_t length;     // of the stored text
    const char* text;  // the stored text, where it is short
  };
  const Row rows[] = {
      {"NaN", nan, 3, "nan"},
      {"negative NaN", -nan, 4, "-nan"},
      {"infinity", inf, 3, "inf"},
      {"negative infinity", -inf, 4, "-inf"},
      {"255 characters", 9.9e245, 255, nullptr},
      {"256 characters", 1.1e246, 8, "1.1e+246"},
      {"negative, 255 characters", -9.9e244, 255, nullptr},
      {"negative, 256 characters", -1.1e245, 9, "-1.1e+245"},
      {"1e300", 1e300, 6, "1e+300"},
      {"largest", DBL_MAX, 23, "1.7976931348623157e+308"},
      {"lowest", -DBL_MAX, 24, "-1.7976931348623157e+308"},
      {"smallest normal", DBL_MIN, 23, "2.2250738585072014e-308"},
      {"smallest subnormal", 4.9e-324, 6, "5e-324"},
      {"negative zero", -0.0, 11, "-0.00000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(modify_cfg("d", "x", "old"), CFG_OK);
    ASSERT_EQ(modify_sys_cfg("d", "x", "old"), CFG_OK);
    ASSERT_EQ(IConfig_SetString(handle_, "d", "x", "old"), CFG_OK);
    EXPECT_EQ(modify_cfg_double("d", "x", row.value), CFG_OK);
    EXPECT_EQ(modify_sys_cfg_double("d", "x", row.value), CFG_OK);
    EXPECT_EQ(IConfig_SetDouble(handle_, "d", "x", row.value), CFG_OK);
    const char* stored = get_cfg("d", "x");
    ASSERT_NE(stored, nullptr);
    char handle_text[256] = {};
    ASSERT_EQ(IConfig_GetString(handle_, "d", "x", handle_text), CFG_OK);
    EXPECT_STREQ(get_sys_cfg("d", "x"), stored);
    EXPECT_STREQ(handle_text, stored);
    EXPECT_EQ(strlen(stored), row.length) << stored;
    if (row.text != nullptr) {
      EXPECT_STREQ(stored, row.text);
    }
    double back = get_cfg_double("d", "x");
    if (std::isnan(row.value)) {
      EXPECT_TRUE(std::isnan(back)) << stored;
    } else {
      EXPECT_EQ(back, row.value) << stored;
    }
    EXPECT_EQ(std::signbit(back), std::signbit(row.value)) << stored;
    double sys_back = get_sys_cfg_double("d", "x");
    EXPECT_TRUE(sys_back == back || (std::isnan(sys_back) && std::isnan(back))) << stored;
  }
}

// Lists with capacities that fill nothing, and a capacity below the count.
TEST_F(HostileInputs, ListCapacitiesThatFillNothingOrPart) {
  for (const char* key : {"c", "a", "b"}) {
    ASSERT_EQ(modify_cfg("s", key, "v"), CFG_OK);
    ASSERT_EQ(IConfig_SetString(handle_, "s", key, "v"), CFG_OK);
  }
  const int capacities[] = {0, -1, INT_MIN};
  for (int capacity : capacities) {
    SCOPED_TRACE(capacity);
    CfgListRecord records[3];
    memset(records, '#', sizeof records);
    EXPECT_EQ(get_cfg_list(records, capacity), 3);
    EXPECT_EQ(records[0].section[0], '#');
    EXPECT_EQ(get_cfg_list(nullptr, capacity), 3);
  }
  CfgListRecord records[3];
  memset(records, '#', sizeof records);
  EXPECT_EQ(IConfig_GetList(handle_, records), 3);
  EXPECT_EQ(records[0].section[0], '#');
  EXPECT_EQ(get_cfg_list(records, 1), 3);
  EXPECT_STREQ(records[0].section, "s");
  EXPECT_EQ(records[1].section[0], '#');
}

// A folder path of exactly length bytes that exists: the folder, padded with "/." steps.
std::string ExistingPathOfLength(const std::string& folder, size_t length) {
  std::string path = folder;
  while (path.size() + 2 <= length) path += "/.";
  if (path.size() < length) path = "/" + path;  // a doubled leading slash names the same place
  return path;
}

// Paths of cfg_load, IConfig_Load, IConfig_Save, set_log_path and get_log_paths.
TEST_F(HostileInputs, PathsAtTheirLimits) {
  const std::string path255 = ExistingPathOfLength(dir_.path(), 255);
  const std::string path256 = ExistingPathOfLength(dir_.path(), 256);
  ASSERT_EQ(path255.size(), 255u);
  ASSERT_EQ(path256.size(), 256u);
  const std::string missing255 = dir_ / std::string(255 - dir_.path().size() - 1, 'm');

  EXPECT_EQ(set_log_path(nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(set_log_path(""), CFG_ERR_PARAM);
  EXPECT_EQ(set_log_path((dir_ / "missing").c_str()), CFG_ERR_PARAM);
  EXPECT_EQ(set_log_path(path256.c_str()), CFG_ERR_PARAM);
  EXPECT_STREQ(get_log_path(), log_.c_str());
  EXPECT_EQ(set_log_path(path255.c_str()), CFG_OK);
  EXPECT_STREQ(get_log_path(), path255.c_str());
  EXPECT_EQ(get_log_paths(nullptr), CFG_ERR_PARAM);
  ASSERT_EQ(set_log_path(log_.c_str()), CFG_OK);

  EXPECT_EQ(IConfig_Load(handle_, nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_Load(handle_, (std::string(256, 'x')).c_str()), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_Load(handle_, missing255.c_str()), CFG_OK);
  EXPECT_TRUE(Exists(missing255));               // created empty
  EXPECT_EQ(IConfig_Save(handle_, ""), CFG_OK);  // nothing changed: nothing is written
  ASSERT_EQ(IConfig_SetString(handle_, "s", "k", "v"), CFG_OK);
  EXPECT_EQ(IConfig_Save(handle_, ""), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_Save(handle_, dir_.path().c_str()), CFG_ERR_PARAM);  // a folder
  EXPECT_EQ(IConfig_Save(handle_, (dir_ / "missing/x.cfg").c_str()), CFG_ERR_PARAM);
  EXPECT_TRUE(fs::is_directory(dir_.path()));
  EXPECT_EQ(IConfig_Parse(handle_, nullptr), CFG_OK);
  EXPECT_EQ(IConfig_GetList(handle_, nullptr), 0);

  const std::string before = get_sys_cfg("config", "path") ? get_sys_cfg("config", "path") : "";
  EXPECT_EQ(cfg_load(nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(cfg_load(""), CFG_ERR_PARAM);
  EXPECT_EQ(cfg_load(std::string(256, 'x').c_str()), CFG_ERR_PARAM);
  EXPECT_EQ(before, get_sys_cfg("config", "path") ? get_sys_cfg("config", "path") : "");
  const std::string in_missing_folder = dir_ / "no-such-folder/work.cfg";
  ASSERT_EQ(modify_cfg("w", "k", "kept"), CFG_OK);
  EXPECT_EQ(cfg_load(in_missing_folder.c_str()), CFG_OK);
  EXPECT_STREQ(get_sys_cfg("config", "path"), in_missing_folder.c_str());
  EXPECT_STREQ(get_cfg("w", "k"), "kept");
}

// Managed-file names that leave the log folder or do not fit, texts that are empty, positions
// at the ends of the integer range.
TEST_F(HostileInputs, ManagedFileNamesTextsAndPositions) {
  const std::string name127(127, 'n');
  const std::string name128(128, 'n');
  struct Row {
    const char* label;
    const char* name;
    int write;  // files_writes (name, "x", -1)
    int read;   // files_read (name, nullptr, 0)
  };
  const Row rows[] = {
      {"null", nullptr, CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"empty", "", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"127 bytes", name127.c_str(), CFG_OK, 1},
      {"128 bytes", name128.c_str(), CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"leading slash", "/etc-x.log", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"leading backslash", "\\x.log", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"colon", "a:b.log", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"drive", "C:\\x.log", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"two dots", "..", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"two dots first", "../x.log", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"two dots inside", "a/../../x.log", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"two dots inside, backslashes", "a\\..\\..\\x.log", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"two dots last", "a/..", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"dots in a name", "a..b.log", CFG_OK, 1},
      {"dots leading a name", "..a.log", CFG_OK, 1},
      {"sub-folder", "sub\\x.log", CFG_OK, 1},
      {"doubled separator", "sub//y.log", CFG_OK, 1},
      {"the same name spelled otherwise", "./sub\\.//y.log", CFG_OK, 2},
      {"trailing separator", "dir/", CFG_ERR_OPEN_WRITE, CFG_ERR_OPEN_READ},
      {"trailing dot component", "dir/.", CFG_ERR_PARAM, CFG_ERR_PARAM},
      {"dot component before two dots", "./../x.log", CFG_ERR_PARAM, CFG_ERR_PARAM},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(files_writes(row.name, "x", -1), row.write);
    EXPECT_EQ(files_read(row.name, nullptr, 0), row.read);
  }
  // Nothing outside the log folder was made.
  EXPECT_FALSE(Exists(dir_ / "x.log"));
  EXPECT_FALSE(Exists("/etc-x.log"));
  EXPECT_TRUE(Exists(log_ + "/sub/x.log"));
  EXPECT_TRUE(Exists(log_ + "/sub/y.log"));

  EXPECT_EQ(files_write(nullptr, "x"), CFG_ERR_PARAM);
  EXPECT_EQ(files_write("t.log", nullptr), CFG_ERR_PARAM);
  // An empty format is the case here; the compiler's format check would refuse it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  EXPECT_EQ(files_write("t.log", ""), CFG_ERR_PARAM);
#pragma GCC diagnostic pop
  EXPECT_EQ(files_write("t.log", "%s", ""), CFG_ERR_PARAM);
  EXPECT_EQ(files_writes("t.log", nullptr, 0), CFG_ERR_PARAM);
  EXPECT_EQ(files_writes("t.log", "", 0), CFG_ERR_PARAM);
  // Registered: the 127-byte name, "a..b.log", "..a.log", "sub/x.log" and "sub/y.log", each
  // listed in its normalised spelling.
  EXPECT_EQ(files_get_list(nullptr), static_cast<int>(name127.size() + 1) + 9 + 8 + 10 + 10 + 1);

  // Positions: the lowest means the current one, the highest the end.
  ASSERT_EQ(files_writes("t.log", "abcd", 0), CFG_OK);
  EXPECT_EQ(files_writes("t.log", "ef", INT_MIN), CFG_OK);
  EXPECT_EQ(files_writes("t.log", "gh", INT_MAX), CFG_OK);
  char buffer[16] = {};
  EXPECT_EQ(files_read("t.log", buffer, INT_MIN), 0);  // the position stands at the end
  EXPECT_EQ(files_read("t.log", buffer, 0), 8);
  EXPECT_STREQ(buffer, "abcdefgh");

  EXPECT_EQ(files_close(""), CFG_ERR_PARAM);
  EXPECT_EQ(files_close(name128.c_str()), CFG_ERR_PARAM);
  EXPECT_EQ(files_close("never.log"), CFG_ERR_NOT_FOUND);
  EXPECT_EQ(files_save(nullptr, nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(files_save("", nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(files_save("never.log", nullptr), CFG_ERR_NOT_FOUND);
  EXPECT_EQ(files_save(std::string(300, 'n').c_str(), nullptr), CFG_ERR_NOT_FOUND);
  EXPECT_EQ(files_save("t.log", ""), CFG_ERR_PARAM);
  EXPECT_EQ(files_save("t.log", name128.c_str()), CFG_ERR_PARAM);
  EXPECT_EQ(files_save("t.log", "copy.log"), CFG_OK);  // relative to the current folder
  EXPECT_EQ(ReadFile(dir_ / "copy.log"), "abcdefgh");
}

// A read at a position past the end finds nothing; it must not leave the position there, or the
// next write at the current position opens a hole of up to 2 GB that every later measuring read
// reports (and a remote read allocates).
TEST_F(HostileInputs, ReadPastTheEndLeavesTheNextWriteAtTheEnd) {
  ASSERT_EQ(files_writes("p.log", "abcd", 0), CFG_OK);
  char buffer[8] = {};
  EXPECT_EQ(files_read("p.log", buffer, INT_MAX), 0);
  EXPECT_EQ(files_write("p.log", "e"), CFG_OK);
  EXPECT_EQ(files_read("p.log", nullptr, 0), 5);
  ASSERT_EQ(files_close("p.log"), CFG_OK);
  std::error_code error;
  uintmax_t size = fs::file_size(log_ + "/p.log", error);
  EXPECT_EQ(size, 5u);
  if (size == 5u) {
    EXPECT_EQ(ReadFile(log_ + "/p.log"), "abcde");
  }
  fs::remove(log_ + "/p.log", error);
}

}  // namespace
