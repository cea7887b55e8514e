#include "clients/presentation/chrome_protection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::presentation {
namespace {

wv3::Layout PaneLayout() {
  wv3::Layout l;
  l.Arrangement = "1x2";
  l.FocusedSessionID = "s-1";
  l.DevicePixelRatio = 1;
  l.Canvases = {{"s-1", 2, "native", {0, 40, 400, 520}}, {"s-2", 3, "native", {400, 40, 400, 520}}};
  l.Regions = {{"", "strip", {0, 0, 800, 40}}};
  return l;
}

TEST(ReservedChromeTest, NamesRegionsPerKindAndScalesTheViewport) {
  wv3::Layout layout;
  layout.Regions = {{"", "strip", {0, 0, 10, 10}}, {"", "hud", {0, 10, 10, 10}}, {"", "strip", {0, 20, 10, 10}}};
  auto e = reservedWorkspaceChrome(3, 1, 7, 1600, 1200, 2, layout);
  EXPECT_EQ(e.Status, "known");
  EXPECT_EQ(e.TransientMode, "reserved");
  EXPECT_EQ(e.MaxVisibleNativePanes, 2u);
  EXPECT_EQ(e.GeometryEpoch, 3u);
  EXPECT_EQ(e.ChromeRevision, 1u);
  EXPECT_EQ(e.OwnerEpoch, 7u);
  EXPECT_EQ(e.Viewport, (wv3::Rect{0, 0, 800, 600}));
  ASSERT_EQ(e.Regions.size(), 3u);
  EXPECT_EQ(e.Regions[0].ID, "reserved-strip-0");
  EXPECT_EQ(e.Regions[1].ID, "reserved-hud-0");
  EXPECT_EQ(e.Regions[2].ID, "reserved-strip-1");
  EXPECT_EQ(e.Regions[2].Role, "reserved");
  EXPECT_EQ(e.Regions[2].HitRect, (wv3::Rect{0, 20, 10, 10}));
  EXPECT_FALSE(e.Regions[2].Allocation);

  // A region with an id keeps it, and still counts for its kind.
  layout.Regions = {{"top", "strip", {0, 0, 10, 10}}, {"", "strip", {0, 10, 10, 10}}};
  e = reservedWorkspaceChrome(3, 1, 7, 800, 600, 1, layout);
  ASSERT_EQ(e.Regions.size(), 2u);
  EXPECT_EQ(e.Regions[0].ID, "top");
  EXPECT_EQ(e.Regions[1].ID, "reserved-strip-1");

  e = reservedWorkspaceChrome(3, 1, 7, 800, 600, 1, wv3::Layout{});
  EXPECT_EQ(e.Status, "known");
  EXPECT_TRUE(e.Regions.empty());
}

TEST(ReservedChromeTest, UnusableInputsAndPromptRegionsAreUnsupported) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  wv3::Layout prompt;
  prompt.Regions = {{"", "strip", {0, 0, 10, 10}}, {"", "prompt", {0, 10, 10, 10}}};
  struct Case {
    const char* name;
    uint64_t geometry, revision, owner;
    double width, height, ratio;
    wv3::Layout layout;
  };
  const Case cases[] = {
      {"geometry epoch 0", 0, 1, 7, 800, 600, 1, {}}, {"revision 0", 3, 0, 7, 800, 600, 1, {}},
      {"owner epoch 0", 3, 1, 0, 800, 600, 1, {}},    {"height 0", 3, 1, 7, 800, 0, 1, {}},
      {"negative width", 3, 1, 7, -800, 600, 1, {}},  {"ratio NaN", 3, 1, 7, 800, 600, nan, {}},
      {"width infinite", 3, 1, 7, inf, 600, 1, {}},   {"prompt after a strip", 3, 1, 7, 800, 600, 1, prompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = reservedWorkspaceChrome(c.geometry, c.revision, c.owner, c.width, c.height, c.ratio, c.layout);
    EXPECT_EQ(e, (wv3::ChromeEvidence{"unsupported", "unsupported"}));
  }
}

wv3::MutationRequest Request() {
  wv3::MutationRequest r;
  r.ContextGeneration = 4;
  r.RequestNonce = "nonce-1";
  r.Action.ProtectedChrome = ProtectedAction();
  return r;
}

struct fakeProtectionHost : ProtectedChromeHost {
  explicit fakeProtectionHost(presentationFixture& f) : f(f) {
    record.documentID = "doc-1";
    record.documentEpoch = 4;
    record.head = {4, 4, 9};
    record.geometryEpoch = 12;
    record.rendererIntentFloor = 3;
    record.version = 10;
    record.committedLayout = PaneLayout();
    record.currentness = currentstate::NewFrontier();
    sources->documentID = "doc-1";
    sources->sample_owner_epoch = 7;
    sources->inventory_complete = true;
  }

