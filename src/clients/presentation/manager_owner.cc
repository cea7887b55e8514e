// The overlay manager's owner state of a chrome owner (sequence admission, revocation, owner
// change, publication, the session admission refresh and the input refusal) and the page's
// "owner-" requests with the admission rule of each presentation surface.
#include <chrono>

#include "clients/presentation/chrome_owner.h"
#include "shell/application/embedded_chrome_lease.h"

namespace kiv::clients::presentation {
namespace {

inline constexpr std::uint64_t kSurfaceSessionPlaceholder = 38;
inline constexpr const char* kInheritedScope = "presentation-inherited-v1";
inline constexpr auto kOwnerEnterBudget = std::chrono::seconds(2);
inline constexpr auto kOwnerEnterPoll = std::chrono::milliseconds(10);

// One more invalidation, saturating at the counting bound, where the owner is blocked for good.
void BumpInvalidation(workspaceManagerMode& manager) {
  std::uint64_t count = manager.invalidation.load();
  if (count < kMaxPageCounter) manager.invalidation.store(++count);
  if (count >= kMaxPageCounter) manager.ownerBlocked.store(true);
}

}  // namespace

bool workspaceChromeOwner::admitManagerSequence(std::uint64_t sequence) {
  std::uint64_t seen = manager.sequence.load();
  do {
    if (manager.closing.load() || sequence <= seen) return false;
  } while (!manager.sequence.compare_exchange_weak(seen, sequence));
  manager.enabled.store(false);
  protected_mode.enabled.store(false);
  manager.version.fetch_add(1);
  return true;
}

void workspaceChromeOwner::revokeManager() {
  {
    std::lock_guard owner_lock(manager.ownerMu);
    if (!manager.enabled.load() && lease_.Restricted()) return;
    manager.enabled.store(false);
    protected_mode.enabled.store(false);
    manager.version.fetch_add(1);
    BumpInvalidation(manager);
  }
  lease_.Restrict();
  publishManagerInvalidation();
}

void workspaceChromeOwner::managerOwnerChanging() {
  bool live = false;
  {
    std::lock_guard owner_lock(manager.ownerMu);
    if (owners) owners->suspend();
    live = manager.enabled.load() || manager.busy.load() || protected_mode.enabled.load() ||
           protected_mode.busy.load();
    manager.ownerBlocked.store(true);
    manager.enabled.store(false);
    protected_mode.enabled.store(false);
    manager.version.fetch_add(1);
    BumpInvalidation(manager);
  }
  if (live) lease_.Restrict();
  publishManagerInvalidation();
}

OverlayManagerOwnerState workspaceChromeOwner::managerOwnerState() {
  std::lock_guard owner_lock(manager.ownerMu);
  return {document_->ID, document_->Epoch, manager.invalidation.load(), !manager.ownerBlocked.load(), true};
}

void workspaceChromeOwner::publishManagerInvalidation() {
  std::function<void(const OverlayManagerOwnerState&)> notify;
  {
    std::lock_guard lock(managerMu);
    notify = notifyManager_;
  }
  if (notify) notify(managerOwnerState());
}

void workspaceChromeOwner::refreshSessionAdmission(std::uint64_t surface) {
  auto row = wv3::PresentationSurfaceFor(surface);
  if (!(row && row->Validator == "session") && surface != kSurfaceSessionPlaceholder) return;
  std::function<void()> notify;
  {
    std::lock_guard lock(managerMu);
    notify = notifyGeometry_;
  }
  if (!notify || !neighbours_->DropCachedNativeGeometry()) return;
  notify();
}

Error workspaceChromeOwner::managerInputRefusal(const std::string& reason, std::uint64_t sequence,
                                                std::uint64_t invalidation, std::uint64_t revision) {
  neighbours_->ManagerOperationDiagnostic({"manager-input", reason, "diagnostic", sequence, false, true, true});
  return shell::application::EmbeddedChromeInputRefusal{reason, sequence, invalidation, revision}.ToError();
}

void workspaceChromeOwner::SetManagerCallbacks(std::function<void()> notify_geometry,
                                               std::function<void(const OverlayManagerOwnerState&)> notify_manager) {
  std::lock_guard lock(managerMu);
  notifyGeometry_ = std::move(notify_geometry);
  notifyManager_ = std::move(notify_manager);
}

bool workspaceChromeOwner::presentationSurfaceAdmissible(std::uint64_t surface) {
  auto requested = wv3::PresentationSurfaceFor(surface);
  if (!requested || !requested->Reachable || !document_->Current() || !owners) return false;
  const presentationOwnerState state = owners->snapshot();
  auto successor = wv3::PresentationSurfaceFor(state.Successor);
  if (!successor) return false;
  if (requested->Validator == "native") return state.Phase == "native-controls" && neighbours_->interacting();
  if (state.Phase != "ready" || requested->Validator != successor->Validator) return false;
  const std::string& validator = requested->Validator;
  if (validator == "task") return taskSurfaceAdmissible(state);
  if (validator == "manager") {
    return lease_.CanvasMapCurrent() && manager.enabled.load() && !arbiter_.ProtectedUIActive();
  }
  if (validator == "session") return lease_.CanvasMapCurrent() && !arbiter_.ProtectedUIActive();
  if (validator != "pairing" && validator != "certificate") return false;

  // A protected surface: the protected overlay's last receipt must be the owners' current turn at
  // its map revision, with its protected map current.
  OverlayManagerReceipt receipt;
  {
    std::lock_guard lock(protected_mode.mu);
    receipt = protected_mode.receipt;
  }
  if (!receipt.ProtectedProof || !receipt.ProtectedProof->Boundary || receipt.OwnerTransition != state.Transition ||
      receipt.MapRevision != state.Revision) {
    return false;
  }
  const wv3::ProtectedChromeBoundary& b = *receipt.ProtectedProof->Boundary;
  const kivsession::CssRect visual{b.VisualRect.Left, b.VisualRect.Top, b.VisualRect.Width, b.VisualRect.Height};
  const kivsession::CssRect input{b.InputRect.Left, b.InputRect.Top, b.InputRect.Width, b.InputRect.Height};
  if (!lease_.ProtectedMapCurrent(state.Revision, b.ID, b.ProtectionCycle, visual, input) ||
      !protected_mode.enabled.load()) {
    return false;
  }
  if (validator == "certificate") return pendingProtectedCertificate().first.has_value();
  if (!pairingOwner(receipt.ProtectedProof->OwnerID)) return false;
  return arbiter_.CustodySnapshotForDocument(document_->ID, document_->Epoch).ProtectionDepth == 1;
}

OverlayManagerReceipt workspaceChromeOwner::workspaceOwnerNative(const OverlayManagerRequest& request) {
  const auto naming = [this] {
    OverlayManagerReceipt r;
    r.DocumentID = document_->ID;
    r.ContextGeneration = document_->Epoch;
    return r;
  };
  const bool names_document = request.DocumentID == document_->ID && request.ContextGeneration == document_->Epoch;
  if (request.Operation == "owner-registry") {
    OverlayManagerReceipt r = naming();
    r.Surfaces = wv3::PresentationSurfaces();
    r.OwnerTransition = owners ? owners->snapshot().Transition : 0;
    return r;
  }
  if (request.Operation == "owner-recovery") {
    if (!names_document || !document_->Current()) return {};
    OverlayManagerReceipt r = naming();
    r.Ready = neighbours_->requestWorkspaceRecovery(request.SessionID, request.Generation);
    return r;
  }
  auto fence = neighbours_->CaptureNativeWorkspaceFence();
  if (!fence || request.ControlGeneration == 0 || request.ControlGeneration != fence->controlGeneration ||
      !names_document || !owners) {
    return {};
  }
  if (request.Operation == "owner-enter" && document_->canvasPresentation.load() == 0) {
    auto row = wv3::PresentationSurfaceFor(request.SurfaceID);
    if (row && (row->Validator == "session" || row->Validator == "manager" || row->ID == kSurfaceSessionPlaceholder) &&
        !arbiter_.ProtectedUIActive()) {
      OverlayManagerReceipt r = naming();
      r.Scope = kInheritedScope;
      r.Ready = true;
      return r;
    }
  }
  const presentationOwnerState s0 = owners->snapshot();
  if (request.Operation == "owner-enter") {
    const Context doc_ctx = document_->Context();
    auto [budget, cancel] = WithTimeout(doc_ctx, kOwnerEnterBudget);
    const bool waits_across_turns = request.SurfaceID == 34 || request.SurfaceID == 35;
    for (;;) {
      const presentationOwnerState s1 = owners->snapshot();
      if (presentationSurfaceAdmissible(request.SurfaceID) && owners->snapshot() == s1 &&
          manager.invalidation.load() == s1.Invalidation) {
        cancel();
        OverlayManagerReceipt r = naming();
        r.Scope = kInheritedScope;
        r.Ready = true;
        r.OwnerTransition = s1.Transition;
        r.Invalidation = s1.Invalidation;
        r.Sequence = s1.Sequence;
        r.ControlGeneration = s1.Control;
        r.MapRevision = s1.Revision;
        return r;
      }
      const presentationOwnerState s2 = owners->snapshot();
      if (!waits_across_turns && (s2.Transition != s0.Transition || s2.Phase != "map")) break;
      if (!document_->Current() || s2.Phase == "refusal" || s2.Phase == "terminal") break;
      if (!budget.Sleep(kOwnerEnterPoll)) break;
    }
    cancel();
    owners->refuseAndRestrict(doc_ctx, s0.Transition, lease_);
    OverlayManagerReceipt r;
    r.OwnerTransition = s0.Transition;
    return r;
  }
  if (request.Operation == "owner-refuse" && request.OwnerTransition != 0) {
    owners->refuseAndRestrict(document_->Context(), request.OwnerTransition, lease_);
  }
  OverlayManagerReceipt r = naming();
  r.OwnerTransition = owners->snapshot().Transition;
  return r;
}

}  // namespace kiv::clients::presentation

