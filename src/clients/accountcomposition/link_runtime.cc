#include "clients/accountcomposition/link_runtime.h"

#include <utility>

#include "base/encoding/encoding.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/desktopstate/document.h"
#include "clients/ruri/errors.h"
#include "clients/signin/errors.h"

namespace kiv::clients::accountcomposition {

namespace {

constexpr std::size_t kLeaseKeyBytes = 32;
constexpr std::size_t kLeaseKeyText = 44;
constexpr std::uint8_t kTokenPrincipalStage = 27;

// An account signalling lease in the link's lease shape.
class AccountTokenLease final : public ruri::TokenLease {
 public:
  explicit AccountTokenLease(std::shared_ptr<identity::SignalTokenLease> lease) : lease_(std::move(lease)) {}
  std::string Bearer() override { return std::string(lease_->Bearer().view()); }
  void Close() override { lease_->Close(); }
  Time ExpiresAt() override { return lease_->ExpiresAt(); }
  std::string Principal() override { return lease_->Principal(); }
  std::shared_ptr<const sync::Signal> Retired() override {
    return std::shared_ptr<const sync::Signal>(lease_, &lease_->Retired());
  }

 private:
  std::shared_ptr<identity::SignalTokenLease> lease_;
};

// The lease key decoded strictly: exactly 44 characters of padded standard base64 that encode
// 32 bytes and nothing else.
Bytes LeaseKey(const std::string& text) {
  if (text.size() != kLeaseKeyText) return {};
  Result<Bytes> key = encoding::Base64Decode(text);
  if (!key || key->size() != kLeaseKeyBytes || encoding::Base64Encode(*key) != text) return {};
  return std::move(*key);
}

}  // namespace

ruri::Environment compiledRuzOzarEnvironment(const RuzOzarDeployment& deployment) {
  ruri::Environment env;
  env.SignalURL = "wss://" + deployment.signal_host + ":443/ws";
  env.StunURLs = std::vector<std::string>{"stun:" + deployment.stun_host + ":3478"};
  env.Lease.Issuer = deployment.lease_issuer;
  env.Lease.KID = std::string(kLeaseKeyID);
  env.Lease.Pub = LeaseKey(deployment.lease_key);
  return env;
}

Status ConfigureRuzOzar(desktopstate::Runtime& runtime, RuzOzarDependencies deps,
                        const RuzOzarSessionsConfigurer& sessions) {
  // The environment and the protection's inspection are made before the source lock is taken:
  // the lock is never held across a call into another component.
  Result<ruri::Environment> env =
      compiledRuzOzarEnvironment(deps.Deployment).WithNetwork(deps.Network.StrictProxyOnly, deps.OutboundPolicy);
  if (!env) return Fail(desktopstate::ErrSessionEngineUnavailable());
  env->EnrollmentMode = kPairingEnrollmentMode;
  if (deps.DeviceKeyProtection) {
    vault::devicekey::Inspection inspected = deps.DeviceKeyProtection->Inspect(Context::Background());
    env->ManagementEnabled = deps.EnableAccessDevices && !inspected.error && inspected.properties.Qualified();
  }
  auto composed = std::make_shared<ruzOzarRuntime>();
  composed->env = std::move(*env);
  composed->deps = std::move(deps);
  composed->hosts = ruri::HostFences::New();

  runtime.mu.Lock();
  if (runtime.closed || runtime.ruzOzarPairingRuntime || !runtime.documents.empty()) {
    runtime.mu.Unlock();
    return Fail(desktopstate::ErrSessionEngineUnavailable());
  }
  runtime.ruzOzarPairingRuntime = std::static_pointer_cast<void>(composed);
  runtime.mu.Unlock();

  if (sessions && runtime.nativeEngineEligible() && composed->deps.Account && composed->deps.Tokens &&
      composed->env.Lease.Pub.size() == kLeaseKeyBytes) {
    return sessions(composed);
  }
  return Fail(desktopstate::ErrSessionEngineUnavailable());
}

std::shared_ptr<const ruzOzarRuntime> RuzOzarRuntimeOf(desktopstate::Runtime& runtime) {
  runtime.mu.ReadLock();
  std::shared_ptr<void> installed = runtime.ruzOzarPairingRuntime;
  runtime.mu.ReadUnlock();
  return std::static_pointer_cast<const ruzOzarRuntime>(installed);
}

Result<std::shared_ptr<ruri::VaultCustody>> newRuzOzarCustody(vault::Service* service, std::uint64_t epoch,
                                                             std::shared_ptr<ruri::HostFences> hosts) {
  if (!service) return Fail(ruri::ErrUnavailable());
  if (Result<Context> lifetime = service->Lifetime(epoch); !lifetime) return Fail(lifetime.error());
  if (!hosts) return Fail(ruri::ErrUnavailable());
  return ruri::VaultCustody::NewVaultCustody(std::make_shared<ruzOzarVault>(service, epoch), std::move(hosts));
}

Result<std::shared_ptr<ruri::VaultCustody>> newProtectedRuzOzarCustody(
    vault::Service* service, std::uint64_t epoch, std::shared_ptr<ruri::HostFences> hosts,
    std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection) {
  if (!service) return Fail(ruri::ErrUnavailable());
  if (Result<Context> lifetime = service->Lifetime(epoch); !lifetime) return Fail(lifetime.error());
  if (!hosts || !protection) return Fail(ruri::ErrUnavailable());
  return ruri::VaultCustody::NewProtectedVaultCustody(std::make_shared<ruzOzarVault>(service, epoch),
                                                      std::move(hosts), std::move(protection));
}

Result<std::shared_ptr<ruri::VaultCustody>> captureConfiguredRuzOzarCustody(
    vault::Service* service, std::uint64_t epoch, const std::shared_ptr<const ruzOzarRuntime>& runtime) {
  if (!runtime) return Fail(ruri::ErrUnavailable());
  const std::shared_ptr<vault::devicekey::DeviceKeyProtection>& protection = runtime->deps.DeviceKeyProtection;
  if (runtime->env.EnrollmentMode == kPairingEnrollmentMode) {
    if (!ruzOzarProtectionQualified(Context::Background(), runtime)) {
      return Fail(ruri::ErrDeviceProtectionUnavailable());
    }
    return newProtectedRuzOzarCustody(service, epoch, runtime->hosts, protection);
  }
  if (!protection) return newRuzOzarCustody(service, epoch, runtime->hosts);
  if (!service) return Fail(ruri::ErrUnavailable());
  if (Result<Context> lifetime = service->Lifetime(epoch); !lifetime) return Fail(lifetime.error());
  return ruri::VaultCustody::NewCompatibleVaultCustody(std::make_shared<ruzOzarVault>(service, epoch),
                                                       runtime->hosts, protection);
}

bool ruzOzarProtectionQualified(const Context& ctx, const std::shared_ptr<const ruzOzarRuntime>& runtime) {
  if (!runtime || !runtime->deps.DeviceKeyProtection) return false;
  vault::devicekey::Inspection inspected = runtime->deps.DeviceKeyProtection->Inspect(ctx);
  return !inspected.error && inspected.properties.Qualified();
}

std::string ruzOzarProtectionMechanism(const Context& ctx, const std::shared_ptr<const ruzOzarRuntime>& runtime) {
  if (!runtime || !runtime->deps.DeviceKeyProtection) return {};
  vault::devicekey::Inspection inspected = runtime->deps.DeviceKeyProtection->Inspect(ctx);
  if (inspected.error || !inspected.properties.Qualified()) return {};
  const std::string& mechanism = inspected.properties.Mechanism;
  if (mechanism == vault::devicekey::kMechanismTPM || mechanism == vault::devicekey::kMechanismDPAPI) return mechanism;
  return {};
}

std::optional<contract::desktopconnectv2::DesktopAccessDeviceProtection> accessDeviceProtectionStatus(
    desktopstate::Runtime& runtime) {
  std::shared_ptr<const ruzOzarRuntime> installed = RuzOzarRuntimeOf(runtime);
  if (!installed) return std::nullopt;
  std::optional<vault::devicekey::RuzOzarCustodyDiagnostic> diagnostic;
  if (auto* diagnosed =
          dynamic_cast<vault::devicekey::DiagnosedRuzOzarProtection*>(installed->deps.DeviceKeyProtection.get())) {
    diagnostic = diagnosed->AccessDeviceProtection();
  } else {
    diagnostic = installed->deps.DeviceKeyProtectionFailure;
  }
  if (!diagnostic) return std::nullopt;
  contract::desktopconnectv2::DesktopAccessDeviceProtection status;
  status.State = diagnostic->State;
  status.Mechanism = diagnostic->Mechanism;
  status.Reason = diagnostic->Reason;
  status.Stage = diagnostic->Stage;
  status.Status = diagnostic->Status;
  return status;
}

Result<std::shared_ptr<ruri::TokenLease>> ruzOzarTokens::LeaseSignalToken(const Context& ctx) {
  if (!source_) return Fail(signin::ErrTokenProviderUnavailable());
  Result<std::shared_ptr<identity::SignalTokenLease>> lease = source_->LeaseSignalToken(ctx);
  if (!lease) return Fail(lease.error());
  if (!*lease) return std::shared_ptr<ruri::TokenLease>();
  return std::shared_ptr<ruri::TokenLease>(std::make_shared<AccountTokenLease>(std::move(*lease)));
}

Result<std::shared_ptr<ruri::TokenLease>> capturedRuzOzarTokens::LeaseSignalToken(const Context& ctx) {
  auto current = [] { return Ok(); };
  if (!authority_ || !authority_->Commit(ctx, current)) return Fail(ruri::ErrAuthorityRetired());
  if (!source_) return Fail(ruri::ErrUnavailable());
  Result<std::shared_ptr<ruri::TokenLease>> lease = source_->LeaseSignalToken(ctx);
  if (!lease) return Fail(lease.error());
  if (!*lease) return Fail(ruri::ErrUnavailable());
  const bool equal = (*lease)->Principal() == principal_;
  if (record_) {
    record_(ctx, equal);
  } else {
    clientdiagnostics::Row row;
    row.Stage = kTokenPrincipalStage;
    row.CorrelationKnown = true;
    row.PrincipalEqual = equal;
    clientdiagnostics::ProcessRows().Record(&ctx, row);
  }
  if (equal && authority_->Commit(ctx, current)) return lease;
  (*lease)->Close();
  return Fail(ruri::ErrAuthorityRetired());
}

}  // namespace kiv::clients::accountcomposition
