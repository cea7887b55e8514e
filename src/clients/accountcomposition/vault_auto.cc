#include "clients/accountcomposition/vault_auto.h"

#include <array>
#include <utility>

#include "clients/accountcomposition/local_vault.h"
#include "clients/streamsessions/ruzozar_authority.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountcomposition {

namespace autounlock = vault::autounlock;
namespace privatefile = vault::privatefile;
using desktopstate::ErrDocumentAuthorityRevoked;

namespace {

constexpr std::array<std::string_view, 7> kTPMRefusalReasons = {
    "tpm-key-acl-refused",      "tpm-key-create-refused",      "tpm-key-finalize-refused",
    "tpm-verification-refused", "tpm-provider-open-refused",   "tpm-key-properties-refused",
    "tpm-key-qualification-refused",
};

}  // namespace

KIV_DEFINE_SENTINEL(ErrVaultEnrollmentCancelled, "vault enrollment cancelled")

bool IsTPMRefusalReason(const std::string& reason) {
  for (std::string_view known : kTPMRefusalReasons) {
    if (reason == known) return true;
  }
  return false;
}

vaultAutoRuntime::vaultAutoRuntime(vault::Service& vault, std::shared_ptr<autounlock::Protection> protection,
                                   Clock& clock)
    : vault_(vault), protection_(std::move(protection)), clock_(clock) {}

vaultAutoRuntime::~vaultAutoRuntime() {
  (void)Retire();
  if (thread_.joinable()) thread_.join();
}

void vaultAutoRuntime::PendingToManualLocked() {
  if (status_.State == "pending") status_.State = "manual";
}

std::shared_ptr<sync::Signal> vaultAutoRuntime::Retire() {
  std::lock_guard lock(mu_);
  retired_ = true;
  vault_.RetireAutomatic();
  if (cancel_) (*cancel_)();
  PendingToManualLocked();
  return done_;
}

std::shared_ptr<sync::Signal> vaultAutoRuntime::AttemptDone() const {
  std::lock_guard lock(mu_);
  return done_;
}

DesktopVaultAutoStatus vaultAutoRuntime::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void vaultAutoRuntime::setVaultAutoStatus(const std::string& state, const std::string& reason,
                                 const autounlock::ProtectionInfo& info) {
  std::lock_guard lock(mu_);
  std::string mechanism = info.Mechanism;
  if (mechanism.empty()) mechanism = status_.Mechanism;
  if (mechanism.empty()) mechanism = "none";
  std::string shown = reason;
  if (mechanism == autounlock::kMechanismDPAPI && shown == "none") {
    shown = "tpm-retained-dpapi";
    std::string reported;
    if (auto* source = dynamic_cast<TPMReasonSource*>(protection_.get())) {
      reported = source->TPMUnavailableReason();
    } else if (auto* user = dynamic_cast<autounlock::UserDataProtection*>(protection_.get())) {
      reported = user->TPMUnavailableReason();
    }
    if (IsTPMRefusalReason(reported)) shown = reported;
  }
  status_ = DesktopVaultAutoStatus{state, mechanism, shown};
}

std::function<void()> vaultAutoRuntime::prepareVaultAutoStart(desktopstate::Runtime& runtime) {
  std::lock_guard source_lock(runtime.mu);
  if (runtime.closed || runtime.suspended) return {};
  std::unique_lock lock(mu_);
  if (started_ || retired_) return {};
  std::pair<Context, Canceler> made = WithCancel(Context::Background());
  const Context ctx = made.first;
  Canceler cancel = std::move(made.second);
  Result<vault::AutomaticAttempt> reserved = vault_.ReserveAutomatic(ctx);
  if (!reserved) {
    cancel();
    return {};
  }
  started_ = true;
  cancel_.emplace(std::move(cancel));
  done_ = std::make_shared<sync::Signal>();
  status_ = DesktopVaultAutoStatus{"pending", "none", "none"};
  std::shared_ptr<void> untyped = runtime.loginWriteSource;
  lock.unlock();

  std::function<void()> unregister = [] {};
  if (untyped) {
    auto source = std::static_pointer_cast<identity::AccountWriteSource>(untyped);
    std::function<void()> registered = source->OnAccountWriteRetired([this] {
      std::lock_guard retired_lock(mu_);
      if (cancel_) (*cancel_)();
    });
    if (registered) {
      unregister = std::move(registered);
    } else {
      std::lock_guard retired_lock(mu_);
      (*cancel_)();
    }
  }
  vault::AutomaticAttempt reservation = *reserved;
  return [this, &runtime, ctx, reservation, unregister]() mutable {
    attempt(runtime, ctx, std::move(reservation), std::move(unregister));
  };
}

