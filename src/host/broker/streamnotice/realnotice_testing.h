// The broker's notice life with the real KIVHostSecureNotice, for the tests that start it from
// the broker's own notice system as the restricted helper on the secure display of a locked
// console: the machine (host/broker/streamlaunch/realhelpers_testing.h), a session cgroup of the
// test's own, the notice's package, and one life of the notice run to the caller's end, the
// evidence it gives collected. Such a test program's main is testing::RunFromBrokerImage.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/streamconsole/tracker.h"
#include "host/broker/streamlaunch/realhelpers_testing.h"
#include "host/broker/streamnotice/notice.h"
#include "host/broker/streamnotice/noticesystem.h"
#include "host/machineservice/launchpackage_testing.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/systemidentity_testing.h"
#include "host/machineservice/refusal.h"
#include "platform/console/console.h"
#include "platform/desktop/desktop.h"
#include "platform/process/process.h"

namespace kiv::host::broker::testing {

// The session queries the tracker would make: none answers.
class NoConsoleSystem final : public streamConsoleSystem {
 public:
  uint32_t OSMajorVersion() const override { return 10; }
  Result<uint32_t> ActiveConsoleSessionId() const override { return Fail(machineservice::ErrAuthorityRefused()); }
  Result<Bytes> QueryWTS(uint32_t, uint32_t) const override { return Fail(machineservice::ErrAuthorityRefused()); }
};

// The notice system's view of its own process as the running broker: LocalSystem's token,
// taken as verified, and this test program as the broker's instance.
inline void AsLocalSystemBroker(BrokerSecureNotices::Options& o) {
  o.own_token = []() -> Result<platform::TokenFacts> {
    platform::TokenFacts t;
    t.user_sid = t.owner_sid = "S-1-5-18";
    return t;
  };
  o.verify_own_token = [](const platform::TokenFacts&) { return Ok(); };
  o.broker_instance = []() -> Result<machineservice::Instance> {
    auto self = platform::Process::Self();
    if (!self) return Fail(self.error());
    return machineservice::Instance{static_cast<uint32_t>(self->pid()), self->start()};
  };
}

// The machine of a locked console: the login bus's lock on, the input desktop the secure one.
inline Machine LockedConsole() {
  Machine m;
  m.lock = "1";
  m.input = platform::desktop::DesktopKind::kWinlogon;
  return m;
}

// The broker's notice system options for the notice in package on a locked console's secure
// display: the broker running as LocalSystem, the helper session's cgroup at session_cgroup
// (any other session refused), the machine's platform root.
inline BrokerSecureNotices::Options LockedConsoleNoticeOptions(const machineservice::LaunchPackage* package,
                                                               std::string session_cgroup,
                                                               const std::string& platform_root) {
  BrokerSecureNotices::Options o;
  o.package = package;
  o.stream_package = true;
  o.release = kSecureNoticeMinRelease;
  AsLocalSystemBroker(o);
  o.session_cgroup = [session_cgroup = std::move(session_cgroup)](uint32_t session) -> Result<std::string> {
    if (session != kHelperSession) return Fail(machineservice::ErrAuthorityRefused());
    return session_cgroup;
  };
  o.identity.machine = {11, 22, 33};
  o.platform_root = platform_root;
  return o;
}

// The broker's observation of the helper session's console as locked, on the secure desktop,
// taken into tracker. A notice's life holds only while such an observation is fresh (10 s).
inline streamConsoleRefresh ObserveLockedConsoleIn(StreamConsoleTracker& tracker) {
  streamtypes::StreamConsoleFacts facts;
  facts.session = kHelperSession;
  facts.state = streamtypes::kConsoleStateLocked;
  facts.logon = 77;
  facts.userTag[0] = 1;
  return tracker.refreshValidatedWithin(
      [&](const std::function<void(Time)>&) {
        return streamServingSample{facts, machineservice::DesktopClass::Secure, machineservice::Instance{4242, 99},
                                   std::nullopt};
      },
      nullptr, StreamConsoleTracker::kWindow);
}

// The fixture: SetUp makes the machine of options_ (a derived fixture may change it in its
// constructor), the session cgroup, the package holding the notice built as
// KIV_SECURE_NOTICE_PROGRAM, and the broker's notice system; Run is one life of the notice.
class RealNoticeFixture : public ::testing::Test {
 protected:
  // cgroup_tag names the cgroup the test makes for the helper session, "/kiv-<tag>-<pid>".
  explicit RealNoticeFixture(std::string cgroup_tag) : cgroup_tag_(std::move(cgroup_tag)) {}

