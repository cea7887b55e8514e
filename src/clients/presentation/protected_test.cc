// The protected overlay over the real chrome lease (on a scripted shell lease), the real focus
// arbiter and document: admission, owner resolution, prepare -> ack -> input allowed, the busy
// preparation slot, busy locks refusing at once and revoke with a higher sequence.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::presentation {
namespace {

// A document with its pairing owner open. A prepare that fails after it began its presentation
// turn sends the presentation owners to the recovery surface for good, so each refused prepare
// of a table gets a document of its own.
struct pairingDocument {
  presentationFixture f;
  uint64_t cycle = 0;

  pairingDocument() {
    auto open = f.Request("pairing-open");
    open.OwnerKind = "pairing";
    open.OwnerID = "pair-1";
    EXPECT_FALSE(f.chrome->workspacePairingNative(open).empty());
    cycle = f.arbiter.CustodySnapshotForDocument("doc-1", 4).ProtectionCycle;
  }
  OverlayManagerRequest Protected(const std::string& operation, uint64_t sequence) {
    auto r = f.Request(operation);
    r.Sequence = sequence;
    r.OwnerKind = "pairing";
    r.OwnerID = "pair-1";
    r.ProtectionCycle = cycle;
    r.RetiredThroughIntent = 3;
    r.ReceiptID = "withdrawal-1";
    wv3::ProtectedChromeBoundary b;
    b.ID = "pairing:pair-1";
    b.ProtectionCycle = cycle;
    b.VisualRect = {100, 100, 200, 100};
    b.InputRect = {0, 0, 800, 600};
    r.Boundary = b;
    return r;
  }
  std::string Word() { return f.neighbours->LastReason("protected-result"); }
};

struct ProtectedTest : ::testing::Test {
  pairingDocument d;
  presentationFixture& f = d.f;
  uint64_t& cycle = d.cycle;

  OverlayManagerRequest Protected(const std::string& operation, uint64_t sequence) {
    return d.Protected(operation, sequence);
  }
  OverlayManagerRequest Ack(const OverlayManagerReceipt& map, const std::string& screen = "screen-1") {
    auto r = Protected("protected-ack", map.Sequence);
    r.ReceiptID = map.ReceiptID;
    r.MapRevision = map.MapRevision;
    r.ScreenCommitID = screen;
    return r;
  }
  std::string Word() { return d.Word(); }
};

TEST_F(ProtectedTest, PrepareThenAckThenInputAllowed) {
  auto map = f.chrome->workspaceProtectedNative(Protected("protected-prepare", 1));
  ASSERT_TRUE(map.Ready) << Word();
  EXPECT_EQ(Word(), "none");
  EXPECT_EQ(map.Scope, "protected-hidden-owners-v1");
  EXPECT_EQ(map.ReceiptID.rfind("protected-hidden-", 0), 0u);
  EXPECT_EQ(map.ReceiptID.size(), std::string("protected-hidden-").size() + 32);
  EXPECT_EQ(map.MapRevision, 1u);
  EXPECT_EQ(map.Sequence, 1u);
  ASSERT_TRUE(map.ProtectedProof);
  EXPECT_EQ(map.ProtectedProof->State, "inert-screen-committed");
  EXPECT_EQ(map.ProtectedProof->OwnerKind, "pairing");
  EXPECT_EQ(map.ProtectedProof->ProtectionCycle, cycle);
  EXPECT_EQ(map.ProtectedProof->Expected, (wv3::Head{4, 4, 9}));
  EXPECT_TRUE(map.ProtectedProof->InventoryComplete);
  EXPECT_EQ(map.Owned.size(), 1u);
  EXPECT_EQ(f.neighbours->hides, 1);
  EXPECT_EQ(f.owners->snapshot().Phase, "map");
  // The map's physical boundary as the shell was given it.
  ASSERT_TRUE(f.shell->last && f.shell->last->ProtectedBoundary);
  EXPECT_EQ(f.shell->last->ProtectedBoundary->Visual, (app::ChromeRect{100, 100, 300, 200}));
  EXPECT_FALSE(f.chrome->protected_mode.enabled);

  // Before the page confirms, no native input passes.
  EXPECT_FALSE(f.shell->BeforeInput());
  EXPECT_EQ(f.neighbours->LastReason("protected-input"), "owner-invalidation");

  auto ready = f.chrome->workspaceProtectedNative(Ack(map));
  ASSERT_TRUE(ready.Ready) << Word();
  EXPECT_EQ(ready.ProtectedProof->State, "protected-ready");
  EXPECT_EQ(ready.ReceiptID, map.ReceiptID);
  EXPECT_TRUE(f.chrome->protected_mode.enabled);
  EXPECT_EQ(f.chrome->protected_mode.receipt.ProtectedProof->State, "inert-screen-committed");  // the stored one keeps it
  EXPECT_TRUE(f.shell->BeforeInput());
  EXPECT_EQ(f.neighbours->LastReason("protected-input"), "none");

  // The same screen commit answers again; another, or none, is a mismatch.
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Ack(map)).Ready);
  EXPECT_FALSE(f.chrome->workspaceProtectedNative(Ack(map, "screen-2")).Ready);
  EXPECT_EQ(Word(), "receipt-mismatch");
  EXPECT_FALSE(f.chrome->workspaceProtectedNative(Ack(map, "")).Ready);
  EXPECT_EQ(Word(), "receipt-mismatch");
  EXPECT_TRUE(f.chrome->protected_mode.enabled);  // a mismatch changes nothing

  // A revoke at or below the sequence changes nothing; above it withdraws protection.
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Protected("protected-revoke", 1)).empty());
  EXPECT_TRUE(f.chrome->protected_mode.enabled);
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Protected("protected-revoke", 2)).empty());
  EXPECT_FALSE(f.chrome->protected_mode.enabled);
  EXPECT_EQ(f.chrome->protected_mode.sequence, 2u);
  EXPECT_TRUE(f.lease.Restricted());
  EXPECT_FALSE(f.shell->BeforeInput());
  EXPECT_FALSE(f.chrome->workspaceProtectedNative(Ack(map)).Ready);
  EXPECT_EQ(Word(), "stale-sequence");
}

