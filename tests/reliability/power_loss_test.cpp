// Power loss during a save. A child saves with the file system shim preloaded, which logs each
// call that changes the files below the child's folder or makes a change reach the disk. The
// test then replays the log onto a model of that folder and cuts the power after every call.
//
// The model's rules, which are what POSIX promises and no more:
// - What was on the disk before the child started survives.
// - A file's data survives as it was at its last fsync (or fdatasync). Data written after that
//   may survive or be lost: the model checks both extremes, all of it kept and all of it lost.
// - A folder's entries (names made by create, mkdir, rename, removed by unlink, rmdir, rename)
//   survive as they were at the folder's last fsync. Later changes may or may not have
//   happened: for each combination of the folders with such changes, all of a folder's later
//   changes are kept, or none.
// - A name reaches its file or folder only through folders whose entries hold it.
// After every cut, in every case, the target must be one whole state it had (its old text, or
// the new one); once the save has returned success, it must be the new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reliability/save_probe_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct Op {
  std::string kind;
  std::vector<std::string> args;
};

std::vector<Op> ReadLog(const std::string& path) {
  std::vector<Op> ops;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Op op;
    std::stringstream fields(line);
    std::string field;
    std::getline(fields, op.kind, '\t');
    while (std::getline(fields, field, '\t')) op.args.push_back(field);
    ops.push_back(op);
  }
  return ops;
}

// The files and folders below a root, as they are in memory and as they are on the disk.
class Disk {
 public:
  // Everything below root as it is now, all of it on the disk.
  explicit Disk(const std::string& root) : root_(root) {
    nodes_.push_back({true, "", "", {}, {}});
    Load(root, 0);
  }

  // Applies one logged call; false when it names what the model does not hold.
  bool Apply(const Op& op) {
    const std::vector<std::string>& a = op.args;
    if (op.kind == "create" || op.kind == "mkdir") {
      auto [parent, name] = Parent(a.at(0));
      if (parent < 0) return false;
      nodes_.push_back({op.kind == "mkdir", "", "", {}, {}});
      At(parent).entries[name] = static_cast<int>(nodes_.size() - 1);
      return true;
    }
    if (op.kind == "rename") {
      auto [from, from_name] = Parent(a.at(0));
      auto [to, to_name] = Parent(a.at(1));
      if (from < 0 || to < 0 || At(from).entries.count(from_name) == 0) return false;
      int node = At(from).entries[from_name];
      At(from).entries.erase(from_name);
      At(to).entries[to_name] = node;
      return true;
    }
    if (op.kind == "unlink" || op.kind == "rmdir") {
      auto [parent, name] = Parent(a.at(0));
      return parent >= 0 && At(parent).entries.erase(name) == 1;
    }
    int node = Find(a.at(0));
    if (node < 0) return false;
    Node& n = At(node);
    if (op.kind == "trunc") {
      n.data.clear();
    } else if (op.kind == "write") {
      long offset = std::stol(a.at(1));
      std::string bytes = Unhex(a.at(2));
      size_t at = offset < 0 ? n.data.size() : static_cast<size_t>(offset);
      if (n.data.size() < at + bytes.size()) n.data.resize(at + bytes.size(), '\0');
      n.data.replace(at, bytes.size(), bytes);
    } else if (op.kind == "fsync") {
      if (n.folder) {
        n.durable_entries = n.entries;
      } else {
        n.durable_data = n.data;
      }
    } else {
      return false;
    }
    return true;
  }

  // The folders whose entries changed since their last flush.
  std::vector<int> Unflushed() const {
    std::vector<int> folders;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].folder && nodes_[i].entries != nodes_[i].durable_entries) {
        folders.push_back(static_cast<int>(i));
      }
    }
    return folders;
  }

  // What the file at path holds after a power loss now, or nothing: the folders in kept keep
  // their later changes, the others lose them; data_kept keeps data written since its flush.
  std::optional<std::string> AfterPowerLoss(const std::string& path, const std::set<int>& kept,
                                            bool data_kept) const {
    int node = 0;
    for (const std::string& part : Parts(path)) {
      const Node& folder = At(node);
      if (!folder.folder) return std::nullopt;
      const auto& entries = kept.count(node) != 0 ? folder.entries : folder.durable_entries;
      auto found = entries.find(part);
      if (found == entries.end()) return std::nullopt;
      node = found->second;
    }
    if (At(node).folder) return std::nullopt;
    return data_kept ? At(node).data : At(node).durable_data;
  }

 private:
  struct Node {
    bool folder;
    std::string data;
    std::string durable_data;
    std::map<std::string, int> entries;
    std::map<std::string, int> durable_entries;
  };
  Node& At(int index) { return nodes_[static_cast<size_t>(index)]; }
  const Node& At(int index) const { return nodes_[static_cast<size_t>(index)]; }

  void Load(const fs::path& path, int node) {
    for (const auto& entry : fs::directory_iterator(path)) {
      bool folder = entry.is_directory();
      std::string data = folder ? "" : ReadFile(entry.path().string());
      nodes_.push_back({folder, data, data, {}, {}});
      int child = static_cast<int>(nodes_.size() - 1);
      At(node).entries[entry.path().filename().string()] = child;
      At(node).durable_entries = At(node).entries;
      if (folder) Load(entry.path(), child);
    }
  }

  // The parts of path below the root; empty for a path outside it.
  std::vector<std::string> Parts(const std::string& path) const {
    std::vector<std::string> parts;
    if (path.compare(0, root_.size(), root_) != 0) return parts;
    std::stringstream rest(path.substr(root_.size()));
    std::string part;
    while (std::getline(rest, part, '/')) {
      if (!part.empty()) parts.push_back(part);
    }
    return parts;
  }

  int Find(const std::string& path) const {
    if (path == root_) return 0;
    std::vector<std::string> parts = Parts(path);
    if (parts.empty()) return -1;
    int node = 0;
    for (const std::string& part : parts) {
      auto found = At(node).entries.find(part);
      if (found == At(node).entries.end()) return -1;
      node = found->second;
    }
    return node;
  }

  // The folder that holds path, and its name there.
  std::pair<int, std::string> Parent(const std::string& path) const {
    size_t slash = path.rfind('/');
    int folder = Find(path.substr(0, slash));
    if (folder < 0 || !At(folder).folder) return {-1, ""};
    return {folder, path.substr(slash + 1)};
  }

  std::string root_;
  std::vector<Node> nodes_;
};

