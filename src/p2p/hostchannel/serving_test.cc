// The serving composition over a completed activation and a real durable policy file: what it
// refuses before any file is opened, the stack it builds (REQUIRED observed from the file, the
// lease trust's current key only, the authority published) and the clean-up of what it made.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/sync/queue.h"
#include "contract/contract.h"
#include "p2p/hostadapter/activation_testing.h"
#include "p2p/hostchannel/admission_source_testing.h"
#include "p2p/hostchannel/channel_testing.h"
#include "p2p/hostchannel/served.h"
#include "p2p/hostchannel/serving.h"
#include "p2p/hostchannel/supervisor.h"
#include "p2p/ruri/policystore.h"
#include "p2p/ruri/policystore_testing.h"
#include "p2p/session/lease_testing.h"

namespace kiv::p2p::hostchannel {
namespace {

namespace golden = ruzozarcontrolv1::testing;
using ruri::testing::PolicyStoreFixture;

// A served channel that records its close.
struct RecordingChannel final : ServedChannelV3 {
  sync::BoundedQueue<sigwire::ExternalV3Inbound> in{1};
  std::atomic<int> closes{0};
  sync::BoundedQueue<sigwire::ExternalV3Inbound>& Inbound() override { return in; }
  Status SendSessionV3(const Context&, std::string_view) override { return Fail(Error::New("test: unused")); }
  void Close() override { closes.fetch_add(1); }
  bool Done() const override { return closes.load() != 0; }
};

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(contract::InitializeContracts());
    auto activated = rig.Activate();
    ASSERT_TRUE(activated.second) << activated.second.error().Text();
    auto v = ruri::PinnedPolicySnapshotVerifier::New({{std::string(golden::kKid), golden::Hex(golden::kServerPubHex)}});
    ASSERT_TRUE(v);
    verifier = *v;
    auto opened = ruri::OpenDurablePolicyStoreWithOffConfirmation(
        rig.dir + "/" + std::string(ruri::kPolicyStateFile), rig.config.HostPriv.secret(), verifier, nullptr,
        &rig.clock, std::make_shared<pairing::UnavailableUnattendedSecretProvider>());
    ASSERT_TRUE(opened.store) << opened.err.error().Text();
    store = opened.store;
    ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  }
  ServingComposition Composition() {
    ServingComposition c;
    c.Environment = "dev";
    c.StateDir = rig.dir;
    c.Targets = targets;
    c.Verifier = verifier;
    c.Display = std::make_shared<testing::NoDisplay>();
    c.Settings = rig.config;
    c.Settings.Policy = store;
    c.Lease = {"https://signal.example.test", "lk2", session::testing::PublicKey(current),
               ruri::LeasePreviousKey{"lk1", session::testing::PublicKey(previous)}};
    return c;
  }

  hostadapter::testing::ActivationRig rig;
  std::shared_ptr<ruri::PinnedPolicySnapshotVerifier> verifier;
  std::shared_ptr<ruri::DurablePolicyStore> store;
  std::shared_ptr<testing::FakeTargets> targets = std::make_shared<testing::FakeTargets>();
  crypto::Ed25519KeyPair current = crypto::Ed25519Generate();
  crypto::Ed25519KeyPair previous = crypto::Ed25519Generate();
};

TEST_F(ServingTest, RefusesBeforeAnyFileIsOpened) {
  const std::string fresh = rig.dir + "/fresh";
  std::filesystem::create_directories(fresh);
  const struct {
    const char* name;
    std::function<void(ServingComposition&)> change;
  } cases[] = {
      {"environment Dev", [](ServingComposition& c) { c.Environment = "Dev"; }},
      {"environment prod", [](ServingComposition& c) { c.Environment = "prod"; }},
      {"no environment", [](ServingComposition& c) { c.Environment.clear(); }},
      {"no state folder", [](ServingComposition& c) { c.StateDir.clear(); }},
      {"no policy store", [](ServingComposition& c) { c.Settings.Policy.reset(); }},
      {"no targets", [](ServingComposition& c) { c.Targets.reset(); }},
      {"no verifier", [](ServingComposition& c) { c.Verifier.reset(); }},
      {"no clock", [](ServingComposition& c) { c.Settings.Now = nullptr; }},
      {"a short key", [](ServingComposition& c) { c.Settings.HostPriv = hostadapter::ClonedSecret(Bytes(32)); }},
  };
  for (const auto& c : cases) {
    ServingComposition in = Composition();
    in.StateDir = c.name == std::string("no state folder") ? std::string() : fresh;
    c.change(in);
    auto made = ComposeDevServing(in);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().Text(), "ruri: admission refused") << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(fresh)) << c.name;
  }
}

