// The program's machine pairing against the scripted connector as the package's link
// program: the child gets the pairing's arguments and the preview pipes, and its exit decides the
// attempt.
#include "cmd/kiv-connect/machine_connector.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "host/authority/offcause.h"
#include "host/machinemanager/broker_testing.h"
#include "host/machinemanager/pairing.h"
#include "host/machineservice/refusal.h"

namespace kiv::cmd::kivconnect {
namespace {

namespace fs = std::filesystem;
namespace mm = host::machinemanager;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Whether the process has ended (gone, or a zombie nobody reaped).
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream s;
  s << in.rdbuf();
  const std::string stat = s.str();
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// A package folder whose link program is the scripted connector running `script`.
struct Package {
  std::string dir;
  explicit Package(const std::string& script) {
    char tmpl[] = "/tmp/kiv-machine-connector-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::copy_file(KIV_CONNECTOR_FIXTURE, dir + "/" + std::string(mm::kLinkProgram));
    std::ofstream(dir + "/script") << script;
  }
  ~Package() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(MachineConnectorStart, TheChildGetsThePairingsArgumentsAndItsExitDecides) {
  struct Case {
    const char* name;
    std::string script;
    int mode;
    std::string want;  // "ok", "expired" or "refused"
  };
  const std::vector<Case> cases = {
      // An expired invitation's 75 comes with the end of the event stream.
      {"expired", "argv args\nexit 75\n", 1, "expired"},
      {"expired after closing its events", "argv args\nclose-events\nexit 75\n", 3, "expired"},
      {"another code", "argv args\nexit 3\n", 0, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Package package(c.script);
    mm::testing::FakePackage installed(package.dir);
    mm::testing::RecordingRuntime r;
    mm::MachinePairing pairing = ProgramMachinePairing();
    Status got = mm::machinePairAttempt(pairing, Context::Background(), c.mode, r.runtime, installed);
    std::string outcome = got ? "ok" : Is(got.error(), host::authority::ErrPairInvitationExpired()) ? "expired" : "refused";
    EXPECT_EQ(outcome, c.want) << (got ? "" : got.error().Text());
    const std::vector<std::string> args = Lines(package.dir + "/args");
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], package.dir + "/" + std::string(mm::kLinkProgram));
    EXPECT_EQ(args[1], "machine-pair");
    EXPECT_EQ(args[2], std::string(mm::PairTarget(c.mode)));
    // The preview pipes are named; a machine pairing manages no access devices.
    bool events = false;
    for (const std::string& a : args) {
      events = events || a.rfind("--preview-", 0) == 0;
      EXPECT_NE(a, "--access-devices");
    }
    EXPECT_TRUE(events);
  }
}

// A child that does not end is stopped when the attempt's context ends, with what it started (the
// program's job is the plain form, a process group: docs/platform-job.md).
TEST(MachineConnectorStart, AChildStillRunningIsStoppedWithTheAttempt) {
  Package package("grandchild grandchild\nhang\n");
  mm::testing::FakePackage installed(package.dir);
  mm::testing::RecordingRuntime r;
  mm::MachinePairing pairing = ProgramMachinePairing();
  auto bounded = WithTimeout(Context::Background(), std::chrono::seconds(2));
  Status got = mm::machinePairAttempt(pairing, bounded.first, 1, r.runtime, installed);
  EXPECT_FALSE(got);
  const std::vector<std::string> pid = Lines(package.dir + "/grandchild");
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_TRUE(Ended(std::stoi(pid[0]))) << "the grandchild still runs";
}

}  // namespace
}  // namespace kiv::cmd::kivconnect
