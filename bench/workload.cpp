/*
 * Builds reproducible INI texts for benchmarks, with the lookups and edits to run on them, and
 * offers helpers for the files and folders involved. One seeded generator drives the random
 * choices, so the order of draws decides the bytes. PrepareWorkloads fills a process-wide list and
 * writes each text to disk; GetWorkload and ScratchFolder serve what it left and so come after it.
 * Queries and changes hold raw pointers into their own workload's strings: moving a workload keeps
 * them valid, while a copy would still point into its source. The shared list and folder names
 * have no lock.
 */
#include "workload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

// splitmix64: tiny, and the same sequence on every platform (unlike std distributions).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // n must not be zero, as it is the divisor; the result lies in 0 to n - 1.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

constexpr const char* kAreas[] = {"net",   "ui",    "db",     "log",   "cache", "audio",
                                  "video", "input", "render", "store", "sync",  "power"};
constexpr const char* kKeyWords[] = {"timeout",  "retries", "path",    "size",  "mode",   "level",
                                     "enabled",  "name",    "port",    "host",  "limit",  "ratio",
                                     "interval", "format",  "color",   "width", "height", "buffer",
                                     "threads",  "backlog", "quality", "scale", "offset", "policy"};
constexpr const char* kValueWords[] = {"on",     "off",    "fast",  "slow",    "north",  "south",
                                       "always", "never",  "auto",  "manual",  "linear", "cubic",
                                       "debug",  "silent", "green", "primary", "backup", "strict"};
// Characters of the long texts; spaces only inside.
constexpr char kTextChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-_";
constexpr size_t kLongTextLength = 60;

template <typename T, size_t N>
constexpr size_t CountOf(const T (&)[N]) {
  return N;
}

struct Shape {
  const char* tag;
  int sections;
  int keys;
};
// The index is the size argument and also enters the seed, so reordering rows changes the
// generated bytes. The 1k row stands last to match kSize1k and to leave the first kSizeCount rows
// as the common sizes.
constexpr Shape kShapes[kAllSizeCount] = {
    {"100", 10, 10}, {"10k", 100, 100}, {"100k", 1000, 100}, {"1k", 10, 100}};

std::string MakeValue(Random* random, ValueKind kind) {
  char text[64];
  switch (kind) {
    case ValueKind::kInteger:
      // Gives -500000 to 1499999, so negative numbers occur too: a draw of 20 becomes -499980.
      snprintf(text, sizeof text, "%d", static_cast<int>(random->Below(2000000)) - 500000);
      return text;
    case ValueKind::kDecimal:
      // Four decimals from an integer draw: 12345678 becomes 1234.5678.
      snprintf(text, sizeof text, "%.4f", static_cast<double>(random->Below(100000000)) / 1e4);
      return text;
    case ValueKind::kWord:
      return kValueWords[random->Below(CountOf(kValueWords))];
    case ValueKind::kLongText: {
      std::string value(kLongTextLength, 'x');
      constexpr size_t kAlnum = 62;  // the first 62 characters have no space or punctuation
      for (size_t i = 0; i < kLongTextLength; ++i) {
        bool edge = i == 0 || i + 1 == kLongTextLength;
        // The ends take only letters and digits, so no value starts or ends with a space. The - 1
        // leaves out the array's terminating zero.
        value[i] = kTextChars[random->Below(edge ? kAlnum : sizeof kTextChars - 1)];
      }
      return value;
    }
  }
  return "0";
}

std::vector<Workload>& Workloads() {
  static std::vector<Workload> workloads;
  return workloads;
}

std::string& Scratch() {
  static std::string folder;
  return folder;
}

}  // namespace

const char* SizeTag(int size) { return kShapes[size].tag; }

Workload Generate(int size) {
  const Shape& shape = kShapes[size];
  return GenerateShape(shape.tag, shape.sections, shape.keys,
                       uint64_t{0xc0f1600d} + static_cast<uint64_t>(size));
}

