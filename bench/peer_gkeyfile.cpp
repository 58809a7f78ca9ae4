// GLib's GKeyFile. Its getters return copies that the caller frees; its save replaces the file
// through a new file renamed over it, flushed when an old file is replaced.
#include <glib.h>

#include <cstring>

#include "peers.h"

namespace bench {

namespace {

// Owns one GKeyFile and the string arrays handed out by the latest ListSorted. Those arrays
// outlive the call that fetched them and are released by the next listing or by the destructor.
class GKeyFileDoc {
 public:
  GKeyFileDoc() : file_(g_key_file_new()) {}
  // A copy would hold the same raw pointers, and both destructors would free them.
  GKeyFileDoc(const GKeyFileDoc&) = delete;
  GKeyFileDoc& operator=(const GKeyFileDoc&) = delete;
  ~GKeyFileDoc() {
    FreeLists();
    g_key_file_free(file_);
  }

  void Parse(const std::string& text) {
    g_key_file_load_from_data(file_, text.data(), text.size(), G_KEY_FILE_NONE, nullptr);
  }
  void Load(const char* path) { g_key_file_load_from_file(file_, path, G_KEY_FILE_NONE, nullptr); }
  // The caller's buffer must hold at least 256 bytes: g_strlcpy writes up to 255 and a terminator.
  // GLib's own copy is freed here, so the caller has nothing to release.
  const char* GetString(const char* section, const char* key, char* buffer) {
    gchar* value = g_key_file_get_string(file_, section, key, nullptr);
    if (value == nullptr) return nullptr;
    g_strlcpy(buffer, value, 256);
    g_free(value);
    return buffer;
  }
  long GetInt(const char* section, const char* key) {
    return g_key_file_get_integer(file_, section, key, nullptr);
  }
  void Set(const char* section, const char* key, const char* value) {
    g_key_file_set_string(file_, section, key, value);
  }
  size_t ListSorted() {
    // Must run before groups_ is overwritten, or the previous arrays would leak.
    FreeLists();
    names_.clear();
    groups_ = g_key_file_get_groups(file_, nullptr);
    for (gchar** group = groups_; *group != nullptr; ++group) {
      gchar** keys = g_key_file_get_keys(file_, *group, nullptr, nullptr);
      if (keys == nullptr) continue;
      keys_.push_back(keys);
      for (gchar** key = keys; *key != nullptr; ++key) names_.emplace_back(*group, *key);
    }
    SortNames(&names_);
    return names_.size();
  }
  bool Save(const char* path) { return g_key_file_save_to_file(file_, path, nullptr) != FALSE; }
  // Sums the lengths GLib reports, without walking the keys: groups of 2 and 3 keys give 5. Its
  // arrays are local and freed at once, so a listing held by the object is untouched.
  size_t Count() {
    size_t count = 0;
    gchar** groups = g_key_file_get_groups(file_, nullptr);
    for (gchar** group = groups; *group != nullptr; ++group) {
      gsize length = 0;
      gchar** keys = g_key_file_get_keys(file_, *group, &length, nullptr);
      count += length;
      g_strfreev(keys);
    }
    g_strfreev(groups);
    return count;
  }

 private:
  void FreeLists() {
    for (gchar** keys : keys_) g_strfreev(keys);
    keys_.clear();
    // g_strfreev accepts null, so this also works before the first listing; the reset below keeps
    // a second call from freeing the array twice.
    g_strfreev(groups_);
    groups_ = nullptr;
  }

  GKeyFile* file_;
  gchar** groups_ = nullptr;
  std::vector<gchar**> keys_;
  NameList names_;
};

void RunSave(benchmark::State& state, const Workload& w) {
  RunSaveWith<GKeyFileDoc, false>(state, w, "gkeyfile");
}

}  // namespace

const Peer& GKeyFilePeer() {
  static const Peer peer = [] {
    Peer p = DocumentPeer<GKeyFileDoc>("gkeyfile");
    // Its own save already writes a new file, flushes it and renames it over the old one.
    p.save = RunSave;
    p.save_durable = RunSave;
    return p;
  }();
  return peer;
}

}  // namespace bench
