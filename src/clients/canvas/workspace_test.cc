#include <gtest/gtest.h>

#include <set>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/focus/arbiter.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::canvas {
namespace {

using kivsession::CanvasFrameGeometry;

// A pane surface that reports each workspace frame complete, with the geometry it was given
// (or a skewed one when told to).
struct PaneSurface final : canvasSurface,
                           HeldInputSurface,
                           kivsession::CanvasNativeStageSurface,
                           kivsession::CanvasNativeFrameRequestSource,
                           kivsession::CanvasCompletionSurface,
                           kivsession::CanvasWorkspaceFrameSurface {
  std::map<uint64_t, CanvasOperationSettlement> done;
  std::vector<std::pair<CanvasOperationKind, double>> frames;  // kind, x
  bool skew = false;
  bool fail_close = false;
  std::function<void()> on_query;

  Status Close() override { return Ok(); }
  Status ReleaseHeldInput() override { return Ok(); }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
  kivsession::CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const kivsession::CanvasNativeStageRequest&) override { return {}; }
  kivsession::CanvasNativeStageReceipt ExecuteNativeStage(const kivsession::CanvasNativeStageRequest&) override { return {}; }
  kivsession::CanvasPreparationStepReceipt PreparePinnedFrameStep(const kivsession::CanvasPreparationStepRequest&) override { return {}; }
  // What RequestPendingFrameStages answers, and how often it was asked.
  kivsession::CanvasRequestDisposition pending;
  int asked = 0;
  std::function<void()> on_asked;
  kivsession::CanvasNativeFrameRequestResult RequestPendingFrameStages() override {
    ++asked;
    if (on_asked) on_asked();
    return {pending};
  }
  std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() override { return {{}, false}; }
  std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t id) override {
    if (on_query) std::exchange(on_query, nullptr)();
    auto it = done.find(id);
    if (it == done.end()) return {{}, false};
    return {it->second, true};
  }
  CanvasOperationSettlement CloseCompleted(uint64_t id) override {
    CanvasOperationSettlement s{id, kKindClose, {}, true};
    s.Outcome.Closed = {id, fail_close ? kStateFailed : kStateSucceeded, fail_close ? std::optional<Error>(Error::New("close")) : std::nullopt};
    return s;
  }
  CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t) override { return {}; }
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetFrameCompleted(uint64_t, double, double, double, double, double, bool, bool) override {
    return {{}, std::nullopt};
  }
  Status WaitCanvasOperation(const Context&, uint64_t) override { return Ok(); }
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetWorkspaceFrameCompleted(uint64_t id, CanvasOperationKind kind, double x, double y,
                                                                                       double w, double h, double scale) override {
    frames.emplace_back(kind, x);
    CanvasOperationSettlement s{id, kind, {}, true};
    CanvasResourceOutcome& o = s.Outcome;
    o.Frame = {id, kind == kKindFrame ? kStateSucceeded : kStateSkipped, std::nullopt};
    o.Hidden = {id, kStateSucceeded, std::nullopt};
    o.Resized = {id, kStateSkipped, std::nullopt};
    o.Revealed = {id, kStateSkipped, std::nullopt};
    o.Mapped = {id, kStateSkipped, std::nullopt};
    o.Geometry = kivsession::CanvasWorkspacePlacement(skew ? x + 0.5 : x, y, w, h, scale)->Geometry;
    o.HasGeometry = true;
    done[id] = s;
    return {s, std::nullopt};
  }
};

struct Backend final : canvasBackend {
  canvasGeometry geometry;
  Result<std::shared_ptr<canvasSurface>> Attach(uintptr_t, const std::shared_ptr<CanvasSessionHandle>&, int32_t, int32_t) override {
    return Fail(Error::New("not here"));
  }
  Status Dispatch(std::function<Status()> fn) override { return fn(); }
  Result<canvasGeometry> Geometry(uintptr_t) override { return geometry; }
  Result<std::function<void()>> Observe(uintptr_t, std::function<void()>) override { return std::function<void()>([] {}); }
};

