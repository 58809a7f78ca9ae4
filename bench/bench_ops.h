// The measured operations, written once over a document type that each implementation provides.
//
// A document type Doc offers, as inline members where it can (so that no call stands between
// the loop and the implementation):
//   void Parse(const std::string& text);           // replace the content with text's
//   void Load(const char* path);
//   const char* GetString(const char* section, const char* key, char* buffer /* 256 */);
//   long GetInt(const char* section, const char* key);
//   void Set(const char* section, const char* key, const char* value);  // existing keys
//   size_t ListSorted();                           // (section, key) of every entry, sorted
//   bool Save(const char* path);
//   size_t Count();
// Each implementation's file instantiates only the operations it supports.
#ifndef CFG_BENCH_BENCH_OPS_H_
#define CFG_BENCH_BENCH_OPS_H_

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "workload.h"

namespace bench {

using Body = void (*)(benchmark::State& state, const Workload& workload);

// One implementation under test and the operations it offers (nullptr: not offered).
struct Peer {
  const char* name;
  bool floor;  // a lower bound that does less than a real reader (no peer for the ratios)
  Body parse = nullptr;
  Body parse_fresh = nullptr;  // each time into a new document, which is then destroyed
  Body load = nullptr;
  Body get_string = nullptr;
  Body get_int = nullptr;
  Body set = nullptr;
  Body list_sorted = nullptr;
  Body save = nullptr;
  Body save_durable = nullptr;  // the save, then flushed to disk and renamed over the target
  // Loaded from a file of its own, one value changed, saved back to that file.
  Body save_own = nullptr;
  // The floor of a crash-safe save: the file's bytes through the calls such a save must make
  // (create a temporary file, write, flush, close, rename, flush the folder) and no others.
  Body save_floor = nullptr;
  // save, save_own and save_floor in a tmpfs folder.
  Body save_tmpfs = nullptr;
  Body save_own_tmpfs = nullptr;
  Body save_floor_tmpfs = nullptr;
  // save_own with 20,000 other files beside the document's, on the disk and on the tmpfs.
  Body save_own_crowded = nullptr;
  Body save_own_crowded_tmpfs = nullptr;
  Body threads_get_string = nullptr;
  // The same beside a writer changing values kWriterRate times a second.
  Body threads_beside_writer = nullptr;
  // Lookups with a document of each thread's own: nothing shared, no lock.
  Body threads_unshared = nullptr;
  // Loads path into a document that is kept until the process ends; the number of entries.
  size_t (*memory_load)(const char* path) = nullptr;
};

// A (section, key) list as the peers give it, sorted bytewise by section, then key.
using NameList = std::vector<std::pair<std::string_view, std::string_view>>;
inline void SortNames(NameList* names) {
  std::sort(names->begin(), names->end());  // string_view compares bytes as unsigned
}

// Writes through write(temp), then makes the file reach the disk and puts it in place of path in
// one step, as a crash-safe save does.
template <typename Write>
bool DurableReplace(const std::string& path, Write&& write) {
  std::string temp = path + ".tmp";
  if (!write(temp.c_str())) return false;
  int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) return false;
  std::string folder = path.substr(0, path.rfind('/'));
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// One document per implementation and size, parsed on first use and shared by the benchmarks
// (and threads) that read or change it.
template <typename Doc>
Doc& CachedDoc(const Workload& w) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<Doc>> docs;
  std::lock_guard<std::mutex> hold(lock);
  std::unique_ptr<Doc>& doc = docs[w.tag];
  if (!doc) {
    doc = std::make_unique<Doc>();
    doc->Parse(w.text);
  }
  return *doc;
}

// Where peer saves w; empty when the place has no folder.
inline std::string OutputPath(const char* peer, const Workload& w, Place place = Place::kScratch) {
  std::string folder = PlaceFolder(place, "out");
  if (folder.empty()) return folder;
  return folder + "/" + peer + "_" + w.tag + ".ini";
}

inline bool CheckCount(benchmark::State& state, size_t count, const Workload& w) {
  if (count == w.entries.size()) return true;
  state.SkipWithError(
      ("read " + std::to_string(count) + " entries, expected " + std::to_string(w.entries.size()))
          .c_str());
  return false;
}

// Each iteration went through the whole of w's text and entries.
inline void CountWholeDocuments(benchmark::State& state, const Workload& w) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.entries.size()));
}

template <typename Doc>
void RunParse(benchmark::State& state, const Workload& w) {
  Doc doc;
  doc.Parse(w.text);
  if (!CheckCount(state, doc.Count(), w)) return;
  for (auto _ : state) {
    doc.Parse(w.text);
    benchmark::ClobberMemory();
  }
  CountWholeDocuments(state, w);
}

