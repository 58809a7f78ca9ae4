// The benchmark's generated configuration files: fixed seeds, so every run sees the same bytes.
#ifndef CFG_BENCH_WORKLOAD_H_
#define CFG_BENCH_WORKLOAD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class ValueKind { kInteger, kDecimal, kWord, kLongText };

struct Entry {
  std::string section;
  std::string key;
  std::string value;
  ValueKind kind;
};

// A section and key to look up, pointing into a workload's entries.
struct Query {
  const char* section;
  const char* key;
};

// A key to change and the value to give it.
struct Change {
  const char* section;
  const char* key;
  const char* value;
};

struct Workload {
  std::string tag;  // "100", "10k", "100k"
  int sections;
  int keys_per_section;
  std::string text;  // the file's bytes
  std::string path;  // where the file was written
  std::vector<Entry> entries;
  // Random existing keys; sizes are powers of two.
  std::vector<Query> any_keys;
  std::vector<Query> int_keys;  // keys holding integers
  // Two rounds of changes of random existing keys; every change differs from what the key held
  // before, since round A and round B alternate.
  std::vector<std::string> change_values_a;
  std::vector<std::string> change_values_b;
  std::vector<Change> changes_a;
  std::vector<Change> changes_b;
  size_t lines = 0;
  // Where the sequence of changes goes on; advanced by the benchmarks that change documents.
  mutable size_t next_change = 0;
};

constexpr size_t kQueryCount = size_t{1} << 16;

// The three sizes of every operation: 10 x 10, 100 x 100 and 1000 x 100 keys; then 10 x 100
// (1k keys), used by the thread rows only.
constexpr int kSizeCount = 3;
constexpr int kSize1k = 3;
constexpr int kAllSizeCount = 4;
const char* SizeTag(int size);

// Generates the workload of size (0 to kAllSizeCount - 1) in memory; no file is written.
Workload Generate(int size);
// The same for sections x keys_per_section keys of any shape, tagged tag, from seed.
Workload GenerateShape(const char* tag, int sections, int keys_per_section, uint64_t seed);

// The workloads, generated and written below folder on the first call.
void PrepareWorkloads(const std::string& folder);
const Workload& GetWorkload(int size);
const std::string& ScratchFolder();

// Where the save rows write: the scratch folder (on the disk it lies on), or a folder on a
// tmpfs, where flushes cost nothing and the calls themselves show.
enum class Place { kScratch, kTmpfs };
void SetTmpfsFolder(const std::string& folder);
// sub below the place's folder, made when missing; empty when the place has no folder.
std::string PlaceFolder(Place place, const std::string& sub);

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& text);
// Makes folder and its parents; false when it cannot.
bool MakeFolders(const std::string& folder);
// The folder of the running executable.
std::string ExecutableFolder();

}  // namespace bench

#endif  // CFG_BENCH_WORKLOAD_H_
