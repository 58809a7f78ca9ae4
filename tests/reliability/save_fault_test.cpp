// Each step of a replacing save fails in turn, made to fail in a child by the preloaded file
// system shim: the flush and the close of the temporary file, the rename, the opening and the
// flush of the folder. The save reports the failure, no temporary file is left, and the next
// save writes the change. Up to the rename the old file stays whole; a failed flush of the
// folder after the rename leaves the new file in place, but not known to be on the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "cfg.h"
#include "reliability/reliability_support.h"
#include "reliability/save_probe_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A kind of save the probe makes, and where its target lies in the probe's folder.
struct SaveKind {
  const char* kind;
  const char* folder;  // the target's folder below the probe's folder ("" for that folder)
  const char* base;
  bool document;  // a document's text; otherwise the copy of a managed file
};

constexpr SaveKind kKinds[] = {
    {"work", "data", "work.cfg", true},
    {"doc", "", "doc.cfg", true},
    {"copy", "out", "copy.log", false},
};

// The probe's folder for a save of kind, with the target holding its old text.
struct ProbeFolder {
  explicit ProbeFolder(const SaveKind& kind)
      : root(fs::canonical(dir.path()).string()),
        folder(kind.folder[0] == '\0' ? root : root + "/" + kind.folder),
        target(folder + "/" + kind.base),
        old_text(kind.document ? SavedText("old") : "old copy\n") {
    fs::create_directories(folder);
    fs::create_directories(root + "/log");
    WriteFile(target, old_text);
  }
  TempDir dir;
  const std::string root;
  const std::string folder;
  const std::string target;
  const std::string old_text;
};

enum class Target { kFolder, kTemp };

struct Fault {
  const char* op;  // nullptr: no fault
  Target on;
  int error;
  bool renamed;  // the failure comes after the new file took the target's place
};

constexpr Fault kFaults[] = {
    {nullptr, Target::kTemp, 0, true},        {"fsync", Target::kTemp, EIO, false},
    {"close", Target::kTemp, EIO, true},      {"rename", Target::kTemp, EIO, false},
    {"open", Target::kFolder, EACCES, false}, {"fsync", Target::kFolder, EIO, true},
};

TEST(SaveFaults, EachFailedStepFailsTheSaveLeavesNoTemporaryFileAndTheNextSaveWrites) {
  const std::string value = "new value";
  for (const SaveKind& kind : kKinds) {
    for (const Fault& fault : kFaults) {
      ProbeFolder probe(kind);
      const std::string& root = probe.root;
      const std::string& folder = probe.folder;
      const std::string& target = probe.target;
      const std::string& old_text = probe.old_text;
      const std::string new_text = kind.document ? SavedText(value) : value;

      EnvChanges env;
      std::string pattern =
          fault.on == Target::kFolder ? folder : folder + "/." + kind.base + ".*.tmp";
      if (fault.op != nullptr) {
        env.emplace_back("CFG_FS_FAULT", std::string(fault.op) +
                                             ":1:" + std::to_string(fault.error) + ":" + pattern);
      }
      SCOPED_TRACE(std::string(kind.kind) + " with " + (fault.op ? fault.op : "no fault") +
                   " failing on " + pattern);
      ProbeRun run = RunSaveProbe(root, kind.kind, value, env);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      ASSERT_TRUE(run.first && run.second && run.after);
      int failed = kind.document ? CFG_ERR_PARAM : -fault.error;
      EXPECT_EQ(*run.first, fault.op == nullptr ? CFG_OK : failed);
      EXPECT_EQ(*run.after, fault.renamed ? new_text : old_text);
      EXPECT_EQ(*run.second, CFG_OK);
      EXPECT_EQ(ReadFile(target), new_text);
      EXPECT_TRUE(SaveLeftovers(folder, kind.base).empty());
    }
  }
}

// A folder its user may write in but not read cannot be flushed: as the user of such a folder
// (root may read every folder), the save fails and the old file stays.
TEST(SaveFaults, FolderTheUserMayNotReadFailsTheSaveAndKeepsTheOldFile) {
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  const std::string target = root + "/doc.cfg";
  WriteFile(target, SavedText("old"));
  ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(root.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(root.c_str(), 0333), 0);

  ProbeRun run = RunSaveProbe(root, "doc", "new", {}, kNobody);
  chmod(root.c_str(), 0755);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.first, CFG_ERR_PARAM);
  EXPECT_EQ(run.after, SavedText("old"));
  EXPECT_EQ(ReadFile(target), SavedText("old"));
  EXPECT_TRUE(SaveLeftovers(root, "doc.cfg").empty());
}

// Another save that cleans up finds a temporary file in the moment between its creation and its
// lock, takes it for left behind and removes it: the save that made it takes another name and
// goes through, and nothing of the other save's is removed.
TEST(SaveFaults, TemporaryFileRemovedBeforeItWasLockedIsGivenUpForAnother) {
  for (const SaveKind& kind : kKinds) {
    SCOPED_TRACE(kind.kind);
    ProbeFolder files(kind);
    const std::string& root = files.root;
    const std::string& folder = files.folder;
    const std::string& target = files.target;
    const std::string pause = root + "/paused";
    std::optional<ProbeRun> run;
    std::thread probe([&] {
      run = RunSaveProbe(root, kind.kind, "new", {{"CFG_FS_PAUSE", "create-temp:" + pause}});
    });
    bool paused = Eventually(std::chrono::seconds(10), [&] { return fs::exists(pause); });
    if (paused) {
      for (const std::string& left : SaveLeftovers(folder, kind.base))
        fs::remove(folder + "/" + left);
    }
    WriteFile(pause + ".go", "");
    probe.join();
    ASSERT_TRUE(paused);
    ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : "");
    EXPECT_EQ(run->first, CFG_OK);
    EXPECT_EQ(ReadFile(target), kind.document ? SavedText("new") : "new");
    EXPECT_TRUE(SaveLeftovers(folder, kind.base).empty());
  }
}

}  // namespace
