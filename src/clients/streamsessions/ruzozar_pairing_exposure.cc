#include "clients/streamsessions/ruzozar_pairing_exposure.h"

#include <functional>
#include <map>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/encoding/utf8.h"
#include "base/secret/secret.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/library_write.h"
#include "clients/accountcomposition/safe_integer.h"
#include "clients/engine/diagnostic.h"
#include "clients/library/library.h"
#include "clients/providers/providers.h"
#include "clients/ruri/enrollment.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/outcome.h"
#include "clients/ruri/records.h"
#include "clients/signin/errors.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/ruzozar_capture.h"
#include "clients/streamsessions/stream_runtime.h"
#include "clients/vault/store/store.h"
#include "p2p/clientpairing/failure.h"

namespace kiv::clients::streamsessions {

KIV_DEFINE_SENTINEL(ErrPairingCredentialUnsupported, "STREAM_CREDENTIAL_UNSUPPORTED")

namespace {

namespace rp = contract::ruzozarpairingv1;
namespace cp = p2p::clientpairing;
using accountcomposition::kMaxSafeInteger;

constexpr std::size_t kMaxHostLabelBytes = 256;

void Checkpoint(std::string format, std::vector<engine::DiagnosticValue> values) {
  (void)engine::ProcessSessionTraces().Writer().Emit(std::move(format), std::move(values));
}

// Whether a code point of the label is a control character (C0, DEL or C1).
bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string_view Trim(std::string_view text) {
  const std::string_view blanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Undoes what a worker registered, in reverse order, on every way out.
struct Undo {
  std::vector<std::function<void()>> steps;
  ~Undo() {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (*it) (*it)();
    }
  }
};

}  // namespace

std::optional<PairingLibrary> PrincipalLibrary(desktopstate::Runtime& runtime, const Context& ctx,
                                               std::string_view principal) {
  runtime.mu.ReadLock();
  std::shared_ptr<desktopstate::LibraryScopes> selector = runtime.libraryScopes;
  runtime.mu.ReadUnlock();
  auto scopes = std::dynamic_pointer_cast<accountcomposition::syncLibraryScopes>(selector);
  if (!scopes) return std::nullopt;
  Result<accountcomposition::DeviceAccess> access = scopes->deviceAccess(ctx);
  if (!access || !access->permit || access->permit->Principal() != principal) return std::nullopt;
  return PairingLibrary{std::move(scopes), std::move(*access)};
}

bool ruzOzarComposed(desktopstate::Runtime& runtime) {
  if (!runtime.nativeEngineEligible()) return false;
  if (!runtime.RDPState().canvas) return false;
  if (!InstalledRuzOzar(runtime) || !accountcomposition::RuzOzarRuntimeOf(runtime)) return false;
  runtime.mu.ReadLock();
  const bool closed = runtime.closed;
  runtime.mu.ReadUnlock();
  return !closed;
}

bool RuzOzarAvailable(desktopstate::Runtime& runtime) { return ruzOzarComposed(runtime); }

bool PairingOperationID(std::string_view id) { return ruri::ValidRuriRef(id); }

bool PairingStateFinal(std::string_view state) {
  return state == kPairingPaired || state == kPairingFailed || state == kPairingExpired ||
         state == kPairingPendingRecovery || state == kPairingCancelled;
}

std::string PairingFailureReason(const Error& err, const ruzOzarAuthority& authority) {
  if (authority.retired()) {
    std::string reason = authority.reason();
    if (!reason.empty()) return reason;
  }
  if (Is(err, ruri::ErrDeviceProtectionUnavailable())) return "deviceProtectionUnavailable";
  if (Is(err, ruri::ErrUnsupportedTarget())) return "unsupportedTarget";
  if (!ruri::NetworkFailureCode(ruri::NetworkOutcome(err)).empty()) return "networkUnavailable";
  if (std::optional<cp::FailureClass> cls = cp::ClassOf(err)) {
    switch (*cls) {
      case cp::FailureClass::kInputInvalid:
      case cp::FailureClass::kCodeRefused:
        return "codeIncorrectOrExpired";
      case cp::FailureClass::kSignalingUnavailable:
        return "networkUnavailable";
      case cp::FailureClass::kProtocolUnsupported:
        return "upgradeRequired";
      case cp::FailureClass::kCompletionTimedOut:
        return "pairingTimedOut";
      case cp::FailureClass::kOfferNotReceived:
        return "accessOfferNotReceived";
      default:
        return "unavailable";
    }
  }
  if (Is(err, signin::ErrSignInAgain()) || Is(err, signin::ErrTokenProviderUnavailable()) ||
      Is(err, signin::ErrSessionLapsed())) {
    return "signInRequired";
  }
  if (Is(err, vault::ErrLocked())) return "vaultLocked";
  return "unavailable";
}

std::string PairingHostLabel(std::string_view host_name, std::string_view target) {
  const std::string_view trimmed = Trim(host_name);
  if (!trimmed.empty() && trimmed.size() <= kMaxHostLabelBytes && encoding::IsValidUtf8(trimmed) &&
      !HasControl(trimmed)) {
    return std::string(trimmed);
  }
  if (target == "rdp") return "Windows RDP through KIV Ruri";
  if (target == "vnc") return "VNC \xC2\xB7 KIV Ruri";
  return "KIV Stream";
}

PairingLink RuzOzarPairingLink() {
  PairingLink link;
  link.pairing = [](std::shared_ptr<ruri::TokenSource> tokens, std::shared_ptr<ruri::VaultCustody> custody,
                    const accountcomposition::ruzOzarRuntime& runtime) {
    return ruri::Pairing::NewPairing(std::move(tokens), std::move(custody), runtime.env);
  };
  return link;
}

// ---- the exposure ----

RuzOzarPairingExposure::RuzOzarPairingExposure(Key, desktopstate::Runtime& runtime,
                                               std::shared_ptr<uiprocessor::NativeDocument> native,
                                               std::shared_ptr<desktopstate::Document> document, PairingLink link)
    : runtime_(runtime), native_(std::move(native)), document_(std::move(document)), link_(std::move(link)) {}

RuzOzarPairingExposure::~RuzOzarPairingExposure() { workers_.Close(); }

Result<std::shared_ptr<RuzOzarPairingExposure>> newRuzOzarPairingExposure(
    desktopstate::Runtime& runtime, const std::shared_ptr<uiprocessor::NativeDocument>& native,
    const std::shared_ptr<desktopstate::Document>& document, PairingLink link) {
  if (!RuzOzarAvailable(runtime) || !native || !document || !native->Current() || !document->Current() ||
      document->ID != native->ContextID || document->Epoch != native->ContextGeneration ||
      document->Window != native->NativeWindow || document->native != native || !link.pairing) {
    return Fail(ruri::ErrUnavailable());
  }
  if (Status admitted = runtime.admit(document); !admitted) return Fail(admitted.error());
  auto exposure = std::make_shared<RuzOzarPairingExposure>(RuzOzarPairingExposure::Key{}, runtime, native, document,
                                                           std::move(link));
  runtime.mu.Lock();
  if (runtime.closed) {
    runtime.mu.Unlock();
    exposure->Retire();
    return Fail(ruri::ErrAuthorityRetired());
  }
  runtime.ruzOzarExposures.insert(exposure);
  runtime.mu.Unlock();
  std::weak_ptr<RuzOzarPairingExposure> weak = exposure;
  exposure->detachDocument_ = document->OnRetired([weak] {
    if (auto held = weak.lock()) held->Retire();
  });
  return exposure;
}

Result<std::shared_ptr<desktopstate::Document>> NewRuzOzarFactorDocument(
    const std::shared_ptr<uiprocessor::NativeDocument>& native) {
  if (!native || !native->Current()) return Fail(providers::ErrIntegrationUnavailable());
  std::shared_ptr<desktopstate::Document> document = desktopstate::DocumentForNative(native);
  if (!document) return Fail(providers::ErrIntegrationUnavailable());
  if (document->ID.empty() || document->Epoch == 0) {
    document->Revoke();
    return document;
  }
  // The end of the UI document's context revokes the Document; the watch goes with the Document's
  // retirement.
  std::weak_ptr<desktopstate::Document> weak = document;
  using Callback = std::stop_callback<std::function<void()>>;
  struct Watch {
    std::mutex mu;
    std::shared_ptr<Callback> callback;  // guarded by mu
    void reset() {
      std::shared_ptr<Callback> gone;
      std::lock_guard lock(mu);
      gone = std::move(callback);
    }
  };
  auto watch = std::make_shared<Watch>();
  (void)document->OnRetired([watch] { watch->reset(); });
  auto callback = std::make_shared<Callback>(native->Context().StopToken(), std::function<void()>([weak] {
                                               if (auto held = weak.lock()) held->Revoke();
                                             }));
  {
    std::lock_guard lock(watch->mu);
    watch->callback = std::move(callback);
  }
  if (!document->Current()) watch->reset();
  return document;
}

Result<std::shared_ptr<RuzOzarPairingExposure>> NewRuzOzarPairingExposure(
    desktopstate::Runtime& runtime, const std::shared_ptr<uiprocessor::NativeDocument>& native, PairingLink link) {
  Result<std::shared_ptr<desktopstate::Document>> document = NewRuzOzarFactorDocument(native);
  if (!document) return Fail(document.error());
  return newRuzOzarPairingExposure(runtime, native, *document, std::move(link));
}

std::vector<std::shared_ptr<VaultLockExposure>> RuzOzarVaultLockExposures(desktopstate::Runtime& runtime) {
  std::vector<std::shared_ptr<VaultLockExposure>> out;
  runtime.mu.ReadLock();
  for (const auto& exposure : runtime.ruzOzarExposures) {
    if (auto visited = std::dynamic_pointer_cast<VaultLockExposure>(exposure)) out.push_back(std::move(visited));
  }
  runtime.mu.ReadUnlock();
  return out;
}

bool RuzOzarPairingExposure::DocumentsCurrent() const { return native_->Current() && document_->Current(); }

bool RuzOzarPairingExposure::OpenLocked(const std::shared_ptr<PairingOperation>& op) const {
  return !RetiredLocked() && current_ == op && !PairingStateFinal(op->record.State);
}

Status RuzOzarPairingExposure::Begin(const Context& ctx, const rp::Request& request) {
  std::unique_lock vault_lock(runtime_.ruzOzarVaultMu);
  // The code lives in this secret only; the worker takes it over once it starts.
  auto code = std::make_shared<Secret>(AsBytes(request.Code.view()));
  auto refuse = [&code](const Error& err = ruri::ErrUnavailable()) -> Status {
    code->Wipe();
    return Fail(err);
  };
  if (ctx.Done() || !PairingOperationID(request.Operation) || code->empty() || code->size() > kMaxPairingCodeBytes ||
      !encoding::IsValidUtf8(request.Code.view())) {
    return refuse();
  }
  std::unique_lock lock(mu_);
  if (RetiredLocked() || !DocumentsCurrent() || !RuzOzarAvailable(runtime_) || used_.contains(request.Operation) ||
      used_.size() >= kMaxPairingOperations || watermark_ >= kMaxSafeInteger - 1) {
    return refuse();
  }
  if (current_ && !current_->done->Fired()) return refuse();
  auto op = std::make_shared<PairingOperation>();
  op->authority = ruzOzarAuthority::newRuzOzarAuthority(document_);
  op->id = request.Operation;
  op->mode = std::string(kPairingModeHostAccessDevice);
  op->record.Operation = request.Operation;
  op->record.State = std::string(kPairingSignaling);
  op->record.Reason = "none";
  op->record.Mode = op->mode;
  used_.insert(request.Operation);
  current_ = op;
  active_.store(op->authority);
  ++watermark_;
  runtime_.updateWork.fetch_add(1);
  lock.unlock();
  // A Retire between the check above and the store of the new authority missed it.
  if (RetiredLocked()) op->authority->Retire();
  auto self = shared_from_this();
  const bool started = workers_.Go([self, op, code](Context) {
    self->run(op, *code);
    op->authority->Close();
    code->Wipe();
    op->done->Fire();
    self->runtime_.updateWork.fetch_sub(1);
  });
  if (!started) {
    // Closing: the exposure retired first, so the record cannot change any more.
    op->authority->Close();
    code->Wipe();
    op->done->Fire();
    runtime_.updateWork.fetch_sub(1);
  }
  return Ok();
}

void RuzOzarPairingExposure::update(const std::shared_ptr<PairingOperation>& op, std::string_view state,
                                    std::string_view reason) {
  std::lock_guard hold(mu_);
  if (!OpenLocked(op)) return;
  if (watermark_ >= kMaxSafeInteger) {
    op->authority->Retire();
    retired_.store(true);
    return;
  }
  rp::StatusRecord record;
  record.Operation = op->id;
  record.State = std::string(state);
  record.Reason = std::string(reason);
  record.Mode = op->mode;
  record.RuriRef = op->recoveryRef;
  op->record = std::move(record);
  ++watermark_;
}

void RuzOzarPairingExposure::run(const std::shared_ptr<PairingOperation>& op, Secret& code) {
  const std::shared_ptr<ruzOzarAuthority>& authority = op->authority;
  auto fail = [&](std::string_view reason) { update(op, kPairingFailed, reason); };
  auto fail_with = [&](const Error& err) { update(op, kPairingFailed, PairingFailureReason(err, *authority)); };
  Context pctx = authority->context();
  if (op->trace) pctx = p2p::pairingdiagnostics::With(pctx, op->trace);

  std::shared_ptr<const accountcomposition::ruzOzarRuntime> installed =
      accountcomposition::RuzOzarRuntimeOf(runtime_);
  if (!installed || installed->env.EnrollmentMode != accountcomposition::kPairingEnrollmentMode ||
      !accountcomposition::ruzOzarProtectionQualified(pctx, installed)) {
    return fail("deviceProtectionUnavailable");
  }

  Undo undo;
  std::weak_ptr<ruzOzarAuthority> weak_authority = authority;
  if (!installed->deps.Account) return fail("unavailable");
  std::function<void()> detach_account = installed->deps.Account->OnAccountWriteRetired([weak_authority] {
    if (auto held = weak_authority.lock()) held->RetireWithReason(kReasonAccountChanged);
  });
  if (!detach_account) return fail("unavailable");
  undo.steps.push_back(std::move(detach_account));

  identity::PreparedAccountWrite prepared = installed->deps.Account->PrepareAccountWrite(&pctx);
  if (!prepared.status || !prepared.permit) return fail("signInRequired");
  const std::string principal = prepared.permit->Principal();
  {
    std::lock_guard hold(mu_);
    op->principal = principal;
  }

  vault::Service* service = runtime_.Vault.get();
  if (!service) return fail("vaultLocked");
  const std::uint64_t epoch = service->State().Epoch;
  Result<Context> lifetime = service->Lifetime(epoch);
  if (!lifetime) return fail("vaultLocked");
  authority->Bind(prepared.permit, std::nullopt, *lifetime, service, epoch);
  undo.steps.push_back(service->OnRetired(epoch, [weak_authority] {
    if (auto held = weak_authority.lock()) held->RetireWithReason(kReasonVaultLocked);
  }));

  std::optional<PairingLibrary> device = PrincipalLibrary(runtime_, pctx, principal);
  if (!device || !device->access.access.LibraryView) return fail("unavailable");
  const std::shared_ptr<accountcomposition::syncLibraryScopes>& scopes = device->scopes;
  const accountcomposition::DeviceAccess* access = &device->access;
  Result<accountgraph::LibraryRead> library = access->access.LibraryView->Library();
  if (!library) return fail("unavailable");
  const std::uint64_t revision = library->Generation;

  Result<std::shared_ptr<ruri::VaultCustody>> custody =
      accountcomposition::captureConfiguredRuzOzarCustody(service, epoch, installed);
  if (!custody) return fail_with(custody.error());

  auto link_authority = std::make_shared<RuzOzarLinkAuthority>(authority);
  auto tokens = std::make_shared<accountcomposition::capturedRuzOzarTokens>(
      std::make_shared<accountcomposition::ruzOzarTokens>(installed->deps.Tokens), link_authority, principal);
  Result<std::shared_ptr<ruri::Pairing>> pairing = link_.pairing(tokens, *custody, *installed);
  if (!pairing || !*pairing) return fail("unavailable");

  ruri::PairRequest pair;
  pair.Operation = op->id;
  pair.Code = code.Mutable();
  pair.DeviceLabel = std::string(kPairingDeviceLabel);
  std::weak_ptr<RuzOzarPairingExposure> weak = weak_from_this();
  pair.Observe = [weak, op](cp::Stage stage) {
    if (stage != cp::Stage::kSignalingUp) return;
    if (auto self = weak.lock()) self->update(op, kPairingPairing, "none");
  };
  Result<ruri::PairOutcome> paired = (*pairing)->Run(pctx, link_authority, std::move(pair));
  code.Wipe();
  Checkpoint("ruri.pairing checkpoint=runner-return success=%t", {std::string(paired ? "true" : "false")});

  if (!paired) {
    if (std::optional<ruri::RuriRef> ref = ruri::EnrollmentPendingRef(paired.error());
        ref && PairingOperationID(*ref)) {
      {
        std::lock_guard hold(mu_);
        if (OpenLocked(op)) op->recoveryRef = *ref;
      }
      return update(op, kPairingPendingRecovery, "enrollmentPending");
    }
    const std::string reason = PairingFailureReason(paired.error(), *authority);
    return update(op, reason == "pairingTimedOut" ? kPairingExpired : kPairingFailed, reason);
  }

  std::string target;
  for (std::string_view wanted : {"stream", "rdp", "vnc"}) {
    for (const std::string& offered : paired->Targets) {
      if (offered == wanted) {
        target = offered;
        break;
      }
    }
    if (!target.empty()) break;
  }
  if (target.empty()) return fail("unsupportedTarget");
  Checkpoint("ruri.pairing checkpoint=target-selected target=%s", {target});
  update(op, kPairingSaving, "none");

  Result<std::map<std::string, std::string>> pins = (*custody)->Pins(pctx, principal);
  if (!pins) return fail_with(pins.error());
  Result<ruri::HostPinRecord> pin = (*custody)->Pin(pctx, principal, paired->RuriRef);
  if (!pin) return fail("unavailable");
  std::map<std::string, std::string> paired_hosts = std::move(*pins);
  paired_hosts[paired->RuriRef] = pin->HostID;
  const std::string label = PairingHostLabel(paired->HostName, target);

  library::RuriSaveKind kind = library::RuriSaveKind::RuriSaveRefused;
  Status committed = Ok();
  {
    std::lock_guard hold(mu_);
    if (!OpenLocked(op) || watermark_ >= kMaxSafeInteger) return;
    std::string profile_id;
    accountcomposition::deviceLibraryWrite write(0, document_, access->permit, access->access);
    committed = authority->Commit(&pctx, [&]() -> Status {
      Status valid = service->Read(epoch, [&](vault::Store& store) {
        return ruri::VaultCustody::ValidatePublication(store, principal, paired->RuriRef, target);
      });
      if (!valid) return valid;
      return write.withPinnedAccess([&](const accountgraph::Access& pinned) -> Status {
        library::RuriProfileDraft draft;
        draft.ID = NewOpenID();
        draft.DeviceID = paired->RuriRef;
        draft.HostID = pin->HostID;
        draft.Name = label;
        draft.Target = target;
        library::RuriSaveResult saved = library::SaveRuriGraph(pinned.GraphEditor.get(), revision, paired_hosts, draft);
        kind = saved.Kind;
        if (saved.Kind == library::RuriSaveKind::RuriSaveCreated) {
          profile_id = saved.ProfileID.empty() ? draft.ID : saved.ProfileID;
        } else if (saved.Kind == library::RuriSaveKind::RuriSaveExisting) {
          profile_id = saved.ProfileID;
          for (const library::RuriNavigation& existing : saved.Existing) {
            if (existing.Target == target) profile_id = existing.ProfileID;
          }
        }
        if (profile_id.empty()) return Fail(ruri::ErrUnavailable());
        return Ok();
      });
    });
    if (committed) {
      rp::StatusRecord record;
      record.Operation = op->id;
      record.State = std::string(kPairingPaired);
      record.Reason = "none";
      record.ComputerID = profile_id;
      record.HostName = label;
      record.Target = target;
      record.Mode = op->mode;
      op->record = std::move(record);
      ++watermark_;
    }
  }
  if (!committed) return fail_with(committed.error());
  Checkpoint("ruri.pairing checkpoint=library-saved target=%s kind=%d",
             {target, static_cast<std::int64_t>(static_cast<std::uint8_t>(kind))});
  scopes->LocalWrite(access->access);
}

Status RuzOzarPairingExposure::Cancel(std::string_view operation) {
  std::lock_guard hold(mu_);
  if (RetiredLocked() || !PairingOperationID(operation)) return Fail(ruri::ErrUnavailable());
  if (!current_ || current_->id != operation) {
    if (!used_.contains(operation) && used_.size() >= kMaxPairingOperations) return Fail(ruri::ErrUnavailable());
    used_.insert(std::string(operation));
    return Ok();
  }
  current_->authority->Retire();
  if (!PairingStateFinal(current_->record.State)) {
    if (watermark_ >= kMaxSafeInteger) {
      retired_.store(true);
      return Fail(ruri::ErrAuthorityRetired());
    }
    rp::StatusRecord record;
    record.Operation = current_->id;
    record.State = std::string(kPairingCancelled);
    record.Reason = "none";
    current_->record = std::move(record);
    ++watermark_;
  }
  return Ok();
}

Result<ingress::LinkWorkflowSnapshot<rp::StatusRecord>> RuzOzarPairingExposure::Snapshot() {
  std::lock_guard hold(mu_);
  if (RetiredLocked() || !native_->Current()) return Fail(ruri::ErrAuthorityRetired());
  ingress::LinkWorkflowSnapshot<rp::StatusRecord> out;
  if (current_) out.record = current_->record;
  out.watermark = watermark_;
  return out;
}

std::string RuzOzarPairingExposure::ProtectionMechanism() {
  return accountcomposition::ruzOzarProtectionMechanism(document_->Context(),
                                                        accountcomposition::RuzOzarRuntimeOf(runtime_));
}

void RuzOzarPairingExposure::Retire() {
  // The flag and the authority are atomics so that a document's retirement hook never waits for
  // a commit that holds mu_.
  retired_.store(true);
  if (std::shared_ptr<ruzOzarAuthority> active = active_.load()) active->Retire();
}

void RuzOzarPairingExposure::Close() {
  Retire();
  workers_.Close();
  std::function<void()> detach;
  {
    std::lock_guard hold(mu_);
    detach = std::move(detachDocument_);
    detachDocument_ = nullptr;
  }
  if (detach) detach();
  std::shared_ptr<desktopstate::RuzOzarPairingExposure> self = shared_from_this();
  runtime_.mu.Lock();
  runtime_.ruzOzarExposures.erase(self);
  runtime_.mu.Unlock();
}

std::optional<std::string> RuzOzarPairingExposure::CurrentPairingState() {
  std::lock_guard hold(mu_);
  if (!current_) return std::nullopt;
  return current_->record.State;
}

std::shared_ptr<sync::Signal> RuzOzarPairingExposure::FailPairingForVaultLock() {
  std::lock_guard hold(mu_);
  if (!current_) return nullptr;
  current_->authority->RetireWithReason(kReasonVaultLocked);
  if (!PairingStateFinal(current_->record.State)) {
    if (watermark_ < kMaxSafeInteger) {
      rp::StatusRecord record;
      record.Operation = current_->id;
      record.State = std::string(kPairingFailed);
      record.Reason = std::string(kReasonVaultLocked);
      current_->record = std::move(record);
      ++watermark_;
    } else {
      retired_.store(true);
    }
  }
  return current_->done;
}

std::uint64_t RuzOzarPairingExposure::WatermarkForTesting() {
  std::lock_guard hold(mu_);
  return watermark_;
}

std::size_t RuzOzarPairingExposure::UsedForTesting() {
  std::lock_guard hold(mu_);
  return used_.size();
}

void RuzOzarPairingExposure::WaitIdleForTesting() {
  std::shared_ptr<PairingOperation> op;
  {
    std::lock_guard hold(mu_);
    op = current_;
  }
  if (op) (void)op->done->Wait(Context::Background());
}

}  // namespace kiv::clients::streamsessions
