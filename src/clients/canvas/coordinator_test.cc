#include <gtest/gtest.h>

#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::canvas {
namespace {

// A qualified surface that confirms its close and held-input release.
struct FakeSurface final : canvasSurface, HeldInputSurface, kivsession::CanvasCompletionSurface {
  int closes = 0, releases = 0;
  std::optional<Error> close_error;

  Status Close() override {
    ++closes;
    return Ok();
  }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
  Status ReleaseHeldInput() override {
    ++releases;
    return Ok();
  }
  std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() override { return {{}, false}; }
  std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t) override { return {{}, false}; }
  CanvasOperationSettlement CloseCompleted(uint64_t id) override {
    ++closes;
    CanvasOperationSettlement s;
    s.OperationID = id;
    s.Kind = kKindClose;
    s.Complete = true;
    s.Outcome.Closed = {id, close_error ? kStateFailed : kStateSucceeded, close_error};
    return s;
  }
  CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t) override { return {}; }
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetFrameCompleted(uint64_t, double, double, double, double, double, bool, bool) override {
    return {{}, std::nullopt};
  }
  Status WaitCanvasOperation(const Context&, uint64_t) override { return Ok(); }
};

struct FakeInput final : canvasInputAuthority {
  int revokes = 0;
  void Revoke() override { ++revokes; }
};

struct Fixture {
  canvasCoordinator coordinator{currentstate::NewFrontier(), nullptr};
  std::vector<std::shared_ptr<FakeSurface>> surfaces;
  std::vector<std::shared_ptr<FakeInput>> inputs;
  int stops = 0;

  // An attached canvas of `document`: enrolled, framed, with an observer and an input authority.
  std::shared_ptr<canvasEntry> Attach(const CanvasDocument& document, bool install) {
    auto e = std::make_shared<canvasEntry>();
    e->sessionID = "s-" + document.id;
    e->generation = 1;
    e->qualified = true;
    surfaces.push_back(std::make_shared<FakeSurface>());
    e->surface = surfaces.back();
    inputs.push_back(std::make_shared<FakeInput>());
    e->input = inputs.back();
    e->stopObserveChecked = [this] {
      ++stops;
      return Ok();
    };
    EXPECT_TRUE(coordinator.enrollCanvas(document, e, kRoleCandidate));
    if (install) coordinator.InstallEntry(e);
    return e;
  }
};

void ExpectNothingHeld(canvasCoordinator& c) {
  canvasCoordinator::Held h = c.held();
  EXPECT_EQ(h.entries, 0u);
  EXPECT_EQ(h.surfaces, 0u);
  EXPECT_EQ(h.observers, 0u);
  EXPECT_EQ(h.inputs, 0u);
}

TEST(CanvasCoordinator, RevokeLeavesNothingAttached) {
  Fixture f;
  CanvasDocument doc{"d", 1};
  f.Attach(doc, /*install=*/true);
  // An attach that lost its race: enrolled, never installed, only the ledger knows it.
  f.Attach(doc, /*install=*/false);
  canvasCoordinator::Held before = f.coordinator.held();
  EXPECT_EQ(before.surfaces, 2u);
  EXPECT_EQ(before.observers, 2u);
  EXPECT_EQ(before.inputs, 2u);

  ASSERT_TRUE(f.coordinator.revoke(doc));
  ExpectNothingHeld(f.coordinator);
  for (const auto& s : f.surfaces) {
    EXPECT_EQ(s->closes, 1);
    EXPECT_EQ(s->releases, 1);
  }
  for (const auto& i : f.inputs) EXPECT_EQ(i->revokes, 1);
  EXPECT_EQ(f.stops, 2);
  // Both were released, so the document's allocations leave the ledger.
  EXPECT_EQ(f.coordinator.allocation_count(), 0u);
  EXPECT_TRUE(f.coordinator.CloseError()) << "no close error";
}

TEST(CanvasCoordinator, CloseLeavesNothingAttachedAndKeepsTheFirstError) {
  Fixture f;
  f.Attach({"a", 1}, true);
  f.Attach({"b", 1}, false);
  f.surfaces[0]->close_error = Error::New("first");
  Status first = f.coordinator.close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "first");
  canvasCoordinator::Held h = f.coordinator.held();
  EXPECT_EQ(h.entries, 0u);
  EXPECT_EQ(h.observers, 0u);
  EXPECT_EQ(h.inputs, 0u);
  EXPECT_EQ(h.surfaces, 1u) << "the surface whose close failed stays for a retry";
  EXPECT_EQ(f.surfaces[1]->closes, 1) << "the ledger-only canvas is closed too";

  f.coordinator.recordCloseError(Error::New("second"));
  Status again = f.coordinator.close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "first");
  EXPECT_EQ(f.surfaces[0]->closes, 1) << "a second close cleans nothing";
}

