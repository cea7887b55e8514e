#include "clients/workspace/joined_turn.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/sync/select.h"
#include "clients/workspace/fingerprint.h"
#include "clients/workspace/proof.h"

namespace kiv::clients::workspace {

namespace {

inline constexpr Duration kTurnWait = std::chrono::seconds(5);

// The offer and floor of the record still admit a joined turn (placementMu held).
bool OfferCurrentLocked(const placementRecord& record, const v3::Offer& offer) {
  return offer.RendererIntent != 0 && offer.RendererIntent <= kCounterLimit && offer.RendererIntent == record.rendererIntentFloor &&
         offer.RendererIntent > record.retiredThroughIntent;
}

}  // namespace

bool nativeCanvasResourceInProof(const CanvasResourceIdentity& identity, const workspaceJoinProof& proof) {
  const v3::HistoricalSnapshot& s = proof.historical;
  const std::string resource = std::to_string(identity.ResourceID);
  int matches = 0;
  for (const v3::OwnedDisposition& row : s.Owned) {
    if (row.Issuer != "canvas-coordinator" || row.ResourceID != resource) continue;
    if (row.DocumentID != identity.DocumentID || row.DocumentEpoch != identity.DocumentEpoch || row.SessionID != identity.SessionID ||
        row.Generation != identity.SessionGeneration || !row.Complete || row.Kind != "native-surface" || row.Disposition != "active") {
      continue;
    }
    ++matches;
  }
  if (matches != 1 || !s.Layout) return false;
  for (const v3::Canvas& c : s.Layout->Canvases) {
    if (c.SessionID == identity.SessionID && c.Generation == identity.SessionGeneration) return true;
  }
  return false;
}

Result<JoinedStageBasis> JoinedLayoutStageBasis(PlacementHost& host, const std::shared_ptr<desktopstate::Document>& document, uint64_t process,
                                                const CanvasResourceIdentity& identity) {
  if (!document) return Fail(ErrWorkspaceMutationNotAdmitted());
  JoinedStageBasis basis;
  {
    std::lock_guard lock(host.placementMu);
    basis.record = host.RecordForLocked(document);
    const placementRecord* r = basis.record.get();
    if (!r || !r->joined || !r->reservation || r->withdrawal || !operationalFor(*r->joined, document.get())) {
      return Fail(ErrWorkspaceMutationNotAdmitted());
    }
    const v3::HistoricalSnapshot& h = r->joined->historical;
    if (!(r->head == h.Head) || r->rendererIntentFloor != h.RendererIntentFloor || r->rendererIntentFloor <= r->retiredThroughIntent) {
      return Fail(ErrWorkspaceMutationNotAdmitted());
    }
    const v3::Offer& offer = r->reservation->offer;
    if (!OfferCurrentLocked(*r, offer) || !(offer.Head == r->head) || offer.DocumentID != document->ID ||
        offer.ContextGeneration != document->Epoch || offer.ProcessGeneration != process) {
      return Fail(ErrWorkspaceMutationNotAdmitted());
    }
    basis.proof = r->joined;
    basis.offer = offer;
    basis.gateVersion = r->gateVersion;
    basis.version = r->version;
    basis.head = r->head;
    basis.intentFloor = offer.RendererIntent;
  }
  // The canvas belongs to the joined layout: the proof's snapshot is the offered one and holds it.
  Result<v3::Fingerprint> f = workspaceFingerprintFromHistorical(document->ID, process, basis.offer.RendererIntent, basis.proof->historical);
  if (!f || !SameWorkspaceFingerprint(*f, basis.offer.Fingerprint) || !nativeCanvasResourceInProof(identity, *basis.proof)) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  return basis;
}

Result<std::shared_ptr<placementMutation>> QueueJoinedStageMutation(PlacementHost& host, const JoinedStageBasis& basis,
                                                                    const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                                                    const std::shared_ptr<NativeStageTurnBinding>& turn) {
  Result<std::string> id = newPlacementID("native-canvas");
  Result<std::string> withdrawal = newPlacementID("native-withdrawal");
  if (!id || !withdrawal || !basis.record || !turn) return Fail(ErrWorkspaceMutationNotAdmitted());
  auto m = std::make_shared<placementMutation>();
  m->origin = kOriginNativeCanvas;
  m->id = std::move(*id);
  m->command = kNativeCanvasStageCommand;
  m->native = native;
  m->withdrawalID = std::move(*withdrawal);
  m->nativeTurn = turn;
  std::shared_ptr<placementMutation> promoted;
  ChangedChannel old;
  {
    std::lock_guard lock(host.placementMu);
    const std::shared_ptr<placementRecord>& r = basis.record;
    const bool same = turn->document && host.RecordForLocked(turn->document) == r && r->version == basis.version && r->joined == basis.proof &&
                      r->gateVersion == basis.gateVersion && r->head == basis.head && r->rendererIntentFloor == basis.intentFloor &&
                      r->reservation && r->reservation->offer.OfferID == basis.offer.OfferID && !r->withdrawal && OfferCurrentLocked(*r, basis.offer);
    if (!same) return Fail(ErrWorkspaceMutationNotAdmitted());
    promoted = queueNativeCanvasMutationLocked(r, m);
    bool queued = r->activeMutation == m;
    for (const auto& p : r->pendingMutations) queued = queued || p == m;
    if (!queued) {
      if (turn->mutation == m.get()) turn->mutation = nullptr;
      return Fail(ErrWorkspaceMutationNotAdmitted());
    }
    old = std::exchange(r->changed, std::make_shared<sync::Signal>());
  }
  if (promoted) promoted->ready->Fire();
  if (old) old->Fire();
  return m;
}

bool AwaitJoinedStageMutation(PlacementHost& host, const Context& ctx, const std::shared_ptr<placementMutation>& m,
                              const std::shared_ptr<sync::Signal>& session_done) {
  if (!m || !m->nativeTurn || !m->nativeTurn->document) return false;
  std::shared_ptr<placementRecord> record = m->record.lock();
  if (!record) return false;
  const std::shared_ptr<desktopstate::Document>& document = m->nativeTurn->document;
  auto [bounded, cancel] = WithTimeout(ctx, kTurnWait);
  struct Ender {
    Canceler& cancel;
    ~Ender() { cancel(); }
  } ender{cancel};
  for (;;) {
    std::optional<v3::Withdrawal> withdrawal;
    std::shared_ptr<placementMutation> promoted;
    ChangedChannel changed;
    {
      std::lock_guard lock(host.placementMu);
      if (m->finished || host.RecordForLocked(document) != record || record->document != document || !document->Current()) return false;
      if (record->activeMutation == m && m->gateVersion == record->gateVersion && !record->reservation && !record->withdrawal) return true;
      const bool first = !record->pendingMutations.empty() && record->pendingMutations.front() == m;
      if (!record->activeMutation && first && record->reservation && !record->withdrawal && m->native) {
        withdrawal = prepareMutationWithdrawalLocked(record.get(), m->native->ContextID, m->native->ContextGeneration, m->withdrawalID);
      }
      if (!withdrawal && !record->activeMutation && !record->reservation && !record->withdrawal) promoted = promoteMutationLocked(record.get());
      changed = record->changed;
    }
    if (promoted) promoted->ready->Fire();
    if (withdrawal) {
      if (!host.publishWorkspace(m->native, "workspace.acceptance.withdrawal", *withdrawal)) return false;
      continue;
    }
    std::vector<sync::Case> cases{sync::Case(*changed)};
    if (session_done) cases.emplace_back(*session_done);
    Result<size_t> woke = sync::Select(bounded, std::span<const sync::Case>(cases.data(), cases.size()));
    if (!woke || *woke != 0) return false;
  }
}

}  // namespace kiv::clients::workspace
