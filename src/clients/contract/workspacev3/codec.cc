#include "clients/contract/workspacev3/codec.h"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// ---- Decoding ----------------------------------------------------------------------------------

namespace kiv::clients::contract::workspacev3 {
namespace {

constexpr std::uint64_t kCounterLimit = 9007199254740991ULL;  // 2^53 - 1

// Reads one JSON object member by member. Every failure is kept in the shared `err` (the first
// one wins) and turns later reads into no-ops, so a decoder reads straight through and looks once.
class Reader {
 public:
  Reader(const json::Value& value, std::string at, std::initializer_list<std::string_view> known,
         std::optional<Error>& err)
      : at_(std::move(at)), err_(err) {
    object_ = value.if_object();
    if (!object_) {
      Refuse(at_, "not an object");
      return;
    }
    for (const json::Member& m : *object_) {
      bool listed = false;
      for (std::string_view k : known) listed = listed || k == m.name;
      if (!listed) Refuse(Place(m.name), "unknown member");
    }
  }

  bool ok() const { return !err_.has_value(); }
  const std::string& at() const { return at_; }
  std::string Place(std::string_view name) const { return at_ + "/" + std::string(name); }
  std::optional<Error>& err() { return err_; }

  // The member, or null when it is absent (a required one is then refused).
  const json::Value* Find(std::string_view name, bool required) {
    if (!ok() || !object_) return nullptr;
    for (const json::Member& m : *object_) {
      if (m.name == name) return &m.value;
    }
    if (required) Refuse(Place(name), "missing member");
    return nullptr;
  }
  bool Has(std::string_view name) {
    if (!object_) return false;
    for (const json::Member& m : *object_) {
      if (m.name == name) return true;
    }
    return false;
  }

  void Text(std::string_view name, std::string& out, bool required = true) {
    const json::Value* v = Find(name, required);
    if (!v) return;
    const std::string* s = v->if_string();
    if (!s) return Refuse(Place(name), "not a text");
    out = *s;
  }
  void OptionalText(std::string_view name, std::optional<std::string>& out) {
    if (!Has(name)) return;
    std::string s;
    Text(name, s);
    if (ok()) out = std::move(s);
  }
  void Count(std::string_view name, std::uint64_t& out, bool required = true) {
    const json::Value* v = Find(name, required);
    if (!v) return;
    const json::NumberView n = v->if_number();
    if (!n) return Refuse(Place(name), "not a number");
    Result<std::uint64_t> parsed = json::ParseUint64(*n);
    if (!parsed || *parsed > kCounterLimit) return Refuse(Place(name), "not a whole number from 0 to 2^53-1");
    out = *parsed;
  }
  void Number(std::string_view name, double& out) {
    const json::Value* v = Find(name, true);
    if (!v) return;
    if (!v->is_number()) return Refuse(Place(name), "not a number");
    Result<double> d = v->ToDouble();
    if (!d || !std::isfinite(*d)) return Refuse(Place(name), "not a finite number");
    out = *d;
  }
  void Flag(std::string_view name, bool& out) {
    const json::Value* v = Find(name, true);
    if (!v) return;
    const bool* b = v->if_bool();
    if (!b) return Refuse(Place(name), "not a flag");
    out = *b;
  }
  void OptionalFlag(std::string_view name, std::optional<bool>& out) {
    if (!Has(name)) return;
    bool b = false;
    Flag(name, b);
    if (ok()) out = b;
  }
  // A nested record through its decoder (`decode(value, place, out, err)`).
  template <class T, class F>
  void Record(std::string_view name, T& out, F decode, bool required = true) {
    const json::Value* v = Find(name, required);
    if (v) decode(*v, Place(name), out, err_);
  }
  template <class T, class F>
  void OptionalRecord(std::string_view name, std::optional<T>& out, F decode) {
    if (!Has(name)) return;
    T value{};
    Record(name, value, decode);
    if (ok()) out = std::move(value);
  }
  template <class T, class F>
  void List(std::string_view name, std::vector<T>& out, F decode) {
    const json::Value* v = Find(name, true);
    if (!v) return;
    const json::Array* a = v->if_array();
    if (!a) return Refuse(Place(name), "not a list");
    std::vector<T> items(a->size());
    for (std::size_t i = 0; i < a->size() && ok(); ++i)
      decode((*a)[i], Place(name) + "/" + std::to_string(i), items[i], err_);
    if (ok()) out = std::move(items);
  }

