#include "cmd/desktop/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <mutex>
#include <string>
#include <vector>

namespace kiv::cmd::desktop {
namespace {

class DesktopRunTest : public ::testing::Test {
 protected:
  DesktopRunTest() {
    LifecycleDeps d;
    d.sink = [this](std::string_view text) {
      std::lock_guard lock(mu);
      lines.emplace_back(text);
    };
    d.sync_streams = [] {};
    diagnostics = std::make_unique<LifecycleDiagnostics>(std::move(d));
  }
  DesktopRunSystem System() {
    DesktopRunSystem s;
    s.lines = diagnostics.get();
    s.notice = [this](const std::string& title, const std::string& message) { notices.push_back(title + "|" + message); };
    s.app_deps = [this] {
      app_made = true;
      return shell::application::AppDeps{};
    };
    return s;
  }
  // Runs with an update runtime whose lease is noted in `leased` (and needs no release).
  StartTaken RunNotingTheLease(DesktopRunSystem s) {
    leased = false;
    s.acquire_update_runtime = [this](const std::string&) -> Result<std::function<void()>> {
      leased = true;
      return std::function<void()>([] {});
    };
    return runDesktop(AssetFolder::Of({}), std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<LifecycleDiagnostics> diagnostics;
  std::vector<std::string> notices;
  bool app_made = false;
  bool leased = false;
};

TEST_F(DesktopRunTest, ADataRootFailureEndsTheRunHandled) {
  auto s = System();
  s.data_root = []() -> Result<std::string> { return Fail(Error::New("no data root")); };
  StartTaken taken = RunNotingTheLease(std::move(s));
  EXPECT_TRUE(taken.handled);
  ASSERT_FALSE(taken.error);
  EXPECT_EQ(taken.error.error().Text(), "no data root");
  EXPECT_FALSE(leased);
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(app_made);
}

// A data folder made with a plain mkdir is refused before anything else runs, with its name and
// the fix before the check's own text, and it is left as it was.
TEST_F(DesktopRunTest, ADataFolderOpenToOthersIsRefusedWithItsNameAndTheFix) {
  char made[] = "/tmp/kiv-desktop-root-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string root = std::string(made) + "/KivConnect";
  for (mode_t mode : {0755, 0750}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(root.c_str(), mode), 0);
    auto s = System();
    s.data_root = [&root]() -> Result<std::string> { return root; };
    StartTaken taken = RunNotingTheLease(std::move(s));
    EXPECT_TRUE(taken.handled);
    ASSERT_FALSE(taken.error);
    EXPECT_EQ(taken.error.error().Text(),
              "the data folder " + root +
                  " is not private to this user; make it this user's own with no access for anyone else (chmod 700 " +
                  root + "), or name another folder in KIV_REMOTE_DATA_DIR: DACL contains a foreign or duplicate SID");
    EXPECT_FALSE(leased);
    EXPECT_FALSE(app_made);
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << "the folder is checked, not changed";
    ASSERT_EQ(::rmdir(root.c_str()), 0);
  }
  ASSERT_EQ(::rmdir(made), 0);
}

TEST_F(DesktopRunTest, AnUpdateLeaseFailureShowsTheRepairNoticeAndBuildsNothing) {
  auto s = System();
  std::string leased_for;
  s.data_root = []() -> Result<std::string> { return std::string("/data/KivConnect"); };
  s.acquire_update_runtime = [&](const std::string& root) -> Result<std::function<void()>> {
    leased_for = root;
    return Fail(Error::New("installation corrupt"));
  };
  StartTaken taken = runDesktop(AssetFolder::Of({}), std::move(s));
  EXPECT_TRUE(taken.handled);
  ASSERT_FALSE(taken.error);
  EXPECT_EQ(taken.error.error().Text(), "installation corrupt");
  EXPECT_EQ(leased_for, "/data/KivConnect");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("Kiv Connect — ", 0), 0u) << notices[0];
  EXPECT_FALSE(app_made);
  std::lock_guard lock(mu);
  EXPECT_TRUE(lines.empty()) << "no start-up line before the lease is held";
}

TEST_F(DesktopRunTest, ACompositionFailureReleasesTheLeaseAndWritesTheCompositionLine) {
  auto s = System();
  int released = 0;
  // A data root that is not absolute: the composition's private folder refuses it.
  s.data_root = []() -> Result<std::string> { return std::string("relative/root"); };
  s.acquire_update_runtime = [&](const std::string&) -> Result<std::function<void()>> {
    return std::function<void()>([&released] { ++released; });
  };
  StartTaken taken = runDesktop(AssetFolder::Of({}), std::move(s));
  EXPECT_TRUE(taken.handled);
  ASSERT_FALSE(taken.error);
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(app_made);
  diagnostics->FlushLifecycle();
  diagnostics.reset();  // drains the event writer
  bool starting = false, failed = false;
  for (const auto& l : lines) {
    starting = starting || l.find("KIV_OVERLAP_START step=composition state=starting reason=native") == 0;
    failed = failed || l.find("KIV_OVERLAP_START step=composition state=failed reason=unclassified-") == 0;
  }
  EXPECT_TRUE(starting);
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace kiv::cmd::desktop
