// SimpleIni (CSimpleIniA, header only, no character conversion): ordered maps of sections and
// keys.
#define SI_NO_CONVERSION
// Debian splits the header: the member definitions are compiled only with SI_IMPLEMENTATION.
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "peers.h"

namespace bench {

namespace {

class SimpleIniDoc {
 public:
  // The flags turn off UTF-8, multiple values per key and multi-line values. With a single value
  // per key, a repeated key keeps its last value.
  SimpleIniDoc() : ini_(false, false, false) {}

  void Parse(const std::string& text) {
    // SimpleIni merges a load into the data it already holds, so without the reset entries of the
    // previous text would remain.
    ini_.Reset();
    ini_.LoadData(text.data(), text.size());
  }
  void Load(const char* path) {
    ini_.Reset();
    ini_.LoadFile(path);
  }
  // The returned pointer belongs to ini_ and is valid only until that value changes or the data is
  // reset. The buffer argument is unused.
  const char* GetString(const char* section, const char* key, char*) {
    return ini_.GetValue(section, key, nullptr);
  }
  long GetInt(const char* section, const char* key) { return ini_.GetLongValue(section, key, 0); }
  void Set(const char* section, const char* key, const char* value) {
    ini_.SetValue(section, key, value);
  }
  size_t ListSorted() {
    names_.clear();
    // The lists hold pointers to strings owned by ini_, not copies, so they must not be used after
    // a reset.
    ini_.GetAllSections(sections_);
    for (const auto& section : sections_) {
      ini_.GetAllKeys(section.pItem, keys_);
      for (const auto& key : keys_) names_.emplace_back(section.pItem, key.pItem);
    }
    SortNames(&names_);
    return names_.size();
  }
  // The false leaves out the UTF-8 signature at the start of the file.
  bool Save(const char* path) { return ini_.SaveFile(path, false) == SI_OK; }
  size_t Count() {
    ini_.GetAllSections(sections_);
    size_t count = 0;
    for (const auto& section : sections_) {
      // The size would be -1 for an unknown section, which cannot happen here because the names
      // come from ini_ itself.
      count += static_cast<size_t>(ini_.GetSectionSize(section.pItem));
    }
    return count;
  }

 private:
  CSimpleIniA ini_;
  CSimpleIniA::TNamesDepend sections_;
  CSimpleIniA::TNamesDepend keys_;
  NameList names_;
};

void RunSave(benchmark::State& state, const Workload& w) {
  RunSaveWith<SimpleIniDoc, false>(state, w, "simpleini");
}
void RunSaveDurable(benchmark::State& state, const Workload& w) {
  RunSaveWith<SimpleIniDoc, true>(state, w, "simpleini");
}

}  // namespace

const Peer& SimpleIniPeer() {
  static const Peer peer = [] {
    Peer p = DocumentPeer<SimpleIniDoc>("simpleini");
    p.save = RunSave;
    p.save_durable = RunSaveDurable;
    return p;
  }();
  return peer;
}

}  // namespace bench