struct Runtime final : CanvasRuntime {
  bool current = true;
  std::optional<Error> admit_error;  // the runtime's refusal to admit the document
  focus::FocusArbiter* arbiter = nullptr;
  bool DocumentCurrent(const CanvasDocument&) override { return current; }
  Status Admit(const CanvasDocument&) override {
    if (admit_error) return Fail(*admit_error);
    return Ok();
  }
  focus::FocusArbiter* Focus() override { return arbiter; }
  bool rdpCanvasGenerationCurrent(const CanvasDocument&, const std::string&, uint64_t) override { return true; }
  Result<std::shared_ptr<CanvasSessionHandle>> ownedCanvasHandle(const CanvasDocument&, const std::string&, uint64_t, bool) override {
    return Fail(Error::New("no handle"));
  }
  uintptr_t Window(const CanvasDocument&) override { return 1; }
  bool WithGeneration(const CanvasDocument&, const std::string&, uint64_t, const std::function<void()>&) override { return false; }
};

struct Mutation final : placementMutation {
  std::set<uint64_t> registered, begun;
  std::map<uint64_t, CanvasCompletionState> settled;
  bool BelongsTo(const CanvasDocument&) override { return true; }
  bool registerWorkspaceBatchOperation(const Context&, uint64_t id, CanvasOperationKind) override { return registered.insert(id).second; }
  bool beginWorkspaceBatchEffect(const Context&, uint64_t id) override { return begun.insert(id).second; }
  bool settleWorkspaceBatchOperation(const Context&, uint64_t id, CanvasCompletionState state, const std::optional<Error>&) override {
    settled[id] = state;
    return true;
  }
};

struct Workspace {
  FakeClock clock;
  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
  canvasCoordinator coordinator{currentstate::NewFrontier(), backend, runtime, &clock};
  CanvasDocument document{"doc", 3};
  std::shared_ptr<Mutation> mutation = std::make_shared<Mutation>();
  std::vector<std::shared_ptr<PaneSurface>> surfaces;
  std::vector<std::shared_ptr<canvasEntry>> entries;
  uint64_t geometry_revision = 0;

  explicit Workspace(int canvases) {
    canvasGeometry g;
    g.contentWidth = g.webWidth = 1600;
    g.contentHeight = g.webHeight = 900;
    g.backingScale = 1;
    g.visible = g.topLeft = true;
    backend->geometry = g;
    EXPECT_TRUE(coordinator.ownedGeometry(document));
    geometry_revision = coordinator.OwnedSnapshot(document)->GeometryRevision;
    for (int i = 0; i < canvases; ++i) {
      auto e = std::make_shared<canvasEntry>();
      e->sessionID = "s" + std::to_string(i);
      e->generation = 1;
      e->qualified = true;
      surfaces.push_back(std::make_shared<PaneSurface>());
      e->surface = surfaces.back();
      EXPECT_TRUE(coordinator.enrollCanvas(document, e, kRoleActive));
      entries.push_back(e);
      Live(i);
    }
  }
  canvasWorkspacePanePlacement Pane(int i, double left) {
    auto a = entries[i]->allocation.lock();
    return {a->value.Identity, {left, 0, 800, 900}, 1};
  }
  CanvasOwnedAllocation Value(int i) {
    CanvasOwnedSnapshot snap = *coordinator.OwnedSnapshot(document);
    for (const CanvasOwnedAllocation& v : snap.Allocations) {
      if (v.Identity == entries[i]->allocation.lock()->value.Identity) return v;
    }
    ADD_FAILURE() << "allocation " << i << " missing";
    return {};
  }
  CanvasResourceIdentity Identity(int i) { return entries[i]->allocation.lock()->value.Identity; }
  // The pane's native registration is live and its input authority installed.
  void Live(int i) {
    auto authority = std::make_shared<ArbiterInputAuthority>(document.id, document.epoch, nullptr);
    authority->MarkInstalled();
    std::lock_guard g(coordinator.lock());
    auto a = entries[i]->allocation.lock();
    a->registration = std::make_shared<NativeCanvasRegistration>();
    a->registration->state = 2;
    entries[i]->input = authority;
  }
  // Under a context that carries the mutation as its placement ticket.
  std::pair<workspaceCanvasBatchResult, Status> Apply(const std::vector<canvasWorkspacePanePlacement>& panes) {
    Context ctx = WithCanvasPlacementTicket(Context::Background(clock), mutation);
    return coordinator.applyWorkspaceBatch(&ctx, document, mutation, geometry_revision, 5, panes);
  }
};

