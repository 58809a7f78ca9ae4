// A document's values, its sorted key list and the handle functions over it.
#include "manage/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfg.h"
#include "support/test_support.h"

namespace {

using Names = std::vector<std::pair<std::string, std::string>>;

// The document's keys as GetList gives them, in list order.
Names List(IConfig* doc) {
  // A null buffer asks for the number of entries, which then sizes the vector. The second call
  // must return that same number, because the result is the document's count and not a success
  // code.
  int count = doc->GetList(nullptr, 0);
  std::vector<CfgListRecord> records(static_cast<size_t>(count));
  EXPECT_EQ(doc->GetList(records.data(), count), count);
  Names names;
  for (const CfgListRecord& record : records) names.emplace_back(record.section, record.key);
  return names;
}

// GetValue gives null for a key it cannot find. Mapping that to a marker keeps std::string from
// being built from null and lets absence be compared like ordinary text.
std::string Value(IConfig* doc, const char* section, const char* key) {
  const char* value = doc->GetValue(section, key);
  return value != nullptr ? value : "<absent>";
}

// The copies are unchecked, so the caller must pass names that fit the fields with their
// terminators. The braces zero the rest of the record.
CfgListRecord Record(const char* section, const char* key) {
  CfgListRecord record{};
  strcpy(record.section, section);
  strcpy(record.key, key);
  return record;
}

// A document made through the handle functions; released at the end of the test.
class HandleTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, which is why it checks
  // the handle for null.
  void SetUp() override {
    ASSERT_EQ(create_iconfig(&handle_), CFG_OK);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      // Most tests leave a modified document without a path. Its write-back fails and is logged,
      // yet release still reports CFG_OK, so this holds for them too.
      EXPECT_EQ(release_iconfig(handle_), CFG_OK);
    }
  }
  // The handle functions do not show the modified mark. The downcast relies on create_iconfig
  // having made a CConfig behind the interface pointer.
  CConfig* doc() { return static_cast<CConfig*>(handle_); }

  // As a member it exists before SetUp and outlives TearDown, so it is in place for the whole life
  // of the handle.
  LogRecorder log_;
  IConfig* handle_ = nullptr;
};

// Section and key share one limit: together they may take 126 bytes. So 100 + 26 and 1 + 125 pass,
// while 100 + 27 and 1 + 126 fail. The value has a limit of its own, 255 bytes, which fills a
// 256-byte buffer with its terminator.
TEST(DocumentSetString, ArgumentLimits) {
  const std::string s100(100, 's');
  const std::string k26(26, 'k');
  const std::string k27(27, 'k');
  const std::string k125(125, 'k');
  const std::string k126(126, 'k');
  const std::string v255(255, 'v');
  const std::string v256(256, 'v');
  struct Row {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
    int result;
  };
  const Row rows[] = {
      {"section 100 + key 26", s100.c_str(), k26.c_str(), "v", CFG_OK},
      {"section 100 + key 27", s100.c_str(), k27.c_str(), "v", CFG_ERR_PARAM},
      {"section 1 + key 125", "s", k125.c_str(), "v", CFG_OK},
      {"section 1 + key 126", "s", k126.c_str(), "v", CFG_ERR_PARAM},
      {"value 255", "s", "k", v255.c_str(), CFG_OK},
      {"value 256", "s", "k", v256.c_str(), CFG_ERR_PARAM},
      {"null section", nullptr, "k", "v", CFG_ERR_PARAM},
      {"null key", "s", nullptr, "v", CFG_ERR_PARAM},
      {"null value", "s", "k", nullptr, CFG_ERR_PARAM},
      {"empty section", "", "k", "v", CFG_ERR_PARAM},
      {"empty key", "s", "", "v", CFG_ERR_PARAM},
      {"slash in section", "a/b", "k", "v", CFG_ERR_PARAM},
      {"slash ends section", "a/", "k", "v", CFG_ERR_PARAM},
  };
  LogRecorder log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new document, since the refused rows expect an empty list and a clear mark,
    // which an earlier accepted row would spoil.
    CConfig doc("");
    // Clearing after the constructor leaves just what SetString itself logs for the checks below.
    log.Clear();
    EXPECT_EQ(doc.SetString(row.section, row.key, row.value), row.result);
    if (row.result == CFG_OK) {
      EXPECT_EQ(Value(&doc, row.section, row.key), row.value);
      EXPECT_TRUE(doc.modified());
      EXPECT_EQ(log.Matching("set config").size(), 1u);
    } else {
      // Refused before anything is logged or touched.
      EXPECT_EQ(doc.GetList(nullptr, 0), 0);
      EXPECT_FALSE(doc.modified());
      EXPECT_TRUE(log.Entries().empty());
    }
  }
}

// At 256 bytes the value is one too long. The refusal must come before the stored buffer is
// written, so that neither a cut-off text nor an empty one replaces "old".
TEST_F(HandleTest, OverlongValueKeepsTheOldOne) {
  ASSERT_EQ(IConfig_SetString(handle_, "s", "k", "old"), CFG_OK);
  EXPECT_EQ(IConfig_SetString(handle_, "s", "k", std::string(256, 'v').c_str()), CFG_ERR_PARAM);
  char value[256] = {};
  EXPECT_EQ(IConfig_GetString(handle_, "s", "k", value), CFG_OK);
  EXPECT_STREQ(value, "old");
}

