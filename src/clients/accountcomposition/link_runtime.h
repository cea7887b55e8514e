// The desktop client's link runtime, composed once before the first UI document: the link
// environment (signalling endpoint, STUN server, lease trust, network policy), the device-key
// protection of the link device key with the decision whether access devices may be managed, the
// account write source and the signalling-token source. Every later link use opens its vault
// custody anew for a vault epoch, in the form the enrolment mode asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/desktopstate/runtime.h"
#include "clients/identity/leases.h"
#include "clients/identity/owner.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/gate.h"
#include "clients/vault/devicekey/custody.h"
#include "clients/vault/devicekey/devicekey.h"
#include "clients/vault/service/service.h"
#include "clients/contract/desktopconnectv2/records.h"

namespace kiv::clients::accountcomposition {

// The enrolment mode under which the link custody always protects new device keys.
inline constexpr std::uint8_t kPairingEnrollmentMode = 2;
inline constexpr std::string_view kLeaseKeyID = "dev-1";

// The deployment's link service: the signalling host (wss://<host>:443/ws), the STUN host
// (stun:<host>:3478), the lease issuer's HTTPS origin and the 32-byte Ed25519 lease-signing key
// as 44 characters of padded standard base64.
struct RuzOzarDeployment {
  std::string signal_host;
  std::string stun_host;
  std::string lease_issuer;
  std::string lease_key;
};

// What the desktop assembly hands to ConfigureRuzOzar.
struct RuzOzarDependencies {
  std::shared_ptr<void> StreamV3;  // link stream session dependencies, passed on unchanged
  std::shared_ptr<vault::devicekey::DeviceKeyProtection> DeviceKeyProtection;
  std::optional<vault::devicekey::RuzOzarCustodyDiagnostic> DeviceKeyProtectionFailure;
  bool EnableAccessDevices = false;
  std::shared_ptr<identity::AccountWriteSource> Account;
  std::shared_ptr<identity::SignalTokenSource> Tokens;
  ruri::NetworkSettings Network;
  std::optional<p2p::outbound::Policy> OutboundPolicy;
  RuzOzarDeployment Deployment;
};

// The composed runtime; installed once in the Runtime and never changed, so its fields are read
// without a lock.
struct ruzOzarRuntime {
  ruri::Environment env;
  RuzOzarDependencies deps;
  std::shared_ptr<ruri::HostFences> hosts;
};

// The link environment of the deployment before composition: the signalling URL, one STUN
// server and the lease trust (key id "dev-1", no previous key). A key that does not decode
// strictly leaves the trust without a key, and link sessions are then not configured.
ruri::Environment compiledRuzOzarEnvironment(const RuzOzarDeployment& deployment);

// Configures the link sessions over the installed runtime; none in a build without them.
using RuzOzarSessionsConfigurer = std::function<Status(const std::shared_ptr<const ruzOzarRuntime>& runtime)>;

// Installs the link runtime while the Runtime is open, has none and no document exists
// ("session engine unavailable" otherwise, with nothing changed). Management of access devices
// is enabled only when asked for and the protection inspects as qualified. The answer is the
// sessions configurer's, or "session engine unavailable" when link sessions cannot be configured;
// the installed runtime then still serves custody and access-device management.
Status ConfigureRuzOzar(desktopstate::Runtime& runtime, RuzOzarDependencies deps,
                        const RuzOzarSessionsConfigurer& sessions = {});
// The installed link runtime, read under the source lock; none before ConfigureRuzOzar.
std::shared_ptr<const ruzOzarRuntime> RuzOzarRuntimeOf(desktopstate::Runtime& runtime);

// The link's view of the vault at one epoch; once the vault locks or moves on, it fails as the
// service does.
class ruzOzarVault final : public ruri::VaultPort {
 public:
  ruzOzarVault(vault::Service* service, std::uint64_t epoch) : service_(service), epoch_(epoch) {}
  Status Read(const std::function<Status(vault::Store&)>& step) override { return service_->Read(epoch_, step); }
  Status Update(const std::function<Status(vault::Tx&)>& step) override { return service_->Update(epoch_, step); }

 private:
  vault::Service* const service_;
  const std::uint64_t epoch_;
};

// A plain custody over the vault at the epoch: "ruri unavailable" without a service or fences; a
// vault that is not open at the epoch fails as its Lifetime does.
Result<std::shared_ptr<ruri::VaultCustody>> newRuzOzarCustody(vault::Service* service, std::uint64_t epoch,
                                                             std::shared_ptr<ruri::HostFences> hosts);
// The same, protecting every device key; "ruri unavailable" without a protection.
Result<std::shared_ptr<ruri::VaultCustody>> newProtectedRuzOzarCustody(
    vault::Service* service, std::uint64_t epoch, std::shared_ptr<ruri::HostFences> hosts,
    std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection);
// The custody a pairing, a paired-host save or a stream profile edit uses. Under the pairing
// enrolment mode it is the protecting one, and without a qualified protection the failure is
// "RUZOZAR_DEVICE_PROTECTION_UNAVAILABLE: ruri unavailable" (which is also "ruri unavailable").
Result<std::shared_ptr<ruri::VaultCustody>> captureConfiguredRuzOzarCustody(
    vault::Service* service, std::uint64_t epoch, const std::shared_ptr<const ruzOzarRuntime>& runtime);

bool ruzOzarProtectionQualified(const Context& ctx, const std::shared_ptr<const ruzOzarRuntime>& runtime);
// "windows-tpm" or "windows-dpapi" of a qualified protection, else empty.
std::string ruzOzarProtectionMechanism(const Context& ctx, const std::shared_ptr<const ruzOzarRuntime>& runtime);

// The access-device protection the UI shows: the live protection's own report when it gives one,
// else the start-up failure, else none.
std::optional<contract::desktopconnectv2::DesktopAccessDeviceProtection> accessDeviceProtectionStatus(desktopstate::Runtime& runtime);

// The account's signalling tokens as the link's token leases.
class ruzOzarTokens final : public ruri::TokenSource {
 public:
  explicit ruzOzarTokens(std::shared_ptr<identity::SignalTokenSource> source) : source_(std::move(source)) {}
  // "resource token provider unavailable" without a source.
  Result<std::shared_ptr<ruri::TokenLease>> LeaseSignalToken(const Context& ctx) override;

 private:
  std::shared_ptr<identity::SignalTokenSource> source_;
};

// The token source of one captured link authority: a lease is handed out only while the
// authority is current, before and after the lease, and only for the captured principal.
class capturedRuzOzarTokens final : public ruri::TokenSource {
 public:
  // record receives the boundary row of each principal comparison (the process's rows when empty).
  capturedRuzOzarTokens(std::shared_ptr<ruri::TokenSource> source, std::shared_ptr<ruri::Authority> authority,
                        std::string principal, std::function<void(const Context&, bool principal_equal)> record = {})
      : source_(std::move(source)),
        authority_(std::move(authority)),
        principal_(std::move(principal)),
        record_(std::move(record)) {}
  Result<std::shared_ptr<ruri::TokenLease>> LeaseSignalToken(const Context& ctx) override;

 private:
  std::shared_ptr<ruri::TokenSource> source_;
  std::shared_ptr<ruri::Authority> authority_;
  std::string principal_;
  std::function<void(const Context&, bool)> record_;
};

}  // namespace kiv::clients::accountcomposition