// A first parse: a new document each time, made, parsed and destroyed.
template <typename Doc>
void RunParseFresh(benchmark::State& state, const Workload& w) {
  {
    Doc doc;
    doc.Parse(w.text);
    if (!CheckCount(state, doc.Count(), w)) return;
  }
  for (auto _ : state) {
    Doc doc;
    doc.Parse(w.text);
    benchmark::ClobberMemory();
  }
  CountWholeDocuments(state, w);
}

template <typename Doc>
void RunLoad(benchmark::State& state, const Workload& w) {
  Doc doc;
  doc.Load(w.path.c_str());
  if (!CheckCount(state, doc.Count(), w)) return;
  for (auto _ : state) {
    doc.Load(w.path.c_str());
    benchmark::ClobberMemory();
  }
  CountWholeDocuments(state, w);
}

// Every query must find its key before anything is timed.
template <typename Doc>
bool CheckQueries(benchmark::State& state, Doc& doc, const std::vector<Query>& queries) {
  char buffer[256];
  for (size_t i = 0; i < 4096 && i < queries.size(); ++i) {
    if (doc.GetString(queries[i].section, queries[i].key, buffer) == nullptr) {
      state.SkipWithError(
          (std::string("missing ") + queries[i].section + "/" + queries[i].key).c_str());
      return false;
    }
  }
  return true;
}

