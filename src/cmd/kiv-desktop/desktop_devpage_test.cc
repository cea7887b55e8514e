// The developer page (devpage/) in the program's real window: kiv-desktop under an Xvfb and
// openbox of this binary, over an empty data folder, where the program makes the vault and opens
// it by itself (automatic unlock). The test works the page as a newcomer does, with the mouse and
// the keyboard: it fills the "Add an SSH connection" form and types the connection's password
// into the program's secure dialog; it reads what the page shows by selecting the page's text
// and copying it to the clipboard (xclip). The page lists the connection and its credential, and
// a second start of the program lists them again from the vault.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/sshclient/sshd_testing.h"
#include "platform/roots/roots.h"
#include "platform/secureinput/secureinput.h"
#include "shell/webview/display_testing.h"
// Last, after every header whose names (Status among them) the X headers' macros would take.
#include "cmd/kiv-desktop/program_window_testing.h"

namespace kiv::cmd::kivdesktop {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new shell::webview::TestDisplayEnvironment);

constexpr std::string_view kPassword = "devpage-connection-password";
// What the page lists once the form's connection is saved.
constexpr std::string_view kListed = "My server \u2014 devuser@127.0.0.1:2222";
constexpr std::string_view kCredential = "My server credential (password, devuser)";

using testing::FirstLine;
using testing::Shell;

