#include "cmd/common/lifecycle_testing.h"
#include "cmd/kiv-desktop/desktop_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

namespace kiv::cmd::kivdesktop {
namespace {

using ::testing::ElementsAre;

TEST(DesktopArgumentsTest, OnlyTheAssetsOption) {
  struct Row {
    std::vector<std::string> args;
    std::string dir;  // empty: refused
  } rows[] = {
      {{"--assets", "/p"}, "/p"},
      {{"--assets=/p"}, "/p"},
      {{}, ""},
      {{"--assets"}, ""},
      {{"--assets="}, ""},
      {{"--assets", "--vnc"}, ""},
      {{"--assets", "/p", "--rdp"}, ""},
      {{"/p"}, ""},
      {{"--connect", "pc"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    auto dir = ParseDesktopArguments(row.args);
    if (row.dir.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().Text(), "kiv-desktop arguments refused");
    } else {
      ASSERT_TRUE(dir);
      EXPECT_EQ(*dir, row.dir);
    }
  }
}

class DesktopProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("kiv-desktop-program-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / "assets");
    std::ofstream(dir / "host.html") << "<p>page</p>";
    std::ofstream(dir / "assets" / "a.js") << "a";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::vector<std::string> Steps() { return diagnostics.Steps(); }
  DesktopProgramDeps Deps(std::vector<std::string> args) {
    DesktopProgramDeps deps;
    deps.args = std::move(args);
    deps.diagnostics = diagnostics.get();
    deps.usage = [this](std::string_view text) { usage += text; };
    return deps;
  }

  std::filesystem::path dir;
  cmd::testing::RecordedLifecycle diagnostics;
  std::string usage;
};

TEST_F(DesktopProgramTest, TheFolderReachesTheDesktopClient) {
  std::string page, script;
  auto deps = Deps({"--assets", dir.string()});
  deps.run_desktop = [&](const AssetFolder& assets) {
    page = std::string(assets.Read("host.html").value_or(""));
    script = std::string(assets.Read("assets/a.js").value_or(""));
    return StartTaken{true, Ok()};
  };
  EXPECT_EQ(RunDesktopProgram(std::move(deps)), 0);
  EXPECT_EQ(page, "<p>page</p>");
  EXPECT_EQ(script, "a");
  EXPECT_TRUE(usage.empty());
  EXPECT_THAT(Steps(), ElementsAre("step=main-enter reason=process-start code=00000000",
                                   "step=final-return reason=normal-return code=00000000"));
}

TEST_F(DesktopProgramTest, AFailedRunIsTheDesktopRunFailedExit) {
  auto deps = Deps({"--assets=" + dir.string()});
  deps.run_desktop = [](const AssetFolder&) { return StartTaken{true, Fail(Error::New("no display"))}; };
  EXPECT_EQ(RunDesktopProgram(std::move(deps)), 1);
  EXPECT_THAT(Steps(), ElementsAre("step=main-enter reason=process-start code=00000000",
                                   "KIV Remote failed to start: no display\n",
                                   "step=final-error-exit reason=desktop-run-failed code=00000001"));
}

TEST_F(DesktopProgramTest, RefusedArgumentsOrAMissingFolderRunNothing) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--assets", (dir / "missing").string()}, {"--assets", dir.string(), "--vnc"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    usage.clear();
    bool ran = false;
    auto deps = Deps(args);
    deps.run_desktop = [&](const AssetFolder&) {
      ran = true;
      return StartTaken{true, Ok()};
    };
    EXPECT_EQ(RunDesktopProgram(std::move(deps)), 2);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(usage.empty());
  }
  EXPECT_TRUE(Steps().empty());
}

}  // namespace
}  // namespace kiv::cmd::kivdesktop
