// iniparser: a dictionary of "section:key" entries. It reads only named files, so text in
// memory is handed to it as an in-memory file.
#include <iniparser.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "peers.h"

namespace bench {

namespace {

// Owns the loaded dictionary and the in-memory file that Parse reads through. Both are raw
// handles, released in the destructor, which is why copying is disabled.
class IniparserDoc {
 public:
  IniparserDoc() = default;
  IniparserDoc(const IniparserDoc&) = delete;
  IniparserDoc& operator=(const IniparserDoc&) = delete;
  ~IniparserDoc() {
    if (dict_ != nullptr) iniparser_freedict(dict_);
    if (memory_fd_ >= 0) close(memory_fd_);
  }

  void Parse(const std::string& text) {
    // The in-memory file is filled only when the text's address changes, so repeated parses of one
    // string skip the copy and go straight to the load. The comparison looks at the address and
    // not at the content: a text must not be edited in place between calls.
    if (memory_text_ != text.data()) {
      if (memory_fd_ >= 0) close(memory_fd_);
      memory_fd_ = memfd_create("bench-ini", MFD_CLOEXEC);
      if (memory_fd_ < 0 ||
          write(memory_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return;
      }
      memory_text_ = text.data();
      // Opening this path gives a new file description that starts at offset 0, so the position
      // left behind by the write above does not matter. The descriptor has to stay open as long as
      // the path is used.
      memory_path_ = "/proc/self/fd/" + std::to_string(memory_fd_);
    }
    Load(memory_path_.c_str());
  }
  void Load(const char* path) {
    // Each load builds a new dictionary, so the previous one is freed first.
    if (dict_ != nullptr) iniparser_freedict(dict_);
    dict_ = iniparser_load(path);
  }
  const char* GetString(const char* section, const char* key, char*) {
    return iniparser_getstring(dict_, Entry(section, key), nullptr);
  }
  long GetInt(const char* section, const char* key) {
    // iniparser reads the number with C prefixes: "0x10" gives 16 and "010" gives 8. A missing
    // entry gives 0.
    return iniparser_getint(dict_, Entry(section, key), 0);
  }
  void Set(const char* section, const char* key, const char* value) {
    iniparser_set(dict_, Entry(section, key), value);
  }
  // The dictionary is public: its keys are read directly rather than section by section.
  size_t ListSorted() {
    names_.clear();
    // The size field is the number of slots, not of entries, so unused slots with a null key turn
    // up and are skipped.
    for (ssize_t i = 0; i < dict_->size; ++i) {
      const char* entry = dict_->key[i];
      if (entry == nullptr) continue;
      const char* colon = strchr(entry, ':');
      // iniparser also stores each section as an entry of its own, without a colon. "net" is
      // passed over, while "net:port" is split into "net" and "port".
      if (colon == nullptr) continue;
      names_.emplace_back(std::string_view(entry, static_cast<size_t>(colon - entry)),
                          std::string_view(colon + 1));
    }
    SortNames(&names_);
    return names_.size();
  }
  bool Save(const char* path) {
    FILE* out = fopen(path, "w");
    if (out == nullptr) return false;
    iniparser_dump_ini(dict_, out);
    // Buffered bytes may reach the file only at the close, so its result decides whether the save
    // succeeded.
    return fclose(out) == 0;
  }
  size_t Count() const {
    // The dictionary is null before the first load and after a failed one.
    if (dict_ == nullptr) return 0;
    size_t count = 0;
    for (ssize_t i = 0; i < dict_->size; ++i) {
      if (dict_->key[i] != nullptr && strchr(dict_->key[i], ':') != nullptr) ++count;
    }
    return count;
  }

 private:
  static const char* Entry(const char* section, const char* key) {
    // One buffer per thread, overwritten by the next call: the result must be used before another
    // entry name is built.
    thread_local char entry[512];
    size_t s = strlen(section);
    size_t k = strlen(key);
    // The 2 stands for the colon and the terminator: "net" and "port" need 3 + 4 + 2 = 9 bytes.
    // The second memcpy below takes k + 1 bytes to bring the terminator along.
    if (s + k + 2 > sizeof entry) return "";
    memcpy(entry, section, s);
    entry[s] = ':';
    memcpy(entry + s + 1, key, k + 1);
    return entry;
  }

  dictionary* dict_ = nullptr;
  int memory_fd_ = -1;
  const char* memory_text_ = nullptr;
  std::string memory_path_;
  NameList names_;
};

void RunSave(benchmark::State& state, const Workload& w) {
  RunSaveWith<IniparserDoc, false>(state, w, "iniparser");
}
void RunSaveDurable(benchmark::State& state, const Workload& w) {
  RunSaveWith<IniparserDoc, true>(state, w, "iniparser");
}

}  // namespace

const Peer& IniparserPeer() {
  static const Peer peer = [] {
    Peer p = DocumentPeer<IniparserDoc>("iniparser");
    p.save = RunSave;
    // The save rewrites the target in place, so the durable case needs a function of its own.
    p.save_durable = RunSaveDurable;
    return p;
  }();
  return peer;
}

}  // namespace bench
