#include "cmd/common/child_output_testing.h"
#include "cmd/common/lifecycle_testing.h"
#include "cmd/kiv-connect/kiv_connect.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "cmd/kiv-connect/host_system.h"
#include "host/hostmanager/rdp_testing.h"
#include "platform/eventlog/eventlog.h"

namespace kiv::cmd::kivconnect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every file the embedded page names (its links and scripts, and the modules' static imports)
// is in the table, below "frontend/dist".
TEST(EmbeddedPage, HoldsTheHostManagerPageAndEverythingItLoads) {
  const EmbeddedTable table = PageFiles();
  auto folder = AssetFolder::Embedded(table.files, table.count, "frontend/dist");
  ASSERT_TRUE(folder) << folder.error().Text();
  auto page = folder->Read("host-preview.html");
  ASSERT_TRUE(page);
  std::set<std::string> wanted;
  const std::regex ref("(?:src|href)=\"(assets/[^\"]+)\"");
  const std::string html(*page);
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) wanted.insert((*it)[1]);
  EXPECT_THAT(wanted, ::testing::Contains("assets/host-preview-main.js"));
  std::set<std::string> seen;
  const std::regex import_ref("(?:from|import\\() *'\\./([^']+)'");
  while (!wanted.empty()) {
    const std::string path = *wanted.begin();
    wanted.erase(wanted.begin());
    if (!seen.insert(path).second) continue;
    auto data = folder->Read(path);
    ASSERT_TRUE(data) << path << " is named but not embedded";
    const std::string text(*data);
    for (std::sregex_iterator it(text.begin(), text.end(), import_ref), end; it != end; ++it) {
      wanted.insert("assets/" + (*it)[1].str());
    }
  }
  EXPECT_THAT(seen, ::testing::Contains("assets/host-updates.js"));  // loaded on demand
  EXPECT_THAT(seen, ::testing::Contains("assets/host-preview-texts.js"));
}

class KivConnectStart : public ::testing::Test {
 protected:
  std::vector<std::string> Steps() { return diagnostics.Steps(); }
  FakeClock clock;
  cmd::testing::RecordedLifecycle diagnostics{&clock};
};

TEST_F(KivConnectStart, TheAssetCheckRefusesABuildWithoutHostPreviewHtml) {
  static const contract::contractset::EmbeddedFile kWithoutPage[] = {
      {"frontend/dist/assets/host-preview-main.js", "", 0},
      {"frontend/dist/host.html", "<p>", 3},
  };
  bool manager = false;
  KivConnectDeps deps;
  deps.files = {kWithoutPage, 2};
  deps.diagnostics = diagnostics.get();
  deps.host_manager = [&](const AssetFolder&) {
    manager = true;
    return StartTaken{true, Ok()};
  };
  EXPECT_EQ(RunKivConnect(std::move(deps)), 1);
  EXPECT_FALSE(manager);
  EXPECT_THAT(Steps(), ElementsAre("step=main-enter reason=process-start code=00000000", HasSubstr("host-preview.html"),
                                   "step=final-error-exit reason=assets-missing code=00000001"));
}

TEST_F(KivConnectStart, TheBuildsOwnAssetsReachTheHostManager) {
  std::string page;
  KivConnectDeps deps;
  deps.diagnostics = diagnostics.get();
  deps.host_manager = [&](const AssetFolder& assets) {
    page = std::string(assets.Read("host-preview.html").value_or(""));
    return StartTaken{true, Ok()};
  };
  EXPECT_EQ(RunKivConnect(std::move(deps)), 0);
  EXPECT_THAT(page, HasSubstr("<title>KIV Host — Beta</title>"));
  EXPECT_THAT(Steps(), ElementsAre("step=main-enter reason=process-start code=00000000",
                                   "step=final-return reason=normal-return code=00000000"));
}

