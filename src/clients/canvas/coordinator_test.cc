#include <gtest/gtest.h>

#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::canvas {
namespace {

// A qualified surface that confirms its close and held-input release.
struct FakeSurface final : canvasSurface, HeldInputSurface, kivsession::CanvasCompletionSurface {
  int closes = 0, releases = 0;
  std::optional<Error> close_error, release_error;

  Status Close() override {
    ++closes;
    return Ok();
  }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
  Status ReleaseHeldInput() override {
    ++releases;
    if (release_error) return Fail(*release_error);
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

// A backend on the calling thread; its observers are attached by the fixture itself, so only
// whether it offers checked observers matters.
struct PlainBackend : canvasBackend {
  Result<std::shared_ptr<canvasSurface>> Attach(uintptr_t, const std::shared_ptr<CanvasSessionHandle>&, int32_t,
                                                int32_t) override {
    return Fail(Error::New("no attach here"));
  }
  Status Dispatch(std::function<Status()> fn) override { return fn(); }
  Result<canvasGeometry> Geometry(uintptr_t) override { return canvasGeometry{}; }
  Result<std::function<void()>> Observe(uintptr_t, std::function<void()>) override {
    return std::function<void()>([] {});
  }
};

struct CheckedBackend final : PlainBackend, CheckedObserverBackend {
  Result<std::function<Status()>> ObserveChecked(uintptr_t, std::function<void()>) override {
    return std::function<Status()>([] { return Ok(); });
  }
};

struct Fixture {
  explicit Fixture(bool checked_observers = true)
      : backend(checked_observers ? std::make_shared<CheckedBackend>() : std::make_shared<PlainBackend>()) {}

  std::shared_ptr<PlainBackend> backend;
  canvasCoordinator coordinator{currentstate::NewFrontier(), backend};
  std::vector<std::shared_ptr<FakeSurface>> surfaces;
  std::vector<std::shared_ptr<FakeInput>> inputs;
  int stops = 0;
  std::optional<Error> stop_error;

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
    e->stopObserveChecked = [this]() -> Status {
      ++stops;
      if (stop_error) return Fail(*stop_error);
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

// The observer's detach is confirmed only by a backend whose observers report their own stop; the
// stop of a plain observer is recorded unsupported, so that canvas is never released, though its
// cleanup returned and its allocation leaves the ledger at revoke. A stop that fails keeps it.
TEST(CanvasCoordinator, ObserverDetachIsConfirmedOnlyByACheckedObserver) {
  struct Row {
    const char* name;
    bool checked, observed;
    std::optional<Error> stop_error;
    CanvasCompletionState detached;
    CanvasDisposition disposition;
    size_t left_after_revoke;
  };
  const Row rows[] = {
      {"checked observer", true, true, std::nullopt, kStateSucceeded, kDispositionReleased, 0},
      {"plain observer", false, true, std::nullopt, kStateUnsupported, kDispositionUnsettled, 0},
      {"no observer", false, false, std::nullopt, kStateSkipped, kDispositionReleased, 0},
      {"checked stop fails", true, true, Error::New("stop stuck"), kStateFailed, kDispositionFailed, 1},
      {"plain stop fails", false, true, Error::New("stop stuck"), kStateFailed, kDispositionFailed, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.checked);
    CanvasDocument doc{"d", 1};
    auto e = f.Attach(doc, true);
    if (!row.observed) e->stopObserveChecked = nullptr;
    f.stop_error = row.stop_error;
    EXPECT_EQ(static_cast<bool>(f.coordinator.cleanupOwned(e)), !row.stop_error);
    CanvasOwnedSnapshot snap = *f.coordinator.OwnedSnapshot(doc);
    ASSERT_EQ(snap.Allocations.size(), 1u);
    EXPECT_EQ(snap.Allocations[0].Outcome.ObserverDetached.State, row.detached);
    EXPECT_EQ(snap.Allocations[0].Disposition, row.disposition);
    EXPECT_EQ(f.stops, row.observed ? 1 : 0);
    (void)f.coordinator.revoke(doc);
    EXPECT_EQ(f.coordinator.allocation_count(), row.left_after_revoke);
  }
}

// Held input under a focus lease is released by that lease's revoke, under its identity: a
// cleanup that finds focus bindings does not release input itself, but an earlier failed release
// still fails it. A canvas without leases is released by the cleanup, again only while its last
// release failed or never ran.
TEST(CanvasCoordinator, CleanupReleasesInputOnlyForACanvasWithoutLeases) {
  enum Earlier { kNever, kReleased, kFailed };
  struct Row {
    const char* name;
    bool lease;
    Earlier earlier;
    int releases;  // held-input releases the surface saw, the earlier one included
    const char* error;
  };
  const Row rows[] = {
      {"no lease, never released", false, kNever, 1, nullptr},
      {"no lease, released before", false, kReleased, 1, nullptr},
      {"no lease, failed before", false, kFailed, 2, nullptr},
      {"lease, never released", true, kNever, 0, nullptr},
      {"lease, released before", true, kReleased, 1, nullptr},
      {"lease, failed before", true, kFailed, 1, "release stuck"},
  };
  const sessions::ResourceIdentity lease{"d", 1, "s-d", 1, 42};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    CanvasDocument doc{"d", 1};
    auto e = f.Attach(doc, true);
    if (row.lease) {
      ASSERT_TRUE(f.coordinator.ruriOwnedFocus(e, focus::InputLease{}));
    }
    if (row.earlier != kNever) {
      if (row.earlier == kFailed) f.surfaces[0]->release_error = Error::New("release stuck");
      (void)f.coordinator.releaseOwnedInput(e, row.lease ? lease : sessions::ResourceIdentity{});
      f.surfaces[0]->release_error.reset();
    }
    Status s = f.coordinator.cleanupOwned(e);
    EXPECT_EQ(f.surfaces[0]->releases, row.releases);
    if (row.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), row.error);
    } else {
      EXPECT_TRUE(s) << s.error().Text();
    }
  }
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
