// The acceptance fingerprint of a historical snapshot.
#include "clients/workspace/fingerprint.h"

#include <cmath>

#include "clients/workspace/host.h"
#include "clients/workspace/placement.h"
#include "clients/workspace/rows.h"

namespace kiv::clients::workspace {

namespace {

bool SameFact(const std::optional<v3::OwnedCompletionFact>& a, const std::optional<v3::OwnedCompletionFact>& b) {
  if (!a || !b) return !a && !b;
  return a->State == b->State && a->OperationID == b->OperationID;
}

bool SameBinding(const std::optional<v3::FocusBinding>& a, const std::optional<v3::FocusBinding>& b) {
  if (!a || !b) return !a && !b;
  return a->Status == b->Status && a->ReasonCode == b->ReasonCode && a->Allocation == b->Allocation && a->AllocationRevision == b->AllocationRevision &&
         a->GateRevision == b->GateRevision && a->GateState == b->GateState;
}

bool Positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

bool SameSessionProjection(const v3::SessionProjection& a, const v3::SessionProjection& b) {
  return a.SessionID == b.SessionID && a.Generation == b.Generation && a.Protocol == b.Protocol && a.Status == b.Status && a.Selected == b.Selected &&
         a.Eligible == b.Eligible;
}

bool SameOwnedDisposition(const v3::OwnedDisposition& a, const v3::OwnedDisposition& b) {
  return a.ResourceID == b.ResourceID && a.Issuer == b.Issuer && a.DocumentID == b.DocumentID && a.DocumentEpoch == b.DocumentEpoch &&
         a.SessionID == b.SessionID && a.Generation == b.Generation && a.Kind == b.Kind && a.Disposition == b.Disposition &&
         a.OpenState == b.OpenState && a.HandleState == b.HandleState && SameFact(a.Close, b.Close) && SameFact(a.Done, b.Done) &&
         a.Hidden == b.Hidden && a.InputReleased == b.InputReleased && a.Closed == b.Closed && a.ObserverDetached == b.ObserverDetached &&
         a.CustodyRevision == b.CustodyRevision && a.LeaseState == b.LeaseState && a.Tracked == b.Tracked && SameBinding(a.Binding, b.Binding) &&
         SameFact(a.Release, b.Release) && SameFact(a.OwnerRelease, b.OwnerRelease) && a.Complete == b.Complete;
}

bool SameWorkspaceFingerprint(const v3::Fingerprint& a, const v3::Fingerprint& b) {
  const v3::NativePresentation& x = a.NativePresentation;
  const v3::NativePresentation& y = b.NativePresentation;
  return a.DocumentID == b.DocumentID && a.ProcessGeneration == b.ProcessGeneration && a.ContextGeneration == b.ContextGeneration &&
         a.RendererIntent == b.RendererIntent && a.ProtectionCycle == b.ProtectionCycle && a.Route == b.Route && a.Foreground == b.Foreground &&
         a.Protected == b.Protected && x.Revision == y.Revision && x.Route == y.Route && x.Foreground == y.Foreground && x.Protected == y.Protected &&
         x.ProtectionCycle == y.ProtectionCycle && a.Head == b.Head && a.SessionRevision == b.SessionRevision &&
         SameWorkspaceList(a.Sessions, b.Sessions, SameSessionProjection) && a.GeometryEpoch == b.GeometryEpoch && a.BackingScale == b.BackingScale &&
         a.CSSToPointRatio == b.CSSToPointRatio && v3::SameChromeEvidence(a.Chrome, b.Chrome) && SameWorkspaceLayout(a.Layout, b.Layout) &&
         SameWorkspaceList(a.Owned, b.Owned, SameOwnedDisposition);
}

Result<v3::Fingerprint> workspaceFingerprintFromHistorical(const std::string& document_id, uint64_t process_generation, uint64_t renderer_intent,
                                                           const v3::HistoricalSnapshot& h) {
  auto refuse = [] { return Fail(errWorkspaceOwnerJoinIncomplete()); };
  if (document_id.empty() || process_generation == 0 || renderer_intent == 0 || !v3::ValidateHistoricalSnapshot(h)) return refuse();
  if (!h.ChromeEvidence || h.ChromeEvidence->Status != "known" || !h.Historical || h.State != "captured") return refuse();
  if (!h.AdmittedRendererPresentation || h.AdmittedRendererPresentation->RendererIntent != renderer_intent || h.RendererIntentFloor != renderer_intent) {
    return refuse();
  }
  if (!h.Layout || h.GeometryEvidence.Status != "known" || !h.GeometryEvidence.BackingScale || !h.GeometryEvidence.CSSToPointRatio) return refuse();
  const std::optional<v3::HistoricalPlacementEvidence>& p = h.PlacementEvidence;
  if (!p || p->Status != "known" || !p->GeometryEpoch || !p->FrameRevision || !p->MappingRevision) return refuse();
  const v3::HistoricalRendererPresentation& r = *h.AdmittedRendererPresentation;
  v3::Fingerprint f;
  f.DocumentID = document_id;
  f.ProcessGeneration = process_generation;
  f.ContextGeneration = h.ContextGeneration;
  f.RendererIntent = renderer_intent;
  f.ProtectionCycle = r.ProtectionCycle;
  f.Route = r.Route;
  f.Foreground = r.Foreground;
  f.Protected = r.Protected;
  f.NativePresentation = {p->Revision, r.Route, r.Foreground, r.Protected, r.ProtectionCycle};
  f.Head = h.Head;
  f.SessionRevision = h.SessionRevision;
  f.Sessions = h.Sessions;
  f.GeometryEpoch = *p->GeometryEpoch;
  f.BackingScale = *h.GeometryEvidence.BackingScale;
  f.CSSToPointRatio = *h.GeometryEvidence.CSSToPointRatio;
  f.Chrome = v3::CloneChromeEvidence(h.ChromeEvidence);
  f.Layout.Arrangement = h.Layout->Arrangement;
  f.Layout.FocusedSessionID = h.Layout->FocusedSessionID.value_or("");
  f.Layout.DevicePixelRatio = h.Layout->DevicePixelRatio;
  f.Layout.Modal = h.Layout->Modal;
  f.Layout.Canvases = h.Layout->Canvases;
  f.Layout.Regions = h.Layout->Regions;
  f.Owned = cloneWorkspaceOwnedDispositions(h.Owned);
  if (f.ContextGeneration == 0 || !Positive(f.BackingScale) || !Positive(f.CSSToPointRatio) || f.GeometryEpoch == 0 ||
      !validCompleteWorkspaceLayout(f.Sessions, f.Layout)) {
    return refuse();
  }
  return f;
}

}  // namespace kiv::clients::workspace
