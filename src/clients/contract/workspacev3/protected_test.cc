#include "clients/contract/workspacev3/protected.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/json.h"
#include "clients/contract/workspacev3/workspace_testing.h"

namespace kiv::clients::contract::workspacev3 {
namespace {

constexpr std::uint64_t kEpoch = 5;
const Rect kViewport{0, 0, 1000, 800};

// A context holding one hidden, input-released native surface, and the proof that matches it.
struct Fixture {
  ProtectedChromeContext context;
  ProtectedChromeProof proof;

  Fixture() {
    OwnedDisposition surface = testing::NativeSurface("7", kEpoch, "s1", 3, "active");
    surface.Hidden = true;
    surface.InputReleased = true;
    context.DocumentID = "doc-1";
    context.ContextGeneration = kEpoch;
    context.ProtectionCycle = 2;
    context.OwnerEpoch = 1;
    context.GeometryEpoch = 4;
    context.ChromeRevision = 1;
    context.Expected = Head{1, 1, 1};
    context.Owned = {surface};
    context.Sessions = {{"s1", 3, "rdp", "connected", true, true}};
    context.Layout.Arrangement = "tabs";
    context.Layout.Canvases = {{"s1", 3, "native", Rect{0, 100, 1000, 700}}};

    proof.State = "hidden";
    proof.DocumentID = "doc-1";
    proof.ContextGeneration = kEpoch;
    proof.ProtectionCycle = 2;
    proof.OwnerEpoch = 1;
    proof.GeometryEpoch = 4;
    proof.ChromeRevision = 1;
    proof.Expected = Head{1, 1, 1};
    proof.ProofID = "proof-1";
    proof.Owned = {Fact("7", "native-surface")};
  }

  static ProtectedAllocationFact Fact(std::string resource, std::string kind) {
    ProtectedAllocationFact f;
    f.Allocation = ProtectedAllocationRef{"canvas-coordinator", std::move(resource), "doc-1", kEpoch, "s1", 3,
                                          std::move(kind)};
    f.InputReleased = true;
    f.InputExcluded = true;
    f.ReleaseOperationID = "41";
    f.Hidden = true;
    return f;
  }

