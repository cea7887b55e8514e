// The native overlay manager: "revoke", "prepare" and "visible" for a document that presents a
// session canvas, and the input guard of the manager map a "prepare" commits.
#include <chrono>
#include <memory>
#include <utility>

#include "clients/canvas/coordinator.h"
#include "clients/presentation/chrome_owner.h"

namespace kiv::clients::presentation {
namespace {

namespace app = shell::application;

inline constexpr std::uint64_t kSurfaceStartup = 1;
inline constexpr std::uint64_t kSurfacePlaceholder = 38;
inline constexpr auto kPreparationBudget = std::chrono::seconds(4);
inline constexpr auto kPrepareWaitBudget = std::chrono::seconds(2);
inline constexpr auto kIdlePoll = std::chrono::milliseconds(10);

OverlayManagerReceipt Refused(const std::string& word) {
  OverlayManagerReceipt r;
  r.Refusal = word;
  return r;
}

bool NonEmpty(const app::ChromeRect& r) { return r.Left < r.Right && r.Top < r.Bottom; }

// Runs its function on destruction.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

// A manager preparation of a request within 4 s of the document's context; its slot is released
// and its budget ended when it goes.
struct BoundedPreparation {
  explicit BoundedPreparation(const Context& parent) : bounded(WithTimeout(parent, kPreparationBudget)) {}
  ~BoundedPreparation() {
    if (slot) slot->release();
    bounded.second();
  }
  std::pair<Context, Canceler> bounded;
  std::optional<ManagerPreparationSlot> slot;
};

}  // namespace

// One request of the native manager: what stays current while it runs, and its captures.
struct NativeManagerRequest {
  workspaceChromeOwner& owner;
  const OverlayManagerRequest& request;
  std::uint64_t version = 0;
  NativeFence fence;
  std::string outcome;

