#include "p2p/linkcompose/v3.h"

#include <atomic>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/hostchannel/serving.h"
#include "p2p/hostchannel/serving_source.h"
#include "p2p/hostid/hostid.h"
#include "p2p/linkcompose/compose.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruri/policyrecord.h"
#include "p2p/ruri/servingbaseline.h"
#include "p2p/ruzozarwirev3/signing.h"

namespace kiv::p2p::linkcompose {
namespace {

constexpr std::string_view kDev = "dev";

bool DevWithV3(const linkconfig::resolvedConfig& config) { return config.Environment == kDev && config.V3; }

std::string StatePath(const linkconfig::resolvedConfig& config, std::string_view name) {
  return config.StateDir + "/" + std::string(name);
}

// The enabled-target provider as the admission source reads it.
class AdmissionTargetsOver final : public hostchannel::AdmissionTargets {
 public:
  explicit AdmissionTargetsOver(std::shared_ptr<ruri::MutableEnabledTargetProvider> targets)
      : targets_(std::move(targets)) {}
  hostchannel::EnabledTargetSnapshot Snapshot() const override {
    ruri::EnabledTargetSnapshot snap = targets_->Snapshot();
    return hostchannel::EnabledTargetSnapshot{snap.Version(), snap.Endpoints()};
  }
  Status SetAdmissionAuthorityOwner(std::shared_ptr<ruri::AdmissionAuthorityOwner> owner) override {
    return targets_->SetAdmissionAuthorityOwner(std::move(owner));
  }

 private:
  std::shared_ptr<ruri::MutableEnabledTargetProvider> targets_;
};

// One served v3 channel as the serving loop drives it.
class ServedChannel final : public ruri::HostV3Channel {
 public:
  explicit ServedChannel(std::shared_ptr<hostchannel::ServedChannelV3> channel) : channel_(std::move(channel)) {}
  sync::BoundedQueue<sigwire::ExternalV3Inbound>* Inbound() override { return &channel_->Inbound(); }
  Status SendSessionV3(const Context& ctx, std::string_view frame) override {
    return channel_->SendSessionV3(ctx, frame);
  }
  void Close() override { channel_->Close(); }

 private:
  std::shared_ptr<hostchannel::ServedChannelV3> channel_;
};

// The supervisor as the serving loop's v3 channel dialer.
class SupervisorDialer final : public ruri::HostV3ChannelDialer {
 public:
  explicit SupervisorDialer(std::shared_ptr<hostchannel::Supervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}
  Result<std::shared_ptr<ruri::HostV3Channel>> DialHostV3(const Context& ctx, const std::string& host_id) override {
    Result<std::shared_ptr<hostchannel::ServedChannelV3>> channel = supervisor_->DialHostV3(ctx, host_id);
    if (!channel) return Fail(channel.error());
    return std::shared_ptr<ruri::HostV3Channel>(std::make_shared<ServedChannel>(std::move(*channel)));
  }

