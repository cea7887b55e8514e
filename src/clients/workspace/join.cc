// The join source capture, its hold, and the join candidate built on it.
#include "clients/workspace/join.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "clients/workspace/acceptance.h"
#include "clients/workspace/historical.h"
#include "clients/workspace/rows.h"
#include "clients/workspace/sources.h"

namespace kiv::clients::workspace {

namespace {

canvas::CanvasDocument CanvasDocumentOfJoin(const desktopstate::Document& d) { return {d.ID, d.Epoch}; }

bool Usable(const std::optional<currentstate::Stamp>& s) { return s && s->Valid(); }

bool FiniteAbove0(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

void workspaceSourcesHold::Release() {
  if (framework) {
    framework->Release();
    framework.reset();
  }
  if (core) {
    core->Release();
    core.reset();
  }
}

namespace {

// The stamps with the runtime's presence as the caller read it.
Result<std::vector<currentstate::Stamp>> SourceStamps(WorkspaceJoinSources& sources, bool runtime_present, const std::shared_ptr<desktopstate::Document>& d,
                                                      const std::vector<currentstate::Stamp>& extra,
                                                      const nativeconnect::PresentationCurrentness& presentation) {
  const Error& incomplete = errWorkspaceOwnerJoinIncomplete();
  if (!runtime_present || !d) return Fail(incomplete);
  using F = WorkspaceJoinSources::Frontier;
  std::vector<currentstate::Stamp> out;
  // The seven sources, what the caller adds, and the canvas stamps a capture appends after.
  out.reserve(7 + extra.size() + presentation.coreStamps.size() + 8);
  auto add = [&](const std::optional<currentstate::Stamp>& s) {
    if (!Usable(s)) return false;
    out.push_back(*s);
    return true;
  };
  if (!add(sources.SourceStamp(F::kRuntimeSource, d)) || !add(d->CurrentnessStamp()) || !add(sources.SourceStamp(F::kRuntimeRDP, d)) ||
      !add(sources.SourceStamp(F::kSessionManager, d)) || !add(sources.SourceStamp(F::kFocusArbiter, d))) {
    return Fail(incomplete);
  }
  if (d->native && !add(d->native->LifetimeCurrentnessStamp())) return Fail(incomplete);
  if (sources.HasChromeOwner(d) && !add(sources.SourceStamp(F::kChromeLease, d))) return Fail(incomplete);
  for (const currentstate::Stamp& s : extra) {
    if (!s.Valid()) return Fail(canvas::CurrentnessSourceUnavailable());
    out.push_back(s);
  }
  for (const currentstate::Stamp& s : presentation.coreStamps) {
    if (!s.Valid()) return Fail(incomplete);
    out.push_back(s);
  }
  return out;
}

}  // namespace

Result<std::vector<currentstate::Stamp>> workspaceSourceStamps(WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& d,
                                                               const std::vector<currentstate::Stamp>& extra,
                                                               const nativeconnect::PresentationCurrentness& presentation) {
  return SourceStamps(sources, sources.Runtime().present, d, extra, presentation);
}

bool workspaceCapturedChildrenStable(canvas::canvasCoordinator* coordinator, const std::shared_ptr<desktopstate::Document>& d,
                                     const std::vector<canvas::workspaceCanvasChild>& children, const std::vector<currentstate::Stamp>& stamps) {
  std::optional<currentstate::Hold> hold = currentstate::TryHold(stamps);
  if (!hold) return false;
  bool stable = coordinator && d && coordinator->workspaceChildrenCurrent(CanvasDocumentOfJoin(*d), children);
  hold->Release();
  return stable;
}

std::optional<workspaceSourcesHold> tryHoldWorkspaceSources(const workspaceSourceCapture& c) {
  const workspacePresentationSample& s = c.ordinary;
  if (!workspaceOwnerCurrent(s.document.get(), s.binding, s.vector)) return std::nullopt;
  if (c.coreStamps.empty()) return std::nullopt;
  workspaceSourcesHold hold;
  hold.core = currentstate::TryHold(c.coreStamps);
  if (!hold.core) return std::nullopt;
  if (!c.coordinator || !c.document || !c.coordinator->workspaceChildrenCurrent(CanvasDocumentOfJoin(*c.document), c.children) || !c.sources ||
      !s.lifetime) {
    hold.Release();
    return std::nullopt;
  }
  hold.framework = c.sources->HoldInputLifetime(s.lifetime->framework);
  if (!hold.framework) {
    hold.Release();
    return std::nullopt;
  }
  return hold;
}

namespace {

// The single capture, made into `c`.
Status CaptureJoinSourcesOnce(WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& d, const WorkspaceJoinCaptureRequest& request,
                              const nativeconnect::PresentationCurrentness& presentation, workspaceSourceCapture& c) {
  const Error& revoked = desktopstate::ErrDocumentAuthorityRevoked();
  WorkspaceProjectionRuntime runtime = sources.Runtime();
  if (!runtime.present || !d || !d->Current()) return Fail(revoked);
  Result<workspacePresentationSample> sample = sources.CapturePresentation(d);
  if (!sample) return Fail(sample.error());
  Result<std::vector<currentstate::Stamp>> stamps = SourceStamps(sources, runtime.present, d, {}, presentation);
  if (!stamps) return Fail(stamps.error());
  stamps->insert(stamps->end(), sample->coreStamps.begin(), sample->coreStamps.end());

  canvas::canvasCoordinator* coordinator = sources.CanvasCoordinator();
  if (!coordinator) return Fail(canvas::CurrentnessSourceUnavailable());
  auto [captured, canvas_status] = coordinator->captureWorkspaceCanvas(CanvasDocumentOfJoin(*d));
  bool covered = static_cast<bool>(canvas_status);
  if (!covered && !Is(canvas_status.error(), canvas::CurrentnessSourceUnavailable())) return Fail(canvas_status.error());
  if (captured.snapshot.DocumentID != d->ID || captured.snapshot.DocumentEpoch != d->Epoch) return Fail(canvas::CurrentnessSourceUnavailable());
  std::vector<currentstate::Stamp> core = std::move(*stamps);
  for (const currentstate::Stamp& s : captured.stamps) {
    if (!s.Valid()) return Fail(canvas::CurrentnessSourceUnavailable());
    core.push_back(s);
  }
  Result<sessions::OwnedSnapshot> inventory = sources.OwnedSessions(d);
  if (!inventory) return Fail(inventory.error());
  focus::CustodySnapshot custody = sources.Custody(d);
  Result<std::map<std::string, WorkspaceSessionMeta>> metadata = sources.SessionRecords(d);
  if (!metadata) return Fail(metadata.error());
  for (const sessions::Snapshot& session : inventory->Sessions) {
    auto m = metadata->find(session.ID);
    if (m == metadata->end() || session.State != "connected" || (m->second.provider != "rdp" && m->second.provider != "stream")) continue;
    m->second.workspaceCanvasEligible = sources.CanvasEligible(d, session);
  }

  WorkspaceProjectionInput in;
  in.document = d;
  in.metadata = std::move(*metadata);
  in.head = request.head;
  in.rendererIntentFloor = request.rendererIntentFloor;
  in.committed = request.committed;
  in.layout = request.layout;
  in.canvas = std::move(captured.snapshot);
  in.canvas_focus = sources.FocusObservations(in.canvas);
  in.inventory = std::move(*inventory);
  in.custody = std::move(custody);
  in.presentation = presentation;
  Result<v3::HistoricalSnapshot> historical = workspaceHistoricalProjectionFromCaptured(runtime, in);
  if (!historical) return Fail(historical.error());

  c.historical = std::move(*historical);
  c.canvas = std::move(in.canvas);
  c.canvas_focus = std::move(in.canvas_focus);
  c.canvasStamps = std::move(captured.stamps);
  c.inventory = std::move(in.inventory);
  c.custody = std::move(in.custody);
  c.metadata = std::move(in.metadata);
  c.ordinary = std::move(*sample);
  c.presentation = std::move(in.presentation);
  c.coreStamps = std::move(core);
  c.coverage = PresentationCoverage(covered, presentation);
  c.canvasCovered = covered;
  c.coordinator = coordinator;
  c.document = d;
  c.children = std::move(captured.children);
  c.sources = &sources;
  if (!workspaceCapturedChildrenStable(coordinator, d, c.children, c.coreStamps)) return Fail(ErrCanvasCurrentnessChanged());
  return Ok();
}

}  // namespace

Result<workspaceSourceCapture> captureWorkspaceJoinSourcesOnce(WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& d,
                                                               const WorkspaceJoinCaptureRequest& request,
                                                               const nativeconnect::PresentationCurrentness& presentation) {
  // The capture is made in place in its result, which is returned as it is (a failed attempt
  // answers its error alone).
  Result<workspaceSourceCapture> out{tl::in_place};
  if (Status made = CaptureJoinSourcesOnce(sources, d, request, presentation, *out); !made) out = Fail(made.error());
  return out;
}

Result<workspaceSourceCapture> captureWorkspaceJoinSources(WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& d,
                                                           const WorkspaceJoinCaptureRequest& request) {
  if (!sources.Runtime().present || !d || !d->Current()) return Fail(errWorkspaceOwnerJoinIncomplete());
  if (request.binding && !workspaceOwnerCurrent(d.get(), request.binding, request.vector)) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  return RetryWorkspaceJoinCapture<workspaceSourceCapture>(
      [&] { return captureWorkspaceJoinSourcesOnce(sources, d, request, nativeconnect::PresentationCurrentness{}); });
}

namespace {

// The candidate's build; `s` is the capture's historical snapshot, which is moved into the proof
// (the build reads the capture's snapshot only through `s`).
Result<workspaceJoinCandidate> BuildCandidate(PlacementHost& host, WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& d,
                                              const v3::Head& new_head, const workspaceExecutionCopy& copy,
                                              const workspaceSourceCapture& sources_captured, v3::HistoricalSnapshot&& s,
                                              bool rows_checked) {
  const Error& incomplete = errWorkspaceOwnerJoinIncomplete();
  const Error& moved = ErrCanvasCurrentnessChanged();
  const workspaceSourceCapture& c = sources_captured;
  const v3::MutationIntent& intent = copy.proposal.intent;
  const v3::Layout& layout = intent.Layout;

  // 1. The execution's stages all succeeded; what the panes need of it is read now: each
  // canvas's resources of its session and, for the one pane, its single settled prepare, mapping
  // and reveal stage.
  struct PaneOfExecution {
    int found = 0;
    std::optional<CanvasResourceIdentity> pane;
    bool staged = false;
    uint64_t prepared = 0, mapped = 0, revealed = 0;
  };
  std::vector<PaneOfExecution> of_execution;
  of_execution.reserve(layout.Canvases.size());
  if (copy.execution) {
    std::lock_guard lock(host.placementMu);
    if (!ExecutionStagesSucceededLocked(*copy.execution)) return Fail(incomplete);
    for (const v3::Canvas& canvas : layout.Canvases) {
      PaneOfExecution p;
      for (const auto& [id, r] : copy.execution->resources) {
        if (r.SessionID == canvas.SessionID && r.SessionGeneration == canvas.Generation) ++p.found, p.pane = r;
      }
      if (p.found == 1) {
        auto one = [&](uint8_t kind, uint64_t* id) {
          int n = 0;
          for (const auto& [op, st] : copy.execution->stages) {
            if (st.kind != kind || !(st.identity == *p.pane)) continue;
            if (!st.settled || st.state != 2 || st.err) return false;
            ++n, *id = st.operationID;
          }
          return n == 1;
        };
        p.staged = one(kStagePrepare, &p.prepared) && one(kStageMapping, &p.mapped) && one(kStageReveal, &p.revealed);
      }
      of_execution.push_back(std::move(p));
    }
  }
  // 2. The owner of the presentation.
  const workspacePresentationSample& sample = c.ordinary;
  if (!d || !copy.record || copy.processGeneration == 0 || !sample.canPresent() || sample.binding != copy.presentationBinding ||
      !workspaceOwnerCurrent(d.get(), copy.presentationBinding, copy.presentationVector)) {
    return Fail(incomplete);
  }
  // 3-6. The canvases, the sessions, the custody and the layout.
  const canvas::CanvasOwnedSnapshot& cs = c.canvas;
  if (!cs.CoverageComplete || cs.GeometryRevision == 0 || cs.NativeGeometry.State != 2 || !canvas::validCanvasNativeGeometry(cs.NativeGeometry)) {
    return Fail(incomplete);
  }
  if (c.inventory.InventoryRevision == 0 || !workspaceSessionBookkeepingCurrent(c.inventory, layout)) return Fail(incomplete);
  if (c.custody.Revision == 0 || CustodyExhausted(c.custody)) return Fail(incomplete);
  const std::vector<v3::SessionProjection>& sessions = s.Sessions;
  if (!validCompleteWorkspaceLayout(sessions, layout)) return Fail(incomplete);

  // 7. The owned dispositions: the session manager's, the canvas coordinator's, the focus arbiter's,
  // as the capture's projection made, sorted and checked them from the same captured sources.
  if (!sources.Runtime().focus_arbiter) return Fail(incomplete);
  const std::vector<v3::OwnedDisposition>& owned = s.Owned;
  const bool checked = rows_checked && s.ContextGeneration == d->Epoch;
  if (!operationalWorkspaceOwnedDispositions(d->ID, sessions, owned, layout, checked)) return Fail(incomplete);

  // 8. One fact per pane.
  bool physical_input = sources.ChromeRequiresPhysicalInput(d);
  std::vector<workspaceFactCanvas> facts;
  facts.reserve(layout.Canvases.size());
  for (size_t ci = 0; ci < layout.Canvases.size(); ++ci) {
    const v3::Canvas& canvas = layout.Canvases[ci];
    std::optional<CanvasResourceIdentity> pane;
    int found = 0;
    if (copy.execution) {
      found = of_execution[ci].found;
      pane = of_execution[ci].pane;
    } else {
      for (const CanvasFocusAllocation& a : c.canvas_focus.Allocations) {
        const CanvasResourceIdentity& r = a.allocation.Identity;
        if (r.DocumentID == d->ID && r.DocumentEpoch == d->Epoch && r.SessionID == canvas.SessionID && r.SessionGeneration == canvas.Generation &&
            r.ResourceID != 0) {
          ++found, pane = r;
        }
      }
    }
    if (found != 1) return Fail(incomplete);
    const canvas::CanvasOwnedAllocation* allocation = nullptr;
    int allocations = 0;
    for (const CanvasFocusAllocation& a : c.canvas_focus.Allocations) {
      if (a.allocation.Identity == *pane) ++allocations, allocation = &a.allocation;
    }
    if (allocations != 1 || allocation->Disposition != canvas::kDispositionLive) return Fail(incomplete);
    if (!workspaceExecutionFocusedOrFenced(*pane, layout.FocusedSessionID, c.canvas_focus, c.custody, physical_input)) return Fail(incomplete);
    const canvas::CanvasResourceOutcome& o = allocation->Outcome;
    uint64_t prepared = 0, mapped = 0, revealed = 0;
    if (copy.execution) {
      const PaneOfExecution& p = of_execution[ci];
      if (!p.staged) return Fail(incomplete);
      prepared = p.prepared, mapped = p.mapped, revealed = p.revealed;
    } else {
      prepared = o.Prepared.OperationID, mapped = o.Mapped.OperationID, revealed = o.Revealed.OperationID;
    }
    auto settled_as = [](const kivsession::CanvasCompletionFact& f, uint64_t id) { return f.OperationID == id && f.State == 2; };
    if (prepared == 0 || mapped == 0 || revealed == 0 || !settled_as(o.Prepared, prepared) || !settled_as(o.Mapped, mapped) ||
        !settled_as(o.Revealed, revealed) || o.Frame.State != 2 || o.Frame.OperationID == 0 || (o.Resized.State != 2 && o.Resized.State != 5) ||
        !o.HasGeometry || !validWorkspaceCanvasFrameGeometry(o.Geometry) || !o.Geometry.Visible) {
      return Fail(incomplete);
    }
    facts.push_back({*pane, o.Frame.OperationID, prepared, mapped, revealed, o.Geometry});
  }
  // 9. The owner revision.
  uint64_t owner_revision = std::max({c.inventory.InventoryRevision, cs.CoverageRevision, c.custody.Revision});
  if (facts.empty() || owner_revision == 0 || !cs.CoverageComplete) return Fail(incomplete);

  // 10. The geometry.
  double backing = cs.NativeGeometry.BackingScale;
  double ratio = layout.DevicePixelRatio / backing;
  if (!FiniteAbove0(backing) || !FiniteAbove0(ratio) || ratio != intent.CSSToPointRatio || cs.GeometryRevision != copy.preparationGeometryRevision) {
    return Fail(moved);
  }
  // 11-12. The fact revisions; an unprotected custody.
  Result<FactRevisions> revisions =
      proposeWorkspaceFactRevisions(host, facts, facts, copy, FactSources{sample.binding, sample.vector, sample.geometry, c.custody});
  if (!revisions) return Fail(revisions.error());
  if (c.custody.Protected) return Fail(incomplete);

  // 13-14. The chrome.
  Result<v3::ChromeEvidence> reserved = sources.ReserveChrome(copy.geometryEpoch, 1, sample.ownerEpoch, cs.NativeGeometry, ratio, layout);
  if (!reserved) return Fail(reserved.error());
  std::optional<v3::ChromeEvidence> recorded;
  {
    std::lock_guard lock(host.placementMu);
    if (copy.record->version != revisions->record_version) return Fail(moved);
    recorded = copy.record->chromeEvidence;
  }
  if (reserved->Status != "known") return Fail(incomplete);
  if (recorded && recorded->Status == "known") {
    reserved->ChromeRevision = recorded->ChromeRevision;
    if (!(*reserved == *recorded)) {
      if (recorded->ChromeRevision > kCounterLimit - 1) return Fail(incomplete);
      reserved->ChromeRevision += 1;
    }
  }
  std::optional<v3::ChromeEvidence> chrome = *reserved;
  if (sources.HasChromeOwner(d)) {
    std::optional<v3::ChromeEvidence> evidence = copy.chromeEvidence ? copy.chromeEvidence : recorded;
    Result<WorkspaceJoinSources::LeaseSample> lease = sources.SampleChromeLease(d);
    if (!lease || !evidence || evidence->Status != "known" || evidence->TransientMode != "composited" || evidence->ProtectedBoundary ||
        evidence->GeometryEpoch != copy.geometryEpoch || evidence->ChromeRevision != lease->chromeRevision || evidence->OwnerEpoch != lease->ownerEpoch ||
        evidence->OwnerEpoch != sample.ownerEpoch || !v3::ValidateChromeEvidence(evidence, copy.geometryEpoch, owned, layout)) {
      return Fail(incomplete);
    }
    chrome = evidence;
  }

  // The snapshot the page will see (its sessions and rows stay the captured ones).
  s.State = "captured";
  s.Historical = true;
  s.Head = new_head;
  s.RendererIntentFloor = copy.intent;
  s.Layout = HistoricalLayoutOf(layout);
  s.AdmittedRendererPresentation = v3::HistoricalRendererPresentation{copy.intent, intent.ProtectionCycle, intent.Route, intent.Foreground, intent.Protected};
  s.PresentationEvidence = {};
  s.PresentationEvidence.Status = "unknown";
  s.PresentationEvidence.ReasonCode = "unsupported";
  s.GeometryEvidence = {"known", cs.GeometryRevision, backing, ratio, ""};
  v3::HistoricalPlacementEvidence placement;
  placement.Status = "known";
  placement.Revision = std::max(revisions->frame, revisions->mapping);
  placement.GeometryEpoch = copy.geometryEpoch;
  placement.FrameRevision = revisions->frame;
  placement.MappingRevision = revisions->mapping;
  s.PlacementEvidence = placement;
  s.ChromeEvidence = chrome;
  // 15. Coverage, rows, and the snapshot's own rules.
  s.OwnerCoverage = {"incomplete", owner_revision, "owner-incomplete"};
  s.CompleteJoin = false;
  // A capture made just now for this build had its owned rows checked by its projection against
  // these sessions in this epoch, and the build changes neither; one handed in is checked whole.
  Status valid = rows_checked && s.ContextGeneration == d->Epoch ? v3::ValidateHistoricalSnapshotOfCheckedRows(s)
                                                                 : v3::ValidateHistoricalSnapshot(s);
  if (!valid) return Fail(Error::Join({incomplete, valid.error()}));

  // 16. The proof.
  auto proof = std::make_shared<workspaceJoinProof>();
  proof->document = d;
  proof->documentID = d->ID;
  proof->processGeneration = copy.processGeneration;
  proof->ownerRevision = cs.Revision;
  proof->coverageRevision = owner_revision;
  proof->coverageComplete = false;
  proof->settled = true;
  proof->presentationBinding = sample.binding;
  proof->presentationVector = sample.vector;
  proof->historical = std::move(s);
  const v3::HistoricalSnapshot& joined = proof->historical;
  const std::optional<v3::HistoricalRendererPresentation>& admitted = joined.AdmittedRendererPresentation;
  // The rest of the operational shape was checked above on these values: the layout's
  // completeness over the captured sessions (6), the pane owners of the captured rows (7) and the
  // snapshot's own rules (15); the snapshot's layout is this layout.
  if (!OperationalShapeMembers(*proof, d.get()) || !admitted || joined.RendererIntentFloor == 0 ||
      joined.RendererIntentFloor != admitted->RendererIntent || admitted->Route != "session" || !admitted->Foreground || admitted->Protected) {
    return Fail(incomplete);
  }

  // 17. The committed layout and the candidate.
  workspaceJoinCandidate out;
  out.previousCommitted = copy.previousCommitted;
  out.committedLayout.head = new_head;
  out.committedLayout.layout = layout;
  out.committedLayout.renderer_presentation = *admitted;
  out.committedLayout.geometryEpoch = copy.geometryEpoch;
  out.committedLayout.geometryRevision = cs.GeometryRevision;
  out.committedLayout.backingScale = backing;
  out.committedLayout.cssToPointRatio = ratio;
  out.joined = proof;
  out.base_head = copy.head;
  out.new_head = new_head;
  out.record_version = revisions->record_version;
  out.gateVersion = copy.gateVersion;
  out.rendererIntentFloor = copy.intent;
  out.retiredThroughIntent = copy.retiredThroughIntent;
  out.layoutGeneration = copy.layoutGeneration;
  out.geometryEpoch = copy.geometryEpoch;
  out.frame_revision = revisions->frame;
  out.mapping_revision = revisions->mapping;
  out.nativePresentationRevision = revisions->nativePresentation;
  out.nativePresentation = revisions->sample;
  out.mapping_facts = facts;
  out.frame_facts = std::move(facts);
  out.chromeEvidence = chrome;
  out.proof_document = d.get();
  out.canPresent = sample.canPresent();
  out.valid = true;
  return out;
}

}  // namespace

Result<workspaceJoinCandidate> buildWorkspaceJoinCandidate(PlacementHost& host, WorkspaceJoinSources& sources,
                                                           const std::shared_ptr<desktopstate::Document>& d, const v3::Head& new_head,
                                                           const workspaceExecutionCopy& copy, const workspaceSourceCapture& capture) {
  v3::HistoricalSnapshot historical = capture.historical;
  return BuildCandidate(host, sources, d, new_head, copy, capture, std::move(historical), false);
}

Result<workspaceJoinCandidate> buildWorkspaceJoinCandidate(PlacementHost& host, WorkspaceJoinSources& sources,
                                                           const std::shared_ptr<desktopstate::Document>& d, const v3::Head& new_head,
                                                           const workspaceExecutionCopy& copy, workspaceSourceCapture&& capture) {
  return BuildCandidate(host, sources, d, new_head, copy, capture, std::move(capture.historical), false);
}

namespace {

bool SameCleanups(const std::vector<focus::CleanupOutcome>& a, const std::vector<focus::CleanupOutcome>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!workspaceFocusReleaseEqual(a[i], b[i])) return false;
  }
  return true;
}

bool SameCustody(const focus::CustodySnapshot& a, const focus::CustodySnapshot& b) {
  return a.Revision == b.Revision && a.ActiveTracked == b.ActiveTracked && a.Active == b.Active && SameCleanups(a.Unsettled, b.Unsettled) &&
         SameCleanups(a.ReleaseHistory, b.ReleaseHistory) && a.ResourceIDExhausted == b.ResourceIDExhausted && a.EpochExhausted == b.EpochExhausted &&
         a.RevisionExhausted == b.RevisionExhausted && a.OperationIDExhausted == b.OperationIDExhausted &&
         a.ProtectionCycleExhausted == b.ProtectionCycleExhausted;
}

struct DocumentSnapshot {
  v3::HistoricalSnapshot snapshot;
  std::shared_ptr<nativeconnect::PresentationBinding> binding;
  nativeconnect::PresentationVector vector;
};

Result<DocumentSnapshot> DocumentHistoricalSnapshot(PlacementHost& host, WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& d,
                                                    const std::optional<v3::Layout>& layout) {
  const Error& revoked = desktopstate::ErrDocumentAuthorityRevoked();
  WorkspaceProjectionRuntime runtime = sources.Runtime();
  if (!runtime.present || !d || !d->Current() || !sources.Admit(d)) return Fail(revoked);
  Result<canvas::CanvasOwnedSnapshot> canvas_snapshot = workspaceCanvasSnapshot(sources.CanvasCoordinator(), d);
  std::optional<Error> canvas_err;
  if (!canvas_snapshot) canvas_err = canvas_snapshot.error();
  DocumentSnapshot out;
  std::string reason = "not-initialized";
  if (d->native) {
    out.binding = d->PresentationBinding();
    if (out.binding) {
      out.vector = out.binding->Vector();
      reason = out.vector.Activity.Supported && out.vector.Window.Supported ? "source-unavailable" : "unsupported";
    }
  }
  v3::HistoricalSnapshot& s = out.snapshot;
  s = InitialWorkspaceSnapshot(*d, reason,
                               workspacePreparationGeometryFromSnapshot(d, canvas_err, canvas_snapshot ? *canvas_snapshot : canvas::CanvasOwnedSnapshot{}));
  std::optional<workspaceCommittedLayout> committed;
  if (std::shared_ptr<placementRecord> record = host.RecordFor(d)) {
    std::lock_guard lock(host.placementMu);
    s.Head = record->head;
    s.RendererIntentFloor = record->rendererIntentFloor;
    committed = record->committedLayout;
  }
  std::optional<v3::Layout> selection;
  if (committed) {
    s.State = "captured";
    s.Layout = HistoricalLayoutOf(committed->layout);
    s.AdmittedRendererPresentation = committed->renderer_presentation;
    v3::HistoricalPlacementEvidence placement;
    placement.Status = "unknown";
    placement.ReasonCode = "source-unavailable";
    s.PlacementEvidence = placement;
    s.CompleteJoin = false;
    selection = committed->layout;
  }
  if (layout) selection = layout;
  Result<std::map<std::string, WorkspaceSessionMeta>> metadata = sources.SessionRecords(d);
  if (!metadata) return Fail(metadata.error());
  Result<sessions::OwnedSnapshot> inventory = sources.OwnedSessions(d);
  if (!inventory || inventory->DocumentID != d->ID || inventory->DocumentEpoch != d->Epoch) {
    s.OwnerCoverage.ReasonCode = "source-unavailable";
    if (Status valid = v3::ValidateHistoricalSnapshot(s); !valid) return Fail(valid.error());
    return out;
  }
  for (const sessions::Snapshot& session : inventory->Sessions) {
    auto m = metadata->find(session.ID);
    if (m == metadata->end() || session.State != "connected" || (m->second.provider != "rdp" && m->second.provider != "stream")) continue;
    m->second.workspaceCanvasEligible = sources.CanvasEligible(d, session);
  }
  focus::CustodySnapshot custody = runtime.focus_arbiter ? sources.Custody(d) : focus::CustodySnapshot{};
  std::optional<CanvasFocusSnapshot> canvas_focus;
  if (canvas_snapshot) canvas_focus = sources.FocusObservations(*canvas_snapshot);
  if (Status projected = ProjectWorkspaceSessions(runtime, *d, *metadata, selection, *inventory, canvas_focus ? &*canvas_focus : nullptr, custody, s);
      !projected) {
    return Fail(projected.error());
  }
  if (canvas_snapshot) s.OwnerCoverage.Revision = std::max(s.OwnerCoverage.Revision, canvas_snapshot->CoverageRevision);
  bool unchanged = !runtime.focus_arbiter || SameCustody(custody, sources.Custody(d));
  if (unchanged && committed) s.PresentationEvidence = nativeWorkspaceProtectionEvidence(d.get(), committed->renderer_presentation.Route, out.vector, custody);
  if (Status valid = v3::ValidateHistoricalSnapshot(s); !valid) return Fail(valid.error());
  if (out.binding && !out.binding->Matches(out.vector)) {
    s.PresentationEvidence = {};
    s.PresentationEvidence.Status = "unknown";
    s.PresentationEvidence.ReasonCode = "source-unavailable";
    if (Status valid = v3::ValidateHistoricalSnapshot(s); !valid) return Fail(valid.error());
  }
  return out;
}

}  // namespace

Result<v3::HistoricalSnapshot> workspaceHistoricalSnapshotWithLayout(PlacementHost& host, WorkspaceJoinSources& sources,
                                                                     const std::shared_ptr<desktopstate::Document>& d,
                                                                     const std::optional<v3::Layout>& layout) {
  Result<DocumentSnapshot> got = DocumentHistoricalSnapshot(host, sources, d, layout);
  if (!got) return Fail(got.error());
  return got->snapshot;
}

Result<WorkspaceAdmissionSnapshot> workspaceHistoricalSnapshotWithPresentation(PlacementHost& host, WorkspaceJoinSources& sources,
                                                                               const std::shared_ptr<desktopstate::Document>& d) {
  Result<DocumentSnapshot> got = DocumentHistoricalSnapshot(host, sources, d, std::nullopt);
  if (!got) return Fail(got.error());
  WorkspaceAdmissionSnapshot out{got->snapshot, got->binding != nullptr, got->vector};
  if (got->binding && !got->binding->Matches(got->vector)) {
    out.snapshot.PresentationEvidence = {};
    out.snapshot.PresentationEvidence.Status = "unknown";
    out.snapshot.PresentationEvidence.ReasonCode = "source-unavailable";
    if (out.snapshot.CompleteJoin) out.snapshot.CompleteJoin = false;
    if (Status valid = v3::ValidateHistoricalSnapshot(out.snapshot); !valid) return Fail(valid.error());
  }
  return out;
}

Result<workspaceJoinCandidate> JoinCandidateFromSources(PlacementHost& host, WorkspaceJoinSources& sources,
                                                                 const std::shared_ptr<desktopstate::Document>& d, const v3::Head& new_head,
                                                                 const workspaceExecutionCopy& copy) {
  WorkspaceJoinCaptureRequest request;
  request.head = copy.head;
  request.rendererIntentFloor = copy.intent;
  request.committed = copy.previousCommitted;
  request.layout = copy.proposal.intent.Layout;
  request.binding = copy.presentationBinding;
  request.vector = copy.presentationVector;
  Result<workspaceSourceCapture> captured = captureWorkspaceJoinSources(sources, d, request);
  if (!captured) return Fail(captured.error());
  return BuildCandidate(host, sources, d, new_head, copy, *captured, std::move(captured->historical), true);
}

}  // namespace kiv::clients::workspace
