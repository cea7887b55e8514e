#include "p2p/hostchannel/admission_source.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/hostchannel/admission_source_testing.h"
#include "p2p/hostactivation/store_testing.h"
#include "p2p/hostchannel/channel.h"
#include "p2p/hostchannel/channel_testing.h"
#include "p2p/pairing/code.h"
#include "p2p/ruri/policystate.h"
#include "p2p/ruri/policystate_testing.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::hostchannel {
namespace {

using testing::AdmissionSourceTest;
using testing::FakePolicy;
using testing::kSalt;
using testing::Published;
using signal::fixture::Within;


TEST_F(AdmissionSourceTest, ARefusedConfigurationMakesNoSource) {
  const std::vector<std::pair<std::string, std::function<void(AdmissionConfig&)>>> cases = {
      {"short key", [](AdmissionConfig& c) { c.HostPriv = hostadapter::ClonedSecret(Bytes(32, std::byte{1})); }},
      {"public half of another seed",
       [](AdmissionConfig& c) {
         Bytes k(c.HostPriv.View().begin(), c.HostPriv.View().end());
         k[40] ^= std::byte{1};
         c.HostPriv = hostadapter::ClonedSecret(k);
       }},
      {"no lease verifier", [](AdmissionConfig& c) { c.LeaseVerifier.reset(); }},
      {"no epoch guard", [](AdmissionConfig& c) { c.LeaseVerifier->Epochs = nullptr; }},
      {"no policy", [](AdmissionConfig& c) { c.Policy = nullptr; }},
      {"no targets", [](AdmissionConfig& c) { c.Targets = nullptr; }},
      {"no activation", [](AdmissionConfig& c) { c.Activation = nullptr; }},
      {"no secrets", [](AdmissionConfig& c) { c.Secrets = nullptr; }},
      {"no budget", [](AdmissionConfig& c) { c.Budget = nullptr; }},
      {"no display", [](AdmissionConfig& c) { c.Display = nullptr; }},
      {"no clock", [](AdmissionConfig& c) { c.Now = nullptr; }},
      {"zero pins", [](AdmissionConfig& c) { c.FramePins = {}; }},
      {"no composition generation", [](AdmissionConfig& c) { c.HostSessionGeneration.clear(); }},
  };
  for (const auto& [name, change] : cases) {
    AdmissionConfig c = config;
    change(c);
    auto made = AdmissionSourceImpl::New(c);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().Text(), "ruri: admission refused") << name;
  }
  auto made = AdmissionSourceImpl::New(config);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ((*made)->HostID(), host);
  EXPECT_TRUE(Published(*(*made)->Owner()));
  // The one owner went to the policy, the targets and the secret's lifecycle.
  EXPECT_EQ(policy->owner, (*made)->Owner());
  EXPECT_EQ(targets->owner, (*made)->Owner());
  EXPECT_EQ(secrets->lifecycle, (*made)->Owner());
}

TEST_F(AdmissionSourceTest, CreationFailsWithoutTargetsOrWhenAnOwnerIsRefused) {
  targets->Set({"7", {}});
  EXPECT_FALSE(AdmissionSourceImpl::New(config));
  targets->Set({"7", {{"rdp", "127.0.0.1:3389"}}});
  for (int which = 0; which < 3; ++which) {
    policy->refuse_owner = which == 0;
    targets->refuse_owner = which == 1;
    secrets->refuse_lifecycle = which == 2;
    EXPECT_FALSE(AdmissionSourceImpl::New(config)) << which;
  }
}

TEST_F(AdmissionSourceTest, ObservationUnderRequiredAndOff) {
  auto source = Make();
  ASSERT_TRUE(source);
  auto required = source->observe("sid-1");
  ASSERT_TRUE(required) << required.error().Text();
  EXPECT_EQ(required->SID, "sid-1");
  EXPECT_EQ(required->HostID, host);
  EXPECT_EQ(required->Targets, (std::vector<std::string>{"rdp", "ssh"}));
  EXPECT_EQ(required->AssociationGeneration, 3u);
  EXPECT_EQ(required->PolicyRevision, 9u);
  EXPECT_TRUE(required->TwoFactorRequired);
  EXPECT_EQ(required->SecondFactor, "host-code");
  EXPECT_EQ(required->PasswordGeneration, 0u);
  EXPECT_EQ(required->KDFSaltBase64, "");
  auto snap = rig.store->Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(required->Activation.local, snap->HighWater);
  EXPECT_EQ(required->Activation.server, snap->Server->HighWater);

  SetOff();
  auto off = source->observe("sid-2");
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(off->TwoFactorRequired);
  EXPECT_EQ(off->SecondFactor, "unattended-password");
  EXPECT_EQ(off->PasswordGeneration, 2u);
  EXPECT_EQ(off->KDFSaltBase64, kSalt);
  EXPECT_EQ(off->Secret.Token, "unattended:2:" + kSalt + ":true");
}