  bool current() {
    auto& m = owner.manager;
    const auto& doc = *owner.document();
    return !m.closing.load() && doc.Current() && !doc.Context().Done() && m.sequence.load() == request.Sequence &&
           m.version.load() == version && m.invalidation.load() == request.Invalidation && !m.ownerBlocked.load();
  }
  bool IdleLocked(const PlacementView& r) {
    return !r.activeMutation && !r.pendingMutations && !r.reservation && !r.withdrawal &&
           r.retiredThroughIntent == request.RetiredThroughIntent && r.retiredThroughIntent >= r.rendererIntentFloor;
  }
  // The capture step: the record idle, then the local chrome owners.
  std::optional<workspaceManagerCapture> capture() {
    auto& n = owner.neighbours();
    std::optional<PlacementView> record;
    {
      std::lock_guard lock(n.placementMu());
      record = n.PlacementForDocumentLocked();
      if (!record || !IdleLocked(*record)) {
        outcome = "pending-producers";
        return std::nullopt;
      }
    }
    auto [word, captured] = n.captureTaskChromeOwners(record->head, record->rendererIntentFloor);
    outcome = word;
    if (word != "none") return std::nullopt;
    return captured;
  }
  // The proof step over a capture and the required rows.
  bool proof(const workspaceManagerCapture& c, const std::vector<wv3::OwnedDisposition>& required) {
    auto& n = owner.neighbours();
    if (!n.FocusOwnedComplete()) return outcome = "unsettled-focus", false;
    for (const auto& s : c.sessions) {
      if (s.Protocol != "rdp" && s.Protocol != "stream" && s.Status != "disconnected" && s.Status != "failed") {
        return outcome = "incomplete-inventory", false;
      }
    }
    const auto& doc = *owner.document();
    const auto custody = owner.arbiter().CustodySnapshotForDocument(doc.ID, doc.Epoch);
    if (custody.Active || !custody.Unsettled.empty()) return outcome = "unsettled-focus", false;
    if (!n.hiddenManagerCapture(required, c)) return outcome = "hidden-owners", false;
    return true;
  }
  // The committed map still matches: the manager map (surface 0) or the hidden controls (38).
  bool MapMatches(std::uint64_t revision, const std::vector<app::EmbeddedChromeRegion>& regions) {
    if (request.SurfaceID == kSurfacePlaceholder) return owner.lease().HiddenControlsMapMatches(revision, regions);
    return owner.lease().ManagerMapMatches(revision);
  }
};

bool workspaceChromeOwner::currentOwnerRequest(const OverlayManagerRequest& request) {
  return document_->Current() && request.Sequence == manager.sequence.load() &&
         request.Invalidation == manager.invalidation.load();
}

OverlayManagerReceipt workspaceChromeOwner::NativeManagerNative(const OverlayManagerRequest& request) {
  const std::string& op = request.Operation;
  // A preparation of this request: current while the document is alive and the manager not
  // closing, and `current` holds; admitted by the sequence; its notes as diagnostic lines.
  const auto acquire_preparation = [this](const OverlayManagerRequest& req, bool prepare,
                                         std::function<bool()> current) {
    auto preparation = std::make_unique<BoundedPreparation>(document_->Context());
    managerPreparations::Item item;
    item.sequence = req.Sequence;
    item.current = [this, current = std::move(current)] {
      return document_->Current() && !document_->Context().Done() && !manager.closing.load() && current();
    };
    item.admission = [this, &req] { return admitManagerSequence(req.Sequence); };
    item.note = [this, &req, prepare](const std::string& stage) {
      neighbours_->ManagerOperationDiagnostic({stage, "none", req.Operation, req.Sequence, prepare, false, false});
    };
    preparation->slot = manager.preparations.acquireItem(preparation->bounded.first, std::move(item));
    return preparation;
  };

  if (op == "revoke") {
    const presentationOwnerState state = owners->snapshot();
    auto successor = wv3::PresentationSurfaceFor(state.Successor);
    if ((request.OwnerTransition != 0 && request.OwnerTransition != state.Transition) ||
        (state.Transition != 0 && !(successor && successor->Validator == "manager") &&
         state.Successor != kSurfacePlaceholder)) {
      return Refused("superseded");
    }
    auto preparation = acquire_preparation(request, false, [this, &request] {
      return request.OwnerTransition == 0 || owners->current(request.OwnerTransition);
    });
    if (!preparation->slot) return Refused("superseded");
    lease_.Restrict();
    return Refused("revoked");
  }
  if (op != "prepare" && op != "visible") return Refused("stale-document");

  // The common checks.
  if (request.Invalidation != manager.invalidation.load() || manager.ownerBlocked.load() ||
      request.Invalidation >= kMaxPageCounter) {
    return Refused("owner-invalidation");
  }
  NativeManagerRequest r{*this, request};
  auto fence = neighbours_->CaptureNativeWorkspaceFence();
  if (!fence || request.ControlGeneration == 0 || request.ControlGeneration != fence->controlGeneration) {
    return Refused("control-mismatch");
  }
  r.fence = *fence;
  {
    std::lock_guard lock(neighbours_->placementMu());
    if (!neighbours_->PlacementForDocumentLocked()) return Refused("control-mismatch");
  }
  r.version = manager.version.load();

  if (op == "visible") {
    if (!request.Mounted || !request.Visible || !request.InputReady || !request.Rendered || !manager.enabled.load() ||
        request.ReceiptID.empty()) {
      return Refused("visible-facts");
    }
    OverlayManagerReceipt stored;
    {
      std::lock_guard lock(managerMu);
      stored = managerReceipt;
    }
    if (stored.SurfaceID != request.SurfaceID || stored.Regions != request.Regions ||
        stored.ReceiptID != request.ReceiptID || stored.Sequence != request.Sequence ||
        stored.ControlGeneration != request.ControlGeneration ||
        stored.RetiredThroughIntent != request.RetiredThroughIntent || stored.MapRevision != request.MapRevision ||
        stored.Invalidation != request.Invalidation) {
      return Refused("receipt-mismatch");
    }
    auto sampled = lease_.Sample();
    const app::EmbeddedChromeSample& sample = sampled.first;
    if (sampled.second || !sample.ControllerVisible || !NonEmpty(sample.Bounds) || !NonEmpty(sample.ClientBounds) ||
        !lease_.CanvasMapCurrent() || sample.ChromeRevision != stored.MapRevision) {
      return Refused("lease-sample");
    }
    auto captured = r.capture();
    if (!captured) return Refused(r.outcome);
    if (!r.proof(*captured, stored.Owned)) return Refused(r.outcome);
    std::function<void()> hold = neighbours_->tryHoldManagerOwners(*captured);
    if (!hold) return Refused("final-hold");
    OnExit release_hold{hold};
    bool passed = false;
    {
      std::lock_guard lock(neighbours_->placementMu());
      passed = neighbours_->WithNativeWorkspaceFence(
          [&] { return r.current() && manager.enabled.load() && hiddenControlsMapMatches(stored, sample); }, r.fence);
    }
    if (!passed || !owners->acknowledge(stored.OwnerTransition, stored.MapRevision)) return Refused("final-hold");
    manager.startupReady.store(true);
    cancelManagerStartupObserver("ready");
    return stored;
  }

  // "prepare".
  auto preparation = acquire_preparation(request, true, [this, &request] {
    return !manager.ownerBlocked.load() && manager.invalidation.load() == request.Invalidation;
  });
  if (!preparation->slot) return Refused("superseded");
  ManagerPreparationSlot* slot = &*preparation->slot;
  // Admission bumped the version: the request is current against the version after it.
  r.version = manager.version.load();
  manager.busy.store(true);
  OverlayManagerReceipt answer;
  OnExit settle{[&] {
    if (auto* samples = neighbours_->RenderingSamples()) samples->managerRenderingSample(this, request.Sequence, answer.Ready);
    manager.busy.store(false);
    preparation.reset();
    neighbours_->ManagerOperationDiagnostic(
        {"prepare-settled", answer.Ready ? "none" : answer.Refusal, "diagnostic", request.Sequence, answer.Ready});
  }};
  const auto refuse = [&](const std::string& word) {
    answer = Refused(word);
    return answer;
  };

  std::uint64_t surface = 0;
  if (request.SurfaceID == kSurfacePlaceholder) {
    surface = kSurfacePlaceholder;
  } else if (request.SurfaceID == 0 && request.Regions.empty()) {
    surface = kSurfaceStartup;
  } else {
    return refuse("control-mismatch");
  }
  const std::uint64_t transition =
      owners->begin(surface, request.Sequence, request.ControlGeneration, request.Invalidation);
  if (transition == 0) return refuse("closing");
  auto effects = owners->acquireEffects(slot->context, transition);
  if (!effects) return refuse("superseded");
  OnExit end_effects{[&] {
    effects->release();
    if (!answer.Ready && currentOwnerRequest(request)) owners->negative("preparation");
  }};

  lease_.Restrict();
  auto waiting = WithTimeout(effects->context, kPrepareWaitBudget);
  const Context wait_ctx = waiting.first;
  OnExit end_wait{[&waiting] { waiting.second(); }};

  // The page's local withdrawal of this preparation.
  {
    std::lock_guard lock(neighbours_->placementMu());
    auto record = neighbours_->PlacementForDocumentLocked();
    bool found = false;
    if (record) {
      for (const auto& w : record->localRetirements) {
        found = found || (w.ReceiptID == request.ReceiptID && w.ControlGeneration == request.ControlGeneration &&
                          w.RetiredThroughIntent == request.RetiredThroughIntent);
      }
    }
    if (!found) return refuse("withdrawal-refused");
  }
  neighbours_->ManagerOperationDiagnostic({"withdrawal-accepted", "none", "diagnostic", request.Sequence, true, true, true});

  // Wait for the placement record to become idle.
  for (;;) {
    bool idle = false;
    if (r.current()) {
      std::lock_guard lock(neighbours_->placementMu());
      auto record = neighbours_->PlacementForDocumentLocked();
      idle = record && r.IdleLocked(*record);
    }
    if (idle) break;
    if (!wait_ctx.Sleep(kIdlePoll)) return refuse("withdrawal-refused");
    if (!r.current()) return refuse("superseded");
  }

  auto first = r.capture();
  if (!first) return refuse(r.outcome);
  const std::vector<wv3::OwnedDisposition> required = first->owned;

  arbiter_.RevokeDocument(document_->ID, document_->Epoch);
  if (!neighbours_->fenceChromeInput() || !neighbours_->hideProtectedChrome()) return refuse("unsettled-focus");
  if (!r.current()) return refuse("unsettled-focus");
  auto second = r.capture();
  if (!second || !r.proof(*second, required)) return refuse(r.outcome);

  if (!lease_.WaitPending(wait_ctx) || !r.current()) return refuse("preparation-busy");

  auto [sample, sample_err] = lease_.Sample();
  const std::uint64_t watermark = lease_.RevisionWatermark();
  if (sample_err || !NonEmpty(sample.Bounds) || watermark + 1 > kMaxPageCounter) return refuse("lease-sample");
  const std::uint64_t revision = watermark + 1;
  const std::uint64_t owner_transition = owners->snapshot().Transition;
  std::vector<app::EmbeddedChromeRegion> regions;
  if (surface == kSurfacePlaceholder) {
    auto controls = boundedControls(request.Regions, false, sample);
    if (!controls) return refuse("lease-sample");
    regions = std::move(*controls);
  } else {
    regions = {{"manager", "library", "reserved", sample.Bounds, sample.Bounds}};
  }

  // From the commit on, any failure restricts the lease again.
  const auto map_failed = [&](const std::string& word) {
    lease_.Restrict();
    return refuse(word);
  };
  app::EmbeddedChromeCommit commit = ManagerMapCommit(sample, revision, regions, nullptr);
  {
    // The input guard holds what it needs by value; the owner weakly.
    std::weak_ptr<workspaceChromeOwner> weak = weak_from_this();
    const OverlayManagerRequest guarded = request;
    const std::uint64_t version = r.version;
    const NativeFence guard_fence = r.fence;
    commit.BeforeInput = [weak, guarded, version, guard_fence, revision, owner_transition, required,
                          regions]() -> Status {
      auto self = weak.lock();
      if (!self) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
      NativeManagerRequest g{*self, guarded};
      g.version = version;
      g.fence = guard_fence;
      const auto refusal = [&](const std::string& word) {
        return Fail(self->managerInputRefusal(word, guarded.Sequence, guarded.Invalidation, revision));
      };
      if (!g.current() || !self->manager.enabled.load() || !self->owners->allowed(owner_transition, revision)) {
        return refusal("superseded");
      }
      if (revision != self->lease_.RevisionWatermark() || !self->lease_.CanvasMapCurrent()) return refusal("map-absent");
      auto [word, captured] = self->neighbours_->captureTaskChromeOwners(wv3::Head{}, 0);
      if (word != "none") return refusal(word);
      if (!self->neighbours_->hiddenManagerCapture(required, captured)) return refusal("hidden-owners");
      std::function<void()> hold = self->neighbours_->tryHoldManagerOwners(captured);
      if (!hold) return refusal("final-hold");
      OnExit release_hold{hold};
      bool passed = false;
      {
        std::lock_guard lock(self->neighbours_->placementMu());
        passed = self->neighbours_->WithNativeWorkspaceFence(
            [&] { return g.current() && self->manager.enabled.load() && g.MapMatches(revision, regions); }, g.fence);
      }
      if (!passed) return refusal("final-comparison");
      self->neighbours_->ManagerOperationDiagnostic(
          {"manager-input", "none", "diagnostic", guarded.Sequence, true, true, true});
      return Ok();
    };
  }
  if (auto [receipt, err] = lease_.WaitCommit(wait_ctx, commit); err) return map_failed("map-commit");
  if (!r.current()) return map_failed("map-commit");
  auto third = r.capture();
  if (!third || !r.proof(*third, required)) return map_failed("map-commit");
  auto id = neighbours_->newPlacementID("manager");
  if (!id) return map_failed("map-commit");
  auto hidden = neighbours_->managerHiddenRows(*third);
  if (!hidden) return map_failed("map-commit");

  OverlayManagerReceipt receipt;
  receipt.Scope = "manager-hidden-owners-v1";
  receipt.Ready = true;
  receipt.OwnerTransition = owner_transition;
  receipt.DocumentID = request.DocumentID;
  receipt.ContextGeneration = document_->Epoch;
  receipt.ControlGeneration = request.ControlGeneration;
  receipt.Sequence = request.Sequence;
  receipt.ReceiptID = *id;
  receipt.Invalidation = request.Invalidation;
  receipt.SurfaceID = request.SurfaceID;
  receipt.Regions = request.Regions;
  receipt.RetiredThroughIntent = request.RetiredThroughIntent;
  receipt.MapRevision = revision;
  receipt.Owned = std::move(*hidden);
  receipt.Sessions = third->sessions;

  std::function<void()> hold = neighbours_->tryHoldManagerOwners(*third);
  if (!hold) return map_failed("final-hold");
  {
    std::lock_guard lock(managerMu);
    managerReceipt = receipt;
  }
  bool passed = false;
  {
    std::lock_guard lock(neighbours_->placementMu());
    passed = neighbours_->WithNativeWorkspaceFence(
        [&] {
          if (!r.current() || !r.MapMatches(revision, regions)) return false;
          manager.enabled.store(true);
          return true;
        },
        r.fence);
  }
  hold();
  if (!passed || !owners->installed(owner_transition, revision)) return map_failed("final-hold");
  answer = std::move(receipt);
  return answer;
}

}  // namespace kiv::clients::presentation