// The shown window of that title, "" while there is none.
std::string Shown(const std::string& title) {
  return FirstLine(Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
}

// The window of a secure dialog of that kind, "" while none is shown.
std::string Dialog(std::string_view kind) { return Shown(platform::secureinput::DialogTitle(kind, "en")); }

// A click on the page's left margin beside its heading (no control there, and below the window's
// menu bar), so that the next Tab goes to the page's first control that is shown; then the
// xdotool commands given, one after the other.
void FromTheTop(const std::string& window, const std::vector<std::string>& steps) {
  std::string line = "xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool mousemove --window " + window +
                     " 8 70 click 1";
  for (const std::string& step : steps) line += "; xdotool " + step;
  Shell(line);
}

// The page's text as a user copies it: all of it selected, copied, and read from the clipboard.
std::string PageText(const std::string& window) {
  // xclip stays as the clipboard's owner: it is given no output that a reader would wait on.
  Shell("printf '' | xclip -selection clipboard >/dev/null 2>&1");
  FromTheTop(window, {"key ctrl+a ctrl+c"});
  return Shell("xclip -o -selection clipboard 2>/dev/null");
}

// Starts the program over the page until its text holds every one of `want` (or 120 s passed),
// on the way typing the connection's password into its dialog (once) and, every few seconds until
// then, filling and sending the form when `add`. The page's last text.
struct PageRun {
  std::string text;
  bool typed_password = false;
  int status = -1;
  std::string err;
};
PageRun RunPage(const std::string& page, const std::string& err_path, const std::vector<std::string_view>& want,
                bool add) {
  PageRun run;
  pid_t pid = -1;
  testing::StartProgram(page, err_path, pid);
  if (pid <= 0) return run;
  std::string window;
  auto last_try = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline && !testing::Ended(pid)) {
    if (window.empty()) window = testing::MainWindow();
    const std::string password = Dialog(platform::secureinput::kPasswordCreate);
    if (!password.empty()) {
      if (!run.typed_password) {
        Shell("xdotool windowactivate --sync " + password + " 2>/dev/null; xdotool type --delay 20 '" +
              std::string(kPassword) + "'; xdotool key Return");
        run.typed_password = true;
      }
    } else if (!window.empty()) {
      run.text = PageText(window);
      if (std::all_of(want.begin(), want.end(), [&](std::string_view w) { return run.text.find(w) != std::string::npos; })) {
        break;
      }
      // The form is shown once the vault is open and the page ready; its name keeps "My server".
      if (add && !run.typed_password && run.text.find("Ready.") != std::string::npos &&
          run.text.find("State: unlocked") != std::string::npos &&
          std::chrono::steady_clock::now() - last_try > std::chrono::seconds(5)) {
        last_try = std::chrono::steady_clock::now();
        FromTheTop(window, {"key Tab Tab ctrl+a", "type --delay 20 127.0.0.1", "key Tab ctrl+a", "type --delay 20 2222",
                            "key Tab ctrl+a", "type --delay 20 devuser", "key Return"});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  run.status = testing::EndProgram(pid);
  run.err = testing::ReadFile(err_path);
  return run;
}

// An empty data folder of this process (the vault's root and the platform root below it), named
// to the program through its variables.
fs::path DataFolder(const std::string& prefix) {
  const fs::path data = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data / "root");
  fs::create_directories(data / "platform");
  ::chmod(data.c_str(), 0700);
  ::chmod((data / "root").c_str(), 0700);
  ::setenv("KIV_REMOTE_DATA_DIR", (data / "root").c_str(), 1);
  ::setenv(std::string(platform::kPlatformRootVariable).c_str(), (data / "platform").c_str(), 1);
  return data;
}

void RemoveDataFolder(const fs::path& data) {
  fs::remove_all(data);
  ::unsetenv("KIV_REMOTE_DATA_DIR");
  ::unsetenv(std::string(platform::kPlatformRootVariable).c_str());
}

TEST(DesktopDevPageTest, AddsAConnectionAndListsItFromTheVault) {
  const fs::path data = DataFolder("kiv-desktop-devpage-");
  fs::copy(KIV_DESKTOP_DEVPAGE, data / "page", fs::copy_options::recursive);
  const std::string page = (data / "page").string(), err_path = (data / "stderr").string();

  // The page lists the credential as soon as the dialog has made it, and the connection once it
  // is saved after that: the run ends once both are listed.
  const PageRun first = RunPage(page, err_path, {kListed, kCredential}, true);
  EXPECT_TRUE(first.typed_password) << "no password dialog\n" << first.text << "\n" << first.err;
  EXPECT_NE(first.text.find("State: unlocked"), std::string::npos) << first.text;
  EXPECT_NE(first.text.find(kListed), std::string::npos) << first.text << "\n" << first.err;
  EXPECT_NE(first.text.find(kCredential), std::string::npos) << first.text;
  EXPECT_EQ(first.text.find("No SSH connection yet."), std::string::npos) << first.text;
  ASSERT_TRUE(WIFEXITED(first.status)) << first.err;
  EXPECT_EQ(WEXITSTATUS(first.status), 0) << first.err;
  EXPECT_EQ(first.err.find(std::string(kPassword)), std::string::npos) << "the password in the program's output";

  // The next start lists them from the vault, with no dialog.
  const PageRun second = RunPage(page, err_path, {kListed, kCredential}, false);
  EXPECT_FALSE(second.typed_password);
  EXPECT_NE(second.text.find(kListed), std::string::npos) << second.text << "\n" << second.err;
  EXPECT_NE(second.text.find(kCredential), std::string::npos) << second.text;
  ASSERT_TRUE(WIFEXITED(second.status)) << second.err;
  EXPECT_EQ(WEXITSTATUS(second.status), 0) << second.err;

  RemoveDataFolder(data);
}

// The page's Open end to end, as a newcomer runs it: the program over the tree's own page folder
// (its xterm.js a link into the test peers' folder), sshd on loopback, a connection added through
// the program's dialog (with the server's private key file in its file chooser, or the user's
// password), and Open reaching a live terminal: a command typed there answers from the remote
// shell on the page.
struct OpenRun {
  bool credential_typed = false, opened = false, typed = false, answered = false;
  std::string text, err;
  int status = -1;
};
OpenRun AddOpenAndType(const clients::sshclient::testing::Sshd& sshd, const std::string& password) {
  OpenRun run;
  const bool with_key = password.empty();
  const fs::path data = DataFolder("kiv-desktop-devpage-open-");
  const std::string err_path = (data / "stderr").string();
  const std::string listed = "My server \u2014 " + sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port());

  pid_t pid = -1;
  testing::StartProgram(KIV_DESKTOP_DEVPAGE, err_path, pid);
  if (pid <= 0) return run;
  std::string window;
  bool key_typed = false;
  auto last_try = std::chrono::steady_clock::now() - std::chrono::seconds(10), chooser_try = last_try;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < deadline && !testing::Ended(pid) && !run.answered) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (window.empty()) window = testing::MainWindow();
    // The key dialog: no passphrase (the key has none), then the key file in its chooser.
    // The chooser's location entry takes the path once it is up: typed again every 5 s while
    // the chooser stays.
    if (const std::string chooser = Shown(std::string(platform::secureinput::kChooserTitle)); !chooser.empty()) {
      if (std::chrono::steady_clock::now() - chooser_try > std::chrono::seconds(5)) {
        chooser_try = std::chrono::steady_clock::now();
        Shell("xdotool windowactivate --sync " + chooser + " 2>/dev/null; xdotool key --clearmodifiers ctrl+l; "
              "sleep 0.5; xdotool key ctrl+a; xdotool type --delay 20 '" + sshd.user_key_path() +
              "'; sleep 0.5; xdotool key Return");
        run.credential_typed = true;
      }
      continue;
    }
    if (const std::string key = Dialog(platform::secureinput::kSshKeyCreate); !key.empty()) {
      if (!key_typed) {
        Shell("xdotool windowactivate --sync " + key + " 2>/dev/null; xdotool key Return");
        key_typed = true;
      }
      continue;
    }
    if (const std::string dialog = Dialog(platform::secureinput::kPasswordCreate); !dialog.empty()) {
      if (!run.credential_typed) {
        Shell("xdotool windowactivate --sync " + dialog + " 2>/dev/null; xdotool type --delay 20 '" + password +
              "'; xdotool key Return");
        run.credential_typed = true;
      }
      continue;
    }
    if (window.empty()) continue;
    run.text = PageText(window);
    const bool ready =
        run.text.find("Ready.") != std::string::npos && run.text.find("State: unlocked") != std::string::npos;
    const auto now = std::chrono::steady_clock::now();
    if (!run.credential_typed && !key_typed && ready && now - last_try > std::chrono::seconds(5)) {
      // Host, port and user typed over, and the form sent from the user field ("a private key
      // file" chosen first for a key; "a password" is the form's default).
      last_try = now;
      FromTheTop(window, {"key Tab Tab ctrl+a", "type --delay 20 127.0.0.1", "key Tab ctrl+a",
                          "type --delay 20 " + std::to_string(sshd.port()), "key Tab ctrl+a",
                          "type --delay 20 " + sshd.user(), with_key ? "key Tab Down shift+Tab Return" : "key Return"});
    }
    // The list's first control is the connection's Open.
    if (!run.opened && run.text.find(listed) != std::string::npos &&
        run.text.find("Added My server.") != std::string::npos) {
      FromTheTop(window, {"key Tab Return"});
      run.opened = true;
      continue;
    }
    if (run.opened && !run.typed && run.text.find("My server: connected.") != std::string::npos) {
      // Reading the page took the focus from the terminal: it is the eighth control from the top
      // (Open, the form's four fields, its choice and Add before it).
      std::this_thread::sleep_for(std::chrono::seconds(2));
      FromTheTop(window, {"key Tab Tab Tab Tab Tab Tab Tab Tab", "type --delay 20 'echo sum=$((6*7))'", "key Return"});
      run.typed = true;
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }
    run.answered = run.typed && run.text.find("sum=42") != std::string::npos;
  }
  run.status = testing::EndProgram(pid);
  run.err = testing::ReadFile(err_path);
  if (with_key) run.credential_typed = run.credential_typed && key_typed;
  RemoveDataFolder(data);
  return run;
}