TEST(CanvasCoordinator, SecondCleanupRedoesOnlyWhatDidNotReturn) {
  Fixture f;
  CanvasDocument doc{"d", 1};
  auto e = f.Attach(doc, true);
  f.surfaces[0]->close_error = Error::New("busy");
  EXPECT_FALSE(f.coordinator.cleanupOwned(e));
  f.surfaces[0]->close_error.reset();
  EXPECT_TRUE(f.coordinator.cleanupOwned(e));
  EXPECT_EQ(f.stops, 1);
  EXPECT_EQ(f.surfaces[0]->closes, 2);
  EXPECT_EQ(f.surfaces[0]->releases, 1);
  CanvasOwnedSnapshot snap = *f.coordinator.OwnedSnapshot(doc);
  ASSERT_EQ(snap.Allocations.size(), 1u);
  EXPECT_EQ(snap.Allocations[0].Disposition, kDispositionReleased);
}

// A canvas whose close failed at revoke stays retiring in the ledger; a retry closes it again and
// nothing else, and an ended context retries nothing. Its native registration was retired at the
// first cleanup.
TEST(CanvasCoordinator, RetryCleansUpOnlyWhatIsStillOpen) {
  Fixture f;
  CanvasDocument doc{"d", 1};
  auto e = f.Attach(doc, true);
  auto registration = std::make_shared<NativeCanvasRegistration>();
  registration->state = 2;
  {
    std::lock_guard g(f.coordinator.lock());
    e->allocation.lock()->registration = registration;
  }
  f.surfaces[0]->close_error = Error::New("busy");
  ASSERT_FALSE(f.coordinator.revoke(doc));
  EXPECT_EQ(registration->state.load(), 3u);
  ASSERT_EQ(f.coordinator.allocation_count(), 1u);

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  Status refused = f.coordinator.RetryOwnedCleanup(&ended, doc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(f.surfaces[0]->closes, 1);

  f.surfaces[0]->close_error.reset();
  Context ctx = Context::Background();
  ASSERT_TRUE(f.coordinator.RetryOwnedCleanup(&ctx, doc));
  EXPECT_EQ(f.surfaces[0]->closes, 2);
  EXPECT_EQ(f.surfaces[0]->releases, 1) << "held input was released the first time";
  EXPECT_EQ(f.stops, 1) << "the observer was detached the first time";
  CanvasOwnedSnapshot snap = *f.coordinator.OwnedSnapshot(doc);
  ASSERT_EQ(snap.Allocations.size(), 1u);
  EXPECT_EQ(snap.Allocations[0].Disposition, kDispositionReleased);
  // Nothing is left open, so a second retry does nothing.
  ASSERT_TRUE(f.coordinator.RetryOwnedCleanup(&ctx, doc));
  EXPECT_EQ(f.surfaces[0]->closes, 2);
}

// Documents come and go over the life of the process; each revoked document gives back its
// released allocations and geometry record, so the bounds count what is held now.
TEST(CanvasCoordinator, RevokedDocumentsGiveBackLedgerCapacity) {
  Fixture f;
  for (uint64_t i = 1; i <= 300; ++i) {
    CanvasDocument doc{"doc", i};
    CanvasNativeGeometry g;
    g.State = kStateSucceeded;
    f.coordinator.RecordGeometry(doc, g);
    f.Attach(doc, true);
    ASSERT_EQ(f.coordinator.allocation_count(), 1u) << i;
    ASSERT_TRUE(f.coordinator.revoke(doc)) << i;
    EXPECT_EQ(f.coordinator.OwnedSnapshot(doc)->NativeGeometry.State, 0) << i;
  }
  EXPECT_FALSE(f.coordinator.ledger_unknown());
  EXPECT_EQ(f.coordinator.allocation_count(), 0u);
}

TEST(CanvasCoordinator, HeldAllocationsAreBounded) {
  Fixture f;
  for (size_t i = 0; i < kMaxAllocations; ++i) f.Attach({"doc", i + 1}, true);
  auto e = std::make_shared<canvasEntry>();
  Result<std::shared_ptr<canvasAllocation>> refused = f.coordinator.enrollCanvas({"doc", 999}, e, kRoleCandidate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), LedgerCapacityExhausted().Text());
  EXPECT_FALSE(f.coordinator.ledger_unknown());
}

}  // namespace
}  // namespace kiv::clients::canvas