// Names are matched byte for byte: a tab is neither trimmed nor treated as a space, and letters
// are not folded. The final count of four shows that no call overwrote the entry of another.
TEST_F(HandleTest, CaseCountsAndOtherWhiteSpaceIsPartOfTheName) {
  ASSERT_EQ(IConfig_SetString(handle_, "a", "k", "1"), CFG_OK);
  ASSERT_EQ(IConfig_SetString(handle_, "A", "k", "2"), CFG_OK);
  ASSERT_EQ(IConfig_SetString(handle_, "a", "\tk", "3"), CFG_OK);
  ASSERT_EQ(IConfig_SetString(handle_, "a\t", "K", "4"), CFG_OK);
  EXPECT_EQ(Value(handle_, "a", "k"), "1");
  EXPECT_EQ(Value(handle_, "A", "k"), "2");
  EXPECT_EQ(Value(handle_, "a", "\tk"), "3");
  EXPECT_EQ(Value(handle_, "a\t", "K"), "4");
  EXPECT_EQ(Value(handle_, "a", "K"), "<absent>");
  EXPECT_EQ(Value(handle_, "a", "k\t"), "<absent>");
  EXPECT_EQ(IConfig_GetList(handle_, nullptr), 4);
}

TEST_F(HandleTest, UnchangedValueKeepsTheMarkClearAndStillLogs) {
  // Parse adds entries without marking the document.
  ASSERT_EQ(IConfig_Parse(handle_, "[s]\nk=v\n"), CFG_OK);
  ASSERT_FALSE(doc()->modified());
  // Parse logs each line it reads at level 5, so its lines are dropped before the text of the one
  // SetString call is compared.
  log_.Clear();
  EXPECT_EQ(IConfig_SetString(handle_, "s", "k", "v"), CFG_OK);
  EXPECT_FALSE(doc()->modified());
  // The message starts with the document's path. This document has none, which leaves the leading
  // space.
  EXPECT_EQ(log_.TextsAt(5), (std::vector<std::string>{" set config: [s]/k=v"}));
  EXPECT_EQ(IConfig_SetString(handle_, "s", "k", "w"), CFG_OK);
  EXPECT_TRUE(doc()->modified());
  EXPECT_EQ(Value(handle_, "s", "k"), "w");
}

// An empty value is the way to remove an entry, so no entry can be set to empty text. Erasing a
// key that does not exist is accepted but must not mark the document, or it would be written back
// for nothing.
TEST_F(HandleTest, EmptyValueErases) {
  ASSERT_EQ(IConfig_Parse(handle_, "[s]\nk=v\nm=w\n"), CFG_OK);
  // Absent key: nothing changes, the call still succeeds.
  EXPECT_EQ(IConfig_SetString(handle_, "s", "absent", ""), CFG_OK);
  EXPECT_FALSE(doc()->modified());
  EXPECT_EQ(IConfig_GetList(handle_, nullptr), 2);

  EXPECT_EQ(IConfig_SetString(handle_, "s", "k", ""), CFG_OK);
  EXPECT_TRUE(doc()->modified());
  // The marker text shows that a failed lookup leaves the caller's buffer alone instead of storing
  // an empty string in it.
  char value[256] = "untouched";
  EXPECT_EQ(IConfig_GetString(handle_, "s", "k", value), CFG_ERR_NOT_FOUND);
  EXPECT_STREQ(value, "untouched");
  EXPECT_EQ(handle_->GetValue("s", "k"), nullptr);
  EXPECT_EQ(List(handle_), (Names{{"s", "m"}}));
}

TEST(DocumentSetString, LogsEveryAcceptedCallWithThePath) {
  TempDir dir;
  std::string path = dir / "doc.cfg";
  WriteFile(path, "[s]\nk=v\n");
  CConfig doc("");
  ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
  // The recorder starts after Load, so the lines logged while reading the file do not mix with the
  // SetString messages.
  LogRecorder log;
  doc.SetString("s", "k", "v");                            // unchanged
  doc.SetString("s", "k", "w");                            // changed
  doc.SetString("s", "n", "");                             // absent, empty
  doc.SetString("s", "k", "");                             // erased
  doc.SetString("a/b", "k", "v");                          // refused
  doc.SetString("s", "k", std::string(256, 'v').c_str());  // refused
  doc.SetInt("s", "i", -5);
  doc.SetDouble("s", "d", 0.5);
  // Eight calls give six lines, because the two refused ones log nothing. An erasure shows as
  // nothing after the "=". SetInt and SetDouble log the text they store, so 0.5 appears with eight
  // decimals.
  EXPECT_EQ(log.TextsAt(5), (std::vector<std::string>{
                                path + " set config: [s]/k=v",
                                path + " set config: [s]/k=w",
                                path + " set config: [s]/n=",
                                path + " set config: [s]/k=",
                                path + " set config: [s]/i=-5",
                                path + " set config: [s]/d=0.50000000",
                            }));
}