void ExpectALiveTerminal(const OpenRun& run) {
  EXPECT_TRUE(run.credential_typed) << "no credential dialog\n" << run.text << "\n" << run.err;
  EXPECT_TRUE(run.opened) << "the connection was never listed\n" << run.text << "\n" << run.err;
  EXPECT_TRUE(run.typed) << "the terminal never connected\n" << run.text << "\n" << run.err;
  EXPECT_TRUE(run.answered) << "the shell's answer never reached the page\n" << run.text << "\n" << run.err;
  EXPECT_EQ(run.text.find("did not load"), std::string::npos) << run.text;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
}

TEST(DesktopDevPageTest, OpenGivesALiveTerminalOnTheServer) {
  ASSERT_TRUE(fs::is_symlink(fs::path(KIV_DESKTOP_DEVPAGE) / "assets" / "xterm.mjs"));
  clients::sshclient::testing::Sshd sshd;
  ExpectALiveTerminal(AddOpenAndType(sshd, ""));
}

// The same with a password connection: the server takes the user's password, which the program's
// dialog stores, and Open signs in with it.
TEST(DesktopDevPageTest, OpenOnAPasswordConnectionGivesALiveTerminal) {
  constexpr const char* kServerPassword = "devpage-server-password";
  clients::sshclient::testing::Sshd sshd(clients::sshclient::testing::SshdOptions{"ed25519", "", "", kServerPassword});
  const OpenRun run = AddOpenAndType(sshd, kServerPassword);
  ExpectALiveTerminal(run);
  EXPECT_EQ(run.err.find(kServerPassword), std::string::npos) << "the password in the program's output";
}