  presentationFixture& f;
  std::optional<Ticket> given = Ticket{"chrome.regions", true};
  bool custody = true;        // protected at the action's cycle, no grant or clean-up pending
  bool custody_cycle = true;  // the custody still shows the action's cycle
  bool owner = true;
  bool protection_current = true;
  bool hold_free = true;
  bool facts_refused = false;
  std::function<void()> on_capture;
  std::mutex mu;
  ProtectedChromeRecord record;
  bool record_gone = false;
  std::shared_ptr<ProtectionSources> sources = std::make_shared<ProtectionSources>();
  int holds = 0, releases = 0;
  std::shared_ptr<currentstate::Frontier> source_frontier = currentstate::NewFrontier();

  std::optional<Ticket> ticket(const Context&) override { return given; }
  std::string documentID() override { return "doc-1"; }
  uint64_t documentEpoch() override { return 4; }
  bool DocumentCurrent() override { return f.document->Current(); }
  bool CustodyProtectedAt(uint64_t cycle) override { return custody && cycle == 3; }
  bool CustodyShowsCycle(uint64_t cycle) override { return custody_cycle && cycle == 3; }
  std::mutex& placementMu() override { return mu; }
  ProtectedChromeRecord* TicketRecordLocked() override { return record_gone ? nullptr : &record; }
  std::shared_ptr<workspaceChromeOwner> ChromeOwner() override { return owner ? f.chrome : nullptr; }
  Result<std::shared_ptr<const ProtectionSources>> captureWorkspaceJoinSources(const Context&, const wv3::Head& head,
                                                                               uint64_t floor,
                                                                               const wv3::Layout&) override {
    EXPECT_EQ(head, (wv3::Head{4, 4, 9}));
    EXPECT_EQ(floor, 3u);
    if (on_capture) on_capture();
    return std::shared_ptr<const ProtectionSources>(sources);
  }
  bool workspaceProtectionCurrent(uint64_t cycle, const ProtectionSources&) override {
    return protection_current && cycle == 3;
  }
  Result<std::vector<wv3::ProtectedAllocationFact>> protectedAllocationFacts(const ProtectionSources&) override {
    if (facts_refused) return Fail(Error::New("canvas owner outcome unknown"));
    return std::vector<wv3::ProtectedAllocationFact>{};
  }
  Result<std::string> newPlacementID(const std::string& kind) override {
    return kind + "-0123456789abcdef0123456789abcdef";
  }
  std::function<void()> tryHoldWorkspaceSources(const ProtectionSources&) override {
    // A real hold of a source frontier, as the document host's is: while it lasts no change may
    // begin on any frontier.
    std::optional<currentstate::Stamp> stamp = source_frontier->Capture();
    if (!hold_free || !stamp) return nullptr;
    std::optional<currentstate::Hold> held = currentstate::TryHold(std::span<const currentstate::Stamp>(&*stamp, 1));
    if (!held) return nullptr;
    ++holds;
    auto hold = std::make_shared<currentstate::Hold>(std::move(*held));
    return [this, hold] {
      hold->Release();
      ++releases;
    };
  }
};

TEST(ProtectedChromeReceiptTest, ACommittedProtectionIsInstalledAndAnsweredAsHistorical) {
  presentationFixture f;
  fakeProtectionHost host(f);
  const uint64_t revision_before = host.record.currentness->Capture()->revision;
  auto answer = protectedChromeReceipt(Context::Background(SystemClock()), host, Request());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->Outcome, "rejected");
  EXPECT_TRUE(answer->Historical);
  EXPECT_EQ(answer->RequestNonce, "nonce-1");
  EXPECT_EQ(answer->Head, (wv3::Head{4, 4, 9}));
  ASSERT_TRUE(answer->ChromeProtection);
  EXPECT_EQ(answer->ChromeProtection->State, "inert-screen-committed");
  EXPECT_EQ(answer->ChromeProtection->ProtectionCycle, 3u);
  ASSERT_TRUE(answer->ChromeProtection->Proof);
  const auto& proof = *answer->ChromeProtection->Proof;
  EXPECT_EQ(proof.State, "visible-input-paused");
  EXPECT_EQ(proof.DocumentID, "doc-1");
  EXPECT_EQ(proof.ContextGeneration, 4u);
  EXPECT_EQ(proof.OwnerEpoch, 7u);
  EXPECT_EQ(proof.ProofID, "protected-chrome-0123456789abcdef0123456789abcdef");

