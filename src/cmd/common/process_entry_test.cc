#include "cmd/common/process_entry.h"

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock/clock.h"

namespace kiv::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(StartupConnect, ParsesOnlyTheTwoFormsInFirstPlace) {
  const std::string refused(kConnectRefused);
  struct Case {
    std::vector<std::string> args;
    std::string target, message;
  } cases[] = {
      {{}, "", ""},
      {{"--tray"}, "", ""},
      {{"--connect", "  office pc \t"}, "office pc", ""},
      {{"--connect=laptop"}, "laptop", ""},
      {{"--connect"}, "", refused},
      {{"--connect="}, "", refused},
      {{"--connect", "--tray"}, "", refused},
      {{"--connect", std::string(513, 'a')}, "", refused},
      {{"--connect", std::string(512, 'a')}, std::string(512, 'a'), ""},
      {{"--connect", "a\nb"}, "", refused},
      {{"--connect", "a\rb"}, "", refused},
      {{"--connect", std::string("a\0b", 3)}, "", refused},
      {{"--tray", "--connect", "pc"}, "", refused},
      {{"--connect", "pc", "extra"}, "", refused},
      {{"--connect=pc", "extra"}, "", refused},
      {{"--connectx", "pc"}, "", ""},
  };
  for (const auto& c : cases) {
    ConnectRequest got = parseStartupConnect(c.args);
    EXPECT_EQ(got.target, c.target) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.message, c.message) << ::testing::PrintToString(c.args);
  }
}

TEST(StartupConnect, TheNonceIsAVersionFourUUID) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string a = NewUUID(), b = NewUUID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

// The entry with every role faked; `calls` records which ran.
class Entry : public ::testing::Test {
 protected:
  Entry() {
    LifecycleDeps d;
    d.sink = [this](std::string_view text) {
      std::lock_guard lock(mu);
      lines.emplace_back(text);
    };
    d.clock = &clock;
    d.pid = [] { return int64_t{7}; };
    d.sync_streams = [] {};
    diagnostics = std::make_unique<LifecycleDiagnostics>(std::move(d));
    deps.diagnostics = diagnostics.get();
    deps.nonce = [] { return std::string("11111111-2222-4333-8444-555555555555"); };
    deps.update_entry = [this] {
      calls.push_back("update");
      return update;
    };
    deps.open_assets = [this]() -> Result<AssetFolder> {
      calls.push_back("assets");
      if (!assets) return Fail(Error::New("open frontend/dist: file does not exist"));
      return *assets;
    };
    deps.host_manager = [this](const AssetFolder& folder) {
      calls.push_back(folder.Read("host-preview.html") ? "manager" : "manager without page");
      return manager;
    };
    deps.run_desktop = [this](const AssetFolder&) {
      calls.push_back("desktop");
      return desktop;
    };
  }
  // The lifecycle lines with their variable fields dropped, after the entry flushed them.
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    const std::regex lifecycle("^KIV_LIFECYCLE pid=7 seq=(\\d+) utc=\\S+ elapsed-ms=\\d+ (step=.*)\n$");
    for (const auto& l : lines) {
      std::smatch m;
      out.push_back(std::regex_match(l, m, lifecycle) ? m[1].str() + " " + m[2].str() : l);
    }
    return out;
  }
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<LifecycleDiagnostics> diagnostics;
  ProcessEntryDeps deps;
  std::vector<std::string> calls;
  StartTaken update{false, Ok()};
  std::optional<AssetFolder> assets = AssetFolder::Of({{"host-preview.html", "<p>"}, {"assets/a.js", ""}});
  StartTaken manager{true, Ok()};
  StartTaken desktop{true, Ok()};
};

TEST_F(Entry, ANormalStartEndsInTheHostManagerWithCodeZero) {
  EXPECT_EQ(RunProcessEntry(deps), 0);
  EXPECT_THAT(calls, ElementsAre("update", "assets", "manager"));
  EXPECT_THAT(Steps(), ElementsAre("1 step=main-enter reason=process-start code=00000000",
                                   "2 step=final-return reason=normal-return code=00000000"));
  EXPECT_EQ(StartupConnectRecord().Target, "");
  EXPECT_EQ(StartupConnectRecord().Message, "");
  EXPECT_EQ(StartupConnectRecord().Nonce, "11111111-2222-4333-8444-555555555555");
}