// The program's stop while the key file chooser is open, by the session's end (SIGTERM) and by
// a Ctrl+C in its terminal (SIGINT): the chooser and its dialog close as cancelled and the
// program ends within a few seconds through its usual clean-up, with its usual status. (A stop
// heard inside the chooser's loop used to run the clean-up there, which then waited for the
// dialog's own call: the program never ended.)
struct StopCase {
  const char* name;
  int signal;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class ChooserStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ChooserStopTest, TheProgramEndsPromptlyWithTheKeyFileChooserOpen) {
  const fs::path data = DataFolder("kiv-desktop-devpage-chooser-");
  const std::string err_path = (data / "stderr").string();
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(testing::StartProgram(KIV_DESKTOP_DEVPAGE, err_path, pid));
  std::string window;
  bool key_answered = false, chooser_open = false;
  auto last_try = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The form sent with "a private key file", the key dialog answered with no passphrase, and
  // then the chooser is up.
  while (std::chrono::steady_clock::now() < deadline && !testing::Ended(pid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (window.empty()) window = testing::MainWindow();
    if (!Shown(std::string(platform::secureinput::kChooserTitle)).empty()) {
      chooser_open = true;
      break;
    }
    if (const std::string key = Dialog(platform::secureinput::kSshKeyCreate); !key.empty()) {
      if (!key_answered) Shell("xdotool windowactivate --sync " + key + " 2>/dev/null; xdotool key Return");
      key_answered = true;
      continue;
    }
    if (window.empty() || key_answered) continue;
    const std::string text = PageText(window);
    const bool ready = text.find("Ready.") != std::string::npos && text.find("State: unlocked") != std::string::npos;
    if (ready && std::chrono::steady_clock::now() - last_try > std::chrono::seconds(5)) {
      last_try = std::chrono::steady_clock::now();
      FromTheTop(window, {"key Tab Tab ctrl+a", "type --delay 20 127.0.0.1", "key Tab ctrl+a", "type --delay 20 2222",
                          "key Tab ctrl+a", "type --delay 20 devuser", "key Tab Down shift+Tab Return"});
    }
  }
  // The chooser settled in its own loop.
  if (chooser_open) std::this_thread::sleep_for(std::chrono::seconds(1));
  const int status = testing::EndProgram(pid, std::chrono::seconds(10), GetParam().signal);
  const std::string err = testing::ReadFile(err_path);
  RemoveDataFolder(data);

  ASSERT_TRUE(chooser_open) << "the key file chooser never opened (key dialog answered: " << key_answered << ")\n"
                            << err;
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_NE(err.find("step=application-run-return reason=run-returned"), std::string::npos) << err;
  EXPECT_NE(err.find("step=cleanup-call-end reason=cleanup-complete"), std::string::npos) << err;
  EXPECT_NE(err.find("step=final-return reason=normal-return"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Signals, ChooserStopTest,
                         ::testing::Values(StopCase{"SessionEnd", SIGTERM}, StopCase{"Interrupt", SIGINT}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::cmd::kivdesktop
