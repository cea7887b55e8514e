// The join's shared pieces: proof equality, the native presentation sample, the fact revisions
// and the acceptance reservation.
#include "clients/workspace/acceptance.h"

#include <mutex>

#include "clients/workspace/fingerprint.h"
#include "clients/workspace/proof.h"

namespace kiv::clients::workspace {

namespace {

struct ChangeEnder {
  currentstate::Change change;
  ~ChangeEnder() { change.End(); }
};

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
         a.SessionRevision == b.SessionRevision && SameWorkspaceList(a.Sessions, b.Sessions, SameSessionProjection) &&
         SameWorkspaceList(a.Owned, b.Owned, SameOwnedDisposition) && oa.Status == ob.Status && oa.Revision == ob.Revision && oa.ReasonCode == ob.ReasonCode &&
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

workspaceNativePresentationSample NativePresentationOf(const FactSources& sources, const std::string& route) {
  workspaceNativePresentationSample s;
  s.vector = sources.vector;
  s.focusRevision = sources.custody.Revision;
  s.foreground = sources.custody.Foreground && sources.geometry.Visible && sources.geometry.Focused;
  s.protected_ = sources.custody.Protected;
  s.protectionCycle = sources.custody.ProtectionCycle;
  s.route = route;
  return s;
}

Result<FactRevisions> proposeWorkspaceFactRevisions(PlacementHost& host, const std::vector<workspaceFactCanvas>& frame_facts,
                                                             const std::vector<workspaceFactCanvas>& mapping_facts, const workspaceExecutionCopy& copy,
                                                             const FactSources& sources) {
  if (frame_facts.empty() || frame_facts.size() != mapping_facts.size() || !copy.presentationBinding ||
      copy.presentationBinding != sources.binding || !copy.record || copy.version == 0 || copy.processGeneration == 0) {
    return Fail(errWorkspaceOwnerJoinIncomplete());
  }
  FactRevisions out;
  out.sample = NativePresentationOf(sources, copy.proposal.intent.Route);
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
  out.record_version = r.version;
  return out;
}

std::pair<v3::Offer, bool> reserveWorkspaceLocked(placementRecord* r, const placementMutation* m, const std::string& offer_id,
                                                  const std::vector<PreparedAcceptance>& prepared, const v3::AcceptanceIntent& intent,
                                                  const workspaceJoinProof& proof) {
  std::pair<v3::Offer, bool> refused{v3::Offer{}, false};
  if (prepared.size() != 1 || !r || !r->document || !m) return refused;
  const PreparedAcceptance& p = prepared.front();
  if (!p.reservation || m->record.lock().get() != r) return refused;
  if (m->command != "workspace.accept" || m->started || m->finished || r->activeMutation.get() != m || m->gateVersion != r->gateVersion) {
    return refused;
  }
  if (r->reservation || r->withdrawal || !r->pendingMutations.empty() || !r->blocked || offer_id.empty() || r->laneSequence >= kCounterLimit ||
      r->version >= kCounterLimit || r->version != p.record_version) {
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

namespace kiv::clients::workspace {

namespace {

// The acceptance's own conditions on the record, the intent and the joined proof.
bool AcceptableLocked(const placementRecord& r, const placementMutation* m, const std::shared_ptr<desktopstate::Document>& document,
                      const v3::AcceptanceIntent& intent) {
  if (r.activeMutation.get() != m || m->started || m->finished) return false;
  if (r.reservation || r.withdrawal || !r.pendingMutations.empty() || !r.blocked) return false;
  if (intent.RendererIntent == 0 || intent.RendererIntent > kCounterLimit || intent.RendererIntent != r.rendererIntentFloor ||
      intent.RendererIntent <= r.retiredThroughIntent || !(r.head == intent.Expected)) {
    return false;
  }
  if (!r.joined || !r.committedLayout || r.joined->document != document || r.joined->documentID != document->ID) return false;
  const std::optional<v3::HistoricalRendererPresentation>& admitted = r.joined->historical.AdmittedRendererPresentation;
  return admitted && admitted->ProtectionCycle == intent.ProtectionCycle;
}

bool CandidatePresentsForSession(const workspaceJoinCandidate& c) {
  if (!c.joined) return false;
  const v3::HistoricalSnapshot& s = c.joined->historical;
  const std::optional<v3::HistoricalRendererPresentation>& a = s.AdmittedRendererPresentation;
  return a && s.RendererIntentFloor != 0 && s.RendererIntentFloor == a->RendererIntent && a->Route == "session" && a->Foreground && !a->Protected;
}

}  // namespace

WorkspaceProducerAnswer WorkspaceLayoutProducer::acceptWorkspace(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                                 const std::shared_ptr<placementMutation>& m, const std::string& nonce,
                                                                 const v3::AcceptanceIntent& intent) {
  WorkspaceProducerAnswer answer;
  answer.receipt.RequestNonce = nonce;
  answer.receipt.Outcome = "stale";
  answer.receipt.Historical = true;
  auto stale = [&](std::optional<Error> err) {
    answer.err = std::move(err);
    return answer;
  };
  std::shared_ptr<placementRecord> record = m ? m->record.lock() : nullptr;
  if (!host_ || !platform_ || !document || !m || !record || !m->continuation || nonce.empty()) return stale(ErrWorkspaceMutationNotAdmitted());
  {
    std::lock_guard lock(host_->placementMu);
    if (m->command != "workspace.accept" || m->execution) return stale(ErrWorkspaceMutationNotAdmitted());
  }
  if (Status usable = platform_->NativeProcessorUsable(); !usable || !m->native || m->native != document->native || !document->PresentationBinding()) {
    return stale(errWorkspaceOwnerJoinIncomplete());
  }
  Result<uiprocessor::NativeWorkspaceFence> fence = platform_->CaptureNativeWorkspaceFence(m);
  if (fence && !document->Current()) return stale(std::nullopt);
  if (!fence) return stale(fence.error());

  workspaceExecutionCopy copy;
  std::shared_ptr<workspaceJoinProof> joined;
  uint64_t version = 0, gate = 0, retired = 0;
  {
    std::lock_guard lock(host_->placementMu);
    if (!AcceptableLocked(*record, m.get(), document, intent)) return stale(std::nullopt);
    joined = record->joined;
    const workspaceCommittedLayout& committed = *record->committedLayout;
    copy.record = record;
    copy.previousCommitted = committed;
    copy.processGeneration = m->native->ProcessGeneration;
    copy.version = record->version;
    v3::MutationIntent& p = copy.proposal.intent;
    p.RendererIntent = intent.RendererIntent;
    p.LayoutGeneration = committed.head.CommittedGeneration;
    p.ProtectionCycle = committed.renderer_presentation.ProtectionCycle;
    p.Route = committed.renderer_presentation.Route;
    p.Foreground = committed.renderer_presentation.Foreground;
    p.Protected = committed.renderer_presentation.Protected;
    p.Layout = committed.layout;
    copy.proposal.sessions = joined->historical.Sessions;
    copy.head = record->head;
    copy.intent = intent.RendererIntent;
    copy.layoutGeneration = committed.head.CommittedGeneration;
    copy.gateVersion = record->gateVersion;
    copy.retiredThroughIntent = record->retiredThroughIntent;
    copy.geometryEpoch = committed.geometryEpoch;
    copy.preparationGeometryRevision = committed.geometryRevision;
    copy.preparationBackingScale = committed.backingScale;
    copy.preparationCSSToPointRatio = committed.cssToPointRatio;
    p.NativeGeometryRevision = committed.geometryRevision;
    p.BackingScale = committed.backingScale;
    p.CSSToPointRatio = committed.cssToPointRatio;
    copy.presentationBinding = joined->presentationBinding;
    copy.presentationVector = joined->presentationVector;
    copy.fence = *fence;
    copy.chromeEvidence = record->chromeEvidence;
    version = record->version;
    gate = record->gateVersion;
    retired = record->retiredThroughIntent;
  }
  // The joined proof must still be operational; the reservation step finds it still installed.
  if (!operationalFor(*joined, document.get())) return stale(std::nullopt);
  if (copy.presentationBinding != document->PresentationBinding() || m->native != document->native) return stale(errWorkspaceOwnerJoinIncomplete());
  const v3::Head committed_head = copy.previousCommitted->head;
  Result<workspaceJoinCandidate> candidate = platform_->JoinCandidate(ctx, document, committed_head, copy);
  if (!candidate) return stale(candidate.error());
  if (!candidate->valid || !candidate->joined || !(candidate->new_head == committed_head) ||
      !SameCommittedLayout(candidate->committedLayout, copy.previousCommitted)) {
    return stale(errWorkspaceOwnerJoinIncomplete());
  }
  const workspaceJoinProof& proof = *candidate->joined;
  const v3::HistoricalSnapshot& snap = proof.historical;
  Result<v3::Fingerprint> fingerprint = workspaceFingerprintFromHistorical(document->ID, proof.processGeneration, intent.RendererIntent, snap);
  if (!fingerprint || !SameWorkspaceFingerprint(*fingerprint, intent.Fingerprint) || !(intent.Expected == snap.Head) ||
      !snap.AdmittedRendererPresentation || intent.ProtectionCycle != snap.AdmittedRendererPresentation->ProtectionCycle) {
    return stale(std::nullopt);
  }
  Result<std::string> offer_id = newPlacementID("offer");
  if (!offer_id) return stale(offer_id.error());
  uint64_t lane = 0;
  {
    std::lock_guard lock(host_->placementMu);
    lane = record->laneSequence;
  }
  if (lane >= kCounterLimit) return stale(errWorkspaceOwnerJoinIncomplete());

  v3::Offer offer;
  offer.OfferID = *offer_id;
  offer.DocumentID = document->ID;
  offer.ProcessGeneration = proof.processGeneration;
  offer.ContextGeneration = document->Epoch;
  offer.LaneSequence = lane + 1;
  offer.RendererIntent = intent.RendererIntent;
  offer.ProtectionCycle = intent.ProtectionCycle;
  offer.Head = snap.Head;
  offer.Fingerprint = *fingerprint;
  offer.SessionRevision = snap.SessionRevision;
  offer.Sessions = snap.Sessions;
  offer.Owned = snap.Owned;

  bool reserved = false;
  ChangedChannel old;
  v3::Offer published;
  {
    std::lock_guard lock(host_->placementMu);
    platform_->WithCommitFence(*m, *candidate, copy.fence, [&]() -> bool {
      bool ok = !ctx.Err() && m->continuation && m->continuation->command() == "workspace.accept" && m->requestNonce == nonce && !m->execution &&
                record->version == version && record->gateVersion == gate && record->retiredThroughIntent == retired &&
                AcceptableLocked(*record, m.get(), document, intent) && record->joined == joined && candidate->valid &&
                CandidatePresentsForSession(*candidate) && candidate->canPresent;
      if (!ok) return false;
      PreparedAcceptance p;
      p.offer = offer;
      p.joined = joined;
      p.record_version = version;
      p.fingerprint = *fingerprint;
      p.reservation = acceptanceReservation{offer, false};
      p.ready = true;
      auto [out, done] = reserveWorkspaceLocked(record.get(), m.get(), *offer_id, {p}, intent, proof);
      if (!done) return false;
      published = out;
      old = std::exchange(record->changed, std::make_shared<sync::Signal>());
      reserved = true;
      return true;
    });
  }
  if (old) old->Fire();
  if (!reserved) return stale(std::nullopt);
  if (Status sent = host_->publishWorkspace(m->native, "workspace.acceptance.offer", published); !sent) return stale(sent.error());
  answer.receipt.Outcome = "offer-enqueued";
  answer.receipt.Head = snap.Head;
  return answer;
}

}  // namespace kiv::clients::workspace