TEST_F(ProtectedTest, BusyLocksRefuseAtOnceInsteadOfWaiting) {
  auto map = f.chrome->workspaceProtectedNative(Protected("protected-prepare", 1));
  ASSERT_TRUE(map.Ready) << Word();
  ASSERT_TRUE(f.chrome->workspaceProtectedNative(Ack(map)).Ready);
  ASSERT_TRUE(f.shell->BeforeInput());
  {
    std::lock_guard held(f.chrome->manager.ownerMu);  // another request holds the manager owner lock
    std::thread input([&] {
      EXPECT_FALSE(f.shell->BeforeInput());
      EXPECT_EQ(f.neighbours->LastReason("protected-input"), "final-comparison");
      // An acknowledgement meeting the busy lock is refused too, and withdraws protection.
      EXPECT_FALSE(f.chrome->workspaceProtectedNative(Ack(map)).Ready);
      EXPECT_EQ(Word(), "final-comparison");
    });
    input.join();
  }
  EXPECT_FALSE(f.chrome->protected_mode.enabled);
  // The withdrawn map needs a new prepare. Then the owner's own lock busy: the seal refuses with
  // "broker-seal".
  map = f.chrome->workspaceProtectedNative(Protected("protected-prepare", 2));
  ASSERT_TRUE(map.Ready) << Word();
  ASSERT_TRUE(f.chrome->workspaceProtectedNative(Ack(map)).Ready) << Word();
  auto owner = f.chrome->pairingOwner("pair-1");
  ASSERT_NE(owner, nullptr);
  {
    std::lock_guard held(owner->mu);
    std::thread input([&] {
      EXPECT_FALSE(f.shell->BeforeInput());
      EXPECT_EQ(f.neighbours->LastReason("protected-input"), "broker-seal");
    });
    input.join();
  }
}