namespace kiv::clients::presentation {
namespace {

// Fires `out` once every signal of `all` has fired (or the task's context ended).
void FireAfter(sync::WorkerGroup& tasks, std::vector<std::shared_ptr<sync::Signal>> all,
               std::shared_ptr<sync::Signal> out) {
  const bool started = tasks.Go([all = std::move(all), out](Context ctx) {
    for (const auto& s : all) {
      if (!s->Wait(ctx)) return;
    }
    out->Fire();
  });
  (void)started;  // a closed group belongs to an owner being destroyed; nobody waits any more
}

}  // namespace

void managerStartupObserver::stop(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    reason_ = why;
  }
  cancel();
}

std::string managerStartupObserver::StopReason() {
  std::lock_guard lock(mu_);
  return reason_;
}

void workspaceChromeOwner::SetManagerStartupObserver(std::shared_ptr<managerStartupObserver> observer) {
  std::lock_guard lock(manager.startupMu);
  manager.startupObserver = std::move(observer);
}

void workspaceChromeOwner::cancelManagerStartupObserver(const std::string& reason) {
  std::shared_ptr<managerStartupObserver> observer;
  {
    std::lock_guard lock(manager.startupMu);
    observer = manager.startupObserver;
  }
  if (observer) observer->stop(reason);
}

std::shared_ptr<sync::Signal> workspaceChromeOwner::joinManagerStartupObserver(std::shared_ptr<sync::Signal> then) {
  std::lock_guard lock(manager.startupMu);
  if (!manager.startupObserver) return then;
  if (!manager.startupJoin) {
    manager.startupJoin = std::make_shared<sync::Signal>();
    FireAfter(tasks_, {manager.startupObserver->done, std::move(then)}, manager.startupJoin);
  }
  return manager.startupJoin;
}

std::shared_ptr<sync::Signal> workspaceChromeOwner::stopManagerRenewal() {
  cancelManagerStartupObserver("close");
  if (!manager.closing.exchange(true)) managerOwnerChanging();
  closePairingOwner("");
  auto preparations = manager.preparations.stop();
  auto effects = owners ? owners->effects.stop() : nullptr;
  auto both = std::make_shared<sync::Signal>();
  std::vector<std::shared_ptr<sync::Signal>> all{preparations};
  if (effects) all.push_back(effects);
  FireAfter(tasks_, std::move(all), both);
  return joinManagerStartupObserver(both);
}

}  // namespace kiv::clients::presentation