TEST(CanvasWorkspace, TwoPanesFramedAndAnotherCanvasHidden) {
  Workspace w(3);
  auto [result, err] = w.Apply({w.Pane(0, 0), w.Pane(1, 800)});
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_TRUE(result.Applied);
  ASSERT_EQ(result.Receipts.size(), 3u);
  for (const auto& r : result.Receipts) EXPECT_TRUE(r.complete());
  EXPECT_EQ(w.surfaces[0]->frames, (std::vector<std::pair<CanvasOperationKind, double>>{{kKindFrame, 0}}));
  EXPECT_EQ(w.surfaces[1]->frames, (std::vector<std::pair<CanvasOperationKind, double>>{{kKindFrame, 800}}));
  EXPECT_EQ(w.surfaces[2]->frames, (std::vector<std::pair<CanvasOperationKind, double>>{{kKindHide, 0}}));
  EXPECT_EQ(w.Value(0).Disposition, kDispositionLive);
  EXPECT_EQ(w.Value(1).Disposition, kDispositionLive);
  EXPECT_EQ(w.Value(2).Role, kRoleRetiring);
  EXPECT_EQ(w.Value(2).Disposition, kDispositionFailed);
  EXPECT_DOUBLE_EQ(w.entries[1]->rect.Left, 800);
  EXPECT_FALSE(w.entries[1]->visible) << "panes stay hidden until a stage turn reveals them";
  EXPECT_EQ(w.mutation->settled.size(), 3u);
}

// The document is revoked while the batch reads its receipts back: the first pane survives the
// revoke (its close failed), the second is gone. The first stays committed and hidden; the batch
// is not applied.
TEST(CanvasWorkspace, PaneGoneAtCommitLeavesEarlierPanesCommitted) {
  Workspace w(2);
  w.surfaces[0]->fail_close = true;
  w.surfaces[1]->on_query = [&] { (void)w.coordinator.revoke(w.document); };
  auto [result, err] = w.Apply({w.Pane(0, 0), w.Pane(1, 800)});
  EXPECT_FALSE(result.Applied);
  ASSERT_FALSE(err);
  CanvasOwnedSnapshot snap = *w.coordinator.OwnedSnapshot(w.document);
  ASSERT_EQ(snap.Allocations.size(), 1u) << "the released pane left the ledger";
  const CanvasOwnedAllocation& first = snap.Allocations[0];
  EXPECT_EQ(first.Identity, w.Pane(0, 0).Identity);
  EXPECT_EQ(first.Role, kRoleActive);
  EXPECT_EQ(first.Disposition, kDispositionLive);
  EXPECT_EQ(w.entries[0]->layout, 5u);
  EXPECT_FALSE(w.entries[0]->visible);
  EXPECT_EQ(w.entries[1]->layout, 0u) << "the second pane was never committed";
}

TEST(CanvasWorkspace, InexactPaneStopsTheBatch) {
  Workspace w(2);
  w.surfaces[0]->skew = true;
  auto [result, err] = w.Apply({w.Pane(0, 0), w.Pane(1, 800)});
  EXPECT_FALSE(result.Applied);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Text().find("canvas owner outcome unknown"), std::string::npos) << err.error().Text();
  EXPECT_TRUE(w.surfaces[1]->frames.empty()) << "later panes never start";
  ASSERT_EQ(w.mutation->settled.size(), 2u);
  EXPECT_EQ(w.mutation->settled.begin()->second, kStateUnknown);
  EXPECT_EQ(std::next(w.mutation->settled.begin())->second, kStateRefused);
  EXPECT_EQ(w.Value(1).Outcome.Frame.State, kStateRefused);
  EXPECT_EQ(w.entries[0]->layout, 0u);
}

