#include "clients/contract/workspacev3/protected.h"

#include "clients/contract/workspacev3/codec.h"

#include <set>
#include <utility>

namespace kiv::clients::contract::workspacev3 {
namespace {

bool ChromeCounter(std::uint64_t v) { return v >= 1 && v <= kMaxCounter; }
bool IdBytes(const std::string& id) { return !id.empty() && id.size() <= 256; }

bool RectInside(const Rect& a, const Rect& b) {
  return validRect(a) && validRect(b) && a.Left >= b.Left && a.Top >= b.Top && b.Left + b.Width >= a.Left + a.Width &&
         b.Top + b.Height >= a.Top + a.Height;
}

bool ValidBoundary(const ProtectedChromeBoundary& b) {
  return IdBytes(b.ID) && ChromeCounter(b.ProtectionCycle) && RectInside(b.VisualRect, b.InputRect);
}

Status Refuse() { return Fail(ErrProtectedChromeProof()); }

bool Succeeded(const std::optional<OwnedCompletionFact>& f) { return f && f->State == "succeeded"; }

bool Released(const OwnedDisposition& row, const ProtectedAllocationFact& fact, const ProtectedChromeProof& proof) {
  if (row.Kind == "lease") {
    return row.LeaseState == "revoked" && row.Binding && row.Binding->Status == "linked" &&
           row.Binding->GateState == "fenced" && Succeeded(row.Release) && Succeeded(row.OwnerRelease) &&
           row.OwnerRelease->OperationID == fact.ReleaseOperationID;
  }
  if (!(row.InputReleased && *row.InputReleased)) return false;
  if (!row.Hidden || *row.Hidden != fact.Hidden || !row.Closed || *row.Closed != fact.Closed) return false;
  return proof.State != "hidden" || fact.Hidden || fact.Closed;
}

json::Value Counter(std::uint64_t v) { return json::Value(static_cast<std::int64_t>(v)); }

}  // namespace

const Error& ErrProtectedChromeProof() {
  static const Error err = Error::New("protected chrome proof does not bind complete released original ownership");
  return err;
}

Status ValidateProtectedChromeAction(const ProtectedChromeAction& a) {
  if (a.Kind != "protected-chrome" || !ChromeCounter(a.ProtectionCycle) || !ChromeCounter(a.GeometryEpoch) ||
      !ChromeCounter(a.ChromeRevision) || !ValidBoundary(a.Boundary) || a.Boundary.ProtectionCycle != a.ProtectionCycle) {
    return Refuse();
  }
  return Ok();
}

Status ValidateProtectedChromeProof(const ProtectedChromeProof& p, const ProtectedChromeContext& c) {
  if (p.State != "visible-input-paused" && p.State != "hidden") return Refuse();
  if (!IdBytes(p.ProofID)) return Refuse();
  if (p.DocumentID != c.DocumentID || p.ContextGeneration != c.ContextGeneration ||
      p.ProtectionCycle != c.ProtectionCycle || p.OwnerEpoch != c.OwnerEpoch || p.GeometryEpoch != c.GeometryEpoch ||
      p.ChromeRevision != c.ChromeRevision || !(p.Expected == c.Expected)) {
    return Refuse();
  }
  for (std::uint64_t v : {p.ContextGeneration, p.ProtectionCycle, p.OwnerEpoch, p.GeometryEpoch, p.ChromeRevision}) {
    if (!ChromeCounter(v)) return Refuse();
  }
  if (p.Owned.size() > kMaxOwnedRows) return Refuse();
  if (!validateOwnedResources(c.Owned, c.ContextGeneration, c.DocumentID, c.Sessions)) return Refuse();
  if (p.State == "visible-input-paused") {
    const auto& e = c.Chrome;
    if (!e || e->Status != "known" || e->TransientMode != "composited" || !e->ProtectedBoundary ||
        e->ProtectedBoundary->ProtectionCycle != c.ProtectionCycle || e->OwnerEpoch != c.OwnerEpoch ||
        e->ChromeRevision != c.ChromeRevision) {
      return Refuse();
    }
    if (!ValidateChromeEvidence(c.Chrome, c.GeometryEpoch, c.Owned, c.Layout)) return Refuse();
  }
  std::set<std::pair<std::string, std::string>> matched;
  std::size_t count = 0;
  for (const OwnedDisposition& row : c.Owned) {
    if (row.Kind == "session-open") return Refuse();
    if (row.Kind == "session-handle") continue;
    const ProtectedAllocationFact* fact = nullptr;
    for (const ProtectedAllocationFact& f : p.Owned) {
      if (f.Allocation.Issuer != row.Issuer || f.Allocation.ResourceID != row.ResourceID) continue;
      if (fact) return Refuse();
      fact = &f;
    }
    if (!fact || !matched.emplace(row.Issuer, row.ResourceID).second) return Refuse();
    const ProtectedAllocationRef& a = fact->Allocation;
    if (a.DocumentID != row.DocumentID || a.DocumentEpoch != row.DocumentEpoch || a.SessionID != row.SessionID ||
        a.Generation != row.Generation || a.Kind != row.Kind) {
      return Refuse();
    }
    if (!fact->InputReleased || !fact->InputExcluded || !IsCanonicalOwnedID(fact->ReleaseOperationID)) return Refuse();
    if (!Released(row, *fact, p)) return Refuse();
    ++count;
  }
  return count == p.Owned.size() ? Ok() : Refuse();
}

Status ValidateProtectedChromeAck(const Ack& a, const ProtectedChromeProof& p, const ProtectedChromeContext& c) {
  if (a.Kind != "chrome-protection" || a.ProofID != p.ProofID) return Refuse();
  if (!IdBytes(a.ScreenCommitID)) return Refuse();
  if (!(a.Expected == c.Expected) || a.ProtectionCycle != c.ProtectionCycle || a.OwnerEpoch != c.OwnerEpoch ||
      a.GeometryEpoch != c.GeometryEpoch || a.ChromeRevision != c.ChromeRevision) {
    return Refuse();
  }
  if (!a.OfferID.empty() || !a.WithdrawalID.empty() || !a.Outcome.empty() || a.RendererIntent != 0) return Refuse();
  return ValidateProtectedChromeProof(p, c);
}

json::Value EncodeChromeEvidence(const ChromeEvidence& e) {
  json::Object o;
  o.push_back({"status", json::Value(std::string(e.Status))});
  if (e.Status != "known") {
    o.push_back({"reasonCode", json::Value(std::string(e.ReasonCode))});
    return json::Value(std::move(o));
  }
  o.push_back({"transientMode", json::Value(std::string(e.TransientMode))});
  o.push_back({"maxVisibleNativePanes", Counter(e.MaxVisibleNativePanes)});
  o.push_back({"chromeRevision", Counter(e.ChromeRevision)});
  o.push_back({"geometryEpoch", Counter(e.GeometryEpoch)});
  o.push_back({"ownerEpoch", Counter(e.OwnerEpoch)});
  o.push_back({"viewport", e.Viewport ? EncodeRect(*e.Viewport) : json::Value()});
  json::Array regions;
  for (const ChromeRegion& r : e.Regions) {
    json::Object region{{"id", json::Value(std::string(r.ID))},
                        {"kind", json::Value(std::string(r.Kind))},
                        {"role", json::Value(std::string(r.Role))},
                        {"visualRect", EncodeRect(r.VisualRect)}};
    if (r.HitRect) region.push_back({"hitRect", EncodeRect(*r.HitRect)});
    if (r.Allocation) region.push_back({"allocation", EncodeFocusAllocationRef(*r.Allocation)});
    regions.push_back(json::Value(std::move(region)));
  }
  o.push_back({"regions", json::Value(std::move(regions))});
  if (const auto& b = e.ProtectedBoundary) {
    o.push_back({"protectedBoundary", json::Value(json::Object{{"id", json::Value(std::string(b->ID))},
                                                               {"protectionCycle", Counter(b->ProtectionCycle)},
                                                               {"visualRect", EncodeRect(b->VisualRect)},
                                                               {"inputRect", EncodeRect(b->InputRect)}})});
  }
  return json::Value(std::move(o));
}

json::Value EncodeAck(const Ack& a) {
  json::Object o;
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) o.push_back({name, json::Value(std::string(v))});
  };
  auto counter = [&](const char* name, std::uint64_t v) {
    if (v != 0) o.push_back({name, Counter(v)});
  };
  text("proofId", a.ProofID);
  counter("protectionCycle", a.ProtectionCycle);
  counter("ownerEpoch", a.OwnerEpoch);
  counter("geometryEpoch", a.GeometryEpoch);
  counter("chromeRevision", a.ChromeRevision);
  if (!(a.Expected == Head{})) o.push_back({"expected", EncodeHead(a.Expected)});
  text("screenCommitId", a.ScreenCommitID);
  o.push_back({"kind", json::Value(std::string(a.Kind))});
  text("offerId", a.OfferID);
  text("withdrawalId", a.WithdrawalID);
  o.push_back({"appliedSequence", Counter(a.AppliedSequence)});
  counter("rendererIntent", a.RendererIntent);
  text("outcome", a.Outcome);
  return json::Value(std::move(o));
}

}  // namespace kiv::clients::contract::workspacev3
