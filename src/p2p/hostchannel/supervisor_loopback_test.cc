// The supervisor's own steps over a real activation store and the activation service on
// loopback: a host whose activation the driver completed gets a serving channel registered
// under its tuple; a host never activated gets none. The registration is served by the
// scripted v3 service on a fixture of its own.
#include <future>

#include <gtest/gtest.h>

#include "contract/contract.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/hostadapter/activation_testing.h"
#include "p2p/hostchannel/supervisor.h"
#include "p2p/hostchannel/v3service_testing.h"

namespace kiv::p2p::hostchannel {
namespace {

namespace avt = ruzozaractivationv1::testing;

class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

// The settings' steps, with the registration sent to the v3 service instead of the activation
// service's URL.
struct Redirected final : DialSteps {
  std::unique_ptr<DialSteps> real;
  hostadapter::SupervisorConfig v3;
  int drivers = 0;
  Result<ActivationFacts> Snapshot() override { return real->Snapshot(); }
  Error Repair(const ActivationFacts& p) override { return real->Repair(p); }
  ruri::PolicyStatus PolicyStatus() override { return real->PolicyStatus(); }
  bool Completed(const ActivationFacts& p) override { return real->Completed(p); }
  Status RollForward(const Context& ctx) override {
    ++drivers;
    return real->RollForward(ctx);
  }
  hostadapter::SentReceipt FreshRead(const Context& ctx) override { return real->FreshRead(ctx); }
  Result<hostadapter::RequiredTuple> ValidatedRead(uint64_t now, const ActivationFacts& p,
                                                   const hostadapter::verifiedReceipt& read) override {
    return real->ValidatedRead(now, p, read);
  }
  Result<hostadapter::RequiredTuple> ServingTuple(const ActivationFacts& p) override { return real->ServingTuple(p); }
  Result<Registered> Register(const Context& ctx, const hostadapter::RequiredTuple& t) override {
    return hostchannel::Register(ctx, t.AssociationGeneration, t.PolicyRevision, t.PolicyStateDigestBase64, v3);
  }
  std::shared_ptr<ServedChannelV3> Build(const Context& ctx, Registered r) override {
    return real->Build(ctx, std::move(r));
  }
};

struct Rig {
  hostadapter::testing::ActivationRig activation;
  testing::V3Service v3{std::string(avt::kIssuer), std::string(avt::kEnvironment)};
  Redirected* steps = nullptr;

  Result<std::unique_ptr<Supervisor>> Make() {
    auto owned = std::make_unique<Redirected>();
    owned->real = NewSettingsSteps(activation.config);
    owned->v3 = activation.config;
    owned->v3.SignalURL = v3.URL();
    owned->v3.OutboundPolicy = v3.Trusting();
    owned->v3.FramePins = v3.Pins();
    steps = owned.get();
    return Supervisor::New(activation.config, std::move(owned));
  }
};

TEST(SupervisorLoopbackTest, ACompletedActivationGetsAChannelUnderItsTuple) {
  Rig rig;
  auto activated = rig.activation.Activate();
  ASSERT_TRUE(activated.second) << activated.second.error().Text();
  auto sup = rig.Make();
  ASSERT_TRUE(sup) << sup.error().Text();
  const auto head = hostadapter::view(rig.activation.Snapshot().LastRecord);
  testing::Tuple tuple{head.AssociationGeneration, head.PolicyRevision, head.PolicyStateDigestBase64};
  auto served = std::async(std::launch::async, [&] { return rig.v3.ServeRegistration(avt::kIssuedAt, tuple); });
  auto ch = (*sup)->DialHostV3(rig.activation.Ctx(), rig.activation.config.HostID);
  auto seen = served.get();
  ASSERT_TRUE(ch) << ch.error().Text();
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(rig.steps->drivers, 1);  // REQUIRED: the driver confirms the activation first
  auto live = (*sup)->Channels();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].first, rig.activation.Snapshot().HighWater.Digest);
  EXPECT_FALSE((*ch)->Done());
  (*sup)->Close();
  EXPECT_TRUE((*ch)->Done());
  EXPECT_TRUE((*sup)->Channels().empty());
  EXPECT_TRUE(seen.session->WaitClosed(std::chrono::seconds(5)).closed);
}

TEST(SupervisorLoopbackTest, AQuarantinedMirrorRetiresTheChannelAndFailsEveryLaterDial) {
  Rig rig;
  auto activated = rig.activation.Activate();
  ASSERT_TRUE(activated.second) << activated.second.error().Text();
  auto sup = rig.Make();
  ASSERT_TRUE(sup) << sup.error().Text();
  const auto head = hostadapter::view(rig.activation.Snapshot().LastRecord);
  testing::Tuple tuple{head.AssociationGeneration, head.PolicyRevision, head.PolicyStateDigestBase64};
  auto served = std::async(std::launch::async, [&] { return rig.v3.ServeRegistration(avt::kIssuedAt, tuple); });
  auto ch = (*sup)->DialHostV3(rig.activation.Ctx(), rig.activation.config.HostID);
  auto seen = served.get();
  ASSERT_TRUE(ch) << ch.error().Text();

  // The driver's read finds a regressed record: the mirror is quarantined, the channel retired.
  rig.activation.service.Arm(hostadapter::testing::Knob::kRegressed, "read");
  auto r = (*sup)->DialHostV3(rig.activation.Ctx(), rig.activation.config.HostID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), hostactivation::ErrActivationRepairPending())) << r.error().Text();
  EXPECT_TRUE((*ch)->Done());
  EXPECT_TRUE((*sup)->Channels().empty());
  EXPECT_TRUE(seen.session->WaitClosed(std::chrono::seconds(5)).closed);

  // Later dials see the quarantine in the store: the repair error, without a driver or a read.
  const auto sent = rig.activation.Operations().size();
  const int drivers = rig.steps->drivers;
  for (int i = 0; i < 2; ++i) {
    auto again = (*sup)->DialHostV3(rig.activation.Ctx(), rig.activation.config.HostID);
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), hostactivation::ErrActivationRepairPending())) << again.error().Text();
  }
  EXPECT_EQ(rig.activation.Operations().size(), sent);
  EXPECT_EQ(rig.steps->drivers, drivers);
}

TEST(SupervisorLoopbackTest, AHostNeverActivatedRunsNoDriverAndGetsNoChannel) {
  Rig rig;
  auto sup = rig.Make();
  ASSERT_TRUE(sup) << sup.error().Text();
  auto ch = (*sup)->DialHostV3(rig.activation.Ctx(), rig.activation.config.HostID);
  ASSERT_FALSE(ch);
  EXPECT_TRUE(Is(ch.error(), hostadapter::ErrServerAgreementRequired())) << ch.error().Text();
  EXPECT_EQ(rig.steps->drivers, 0);
  EXPECT_EQ(rig.activation.Operations(), std::vector<std::string>{"read"});  // the fresh read only
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
