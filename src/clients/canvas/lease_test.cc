// Workspace pane leases: the bounded grant, the physical release slot, clicks and the batch's
// revocation, against a real focus arbiter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::canvas {
namespace {

struct Surface final : canvasSurface, HeldInputSurface, kivsession::CanvasCompletionSurface {
  int releases = 0;
  int release_asks = 0;  // ReleaseHeldInputCompleted calls
  uint64_t answer_offset = 0;
  std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() override { return {{}, false}; }
  std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t) override { return {{}, false}; }
  CanvasOperationSettlement CloseCompleted(uint64_t) override { return {}; }
  CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t id) override {
    ++release_asks;
    CanvasOperationSettlement s{id + answer_offset, kKindReleaseInput, {}, true};
    s.Outcome.InputReleased = {id + answer_offset, kStateSucceeded, std::nullopt};
    return s;
  }
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetFrameCompleted(uint64_t, double, double, double, double, double, bool, bool) override {
    return {{}, std::nullopt};
  }
  Status WaitCanvasOperation(const Context&, uint64_t) override { return Ok(); }
  Status Close() override { return Ok(); }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
  Status ReleaseHeldInput() override {
    ++releases;
    return Ok();
  }
};

struct Runtime final : CanvasRuntime {
  focus::FocusArbiter* arbiter = nullptr;
  bool DocumentCurrent(const CanvasDocument&) override { return true; }
  bool rdpCanvasGenerationCurrent(const CanvasDocument&, const std::string&, uint64_t) override { return true; }
  Result<std::shared_ptr<CanvasSessionHandle>> ownedCanvasHandle(const CanvasDocument&, const std::string&, uint64_t, bool) override {
    return Fail(DocumentAuthorityRevoked());
  }
  uintptr_t Window(const CanvasDocument&) override { return 1; }
  bool WithGeneration(const CanvasDocument&, const std::string&, uint64_t, const std::function<void()>&) override { return false; }
  focus::FocusArbiter* Focus() override { return arbiter; }
  bool capture = true;
  Result<sessions::InputRetirement> CaptureInputRetirement(const CanvasDocument&, const std::string&, uint64_t) override {
    if (!capture) return Fail(Error::New("session not found"));
    return sessions::InputRetirement{};
  }
};

struct Mutation final : placementMutation {
  std::vector<uint64_t> registered;
  std::vector<CanvasOperationKind> kinds;  // of each registration
  std::vector<uint64_t> begun;
  std::map<uint64_t, CanvasCompletionState> settled;
  std::vector<std::optional<MonoTime>> deadlines;  // of each call's context
  bool admit = true;
  bool admit_begin = true;
  bool settle_ok = true;
  bool BelongsTo(const CanvasDocument&) override { return true; }
  bool registerWorkspaceBatchOperation(const Context& ctx, uint64_t id, CanvasOperationKind kind) override {
    registered.push_back(id);
    kinds.push_back(kind);
    deadlines.push_back(ctx.Deadline());
    return admit;
  }
  bool beginWorkspaceBatchEffect(const Context& ctx, uint64_t id) override {
    begun.push_back(id);
    deadlines.push_back(ctx.Deadline());
    return admit && admit_begin;
  }
  bool settleWorkspaceBatchOperation(const Context& ctx, uint64_t id, CanvasCompletionState state, const std::optional<Error>&) override {
    settled[id] = state;
    deadlines.push_back(ctx.Deadline());
    return settle_ok;
  }
};

struct Panes {
  FakeClock clock;
  focus::FocusArbiter arbiter{clock};
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
  canvasCoordinator coordinator{currentstate::NewFrontier(), nullptr, runtime, &clock};
  CanvasDocument doc{"doc", 3};
  std::vector<std::shared_ptr<canvasEntry>> entries;
  std::vector<uint64_t> reveals;

  Panes() { runtime->arbiter = &arbiter; }