// Lookups of existing keys in doc, each thread starting at another place of the query list.
template <typename Doc>
void Lookups(benchmark::State& state, Doc& doc, const Workload& w) {
  if (!CheckQueries(state, doc, w.any_keys)) return;
  const Query* queries = w.any_keys.data();
  const size_t mask = w.any_keys.size() - 1;
  // Threads start at different places of the query list.
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  char buffer[256];
  for (auto _ : state) {
    const Query& q = queries[i++ & mask];
    const char* value = doc.GetString(q.section, q.key, buffer);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

template <typename Doc>
void RunGetString(benchmark::State& state, const Workload& w) {
  Lookups(state, CachedDoc<Doc>(w), w);
}

template <typename Doc>
void RunGetInt(benchmark::State& state, const Workload& w) {
  Doc& doc = CachedDoc<Doc>(w);
  if (!CheckQueries(state, doc, w.int_keys)) return;
  const Query* queries = w.int_keys.data();
  const size_t mask = w.int_keys.size() - 1;
  size_t i = 0;
  for (auto _ : state) {
    const Query& q = queries[i++ & mask];
    long value = doc.GetInt(q.section, q.key);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The next change of w's sequence. The sequence goes on across benchmarks and their repeated
// runs, and its two rounds alternate, so a change meets the value of the change before it and
// always alters the document.
inline const Change& NextChange(const Workload& w) {
  size_t i = w.next_change++;
  const std::vector<Change>& round = ((i >> 16) & 1) != 0 ? w.changes_b : w.changes_a;
  return round[i & (round.size() - 1)];
}

// Changes existing keys.
template <typename Doc>
void RunSet(benchmark::State& state, const Workload& w) {
  Doc& doc = CachedDoc<Doc>(w);
  for (auto _ : state) {
    const Change& c = NextChange(w);
    doc.Set(c.section, c.key, c.value);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (!CheckCount(state, doc.Count(), w)) return;
}

template <typename Doc>
void RunListSorted(benchmark::State& state, const Workload& w) {
  Doc& doc = CachedDoc<Doc>(w);
  if (!CheckCount(state, doc.ListSorted(), w)) return;
  for (auto _ : state) {
    size_t count = doc.ListSorted();
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.entries.size()));
}

// One value changed, then the whole document written: a save of a modified document.
template <typename Doc, bool kDurable>
void RunSaveWith(benchmark::State& state, const Workload& w, const char* peer,
                 Place place = Place::kScratch) {
  Doc& doc = CachedDoc<Doc>(w);
  std::string path = OutputPath(peer, w, place);
  if (path.empty()) {
    state.SkipWithError("no folder to save in (a tmpfs folder is given with --tmpfs=FOLDER)");
    return;
  }
  auto save = [&] {
    if (!kDurable) return doc.Save(path.c_str());
    return DurableReplace(path, [&](const char* temp) { return doc.Save(temp); });
  };
  // A value never held before, so that no implementation may skip the write as unchanged.
  const Change& target = w.changes_a[0];
  auto change = [&] {
    char value[32];
    snprintf(value, sizeof value, "saved-%zu", w.next_change++);
    doc.Set(target.section, target.key, value);
  };
  change();
  if (!save() || ReadWholeFile(path).empty()) {
    state.SkipWithError(("cannot save " + path).c_str());
    return;
  }
  for (auto _ : state) {
    change();
    if (!save()) {
      state.SkipWithError(("cannot save " + path).c_str());
      break;
    }
  }
  CountWholeDocuments(state, w);
}

// A value as a user keeps it: copied into buffer, unless it is there already or absent.
inline const char* CopiedOut(const char* value, char* buffer) {
  if (value == nullptr || value == buffer) return value;
  size_t length = strnlen(value, 255);
  memcpy(buffer, value, length);
  buffer[length] = '\0';
  return buffer;
}

// A peer's document as a user shares it between threads: behind a std::shared_mutex, lookups
// shared and copying the value out (the peer's pointer is good only under the lock), sets alone.
template <typename Doc>
class Locked {
 public:
  void Parse(const std::string& text) {
    std::unique_lock<std::shared_mutex> hold(lock_);
    doc_.Parse(text);
  }
  const char* GetString(const char* section, const char* key, char* buffer) {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return CopiedOut(doc_.GetString(section, key, buffer), buffer);
  }
  void Set(const char* section, const char* key, const char* value) {
    std::unique_lock<std::shared_mutex> hold(lock_);
    doc_.Set(section, key, value);
  }
  size_t Count() {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return doc_.Count();
  }

 private:
  std::shared_mutex lock_;
  Doc doc_;
};

// A peer's document of one thread's own: lookups copy the value out as Locked does, without a
// lock.
template <typename Doc>
class Unshared {
 public:
  void Parse(const std::string& text) { doc_.Parse(text); }
  const char* GetString(const char* section, const char* key, char* buffer) {
    return CopiedOut(doc_.GetString(section, key, buffer), buffer);
  }
  size_t Count() { return doc_.Count(); }

 private:
  Doc doc_;
};

// Lookups as the shared rows make them, but each thread in a document of its own: how this
// machine scales the work itself when nothing is shared.
template <typename Doc>
void RunGetStringUnshared(benchmark::State& state, const Workload& w) {
  static std::mutex lock;
  static std::map<std::pair<std::string, int>, std::unique_ptr<Unshared<Doc>>> docs;
  Unshared<Doc>* doc;
  {
    std::lock_guard<std::mutex> hold(lock);
    auto& own = docs[{w.tag, state.thread_index()}];
    if (!own) {
      own = std::make_unique<Unshared<Doc>>();
      own->Parse(w.text);
    }
    doc = own.get();
  }
  Lookups(state, *doc, w);
}

constexpr int kWriterRate = 10000;  // changes a second beside the readers

// Changes values of doc kWriterRate times a second, paced by the clock, until stop is set; the
// number of changes made.
template <typename Doc>
size_t PacedWriter(Doc& doc, const Workload& w, const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(1000000000 / kWriterRate);
  Clock::time_point next = Clock::now();
  size_t changes = 0;
  for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
    const std::vector<Change>& round = ((i >> 16) & 1) != 0 ? w.changes_b : w.changes_a;
    const Change& c = round[i & (round.size() - 1)];
    doc.Set(c.section, c.key, c.value);
    ++changes;
    next += period;
    std::this_thread::sleep_until(next);
  }
  return changes;
}

// Lookups as RunGetString, with a writer thread beside the readers for the whole run. Thread 0
// starts it before the timed loop and stops it after; the writes made a second are reported.
template <typename Doc>
void RunGetStringBesideWriter(benchmark::State& state, const Workload& w) {
  Doc& doc = CachedDoc<Doc>(w);
  static std::atomic<bool> stop{false};
  static std::thread writer;
  static size_t changes = 0;
  static std::chrono::steady_clock::time_point started;
  if (state.thread_index() == 0) {
    stop = false;
    started = std::chrono::steady_clock::now();
    writer = std::thread([&doc, &w] { changes = PacedWriter(doc, w, stop); });
  }
  RunGetString<Doc>(state, w);
  if (state.thread_index() == 0) {
    stop = true;
    writer.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["writes_per_second"] = static_cast<double>(changes) / seconds;
  }
}

// Keeps a document for the memory measurement.
template <typename Doc>
size_t MemoryLoad(const char* path) {
  Doc* doc = new Doc;  // kept: the peak and the resident size are read after this returns
  doc->Load(path);
  return doc->Count();
}

// A peer offering the reading and changing operations through Doc; saves are each peer's own.
template <typename Doc>
Peer DocumentPeer(const char* name) {
  Peer p{name, false};
  p.parse = RunParse<Doc>;
  p.parse_fresh = RunParseFresh<Doc>;
  p.load = RunLoad<Doc>;
  p.get_string = RunGetString<Doc>;
  p.get_int = RunGetInt<Doc>;
  p.set = RunSet<Doc>;
  p.list_sorted = RunListSorted<Doc>;
  p.memory_load = MemoryLoad<Doc>;
  p.threads_get_string = RunGetString<Locked<Doc>>;
  p.threads_beside_writer = RunGetStringBesideWriter<Locked<Doc>>;
  p.threads_unshared = RunGetStringUnshared<Doc>;
  return p;
}

}  // namespace bench

#endif  // CFG_BENCH_BENCH_OPS_H_
