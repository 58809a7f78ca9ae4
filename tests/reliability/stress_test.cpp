// Many threads at once on both standing documents, a shared handle document, managed files and
// the remote procedures. Each thread owns its keys and its managed file and knows their state at
// every moment, so its own reads are checked exactly; what it reads of other threads' keys and
// files must at least be whole. At the end every final value is read back from disk.
//
// Sizes: CFG_STRESS_THREADS (default 8), CFG_STRESS_OPS operations per thread (default 3000).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "manage/cfg_mange.h"
#include "reliability/reliability_support.h"
#include "support/remote_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Must stay a multiple of three: RemoteWork reaches the string keys as 3 * Pick(kWorkKeys / 3),
// which for 12 gives keys 0, 3, 6 and 9.
constexpr int kWorkKeys = 12;   // per thread in the work configuration
constexpr int kSysKeys = 4;     // per thread in the system configuration
constexpr int kHandleKeys = 4;  // per thread in the shared handle document
// A worker leaves its loop once it has recorded this many failures, so one broken rule does not
// flood the report with thousands of follow-up messages.
constexpr size_t kMaxFailures = 5;

// Kinds of the work keys: key j holds a string, an integer or a double, by j % 3.
enum Kind { kString = 0, kInt = 1, kDouble = 2 };
// The kind depends on the key number alone, so a thread can tell what another thread's key must
// look like without asking its owner.
Kind KindOf(int key) { return static_cast<Kind>(key % 3); }

// The prefix separates the documents and the number names the owner: 'w' is used for the work
// configuration, 's' for the system one and 'h' for the handle document, so Section('w', 3) is
// "w3".
std::string Section(char prefix, int thread) { return prefix + std::to_string(thread); }
std::string Key(int key) { return "k" + std::to_string(key); }
// Even threads spell the sub-folder with a backslash, odd ones with a slash.
std::string FileName(int thread) {
  // Both spellings have to lead to the file that FilePath names and to the entry that ListedName
  // gives, so thread 2 writes to "t2\out.log" and expects to be listed as "t2/out.log".
  return "t" + std::to_string(thread) + (thread % 2 == 0 ? "\\" : "/") + "out.log";
}
// The spelling the list shows: separators as "/".
std::string ListedName(int thread) { return "t" + std::to_string(thread) + "/out.log"; }
std::string FilePath(const std::string& log, int thread) {
  return log + "/t" + std::to_string(thread) + "/out.log";
}

// Values carry their owner, so a value of one thread found under another's key is caught.
std::string StringValue(int thread, int op, size_t length) {
  // The length is a minimum, since a head longer than it is left whole: thread 3, op 17 and length
  // 10 give "v3.17.xxxx", while length 1 still gives "v3.17.". Callers ask for at most 255
  // characters, which fit a 256-byte buffer with the terminator.
  std::string value = "v" + std::to_string(thread) + "." + std::to_string(op) + ".";
  if (value.size() < length) value.append(length - value.size(), 'x');
  return value;
}
// The owner is the remainder by 64, which WellFormed recovers: op 5 of thread 3 gives 323, and 323
// % 64 is 3. This holds only for thread numbers below 64, and op must stay under about 33 million
// for the product to fit an int.
int IntValue(int thread, int op) { return op * 64 + thread; }
// A half is exact in binary, so the value survives the trip through eight decimals and back
// unchanged: op 5 of thread 3 gives 323.5, stored as "323.50000000".
double DoubleValue(int thread, int op) { return op * 64.0 + thread + 0.5; }
std::string DoubleText(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.8f", value);
  return text;
}

// Whether value is one that owner may have stored under a key of the given kind.
bool WellFormed(int owner, Kind kind, const std::string& value) {
  // The check works from the text alone, because the owner may be changing the key at this moment
  // and no exact value can be expected. A value mixed from two writes, or one from another owner
  // or of another kind, has to fail here.
  char* end = nullptr;
  switch (kind) {
    case kString: {
      std::string prefix = "v" + std::to_string(owner) + ".";
      // The dot at the end of the prefix matters: without it a value of thread 12 would pass as
      // one of thread 1.
      if (value.size() > 255 || value.compare(0, prefix.size(), prefix) != 0) return false;
      size_t dot = value.find('.', prefix.size());
      // The second dot closes the operation number, and finding it right after the prefix means
      // that number is empty.
      if (dot == std::string::npos || dot == prefix.size()) return false;
      for (size_t i = prefix.size(); i < dot; ++i) {
        if (value[i] < '0' || value[i] > '9') return false;
      }
      // Stored directly or through the remote procedure.
      std::string rest = value.substr(dot + 1);
      // An empty rest passes too, because a short requested length leaves no room for padding.
      return rest.find_first_not_of('x') == std::string::npos || rest == "remote";
    }
    case kInt: {
      long number = strtol(value.c_str(), &end, 10);
      // The whole text must be used up by the number, so trailing remains of a longer earlier
      // value are caught.
      return *end == '\0' && !value.empty() && number >= 0 && number % 64 == owner;
    }
    case kDouble: {
      double number = strtod(value.c_str(), &end);
      // Formatting the number again and comparing the text rejects other spellings of the same
      // value, such as "323.5" for "323.50000000".
      if (*end != '\0' || value.empty() || value != DoubleText(number)) return false;
      // Taking off the half must leave a whole number, which then carries the owner as in the
      // integer case: 323.5 becomes 323 and belongs to thread 3.
      double whole = number - 0.5;
      return whole >= 0 && std::floor(whole) == whole && static_cast<long>(whole) % 64 == owner;
    }
  }
  return false;
}

