#include "cmd/common/lifecycle_testing.h"
#include "cmd/kiv-desktop/desktop_program.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "contract/contract.h"
#include "shell/application/page_request_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// A link in the folder to a file elsewhere (as the developer page's xterm.js is) is read under
// the link's own name; nothing outside is reached by the target's path, a linked folder is not
// entered and a dangling link is left out.
TEST_F(DesktopProgramTest, ALinkedFileIsReadUnderItsOwnNameAndNothingOutsideIsNamed) {
  namespace fs = std::filesystem;
  const fs::path outside = dir.string() + "-outside";
  fs::create_directories(outside / "lib");
  std::ofstream(outside / "lib" / "xterm.mjs") << "export class Terminal {}";
  std::ofstream(outside / "lib" / "other.js") << "other";
  fs::create_symlink(outside / "lib" / "xterm.mjs", dir / "assets" / "xterm.mjs");
  fs::create_symlink(outside / "lib", dir / "assets" / "lib");
  fs::create_symlink(outside / "missing.css", dir / "assets" / "xterm.css");
  for (const std::string& given : {dir.string(), dir.string() + "/"}) {
    SCOPED_TRACE(given);
    auto folder = ReadAssetFolder(given);
    ASSERT_TRUE(folder) << folder.error().Text();
    EXPECT_EQ(folder->Read("assets/xterm.mjs"), std::optional<std::string_view>("export class Terminal {}"));
    EXPECT_EQ(folder->Read("assets/a.js"), std::optional<std::string_view>("a"));
    EXPECT_EQ(folder->Read("host.html"), std::optional<std::string_view>("<p>page</p>"));
    EXPECT_FALSE(folder->Read("assets/lib/other.js")) << "a linked folder is not entered";
    EXPECT_FALSE(folder->Read("assets/lib/xterm.mjs"));
    EXPECT_FALSE(folder->Read("assets/xterm.css")) << "a dangling link names nothing";
    const std::string target = fs::relative(outside / "lib" / "xterm.mjs", dir).generic_string();
    EXPECT_FALSE(folder->Read(target)) << target;
    // Served as the page asks for it, and a request out of the folder finds nothing.
    AssetHandler page = assetHandler(*folder, "linux", {});
    shell::application::PageRequest linked("dravo://localhost/assets/xterm.mjs", {}, "");
    linked.method = "GET";
    page(linked);
    EXPECT_EQ(linked.reply.code, 200);
    EXPECT_EQ(linked.reply.body, "export class Terminal {}");
    shell::application::PageRequest escape("dravo://localhost/assets/../" + target, {}, "");
    escape.method = "GET";
    page(escape);
    EXPECT_EQ(escape.reply.code, 404);
  }
  fs::remove_all(outside);
}

// The boundary log goes to the data folder, the earlier start's removed; a file the variable
// names already is kept.
TEST(DesktopBoundaryLogTest, TheLogIsTheDataFoldersUnlessTheVariableNamesOne) {
  const std::string variable(clients::clientdiagnostics::kPathVariable);
  char made[] = "/tmp/kiv-desktop-log-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string root = made;
  const std::string log = root + "/" + std::string(kBoundaryLogName);
  { std::ofstream(log) << "the earlier start's rows\n"; }
  ::setenv("KIV_REMOTE_DATA_DIR", root.c_str(), 1);
  ::unsetenv(variable.c_str());
  PointBoundaryLog();
  const char* pointed = std::getenv(variable.c_str());
  ASSERT_NE(pointed, nullptr);
  EXPECT_EQ(std::string(pointed), log);
  EXPECT_FALSE(std::filesystem::exists(log)) << "the earlier start's log is gone";

  { std::ofstream(log) << "rows\n"; }
  ::setenv(variable.c_str(), "/elsewhere/boundary.log", 1);
  PointBoundaryLog();
  EXPECT_EQ(std::string(std::getenv(variable.c_str())), "/elsewhere/boundary.log");
  EXPECT_TRUE(std::filesystem::exists(log)) << "a named file leaves the data folder alone";

  ::unsetenv(variable.c_str());
  ::unsetenv("KIV_REMOTE_DATA_DIR");
  std::filesystem::remove_all(root);
}

// The developer page's method numbers are the program's: each command it sends, by the number
// the desktop-connect v3 catalogue (or, for the terminal, the SSH form's direct binding) gives it.
TEST(DesktopDeveloperPageTest, ItsMethodNumbersAreTheCatalogues) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  std::ifstream in(std::string(KIV_DESKTOP_DEVPAGE) + "/assets/devpage-ids.js");
  ASSERT_TRUE(in) << "no devpage-ids.js";
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::map<std::string, std::uint64_t> page;
  const std::regex entry(R"('([a-zA-Z.]+)': (\d+),)");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
    page[(*it)[1]] = std::stoull((*it)[2]);
  }
  std::map<std::string, std::uint64_t> want;
  for (const char* command : {"desktop.bootstrap", "desktop.snapshot", "desktop.intent.prepare",
                              "native.interaction.request", "library.sshProfile.save", "sessions.connect"}) {
    auto method = clients::contract::desktopconnectv3::MethodForCommand(command);
    ASSERT_TRUE(method) << command;
    want[command] = method->ID;
  }
  auto direct = clients::contract::clientconnectv3::DirectBindings("desktop-ssh-v3");
  ASSERT_TRUE(direct) << direct.error().Text();
  for (const auto& binding : *direct) {
    if (binding.Command == "terminal.attach") want["terminal.attach"] = binding.ID;
  }
  EXPECT_EQ(page, want);
}

}  // namespace
}  // namespace kiv::cmd::kivdesktop