TEST_F(AdmissionSourceTest, ObservationRefusals) {
  auto source = Make();
  ASSERT_TRUE(source);
  using Secret = pairing::UnattendedSecretSnapshot;
  struct Case {
    std::string name;
    std::function<void(ruri::PolicyStateSnapshot&)> policy;
    std::function<void(Secret&)> secret;
  };
  const std::vector<Case> cases = {
      {"policy without password generation", [](ruri::PolicyStateSnapshot& v) { v.PasswordGeneration.reset(); },
       nullptr},
      {"policy without salt", [](ruri::PolicyStateSnapshot& v) { v.KdfSaltBase64.reset(); }, nullptr},
      {"policy of another host", [](ruri::PolicyStateSnapshot& v) { v.HostID = "other"; }, nullptr},
      {"secret absent", nullptr, [](Secret& s) { s.State = pairing::UnattendedSecretState::kAbsent; }},
      {"secret unavailable", nullptr, [](Secret& s) { s.State = pairing::UnattendedSecretState::kUnavailable; }},
      {"secret of another host", nullptr, [](Secret& s) { s.HostID = "other"; }},
      {"secret without token", nullptr, [](Secret& s) { s.Token.clear(); }},
      {"secret of another generation", nullptr, [](Secret& s) { s.PasswordGeneration = 3; }},
      {"secret under another salt", nullptr,
       [](Secret& s) { s.KDFSaltBase64 = encoding::Base64UrlEncode(Bytes(16, std::byte{1})); }},
  };
  for (const Case& c : cases) {
    SetOff(c.policy);
    if (c.secret) {
      std::lock_guard l(secrets->mu);
      c.secret(secrets->snapshot);
    }
    auto o = source->observe("sid");
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error().Text(), "ruri: admission refused") << c.name;
  }
  // A policy that does not resolve (pending) and one whose value is not its digest.
  SetRequired();
  {
    std::lock_guard l(policy->mu);
    policy->availability.Status = ruri::PolicyStatus::kPendingOff;
  }
  EXPECT_FALSE(source->observe("sid"));
  SetRequired();
  {
    std::lock_guard l(policy->mu);
    policy->availability.Snapshot->Value.PolicyRevision = 10;
  }
  EXPECT_FALSE(source->observe("sid"));
  SetRequired();
  ASSERT_TRUE(source->observe("sid"));
  // An activation that is only pending.
  rig.Put(hostactivation::testing::Encoded(hostactivation::testing::PendingState()));
  EXPECT_FALSE(source->observe("sid"));
}

TEST_F(AdmissionSourceTest, AuthoritySnapshotFields) {
  auto source = Make();
  ASSERT_TRUE(source);
  EXPECT_EQ(PlaceholderLeaseDigest(), std::string(43, 'A'));
  auto required = source->observe("");
  ASSERT_TRUE(required);
  auto a = source->authority("ssh", "digest", *required);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (AdmissionAuthoritySnapshot{3, 9, 4, "7", "composition-1", "127.0.0.1:22", "digest",
                                            "kiv-connect-factor-v1", 0, ""}));
  EXPECT_FALSE(source->authority("vnc", "digest", *required));
  SetOff();
  auto off = source->observe("");
  ASSERT_TRUE(off);
  auto b = source->authority("rdp", PlaceholderLeaseDigest(), *off);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->FactorPurpose, "kiv-connect-unattended-v1");
  EXPECT_EQ(b->PasswordGeneration, 2u);
  EXPECT_EQ(b->UnattendedSecretToken, "unattended:2:" + kSalt + ":true");
  EXPECT_EQ(b->AssociationGeneration, off->AssociationGeneration);
  EXPECT_EQ(b->Endpoint, "127.0.0.1:3389");
}

