// Native canvas registrations and the stage maps: the source and observation floors, the request
// shapes, the roads of the stage kinds, reveals joining mapping turns and the maps keeping the
// first operation of a key.
#include "clients/presentation/native_stage.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/journal.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::presentation {
namespace {

using kivsession::canvasFrameReference;

struct nullSurface : kivsession::CanvasNativeStageSurface {
  kivsession::CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const CanvasNativeStageRequest&) override {
    return {};
  }
  kivsession::CanvasNativeStageReceipt ExecuteNativeStage(const CanvasNativeStageRequest&) override { return {}; }
  kivsession::CanvasPreparationStepReceipt PreparePinnedFrameStep(const kivsession::CanvasPreparationStepRequest&) override {
    return {};
  }
};

// The page's window, as the processor binds it.
struct pageWindow final : uiprocessor::DocumentWindow {
  std::uint64_t ID() const override { return 7; }
  std::string Name() const override { return "main"; }
  void* NativeWindow() const override { return const_cast<int*>(&handle); }
  int handle = 0;
};

// The processor's workspace owner: it is compared, never asked to run a command.
struct ownerHost final : uiprocessor::Host {
  Result<uiprocessor::DesktopReplyResult> Execute(const kiv::Context&, uiprocessor::NativeDocument&,
                                                  const uiprocessor::DesktopConnectCommand&) override {
    return Fail(Error::New("no command runs here"));
  }
};

// The processor's capture of the page's document; its fences differ only in what a case changes.
struct processorCapture {
  std::shared_ptr<uiprocessor::Host> host = std::make_shared<ownerHost>();
  std::shared_ptr<uiprocessor::NativeDocument> document = [] {
    uiprocessor::NativeDocumentOptions o;
    o.ContextID = "doc-1";
    o.ProcessGeneration = 1;
    o.ContextGeneration = 4;
    o.SubscriptionGeneration = 1;
    return *uiprocessor::newNativeDocumentForTarget(std::make_shared<pageWindow>(), "", o);
  }();
  std::shared_ptr<uiprocessor::journal> journal = std::make_shared<uiprocessor::journal>(1);
  int processor = 0;  // its address stands for the processor, compared and never called

  uiprocessor::NativeWorkspaceFence Fence(std::uint64_t control) const {
    uiprocessor::NativeWorkspaceFence f;
    f.processor = reinterpret_cast<const uiprocessor::Processor*>(&processor);
    f.host = host;
    f.document = document;
    f.journal = journal;
    f.profile = {2};
    f.contextGeneration = 4;
    f.processGeneration = 1;
    f.controlGeneration = control;
    return f;
  }
};

struct fakeStageHost : NativeStageHost {
  processorCapture capture;
  NativeStageBasis FirstJoin() {
    NativeStageBasis b{true, this, "", 3, {1, 1, 1}, 2};
    b.fence = capture.Fence(3);
    return b;
  }
  NativeStageBasis JoinedLayout() {
    NativeStageBasis b{false, nullptr, "offer-1", 3, {1, 1, 1}, 2};
    b.fence = capture.Fence(3);
    return b;
  }

  bool current = true;
  std::optional<NativeStageBasis> basis = FirstJoin();
  uint64_t next = 0;
  bool ledger_full = false;
  bool start_ok = true;
  std::vector<uint8_t> recorded;
  std::vector<uint64_t> started, unstarted;

  bool RegistrationCurrent(const nativeCanvasRegistration&) override { return current; }
  std::optional<NativeStageBasis> PlacementBasis(const nativeCanvasRegistration&, CanvasNativeStageKind) override {
    return basis;
  }
  uint64_t RecordCanvasOperation(const nativeCanvasRegistration&, CanvasNativeStageKind kind) override {
    if (ledger_full) return 0;
    recorded.push_back(CoordinatorOperationKind(kind));
    return ++next;
  }
  void SettleUnstarted(const nativeCanvasRegistration&, nativeCanvasStageTurn&, nativeCanvasStageOperation& operation,
                       kivsession::CanvasCompletionState) override {
    unstarted.push_back(operation.request.OperationID);
  }
  bool StartTurn(nativeCanvasRegistration&, const std::shared_ptr<nativeCanvasStageTurn>&,
                 const std::shared_ptr<nativeCanvasStageOperation>& operation) override {
    started.push_back(operation->request.OperationID);
    return start_ok;
  }
  bool join_ok = true;
  std::vector<uint64_t> joined;
  bool JoinTurn(nativeCanvasRegistration&, const std::shared_ptr<nativeCanvasStageTurn>&,
                const std::shared_ptr<nativeCanvasStageOperation>& operation) override {
    joined.push_back(operation->request.OperationID);
    return join_ok;
  }
};

