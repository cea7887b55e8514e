// scripts/run-host end to end, as a developer runs it from a terminal: the real script builds the
// programs it runs (in the folder), installs, starts the supervisor and the broker and prints the
// broker's status; Ctrl-C (SIGINT to the terminal's whole process group, a "| tee" reading the
// output ending with it) stops it, and so does its death by SIGKILL; a second start in the same
// folder serves again, a start while one serves is refused, and uninstall removes the install
// and the operator group. The machine's group database is used as the script uses it, so the
// operator group must not exist when the test starts. The folder is a fresh one, or the one
// KIV_RUN_HOST_FOLDER names, which holds no install.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/e2e/process_tree_testing.h"
#include "host/broker/e2e/remote_desktop_testing.h"
#include "host/devinstall/shell_testing.h"
#include "platform/console/console.h"
#include "platform/console/console_session_testing.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/process/environ_testing.h"
#include "platform/roots/roots.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/service.h"

namespace kiv::host::devinstall {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr char kOperators[] = "kiv-host-operators";

using ::kiv::platform::testing::EnvironWith;

// One run of the script in a process group of its own (as a terminal's foreground job), its
// standard output and error read through a pipe (as "| tee" would).
struct ScriptRun {
  pid_t pid = -1;
  int out = -1;
  std::string text;
  std::optional<int> status;
};

ScriptRun Start(const std::vector<std::string>& arguments) {
  int p[2];
  ScriptRun r;
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  std::vector<std::string> argv = {KIV_RUN_HOST};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> set = {"SUDO_UID=65534"};
  std::vector<char*> envp = EnvironWith(set);
  r.pid = ::fork();
  if (r.pid == 0) {
    ::setpgid(0, 0);
    // A terminal's job: the signals it takes at their default actions, none blocked.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(r.pid, r.pid);
  ::close(p[1]);
  r.out = p[0];
  return r;
}

// Reads the run's output until it holds `needle` or ends, at most `bound`.
bool ReadUntil(ScriptRun& r, const std::string& needle, seconds bound) {
  const auto until = Clock::now() + bound;
  while (r.text.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || r.out < 0) return false;
    pollfd fd{r.out, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(r.out, buf, sizeof buf);
    if (n <= 0) {
      ::close(r.out);
      r.out = -1;
      return r.text.find(needle) != std::string::npos;
    }
    r.text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Reads the run's output to its end, at most `bound`.
void Drain(ScriptRun& r, seconds bound) { ReadUntil(r, std::string(1, '\0'), bound); }

// The run's exit status once it ended within the bound.
bool Ended(ScriptRun& r, seconds bound) {
  for (const auto until = Clock::now() + bound; Clock::now() < until;) {
    int status = 0;
    if (::waitpid(r.pid, &status, WNOHANG) == r.pid) {
      r.status = status;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The first 12 bytes a server at 127.0.0.1:port sends, "refused" when nothing listens there.
std::string Greeting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    got = "refused";
  } else {
    while (got.size() < 12) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      char buf[12];
      const ssize_t n = ::read(fd, buf, 12 - got.size());
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

class RunHostE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "run-host runs as root";
    ASSERT_EQ(::getgrnam(kOperators), nullptr)
        << "the machine has the operator group " << kOperators
        << " already (a development install: sudo scripts/run-host uninstall <its folder>)";
    // scripts/test names a folder of its own, whose programs it builds beside the earlier builds
    // with "run-host build"; the first start then finds them built, or goes on with their build.
    if (const char* folder = std::getenv("KIV_RUN_HOST_FOLDER"); folder != nullptr && *folder != '\0') {
      folder_ = folder;
      ASSERT_NE(::access((folder_ + "/installed").c_str(), F_OK), 0)
          << folder_ << " holds an install already (sudo scripts/run-host uninstall " << folder_ << ")";
      return;
    }
    auto root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    folder_ = root_->path() + "/host";
  }
  void TearDown() override {
    for (pid_t pid : HostProcesses()) ::kill(pid, SIGKILL);
    // Killed processes still ending would make the uninstall refuse the folder.
    HostGone(seconds(10));
    if (!folder_.empty()) testing::Sh(std::string(KIV_RUN_HOST) + " uninstall " + folder_);
  }

  // The processes of the folder's host still running: a program of its build or its install.
  std::vector<pid_t> HostProcesses() const {
    std::vector<pid_t> out;
    for (const broker::testing::ProcessEntry& e : broker::testing::AllProcesses()) {
      if (e.state != 'Z' && e.image.rfind(folder_ + "/", 0) == 0) out.push_back(e.pid);
    }
    return out;
  }
  // Whether the folder's host is gone within the bound.
  bool HostGone(seconds bound) const {
    for (const auto until = Clock::now() + bound; Clock::now() < until;) {
      if (HostProcesses().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return HostProcesses().empty();
  }
  static std::string Serving() { return "run-host: serving until Ctrl-C"; }
  // The port of the vnc target the run's link configuration names (0 when none).
  int VncPort() const {
    const std::string config = testing::Read(folder_ + "/link/ruzozar.json");
    const size_t at = config.find("\"vnc\":");
    return at == std::string::npos ? 0 : std::atoi(config.c_str() + at + 6);
  }
  static std::string Answered() { return "answered on"; }

  std::optional<platform::TempRoot> root_;
  std::string folder_;
};

TEST_F(RunHostE2ETest, StartsServesStopsAndUninstalls) {
  // The first start builds (minutes), installs and serves.
  ScriptRun first = Start({folder_});
  ASSERT_TRUE(ReadUntil(first, Serving(), seconds(1500))) << first.text;
  EXPECT_NE(first.text.find(Answered()), std::string::npos) << first.text;
  ASSERT_FALSE(HostProcesses().empty());
  // The vnc target is the run's desktop, a VNC server on loopback.
  const int vnc = VncPort();
  ASSERT_GT(vnc, 0) << testing::Read(folder_ + "/link/ruzozar.json");
  EXPECT_EQ(Greeting(vnc), "RFB 003.008\n");

  // Ctrl-C: SIGINT to the whole group; the "| tee" goes with it, and a second Ctrl-C follows.
  // Coming while the host stops, the second ends what still runs at once (exit 130); coming once
  // the stop is over, it finds nothing (exit 0). Either way nothing of the host is left.
  ASSERT_EQ(::kill(-first.pid, SIGINT), 0);
  ::close(first.out);
  first.out = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(-first.pid, SIGINT);
  ASSERT_TRUE(Ended(first, seconds(15))) << "run-host did not end within 15 s of Ctrl-C";
  EXPECT_TRUE(WIFEXITED(*first.status) && (WEXITSTATUS(*first.status) == 0 || WEXITSTATUS(*first.status) == 130))
      << *first.status;
  EXPECT_TRUE(HostGone(seconds(5))) << "left running after Ctrl-C: " << HostProcesses().size() << " processes";
  EXPECT_EQ(Greeting(vnc), "refused") << "the desktop outlived the run";

  // The same folder again: its build and install are reused, and it serves.
  ScriptRun second = Start({folder_});
  ASSERT_TRUE(ReadUntil(second, Serving(), seconds(600))) << second.text;
  EXPECT_NE(second.text.find(Answered()), std::string::npos) << second.text;
  EXPECT_EQ(second.text.find("laying out"), std::string::npos) << "installed anew:\n" << second.text;

  // A start while it serves is refused, before any build, with the reason.
  ScriptRun third = Start({folder_});
  ASSERT_TRUE(Ended(third, seconds(60)));
  Drain(third, seconds(5));
  EXPECT_TRUE(WIFEXITED(*third.status) && WEXITSTATUS(*third.status) == 1) << *third.status;
  EXPECT_NE(third.text.find("a host already runs from " + folder_), std::string::npos) << third.text;
  ReadUntil(second, "stopping", seconds(1));
  EXPECT_EQ(second.text.find("stopping"), std::string::npos) << "the refused start stopped the host:\n" << second.text;
  EXPECT_FALSE(HostProcesses().empty());

  // The script killed outright: the supervisor stops the broker and ends all the same.
  ASSERT_EQ(::kill(second.pid, SIGKILL), 0);
  ASSERT_TRUE(Ended(second, seconds(10)));
  EXPECT_TRUE(HostGone(seconds(30))) << "left running after run-host was killed: " << HostProcesses().size()
                                     << " processes";
  ::kill(-second.pid, SIGKILL);

  // Uninstall: the install and the operator group go, the build stays.
  ScriptRun removed = Start({"uninstall", folder_});
  ASSERT_TRUE(Ended(removed, seconds(60)));
  Drain(removed, seconds(5));
  EXPECT_TRUE(WIFEXITED(*removed.status) && WEXITSTATUS(*removed.status) == 0) << removed.text;
  EXPECT_EQ(::getgrnam(kOperators), nullptr) << "the operator group stays:\n" << removed.text;
  EXPECT_NE(::access((folder_ + "/root").c_str(), F_OK), 0) << removed.text;
  EXPECT_EQ(::access((folder_ + "/build").c_str(), F_OK), 0) << removed.text;
}


// Whether `pred` holds within the bound (real time).
bool Within(seconds bound, const std::function<bool()>& pred) {
  for (const auto until = Clock::now() + bound; Clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// The run-host road's broker starts the built badge and session program as the broker's own
// road does: with the owner at the console (the login manager's records and lock state, a stand-in
// here), the run's desktop as the console's session display, and the machine's remote desktop
// allowed, the owner's native RDP start makes the broker start the install's KIVHostSession.exe
// in the console session as the owner, and the badge shows on that desktop (its window there, and
// the broker's lock state going from waiting for the badge to on and visible). Ctrl-C ends the
// badge with the rest. The run takes a network namespace of its own (the remote desktop's port).
TEST_F(RunHostE2ETest, TheBrokerStartsTheBuiltBadgeInTheConsoleSessionOnTheRunsDesktop) {
  constexpr uid_t kOwner = 65534;
  constexpr uint32_t kSession = 84;
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
  ScriptRun run = Start({folder_});
  ASSERT_TRUE(ReadUntil(run, Serving(), seconds(1500))) << run.text;
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(run.text, shown, std::regex("run-host: the desktop is Xvnc (:[0-9]+) "))) << run.text;
  const std::string desktop = shown[1];
  const std::string root = folder_ + "/root";
  Result<platform::Roots> roots = platform::Roots::FromRoot(root);
  ASSERT_TRUE(roots) << roots.error().Text();

  // The console: the owner's session, seat0's active one, unlocked.
  platform::testing::ConsoleSessionStandIn console;
  ASSERT_NO_FATAL_FAILURE(console.Start(*roots, kOwner, kSession));
  // The console's displays: the run's desktop the session's, a display of the test's the secure one.
  platform::desktop::testing::Xvfb secure;
  ASSERT_TRUE(secure.ok()) << secure.failure();
  const std::string record = roots->Under(std::string(platform::desktop::kDefaultRecordPath));
  ASSERT_EQ(testing::Sh("mkdir -p -m 0755 '" + record.substr(0, record.rfind('/')) + "'"), 0);
  platform::desktop::DesktopRecord displays;
  displays.default_display = desktop;
  displays.secure_display = secure.display();
  displays.input = platform::desktop::DesktopKind::kDefault;
  Status written = platform::desktop::WriteDesktopRecord(record, displays);
  ASSERT_TRUE(written) << written.error().Text();
  // The machine's remote desktop, allowed and running under the run's supervisor.
  platform::FileServiceManager services(root + "/services");
  ASSERT_NO_FATAL_FAILURE(broker::testing::AllowRemoteDesktop(roots->RegistryStore(), services, KIV_E2E_STANDIN));
  const std::string manager = folder_ + "/build/src/cmd/kiv-service-manager/kiv-service-manager";
  ASSERT_EQ(testing::Sh(manager + " start --control " + root + "/control TermService"), 0);
  ASSERT_TRUE(Within(seconds(30), [&] {
    Result<platform::ServiceStatus> st = services.QueryStatus("TermService");
    return st && st->state == static_cast<uint32_t>(platform::ServiceState::kRunning);
  }));

  // The owner's native RDP start on the broker's control pipe, from the console session, asked
  // until the answer is no longer pending.
  Result<std::string> cgroups = platform::UnifiedCgroupMount();
  ASSERT_TRUE(cgroups) << cgroups.error().Text();
  const std::string ask = "echo 0 >'" + *cgroups + console.scope() + "/cgroup.procs' && exec setpriv --reuid=" +
                          std::to_string(kOwner) + " --regid=" + std::to_string(kOwner) + " --clear-groups -- " +
                          KIV_E2E_FAKE_RUNTIME + " '" + roots->PipeNamespace() +
                          "' '\\\\.\\pipe\\KIVHost.Service.Control.v1' start:1:0:0 >" + folder_ + "/start.answer 2>&1";
  std::string answer;
  ASSERT_TRUE(Within(seconds(60), [&] {
    testing::Sh(ask);
    answer = testing::Read(folder_ + "/start.answer");
    return answer.rfind("3 ok ", 0) == 0 && (std::stoul(answer.substr(5), nullptr, 16) & 0x10) == 0;
  })) << answer;
  EXPECT_EQ(std::stoul(answer.substr(5), nullptr, 16) & 0x1, 0x1u) << "not serving: " << answer;

  // The badge: the install's own program (the one beside the installed broker), as the owner, in
  // the console session.
  std::string badge_image;
  for (const broker::testing::ProcessEntry& e : broker::testing::AllProcesses()) {
    if (e.image.size() > 18 && e.image.compare(e.image.size() - 18, 18, "/KIVHostBroker.exe") == 0) {
      badge_image = e.image.substr(0, e.image.size() - 18) + "/KIVHostSession.exe";
    }
  }
  ASSERT_EQ(badge_image.rfind(root + "/", 0), 0u) << "no broker of the install runs";
  const std::string events = root + "/var/log/kiv/eventlog/KIVHostBroker.events";
  pid_t badge = -1;
  ASSERT_TRUE(Within(seconds(30), [&] {
    for (const broker::testing::ProcessEntry& e : broker::testing::AllProcesses()) {
      if (e.image == badge_image && e.state != 'Z') {
        EXPECT_EQ(e.uid, kOwner);
        badge = e.pid;
      }
    }
    return badge > 0;
  })) << testing::Read(events);
  EXPECT_NE(testing::Read("/proc/" + std::to_string(badge) + "/cgroup").find("/session-" + std::to_string(kSession) + ".scope"),
            std::string::npos);
  EXPECT_EQ(testing::Read(badge_image).find("this program is not built yet"), std::string::npos) << "a stand-in";
  EXPECT_TRUE(Within(seconds(30), [&] {
    return testing::Read(events).find("reason=badge-reproof prior=WAIT_BADGE next=ON_VISIBLE") != std::string::npos;
  })) << testing::Read(events);
  // Its window on the run's desktop, as another client (root, by its uid) finds it: the badge's
  // size at its place, mapped, placed by no window manager.
  const std::string look = "xwininfo -display " + desktop + " -root -children | awk '/ 360x100\\+20\\+20 / { print $1 }' |"
                           " while read -r w; do xwininfo -display " + desktop + " -id \"$w\"; done >" + folder_ +
                           "/badge.window 2>&1";
  EXPECT_TRUE(Within(seconds(30), [&] {
    testing::Sh("XAUTHORITY=/dev/null; export XAUTHORITY; " + look);
    const std::string window = testing::Read(folder_ + "/badge.window");
    return window.find("Map State: IsViewable") != std::string::npos &&
           window.find("Override Redirect State: yes") != std::string::npos;
  })) << testing::Read(folder_ + "/badge.window");

  // Ctrl-C ends the run, and the badge with the broker.
  ASSERT_EQ(::kill(-run.pid, SIGINT), 0);
  Drain(run, seconds(60));
  ASSERT_TRUE(Ended(run, seconds(60))) << run.text;
  EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.text;
  EXPECT_TRUE(Within(seconds(10), [&] {
    const std::optional<broker::testing::ProcessEntry> left = broker::testing::ReadProcess(badge);
    return !left || left->state == 'Z' || left->image != badge_image;
  }))
      << "the badge outlived the run";
  EXPECT_TRUE(HostGone(seconds(10)));
  for (const char* noted : {"/start.answer", "/badge.window"}) ::unlink((folder_ + noted).c_str());
}

}  // namespace
}  // namespace kiv::host::devinstall