// A target of the save, the states it may be in after a cut, and the one it must be in at the
// end. nullopt stands for no file.
struct Watched {
  std::string path;
  std::vector<std::optional<std::string>> allowed;
  std::optional<std::string> final_state;
};

std::string Show(const std::optional<std::string>& state) {
  return state ? "\"" + *state + "\"" : "no file";
}

// Runs the probe with the shim logging, then cuts the power after every logged call.
void CheckEveryCut(const std::string& root, const std::string& kind, const std::string& value,
                   const std::vector<Watched>& watched) {
  TempDir log_dir;
  const std::string log = log_dir / "calls.log";
  Disk disk(root);
  ProbeRun run = RunSaveProbe(root, kind, value, {{"CFG_FS_LOG", log}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.first, 0);
  const std::vector<Op> ops = ReadLog(log);
  ASSERT_FALSE(ops.empty());
  for (size_t cut = 0; cut <= ops.size(); ++cut) {
    if (cut > 0) {
      const Op& op = ops[cut - 1];
      ASSERT_TRUE(disk.Apply(op)) << op.kind << " " << op.args.at(0);
    }
    std::vector<int> unflushed = disk.Unflushed();
    ASSERT_LE(unflushed.size(), 8u);
    for (unsigned mask = 0; mask < (1u << unflushed.size()); ++mask) {
      std::set<int> kept;
      for (size_t i = 0; i < unflushed.size(); ++i) {
        if ((mask & (1u << i)) != 0) kept.insert(unflushed[i]);
      }
      for (bool data_kept : {false, true}) {
        for (const Watched& file : watched) {
          std::optional<std::string> state = disk.AfterPowerLoss(file.path, kept, data_kept);
          std::string where =
              "cut after call " + std::to_string(cut) + " of " + std::to_string(ops.size()) +
              (data_kept ? ", data kept" : ", data lost") + ", folders keeping their names " +
              std::to_string(mask) + ": " + file.path + " holds " + Show(state);
          if (cut == ops.size()) {
            EXPECT_EQ(state, file.final_state) << where;
          } else {
            bool known = false;
            for (const auto& allowed : file.allowed) known = known || allowed == state;
            EXPECT_TRUE(known) << where;
          }
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

class PowerLoss : public ::testing::Test {
 private:
  TempDir dir_;

 protected:
  std::string root_ = fs::canonical(dir_.path()).string();
};

TEST_F(PowerLoss, SavedDocumentIsTheOldOrTheNewFileWholeAndTheNewOneOnceSaved) {
  fs::create_directories(root_ + "/data");
  const std::string old_text = SavedText("old");
  WriteFile(root_ + "/data/work.cfg", old_text);
  WriteFile(root_ + "/data/sys.cfg", "[config]\nkept = yes\n\n");
  const std::string value(250, 'n');
  CheckEveryCut(
      root_, "work", value,
      {{root_ + "/data/work.cfg", {old_text, SavedText(value)}, SavedText(value)},
       {root_ + "/data/sys.cfg", {"[config]\nkept = yes\n\n"}, "[config]\nkept = yes\n\n"}});
}

// The managed file and its two folders are made by the first write, and flushed by the save.
TEST_F(PowerLoss, CopiedManagedFileIsTheOldOrTheNewCopyWholeAndTheNewOneOnceSaved) {
  fs::create_directories(root_ + "/log");
  fs::create_directories(root_ + "/out");
  WriteFile(root_ + "/out/copy.log", "old copy\n");
  const std::string value(5000, 'c');
  CheckEveryCut(root_, "copy", value,
                {{root_ + "/out/copy.log", {"old copy\n", value}, value},
                 {root_ + "/log/a/b/m.log", {std::nullopt, "", value}, value}});
}

// The data folder, the empty sys.cfg that reading it leaves, and the saved one.
TEST_F(PowerLoss, FirstStartLeavesNoFileAnEmptyOneOrTheSavedOneAndTheSavedOneOnceSaved) {
  const std::string value = "first";
  CheckEveryCut(
      root_, "first", value,
      {{root_ + "/data/sys.cfg", {std::nullopt, "", SavedText(value)}, SavedText(value)}});
}

}  // namespace