TEST_F(AdmissionSourceTest, LocalMatch) {
  AdmissionObservation o;
  o.SID = "s";
  o.HostID = "h";
  o.Targets = {"rdp", "ssh"};
  o.AssociationGeneration = 3;
  o.PolicyRevision = 9;
  o.TwoFactorRequired = false;
  o.SecondFactor = "unattended-password";
  o.PasswordGeneration = 2;
  o.KDFSaltBase64 = kSalt;
  session::SessionAuthorization a;
  a.Sid = "s";
  a.HostId = "h";
  a.Target = "ssh";
  a.AssociationGeneration = 3;
  a.PolicyRevision = 9;
  a.SecondFactor = "unattended-password";
  a.PasswordGeneration.Set(2);
  a.KdfSaltBase64.Set(kSalt);
  ASSERT_TRUE(matchesLocal(a, o));
  using Change = std::function<void(session::SessionAuthorization&)>;
  const std::vector<std::pair<std::string, Change>> cases = {
      {"target", [](auto& x) { x.Target = "vnc"; }},
      {"sid", [](auto& x) { x.Sid = "t"; }},
      {"host", [](auto& x) { x.HostId = "g"; }},
      {"association", [](auto& x) { x.AssociationGeneration = 4; }},
      {"revision", [](auto& x) { x.PolicyRevision = 8; }},
      {"two-factor", [](auto& x) { x.TwoFactorRequired = true; }},
      {"second factor", [](auto& x) { x.SecondFactor = "host-code"; }},
      {"generation", [](auto& x) { x.PasswordGeneration.Set(3); }},
      {"generation null", [](auto& x) { x.PasswordGeneration.SetNull(); }},
      {"salt", [](auto& x) { x.KdfSaltBase64.Set("x"); }},
      {"salt null", [](auto& x) { x.KdfSaltBase64.SetNull(); }},
  };
  for (const auto& [name, change] : cases) {
    session::SessionAuthorization b = a;
    change(b);
    EXPECT_FALSE(matchesLocal(b, o)) << name;
  }
  // Under REQUIRED an absent generation and salt match the observation's 0 and empty.
  o.PasswordGeneration = 0;
  o.KDFSaltBase64.clear();
  a.PasswordGeneration.SetNull();
  a.KdfSaltBase64.SetNull();
  EXPECT_TRUE(matchesLocal(a, o));
}

TEST_F(AdmissionSourceTest, BindingsFollowOneAnother) {
  auto source = Make();
  ASSERT_TRUE(source);
  FakeClock clock;
  auto [channel_ctx, cancel] = WithCancel(Context::Background(clock));
  EXPECT_FALSE(source->HandleHostFrame(channel_ctx, "{}", nullptr));

  auto first = Bind(*source, channel_ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Generation(), 1u);
  EXPECT_TRUE(first->StreamSupport());
  EXPECT_EQ(source->CurrentGeneration(), 1u);
  EXPECT_EQ(source->CurrentBinding(), first);
  EXPECT_TRUE(Published(*source->Owner()));

  auto second = Bind(*source, channel_ctx);
  ASSERT_TRUE(second);
  // The first binding was torn down before the second one was made.
  EXPECT_TRUE(first->Done());
  EXPECT_TRUE(first->BindingContext().Done());
  EXPECT_FALSE(second->Done());
  EXPECT_EQ(second->Generation(), 2u);
  EXPECT_EQ(source->CurrentGeneration(), 2u);
  EXPECT_EQ(source->CurrentBinding(), second);
  EXPECT_TRUE(Published(*source->Owner()));

  // A binding without enabled targets withdraws the authority and refuses: the channel is told so
  // with a null admission, and the previous binding is gone all the same.
  targets->Set({"8", {}});
  EXPECT_EQ(source->BindHostRegistration(channel_ctx, nullptr, {}), nullptr);
  EXPECT_TRUE(second->Done());
  EXPECT_EQ(source->CurrentGeneration(), 3u);
  EXPECT_EQ(source->CurrentBinding(), nullptr);
  EXPECT_FALSE(Published(*source->Owner()));

  targets->Set({"9", {{"rdp", "127.0.0.1:3389"}}});
  auto fourth = Bind(*source, channel_ctx);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(Published(*source->Owner()));
  // The host channel's end tears the binding down.
  cancel();
  EXPECT_TRUE(Within(std::chrono::seconds(5), [fourth] { fourth->WaitDone(); }));
  EXPECT_TRUE(fourth->Done());
}

// Whoever saw a binding done (the host channel's waiter, the next binding) may tear down at once
// what it refers to, so by then its teardown task no longer holds it: only the test and the
// source, whose current binding it still is, do.
TEST_F(AdmissionSourceTest, ADoneBindingIsNoLongerHeldByItsTeardownTask) {
  auto source = Make();
  ASSERT_TRUE(source);
  FakeClock clock;
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    auto bound = Bind(*source, ctx);
    ASSERT_TRUE(bound);
    cancel();
    while (!bound->Done()) std::this_thread::yield();
    ASSERT_EQ(bound.use_count(), 2) << "round " << round;
    ASSERT_EQ(source->CurrentBinding(), bound);
  }
}

