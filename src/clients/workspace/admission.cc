// Admission of the page's arrangement and acceptance commands against the document's placement
// record, and the validation of an arrangement proposal against the captured historical snapshot.
#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <vector>

#include "clients/workspace/diagnostics.h"
#include "clients/workspace/host.h"

namespace kiv::clients::workspace {

namespace {

const char kPlacementTicketKey = 0;

bool InRange(uint64_t v) { return v >= 1 && v <= kCounterLimit; }
bool Finite(double v) { return std::isfinite(v); }
bool Scale(double v) { return Finite(v) && v > 0 && v <= 8; }

}  // namespace

Context WithPlacementTicket(const Context& parent, std::shared_ptr<placementMutation> mutation) {
  return WithValue(parent, &kPlacementTicketKey, std::move(mutation));
}

std::shared_ptr<placementMutation> PlacementTicket(const Context& ctx) {
  return std::static_pointer_cast<placementMutation>(ctx.Value(&kPlacementTicketKey));
}

bool validCompleteWorkspaceLayout(const std::vector<v3::SessionProjection>& sessions, const v3::Layout& layout) {
  const std::string& a = layout.Arrangement;
  if ((a != "tabs" && a != "1x2" && a != "2x1" && a != "2x2") || !Scale(layout.DevicePixelRatio) || layout.FocusedSessionID.empty()) return false;
  if (layout.Canvases.empty() || layout.Canvases.size() > 4 || layout.Regions.size() > 32) return false;
  std::vector<std::string_view> ids;
  ids.reserve(sessions.size());
  for (const v3::SessionProjection& s : sessions) {
    if (s.SessionID.empty() || s.Protocol.empty() || s.Status.empty() || s.Generation == 0) return false;
    ids.push_back(s.SessionID);
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return false;
  auto usable = [&](const std::string& id, const uint64_t* generation) {
    for (const v3::SessionProjection& s : sessions) {
      if (s.SessionID != id) continue;
      return (!generation || s.Generation == *generation) && s.Selected && s.Eligible && s.Status == "connected";
    }
    return false;
  };
  if (!usable(layout.FocusedSessionID, nullptr)) return false;
  for (size_t i = 0; i < layout.Canvases.size(); ++i) {
    const v3::Canvas& c = layout.Canvases[i];
    if (c.SessionID.empty() || c.Kind.empty() || c.Generation == 0 || !v3::validRect(c.Rect) || !usable(c.SessionID, &c.Generation)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (layout.Canvases[j].SessionID == c.SessionID) return false;
    }
  }
  for (const v3::Region& r : layout.Regions) {
    if (r.Kind.empty() || !v3::validRect(r.Rect)) return false;
  }
  return true;
}

Result<workspaceMutationProposal> validateWorkspaceArrangementProposal(std::string_view command, const v3::HistoricalSnapshot& s,
                                                                       const v3::MutationIntent& intent) {
  auto refuse = [] { return Fail(ErrWorkspaceMutationBasisUnavailable()); };
  if (command != "sessions.arrange" || !v3::ValidateHistoricalSnapshot(s)) return refuse();
  if (s.ContextGeneration == 0 || s.PreparationGeometry.Status != "known" || s.PreparationGeometry.Revision == 0 ||
      !s.PreparationGeometry.BackingScale) {
    return refuse();
  }
  double b = *s.PreparationGeometry.BackingScale;
  if (s.State == "captured") {
    if (s.Head.CommittedGeneration == 0 || s.Head.AuthorityRevision == 0) return refuse();
    if (!s.AdmittedRendererPresentation || s.RendererIntentFloor < s.AdmittedRendererPresentation->RendererIntent) return refuse();
  }
  if (!InRange(intent.RendererIntent) || intent.RendererIntent <= s.RendererIntentFloor || intent.ProtectionCycle > kCounterLimit) return refuse();
  if (!InRange(intent.LayoutGeneration) || intent.LayoutGeneration <= s.Head.AdmittedGeneration || s.Head.AuthorityRevision >= kCounterLimit) {
    return refuse();
  }
  if (!(intent.Expected == s.Head) || intent.NativeGeometryRevision != s.PreparationGeometry.Revision) return refuse();
  const v3::Layout& layout = intent.Layout;
  if (!Scale(b) || !Finite(intent.BackingScale) || intent.BackingScale != b || !Scale(intent.CSSToPointRatio) || !Scale(layout.DevicePixelRatio) ||
      intent.CSSToPointRatio != layout.DevicePixelRatio / b) {
    return refuse();
  }
  if (intent.Route != "session" || !intent.Foreground || intent.Protected) return refuse();
  if (layout.Canvases.empty() || layout.Canvases.size() > 4) return refuse();
  std::set<std::string> seen;
  for (const v3::Canvas& c : layout.Canvases) {
    if (c.Kind != "native" || c.SessionID.empty() || c.Generation == 0 || !seen.insert(c.SessionID).second) return refuse();
  }
  std::vector<v3::SessionProjection> sessions = s.Sessions;
  for (v3::SessionProjection& p : sessions) {
    const v3::Canvas* canvas = nullptr;
    for (const v3::Canvas& c : layout.Canvases) {
      if (c.SessionID == p.SessionID) canvas = &c;
    }
    if (!canvas) {
      p.Selected = false;
      continue;
    }
    if (canvas->Generation != p.Generation || (p.Protocol != "rdp" && p.Protocol != "stream") || p.Status != "connected" || !p.Eligible) {
      return refuse();
    }
    p.Selected = true;
  }
  for (const v3::Canvas& c : layout.Canvases) {
    bool found = false;
    for (const v3::SessionProjection& p : sessions) found = found || (p.SessionID == c.SessionID && p.Generation == c.Generation);
    if (!found) return refuse();
  }
  if (!validCompleteWorkspaceLayout(sessions, layout)) return refuse();
  return workspaceMutationProposal{intent, std::move(sessions)};
}

namespace {

// The common part of the admission step.
bool AdmissionCurrentLocked(const placementRecord& record, const placementMutation* m, const desktopstate::Document& document) {
  return record.activeMutation.get() == m && !m->finished && !m->started && m->gateVersion == record.gateVersion && document.Current();
}

bool SameFingerprintScope(const v3::Fingerprint& f, const v3::AcceptanceIntent& a, const placementRecord& record, const desktopstate::Document& document) {
  return f.DocumentID == document.ID && f.ContextGeneration == document.Epoch && f.Head == record.head && f.RendererIntent == a.RendererIntent;
}

}  // namespace

Result<v3::HistoricalReceipt> PlacementHost::workspaceHistoricalReceipt(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                                        const WorkspaceCommand& command) {
  if (Status enabled = WorkspaceEnabled(); !enabled) return Fail(enabled.error());
  std::shared_ptr<placementMutation> m = PlacementTicket(ctx);
  std::shared_ptr<placementRecord> record = m ? m->record.lock() : nullptr;
  bool accept = command.name == "workspace.accept";
  std::string nonce = accept ? (command.WorkspaceAccept ? command.WorkspaceAccept->RequestNonce : "")
                             : (command.WorkspaceMutation ? command.WorkspaceMutation->RequestNonce : "");
  if (!m || !record || !document || record->document != document || m->command != command.name || !m->continuation || nonce.empty()) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  v3::HistoricalReceipt receipt;
  receipt.RequestNonce = nonce;
  receipt.Outcome = "rejected";
  receipt.Historical = true;

  std::shared_ptr<WorkspaceAdmissionSources> sources;
  WorkspaceProducers producers;
  {
    std::lock_guard lock(nativeMu);
    sources = sources_;
    producers = producers_;
  }
  std::optional<Error> admission_err;
  std::optional<Error> presentation_err;
  bool can_present = false;
  v3::HistoricalSnapshot snapshot;
  nativeconnect::PresentationVector vector;
  workspaceMutationProposal proposal;
  std::optional<uiprocessor::NativeWorkspaceFence> fence;
  auto capture_fence = [&] {
    if (admission_err) return;
    if (!sources) {
      admission_err = errWorkspaceOwnerJoinIncomplete();
      return;
    }
    Result<uiprocessor::NativeWorkspaceFence> f = sources->Fence(document, m);
    if (!f) {
      admission_err = errWorkspaceOwnerJoinIncomplete();
      return;
    }
    fence = *f;
  };
  if (accept) {
    if (!command.WorkspaceAccept || command.WorkspaceAccept->ContextGeneration != document->Epoch) return Fail(ErrWorkspaceMutationNotAdmitted());
    capture_fence();
  } else {
    if (!command.WorkspaceMutation || command.WorkspaceMutation->ContextGeneration != document->Epoch) return Fail(ErrWorkspaceMutationNotAdmitted());
    bool binding = false;
    if (!sources) {
      admission_err = errWorkspaceOwnerJoinIncomplete();
    } else if (Result<WorkspaceAdmissionSnapshot> s = sources->Snapshot(ctx, document); !s) {
      admission_err = s.error();
    } else {
      snapshot = s->snapshot;
      binding = s->has_binding;
      vector = s->vector;
    }
    if (!admission_err) {
      Result<workspaceMutationProposal> p =
          validateWorkspaceArrangementProposal(command.name, snapshot, command.WorkspaceMutation->Action.WorkspaceIntent);
      if (!p) {
        admission_err = p.error();
      } else {
        proposal = std::move(*p);
      }
    }
    if (!admission_err) {
      if (!binding) {
        presentation_err = errWorkspaceOwnerJoinIncomplete();
      } else if (Result<bool> sample = sources->Presentation(ctx, document); !sample) {
        presentation_err = sample.error();
      } else {
        can_present = *sample;
      }
    }
    capture_fence();
  }

  bool handled = false;
  bool admitted_accept = false;
  v3::AcceptanceIntent acceptance;
  std::shared_ptr<workspaceLayoutExecution> execution;
  bool failed_at_once = false;
  bool ran;
  {
    std::lock_guard lock(placementMu);
    ran = m->continuation->WithCurrent([&]() -> bool {
      if (!AdmissionCurrentLocked(*record, m.get(), *document)) return false;
      if (accept) {
        const v3::AcceptanceIntent& a = command.WorkspaceAccept->Action.WorkspaceAcceptance;
        const v3::Fingerprint& f = a.Fingerprint;
        bool ok = !admission_err && InRange(a.RendererIntent) && a.RendererIntent == record->rendererIntentFloor &&
                  a.RendererIntent > record->retiredThroughIntent && a.Expected == record->head && SameFingerprintScope(f, a, *record, *document) &&
                  record->committedLayout && record->joined && record->joined->historical.Head == record->head &&
                  record->joined->historical.RendererIntentFloor == record->rendererIntentFloor &&
                  record->joined->historical.AdmittedRendererPresentation &&
                  record->joined->historical.AdmittedRendererPresentation->ProtectionCycle == a.ProtectionCycle &&
                  record->joined->historical.AdmittedRendererPresentation->ProtectionCycle == f.ProtectionCycle;
        if (ok) {
          acceptance = a;
          admitted_accept = true;
        }
        receipt.Head = record->head;
        handled = true;
        return true;
      }
      const v3::MutationIntent& intent = command.WorkspaceMutation->Action.WorkspaceIntent;
      uint64_t g = intent.LayoutGeneration;
      bool snapshot_matches = snapshot.ContextGeneration == document->Epoch && snapshot.Head == record->head &&
                              snapshot.RendererIntentFloor == record->rendererIntentFloor;
      uint64_t t = intent.RendererIntent;
      if (t == 0 || t > kCounterLimit || t <= record->retiredThroughIntent || t <= record->rendererIntentFloor || record->version >= kCounterLimit) {
        receipt.Outcome = "stale";
        receipt.Head = record->head;
        handled = true;
        return true;
      }
      v3::Head old = record->head;
      {
        currentstate::Change change = currentstate::BeginChange(record->currentness);
        record->rendererIntentFloor = t;
        if (InRange(g) && g > record->head.AdmittedGeneration) record->head.AdmittedGeneration = g;
        AdvanceVersionLocked(*record);
        change.End();
      }
      receipt.Head = record->head;
      handled = true;
      if (!(intent.Expected == old) || !InRange(g) || g <= old.AdmittedGeneration || !snapshot_matches) {
        receipt.Outcome = "stale";
        return true;
      }
      if (admission_err) return true;
      std::optional<workspaceCommittedLayout> previous = record->committedLayout;
      bool captured = snapshot.State == "captured";
      if (captured != previous.has_value() || !workspaceCommittedBasisCurrent(record.get(), previous) ||
          !workspaceExecutionHasNoOutstandingEffects(record->admittedExecution.get()) || record->version >= kCounterLimit) {
        return true;
      }
      auto e = std::make_shared<workspaceLayoutExecution>();
      e->record = record;
      e->previousCommitted = previous;
      e->intent = t;
      e->layoutGeneration = g;
      e->head = record->head;
      e->gateVersion = record->gateVersion;
      e->controlGeneration = m->continuation->controlGeneration();
      e->retiredThroughIntent = record->retiredThroughIntent;
      e->firstJoinOpen = true;
      e->proposal = proposal;
      e->preparationGeometryRevision = snapshot.PreparationGeometry.Revision;
      e->preparationBackingScale = snapshot.PreparationGeometry.BackingScale.value_or(0);
      e->preparationCSSToPointRatio = intent.CSSToPointRatio;
      e->fence = fence;
      {
        currentstate::Change change = currentstate::BeginChange(record->currentness);
        m->execution = e;
        record->admittedExecution = e;
        record->joined.reset();
        change.End();
      }
      if (presentation_err || !can_present) {
        std::optional<Error> err = presentation_err ? Error::Join({errWorkspaceOwnerJoinIncomplete(), *presentation_err}) : errWorkspaceOwnerJoinIncomplete();
        e->cancelled = true;
        e->firstJoinOpen = false;
        e->stagesSettled = true;
        e->stageResultState = 4;
        e->stageResultErr = err;
        e->producerFinished = true;
        e->producerResultState = 4;
        e->producerResultErr = err;
        e->completed = true;
        e->resultState = 4;
        e->resultErr = err;
        e->effectsJoined = true;
        e->stageDoneClosed = true;
        e->doneClosed = true;
        failed_at_once = true;
      } else {
        e->producerStarted = true;
      }
      execution = e;
      return true;
    });
  }
  if (execution && failed_at_once) {
    execution->stageDone->Fire();
    execution->done->Fire();
  }
  if (!ran) {
    v3::HistoricalReceipt zero;
    zero.RequestNonce = nonce;
    zero.Outcome = "rejected";
    zero.Historical = true;
    return zero;
  }
  if (!handled) return Fail(ErrWorkspaceMutationNotAdmitted());
  // An admitted command's mutation carries its request nonce, which the producer's commit and the
  // acceptance's reservation check again.
  auto admit_nonce = [&] {
    std::lock_guard lock(placementMu);
    m->requestNonce = nonce;
  };
  if (accept) {
    if (!admitted_accept) return receipt;
    if (!producers.accept) return Fail(ErrWorkspaceMutationNotAdmitted());
    admit_nonce();
    return producers.accept(ctx, document, m, nonce, acceptance);
  }
  if (!execution || failed_at_once) {
    workspaceAdmissionRefusalDiagnostic(admission_err, presentation_err, failed_at_once, vector);
    return receipt;
  }
  if (!producers.produce) return Fail(ErrWorkspaceMutationNotAdmitted());
  admit_nonce();
  return producers.produce(ctx, document, m, execution);
}

}  // namespace kiv::clients::workspace