TEST_F(ProtectedTest, RefusalsAnswerTheEmptyReceiptWithTheirWord) {
  struct Case {
    const char* name;
    std::function<void(OverlayManagerRequest&)> change;
    std::string word;
  };
  const Case cases[] = {
      {"sequence 0", [](auto& r) { r.Sequence = 0; }, "stale-document"},
      {"sequence 2^53", [](auto& r) { r.Sequence = kMaxPageCounter + 1; }, "stale-document"},
      {"stale context generation", [](auto& r) { r.ContextGeneration = 3; }, "stale-document"},
      {"unknown owner kind", [](auto& r) { r.OwnerKind = "printer"; }, "prompt-owner"},
      {"pairing owner not open", [](auto& r) { r.OwnerID = "pair-9"; }, "prompt-owner"},
      {"another invalidation", [](auto& r) { r.Invalidation = 1; }, "owner-invalidation"},
      {"another protection cycle", [](auto& r) { r.ProtectionCycle += 1; }, "owner-invalidation"},
      {"control generation 0", [](auto& r) { r.ControlGeneration = 0; }, "control-mismatch"},
      {"another control generation", [](auto& r) { r.ControlGeneration = 9; }, "control-mismatch"},
      {"boundary of another owner", [](auto& r) { r.Boundary->ID = "pairing:pair-2"; }, "geometry"},
      {"boundary of another cycle", [](auto& r) { r.Boundary->ProtectionCycle += 1; }, "geometry"},
      {"no boundary", [](auto& r) { r.Boundary.reset(); }, "geometry"},
      {"no such withdrawal receipt", [](auto& r) { r.ReceiptID = "withdrawal-2"; }, "withdrawal-refused"},
      {"input rectangle off by its left", [](auto& r) { r.Boundary->InputRect.Left = 1; }, "geometry"},
      {"input rectangle of another width", [](auto& r) { r.Boundary->InputRect.Width = 799; }, "geometry"},
      {"visual rectangle leaving the chrome", [](auto& r) { r.Boundary->VisualRect = {700, 100, 200, 100}; }, "geometry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairingDocument fresh;
    auto r = fresh.Protected("protected-prepare", 1);
    c.change(r);
    auto answer = fresh.f.chrome->workspaceProtectedNative(r);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(fresh.Word(), c.word);
    EXPECT_FALSE(fresh.f.chrome->protected_mode.enabled);
  }
  uint64_t sequence = 0;
  // Nothing was hidden before the geometry of the boundary held.
  const int hides = f.neighbours->hides;
  auto r = Protected("protected-prepare", ++sequence);
  r.Boundary->ID = "pairing:other";
  f.chrome->workspaceProtectedNative(r);
  EXPECT_EQ(f.neighbours->hides, hides);
  // A prepare at the current sequence is stale.
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Protected("protected-prepare", sequence)).empty());
  EXPECT_EQ(Word(), "stale-sequence");
  // The largest counter is admitted.
  pairingDocument fresh;
  EXPECT_TRUE(fresh.f.chrome->workspaceProtectedNative(fresh.Protected("protected-prepare", kMaxPageCounter)).Ready)
      << fresh.Word();
  // Any other "protected-" operation that passes the checks is refused with the control word.
  EXPECT_TRUE(fresh.f.chrome->workspaceProtectedNative(fresh.Protected("protected-other", kMaxPageCounter)).empty());
  EXPECT_EQ(fresh.Word(), "control-mismatch");
}

