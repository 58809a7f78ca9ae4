// Boost.PropertyTree's INI reader and writer: a tree of sections and keys.
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <istream>
#include <streambuf>

#include "peers.h"

namespace bench {

namespace {

namespace pt = boost::property_tree;

// Reads text in place, without the copy an istringstream makes.
class MemoryBuffer : public std::streambuf {
 public:
  explicit MemoryBuffer(const std::string& text) {
    char* begin = const_cast<char*>(text.data());
    // The get area spans the text's own bytes, so the string must outlive this buffer. The cast is
    // there only because setg takes char*; with no put area set, nothing is written through it.
    setg(begin, begin, begin + text.size());
  }
};

class BoostDoc {
 public:
  void Parse(const std::string& text) {
    MemoryBuffer buffer(text);
    std::istream in(&buffer);
    // The old tree is freed before the new one is built, so two documents are not held at once.
    tree_ = pt::ptree();
    pt::ini_parser::read_ini(in, tree_);
  }
  void Load(const char* path) {
    tree_ = pt::ptree();
    pt::ini_parser::read_ini(path, tree_);
  }
  // The result points into the tree's own string, which is why the buffer goes unused. It holds
  // until the key is set or the document is parsed or loaded again.
  const char* GetString(const char* section, const char* key, char*) {
    const pt::ptree* value = Find(section, key);
    return value != nullptr ? value->data().c_str() : nullptr;
  }
  long GetInt(const char* section, const char* key) {
    const pt::ptree* value = Find(section, key);
    // Text that does not convert as a whole gives the default: "12x" yields 0, just as an absent
    // key does.
    return value != nullptr ? value->get_value<long>(0) : 0;
  }
  void Set(const char* section, const char* key, const char* value) {
    pt::ptree* node = Find(section, key);
    if (node != nullptr) node->data() = value;
  }
  size_t ListSorted() {
    // Clearing keeps the capacity, so repeated listings need no new allocation.
    names_.clear();
    for (const auto& section : tree_) {
      for (const auto& key : section.second) names_.emplace_back(section.first, key.first);
    }
    SortNames(&names_);
    return names_.size();
  }
  bool Save(const char* path) {
    try {
      pt::ini_parser::write_ini(path, tree_);
      return true;
    } catch (const pt::ini_parser_error&) {
      // RunSaveWith turns the false into a skipped benchmark.
      return false;
    }
  }
  size_t Count() const {
    size_t count = 0;
    for (const auto& section : tree_) count += section.second.size();
    return count;
  }

 private:
  pt::ptree* Find(const char* section, const char* key) {
    // find takes the name literally, where get would split a name such as "a.b" at the dot.
    auto s = tree_.find(section);
    if (s == tree_.not_found()) return nullptr;
    auto k = s->second.find(key);
    if (k == s->second.not_found()) return nullptr;
    return &k->second;
  }

  pt::ptree tree_;
  NameList names_;
};

void RunSave(benchmark::State& state, const Workload& w) {
  RunSaveWith<BoostDoc, false>(state, w, "boost_ptree");
}
void RunSaveDurable(benchmark::State& state, const Workload& w) {
  RunSaveWith<BoostDoc, true>(state, w, "boost_ptree");
}

}  // namespace

const Peer& BoostPeer() {
  static const Peer peer = [] {
    Peer p = DocumentPeer<BoostDoc>("boost_ptree");
    p.save = RunSave;
    p.save_durable = RunSaveDurable;
    return p;
  }();
  return peer;
}

}  // namespace bench