  // A revealed pane: prepared, mapped and revealed cleanly, visible geometry, live registration.
  std::shared_ptr<canvasEntry> Pane(bool focused_geometry) {
    auto e = std::make_shared<canvasEntry>();
    e->sessionID = "s" + std::to_string(entries.size());
    e->generation = 1;
    e->qualified = true;
    e->surface = std::make_shared<Surface>();
    e->input = std::make_shared<ArbiterInputAuthority>(doc.id, doc.epoch, nullptr);
    auto a = coordinator.enrollCanvas(doc, e, kRoleActive);
    EXPECT_TRUE(a);
    uint64_t reveal = 0;
    for (CanvasOperationKind kind : {kKindPrepare, kKindMap, kKindReveal}) {
      Result<uint64_t> id = coordinator.beginOwned(e, kind);
      EXPECT_TRUE(id);
      coordinator.finishOwned(e, *id, kStateSucceeded, std::nullopt);
      reveal = *id;
    }
    {
      std::lock_guard g(coordinator.lock());
      (*a)->registration = std::make_shared<NativeCanvasRegistration>();
      (*a)->registration->state = 2;
      (*a)->value.Outcome.HasGeometry = true;
      (*a)->value.Outcome.Geometry.Visible = true;
      (*a)->value.Outcome.Geometry.Focused = focused_geometry;
    }
    entries.push_back(e);
    reveals.push_back(reveal);
    return e;
  }
  ArbiterInputAuthority& Authority(int i) { return *std::static_pointer_cast<ArbiterInputAuthority>(entries[i]->input); }
  std::shared_ptr<canvasAllocation> Allocation(int i) { return entries[i]->allocation.lock(); }
};

TEST(CanvasWorkspaceLease, BoundedGrantChecks) {
  struct Case {
    const char* name;
    bool focused_geometry, physical, protected_ui, other_lease, wrong_reveal, no_capture;
    bool granted;
  };
  const Case cases[] = {
      {"revealed pane", false, false, false, false, false, false, true},
      {"focused geometry, not physical", true, false, false, false, false, false, false},
      {"focused geometry, physical", true, true, false, false, false, false, true},
      {"protected UI raised", false, true, true, false, false, false, false},
      {"another lease active", false, true, false, true, false, false, false},
      {"another reveal", false, false, false, false, true, false, false},
      {"physical without input retirement", false, true, false, false, false, true, false},
      {"not physical without input retirement", false, false, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panes p;
    auto pane = p.Pane(c.focused_geometry);
    if (c.protected_ui) p.arbiter.ProtectedUI();
    p.runtime->capture = !c.no_capture;
    if (c.other_lease) {
      auto other = p.Pane(false);
      ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, other, p.reveals[1], false));
    }
    std::optional<focus::InputLease> lease = p.coordinator.grantWorkspaceInputBound(p.doc, pane, p.reveals[0] + (c.wrong_reveal ? 1 : 0), c.physical);
    EXPECT_EQ(lease.has_value(), c.granted);
    EXPECT_EQ(p.Authority(0).visibleNow(), c.granted);
    EXPECT_TRUE(!c.granted || p.Authority(0).current());
  }
}

TEST(CanvasWorkspaceLease, SecondPhysicalGrantGetsAFreshReleaseSlotOnlyAfterACleanRelease) {
  Panes p;
  auto pane = p.Pane(false);
  uint64_t slot = p.Allocation(0)->cleanupIDs.at(kKindReleaseInput);
  EXPECT_TRUE(p.coordinator.preparePhysicalLeaseReleaseSlot(pane)) << "nothing to prepare before the first grant";
  EXPECT_EQ(p.Allocation(0)->cleanupIDs.at(kKindReleaseInput), slot);
  ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, pane, p.reveals[0], true));
  // Retiring the lease releases under the reserved id, and the surface proves it: a second
  // physical grant gets a fresh id.
  p.Authority(0).Revoke();
  EXPECT_EQ(p.Allocation(0)->value.Outcome.InputReleased.OperationID, slot);
  EXPECT_EQ(p.Allocation(0)->value.Outcome.InputReleased.State, kStateSucceeded);
  ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, pane, p.reveals[0], true));
  const uint64_t fresh = p.Allocation(0)->cleanupIDs.at(kKindReleaseInput);
  EXPECT_GT(fresh, slot);
  // A release the surface's report does not prove leaves the slot unusable: no third grant.
  std::static_pointer_cast<Surface>(pane->surface)->answer_offset = 5;
  p.Authority(0).Revoke();
  EXPECT_EQ(p.Allocation(0)->value.Outcome.InputReleased.OperationID, fresh);
  EXPECT_EQ(p.Allocation(0)->value.Outcome.InputReleased.State, kStateUnknown);
  EXPECT_FALSE(p.coordinator.preparePhysicalLeaseReleaseSlot(pane));
  EXPECT_FALSE(p.coordinator.grantWorkspaceInputBound(p.doc, pane, p.reveals[0], true));
  EXPECT_EQ(p.Allocation(0)->cleanupIDs.at(kKindReleaseInput), fresh);
}