// The line a writer appends as its seq-th line.
std::string FileLine(int thread, int seq) {
  return "t" + std::to_string(thread) + " " + std::to_string(seq) + " " +
         std::string(static_cast<size_t>(seq % 40), 'a') + "\n";
}

// Whether content is the first lines of owner's file, whole and in order.
bool WholeLinesInOrder(int owner, const std::string& content) {
  // The expected lines are generated again and matched one after the other. Empty content passes,
  // as the owner may not have written yet. A last line cut short fails, because compare then sees
  // fewer characters than the full line has.
  size_t at = 0;
  for (int seq = 0; at < content.size(); ++seq) {
    std::string line = FileLine(owner, seq);
    if (content.compare(at, line.size(), line) != 0) return false;
    at += line.size();
  }
  return true;
}

// The order must be strict, so a pair listed twice fails as well. It is byte order, not numeric
// order: "k10" comes before "k2".
bool SortedRecords(const CfgListRecord* records, int count) {
  for (int i = 1; i < count; ++i) {
    int order = strcmp(records[i - 1].section, records[i].section);
    if (order == 0) order = strcmp(records[i - 1].key, records[i].key);
    if (order >= 0) return false;
  }
  return true;
}

// The remote procedures the workers call, looked up among the registrations.
struct Procedures {
  RemoteProcedure modify_cfg;
  RemoteProcedure get_cfgs;
  RemoteProcedure modify_sys_cfg;
  RemoteProcedure get_sys_cfgs;
  RemoteProcedure get_log_paths;
  RemoteProcedure get_cfg_list;
  RemoteProcedure files_writes;
  RemoteProcedure files_read;
  RemoteProcedure files_close;
  RemoteProcedure files_get_list;
};

// An item of another type or size yields INT_MIN, which the count checks reject as negative. The
// bytes are copied out because the string's data need not be aligned for an int.
int IntItem(const RemoteItem& item) {
  int value = INT_MIN;
  if (item.first == 'P' && item.second.size() == sizeof value) {
    memcpy(&value, item.second.data(), sizeof value);
  }
  return value;
}

