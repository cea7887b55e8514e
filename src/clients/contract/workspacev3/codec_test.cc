#include "clients/contract/workspacev3/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace kiv::clients::contract::workspacev3 {
namespace {

TEST(WorkspaceCodec, FocusedSessionID) {
  Layout layout;
  layout.Arrangement = "2x1";
  layout.DevicePixelRatio = 1.25;
  layout.Canvases = {{"s1", 3, "native", Rect{0, 0, 800, 600.5}}};
  layout.Regions = {{"", "hud", Rect{1, 2, 3, 4}}, {"r-1", "toast", Rect{5, 6, 7, 8}}};
  EXPECT_EQ(json::Encode(EncodeLayout(layout), {}),
            R"({"arrangement":"2x1","devicePixelRatio":1.25,"modal":false,"canvases":[{"sessionId":"s1","generation":3,)"
            R"("kind":"native","rect":{"left":0,"top":0,"width":800,"height":600.5}}],"regions":[{"kind":"hud","rect":)"
            R"({"left":1,"top":2,"width":3,"height":4}},{"id":"r-1","kind":"toast","rect":{"left":5,"top":6,"width":7,"height":8}}]})");
  layout.FocusedSessionID = "s1";
  EXPECT_NE(json::Encode(EncodeLayout(layout), {}).find(R"("arrangement":"2x1","focusedSessionId":"s1",)"),
            std::string::npos);

  HistoricalLayout historical;
  historical.Arrangement = "tabs";
  EXPECT_EQ(json::Encode(EncodeHistoricalLayout(historical), {}).find("focusedSessionId"), std::string::npos);
  historical.FocusedSessionID = "";
  EXPECT_NE(json::Encode(EncodeHistoricalLayout(historical), {}).find(R"("focusedSessionId":"")"), std::string::npos);
}

TEST(WorkspaceCodec, HeadAndAllocation) {
  EXPECT_EQ(json::Encode(EncodeHead(Head{1, 2, 3}), {}),
            R"({"admittedGeneration":1,"committedGeneration":2,"authorityRevision":3})");
  EXPECT_EQ(json::Encode(EncodeFocusAllocationRef({"canvas-coordinator", "9", "doc-1", 5, "s1", 3}), {}),
            R"({"issuer":"canvas-coordinator","resourceId":"9","documentId":"doc-1","documentEpoch":5,"sessionId":"s1","generation":3})");
}

// ---- Decoding the page's requests ----

json::Value Parse(const std::string& text) {
  Result<json::Value> v = json::DecodeStrict(text, json::Limits(1 << 20, 64, {}));
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

const std::string kRect = R"({"left":0,"top":0,"width":640,"height":480.5})";
const std::string kHead = R"({"admittedGeneration":2,"committedGeneration":1,"authorityRevision":3})";
const std::string kLayout = R"({"arrangement":"1x2","focusedSessionId":"s1","devicePixelRatio":1.5,"modal":false,)"
                            R"("canvases":[{"sessionId":"s1","generation":3,"kind":"native","rect":)" +
                            kRect +
                            R"(}],)"
                            R"("regions":[{"kind":"hud","rect":)" +
                            kRect + R"(}]})";
const std::string kIntent =
    R"({"rendererIntent":7,"protectionCycle":0,"route":"session","foreground":true,"protected":false,)"
    R"("layoutGeneration":4,"expected":)" +
    kHead +
    R"(,"nativeGeometryRevision":5,"backingScale":2,)"
    R"("cssToPointRatio":1,"layout":)" +
    kLayout + "}";
const std::string kBoundary =
    R"({"id":"b-1","protectionCycle":2,"visualRect":)" + kRect + R"(,"inputRect":)" + kRect + "}";
const std::string kProtected = R"({"kind":"protected-chrome","protectionCycle":2,"expected":)" + kHead +
                               R"(,"geometryEpoch":6,"chromeRevision":9,"boundary":)" + kBoundary + "}";
std::string Mutation(const std::string& action) {
  return R"({"contextGeneration":4,"intentRef":"intent-1","action":)" + action + R"(,"requestNonce":"nonce-1"})";
}
const std::string kOwned =
    R"({"resourceId":"12","issuer":"canvas-coordinator","documentId":"doc-1","documentEpoch":4,)"
    R"("sessionId":"s1","generation":3,"kind":"native-surface","disposition":"active",)"
    R"("close":{"state":"pending","operationId":"40"},"hidden":false,"custodyRevision":2,"binding":{"status":"linked",)"
    R"("allocation":{"issuer":"canvas-coordinator","resourceId":"12","documentId":"doc-1","documentEpoch":4,)"
    R"("sessionId":"s1","generation":3},"gateRevision":1,"gateState":"current"},"complete":true})";
const std::string kChrome =
    R"({"status":"known","transientMode":"composited","maxVisibleNativePanes":2,"chromeRevision":9,)"
    R"("geometryEpoch":6,"ownerEpoch":1,"viewport":)" +
    kRect +
    R"(,"regions":[{"id":"r-1","kind":"hud",)"
    R"("role":"reserved","visualRect":)" +
    kRect + R"(}]})";
const std::string kFingerprint =
    R"({"documentId":"doc-1","processGeneration":1,"contextGeneration":4,"rendererIntent":7,"protectionCycle":0,)"
    R"("route":"session","foreground":true,"protected":false,"nativePresentation":{"revision":1,"route":"session",)"
    R"("foreground":true,"protected":false,"protectionCycle":0},"head":)" +
    kHead +
    R"(,"sessionRevision":8,"sessions":[)"
    R"({"sessionId":"s1","generation":3,"protocol":"rdp","status":"connected","selected":true,"eligible":true}],)"
    R"("geometryEpoch":6,"backingScale":2,"cssToPointRatio":1,"chrome":)" +
    kChrome + R"(,"layout":)" + kLayout + R"(,"owned":[)" + kOwned + "]}";
const std::string kAccept =
    R"({"contextGeneration":4,"intentRef":"intent-2","action":{"workspaceAcceptance":{"rendererIntent":7,)"
    R"("protectionCycle":0,"expected":)" +
    kHead + R"(,"fingerprint":)" + kFingerprint + R"(}},"requestNonce":"nonce-2"})";
std::string AckOf(const std::string& ack) {
  return R"({"contextGeneration":4,"requestNonce":"nonce-3","ack":)" + ack + "}";
}
const std::string kOfferAck =
    R"({"kind":"offer","offerId":"offer-1","appliedSequence":2,"rendererIntent":7,"outcome":"accepted"})";
const std::string kWithdrawalAck = R"({"kind":"withdrawal","withdrawalId":"w-1","appliedSequence":3})";
const std::string kProtectionAck =
    R"({"proofId":"p-1","protectionCycle":2,"ownerEpoch":1,"geometryEpoch":6,"chromeRevision":9,)"
    R"("expected":)" +
    kHead + R"(,"screenCommitId":"c-1","kind":"chrome-protection","appliedSequence":4})";
const std::string kWithdraw =
    R"({"contextGeneration":4,"requestNonce":"nonce-4","retireThroughIntent":7,"appliedSequence":3,"controlGeneration":2})";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Every decoder against its valid form and forms with one thing changed: the refusal names where.
TEST(WorkspaceCodec, RequestDecodersTable) {
  using Decode = std::function<Status(const json::Value&)>;
  auto status = [](auto r) -> Status { return r ? Ok() : Status(Fail(r.error())); };
  const Decode layout = [&](const json::Value& v) { return status(DecodeMutationRequest(v, true)); };
  const Decode mutation = [&](const json::Value& v) { return status(DecodeMutationRequest(v)); };
  const Decode accept = [&](const json::Value& v) { return status(DecodeAcceptRequest(v)); };
  const Decode ack = [&](const json::Value& v) { return status(DecodeAckRequest(v)); };
  const Decode withdraw = [&](const json::Value& v) { return status(DecodeLocalWithdrawalRequest(v)); };
  const std::string intent = Mutation(R"({"workspaceIntent":)" + kIntent + "}");
  const std::string chrome = Mutation(R"({"protectedChrome":)" + kProtected + "}");
  struct Case {
    const char* name;
    Decode decode;
    std::string text;
    std::optional<std::string> refused_at;  // none: decodes; "" is the request itself
  };
  const Case cases[] = {
      {"a layout intent", layout, intent, std::nullopt},
      {"a layout intent under chrome.regions", mutation, intent, std::nullopt},
      {"a protected-chrome action", mutation, chrome, std::nullopt},
      {"a protected-chrome action for a layout command", layout, chrome, "/action/protectedChrome"},
      {"both action branches", mutation,
       Mutation(R"({"workspaceIntent":)" + kIntent + R"(,"protectedChrome":)" + kProtected + "}"), "/action"},
      {"no action branch", mutation, Mutation("{}"), "/action"},
      {"an unknown action branch", mutation, Mutation(R"({"workspaceIntent":)" + kIntent + R"(,"extra":1})"),
       "/action/extra"},
      {"a missing nonce", mutation, Replace(intent, R"(,"requestNonce":"nonce-1")", ""), "/requestNonce"},
      {"an unknown member", mutation, Replace(intent, R"("intentRef")", R"("extra":true,"intentRef")"), "/extra"},
      {"a counter at 2^53-1", layout,
       Replace(intent, R"("layoutGeneration":4)", R"("layoutGeneration":9007199254740991)"), std::nullopt},
      {"a counter at 2^53", layout,
       Replace(intent, R"("layoutGeneration":4)", R"("layoutGeneration":9007199254740992)"),
       "/action/workspaceIntent/layoutGeneration"},
      {"a negative counter", layout, Replace(intent, R"("rendererIntent":7)", R"("rendererIntent":-1)"),
       "/action/workspaceIntent/rendererIntent"},
      {"a fractional counter", layout, Replace(intent, R"("rendererIntent":7)", R"("rendererIntent":7.5)"),
       "/action/workspaceIntent/rendererIntent"},
      {"a counter as text", layout, Replace(intent, R"("contextGeneration":4)", R"("contextGeneration":"4")"),
       "/contextGeneration"},
      {"a ratio as text", layout, Replace(intent, R"("devicePixelRatio":1.5)", R"("devicePixelRatio":"1.5")"),
       "/action/workspaceIntent/layout/devicePixelRatio"},
      {"an overflowing number", layout, Replace(intent, R"("backingScale":2)", R"("backingScale":1e999)"),
       "/action/workspaceIntent/backingScale"},
      {"a canvas without its rect", layout,
       Replace(intent, R"(,"kind":"native","rect":)" + kRect, R"(,"kind":"native")"),
       "/action/workspaceIntent/layout/canvases/0/rect"},
      {"a region without an id", layout, intent, std::nullopt},
      {"a rect with an extra member", layout, Replace(intent, R"("height":480.5})", R"("height":480.5,"right":1})"),
       "/action/workspaceIntent/layout/canvases/0/rect/right"},
      {"canvases not a list", layout,
       Replace(intent, R"([{"sessionId":"s1","generation":3,"kind":"native","rect":)" + kRect + "}]", "7"),
       "/action/workspaceIntent/layout/canvases"},
      {"a boundary without its input rect", mutation, Replace(chrome, R"(,"inputRect":)" + kRect, ""),
       "/action/protectedChrome/boundary/inputRect"},
      {"an acceptance", accept, kAccept, std::nullopt},
      {"an acceptance with unknown chrome", accept,
       Replace(kAccept, kChrome, R"({"status":"unknown","reasonCode":"retired"})"), std::nullopt},
      {"unknown chrome with a revision", accept,
       Replace(kAccept, kChrome, R"({"status":"unknown","reasonCode":"retired","chromeRevision":1})"),
       "/action/workspaceAcceptance/fingerprint/chrome/chromeRevision"},
      {"known chrome without a viewport", accept, Replace(kAccept, R"(,"viewport":)" + kRect, ""),
       "/action/workspaceAcceptance/fingerprint/chrome/viewport"},
      {"an owned row with a flag as text", accept, Replace(kAccept, R"("hidden":false)", R"("hidden":"no")"),
       "/action/workspaceAcceptance/fingerprint/owned/0/hidden"},
      {"an owned row without complete", accept, Replace(kAccept, R"(,"complete":true)", ""),
       "/action/workspaceAcceptance/fingerprint/owned/0/complete"},
      {"an acceptance with its intent bare", accept,
       Replace(kAccept, R"({"workspaceAcceptance":)", R"({"workspaceAcceptanceX":)"), "/action/workspaceAcceptanceX"},
      {"an offer ack", ack, AckOf(kOfferAck), std::nullopt},
      {"a withdrawal ack", ack, AckOf(kWithdrawalAck), std::nullopt},
      {"a chrome-protection ack", ack, AckOf(kProtectionAck), std::nullopt},
      {"an offer ack with a proof id", ack,
       AckOf(Replace(kOfferAck, R"("kind":"offer")", R"("kind":"offer","proofId":"p-1")")), "/ack/proofId"},
      {"an offer ack without its outcome", ack, AckOf(Replace(kOfferAck, R"(,"outcome":"accepted")", "")),
       "/ack/outcome"},
      {"an offer ack with another outcome", ack, AckOf(Replace(kOfferAck, R"("accepted")", R"("withdrawn")")),
       "/ack/outcome"},
      {"a withdrawal ack with an offer id", ack,
       AckOf(Replace(kWithdrawalAck, R"("kind":"withdrawal")", R"("kind":"withdrawal","offerId":"o")")),
       "/ack/offerId"},
      {"a chrome-protection ack without its screen commit", ack,
       AckOf(Replace(kProtectionAck, R"(,"screenCommitId":"c-1")", "")), "/ack/screenCommitId"},
      {"an ack of another kind", ack, AckOf(R"({"kind":"resync","appliedSequence":1})"), "/ack/kind"},
      {"an ack without a kind", ack, AckOf(R"({"appliedSequence":1})"), "/ack/kind"},
      {"an applied sequence at 2^53", ack,
       AckOf(Replace(kWithdrawalAck, R"("appliedSequence":3)", R"("appliedSequence":9007199254740992)")),
       "/ack/appliedSequence"},
      {"a local withdrawal", withdraw, kWithdraw, std::nullopt},
      {"a local withdrawal without its control generation", withdraw,
       Replace(kWithdraw, R"(,"controlGeneration":2)", ""), "/controlGeneration"},
      {"a request that is a list", withdraw, "[1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = c.decode(Parse(c.text));
    ASSERT_EQ(static_cast<bool>(got), !c.refused_at) << (got ? "" : got.error().Text());
    if (!c.refused_at) continue;
    EXPECT_TRUE(Is(got.error(), ErrInvalidWorkspaceRequest())) << got.error().Text();
    EXPECT_NE(got.error().Text().find("at \"" + *c.refused_at + "\":"), std::string::npos) << got.error().Text();
  }
}

// What the decoders read is what the encoders write: each request decodes into the record whose
// encoding is the same JSON again.
TEST(WorkspaceCodec, RequestsReadBackAsTheyAreWritten) {
  Result<MutationRequest> m = DecodeMutationRequest(Parse(Mutation(R"({"workspaceIntent":)" + kIntent + "}")), true);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ContextGeneration, 4u);
  EXPECT_EQ(m->Action.WorkspaceIntent.Layout.Canvases.at(0).Rect.Height, 480.5);
  EXPECT_EQ(m->Action.WorkspaceIntent.Layout.FocusedSessionID, "s1");
  EXPECT_EQ(m->Action.WorkspaceIntent.Expected, (Head{2, 1, 3}));
  EXPECT_FALSE(m->Action.ProtectedChrome);
  EXPECT_EQ(EncodeMutationRequest(*m), Parse(Mutation(R"({"workspaceIntent":)" + kIntent + "}")));

  Result<MutationRequest> p = DecodeMutationRequest(Parse(Mutation(R"({"protectedChrome":)" + kProtected + "}")));
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(p->Action.ProtectedChrome);
  EXPECT_EQ(p->Action.ProtectedChrome->Boundary.ID, "b-1");
  EXPECT_EQ(EncodeMutationRequest(*p), Parse(Mutation(R"({"protectedChrome":)" + kProtected + "}")));

  Result<AcceptRequest> a = DecodeAcceptRequest(Parse(kAccept));
  ASSERT_TRUE(a) << a.error().Text();
  const Fingerprint& f = a->Action.WorkspaceAcceptance.Fingerprint;
  ASSERT_TRUE(f.Chrome);
  ASSERT_TRUE(f.Chrome->Viewport);
  ASSERT_EQ(f.Owned.size(), 1u);
  ASSERT_TRUE(f.Owned[0].Binding && f.Owned[0].Binding->Allocation);
  EXPECT_EQ(f.Owned[0].Binding->Allocation->ResourceID, "12");
  EXPECT_EQ(f.Owned[0].Close->OperationID, std::optional<std::string>("40"));
  EXPECT_EQ(f.Owned[0].Hidden, std::optional<bool>(false));
  EXPECT_FALSE(f.Owned[0].InputReleased);
  EXPECT_EQ(json::Encode(EncodeAcceptRequest(*a), {}), json::Encode(Parse(kAccept), {}));

  for (const std::string& text : {kOfferAck, kWithdrawalAck, kProtectionAck}) {
    Result<AckRequest> k = DecodeAckRequest(Parse(AckOf(text)));
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(EncodeAckRequest(*k), Parse(AckOf(text)));
  }
  Result<LocalWithdrawalRequest> w = DecodeLocalWithdrawalRequest(Parse(kWithdraw));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(EncodeLocalWithdrawalRequest(*w), Parse(kWithdraw));
}

}  // namespace
}  // namespace kiv::clients::contract::workspacev3
