// inih: the raw callback parse (a handler that keeps nothing, the floor of a real reader) and a
// parse into a hash map keyed by "section/key".
#include <ini.h>

#include <cstdlib>
#include <unordered_map>

#include "peers.h"

namespace bench {

namespace {

// The user pointer is the address of the caller's size_t counter. Returning 1 tells inih the entry
// was accepted; 0 would be reported as an error.
int CountEntry(void* user, const char*, const char*, const char*) {
  ++*static_cast<size_t*>(user);
  return 1;
}

class InihRawDoc {
 public:
  void Parse(const std::string& text) {
    // The handler only adds, so without this reset parsing a three-entry text twice would count 6.
    count_ = 0;
    ini_parse_string(text.c_str(), CountEntry, &count_);
  }
  void Load(const char* path) {
    count_ = 0;
    ini_parse(path, CountEntry, &count_);
  }
  size_t Count() const { return count_; }

 private:
  size_t count_ = 0;
};

// Keeps each entry in one flat map, so a lookup is a single hash probe on the joined name. Parse
// and Load empty the map first, since Store never replaces an entry.
class InihMapDoc {
 public:
  void Parse(const std::string& text) {
    map_.clear();
    // Store is a static function because inih takes a plain C callback; passing this gives it back
    // the object to fill.
    ini_parse_string(text.c_str(), Store, this);
  }
  void Load(const char* path) {
    map_.clear();
    ini_parse(path, Store, this);
  }
  // The result points into the map's own string: it holds until Set changes that entry or the next
  // parse clears the map. The buffer argument is not needed here.
  const char* GetString(const char* section, const char* key, char*) {
    auto found = map_.find(Composite(section, key));
    return found != map_.end() ? found->second.c_str() : nullptr;
  }
  long GetInt(const char* section, const char* key) {
    // A missing key gives 0, and strtol stops at the first character that is no digit, so "42ms"
    // gives 42.
    auto found = map_.find(Composite(section, key));
    return found != map_.end() ? strtol(found->second.c_str(), nullptr, 10) : 0;
  }
  void Set(const char* section, const char* key, const char* value) {
    auto found = map_.find(Composite(section, key));
    // Only existing entries change; an unknown key is ignored rather than added.
    if (found != map_.end()) found->second = value;
  }
  size_t ListSorted() {
    names_.clear();
    for (const auto& [composite, value] : map_) {
      std::string_view whole(composite);
      // Cuts at the first slash, so "server/path/x" becomes section "server" and key "path/x".
      size_t slash = whole.find('/');
      names_.emplace_back(whole.substr(0, slash), whole.substr(slash + 1));
    }
    SortNames(&names_);
    return names_.size();
  }
  size_t Count() const { return map_.size(); }

 private:
  // The lookup key, built in a buffer of the thread's that keeps its capacity.
  static const std::string& Composite(const char* section, const char* key) {
    // The next call on the same thread overwrites this string, so callers must use the returned
    // reference at once. The map copies it when it inserts.
    thread_local std::string composite;
    composite.assign(section);
    composite.push_back('/');
    composite.append(key);
    return composite;
  }
  static int Store(void* user, const char* section, const char* name, const char* value) {
    auto* doc = static_cast<InihMapDoc*>(user);
    doc->map_.emplace(Composite(section, name), value);  // the first value stays
    return 1;
  }

  std::unordered_map<std::string, std::string> map_;
  NameList names_;
};

}  // namespace

const Peer& InihRawPeer() {
  static const Peer peer = [] {
    Peer p{"inih_raw", true};
    p.parse = RunParse<InihRawDoc>;
    p.parse_fresh = RunParseFresh<InihRawDoc>;
    p.load = RunLoad<InihRawDoc>;
    return p;
  }();
  return peer;
}

const Peer& InihMapPeer() {
  static const Peer peer = [] { return DocumentPeer<InihMapDoc>("inih_map"); }();
  return peer;
}

}  // namespace bench
