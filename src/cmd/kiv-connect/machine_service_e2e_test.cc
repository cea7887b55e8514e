// kiv-connect's machine-service setting against a running broker: a development install with the
// real broker, the link program as its runtime (RUZOzar) and as its kiv-ruri.exe, the badge as
// KIVHostSession.exe, the signalling service the link program was built to reach, a user at the
// console, and the service manager program running the services (the broker's own sharing runs'
// set-up). The host manager's front end (the driver: the program's machine front end, controller
// and machine pairing, without the window) runs as the install's owner, the console user, in the
// console session, over the real Status and Control pipes: it attaches, starts sharing and stops
// it, and pairs, which runs the installed link program's `machine-pair` as its connector child;
// and it turns the broker's native-RDP resume preference on and off through its resume checkbox.
// Then the program itself, window and all, installed as the package's KIVHostPreview.exe, on the
// console's display: built pinned to the install's publisher it opens the machine and its
// window's Sharing menu reaches the broker (and a copy outside the package is refused); built
// pinned to another publisher it refuses the install and shows nothing.
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/kiv-connect/process_testing.h"
#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/remote_desktop_testing.h"
#include "host/broker/e2e/sharing_e2e_testing.h"
#include "platform/service/service.h"

namespace kiv::cmd::kivconnect {
namespace {

namespace bt = host::broker::testing;
using platform::ServiceStatus;

constexpr uint32_t kRuntimeUid = 61871;
constexpr uid_t kOwnerUid = 65534;  // the console user: an account of the machine's that runs nothing here
constexpr gid_t kOperatorGid = 61873;
constexpr uint32_t kSession = 11;
// The breadcrumb of a host manager start that failed (the refusal itself is not printed).
constexpr const char* kFailedStart = "step=final-error-exit reason=preview-run-failed";

using testing::Exited;
using testing::ReadFile;

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class MachineServiceE2E : public bt::SharingE2E {
 protected:
  // The package's KIVHostPreview.exe: the program pinned to the install's publisher.
  virtual std::string PreviewProgram() const { return KIV_CONNECT_PROGRAM; }
  std::string InstalledPreview() const { return install_.package_directory + "/KIVHostPreview.exe"; }
  void SetUp() override {
    bt::SharingInstall o;
    o.programs = bt::PackagePrograms(KIV_E2E_BROKER, KIV_E2E_LINK, KIV_E2E_STANDIN);
    o.programs["KIVHostSession.exe"] = KIV_E2E_SESSION;
    o.programs["KIVHostPreview.exe"] = PreviewProgram();
    o.runtime_uid = kRuntimeUid;
    o.owner_uid = kOwnerUid;
    o.operator_gid = kOperatorGid;
    o.session = kSession;
    o.console = true;
    o.desktops = true;
    o.signal.access_receipts = true;
    o.signal.access_proof_with_lease_key = true;
    o.before_serving = [this] { bt::AllowRemoteDesktop(root_->roots().RegistryStore(), *manager_, KIV_E2E_STANDIN); };
    ASSERT_NO_FATAL_FAILURE(Install(o));
    // The login manager names the session's user by the account's own name, which the host
    // manager's console admission looks up (the stand-in's name is no account of this machine).
    const passwd* owner = ::getpwuid(kOwnerUid);
    ASSERT_NE(owner, nullptr);
    const std::string session_file = root_->roots().Under("/run/systemd/sessions/" + std::to_string(kSession));
    std::string record;
    {
      std::ifstream in(session_file);
      std::stringstream text;
      text << in.rdbuf();
      record = text.str();
    }
    const size_t at = record.find("USER=kivowner\n");
    ASSERT_NE(at, std::string::npos) << record;
    record.replace(at, std::string("USER=kivowner").size(), std::string("USER=") + owner->pw_name);
    std::ofstream(session_file) << record;
  }

  // The broker's runtime started by a console start and the machine turned off again, so that
  // the host manager meets it idle with its runtime running; the runtime's state folder holds a
  // pairing, so a serving run registers.
  void StartRuntime() {
    runtime_ = StartRuntimeThenOff([this] { (void)SeedPairing(); });
    ASSERT_FALSE(HasFailure());
  }

  // The driver's steps as the console user in the console session's scope.
  bt::Ran HostManager(const std::vector<std::string>& steps) {
    std::string command = std::string("'") + KIV_CONNECT_MACHINE_DRIVER + "'";
    for (const std::string& s : steps) command += " " + s;
    const std::string line = InConsoleSession(kOwnerUid, command);
    EXPECT_FALSE(line.empty()) << "no unified cgroup hierarchy";
    if (line.empty()) return {};
    return bt::RunProgram({"/bin/sh", "-c", line}, {"KIV_PLATFORM_ROOT=" + root_->path(), "PATH=/usr/bin:/bin"});
  }

  // The environment of the program as the console user on the console's display: its profile
  // folder (where the web view's data goes) and runtime folder under the platform root, the
  // user's own.
  std::vector<std::string> ProgramEnvironment() {
    const std::string home = root_->path() + "/nonexistent";  // the console user's profile folder
    const std::string runtime = root_->path() + "/run/user/" + std::to_string(kOwnerUid);
    for (const std::string& folder : {home, root_->path() + "/run/user", runtime}) {
      ::mkdir(folder.c_str(), 0755);
    }
    for (const std::string& folder : {home, runtime}) {
      EXPECT_EQ(::chown(folder.c_str(), kOwnerUid, kOwnerUid), 0) << folder;
      EXPECT_EQ(::chmod(folder.c_str(), 0700), 0) << folder;
    }
    return {"KIV_PLATFORM_ROOT=" + root_->path(), "PATH=/usr/bin:/bin", "DISPLAY=" + session_display_->display(),
            "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "GDK_BACKEND=x11"};
  }

  // Starts `program --machine-service` as the console user in the console session's scope, with
  // a session bus of its own, its output (both streams) to `out`; the pid of the bus's runner,
  // whose exit status is the program's.
  pid_t StartProgram(const std::string& program, const std::string& out) {
    const std::string line =
        InConsoleSession(kOwnerUid, "/usr/bin/dbus-run-session -- '" + program + "' --machine-service");
    EXPECT_FALSE(line.empty()) << "no unified cgroup hierarchy";
    if (line.empty()) return -1;
    std::vector<std::string> environment = ProgramEnvironment();
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);  // the first of a name counts
    return testing::Spawn({"/bin/sh", "-c", line}, std::move(environment), out, /*append=*/false);
  }

  // A start that must be refused: its exit status (-1 when it still ran after 60 s, then it is
  // killed), whether a host manager window showed meanwhile, and what it printed.
  struct Refused {
    int status = -1;
    bool shown = false;
    std::string said;
  };
  Refused RunRefused(const std::string& program, const std::string& out) {
    Refused r;
    const pid_t started = StartProgram(program, out);
    if (started <= 0) return r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      r.shown = r.shown || !HostWindow().empty();
      int st = 0;
      if (::waitpid(started, &st, WNOHANG) == started) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (r.status < 0) {
      for (pid_t p : bt::ImageProcesses(program)) ::kill(p, SIGKILL);
      (void)Exited(started, std::chrono::seconds(10));
    }
    r.said = ReadFile(out);
    return r;
  }

  // A command line's output on the console's display.
  std::string OnDisplay(const std::string& command) {
    return testing::Shell("export DISPLAY='" + session_display_->display() + "'; " + command);
  }

  // The host manager window's X id on the console's display, "" while there is none.
  std::string HostWindow() {
    std::string id = OnDisplay("xdotool search --onlyvisible --name '^KIV Host — Beta$' 2>/dev/null");
    if (const size_t end = id.find('\n'); end != std::string::npos) id.resize(end);
    return id;
  }

  // openbox on the console's display, as a desktop session has a window manager.
  void StartWindowManager() {
    std::string display = "DISPLAY=" + session_display_->display();
    std::vector<std::string> argv{"openbox", "--sm-disable"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp{display.data(), nullptr};
    ASSERT_EQ(::posix_spawnp(&window_manager_, "openbox", nullptr, nullptr, args.data(), envp.data()), 0);
    ASSERT_TRUE(bt::Eventually(
        [&] {
          return OnDisplay("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << "openbox did not come up";
  }

  void TearDown() override {
    if (window_manager_ > 0) {
      ::kill(window_manager_, SIGTERM);
      ::waitpid(window_manager_, nullptr, 0);
    }
    bt::SharingE2E::TearDown();
  }

  std::vector<pid_t> MachinePairProcesses() {
    std::vector<pid_t> out;
    for (pid_t pid : bt::ImageProcesses(install_.package_directory + "/kiv-ruri.exe")) {
      auto p = bt::ReadProcess(pid);
      if (p && p->args.size() > 1 && p->args[1] == "machine-pair") out.push_back(pid);
    }
    return out;
  }

  ServiceStatus runtime_;
  pid_t window_manager_ = -1;
};

// How often text occurs in a log.
size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST_F(MachineServiceE2E, TheHostManagerAttachesStartsAndStopsSharingAndPairsThroughTheBroker) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  const std::string before = Log("KIVHostBroker");
  const bt::Ran run = HostManager({"attached", "admission", "start", "stop", "pair", "stop"});
  ASSERT_EQ(run.status, 0) << run.out << Logs();
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out << Logs();
  // Attached to the idle machine from its status frames; the console user in the console
  // session is admitted.
  EXPECT_EQ(lines[0], "attached stopped machine=1") << run.out;
  EXPECT_EQ(lines[1], "admission session=" + std::to_string(kSession)) << run.out;
  // The start over the Control pipe: the broker turns sharing on (its badge shown in the
  // console session) and the runtime's serving run registers, which the host manager sees as
  // its run being ready.
  EXPECT_EQ(lines[2], "start ready -") << run.out << Logs();
  // The stop: the broker's stop over the Control pipe ends sharing, and the host manager's run
  // is stopped without a failure.
  EXPECT_EQ(lines[3], "stop stopped ok") << run.out << Logs();
  const std::string after = Log("KIVHostBroker");
  ASSERT_EQ(after.compare(0, before.size(), before), 0) << "the broker's log was not appended to";
  const std::string during = after.substr(before.size());
  EXPECT_EQ(Count(during, "reason=start prior=OFF next=WAIT_BADGE"), 1u) << during;
  EXPECT_EQ(Count(during, "phase observation: phase=ready "), 1u) << during;
  EXPECT_EQ(Count(during, "OFF transition: off_path=broker-stop-control"), 1u) << during;
  // The pairing while sharing is off: the installed link program's machine-pair as the host
  // manager's connector child, whose pairing window (through the broker's ticket and the
  // runtime's pairing) gives the host manager a pairing code to hold; the stop ends it.
  EXPECT_EQ(lines[4], "pair pairing code=1 -") << run.out << Logs();
  EXPECT_EQ(lines[5], "stop stopped ok") << run.out << Logs();
  EXPECT_TRUE(MachinePairProcesses().empty()) << "the connector child outlived the host manager";
  // The runtime served throughout: the same process, still running.
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->pid, runtime_.pid) << Logs();
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->state, bt::kRunningState) << Logs();
}

// The "Keep serving on console takeover" checkbox over the broker: its state is the broker's
// status frame's resume preference (which the set-up's console start leaves on). A click while
// it is on turns it off over the Control pipe without asking, a "No" then changes nothing, and a
// "Yes" at the console turns it on again; each host manager reads what the last one left from
// the broker.
TEST_F(MachineServiceE2E, TheResumeCheckboxSetsTheBrokersNativeRDPPreference) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  const std::string label = "Keep serving on console takeover";
  const bt::Ran first = HostManager({"attached", "resume", "resume-yes", "resume-no"});
  ASSERT_EQ(first.status, 0) << first.out << Logs();
  EXPECT_EQ(Lines(first.out), (std::vector<std::string>{
                                  "attached stopped machine=1",
                                  "resume " + label + " (ON) checked=1 enabled=1",
                                  "resume-click asked=0 " + label + " (OFF) checked=0 enabled=1 -",
                                  "resume-click asked=1 " + label + " (OFF) checked=0 enabled=1 -",
                              }))
      << first.out << Logs();
  const bt::Ran second = HostManager({"attached", "resume", "resume-yes"});
  ASSERT_EQ(second.status, 0) << second.out << Logs();
  EXPECT_EQ(Lines(second.out), (std::vector<std::string>{
                                   "attached stopped machine=1",
                                   "resume " + label + " (OFF) checked=0 enabled=1",
                                   "resume-click asked=1 " + label + " (ON) checked=1 enabled=1 -",
                               }))
      << second.out << Logs();
  const bt::Ran third = HostManager({"attached", "resume"});
  ASSERT_EQ(third.status, 0) << third.out << Logs();
  EXPECT_EQ(Lines(third.out),
            (std::vector<std::string>{"attached stopped machine=1", "resume " + label + " (ON) checked=1 enabled=1"}))
      << third.out << Logs();
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->pid, runtime_.pid) << Logs();
}

// The program pinned to the install's publisher, as the package's KIVHostPreview.exe, its window
// on the console's display: its machine-service start opens the installed package and attaches
// to the broker, and the "Keep serving on console takeover" checkbox of its window's Sharing
// menu, chosen from the keyboard, turns the broker's resume preference off over the Control pipe
// (no question is asked to turn it off); another host manager reads that from the broker. Its web
// view data is the machine-service setting's private folder. SIGTERM ends the program with 0 and
// nothing of it is left. The same program started from outside the package is refused.
TEST_F(MachineServiceE2E, TheProgramPinnedToTheInstallsPublisherDrivesTheBrokerFromItsWindow) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  ASSERT_NO_FATAL_FAILURE(StartWindowManager());
  const std::string label = "Keep serving on console takeover";
  const bt::Ran before = HostManager({"attached", "resume"});
  ASSERT_EQ(Lines(before.out), (std::vector<std::string>{"attached stopped machine=1",
                                                         "resume " + label + " (ON) checked=1 enabled=1"}))
      << before.out << Logs();
  const std::string out = root_->path() + "/kiv-connect.out";
  {
    // Not the package's own program: the package check refuses it before any window.
    const Refused outside = RunRefused(KIV_CONNECT_PROGRAM, out);
    EXPECT_EQ(outside.status, 1) << outside.said;
    EXPECT_FALSE(outside.shown) << outside.said;
    EXPECT_NE(outside.said.find(kFailedStart), std::string::npos) << outside.said;
  }
  const pid_t started = StartProgram(InstalledPreview(), out);
  ASSERT_GT(started, 0);
  std::string window;
  ASSERT_TRUE(bt::Eventually([&] { return !(window = HostWindow()).empty(); }, std::chrono::seconds(90)))
      << "no window titled \"KIV Host — Beta\" appeared\n" << ReadFile(out) << Logs();
  // The menu's checkbox is enabled once the program has read the machine's resume state from the
  // broker's status frames (at its start, then every second); until then the keyboard would land
  // on the next item, and the broker's preference would stay on.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  (void)OnDisplay("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool key --delay 200 F10 Down Return");
  std::string after;
  EXPECT_TRUE(bt::Eventually([&] {
    after = HostManager({"attached", "resume"}).out;
    return after.find("resume " + label + " (OFF) checked=0 enabled=1") != std::string::npos;
  }, std::chrono::seconds(30)))
      << after << ReadFile(out) << Logs();
  EXPECT_FALSE(HostWindow().empty()) << "the window went away\n" << ReadFile(out);
  const std::vector<pid_t> programs = bt::ImageProcesses(InstalledPreview());
  ASSERT_EQ(programs.size(), 1u) << ReadFile(out);
  ASSERT_EQ(::kill(programs[0], SIGTERM), 0);
  EXPECT_EQ(Exited(started, std::chrono::seconds(30)), 0) << ReadFile(out);
  EXPECT_TRUE(bt::ImageProcesses(InstalledPreview()).empty());
  EXPECT_TRUE(HostWindow().empty());
  // The web view's data went to the machine-service setting's folder, private to the user; the
  // preview package's folder was not made.
  const std::string data = root_->path() + "/nonexistent/.local/share/KIV";
  struct stat st {};
  ASSERT_EQ(::stat((data + "/HostServiceUI/webview").c_str(), &st), 0) << data;
  EXPECT_EQ(st.st_uid, kOwnerUid);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  EXPECT_NE(::stat((data + "/HostPreview").c_str(), &st), 0) << "the preview package's folder was made";
  // The runtime served throughout, and the program's end left sharing as it was.
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->pid, runtime_.pid) << Logs();
  EXPECT_EQ(Lines(HostManager({"attached"}).out), (std::vector<std::string>{"attached stopped machine=1"})) << Logs();
}

