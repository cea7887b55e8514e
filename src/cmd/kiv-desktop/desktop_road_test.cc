// The whole desktop road once in a real window: kiv-desktop under an Xvfb and openbox of this
// binary, over the road test page (testdata/road, with xterm.js beside it), and OpenSSH's sshd on
// loopback. The data folder holds a vault with the server's user key as a credential; the page
// unlocks the vault through the secure input dialog (the test types the passphrase there and
// declines the automatic unlock the program offers after it), saves a profile for the server,
// finds it in the projection's library, connects it, attaches a terminal with xterm.js, and the
// test types a command into the terminal: the page turns green once the remote shell's answer is
// on its screen.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/credentials/records.h"
#include "clients/library/library.h"
#include "clients/sshclient/sshd_testing.h"
#include "clients/vault/service/service.h"
#include "contract/contract.h"
#include "platform/roots/roots.h"
#include "platform/secureinput/secureinput.h"
#include "shell/webview/display_testing.h"
// Last, after every header whose names (Status among them) the X headers' macros would take.
#include "cmd/kiv-desktop/program_window_testing.h"

namespace kiv::cmd::kivdesktop {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new shell::webview::TestDisplayEnvironment);

constexpr std::string_view kPassphrase = "road test vault passphrase";

using testing::FirstLine;
using testing::Pixel;
using testing::Shell;

// The vault of the data folder with the server's user key as a credential; answers its id.
std::string SeedVault(const std::string& path, const clients::sshclient::testing::Sshd& sshd) {
  clients::vault::Service vault(path);
  auto unlocked = vault.Unlock(Context::Background(), true, AsBytes(kPassphrase));
  EXPECT_TRUE(unlocked) << unlocked.error().Text();
  clients::credentials::Record record;
  record.Metadata.ID = *clients::library::NewID();
  record.Metadata.Name = "Key";
  record.Metadata.Kind = std::string(clients::credentials::kKindSSHKey);
  record.Metadata.Username = json::Field<std::string>(sshd.user());
  record.Metadata.UpdatedAt = "2027-01-01T00:00:00.000Z";
  record.Material.PrivateKey = Secret(AsBytes(clients::sshclient::testing::ReadFile(sshd.user_key_path())));
  record.Material.Passphrase = Secret();
  auto put = vault.Update(vault.State().Epoch,
                          [&](clients::vault::Tx& tx) { return clients::credentials::Put(&tx, record); });
  EXPECT_TRUE(put) << put.error().Text();
  EXPECT_TRUE(vault.Lock());
  return record.Metadata.ID;
}