 private:
  std::shared_ptr<hostchannel::Supervisor> supervisor_;
};

}  // namespace

Error ErrV3Refusal() {
  return ruri::ServingBaselineRefusal{"v3-composition-incomplete",
                                      "verified dev V3 dependencies are required until G-SV3"}
      .AsError();
}

Result<Bytes> v3PublicKey(std::string_view text) {
  if (!linkconfig::CanonicalKey(text)) return Fail(ErrV3Refusal());
  Result<Bytes> key = encoding::Base64Decode(text);
  if (!key || key->size() != 32) return Fail(ErrV3Refusal());
  return key;
}

bool validAuthorizationBase(std::string_view text) { return linkconfig::AuthorizationBase(text); }

Status validateOffMembers(const linkconfig::fileV3& v3) {
  if (v3.PolicyKid.empty() != v3.PolicyPubBase64.empty()) return Fail(ErrV3Refusal());
  if (!v3.PolicyPubBase64.empty() && !v3PublicKey(v3.PolicyPubBase64)) return Fail(ErrV3Refusal());
  for (const std::string& base : v3.ReauthAuthorizationUrls) {
    if (!validAuthorizationBase(base)) return Fail(ErrV3Refusal());
  }
  return Ok();
}

Result<std::map<std::string, Bytes, std::less<>>> configuredPolicyKeys(const linkconfig::resolvedConfig& config) {
  if (!DevWithV3(config) || !validateOffMembers(*config.V3)) return Fail(ErrV3Refusal());
  const bool policy = !config.V3->PolicyKid.empty();
  const std::string& kid = policy ? config.V3->PolicyKid : config.V3->FrameKid;
  const std::string& text = policy ? config.V3->PolicyPubBase64 : config.V3->FramePubBase64;
  if (kid.empty()) return Fail(ErrV3Refusal());
  Result<Bytes> key = v3PublicKey(text);
  if (!key) return Fail(key.error());
  std::map<std::string, Bytes, std::less<>> keys;
  keys.emplace(kid, std::move(*key));
  return keys;
}

Result<std::shared_ptr<ruri::PinnedPolicySnapshotVerifier>> policyVerifier(const linkconfig::resolvedConfig& config) {
  Result<std::map<std::string, Bytes, std::less<>>> keys = configuredPolicyKeys(config);
  if (!keys) return Fail(keys.error());
  return ruri::PinnedPolicySnapshotVerifier::New(std::move(*keys));
}

ruri::DurablePolicyStore::Opened openV3Policy(const Secret& host_key,
                                              std::shared_ptr<pairing::UnattendedSecretProvider> secrets,
                                              int with_secrets, const linkconfig::resolvedConfig& config) {
  ruri::DurablePolicyStore::Opened failed;
  Result<std::shared_ptr<ruri::PinnedPolicySnapshotVerifier>> verifier = policyVerifier(config);
  if (!verifier) {
    failed.err = Fail(verifier.error());
    return failed;
  }
  if (with_secrets == 0) {
    secrets = std::make_shared<pairing::UnavailableUnattendedSecretProvider>();
  } else if (with_secrets != 1 || !secrets) {
    failed.err = Fail(ErrV3Refusal());
    return failed;
  }
  return ruri::OpenDurablePolicyStoreWithOffConfirmation(StatePath(config, ruri::kPolicyStateFile), host_key,
                                                         *verifier, nullptr, &SystemClock(), std::move(secrets));
}

Result<std::shared_ptr<hostactivation::Store>> openActivationStore(std::shared_ptr<hostactivation::Backend> backend,
                                                                   const Secret& host_key) {
  if (!backend || host_key.size() != crypto::kEd25519SecretKeySize) return Fail(ErrV3Refusal());
  const ByteView pub = host_key.View().subspan(32, 32);
  const crypto::Sha256Digest digest = crypto::Sha256(pub);
  return hostactivation::Store::Open(std::move(backend), hostid::deriveHostID(pub),
                                     encoding::Base64UrlEncode(ByteView(digest.data(), digest.size())));
}

Result<std::optional<Bytes>> inertRuntimeDirectory::Load() { return Fail(hostactivation::ErrActivationStateConflict()); }
Result<hostactivation::ReleaseFunc> inertRuntimeDirectory::Lock() {
  return Fail(hostactivation::ErrActivationStateConflict());
}
Result<bool> inertRuntimeDirectory::Swap(ByteView, ByteView) {
  return Fail(hostactivation::ErrActivationStateConflict());
}

Result<std::shared_ptr<hostactivation::RuntimeLease>> acquireCommandRuntimeLock(
    std::shared_ptr<hostactivation::Backend> backend, const std::string& state_dir) {
  if (!backend) backend = std::make_shared<inertRuntimeDirectory>(state_dir);
  Result<std::shared_ptr<hostactivation::RuntimeLease>> lease = hostactivation::AcquireRuntimeLock(backend);
  if (!lease) return Fail(Error::Wrap("host-running: ", lease.error()));
  return lease;
}

Result<hostadapter::SupervisorConfig> activationConfigWithPolicy(const Secret& host_key,
                                                                 std::shared_ptr<hostactivation::Store> activation,
                                                                 std::shared_ptr<ruri::DurablePolicyStore> policy,
                                                                 std::shared_ptr<pairing::UnattendedSecretManager> secrets,
                                                                 const linkconfig::resolvedConfig& config) {
  (void)secrets;  // the serving composition takes the custodian; the supervisor settings hold none
  if (!DevWithV3(config) || !activation || !policy) return Fail(ErrV3Refusal());
  if (host_key.size() != crypto::kEd25519SecretKeySize) return Fail(ErrV3Refusal());
  Result<Bytes> frame = v3PublicKey(config.V3->FramePubBase64);
  if (!frame) return Fail(frame.error());
  Result<Bytes> activation_key = v3PublicKey(config.V3->ActivationPubBase64);
  if (!activation_key) return Fail(activation_key.error());
  Result<ruzozarwirev3::ServerPins> pins =
      ruzozarwirev3::NewServerPins(config.Lease.Issuer, config.Environment, config.V3->FrameKid, *frame);
  if (!pins) return Fail(ErrV3Refusal());
  if (config.V3->ActivationKid.empty()) return Fail(ErrV3Refusal());
  hostadapter::SupervisorConfig c;
  c.SignalURL = config.SignalURL;
  c.HostID = hostid::deriveHostID(host_key.View().subspan(32, 32));
  c.HostPriv = hostadapter::ClonedSecret(host_key.View());
  c.FramePins = std::move(*pins);
  c.ActivationPins.Issuer = config.Lease.Issuer;
  c.ActivationPins.Environment = config.Environment;
  c.ActivationPins.CurrentKID = config.V3->ActivationKid;
  c.ActivationPins.Current = std::move(*activation_key);
  c.Activation = std::move(activation);
  c.Policy = std::move(policy);
  c.Admission = std::make_shared<hostadapter::RefuseAdmission>();
  c.Now = hostadapter::NowOf(SystemClock());
  return c;
}

Result<hostadapter::SupervisorConfig> composeActivationConfig(const Secret& host_key,
                                                              std::shared_ptr<hostactivation::Store> activation,
                                                              const std::shared_ptr<pairing::UnattendedSecretManager>* secrets,
                                                              int with_secrets, const linkconfig::resolvedConfig& config) {
  if (!DevWithV3(config) || !activation || (with_secrets != 0 && with_secrets != 1)) return Fail(ErrV3Refusal());
  std::shared_ptr<pairing::UnattendedSecretManager> manager = secrets ? *secrets : nullptr;
  ruri::DurablePolicyStore::Opened opened;
  if (with_secrets == 1) {
    if (!manager) return Fail(ErrV3Refusal());
    if (manager->ObserveUnattendedSecret().State == pairing::UnattendedSecretState::kUnavailable &&
        !manager->RecoverPendingRevocation()) {
      return Fail(ErrV3Refusal());
    }
    opened = openV3Policy(host_key, manager, 1, config);
  } else {
    opened = openV3Policy(host_key, nullptr, 0, config);
  }
  const bool usable =
      opened.store && (opened.err || (manager && Is(opened.err.error(), ruri::ErrPolicyRelaxationExpired())));
  if (!usable) return Fail(ErrV3Refusal());
  Result<hostadapter::SupervisorConfig> settings =
      activationConfigWithPolicy(host_key, std::move(activation), opened.store, manager, config);
  if (!settings) return Fail(ErrV3Refusal());
  return settings;
}

Status consoleCodeDisplay::ShowConnectCode(const std::string& sid, const pairing::DisplayCode& code) {
  if (!enabled_) return Fail(ruri::ErrAdmissionRefused());
  if (std::fprintf(out_, "kiv-link: connect-code sid=%s code=%s\n", sid.c_str(), code.Typed.c_str()) < 0 ||
      std::fflush(out_) != 0) {
    return Fail(Error::New("kiv-link: write connect code"));
  }
  return Ok();
}

Result<v3Dependencies> composeV3Dependencies(const Secret& host_key, const linkconfig::resolvedConfig& config,
                                             std::shared_ptr<ruri::MutableEnabledTargetProvider> targets) {
  if (!DevWithV3(config)) return Fail(ErrV3Refusal());
  Result<std::shared_ptr<hostactivation::windowsFileBackend>> backend = hostactivation::PrepareStateDir(config.StateDir);
  if (!backend || !*backend) return Fail(ErrV3Refusal());
  return composeV3WithState(host_key, *backend, std::make_shared<consoleCodeDisplay>(config.Console), config,
                            std::move(targets));
}

Result<v3Dependencies> composeV3WithState(const Secret& host_key, std::shared_ptr<hostactivation::Backend> backend,
                                          std::shared_ptr<hostchannel::CodeDisplay> display,
                                          const linkconfig::resolvedConfig& config,
                                          std::shared_ptr<ruri::MutableEnabledTargetProvider> targets) {
  if (!DevWithV3(config)) return Fail(ErrV3Refusal());
  Result<std::shared_ptr<hostactivation::Store>> store = openActivationStore(std::move(backend), host_key);
  if (!store) return Fail(ErrV3Refusal());
  Result<hostadapter::SupervisorConfig> settings = composeActivationConfig(host_key, *store, nullptr, 0, config);
  if (!settings) return Fail(ErrV3Refusal());
  Result<v3Dependencies> deps = composeV3WithConfig(std::move(display), config, *settings, std::move(targets));
  if (!deps) return Fail(ErrV3Refusal());
  return deps;
}

Result<v3Dependencies> composeV3WithConfig(std::shared_ptr<hostchannel::CodeDisplay> display,
                                           const linkconfig::resolvedConfig& config,
                                           const hostadapter::SupervisorConfig& settings,
                                           std::shared_ptr<ruri::MutableEnabledTargetProvider> targets,
                                           std::shared_ptr<pairing::UnattendedSecretManager> secrets) {
  if (!DevWithV3(config)) return Fail(ErrV3Refusal());
  if (!targets) {
    Result<std::shared_ptr<ruri::MutableEnabledTargetProvider>> made = EnabledTargetProvider(config);
    if (!made) return Fail(ErrV3Refusal());
    targets = std::move(*made);
  }
  Result<std::shared_ptr<ruri::PinnedPolicySnapshotVerifier>> verifier = policyVerifier(config);
  if (!verifier) return Fail(ErrV3Refusal());
  auto policy = std::dynamic_pointer_cast<ruri::DurablePolicyStore>(settings.Policy);
  if (!policy) return Fail(ErrV3Refusal());
  hostchannel::ServingComposition in;
  in.Environment = config.Environment;
  in.StateDir = config.StateDir;
  in.Targets = std::make_shared<AdmissionTargetsOver>(targets);
  in.Verifier = *verifier;
  in.Display = std::move(display);
  in.Settings = settings;
  in.Secrets = std::move(secrets);
  in.Lease.Issuer = config.Lease.Issuer;
  in.Lease.KID = config.Lease.KID;
  in.Lease.Pub = config.Lease.Pub;
  if (config.Lease.Previous) {
    in.Lease.Previous = ruri::LeasePreviousKey{config.Lease.Previous->KID, config.Lease.Previous->Pub};
  }
  Result<hostchannel::ServingDependencies> stack = hostchannel::ComposeDevServing(std::move(in));
  if (!stack) return Fail(ErrV3Refusal());
  auto served = std::make_shared<hostchannel::ServingDependencies>(std::move(*stack));
  v3Dependencies deps;
  deps.Policy = std::move(policy);
  deps.Access = served->Policy;
  deps.Admission = std::make_shared<hostchannel::ServingAuthorizationSource>(served->Admission);
  deps.Supervisor = std::make_shared<SupervisorDialer>(std::shared_ptr<hostchannel::Supervisor>(served->Channels));
  deps.Targets = std::move(targets);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  deps.Close = [served, closed] {
    if (!closed->exchange(true)) served->Close();
  };
  return deps;
}

}  // namespace kiv::p2p::linkcompose