TEST_F(Entry, TheConnectRequestIsRecordedBeforeAnyRoleRuns) {
  deps.args = {"--connect", " pc-7 "};
  std::string seen;
  deps.update_entry = [&] {
    seen = StartupConnectRecord().Target;
    return StartTaken{false, Ok()};
  };
  EXPECT_EQ(RunProcessEntry(deps), 0);
  EXPECT_EQ(seen, "pc-7");
  SetStartupConnect({});
}

TEST_F(Entry, AFailedSelfTestExitsWithItsReasonAndNothingElseRuns) {
  update = {true, Fail(Error::New("updatefeed: incompatible release"))};
  EXPECT_EQ(RunProcessEntry(deps), 1);
  EXPECT_THAT(calls, ElementsAre("update"));
  EXPECT_THAT(Steps(), ElementsAre("1 step=main-enter reason=process-start code=00000000",
                                   "2 step=final-error-exit reason=update-local-check-failed code=00000001"));
}

TEST_F(Entry, APassedSelfTestReturnsNormally) {
  update = {true, Ok()};
  EXPECT_EQ(RunProcessEntry(deps), 0);
  EXPECT_THAT(calls, ElementsAre("update"));
  EXPECT_THAT(Steps(), ElementsAre(HasSubstr("main-enter"), HasSubstr("step=final-return")));
}

TEST_F(Entry, TheAssetCheckRefusesABuildWithoutTheHostManagerPage) {
  assets = AssetFolder::Of({{"host.html", "<p>"}, {"assets/a.js", ""}});
  EXPECT_EQ(RunProcessEntry(deps), 1);
  EXPECT_THAT(calls, ElementsAre("update", "assets"));
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_THAT(steps[1], HasSubstr("host-preview.html"));
  EXPECT_THAT(steps[1], HasSubstr("clients/ui"));
  EXPECT_EQ(steps[1].find('\n'), steps[1].size() - 1);  // one line
  EXPECT_EQ(steps[2], "2 step=final-error-exit reason=assets-missing code=00000001");
}

TEST_F(Entry, AnUnopenableAssetFolderIsItsOwnReason) {
  assets.reset();
  EXPECT_EQ(RunProcessEntry(deps), 1);
  EXPECT_THAT(Steps(), ElementsAre(HasSubstr("main-enter"), "Build Tavrin host assets before starting KIV Remote\n",
                                   "2 step=final-error-exit reason=assets-unavailable code=00000001"));
}

TEST_F(Entry, AFailedHostManagerPrintsNothingAndExitsWithOne) {
  deps.args = {"--connect", "pc"};  // the host manager refuses a command line it does not know
  manager = {true, Fail(Error::New("preview arguments refused"))};
  EXPECT_EQ(RunProcessEntry(deps), 1);
  EXPECT_THAT(calls, ElementsAre("update", "assets", "manager"));
  EXPECT_THAT(Steps(), ElementsAre(HasSubstr("main-enter"),
                                   "2 step=final-error-exit reason=preview-run-failed code=00000001"));
  SetStartupConnect({});
}

TEST_F(Entry, AStartTheHostManagerLeavesGoesToTheDesktopClient) {
  manager = {false, Ok()};
  EXPECT_EQ(RunProcessEntry(deps), 0);
  EXPECT_THAT(calls, ElementsAre("update", "assets", "manager", "desktop"));
  desktop = {true, Fail(Error::New("no display"))};
  calls.clear();
  {
    std::lock_guard lock(mu);
    lines.clear();
  }
  EXPECT_EQ(RunProcessEntry(deps), 1);
  EXPECT_THAT(Steps(), ElementsAre(HasSubstr("main-enter"), "KIV Remote failed to start: no display\n",
                                   HasSubstr("reason=desktop-run-failed code=00000001")));
}

}  // namespace
}  // namespace kiv::cmd
