// The admission source's surroundings for tests: a policy, targets and unattended secret the test
// sets, a real activation store in a temporary folder, a lease verifier with its epoch guard and
// the source's configuration over all of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/hostactivation/store_testing.h"
#include "p2p/hostchannel/admission_source.h"
#include "p2p/pairing/code.h"
#include "p2p/ruri/policystate.h"
#include "p2p/ruri/policystate_testing.h"

namespace kiv::p2p::hostchannel::testing {

class FakePolicy final : public AdmissionPolicy {
 public:
  std::mutex mu;
  ruri::PolicyAvailability availability;
  std::shared_ptr<ruri::AdmissionAuthorityOwner> owner;
  bool refuse_owner = false;
  ruri::PolicyAvailability Observe() override {
    std::lock_guard l(mu);
    return availability;
  }
  Status SetAdmissionAuthorityOwner(std::shared_ptr<ruri::AdmissionAuthorityOwner> o) override {
    if (refuse_owner) return Fail(ruri::ErrAdmissionRefused());
    owner = std::move(o);
    return Ok();
  }
};

class FakeTargets final : public AdmissionTargets {
 public:
  mutable std::mutex mu;
  EnabledTargetSnapshot snapshot{"7", {{"rdp", "127.0.0.1:3389"}, {"ssh", "127.0.0.1:22"}}};
  std::shared_ptr<ruri::AdmissionAuthorityOwner> owner;
  bool refuse_owner = false;
  EnabledTargetSnapshot Snapshot() const override {
    std::lock_guard l(mu);
    return snapshot;
  }
  void Set(EnabledTargetSnapshot s) {
    std::lock_guard l(mu);
    snapshot = std::move(s);
  }
  Status SetAdmissionAuthorityOwner(std::shared_ptr<ruri::AdmissionAuthorityOwner> o) override {
    if (refuse_owner) return Fail(ruri::ErrAdmissionRefused());
    owner = std::move(o);
    return Ok();
  }
};

class FakeSecrets final : public AdmissionSecrets {
 public:
  std::mutex mu;
  pairing::UnattendedSecretSnapshot snapshot;
  std::shared_ptr<pairing::UnattendedSecretLifecycle> lifecycle;
  bool refuse_lifecycle = false;
  // Runs once, after the next observation has been read: a change that lands mid-observation.
  std::function<void()> after_observe;
  pairing::UnattendedSecretSnapshot ObserveUnattendedSecret() override {
    pairing::UnattendedSecretSnapshot read;
    std::function<void()> after;
    {
      std::lock_guard l(mu);
      read = snapshot;
      after = std::exchange(after_observe, nullptr);
    }
    if (after) after();
    return read;
  }
  Status SetLifecycle(std::shared_ptr<pairing::UnattendedSecretLifecycle> l) override {
    if (refuse_lifecycle) return Fail(ruri::ErrAdmissionRefused());
    lifecycle = std::move(l);
    return Ok();
  }
};

class NoDisplay final : public CodeDisplay {
 public:
  Status ShowConnectCode(const std::string&, const pairing::DisplayCode&) override { return Ok(); }
};

inline const std::string kSalt = encoding::Base64UrlEncode(Bytes(16, std::byte{9}));

// Whether the owner's authority is available: an attempt begun under a withdrawn authority is
// cancelled at once.
inline bool Published(ruri::AdmissionAuthorityOwner& owner) {
  bool cancelled = false;
  const std::uint64_t id = owner.BeginAttempt([&] { cancelled = true; });
  if (!cancelled) owner.EndAttempt(id);
  return !cancelled;
}

class AdmissionSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(contract::InitializeContracts());
    rig.Put(hostactivation::testing::Encoded(hostactivation::testing::CompletedState()));
    key = crypto::Ed25519Generate();
    host = pairing::DeriveHostID(ByteView(key.public_key.data(), key.public_key.size()));
    auto budget_made = pairing::OpenDurableUnattendedAttemptBudget(rig.dir + "/unattended-attempt-budget.v1", &rig.clock);
    ASSERT_TRUE(budget_made) << budget_made.error().Text();
    budget = std::move(*budget_made);
    auto pins = ruzozarwirev3::NewServerPins("https://signal.example.test", "test", "k1", Bytes(32, std::byte{7}),
                                             std::nullopt, std::nullopt);
    ASSERT_TRUE(pins) << pins.error().Text();
    config.HostPriv = hostadapter::ClonedSecret(key.secret_key.View());
    session::LeaseVerifier verifier;
    verifier.ExpectedIss = "https://signal.example.test";
    verifier.Current = {"lk1", Bytes(lease_key.public_key.begin(), lease_key.public_key.end())};
    verifier.Epochs = &epochs;
    config.LeaseVerifier = verifier;
    config.Policy = policy;
    config.Targets = targets;
    config.Activation = rig.store;
    config.Secrets = secrets;
    config.Budget = budget;
    config.Display = std::make_shared<NoDisplay>();
    config.Now = [this] { return rig.clock.Now(); };
    config.FramePins = *pins;
    config.HostSessionGeneration = "composition-1";
    SetRequired();
  }

  static ruri::PolicyAvailability Ready(ruri::PolicyStatus status, const ruri::PolicyStateSnapshot& v) {
    ruri::PolicyAvailability a;
    a.Status = status;
    a.Snapshot = ruri::SignedPolicyStateSnapshot{v, std::string(ruri::testing::golden::kKid),
                                                 ruri::testing::GoldenSignedPending().SigBase64};
    // A value the digest refuses (an OFF value without its password generation) keeps no digest.
    auto digest = ruri::PolicyStateDigestText(v);
    a.StateDigest = digest ? *digest : std::string();
    a.ProcessObservationGeneration = 4;
    return a;
  }
  void SetRequired() {
    ruri::PolicyStateSnapshot v = ruri::testing::GoldenRequired();
    v.HostID = host;
    std::lock_guard l(policy->mu);
    policy->availability = Ready(ruri::PolicyStatus::kReadyRequired, v);
  }
  // An OFF policy under password generation 2 and kSalt, with the matching present secret.
  void SetOff(const std::function<void(ruri::PolicyStateSnapshot&)>& change = nullptr) {
    ruri::PolicyStateSnapshot v = ruri::testing::GoldenEffective();
    v.HostID = host;
    v.PasswordGeneration = 2;
    v.KdfSaltBase64 = kSalt;
    if (change) change(v);
    {
      std::lock_guard l(policy->mu);
      policy->availability = Ready(ruri::PolicyStatus::kReadyOff, v);
    }
    std::lock_guard l(secrets->mu);
    secrets->snapshot = {};
    secrets->snapshot.State = pairing::UnattendedSecretState::kPresent;
    secrets->snapshot.HostID = host;
    secrets->snapshot.PasswordGeneration = 2;
    secrets->snapshot.KDFSaltBase64 = kSalt;
    secrets->snapshot.Token = "unattended:2:" + kSalt + ":true";
    secrets->snapshot.ObservationGeneration = 1;
  }
  std::shared_ptr<AdmissionSourceImpl> Make() {
    auto made = AdmissionSourceImpl::New(config);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? *made : nullptr;
  }
  std::shared_ptr<BoundAdmission> Bind(AdmissionSourceImpl& source, const Context& ctx) {
    auto bound = source.BindHostRegistration(ctx, [](const Context&, std::string_view) { return Status(Ok()); },
                                             HostRegistration{{}, {}, true});
    return std::dynamic_pointer_cast<BoundAdmission>(bound);
  }
  hostactivation::testing::StoreRig rig;
  crypto::Ed25519KeyPair key;
  crypto::Ed25519KeyPair lease_key = crypto::Ed25519Generate();  // the service's lease key "lk1"
  std::string host;
  session::EpochGuard epochs;
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::shared_ptr<FakeTargets> targets = std::make_shared<FakeTargets>();
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  std::shared_ptr<pairing::DurableUnattendedAttemptBudget> budget;
  AdmissionConfig config;
};

}  // namespace kiv::p2p::hostchannel::testing