TEST_F(HandleTest, GetStringResults) {
  ASSERT_EQ(IConfig_SetString(handle_, "s", "k", "v"), CFG_OK);
  const std::string s100(100, 's');
  const std::string k27(27, 'k');
  struct Row {
    const char* name;
    const char* section;
    const char* key;
    bool buffer;
    int result;
  };
  // The buffer is checked before the lookup, so a null one gives CFG_ERR_PARAM even for an absent
  // key. Names that are null, empty or too long are simply not found here, although SetString
  // refuses them with CFG_ERR_PARAM.
  const Row rows[] = {
      {"present", "s", "k", true, CFG_OK},
      {"null buffer, present", "s", "k", false, CFG_ERR_PARAM},
      {"null buffer, absent", "s", "x", false, CFG_ERR_PARAM},
      {"absent key", "s", "x", true, CFG_ERR_NOT_FOUND},
      {"empty section", "", "k", true, CFG_ERR_NOT_FOUND},
      {"empty key", "s", "", true, CFG_ERR_NOT_FOUND},
      {"null section", nullptr, "k", true, CFG_ERR_NOT_FOUND},
      {"null key", "s", nullptr, true, CFG_ERR_NOT_FOUND},
      {"names too long", s100.c_str(), k27.c_str(), true, CFG_ERR_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char value[256];
    // A known fill makes each byte that the call writes visible.
    memset(value, 'X', sizeof value);
    EXPECT_EQ(IConfig_GetString(handle_, row.section, row.key, row.buffer ? value : nullptr),
              row.result);
    if (row.result == CFG_OK) {
      // The text and its terminator are the two bytes expected. The third still holds 'X', so the
      // buffer is not padded to its full size.
      EXPECT_EQ(std::string(value, 2), std::string("v\0", 2));
      EXPECT_EQ(value[2], 'X');
    } else {
      EXPECT_EQ(value[0], 'X');
    }
  }
}

// The copy out moves whole words, a size class at a time: every length must land exactly, with
// nothing written behind the terminator, also over an older, longer text in the same buffer.
TEST_F(HandleTest, GetStringCopiesEveryLengthExactly) {
  for (size_t length = 255; length >= 1; --length) {
    SCOPED_TRACE(length);
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('!' + (i * 7 + length) % 90);
    ASSERT_EQ(IConfig_SetString(handle_, "s", "k", text.c_str()), CFG_OK);
    char value[256 + 16];
    memset(value, 'X', sizeof value);
    ASSERT_EQ(IConfig_GetString(handle_, "s", "k", value), CFG_OK);
    EXPECT_EQ(std::string(value, length), text);
    EXPECT_EQ(value[length], '\0');
    EXPECT_EQ(std::string(value + length + 1, sizeof value - length - 1),
              std::string(sizeof value - length - 1, 'X'));
  }
}

// Names of every length up to past two words, each told from its neighbours by its last byte
// only: hashing and comparing by words must see every byte.
TEST_F(HandleTest, NamesOfEveryLengthAreTheirOwn) {
  for (size_t length = 1; length <= 20; ++length) {
    for (char last : {'a', 'b'}) {
      std::string name(length, 'n');
      name.back() = last;
      std::string value = name + "=" + std::to_string(length);
      ASSERT_EQ(IConfig_SetString(handle_, name.c_str(), name.c_str(), value.c_str()), CFG_OK);
    }
  }
  for (size_t length = 1; length <= 20; ++length) {
    for (char last : {'a', 'b'}) {
      std::string name(length, 'n');
      name.back() = last;
      char value[256];
      ASSERT_EQ(IConfig_GetString(handle_, name.c_str(), name.c_str(), value), CFG_OK);
      EXPECT_EQ(std::string(value), name + "=" + std::to_string(length));
      std::string other(length, 'n');
      other.back() = 'c';
      EXPECT_EQ(IConfig_GetString(handle_, name.c_str(), other.c_str(), value), CFG_ERR_NOT_FOUND);
    }
  }
}

// Integers are stored in plain decimal and doubles with eight decimals and no exponent. So
// 0.123456789 is rounded to 0.12345679 and loses its last digit for good, while 1e20 is exact as a
// double and reads back equal. GetInt on "2.00000000" stops at the point and gives 2.
TEST_F(HandleTest, NumbersAreStoredAsText) {
  EXPECT_EQ(IConfig_SetInt(handle_, "n", "neg", -5), CFG_OK);
  EXPECT_EQ(IConfig_SetInt(handle_, "n", "max", INT_MAX), CFG_OK);
  EXPECT_EQ(IConfig_SetInt(handle_, "n", "min", INT_MIN), CFG_OK);
  EXPECT_EQ(IConfig_SetDouble(handle_, "n", "two", 2), CFG_OK);
  EXPECT_EQ(IConfig_SetDouble(handle_, "n", "quarter", -0.25), CFG_OK);
  EXPECT_EQ(IConfig_SetDouble(handle_, "n", "round", 0.123456789), CFG_OK);
  EXPECT_EQ(IConfig_SetDouble(handle_, "n", "big", 1e20), CFG_OK);
  EXPECT_EQ(Value(handle_, "n", "neg"), "-5");
  EXPECT_EQ(Value(handle_, "n", "max"), "2147483647");
  EXPECT_EQ(Value(handle_, "n", "min"), "-2147483648");
  EXPECT_EQ(Value(handle_, "n", "two"), "2.00000000");
  EXPECT_EQ(Value(handle_, "n", "quarter"), "-0.25000000");
  EXPECT_EQ(Value(handle_, "n", "round"), "0.12345679");
  EXPECT_EQ(Value(handle_, "n", "big"), "100000000000000000000.00000000");
  EXPECT_EQ(IConfig_GetDouble(handle_, "n", "two"), 2.0);
  EXPECT_EQ(IConfig_GetInt(handle_, "n", "two"), 2);
  EXPECT_EQ(IConfig_GetDouble(handle_, "n", "big"), 1e20);
}

// How a double is stored, and what comes back: eight decimals where their text fits a value and
// reads back within a millionth of the value; elsewhere the shortest text that reads back
// exactly; NaN and the infinities by their names.
struct DoubleRow {
  const char* label;
  double value;
  std::string text;  // stored
};

std::vector<DoubleRow> DoubleRows() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 1e245 takes 246 digits and ".00000000": exactly 255 bytes.
  char fixed245[300];
  snprintf(fixed245, sizeof fixed245, "%.8f", 1e245);
  char fixed244[300];
  snprintf(fixed244, sizeof fixed244, "%.8f", -1e244);
  return {
      {"one and a half", 1.5, "1.50000000"},
      {"a third", 1.0 / 3, "0.33333333"},
      {"two thirds", 2.0 / 3, "0.66666667"},
      {"zero", 0.0, "0.00000000"},
      {"negative zero", -0.0, "-0.00000000"},
      {"negative quarter", -0.25, "-0.25000000"},
      {"rounded to eight decimals", 0.123456789, "0.12345679"},
      {"many digits", 123456789.123456789, "123456789.12345679"},
      {"1e20", 1e20, "100000000000000000000.00000000"},
      {"1e30", 1e30, "1000000000000000019884624838656.00000000"},
      {"255 characters", 1e245, fixed245},
      {"negative, 255 characters", -1e244, fixed244},
      {"1e-5", 1e-5, "0.00001000"},
      {"1e-8", 1e-8, "0.00000001"},
      {"eight decimals within a millionth", 0.0050000049, "0.00500000"},
      {"eight decimals a little beyond a millionth", 0.00400000499, "0.00400000499"},
      {"seven digits below 0.01", 1.234567e-3, "0.001234567"},
      {"1.5e-8", 1.5e-8, "1.5e-08"},
      {"1e-9", 1e-9, "1e-09"},
      {"negative 1e-9", -1e-9, "-1e-09"},
      {"256 characters", 1e246, "1e+246"},
      {"negative, 256 characters", -1e245, "-1e+245"},
      {"1e300", 1e300, "1e+300"},
      {"largest", DBL_MAX, "1.7976931348623157e+308"},
      {"lowest", -DBL_MAX, "-1.7976931348623157e+308"},
      {"smallest normal", DBL_MIN, "2.2250738585072014e-308"},
      {"largest subnormal", DBL_MIN - DBL_TRUE_MIN, "2.225073858507201e-308"},
      {"smallest subnormal", DBL_TRUE_MIN, "5e-324"},
      {"negative smallest subnormal", -DBL_TRUE_MIN, "-5e-324"},
      {"infinity", inf, "inf"},
      {"negative infinity", -inf, "-inf"},
      {"NaN", nan, "nan"},
      {"negative NaN", -nan, "-nan"},
  };
}

