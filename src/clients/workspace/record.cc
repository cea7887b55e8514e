// The placement record's own operations: version and blocked, intent retirement, the committed
// basis, resource currency, and the native stages of an execution.
#include <cmath>

#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {

KIV_DEFINE_SENTINEL(ErrWorkspaceMutationNotAdmitted, "WORKSPACE_MUTATION_NOT_ADMITTED")
KIV_DEFINE_SENTINEL(errWorkspaceOwnerJoinIncomplete, "workspace owner join incomplete")
KIV_DEFINE_SENTINEL(ErrWorkspaceMutationBasisUnavailable, "workspace mutation basis unavailable")

namespace {

bool SameRect(const v3::Rect& a, const v3::Rect& b) { return a == b; }

bool SameLayout(const v3::Layout& a, const v3::Layout& b) {
  if (a.Arrangement != b.Arrangement || a.FocusedSessionID != b.FocusedSessionID || a.DevicePixelRatio != b.DevicePixelRatio || a.Modal != b.Modal ||
      a.Canvases.size() != b.Canvases.size() || a.Regions.size() != b.Regions.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Canvases.size(); ++i) {
    const v3::Canvas& x = a.Canvases[i];
    const v3::Canvas& y = b.Canvases[i];
    if (x.SessionID != y.SessionID || x.Generation != y.Generation || x.Kind != y.Kind || !SameRect(x.Rect, y.Rect)) return false;
  }
  for (size_t i = 0; i < a.Regions.size(); ++i) {
    const v3::Region& x = a.Regions[i];
    const v3::Region& y = b.Regions[i];
    if (x.ID != y.ID || x.Kind != y.Kind || !SameRect(x.Rect, y.Rect)) return false;
  }
  return true;
}

bool SamePresentation(const v3::HistoricalRendererPresentation& a, const v3::HistoricalRendererPresentation& b) {
  return a.RendererIntent == b.RendererIntent && a.ProtectionCycle == b.ProtectionCycle && a.Route == b.Route && a.Foreground == b.Foreground &&
         a.Protected == b.Protected;
}

bool InRange(uint64_t v) { return v >= 1 && v <= kCounterLimit; }

}  // namespace

bool SameWorkspaceLayout(const v3::Layout& a, const v3::Layout& b) { return SameLayout(a, b); }

bool SameCommittedLayout(const std::optional<workspaceCommittedLayout>& a, const std::optional<workspaceCommittedLayout>& b) {
  if (!a || !b) return !a && !b;
  return a->head == b->head && SamePresentation(a->renderer_presentation, b->renderer_presentation) && SameLayout(a->layout, b->layout) &&
         a->geometryEpoch == b->geometryEpoch && a->geometryRevision == b->geometryRevision && a->backingScale == b->backingScale &&
         a->cssToPointRatio == b->cssToPointRatio;
}

bool ExecutionStagesSucceededLocked(const workspaceLayoutExecution& e) {
  for (const auto& [id, s] : e.stages) {
    if (!s.registered || !s.settled || s.state != 2 || s.err) return false;
  }
  return true;
}

void AdvanceVersionLocked(placementRecord& record) {
  if (record.version < kCounterLimit) {
    ++record.version;
    return;
  }
  record.exhausted = true;
  record.blocked = true;
}

void RecomputeBlockedLocked(placementRecord& record) {
  record.blocked = record.activeMutation != nullptr || !record.pendingMutations.empty() || record.reservation.has_value() || record.withdrawal.has_value();
}

std::pair<currentstate::Stamp, bool> CurrentnessStamp(const placementRecord& record) {
  if (!record.currentness) return {{}, false};
  std::optional<currentstate::Stamp> stamp = record.currentness->Capture();
  if (!stamp) return {{}, false};
  return {*stamp, true};
}

bool retireIntentLocked(placementRecord* record, uint64_t t) {
  if (!record || t > kCounterLimit || t < record->retiredThroughIntent) return false;
  if (t == record->retiredThroughIntent) return true;
  currentstate::Change change = currentstate::BeginChange(record->currentness);
  record->retiredThroughIntent = t;
  if (record->rendererIntentFloor < t) record->rendererIntentFloor = t;
  AdvanceVersionLocked(*record);
  record->chromeProtection.reset();
  record->protection_capture.reset();
  if (record->gateVersion < kCounterLimit) {
    ++record->gateVersion;
  } else {
    record->exhausted = true;
    record->blocked = true;
  }
  if (workspaceLayoutExecution* e = record->admittedExecution.get(); e && t >= e->retiredThroughIntent) {
    e->retiredThroughIntent = t;
    if (t >= e->intent) e->cancelled = true;
  }
  // Mutations that have not begun work survive the gate change.
  if (placementMutation* m = record->activeMutation.get(); m && !m->execution && !m->finished && !m->started) m->gateVersion = record->gateVersion;
  for (const auto& m : record->pendingMutations) {
    if (m && !m->execution && !m->finished) m->gateVersion = record->gateVersion;
  }
  if (record->reservation && t >= record->reservation->offer.RendererIntent) {
    uint64_t lane = record->reservation->offer.LaneSequence;
    record->reservation.reset();
    if (record->withdrawal && record->withdrawal->value.CoveredOfferWatermark >= lane) record->withdrawal.reset();
  }
  change.End();
  return true;
}