// Lets all workers start at once.
class StartLine {
 public:
  // The predicate guards against spurious wakeups and lets a thread that arrives after Open pass
  // at once, so Open need not wait until every worker is ready.
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    opened_.wait(hold, [&] { return open_; });
  }
  void Open() {
    // The flag changes under the mutex, so a worker between testing it and going to sleep cannot
    // miss the notification.
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Filled in before the first worker thread starts and only read from then on, so it needs no lock.
// The workers keep a reference to it, so it must outlive them.
struct Shared {
  int threads;
  int ops;
  std::string log;
  IConfig* handle;
  const ScriptedRemote* remote;
  Procedures procedures;
  std::vector<std::string> file_names;  // every managed-file name in use, as listed
};

// One thread of the test, together with a model of what it has stored. Each write to the library
// is mirrored in the model, and each read of the thread's own data is compared with it. The model
// belongs to this thread alone, so it needs no lock; the test reads it only after the join.
class Worker {
 public:
  // The seed depends on the id alone, so each worker draws the same sequence of numbers in every
  // run, while the interleaving of the threads still differs. Worker 2 starts from 2 * 7919 + 17 =
  // 15855.
  Worker(const Shared& shared, int id)
      : s_(shared), id_(id), random_(static_cast<unsigned>(id) * 7919u + 17u) {
    // The model starts with nothing stored, so the test relies on documents that hold no worker
    // keys yet.
    work_.assign(kWorkKeys, "");
    sys_.assign(kSysKeys, "");
    handle_.assign(kHandleKeys, 0);
  }

  void Run(StartLine* start) {
    start->Wait();
    for (int op = 0; op < s_.ops && failures_.size() < kMaxFailures; ++op) Step(op);
  }

  // What the worker knows at the end.
  const std::vector<std::string>& work() const { return work_; }
  const std::vector<std::string>& sys() const { return sys_; }
  const std::vector<int>& handle() const { return handle_; }
  const std::string& file() const { return file_; }
  const std::vector<std::string>& failures() const { return failures_; }
  long done() const { return done_; }

 private:
  // Failures are collected as text and reported by the test after the join. The operation goes on
  // after a failed check, so a caller that cannot continue has to return by itself.
  void Check(bool condition, const std::string& what) {
    if (!condition && failures_.size() < kMaxFailures) {
      failures_.push_back("thread " + std::to_string(id_) + ": " + what);
    }
  }

  // The bounds of the distribution are inclusive, hence below - 1; below must be at least 1.
  int Pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
  // This may be the worker's own id, which is fine: the looser checks for other threads hold for
  // its own data too.
  int Other() { return Pick(s_.threads); }

  // The limits are cumulative, so the distance between two neighbours is the share in percent:
  // Append takes rolls 44 to 57, which is 14 of 100. The last operation gets the remaining 5, from
  // 95 to 99. A new operation has to take its share from the others.
  void Step(int op) {
    ++done_;
    int roll = Pick(100);
    if (roll < 14) return SetWork(op);
    if (roll < 17) return EraseWork();
    if (roll < 27) return ReadOwnWork();
    if (roll < 33) return ReadOtherWork();
    if (roll < 38) return SysValue(op);
    if (roll < 42) return ListWork();
    if (roll < 44) return SaveAll();
    if (roll < 58) return Append();
    if (roll < 64) return ReadOwnFile();
    if (roll < 68) return ReadOtherFile();
    if (roll < 71) return ListFiles();
    if (roll < 73) return CloseFiles();
    if (roll < 80) return HandleValue(op);
    if (roll < 86) return RemoteWork(op);
    if (roll < 89) return RemoteListWork();
    if (roll < 92) return RemoteSys(op);
    if (roll < 95) return LogFolder();
    return ReadOtherWorkRemotely();
  }

  void SetWork(int op) {
    int key = Pick(kWorkKeys);
    std::string section = Section('w', id_);
    std::string expected;
    // Starts as an error, so a key that reached none of the cases would fail the check below.
    int code = CFG_ERR_PARAM;
    switch (KindOf(key)) {
      case kString:
        // Lengths run from 1 to 255, so the longest value that a 256-byte read buffer can take is
        // tried as well.
        expected = StringValue(id_, op, static_cast<size_t>(1 + Pick(255)));
        code = modify_cfg(section.c_str(), Key(key).c_str(), expected.c_str());
        break;
      case kInt:
        expected = std::to_string(IntValue(id_, op));
        code = modify_cfg_int(section.c_str(), Key(key).c_str(), IntValue(id_, op));
        break;
      case kDouble:
        expected = DoubleText(DoubleValue(id_, op));
        code = modify_cfg_double(section.c_str(), Key(key).c_str(), DoubleValue(id_, op));
        break;
    }
    Check(code == CFG_OK,
          "modify of " + section + "/" + Key(key) + " gave " + std::to_string(code));
    // The model holds text for all three kinds, because get_cfgs and get_cfg return a number as
    // its stored text.
    work_[static_cast<size_t>(key)] = expected;
  }

  void EraseWork() {
    int key = Pick(kWorkKeys);
    std::string section = Section('w', id_);
    // The key is picked without a look at the model, so it may already be absent; removing it
    // again must succeed as well.
    int code = modify_cfg(section.c_str(), Key(key).c_str(), "");
    Check(code == CFG_OK, "erase gave " + std::to_string(code));
    work_[static_cast<size_t>(key)].clear();
  }

  void ReadOwnWork() {
    int key = Pick(kWorkKeys);
    std::string section = Section('w', id_);
    const std::string& expected = work_[static_cast<size_t>(key)];
    // The same key is read through each way that fits its kind, as copied text, as a pointer and
    // as a number, and all of them must agree with the model.
    char value[256];
    int code = get_cfgs(section.c_str(), Key(key).c_str(), value);
    if (expected.empty()) {
      Check(code == CFG_ERR_NOT_FOUND, "erased key read with " + std::to_string(code));
      Check(get_cfg(section.c_str(), Key(key).c_str()) == nullptr, "erased key has a pointer");
      return;
    }
    Check(code == CFG_OK && expected == value, "own key " + Key(key) + " read wrong");
    // Only this thread changes the key, so its stored text stays put while it is read.
    const char* stored = get_cfg(section.c_str(), Key(key).c_str());
    Check(stored != nullptr && expected == stored, "own key pointer wrong");
    if (KindOf(key) == kInt) {
      Check(get_cfg_int(section.c_str(), Key(key).c_str()) == atoi(expected.c_str()),
            "own int wrong");
    } else if (KindOf(key) == kDouble) {
      Check(get_cfg_double(section.c_str(), Key(key).c_str()) == strtod(expected.c_str(), nullptr),
            "own double wrong");
    }
  }

  void ReadOtherWork() {
    int owner = Other();
    int key = Pick(kWorkKeys);
    char value[256];
    int code = get_cfgs(Section('w', owner).c_str(), Key(key).c_str(), value);
    // Not found is a correct answer, since the owner may not have set the key yet or may just have
    // erased it.
    Check(code == CFG_ERR_NOT_FOUND || (code == CFG_OK && WellFormed(owner, KindOf(key), value)),
          "value of thread " + std::to_string(owner) +
              " not whole: " + (code == CFG_OK ? std::string(value) : std::to_string(code)));
  }

  void ReadOtherWorkRemotely() {
    int owner = Other();
    int key = Pick(kWorkKeys);
    RemoteReply reply = s_.remote->Call(s_.procedures.get_cfgs, {Section('w', owner), Key(key)});
    if (reply.items.empty()) return Check(false, "get_cfgs gave nothing");
    int code = IntItem(reply.items[0]);
    // The reply starts with the code, and the value follows only on success, so a missing key must
    // come with exactly one item.
    bool whole = code == CFG_ERR_NOT_FOUND && reply.items.size() == 1;
    if (code == CFG_OK && reply.items.size() == 2) {
      whole = WellFormed(owner, KindOf(key), reply.items[1].second);
    }
    Check(reply.result == 0 && whole, "remote value of another thread not whole");
  }

  void SysValue(int op) {
    int key = Pick(kSysKeys);
    std::string section = Section('s', id_);
    // Half of the calls write and half read. These keys are set but not erased during the run, so
    // once the model has a value the document must keep one.
    if (Pick(2) == 0) {
      int code = modify_sys_cfg_int(section.c_str(), Key(key).c_str(), IntValue(id_, op));
      Check(code == CFG_OK, "modify_sys_cfg_int gave " + std::to_string(code));
      sys_[static_cast<size_t>(key)] = std::to_string(IntValue(id_, op));
      return;
    }
    const std::string& expected = sys_[static_cast<size_t>(key)];
    char value[256];
    int code = get_sys_cfgs(section.c_str(), Key(key).c_str(), value);
    if (expected.empty()) {
      Check(code == CFG_ERR_NOT_FOUND, "unset sys key read with " + std::to_string(code));
    } else {
      Check(code == CFG_OK && expected == value, "own sys key read wrong");
      Check(get_sys_cfg_int(section.c_str(), Key(key).c_str()) == atoi(expected.c_str()),
            "own sys int wrong");
    }
  }

  // The whole list: sorted, of workers' keys only, and this thread's section exactly as it knows
  // it (nobody else changes it).
  void ListWork() {
    // The spare records make a surplus visible: with 8 threads at most 96 records are right, and
    // 104 fit, so extra ones raise the count instead of being cut off unnoticed.
    const int capacity = s_.threads * kWorkKeys + 8;
    std::vector<CfgListRecord> records(static_cast<size_t>(capacity));
    int count = get_cfg_list(records.data(), capacity);
    Check(count >= 0 && count <= s_.threads * kWorkKeys, "list count " + std::to_string(count));
    // A count outside the buffer has been reported above; going on would index past the vector.
    if (count < 0 || count > capacity) return;
    Check(SortedRecords(records.data(), count), "list not sorted");
    std::set<std::string> listed;
    std::string own = Section('w', id_);
    for (int i = 0; i < count; ++i) {
      const CfgListRecord& record = records[static_cast<size_t>(i)];
      // A record from the system or the handle document starts with 's' or 'h' and would show up
      // here.
      Check(record.section[0] == 'w' && record.key[0] == 'k', "foreign record in the list");
      if (own == record.section) listed.insert(record.key);
    }
    // Comparing sets finds both a missing and a surplus key of this thread. The order was checked
    // on the records themselves.
    std::set<std::string> present;
    for (int key = 0; key < kWorkKeys; ++key) {
      if (!work_[static_cast<size_t>(key)].empty()) present.insert(Key(key));
    }
    Check(listed == present, "own section listed wrong");
    // Other threads set and erase keys between the two calls, so this count need not equal the
    // first one and is only held to its bounds.
    int measured = get_cfg_list(nullptr, 0);
    Check(measured >= 0 && measured <= s_.threads * kWorkKeys, "measured list count wrong");
  }

  // Saving leaves the model as it is. The point is that it runs while other threads change the
  // same documents, whose values must survive it.
  void SaveAll() {
    Check(save_cfg_file() == CFG_OK, "save_cfg_file failed");
    if (Pick(4) == 0) Check(IConfig_Save(s_.handle, nullptr) == CFG_OK, "IConfig_Save failed");
  }

  // Appends the next line, by one of the ways that all end up at the end of the file.
  void Append() {
    std::string name = FileName(id_);
    // Each way below has to add exactly these bytes, because the model grows by this one line
    // whichever is picked.
    std::string line = FileLine(id_, seq_);
    int code = CFG_ERR_PARAM;
    switch (Pick(5)) {
      case 0:
        // The format repeats what FileLine builds; if one changes, the other must follow, or the
        // file stops matching the model.
        code = files_write(name.c_str(), "t%d %d %s\n", id_, seq_,
                           std::string(static_cast<size_t>(seq_ % 40), 'a').c_str());
        break;
      case 1:
        code = files_writes(name.c_str(), line.c_str(), -1);
        break;
      case 2:
        code = files_writes(name.c_str(), line.c_str(), INT_MAX);
        break;
      case 3:
        // The model's size is the exact end of the file, because this thread is its only writer.
        // For another thread's file such an offset could already be out of date.
        code = files_writes(name.c_str(), line.c_str(), static_cast<int>(file_.size()));
        break;
      default: {
        RemoteReply reply = s_.remote->Call(s_.procedures.files_writes, {name, line, IntBytes(-1)});
        code = reply.items.size() == 1 ? IntItem(reply.items[0]) : INT_MIN;
        break;
      }
    }
    Check(code == CFG_OK, "append gave " + std::to_string(code));
    // The text and the line number advance together; the next line is built from seq_, and
    // WholeLinesInOrder counts on numbers without gaps.
    file_ += line;
    ++seq_;
  }

  void ReadOwnFile() {
    std::string name = FileName(id_);
    // A null buffer asks for the size only. A file that has had no line yet must measure 0 rather
    // than give an error, since the model is then empty too.
    int size = files_read(name.c_str(), nullptr, 0);
    Check(size == static_cast<int>(file_.size()), "own file measured " + std::to_string(size) +
                                                      ", written " + std::to_string(file_.size()));
    // The extra character keeps the buffer from being empty when the file is, and the comparison
    // leaves it out.
    std::string content(file_.size() + 1, '\0');
    int got = files_read(name.c_str(), content.data(), 0);
    Check(got == static_cast<int>(file_.size()) && content.compare(0, file_.size(), file_) == 0,
          "own file content wrong");
    if (Pick(8) == 0) {
      // Another thread may have closed every file since the read.
      int saved = files_save(name.c_str(), nullptr);
      Check(saved == CFG_OK || saved == CFG_ERR_NOT_FOUND,
            "files_save gave " + std::to_string(saved));
    }
  }

  void ReadOtherFile() {
    int owner = Other();
    std::string name = FileName(owner);
    if (Pick(2) == 0) {
      RemoteReply reply = s_.remote->Call(s_.procedures.files_read, {name, IntBytes(0)});
      if (reply.items.empty()) return Check(false, "files_read gave nothing");
      // A reply holds the length and, only when there is content, the bytes. An empty file
      // therefore has one item and a count of 0.
      int count = IntItem(reply.items[0]);
      std::string content = reply.items.size() == 2 ? reply.items[1].second : "";
      Check(count >= 0 && static_cast<size_t>(count) == content.size() &&
                reply.items.size() == (count > 0 ? 2u : 1u) && WholeLinesInOrder(owner, content),
            "remote read of thread " + std::to_string(owner) + "'s file not whole");
      return;
    }
    // The file may grow between the measure and the read, which fills no more than was
    // measured: a buffer of exactly that size, which AddressSanitizer watches.
    int measured = files_read(name.c_str(), nullptr, 0);
    // A negative result has to stop here: converted to size_t it would ask for an enormous array.
    if (measured < 0)
      return Check(false, "measure of another file gave " + std::to_string(measured));
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(measured)]);
    int got = files_read(name.c_str(), buffer.get(), 0);
    // The files only grow during the run, and closing one keeps its content, so the read must
    // deliver everything that was measured, not less.
    Check(got == measured, "read of another file gave " + std::to_string(got) + " of " +
                               std::to_string(measured) + " measured");
    if (got < 0) return;
    std::string content(buffer.get(), static_cast<size_t>(got));
    Check(WholeLinesInOrder(owner, content),
          "thread " + std::to_string(owner) + "'s file not whole lines in order");
  }

  void ListFiles() {
    std::string block;
    if (Pick(2) == 0) {
      // Names may be registered or closed between the measure and the filling, which writes
      // no more than was measured: a buffer of exactly that size, which AddressSanitizer watches,
      // cleared so that an empty name closes the list.
      int measured = files_get_list(nullptr);
      if (measured < 0) return Check(false, "files_get_list measured " + std::to_string(measured));
      std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(measured)]());
      int length = files_get_list(buffer.get());
      // Fewer bytes than measured are fine, as files may have been closed in between.
      Check(length >= 0 && length <= measured, "files_get_list gave " + std::to_string(length) +
                                                   " of " + std::to_string(measured) + " measured");
      // Zero means that no file is open at the moment, which is a valid state with nothing further
      // to check.
      if (length <= 0 || length > measured) return;
      block.assign(buffer.get(), static_cast<size_t>(length));
    } else {
      RemoteReply reply = s_.remote->Call(s_.procedures.files_get_list);
      if (reply.items.empty()) return Check(false, "remote files_get_list gave nothing");
      int length = IntItem(reply.items[0]);
      Check(length >= 0 && reply.items.size() == (length > 0 ? 2u : 1u),
            "remote files_get_list items wrong");
      if (length <= 0 || reply.items.size() != 2) return;
      block = reply.items[1].second;
      // The length counts the names with their terminators, and one more zero byte closes the
      // list. For the single name "t0/out.log" of 10 characters the length is 11 and the block has
      // 12 bytes, the last two of them zero.
      Check(block.size() == static_cast<size_t>(length) + 1 && block.back() == '\0' &&
                block[block.size() - 2] == '\0',
            "remote file list block not closed");
    }
    std::set<std::string> names;
    // The walk ends at the end of the block or at an empty name, whichever comes first, because
    // the locally filled block need not include the closing zero.
    for (size_t at = 0; at < block.size() && block[at] != '\0';) {
      size_t end = block.find('\0', at);
      if (end == std::string::npos) return Check(false, "file list name unterminated");
      std::string name = block.substr(at, end - at);
      Check(std::find(s_.file_names.begin(), s_.file_names.end(), name) != s_.file_names.end(),
            "unknown name listed: " + name);
      // Both spellings of a separator must lead to one entry; a file registered once per spelling
      // could appear twice here.
      Check(names.insert(name).second, "name listed twice: " + name);
      at = end + 1;
    }
  }

  // Closing never loses a line: the file is opened again at its end.
  void CloseFiles() {
    std::string name = FileName(id_);
    switch (Pick(4)) {
      case 0: {
        // This also closes the files of the other threads in the middle of their work, which is
        // why saving or closing one's own file may find nothing open.
        RemoteReply reply = s_.remote->Call(s_.procedures.files_close, {""});
        Check(reply.items.size() == 1 && IntItem(reply.items[0]) == CFG_OK,
              "remote close of all failed");
        break;
      }
      case 1: {
        RemoteReply reply = s_.remote->Call(s_.procedures.files_close, {name});
        int code = reply.items.size() == 1 ? IntItem(reply.items[0]) : INT_MIN;
        Check(code == CFG_OK || code == CFG_ERR_NOT_FOUND,
              "remote close gave " + std::to_string(code));
        break;
      }
      default: {
        int code = files_close(name.c_str());
        Check(code == CFG_OK || code == CFG_ERR_NOT_FOUND, "close gave " + std::to_string(code));
        break;
      }
    }
  }

  void HandleValue(int op) {
    int key = Pick(kHandleKeys);
    std::string section = Section('h', id_);
    int& expected = handle_[static_cast<size_t>(key)];
    switch (Pick(3)) {
      case 0:
        // The stored value is op + 1 because 0 stands for an unset key in the model: operation 0
        // stores 1 and can still be told from a key never set.
        Check(IConfig_SetInt(s_.handle, section.c_str(), Key(key).c_str(), op + 1) == CFG_OK,
              "IConfig_SetInt failed");
        expected = op + 1;
        break;
      case 1:
        // An unset key must read as 0, the value the model starts with.
        Check(IConfig_GetInt(s_.handle, section.c_str(), Key(key).c_str()) == expected,
              "handle value wrong");
        break;
      default: {
        // Other threads add keys meanwhile, so only the upper bound is known: 8 threads with 4
        // keys each make at most 32.
        int count = IConfig_GetList(s_.handle, nullptr);
        Check(count >= 0 && count <= s_.threads * kHandleKeys, "handle list count wrong");
        break;
      }
    }
  }

  // Work keys of the string kind through the remote procedures.
  void RemoteWork(int op) {
    int key = 3 * Pick(kWorkKeys / 3);
    std::string section = Section('w', id_);
    std::string& expected = work_[static_cast<size_t>(key)];
    if (Pick(2) == 0) {
      // The ending "remote" is the one other form that WellFormed accepts, so threads reading this
      // key at the same time still find it whole.
      std::string value = "v" + std::to_string(id_) + "." + std::to_string(op) + ".remote";
      RemoteReply reply = s_.remote->Call(s_.procedures.modify_cfg, {section, Key(key), value});
      Check(reply.result == 0 && reply.items == std::vector<RemoteItem>{CodeItem(CFG_OK)},
            "remote modify_cfg failed");
      expected = value;
      return;
    }
    RemoteReply reply = s_.remote->Call(s_.procedures.get_cfgs, {section, Key(key)});
    // The full reply is built from the model and compared as a whole, so a surplus item or one of
    // a wrong type fails too.
    std::vector<RemoteItem> items{CodeItem(CFG_ERR_NOT_FOUND)};
    if (!expected.empty()) items = {CodeItem(CFG_OK), StringItem(expected)};
    Check(reply.result == 0 && reply.items == items, "remote get_cfgs of own key wrong");
  }

  void RemoteListWork() {
    RemoteReply reply = s_.remote->Call(s_.procedures.get_cfg_list);
    if (reply.items.empty()) return Check(false, "remote get_cfg_list gave nothing");
    int count = IntItem(reply.items[0]);
    // After the count the items come in pairs of section and key, so their number must be odd: 7
    // items are 3 pairs. The count may be larger than the number of pairs, but not smaller.
    size_t pairs = (reply.items.size() - 1) / 2;
    Check(count >= 0 && reply.items.size() % 2 == 1 && pairs <= static_cast<size_t>(count),
          "remote get_cfg_list gave " + std::to_string(reply.items.size()) + " items for " +
              std::to_string(count));
    std::string previous;
    for (size_t i = 0; i < pairs; ++i) {
      const std::string& section = reply.items[1 + 2 * i].second;
      const std::string& key = reply.items[2 + 2 * i].second;
      // The zero byte makes the joined text sort by section first and then by key: "w1" comes
      // before "w10" whatever the keys are, because zero is lower than any digit.
      std::string name = section + '\0' + key;
      Check(section[0] == 'w' && key[0] == 'k', "foreign pair in the remote list");
      Check(i == 0 || previous < name, "remote list not sorted");
      previous = name;
    }
  }

  void RemoteSys(int op) {
    int key = Pick(kSysKeys);
    std::string section = Section('s', id_);
    std::string& expected = sys_[static_cast<size_t>(key)];
    if (Pick(2) == 0) {
      // The value is the text of an integer, because SysValue may later read the same key through
      // get_sys_cfg_int. Both operations keep their state in sys_.
      std::string value = std::to_string(IntValue(id_, op));
      RemoteReply reply = s_.remote->Call(s_.procedures.modify_sys_cfg, {section, Key(key), value});
      Check(reply.items == std::vector<RemoteItem>{CodeItem(CFG_OK)}, "remote sys modify failed");
      expected = value;
      return;
    }
    RemoteReply reply = s_.remote->Call(s_.procedures.get_sys_cfgs, {section, Key(key)});
    std::vector<RemoteItem> items{CodeItem(CFG_ERR_NOT_FOUND)};
    if (!expected.empty()) items = {CodeItem(CFG_OK), StringItem(expected)};
    Check(reply.items == items, "remote get_sys_cfgs of own key wrong");
  }

  void LogFolder() {
    char path[256];
    // The folder is set before the threads start and stays the same during the run, so the exact
    // path can be expected at any time.
    Check(get_log_paths(path) == CFG_OK && s_.log == path, "get_log_paths wrong");
    RemoteReply reply = s_.remote->Call(s_.procedures.get_log_paths);
    Check(reply.items == std::vector<RemoteItem>{CodeItem(CFG_OK), StringItem(s_.log)},
          "remote get_log_paths wrong");
  }

  const Shared& s_;
  const int id_;
  std::mt19937 random_;
  std::vector<std::string> work_;  // "" while absent
  std::vector<std::string> sys_;
  std::vector<int> handle_;  // 0 while unset
  std::string file_;         // the managed file's content
  int seq_ = 0;
  long done_ = 0;
  std::vector<std::string> failures_;
};

