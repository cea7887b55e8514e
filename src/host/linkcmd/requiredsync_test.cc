#include "host/linkcmd/requiredsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "p2p/hostadapter/activation_testing.h"
#include "p2p/hostadapter/policysession_testing.h"

namespace kiv::host::linkcmd {
namespace {

namespace ht = p2p::hostadapter::testing;
namespace golden = p2p::ruzozarcontrolv1::testing;

// A receive-only control dialer over the signing service of the test world: each dial gives a
// channel holding the next scripted frame, or fails once the script is used up.
class ScriptedDialer final : public p2p::hostchannel::ControlDialer {
 public:
  explicit ScriptedDialer(std::vector<std::string> frames) : frames_(std::move(frames)) {}
  Result<std::unique_ptr<p2p::hostchannel::ControlChannel>> DialControl(const Context&) const override {
    std::lock_guard<std::mutex> lock(mu_);
    ++dials;
    if (next_ >= frames_.size()) return Fail(Error::New("dial refused"));
    auto ch = std::make_unique<ht::FakeDuplex>(std::string(golden::kChannel), std::string(golden::kHostID));
    ch->Push(frames_[next_++]);
    return std::unique_ptr<p2p::hostchannel::ControlChannel>(std::move(ch));
  }
  mutable std::atomic<int> dials{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
  mutable std::size_t next_ = 0;
};

std::shared_ptr<const Clock> Borrowed(const Clock& clock) { return std::shared_ptr<const Clock>(&clock, [](const Clock*) {}); }

TEST(RequiredControlSession, FirstInstalledSnapshotStartsItAndStopEndsIt) {
  ht::SessionWorld w("required-start");
  auto dialer = std::make_shared<ScriptedDialer>(std::vector<std::string>{w.service.Required(9)});
  auto runtime = StartRequiredControlSessionOver(Context::Background(w.clock), dialer, w.store, Borrowed(w.clock));
  ASSERT_TRUE(runtime) << runtime.error().Text();
  p2p::ruri::PolicyAvailability a = w.store->Availability();
  EXPECT_EQ(a.Status, p2p::ruri::PolicyStatus::kReadyRequired);
  ASSERT_TRUE(a.Snapshot);
  EXPECT_EQ(a.Snapshot->Value.PolicyRevision, 9u);
  Status stopped = (*runtime)->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), Canceled())) << stopped.error().Text();
}

TEST(RequiredControlSession, RefusedFirstSnapshotEndsTheStartWithTheStoresError) {
  ht::SessionWorld w("required-refused");
  // The store already holds revision 11: revision 8 is refused by the store itself.
  auto direct = p2p::hostadapter::StoreSink(w.store);
  ScriptedDialer first({w.service.Required(11)});
  ASSERT_TRUE(p2p::hostadapter::SyncRequiredOnce(Context::Background(w.clock), &first, direct.get(), &w.clock));
  auto dialer = std::make_shared<ScriptedDialer>(std::vector<std::string>{w.service.Required(8)});
  auto runtime = StartRequiredControlSessionOver(Context::Background(w.clock), dialer, w.store, Borrowed(w.clock));
  ASSERT_FALSE(runtime);
  // The store refuses a revision below its high-water mark with its fixed error.
  EXPECT_TRUE(Is(runtime.error(), p2p::ruri::ErrPolicyUnavailable())) << runtime.error().Text();
  EXPECT_EQ(dialer->dials.load(), 1) << "the session was stopped, not left redialling";
  EXPECT_EQ(w.store->Availability().Snapshot->Value.PolicyRevision, 11u);
}

TEST(RequiredControlSession, UnreachableServiceRedialsWithBackOffUntilTheCallerGivesUp) {
  ht::SessionWorld w("required-unreachable");
  auto dialer = std::make_shared<ScriptedDialer>(std::vector<std::string>{});
  auto caller = WithCancel(Context::Background(w.clock));
  std::mutex mu;
  std::vector<Duration> waits;
  auto wait = [&](const Context& c, Duration d) {
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      waits.push_back(d);
      n = waits.size();
    }
    if (n < 4) return Ok();
    caller.second();  // the caller gives up during the fourth back-off
    return c.Check();
  };
  auto runtime = StartRequiredControlSessionOver(caller.first, dialer, w.store, Borrowed(w.clock), wait);
  ASSERT_FALSE(runtime);
  EXPECT_TRUE(Is(runtime.error(), Canceled())) << runtime.error().Text();
  EXPECT_EQ(dialer->dials.load(), 4);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(waits, (std::vector<Duration>{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
                                          std::chrono::seconds(8)}));
  EXPECT_EQ(w.store->Availability().Status, p2p::ruri::PolicyStatus::kUnavailable);
}

