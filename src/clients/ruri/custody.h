// The link custody: the one object that owns a principal's paired hosts in the client vault. It
// has no lock of its own; its writes serialise through the host fences and vault transactions,
// always inside the session authority's Commit, then the host's mutation lock, then the vault.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/enrollment.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/forget.h"
#include "clients/ruri/records.h"
#include "clients/vault/devicekey/devicekey.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store.h"
#include "p2p/clientpairing/results.h"

namespace kiv::clients::ruri {

// The custody's access to the vault: Read runs a step over the open store, Update over one
// transaction committed only when the step succeeds; either fails without running it when the
// vault is not open.
class VaultPort {
 public:
  virtual ~VaultPort() = default;
  virtual Status Read(const std::function<Status(vault::Store&)>& step) = 0;
  virtual Status Update(const std::function<Status(vault::Tx&)>& step) = 0;
};

// A port over the vault service of the signed-in scope, bound to the epoch it was made at.
std::shared_ptr<VaultPort> NewServiceVaultPort(std::shared_ptr<vault::Service> service, std::uint64_t epoch);

// A pin read under the host's lock: the record read, which counts only without an error.
struct PinRead {
  HostPinRecord record;
  Status status;
};

// What the UI shows of one committed pin.
struct PairingDisplayMetadata {
  std::string Principal;
  std::string HostID;
  std::string HostName;
  std::int64_t PairedAt = 0;
  std::optional<std::uint64_t> PublicationOrder;

  bool operator==(const PairingDisplayMetadata&) const = default;
};

class VaultCustody final : public AccessEnrollmentCustody {
 public:
  // Plain: no protection. "ruri unavailable" without a port or fences.
  static Result<std::shared_ptr<VaultCustody>> NewVaultCustody(std::shared_ptr<VaultPort> vault,
                                                               std::shared_ptr<HostFences> hosts);
  // Protected: every key handed out is protected; plain keys are wrapped when first leased.
  static Result<std::shared_ptr<VaultCustody>> NewProtectedVaultCustody(
      std::shared_ptr<VaultPort> vault, std::shared_ptr<HostFences> hosts,
      std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection);
  // Compatible: protected keys are used as such, plain keys stay plain, a new default key is plain.
  static Result<std::shared_ptr<VaultCustody>> NewCompatibleVaultCustody(
      std::shared_ptr<VaultPort> vault, std::shared_ptr<HostFences> hosts,
      std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection);

  struct PinRecords {
    std::vector<HostPinRecord> pins;
    std::vector<PendingPin> pending;
  };
  // Every pin and pending pin of the principal, each checked against its key and rules.
  Result<PinRecords> records(std::string_view principal);

  // Stores a candidate pin before its pairing commits.
  Result<PendingPin> PendPin(const Context& ctx, const std::shared_ptr<Authority>& authority,
                             std::string_view operation, const HostPinRecord& candidate);
  // Turns a pending pin into the serving pin, then retires the host's sessions and intents.
  Result<HostPinRecord> CommitPin(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                  const PendingPin& pending, const clientpairing::Result& result);
  Result<HostPinRecord> Pin(const Context& ctx, std::string_view principal, std::string_view ruri_ref);
  // The display data of one committed pin, in a single vault read; a pending or invalid record
  // is "ruri unavailable".
  Result<PairingDisplayMetadata> PairingDisplay(const Context& ctx, std::string_view principal,
                                                std::string_view ruri_ref);
  // Link reference -> host ID of every serving pin; hosts that do not serve are left out.
  Result<std::map<std::string, std::string>> Pins(const Context& ctx, std::string_view principal);
  Result<HostPinRecord> PinForTarget(const Context& ctx, std::string_view principal, std::string_view ruri_ref,
                                     std::string_view tag);
  // With the host's mutation lock held.
  PinRead pinLocked(std::string_view principal, std::string_view ruri_ref);
  PinRead pinForTargetLocked(std::string_view principal, std::string_view ruri_ref, std::string_view tag);

  // Access-device enrolment (enrollment.h).
  Result<std::shared_ptr<ManagementReservation>> BeginEnrollment(const Context& ctx,
                                                                 const std::shared_ptr<Authority>& authority,
                                                                 std::string_view principal,
                                                                 std::string_view host_id) override;
  Result<HostPinRecord> CommitEnrollment(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                         const PendingAccess& staged, const clientpairing::Result& result) override;
  Result<std::shared_ptr<DeviceKeyLease>> EnrollmentKeyForHost(const Context& ctx,
                                                               const std::shared_ptr<Authority>& authority,
                                                               std::string_view principal,
                                                               std::string_view host_id) override;
  Result<PendingAccess> LoadPending(const Context& ctx, std::string_view principal, std::string_view ruri_ref) override;
  Result<EnrollmentKey> NewEnrollmentKey(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                         std::string_view principal) override;
  Result<std::shared_ptr<DeviceKeyLease>> ReferencedKey(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                        std::string_view principal, std::string_view key_ref) override;
  Result<PendingAccess> StageEnrollment(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                        const PendingPin& pending, const pairing::AccessDeviceRequest& request) override;

