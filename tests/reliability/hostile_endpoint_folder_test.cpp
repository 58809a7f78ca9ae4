// The host's private socket folder beside an endpoint in a folder that another user may change:
// that user swaps it for a link at each moment the host works in it, and the host never follows.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"
#include "support/tool_process.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

struct Swap {
  const char* after;  // the host's call after which the folder is swapped
  bool program;       // whether the link leads to a folder with a set-user-ID program in it
  bool serves;
};

// The endpoint's folder has no sticky bit, so the kernel's link protections do not apply: only
// the host's own checks stand between it and root's folder. Right after the private folder is
// made the host refuses to listen; once its socket is in there, the host keeps to that folder
// by its descriptor and leaves the program's mode alone.
TEST(HostileEndpointFolder, SwappedPrivateFolderIsNeverFollowed) {
  for (const Swap& swap : {Swap{"mkdtemp", false, false}, Swap{"bind", true, true}}) {
    SCOPED_TRACE(swap.after);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string shared = dir / "shared";
    const std::string target = dir / "target";
    const std::string pause = dir / "paused";
    ASSERT_TRUE(fs::create_directory(shared));
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_TRUE(fs::create_directory(target));
    ASSERT_TRUE(fs::create_directory(dir / "host"));
    if (swap.program) {
      WriteFile(target + "/s", "#!/bin/sh\n");
      ASSERT_EQ(chmod((target + "/s").c_str(), 04755), 0);
    }
    ChildOptions options;
    // The real remote-call library beside the tool, not the tests' scripted one.
    options.env = {{"LD_LIBRARY_PATH", std::nullopt},
                   {"TRAMELO_ENDPOINT", shared + "/h.sock"},
                   {"LD_PRELOAD", FS_SHIM_FILE},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                   {"CFG_FS_PAUSE", std::string(swap.after) + ":" + pause}};
    HostProcess host(dir / "host", options);
    ASSERT_TRUE(Eventually(std::chrono::seconds(10), [&] { return Exists(pause); }));
    EXPECT_TRUE(RunInChild([&] {
      ASSERT_TRUE(BecomeUser(kNobody));
      std::vector<std::string> made;
      for (const auto& entry : fs::directory_iterator(shared)) {
        if (entry.path().filename().string().rfind(".tramelo-", 0) == 0) {
          made.push_back(entry.path().string());
        }
      }
      ASSERT_EQ(made.size(), 1u);
      ASSERT_EQ(rename(made[0].c_str(), (shared + "/moved").c_str()), 0);
      ASSERT_EQ(symlink(target.c_str(), made[0].c_str()), 0);
    }));
    WriteFile(pause + ".go", "");
    EXPECT_EQ(host.WaitReady(), swap.serves);
    if (!swap.serves) {
      EXPECT_NE(host.Errors().find("private folder"), std::string::npos) << host.Errors();
    }
    host.Stop();
    if (swap.program) {
      struct stat st;
      ASSERT_EQ(lstat((target + "/s").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 04755u);
      EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    } else {
      EXPECT_TRUE(fs::is_empty(target));
    }
  }
}

}  // namespace
