// The host's v3 stack as the console commands compose it, development environment only: the
// checks of the v3 trust material, the two stores (activation and durable policy), the command
// runtime lock, the supervisor settings host activation and the policy control channel run on,
// the v3 serving dependencies and the console display of connect codes.
//
// Every refusal of its own is one error: the serving-baseline refusal "v3-composition-incomplete"
// ("verified dev V3 dependencies are required until G-SV3"), ErrV3Refusal below.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostchannel/factor_exchange.h"
#include "p2p/linkconfig/linkconfig.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/enabledtargets.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/policystore.h"

namespace kiv::p2p::linkcompose {

// The v3 refusal (a fresh error each time, carrying the refusal record).
Error ErrV3Refusal();

// The v3 serving dependencies as the host configuration takes them, and what closes them.
struct v3Dependencies {
  std::shared_ptr<ruri::DurablePolicyStore> Policy;
  std::shared_ptr<ruri::PolicyProvider> Access;
  std::shared_ptr<ruri::SessionAuthorizationAdmissionSource> Admission;
  std::shared_ptr<ruri::HostV3ChannelDialer> Supervisor;
  // The enabled-target provider the stack admits against; serving reads the same one.
  std::shared_ptr<ruri::MutableEnabledTargetProvider> Targets;
  // Withdraws the admission source and retires the supervisor's channels; once.
  std::function<void()> Close;
};

// A v3 public key text: canonical padded standard base64 of 32 bytes, not all zero.
Result<Bytes> v3PublicKey(std::string_view text);
// An https URL with a host name and no opaque part, user information, query or fragment.
bool validAuthorizationBase(std::string_view text);
// The OFF members of the v3 object: "policyKid" and "policyPubBase64" both set or both empty, a
// set policy key a valid v3 key, every re-authentication base valid.
Status validateOffMembers(const linkconfig::fileV3& v3);
// The one policy key: ("policyKid", "policyPubBase64") when "policyKid" is set, else the frame key.
Result<std::map<std::string, Bytes, std::less<>>> configuredPolicyKeys(const linkconfig::resolvedConfig& config);
// The pinned verifier over those keys; "ruri: policy unavailable" for an unusable key.
Result<std::shared_ptr<ruri::PinnedPolicySnapshotVerifier>> policyVerifier(const linkconfig::resolvedConfig& config);
// The durable policy store "policy-state.v1" of the state folder. with_secrets 0: the unavailable
// provider; 1: `secrets`, which must be given. The store's own result is returned unchanged.
ruri::DurablePolicyStore::Opened openV3Policy(const Secret& host_key,
                                              std::shared_ptr<pairing::UnattendedSecretProvider> secrets,
                                              int with_secrets, const linkconfig::resolvedConfig& config);
// The activation store over the backend for the key's host id and connector key digest.
Result<std::shared_ptr<hostactivation::Store>> openActivationStore(std::shared_ptr<hostactivation::Backend> backend,
                                                                   const Secret& host_key);
// The runtime lease of the backend's folder, or of `state_dir` without a backend:
// "host-running: %w" on failure.
Result<std::shared_ptr<hostactivation::RuntimeLease>> acquireCommandRuntimeLock(
    std::shared_ptr<hostactivation::Backend> backend, const std::string& state_dir);

// A backend that only names a folder, for the runtime lease alone.
class inertRuntimeDirectory final : public hostactivation::Backend, public hostactivation::RuntimeDirectoryBackend {
 public:
  explicit inertRuntimeDirectory(std::string path) : path_(std::move(path)) {}
  Result<std::optional<Bytes>> Load() override;
  Result<hostactivation::ReleaseFunc> Lock() override;
  Result<bool> Swap(ByteView expected, ByteView next) override;
  Result<std::string> RuntimeStateDir() const override { return path_; }

 private:
  std::string path_;
};

// The supervisor settings over both stores.
Result<hostadapter::SupervisorConfig> activationConfigWithPolicy(const Secret& host_key,
                                                                 std::shared_ptr<hostactivation::Store> activation,
                                                                 std::shared_ptr<ruri::DurablePolicyStore> policy,
                                                                 std::shared_ptr<pairing::UnattendedSecretManager> secrets,
                                                                 const linkconfig::resolvedConfig& config);
// The supervisor settings, opening the policy store (with the manager's secrets for
// with_secrets 1). An OFF relaxation that ran out does not stop it when a manager is given;
// every other failure is the v3 refusal.
Result<hostadapter::SupervisorConfig> composeActivationConfig(const Secret& host_key,
                                                              std::shared_ptr<hostactivation::Store> activation,
                                                              const std::shared_ptr<pairing::UnattendedSecretManager>* secrets,
                                                              int with_secrets, const linkconfig::resolvedConfig& config);

// Shows a session's connect code on standard error in console mode; refuses otherwise.
class consoleCodeDisplay final : public hostchannel::CodeDisplay {
 public:
  explicit consoleCodeDisplay(bool enabled, FILE* out = stderr) : enabled_(enabled), out_(out) {}
  Status ShowConnectCode(const std::string& sid, const pairing::DisplayCode& code) override;

 private:
  bool enabled_;
  FILE* out_;
};

// The serving dependencies: from the configuration's state folder (prepared here), from a state
// backend, or from supervisor settings. `targets` is the provider serving reads (a new one over
// the configuration when null). Every failure is the v3 refusal.
Result<v3Dependencies> composeV3Dependencies(const Secret& host_key, const linkconfig::resolvedConfig& config,
                                             std::shared_ptr<ruri::MutableEnabledTargetProvider> targets = nullptr);
Result<v3Dependencies> composeV3WithState(const Secret& host_key, std::shared_ptr<hostactivation::Backend> backend,
                                          std::shared_ptr<hostchannel::CodeDisplay> display,
                                          const linkconfig::resolvedConfig& config,
                                          std::shared_ptr<ruri::MutableEnabledTargetProvider> targets = nullptr);
// `secrets` is the unattended secret's custodian under OFF (none: every unattended-secret
// operation of serving fails).
Result<v3Dependencies> composeV3WithConfig(std::shared_ptr<hostchannel::CodeDisplay> display,
                                           const linkconfig::resolvedConfig& config,
                                           const hostadapter::SupervisorConfig& settings,
                                           std::shared_ptr<ruri::MutableEnabledTargetProvider> targets = nullptr,
                                           std::shared_ptr<pairing::UnattendedSecretManager> secrets = nullptr);

}  // namespace kiv::p2p::linkcompose