struct NativeStageTest : ::testing::Test {
  std::shared_ptr<nullSurface> surface = std::make_shared<nullSurface>();
  CanvasSurfaceIdentity identity{"doc-1", 4, "s-1", 2, 11, 21};
  fakeStageHost host;
  std::shared_ptr<NativeStageMaps> maps = std::make_shared<NativeStageMaps>();
  nativeCanvasRegistration registration{identity, surface, maps, host};

  void SetUp() override {
    registration.profile = {2};
    registration.state = 2;
  }

  PinnedCanvasFrameReference Frame(uint64_t id, uint64_t epoch, uint32_t width = 640, uint32_t height = 480) {
    auto ref = std::make_shared<canvasFrameReference>();
    ref->owner = surface;
    ref->identity = identity;
    ref->frame = {id, width, height};
    ref->surfaceEpoch = epoch;
    return PinnedCanvasFrameReference{ref};
  }
  void Joined() { host.basis = host.JoinedLayout(); }
};

TEST_F(NativeStageTest, TheSourceFloorAdmitsRepeatsAndNewerEpochReplaysOnly) {
  auto frame = Frame(5, 1);
  auto first = registration.RequestPreparation(frame, 5);
  ASSERT_EQ(first.State, 1);
  EXPECT_EQ(registration.latestFrame, 5u);
  // The same revision and reference: the first operation again, recorded once.
  auto repeat = registration.RequestPreparation(frame, 5);
  EXPECT_EQ(repeat.State, 2);
  EXPECT_EQ(repeat.OperationID, first.OperationID);
  EXPECT_EQ(host.recorded.size(), 1u);
  // One below the floor.
  auto below = registration.RequestPreparation(Frame(4, 1), 4);
  EXPECT_EQ(below.State, 0);
  EXPECT_EQ(below.OperationID, 0u);
  // The same revision with another reference: only the same frame at a newer surface epoch.
  EXPECT_EQ(registration.RequestPreparation(Frame(5, 1), 5).State, 0);
  EXPECT_EQ(registration.RequestPreparation(Frame(5, 2, 640, 400), 5).State, 0);
  auto replay = registration.RequestPreparation(Frame(5, 2), 5);
  EXPECT_EQ(replay.State, 1);
  EXPECT_NE(replay.OperationID, first.OperationID);
  EXPECT_EQ(host.recorded, (std::vector<uint8_t>{11, 11}));
}