TEST(DesktopRoadTest, ThePageConnectsAProfileAndItsTerminalReachesTheShell) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  clients::sshclient::testing::Sshd sshd;
  const fs::path data = fs::temp_directory_path() / ("kiv-desktop-road-" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data / "root");
  ::chmod(data.c_str(), 0700);
  ::chmod((data / "root").c_str(), 0700);
  ::setenv("KIV_REMOTE_DATA_DIR", (data / "root").c_str(), 1);
  // The program's roots: the data protection's user key it seals with is the test's own.
  fs::create_directories(data / "platform");
  ::setenv(std::string(platform::kPlatformRootVariable).c_str(), (data / "platform").c_str(), 1);
  const std::string credential = SeedVault((data / "root" / "credentials.vault").string(), sshd);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The page folder: the road page, xterm.js from the test peers, and the method numbers,
  // credential and server port the page uses.
  const fs::path assets = data / "assets";
  fs::create_directories(assets / "assets");
  fs::copy_file(fs::path(KIV_DESKTOP_TEST_ASSETS) / "road" / "host.html", assets / "host.html");
  fs::copy_file(fs::path(KIV_DESKTOP_TEST_ASSETS) / "road" / "road.js", assets / "assets" / "road.js");
  const fs::path xterm = "/opt/kiv-test-peers/node_modules/@xterm/xterm";
  ASSERT_TRUE(fs::exists(xterm / "lib" / "xterm.mjs")) << "xterm.js is missing: run scripts/install-deps";
  fs::copy_file(xterm / "lib" / "xterm.mjs", assets / "assets" / "xterm.mjs");
  fs::copy_file(xterm / "css" / "xterm.css", assets / "assets" / "xterm.css");
  {
    std::ofstream config(assets / "assets" / "road-config.js");
    config << "export const IDS = {";
    for (const char* command : {"desktop.bootstrap", "desktop.snapshot", "desktop.intent.prepare",
                                "native.interaction.request", "library.sshProfile.save", "sessions.connect"}) {
      auto method = clients::contract::desktopconnectv3::MethodForCommand(command);
      ASSERT_TRUE(method) << command;
      config << "'" << command << "': " << method->ID << ", ";
    }
    auto direct = clients::contract::clientconnectv3::DirectBindings("desktop-ssh-v3");
    ASSERT_TRUE(direct) << direct.error().Text();
    for (const auto& binding : *direct) {
      if (binding.Command == "terminal.attach") config << "'terminal.attach': " << binding.ID;
    }
    config << "};\n";
    config << "export const CREDENTIAL = '" << credential << "';\nexport const SSH_PORT = " << sshd.port() << ";\n";
  }

  const std::string err_path = (data / "stderr").string();
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(testing::StartProgram(assets.string(), err_path, pid));

  const std::string unlock_title = platform::secureinput::DialogTitle(platform::secureinput::kVaultUnlock, "en");
  // Once unlocked, the program offers automatic unlock (the user has not chosen yet); the test
  // answers with the dialog's default, Cancel, so the vault stays on its passphrase.
  const std::string consent_title = platform::secureinput::DialogTitle(platform::secureinput::kVaultAutoConsent, "en");
  std::string window;
  std::optional<unsigned long> pixel;
  bool typed_passphrase = false, answered_consent = false, typed_command = false, green = false, blue = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (std::chrono::steady_clock::now() < deadline && !green && !blue) {
    if (testing::Ended(pid)) break;
    if (window.empty()) window = testing::MainWindow();
    if (!typed_passphrase) {
      const std::string dialog =
          FirstLine(Shell("xdotool search --onlyvisible --name '^" + unlock_title + "$' 2>/dev/null"));
      if (!dialog.empty()) {
        Shell("xdotool windowactivate --sync " + dialog + " 2>/dev/null; xdotool type --delay 20 '" +
              std::string(kPassphrase) + "'; xdotool key Return");
        typed_passphrase = true;
      }
    } else if (!answered_consent) {
      const std::string dialog =
          FirstLine(Shell("xdotool search --onlyvisible --name '^" + consent_title + "$' 2>/dev/null"));
      if (!dialog.empty()) {
        Shell("xdotool windowactivate --sync " + dialog + " 2>/dev/null; xdotool key Return");
        answered_consent = true;
      }
    }
    if (!window.empty()) {
      pixel = Pixel(window, 40, 40);
      green = pixel == 0x12AB34UL;
      blue = pixel && (*pixel & 0xFF00FFUL) == 0xFFUL;
      if (pixel == 0xFF8000UL && !typed_command) {
        Shell("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool type --delay 20 'echo sum=$((6*7))'; "
              "xdotool key Return");
        typed_command = true;
      }
    }
    if (!green && !blue) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int status = testing::EndProgram(pid);
  const std::string err = testing::ReadFile(err_path);
  fs::remove_all(data);
  ::unsetenv("KIV_REMOTE_DATA_DIR");
  ::unsetenv(std::string(platform::kPlatformRootVariable).c_str());

  ASSERT_FALSE(window.empty()) << "no window titled Kiv Connect\n" << err;
  EXPECT_TRUE(typed_passphrase) << "no vault unlock dialog\n" << err;
  EXPECT_TRUE(answered_consent) << "no automatic unlock offered after the unlock\n" << err;
  EXPECT_TRUE(typed_command) << "the terminal was never attached\n" << err;
  EXPECT_TRUE(green) << "the shell's answer never reached the page: " << std::hex << pixel.value_or(0) << "\n"
                     << err;
  // No secret in what the program wrote.
  EXPECT_EQ(err.find(std::string(kPassphrase)), std::string::npos);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
}

}  // namespace
}  // namespace kiv::cmd::kivdesktop