void vaultAutoRuntime::StartVaultAutoUnlock(desktopstate::Runtime& runtime) {
  std::function<void()> task = prepareVaultAutoStart(runtime);
  if (!task) return;
  thread_ = std::thread(std::move(task));
}

void vaultAutoRuntime::attempt(desktopstate::Runtime& runtime, Context ctx, vault::AutomaticAttempt reservation,
                               std::function<void()> unregister) {
  std::shared_ptr<Timer> timer = clock_.AfterFunc(kVaultAutoPendingLimit, [this] {
    std::lock_guard lock(mu_);
    PendingToManualLocked();
  });
  struct WayOut {
    vaultAutoRuntime* self;
    std::shared_ptr<Timer> timer;
    std::function<void()> unregister;
    ~WayOut() {
      timer->Stop();
      std::shared_ptr<sync::Signal> done;
      {
        std::lock_guard lock(self->mu_);
        self->PendingToManualLocked();
        done = self->done_;
        if (self->cancel_) (*self->cancel_)();
      }
      if (done) done->Fire();
      if (unregister) unregister();
    }
  } way_out{this, timer, std::move(unregister)};

  if (Result<autounlock::ProtectionInfo> inspected = protection_->Inspect(ctx);
      inspected && !inspected->Mechanism.empty()) {
    std::lock_guard lock(mu_);
    if (status_.State == "pending") status_.Mechanism = inspected->Mechanism;
  }
  Result<privatefile::PrivateFileInfoResult> info = privatefile::PrivateFileInfo(vault_.path());
  const bool absent = !info && Is(info.error(), privatefile::ErrNotFound());
  vault::CommitFunction fence = [&runtime, ctx](const vault::Step& step) -> Status {
    std::lock_guard lock(runtime.mu);
    if (runtime.closed || runtime.suspended || ctx.Done()) return Fail(ErrDocumentAuthorityRevoked());
    if (!step) return Fail(ErrDocumentAuthorityRevoked());
    return step();
  };
  Result<vault::AutoUnlockResult> opened = absent
                                               ? vault_.CreateAutomatic(ctx, protection_.get(), &reservation, fence)
                                               : vault_.OpenAutomatic(ctx, protection_.get(), &reservation, fence);
  if (opened) {
    if (completeVaultUnlock(runtime, ctx, nullptr, opened->Epoch)) setVaultAutoStatus("enabled", "none", opened->Protection);
    return;
  }
  if (ctx.Done()) return;
  Result<vault::AutoPreference> preference = vault::ReadAutoPreference(vault_.path());
  if ((preference && preference->UnlockMode == "manual") || Is(opened.error(), privatefile::ErrNotFound())) {
    setVaultAutoStatus("manual", "none", {});
  } else {
    setVaultAutoStatus("failed", "recovery-required", {});
  }
}

std::shared_ptr<vaultAutoRuntime> VaultAutoOf(desktopstate::Runtime& runtime) {
  std::shared_ptr<desktopstate::VaultAutoRuntime> automatic;
  runtime.mu.ReadLock();
  automatic = runtime.vaultAuto;
  runtime.mu.ReadUnlock();
  return std::dynamic_pointer_cast<vaultAutoRuntime>(automatic);
}

std::optional<DesktopVaultAutoStatus> vaultAutoStatus(desktopstate::Runtime& runtime) {
  std::shared_ptr<vaultAutoRuntime> automatic = VaultAutoOf(runtime);
  if (!automatic) return std::nullopt;
  return automatic->status();
}

Status completeVaultUnlock(desktopstate::Runtime& runtime, const Context& ctx,
                           const std::shared_ptr<desktopstate::Document>& document, std::uint64_t epoch) {
  bool stale = false;
  {
    std::lock_guard lock(runtime.mu);
    stale = runtime.closed || runtime.suspended;
  }
  if (!stale && ctx.Done()) stale = true;
  if (!stale && document && !runtime.admit(document)) stale = true;
  if (!runtime.Vault) return Fail(ErrDocumentAuthorityRevoked());
  if (stale) {
    std::lock_guard vault_lock(runtime.ruzOzarVaultMu);
    vault::ServiceState state = runtime.Vault->State();
    // Locked again through the link, so link pairings running under it end too.
    if (state.Unlocked && state.Epoch == epoch) (void)streamsessions::lockRuzOzarVaultOwned(runtime);
    return Fail(ErrDocumentAuthorityRevoked());
  }
  Result<Context> lifetime = runtime.Vault->Lifetime(epoch);
  if (!lifetime) return Fail(lifetime.error());
  std::shared_ptr<desktopstate::DevicePurgeWorker> purge;
  {
    std::lock_guard lock(runtime.mu);
    purge = runtime.devicePurge;
  }
  if (purge) purge->kick();
  return {};
}

