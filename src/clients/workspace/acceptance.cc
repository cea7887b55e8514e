// The join's shared pieces: proof equality, the native presentation sample, the fact revisions
// and the acceptance reservation.
#include "clients/workspace/acceptance.h"

#include <mutex>

#include "clients/workspace/fingerprint.h"

namespace kiv::clients::workspace {

namespace {

struct ChangeEnder {
  currentstate::Change change;
  ~ChangeEnder() { change.End(); }
};

template <class T, class Same>
bool SameList(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

template <class T, class Same>
bool SameOptional(const std::optional<T>& a, const std::optional<T>& b, Same same) {
  if (!a || !b) return !a && !b;
  return same(*a, *b);
}

bool SameHistoricalLayout(const v3::HistoricalLayout& a, const v3::HistoricalLayout& b) {
  if (a.FocusedSessionID != b.FocusedSessionID) return false;
  auto plain = [](const v3::HistoricalLayout& h) {
    return v3::Layout{h.Arrangement, h.FocusedSessionID.value_or(""), h.DevicePixelRatio, h.Modal, h.Canvases, h.Regions};
  };
  return SameWorkspaceLayout(plain(a), plain(b));
}

bool SamePlacementEvidence(const v3::HistoricalPlacementEvidence& a, const v3::HistoricalPlacementEvidence& b) {
  return a.Status == b.Status && a.Revision == b.Revision && a.GeometryEpoch == b.GeometryEpoch && a.FrameRevision == b.FrameRevision &&
         a.MappingRevision == b.MappingRevision && a.ReasonCode == b.ReasonCode;
}

bool SameRendererPresentation(const v3::HistoricalRendererPresentation& a, const v3::HistoricalRendererPresentation& b) {
  return a.RendererIntent == b.RendererIntent && a.ProtectionCycle == b.ProtectionCycle && a.Route == b.Route && a.Foreground == b.Foreground &&
         a.Protected == b.Protected;
}

bool CounterAfter(uint64_t from, bool grows, uint64_t* out) {
  if (grows && from >= kCounterLimit) return false;
  *out = grows ? from + 1 : from;
  return *out != 0;
}

}  // namespace

bool SameHistoricalSnapshot(const v3::HistoricalSnapshot& a, const v3::HistoricalSnapshot& b) {
  const v3::HistoricalOwnerCoverage& oa = a.OwnerCoverage;
  const v3::HistoricalOwnerCoverage& ob = b.OwnerCoverage;
  const v3::HistoricalPresentationEvidence& pa = a.PresentationEvidence;
  const v3::HistoricalPresentationEvidence& pb = b.PresentationEvidence;
  const v3::HistoricalGeometryEvidence& ga = a.GeometryEvidence;
  const v3::HistoricalGeometryEvidence& gb = b.GeometryEvidence;
  const v3::HistoricalPreparationGeometry& ra = a.PreparationGeometry;
  const v3::HistoricalPreparationGeometry& rb = b.PreparationGeometry;
  return v3::SameChromeEvidence(a.ChromeEvidence, b.ChromeEvidence) && a.Historical == b.Historical && a.State == b.State &&
         a.ContextGeneration == b.ContextGeneration && a.RendererIntentFloor == b.RendererIntentFloor && a.Head == b.Head &&
         a.SessionRevision == b.SessionRevision && SameList(a.Sessions, b.Sessions, SameSessionProjection) &&
         SameList(a.Owned, b.Owned, SameOwnedDisposition) && oa.Status == ob.Status && oa.Revision == ob.Revision && oa.ReasonCode == ob.ReasonCode &&
         pa.Status == pb.Status && pa.Revision == pb.Revision && pa.Route == pb.Route && pa.Foreground == pb.Foreground &&
         pa.Protected == pb.Protected && pa.ProtectionCycle == pb.ProtectionCycle && pa.ReasonCode == pb.ReasonCode && ga.Status == gb.Status &&
         ga.Revision == gb.Revision && ga.BackingScale == gb.BackingScale && ga.CSSToPointRatio == gb.CSSToPointRatio &&
         ga.ReasonCode == gb.ReasonCode && ra.Status == rb.Status && ra.Revision == rb.Revision && ra.BackingScale == rb.BackingScale &&
         ra.ReasonCode == rb.ReasonCode && SameOptional(a.Layout, b.Layout, SameHistoricalLayout) &&
         SameOptional(a.PlacementEvidence, b.PlacementEvidence, SamePlacementEvidence) &&
         SameOptional(a.AdmittedRendererPresentation, b.AdmittedRendererPresentation, SameRendererPresentation) && a.CompleteJoin == b.CompleteJoin;
}

bool SameWorkspaceJoinProof(const workspaceJoinProof& a, const workspaceJoinProof& b) {
  return a.document == b.document && a.documentID == b.documentID && a.processGeneration == b.processGeneration &&
         a.ownerRevision == b.ownerRevision && a.coverageRevision == b.coverageRevision && a.coverageComplete == b.coverageComplete &&
         a.settled == b.settled && a.presentationBinding == b.presentationBinding && a.presentationVector == b.presentationVector &&
         SameHistoricalSnapshot(a.historical, b.historical);
}

workspaceNativePresentationSample workspaceNativePresentationOf(const workspaceFactSources& sources, const std::string& route) {
  workspaceNativePresentationSample s;
  s.vector = sources.vector;
  s.focusRevision = sources.custody.Revision;
  s.foreground = sources.custody.Foreground && sources.geometry.Visible && sources.geometry.Focused;
  s.protected_ = sources.custody.Protected;
  s.protectionCycle = sources.custody.ProtectionCycle;
  s.route = route;
  return s;
}

Result<workspaceFactRevisions> proposeWorkspaceFactRevisions(PlacementHost& host, const std::vector<workspaceFactCanvas>& frame_facts,
                                                             const std::vector<workspaceFactCanvas>& mapping_facts, const workspaceExecutionCopy& copy,
                                                             const workspaceFactSources& sources) {
  if (frame_facts.empty() || frame_facts.size() != mapping_facts.size() || !copy.presentationBinding ||
      copy.presentationBinding != sources.binding || !copy.record || copy.version == 0 || copy.processGeneration == 0) {
    return Fail(errWorkspaceOwnerJoinIncomplete());
  }
  workspaceFactRevisions out;
  out.sample = workspaceNativePresentationOf(sources, copy.proposal.intent.Route);
  std::lock_guard lock(host.placementMu);
  const placementRecord& r = *copy.record;
  if (!r.document || r.version != copy.version || (copy.execution && copy.execution != r.admittedExecution)) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  bool presentation_changed = !r.hasNativePresentation || !(r.nativePresentation == out.sample);
  if (!CounterAfter(r.workspaceFrameRevision, frame_facts != r.workspaceFrameFacts, &out.frame) ||
      !CounterAfter(r.workspaceMappingRevision, mapping_facts != r.workspaceMappingFacts, &out.mapping) ||
      !CounterAfter(r.nativePresentationRevision, presentation_changed, &out.nativePresentation)) {
    return Fail(errWorkspaceOwnerJoinIncomplete());
  }
  out.recordVersion = r.version;
  return out;
}

std::pair<v3::Offer, bool> reserveWorkspaceLocked(placementRecord* r, const placementMutation* m, const std::string& offer_id,
                                                  const std::vector<workspacePreparedAcceptance>& prepared, const v3::AcceptanceIntent& intent,
                                                  const workspaceJoinProof& proof) {
  std::pair<v3::Offer, bool> refused{v3::Offer{}, false};
  if (prepared.size() != 1 || !r || !r->document || !m) return refused;
  const workspacePreparedAcceptance& p = prepared.front();
  if (!p.reservation || m->record.lock().get() != r) return refused;
  if (m->command != "workspace.accept" || m->started || m->finished || r->activeMutation.get() != m || m->gateVersion != r->gateVersion) {
    return refused;
  }
  if (r->reservation || r->withdrawal || !r->pendingMutations.empty() || !r->blocked || offer_id.empty() || r->laneSequence >= kCounterLimit ||
      r->version >= kCounterLimit || r->version != p.recordVersion) {
    return refused;
  }
  if (!p.joined || p.joined != r->joined || !p.ready) return refused;
  const v3::HistoricalSnapshot& snap = proof.historical;
  const std::optional<v3::HistoricalRendererPresentation>& admitted = snap.AdmittedRendererPresentation;
  if (!admitted || snap.RendererIntentFloor == 0 || admitted->RendererIntent != snap.RendererIntentFloor || admitted->Route != "session" ||
      !admitted->Foreground || admitted->Protected) {
    return refused;
  }
  if (!SameWorkspaceJoinProof(proof, *r->joined)) return refused;
  if (!(r->head == snap.Head) || r->rendererIntentFloor != snap.RendererIntentFloor) return refused;
  if (intent.ProtectionCycle != admitted->ProtectionCycle) return refused;
  if (intent.RendererIntent == 0 || intent.RendererIntent > kCounterLimit || intent.RendererIntent != r->rendererIntentFloor ||
      intent.RendererIntent <= r->retiredThroughIntent || !(intent.Expected == r->head)) {
    return refused;
  }
  const v3::Offer& o = p.offer;
  if (o.OfferID != offer_id || o.DocumentID != r->document->ID || o.ProcessGeneration != proof.processGeneration ||
      o.ContextGeneration != r->document->Epoch || o.LaneSequence != r->laneSequence + 1 || o.RendererIntent != intent.RendererIntent ||
      o.ProtectionCycle != intent.ProtectionCycle || !(o.Head == r->head)) {
    return refused;
  }
  if (!SameWorkspaceFingerprint(o.Fingerprint, p.fingerprint) || !SameWorkspaceFingerprint(p.fingerprint, intent.Fingerprint)) return refused;
  if (o.SessionRevision != snap.SessionRevision) return refused;

  ChangeEnder ender{currentstate::BeginChange(r->currentness)};
  r->laneSequence = o.LaneSequence;
  r->reservation = p.reservation;
  r->reservation->accepted = false;
  AdvanceVersionLocked(*r);
  r->blocked = true;
  return {o, true};
}

}  // namespace kiv::clients::workspace