// The package's KIVHostPreview.exe built pinned to another publisher (a hierarchy of this build
// folder that signed nothing installed).
class OtherPublisherE2E : public MachineServiceE2E {
 protected:
  std::string PreviewProgram() const override { return KIV_CONNECT_OTHER_PINS_PROGRAM; }
};

// It refuses the installed package: its machine-service start ends with 1 and the failed start's
// breadcrumb, no window appears, and the broker is asked nothing.
TEST_F(OtherPublisherE2E, TheProgramPinnedToAnotherPublisherRefusesTheInstall) {
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  ASSERT_NO_FATAL_FAILURE(StartWindowManager());
  const std::string before = Log("KIVHostBroker");
  const Refused refused = RunRefused(InstalledPreview(), root_->path() + "/kiv-connect.out");
  EXPECT_EQ(refused.status, 1) << refused.said;
  EXPECT_FALSE(refused.shown) << refused.said;
  EXPECT_NE(refused.said.find(kFailedStart), std::string::npos) << refused.said;
  // The broker's log has no new line, its resume preference is as it was, and the driver pinned to
  // the install's publisher still attaches.
  const std::string label = "Keep serving on console takeover";
  EXPECT_EQ(Lines(HostManager({"attached", "resume"}).out),
            (std::vector<std::string>{"attached stopped machine=1", "resume " + label + " (ON) checked=1 enabled=1"}))
      << Logs();
  EXPECT_EQ(Log("KIVHostBroker"), before);
}

}  // namespace
}  // namespace kiv::cmd::kivconnect
