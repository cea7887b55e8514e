// The JSON forms of the workspace records against the seed documents of the workspace schema
// differential (testdata/workspace_seeds.json), which the project's validator, ajv and
// python3-jsonschema all admit: the same values must encode to the same members in the same order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json/json.h"
#include "clients/contract/workspacev3/codec.h"

#ifndef KIV_WORKSPACE_SEEDS
#error "KIV_WORKSPACE_SEEDS must name the workspace seed file"
#endif

namespace kiv::clients::contract::workspacev3 {
namespace {

const Rect kRect{0, 0, 640, 480};
const Head kHead{3, 2, 7};
const FocusAllocationRef kAllocation{"canvas-coordinator", "12", "doc-1", 1, "s-1", 1};
const ProtectedChromeBoundary kBoundary{"b-1", 1, kRect, kRect};

Layout TheLayout() {
  Layout l;
  l.Arrangement = "2x1";
  l.FocusedSessionID = "s-1";
  l.DevicePixelRatio = 1.5;
  l.Canvases = {{"s-1", 1, "native", kRect}};
  l.Regions = {{"r-1", "hud", kRect}};
  return l;
}

SessionProjection TheSession() { return {"s-1", 1, "rdp", "connected", true, true}; }

// A row of document doc-1 epoch 1 for session s-1.
OwnedDisposition Row(std::string id, std::string issuer, std::uint64_t generation, std::string kind,
                     std::string disposition) {
  OwnedDisposition r;
  r.ResourceID = std::move(id);
  r.Issuer = std::move(issuer);
  r.DocumentID = "doc-1";
  r.DocumentEpoch = 1;
  r.SessionID = "s-1";
  r.Generation = generation;
  r.Kind = std::move(kind);
  r.Disposition = std::move(disposition);
  return r;
}

OwnedDisposition Surface() {
  OwnedDisposition r = Row("12", "canvas-coordinator", 1, "native-surface", "active");
  r.Hidden = r.InputReleased = r.Closed = r.ObserverDetached = false;
  return r;
}

OwnedDisposition Lease() {
  OwnedDisposition r = Row("18446744073709551615", "focus-arbiter", 1, "lease", "active");
  r.CustodyRevision = 2;
  r.LeaseState = "active";
  r.Tracked = true;
  r.Binding = FocusBinding{"linked", "", kAllocation, 1, 1, "current"};
  return r;
}

OwnedDisposition Handle() {
  OwnedDisposition r = Row("9", "session-manager", 0, "session-handle", "outgoing");
  r.HandleState = "retiring";
  r.Close = OwnedCompletionFact{"pending", "7"};
  r.Done = OwnedCompletionFact{"unknown", std::nullopt};
  return r;
}

ChromeEvidence Chrome() {
  ChromeEvidence e;
  e.Status = "known";
  e.TransientMode = "reserved";
  e.MaxVisibleNativePanes = 2;
  e.ChromeRevision = e.GeometryEpoch = e.OwnerEpoch = 1;
  e.Viewport = kRect;
  e.Regions = {{"c-1", "edge-bar", "reserved", kRect, kRect, kAllocation}};
  e.ProtectedBoundary = kBoundary;
  return e;
}

Fingerprint TheFingerprint() {
  Fingerprint f;
  f.DocumentID = "doc-1";
  f.ProcessGeneration = 1;
  f.ContextGeneration = 5;
  f.RendererIntent = 3;
  f.Route = "session";
  f.Foreground = true;
  f.NativePresentation = {1, "session", true, false, 0};
  f.Head = kHead;
  f.SessionRevision = 4;
  f.Sessions = {TheSession()};
  f.GeometryEpoch = 2;
  f.BackingScale = 1.5;
  f.CSSToPointRatio = 1;
  f.Chrome = Chrome();
  f.Layout = TheLayout();
  f.Owned = {Surface()};
  return f;
}

MutationIntent Intent() {
  MutationIntent m;
  m.RendererIntent = 3;
  m.Route = "session";
  m.Foreground = true;
  m.LayoutGeneration = 2;
  m.Expected = kHead;
  m.NativeGeometryRevision = 1;
  m.BackingScale = 1.5;
  m.CSSToPointRatio = 1;
  m.Layout = TheLayout();
  return m;
}

ProtectedChromeAction Protected() { return {"protected-chrome", 1, kHead, 1, 1, kBoundary}; }

ProtectedChromeProof Proof() {
  ProtectedChromeProof p;
  p.State = "visible-input-paused";
  p.DocumentID = "doc-1";
  p.ContextGeneration = 5;
  p.ProtectionCycle = p.OwnerEpoch = p.GeometryEpoch = p.ChromeRevision = 1;
  p.Expected = kHead;
  p.ProofID = "p-1";
  p.Owned = {{{"canvas-coordinator", "12", "doc-1", 1, "s-1", 1, "native-surface"}, true, true, "3", false, false}};
  return p;
}

// The seed rows of the first desktop-connect profile, and the snapshot rows.
class WorkspaceRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(KIV_WORKSPACE_SEEDS);
    std::stringstream s;
    s << in.rdbuf();
    auto rows = json::DecodeStrict(
        s.str(), json::Limits(1 << 24, 64, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
    ASSERT_TRUE(rows && rows->if_array()) << "cannot read " KIV_WORKSPACE_SEEDS;
    rows_ = std::move(*rows);
  }
  // The document of the first row at `entry` whose member `key` is `value` (and that passes).
  const json::Value& Seed(const std::string& entry, const std::string& key, const std::string& value) {
    for (const json::Value& row : *rows_.if_array()) {
      const json::Value* e = row.Find("entry");
      const json::Value* doc = row.Find("document");
      const json::Value* expect = row.Find("expect");
      const bool passes = !expect || *expect->if_bool();
      if (!passes || *e->if_string() != "/contracts/client/entries/" + entry) continue;
      const json::Value* v = doc->Find(key);
      if (v && v->if_string() && *v->if_string() == value) return *doc;
    }
    ADD_FAILURE() << "no seed " << entry << " " << key << "=" << value;
    return rows_;
  }
  static std::string Text(const json::Value& v) { return json::Encode(v, {}); }
  static std::string Member(const json::Value& doc, const char* name) { return Text(*doc.Find(name)); }

  json::Value rows_;
};

const std::string kAt = "desktop-connect/v3/tavrin-b1/";

TEST_F(WorkspaceRecords, RequestsEncodeAsTheSeedCommands) {
  MutationRequest arrange{5, "i-1", {Intent(), std::nullopt}, "n-1"};
  EXPECT_EQ(Text(EncodeMutationRequest(arrange)),
            Member(Seed(kAt + "command", "command", "sessions.arrange"), "request"));
  // A zero intent is left out: the protected-chrome form alone.
  MutationRequest regions{5, "i-1", {MutationIntent{}, Protected()}, "n-1"};
  EXPECT_EQ(Text(EncodeMutationRequest(regions)),
            Member(Seed(kAt + "command", "command", "chrome.regions"), "request"));
  AcceptRequest accept{5, "i-1", {{3, 0, kHead, TheFingerprint()}}, "n-1"};
  EXPECT_EQ(Text(EncodeAcceptRequest(accept)), Member(Seed(kAt + "command", "command", "workspace.accept"), "request"));
  LocalWithdrawalRequest withdraw{5, "n-1", 3, 2, 1};
  EXPECT_EQ(Text(EncodeLocalWithdrawalRequest(withdraw)),
            Member(Seed(kAt + "command", "command", "workspace.withdraw"), "request"));
}

TEST_F(WorkspaceRecords, AcknowledgementsOfEachKind) {
  Ack offer;
  offer.Kind = "offer";
  offer.OfferID = "o-1";
  offer.AppliedSequence = 1;
  offer.RendererIntent = 3;
  offer.Outcome = "accepted";
  Ack withdrawal;
  withdrawal.Kind = "withdrawal";
  withdrawal.WithdrawalID = "w-1";
  Ack chrome;
  chrome.ProofID = "p-1";
  chrome.ProtectionCycle = chrome.OwnerEpoch = chrome.GeometryEpoch = chrome.ChromeRevision = 1;
  chrome.Expected = kHead;
  chrome.ScreenCommitID = "sc-1";
  chrome.Kind = "chrome-protection";
  chrome.AppliedSequence = 2;
  // The seed acknowledgements in their order in the seed file.
  std::vector<std::string> seeds;
  for (const json::Value& row : *rows_.if_array()) {
    const json::Value* doc = row.Find("document");
    const json::Value* command = doc->Find("command");
    if (*row.Find("entry")->if_string() == "/contracts/client/entries/" + kAt + "command" && command &&
        *command->if_string() == "workspace.ack" && !row.Find("expect")) {
      seeds.push_back(Member(*doc, "request"));
    }
  }
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(Text(EncodeAckRequest({5, "n-1", offer})), seeds[0]);
  // "appliedSequence" written although 0; no renderer intent, outcome or chrome members.
  EXPECT_EQ(Text(EncodeAckRequest({5, "n-1", withdrawal})), seeds[1]);
  EXPECT_EQ(Text(EncodeAck(withdrawal)), R"({"kind":"withdrawal","withdrawalId":"w-1","appliedSequence":0})");
  EXPECT_EQ(Text(EncodeAckRequest({5, "n-1", chrome})), seeds[2]);
}

TEST_F(WorkspaceRecords, ReceiptsAndEventsEncodeAsTheSeeds) {
  HistoricalReceipt receipt{ProtectedChromeReceipt{"protected-ready", 1, Proof()}, "n-1", "committed", kHead, true};
  EXPECT_EQ(Text(EncodeHistoricalReceipt(receipt)),
            Member(Seed(kAt + "reply", "command", "sessions.arrange"), "result"));
  ControlReceipt control{"n-1", true, 1, "o-1", "", "accepted", 0, 1};
  EXPECT_EQ(Text(EncodeControlReceipt(control)), Member(Seed(kAt + "reply", "command", "workspace.ack"), "result"));
  LocalWithdrawalReceipt local{5, "n-1", 3, 2, 1, "rc-1"};
  EXPECT_EQ(Text(EncodeLocalWithdrawalReceipt(local)),
            Member(Seed(kAt + "reply", "command", "workspace.withdraw"), "result"));
  Offer offer;
  offer.OfferID = "o-1";
  offer.DocumentID = "doc-1";
  offer.ProcessGeneration = 1;
  offer.ContextGeneration = 5;
  offer.LaneSequence = 1;
  offer.RendererIntent = 3;
  offer.Head = kHead;
  offer.Fingerprint = TheFingerprint();
  offer.SessionRevision = 4;
  offer.Sessions = {TheSession()};
  offer.Owned = {Surface(), Lease()};
  EXPECT_EQ(Text(EncodeOffer(offer)), Member(Seed(kAt + "event", "event", "workspace.acceptance.offer"), "data"));
  Withdrawal w{"w-1", "doc-1", 5, 2, 1, "resync"};
  EXPECT_EQ(Text(EncodeWithdrawal(w)), Member(Seed(kAt + "event", "event", "workspace.acceptance.withdrawal"), "data"));
  EXPECT_EQ(Text(EncodeResyncRetirement({3, 1, "rc-1"})),
            R"({"retiredThroughIntent":3,"controlGeneration":1,"receiptId":"rc-1"})");
}

TEST_F(WorkspaceRecords, HistoricalSnapshotsEncodeAsTheSeedProjections) {
  HistoricalSnapshot captured;
  captured.ChromeEvidence = Chrome();
  captured.Historical = true;
  captured.State = "captured";
  captured.ContextGeneration = 5;
  captured.RendererIntentFloor = 2;
  captured.Head = kHead;
  captured.SessionRevision = 4;
  captured.Sessions = {TheSession()};
  captured.Owned = {Surface(), Lease(), Handle()};
  captured.OwnerCoverage = {"complete", 1, ""};
  captured.PresentationEvidence = {"known", 1, "session", true, false, 0, ""};
  captured.GeometryEvidence = {"known", 1, 2, 1, ""};
  captured.PreparationGeometry = {"unknown", 0, std::nullopt, "not-initialized"};
  const Layout l = TheLayout();
  captured.Layout =
      HistoricalLayout{l.Arrangement, l.FocusedSessionID, l.DevicePixelRatio, l.Modal, l.Canvases, l.Regions};
  captured.PlacementEvidence = HistoricalPlacementEvidence{"known", 1, 2, 1, 1, ""};
  captured.AdmittedRendererPresentation = HistoricalRendererPresentation{3, 0, "session", true, false};
  captured.CompleteJoin = true;

  HistoricalSnapshot empty;
  empty.Historical = true;
  empty.State = "uninitialised";
  empty.ContextGeneration = 1;
  empty.OwnerCoverage = {"incomplete", 0, "not-initialized"};
  empty.PresentationEvidence = {"unknown", 0, "", std::nullopt, std::nullopt, std::nullopt, "source-unavailable"};
  empty.GeometryEvidence = {"unknown", 0, std::nullopt, std::nullopt, "measurement-failed"};
  empty.PreparationGeometry = {"unknown", 0, std::nullopt, "not-initialized"};

  std::vector<std::string> projections;
  for (const json::Value& row : *rows_.if_array()) {
    const json::Value* expect = row.Find("expect");
    if (*row.Find("entry")->if_string() != "/contracts/client/entries/desktop-connect/v3/reply" || !expect ||
        !*expect->if_bool()) {
      continue;
    }
    const json::Value* snapshot = row.Find("document")->Find("result")->Find("snapshot");
    if (snapshot && snapshot->Find("workspaceProjection"))
      projections.push_back(Member(*snapshot, "workspaceProjection"));
  }
  ASSERT_EQ(projections.size(), 2u);
  EXPECT_EQ(Text(EncodeHistoricalSnapshot(captured)), projections[0]);
  EXPECT_EQ(Text(EncodeHistoricalSnapshot(empty)), projections[1]);
  // The captured-only members are left out of an uninitialised snapshot even when set.
  HistoricalSnapshot stray = empty;
  stray.Layout = captured.Layout;
  stray.CompleteJoin = false;
  EXPECT_EQ(Text(EncodeHistoricalSnapshot(stray)), projections[1]);
}

}  // namespace
}  // namespace kiv::clients::contract::workspacev3
