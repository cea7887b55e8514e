// The broker's notice life with the real KIVHostSecureNotice, started by the broker's own
// notice system as the restricted helper, on the secure display of a locked console: the notice
// proves the broker, shows its banner and proves it round by round, which the broker takes as
// evidence; a window over a corner of the banner ends the evidence. The machine and the broker
// image the test runs as: host/broker/streamlaunch/realhelpers_testing.h.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/streamconsole/tracker.h"
#include "host/broker/streamlaunch/realhelpers_testing.h"
#include "host/broker/streamnotice/notice.h"
#include "host/broker/streamnotice/noticesystem.h"
#include "host/machineservice/launchpackage_testing.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "platform/console/console.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xlib.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/process/process.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
using machineservice::DesktopClass;
using machineservice::Instance;
using streamtypes::SecureNoticeBinding;
using streamtypes::SecureNoticeEvidence;
using testing::kHelperSession;

class systemIdentity final : public machineservice::PipeIdentity {
 public:
  Result<std::vector<Principal>> Resolve(std::string_view sid) const override {
    if (sid == "S-1-5-18") return std::vector<Principal>{{Principal::Kind::User, 0}};
    return Fail(Error::New("unknown SID"));
  }
  Result<std::string> UserSID(uid_t uid) const override {
    if (uid == 0) return std::string("S-1-5-18");
    return "S-1-5-21-1-2-3-" + std::to_string(uid);
  }
  Result<std::vector<std::string>> SIDsOf(const platform::PeerCredentials& peer) const override {
    return std::vector<std::string>{*UserSID(peer.uid)};
  }
};

class noConsoleSystem final : public streamConsoleSystem {
 public:
  uint32_t OSMajorVersion() const override { return 10; }
  Result<uint32_t> ActiveConsoleSessionId() const override { return Fail(machineservice::ErrAuthorityRefused()); }
  Result<Bytes> QueryWTS(uint32_t, uint32_t) const override { return Fail(machineservice::ErrAuthorityRefused()); }
};

testing::Machine LockedConsole() {
  testing::Machine m;
  m.lock = "1";
  m.input = platform::desktop::DesktopKind::kWinlogon;
  return m;
}

class RealSecureNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.emplace(options_);
    ASSERT_TRUE(machine_->ok());
    auto mount = platform::UnifiedCgroupMount();
    ASSERT_TRUE(mount.has_value()) << "the tests need the unified cgroup hierarchy";
    mount_ = *mount;
    cgroup_rel_ = "/kiv-realnotice-" + std::to_string(::getpid());
    session_rel_ = cgroup_rel_ + "/session-" + std::to_string(kHelperSession) + ".scope";
    ASSERT_EQ(::mkdir((mount_ + cgroup_rel_).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((mount_ + session_rel_).c_str(), 0755), 0);
    package_ = std::make_unique<machineservice::testing::OneImagePackage>(machine_->broker_dir(), kSecureNoticeImage,
                                                                      KIV_SECURE_NOTICE_PROGRAM);
    BrokerSecureNotices::Options o;
    o.package = package_.get();
    o.stream_package = true;
    o.release = kSecureNoticeMinRelease;
    o.own_token = []() -> Result<platform::TokenFacts> {
      platform::TokenFacts t;
      t.user_sid = t.owner_sid = "S-1-5-18";
      return t;
    };
    o.verify_own_token = [](const platform::TokenFacts&) { return Ok(); };
    o.broker_instance = []() -> Result<Instance> {
      auto self = platform::Process::Self();
      if (!self) return Fail(self.error());
      return Instance{static_cast<uint32_t>(self->pid()), self->start()};
    };
    o.session_cgroup = [this](uint32_t session) -> Result<std::string> {
      if (session != kHelperSession) return Fail(machineservice::ErrAuthorityRefused());
      return session_rel_;
    };
    o.identity.machine = {11, 22, 33};
    o.platform_root = machine_->root();
    system_.emplace(o);
    pipes_ = machineservice::PipeEnvironment{machine_->roots().PipeNamespace(), &identity_, &SystemClock()};
    // The broker's observation: the console session locked, on the secure desktop.
    streamtypes::StreamConsoleFacts facts;
    facts.session = kHelperSession;
    facts.state = streamtypes::kConsoleStateLocked;
    facts.logon = 77;
    facts.userTag[0] = 1;
    auto got = tracker_.refreshValidatedWithin(
        [&](const std::function<void(Time)>&) {
          return streamServingSample{facts, DesktopClass::Secure, Instance{4242, 99}, std::nullopt};
        },
        nullptr, StreamConsoleTracker::kWindow);
    ASSERT_FALSE(got.err);
    binding_.Console = got.snapshot;
    binding_.Boot.fill(0xB0);
    binding_.Generation = 12;
    binding_.Count = 3;
  }
  void TearDown() override {
    for (int i = 0; i < 1500; ++i) {  // bound for the killed notice to leave its cgroup
      std::ifstream in(mount_ + session_rel_ + "/cgroup.procs");
      pid_t pid;
      if (!(in >> pid)) break;
      std::this_thread::sleep_for(2ms);
    }
    for (const auto& e : std::filesystem::directory_iterator(mount_ + session_rel_)) {
      if (e.is_directory()) ::rmdir(e.path().c_str());
    }
    ::rmdir((mount_ + session_rel_).c_str());
    ::rmdir((mount_ + cgroup_rel_).c_str());
    package_.reset();
    std::filesystem::remove(machine_->broker_dir() + "/" + std::string(kSecureNoticeImage));
  }

  secureNoticeEnd Run() {
    auto bounded = WithTimeout(Context::Background(), 60s);
    const Context& ctx = bounded.first;
    return RunSecureNotice(ctx, *system_, pipes_, &tracker_, observer_, [this] { return still_.load(); },
                           [this](const SecureNoticeEvidence& ev) -> Status {
                             std::lock_guard l(mu_);
                             evidence_.push_back(ev);
                             if (on_evidence_) on_evidence_(evidence_.size());
                             return Ok();
                           },
                           binding_);
  }

  testing::Machine options_ = LockedConsole();  // what the machine is made of, before SetUp
  std::optional<testing::HelperMachine> machine_;
  std::string mount_, cgroup_rel_, session_rel_;
  std::unique_ptr<machineservice::testing::OneImagePackage> package_;
  std::optional<BrokerSecureNotices> system_;
  systemIdentity identity_;
  machineservice::PipeEnvironment pipes_;
  noConsoleSystem wts_;
  StreamConsoleTracker tracker_{SystemClock(), wts_};
  StreamDesktopObserver observer_ = [](uint32_t) { return streamDesktopReading{}; };
  SecureNoticeBinding binding_;
  std::atomic<bool> still_{true};
  std::mutex mu_;
  std::vector<SecureNoticeEvidence> evidence_;
  std::function<void(size_t)> on_evidence_;
};