  ASSERT_TRUE(host.record.chromeProtection);
  EXPECT_EQ(host.record.chromeProtection->phase, "inert-screen-committed");
  EXPECT_EQ(host.record.chromeProtection->proof.ProofID, proof.ProofID);
  EXPECT_EQ(host.record.chromeProtection->sources, host.sources);
  ASSERT_TRUE(host.record.chromeEvidence);
  EXPECT_TRUE(host.record.chromeEvidence->ProtectedBoundary);
  EXPECT_EQ(host.record.version, 11u);
  EXPECT_GT(host.record.currentness->Capture()->revision, revision_before);
  EXPECT_EQ(host.holds, 1);
  EXPECT_EQ(host.releases, 1);
  // Input was fenced, and nothing was restricted or hidden.
  EXPECT_EQ(f.neighbours->fences, 1);
  EXPECT_EQ(f.neighbours->hides, 0);
  EXPECT_FALSE(f.lease.Restricted());
}

TEST(ProtectedChromeReceiptTest, RefusedAdmissionChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(fakeProtectionHost&, wv3::MutationRequest&)> change;
  };
  const Case cases[] = {
      {"no ticket", [](fakeProtectionHost& h, wv3::MutationRequest&) { h.given.reset(); }},
      {"another command", [](fakeProtectionHost& h, wv3::MutationRequest&) { h.given->command = "sessions.arrange"; }},
      {"no continuation", [](fakeProtectionHost& h, wv3::MutationRequest&) { h.given->continuation = false; }},
      {"another context generation", [](fakeProtectionHost&, wv3::MutationRequest& r) { r.ContextGeneration = 5; }},
      {"no protected action", [](fakeProtectionHost&, wv3::MutationRequest& r) { r.Action.ProtectedChrome.reset(); }},
      {"invalid action", [](fakeProtectionHost&, wv3::MutationRequest& r) { r.Action.ProtectedChrome->Kind = "x"; }},
      {"custody not protected", [](fakeProtectionHost& h, wv3::MutationRequest&) { h.custody = false; }},
      {"ticket not active", [](fakeProtectionHost& h, wv3::MutationRequest&) { h.record_gone = true; }},
      {"record exhausted", [](fakeProtectionHost& h, wv3::MutationRequest&) { h.record.exhausted = true; }},
      {"head moved", [](fakeProtectionHost& h, wv3::MutationRequest&) { h.record.head.AuthorityRevision = 10; }},
      {"geometry moved", [](fakeProtectionHost& h, wv3::MutationRequest&) { h.record.geometryEpoch = 13; }},
      {"document retired", [](fakeProtectionHost& h, wv3::MutationRequest&) { h.f.document->Revoke(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presentationFixture f;
    fakeProtectionHost host(f);
    auto request = Request();
    c.change(host, request);
    auto answer = protectedChromeReceipt(Context::Background(SystemClock()), host, request);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(Is(answer.error(), ErrWorkspaceMutationNotAdmitted()));
    EXPECT_EQ(answer.error().Code(), "WORKSPACE_MUTATION_NOT_ADMITTED");
    EXPECT_FALSE(host.record.chromeProtection);
    EXPECT_EQ(f.neighbours->fences, 0);
    EXPECT_FALSE(f.shell->last);
  }
}

TEST(ProtectedChromeReceiptTest, WithoutAChromeOwnerItAnswersUnsupportedAndRestrictsNothing) {
  presentationFixture f;
  fakeProtectionHost host(f);
  host.owner = false;
  auto answer = protectedChromeReceipt(Context::Background(SystemClock()), host, Request());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ChromeProtection->State, "unsupported");
  EXPECT_FALSE(answer->ChromeProtection->Proof);
  EXPECT_EQ(answer->Outcome, "rejected");
  EXPECT_FALSE(f.lease.Restricted());
  EXPECT_EQ(f.neighbours->hides, 0);
}

TEST(ProtectedChromeReceiptTest, AFailureAfterThePauseRestrictsWhileTheCustodyShowsTheCycle) {
  struct Case {
    const char* name;
    std::function<void(fakeProtectionHost&)> change;
  };
  const Case cases[] = {
      {"commit refused", [](fakeProtectionHost& h) { h.f.shell->now.Zoom = 2; }},
      {"protection not current", [](fakeProtectionHost& h) { h.protection_current = false; }},
      {"owner epoch moved", [](fakeProtectionHost& h) { h.sources->sample_owner_epoch = 8; }},
      {"inventory incomplete", [](fakeProtectionHost& h) { h.sources->inventory_complete = false; }},
      {"grant active", [](fakeProtectionHost& h) { h.sources->active_grant = true; }},
      {"hold refused", [](fakeProtectionHost& h) { h.hold_free = false; }},
      {"allocation facts refused", [](fakeProtectionHost& h) { h.facts_refused = true; }},
      {"head moved during the capture", [](fakeProtectionHost& h) {
         h.on_capture = [&h] { h.record.head.CommittedGeneration = 5; };
       }},
      {"no committed layout", [](fakeProtectionHost& h) { h.record.committedLayout.reset(); }},
  };
  for (bool custody_moved : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (custody_moved ? ", custody moved on" : ""));
      presentationFixture f;
      fakeProtectionHost host(f);
      host.custody_cycle = !custody_moved;
      c.change(host);
      auto answer = protectedChromeReceipt(Context::Background(SystemClock()), host, Request());
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->ChromeProtection->State, "unsupported");
      EXPECT_FALSE(answer->ChromeProtection->Proof);
      EXPECT_FALSE(host.record.chromeProtection);
      EXPECT_EQ(host.record.version, 10u);
      EXPECT_EQ(host.holds, host.releases);
      // Without a committed layout nothing was paused, so nothing is undone.
      const bool paused = host.record.committedLayout.has_value() && !custody_moved;
      EXPECT_EQ(f.lease.Restricted(), paused);
      EXPECT_EQ(f.neighbours->hides, paused ? 1 : 0);
    }
  }
}