TEST_F(ServingTest, ComposesTheStackOverThePolicyFileAndClosesIt) {
  auto made = ComposeDevServing(Composition());
  ASSERT_TRUE(made) << made.error().Text();
  ServingDependencies deps = std::move(*made);
  ASSERT_TRUE(deps.Policy && deps.Admission && deps.Channels);
  EXPECT_EQ(deps.Policy->Observe().Status, ruri::PolicyStatus::kReadyRequired);
  // The source publishes its authority and keeps the durable store's owner.
  EXPECT_TRUE(testing::Published(*deps.Admission->Owner()));
  const AdmissionConfig& c = deps.Admission->Config();
  EXPECT_EQ(c.HostSessionGeneration.size(), 22u);
  // The durable store takes one authority owner: a second composition over it is refused.
  auto second = ComposeDevServing(Composition());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "ruri: admission refused");

  // Leases under the trust's current key verify; under its previous key they do not.
  ASSERT_TRUE(c.LeaseVerifier);
  EXPECT_FALSE(c.LeaseVerifier->Previous);
  session::LeaseClaimsV3 claims = testing::LeaseClaimsFor(testing::SidOf(7), deps.Admission->HostID());
  const std::string text = *json::EncodeCanonical(claims);
  const Time at = Time::FromUnixSeconds(static_cast<std::int64_t>(testing::kNow + 1));
  const session::HostLeaseExpectation expect{testing::SidOf(7), deps.Admission->HostID(), {"rdp"}, 3, 9, true,
                                             "host-code", 0, ""};
  EXPECT_EQ(c.LeaseVerifier->ExpectedIss, "https://signal.example.test");
  auto ok = c.LeaseVerifier->VerifyLeaseV3ForHost(
      session::testing::SignCompact(current, session::testing::Header("lk2"), text), at, expect);
  EXPECT_TRUE(ok) << ok.error().Text();
  auto old = c.LeaseVerifier->VerifyLeaseV3ForHost(
      session::testing::SignCompact(previous, session::testing::Header("lk1"), text), at, expect);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), "p2p/session: lease v3 kid refused");

  auto served = std::make_shared<RecordingChannel>();
  deps.Channels->AdoptForTest(served, "identity-1");
  ASSERT_EQ(deps.Channels->Channels().size(), 1U);
  deps.Close();
  EXPECT_FALSE(testing::Published(*deps.Admission->Owner())) << "the authority is withdrawn";
  EXPECT_TRUE(deps.Channels->Channels().empty());
  EXPECT_EQ(served->closes.load(), 1);
  deps.Close();  // again: nothing left to do
  EXPECT_EQ(served->closes.load(), 1);
}

TEST_F(ServingTest, ClosingPartialDependenciesClosesWhatIsThere) {
  ServingDependencies none;
  none.Close();
  auto made = ComposeDevServing(Composition());
  ASSERT_TRUE(made) << made.error().Text();
  auto served = std::make_shared<RecordingChannel>();
  made->Channels->AdoptForTest(served, "identity-1");
  ServingDependencies admission_only{nullptr, made->Admission, nullptr};
  admission_only.Close();
  EXPECT_FALSE(testing::Published(*made->Admission->Owner()));
  EXPECT_EQ(made->Channels->Channels().size(), 1U) << "no supervisor given, none closed";
  EXPECT_EQ(served->closes.load(), 0);
  ServingDependencies channels_only{nullptr, nullptr, made->Channels};
  channels_only.Close();
  EXPECT_TRUE(made->Channels->Channels().empty());
  EXPECT_EQ(served->closes.load(), 1);
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