  // Known composited evidence with a boundary over the whole viewport.
  void MakeVisible() {
    proof.State = "visible-input-paused";
    ChromeEvidence e = testing::KnownEvidence(4, 1, kViewport);
    e.TransientMode = "composited";
    e.ProtectedBoundary = ProtectedChromeBoundary{"b-1", 2, Rect{100, 100, 400, 300}, kViewport};
    context.Chrome = e;
  }
};

TEST(ProtectedChrome, ProofTable) {
  ASSERT_TRUE(validateOwnedResources(Fixture().context.Owned, kEpoch, "doc-1", Fixture().context.Sessions));
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    bool want;
  } cases[] = {
      {"hidden and matched", nullptr, true},
      {"visible with composited evidence", [](Fixture& f) { f.MakeVisible(); }, true},
      {"visible with reserved evidence",
       [](Fixture& f) {
         f.MakeVisible();
         f.context.Chrome->TransientMode = "reserved";
       },
       false},
      {"visible with a boundary of another cycle",
       [](Fixture& f) {
         f.MakeVisible();
         f.context.Chrome->ProtectedBoundary->ProtectionCycle = 3;
       },
       false},
      {"visible without evidence", [](Fixture& f) { f.proof.State = "visible-input-paused"; }, false},
      {"state unknown", [](Fixture& f) { f.proof.State = "unknown"; }, false},
      {"no proof id", [](Fixture& f) { f.proof.ProofID = ""; }, false},
      {"a proof id of 257 bytes", [](Fixture& f) { f.proof.ProofID = std::string(257, 'p'); }, false},
      {"a proof id of 256 bytes", [](Fixture& f) { f.proof.ProofID = std::string(256, 'p'); }, true},
      {"another document", [](Fixture& f) { f.proof.DocumentID = "doc-2"; }, false},
      {"another head", [](Fixture& f) { f.proof.Expected.AuthorityRevision = 2; }, false},
      {"another chrome revision", [](Fixture& f) { f.proof.ChromeRevision = 2; }, false},
      {"counters of zero on both sides",
       [](Fixture& f) {
         f.proof.OwnerEpoch = 0;
         f.context.OwnerEpoch = 0;
       },
       false},
      {"a fact left unmatched", [](Fixture& f) { f.proof.Owned.push_back(Fixture::Fact("8", "native-surface")); }, false},
      {"the row covered twice", [](Fixture& f) { f.proof.Owned.push_back(f.proof.Owned[0]); }, false},
      {"no fact for the row", [](Fixture& f) { f.proof.Owned.clear(); }, false},
      {"a fact of another kind", [](Fixture& f) { f.proof.Owned[0].Allocation.Kind = "staged-surface"; }, false},
      {"a fact of another generation", [](Fixture& f) { f.proof.Owned[0].Allocation.Generation = 4; }, false},
      {"input not excluded", [](Fixture& f) { f.proof.Owned[0].InputExcluded = false; }, false},
      {"a release id with a leading zero", [](Fixture& f) { f.proof.Owned[0].ReleaseOperationID = "041"; }, false},
      {"the row's input not released", [](Fixture& f) { f.context.Owned[0].InputReleased = false; }, false},
      {"the row shown but the fact hidden", [](Fixture& f) { f.context.Owned[0].Hidden = false; }, false},
      {"hidden proof of a resource neither hidden nor closed",
       [](Fixture& f) {
         f.context.Owned[0].Hidden = false;
         f.proof.Owned[0].Hidden = false;
       },
       false},
      {"visible proof of a shown resource",
       [](Fixture& f) {
         f.MakeVisible();
         f.context.Owned[0].Hidden = false;
         f.proof.Owned[0].Hidden = false;
       },
       true},
      {"a session-open row",
       [](Fixture& f) {
         OwnedDisposition open;
         open.ResourceID = "2";
         open.Issuer = "session-manager";
         open.DocumentID = "doc-1";
         open.DocumentEpoch = kEpoch;
         open.SessionID = "s2";
         open.Generation = 1;
         open.Kind = "session-open";
         open.Disposition = "staged";
         open.OpenState = "pending";
         f.context.Owned.insert(f.context.Owned.begin(), open);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.change) c.change(f);
    const Status s = ValidateProtectedChromeProof(f.proof, f.context);
    EXPECT_EQ(static_cast<bool>(s), c.want);
    EXPECT_EQ(s ? "" : s.error().Text(), c.want ? "" : ErrProtectedChromeProof().Text());
  }
}

TEST(ProtectedChrome, Action) {
  ProtectedChromeAction a;
  a.Kind = "protected-chrome";
  a.ProtectionCycle = 2;
  a.GeometryEpoch = 4;
  a.ChromeRevision = 1;
  a.Boundary = ProtectedChromeBoundary{"b-1", 2, Rect{10, 10, 50, 50}, Rect{0, 0, 100, 100}};
  EXPECT_TRUE(ValidateProtectedChromeAction(a));
  struct Case {
    const char* name;
    std::function<void(ProtectedChromeAction&)> change;
  } refused[] = {
      {"another kind", [](auto& x) { x.Kind = "chrome"; }},
      {"a boundary of another cycle", [](auto& x) { x.Boundary.ProtectionCycle = 3; }},
      {"a visual rectangle outside the input", [](auto& x) { x.Boundary.VisualRect.Width = 200; }},
      {"no boundary id", [](auto& x) { x.Boundary.ID = ""; }},
      {"a geometry epoch past 2^53 - 1", [](auto& x) { x.GeometryEpoch = kMaxCounter + 1; }},
      {"revision 0", [](auto& x) { x.ChromeRevision = 0; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ProtectedChromeAction x = a;
    c.change(x);
    EXPECT_FALSE(ValidateProtectedChromeAction(x));
  }
}

TEST(ProtectedChrome, Ack) {
  Fixture f;
  Ack a;
  a.Kind = "chrome-protection";
  a.ProofID = "proof-1";
  a.ScreenCommitID = "commit-1";
  a.Expected = Head{1, 1, 1};
  a.ProtectionCycle = 2;
  a.OwnerEpoch = 1;
  a.GeometryEpoch = 4;
  a.ChromeRevision = 1;
  EXPECT_TRUE(ValidateProtectedChromeAck(a, f.proof, f.context));
  struct Case {
    const char* name;
    std::function<void(Ack&)> change;
  } refused[] = {
      {"another proof", [](Ack& x) { x.ProofID = "proof-2"; }},
      {"an offer ack", [](Ack& x) { x.Kind = "offer"; }},
      {"no screen commit", [](Ack& x) { x.ScreenCommitID = ""; }},
      {"another geometry epoch", [](Ack& x) { x.GeometryEpoch = 5; }},
      {"with an outcome", [](Ack& x) { x.Outcome = "accepted"; }},
      {"with a renderer intent", [](Ack& x) { x.RendererIntent = 1; }},
      {"with a withdrawal id", [](Ack& x) { x.WithdrawalID = "w"; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Ack x = a;
    c.change(x);
    EXPECT_FALSE(ValidateProtectedChromeAck(x, f.proof, f.context));
  }
  // A proof that fails its own check fails the acknowledgement.
  f.proof.Owned.clear();
  EXPECT_FALSE(ValidateProtectedChromeAck(a, f.proof, f.context));
}

TEST(ProtectedChrome, JsonForms) {
  Ack withdrawal;
  withdrawal.Kind = "withdrawal";
  withdrawal.WithdrawalID = "w-1";
  EXPECT_EQ(json::Encode(EncodeAck(withdrawal), {}), R"({"kind":"withdrawal","withdrawalId":"w-1","appliedSequence":0})");
  Ack offer;
  offer.Kind = "offer";
  offer.OfferID = "o-1";
  offer.AppliedSequence = 3;
  offer.RendererIntent = 9;
  offer.Outcome = "accepted";
  EXPECT_EQ(json::Encode(EncodeAck(offer), {}),
            R"({"kind":"offer","offerId":"o-1","appliedSequence":3,"rendererIntent":9,"outcome":"accepted"})");

  ChromeEvidence unknown;
  unknown.Status = "unknown";
  unknown.ReasonCode = "owner-incomplete";
  unknown.ChromeRevision = 7;  // not written for evidence that is not known
  EXPECT_EQ(json::Encode(EncodeChromeEvidence(unknown), {}), R"({"status":"unknown","reasonCode":"owner-incomplete"})");

  ChromeEvidence known = testing::KnownEvidence(4, 2, Rect{0, 0, 1000.5, 800});
  known.Regions.push_back(ChromeRegion{"r-1", "toast", "transient", Rect{1, 2, 3, 4}, Rect{1, 2, 1, 1}, std::nullopt});
  EXPECT_EQ(json::Encode(EncodeChromeEvidence(known), {}),
            R"({"status":"known","transientMode":"reserved","maxVisibleNativePanes":2,"chromeRevision":1,"geometryEpoch":4,)"
            R"("ownerEpoch":1,"viewport":{"left":0,"top":0,"width":1000.5,"height":800},"regions":[{"id":"r-1","kind":"toast",)"
            R"("role":"transient","visualRect":{"left":1,"top":2,"width":3,"height":4},"hitRect":{"left":1,"top":2,"width":1,"height":1}}]})");
}

}  // namespace
}  // namespace kiv::clients::contract::workspacev3