// Pane input is revoked through the batch before any frame is sent: a revocation that fails or
// is not proved, a context without the batch's ticket and a runtime that does not admit the
// document each stop the batch with nothing framed.
TEST(CanvasWorkspace, InputRevocationAndAdmissionGateTheBatch) {
  enum class Release { kProved, kUnproved, kNone };
  struct Case {
    const char* name;
    Release release;
    bool ticket;
    std::optional<Error> admit_error;
    std::string want;  // empty: applied
    CanvasCompletionState lease_state;
  };
  const Case cases[] = {
      {"released and proved", Release::kProved, true, std::nullopt, "", kStateSucceeded},
      {"release not proved", Release::kUnproved, true, std::nullopt, "canvas owner outcome unknown", kStateUnknown},
      {"never granted", Release::kNone, true, std::nullopt, "", kStateSkipped},
      {"no placement ticket", Release::kProved, false, std::nullopt, "WORKSPACE_MUTATION_NOT_ADMITTED", kStateUnknown},
      {"runtime refuses admission", Release::kProved, true, DocumentAuthorityRevoked(), "DOCUMENT_AUTHORITY_REVOKED", kStateUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w(2);
    focus::FocusArbiter arbiter{w.clock};
    w.runtime->arbiter = &arbiter;
    w.runtime->admit_error = c.admit_error;
    std::optional<focus::InputLease> lease;
    if (c.release != Release::kNone) {
      focus::InputOwner owner;
      owner.Document = w.document.id;
      owner.DocumentEpoch = w.document.epoch;
      owner.Session = "s1";
      owner.Generation = 1;
      owner.Visible = [] { return true; };
      const bool proved = c.release == Release::kProved;
      owner.ReleaseHeldInput = [proved](const Context&, const sessions::ResourceIdentity& identity) {
        focus::ReleaseReport r;
        r.Outcome.Identity = identity;
        r.Outcome.InputReleased = {1, proved ? sessions::CompletionState::kSucceeded : sessions::CompletionState::kNone, std::nullopt};
        return r;
      };
      lease = arbiter.Grant(owner);
      ASSERT_TRUE(lease);
      auto authority = std::static_pointer_cast<ArbiterInputAuthority>(w.entries[1]->input);
      authority->setVisible(true);
      authority->setLease(*lease);
    }
    std::pair<workspaceCanvasBatchResult, Status> got;
    if (c.ticket) {
      got = w.Apply({w.Pane(0, 0), w.Pane(1, 800)});
    } else {
      Context ctx = Context::Background(w.clock);
      got = w.coordinator.applyWorkspaceBatch(&ctx, w.document, w.mutation, w.geometry_revision, 5, {w.Pane(0, 0), w.Pane(1, 800)});
    }
    auto& [result, err] = got;
    const CanvasOwnedAllocation granted = w.Value(1);
    if (c.want.empty()) {
      ASSERT_TRUE(err) << err.error().Text();
      EXPECT_TRUE(result.Applied);
      EXPECT_EQ(granted.Outcome.LeaseRevoked.State, c.lease_state);
      EXPECT_FALSE(arbiter.CustodySnapshot().Active) << "the lease is no longer held";
      continue;
    }
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().Text().find(c.want), std::string::npos) << err.error().Text();
    EXPECT_FALSE(result.Applied);
    EXPECT_TRUE(w.surfaces[0]->frames.empty() && w.surfaces[1]->frames.empty()) << "nothing is framed";
    EXPECT_EQ(granted.Outcome.Frame.OperationID, 0u) << "no frame operation is recorded";
    if (c.lease_state == kStateUnknown && c.release == Release::kUnproved) {
      EXPECT_EQ(granted.Outcome.LeaseRevoked.State, kStateUnknown);
      // The revocation went through the batch and was settled there with what it proved.
      ASSERT_EQ(w.mutation->settled.size(), 1u);
      EXPECT_EQ(w.mutation->settled.begin()->second, kStateUnknown);
    } else {
      EXPECT_EQ(granted.Outcome.LeaseRevoked.OperationID, 0u) << "nothing was revoked";
      EXPECT_TRUE(w.mutation->registered.empty());
    }
  }
}