// Whether back is what reading text gives for value: NaN for NaN; otherwise exactly the value,
// sign of zero too, or within a millionth of it where the text has eight decimals.
void ExpectReadBack(const DoubleRow& row, double back) {
  if (std::isnan(row.value)) {
    EXPECT_TRUE(std::isnan(back)) << back;
    EXPECT_EQ(std::signbit(back), std::signbit(row.value));
    return;
  }
  EXPECT_EQ(std::signbit(back), std::signbit(row.value)) << back;
  size_t point = row.text.find('.');
  bool eight_decimals = point != std::string::npos && row.text.size() - point - 1 == 8 &&
                        row.text.find('e') == std::string::npos;
  if (eight_decimals) {
    EXPECT_LE(std::fabs(back - row.value), 1e-6 * std::fabs(row.value)) << back;
  } else {
    EXPECT_EQ(back, row.value);
  }
}

TEST_F(HandleTest, DoublesKeepTheirValue) {
  TempDir dir;
  const std::string path = dir / "doubles.cfg";
  const std::vector<DoubleRow> rows = DoubleRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const DoubleRow& row = rows[i];
    SCOPED_TRACE(row.label);
    std::string key = "k" + std::to_string(i);
    ASSERT_EQ(IConfig_SetDouble(handle_, "n", key.c_str(), row.value), CFG_OK);
    EXPECT_EQ(Value(handle_, "n", key.c_str()), row.text);
    ExpectReadBack(row, IConfig_GetDouble(handle_, "n", key.c_str()));
  }
  ASSERT_EQ(IConfig_Save(handle_, path.c_str()), CFG_OK);
  IConfig* reloaded = nullptr;
  ASSERT_EQ(create_iconfig(&reloaded), CFG_OK);
  ASSERT_EQ(IConfig_Load(reloaded, path.c_str()), CFG_OK);
  for (size_t i = 0; i < rows.size(); ++i) {
    const DoubleRow& row = rows[i];
    SCOPED_TRACE(row.label);
    std::string key = "k" + std::to_string(i);
    EXPECT_EQ(Value(reloaded, "n", key.c_str()), row.text);
    ExpectReadBack(row, IConfig_GetDouble(reloaded, "n", key.c_str()));
  }
  EXPECT_EQ(release_iconfig(reloaded), CFG_OK);
}

