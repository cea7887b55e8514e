// The protected overlay: "protected-prepare" hides every native surface of the document, proves
// the owners hidden and commits a protected chrome map; "protected-ack" confirms the page shows
// it and opens protected input; "protected-revoke" with a higher sequence withdraws it. The map's
// input gate decides every native input while the map stands.
#include <cmath>
#include <limits>

#include "clients/presentation/chrome_owner.h"
#include "shell/application/embedded_chrome_lease.h"

namespace kiv::clients::presentation {

namespace app = shell::application;

namespace {

constexpr Duration kProtectedBudget = std::chrono::seconds(2);
constexpr Duration kProtectedPoll = std::chrono::milliseconds(10);

kivsession::CssRect Css(const wv3::Rect& r) { return {r.Left, r.Top, r.Width, r.Height}; }

// The physical rectangle of a page rectangle: each edge scaled and rounded half away from zero;
// none when the numbers are not usable or the rectangle leaves the bounds.
std::optional<app::ChromeRect> PhysicalRect(const wv3::Rect& r, double scale, const app::ChromeRect& bounds) {
  if (!std::isfinite(scale) || scale <= 0 || !std::isfinite(r.Width) || r.Width <= 0 || !std::isfinite(r.Height) ||
      r.Height <= 0) {
    return std::nullopt;
  }
  const double edges[4] = {r.Left * scale, r.Top * scale, (r.Left + r.Width) * scale, (r.Top + r.Height) * scale};
  int32_t out[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(edges[i])) return std::nullopt;
    const double rounded = std::round(edges[i]);
    if (rounded < std::numeric_limits<int32_t>::min() || rounded > std::numeric_limits<int32_t>::max()) return std::nullopt;
    out[i] = static_cast<int32_t>(rounded);
  }
  app::ChromeRect rect{out[0], out[1], out[2], out[3]};
  if (rect.Right <= rect.Left || rect.Bottom <= rect.Top) return std::nullopt;
  if (rect.Left < bounds.Left || rect.Top < bounds.Top || rect.Right > bounds.Right || rect.Bottom > bounds.Bottom) {
    return std::nullopt;
  }
  return rect;
}

// Runs a step on every way out of a scope.
class OnReturn {
 public:
  explicit OnReturn(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnReturn() {
    if (fn_) fn_();
  }
  OnReturn(const OnReturn&) = delete;
  OnReturn& operator=(const OnReturn&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

struct workspaceChromeOwner::protectedRequest {
  OverlayManagerRequest request;
  std::string word = "stale-document";
  std::uint64_t version = 0;  // the manager mode's version when the checks passed
  ProtectedOwner owner;
  NativeFence fence;
  Context budget = Context::Background();
};

workspaceChromeOwner::workspaceChromeOwner(std::shared_ptr<desktopstate::Document> document,
                                           focus::FocusArbiter& arbiter, kivsession::ChromeLease& lease,
                                           std::shared_ptr<presentationOwners> presentation,
                                           std::shared_ptr<PresentationNeighbours> neighbours)
    : owners(std::move(presentation)),
      document_(std::move(document)),
      arbiter_(arbiter),
      lease_(lease),
      neighbours_(std::move(neighbours)) {}

workspaceChromeOwner::~workspaceChromeOwner() {
  std::shared_ptr<workspacePairingAdmission> owner;
  {
    std::lock_guard lock(pairingMu);
    owner = std::move(pairing);
  }
  if (!owner) return;
  bool held = false;
  {
    std::lock_guard lock(owner->mu);
    owner->active.store(false);
    held = owner->held;
    owner->held = false;
  }
  if (owner->stop) owner->stop();
  if (held) arbiter_.DismissProtectedUI();
}

void workspaceChromeOwner::withdraw() {
  protected_mode.enabled.store(false);
  lease_.Restrict();
}

bool workspaceChromeOwner::RequestCurrent(const protectedRequest& r) {
  return !document_->Context().Done() && document_->Current() &&
         protected_mode.sequence.load() == r.request.Sequence && manager.version.load() == r.version &&
         manager.invalidation.load() == r.request.Invalidation && !manager.ownerBlocked.load();
}

bool workspaceChromeOwner::PlacementQuietLocked(const protectedRequest& r, const PlacementView& record) {
  return RequestCurrent(r) && !record.activeMutation && !record.pendingMutations && !record.reservation &&
         !record.withdrawal && record.retiredThroughIntent == r.request.RetiredThroughIntent &&
         record.retiredThroughIntent >= record.rendererIntentFloor;
}

std::pair<std::optional<CertificatePrompt>, std::uint64_t> workspaceChromeOwner::pendingProtectedCertificate() {
  const auto custody = arbiter_.CustodySnapshotForDocument(document_->ID, document_->Epoch);
  if (!custody.Protected || custody.ProtectionCycle == 0 || custody.ProtectionCycleExhausted) return {std::nullopt, 0};
  auto prompts = neighbours_->PendingPrompts();
  if (prompts.size() != 1 || !prompts[0].has_certificate || prompts[0].Protocol != "rdp") return {std::nullopt, 0};
  if (!neighbours_->CanvasSessionOfDocument(prompts[0].SessionID)) return {std::nullopt, 0};
  return {std::move(prompts[0]), custody.ProtectionCycle};
}

std::optional<ProtectedOwner> workspaceChromeOwner::ResolveOwner(const OverlayManagerRequest& request) {
  auto certificate = pendingProtectedCertificate();
  ProtectedOwner owner;
  owner.pending.State = "pending";
  if (request.OwnerKind == "task" || request.OwnerKind == "pairing") {
    const auto custody = arbiter_.CustodySnapshotForDocument(document_->ID, document_->Epoch);
    if (!custody.Protected || custody.ProtectionDepth != 1 || custody.ProtectionCycleExhausted) return std::nullopt;
    owner.cycle = custody.ProtectionCycle;
    owner.pending.ProtectionCycle = owner.cycle;
    if (request.OwnerKind == "task") {
      auto task = neighbours_->captureWorkspaceTask(request.OwnerID);
      if (!task || task->runID != request.OwnerID || task->promptID != request.TaskPromptID ||
          task->session != request.TaskSessionID || task->generation != request.TaskGeneration) {
        return std::nullopt;
      }
      owner.kind = ProtectedOwner::Kind::kTask;
      owner.successor = 26;
      owner.boundary_id = "task:" + task->runID + ":" + task->promptID;
      owner.pending.OwnerKind = "task";
      owner.pending.OwnerID = task->runID;
      owner.pending.PromptID = task->promptID;
      owner.pending.SessionID = task->session;
      owner.pending.Generation = task->generation;
      owner.task = std::move(task);
      return owner;
    }
    auto pairing_owner = pairingOwner(request.OwnerID);
    if (!pairing_owner) return std::nullopt;
    owner.kind = ProtectedOwner::Kind::kPairing;
    owner.successor = 21;
    owner.boundary_id = "pairing:" + pairing_owner->id;
    owner.pending.OwnerKind = "pairing";
    owner.pending.OwnerID = pairing_owner->id;
    owner.pairing = std::move(pairing_owner);
    return owner;
  }
  if (!request.OwnerKind.empty() || !certificate.first) return std::nullopt;
  owner.kind = ProtectedOwner::Kind::kCertificate;
  owner.cycle = certificate.second;
  owner.successor = 24;
  owner.boundary_id = "certificate:" + certificate.first->PromptID;
  owner.pending.ProtectionCycle = owner.cycle;
  owner.pending.PromptID = certificate.first->PromptID;
  owner.pending.SessionID = certificate.first->SessionID;
  owner.pending.Generation = certificate.first->Generation;
  owner.pending.AttemptID = certificate.first->AttemptID;
  owner.certificate = std::move(certificate.first);
  return owner;
}

bool workspaceChromeOwner::OwnerSeal(const ProtectedOwner& owner, const std::function<bool()>& fn) {
  switch (owner.kind) {
    case ProtectedOwner::Kind::kTask:
      return owner.task && owner.task->withCurrent(fn);
    case ProtectedOwner::Kind::kPairing:
      return owner.pairing && owner.pairing->withCurrent(fn);
    case ProtectedOwner::Kind::kCertificate:
      return owner.certificate && owner.certificate->TryWithPendingCertificate &&
             owner.certificate->TryWithPendingCertificate(fn);
    case ProtectedOwner::Kind::kNone:
      break;
  }
  return false;
}

bool workspaceChromeOwner::OwnerCapture(protectedRequest& r, workspaceManagerCapture& out) {
  bool quiet = false;
  wv3::Head head;
  std::uint64_t floor = 0;
  {
    std::lock_guard lock(neighbours_->placementMu());
    auto record = neighbours_->PlacementForDocumentLocked();
    quiet = record && PlacementQuietLocked(r, *record);
    if (record) {
      head = record->head;
      floor = record->rendererIntentFloor;
    }
  }
  if (!quiet) {
    r.word = "pending-producers";
    return false;
  }
  auto [word, capture] = neighbours_->captureTaskChromeOwners(head, floor);
  r.word = word;
  if (word != "none" || capture.protectionCycle != r.owner.cycle) return false;
  out = std::move(capture);
  return true;
}

bool workspaceChromeOwner::FinalSeal(protectedRequest& r, const workspaceManagerCapture& capture,
                                     const OverlayManagerReceipt& receipt, bool enable) {
  auto release = neighbours_->tryHoldManagerOwners(capture);
  if (!release) {
    r.word = "final-hold";
    return false;
  }
  OnReturn released(std::move(release));
  if (!receipt.ProtectedProof || !receipt.ProtectedProof->Boundary) return false;
  const OverlayProtectedProof& proof = *receipt.ProtectedProof;
  const wv3::ProtectedChromeBoundary& boundary = *proof.Boundary;
  r.word = "broker-seal";
  return OwnerSeal(r.owner, [&] {
    r.word = "final-comparison";
    std::unique_lock placement(neighbours_->placementMu(), std::try_to_lock);
    if (!placement.owns_lock()) return false;
    std::unique_lock owner_lock(manager.ownerMu, std::try_to_lock);
    if (!owner_lock.owns_lock()) return false;
    return neighbours_->WithNativeWorkspaceFence(
        [&] {
          auto record = neighbours_->PlacementForDocumentLocked();
          if (!record || !PlacementQuietLocked(r, *record) || record->head != proof.Expected) return false;
          if (!lease_.ProtectedMapMatches(receipt.MapRevision, boundary.ID, boundary.ProtectionCycle,
                                          Css(boundary.VisualRect), Css(boundary.InputRect))) {
            return false;
          }
          if (enable) protected_mode.enabled.store(true);
          return true;
        },
        r.fence);
  });
}

OverlayManagerReceipt workspaceChromeOwner::workspaceProtectedNative(const OverlayManagerRequest& request) {
  protectedRequest r;
  r.request = request;
  auto finish = [&](OverlayManagerReceipt answer) {
    neighbours_->ManagerOperationDiagnostic(
        {"protected-result", r.word, "diagnostic", request.Sequence, answer.Ready, answer.ProtectedProof.has_value()});
    return answer;
  };
  const auto& doc = *document_;
  if (request.DocumentID != doc.ID || request.ContextGeneration != doc.Epoch || request.Sequence == 0 ||
      request.Sequence > kMaxPageCounter) {
    return finish({});
  }
  if (request.Operation == "protected-revoke") {
    std::uint64_t seen = protected_mode.sequence.load();
    while (seen < request.Sequence) {
      if (protected_mode.sequence.compare_exchange_weak(seen, request.Sequence)) {
        withdraw();
        break;
      }
    }
    return finish({});
  }
  auto bounded = WithTimeout(doc.Context(), kProtectedBudget);
  r.budget = bounded.first;
  std::optional<OnReturn> slot;
  if (request.Operation == "protected-prepare") {
    r.word = "preparation-busy";
    for (;;) {
      bool free = false;
      if (protected_mode.busy.compare_exchange_strong(free, true)) break;
      if (!r.budget.Sleep(kProtectedPoll)) return finish({});
    }
    slot.emplace([this] { protected_mode.busy.store(false); });
  }
  if (request.Operation == "protected-task-return" || request.Operation == "protected-task-restore" ||
      request.Operation == "protected-task-restore-state") {
    return finish(workspaceTaskReturnNative(request));
  }

  r.word = "prompt-owner";
  auto owner = ResolveOwner(request);
  if (!owner) return finish({});
  r.owner = std::move(*owner);
  if (request.Operation == "protected-state") {
    r.word = "none";
    OverlayManagerReceipt state;
    state.DocumentID = doc.ID;
    state.ContextGeneration = doc.Epoch;
    state.Invalidation = manager.invalidation.load();
    state.ProtectedProof = r.owner.pending;
    return finish(state);
  }

  r.word = "owner-invalidation";
  if (manager.invalidation.load() != request.Invalidation || manager.ownerBlocked.load() ||
      request.Invalidation >= kMaxPageCounter || request.ProtectionCycle != r.owner.cycle) {
    return finish({});
  }
  r.word = "control-mismatch";
  auto fence = neighbours_->CaptureNativeWorkspaceFence();
  if (!fence || request.ControlGeneration == 0 || request.ControlGeneration != fence->controlGeneration) {
    return finish({});
  }
  r.fence = *fence;
  {
    std::lock_guard lock(neighbours_->placementMu());
    if (!neighbours_->PlacementForDocumentLocked()) return finish({});
  }
  if (request.Operation == "protected-prepare") return finish(prepare(r));
  if (request.Operation == "protected-ack") return finish(acknowledge(r));
  return finish({});
}

OverlayManagerReceipt workspaceChromeOwner::prepare(protectedRequest& r) {
  const OverlayManagerRequest& request = r.request;
  r.word = "stale-sequence";
  std::uint64_t seen = protected_mode.sequence.load();
  if (seen >= request.Sequence || !protected_mode.sequence.compare_exchange_strong(seen, request.Sequence)) return {};
  const std::uint64_t transition =
      owners->begin(r.owner.successor, request.Sequence, request.ControlGeneration, request.Invalidation);
  if (transition == 0) return {};
  auto effects = owners->acquireEffects(r.budget, transition);
  if (!effects) return {};
  const Context effects_ctx = effects->context;
  OnReturn released(std::move(effects->release));

  bool ready = false;
  bool map_installed = false;
  std::optional<std::uint64_t> noted;
  OnReturn failed([&] {
    if (!map_installed && noted && protected_mode.sequence.load() == request.Sequence && owners->current(*noted)) {
      withdraw();
      (void)neighbours_->hideProtectedChrome();
    }
    if (!ready && protected_mode.sequence.load() == request.Sequence &&
        manager.invalidation.load() == request.Invalidation) {
      owners->failForTimer(transition, "preparation", 0);
    }
  });

  withdraw();
  r.version = manager.version.load();

  r.word = "geometry";
  if (!request.Boundary || request.Boundary->ID != r.owner.boundary_id ||
      request.Boundary->ProtectionCycle != r.owner.cycle) {
    return {};
  }
  const wv3::ProtectedChromeBoundary& boundary = *request.Boundary;

  r.word = "withdrawal-refused";
  {
    std::lock_guard lock(neighbours_->placementMu());
    auto record = neighbours_->PlacementForDocumentLocked();
    bool found = false;
    if (record) {
      for (const auto& w : record->localRetirements) {
        if (w.ReceiptID == request.ReceiptID && w.ControlGeneration == request.ControlGeneration &&
            w.RetiredThroughIntent == request.RetiredThroughIntent) {
          found = true;
          break;
        }
      }
    }
    if (!found) return {};
  }
  for (;;) {
    bool quiet = false;
    {
      std::lock_guard lock(neighbours_->placementMu());
      auto record = neighbours_->PlacementForDocumentLocked();
      quiet = record && PlacementQuietLocked(r, *record);
    }
    if (quiet) break;
    if (!effects_ctx.Sleep(kProtectedPoll)) return {};
    if (document_->Context().Done() || !RequestCurrent(r)) return {};
  }
  workspaceManagerCapture a;
  for (;;) {
    if (OwnerCapture(r, a) && OwnerSeal(r.owner, [&] { return RequestCurrent(r); })) break;
    if (document_->Context().Done() || !RequestCurrent(r)) return {};
    if (!effects_ctx.Sleep(kProtectedPoll)) return {};
  }
  noted = owners->snapshot().Transition;

  r.word = "hidden-owners";
  if (!neighbours_->setChromeProtection(true, false) || !neighbours_->fenceChromeInput() ||
      !neighbours_->hideProtectedChrome()) {
    return {};
  }
  workspaceManagerCapture b;
  if (!OwnerCapture(r, b)) return {};
  r.word = "hidden-owners";
  if (!neighbours_->hiddenManagerCapture(a.owned, b)) return {};

  r.word = "lease-sample";
  auto [sample, sample_err] = lease_.Sample();
  const std::uint64_t watermark = lease_.RevisionWatermark();
  if (sample_err || watermark + 1 > kMaxPageCounter || sample.Bounds.Left != 0 || sample.Bounds.Top != 0 ||
      sample.Zoom != 1.0 || sample.RasterizationScale != static_cast<double>(sample.DPI) / 96.0 ||
      !sample.ControllerVisible) {
    return {};
  }
  const double scale = sample.RasterizationScale;
  r.word = "geometry";
  if (boundary.InputRect.Left != 0 || boundary.InputRect.Top != 0 ||
      boundary.InputRect.Width != static_cast<double>(sample.Bounds.Right) / scale ||
      boundary.InputRect.Height != static_cast<double>(sample.Bounds.Bottom) / scale) {
    return {};
  }
  auto visual = PhysicalRect(boundary.VisualRect, scale, sample.Bounds);
  if (!visual) return {};
  const std::uint64_t map_revision = watermark + 1;

  OverlayProtectedProof proof = r.owner.pending;
  proof.State = "inert-screen-committed";
  proof.OwnerEpoch = sample.OwnerEpoch;
  proof.GeometryEpoch = map_revision;
  proof.Expected = b.head;
  proof.Boundary = boundary;
  proof.PendingCertificateOpens = b.pending_certificate_opens;
  proof.InventoryComplete = true;
  proof.CreationFenced = true;

  auto receipt_id = neighbours_->newPlacementID("protected-hidden");
  if (!receipt_id) return {};
  auto rows = neighbours_->managerHiddenRows(b);
  if (!rows) return {};
  OverlayManagerReceipt receipt;
  receipt.Scope = "protected-hidden-owners-v1";
  receipt.Ready = true;
  receipt.OwnerTransition = *noted;
  receipt.DocumentID = document_->ID;
  receipt.ContextGeneration = document_->Epoch;
  receipt.ControlGeneration = request.ControlGeneration;
  receipt.Sequence = request.Sequence;
  receipt.RetiredThroughIntent = request.RetiredThroughIntent;
  receipt.Invalidation = request.Invalidation;
  receipt.ReceiptID = *receipt_id;
  receipt.MapRevision = map_revision;
  receipt.Owned = std::move(*rows);
  receipt.Sessions = b.sessions;
  receipt.ProtectedProof = std::move(proof);

  app::EmbeddedChromeCommit commit;
  commit.OwnerEpoch = sample.OwnerEpoch;
  commit.DocumentEpoch = sample.DocumentEpoch;
  commit.GeometryEpoch = map_revision;
  commit.ChromeRevision = map_revision;
  commit.Sample = sample;
  commit.ProtectedBoundary = app::EmbeddedChromeProtectedBoundary{r.owner.boundary_id, r.owner.cycle, *visual, sample.Bounds};
  auto gate_request = std::make_shared<protectedRequest>(r);
  std::weak_ptr<workspaceChromeOwner> weak = weak_from_this();
  commit.BeforeInput = [weak, gate_request, receipt]() -> Status {
    auto chrome = weak.lock();
    if (!chrome) return Fail(app::EmbeddedChromeInputRefusal{"owner-invalidation", gate_request->request.Sequence,
                                                             gate_request->request.Invalidation, receipt.MapRevision}
                                 .ToError());
    return chrome->InputGate(gate_request, receipt);
  };

  r.word = "map-commit";
  if (!lease_.WaitPending(effects_ctx) || !RequestCurrent(r)) return {};
  if (auto [committed, commit_err] = lease_.WaitCommit(effects_ctx, commit); commit_err || !RequestCurrent(r)) return {};

  workspaceManagerCapture c;
  if (!OwnerCapture(r, c)) return {};
  r.word = "hidden-owners";
  if (!neighbours_->hiddenManagerCapture(a.owned, c)) return {};
  if (!FinalSeal(r, c, receipt, false)) return {};
  {
    std::lock_guard lock(protected_mode.mu);
    protected_mode.receipt = receipt;
    protected_mode.task = r.owner.task;
    protected_mode.screenCommit.clear();
  }
  if (!owners->installed(receipt.OwnerTransition, map_revision)) return {};
  map_installed = true;
  ready = true;
  r.word = "none";
  neighbours_->ManagerOperationDiagnostic({"protected-map", "none", "diagnostic", request.Sequence, true, true});
  return receipt;
}

Status workspaceChromeOwner::InputGate(const std::shared_ptr<protectedRequest>& base,
                                       const OverlayManagerReceipt& receipt) {
  protectedRequest r = *base;
  r.word = "owner-invalidation";
  bool allowed = RequestCurrent(r) && protected_mode.enabled.load() &&
                 owners->allowed(receipt.OwnerTransition, receipt.MapRevision);
  if (allowed) {
    r.word = "hidden-owners";
    workspaceManagerCapture capture;
    allowed = OwnerCapture(r, capture);
    if (allowed) {
      r.word = "hidden-owners";
      allowed = neighbours_->hiddenManagerCapture(receipt.Owned, capture) && FinalSeal(r, capture, receipt, false);
    }
  }
  if (allowed) r.word = "none";
  neighbours_->ManagerOperationDiagnostic({"protected-input", r.word, "diagnostic", r.request.Sequence, allowed, false});
  if (allowed) return Ok();
  neighbours_->ManagerOperationDiagnostic({"manager-input", r.word, "diagnostic", r.request.Sequence, false, true});
  return Fail(
      app::EmbeddedChromeInputRefusal{r.word, r.request.Sequence, r.request.Invalidation, receipt.MapRevision}.ToError());
}

OverlayManagerReceipt workspaceChromeOwner::acknowledge(protectedRequest& r) {
  const OverlayManagerRequest& request = r.request;
  r.version = manager.version.load();
  r.word = "stale-sequence";
  if (document_->Context().Done() || !RequestCurrent(r)) return {};
  OverlayManagerReceipt stored;
  std::string screen_commit;
  std::shared_ptr<workspaceTaskCapture> stored_task;
  {
    std::lock_guard lock(protected_mode.mu);
    stored = protected_mode.receipt;
    screen_commit = protected_mode.screenCommit;
    stored_task = protected_mode.task;
  }
  r.word = "receipt-mismatch";
  if (r.owner.kind == ProtectedOwner::Kind::kTask) {
    if (!stored_task || stored_task->promptID != r.owner.task->promptID || stored_task->token != r.owner.task->token ||
        !stored_task->withCurrent([] { return true; })) {
      return {};
    }
  }
  if (!stored.ProtectedProof) return {};
  const OverlayProtectedProof& proof = *stored.ProtectedProof;
  if (stored.ReceiptID != request.ReceiptID || stored.Sequence != request.Sequence ||
      stored.Invalidation != request.Invalidation || stored.ControlGeneration != request.ControlGeneration ||
      stored.RetiredThroughIntent != request.RetiredThroughIntent || stored.MapRevision != request.MapRevision) {
    return {};
  }
  if (proof.ProtectionCycle != r.owner.cycle || proof.OwnerKind != r.owner.pending.OwnerKind ||
      proof.OwnerID != r.owner.pending.OwnerID || proof.PromptID != r.owner.pending.PromptID) {
    return {};
  }
  if (request.ScreenCommitID.empty() || (!screen_commit.empty() && screen_commit != request.ScreenCommitID)) return {};
  if (!request.Boundary || !proof.Boundary || *request.Boundary != *proof.Boundary) return {};
  r.word = "geometry";
  const auto& boundary = *proof.Boundary;
  if (!lease_.ProtectedMapCurrent(stored.MapRevision, boundary.ID, boundary.ProtectionCycle, Css(boundary.VisualRect),
                                  Css(boundary.InputRect))) {
    return {};
  }
  workspaceManagerCapture capture;
  bool sealed = OwnerCapture(r, capture);
  if (sealed) {
    r.word = "hidden-owners";
    sealed = neighbours_->hiddenManagerCapture(stored.Owned, capture) && FinalSeal(r, capture, stored, true);
  }
  if (!sealed) {
    if (protected_mode.sequence.load() == request.Sequence) withdraw();
    return {};
  }
  if (!owners->acknowledge(stored.OwnerTransition, stored.MapRevision)) return {};
  {
    std::lock_guard lock(protected_mode.mu);
    protected_mode.screenCommit = request.ScreenCommitID;
  }
  OverlayManagerReceipt answer = stored;
  answer.ProtectedProof->State = "protected-ready";
  r.word = "none";
  neighbours_->ManagerOperationDiagnostic({"protected-ack", "none", "diagnostic", request.Sequence, true, true});
  return answer;
}

}  // namespace kiv::clients::presentation