// The release given up for a fresh id keeps its settled entry, now an ordinary one: it counts
// toward the ledger's bound and is folded into the summary like any other, so the ledger still
// takes exactly its bound of pending operations.
TEST(CanvasWorkspaceLease, AReleaseGivenUpForAFreshIdCountsAsOrdinary) {
  Panes p;
  auto pane = p.Pane(false);
  uint64_t slot = p.Allocation(0)->cleanupIDs.at(kKindReleaseInput);
  ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, pane, p.reveals[0], true));
  p.Authority(0).Revoke();
  Result<uint64_t> id = p.coordinator.beginOwned(pane, kKindReleaseInput);
  ASSERT_TRUE(id);
  p.coordinator.finishOwned(pane, *id, kStateSucceeded, std::nullopt);
  ASSERT_TRUE(p.coordinator.preparePhysicalLeaseReleaseSlot(pane));
  ASSERT_NE(p.Allocation(0)->cleanupIDs.at(kKindReleaseInput), slot);
  size_t accepted = 0;
  while (accepted <= kMaxOrdinaryOperations && p.coordinator.beginOwned(pane, kKindResize)) ++accepted;
  EXPECT_EQ(accepted, kMaxOrdinaryOperations);
  EXPECT_TRUE(p.coordinator.ledger_unknown());
  std::shared_ptr<canvasAllocation> a = p.Allocation(0);
  EXPECT_EQ(a->operations.count(slot), 0u) << "the old release was folded";
  // The pane's three stages and the old release.
  EXPECT_EQ(a->value.settled.count, 4u);
}

TEST(CanvasWorkspaceLease, ClickGrantsAndARefusedActionRevokes) {
  Panes p;
  auto pane = p.Pane(false);
  int refused = 0;
  EXPECT_FALSE(p.coordinator.withWorkspaceCanvasClick(p.doc, pane, p.reveals[0], [&] { return ++refused < 0; }));
  EXPECT_EQ(refused, 1) << "granted, then the action ran and refused";
  EXPECT_FALSE(p.Authority(0).current());
  EXPECT_FALSE(p.arbiter.CustodySnapshot().Active);
  // The failed click's lease was revoked but its release never settled in the ledger; settle it.
  Result<uint64_t> id = p.coordinator.beginOwned(pane, kKindReleaseInput);
  ASSERT_TRUE(id);
  p.coordinator.finishOwned(pane, *id, kStateSucceeded, std::nullopt);
  int ran = 0;
  EXPECT_TRUE(p.coordinator.withWorkspaceCanvasClick(p.doc, pane, p.reveals[0], [&] { return ++ran > 0; }));
  EXPECT_TRUE(p.Authority(0).current());
  // Already current: the action runs directly.
  EXPECT_TRUE(p.coordinator.withWorkspaceCanvasClick(p.doc, pane, p.reveals[0], [&] { return ++ran > 0; }));
  EXPECT_EQ(ran, 2);
}

