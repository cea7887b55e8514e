#include "p2p/hostchannel/serving.h"

#include <utility>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/budget.h"
#include "p2p/pairing/code.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruri/policystore.h"
#include "p2p/session/lease.h"

namespace kiv::p2p::hostchannel {
namespace {

// The settings' wall clock as a Clock for the file readers; waits and timers are the system's.
class SettingsClock final : public Clock {
 public:
  explicit SettingsClock(hostadapter::NowFunc now) : now_(std::move(now)) {}
  Time Now() const override { return now_(); }
  MonoTime Monotonic() const override { return SystemClock().Monotonic(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return SystemClock().AfterFunc(d, std::move(fn));
  }

 private:
  hostadapter::NowFunc now_;
};

// What admission reads of the policy: the provider's observations; the authority owner is set on
// the durable store first and then on the provider.
class ComposedPolicy final : public AdmissionPolicy {
 public:
  ComposedPolicy(std::shared_ptr<ruri::FilePolicyProvider> provider, std::shared_ptr<ruri::PolicyStoreView> store)
      : provider_(std::move(provider)), store_(std::move(store)) {}
  ruri::PolicyAvailability Observe() override { return provider_->Observe(); }
  Status SetAdmissionAuthorityOwner(std::shared_ptr<ruri::AdmissionAuthorityOwner> owner) override {
    if (auto* durable = dynamic_cast<ruri::DurablePolicyStore*>(store_.get()); durable != nullptr) {
      if (Status s = durable->SetAdmissionAuthorityOwner(owner); !s) return s;
    }
    return provider_->SetAdmissionAuthorityOwner(std::move(owner));
  }

 private:
  std::shared_ptr<ruri::FilePolicyProvider> provider_;
  std::shared_ptr<ruri::PolicyStoreView> store_;
};

// The custodian as admission sees it.
class ComposedSecrets final : public AdmissionSecrets {
 public:
  explicit ComposedSecrets(std::shared_ptr<pairing::UnattendedSecretManager> manager) : manager_(std::move(manager)) {}
  pairing::UnattendedSecretSnapshot ObserveUnattendedSecret() override { return manager_->ObserveUnattendedSecret(); }
  Status SetLifecycle(std::shared_ptr<pairing::UnattendedSecretLifecycle> lifecycle) override {
    return manager_->SetLifecycle(std::move(lifecycle));
  }

 private:
  std::shared_ptr<pairing::UnattendedSecretManager> manager_;
};

// A value that keeps the settings' clock alive for as long as it lives.
template <typename T>
std::shared_ptr<T> Holding(std::shared_ptr<T> value, std::shared_ptr<SettingsClock> clock) {
  T* raw = value.get();
  auto both = std::make_shared<std::pair<std::shared_ptr<T>, std::shared_ptr<SettingsClock>>>(std::move(value),
                                                                                               std::move(clock));
  return std::shared_ptr<T>(both, raw);
}

}  // namespace

void ServingDependencies::Close() {
  if (Admission && Admission->Owner()) Admission->Owner()->Invalidate();
  if (Channels) Channels->Close();
}

Result<ServingDependencies> ComposeDevServing(ServingComposition in) {
  hostadapter::SupervisorConfig& settings = in.Settings;
  if (in.Environment != kDevEnvironment || in.StateDir.empty() || !settings.Policy || !in.Targets || !in.Verifier ||
      !settings.Now || settings.HostPriv.size() != crypto::kEd25519SecretKeySize) {
    return Fail(ruri::ErrAdmissionRefused());
  }
  const ByteView key = settings.HostPriv.View();
  const ByteView pub = key.subspan(crypto::kEd25519SeedSize);
  std::shared_ptr<pairing::UnattendedSecretManager> manager = in.Secrets;
  if (!manager) {
    const std::string host_id = settings.HostID.empty() ? pairing::DeriveHostID(pub) : settings.HostID;
    manager = std::make_shared<pairing::UnattendedSecretManager>(
        host_id, std::make_shared<pairing::RefusingUnattendedSecretBackend>(),
        std::make_shared<pairing::RefusingUnattendedOwnerAuthorizer>());
  }
  auto clock = std::make_shared<SettingsClock>(settings.Now);

  // The provider: the store's own when it confirms OFF, else one over the settings' pieces.
  std::shared_ptr<ruri::FilePolicyProvider> provider;
  auto* durable = dynamic_cast<ruri::DurablePolicyStore*>(settings.Policy.get());
  if (durable != nullptr && durable->HasOffConfirmation()) {
    provider = durable->NewFilePolicyProvider(clock.get());
  } else {
    provider = std::make_shared<ruri::FilePolicyProvider>(in.StateDir + "/" + std::string(ruri::kPolicyStateFile),
                                                          in.Verifier, manager, Bytes(pub.begin(), pub.end()),
                                                          nullptr, clock.get());
  }
  provider = Holding(std::move(provider), clock);

  auto budget = pairing::OpenDurableUnattendedAttemptBudget(
      in.StateDir + "/" + std::string(pairing::kAttemptBudgetFileName), clock.get());
  if (!budget) return Fail(budget.error());
  std::shared_ptr<pairing::DurableUnattendedAttemptBudget> shared_budget = Holding(
      std::shared_ptr<pairing::DurableUnattendedAttemptBudget>(std::move(*budget)), clock);

  AdmissionConfig admission;
  admission.AccessDevices = in.AccessDevices;
  admission.HostPriv = settings.HostPriv;
  admission.Epochs = std::make_shared<session::EpochGuard>();
  session::LeaseVerifier verifier;
  verifier.ExpectedIss = in.Lease.Issuer;
  verifier.Current = {in.Lease.KID, in.Lease.Pub};
  verifier.Epochs = admission.Epochs.get();
  admission.LeaseVerifier = verifier;
  admission.Policy = std::make_shared<ComposedPolicy>(provider, settings.Policy);
  admission.Targets = in.Targets;
  admission.Activation = settings.Activation;
  admission.Secrets = std::make_shared<ComposedSecrets>(manager);
  admission.Budget = shared_budget;
  admission.Display = in.Display;
  admission.Now = settings.Now;
  admission.FramePins = settings.FramePins;
  admission.HostSessionGeneration = encoding::Base64UrlEncode(crypto::RandomBytes(16));
  auto source = AdmissionSourceImpl::New(admission);
  if (!source) return Fail(source.error());

  settings.Admission = *source;
  auto supervisor = Supervisor::New(settings);
  if (!supervisor) return Fail(supervisor.error());
  ServingDependencies out;
  out.Policy = std::move(provider);
  out.Admission = std::move(*source);
  out.Channels = std::move(*supervisor);
  return out;
}

}  // namespace kiv::p2p::hostchannel