// The work configuration keeps them through a save and a new start.
TEST(WorkDoubles, KeepTheirValueThroughASaveAndANewStart) {
  TempDir dir(true);
  const std::vector<DoubleRow> rows = DoubleRows();
  ASSERT_EQ(cfg_init(), CFG_OK);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    std::string key = "k" + std::to_string(i);
    ASSERT_EQ(modify_cfg_double("n", key.c_str(), rows[i].value), CFG_OK);
    ExpectReadBack(rows[i], get_cfg_double("n", key.c_str()));
  }
  ASSERT_EQ(save_cfg_file(), CFG_OK);
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  ASSERT_EQ(cfg_init(), CFG_OK);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    std::string key = "k" + std::to_string(i);
    const char* stored = get_cfg("n", key.c_str());
    EXPECT_STREQ(stored, rows[i].text.c_str());
    ExpectReadBack(rows[i], get_cfg_double("n", key.c_str()));
  }
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  EXPECT_NE(ReadFile(dir / "data/work.cfg").find(" = 1e+300\n"), std::string::npos);
}

TEST_F(HandleTest, ConversionsOfStoredText) {
  struct Row {
    const char* text;
    int as_int;
    double as_double;
  };
  // Both conversions skip leading white space, take the longest number at the start and ignore the
  // rest; without a number they give 0. The integer one knows decimal digits alone and clamps to
  // the int range, so "1e400" is 1 and "2147483648" is INT_MAX. The double one also accepts
  // exponents, hexadecimal and infinity, and gives infinity on overflow. In the "-0" row the sign
  // of zero goes unchecked, because 0.0 and -0.0 compare equal.
  const Row rows[] = {
      {"12abc", 12, 12.0},
      {"abc", 0, 0.0},
      {"  -7", -7, -7.0},
      {" \t+3", 3, 3.0},
      {"2.00000000", 2, 2.0},
      {"-0.25000000", 0, -0.25},
      {"1.5e3x", 1, 1500.0},
      {"0x1A", 0, 26.0},
      {"2147483647", INT_MAX, 2147483647.0},
      {"2147483648", INT_MAX, 2147483648.0},
      {"-2147483648", INT_MIN, -2147483648.0},
      {"99999999999", INT_MAX, 99999999999.0},
      {"-99999999999", INT_MIN, -99999999999.0},
      {"99999999999999999999999", INT_MAX, 99999999999999999999999.0},
      {" \t+2.5", 2, 2.5},
      {"1e400", 1, HUGE_VAL},
      {"-1e400", -1, -HUGE_VAL},
      {"1e-400", 1, 0.0},
      {"0x1p-2000", 0, 0.0},
      {"-Infinity", 0, -HUGE_VAL},
      {"0x", 0, 0.0},
      {"+-3", 0, 0.0},
      {"- 3", 0, 0.0},
      {"--3", 0, 0.0},
      {"0x-1", 0, 0.0},
      {"-0", 0, -0.0},
      {"00000000000000000000042", 42, 42.0},
      {"\v\f\t9", 9, 9.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Each row overwrites the same key. A row with empty text could not be tested this way, as it
    // would erase the entry.
    ASSERT_EQ(IConfig_SetString(handle_, "s", "k", row.text), CFG_OK);
    EXPECT_EQ(IConfig_GetInt(handle_, "s", "k"), row.as_int);
    EXPECT_EQ(IConfig_GetDouble(handle_, "s", "k"), row.as_double);
  }
  // Absent and unusable names give zero, the same answer as a stored "0". A caller that must tell
  // them apart has to use GetString, whose result code says whether the key exists.
  EXPECT_EQ(IConfig_GetInt(handle_, "s", "absent"), 0);
  EXPECT_EQ(IConfig_GetDouble(handle_, "s", "absent"), 0.0);
  EXPECT_EQ(IConfig_GetInt(handle_, "", "k"), 0);
  EXPECT_EQ(IConfig_GetDouble(handle_, nullptr, "k"), 0.0);
}

class ListTest : public HandleTest {
 protected:
  void SetUp() override {
    // An assertion that fails in the base SetUp returns from that function alone. The code below
    // then goes on with a null handle, which IConfig_SetString refuses, so its own assertion ends
    // the set-up.
    HandleTest::SetUp();
    // Added in reverse order, so that the first ones met are not yet sorted.
    for (const char* section : {"e", "d", "c", "b", "a"}) {
      ASSERT_EQ(IConfig_SetString(handle_, section, "k", "v"), CFG_OK);
    }
    // The pattern fills the terminators and the unused bytes as well, and the second array keeps a
    // copy to compare with after each call.
    memset(records_, 0xAB, sizeof records_);
    memcpy(untouched_, records_, sizeof records_);
  }
  // Compares from the given record to the end of the array: Untouched(2) covers the last four of
  // the six. The argument must not exceed 6, as the unsigned subtraction would wrap.
  bool Untouched(size_t from) const {
    return memcmp(&records_[from], &untouched_[from], sizeof(CfgListRecord) * (6 - from)) == 0;
  }

  // There is one record more than the entries added in SetUp, which leaves room for the test that
  // adds a sixth.
  CfgListRecord records_[6];
  CfgListRecord untouched_[6];
};

// The shared list is the one GetList fills, built once for each state of the document: callers
// get the same list until something changes the document, and then one that shows the change.
TEST(SharedKeyList, IsGetListsOrderAndIsBuiltAgainOnlyAfterAChange) {
  struct Change {
    const char* what;
    std::function<void(CConfig&)> make;
  };
  const Change changes[] = {
      {"a value", [](CConfig& doc) { doc.SetString("b", "k2", "other"); }},
      {"a new key", [](CConfig& doc) { doc.SetString("a", "new", "v"); }},
      {"an erased key", [](CConfig& doc) { doc.SetString("b", "k1", ""); }},
      {"a parse", [](CConfig& doc) { doc.Parse("[z]\nonly = 1\n"); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    CConfig doc("");
    ASSERT_EQ(doc.Parse("[b]\nk2 = 2\nk1 = 1\n[a]\nx = 3\n[B]\nk = 4\n"), CFG_OK);
    auto names = [](const KeyList& list) {
      Names listed;
      for (size_t i = 0; i < list.size(); ++i) listed.emplace_back(list.section(i), list.key(i));
      return listed;
    };
    std::shared_ptr<const KeyList> first = doc.SharedKeyList();
    EXPECT_EQ(names(*first), List(&doc));
    doc.GetValue("a", "x");
    EXPECT_EQ(doc.SharedKeyList(), first) << "built again without a change";
    change.make(doc);
    std::shared_ptr<const KeyList> next = doc.SharedKeyList();
    EXPECT_NE(next, first);
    EXPECT_EQ(names(*next), List(&doc));
    // A caller still holding the earlier list reads it whole.
    EXPECT_EQ(first->size(), 4u);
    EXPECT_STREQ(first->key(3), "k2");
  }
}

// Names of the longest length a record takes, and a document without keys.
TEST(SharedKeyList, HoldsLongestNamesAndEmptyDocuments) {
  CConfig empty("");
  EXPECT_EQ(empty.SharedKeyList()->size(), 0u);
  CConfig doc("");
  const std::string section(100, 's');
  const std::string key(kMaxSectionAndKey - section.size(), 'k');
  ASSERT_EQ(doc.SetString(section.c_str(), key.c_str(), "v"), CFG_OK);
  std::shared_ptr<const KeyList> list = doc.SharedKeyList();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(section, list->section(0));
  EXPECT_EQ(key, list->key(0));
}

TEST_F(ListTest, NullBufferGivesTheCount) {
  EXPECT_EQ(handle_->GetList(nullptr, 0), 5);
  // With no buffer the capacity is ignored, so a positive one must not lead to a write through
  // null.
  EXPECT_EQ(handle_->GetList(nullptr, 6), 5);
}

// The two records must be in order and come from the document, but which two of the five they are
// is left open. The result stays the full count, so a caller can tell that its buffer was too
// small.
TEST_F(ListTest, CapacityBelowTheCountFillsOnlyThatMany) {
  EXPECT_EQ(handle_->GetList(records_, 2), 5);
  EXPECT_LT(CompareListRecords(&records_[0], &records_[1]), 0);
  std::vector<std::string> sections = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(std::find(sections.begin(), sections.end(), records_[i].section), sections.end());
    EXPECT_STREQ(records_[i].key, "k");
  }
  EXPECT_TRUE(Untouched(2));
}

TEST_F(ListTest, ZeroOrNegativeCapacityFillsNothing) {
  EXPECT_EQ(handle_->GetList(records_, 0), 5);
  EXPECT_EQ(handle_->GetList(records_, -1), 5);
  // Negative capacities count as zero. The lowest int is the harshest case, as it turns into a
  // huge size if converted to unsigned and overflows if negated.
  EXPECT_EQ(handle_->GetList(records_, INT_MIN), 5);
  EXPECT_TRUE(Untouched(0));
}

// This function takes no capacity, so it has no way to know how many records fit. It counts even
// when it is handed a buffer.
TEST_F(ListTest, HandleFunctionCountsAndFillsNothing) {
  EXPECT_EQ(IConfig_GetList(handle_, records_), 5);
  EXPECT_TRUE(Untouched(0));
}

TEST_F(ListTest, WritesOnlyTheStringsAndTerminators) {
  // With the one-byte section this key reaches the joint limit of 126 bytes. It sorts after "k",
  // which is a prefix of it, so it lands in the second record.
  ASSERT_EQ(IConfig_SetString(handle_, "a", std::string(125, 'k').c_str(), "v"), CFG_OK);
  ASSERT_EQ(handle_->GetList(records_, 6), 6);
  const std::string sections[] = {"a", "a", "b", "c", "d", "e"};
  const std::string keys[] = {"k", std::string(125, 'k'), "k", "k", "k", "k"};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto check = [](const char* field, const std::string& text) {
      EXPECT_EQ(std::string(field, text.size() + 1), text + '\0');
      // The bytes behind the terminator must keep the fill. The bound comes from the section field
      // and serves for the key field too, so the two must stay the same size.
      for (size_t b = text.size() + 1; b < sizeof(CfgListRecord::section); ++b) {
        ASSERT_EQ(static_cast<unsigned char>(field[b]), 0xAB) << "byte " << b;
      }
    };
    check(records_[i].section, sections[i]);
    check(records_[i].key, keys[i]);
  }
}

// Bytes compare as unsigned values: capitals come before small letters, a name before its own
// extensions ("a" before "ab"), and bytes from 0x80 up after all of ASCII. With signed char,
// "\x80" and "\xC3\xA9" would wrongly come first.
TEST_F(HandleTest, ListOrderIsBytewise) {
  const std::pair<const char*, const char*> added[] = {
      {"ab", "k"}, {"a", "k2"}, {"\xC3\xA9", "k"}, {"B", "k"},
      {"a", "k1"}, {"z", "k"},  {"a", "K"},        {"a", "\x80"},
  };
  for (const auto& [section, key] : added) {
    ASSERT_EQ(IConfig_SetString(handle_, section, key, "v"), CFG_OK);
  }
  EXPECT_EQ(List(handle_), (Names{{"B", "k"},
                                  {"a", "K"},
                                  {"a", "k1"},
                                  {"a", "k2"},
                                  {"a", "\x80"},
                                  {"ab", "k"},
                                  {"z", "k"},
                                  {"\xC3\xA9", "k"}}));
}

// The section decides before the key is looked at, so a/zz precedes b/a. The result is exactly -1,
// 0 or 1, not just a sign, and swapping the arguments must negate it, which a sort depends on.
TEST(CompareListRecords, OrdersBySectionThenKeyUnsigned) {
  struct Row {
    const char* section_a;
    const char* key_a;
    const char* section_b;
    const char* key_b;
    int order;
  };
  const Row rows[] = {
      {"B", "k", "a", "k", -1},       {"a", "k", "ab", "k", -1},       {"a", "k1", "a", "k2", -1},
      {"a", "zz", "b", "a", -1},      {"z", "k", "\xC3\xA9", "k", -1}, {"a", "~", "a", "\x80", -1},
      {"a", "\x7F", "a", "\xFF", -1}, {"a", "k", "a", "k", 0},         {"", "", "", "", 0},
      {"a", "", "a", "k", -1},        {"\x80", "k", "\x81", "a", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.section_a) + "/" + row.key_a + " vs " + row.section_b + "/" +
                 row.key_b);
    CfgListRecord a = Record(row.section_a, row.key_a);
    CfgListRecord b = Record(row.section_b, row.key_b);
    EXPECT_EQ(CompareListRecords(&a, &b), row.order);
    EXPECT_EQ(CompareListRecords(&b, &a), -row.order);
  }
}