// A start the host manager leaves goes to the desktop client: its failure (here a data root that
// is not absolute, refused before anything is built) is the entry's "desktop-run-failed" exit.
TEST_F(KivConnectStart, AStartTheHostManagerLeavesReachesTheDesktopClient) {
  ::setenv("KIV_REMOTE_DATA_DIR", "relative/data", 1);
  bool manager = false;
  KivConnectDeps deps;
  deps.diagnostics = diagnostics.get();
  deps.host_manager = [&](const AssetFolder&) {
    manager = true;
    return StartTaken{false, Ok()};
  };
  const int code = RunKivConnect(std::move(deps));
  ::unsetenv("KIV_REMOTE_DATA_DIR");
  EXPECT_TRUE(manager);
  EXPECT_EQ(code, 1);
  EXPECT_THAT(Steps(), ElementsAre("step=main-enter reason=process-start code=00000000",
                                   "KIV Remote failed to start: identity custody unavailable\n",
                                   "step=final-error-exit reason=desktop-run-failed code=00000001"));
}

// The program itself: a malformed self-test command line is the self-test's to refuse, before
// the assets are looked at; its lines reach standard error in order, flushed before the exit.
TEST(KivConnectProgram, AMalformedSelfTestExitsWithItsReason) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::execl(KIV_CONNECT_PROGRAM, "kiv-connect", "--kiv-update-health", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  const auto [text, status] = cmd::testing::ReadUntilExit(err[0], pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  const std::regex lines(
      "KIV_LIFECYCLE pid=\\d+ seq=1 utc=\\S+Z elapsed-ms=\\d+ step=main-enter reason=process-start code=00000000\n"
      "KIV_LIFECYCLE pid=\\d+ seq=2 utc=\\S+Z elapsed-ms=\\d+ step=final-error-exit reason=update-local-check-failed "
      "code=00000001\n");
  EXPECT_TRUE(std::regex_search(text, lines)) << text;
}

// The host side over a machine id that names no machine (systemd's "uninitialized" of a first
// boot, an empty or truncated id): the window check refuses instead of mapping the process's
// account on a made-up machine. The child sees its own /etc/machine-id through a private mount
// while the host side is made.
TEST(KivConnectHostSide, AMachineIdThatNamesNoMachineRefusesTheWindowCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* id : {"uninitialized\n", "", "3d1219c7c4c5404aaa1f6d2a48adfd\n"}) {
    SCOPED_TRACE(id);
    auto child = [id] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(20);
      char path[] = "/tmp/kiv.machine-id.XXXXXX";
      int fd = mkstemp(path);
      if (fd < 0 || write(fd, id, strlen(id)) != static_cast<ssize_t>(strlen(id))) _exit(21);
      close(fd);
      if (mount(path, "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) _exit(22);
      EntrySystem e = ProductionEntrySystem({});
      (void)umount("/etc/machine-id");
      unlink(path);
      Result<std::uint32_t> checked = e.check_window(1, false);
      _exit(!checked && checked.error().SameAs(ErrMachineIdUnreadable()) ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

// In a process of its own whose platform root is a temporary one: the program's readiness probe
// finds the TermService record running in that root's service-manager stand-in and reads that
// root's registry stand-in, whose connections setting says no. 0 when the probe says
// "rdp-disabled"; else its answer on standard error.
int ProbeUnderARootOfItsOwn() {
  namespace hm = host::hostmanager;
  hm::testing::RDPFixture f;
  const std::string records = f.root.roots().Under("/services");
  std::filesystem::create_directories(records);
  platform::FileServiceManager services(records);
  if (!services.Install(platform::ServiceConfig{"TermService", "/usr/sbin/termservice", {}, 0, 0})) return 2;
  platform::ServiceStatus running;
  running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
  running.pid = 4242;
  if (!services.SetStatus("TermService", running)) return 2;
  f.Set(hm::kTerminalServerKey, "fDenyTSConnections", platform::RegistryValue::Dword(1));
  ::setenv(std::string(platform::kPlatformRootVariable).c_str(), f.root.path().c_str(), 1);
  Status probed = hm::rdpProbe(Context::Background(), ProgramRDPHost());
  const std::string text = probed ? "ready" : probed.error().Text();
  if (text.rfind("rdp-disabled", 0) == 0) return 0;
  std::fprintf(stderr, "probe: %s\n", text.c_str());
  return 1;
}

TEST(KivConnectRDP, TheReadinessProbeReadsTheRecordsOfThePlatformRoot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ProbeUnderARootOfItsOwn()), ::testing::ExitedWithCode(0), "");
}

// In a process of its own whose platform root is a temporary one: the program's quit reports are
// event 606 lines at error level under "KIVHostPreview" in that root's event log, naming the step
// and the exit code. 0 when both lines are there; else what the log holds on standard error.
int QuitReportsUnderARootOfItsOwn() {
  auto root = platform::TempRoot::Make(true);
  if (!root) return 2;
  ::setenv(std::string(platform::kPlatformRootVariable).c_str(), root->path().c_str(), 1);
  EntrySystem e = ProductionEntrySystem({});
  if (!e.report_off) return 3;
  e.report_off("manager-quit-begin", std::nullopt, 0);
  e.report_off("manager-quit-deadline", Error::New("context deadline exceeded"), 2);
  std::ifstream in(platform::EventLog::ForRoots(root->roots()).PathOf("KIVHostPreview"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto has = [](const std::string& line, std::initializer_list<const char*> parts) {
    for (const char* p : parts) {
      if (line.find(p) == std::string::npos) return false;
    }
    return true;
  };
  if (lines.size() == 2 && has(lines[0], {"\"id\":606", "\"type\":\"error\"", "off_path=manager-quit-begin off_exit=0"}) &&
      has(lines[1], {"\"id\":606", "\"type\":\"error\"", "off_path=manager-quit-deadline off_exit=2"})) {
    return 0;
  }
  for (const std::string& l : lines) std::fprintf(stderr, "event: %s\n", l.c_str());
  return 1;
}

TEST(KivConnectQuit, TheQuitStepsAreEvent606UnderTheHostManagersSource) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(QuitReportsUnderARootOfItsOwn()), ::testing::ExitedWithCode(0), "");
}

// The program as root under an Xvfb of the test's own: the host manager refuses root (which stands
// for LocalSystem) and says so in an alert. SIGTERM while the alert is up answers it as its
// window's close would: the start ends with its failure (exit 1, its final line written), not by
// the signal.
TEST(KivConnectProgram, SIGTERMWhileASetupAlertIsUpEndsTheStartWithItsFailure) {
  ASSERT_EQ(::geteuid(), 0u) << "the start refused is root's";
  int display_fd[2];
  ASSERT_EQ(::pipe2(display_fd, O_CLOEXEC), 0);
  const pid_t xvfb = ::fork();
  ASSERT_GE(xvfb, 0);
  if (xvfb == 0) {
    ::dup2(display_fd[1], 3);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(display_fd[1]);
  std::string number;
  char c;
  while (::read(display_fd[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(display_fd[0]);
  struct EndXvfb {
    pid_t pid;
    ~EndXvfb() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } end_xvfb{xvfb};
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string display = ":" + number;
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);

  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv(std::string(platform::kPlatformRootVariable).c_str(), root->path().c_str(), 1);
    ::execl(KIV_CONNECT_PROGRAM, "kiv-connect", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  // The alert's window, titled as the host manager's.
  const std::string wait_alert = "DISPLAY=" + display + " timeout 60 xdotool search --sync --name 'KIV Host' >/dev/null";
  const int found = std::system(wait_alert.c_str());
  ::kill(pid, SIGTERM);
  const auto [text, status] = cmd::testing::ReadUntilExit(err[0], pid);
  ASSERT_EQ(found, 0) << "no alert appeared: " << text;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ": " << text;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_THAT(text, HasSubstr("step=final-error-exit"));
}

}  // namespace
}  // namespace kiv::cmd::kivconnect