// Sets up the library, a log folder and one handle document in a temporary directory for each
// test.
class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cfg_init(), CFG_OK);
    // The folder is created before the library is pointed at it.
    fs::create_directories(log_);
    ASSERT_EQ(set_log_path(log_.c_str()), CFG_OK);
    ASSERT_EQ(create_iconfig(&handle_), CFG_OK);
    ASSERT_EQ(IConfig_Load(handle_, handle_path_.c_str()), CFG_OK);
  }
  void TearDown() override {
    // A test that has released the handle itself sets the pointer to null, so it is not released
    // twice. The release comes before the library is shut down.
    if (handle_ != nullptr) release_iconfig(handle_);
    cfg_deinit();
  }

  // Registered procedures by name; false when one is missing.
  bool FindProcedures(Procedures* p) const {
    struct Named {
      const char* name;
      RemoteProcedure* slot;
    } named[] = {
        {"modify_cfg", &p->modify_cfg},         {"get_cfgs", &p->get_cfgs},
        {"modify_sys_cfg", &p->modify_sys_cfg}, {"get_sys_cfgs", &p->get_sys_cfgs},
        {"get_log_paths", &p->get_log_paths},   {"get_cfg_list", &p->get_cfg_list},
        {"files_writes", &p->files_writes},     {"files_read", &p->files_read},
        {"files_close", &p->files_close},       {"files_get_list", &p->files_get_list},
    };
    // The search stops at the first missing name and leaves the later slots unfilled, so a caller
    // must not go on after false.
    for (const Named& n : named) {
      *n.slot = remote_.Registered(n.name);
      if (*n.slot == nullptr) {
        ADD_FAILURE() << n.name << " is not registered";
        return false;
      }
    }
    return true;
  }

  // Every final value of every worker, through the exports.
  static void ExpectFinalValues(const std::vector<Worker>& workers) {
    // Counts the keys that should exist, so that the total at the end also reveals keys no worker
    // knows of, such as one that came back after it was erased.
    int present = 0;
    for (size_t t = 0; t < workers.size(); ++t) {
      int id = static_cast<int>(t);
      for (int key = 0; key < kWorkKeys; ++key) {
        const std::string& expected = workers[t].work()[static_cast<size_t>(key)];
        // The key is named in each failure message, which would otherwise not tell which of the
        // many values was wrong.
        SCOPED_TRACE(Section('w', id) + "/" + Key(key));
        char value[256] = {};
        int code = get_cfgs(Section('w', id).c_str(), Key(key).c_str(), value);
        if (expected.empty()) {
          EXPECT_EQ(code, CFG_ERR_NOT_FOUND);
        } else {
          ++present;
          EXPECT_EQ(code, CFG_OK);
          EXPECT_EQ(value, expected);
        }
      }
      for (int key = 0; key < kSysKeys; ++key) {
        const std::string& expected = workers[t].sys()[static_cast<size_t>(key)];
        SCOPED_TRACE(Section('s', id) + "/" + Key(key));
        const char* value = get_sys_cfg(Section('s', id).c_str(), Key(key).c_str());
        if (expected.empty()) {
          EXPECT_EQ(value, nullptr);
        } else {
          // A null pointer must not reach the comparison below. The assertion leaves this function
          // only, so the calling test carries on.
          ASSERT_NE(value, nullptr);
          EXPECT_EQ(value, expected);
        }
      }
    }
    EXPECT_EQ(get_cfg_list(nullptr, 0), present);
  }

  // Declared before the two paths, because members are initialised in this order and both are
  // built from it.
  TempDir dir_{true};
  std::string log_ = dir_ / "log";
  std::string handle_path_ = dir_ / "shared.cfg";
  IConfig* handle_ = nullptr;
  ScriptedRemote remote_;
};