TEST(CanvasWorkspace, StaleGeometryRevisionIsRefused) {
  Workspace w(1);
  w.geometry_revision += 1;
  auto [result, err] = w.Apply({w.Pane(0, 0)});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), CurrentnessChanged().Text());
  EXPECT_TRUE(w.surfaces[0]->frames.empty());
}

TEST(CanvasWorkspace, PaneSpecs) {
  auto spec = [](std::string session, std::string kind) { return canvasWorkspacePaneSpec{std::move(session), 1, std::move(kind)}; };
  struct Case {
    const char* name;
    std::vector<canvasWorkspacePaneSpec> specs;
    std::string platform;
    std::string want;  // empty: accepted
  } cases[] = {
      {"five", {spec("a", "rdp"), spec("b", "rdp"), spec("c", "rdp"), spec("d", "rdp"), spec("e", "rdp")}, "linux", "DOCUMENT_AUTHORITY_REVOKED"},
      {"three on windows", {spec("a", "rdp"), spec("b", "rdp"), spec("c", "rdp")}, "windows", "canvas owner outcome unsupported"},
      {"two on ios", {spec("a", "rdp"), spec("b", "rdp")}, "ios", "canvas owner outcome unsupported"},
      {"four elsewhere", {spec("a", "rdp"), spec("b", "stream"), spec("c", "rdp"), spec("d", "rdp")}, "linux", ""},
      {"rdp then ssh", {spec("a", "rdp"), spec("b", "ssh")}, "linux", "DOCUMENT_AUTHORITY_REVOKED"},
      {"ssh then vnc", {spec("a", "ssh"), spec("b", "vnc")}, "linux", "DOCUMENT_AUTHORITY_REVOKED"},
      {"rdp then vnc", {spec("a", "rdp"), spec("b", "vnc")}, "linux", "canvas owner outcome unsupported"},
      {"repeated", {spec("a", "rdp"), spec("a", "rdp")}, "linux", "DOCUMENT_AUTHORITY_REVOKED"},
      {"repeated after another", {spec("a", "rdp"), spec("b", "rdp"), spec("a", "rdp")}, "linux", "DOCUMENT_AUTHORITY_REVOKED"},
      {"one session in two generations", {spec("a", "rdp"), canvasWorkspacePaneSpec{"a", 2, "rdp"}}, "linux", ""},
  };
  for (const Case& c : cases) {
    Status s = validateWorkspaceBatchSpecsForPlatform(c.specs, c.platform);
    EXPECT_EQ(s ? std::string() : s.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kiv::clients::canvas

namespace kiv::clients::canvas {
namespace {

TEST(CanvasWorkspace, PendingFrameStagesAskEachLivePaneInTheOrderGiven) {
  Workspace w(2);
  w.Live(0);
  w.Live(1);
  w.surfaces[0]->pending = {2, 17};
  std::vector<int> order;
  w.surfaces[0]->on_asked = [&] { order.push_back(0); };
  w.surfaces[1]->on_asked = [&] { order.push_back(1); };
  auto [requests, err] = w.coordinator.requestWorkspacePendingFrameStages(w.document, {w.Identity(1), w.Identity(0)});
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(order, (std::vector<int>{1, 0}));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Identity, w.Identity(1));
  EXPECT_EQ(requests[0].Disposition.State, 0);
  EXPECT_EQ(requests[0].Disposition.OperationID, 0u);
  EXPECT_EQ(requests[1].Identity, w.Identity(0));
  EXPECT_EQ(requests[1].Disposition.State, 2);
  EXPECT_EQ(requests[1].Disposition.OperationID, 17u);
}

// A pane that fails its check refuses the whole request before any surface is asked; a failure
// while asking keeps what was gathered before it.
TEST(CanvasWorkspace, PendingFrameStagesRefusals) {
  struct Surfaceless final : canvasSurface {
    Status Close() override { return Ok(); }
    Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
  };
  struct Case {
    const char* name;
    std::function<std::vector<CanvasResourceIdentity>(Workspace&)> setup;
    const char* err;
    size_t requests, asked;
  };
  auto both = [](Workspace& w) { return std::vector<CanvasResourceIdentity>{w.Identity(0), w.Identity(1)}; };
  const Case cases[] = {
      {"no panes", [](Workspace&) { return std::vector<CanvasResourceIdentity>{}; }, "DOCUMENT_AUTHORITY_REVOKED", 0, 0},
      {"document not current",
       [&](Workspace& w) {
         w.runtime->current = false;
         return both(w);
       },
       "DOCUMENT_AUTHORITY_REVOKED", 0, 0},
      {"a pane twice", [](Workspace& w) { return std::vector<CanvasResourceIdentity>{w.Identity(0), w.Identity(0)}; }, "DOCUMENT_AUTHORITY_REVOKED",
       0, 0},
      {"another document epoch",
       [](Workspace& w) {
         CanvasResourceIdentity other = w.Identity(1);
         other.DocumentEpoch += 1;
         return std::vector<CanvasResourceIdentity>{w.Identity(0), other};
       },
       "DOCUMENT_AUTHORITY_REVOKED", 0, 0},
      {"an identity the allocation does not have",
       [](Workspace& w) {
         CanvasResourceIdentity other = w.Identity(1);
         other.SessionGeneration += 1;
         return std::vector<CanvasResourceIdentity>{w.Identity(0), other};
       },
       "canvas owner outcome unknown", 0, 0},
      {"no live registration",
       [&](Workspace& w) {
         std::lock_guard g(w.coordinator.lock());
         w.entries[1]->allocation.lock()->registration->state = 1;
         return both(w);
       },
       "canvas owner outcome unknown", 0, 0},
      {"input authority not installed",
       [&](Workspace& w) {
         w.entries[1]->input = std::make_shared<ArbiterInputAuthority>(w.document.id, w.document.epoch, nullptr);
         return both(w);
       },
       "canvas owner outcome unknown", 0, 0},
      {"a surface that cannot report its stages",
       [&](Workspace& w) {
         w.entries[1]->surface = std::make_shared<Surfaceless>();
         return both(w);
       },
       "canvas owner outcome unsupported", 0, 0},
      {"an invalid disposition",
       [&](Workspace& w) {
         w.surfaces[1]->pending = {1, 0};
         return both(w);
       },
       "canvas owner outcome unknown", 2, 2},
      {"the document revoked while asking",
       [&](Workspace& w) {
         w.surfaces[0]->on_asked = [&w] { w.runtime->current = false; };
         return both(w);
       },
       "DOCUMENT_AUTHORITY_REVOKED", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w(2);
    w.Live(0);
    w.Live(1);
    std::vector<CanvasResourceIdentity> panes = c.setup(w);
    auto [requests, err] = w.coordinator.requestWorkspacePendingFrameStages(w.document, panes);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), c.err);
    EXPECT_EQ(requests.size(), c.requests);
    EXPECT_EQ(static_cast<size_t>(w.surfaces[0]->asked + w.surfaces[1]->asked), c.asked);
    if (c.requests == 2) {
      EXPECT_EQ(requests[1].Identity, w.Identity(1));
      EXPECT_EQ(requests[1].Disposition.State, 0) << "an invalid answer is kept as none";
      EXPECT_EQ(requests[1].Disposition.OperationID, 0u);
    }
  }
}

}  // namespace
}  // namespace kiv::clients::canvas
