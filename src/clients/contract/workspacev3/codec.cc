#include "clients/contract/workspacev3/codec.h"

#include <optional>
#include <string>
#include <utility>

namespace kiv::clients::contract::workspacev3 {
namespace {

// A number that is not finite has no JSON form; the checks refuse such values anyway.
json::Value Number(double d) {
  auto v = json::Value::FromDouble(d);
  return v ? std::move(*v) : json::Value();
}

json::Value Counter(std::uint64_t v) { return json::Value(static_cast<std::int64_t>(v)); }

json::Value Text(const std::string& s) { return json::Value(std::string(s)); }

json::Value Flag(bool b) { return json::Value(b); }

// An object built member by member in declared order.
struct Obj {
  json::Object o;
  Obj& Add(const char* name, json::Value v) {
    o.push_back({name, std::move(v)});
    return *this;
  }
  Obj& Text(const char* name, const std::string& s) { return Add(name, json::Value(std::string(s))); }
  Obj& TextIf(const char* name, const std::string& s) { return s.empty() ? *this : Text(name, s); }
  Obj& Count(const char* name, std::uint64_t v) { return Add(name, Counter(v)); }
  Obj& CountIf(const char* name, std::uint64_t v) { return v == 0 ? *this : Count(name, v); }
  Obj& Num(const char* name, double d) { return Add(name, Number(d)); }
  Obj& Bool(const char* name, bool b) { return Add(name, Flag(b)); }
  template <class T, class F>
  Obj& Maybe(const char* name, const std::optional<T>& v, F encode) {
    return v ? Add(name, encode(*v)) : *this;
  }
  json::Value Done() { return json::Value(std::move(o)); }
};

template <class T, class F>
json::Value List(const std::vector<T>& items, F encode) {
  json::Array a;
  for (const T& item : items) a.push_back(encode(item));
  return json::Value(std::move(a));
}

json::Value EncodeCompletionFact(const OwnedCompletionFact& f) {
  return Obj().Text("state", f.State).Maybe("operationId", f.OperationID, [](const std::string& s) {
    return json::Value(std::string(s));
  }).Done();
}

json::Value EncodeFocusBinding(const FocusBinding& b) {
  return Obj()
      .Text("status", b.Status)
      .TextIf("reasonCode", b.ReasonCode)
      .Maybe("allocation", b.Allocation, EncodeFocusAllocationRef)
      .CountIf("allocationRevision", b.AllocationRevision)
      .CountIf("gateRevision", b.GateRevision)
      .TextIf("gateState", b.GateState)
      .Done();
}

bool IsZero(const Head& h) { return h.AdmittedGeneration == 0 && h.CommittedGeneration == 0 && h.AuthorityRevision == 0; }

bool IsZero(const MutationIntent& m) {
  return m.RendererIntent == 0 && m.ProtectionCycle == 0 && m.Route.empty() && !m.Foreground && !m.Protected &&
         m.LayoutGeneration == 0 && IsZero(m.Expected) && m.NativeGeometryRevision == 0 && m.BackingScale == 0 &&
         m.CSSToPointRatio == 0 && m.Layout.Arrangement.empty() && m.Layout.FocusedSessionID.empty() &&
         !m.Layout.Modal && m.Layout.Canvases.empty() && m.Layout.Regions.empty();
}

json::Value Sessions(const std::vector<SessionProjection>& s) { return List(s, EncodeSessionProjection); }
json::Value Owned(const std::vector<OwnedDisposition>& o) { return List(o, EncodeOwnedDisposition); }

json::Value EncodeBoundary(const ProtectedChromeBoundary& b) {
  return Obj()
      .Text("id", b.ID)
      .Count("protectionCycle", b.ProtectionCycle)
      .Add("visualRect", EncodeRect(b.VisualRect))
      .Add("inputRect", EncodeRect(b.InputRect))
      .Done();
}

json::Value Evidence(const std::string& status, std::uint64_t revision, Obj middle, const std::string& reason) {
  Obj o;
  o.Text("status", status).Count("revision", revision);
  for (json::Member& m : middle.o) o.o.push_back(std::move(m));
  return o.TextIf("reasonCode", reason).Done();
}

json::Value OptionalCounter(std::uint64_t v) { return Counter(v); }
json::Value OptionalNumber(double d) { return Number(d); }
json::Value OptionalFlag(bool b) { return Flag(b); }

json::Value LayoutValue(const std::string& arrangement, const std::optional<std::string>& focused, double dpr, bool modal,
                        const std::vector<Canvas>& canvases, const std::vector<Region>& regions) {
  json::Object o{{"arrangement", Text(arrangement)}};
  if (focused) o.push_back({"focusedSessionId", Text(*focused)});
  o.push_back({"devicePixelRatio", Number(dpr)});
  o.push_back({"modal", json::Value(modal)});
  json::Array cs;
  for (const Canvas& c : canvases) {
    cs.push_back(json::Value(json::Object{{"sessionId", Text(c.SessionID)},
                                          {"generation", Counter(c.Generation)},
                                          {"kind", Text(c.Kind)},
                                          {"rect", EncodeRect(c.Rect)}}));
  }
  o.push_back({"canvases", json::Value(std::move(cs))});
  json::Array rs;
  for (const Region& r : regions) {
    json::Object region;
    if (!r.ID.empty()) region.push_back({"id", Text(r.ID)});
    region.push_back({"kind", Text(r.Kind)});
    region.push_back({"rect", EncodeRect(r.Rect)});
    rs.push_back(json::Value(std::move(region)));
  }
  o.push_back({"regions", json::Value(std::move(rs))});
  return json::Value(std::move(o));
}

}  // namespace

json::Value EncodeRect(const Rect& r) {
  return json::Value(json::Object{
      {"left", Number(r.Left)}, {"top", Number(r.Top)}, {"width", Number(r.Width)}, {"height", Number(r.Height)}});
}

json::Value EncodeHead(const Head& h) {
  return json::Value(json::Object{{"admittedGeneration", Counter(h.AdmittedGeneration)},
                                  {"committedGeneration", Counter(h.CommittedGeneration)},
                                  {"authorityRevision", Counter(h.AuthorityRevision)}});
}

json::Value EncodeFocusAllocationRef(const FocusAllocationRef& a) {
  return json::Value(json::Object{{"issuer", Text(a.Issuer)},
                                  {"resourceId", Text(a.ResourceID)},
                                  {"documentId", Text(a.DocumentID)},
                                  {"documentEpoch", Counter(a.DocumentEpoch)},
                                  {"sessionId", Text(a.SessionID)},
                                  {"generation", Counter(a.Generation)}});
}

json::Value EncodeLayout(const Layout& l) {
  const std::optional<std::string> focused =
      l.FocusedSessionID.empty() ? std::nullopt : std::optional<std::string>(l.FocusedSessionID);
  return LayoutValue(l.Arrangement, focused, l.DevicePixelRatio, l.Modal, l.Canvases, l.Regions);
}

json::Value EncodeHistoricalLayout(const HistoricalLayout& l) {
  return LayoutValue(l.Arrangement, l.FocusedSessionID, l.DevicePixelRatio, l.Modal, l.Canvases, l.Regions);
}

json::Value EncodeSessionProjection(const SessionProjection& s) {
  return Obj()
      .Text("sessionId", s.SessionID)
      .Count("generation", s.Generation)
      .Text("protocol", s.Protocol)
      .Text("status", s.Status)
      .Bool("selected", s.Selected)
      .Bool("eligible", s.Eligible)
      .Done();
}

json::Value EncodeOwnedDisposition(const OwnedDisposition& r) {
  auto text = [](const std::string& s) { return json::Value(std::string(s)); };
  return Obj()
      .Text("resourceId", r.ResourceID)
      .Text("issuer", r.Issuer)
      .Text("documentId", r.DocumentID)
      .Count("documentEpoch", r.DocumentEpoch)
      .Text("sessionId", r.SessionID)
      .Count("generation", r.Generation)
      .Text("kind", r.Kind)
      .Text("disposition", r.Disposition)
      .Maybe("openState", r.OpenState, text)
      .Maybe("handleState", r.HandleState, text)
      .Maybe("close", r.Close, EncodeCompletionFact)
      .Maybe("done", r.Done, EncodeCompletionFact)
      .Maybe("hidden", r.Hidden, OptionalFlag)
      .Maybe("inputReleased", r.InputReleased, OptionalFlag)
      .Maybe("closed", r.Closed, OptionalFlag)
      .Maybe("observerDetached", r.ObserverDetached, OptionalFlag)
      .CountIf("custodyRevision", r.CustodyRevision)
      .TextIf("leaseState", r.LeaseState)
      .Maybe("tracked", r.Tracked, OptionalFlag)
      .Maybe("binding", r.Binding, EncodeFocusBinding)
      .Maybe("release", r.Release, EncodeCompletionFact)
      .Maybe("ownerRelease", r.OwnerRelease, EncodeCompletionFact)
      .Bool("complete", r.Complete)
      .Done();
}

json::Value EncodeNativePresentation(const NativePresentation& p) {
  return Obj()
      .Count("revision", p.Revision)
      .Text("route", p.Route)
      .Bool("foreground", p.Foreground)
      .Bool("protected", p.Protected)
      .Count("protectionCycle", p.ProtectionCycle)
      .Done();
}

json::Value EncodeFingerprint(const Fingerprint& f) {
  return Obj()
      .Text("documentId", f.DocumentID)
      .Count("processGeneration", f.ProcessGeneration)
      .Count("contextGeneration", f.ContextGeneration)
      .Count("rendererIntent", f.RendererIntent)
      .Count("protectionCycle", f.ProtectionCycle)
      .Text("route", f.Route)
      .Bool("foreground", f.Foreground)
      .Bool("protected", f.Protected)
      .Add("nativePresentation", EncodeNativePresentation(f.NativePresentation))
      .Add("head", EncodeHead(f.Head))
      .Count("sessionRevision", f.SessionRevision)
      .Add("sessions", Sessions(f.Sessions))
      .Count("geometryEpoch", f.GeometryEpoch)
      .Num("backingScale", f.BackingScale)
      .Num("cssToPointRatio", f.CSSToPointRatio)
      .Maybe("chrome", f.Chrome, EncodeChromeEvidence)
      .Add("layout", EncodeLayout(f.Layout))
      .Add("owned", Owned(f.Owned))
      .Done();
}

json::Value EncodeMutationIntent(const MutationIntent& m) {
  return Obj()
      .Count("rendererIntent", m.RendererIntent)
      .Count("protectionCycle", m.ProtectionCycle)
      .Text("route", m.Route)
      .Bool("foreground", m.Foreground)
      .Bool("protected", m.Protected)
      .Count("layoutGeneration", m.LayoutGeneration)
      .Add("expected", EncodeHead(m.Expected))
      .Count("nativeGeometryRevision", m.NativeGeometryRevision)
      .Num("backingScale", m.BackingScale)
      .Num("cssToPointRatio", m.CSSToPointRatio)
      .Add("layout", EncodeLayout(m.Layout))
      .Done();
}

json::Value EncodeProtectedChromeAction(const ProtectedChromeAction& a) {
  return Obj()
      .Text("kind", a.Kind)
      .Count("protectionCycle", a.ProtectionCycle)
      .Add("expected", EncodeHead(a.Expected))
      .Count("geometryEpoch", a.GeometryEpoch)
      .Count("chromeRevision", a.ChromeRevision)
      .Add("boundary", EncodeBoundary(a.Boundary))
      .Done();
}

json::Value EncodePreparedAction(const PreparedAction& a) {
  Obj o;
  if (!IsZero(a.WorkspaceIntent)) o.Add("workspaceIntent", EncodeMutationIntent(a.WorkspaceIntent));
  return o.Maybe("protectedChrome", a.ProtectedChrome, EncodeProtectedChromeAction).Done();
}

json::Value EncodeMutationRequest(const MutationRequest& r) {
  return Obj()
      .Count("contextGeneration", r.ContextGeneration)
      .Text("intentRef", r.IntentRef)
      .Add("action", EncodePreparedAction(r.Action))
      .Text("requestNonce", r.RequestNonce)
      .Done();
}

json::Value EncodeAcceptRequest(const AcceptRequest& r) {
  const AcceptanceIntent& i = r.Action.WorkspaceAcceptance;
  json::Value intent = Obj()
                           .Count("rendererIntent", i.RendererIntent)
                           .Count("protectionCycle", i.ProtectionCycle)
                           .Add("expected", EncodeHead(i.Expected))
                           .Add("fingerprint", EncodeFingerprint(i.Fingerprint))
                           .Done();
  return Obj()
      .Count("contextGeneration", r.ContextGeneration)
      .Text("intentRef", r.IntentRef)
      .Add("action", Obj().Add("workspaceAcceptance", std::move(intent)).Done())
      .Text("requestNonce", r.RequestNonce)
      .Done();
}

json::Value EncodeOffer(const Offer& o) {
  return Obj()
      .Text("offerId", o.OfferID)
      .Text("documentId", o.DocumentID)
      .Count("processGeneration", o.ProcessGeneration)
      .Count("contextGeneration", o.ContextGeneration)
      .Count("laneSequence", o.LaneSequence)
      .Count("rendererIntent", o.RendererIntent)
      .Count("protectionCycle", o.ProtectionCycle)
      .Add("head", EncodeHead(o.Head))
      .Add("fingerprint", EncodeFingerprint(o.Fingerprint))
      .Count("sessionRevision", o.SessionRevision)
      .Add("sessions", Sessions(o.Sessions))
      .Add("owned", Owned(o.Owned))
      .Done();
}

json::Value EncodeWithdrawal(const Withdrawal& w) {
  return Obj()
      .Text("withdrawalId", w.WithdrawalID)
      .Text("documentId", w.DocumentID)
      .Count("contextGeneration", w.ContextGeneration)
      .Count("laneSequence", w.LaneSequence)
      .Count("coveredOfferWatermark", w.CoveredOfferWatermark)
      .Text("reason", w.Reason)
      .Done();
}

json::Value EncodeAckRequest(const AckRequest& r) {
  return Obj()
      .Count("contextGeneration", r.ContextGeneration)
      .Text("requestNonce", r.RequestNonce)
      .Add("ack", EncodeAck(r.Ack))
      .Done();
}

json::Value EncodeControlReceipt(const ControlReceipt& r) {
  return Obj()
      .Text("requestNonce", r.RequestNonce)
      .Bool("applied", r.Applied)
      .Count("appliedSequence", r.AppliedSequence)
      .TextIf("offerId", r.OfferID)
      .TextIf("withdrawalId", r.WithdrawalID)
      .Text("outcome", r.Outcome)
      .Count("retiredThroughIntent", r.RetiredThroughIntent)
      .Count("controlGeneration", r.ControlGeneration)
      .Done();
}

json::Value EncodeLocalWithdrawalRequest(const LocalWithdrawalRequest& r) {
  return Obj()
      .Count("contextGeneration", r.ContextGeneration)
      .Text("requestNonce", r.RequestNonce)
      .Count("retireThroughIntent", r.RetireThroughIntent)
      .Count("appliedSequence", r.AppliedSequence)
      .Count("controlGeneration", r.ControlGeneration)
      .Done();
}

json::Value EncodeLocalWithdrawalReceipt(const LocalWithdrawalReceipt& r) {
  return Obj()
      .Count("contextGeneration", r.ContextGeneration)
      .Text("requestNonce", r.RequestNonce)
      .Count("retiredThroughIntent", r.RetiredThroughIntent)
      .Count("appliedSequence", r.AppliedSequence)
      .Count("controlGeneration", r.ControlGeneration)
      .Text("receiptId", r.ReceiptID)
      .Done();
}

json::Value EncodeResyncRetirement(const ResyncRetirement& r) {
  return Obj()
      .Count("retiredThroughIntent", r.RetiredThroughIntent)
      .Count("controlGeneration", r.ControlGeneration)
      .Text("receiptId", r.ReceiptID)
      .Done();
}

json::Value EncodeProtectedChromeProof(const ProtectedChromeProof& p) {
  auto fact = [](const ProtectedAllocationFact& f) {
    const ProtectedAllocationRef& a = f.Allocation;
    json::Value allocation = Obj()
                                 .Text("issuer", a.Issuer)
                                 .Text("resourceId", a.ResourceID)
                                 .Text("documentId", a.DocumentID)
                                 .Count("documentEpoch", a.DocumentEpoch)
                                 .Text("sessionId", a.SessionID)
                                 .Count("generation", a.Generation)
                                 .Text("kind", a.Kind)
                                 .Done();
    return Obj()
        .Add("allocation", std::move(allocation))
        .Bool("inputReleased", f.InputReleased)
        .Bool("inputExcluded", f.InputExcluded)
        .Text("releaseOperationId", f.ReleaseOperationID)
        .Bool("hidden", f.Hidden)
        .Bool("closed", f.Closed)
        .Done();
  };
  return Obj()
      .Text("state", p.State)
      .Text("documentId", p.DocumentID)
      .Count("contextGeneration", p.ContextGeneration)
      .Count("protectionCycle", p.ProtectionCycle)
      .Count("ownerEpoch", p.OwnerEpoch)
      .Count("geometryEpoch", p.GeometryEpoch)
      .Count("chromeRevision", p.ChromeRevision)
      .Add("expected", EncodeHead(p.Expected))
      .Text("proofId", p.ProofID)
      .Add("owned", List(p.Owned, fact))
      .Done();
}

json::Value EncodeProtectedChromeReceipt(const ProtectedChromeReceipt& r) {
  return Obj()
      .Text("state", r.State)
      .Count("protectionCycle", r.ProtectionCycle)
      .Maybe("proof", r.Proof, EncodeProtectedChromeProof)
      .Done();
}

json::Value EncodeHistoricalReceipt(const HistoricalReceipt& r) {
  return Obj()
      .Maybe("chromeProtection", r.ChromeProtection, EncodeProtectedChromeReceipt)
      .Text("requestNonce", r.RequestNonce)
      .Text("outcome", r.Outcome)
      .Add("head", EncodeHead(r.Head))
      .Bool("historical", r.Historical)
      .Done();
}

json::Value EncodeHistoricalSnapshot(const HistoricalSnapshot& s) {
  Obj o;
  o.Maybe("chromeEvidence", s.ChromeEvidence, EncodeChromeEvidence)
      .Bool("historical", s.Historical)
      .Text("state", s.State)
      .Count("contextGeneration", s.ContextGeneration)
      .Count("rendererIntentFloor", s.RendererIntentFloor)
      .Add("head", EncodeHead(s.Head))
      .Count("sessionRevision", s.SessionRevision)
      .Add("sessions", Sessions(s.Sessions))
      .Add("owned", Owned(s.Owned));
  const auto& c = s.OwnerCoverage;
  o.Add("ownerCoverage", Evidence(c.Status, c.Revision, Obj(), c.ReasonCode));
  const auto& p = s.PresentationEvidence;
  o.Add("presentationEvidence", Evidence(p.Status, p.Revision,
                                         std::move(Obj()
                                                       .TextIf("route", p.Route)
                                                       .Maybe("foreground", p.Foreground, OptionalFlag)
                                                       .Maybe("protected", p.Protected, OptionalFlag)
                                                       .Maybe("protectionCycle", p.ProtectionCycle, OptionalCounter)),
                                         p.ReasonCode));
  const auto& g = s.GeometryEvidence;
  o.Add("geometryEvidence", Evidence(g.Status, g.Revision,
                                     std::move(Obj()
                                                   .Maybe("backingScale", g.BackingScale, OptionalNumber)
                                                   .Maybe("cssToPointRatio", g.CSSToPointRatio, OptionalNumber)),
                                     g.ReasonCode));
  const auto& q = s.PreparationGeometry;
  o.Add("preparationGeometry",
        Evidence(q.Status, q.Revision, std::move(Obj().Maybe("backingScale", q.BackingScale, OptionalNumber)),
                 q.ReasonCode));
  if (s.State == "captured") {
    o.Maybe("layout", s.Layout, EncodeHistoricalLayout);
    o.Maybe("placementEvidence", s.PlacementEvidence, [](const HistoricalPlacementEvidence& e) {
      return Evidence(e.Status, e.Revision,
                      std::move(Obj()
                                    .Maybe("geometryEpoch", e.GeometryEpoch, OptionalCounter)
                                    .Maybe("frameRevision", e.FrameRevision, OptionalCounter)
                                    .Maybe("mappingRevision", e.MappingRevision, OptionalCounter)),
                      e.ReasonCode);
    });
    o.Maybe("admittedRendererPresentation", s.AdmittedRendererPresentation,
            [](const HistoricalRendererPresentation& r) {
              return Obj()
                  .Count("rendererIntent", r.RendererIntent)
                  .Count("protectionCycle", r.ProtectionCycle)
                  .Text("route", r.Route)
                  .Bool("foreground", r.Foreground)
                  .Bool("protected", r.Protected)
                  .Done();
            });
    o.Maybe("completeJoin", s.CompleteJoin, OptionalFlag);
  }
  return o.Done();
}

}  // namespace kiv::clients::contract::workspacev3