TEST_F(RealSecureNoticeTest, TheRealNoticeShowsItsBannerAndTheBrokerTakesItsProofs) {
  platform::desktop::testing::Screenshot shot;
  on_evidence_ = [&](size_t n) {
    if (n == 2) shot = platform::desktop::testing::ReadScreenWithXwd(machine_->secure_display().display());
    if (n == 4) still_ = false;
  };
  secureNoticeEnd life = Run();
  ASSERT_EQ(evidence_.size(), 4u) << life.err.Text();
  EXPECT_NE(life.notice.PID, 0u);
  for (const SecureNoticeEvidence& ev : evidence_) {
    EXPECT_EQ(ev.helper, life.notice);
    EXPECT_EQ(ev.binding, binding_);
  }
  EXPECT_TRUE(evidence_.back().currentWithin(life.notice, SystemClock().Now(), 10s, binding_));
  // The banner in the top-right corner of the 800 × 600 secure display, as xwd read it: its
  // colour 8 pixels inside its corners, nothing of it outside.
  ASSERT_TRUE(shot.ok);
  EXPECT_EQ(shot.At(800 - 328 + 8, 8 + 8), 0x141c24u);
  EXPECT_EQ(shot.At(800 - 8 - 8, 44 - 8), 0x141c24u);
  EXPECT_NE(shot.At(800 - 328 - 2, 20), 0x141c24u);
  // The notice was killed with its job.
  EXPECT_FALSE(platform::Process::Open(pid_t(life.notice.PID)).has_value());
}

TEST_F(RealSecureNoticeTest, AWindowOverACornerOfTheBannerEndsTheProofs) {
  auto other = platform::desktop::ConnectLocal(machine_->secure_display().display());
  ASSERT_TRUE(other.has_value());
  size_t covered_at = 0;
  on_evidence_ = [&](size_t n) {
    if (n == 2) {
      // Over the point 8 pixels inside the banner's lower-left corner.
      platform::desktop::testing::MapTestWindow(other->get(), 800 - 328, 44 - 12, 12, 12, 0xffffff);
      XSync(other->get(), False);
      covered_at = n;
    }
    if (n == 30) still_ = false;  // a bound: the cover must end the proofs long before
  };
  secureNoticeEnd life = Run();
  ASSERT_EQ(covered_at, 2u);
  EXPECT_LE(evidence_.size(), 4u) << "the proofs went on under the cover";
  EXPECT_FALSE(life.err.Text().empty()) << "the life ended with an error";
  EXPECT_FALSE(platform::Process::Open(pid_t(life.notice.PID)).has_value());
}

// Where the notice must not show, it gives no proof and the life ends: the console unlocked
// (the input desktop is the user's), or the notice not excluded from the debugger's attach.
class UnlockedConsoleNoticeTest : public RealSecureNoticeTest {
 protected:
  UnlockedConsoleNoticeTest() { options_ = testing::Machine(); }
};
class DebuggableNoticeTest : public RealSecureNoticeTest {
 protected:
  DebuggableNoticeTest() { options_.notice_debugger_excluded = false; }
};

TEST_F(UnlockedConsoleNoticeTest, TheNoticeGivesNoProofOnTheUsersDesktop) {
  secureNoticeEnd life = Run();
  EXPECT_NE(life.notice.PID, 0u) << "the notice was started and proven the broker's: " << life.err.Text();
  EXPECT_TRUE(evidence_.empty());
  EXPECT_FALSE(life.err.Text().empty());
}

TEST_F(DebuggableNoticeTest, TheNoticeGivesNoProofWhileADebuggerMayAttach) {
  secureNoticeEnd life = Run();
  EXPECT_NE(life.notice.PID, 0u) << "the notice was started and proven the broker's: " << life.err.Text();
  EXPECT_TRUE(evidence_.empty());
  EXPECT_FALSE(life.err.Text().empty());
}

}  // namespace
}  // namespace kiv::host::broker

int main(int argc, char** argv) { return kiv::host::broker::testing::RunFromBrokerImage(argc, argv); }