TEST_F(NativeStageTest, RefusedRequestsLeaveTheFloorsAndMapsAlone) {
  struct Case {
    const char* name;
    std::function<CanvasRequestDisposition()> request;
  };
  auto frame = Frame(5, 1);
  const Case cases[] = {
      {"revision 0", [&] { return registration.RequestMapping(frame, 0); }},
      {"no frame", [&] { return registration.RequestMapping({}, 5); }},
      {"observation 0", [&] { return registration.RequestGeometryRefresh(0); }},
      {"reveal without a mapping turn", [&] { return registration.RequestReveal(frame, 5); }},
      {"geometry refresh on a first join", [&] { return registration.RequestGeometryRefresh(3); }},
      {"a kind of no stage", [&] { return registration.requestFrame(9, frame, 5); }},
      {"a preparation of an empty frame", [&] { return registration.RequestPreparation(Frame(5, 1, 0, 480), 5); }},
      {"a preparation over 16384 rows", [&] { return registration.RequestPreparation(Frame(5, 1, 640, 16385), 5); }},
      {"a registration made under no selected profile",
       [&] {
         registration.profile = {1};
         auto d = registration.RequestPreparation(frame, 5);
         registration.profile = {2};
         return d;
       }},
      {"a basis without the processor's fence",
       [&] {
         auto kept = std::exchange(host.basis->fence, std::nullopt);
         auto d = registration.RequestPreparation(frame, 5);
         host.basis->fence = kept;
         return d;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = c.request();
    EXPECT_EQ(d.State, 0);
    EXPECT_EQ(d.OperationID, 0u);
  }
  EXPECT_EQ(registration.latestFrame, 0u);
  EXPECT_EQ(registration.latestObservation, 0u);
  EXPECT_TRUE(host.recorded.empty());
  EXPECT_TRUE(maps->nativeStageIDs.empty());
  // A request that carries a placement is refused for every kind.
  for (CanvasNativeStageKind kind : {kStageMapping, kStageReveal, kStageGeometry, kStagePreparation}) {
    CanvasNativeStageRequest r;
    r.Identity = identity;
    r.Kind = kind;
    if (kind == kStageGeometry) {
      r.ObservationRevision = 1;
    } else {
      r.SourceRevision = 5;
      r.Frame = frame;
    }
    r.Placement.Width = 1;
    EXPECT_EQ(enqueueNativeCanvasStage(registration, r).State, 0) << int(kind);
  }
  // An inactive registration, and a full ledger.
  registration.state = 0;
  EXPECT_EQ(registration.RequestPreparation(frame, 5).State, 0);
  registration.state = 2;
  host.ledger_full = true;
  EXPECT_EQ(registration.RequestPreparation(frame, 5).State, 0);
  EXPECT_EQ(registration.latestFrame, 0u);
  EXPECT_TRUE(maps->nativeTurns.empty());
}

TEST_F(NativeStageTest, TheRoadOfEachKind) {
  Joined();
  EXPECT_EQ(registration.RequestPreparation(Frame(5, 1), 5).State, 0);  // preparation only on a first join
  // A joined-layout mapping waits for its reveal, which joins its turn.
  auto frame = Frame(6, 1);
  auto mapping = registration.RequestMapping(frame, 6);
  ASSERT_EQ(mapping.State, 1);
  ASSERT_EQ(host.started.size(), 1u);
  auto turn = maps->nativeTurns.at(mapping.OperationID);
  EXPECT_FALSE(turn->ready);
  auto reveal = registration.RequestReveal(frame, 6);
  ASSERT_EQ(reveal.State, 1);
  EXPECT_EQ(maps->nativeTurns.at(reveal.OperationID), turn);
  EXPECT_TRUE(turn->ready);
  EXPECT_EQ(host.started.size(), 1u);  // a joining reveal starts no task
  EXPECT_EQ(host.joined, (std::vector<uint64_t>{reveal.OperationID}));
  EXPECT_EQ(registration.RequestReveal(frame, 6).State, 2);
  // A geometry refresh at the observation floor is enqueued again and answered by the key.
  auto geometry = registration.RequestGeometryRefresh(3);
  ASSERT_EQ(geometry.State, 1);
  EXPECT_TRUE(maps->nativeTurns.at(geometry.OperationID)->ready);
  EXPECT_EQ(registration.RequestGeometryRefresh(3).OperationID, geometry.OperationID);
  EXPECT_EQ(registration.RequestGeometryRefresh(2).State, 0);
  EXPECT_EQ(host.recorded, (std::vector<uint8_t>{2, 4, 5}));
}

TEST_F(NativeStageTest, AKeyAnswersItsFirstOperationAfterItsTurnFinished) {
  auto frame = Frame(5, 1);
  auto first = registration.RequestPreparation(frame, 5);
  ASSERT_EQ(first.State, 1);
  {
    std::lock_guard lock(maps->mu);
    maps->nativeTurns.at(first.OperationID)->finished = true;
  }
  auto again = registration.RequestPreparation(frame, 5);
  EXPECT_EQ(again.State, 2);
  EXPECT_EQ(again.OperationID, first.OperationID);
  EXPECT_EQ(host.started.size(), 1u);  // the stage runs once
  EXPECT_EQ(maps->nativeStageIDs.size(), 1u);
  // A turn that cannot start is settled unstarted; its key stays.
  host.start_ok = false;
  auto refused = registration.RequestMapping(Frame(7, 1), 7);
  EXPECT_EQ(refused.State, 0);
  ASSERT_EQ(host.unstarted.size(), 1u);
  EXPECT_EQ(registration.latestFrame, 5u);
  EXPECT_EQ(maps->nativeStageIDs.size(), 2u);
}

// A stage that joins a running turn but cannot be placed (its first join no longer takes it) is
// settled unstarted and refused; the turn it joined keeps running.
TEST_F(NativeStageTest, AJoiningStageThatCannotBePlacedIsSettledAndTheTurnKept) {
  auto frame = Frame(6, 1);
  auto mapping = registration.RequestMapping(frame, 6);
  ASSERT_EQ(mapping.State, 1);
  host.join_ok = false;
  auto reveal = registration.RequestReveal(frame, 6);
  EXPECT_EQ(reveal.State, 0);
  EXPECT_EQ(reveal.OperationID, 0u);
  ASSERT_EQ(host.joined.size(), 1u);
  EXPECT_EQ(host.unstarted, host.joined);
  std::lock_guard lock(maps->mu);
  EXPECT_FALSE(maps->nativeTurns.at(mapping.OperationID)->finished);
}

// A reveal joins only a mapping turn of the same basis: on a joined layout of the same join proof
// (once the record's proof was replaced the waiting mapping's turn takes no reveal), and on
// either road of the same processor admission as the turn's fence (a fence captured after the
// processor moved on takes no turn captured before). Once the basis is the turn's again the
// reveal joins.
TEST_F(NativeStageTest, ARevealJoinsOnlyATurnOfTheSameProofAndAdmission) {
  struct Case {
    const char* name;
    bool joined;
    std::function<void(NativeStageBasis&)> change;
  };
  int other_proof = 0;
  const processorCapture other_document;
  const Case cases[] = {
      {"another join proof", true, [&](NativeStageBasis& b) { b.proof = &other_proof; }},
      {"a joined layout's fence at another control generation", true,
       [](NativeStageBasis& b) { b.fence->controlGeneration = 4; }},
      {"a first join's fence at another control generation", false,
       [](NativeStageBasis& b) { b.fence->controlGeneration = 4; }},
      {"a fence of another document", true, [&](NativeStageBasis& b) { b.fence->document = other_document.document; }},
      {"a fence under another profile", false, [](NativeStageBasis& b) { b.fence->profile = {3}; }},
  };
  int proof = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeStageHost stages;
    stages.basis = c.joined ? stages.JoinedLayout() : stages.FirstJoin();
    stages.basis->proof = c.joined ? &proof : nullptr;
    auto own = std::make_shared<NativeStageMaps>();
    nativeCanvasRegistration r{identity, surface, own, stages};
    r.profile = {2};
    r.state = 2;
    auto frame = Frame(6, 1);
    auto mapping = r.RequestMapping(frame, 6);
    ASSERT_EQ(mapping.State, 1);
    const NativeStageBasis turn_basis = *stages.basis;
    c.change(*stages.basis);
    auto refused = r.RequestReveal(frame, 6);
    EXPECT_EQ(refused.State, 0);
    EXPECT_EQ(refused.OperationID, 0u);
    EXPECT_TRUE(stages.joined.empty());
    EXPECT_EQ(stages.recorded.size(), 1u) << "the refused reveal reached the ledger";
    stages.basis = turn_basis;
    auto reveal = r.RequestReveal(frame, 6);
    ASSERT_EQ(reveal.State, 1);
    EXPECT_EQ(own->nativeTurns.at(reveal.OperationID), own->nativeTurns.at(mapping.OperationID));
  }
}

// The maps hold what can still be answered: every key below a floor leaves them as newer frames
// and observations come, the latest keys still answer their first operation, and a request
// below the floor stays refused.
TEST_F(NativeStageTest, KeysBelowTheFloorsLeaveTheMaps) {
  struct Case {
    const char* name;
    bool joined;
    // Asks for stage n; a frame of revision n is made once, so asking again asks with the same one.
    std::function<CanvasRequestDisposition(const PinnedCanvasFrameReference&, nativeCanvasRegistration&, uint64_t)> request;
  };
  const Case cases[] = {
      {"mapping and reveal of each frame", false,
       [](const PinnedCanvasFrameReference& frame, nativeCanvasRegistration& r, uint64_t n) {
         auto mapped = r.RequestMapping(frame, n);
         if (mapped.State != 1) return mapped;
         return r.RequestReveal(frame, n);
       }},
      {"geometry refresh of each observation", true,
       [](const PinnedCanvasFrameReference&, nativeCanvasRegistration& r, uint64_t n) { return r.RequestGeometryRefresh(n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeStageHost stages;
    if (c.joined) stages.basis = stages.JoinedLayout();
    auto own = std::make_shared<NativeStageMaps>();
    nativeCanvasRegistration r{identity, surface, own, stages};
    r.profile = {2};
    r.state = 2;
    std::map<uint64_t, PinnedCanvasFrameReference> frames;
    auto ask = [&](uint64_t n) {
      if (!frames.count(n)) frames.emplace(n, Frame(n, 1));
      return c.request(frames.at(n), r, n);
    };
    for (uint64_t n = 1; n <= 40; ++n) {
      ASSERT_EQ(ask(n).State, 1) << "request " << n;
      std::lock_guard lock(own->mu);
      EXPECT_LE(own->nativeStageIDs.size(), 2u) << "after request " << n;
      EXPECT_LE(own->nativeTurns.size(), 2u) << "after request " << n;
    }
    // The latest key still answers its first operation, recording nothing new.
    const size_t recorded = stages.recorded.size();
    EXPECT_EQ(ask(40).State, 2);
    EXPECT_EQ(stages.recorded.size(), recorded);
    EXPECT_EQ(ask(39).State, 0) << "below the floor";
  }
}

}  // namespace
}  // namespace kiv::clients::presentation