namespace {

// The user's answer to one consent prompt.
enum class Consent { kConfirmed, kManual };

Result<Consent> AskConsent(desktopstate::Runtime& runtime, const Context& ctx,
                           const std::shared_ptr<desktopstate::Document>& document, const std::string& kind) {
  if (!runtime.controls) return Fail(Error::New("NATIVE_SECURE_INPUT_UNAVAILABLE"));
  platform::secureinput::SecureRequest request;
  request.Kind = kind;
  request.Window = document ? reinterpret_cast<uintptr_t>(document->Window) : 0;
  Result<platform::secureinput::SecureResult> answer = runtime.controls->Request(ctx, request);
  if (!answer) return Fail(answer.error());
  const bool cancelled = answer->Cancelled;
  const bool confirmed = answer->Confirmed;
  const bool manual = answer->ManualMode;
  answer->Clear();
  if (cancelled || (!confirmed && !manual)) return Fail(ErrVaultEnrollmentCancelled());
  return manual ? Consent::kManual : Consent::kConfirmed;
}

}  // namespace

Status enrollVaultAutomatic(desktopstate::Runtime& runtime, const Context& ctx,
                            const std::shared_ptr<desktopstate::Document>& document, std::uint64_t epoch,
                            const vault::CommitFunction& fence, bool explicit_request, ByteView secret) {
  std::shared_ptr<vaultAutoRuntime> automatic = VaultAutoOf(runtime);
  if (!automatic || !runtime.Vault) return {};
  vault::Service& service = *runtime.Vault;
  autounlock::Protection* protection = automatic->protection();
  auto* recovery = dynamic_cast<autounlock::RecoveryProtection*>(protection);
  if (!explicit_request) {
    Result<vault::AutoPreference> preference = vault::ReadAutoPreference(service.path());
    if (preference || !Is(preference.error(), privatefile::ErrNotFound())) return {};
    Result<privatefile::PrivateFileInfoResult> envelope = privatefile::PrivateFileInfo(vault::AutoPath(service.path()));
    if (envelope || !Is(envelope.error(), privatefile::ErrNotFound())) return {};
  }
  Result<autounlock::ProtectionInfo> inspected =
      explicit_request && recovery ? recovery->InspectRecovery(ctx) : protection->Inspect(ctx);
  const bool nothing_enrolled = !inspected && Is(inspected.error(), autounlock::ErrNotEnrolled());
  if (!inspected && !nothing_enrolled) {
    automatic->setVaultAutoStatus("failed", "enrollment-failed", {});
    return Fail(inspected.error());
  }
  const autounlock::ProtectionInfo seen = inspected ? *inspected : autounlock::ProtectionInfo{};
  const bool dpapi = seen.Mechanism == autounlock::kMechanismDPAPI;
  std::string kind = dpapi ? "vault.dpapi.consent" : "vault.auto.consent";
  std::string mechanism(dpapi ? autounlock::kMechanismDPAPI : autounlock::kMechanismTPM);

  auto enrol = [&](const std::string& chosen) -> Result<autounlock::ProtectionInfo> {
    if (explicit_request && recovery) {
      return service.RecoverAutomatic(ctx, epoch, recovery, chosen, fence, secret);
    }
    return service.EnrollAutomatic(ctx, epoch, protection, chosen, fence);
  };
  auto disable = [&]() -> Status {
    Status disabled = service.DisableAutomatic(ctx, epoch, protection, fence);
    if (disabled) automatic->setVaultAutoStatus("manual", "none", {});
    return disabled;
  };

  Result<Consent> consent = AskConsent(runtime, ctx, document, kind);
  if (!consent) return Fail(consent.error());
  if (*consent == Consent::kManual) return disable();
  Result<autounlock::ProtectionInfo> enrolled = enrol(mechanism);
  if (!enrolled && Is(enrolled.error(), autounlock::ErrTPMUnavailable()) && nothing_enrolled) {
    Result<Consent> second = AskConsent(runtime, ctx, document, "vault.dpapi.consent");
    if (!second) return Fail(second.error());
    if (*second == Consent::kManual) return disable();
    enrolled = enrol(std::string(autounlock::kMechanismDPAPI));
  }
  if (!enrolled) {
    automatic->setVaultAutoStatus("failed", "enrollment-failed", seen);
    return Fail(enrolled.error());
  }
  automatic->setVaultAutoStatus("enabled", "none", *enrolled);
  return {};
}

}  // namespace kiv::clients::accountcomposition