bool workspaceCommittedBasisCurrent(const placementRecord* record, const std::optional<workspaceCommittedLayout>& layout) {
  if (!record || !SameCommittedLayout(layout, record->committedLayout)) return false;
  if (layout) {
    return layout->head.CommittedGeneration == record->head.CommittedGeneration && layout->head.AuthorityRevision == record->head.AuthorityRevision &&
           record->retiredThroughIntent >= layout->renderer_presentation.RendererIntent;
  }
  return record->head.CommittedGeneration == 0 && record->head.AuthorityRevision == 0;
}

bool workspaceExecutionResourceCurrentLocked(const placementRecord* record, const placementMutation* m, const CanvasResourceIdentity& id) {
  if (!record || !m || !record->document || id.ResourceID == 0 || id.DocumentID != record->document->ID ||
      id.DocumentEpoch != record->document->Epoch || id.SessionID.empty() || id.SessionGeneration == 0) {
    return false;
  }
  if (record->activeMutation.get() != m || m->record.lock().get() != record || m->finished || m->origin != kOriginPageCommand ||
      m->command != "sessions.arrange") {
    return false;
  }
  const workspaceLayoutExecution* e = m->execution.get();
  if (!e || e != record->admittedExecution.get() || !record->blocked || record->joined || record->reservation || record->withdrawal ||
      !workspaceCommittedBasisCurrent(record, e->previousCommitted) || !e->firstJoinOpen || !e->batchComplete || e->cancelled ||
      e->controlGeneration == 0) {
    return false;
  }
  if (!InRange(e->intent) || !InRange(e->layoutGeneration)) return false;
  if (!(e->head == record->head) || e->layoutGeneration != record->head.AdmittedGeneration || e->intent != record->rendererIntentFloor ||
      record->retiredThroughIntent >= e->intent) {
    return false;
  }
  if (e->gateVersion != record->gateVersion || e->gateVersion != m->gateVersion) return false;
  auto it = e->resources.find(id.ResourceID);
  return it != e->resources.end() && it->second == id;
}

bool workspaceExecutionFenceCurrentLocked(const placementRecord* record, const placementMutation* m, const CanvasResourceIdentity& identity,
                                          const uiprocessor::NativeWorkspaceFence& fence) {
  if (!m || !m->execution || !m->continuation || m->continuation->context().Err()) return false;
  const workspaceLayoutExecution* e = m->execution.get();
  if (!e->fence || !e->fence->SameAdmission(fence) || m->continuation->command() != m->command) return false;
  if (m->continuation->controlGeneration() != e->controlGeneration || !record || !record->document ||
      m->continuation->contextGeneration() != record->document->Epoch || e->controlGeneration == 0 || e->controlGeneration != fence.controlGeneration) {
    return false;
  }
  return workspaceExecutionResourceCurrentLocked(record, m, identity);
}

bool registerWorkspaceExecutionStageLocked(placementRecord* record, placementMutation* m, uint64_t operation, uint64_t registration, uint8_t kind,
                                           uint64_t source_frame, const kivsession::PinnedCanvasFrameReference& frame,
                                           const CanvasResourceIdentity& identity) {
  if (!record || !m || operation == 0 || identity.ResourceID == 0 || registration == 0) return false;
  if (record->activeMutation.get() != m || m->record.lock().get() != record || m->finished) return false;
  workspaceLayoutExecution* e = m->execution.get();
  if (!e || e != record->admittedExecution.get() || !record->blocked) return false;
  if (source_frame == 0 || !workspaceExecutionResourceCurrentLocked(record, m, identity) || !frame.ref) return false;
  currentstate::Change change = currentstate::BeginChange(record->currentness);
  struct Ender {
    currentstate::Change& c;
    ~Ender() { c.End(); }
  } ender{change};
  if (e->stages.contains(operation)) return false;
  const workspaceExecutionStage* predecessor = nullptr;
  for (const auto& [id, s] : e->stages) {
    if (!(s.identity == identity) || s.sourceFrame != source_frame || !s.settled || s.state != kivsession::CanvasCompletionState{2}) continue;
    if (s.kind == kind) return false;
    if ((kind == kStageMapping && s.kind == kStagePrepare) || (kind == kStageReveal && s.kind == kStageMapping)) {
      if (predecessor) return false;
      predecessor = &s;
    }
  }
  switch (kind) {
    case kStageMapping:
    case kStageReveal:
      if (!predecessor || predecessor->frame.ref != frame.ref) return false;
      break;
    case kStagePrepare:
      for (const auto& [id, s] : e->stages) {
        if (s.identity == identity) return false;
      }
      break;
    default:
      return false;
  }
  workspaceExecutionStage stage;
  stage.operationID = operation;
  stage.identity = identity;
  stage.registrationID = registration;
  stage.kind = kind;
  stage.sourceFrame = source_frame;
  stage.frame = frame;
  stage.registered = true;
  e->stages.emplace(operation, std::move(stage));
  return true;
}

bool settleWorkspaceExecutionStageOutcomeLocked(placementRecord* record, placementMutation* m, uint64_t operation, CanvasCompletionState state,
                                                const std::optional<Error>& err) {
  if (!record || !m || operation == 0 || m->record.lock().get() != record) return false;
  workspaceLayoutExecution* e = m->execution.get();
  if (!e || e != record->admittedExecution.get()) return false;
  auto it = e->stages.find(operation);
  if (it == e->stages.end() || it->second.settled) return false;
  if (!it->second.started && state != 4 && state != 6) return false;
  currentstate::Change change = currentstate::BeginChange(record->currentness);
  it->second.settled = true;
  it->second.state = state;
  it->second.err = err;
  change.End();
  return true;
}

}  // namespace kiv::clients::workspace
