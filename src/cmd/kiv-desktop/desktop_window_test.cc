// kiv-desktop for real: the program under an Xvfb and openbox of this binary, over the test page
// folder (testdata: "host.html" with the platform and terminal-origin placeholders, and its
// script). Its window titled "Kiv Connect" appears, sized to the screen's work area, and the
// page's script, served through the page handler, finds the placeholders filled and paints the
// page green. A SIGTERM ends the program through the shell's quit, with its clean-up.
#include <gtest/gtest.h>
// After the test framework and the project's headers, whose names (Status) the X headers' macros
// would take.
#include "base/error/error.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/roots.h"
#include "cmd/kiv-desktop/program_window_testing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "shell/webview/display_testing.h"

namespace kiv::cmd::kivdesktop {
namespace {

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new shell::webview::TestDisplayEnvironment);

using testing::FirstLine;
using testing::Pixel;
using testing::Shell;

TEST(DesktopWindowTest, TheWindowOpensOnTheTestPageAndASignalEndsTheRun) {
  namespace fs = std::filesystem;
  const fs::path data = fs::temp_directory_path() / ("kiv-desktop-window-" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  const std::string err_path = (data.parent_path() / (data.filename().string() + ".stderr")).string();
  ::setenv("KIV_REMOTE_DATA_DIR", (data / "root").c_str(), 1);
  // The program's roots, so the data protection's user key it seals the link custody with is the
  // test's own.
  fs::create_directories(data / "platform");
  ::setenv(std::string(platform::kPlatformRootVariable).c_str(), (data / "platform").c_str(), 1);

  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(testing::StartProgram(KIV_DESKTOP_TEST_ASSETS, err_path, pid));

  std::string window, geometry;
  std::optional<unsigned long> pixel;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool green = false, blue = false;  // the script's two answers
  while (std::chrono::steady_clock::now() < deadline && !green && !blue) {
    if (testing::Ended(pid)) break;
    if (window.empty()) window = testing::MainWindow();
    if (!window.empty()) {
      pixel = Pixel(window, 40, 40);
      green = pixel == 0x12AB34UL;
      blue = pixel == 0x0000C0UL;
    }
    if (!green && !blue) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!window.empty()) geometry = Shell("xdotool getwindowgeometry " + window + " 2>/dev/null");
  const std::string screen = Shell("xdotool getdisplaygeometry 2>/dev/null");
  const int status = testing::EndProgram(pid);
  const std::string err = testing::ReadFile(err_path);
  // The link custody of the program's own data root, sealed with the key under the test's roots.
  const bool custody_folder = fs::is_directory(data / "root" / "ruzozar");
  Result<platform::Roots> roots = platform::Roots::FromRoot((data / "platform").string());
  ASSERT_TRUE(roots) << roots.error().Text();
  Result<std::string> own_key = platform::DataProtection(*roots).KeyPath(platform::DataProtectionScope::kUser);
  ASSERT_TRUE(own_key) << own_key.error().Text();
  const bool own_key_made = fs::exists(*own_key);
  fs::remove_all(data);
  fs::remove(err_path);
  ::unsetenv("KIV_REMOTE_DATA_DIR");
  ::unsetenv(std::string(platform::kPlatformRootVariable).c_str());

  ASSERT_FALSE(window.empty()) << "no window titled Kiv Connect\n" << err;
  EXPECT_TRUE(green) << "the test page did not turn green: " << std::hex << pixel.value_or(0) << "\n" << err;
  // The window takes the work area less 32 × 64 pixels, at most 1440 × 900.
  int sw = 0, sh = 0;
  ASSERT_EQ(std::sscanf(screen.c_str(), "%d %d", &sw, &sh), 2) << screen;
  const std::string want = std::to_string(std::min(1440, sw - 32)) + "x" + std::to_string(std::min(900, sh - 64));
  EXPECT_NE(geometry.find("Geometry: " + want), std::string::npos) << geometry << " on a screen of " << screen;
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_NE(err.find("step=application-run-return reason=run-returned"), std::string::npos) << err;
  EXPECT_NE(err.find("step=cleanup-call-end reason=cleanup-complete"), std::string::npos) << err;
  EXPECT_NE(err.find("step=final-return reason=normal-return"), std::string::npos) << err;
  EXPECT_TRUE(custody_folder) << err;
  EXPECT_TRUE(own_key_made) << *own_key << "\n" << err;
  // No key storage provider here: the root is sealed with the data protection.
  EXPECT_NE(err.find("KIV_RURI_CUSTODY state=ready mechanism=windows-dpapi"), std::string::npos) << err;
}

}  // namespace
}  // namespace kiv::cmd::kivdesktop