TEST_F(ProtectedTest, ALeaseSampleThatDoesNotFitFailsAndHidesTheSurfacesAgain) {
  struct Case {
    const char* name;
    std::function<void(app::EmbeddedChromeSample&)> change;
  };
  const Case cases[] = {
      {"zoom 1.25", [](auto& s) { s.Zoom = 1.25; }},
      {"scale not DPI / 96", [](auto& s) { s.RasterizationScale = 1.5; }},
      {"bounds not at 0,0", [](auto& s) { s.Bounds.Left = 1; }},
      {"invisible controller", [](auto& s) { s.ControllerVisible = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairingDocument fresh;
    {
      std::lock_guard l(fresh.f.shell->mu);
      c.change(fresh.f.shell->now);
    }
    EXPECT_TRUE(fresh.f.chrome->workspaceProtectedNative(fresh.Protected("protected-prepare", 1)).empty());
    EXPECT_EQ(fresh.Word(), "lease-sample");
    EXPECT_EQ(fresh.f.neighbours->hides, 2);  // hidden for the prepare, and again by its clean-up
    // The transition failed for "preparation": a pairing surface's turn is refused.
    EXPECT_EQ(fresh.f.owners->snapshot().Phase, "refusal");
    EXPECT_FALSE(fresh.f.chrome->protected_mode.enabled);
  }
}

TEST_F(ProtectedTest, OwnersThatDoNotStayHiddenFailThePrepare) {
  f.neighbours->hidden = false;
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Protected("protected-prepare", 1)).empty());
  EXPECT_EQ(Word(), "hidden-owners");
  // The refused turn stays refused: a later prepare cannot begin one.
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Protected("protected-prepare", 2)).empty());
  EXPECT_EQ(Word(), "stale-sequence");
  pairingDocument other;
  other.f.neighbours->hold_busy = true;
  EXPECT_TRUE(other.f.chrome->workspaceProtectedNative(other.Protected("protected-prepare", 1)).empty());
  EXPECT_EQ(other.Word(), "final-hold");
}

TEST_F(ProtectedTest, StateAnswersThePendingProofAndChangesNothing) {
  f.chrome->manager.invalidation = 0;
  auto state = f.chrome->workspaceProtectedNative(Protected("protected-state", 5));
  EXPECT_FALSE(state.Ready);
  ASSERT_TRUE(state.ProtectedProof);
  EXPECT_EQ(state.ProtectedProof->State, "pending");
  EXPECT_EQ(state.ProtectedProof->OwnerKind, "pairing");
  EXPECT_EQ(state.ProtectedProof->OwnerID, "pair-1");
  EXPECT_EQ(state.DocumentID, "doc-1");
  EXPECT_EQ(Word(), "none");
  EXPECT_EQ(f.chrome->protected_mode.sequence, 0u);
  // With a second level of protected UI the pairing owner no longer resolves.
  f.arbiter.ProtectedUI();
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Protected("protected-state", 5)).empty());
  EXPECT_EQ(Word(), "prompt-owner");
}