Workload GenerateShape(const char* tag, int sections, int keys_per_section, uint64_t seed) {
  const Shape shape = {tag, sections, keys_per_section};
  Workload w;
  w.tag = shape.tag;
  w.sections = shape.sections;
  w.keys_per_section = shape.keys;
  Random random(seed);
  w.entries.reserve(static_cast<size_t>(shape.sections) * static_cast<size_t>(shape.keys));
  for (int s = 0; s < shape.sections; ++s) {
    // Area words repeat, but the running number keeps section names distinct, as in net_0 and
    // net_7; keys get theirs the same way within a section.
    std::string section =
        std::string(kAreas[random.Below(CountOf(kAreas))]) + "_" + std::to_string(s);
    w.text += "[" + section + "]\n";
    ++w.lines;
    for (int k = 0; k < shape.keys; ++k) {
      Entry entry;
      entry.section = section;
      entry.key =
          std::string(kKeyWords[random.Below(CountOf(kKeyWords))]) + "_" + std::to_string(k);
      // The 4 must match the number of ValueKind enumerators.
      entry.kind = static_cast<ValueKind>(random.Below(4));
      entry.value = MakeValue(&random, entry.kind);
      w.text += entry.key + " = " + entry.value + "\n";
      ++w.lines;
      w.entries.push_back(std::move(entry));
    }
    w.text += "\n";
    ++w.lines;
  }

  // Positions of the integer entries, so that int_keys can be drawn from them directly instead of
  // by retrying.
  std::vector<size_t> ints;
  for (size_t i = 0; i < w.entries.size(); ++i) {
    if (w.entries[i].kind == ValueKind::kInteger) ints.push_back(i);
  }
  w.any_keys.reserve(kQueryCount);
  w.int_keys.reserve(kQueryCount);
  for (size_t i = 0; i < kQueryCount; ++i) {
    const Entry& any = w.entries[random.Below(w.entries.size())];
    // These pointers stay good because entries is complete by now and is not changed again.
    w.any_keys.push_back({any.section.c_str(), any.key.c_str()});
    const Entry& number = w.entries[ints[random.Below(ints.size())]];
    w.int_keys.push_back({number.section.c_str(), number.key.c_str()});
  }
  // Both value lists are filled before any pointer into them is taken, since growing a vector can
  // move the characters of short strings.
  w.change_values_a.reserve(kQueryCount);
  w.change_values_b.reserve(kQueryCount);
  for (size_t i = 0; i < kQueryCount; ++i) {
    w.change_values_a.push_back("set-a-" + std::to_string(i));
    w.change_values_b.push_back("set-b-" + std::to_string(i));
  }
  for (size_t i = 0; i < kQueryCount; ++i) {
    // One draw serves both rounds, so index i changes the same key in each, first to set-a-i and
    // then to set-b-i.
    const Entry& e = w.entries[random.Below(w.entries.size())];
    w.changes_a.push_back({e.section.c_str(), e.key.c_str(), w.change_values_a[i].c_str()});
    w.changes_b.push_back({e.section.c_str(), e.key.c_str(), w.change_values_b[i].c_str()});
  }
  return w;
}

void PrepareWorkloads(const std::string& folder) {
  std::vector<Workload>& workloads = Workloads();
  // Once the list is filled, later calls do nothing, even with another folder.
  if (!workloads.empty()) return;
  if (!MakeFolders(folder)) throw std::runtime_error("cannot make " + folder);
  Scratch() = folder;
  workloads.reserve(kAllSizeCount);
  for (int size = 0; size < kAllSizeCount; ++size) {
    workloads.push_back(Generate(size));
    Workload& w = workloads.back();
    w.path = folder + "/" + w.tag + ".ini";
    // A file that already holds the right bytes is left alone; a missing one reads as empty,
    // differs from the text and gets written.
    if (ReadWholeFile(w.path) != w.text && !WriteWholeFile(w.path, w.text)) {
      throw std::runtime_error("cannot write " + w.path);
    }
  }
}

// at() throws std::out_of_range for a size that has not been prepared.
const Workload& GetWorkload(int size) { return Workloads().at(static_cast<size_t>(size)); }

const std::string& ScratchFolder() { return Scratch(); }

namespace {
std::string& Tmpfs() {
  static std::string folder;
  return folder;
}
}  // namespace

void SetTmpfsFolder(const std::string& folder) { Tmpfs() = folder; }

std::string PlaceFolder(Place place, const std::string& sub) {
  const std::string& base = place == Place::kTmpfs ? Tmpfs() : Scratch();
  if (base.empty()) return std::string();
  std::string folder = base + "/" + sub;
  return MakeFolders(folder) ? folder : std::string();
}

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return text;
  char block[1 << 16];
  size_t n;
  while ((n = fread(block, 1, sizeof block, in)) > 0) text.append(block, n);
  fclose(in);
  return text;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
  // fclose comes first so that the file is closed even after a short write; it also reports errors
  // that appear only when buffered bytes are flushed.
  return fclose(out) == 0 && ok;
}

bool MakeFolders(const std::string& folder) {
  // Makes each prefix in turn, for /a/b first /a and then /a/b. Starting at 1 skips the empty
  // prefix before a leading slash.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // EEXIST is also given for a plain file of that name, so the final check makes sure a folder is
  // there.
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExecutableFolder() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating zero, so the length has to come from n.
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

}  // namespace bench
