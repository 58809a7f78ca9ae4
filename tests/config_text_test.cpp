// The configuration text: reading it, writing it, loading a document's file and replacing that
// file safely.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cfg.h"
#include "manage/config.h"
#include "support/test_support.h"

namespace {

// section, key, value
using Entry = std::tuple<std::string, std::string, std::string>;
using Entries = std::vector<Entry>;

// The document's entries in list order, each with its value.
Entries Read(IConfig* doc) {
  int count = doc->GetList(nullptr, 0);
  std::vector<CfgListRecord> records(static_cast<size_t>(count));
  EXPECT_EQ(doc->GetList(records.data(), count), count);
  Entries entries;
  for (const CfgListRecord& record : records) {
    // A listed name can still fail the lookup, because the reader accepts longer names than
    // GetValue does. The marker keeps such an entry visible in the comparison.
    const char* value = doc->GetValue(record.section, record.key);
    entries.emplace_back(record.section, record.key, value != nullptr ? value : "<unreachable>");
  }
  return entries;
}

// Entries in the order GetList gives them (bytewise by section, then key).
Entries Sorted(Entries entries) {
  // Tuples compare section first, then key. Names are unique in a document, so the value does not
  // decide the order.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The line end also follows the last line, so a test that needs text ending without one has to
// spell it out.
std::string Join(const std::vector<std::string>& lines, const std::string& end) {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

// Gathering the names in a set removes the directory's own order from the comparison. The save
// tests use it to show that no temporary file is left behind.
std::set<std::string> FolderNames(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// True when text is prefix followed by a negative number and nothing else.
bool EndsInNegativeNumber(const std::string& text, const std::string& prefix) {
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  const char* number = text.c_str() + prefix.size();
  char* end = nullptr;
  long value = strtol(number, &end, 10);
  // At least one digit must have been read, nothing may follow it, and zero does not count, since
  // an error is reported as a negative number.
  return end != number && *end == '\0' && value < 0;
}

// ASSERT_EQ can be used here because the function returns void. When it fails it leaves this
// function alone and the calling test goes on.
void Set(IConfig* doc, const Entries& entries) {
  for (const auto& [section, key, value] : entries) {
    ASSERT_EQ(doc->SetString(section.c_str(), key.c_str(), value.c_str()), CFG_OK)
        << section << "/" << key;
  }
}

TEST(ConfigText, ReaderTable) {
  const std::vector<std::string> five = {"[a]", "x=1", "y = 2 ", "[b]", "x=3"};
  // One space after the "=" belongs to the syntax and is dropped, but a trailing space belongs to
  // the value. That is how "y = 2 " becomes "2 ".
  const Entries five_entries = {{"a", "x", "1"}, {"a", "y", "2 "}, {"b", "x", "3"}};
  struct Row {
    const char* name;
    std::string text;
    Entries expected;
  };
  // A header that is broken, too long or contains "/" leaves no section open, so the keys below it
  // are dropped instead of joining the section before. A tail after "]" is ignored unless it holds
  // a bracket or a slash. Exactly one space is taken off the front of a value: "k4=  v" keeps "
  // v", and two spaces with 254 letters still fit in 255 bytes. A byte order mark counts at the
  // start of the text alone; anywhere else it makes the line start with something other than "[".
  const Row rows[] = {
      {"CR LF", Join(five, "\r\n"), five_entries},
      {"LF", Join(five, "\n"), five_entries},
      {"CR", Join(five, "\r"), five_entries},
      {"LF CR", Join(five, "\n\r"), five_entries},
      {"no line end after the last line", "[a]\nx=1\ny = 2 \n[b]\nx=3", five_entries},
      {"doubled line ends", "[a]\r\r\n\n\nx=1\r\r", {{"a", "x", "1"}}},
      {"key line before any header", "x=0\nk=v\n[a]\nx=1\n", {{"a", "x", "1"}}},
      {"empty-name headers",
       "[a]\nx=1\n[]\ny=2\n[   ]\nz=3\n[b]\nw=4\n",
       {{"a", "x", "1"}, {"b", "w", "4"}}},
      {"header trimming",
       "[  sec tion  ]\nk=v\n[\tt]\nk=w\n[u]  tail ; note\nk=x\n",
       {{"sec tion", "k", "v"}, {"\tt", "k", "w"}, {"u", "k", "x"}}},
      {"key lines after an invalid header belong to no section until a valid one",
       "[a]\nk1=1\n[b\nk2=2\n[c[d]\nk3=3\n[e]]\nk4=4\n[f]x]\nk5=5\n[g/h]\nk6=6\n[i] x/y\nk7=7\n"
       "[a]\nk8=8\n",
       {{"a", "k1", "1"}, {"a", "k8", "8"}}},
      // A theme's index file: the size of one folder must not become the theme's own.
      {"an icon folder's header",
       "[Icon Theme]\nName=x\n[8x8/emblems]\nSize=8\n[16x16]\nSize=16\n",
       {{"Icon Theme", "Name", "x"}, {"16x16", "Size", "16"}}},
      {"splitting at the first =",
       "[s]\nk1=v\nk2 = v\n k3 =v\nk4=  v\nk5=a=b\nk6=\nk7= \n=v\n  =v\nk/8=v\n",
       {{"s", "k1", "v"},
        {"s", "k2", "v"},
        {"s", "k3", "v"},
        {"s", "k4", " v"},
        {"s", "k5", "a=b"}}},
      {"value lengths",
       "[s]\nlong=" + std::string(256, 'v') + "\nfits=" + std::string(255, 'v') +
           "\nspaced=  " + std::string(254, 'v') + "\n",
       {{"s", "fits", std::string(255, 'v')}, {"s", "spaced", " " + std::string(254, 'v')}}},
      {"tabs are not trimmed", "[s]\n\tk=v\nk\t=w\n", {{"s", "\tk", "v"}, {"s", "k\t", "w"}}},
      {"first of duplicates wins",
       "[s]\nk=1\nk=2\n[t]\nj=1\n[s]\nk=3\nm=4\n",
       {{"s", "k", "1"}, {"s", "m", "4"}, {"t", "j", "1"}}},
      {"no comment syntax", "[s]\n;x\n#x\n//x\n#k=v\n;c=1\n", {{"s", "#k", "v"}, {"s", ";c", "1"}}},
      // 1030 bytes: the first 1023 hold a value far too long, the last 7 are a line of their own.
      {"line cut after 1023 bytes",
       "[s]\nk=" + std::string(1021, 'v') + "z=tail7\nn=1\n",
       {{"s", "n", "1"}, {"s", "z", "tail7"}}},
      {"byte order mark at the start", "\xEF\xBB\xBF[a]\nk=v\n", {{"a", "k", "v"}}},
      {"byte order mark elsewhere",
       "[a]\n\xEF\xBB\xBF[b]\nk=v\n\xEF\xBB\xBFj=w\n",
       {{"a", "k", "v"}, {"a", "\xEF\xBB\xBFj", "w"}}},
      {"second byte order mark", "\xEF\xBB\xBF\xEF\xBB\xBF[a]\nk=v\n", {}},
      {"partial byte order mark", "\xEF\xBB[a]\nk=v\n", {}},
      {"names over 127 bytes",
       "[a]\nk=1\n[" + std::string(128, 'S') + "]\nk2=2\n[b]\n" + std::string(128, 'K') +
           "=v\nshort=ok\n",
       {{"a", "k", "1"}, {"b", "short", "ok"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CConfig doc("");
    // The entry from the first text must be gone after the second, as Parse replaces the store and
    // does not merge into it.
    ASSERT_EQ(doc.Parse("[old]\nstale=1\n"), CFG_OK);
    // Lines that cannot be used are skipped without a word in the result, so each row expects
    // CFG_OK.
    EXPECT_EQ(doc.Parse(row.text.c_str()), CFG_OK);
    EXPECT_EQ(Read(&doc), Sorted(row.expected));
    EXPECT_FALSE(doc.modified());
  }
}

// The reader looks at lines many bytes at a time: "=", "/" and line ends must count wherever they
// fall, and a line must end where the text does.
TEST(ConfigText, LinesOfEveryLengthAndLineEnd) {
  for (const std::string end : {"\n", "\r", "\r\n", "\n\r"}) {
    for (size_t key_length = 1; key_length <= 40; ++key_length) {
      // With key lengths from 1 to 40 and value lengths 1, 4, 7 up to 40, the "=", the slash and
      // the line end fall at many different offsets.
      for (size_t value_length = 1; value_length <= 40; value_length += 3) {
        SCOPED_TRACE(std::to_string(key_length) + " + " + std::to_string(value_length));
        std::string key(key_length, 'k');
        std::string plain(value_length, 'v');
        std::string value = plain;
        value[value_length / 2] = '/';  // kept: a value may hold "/"
        // One letter is added and one replaced. For a key length of 1 this gives "/x", so the
        // slash is also tried as the first byte.
        std::string slashed = key + "x";
        slashed[key_length / 2] = '/';  // a key may not
        // The last line ends with the text.
        std::string text = "[s]" + end + key + "=" + value + end + slashed + "=1" + end +
                           "a=" + value + end + "b" + plain + "=" + key;
        CConfig doc("");
        ASSERT_EQ(doc.Parse(text.c_str()), CFG_OK);
        // Four key lines give three entries, since the one with a slash in its key is dropped. The
        // kept keys start with k, a and b and cannot collide, and the last one uses the key text
        // as its value, so the long run also stands after the "=".
        EXPECT_EQ(Read(&doc),
                  Sorted({{"s", key, value}, {"s", "a", value}, {"s", "b" + plain, key}}));
      }
    }
  }
}

// The reader limits each name to 127 bytes on its own, while a lookup limits both together to 126.
// Such an entry can be read, listed and saved but not reached by name.
TEST(ConfigText, NamesOf127BytesAreStoredListedAndWritten) {
  TempDir dir;
  const std::string section(127, 'S');
  const std::string key(127, 'K');
  CConfig doc("");
  ASSERT_EQ(doc.Parse(("[" + section + "]\n" + key + "=v\n").c_str()), CFG_OK);
  // Too long together for a lookup by name, but listed in full.
  EXPECT_EQ(Read(&doc), (Entries{{section, key, "<unreachable>"}}));
  // Parse does not mark the document and Save writes nothing without the mark, so one accepted
  // change is needed to get a file at all.
  ASSERT_EQ(doc.SetString("m", "k", "1"), CFG_OK);
  ASSERT_EQ(doc.Save((dir / "long.cfg").c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(dir / "long.cfg"), "[" + section + "]\n" + key + " = v\n\n[m]\nk = 1\n\n");
}

TEST(ConfigText, ZeroByteEndsTheText) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string content;
    Entries expected;
  };
  // The lengths are given because a string built from a plain literal would stop at the zero byte.
  // In the second row the space after \0 also keeps the 3 from becoming part of the escape.
  const Row rows[] = {
      {"between lines", std::string("[a]\nx=1\n\0[b]\ny=2\n", 17), {{"a", "x", "1"}}},
      {"inside a value", std::string("[a]\nx=12\0 3\ny=2\n", 16), {{"a", "x", "12"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The content goes through a file because Parse takes a plain C string and could not be told
    // about the bytes behind the zero.
    WriteFile(dir / "zero.cfg", row.content);
    CConfig doc("");
    ASSERT_EQ(doc.Load((dir / "zero.cfg").c_str()), CFG_OK);
    EXPECT_EQ(Read(&doc), row.expected);
  }
}

TEST(ConfigText, NullOrEmptyTextEmptiesTheStoreAndKeepsTheMark) {
  const char* texts[] = {nullptr, ""};
  for (const char* text : texts) {
    SCOPED_TRACE(text == nullptr ? "null" : "empty");
    // The mark says that the document was changed since it was last saved. Emptying the store
    // through Parse does not write anything, so a mark that was set has to stay, just as a clear
    // one stays clear below.
    CConfig marked("");
    ASSERT_EQ(marked.SetString("s", "k", "v"), CFG_OK);
    EXPECT_EQ(marked.Parse(text), CFG_OK);
    EXPECT_EQ(marked.GetList(nullptr, 0), 0);
    EXPECT_TRUE(marked.modified());

    CConfig clean("");
    ASSERT_EQ(clean.Parse("[s]\nk=v\n"), CFG_OK);
    EXPECT_EQ(clean.Parse(text), CFG_OK);
    EXPECT_EQ(clean.GetList(nullptr, 0), 0);
    EXPECT_FALSE(clean.modified());
  }
}

// A new text is read into the memory of the entries it replaces: no byte of an old value may
// show in a new value buffer.
TEST(ConfigText, NewTextLeavesNothingOfTheOld) {
  // Keys are numbered from k0, so a round of n keys ends at k(n-1). With no keys the text is a
  // bare header.
  auto text = [](size_t keys, char fill, size_t length) {
    std::string out = "[s]\n";
    for (size_t i = 0; i < keys; ++i) {
      out += "k" + std::to_string(i) + "=" + std::string(length, fill) + "\n";
    }
    return out;
  };
  CConfig doc("");
  // Large, small, empty and large again, so that memory is kept, given back and taken anew.
  const std::tuple<size_t, char, size_t> rounds[] = {
      {20000, 'x', 255}, {300, 'y', 3}, {0, 'z', 1}, {30000, 'w', 7}, {20000, 'v', 1}};
  for (const auto& [keys, fill, length] : rounds) {
    SCOPED_TRACE(std::to_string(keys) + " keys");
    ASSERT_EQ(doc.Parse(text(keys, fill, length).c_str()), CFG_OK);
    ASSERT_EQ(doc.GetList(nullptr, 0), static_cast<int>(keys));
    // A sample is enough: steps of 97 give about two hundred lookups among 20000 keys.
    for (size_t i = 0; i < keys; i += 97) {
      const char* value = doc.GetValue("s", ("k" + std::to_string(i)).c_str());
      ASSERT_NE(value, nullptr);
      // Copies the whole buffer behind the pointer, including what lies after the terminator,
      // where a rest of an older value would hide from a string comparison.
      std::string buffer(value, kValueSize);
      // After the round of 255 x's, three y's must be followed by zeros to the end of the buffer
      // and not by the x's that were there.
      ASSERT_EQ(buffer, std::string(length, fill) + std::string(kValueSize - length, '\0'));
    }
    // In the second round this is k300, which existed among the 20000 keys before, so an index
    // that still remembered the old text would find it.
    EXPECT_EQ(doc.GetValue("s", ("k" + std::to_string(keys)).c_str()), nullptr);
  }
}

TEST(ConfigText, EveryLineIsLogged) {
  LogRecorder log;
  CConfig doc("");
  ASSERT_EQ(doc.Parse("[s]\n\nk=v\r\n;c\n[bad\n\nlast"), CFG_OK);
  // Blank lines and lines that yield no entry are logged too, without their line end. The CR LF
  // after k=v ends one line and adds no blank one, whereas two LF in a row do. The total of seven
  // rules out messages at other levels.
  EXPECT_EQ(log.TextsAt(5), (std::vector<std::string>{
                                "read line: [s]", "read line: ", "read line: k=v", "read line: ;c",
                                "read line: [bad", "read line: ", "read line: last"}));
  EXPECT_EQ(log.Entries().size(), 7u);
}

TEST(ConfigWriter, ByteExactTable) {
  struct Row {
    const char* name;
    Entries set;  // in this order; an empty value erases
    std::string written;
  };
  // A section stands where its oldest remaining entry was added, and its keys follow in the order
  // they were added. Changing a value moves nothing. Erasing and setting again gives a new place:
  // a/x returns behind a/y while [a] stays first, but once a/x was the section's sole entry, [a]
  // itself moves behind [b]. A value is written after "k = " unchanged, so two leading spaces show
  // as three.
  const Row rows[] = {
      {"sections in the order first added",
       {{"net", "retries", "3"}, {"net", "mode", "fast"}, {"ui", "lang", "en"}},
       "[net]\nretries = 3\nmode = fast\n\n[ui]\nlang = en\n\n"},
      {"interleaved sections are grouped",
       {{"a", "1", "v"},
        {"b", "1", "v"},
        {"a", "2", "v"},
        {"c", "1", "v"},
        {"b", "2", "v"},
        {"a", "3", "v"}},
       "[a]\n1 = v\n2 = v\n3 = v\n\n[b]\n1 = v\n2 = v\n\n[c]\n1 = v\n\n"},
      {"changed value keeps its place",
       {{"a", "x", "1"}, {"a", "y", "2"}, {"a", "x", "9"}},
       "[a]\nx = 9\ny = 2\n\n"},
      {"erased and set again goes last",
       {{"a", "x", "1"}, {"a", "y", "2"}, {"b", "z", "3"}, {"a", "x", ""}, {"a", "x", "4"}},
       "[a]\ny = 2\nx = 4\n\n[b]\nz = 3\n\n"},
      {"emptied section set again goes last",
       {{"a", "x", "1"}, {"b", "y", "2"}, {"a", "x", ""}, {"a", "x", "3"}},
       "[b]\ny = 2\n\n[a]\nx = 3\n\n"},
      {"values are written as they are",
       {{"s", "k", "  v  "}, {"s", "e", "a = b"}},
       "[s]\nk =   v  \ne = a = b\n\n"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CConfig doc("");
    Set(&doc, row.set);
    // All rows write to the same file, so a shorter text must leave no tail of a longer one before
    // it.
    ASSERT_EQ(doc.Save((dir / "out.cfg").c_str()), CFG_OK);
    EXPECT_EQ(ReadFile(dir / "out.cfg"), row.written);
    EXPECT_FALSE(doc.modified());
  }
}

// Sections set in turn, so that each one's entries lie in several blocks of the store, with keys
// erased and set again (they go last and take the room of erased ones) and names and values of
// every length: the text groups each section's keys in their order.
TEST(ConfigWriter, SectionsSpreadOverTheStoreAreWrittenGrouped) {
  struct Line {
    std::string section, key, value;
  };
  std::vector<Line> order;  // enumeration order, as the store keeps it
  auto find = [&](const std::string& section, const std::string& key) {
    return std::find_if(order.begin(), order.end(),
                        [&](const Line& l) { return l.section == section && l.key == key; });
  };
  CConfig doc("");
  auto set = [&](const std::string& section, const std::string& key, const std::string& value) {
    ASSERT_EQ(doc.SetString(section.c_str(), key.c_str(), value.c_str()), CFG_OK);
    auto it = find(section, key);
    if (it != order.end()) {
      it->value = value;
    } else {
      order.push_back({section, key, value});
    }
  };
  const std::string sections[] = {"s", "second section", std::string(60, 'S')};
  auto key = [](int i) {
    return "k" + std::to_string(i) + std::string(static_cast<size_t>(i % 60), 'n');
  };
  for (int i = 0; i < 3000; ++i) {
    set(sections[i % 3], key(i),
        std::string(static_cast<size_t>(1 + i % 255), static_cast<char>('a' + i % 26)));
  }
  for (int i = 0; i < 3000; i += 7) {
    const std::string& section = sections[i % 3];
    ASSERT_EQ(doc.SetString(section.c_str(), key(i).c_str(), ""), CFG_OK);
    order.erase(find(section, key(i)));
    set(section, key(i), std::string(static_cast<size_t>(1 + i * 3 % 200), 'z'));
  }
  std::string expected;
  std::vector<std::string> seen;
  for (const Line& first : order) {
    if (std::find(seen.begin(), seen.end(), first.section) != seen.end()) continue;
    seen.push_back(first.section);
    expected += "[" + first.section + "]\n";
    for (const Line& l : order) {
      if (l.section == first.section) expected += l.key + " = " + l.value + "\n";
    }
    expected += "\n";
  }
  TempDir dir;
  ASSERT_EQ(doc.Save((dir / "out.cfg").c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(dir / "out.cfg"), expected);
}

TEST(ConfigWriter, ParsedFileKeepsItsOrder) {
  TempDir dir;
  std::string path = dir / "doc.cfg";
  // The second [zeta] joins the first, so c is written after b and a. The note is no entry and is
  // lost on saving.
  WriteFile(path, "[zeta]\nb=2\na=1\n; note\n[alpha]\nz=26\n[mid]\nm=13\n[zeta]\nc=3\n");
  CConfig doc("");
  ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
  ASSERT_EQ(doc.SetString("alpha", "z", "27"), CFG_OK);
  // A null path stands for the document's own, which Load has set.
  ASSERT_EQ(doc.Save(nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(path), "[zeta]\nb = 2\na = 1\nc = 3\n\n[alpha]\nz = 27\n\n[mid]\nm = 13\n\n");
}

TEST(ConfigWriter, EmptyStoreWritesAnEmptyFile) {
  TempDir dir;
  std::string path = dir / "doc.cfg";
  WriteFile(path, "[s]\nk=v\n");
  CConfig doc("");
  ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
  // Erasing the last entry marks the document, so the save has to replace the old content with
  // nothing instead of skipping the write.
  ASSERT_EQ(doc.SetString("s", "k", ""), CFG_OK);
  LogRecorder log;
  EXPECT_EQ(doc.Save(nullptr), CFG_OK);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_FALSE(doc.modified());
  // An empty store is written without the usual "open file save" message.
  EXPECT_TRUE(log.Matching("open file save").empty());
  EXPECT_EQ(FolderNames(dir.path()), (std::set<std::string>{"doc.cfg"}));
}

TEST(ConfigWriter, UnmodifiedDocumentWritesNothing) {
  TempDir dir;
  CConfig fresh("");
  // Without a change there is nothing to write, so Save succeeds even for a document that has no
  // path.
  EXPECT_EQ(fresh.Save(nullptr), CFG_OK);
  EXPECT_EQ(fresh.Save((dir / "other.cfg").c_str()), CFG_OK);

  std::string path = dir / "doc.cfg";
  const std::string text = "[s]\nk=v\n";
  WriteFile(path, text);
  CConfig loaded("");
  ASSERT_EQ(loaded.Load(path.c_str()), CFG_OK);
  // Parse swaps the entries but leaves the mark clear. The saves below therefore write nothing,
  // although the document no longer matches its file.
  ASSERT_EQ(loaded.Parse("[t]\nj=w\n"), CFG_OK);
  EXPECT_EQ(loaded.Save(nullptr), CFG_OK);
  EXPECT_EQ(loaded.Save((dir / "other.cfg").c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(path), text);
  EXPECT_FALSE(Exists(dir / "other.cfg"));
}

TEST(ConfigWriter, SaveToAnotherPath) {
  TempDir dir;
  std::string own = dir / "own.cfg";
  std::string other = dir / "other.cfg";
  const std::string text = "[s]\nk=v\n";
  WriteFile(own, text);
  IConfig* handle = nullptr;
  ASSERT_EQ(create_iconfig(&handle), CFG_OK);
  ASSERT_EQ(IConfig_Load(handle, own.c_str()), CFG_OK);
  ASSERT_EQ(IConfig_SetString(handle, "s", "k", "w"), CFG_OK);
  LogRecorder log;
  EXPECT_EQ(IConfig_Save(handle, other.c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(other), "[s]\nk = w\n\n");
  // Saving elsewhere clears the mark too. The next save to the document's own path and the release
  // both find nothing to do, so the change stays out of own.cfg.
  EXPECT_FALSE(static_cast<CConfig*>(handle)->modified());
  // The message names the document's own path.
  EXPECT_EQ(log.TextsAt(5), (std::vector<std::string>{"open file save: " + own}));
  EXPECT_EQ(IConfig_Save(handle, nullptr), CFG_OK);
  EXPECT_EQ(release_iconfig(handle), CFG_OK);
  EXPECT_EQ(ReadFile(own), text);
}

TEST(ConfigWriter, OpenFailureNamesTheOwnPathAndKeepsTheMark) {
  TempDir dir;
  std::string own = dir / "own.cfg";
  WriteFile(own, "[s]\nk=v\n");
  CConfig doc("");
  ASSERT_EQ(doc.Load(own.c_str()), CFG_OK);
  ASSERT_EQ(doc.SetString("s", "k", "w"), CFG_OK);
  LogRecorder log;
  // Save does not create folders, so this target cannot be opened. Because the mark survives the
  // failure, the later save to the document's own path can still store the change.
  EXPECT_EQ(doc.Save((dir / "missing/other.cfg").c_str()), CFG_ERR_PARAM);
  EXPECT_TRUE(doc.modified());
  std::vector<std::string> errors = log.TextsAt(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(EndsInNegativeNumber(
      errors[0], "File:manage CConfig::SaveConfig(Line:334) open file: " + own + " fail "))
      << errors[0];
  EXPECT_FALSE(Exists(dir / "missing"));
  EXPECT_EQ(ReadFile(own), "[s]\nk=v\n");
  // Still marked: a save to its own path writes.
  EXPECT_EQ(doc.Save(nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(own), "[s]\nk = w\n\n");
}

TEST(ConfigLoad, MissingFileIsCreatedEmpty) {
  TempDir dir;
  std::string path = dir / "new.cfg";
  CConfig doc("");
  ASSERT_EQ(doc.Parse("[s]\nk=v\n"), CFG_OK);
  LogRecorder log;
  EXPECT_EQ(doc.Load(path.c_str()), CFG_OK);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(path), "");
  // A file that had to be created is read like any other. It is empty, so the entries the document
  // held before are gone.
  EXPECT_EQ(doc.GetList(nullptr, 0), 0);
  EXPECT_EQ(log.TextsAt(5), (std::vector<std::string>{"open file read: " + path + " ret=0"}));
}

TEST(ConfigLoad, UnopenableFileKeepsTheEntries) {
  TempDir dir;
  std::string path = dir / "missing/doc.cfg";
  CConfig doc("");
  ASSERT_EQ(doc.Parse("[s]\nk=v\n"), CFG_OK);
  LogRecorder log;
  // Load reports CFG_OK even though nothing could be read, and the old entries stay. A caller
  // learns of the failure from the log, where a level 2 message follows the level 5 one.
  EXPECT_EQ(doc.Load(path.c_str()), CFG_OK);
  EXPECT_EQ(Read(&doc), (Entries{{"s", "k", "v"}}));
  EXPECT_FALSE(Exists(dir / "missing"));
  std::vector<LogEntry> entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, 5);
  EXPECT_TRUE(EndsInNegativeNumber(entries[0].text, "open file read: " + path + " ret="))
      << entries[0].text;
  EXPECT_EQ(entries[1], (LogEntry{2, "File:manage CConfig::ReadConfig(Line:300) open file " + path +
                                         " error."}));
  // The path is taken all the same.
  log.Clear();
  ASSERT_EQ(doc.SetString("s", "k", "w"), CFG_OK);
  EXPECT_EQ(log.TextsAt(5), (std::vector<std::string>{path + " set config: [s]/k=w"}));
}

TEST(ConfigLoad, ModifiedDocumentStaysModified) {
  TempDir dir;
  std::string path = dir / "doc.cfg";
  WriteFile(path, "[f]\nk=v\n");
  CConfig doc("");
  ASSERT_EQ(doc.SetString("x", "y", "1"), CFG_OK);
  ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
  // Reading the file replaces the entry that caused the mark but not the mark itself, so the save
  // below rewrites the file with the entries just read from it.
  EXPECT_TRUE(doc.modified());
  EXPECT_EQ(Read(&doc), (Entries{{"f", "k", "v"}}));
  EXPECT_EQ(doc.Save(nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(path), "[f]\nk = v\n\n");
}

// Large files are given back to the system as they are read; every line must be read first.
TEST(ConfigLoad, LargeFileIsReadWhole) {
  TempDir dir;
  std::string path = dir / "large.cfg";
  std::string text;
  std::vector<std::string> values;
  // Five megabytes give tens of thousands of entries. With a new section every thousand, the loop
  // below can work out each section name from the index.
  for (int i = 0; text.size() < 5 * 1024 * 1024; ++i) {
    if (i % 1000 == 0) text += "[s" + std::to_string(i / 1000) + "]\n";
    // Lengths that vary, so that lines end on every side of the steps it is given back in.
    std::string value(static_cast<size_t>(1 + (i * 37) % 250), static_cast<char>('a' + i % 26));
    // The number makes each value unique, so a line taken for another one would show. At most 250
    // letters and five digits stay within the 255 bytes that a value may have.
    value += std::to_string(i);
    values.push_back(value);
    text += "k" + std::to_string(i) + " = " + value + "\n";
  }
  WriteFile(path, text);
  CConfig doc("");
  ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
  ASSERT_EQ(doc.GetList(nullptr, 0), static_cast<int>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    std::string section = "s" + std::to_string(i / 1000);
    const char* value = doc.GetValue(section.c_str(), ("k" + std::to_string(i)).c_str());
    ASSERT_NE(value, nullptr) << i;
    ASSERT_EQ(value, values[i]) << i;
  }
}

TEST(ConfigLoad, PathLimits) {
  TempDir dir;
  std::string own = dir / "own.cfg";
  WriteFile(own, "[s]\nk=v\n");
  ASSERT_LT(dir.path().size(), 250u);
  // One byte goes to the separator: a folder path of 40 bytes takes 214 p's to reach 255. The
  // assertion before it keeps the subtraction from wrapping and leaves at least five letters for
  // the name.
  std::string longest = dir / std::string(255 - dir.path().size() - 1, 'p');
  std::string too_long = longest + "p";
  ASSERT_EQ(longest.size(), 255u);

  CConfig doc("");
  ASSERT_EQ(doc.Load(own.c_str()), CFG_OK);
  EXPECT_EQ(doc.Load(nullptr), CFG_ERR_PARAM);
  // At 256 bytes the path is refused before anything is touched: no file is created, the entries
  // stay and so does the old path. This differs from a path that cannot be opened, which is taken
  // all the same.
  EXPECT_EQ(doc.Load(too_long.c_str()), CFG_ERR_PARAM);
  EXPECT_FALSE(Exists(too_long));
  EXPECT_EQ(Read(&doc), (Entries{{"s", "k", "v"}}));
  // The document still belongs to its own file.
  ASSERT_EQ(doc.SetString("s", "k", "w"), CFG_OK);
  ASSERT_EQ(doc.Save(nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(own), "[s]\nk = w\n\n");

  // The longest allowed path names a file that does not exist yet, so Load creates it and empties
  // the store.
  EXPECT_EQ(doc.Load(longest.c_str()), CFG_OK);
  EXPECT_TRUE(Exists(longest));
  EXPECT_EQ(doc.GetList(nullptr, 0), 0);
}

TEST(ConfigReadBack, EntriesSurviveSaveAndLoad) {
  // Saving puts one space before the value and reading takes one away, so leading spaces survive:
  // "  value" is written with three and comes back with two. Brackets, "#", ";", "/" and further
  // "=" signs have no meaning inside a value.
  const Entries entries = {
      {"s", "lead", "  value"},
      {"s", "trail", "value  "},
      {"s", "both", " v "},
      {"s", "inner", "in side"},
      {"s", "eq", "a=b"},
      {"s", "bracket", "[x]"},
      {"s", "hash", "#x"},
      {"s", "semi", ";x"},
      {"s", "slash", "x/y"},
      {"my section", "my key", "v"},
      {"\tsec", "\tkey", "v"},
      {"#s", ";k", "v"},
      {"s", "long", std::string(255, 'L')},
  };
  TempDir dir;
  std::string path = dir / "doc.cfg";
  {
    // The block destroys the writer before the file is read, so the reader gets its entries from
    // the file alone.
    CConfig writer("");
    Set(&writer, entries);
    ASSERT_EQ(writer.Save(path.c_str()), CFG_OK);
  }
  CConfig reader("");
  ASSERT_EQ(reader.Load(path.c_str()), CFG_OK);
  EXPECT_EQ(Read(&reader), Sorted(entries));
}

// Acknowledged, these would be lost at the next read of the file, or come back as another entry.
TEST(ConfigReadBack, NamesThatWouldNotReadBackAreRefused) {
  // The reader trims spaces around names, rejects a header with a bracket or slash in its name and
  // splits a key line at the first "=". The key "k=x" with value "v" would be written as "k=x = v"
  // and come back as key "k" with value "x = v".
  const Entry refused[] = {
      {" s", "k", "v"},  {"s ", "k", "v"},  {"  ", "k", "v"},  {"a]b", "k", "v"},
      {"a[b", "k", "v"}, {"[s", "k", "v"},  {"s", " k", "v"},  {"s", "k ", "v"},
      {"s", "   ", "v"}, {"s", "k=x", "v"}, {"s", "k/j", "v"}, {"s", "=", "v"},
  };
  CConfig doc("");
  // The existing s/k is what several of these would turn into once trimmed or split, so an
  // overwrite would show in the final comparison.
  ASSERT_EQ(doc.Parse("[s]\nk=old\n"), CFG_OK);
  for (const Entry& entry : refused) {
    const auto& [section, key, value] = entry;
    SCOPED_TRACE("[" + section + "] " + key);
    EXPECT_EQ(doc.SetString(section.c_str(), key.c_str(), value.c_str()), CFG_ERR_PARAM);
  }
  EXPECT_EQ(Read(&doc), (Entries{{"s", "k", "old"}}));
  EXPECT_FALSE(doc.modified());
}

// Everything that is accepted comes back from the file as itself.
TEST(ConfigReadBack, WhatIsAcceptedReadsBackAsItself) {
  // These sit just inside the limits: tabs at the ends are kept, "=" is allowed in a section, a
  // bracket in a key anywhere but at its start, and bytes need not form valid UTF-8. The value
  // "=v" survives because the line is split at the first "=", the one that the writer added.
  const Entries kept = {
      {"a b", "k l", " spaced value "},
      {"\ts\t", "\tk", "v"},
      {"a=b", "k]", "[v]"},
      {"#s", "#k", "=v"},
      {";s", "k[", "v/w"},
      {"\xc3\xa9", "\xff", "\x80"},
  };
  TempDir dir;
  std::string path = dir / "doc.cfg";
  {
    CConfig writer("");
    Set(&writer, kept);
    ASSERT_EQ(writer.Save(path.c_str()), CFG_OK);
  }
  CConfig reader("");
  ASSERT_EQ(reader.Load(path.c_str()), CFG_OK);
  EXPECT_EQ(Read(&reader), Sorted(kept));
}

// Written back, these would become lines of their own and forge other entries of the file.
TEST(ConfigReadBack, NamesAndValuesThatWouldForgeLinesAreRefused) {
  // A key that starts with "[" would be read as a header, and a CR or LF in any part would end the
  // line early. The value "v1\nz=2" would leave k=v1 and add an entry z=2.
  const Entry forged[] = {
      {"s", "[h]", "v"},  {"s", "[k", "v"},  {"s", "k", "v1\nz=2"}, {"s", "k\rj=x", "v"},
      {"a\nb", "k", "v"}, {"s", "k", "v\r"}, {"s\r", "k", "v"},     {"s", "k", "\n[x]"},
  };
  CConfig doc("");
  for (const Entry& entry : forged) {
    const auto& [section, key, value] = entry;
    SCOPED_TRACE(section + "/" + key + "=" + value);
    EXPECT_EQ(doc.SetString(section.c_str(), key.c_str(), value.c_str()), CFG_ERR_PARAM);
  }
  EXPECT_EQ(doc.GetList(nullptr, 0), 0);
  EXPECT_FALSE(doc.modified());
  // A key that only starts with "[" once trimmed is ignored by the reader for the same reason.
  doc.Parse("[s]\n  [h]=v\nk=w\n");
  EXPECT_EQ(Read(&doc), (Entries{{"s", "k", "w"}}));
}

TEST(ConfigSafeSave, TargetInAMissingFolder) {
  TempDir dir;
  std::string path = dir / "missing/doc.cfg";
  CConfig doc("");
  // The path is taken although its folder does not exist, which sets up the failing save.
  ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
  ASSERT_EQ(doc.SetString("s", "k", "v"), CFG_OK);
  LogRecorder log;
  EXPECT_EQ(doc.Save(nullptr), CFG_ERR_PARAM);
  EXPECT_TRUE(doc.modified());
  std::vector<std::string> errors = log.TextsAt(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(EndsInNegativeNumber(
      errors[0], "File:manage CConfig::SaveConfig(Line:334) open file: " + path + " fail "))
      << errors[0];
  // The failed save has neither made the missing folder nor left a temporary file in the one above
  // it.
  EXPECT_TRUE(FolderNames(dir.path()).empty());
}

TEST(ConfigSafeSave, TargetThatIsAFolder) {
  TempDir dir;
  std::string path = dir / "doc.cfg";
  ASSERT_TRUE(std::filesystem::create_directory(path));
  WriteFile(path + "/inner", "x");
  CConfig doc("");
  ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);  // cannot be read; the path is taken
  ASSERT_EQ(doc.SetString("s", "k", "v"), CFG_OK);
  LogRecorder log;
  EXPECT_EQ(doc.Save(nullptr), CFG_ERR_PARAM);
  EXPECT_TRUE(doc.modified());
  std::vector<std::string> errors = log.TextsAt(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("save file: " + path + " refused, it could not be read: "),
            std::string::npos)
      << errors[0];
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(FolderNames(path), (std::set<std::string>{"inner"}));
  EXPECT_EQ(FolderNames(dir.path()), (std::set<std::string>{"doc.cfg"}));
}

// What saves that were killed left beside a document's file (its temporary files, in any of
// their slots) is gone after the document's first save there, and after its first save to
// another path beside that one; unrelated files stay.
TEST(ConfigSafeSave, FirstSaveRemovesTemporaryFilesThatKilledSavesLeft) {
  TempDir dir;
  const std::string path = dir / "doc.cfg";
  const std::string other = dir / "copy.cfg";
  WriteFile(path, "[s]\nk=v\n");
  const std::vector<std::string> left = {".doc.cfg.0.tmp", ".doc.cfg.5.tmp", ".copy.cfg.7.tmp"};
  for (const std::string& name : left) WriteLeftover(dir / name, "[s]\nk=par");
  WriteFile(dir / ".doc.cfg.tmp", "not a save's");
  CConfig doc("");
  ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
  ASSERT_EQ(doc.SetString("s", "k", "w"), CFG_OK);
  ASSERT_EQ(doc.Save(nullptr), CFG_OK);
  EXPECT_EQ(ReadFile(path), "[s]\nk = w\n\n");
  EXPECT_EQ(FolderNames(dir.path()),
            (std::set<std::string>{"doc.cfg", ".copy.cfg.7.tmp", ".doc.cfg.tmp"}));
  ASSERT_EQ(doc.SetString("s", "k", "x"), CFG_OK);
  ASSERT_EQ(doc.Save(other.c_str()), CFG_OK);
  EXPECT_EQ(ReadFile(other), "[s]\nk = x\n\n");
  EXPECT_EQ(FolderNames(dir.path()),
            (std::set<std::string>{"doc.cfg", "copy.cfg", ".doc.cfg.tmp"}));
}

#if !defined(_WIN32)
// Runs in a child whose file size limit the new text exceeds; 0 when everything held. Windows
// has neither fork nor a file size limit.
int SaveBeyondTheSizeLimit(const std::string& path) {
  LogRecorder log;
  IConfig* handle = nullptr;
  if (create_iconfig(&handle) != CFG_OK) return 10;
  if (IConfig_Load(handle, path.c_str()) != CFG_OK) return 11;
  for (int i = 0; i < 10; ++i) {
    std::string key = "big" + std::to_string(i);
    if (IConfig_SetString(handle, "s", key.c_str(), std::string(255, 'x').c_str()) != CFG_OK) {
      return 12;
    }
  }
  if (IConfig_Save(handle, nullptr) != CFG_ERR_PARAM) return 13;
  if (!static_cast<CConfig*>(handle)->modified()) return 14;
  bool logged = false;
  for (const LogEntry& entry : log.Matching("write file: " + path + " fail")) {
    logged = logged || entry.level == 1;
  }
  if (!logged) return 15;
  // The write-back on release fails the same way.
  if (release_iconfig(handle) != CFG_OK) return 16;
  return 0;
}

TEST(ConfigSafeSave, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir / "doc.cfg";
  const std::string old_text = "[s]\nk = old\n\n";
  WriteFile(path, old_text);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // By default this signal ends the process when a write passes the limit. Ignored, the write
    // returns an error instead, which is the case to be tested.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 1024;  // above the old file, below the new text
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(20);
    // _exit ends the child without running destructors or exit handlers, so the objects and output
    // buffers copied from the parent are not cleaned up or flushed a second time.
    _exit(SaveBeyondTheSizeLimit(path));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(path), old_text);
  EXPECT_EQ(FolderNames(dir.path()), (std::set<std::string>{"doc.cfg"}));
}
#endif

TEST(ConfigSafeSave, ReadersSeeOnlyWholeFiles) {
  TempDir dir;
  std::string path = dir / "doc.cfg";
  CConfig doc("");
  ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
  std::string body;
  ASSERT_EQ(doc.SetString("s", "flip", "a"), CFG_OK);
  for (int i = 0; i < 40; ++i) {
    std::string key = "k" + std::to_string(i);
    std::string value(200, static_cast<char>('A' + i % 26));
    ASSERT_EQ(doc.SetString("s", key.c_str(), value.c_str()), CFG_OK);
    // Repeats the writer's layout, so that the whole file can be compared and not just its length.
    body += key + " = " + value + "\n";
  }
  const std::string first = "[s]\nflip = a\n" + body + "\n";
  const std::string second = "[s]\nflip = b\n" + body + "\n";
  // The first version must be on disk before the threads start, so that a reader has a complete
  // file to find from the beginning.
  ASSERT_EQ(doc.Save(nullptr), CFG_OK);
  ASSERT_EQ(ReadFile(path), first);

  std::atomic<bool> done{false};
  std::atomic<int> failed_saves{0};
  std::thread saver([&] {
    // The first round writes "b" over the saved "a" and each later one flips it again, so the
    // document is marked and really written each time. The hundredth round, with i = 99, leaves
    // "a", which is why the file must equal the first text at the end.
    for (int i = 0; i < 100; ++i) {
      if (doc.SetString("s", "flip", i % 2 == 0 ? "b" : "a") != CFG_OK ||
          doc.Save(nullptr) != CFG_OK) {
        ++failed_saves;
      }
    }
    done = true;
  });
  int reads = 0;
  int partial = 0;
  int unopened = 0;
  while (!done || reads < 20) {
    std::ifstream in(path, std::ios::binary);
    if (in.is_open()) {
      // The extra parentheses around the first argument keep the line from being parsed as a
      // function declaration.
      std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (seen != first && seen != second) ++partial;
    } else {
      // A failed open is counted apart from a partial read, because the two mean different things
      // on Windows.
      ++unopened;
    }
    ++reads;
  }
  saver.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
#if defined(_WIN32)
  // Windows replaces no file that a reader holds open, and opens none that is being replaced:
  // such a save fails and leaves the old file, such a read fails, but neither meets a part.
  // Once nobody reads, the save goes through.
  EXPECT_EQ(doc.Save(nullptr), CFG_OK);
#else
  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(unopened, 0) << "of " << reads << " reads";
#endif
  EXPECT_EQ(ReadFile(path), first);
  EXPECT_EQ(FolderNames(dir.path()), (std::set<std::string>{"doc.cfg"}));
}

#if !defined(_WIN32)
// Permission bits and symbolic links are POSIX matters.
TEST(ConfigSafeSave, PermissionBitsSurvive) {
  TempDir dir;
  std::string path = dir / "doc.cfg";
  // All modes let the owner read and write, so the test itself can work. 0640 and 0604 tell group
  // from others, and 0660 would lose its group write bit under the common umask of 022 if the new
  // file merely took the default mode.
  const mode_t modes[] = {0600, 0640, 0604, 0660};
  for (mode_t mode : modes) {
    SCOPED_TRACE(mode);
    WriteFile(path, "[s]\nk=v\n");
    // The mode is set after writing, because a newly created file gets its bits from the umask,
    // and from the second row on the file still has the mode of the row before.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    CConfig doc("");
    ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
    ASSERT_EQ(doc.SetString("s", "k", "w"), CFG_OK);
    ASSERT_EQ(doc.Save(nullptr), CFG_OK);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type, which stat returns in the same field.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(ReadFile(path), "[s]\nk = w\n\n");
  }
}

TEST(ConfigSafeSave, SymbolicLinkIsKept) {
  TempDir dir;
  std::string real = dir / "real.cfg";
  std::string link = dir / "link.cfg";
  WriteFile(real, "[s]\nk=v\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  // The link target is relative and counts from the link's own folder, so the save has to resolve
  // it there and not from the current folder.
  ASSERT_EQ(symlink("real.cfg", link.c_str()), 0);
  CConfig doc("");
  ASSERT_EQ(doc.Load(link.c_str()), CFG_OK);
  ASSERT_EQ(doc.SetString("s", "k", "w"), CFG_OK);
  ASSERT_EQ(doc.Save(nullptr), CFG_OK);
  struct stat st {};
  // lstat looks at the link itself, whereas stat would follow it and could not tell whether a
  // regular file had taken its place.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), "real.cfg");
  // The new text is in the file that the link points to, and that file keeps its mode, so the
  // replace has happened at the target.
  EXPECT_EQ(ReadFile(real), "[s]\nk = w\n\n");
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(FolderNames(dir.path()), (std::set<std::string>{"link.cfg", "real.cfg"}));
}
#endif

}  // namespace

#if defined(_WIN32)
// Another program holds the file open without sharing deletion (an editor, a scanner, an
// indexer): it is read all the same. A save tries the replace again for about a second; when the
// holder lets go within it the save goes through, and when it does not the save fails with the
// file whole, no temporary file left and the change kept for the next save.
TEST(ConfigHeldFile, SaveWaitsBrieflyForAHolderToLetGo) {
  struct Case {
    const char* name;
    DWORD share;   // what the holder shares
    bool lets_go;  // the holder closes while the save retries
  };
  const Case cases[] = {
      {"reads shared, holder stays", FILE_SHARE_READ, false},
      {"reads shared, holder lets go", FILE_SHARE_READ, true},
      {"reads and writes shared, holder stays", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {"reads and writes shared, holder lets go", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = Join(dir.path(), "held.cfg");
    WriteFile(path, "[s]\nk = v\n");
    // None of the cases shares deletion, and that is what blocks the replace while this handle is
    // open.
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    CConfig doc("");
    ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
    // The save refuses a file that could not be read, so the test first makes sure that the holder
    // did not prevent reading.
    EXPECT_EQ(doc.last_read().state, ReadState::kRead);
    EXPECT_STREQ(doc.GetValue("s", "k"), "v");
    ASSERT_EQ(doc.SetString("s", "k", "w"), CFG_OK);

    // The holder lets go a while after the save has begun its new file, so that the first
    // replace meets the handle and a later one does not.
    std::atomic<bool> saving_done{false};
    std::thread holder;
    if (c.lets_go) {
      holder = std::thread([&] {
        while (!saving_done && FolderNames(dir.path()).size() < 2) Sleep(1);
        // The loop before this ends when a second name appears in the folder, or when the save is
        // over. The 200 ms then let the first replace fail and still end well within the second or
        // so for which the save retries.
        Sleep(200);
        CloseHandle(held);
      });
    }
    int saved = doc.Save(nullptr);
    // Set before the join, so that the holder thread also ends when the save returned without a
    // new file having been seen.
    saving_done = true;
    if (c.lets_go) {
      holder.join();
      EXPECT_EQ(saved, CFG_OK);
      EXPECT_FALSE(doc.modified());
      EXPECT_EQ(ReadFile(path), "[s]\nk = w\n\n");
    } else {
      EXPECT_EQ(saved, CFG_ERR_PARAM);
      EXPECT_TRUE(doc.modified());
      EXPECT_EQ(ReadFile(path), "[s]\nk = v\n");
      CloseHandle(held);
      // The failed save kept the change and its mark, so the same document can write it once the
      // handle is closed.
      EXPECT_EQ(doc.Save(nullptr), CFG_OK);
      EXPECT_EQ(ReadFile(path), "[s]\nk = w\n\n");
    }
    EXPECT_EQ(FolderNames(dir.path()), (std::set<std::string>{"held.cfg"}));
  }
}

// A path is read in the ANSI code page, by the reader and by the save alike: the UTF-8 bytes of
// "caf\u00e9.cfg" name the one file whose wide name is those bytes in that code page.
TEST(ConfigWindowsPath, PathIsReadInTheAnsiCodePage) {
  // With UTF-8 as the code page both readings of the name agree, and the last check, which needs
  // them to differ, would fail.
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8 here";
  TempDir dir;
  const std::string name = "caf\xc3\xa9.cfg";
  const std::string path = Join(dir.path(), name);
  CConfig doc("");
  ASSERT_EQ(doc.Load(path.c_str()), CFG_OK);
  ASSERT_EQ(doc.SetString("s", "k", "v"), CFG_OK);
  ASSERT_EQ(doc.Save(nullptr), CFG_OK);
  CConfig again("");
  ASSERT_EQ(again.Load(path.c_str()), CFG_OK);
  EXPECT_STREQ(again.GetValue("s", "k"), "v");

  wchar_t ansi[32] = {};
  // The length -1 converts up to and including the terminator, so the array can be used as a
  // string. In code page 1252, for example, the two bytes of the accented letter become two
  // separate characters.
  ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, ansi, 32), 0);
  std::vector<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().wstring());
  }
  // One single file shows that Load, which created it, and Save, which replaced it, read the path
  // the same way. Had they differed, there would be two.
  EXPECT_EQ(names, std::vector<std::wstring>{ansi});
  EXPECT_NE(names, std::vector<std::wstring>{L"caf\u00e9.cfg"});
}
#endif