TEST_F(ProtectedTest, TheCertificateOwnerNeedsExactlyOneRDPPromptOfTheDocument) {
  CertificatePrompt prompt;
  prompt.PromptID = "cert-1";
  prompt.SessionID = "s-7";
  prompt.Generation = 3;
  prompt.AttemptID = "attempt-1";
  prompt.Protocol = "rdp";
  prompt.has_certificate = true;
  prompt.TryWithPendingCertificate = [](const std::function<bool()>& fn) { return fn(); };
  f.neighbours->canvas_sessions = {"s-7"};
  struct Case {
    const char* name;
    std::vector<CertificatePrompt> prompts;
    bool resolves;
  };
  auto stream = prompt;
  stream.Protocol = "stream";
  auto other_session = prompt;
  other_session.SessionID = "s-8";
  auto no_certificate = prompt;
  no_certificate.has_certificate = false;
  const Case cases[] = {
      {"one rdp prompt", {prompt}, true},
      {"two prompts", {prompt, prompt}, false},
      {"no prompt", {}, false},
      {"a stream certificate", {stream}, false},
      {"a session of another document", {other_session}, false},
      {"a prompt without a certificate", {no_certificate}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.neighbours->prompts = c.prompts;
    auto r = Protected("protected-state", 1);
    r.OwnerKind.clear();
    r.OwnerID.clear();
    auto state = f.chrome->workspaceProtectedNative(r);
    ASSERT_EQ(state.ProtectedProof.has_value(), c.resolves);
    if (!c.resolves) continue;
    EXPECT_EQ(state.ProtectedProof->PromptID, "cert-1");
    EXPECT_EQ(state.ProtectedProof->SessionID, "s-7");
    EXPECT_EQ(state.ProtectedProof->Generation, 3u);
    EXPECT_EQ(state.ProtectedProof->AttemptID, "attempt-1");
    EXPECT_TRUE(state.ProtectedProof->OwnerKind.empty());
    EXPECT_EQ(state.ProtectedProof->ProtectionCycle, cycle);
  }
}

// A deadline on a session turn retries ordinary admission: the overlay manager gets a new
// version and invalidation (blocked at the counting bound) and the lease is restricted.
TEST(OrdinaryAdmissionRetryTest, ADeadlineOnASessionTurnDisablesTheManager) {
  for (bool at_bound : {false, true}) {
    SCOPED_TRACE(at_bound);
    FakeClock clock;
    presentationFixture f(clock);
    f.chrome->manager.enabled = true;
    if (at_bound) f.chrome->manager.invalidation = kMaxPageCounter;
    const uint64_t t = f.owners->begin(31, 1, 5, 0);
    ASSERT_NE(t, 0u);
    const int restricts = f.shell->restricts;
    ASSERT_TRUE(clock.WaitForTimerDueIn(kOwnerTurnDeadline));
    clock.Advance(kOwnerTurnDeadline);
    EXPECT_EQ(f.owners->snapshot().Transition, t + 1);
    EXPECT_EQ(f.owners->snapshot().Phase, "pending");
    EXPECT_FALSE(f.chrome->manager.enabled);
    EXPECT_EQ(f.chrome->manager.version, 1u);
    EXPECT_EQ(f.chrome->manager.invalidation, at_bound ? kMaxPageCounter : 1u);
    EXPECT_EQ(f.chrome->manager.ownerBlocked, at_bound);
    EXPECT_TRUE(f.lease.Restricted());
    EXPECT_GT(f.shell->restricts, restricts);
  }
}

// The preparation slot: a second prepare waits in 10 ms steps for the first and is refused with
// "preparation-busy" when its 2-second budget ends first.
TEST(ProtectedSlotTest, ASecondPrepareWaitsForTheSlotWithinItsBudget) {
  FakeClock clock;
  presentationFixture f(clock);
  auto open = f.Request("pairing-open");
  open.OwnerKind = "pairing";
  open.OwnerID = "pair-1";
  ASSERT_FALSE(f.chrome->workspacePairingNative(open).empty());
  const uint64_t cycle = f.arbiter.CustodySnapshotForDocument("doc-1", 4).ProtectionCycle;
  // The first prepare stops in its first owner capture until the test lets it go.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  f.neighbours->on_capture = [&] {
    if (once.exchange(true)) return;
    entered.set_value();
    released.wait();
  };
  auto request = [&](uint64_t sequence) {
    auto r = f.Request("protected-prepare");
    r.Sequence = sequence;
    r.OwnerKind = "pairing";
    r.OwnerID = "pair-1";
    r.ProtectionCycle = cycle;
    r.RetiredThroughIntent = 3;
    r.ReceiptID = "withdrawal-1";
    r.Boundary = wv3::ProtectedChromeBoundary{"pairing:pair-1", cycle, {100, 100, 200, 100}, {0, 0, 800, 600}};
    return r;
  };
  OverlayManagerReceipt second_answer;
  std::thread first([&] { f.chrome->workspaceProtectedNative(request(1)); });
  entered.get_future().wait();
  std::thread second([&] { second_answer = f.chrome->workspaceProtectedNative(request(2)); });
  ASSERT_TRUE(clock.WaitForTimers(3));  // the first's budget, the second's budget and its poll
  ASSERT_TRUE(clock.WaitForTimerDueIn(std::chrono::milliseconds(10)));
  clock.Advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(clock.WaitForTimerDueIn(std::chrono::milliseconds(10)));  // a fresh timer for the next poll
  clock.Advance(std::chrono::seconds(2));
  second.join();
  EXPECT_TRUE(second_answer.empty());
  EXPECT_EQ(f.neighbours->LastReason("protected-result"), "preparation-busy");
  EXPECT_EQ(f.chrome->protected_mode.sequence, 1u);  // the waiting prepare claimed nothing
  release.set_value();
  first.join();
  EXPECT_FALSE(f.chrome->protected_mode.busy);  // the slot is free again
}

}  // namespace
}  // namespace kiv::clients::presentation