TEST(CanvasWorkspaceLease, BatchRevocationInResourceOrder) {
  Panes p;
  p.Pane(false);
  p.Pane(false);
  p.Pane(false);
  ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[2], p.reveals[2], false));
  auto mutation = std::make_shared<Mutation>();
  // The mutation must be the context's placement ticket: without one, or under another, nothing
  // is revoked or recorded.
  for (Context untickets : {Context::Background(p.clock), WithCanvasPlacementTicket(Context::Background(p.clock), std::make_shared<Mutation>())}) {
    Status refused = p.coordinator.revokeWorkspaceInput(&untickets, mutation, p.doc, {p.Allocation(2)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
    EXPECT_TRUE(p.Authority(2).current());
    EXPECT_EQ(p.Allocation(2)->value.Outcome.LeaseRevoked.OperationID, 0u);
  }
  Context ctx = WithCanvasPlacementTicket(Context::Background(p.clock), mutation);
  Status s = p.coordinator.revokeWorkspaceInput(&ctx, mutation, p.doc, {p.Allocation(2), p.Allocation(0), p.Allocation(1)});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(p.Authority(2).current());
  EXPECT_FALSE(p.arbiter.CustodySnapshot().Active);
  // Only the granted pane's revocation went through the batch, and with it the release of its
  // held input that the retired lease asked for; the others were skipped.
  ASSERT_EQ(mutation->kinds, (std::vector<CanvasOperationKind>{kKindRevokeLease, kKindReleaseInput}));
  EXPECT_EQ(mutation->registered[0], p.Allocation(2)->value.Outcome.LeaseRevoked.OperationID);
  EXPECT_EQ(mutation->registered[1], p.Allocation(2)->value.Outcome.InputReleased.OperationID);
  ASSERT_EQ(mutation->settled.size(), 2u);
  for (const auto& [id, state] : mutation->settled) EXPECT_EQ(state, kStateSucceeded) << "operation " << id;
  EXPECT_EQ(p.Allocation(0)->value.Outcome.LeaseRevoked.State, kStateSkipped);
  EXPECT_EQ(p.Allocation(1)->value.Outcome.LeaseRevoked.State, kStateSkipped);
  EXPECT_EQ(p.Allocation(2)->value.Outcome.LeaseRevoked.State, kStateSucceeded);
  EXPECT_LT(p.Allocation(0)->value.Outcome.LeaseRevoked.OperationID, p.Allocation(1)->value.Outcome.LeaseRevoked.OperationID);

  // A batch that does not admit the revocation refuses it.
  ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[0], p.reveals[0], false));
  mutation->admit = false;
  s = p.coordinator.revokeWorkspaceInput(&ctx, mutation, p.doc, {p.Allocation(0)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
  EXPECT_EQ(p.Allocation(0)->value.Outcome.LeaseRevoked.State, kStateRefused);
}

TEST(CanvasWorkspaceLease, ReleaseForALease) {
  Panes p;
  auto pane = p.Pane(false);
  std::optional<focus::InputLease> lease = p.coordinator.grantWorkspaceInputBound(p.doc, pane, p.reveals[0], false);
  ASSERT_TRUE(lease);
  Context ctx = Context::Background(p.clock);
  auto [outcome, err] = p.coordinator.releaseWorkspaceInputForLease(&ctx, p.doc, p.Allocation(0), pane, lease->Identity());
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(outcome.InputReleased.State, sessions::CompletionState::kSucceeded);
  const CanvasOwnedAllocation value = p.Allocation(0)->value;
  ASSERT_EQ(value.FocusBindings.size(), 1u);
  ASSERT_EQ(value.FocusBindings[0].Releases.size(), 1u);
  EXPECT_EQ(value.FocusBindings[0].Releases[0].OperationID, outcome.InputReleased.OperationID);
  EXPECT_EQ(value.Outcome.InputReleased.State, kStateSucceeded);

  // A lease of another session is not this allocation's.
  sessions::ResourceIdentity foreign = lease->Identity();
  foreign.Session = "other";
  auto [refused, refused_err] = p.coordinator.releaseWorkspaceInputForLease(&ctx, p.doc, p.Allocation(0), pane, foreign);
  ASSERT_FALSE(refused_err);
  EXPECT_EQ(refused_err.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  // A report for another operation proves nothing.
  std::static_pointer_cast<Surface>(pane->surface)->answer_offset = 5;
  auto [unproven, unproven_err] = p.coordinator.releaseWorkspaceInputForLease(&ctx, p.doc, p.Allocation(0), pane, lease->Identity());
  ASSERT_FALSE(unproven_err);
  EXPECT_EQ(unproven.InputReleased.State, sessions::CompletionState::kNone);
  EXPECT_EQ(p.Allocation(0)->value.Outcome.InputReleased.State, kStateUnknown);
}

// Under a workspace command's placement ticket the release is an effect of that batch: registered
// as kind 6 and begun before the surface is asked, settled with what the surface reported, all
// within 5 s; a batch that does not admit it gets no release at all.
TEST(CanvasWorkspaceLease, ReleaseUnderAPlacementTicketIsAnEffectOfTheBatch) {
  struct Case {
    const char* name;
    bool admit, admit_begin, settle_ok, registration;
    CanvasCompletionState recorded;  // the ledger's InputReleased state
    const char* err;                 // the release's error, "" for none
    bool surface_asked;
  };
  const Case cases[] = {
      {"admitted and settled", true, true, true, true, kStateSucceeded, "", true},
      {"registration refused", false, true, true, true, kStateRefused, "WORKSPACE_MUTATION_NOT_ADMITTED", false},
      {"start refused", true, false, true, true, kStateRefused, "WORKSPACE_MUTATION_NOT_ADMITTED", false},
      {"no native canvas registration", true, true, true, false, kStateRefused, "WORKSPACE_MUTATION_NOT_ADMITTED", false},
      {"settlement refused", true, true, false, true, kStateUnknown, "canvas owner outcome unknown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panes p;
    auto pane = p.Pane(false);
    std::optional<focus::InputLease> lease = p.coordinator.grantWorkspaceInputBound(p.doc, pane, p.reveals[0], false);
    ASSERT_TRUE(lease);
    if (!c.registration) {
      std::lock_guard g(p.coordinator.lock());
      p.Allocation(0)->registration.reset();
    }
    auto mutation = std::make_shared<Mutation>();
    mutation->admit = c.admit;
    mutation->admit_begin = c.admit_begin;
    mutation->settle_ok = c.settle_ok;
    const MonoTime start = p.clock.Monotonic();
    Context ctx = WithCanvasPlacementTicket(Context::Background(p.clock), mutation);
    auto [outcome, err] = p.coordinator.releaseWorkspaceInputForLease(&ctx, p.doc, p.Allocation(0), pane, lease->Identity());
    auto surface = std::static_pointer_cast<Surface>(pane->surface);
    EXPECT_EQ(surface->release_asks, c.surface_asked ? 1 : 0);
    const CanvasOwnedAllocation value = p.Allocation(0)->value;
    const uint64_t id = value.Outcome.InputReleased.OperationID;
    ASSERT_NE(id, 0u);
    EXPECT_EQ(value.Outcome.InputReleased.State, c.recorded);
    if (*c.err == 0) {
      EXPECT_TRUE(err) << err.error().Text();
      EXPECT_EQ(outcome.InputReleased.State, sessions::CompletionState::kSucceeded);
    } else {
      ASSERT_FALSE(err);
      EXPECT_NE(err.error().Text().find(c.err), std::string::npos) << err.error().Text();
      EXPECT_NE(outcome.InputReleased.State, sessions::CompletionState::kSucceeded);
    }
    if (c.registration) {
      ASSERT_EQ(mutation->registered, std::vector<uint64_t>{id});
      EXPECT_EQ(mutation->kinds, std::vector<CanvasOperationKind>{kKindReleaseInput});
    } else {
      EXPECT_TRUE(mutation->registered.empty()) << "an allocation without a registration is not offered to the batch";
    }
    EXPECT_EQ(mutation->begun.size(), c.admit && c.registration ? 1u : 0u);
    // Settled with the batch only once begun, with the surface's report.
    if (c.surface_asked) {
      ASSERT_EQ(mutation->settled.size(), 1u);
      EXPECT_EQ(mutation->settled.at(id), kStateSucceeded);
    } else {
      EXPECT_TRUE(mutation->settled.empty());
    }
    for (const std::optional<MonoTime>& d : mutation->deadlines) {
      ASSERT_TRUE(d) << "the batch was called without the release's limit";
      EXPECT_LE(*d - start, std::chrono::seconds(5));
    }
  }
}

TEST(CanvasWorkspaceLease, RetiringAPaneLeaseReleasesThroughTheCoordinator) {
  struct Case {
    const char* name;
    uint64_t answer_offset;  // a report for another operation proves nothing
    CanvasCompletionState recorded;
    bool proven;
  };
  const Case cases[] = {
      {"the surface reports this release", 0, kStateSucceeded, true},
      {"the surface reports another operation", 5, kStateUnknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panes p;
    auto pane = p.Pane(false);
    std::static_pointer_cast<Surface>(pane->surface)->answer_offset = c.answer_offset;
    std::optional<focus::InputLease> lease = p.coordinator.grantWorkspaceInputBound(p.doc, pane, p.reveals[0], false);
    ASSERT_TRUE(lease);
    focus::ReleaseReport report = lease->RevokeCompleted(Context::Background(p.clock));
    EXPECT_EQ(report.Err.has_value(), !c.proven);
    if (report.Err) {
      EXPECT_NE(report.Err->Text().find("canvas owner outcome unknown"), std::string::npos) << report.Err->Text();
    }
    const CanvasOwnedAllocation value = p.Allocation(0)->value;
    ASSERT_NE(value.Outcome.InputReleased.OperationID, 0u);
    EXPECT_EQ(value.Outcome.InputReleased.State, c.recorded);
    ASSERT_EQ(value.FocusBindings.size(), 1u);
    ASSERT_EQ(value.FocusBindings[0].Releases.size(), 1u);
    EXPECT_EQ(value.FocusBindings[0].Releases[0].OperationID, value.Outcome.InputReleased.OperationID);
    EXPECT_EQ(value.FocusBindings[0].Releases[0].State, c.recorded);
    ASSERT_TRUE(report.Outcome.OwnerInputReleased);
    EXPECT_EQ(report.Outcome.OwnerInputReleased->OperationID, value.Outcome.InputReleased.OperationID);
  }
}

TEST(CanvasWorkspaceLease, APaneLeaseRetiredAfterTheCoordinatorHasGoneIsRefused) {
  FakeClock clock;
  focus::FocusArbiter arbiter{clock};
  std::optional<focus::InputLease> lease;
  {
    // The fixture's coordinator on an arbiter that outlives it.
    auto p = std::make_unique<Panes>();
    p->runtime->arbiter = &arbiter;
    auto pane = p->Pane(false);
    lease = p->coordinator.grantWorkspaceInputBound(p->doc, pane, p->reveals[0], false);
    ASSERT_TRUE(lease);
  }
  focus::ReleaseReport report = lease->RevokeCompleted(Context::Background(clock));
  ASSERT_TRUE(report.Err);
  EXPECT_EQ(report.Err->Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

// The surface asks the authority from an input thread of its own while the coordinator grants and
// revokes pane leases: each grant lets that thread's input through, and after each revocation no
// input runs, whichever thread asks.
TEST(CanvasWorkspaceLease, InputFromTheSurfacesThreadRunsOnlyUnderTheLiveGrant) {
  Panes p;
  auto pane = p.Pane(false);
  auto authority = std::static_pointer_cast<ArbiterInputAuthority>(pane->input);
  std::atomic<bool> stop{false};
  std::atomic<int> ran{0};
  std::thread input([&] {
    while (!stop.load()) {
      (void)authority->execute([&] {
        ran.fetch_add(1);
        return true;
      });
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::optional<focus::InputLease> lease = p.coordinator.grantWorkspaceInputBound(p.doc, pane, p.reveals[0], false);
    ASSERT_TRUE(lease);
    const int before = ran.load();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran.load() == before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_GT(ran.load(), before) << "the granted pane's input never ran";
    p.Authority(0).Revoke();
    // A call that began before the revocation may still finish; none starts after it.
    EXPECT_FALSE(p.Authority(0).current());
    const int after = ran.load();
    EXPECT_FALSE(p.Authority(0).execute([&] {
      ran.fetch_add(1);
      return true;
    }));
    EXPECT_EQ(ran.load(), after);
  }
  stop.store(true);
  input.join();
  EXPECT_EQ(p.Allocation(0)->value.Outcome.InputReleased.State, kStateSucceeded);
}

// The arbiter retires a pane lease on its own thread while the coordinator is being destroyed: the
// release either ran against the live coordinator and was proved, or found it gone and was
// refused; never a release into a coordinator that is going.
TEST(CanvasWorkspaceLease, ALeaseRetiredWhileTheCoordinatorGoesIsReleasedOrRefused) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    FakeClock clock;
    focus::FocusArbiter arbiter{clock};
    auto p = std::make_unique<Panes>();
    p->runtime->arbiter = &arbiter;
    auto pane = p->Pane(false);
    std::optional<focus::InputLease> lease = p->coordinator.grantWorkspaceInputBound(p->doc, pane, p->reveals[0], false);
    ASSERT_TRUE(lease);
    pane.reset();
    focus::ReleaseReport report;
    std::thread retire([&] { report = lease->RevokeCompleted(Context::Background(clock)); });
    p.reset();
    retire.join();
    if (report.Err) {
      EXPECT_EQ(report.Err->Text(), "DOCUMENT_AUTHORITY_REVOKED");
    } else {
      ASSERT_TRUE(report.Outcome.OwnerInputReleased);
      EXPECT_EQ(report.Outcome.OwnerInputReleased->State, sessions::CompletionState::kSucceeded);
    }
  }
}

}  // namespace
}  // namespace kiv::clients::canvas
