// A document read from any text, listed, saved and read back: the entries must come back exactly,
// and the written text must read without an ignored line.
//
// Input: a text, optionally followed by a zero byte and zero-separated triples of section, key and
// value that are set on the parsed document.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "manage/config.h"

namespace {

constexpr size_t kMaxSets = 4;

std::string g_first_file;
std::string g_second_file;

using Entries = std::map<std::pair<std::string, std::string>, std::string>;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Every entry of the document through GetList and GetString, with the list's own checks.
Entries Snapshot(CConfig& document) {
  int count = document.GetList(nullptr, 0);
  FUZZ_CHECK(count >= 0);
  std::vector<CfgListRecord> records(static_cast<size_t>(count));
  FUZZ_CHECK(document.GetList(records.data(), count) == count);
  Entries entries;
  for (size_t i = 0; i < records.size(); ++i) {
    const CfgListRecord& record = records[i];
    size_t section_length = strnlen(record.section, sizeof record.section);
    size_t key_length = strnlen(record.key, sizeof record.key);
    FUZZ_CHECK(section_length > 0 && section_length < sizeof record.section);
    FUZZ_CHECK(key_length > 0 && key_length < sizeof record.key);
    if (i > 0) FUZZ_CHECK(CompareListRecords(&records[i - 1], &record) < 0);
    char value[kValueSize];
    int got = document.GetString(record.section, record.key, value);
    std::string text;
    if (got == CFG_OK) {
      text = value;
      FUZZ_CHECK(!text.empty() && text.size() <= kMaxValue);
    } else {
      // Lookups take section and key of at most 126 bytes together; the reader stores longer
      // pairs, which are listed but cannot be looked up.
      FUZZ_CHECK(got == CFG_ERR_NOT_FOUND && section_length + key_length > kMaxSectionAndKey);
    }
    entries.emplace(std::make_pair(std::string(record.section), std::string(record.key)), text);
  }
  FUZZ_CHECK(entries.size() == records.size());
  return entries;
}

bool HasEdgeSpace(std::string_view text) {
  return !text.empty() && (text.front() == ' ' || text.back() == ' ');
}

// Whether the text format carries an entry set with these names whole: the reader trims names,
// splits keys at "=", drops keys with "/" and sections with brackets.
bool Writable(std::string_view section, std::string_view key) {
  return !HasEdgeSpace(section) && !HasEdgeSpace(key) &&
         section.find_first_of("[]") == std::string_view::npos &&
         key.find_first_of("=/") == std::string_view::npos;
}

// Splits data at zero bytes: the text first, then the fields of the sets.
std::vector<std::string> Fields(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size && fields.size() <= 1 + 3 * kMaxSets; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string folder = MakeScratchFolder("cfg-document-fuzz");
  g_first_file = folder + "/first.cfg";
  g_second_file = folder + "/second.cfg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields = Fields(data, size);

  CConfig document("");
  // Set first: the mark stays through Parse, so Save writes the parsed entries.
  FUZZ_CHECK(document.SetString("mark", "k", "v") == CFG_OK);
  size_t stored_lines = 0;
  document.Parse(fields[0].c_str(), [&](size_t, std::string_view, LineFate fate) {
    if (fate == LineFate::kStored) ++stored_lines;
  });
  FUZZ_CHECK(document.modified());
  FUZZ_CHECK(static_cast<size_t>(document.GetList(nullptr, 0)) == stored_lines);

  bool writable = true;
  for (size_t i = 1; i + 2 < fields.size(); i += 3) {
    const std::string& section = fields[i];
    const std::string& key = fields[i + 1];
    const std::string& value = fields[i + 2];
    if (document.SetString(section.c_str(), key.c_str(), value.c_str()) != CFG_OK) continue;
    const char* stored = document.GetValue(section.c_str(), key.c_str());
    if (value.empty()) {
      FUZZ_CHECK(stored == nullptr);
    } else {
      FUZZ_CHECK(stored != nullptr && value == stored);
      writable = writable && Writable(section, key);
    }
  }
  if (!writable) return 0;

  Entries first = Snapshot(document);
  FUZZ_CHECK(document.Save(g_first_file.c_str()) == CFG_OK);
  FUZZ_CHECK(!document.modified());

  // Set before Load for the same reason; Load replaces the entries and keeps the mark.
  CConfig reread("");
  FUZZ_CHECK(reread.SetString("mark", "k", "v") == CFG_OK);
  FUZZ_CHECK(reread.Load(g_first_file.c_str()) == CFG_OK);
  FUZZ_CHECK(Snapshot(reread) == first);

  // What the writer made reads whole, and writing it again gives the same text: values that
  // cannot be looked up are compared this way too.
  std::string written = ReadWhole(g_first_file);
  reread.Parse(written.c_str(), [](size_t, std::string_view, LineFate fate) {
    FUZZ_CHECK(fate == LineFate::kStored || fate == LineFate::kHeader || fate == LineFate::kEmpty);
  });
  FUZZ_CHECK(reread.Save(g_second_file.c_str()) == CFG_OK);
  FUZZ_CHECK(ReadWhole(g_second_file) == written);
  return 0;
}