  // A host-granted pin of the principal in state 2, 3 or 4; a plain read, without fences.
  Result<HostPinRecord> AccessPin(const Context& ctx, std::string_view principal, std::string_view ruri_ref);
  // Begins revoking this device at the host of a serving granted pin: the intent is stored, the
  // pin moves to state 3 and the host's live sessions are retired.
  Result<RevocationIntent> RetainRevocationIntent(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                  std::string_view operation, const HostPinRecord& pin);
  Result<RevocationIntent> LoadRevocationIntent(const Context& ctx, std::string_view principal,
                                                std::string_view ruri_ref);
  // Ends the revocation with the host's signed revoke event: the pin moves to state 4 holding
  // it; repeating it with the same event succeeds, another event is "ruri pairing stale".
  Status CommitRevocation(const Context& ctx, const std::shared_ptr<Authority>& authority,
                          const RevocationIntent& intent, const registry::HostAccessEvent& event);

  // Access-device notifications and checkpoints (notifications.cc).
  // Records the host's newest access state as the serving pin's observed checkpoint; the state
  // must contain the checkpoint stored before.
  Status observeAccessSnapshot(const Context& ctx, const std::shared_ptr<Authority>& authority,
                               const HostPinRecord& pin, const registry::HostAccessState& state);
  // Keeps one validated access-device notification of the pin's host, newer than the cursor.
  Status retainAccessNotification(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                  ByteView signal_pub, const HostPinRecord& pin,
                                  const signal::AccessDeviceBundle& bundle);
  // The highest notification revision retained for the pin; 0 when none is.
  Result<std::uint64_t> accessNotificationCursor(const HostPinRecord& pin);

  // Local forget of a deleted profile's link records (localforget.cc). Begin stores the intent
  // (and, for a target, its active fence) before the profile goes; Finish removes what the
  // intent forgets and the intent; Intents lists those a crash left behind. When Begin fails,
  // `completed` (when given) receives the completed intent if its transaction was tried, and a
  // zero intent if it stopped before.
  Result<LocalForgetIntent> BeginLocalForget(const Context& ctx, const LocalForgetIntent& intent,
                                             LocalForgetIntent* completed = nullptr);
  Result<std::vector<LocalForgetIntent>> LocalForgetIntents(const Context& ctx);
  Status FinishLocalForget(const Context& ctx, const LocalForgetIntent& intent);
  // The pin of a host in any committed state, without its key or fences, for a forget.
  Result<HostPinRecord> RetainedPin(const Context& ctx, std::string_view principal, std::string_view ruri_ref);
  // Inside the caller's vault read: the serving pin shares the target and no fence refuses it.
  static Status ValidatePublication(vault::Store& store, std::string_view principal, std::string_view ruri_ref,
                                    std::string_view tag);

  const std::shared_ptr<HostFences>& hosts() const { return hosts_; }
  const std::shared_ptr<VaultPort>& vault() const { return vault_; }
  bool protect_new() const { return protectNew_; }
  const std::shared_ptr<vault::devicekey::DeviceKeyProtection>& protection() const { return protection_; }

 private:
  VaultCustody(std::shared_ptr<VaultPort> vault, std::shared_ptr<HostFences> hosts,
               std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection, bool protect_new);

  const std::shared_ptr<VaultPort> vault_;
  const std::shared_ptr<HostFences> hosts_;
  const std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection_;
  const bool protectNew_;
};

// The result verifies for the candidate's ceremony and names the same host and device.
bool resultMatches(const PendingPin& pending, const clientpairing::Result& result);
// One more than the largest publication order of the principal's valid committed pins; 1 for
// none; 0 when that order is already the largest there is.
std::uint64_t pairingPublicationOrder(vault::Tx& tx, std::string_view prefix);
// The public key a pin's KeyRef stands for (the device seed's for an empty reference).
Result<Bytes> txKeyPublic(vault::Tx& tx, std::string_view prefix, std::string_view key_ref);
// The public key of a stored "keys/" value, without unwrapping anything.
Result<Bytes> storedKeyPublic(ByteView value, std::string_view key_ref);

// Reads `key` strictly into `out` inside a transaction; the copy read is wiped. Missing: false.
template <class R>
Result<bool> TxRead(vault::Tx& tx, const std::string& key, R& out) {
  std::optional<vault::RecordValue> value = tx.Get(key);
  if (!value) return false;
  Status s = DecodeCanonical(std::string_view(reinterpret_cast<const char*>(value->bytes.View().data()),
                                              value->bytes.View().size()),
                             out);
  value->bytes.Wipe();
  if (!s) return Fail(s.error());
  return true;
}
// Puts the bytes under `key` and wipes them.
Status TxPut(vault::Tx& tx, const std::string& key, std::string bytes);

// The stored form of a protected device key.
struct wrappedDeviceKey {
  std::uint8_t Version = 0;
  std::string Purpose;
  std::string Reference;
  Bytes Public;
  Bytes Ciphertext;
  bool operator==(const wrappedDeviceKey&) const = default;
  static const json::LenientMembers<wrappedDeviceKey>& Members();
};
inline constexpr std::string_view kDeviceKeyPurpose = "com.brimwater.connect.ruzozar.device-key.v1";
Result<std::string> encodeJSON(const wrappedDeviceKey& record);
Status decodeJSON(std::string_view stored, wrappedDeviceKey& out);

}  // namespace kiv::clients::ruri