// The unattended secret is revoked while a new binding observes: the binding publishes nothing,
// so the revoked secret's authority is not brought back.
TEST_F(AdmissionSourceTest, ARevocationWhileABindingObservesIsNotOverwritten) {
  SetOff();
  auto source = Make();
  ASSERT_TRUE(source);
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  {
    std::lock_guard l(secrets->mu);
    secrets->after_observe = [&] { ASSERT_TRUE(source->Owner()->RevokeUnattendedSecret(host, 2, "clear")); };
  }
  EXPECT_EQ(Bind(*source, ctx), nullptr);
  EXPECT_FALSE(Published(*source->Owner())) << "the binding republished the revoked secret's authority";
  auto bound = Bind(*source, ctx);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(Published(*source->Owner()));
  cancel();
  EXPECT_TRUE(Within(std::chrono::seconds(5), [bound] { bound->WaitDone(); }));
}

TEST_F(AdmissionSourceTest, BindingFailsWhenObservationFails) {
  auto source = Make();
  ASSERT_TRUE(source);
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  {
    std::lock_guard l(policy->mu);
    policy->availability.Status = ruri::PolicyStatus::kUnavailable;
  }
  EXPECT_EQ(source->BindHostRegistration(ctx, nullptr, {}), nullptr);
  EXPECT_FALSE(Published(*source->Owner()));
  SetRequired();
  auto bound = Bind(*source, ctx);
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->HandleHostFrame(ctx, "{}", nullptr));
  cancel();
  EXPECT_TRUE(Within(std::chrono::seconds(5), [bound] { bound->WaitDone(); }));
}

}  // namespace
}  // namespace kiv::p2p::hostchannel

namespace kiv::p2p::hostchannel {
namespace {

TEST_F(AdmissionSourceTest, AChangedServingIdentityWithdrawsTheAuthority) {
  auto source = Make();
  ASSERT_TRUE(source);
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto bound = Bind(*source, ctx);
  ASSERT_TRUE(bound);
  ASSERT_TRUE(Published(*source->Owner()));
  // Counter changes keep the identity; an activation that is no longer completed does not.
  hostactivation::stateObject st = hostactivation::testing::CompletedState();
  st.HighWater.Observed += 1;
  st.Anchor = ruzozaractivationv1::AnchorOf(st.HighWater);
  rig.Put(hostactivation::testing::Encoded(st));
  (void)rig.store->Observe();
  EXPECT_TRUE(Published(*source->Owner()));
  rig.Put(hostactivation::testing::Encoded(hostactivation::testing::ActivatedState("ack")));
  (void)rig.store->Observe();
  EXPECT_FALSE(Published(*source->Owner()));
  cancel();
  EXPECT_TRUE(Within(std::chrono::seconds(5), [bound] { bound->WaitDone(); }));
}

}  // namespace
}  // namespace kiv::p2p::hostchannel

namespace kiv::p2p::hostchannel {
namespace {

// A channel registered on the scripted v3 service, given the source as its admission.
struct RegisteredChannel : testing::ChannelFixture {
  void TestBody() override {}
};

TEST_F(AdmissionSourceTest, ARegisteredChannelBindsAndItsCloseTearsTheBindingDown) {
  auto source = Make();
  ASSERT_TRUE(source);
  RegisteredChannel first;
  first.Open(source);
  ASSERT_TRUE(first.channel);
  auto bound = source->CurrentBinding();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->Generation(), 1u);
  EXPECT_FALSE(bound->Done());
  EXPECT_TRUE(Published(*source->Owner()));
  first.channel->Close();
  EXPECT_TRUE(Within(std::chrono::seconds(5), [bound] { bound->WaitDone(); }));
  EXPECT_TRUE(bound->Done());
  first.channel.reset();

  // A source that cannot observe its policy leaves the channel with the refusing admission; the
  // registration stays up.
  {
    std::lock_guard l(policy->mu);
    policy->availability.Status = ruri::PolicyStatus::kUnavailable;
  }
  RegisteredChannel second;
  second.Open(source);
  ASSERT_TRUE(second.channel);
  EXPECT_FALSE(second.channel->Done());
  EXPECT_EQ(source->CurrentBinding(), nullptr);
  EXPECT_EQ(source->CurrentGeneration(), 2u);
  EXPECT_FALSE(Published(*source->Owner()));
  second.channel->Close();
  second.channel.reset();
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