// The pointer from GetValue refers to a buffer that belongs to the entry and is rewritten in
// place, whether the text grows from 5 to 255 bytes or shrinks to one. Code that holds the pointer
// therefore sees each new value without asking again.
TEST_F(HandleTest, ValueAddressStaysAndShowsNewText) {
  ASSERT_EQ(IConfig_SetString(handle_, "s", "k", "first"), CFG_OK);
  const char* address = handle_->GetValue("s", "k");
  ASSERT_NE(address, nullptr);
  ASSERT_EQ(IConfig_SetString(handle_, "s", "k", std::string(255, 'L').c_str()), CFG_OK);
  EXPECT_EQ(handle_->GetValue("s", "k"), address);
  EXPECT_EQ(std::string(address), std::string(255, 'L'));
  ASSERT_EQ(IConfig_SetInt(handle_, "s", "k", 7), CFG_OK);
  EXPECT_EQ(handle_->GetValue("s", "k"), address);
  EXPECT_STREQ(address, "7");
}

// A null handle gives CFG_ERR_PARAM wherever a result code is returned. GetInt and GetDouble have
// no code to return and give 0, the same as for an absent key.
TEST(HandleFunctions, NullHandle) {
  TempDir dir(true);
  char value[256] = "untouched";
  CfgListRecord records[1] = {};
  EXPECT_EQ(create_iconfig(nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(release_iconfig(nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_Load(nullptr, "x.cfg"), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_Parse(nullptr, "[s]\nk=v\n"), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_Save(nullptr, nullptr), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_SetString(nullptr, "s", "k", "v"), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_GetString(nullptr, "s", "k", value), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_SetInt(nullptr, "s", "k", 1), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_GetInt(nullptr, "s", "k"), 0);
  EXPECT_EQ(IConfig_SetDouble(nullptr, "s", "k", 1.0), CFG_ERR_PARAM);
  EXPECT_EQ(IConfig_GetDouble(nullptr, "s", "k"), 0.0);
  EXPECT_EQ(IConfig_GetList(nullptr, records), CFG_ERR_PARAM);
  EXPECT_STREQ(value, "untouched");
  EXPECT_FALSE(Exists(dir / "x.cfg"));
}

TEST(HandleFunctions, ReleaseWithoutPathLogsTheFailedWrite) {
  LogRecorder log;
  IConfig* handle = nullptr;
  ASSERT_EQ(create_iconfig(&handle), CFG_OK);
  ASSERT_EQ(IConfig_SetString(handle, "s", "k", "v"), CFG_OK);
  // Release tries to write the changed document, fails for want of a path and still returns
  // CFG_OK, so the log is where the loss can be seen.
  EXPECT_EQ(release_iconfig(handle), CFG_OK);
  std::vector<std::string> errors = log.TextsAt(1);
  ASSERT_EQ(errors.size(), 1u);
  const std::string prefix = "File:manage CConfig::SaveConfig(Line:334) open file:  fail ";
  ASSERT_EQ(errors[0].compare(0, prefix.size(), prefix), 0) << errors[0];
  // The message ends in an error number. Just its sign is checked, because its value depends on
  // the system.
  EXPECT_LT(atoi(errors[0].c_str() + prefix.size()), 0) << errors[0];
}

TEST(HandleFunctions, ReleaseWritesAModifiedDocumentBack) {
  TempDir dir;
  std::string path = dir / "doc.cfg";
  WriteFile(path, "[s]\nk=old\nm=keep\n");
  IConfig* handle = nullptr;
  ASSERT_EQ(create_iconfig(&handle), CFG_OK);
  ASSERT_EQ(IConfig_Load(handle, path.c_str()), CFG_OK);
  ASSERT_EQ(IConfig_SetString(handle, "s", "k", "new"), CFG_OK);
  // Until the handle is released the change exists in memory alone. The write-back then turns the
  // whole file into the writer's layout, so even the untouched key gains spaces around its "=".
  EXPECT_EQ(ReadFile(path), "[s]\nk=old\nm=keep\n");
  EXPECT_EQ(release_iconfig(handle), CFG_OK);
  EXPECT_EQ(ReadFile(path), "[s]\nk = new\nm = keep\n\n");
}

TEST(HandleFunctions, ReleaseOfAnUnchangedDocumentLeavesTheFile) {
  TempDir dir;
  std::string path = dir / "doc.cfg";
  // The first line is not an entry, so any rewrite would drop it. Finding it afterwards proves
  // that setting an equal value caused no write.
  const std::string text = "; hand-written\n[s]\nk=old\n";
  WriteFile(path, text);
  IConfig* handle = nullptr;
  ASSERT_EQ(create_iconfig(&handle), CFG_OK);
  ASSERT_EQ(IConfig_Load(handle, path.c_str()), CFG_OK);
  ASSERT_EQ(IConfig_SetString(handle, "s", "k", "old"), CFG_OK);
  EXPECT_EQ(release_iconfig(handle), CFG_OK);
  EXPECT_EQ(ReadFile(path), text);
}

// Inserts and erases in mixed order against a model; every remaining key must stay reachable
// as the table grows, shifts probe runs on erasure and compacts its order.
TEST(DocumentStore, MixedInsertAndEraseMatchesAModel) {
  CConfig doc("");
  std::map<std::pair<std::string, std::string>, std::string> model;
  // A fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
  std::mt19937 rng(20240611);
  const int sections = 4;
  const int keys = 300;
  // The random sections are s0 to s3, so this entry is not touched by the loop. Its value must
  // keep its address while the store grows and shrinks around it.
  ASSERT_EQ(doc.SetString("fixed", "anchor", "stays"), CFG_OK);
  const char* anchor = doc.GetValue("fixed", "anchor");
  auto check_all = [&](int step) {
    SCOPED_TRACE(step);
    // The anchor is not in the model, hence the one extra entry. The loops then look up all 1200
    // possible names, so a key that should be gone is noticed as well as one that was lost.
    ASSERT_EQ(doc.GetList(nullptr, 0), static_cast<int>(model.size()) + 1);
    for (int s = 0; s < sections; ++s) {
      for (int k = 0; k < keys; ++k) {
        std::string section = "s" + std::to_string(s);
        std::string key = "key" + std::to_string(k);
        auto found = model.find({section, key});
        const char* value = doc.GetValue(section.c_str(), key.c_str());
        if (found == model.end()) {
          ASSERT_EQ(value, nullptr) << section << "/" << key;
        } else {
          ASSERT_NE(value, nullptr) << section << "/" << key;
          ASSERT_EQ(found->second, value) << section << "/" << key;
        }
      }
    }
    ASSERT_EQ(doc.GetValue("fixed", "anchor"), anchor);
  };
  for (int step = 0; step < 6000; ++step) {
    std::string section = "s" + std::to_string(rng() % sections);
    std::string key = "key" + std::to_string(rng() % keys);
    // Phases that mostly fill and mostly empty the store, so that it grows and shrinks.
    bool filling = (step / 1500) % 2 == 0;
    // Steps 0 to 1499 and 3000 to 4499 erase in two cases out of ten, the steps between and after
    // them in eight.
    bool erase = rng() % 10 < (filling ? 2u : 8u);
    // Empty text erases, so the leading "v" keeps a stored value from being empty and the model in
    // step with the document.
    std::string value = erase ? "" : "v" + std::to_string(rng());
    ASSERT_EQ(doc.SetString(section.c_str(), key.c_str(), value.c_str()), CFG_OK);
    if (erase) {
      model.erase({section, key});
    } else {
      model[{section, key}] = value;
    }
    if (step % 250 == 0) check_all(step);
    // An assertion inside the lambda leaves the lambda alone, so the loop has to stop itself;
    // otherwise one fault would be reported over and over.
    if (::testing::Test::HasFatalFailure()) return;
  }
  check_all(-1);
  if (::testing::Test::HasFatalFailure()) return;
  Names expected{{"fixed", "anchor"}};
  for (const auto& [names, value] : model) expected.push_back(names);
  // std::string compares bytes as unsigned, the same order that the list uses.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(List(&doc), expected);
}

// Readers copy under the lock, so a value is never seen half rewritten.
TEST(DocumentStore, GetStringNeverSeesAHalfWrittenValue) {
  CConfig doc("");
  // The two values have equal length and share no letter, so a copy taken halfway through a
  // rewrite matches neither.
  const std::string first(255, 'a');
  const std::string second(255, 'b');
  ASSERT_EQ(doc.SetString("s", "k", first.c_str()), CFG_OK);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The first write stores the b's over the a's already there, and the values alternate from
    // then on, so each call really rewrites the buffer.
    for (int i = 0; i < 20000; ++i) doc.SetString("s", "k", (i % 2 ? first : second).c_str());
    done = true;
  });
  int torn = 0;
  int reads = 0;
  // The lower bound still gives a hundred reads if the writer finishes before this loop gets
  // going.
  while (!done || reads < 100) {
    char value[256];
    if (doc.GetString("s", "k", value) != CFG_OK || (value != first && value != second)) ++torn;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