  void Refuse(const std::string& place, std::string_view what) {
    if (err_) return;
    err_ = Error::Wrap("", ErrInvalidWorkspaceRequest(), " at \"" + place + "\": " + std::string(what));
  }

 private:
  const json::Object* object_ = nullptr;
  std::string at_;
  std::optional<Error>& err_;
};

using Err = std::optional<Error>;

void ReadRect(const json::Value& v, const std::string& at, Rect& out, Err& err) {
  Reader r(v, at, {"left", "top", "width", "height"}, err);
  r.Number("left", out.Left);
  r.Number("top", out.Top);
  r.Number("width", out.Width);
  r.Number("height", out.Height);
}

void ReadHead(const json::Value& v, const std::string& at, Head& out, Err& err) {
  Reader r(v, at, {"admittedGeneration", "committedGeneration", "authorityRevision"}, err);
  r.Count("admittedGeneration", out.AdmittedGeneration);
  r.Count("committedGeneration", out.CommittedGeneration);
  r.Count("authorityRevision", out.AuthorityRevision);
}

void ReadCanvas(const json::Value& v, const std::string& at, Canvas& out, Err& err) {
  Reader r(v, at, {"sessionId", "generation", "kind", "rect"}, err);
  r.Text("sessionId", out.SessionID);
  r.Count("generation", out.Generation);
  r.Text("kind", out.Kind);
  r.Record("rect", out.Rect, ReadRect);
}

void ReadRegion(const json::Value& v, const std::string& at, Region& out, Err& err) {
  Reader r(v, at, {"id", "kind", "rect"}, err);
  r.Text("id", out.ID, false);
  r.Text("kind", out.Kind);
  r.Record("rect", out.Rect, ReadRect);
}

void ReadLayout(const json::Value& v, const std::string& at, Layout& out, Err& err) {
  Reader r(v, at, {"arrangement", "focusedSessionId", "devicePixelRatio", "modal", "canvases", "regions"}, err);
  r.Text("arrangement", out.Arrangement);
  r.Text("focusedSessionId", out.FocusedSessionID, false);
  r.Number("devicePixelRatio", out.DevicePixelRatio);
  r.Flag("modal", out.Modal);
  r.List("canvases", out.Canvases, ReadCanvas);
  r.List("regions", out.Regions, ReadRegion);
}

void ReadBoundary(const json::Value& v, const std::string& at, ProtectedChromeBoundary& out, Err& err) {
  Reader r(v, at, {"id", "protectionCycle", "visualRect", "inputRect"}, err);
  r.Text("id", out.ID);
  r.Count("protectionCycle", out.ProtectionCycle);
  r.Record("visualRect", out.VisualRect, ReadRect);
  r.Record("inputRect", out.InputRect, ReadRect);
}

void ReadMutationIntent(const json::Value& v, const std::string& at, MutationIntent& out, Err& err) {
  Reader r(v, at,
           {"rendererIntent", "protectionCycle", "route", "foreground", "protected", "layoutGeneration", "expected",
            "nativeGeometryRevision", "backingScale", "cssToPointRatio", "layout"},
           err);
  r.Count("rendererIntent", out.RendererIntent);
  r.Count("protectionCycle", out.ProtectionCycle);
  r.Text("route", out.Route);
  r.Flag("foreground", out.Foreground);
  r.Flag("protected", out.Protected);
  r.Count("layoutGeneration", out.LayoutGeneration);
  r.Record("expected", out.Expected, ReadHead);
  r.Count("nativeGeometryRevision", out.NativeGeometryRevision);
  r.Number("backingScale", out.BackingScale);
  r.Number("cssToPointRatio", out.CSSToPointRatio);
  r.Record("layout", out.Layout, ReadLayout);
}

void ReadProtectedChromeAction(const json::Value& v, const std::string& at, ProtectedChromeAction& out, Err& err) {
  Reader r(v, at, {"kind", "protectionCycle", "expected", "geometryEpoch", "chromeRevision", "boundary"}, err);
  r.Text("kind", out.Kind);
  r.Count("protectionCycle", out.ProtectionCycle);
  r.Record("expected", out.Expected, ReadHead);
  r.Count("geometryEpoch", out.GeometryEpoch);
  r.Count("chromeRevision", out.ChromeRevision);
  r.Record("boundary", out.Boundary, ReadBoundary);
}

void ReadSession(const json::Value& v, const std::string& at, SessionProjection& out, Err& err) {
  Reader r(v, at, {"sessionId", "generation", "protocol", "status", "selected", "eligible"}, err);
  r.Text("sessionId", out.SessionID);
  r.Count("generation", out.Generation);
  r.Text("protocol", out.Protocol);
  r.Text("status", out.Status);
  r.Flag("selected", out.Selected);
  r.Flag("eligible", out.Eligible);
}

void ReadAllocation(const json::Value& v, const std::string& at, FocusAllocationRef& out, Err& err) {
  Reader r(v, at, {"issuer", "resourceId", "documentId", "documentEpoch", "sessionId", "generation"}, err);
  r.Text("issuer", out.Issuer);
  r.Text("resourceId", out.ResourceID);
  r.Text("documentId", out.DocumentID);
  r.Count("documentEpoch", out.DocumentEpoch);
  r.Text("sessionId", out.SessionID);
  r.Count("generation", out.Generation);
}

void ReadCompletionFact(const json::Value& v, const std::string& at, OwnedCompletionFact& out, Err& err) {
  Reader r(v, at, {"state", "operationId"}, err);
  r.Text("state", out.State);
  r.OptionalText("operationId", out.OperationID);
}

void ReadFocusBinding(const json::Value& v, const std::string& at, FocusBinding& out, Err& err) {
  Reader r(v, at, {"status", "reasonCode", "allocation", "allocationRevision", "gateRevision", "gateState"}, err);
  r.Text("status", out.Status);
  r.Text("reasonCode", out.ReasonCode, false);
  r.OptionalRecord("allocation", out.Allocation, ReadAllocation);
  r.Count("allocationRevision", out.AllocationRevision, false);
  r.Count("gateRevision", out.GateRevision, false);
  r.Text("gateState", out.GateState, false);
}

void ReadOwned(const json::Value& v, const std::string& at, OwnedDisposition& out, Err& err) {
  Reader r(v, at, {"resourceId", "issuer",        "documentId", "documentEpoch",    "sessionId",       "generation",
                   "kind",       "disposition",   "openState",  "handleState",      "close",           "done",
                   "hidden",     "inputReleased", "closed",     "observerDetached", "custodyRevision", "leaseState",
                   "tracked",    "binding",       "release",    "ownerRelease",     "complete"},
           err);
  r.Text("resourceId", out.ResourceID);
  r.Text("issuer", out.Issuer);
  r.Text("documentId", out.DocumentID);
  r.Count("documentEpoch", out.DocumentEpoch);
  r.Text("sessionId", out.SessionID);
  r.Count("generation", out.Generation);
  r.Text("kind", out.Kind);
  r.Text("disposition", out.Disposition);
  r.OptionalText("openState", out.OpenState);
  r.OptionalText("handleState", out.HandleState);
  r.OptionalRecord("close", out.Close, ReadCompletionFact);
  r.OptionalRecord("done", out.Done, ReadCompletionFact);
  r.OptionalFlag("hidden", out.Hidden);
  r.OptionalFlag("inputReleased", out.InputReleased);
  r.OptionalFlag("closed", out.Closed);
  r.OptionalFlag("observerDetached", out.ObserverDetached);
  r.Count("custodyRevision", out.CustodyRevision, false);
  r.Text("leaseState", out.LeaseState, false);
  r.OptionalFlag("tracked", out.Tracked);
  r.OptionalRecord("binding", out.Binding, ReadFocusBinding);
  r.OptionalRecord("release", out.Release, ReadCompletionFact);
  r.OptionalRecord("ownerRelease", out.OwnerRelease, ReadCompletionFact);
  r.Flag("complete", out.Complete);
}

void ReadChromeRegion(const json::Value& v, const std::string& at, ChromeRegion& out, Err& err) {
  Reader r(v, at, {"id", "kind", "role", "visualRect", "hitRect", "allocation"}, err);
  r.Text("id", out.ID);
  r.Text("kind", out.Kind);
  r.Text("role", out.Role);
  r.Record("visualRect", out.VisualRect, ReadRect);
  r.OptionalRecord("hitRect", out.HitRect, ReadRect);
  r.OptionalRecord("allocation", out.Allocation, ReadAllocation);
}

// Known evidence carries its chrome; unknown or unsupported evidence only its reason.
void ReadChromeEvidence(const json::Value& v, const std::string& at, ChromeEvidence& out, Err& err) {
  const json::Value* status = v.is_object() ? v.Find("status") : nullptr;
  const bool known = status && status->if_string() && *status->if_string() == "known";
  if (!known) {
    Reader r(v, at, {"status", "reasonCode"}, err);
    r.Text("status", out.Status);
    r.Text("reasonCode", out.ReasonCode);
    return;
  }
  Reader r(v, at,
           {"status", "transientMode", "maxVisibleNativePanes", "chromeRevision", "geometryEpoch", "ownerEpoch",
            "viewport", "regions", "protectedBoundary"},
           err);
  r.Text("status", out.Status);
  r.Text("transientMode", out.TransientMode);
  r.Count("maxVisibleNativePanes", out.MaxVisibleNativePanes);
  r.Count("chromeRevision", out.ChromeRevision);
  r.Count("geometryEpoch", out.GeometryEpoch);
  r.Count("ownerEpoch", out.OwnerEpoch);
  Rect viewport;
  r.Record("viewport", viewport, ReadRect);
  if (r.ok()) out.Viewport = viewport;
  r.List("regions", out.Regions, ReadChromeRegion);
  r.OptionalRecord("protectedBoundary", out.ProtectedBoundary, ReadBoundary);
}

void ReadNativePresentation(const json::Value& v, const std::string& at, NativePresentation& out, Err& err) {
  Reader r(v, at, {"revision", "route", "foreground", "protected", "protectionCycle"}, err);
  r.Count("revision", out.Revision);
  r.Text("route", out.Route);
  r.Flag("foreground", out.Foreground);
  r.Flag("protected", out.Protected);
  r.Count("protectionCycle", out.ProtectionCycle);
}

void ReadFingerprint(const json::Value& v, const std::string& at, Fingerprint& out, Err& err) {
  Reader r(v, at,
           {"documentId", "processGeneration", "contextGeneration", "rendererIntent", "protectionCycle", "route",
            "foreground", "protected", "nativePresentation", "head", "sessionRevision", "sessions", "geometryEpoch",
            "backingScale", "cssToPointRatio", "chrome", "layout", "owned"},
           err);
  r.Text("documentId", out.DocumentID);
  r.Count("processGeneration", out.ProcessGeneration);
  r.Count("contextGeneration", out.ContextGeneration);
  r.Count("rendererIntent", out.RendererIntent);
  r.Count("protectionCycle", out.ProtectionCycle);
  r.Text("route", out.Route);
  r.Flag("foreground", out.Foreground);
  r.Flag("protected", out.Protected);
  r.Record("nativePresentation", out.NativePresentation, ReadNativePresentation);
  r.Record("head", out.Head, ReadHead);
  r.Count("sessionRevision", out.SessionRevision);
  r.List("sessions", out.Sessions, ReadSession);
  r.Count("geometryEpoch", out.GeometryEpoch);
  r.Number("backingScale", out.BackingScale);
  r.Number("cssToPointRatio", out.CSSToPointRatio);
  r.OptionalRecord("chrome", out.Chrome, ReadChromeEvidence);
  r.Record("layout", out.Layout, ReadLayout);
  r.List("owned", out.Owned, ReadOwned);
}

void ReadAcceptanceIntent(const json::Value& v, const std::string& at, AcceptanceIntent& out, Err& err) {
  Reader r(v, at, {"rendererIntent", "protectionCycle", "expected", "fingerprint"}, err);
  r.Count("rendererIntent", out.RendererIntent);
  r.Count("protectionCycle", out.ProtectionCycle);
  r.Record("expected", out.Expected, ReadHead);
  r.Record("fingerprint", out.Fingerprint, ReadFingerprint);
}

void ReadAck(const json::Value& v, const std::string& at, Ack& out, Err& err) {
  const json::Value* kind = v.is_object() ? v.Find("kind") : nullptr;
  const std::string k = kind && kind->if_string() ? *kind->if_string() : std::string();
  if (k == "offer") {
    Reader r(v, at, {"kind", "offerId", "appliedSequence", "rendererIntent", "outcome"}, err);
    r.Text("kind", out.Kind);
    r.Text("offerId", out.OfferID);
    r.Count("appliedSequence", out.AppliedSequence);
    r.Count("rendererIntent", out.RendererIntent);
    r.Text("outcome", out.Outcome);
    if (r.ok() && out.Outcome != "accepted" && out.Outcome != "rejected")
      r.Refuse(r.Place("outcome"), "not \"accepted\" or \"rejected\"");
  } else if (k == "withdrawal") {
    Reader r(v, at, {"kind", "withdrawalId", "appliedSequence"}, err);
    r.Text("kind", out.Kind);
    r.Text("withdrawalId", out.WithdrawalID);
    r.Count("appliedSequence", out.AppliedSequence);
  } else if (k == "chrome-protection") {
    Reader r(v, at,
             {"proofId", "protectionCycle", "ownerEpoch", "geometryEpoch", "chromeRevision", "expected",
              "screenCommitId", "kind", "appliedSequence"},
             err);
    r.Text("proofId", out.ProofID);
    r.Count("protectionCycle", out.ProtectionCycle);
    r.Count("ownerEpoch", out.OwnerEpoch);
    r.Count("geometryEpoch", out.GeometryEpoch);
    r.Count("chromeRevision", out.ChromeRevision);
    r.Record("expected", out.Expected, ReadHead);
    r.Text("screenCommitId", out.ScreenCommitID);
    r.Text("kind", out.Kind);
    r.Count("appliedSequence", out.AppliedSequence);
  } else if (!err) {
    err = Error::Wrap("", ErrInvalidWorkspaceRequest(),
                      " at \"" + at + "/kind\": not \"offer\", \"withdrawal\" or \"chrome-protection\"");
  }
}

template <class T>
Result<T> Take(T value, const Err& err) {
  if (err) return Fail(*err);
  return value;
}

}  // namespace

const Error& ErrInvalidWorkspaceRequest() {
  static const Error err = Error::New("invalid workspace request");
  return err;
}

Result<MutationRequest> DecodeMutationRequest(const json::Value& value, bool layout_only) {
  Err err;
  MutationRequest out;
  Reader r(value, "", {"contextGeneration", "intentRef", "action", "requestNonce"}, err);
  r.Count("contextGeneration", out.ContextGeneration);
  r.Text("intentRef", out.IntentRef);
  r.Record("action", out.Action,
           [layout_only](const json::Value& v, const std::string& at, PreparedAction& action, Err& e) {
             Reader a(v, at, {"workspaceIntent", "protectedChrome"}, e);
             const bool intent = a.Has("workspaceIntent"), chrome = a.Has("protectedChrome");
             if (!a.ok()) return;
             if (intent == chrome)
               return a.Refuse(at, "not exactly one of \"workspaceIntent\" and \"protectedChrome\"");
             if (chrome && layout_only) return a.Refuse(a.Place("protectedChrome"), "not allowed for a layout command");
             if (intent) a.Record("workspaceIntent", action.WorkspaceIntent, ReadMutationIntent);
             a.OptionalRecord("protectedChrome", action.ProtectedChrome, ReadProtectedChromeAction);
           });
  r.Text("requestNonce", out.RequestNonce);
  return Take(std::move(out), err);
}

Result<AcceptRequest> DecodeAcceptRequest(const json::Value& value) {
  Err err;
  AcceptRequest out;
  Reader r(value, "", {"contextGeneration", "intentRef", "action", "requestNonce"}, err);
  r.Count("contextGeneration", out.ContextGeneration);
  r.Text("intentRef", out.IntentRef);
  r.Record("action", out.Action, [](const json::Value& v, const std::string& at, AcceptAction& action, Err& e) {
    Reader a(v, at, {"workspaceAcceptance"}, e);
    a.Record("workspaceAcceptance", action.WorkspaceAcceptance, ReadAcceptanceIntent);
  });
  r.Text("requestNonce", out.RequestNonce);
  return Take(std::move(out), err);
}

Result<AckRequest> DecodeAckRequest(const json::Value& value) {
  Err err;
  AckRequest out;
  Reader r(value, "", {"contextGeneration", "requestNonce", "ack"}, err);
  r.Count("contextGeneration", out.ContextGeneration);
  r.Text("requestNonce", out.RequestNonce);
  r.Record("ack", out.Ack, ReadAck);
  return Take(std::move(out), err);
}

Result<LocalWithdrawalRequest> DecodeLocalWithdrawalRequest(const json::Value& value) {
  Err err;
  LocalWithdrawalRequest out;
  Reader r(value, "",
           {"contextGeneration", "requestNonce", "retireThroughIntent", "appliedSequence", "controlGeneration"}, err);
  r.Count("contextGeneration", out.ContextGeneration);
  r.Text("requestNonce", out.RequestNonce);
  r.Count("retireThroughIntent", out.RetireThroughIntent);
  r.Count("appliedSequence", out.AppliedSequence);
  r.Count("controlGeneration", out.ControlGeneration);
  return Take(std::move(out), err);
}

}  // namespace kiv::clients::contract::workspacev3
