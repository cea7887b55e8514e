// A small fixture around one authority with a fake clock, a manual task runner, a recording
// store and recording effects.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "host/authority/authority.h"
#include "host/authority/fakes_testing.h"

namespace kiv::host::authority::testing {

inline Policy NativePolicy() {
  Policy p;
  p.Scope = std::string(kScopeFreshDevNativeRDP);
  p.Version = 1;
  p.InstallationID[0] = 0x42;
  p.Revision = 7;
  p.OwnerSID = "S-1-5-21-10-20-30-1001";
  p.OperatorGroupSID = "S-1-5-21-10-20-30-1100";
  p.SelectedMode = kModeNativeRDP;
  p.OffRevision = 7;
  p.NotificationPolicyDigest[0] = 1;
  p.MinimumStateSchema = 1;
  p.MinimumSecurityRelease = 1;
  return p;
}

inline Policy AttendedStreamPolicy() {
  Policy p = NativePolicy();
  p.Scope = std::string(kScopeAttendedStream);
  p.Version = 2;
  return p;
}

inline Policy UnattendedPolicy() {
  Policy p = NativePolicy();
  p.Scope = std::string(kScopeUnattendedStream);
  p.Version = 3;
  p.MinimumStateSchema = 3;
  p.MinimumSecurityRelease = 20261016;
  return p;
}

class AuthorityFixture : public ::testing::Test {
 protected:
  FakeClock clock{Time::FromUnixSeconds(1'800'000'000)};
  // The context of the requests a test makes; it never ends.
  const Context ctx = Context::Background(clock);
  ManualRunner runner;
  FakeStore store;
  FakeEffects effects;
  std::unique_ptr<Authority> a;
  const machineservice::Instance runtime{100, 1000};
  const machineservice::Instance badge{200, 2000};
  const machineservice::ConsoleIdentity owner{"S-1-5-21-10-20-30-1001", "S-1-5-5-0-77", 1, 77};
  const machineservice::ConsoleIdentity other{"S-1-5-21-10-20-30-1002", "S-1-5-5-0-88", 1, 88};

  void TearDown() override {
    runner.RunAll();
    a.reset();
  }

  void Make(const Policy& p) {
    AuthorityOptions o;
    o.clock = &clock;
    o.runner = &runner;
    auto made = Authority::NewAuthority(&store, &effects, p, o);
    ASSERT_TRUE(made.has_value());
    a = std::move(*made);
  }

  static machineservice::ConsoleFacts Facts(const machineservice::ConsoleIdentity& id, bool usable, bool certain = true,
                            streamtypes::DesktopClass desktop = kDesktopDefault) {
    machineservice::ConsoleFacts f;
    f.Identity = id;
    f.Usable = usable;
    f.Certain = certain;
    f.Desktop = desktop;
    return f;
  }

  Time Now() const { return clock.Now(); }
  void Advance(Duration d) { clock.Advance(d); }
  void Settle() { runner.RunAll(); }
  // A budget the tick enforces: what it brings has not happened at a tick 1 ms before the budget
  // runs out, and has at the tick where it does.
  void ExpectDueAfter(Duration budget, const std::function<bool()>& happened, std::string_view what = "") {
    Advance(budget - std::chrono::milliseconds(1));
    a->Tick(Now());
    EXPECT_FALSE(happened()) << "1 ms before the budget: " << what;
    Advance(std::chrono::milliseconds(1));
    a->Tick(Now());
    EXPECT_TRUE(happened()) << what;
  }
  // Sharing ends once the budget runs out, not before.
  void ExpectServingEndsAfter(Duration budget) {
    ExpectDueAfter(budget, [this] { return !a->GetSnapshot().Serving; }, "sharing ended");
  }
  // The generation is restarted once the budget runs out, not before.
  void ExpectTransitionAfter(Duration budget, std::string_view what = "") {
    ExpectDueAfter(budget, [this] { return a->StreamTransitionPending(); }, what);
  }

  // A request frame bound to the authority's current state.
  machineservice::Frame Req(machineservice::Mode mode = machineservice::kModeNone) { return CurrentFrame(*a, mode); }
  uint64_t Gen() { return a->GetSnapshot().Generation; }
  std::string Phase() { return a->GetSnapshot().Phase; }

  // Console at the owner, runtime attached, native-RDP sharing started.
  void StartNative(bool resume = false) {
    a->ReconcileObserved(std::nullopt, Facts(owner, true));
    ASSERT_TRUE(a->Attach(runtime).has_value());
    ASSERT_TRUE(a->Start(ctx, kModeNativeRDP, resume, owner).has_value());
  }
  // Binds the badge (ready at once) and proves its visibility.
  void BindAndProve(uint64_t sequence = 1, uint64_t window = 0x55) {
    ASSERT_TRUE(a->bindIndicator(badge, owner, Gen(), false).has_value());
    ASSERT_TRUE(a->Visible(badge, Gen(), sequence, window, true, Now()).has_value());
  }
  // Issues and acknowledges one lease; returns its sequence.
  uint64_t LeaseAndAck() {
    auto lease = a->IssueCurrent(runtime, Now(), true, true, Req());
    EXPECT_TRUE(lease.has_value()) << (lease ? "" : lease.error().Text());
    if (!lease) return 0;
    EXPECT_TRUE(a->Acknowledge(runtime, Gen(), lease->sequence, Now()).has_value());
    return lease->sequence;
  }
  // Acknowledges the drain of the current generation and runs every task.
  void DrainAndSettle() {
    Settle();
    ASSERT_TRUE(a->DrainAcknowledged(runtime, Gen(), true, a->GetSnapshot().Epoch).has_value());
    Settle();
  }
};

}  // namespace kiv::host::authority::testing
