// Automatic vault unlock of the desktop client: the status the page shows beside the vault, the
// one start-up attempt that opens (or creates) the vault through the automatic-unlock protection,
// its retirement, and the completion every unlock goes through so that a late unlock never leaves
// the vault open behind a gone document, a closed Runtime or a backgrounded one.
//
// Lock order: the Runtime's source lock, then this runtime's `mu` (ranked kVaultAutoLockRank: it
// is also taken by the sign-in's retirement callback and by timers, under whatever they hold, and
// under it only the vault's own lock and the attempt's cancel run). The status is read and written
// under `mu` only. The start-up attempt runs on a thread of its own, holds no lock while it waits
// on the protection or the vault, and takes the source lock only around the vault's commit step.
// retireVaultAuto with waiting must not be called with `mu` or the source lock held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/identity/owner.h"
#include "clients/vault/autounlock/autounlock.h"
#include "clients/vault/service/service.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::accountcomposition {

// The status record the desktop projection publishes with the vault status.
struct DesktopVaultAutoStatus {
  std::string State = "manual";     // "manual", "pending", "enabled", "failed"
  std::string Mechanism = "none";   // "none", "windows-tpm", "windows-dpapi" or a reported one
  std::string Reason = "none";      // "none", "recovery-required", "enrollment-failed",
                                    // "tpm-retained-dpapi" or a TPM refusal reason
  bool operator==(const DesktopVaultAutoStatus&) const = default;
};

// A protection that can tell why a vault it protects fell back from the TPM to the data
// protection (the user-scoped protection of vault/autounlock tells it too).
class TPMReasonSource {
 public:
  virtual ~TPMReasonSource() = default;
  virtual std::string TPMUnavailableReason() = 0;
};

// True for the seven TPM refusal reasons a DPAPI-protected vault can report.
bool IsTPMRefusalReason(const std::string& reason);

inline constexpr int kVaultAutoLockRank = 2950;

// How long the start-up attempt shows "pending" before it shows "manual" (it goes on meanwhile).
inline constexpr Duration kVaultAutoPendingLimit = std::chrono::seconds(3);

class vaultAutoRuntime : public desktopstate::VaultAutoRuntime {
 public:
  // The Runtime's vault service (which outlives this runtime) and the protection; timers run on
  // clock. Destruction retires automatic unlock and joins a running attempt.
  vaultAutoRuntime(vault::Service& vault, std::shared_ptr<vault::autounlock::Protection> protection,
                   Clock& clock = SystemClock());
  ~vaultAutoRuntime() override;

  // retireVaultAutoLocked: retires automatic unlock for good, cancels a running attempt and shows
  // a pending status as manual. Answers the attempt's done signal, none when none was started.
  std::shared_ptr<sync::Signal> Retire() override;

  DesktopVaultAutoStatus status() const;
  // Records {state, mechanism, reason}: the mechanism is info's, else the one recorded, else
  // "none"; a DPAPI mechanism without a reason shows "tpm-retained-dpapi" or the TPM refusal
  // reason the protection reports.
  void setVaultAutoStatus(const std::string& state, const std::string& reason, const vault::autounlock::ProtectionInfo& info);

  // prepareVaultAutoStart: the start-up attempt, or none when there is nothing to run (the Runtime
  // closed or backgrounded, an attempt already started, automatic unlock retired, or the vault
  // refused the reservation).
  std::function<void()> prepareVaultAutoStart(desktopstate::Runtime& runtime);
  // StartVaultAutoUnlock: prepares the attempt and runs it on a thread of its own.
  void StartVaultAutoUnlock(desktopstate::Runtime& runtime);

  vault::autounlock::Protection* protection() const { return protection_.get(); }
  // The start-up attempt's done signal, none before one was started.
  std::shared_ptr<sync::Signal> AttemptDone() const;

 private:
  void attempt(desktopstate::Runtime& runtime, Context ctx, vault::AutomaticAttempt reservation,
               std::function<void()> unregister);
  void PendingToManualLocked();

  vault::Service& vault_;
  std::shared_ptr<vault::autounlock::Protection> protection_;
  Clock& clock_;
  std::thread thread_;

  mutable kiv::sync::RankedMutex mu_{kVaultAutoLockRank, "accountcomposition.vault-auto"};
  bool started_ = false;                  // guarded by mu_
  bool retired_ = false;                  // guarded by mu_
  std::optional<Canceler> cancel_;        // guarded by mu_
  std::shared_ptr<sync::Signal> done_;    // guarded by mu_
  DesktopVaultAutoStatus status_;         // guarded by mu_
};

// The Runtime's automatic-unlock runtime when it is this one, else none.
std::shared_ptr<vaultAutoRuntime> VaultAutoOf(desktopstate::Runtime& runtime);
// vaultAutoStatus: the status, none without an automatic-unlock runtime.
std::optional<DesktopVaultAutoStatus> vaultAutoStatus(desktopstate::Runtime& runtime);

// "vault enrollment cancelled": the user cancelled the consent or answered neither way; the
// caller treats it as handled.
const Error& ErrVaultEnrollmentCancelled();

// enrollVaultAutomatic: after a successful unlock at `epoch`, offers automatic unlock (always when
// `explicit_request`, otherwise only while the user has not chosen: no preference file and no
// envelope) through the secure controls' consent and enrols, recovers or disables as answered.
// Without an automatic-unlock runtime it does nothing.
Status enrollVaultAutomatic(desktopstate::Runtime& runtime, const Context& ctx,
                            const std::shared_ptr<desktopstate::Document>& document, std::uint64_t epoch,
                            const vault::CommitFunction& fence, bool explicit_request, ByteView secret);

// completeVaultUnlock: after an unlock at `epoch`, checks that it is still wanted (the Runtime
// open and in the foreground, ctx live, the document, when given, still admitted). A stale unlock
// locks the vault again when it is still open at that epoch and fails "DOCUMENT_AUTHORITY_REVOKED".
// Otherwise the vault's lifetime at that epoch is checked and the device purge worker woken.
Status completeVaultUnlock(desktopstate::Runtime& runtime, const Context& ctx,
                           const std::shared_ptr<desktopstate::Document>& document, std::uint64_t epoch);

}  // namespace kiv::clients::accountcomposition