TEST_F(Stress, ThreadsMixingEveryOperationKeepTheirOwnStateExactly) {
  Shared shared{};
  // Must stay below 64, because the numeric values carry the thread number as a remainder by 64.
  shared.threads = EnvCount("CFG_STRESS_THREADS", 8);
  shared.ops = EnvCount("CFG_STRESS_OPS", 3000);
  shared.log = log_;
  shared.handle = handle_;
  shared.remote = &remote_;
  ASSERT_TRUE(FindProcedures(&shared.procedures));
  for (int t = 0; t < shared.threads; ++t) shared.file_names.push_back(ListedName(t));

  std::vector<Worker> workers;
  workers.reserve(static_cast<size_t>(shared.threads));
  // The vector is complete before the first thread starts. The threads hold references to its
  // elements, so it must not grow afterwards.
  for (int t = 0; t < shared.threads; ++t) workers.emplace_back(shared, t);
  StartLine start;
  std::vector<std::thread> threads;
  for (Worker& worker : workers) threads.emplace_back([&worker, &start] { worker.Run(&start); });
  start.Open();
  // After the join the models can be read without a lock, and no thread touches the documents any
  // more.
  for (std::thread& thread : threads) thread.join();

  long operations = 0;
  for (const Worker& worker : workers) {
    operations += worker.done();
    for (const std::string& failure : worker.failures()) ADD_FAILURE() << failure;
  }
  // Once a check has failed, a model may no longer match the library, and the comparisons below
  // would only add misleading failures.
  ASSERT_FALSE(HasFailure());
  std::cout << "stress: " << shared.threads << " threads, " << operations << " operations"
            << std::endl;

  // This first pass checks the values in memory, before anything is closed; the same pass runs
  // again after the restart.
  ExpectFinalValues(workers);

  // The handle document: written back at release, read by a fresh document.
  ASSERT_EQ(release_iconfig(handle_), CFG_OK);
  handle_ = nullptr;
  IConfig* reread = nullptr;
  ASSERT_EQ(create_iconfig(&reread), CFG_OK);
  ASSERT_EQ(IConfig_Load(reread, handle_path_.c_str()), CFG_OK);
  // Only keys that were ever set count, so the list size also shows whether the file gained or
  // lost an entry.
  int handle_keys = 0;
  for (size_t t = 0; t < workers.size(); ++t) {
    for (int key = 0; key < kHandleKeys; ++key) {
      int expected = workers[t].handle()[static_cast<size_t>(key)];
      if (expected != 0) ++handle_keys;
      // Keys that were not set are read too and must still give 0 after the trip through the file.
      EXPECT_EQ(IConfig_GetInt(reread, Section('h', static_cast<int>(t)).c_str(), Key(key).c_str()),
                expected);
    }
  }
  EXPECT_EQ(IConfig_GetList(reread, nullptr), handle_keys);
  release_iconfig(reread);

  // Saving is checked by itself, so a failure to write is reported here and not as wrong values
  // after the restart.
  ASSERT_EQ(save_cfg_file(), CFG_OK);
  ASSERT_EQ(cfg_deinit(), CFG_OK);
  // The teardown closed the managed files: each holds exactly its writer's lines, in order.
  for (size_t t = 0; t < workers.size(); ++t) {
    SCOPED_TRACE(FileName(static_cast<int>(t)));
    // The files are read directly from disk, past the library, and compared byte by byte with what
    // each thread appended.
    EXPECT_EQ(ReadFile(FilePath(log_, static_cast<int>(t))), workers[t].file());
  }
  EXPECT_TRUE(SaveLeftovers(dir_ / "data", "work.cfg").empty());
  EXPECT_TRUE(SaveLeftovers(dir_ / "data", "sys.cfg").empty());

  // A fresh start has to take the values from the files, so this second pass proves that they
  // reached the disk. It also leaves the library initialised for TearDown to shut down.
  ASSERT_EQ(cfg_init(), CFG_OK);
  ExpectFinalValues(workers);
}