wv3::Ack AckOf(const wv3::ProtectedChromeProof& proof, const std::string& screen) {
  wv3::Ack a;
  a.Kind = "chrome-protection";
  a.ProofID = proof.ProofID;
  a.ProtectionCycle = 3;
  a.OwnerEpoch = 7;
  a.GeometryEpoch = 12;
  a.ChromeRevision = 1;
  a.Expected = {4, 4, 9};
  a.ScreenCommitID = screen;
  return a;
}

TEST(ProtectedChromeAckTest, TheFirstValidAckMakesItReadyAndOnlyTheSameScreenAgain) {
  presentationFixture f;
  fakeProtectionHost host(f);
  auto answer = protectedChromeReceipt(Context::Background(SystemClock()), host, Request());
  ASSERT_TRUE(answer && answer->ChromeProtection->Proof);
  const auto proof = *answer->ChromeProtection->Proof;
  ASSERT_EQ(host.record.version, 11u);

  wv3::Ack stale = AckOf(proof, "screen-1");
  stale.ProtectionCycle = 4;
  EXPECT_FALSE(acknowledgeProtectedChromeLocked(&host.record, stale));
  wv3::Ack wrong_head = AckOf(proof, "screen-1");
  wrong_head.Expected.AuthorityRevision = 8;
  EXPECT_FALSE(acknowledgeProtectedChromeLocked(&host.record, wrong_head));
  EXPECT_EQ(host.record.chromeProtection->phase, "inert-screen-committed");
  EXPECT_EQ(host.record.version, 11u);

  EXPECT_TRUE(acknowledgeProtectedChromeLocked(&host.record, AckOf(proof, "screen-1")));
  EXPECT_EQ(host.record.chromeProtection->phase, "protected-ready");
  EXPECT_EQ(host.record.chromeProtection->screenCommitID, "screen-1");
  EXPECT_EQ(host.record.version, 12u);

  EXPECT_FALSE(acknowledgeProtectedChromeLocked(&host.record, AckOf(proof, "screen-2")));
  EXPECT_EQ(host.record.version, 12u);
  EXPECT_TRUE(acknowledgeProtectedChromeLocked(&host.record, AckOf(proof, "screen-1")));
  EXPECT_EQ(host.record.version, 13u);

  // The record moved on (a new geometry epoch): the protection no longer matches.
  host.record.geometryEpoch = 13;
  EXPECT_FALSE(acknowledgeProtectedChromeLocked(&host.record, AckOf(proof, "screen-1")));
  host.record.geometryEpoch = 12;

  // At the counting bound the record is exhausted and blocked instead of counting on, and then
  // refuses every acknowledgement.
  host.record.version = kMaxPageCounter;
  EXPECT_TRUE(acknowledgeProtectedChromeLocked(&host.record, AckOf(proof, "screen-1")));
  EXPECT_EQ(host.record.version, kMaxPageCounter);
  EXPECT_TRUE(host.record.exhausted);
  EXPECT_TRUE(host.record.blocked);
  EXPECT_FALSE(acknowledgeProtectedChromeLocked(&host.record, AckOf(proof, "screen-1")));
  EXPECT_FALSE(acknowledgeProtectedChromeLocked(nullptr, AckOf(proof, "screen-1")));
}

}  // namespace
}  // namespace kiv::clients::presentation