  void SetUp() override {
    machine_.emplace(options_);
    ASSERT_TRUE(machine_->ok());
    auto mount = platform::UnifiedCgroupMount();
    ASSERT_TRUE(mount.has_value()) << "the tests need the unified cgroup hierarchy";
    mount_ = *mount;
    cgroup_rel_ = "/kiv-" + cgroup_tag_ + "-" + std::to_string(::getpid());
    session_rel_ = cgroup_rel_ + "/session-" + std::to_string(kHelperSession) + ".scope";
    ASSERT_EQ(::mkdir((mount_ + cgroup_rel_).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((mount_ + session_rel_).c_str(), 0755), 0);
    package_ = std::make_unique<machineservice::testing::OneImagePackage>(machine_->broker_dir(), kSecureNoticeImage,
                                                                          KIV_SECURE_NOTICE_PROGRAM);
    BrokerSecureNotices::Options o = LockedConsoleNoticeOptions(package_.get(), session_rel_, machine_->root());
    system_.emplace(o);
    pipes_ = machineservice::PipeEnvironment{machine_->roots().PipeNamespace(), &identity_, &SystemClock()};
    ObserveLockedConsole();
    binding_.Boot.fill(0xB0);
    binding_.Generation = 12;
    binding_.Count = 3;
  }
  void TearDown() override {
    for (int i = 0; i < 1500; ++i) {  // bound for the killed notice to leave its cgroup
      std::ifstream in(mount_ + session_rel_ + "/cgroup.procs");
      pid_t pid;
      if (!(in >> pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const auto& e : std::filesystem::directory_iterator(mount_ + session_rel_)) {
      if (e.is_directory()) ::rmdir(e.path().c_str());
    }
    ::rmdir((mount_ + session_rel_).c_str());
    ::rmdir((mount_ + cgroup_rel_).c_str());
    package_.reset();
    std::filesystem::remove(machine_->broker_dir() + "/" + std::string(kSecureNoticeImage));
  }

  // The broker's observation: the console session locked, on the secure desktop. A life holds
  // only while the observation is fresh (10 s), so each life starts from a new one.
  void ObserveLockedConsole() {
    auto got = ObserveLockedConsoleIn(tracker_);
    ASSERT_FALSE(got.err);
    binding_.Console = got.snapshot;
  }

  secureNoticeEnd Run() {
    auto bounded = WithTimeout(Context::Background(), std::chrono::seconds(60));
    const Context& ctx = bounded.first;
    return RunSecureNotice(ctx, *system_, pipes_, &tracker_, observer_, [this] { return still_.load(); },
                           [this](const streamtypes::SecureNoticeEvidence& ev) -> Status {
                             std::lock_guard l(mu_);
                             evidence_.push_back(ev);
                             if (on_evidence_) on_evidence_(evidence_.size());
                             return Ok();
                           },
                           binding_);
  }

  const std::string cgroup_tag_;
  Machine options_ = LockedConsole();  // what the machine is made of, before SetUp
  std::optional<HelperMachine> machine_;
  std::string mount_, cgroup_rel_, session_rel_;
  std::unique_ptr<machineservice::testing::OneImagePackage> package_;
  std::optional<BrokerSecureNotices> system_;
  machineservice::testing::SystemOnlyIdentity identity_;
  machineservice::PipeEnvironment pipes_;
  NoConsoleSystem wts_;
  StreamConsoleTracker tracker_{SystemClock(), wts_};
  StreamDesktopObserver observer_ = [](uint32_t) { return streamDesktopReading{}; };
  streamtypes::SecureNoticeBinding binding_;
  std::atomic<bool> still_{true};
  std::mutex mu_;
  std::vector<streamtypes::SecureNoticeEvidence> evidence_;  // under mu_
  std::function<void(size_t)> on_evidence_;
};

}  // namespace kiv::host::broker::testing
