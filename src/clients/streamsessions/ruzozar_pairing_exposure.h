// The link pairing companion of one UI document: the page pairs this device with a host by the
// host's code ("hostAccessDevice"), follows the pairing's status record through a watermark that
// only grows, and may then bind a stored password credential to the computer the pairing saved.
// One pairing runs at a time per document, under a link authority of its own; its ceremony runs
// on a worker, and the paired host is saved as a link computer profile of the device library.
// Operation ids are never reused, and at most 128 are taken over the exposure's life.
//
// Like the link sessions, the companion needs a native session engine: RuzOzarAvailable is false
// while none is eligible (the product), so no exposure is made and no pairing starts there.
//
// Lock order: the Runtime's link vault mutex (held through Begin and the final part of
// SetCredential), then the exposure's `mu`, then the operation authority's lock and the layers of
// its commit (document, sign-in, vault, device library). The exposure's `mu` is never taken with
// the Runtime's source lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/contract/ruzozarpairingv1/pairing.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/ingress/link_ingress.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/pairing.h"
#include "clients/streamsessions/ruzozar_authority.h"
#include "clients/uiprocessor/document.h"
#include "p2p/pairingdiagnostics/trace.h"

namespace kiv::clients::streamsessions {

inline constexpr std::string_view kPairingModeHostAccessDevice = "hostAccessDevice";
inline constexpr std::string_view kPairingDeviceLabel = "Kiv Connect";
inline constexpr std::size_t kMaxPairingCodeBytes = 4096;
inline constexpr std::size_t kMaxPairingOperations = 128;

// States of a pairing's status record.
inline constexpr std::string_view kPairingSignaling = "signaling";
inline constexpr std::string_view kPairingPairing = "pairing";
inline constexpr std::string_view kPairingSaving = "saving";
inline constexpr std::string_view kPairingPaired = "paired";
inline constexpr std::string_view kPairingFailed = "failed";
inline constexpr std::string_view kPairingExpired = "expired";
inline constexpr std::string_view kPairingPendingRecovery = "pendingRecovery";
inline constexpr std::string_view kPairingCancelled = "cancelled";

// "STREAM_CREDENTIAL_UNSUPPORTED": a credential binding for a computer that is not "rdp" or "vnc".
const Error& ErrPairingCredentialUnsupported();

// Link sessions are composed: the link session dependencies and the link runtime are installed,
// the Runtime is open, has a canvas host and a native session engine is eligible.
bool ruzOzarComposed(desktopstate::Runtime& runtime);
// The pairing companion may be offered: link sessions are composed.
bool RuzOzarAvailable(desktopstate::Runtime& runtime);

// A lower-case RFC 4122 text of version 1 to 5.
bool PairingOperationID(std::string_view id);
// Whether a status state is final.
bool PairingStateFinal(std::string_view state);
// The reason a failed pairing step shows the page, for `err` met under `authority`.
std::string PairingFailureReason(const Error& err, const ruzOzarAuthority& authority);
// The label a paired host is saved under: its trimmed name when that is a plain text of at most
// 256 bytes, else the target's default.
std::string PairingHostLabel(std::string_view host_name, std::string_view target);

// How a pairing's ceremony is made over the operation's token source and custody. The real one
// uses the link runtime's environment; a test points it at its own signalling service.
struct PairingLink {
  std::function<Result<std::shared_ptr<ruri::Pairing>>(std::shared_ptr<ruri::TokenSource> tokens,
                                                       std::shared_ptr<ruri::VaultCustody> custody,
                                                       const accountcomposition::ruzOzarRuntime& runtime)>
      pairing;
};
PairingLink RuzOzarPairingLink();

// The device library of one principal through the Runtime's library scope selector.
struct PairingLibrary {
  std::shared_ptr<accountcomposition::syncLibraryScopes> scopes;
  accountcomposition::DeviceAccess access;
};
// None without a device-library selector, when the selector gives no access, or when the access's
// affiliation permit is absent or of another principal.
std::optional<PairingLibrary> PrincipalLibrary(desktopstate::Runtime& runtime, const Context& ctx,
                                               std::string_view principal);

// One pairing operation.
struct PairingOperation {
  std::shared_ptr<p2p::pairingdiagnostics::Trace> trace;  // none from Begin
  std::string recoveryRef;
  std::string mode;
  std::string id;
  std::string principal;
  std::shared_ptr<ruzOzarAuthority> authority;
  contract::ruzozarpairingv1::StatusRecord record;
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
};

class RuzOzarPairingExposure final : public ingress::RuzOzarPairingWorkflow,
                                     public ingress::RuzOzarPairingProtection,
                                     public desktopstate::RuzOzarPairingExposure,
                                     public VaultLockExposure,
                                     public std::enable_shared_from_this<RuzOzarPairingExposure> {
 public:
  struct Key {};
  RuzOzarPairingExposure(Key, desktopstate::Runtime& runtime, std::shared_ptr<uiprocessor::NativeDocument> native,
                         std::shared_ptr<desktopstate::Document> document, PairingLink link);
  ~RuzOzarPairingExposure() override;
  RuzOzarPairingExposure(const RuzOzarPairingExposure&) = delete;
  RuzOzarPairingExposure& operator=(const RuzOzarPairingExposure&) = delete;

  // Starts a pairing with the request's code under a new operation id; the ceremony's and the
  // save's failures end in the status record, never here.
  Status Begin(const Context& ctx, const contract::ruzozarpairingv1::Request& request) override;
  // Cancels the current pairing, or reserves an id that has not begun.
  Status Cancel(std::string_view operation) override;
  // Binds a stored password credential to the computer the current pairing saved.
  Status SetCredential(const Context& ctx, const contract::ruzozarpairingv1::Request& request) override;
  Result<ingress::LinkWorkflowSnapshot<contract::ruzozarpairingv1::StatusRecord>> Snapshot() override;
  std::string ProtectionMechanism() override;
  void PairingReplyDiagnostic(std::uint8_t, std::uint8_t, std::uint8_t) {}
  // One-way; the current pairing's authority retires with it. The record stays as it was.
  void Retire() override;
  // Retire, wait for every worker, then leave the Runtime's exposures.
  void Close() override;
  std::optional<std::string> CurrentPairingState() override;
  std::shared_ptr<sync::Signal> FailPairingForVaultLock() override;

  std::uint64_t WatermarkForTesting();
  std::size_t UsedForTesting();
  // Waits until the current pairing's worker has ended.
  void WaitIdleForTesting();

 private:
  friend Result<std::shared_ptr<RuzOzarPairingExposure>> newRuzOzarPairingExposure(
      desktopstate::Runtime& runtime, const std::shared_ptr<uiprocessor::NativeDocument>& native,
      const std::shared_ptr<desktopstate::Document>& document, PairingLink link);

  bool DocumentsCurrent() const;
  bool RetiredLocked() const { return retired_.load(); }
  void run(const std::shared_ptr<PairingOperation>& op, Secret& code);
  // Under mu: whether the operation's record may still change.
  bool OpenLocked(const std::shared_ptr<PairingOperation>& op) const;
  void update(const std::shared_ptr<PairingOperation>& op, std::string_view state, std::string_view reason);
  Status BindCredential(const Context& ctx, const contract::ruzozarpairingv1::Request& request);

  desktopstate::Runtime& runtime_;
  const std::shared_ptr<uiprocessor::NativeDocument> native_;
  const std::shared_ptr<desktopstate::Document> document_;
  const PairingLink link_;

  // Set under mu_ and read without it by Retire's callers' paths; never cleared.
  std::atomic<bool> retired_{false};
  std::atomic<std::shared_ptr<ruzOzarAuthority>> active_;

  mutable std::mutex mu_;
  std::shared_ptr<PairingOperation> current_;  // guarded by mu_
  std::set<std::string, std::less<>> used_;    // guarded by mu_
  std::uint64_t watermark_ = 1;                // guarded by mu_
  std::function<void()> detachDocument_;       // set once before the exposure is handed out
  sync::WorkerGroup workers_;
};

// The exposure of one UI document: "ruri unavailable" unless the companion is available, both
// documents are current and belong together; the Runtime's admission error unchanged; "ruri
// authority retired" when the Runtime closed meanwhile. The exposure is listed in the Runtime's
// exposures and retires with the document.
Result<std::shared_ptr<RuzOzarPairingExposure>> newRuzOzarPairingExposure(
    desktopstate::Runtime& runtime, const std::shared_ptr<uiprocessor::NativeDocument>& native,
    const std::shared_ptr<desktopstate::Document>& document, PairingLink link = RuzOzarPairingLink());

// The composition Document of a UI document for link prompts and the pairing exposure: the UI
// document's context id, generation and window, current only while the UI document is (never
// for an empty context id or generation 0), committing under the UI document's commit, and
// revoked when the UI document's context ends. "provider integration unavailable" for an absent
// or stale UI document.
Result<std::shared_ptr<desktopstate::Document>> NewRuzOzarFactorDocument(
    const std::shared_ptr<uiprocessor::NativeDocument>& native);

// The exposure of a UI document over its own factor Document; the factor Document's refusal and
// newRuzOzarPairingExposure's unchanged.
Result<std::shared_ptr<RuzOzarPairingExposure>> NewRuzOzarPairingExposure(
    desktopstate::Runtime& runtime, const std::shared_ptr<uiprocessor::NativeDocument>& native,
    PairingLink link = RuzOzarPairingLink());

// The Runtime's live pairing exposures as the link vault lock visits them (read under the source
// lock).
std::vector<std::shared_ptr<VaultLockExposure>> RuzOzarVaultLockExposures(desktopstate::Runtime& runtime);

}  // namespace kiv::clients::streamsessions