// The interleaving behind lost lines: a remote read measures, a writer appends, and the read
// fills no more than it measured. A following append must still land at the end.
TEST_F(Stress, AppendAfterAReadBoundedByItsMeasureLandsAtTheEnd) {
  // The steps run in one thread in a fixed order, so the interleaving that the stress run meets by
  // chance happens here each time.
  CCfgMange* manager = CCfgMange::GetInstance();
  ASSERT_EQ(manager->Write("grow.log", "abcd", -1), CFG_OK);
  int measured = manager->Read("grow.log", nullptr, -1);
  ASSERT_EQ(measured, 4);
  ASSERT_EQ(manager->Write("grow.log", "efgh", -1), CFG_OK);
  char buffer[8] = {};
  // The last argument limits the read to the 4 bytes measured, although the file holds 8 by now,
  // so the read stops in the middle of the file.
  ASSERT_EQ(manager->Read("grow.log", buffer, 0, measured), 4);
  // If this write went on from where the read stopped, it would overwrite "ef" and the file would
  // hold "abcdijgh".
  ASSERT_EQ(manager->Write("grow.log", "ij", -1), CFG_OK);
  // The file is closed first so that its whole content is on disk when it is read directly.
  ASSERT_EQ(files_close("grow.log"), CFG_OK);
  EXPECT_EQ(ReadFile(log_ + "/grow.log"), "abcdefghij");
}

}  // namespace
