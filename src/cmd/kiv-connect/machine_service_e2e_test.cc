// kiv-connect's machine-service setting against a running broker: a development install with the
// real broker, the link program as its runtime (RUZOzar) and as its kiv-ruri.exe, the badge as
// KIVHostSession.exe, the signalling service the link program was built to reach, a user at the
// console, and the service manager program running the services (the broker's own sharing runs'
// set-up). The host manager's front end (the driver: the program's machine front end, controller
// and machine pairing, without the window) runs as the install's owner, the console user, in the
// console session, over the real Status and Control pipes: it attaches, starts sharing and stops
// it, and pairs, which runs the installed link program's `machine-pair` as its connector child;
// and it turns the broker's native-RDP resume preference on and off through its resume checkbox.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class MachineServiceE2E : public bt::SharingE2E {
 protected:
  void SetUp() override {
    bt::SharingInstall o;
    o.programs = bt::PackagePrograms(KIV_E2E_BROKER, KIV_E2E_LINK, KIV_E2E_STANDIN);
    o.programs["KIVHostSession.exe"] = KIV_E2E_SESSION;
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

  std::vector<pid_t> MachinePairProcesses() {
    std::vector<pid_t> out;
    for (pid_t pid : bt::ImageProcesses(install_.package_directory + "/kiv-ruri.exe")) {
      auto p = bt::ReadProcess(pid);
      if (p && p->args.size() > 1 && p->args[1] == "machine-pair") out.push_back(pid);
    }
    return out;
  }

  ServiceStatus runtime_;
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

}  // namespace
}  // namespace kiv::cmd::kivconnect
