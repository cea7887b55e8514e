// The whole desktop road in a real window: kiv-desktop under an Xvfb and openbox of this binary,
// over the road test page (testdata/road, with xterm.js beside it), and OpenSSH's sshd on
// loopback. The data folder holds a vault with the server's user key as a credential; the page
// unlocks the vault through the secure input dialog (the test types the passphrase there), the
// program offers automatic unlock (the test accepts the TPM consent and, as this program has no
// TPM, the data protection's), the page checks the status the vault reports, saves a profile for
// the server, finds it in the projection's library, connects it, attaches a terminal with
// xterm.js, and the test types a command into the terminal: the page turns green once the remote
// shell's answer is on its screen. A second run over the same folder opens the vault at start-up
// with no dialog. The end of the session while a consent is open ends the program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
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

// The data folder of a road: the vault (in root/), the page folder (assets/) and the program's
// standard error; removed with it.
class RoadFolder {
 public:
  explicit RoadFolder(const clients::sshclient::testing::Sshd& sshd) : sshd_(sshd) {
    data_ = fs::temp_directory_path() / ("kiv-desktop-road-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_ / "root");
    ::chmod(data_.c_str(), 0700);
    ::chmod((data_ / "root").c_str(), 0700);
    ::setenv("KIV_REMOTE_DATA_DIR", (data_ / "root").c_str(), 1);
    // The program's roots: the data protection's user key it seals with is the test's own.
    fs::create_directories(data_ / "platform");
    ::setenv(std::string(platform::kPlatformRootVariable).c_str(), (data_ / "platform").c_str(), 1);
    credential_ = SeedVault((data_ / "root" / "credentials.vault").string(), sshd);
  }
  ~RoadFolder() {
    fs::remove_all(data_);
    ::unsetenv("KIV_REMOTE_DATA_DIR");
    ::unsetenv(std::string(platform::kPlatformRootVariable).c_str());
  }

  // The page folder: the road page, the developer page's desktop wire, xterm.js from the test
  // peers, and the method numbers, credential, server port, start and expected automatic-unlock
  // status the page uses.
  void WritePage(std::string_view start, std::string_view state, std::string_view mechanism, std::string_view reason) {
    const fs::path assets = this->assets();
    fs::remove_all(assets);
    fs::create_directories(assets / "assets");
    fs::copy_file(fs::path(KIV_DESKTOP_TEST_ASSETS) / "road" / "host.html", assets / "host.html");
    fs::copy_file(fs::path(KIV_DESKTOP_TEST_ASSETS) / "road" / "road.js", assets / "assets" / "road.js");
    fs::copy_file(fs::path(KIV_DESKTOP_DEVPAGE) / "assets" / "desktop-wire.js", assets / "assets" / "desktop-wire.js");
    const fs::path xterm = "/opt/kiv-test-peers/node_modules/@xterm/xterm";
    ASSERT_TRUE(fs::exists(xterm / "lib" / "xterm.mjs")) << "xterm.js is missing: run scripts/install-deps";
    fs::copy_file(xterm / "lib" / "xterm.mjs", assets / "assets" / "xterm.mjs");
    fs::copy_file(xterm / "css" / "xterm.css", assets / "assets" / "xterm.css");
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
    config << "export const CREDENTIAL = '" << credential_ << "';\nexport const SSH_PORT = " << sshd_.port() << ";\n";
    config << "export const START = '" << start << "';\n";
    config << "export const AUTO_UNLOCK = { state: '" << state << "', mechanism: '" << mechanism << "', reason: '"
           << reason << "' };\n";
  }

  std::string assets() const { return (data_ / "assets").string(); }
  std::string err_path() const { return (data_ / "stderr").string(); }
  fs::path vault_root() const { return data_ / "root"; }

 private:
  const clients::sshclient::testing::Sshd& sshd_;
  fs::path data_;
  std::string credential_;
};

// What one run of the program over the road page saw.
struct Road {
  std::string window;
  std::optional<unsigned long> pixel;
  bool typed_passphrase = false;
  int consents = 0;  // consent dialogs accepted
  bool typed_command = false, green = false, blue = false;
  int status = -1;  // the program's wait status
  std::string err;
};

// Runs the program until the page is green or blue (or 150 s passed), typing the passphrase into
// the vault unlock dialog when `passphrase`, accepting each automatic-unlock consent that opens
// (at most `accept_consents`) and typing the command once the terminal is attached; with
// `end_at_consent` the program is sent the end of the session as soon as a consent opens.
Road RunRoad(const RoadFolder& folder, bool passphrase, int accept_consents, bool end_at_consent = false) {
  Road road;
  pid_t pid = -1;
  testing::StartProgram(folder.assets(), folder.err_path(), pid);
  if (pid <= 0) return road;
  const std::string unlock_title = platform::secureinput::DialogTitle(platform::secureinput::kVaultUnlock, "en");
  const std::string consent_title =
      platform::secureinput::DialogTitle(platform::secureinput::kVaultAutoConsent, "en");
  std::set<std::string> consents_seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (std::chrono::steady_clock::now() < deadline && !road.green && !road.blue) {
    if (testing::Ended(pid)) break;
    if (road.window.empty()) road.window = testing::MainWindow();
    const std::string dialog =
        FirstLine(Shell("xdotool search --onlyvisible --name '^" + unlock_title + "$' 2>/dev/null"));
    if (!dialog.empty() && !road.typed_passphrase) {
      road.typed_passphrase = true;
      if (passphrase) {
        Shell("xdotool windowactivate --sync " + dialog + " 2>/dev/null; xdotool type --delay 20 '" +
              std::string(kPassphrase) + "'; xdotool key Return");
      }
    }
    const std::string consent =
        FirstLine(Shell("xdotool search --onlyvisible --name '^" + consent_title + "$' 2>/dev/null"));
    if (!consent.empty() && consents_seen.insert(consent).second) {
      if (end_at_consent) {
        road.consents = -1;
        break;
      }
      if (road.consents < accept_consents) {
        // The consent form starts on Cancel; the buttons before it are accept, then manual.
        Shell("xdotool windowactivate --sync " + consent + " 2>/dev/null; xdotool key shift+Tab shift+Tab Return");
        ++road.consents;
      }
    }
    if (!road.window.empty()) {
      road.pixel = Pixel(road.window, 40, 40);
      road.green = road.pixel == 0x12AB34UL;
      road.blue = road.pixel && (*road.pixel & 0xFF00FFUL) == 0xFFUL;
      if (road.pixel == 0xFF8000UL && !road.typed_command) {
        Shell("xdotool windowactivate --sync " + road.window +
              " 2>/dev/null; xdotool type --delay 20 'echo sum=$((6*7))'; xdotool key Return");
        road.typed_command = true;
      }
    }
    if (!road.green && !road.blue) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  road.status = testing::EndProgram(pid);
  road.err = testing::ReadFile(folder.err_path());
  return road;
}

void ExpectGreenAndAClean(const Road& road) {
  ASSERT_FALSE(road.window.empty()) << "no window titled Kiv Connect\n" << road.err;
  EXPECT_TRUE(road.typed_command) << "the terminal was never attached\n" << road.err;
  EXPECT_TRUE(road.green) << "the shell's answer never reached the page: " << std::hex << road.pixel.value_or(0)
                          << "\n" << road.err;
  // No secret in what the program wrote.
  EXPECT_EQ(road.err.find(std::string(kPassphrase)), std::string::npos);
  ASSERT_TRUE(WIFEXITED(road.status)) << road.err;
  EXPECT_EQ(WEXITSTATUS(road.status), 0) << road.err;
}

TEST(DesktopRoadTest, ThePageConnectsAProfileAndItsTerminalReachesTheShell) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  clients::sshclient::testing::Sshd sshd;
  RoadFolder folder(sshd);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The passphrase unlock; the TPM consent is refused for want of a TPM, the data protection's is
  // asked next and the vault shows why it left the TPM.
  ASSERT_NO_FATAL_FAILURE(folder.WritePage("passphrase", "enabled", "windows-dpapi", "tpm-provider-open-refused"));
  Road first = RunRoad(folder, true, 2);
  EXPECT_TRUE(first.typed_passphrase) << "no vault unlock dialog\n" << first.err;
  EXPECT_EQ(first.consents, 2) << "the TPM consent, then the data protection's\n" << first.err;
  ExpectGreenAndAClean(first);
  EXPECT_TRUE(fs::exists(folder.vault_root() / "credentials.vault.autounlock"));

  // The next start opens the vault through the envelope: no dialog at all.
  ASSERT_NO_FATAL_FAILURE(folder.WritePage("automatic", "enabled", "windows-dpapi", "tpm-retained-dpapi"));
  Road second = RunRoad(folder, false, 0);
  EXPECT_FALSE(second.typed_passphrase) << "the vault unlock dialog opened\n" << second.err;
  EXPECT_EQ(second.consents, 0);
  ExpectGreenAndAClean(second);
}

// SIGTERM while the consent dialog is open: the session's end closes the dialog and the program
// ends on its own (its clean-up used to wait, inside the dialog's loop, for the call the dialog
// belonged to).
TEST(DesktopRoadTest, TheEndOfTheSessionWhileAConsentIsOpenEndsTheProgram) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  clients::sshclient::testing::Sshd sshd;
  RoadFolder folder(sshd);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_NO_FATAL_FAILURE(folder.WritePage("passphrase", "enabled", "windows-dpapi", "tpm-provider-open-refused"));
  const auto before = std::chrono::steady_clock::now();
  Road road = RunRoad(folder, true, 0, true);
  ASSERT_EQ(road.consents, -1) << "no consent dialog opened\n" << road.err;
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(120));
  ASSERT_TRUE(WIFEXITED(road.status)) << road.err;
  EXPECT_EQ(WEXITSTATUS(road.status), 0) << road.err;
  EXPECT_FALSE(fs::exists(folder.vault_root() / "credentials.vault.autounlock")) << "nothing was enrolled";
}

}  // namespace
}  // namespace kiv::cmd::kivdesktop