TEST(RequiredControlSession, StartNeedsACompleteConfiguration) {
  p2p::hostadapter::SupervisorConfig empty;
  auto runtime = startRequiredControlSession(Context::Background(), empty);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().Text(), p2p::hostadapter::normalize(empty).error().Text());
}

// The operator's activation against the activation service, its REQUIRED policy synced first
// over a control channel into the durable policy store the activation reads.
struct SyncedActivation {
  SyncedActivation() : world("activate-synced") { rig.config.Policy = world.store; }
  std::pair<p2p::hostadapter::ActivationResult, Status> Run(const p2p::hostchannel::ControlDialer& dialer) {
    return ActivateWithSyncedRequiredOver(rig.Ctx(), rig.lease.get(), rig.config, &dialer);
  }
  ht::ActivationRig rig;
  ht::SessionWorld world;
};

TEST(ActivateWithSyncedRequired, SyncsTheRequiredPolicyThenActivates) {
  SyncedActivation t;
  ASSERT_EQ(t.world.store->Availability().Status, p2p::ruri::PolicyStatus::kUnavailable);
  ScriptedDialer dialer({t.world.service.Required(9)});
  auto [result, status] = t.Run(dialer);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(result.State, "activated") << result.String();
  EXPECT_EQ(dialer.dials.load(), 1);
  const p2p::ruri::PolicyAvailability a = t.world.store->Availability();
  EXPECT_EQ(a.Status, p2p::ruri::PolicyStatus::kReadyRequired);
  ASSERT_TRUE(a.Snapshot);
  EXPECT_EQ(a.Snapshot->Value.PolicyRevision, 9u);
  // The activation ran under the synced tuple.
  ASSERT_TRUE(result.CurrentRequiredTuple);
  EXPECT_EQ(result.CurrentRequiredTuple->PolicyRevision, 9u);
  EXPECT_FALSE(t.rig.Operations().empty());
  EXPECT_TRUE(t.rig.service.Faults().empty());
}

TEST(ActivateWithSyncedRequired, AFailedSyncReturnsAnEmptyResultAndNeverActivates) {
  struct Case {
    const char* name;
    std::uint64_t installed;  // a revision the store holds before, 0 for none
    std::vector<std::uint64_t> offered;
    const Error* want;  // null: the dialer's own refusal
  };
  const std::vector<Case> cases = {
      {"unreachable", 0, {}, nullptr},
      {"refused-by-store", 11, {8}, &p2p::ruri::ErrPolicyUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncedActivation t;
    if (c.installed != 0) {
      ScriptedDialer first({t.world.service.Required(c.installed)});
      auto direct = p2p::hostadapter::StoreSink(t.world.store);
      ASSERT_TRUE(p2p::hostadapter::SyncRequiredOnce(Context::Background(t.world.clock), &first, direct.get(), &t.world.clock));
    }
    std::vector<std::string> frames;
    for (std::uint64_t r : c.offered) frames.push_back(t.world.service.Required(r));
    ScriptedDialer dialer(frames);
    auto [result, status] = t.Run(dialer);
    ASSERT_FALSE(status);
    if (c.want) {
      EXPECT_TRUE(Is(status.error(), *c.want)) << status.error().Text();
    } else {
      EXPECT_EQ(status.error().Text(), "dial refused");
    }
    EXPECT_EQ(result.State, "");
    EXPECT_TRUE(t.rig.service.Requests().empty()) << "no activation request after a failed sync";
    EXPECT_FALSE(t.rig.Snapshot().Exchange) << "no transaction begun";
  }
}

TEST(ActivateWithSyncedRequired, ALeaseThatNoLongerHoldsIsRefusedBeforeAnyDial) {
  SyncedActivation t;
  ScriptedDialer dialer({t.world.service.Required(9)});
  t.rig.lease->Release();
  auto [result, status] = t.Run(dialer);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "hostactivation: runtime lock held");
  EXPECT_EQ(result.State, "");
  EXPECT_EQ(dialer.dials.load(), 0);
  EXPECT_TRUE(t.rig.service.Requests().empty());
}

TEST(ActivateWithSyncedRequired, AnIncompleteConfigurationGivesNormalizesError) {
  SyncedActivation t;
  ScriptedDialer dialer({t.world.service.Required(9)});
  p2p::hostadapter::SupervisorConfig broken = t.rig.config;
  broken.SignalURL = "http://signal.example.test";
  auto [result, status] = ActivateWithSyncedRequiredOver(t.rig.Ctx(), t.rig.lease.get(), broken, &dialer);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), p2p::hostadapter::normalize(broken).error().Text());
  EXPECT_EQ(dialer.dials.load(), 0);
}

}  // namespace
}  // namespace kiv::host::linkcmd
