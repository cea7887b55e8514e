#include "shell/application/embedded_chrome_lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>

namespace kiv::shell::application {
namespace {

using Mouse = EmbeddedChromeMouse;

// A window's composition as the lease sees it: a sample that tests move, completion queues
// they complete, and a UI thread whose posted work runs when the test says.
struct FakeChrome {
  std::mutex mu;
  EmbeddedChromeSample now;
  std::optional<Error> sampleErr;
  std::optional<Error> submitErr;
  std::vector<std::shared_ptr<EmbeddedChromeCompletion>> queues;
  bool deliver = true, capture = false;
  std::optional<std::pair<int32_t, int32_t>> at = std::pair{10, 10};
  Status focusResult = Ok();
  Status releaseResult = Ok();
  std::vector<uint32_t> routed;
  int cancels = 0, focuses = 0, releases = 0, retires = 0, dispatches = 0;
  std::deque<std::function<void()>> ui;

  FakeChrome() {
    now.ControllerVisible = true;
    now.Ready = true;
    now.OwnerEpoch = 7;
    now.DocumentEpoch = 3;
    now.Bounds = {0, 0, 800, 600};
    now.ClientBounds = now.Bounds;
    now.DPI = 96;
    now.RasterizationScale = 1.0;
    now.Zoom = 1.0;
  }

  EmbeddedChromeBackend Backend() {
    EmbeddedChromeBackend b;
    b.sample = [this] {
      std::lock_guard l(mu);
      return std::pair{now, sampleErr};
    };
    b.submit = [this]() -> Result<std::shared_ptr<EmbeddedChromeCompletion>> {
      std::lock_guard l(mu);
      if (submitErr) return Fail(*submitErr);
      queues.push_back(std::make_shared<EmbeddedChromeCompletion>());
      return queues.back();
    };
    b.route = [this](const Mouse& m) {
      std::lock_guard l(mu);
      routed.push_back(m.Message);
      return deliver;
    };
    b.point = [this](const Mouse&) {
      std::lock_guard l(mu);
      return at;
    };
    b.captured = [this] {
      std::lock_guard l(mu);
      return capture;
    };
    b.cancelCapture = [this] {
      std::lock_guard l(mu);
      ++cancels;
    };
    b.focus = [this] {
      std::lock_guard l(mu);
      ++focuses;
      return focusResult;
    };
    b.release = [this] {
      std::lock_guard l(mu);
      ++releases;
      return releaseResult;
    };
    b.retire = [this](EmbeddedChromeLeaseCore*) {
      std::lock_guard l(mu);
      ++retires;
    };
    b.dispatch = [this](std::function<void()> f) {
      std::lock_guard l(mu);
      ++dispatches;
      ui.push_back(std::move(f));
    };
    return b;
  }

  // Runs the UI thread's queued work, including what it queues meanwhile.
  void RunUI() {
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard l(mu);
        if (ui.empty()) return;
        f = std::move(ui.front());
        ui.pop_front();
      }
      f();
    }
  }
  void Resize(int32_t right) {
    std::lock_guard l(mu);
    now.Bounds.Right = right;
  }
};

EmbeddedChromeCommit CommitFor(const EmbeddedChromeSample& s, uint64_t revision, uint64_t geometry = 1) {
  EmbeddedChromeCommit c;
  c.OwnerEpoch = s.OwnerEpoch;
  c.DocumentEpoch = s.DocumentEpoch;
  c.GeometryEpoch = geometry;
  c.ChromeRevision = revision;
  c.Sample = s;
  c.Regions.push_back({"hud", "hud", "reserved", {0, 0, 100, 50}, ChromeRect{0, 0, 100, 50}});
  return c;
}

struct LeaseFixture : ::testing::Test {
  FakeClock clock;
  FakeChrome fake;
  std::shared_ptr<EmbeddedChromeLeaseCore> lease;
  void SetUp() override {
    auto made = EmbeddedChromeLeaseCore::New(fake.Backend(), fake.now, clock);
    ASSERT_TRUE(made);
    lease = *made;
  }
  // Commits, completes the queue and settles on the UI thread: a live layout.
  void Live(uint64_t revision, EmbeddedChromeCommit c) {
    c.ChromeRevision = revision;
    auto [r, err] = lease->Commit(c);
    ASSERT_FALSE(err) << err->Text();
    fake.queues.back()->Complete(Ok());
    fake.RunUI();
    ASSERT_EQ(lease->Receipt(r).first.State, "completed");
  }
  void Live(uint64_t revision) { Live(revision, CommitFor(fake.now, revision)); }
};

TEST(EmbeddedChromeLease, OnlyFromAReadyCurrentSample) {
  FakeClock clock;
  FakeChrome fake;
  for (auto bend : std::vector<std::function<void(EmbeddedChromeSample&)>>{
           [](auto& s) { s.Ready = false; }, [](auto& s) { s.Retired = true; }, [](auto& s) { s.OwnerEpoch = 0; },
           [](auto& s) { s.DocumentEpoch = 0; }}) {
    EmbeddedChromeSample s = fake.now;
    bend(s);
    auto made = EmbeddedChromeLeaseCore::New(fake.Backend(), s, clock);
    ASSERT_FALSE(made);
    EXPECT_TRUE(Is(made.error(), ErrEmbeddedCompositionUnsupported()));
  }
}

TEST(EmbeddedChromeLease, CommitValidation) {
  FakeChrome fake;
  const auto& s = fake.now;
  EmbeddedChromeProtectedBoundary boundary{"guard", 1, {300, 300, 400, 400}, s.Bounds};
  struct Case {
    const char* name;
    std::function<void(EmbeddedChromeCommit&)> bend;
    bool valid;
  } cases[] = {
      {"plain", [](auto&) {}, true},
      {"revision 2^53-1", [](auto& c) { c.ChromeRevision = (uint64_t{1} << 53) - 1; }, true},
      {"revision 2^53", [](auto& c) { c.ChromeRevision = uint64_t{1} << 53; }, false},
      {"revision 0", [](auto& c) { c.ChromeRevision = 0; }, false},
      {"geometry epoch 0", [](auto& c) { c.GeometryEpoch = 0; }, false},
      {"other owner", [](auto& c) { c.OwnerEpoch = 8; }, false},
      {"other document", [](auto& c) { c.DocumentEpoch = 4; }, false},
      {"other geometry", [](auto& c) { c.Sample.Zoom = 1.25; }, false},
      {"32 regions",
       [](auto& c) {
         c.Regions.clear();
         for (int i = 0; i < 32; ++i) c.Regions.push_back({"r" + std::to_string(i), "menu", "reserved", {i, 0, i + 1, 1}, std::nullopt});
       },
       true},
      {"33 regions",
       [](auto& c) {
         c.Regions.clear();
         for (int i = 0; i < 33; ++i) c.Regions.push_back({"r" + std::to_string(i), "menu", "reserved", {i, 0, i + 1, 1}, std::nullopt});
       },
       false},
      {"id of 256 bytes", [](auto& c) { c.Regions[0].ID = std::string(256, 'a'); }, true},
      {"id of 257 bytes", [](auto& c) { c.Regions[0].ID = std::string(257, 'a'); }, false},
      {"empty id", [](auto& c) { c.Regions[0].ID = ""; }, false},
      {"repeated id", [](auto& c) { c.Regions.push_back(c.Regions[0]); }, false},
      {"strip transient", [](auto& c) { c.Regions[0].Kind = "strip"; c.Regions[0].Role = "transient"; }, false},
      {"pane-header reserved", [](auto& c) { c.Regions[0].Kind = "pane-header"; }, true},
      {"unknown kind", [](auto& c) { c.Regions[0].Kind = "banner"; }, false},
      {"toast transient", [](auto& c) { c.Regions[0].Kind = "toast"; c.Regions[0].Role = "transient"; }, true},
      {"toast transient over the boundary",
       [&](auto& c) {
         c.ProtectedBoundary = boundary;
         c.Regions[0] = {"t", "toast", "transient", {350, 350, 450, 450}, std::nullopt};
       },
       false},
      {"toast transient touching the boundary",
       [&](auto& c) {
         c.ProtectedBoundary = boundary;
         c.Regions[0] = {"t", "toast", "transient", {400, 300, 450, 400}, std::nullopt};
       },
       true},
      {"toast reserved over the boundary",
       [&](auto& c) {
         c.ProtectedBoundary = boundary;
         c.Regions[0] = {"t", "toast", "reserved", {350, 350, 450, 450}, std::nullopt};
       },
       true},
      {"boundary input one pixel short",
       [&](auto& c) {
         c.ProtectedBoundary = boundary;
         c.ProtectedBoundary->Input.Right -= 1;
       },
       false},
      {"boundary visual past the bounds",
       [&](auto& c) {
         c.ProtectedBoundary = boundary;
         c.ProtectedBoundary->Visual.Right = 801;
       },
       false},
      {"boundary visual on the bounds' edge",
       [&](auto& c) {
         c.ProtectedBoundary = boundary;
         c.ProtectedBoundary->Visual = {700, 500, 800, 600};
       },
       true},
      {"boundary cycle 0",
       [&](auto& c) {
         c.ProtectedBoundary = boundary;
         c.ProtectedBoundary->ProtectionCycle = 0;
       },
       false},
      {"region named as the boundary",
       [&](auto& c) {
         c.ProtectedBoundary = boundary;
         c.Regions[0].ID = "guard";
       },
       false},
      {"empty visual", [](auto& c) { c.Regions[0].Visual = {5, 5, 5, 9}; }, false},
      {"hit outside its visual", [](auto& c) { c.Regions[0].Hit = ChromeRect{0, 0, 101, 50}; }, false},
      {"empty hit", [](auto& c) { c.Regions[0].Hit = ChromeRect{3, 3, 3, 3}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto commit = CommitFor(s, 1);
    c.bend(commit);
    EXPECT_EQ(ValidChromeCommit(commit, s), c.valid);
  }
  for (auto bend : std::vector<std::function<void(EmbeddedChromeSample&)>>{
           [](auto& x) { x.DPI = 0; }, [](auto& x) { x.RasterizationScale = 0; },
           [](auto& x) { x.RasterizationScale = std::numeric_limits<double>::infinity(); }, [](auto& x) { x.Zoom = 0; },
           [](auto& x) { x.Zoom = std::nan(""); }}) {
    EmbeddedChromeSample odd = s;
    bend(odd);
    EXPECT_FALSE(ValidChromeCommit(CommitFor(odd, 1), odd));
  }
}

TEST_F(LeaseFixture, ACompletedCommitIsLiveUntilTheGeometryChanges) {
  auto [r, err] = lease->Commit(CommitFor(fake.now, 5));
  ASSERT_FALSE(err);
  EXPECT_EQ(r.State, "pending");
  EXPECT_EQ(r.ChromeRevision, 5u);
  EXPECT_EQ(lease->Sample().first.ChromeRevision, 0u) << "nothing live while pending";
  EXPECT_TRUE(Is(lease->PendingSettlement().error(), ErrEmbeddedCompositionUnresolved()));
  fake.queues.back()->Complete(Ok());
  EXPECT_EQ(lease->Receipt(r).first.State, "pending") << "settlement waits for the UI thread";
  fake.RunUI();
  auto [s, serr] = lease->Sample();
  ASSERT_FALSE(serr);
  EXPECT_EQ(s.ChromeRevision, 5u);
  EXPECT_EQ(s.CommitState, "completed");
  EXPECT_TRUE(lease->PendingSettlement());

  // Same revision again, then a lower geometry epoch.
  EXPECT_TRUE(Is(*lease->Commit(CommitFor(fake.now, 5, 2)).second, ErrEmbeddedCompositionUnresolved()));
  EXPECT_TRUE(Is(*lease->Commit(CommitFor(fake.now, 6, 0)).second, ErrEmbeddedCompositionStale()));

  int cancels = fake.cancels;
  fake.Resize(801);
  auto [after, aerr] = lease->Sample();
  ASSERT_FALSE(aerr);
  EXPECT_EQ(after.ChromeRevision, 0u);
  EXPECT_EQ(after.CommitState, "superseded");
  EXPECT_EQ(fake.cancels, cancels + 1);
  EXPECT_EQ(lease->Receipt(r).first.State, "superseded");
  // The same geometry epoch with the new geometry is refused; a new epoch is taken.
  EXPECT_TRUE(Is(*lease->Commit(CommitFor(fake.now, 6, 1)).second, ErrEmbeddedCompositionStale()));
  EXPECT_FALSE(lease->Commit(CommitFor(fake.now, 6, 2)).second);
  // An older receipt is stale.
  auto [old, oerr] = lease->Receipt(r);
  EXPECT_TRUE(Is(*oerr, ErrEmbeddedCompositionStale()));
  EXPECT_EQ(old.State, "pending") << "the given receipt comes back";
}

TEST_F(LeaseFixture, ALateCompletionReadsUnresolvedThenFailed) {
  auto [r, err] = lease->Commit(CommitFor(fake.now, 1));
  ASSERT_FALSE(err);
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(lease->Receipt(r).first.State, "pending");
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(lease->Receipt(r).first.State, "unresolved");
  clock.Advance(std::chrono::seconds(1));
  fake.queues.back()->Complete(Ok());
  fake.RunUI();
  EXPECT_EQ(lease->Receipt(r).first.State, "failed");
  EXPECT_EQ(lease->Sample().first.ChromeRevision, 0u);
  EXPECT_TRUE(Is(*lease->Commit(CommitFor(fake.now, 2)).second, ErrEmbeddedCompositionUnresolved())) << "a failed lease takes no commit";
  EXPECT_TRUE(Is(lease->PendingSettlement().error(), ErrEmbeddedCompositionStale()));
  EXPECT_TRUE(lease->Close());
}

TEST_F(LeaseFixture, SettlementRows) {
  struct Case {
    const char* name;
    std::function<void(FakeChrome&, EmbeddedChromeLeaseCore&)> between;  // after submit, before settling
    Status completion;
    const char* state;
  } cases[] = {
      {"completed", [](auto&, auto&) {}, Ok(), "completed"},
      {"restricted meanwhile", [](auto&, auto& l) { l.Restrict(); }, Ok(), "superseded"},
      {"resized meanwhile", [](auto& f, auto&) { f.Resize(700); }, Ok(), "superseded"},
      {"completion failed", [](auto&, auto&) {}, Fail(Error::New("commit lost")), "failed"},
      {"new document", [](auto& f, auto&) { f.now.DocumentEpoch = 4; }, Ok(), "failed"},
      {"sample failed", [](auto& f, auto&) { f.sampleErr = Error::New("gone"); }, Ok(), "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChrome f;
    auto l = *EmbeddedChromeLeaseCore::New(f.Backend(), f.now, clock);
    auto [r, err] = l->Commit(CommitFor(f.now, 1));
    ASSERT_FALSE(err);
    c.between(f, *l);
    f.queues.back()->Complete(c.completion);
    f.RunUI();
    f.sampleErr.reset();
    f.now.DocumentEpoch = 3;
    f.Resize(800);
    // Read the state directly: Receipt samples, and a changed geometry is the test's own.
    auto [s, serr] = l->Sample();
    ASSERT_FALSE(serr);
    EXPECT_EQ(s.CommitState, c.state);
  }
}

TEST_F(LeaseFixture, ASubmitFailureFailsTheLease) {
  fake.submitErr = Error::New("commit refused");
  auto [r, err] = lease->Commit(CommitFor(fake.now, 1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "commit refused");
  EXPECT_EQ(r.State, "pending") << "the accepted receipt comes back with the error";
  EXPECT_EQ(lease->Sample().first.CommitState, "failed");
}

TEST_F(LeaseFixture, CloseWhilePendingClosesItselfWhenTheCommitSettles) {
  auto [r, err] = lease->Commit(CommitFor(fake.now, 1));
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(lease->Close().error(), ErrEmbeddedCompositionUnresolved()));
  EXPECT_TRUE(Is(lease->CloseSettlement(false).error(), ErrEmbeddedCompositionUnresolved()));
  EXPECT_TRUE(Is(lease->Sample().second.value(), ErrEmbeddedCompositionStale()));
  EXPECT_FALSE(lease->drained());
  EXPECT_EQ(fake.releases, 0);
  fake.queues.back()->Complete(Ok());
  fake.RunUI();
  EXPECT_EQ(fake.releases, 1);
  EXPECT_EQ(fake.retires, 1);
  EXPECT_TRUE(lease->drained());
  EXPECT_TRUE(lease->CloseSettlement(false));
  EXPECT_TRUE(lease->Close()) << "a closed lease closes again as success";
  EXPECT_EQ(fake.releases, 1);
}

TEST_F(LeaseFixture, AFailedReleaseIsRememberedAndRetriedByForce) {
  EXPECT_TRUE(Is(lease->CloseSettlement(false).error(), ErrEmbeddedCompositionStale())) << "not closing";
  fake.releaseResult = Fail(Error::New("target busy"));
  EXPECT_EQ(lease->Close().error().Text(), "target busy");
  EXPECT_FALSE(lease->drained());
  EXPECT_EQ(lease->CloseSettlement(false).error().Text(), "target busy");
  EXPECT_EQ(fake.releases, 1);
  EXPECT_TRUE(Is(lease->PendingSettlement().error(), ErrEmbeddedCompositionStale()));
  fake.releaseResult = Ok();
  EXPECT_TRUE(lease->CloseSettlement(true));
  EXPECT_EQ(fake.releases, 2);
  EXPECT_EQ(fake.retires, 1);
  EXPECT_TRUE(lease->drained());
}

TEST_F(LeaseFixture, RestrictFinishesOnTheUIThread) {
  Live(1);
  lease->Restrict();
  EXPECT_EQ(lease->Sample().first.ChromeRevision, 0u);
  EXPECT_TRUE(Is(lease->PendingSettlement().error(), ErrEmbeddedCompositionUnresolved()));
  EXPECT_TRUE(Is(*lease->Commit(CommitFor(fake.now, 2)).second, ErrEmbeddedCompositionUnresolved())) << "restriction pending";
  int cancels = fake.cancels;
  fake.RunUI();
  EXPECT_EQ(fake.cancels, cancels + 1);
  ASSERT_FALSE(fake.routed.empty());
  EXPECT_EQ(fake.routed.back(), kChromeMouseLeave);
  EXPECT_TRUE(lease->PendingSettlement());
  EXPECT_FALSE(lease->Commit(CommitFor(fake.now, 2)).second);
}

TEST_F(LeaseFixture, TheHandedOutLeaseAnswersTheSettlementsError) {
  bool reach = true;
  UIEmbeddedChromeLease ui(lease, [&](std::function<Status()> f) -> Status {
    if (!reach) return Fail(Error::New("settlement timed out"));
    return f();
  });
  auto [r, err] = ui.Commit(CommitFor(fake.now, 1));
  ASSERT_FALSE(err);
  EXPECT_EQ(r.State, "pending");
  reach = false;
  auto [r2, err2] = ui.Receipt(r);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Text(), "settlement timed out");
  EXPECT_EQ(r2.State, "");
  EXPECT_EQ(ui.Close().error().Text(), "settlement timed out");
  reach = true;
  EXPECT_TRUE(Is(ui.Close().error(), ErrEmbeddedCompositionUnresolved()));
  fake.queues.back()->Complete(Ok());
  fake.RunUI();
  EXPECT_TRUE(ui.CloseSettlement(false));
}

TEST(EmbeddedChromeInput, ButtonBits) {
  struct Case {
    uint32_t message;
    uintptr_t wparam;
    ChromeMouseButton want;
  } cases[] = {
      {513, 0, {1, true, false}},  {514, 0, {1, false, true}},  {515, 0, {1, true, false}},  {516, 0, {2, true, false}},
      {517, 0, {2, false, true}},  {518, 0, {2, true, false}},  {519, 0, {4, true, false}},  {520, 0, {4, false, true}},
      {521, 0, {4, true, false}},  {523, 1 << 16, {8, true, false}}, {524, 2 << 16, {16, false, true}},
      {525, 2 << 16, {16, true, false}}, {523, 0, {0, true, false}}, {523, uintptr_t{33} << 16, {0, true, false}},
      {523, uintptr_t{29} << 16, {uint32_t{1} << 31, true, false}}, {523, uintptr_t{30} << 16, {0, true, false}},
      {512, 0, {0, false, false}}, {522, 0, {0, false, false}}, {675, 0, {0, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.message << " " << (c.wparam >> 16));
    auto got = ClassifyChromeMouse({c.message, c.wparam, 0});
    EXPECT_EQ(got.bit, c.want.bit);
    EXPECT_EQ(got.press, c.want.press);
    EXPECT_EQ(got.release, c.want.release);
  }
}

TEST_F(LeaseFixture, RouteMouseRows) {
  auto refused = EmbeddedChromeInputRefusal{"protection", 4, 5, 6}.ToError();
  struct Case {
    const char* name;
    std::function<void(FakeChrome&, EmbeddedChromeCommit&)> set;
    uint32_t message;
    bool routed;
    const Error* err;  // nullptr: none
    int checks;        // BeforeInput calls
    bool sent;
  } cases[] = {
      {"hit", [](auto&, auto&) {}, 513, true, nullptr, 1, true},
      {"miss", [](auto& f, auto&) { f.at = std::pair{500, 500}; }, 513, false, nullptr, 0, false},
      {"hit's right edge is outside", [](auto& f, auto&) { f.at = std::pair{100, 10}; }, 513, false, nullptr, 0, false},
      {"region without hit", [](auto&, auto& c) { c.Regions[0].Hit.reset(); }, 513, false, nullptr, 0, false},
      {"captured", [](auto& f, auto&) { f.at = std::pair{500, 500}; f.capture = true; }, 513, true, nullptr, 1, true},
      {"protected boundary takes all",
       [](auto& f, auto& c) {
         f.at = std::pair{500, 500};
         c.ProtectedBoundary = EmbeddedChromeProtectedBoundary{"guard", 1, {300, 300, 400, 400}, f.now.Bounds};
       },
       513, true, nullptr, 1, true},
      {"leave skips the check", [](auto& f, auto&) { f.at = std::pair{500, 500}; }, 675, true, nullptr, 0, true},
      {"no point", [](auto& f, auto&) { f.at.reset(); }, 513, false, &ErrEmbeddedCompositionStale(), 0, false},
      {"refused", [&](auto&, auto& c) { c.BeforeInput = [refused] { return Fail(refused); }; }, 513, false,
       &ErrEmbeddedChromeInputRefused(), 1, false},
      {"not delivered", [](auto& f, auto&) { f.deliver = false; }, 513, false, &ErrEmbeddedChromeForwarding(), 1, true},
  };
  uint64_t rev = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChrome f;
    lease = *EmbeddedChromeLeaseCore::New(f.Backend(), f.now, clock);
    auto commit = CommitFor(f.now, ++rev);
    int checks = 0;
    c.set(f, commit);
    auto inner = commit.BeforeInput;
    commit.BeforeInput = [&checks, inner] {
      ++checks;
      return inner ? inner() : Ok();
    };
    auto [r, err] = lease->Commit(commit);
    ASSERT_FALSE(err);
    f.queues.back()->Complete(Ok());
    f.RunUI();
    f.routed.clear();
    auto [routed, rerr] = lease->RouteMouse({c.message, 0, 0});
    EXPECT_EQ(routed, c.routed);
    if (c.err == nullptr) {
      EXPECT_FALSE(rerr);
    } else {
      ASSERT_TRUE(rerr);
      EXPECT_TRUE(Is(*rerr, *c.err)) << rerr->Text();
    }
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(!f.routed.empty() && f.routed.front() == c.message, c.sent);
  }
}

TEST_F(LeaseFixture, AForwardingFailureBlocksTheLease) {
  Live(1);
  fake.deliver = false;
  auto [routed, err] = lease->RouteMouse({513, 0, 0});
  EXPECT_FALSE(routed);
  EXPECT_TRUE(Is(*err, ErrEmbeddedChromeForwarding()));
  ASSERT_EQ(fake.routed.size(), 2u);
  EXPECT_EQ(fake.routed.back(), kChromeMouseLeave) << "the chrome is told the mouse left";
  fake.deliver = true;
  auto [again, err2] = lease->RouteMouse({513, 0, 0});
  EXPECT_FALSE(again);
  EXPECT_TRUE(Is(*err2, ErrEmbeddedCompositionUnresolved())) << "the layout is gone";
  EXPECT_TRUE(Is(lease->FocusChrome().error(), ErrEmbeddedCompositionUnresolved()));
  // The caller commits again, and that layout goes live.
  auto [r, cerr] = lease->Commit(CommitFor(fake.now, 2));
  ASSERT_FALSE(cerr);
  fake.queues.back()->Complete(Ok());
  fake.RunUI();
  EXPECT_EQ(lease->Receipt(r).first.State, "completed");
}

TEST_F(LeaseFixture, RoutingNeedsALiveCurrentLayout) {
  EXPECT_TRUE(Is(*lease->RouteMouse({513, 0, 0}).second, ErrEmbeddedCompositionUnresolved())) << "nothing committed";
  Live(1);
  fake.Resize(900);
  EXPECT_TRUE(Is(*lease->RouteMouse({513, 0, 0}).second, ErrEmbeddedCompositionUnresolved())) << "superseded by the resize";
  fake.Resize(800);
  Live(2, CommitFor(fake.now, 2, 2));
  fake.now.DocumentEpoch = 9;
  EXPECT_TRUE(Is(*lease->RouteMouse({513, 0, 0}).second, ErrEmbeddedCompositionStale()));
  fake.now.DocumentEpoch = 3;
  // The geometry changes between the check and the send.
  auto commit = CommitFor(fake.now, 3, 3);
  commit.BeforeInput = [this] {
    fake.now.Zoom = 2.0;
    return Ok();
  };
  Live(3, commit);
  fake.routed.clear();
  EXPECT_TRUE(Is(*lease->RouteMouse({513, 0, 0}).second, ErrEmbeddedCompositionStale()));
  EXPECT_TRUE(fake.routed.empty());
}

TEST_F(LeaseFixture, FocusChromeChecksThenFocuses) {
  auto commit = CommitFor(fake.now, 1);
  Status check = Ok();
  commit.BeforeInput = [&] { return check; };
  Live(1, commit);
  EXPECT_TRUE(lease->FocusChrome());
  EXPECT_EQ(fake.focuses, 1);
  check = Fail(EmbeddedChromeInputRefusal{"unsettled-focus", 0, 0, 0}.ToError());
  EXPECT_TRUE(Is(lease->FocusChrome().error(), ErrEmbeddedChromeInputRefused()));
  EXPECT_EQ(fake.focuses, 1);
  check = Ok();
  fake.focusResult = Fail(ErrEmbeddedCompositionStale());
  EXPECT_TRUE(Is(lease->FocusChrome().error(), ErrEmbeddedCompositionStale())) << "not the foreground window";
}

TEST_F(LeaseFixture, RecoveryGesture) {
  EXPECT_TRUE(Is(*lease->RouteRecoveryMouse({513, 0, 0}).second, ErrEmbeddedCompositionUnresolved())) << "nothing bound";
  int inputs = 0;
  lease->BindRecoveryInput([&] { ++inputs; });
  // A release without its press is answered routed and forwards nothing.
  auto [r0, e0] = lease->RouteRecoveryMouse({514, 0, 0});
  EXPECT_TRUE(r0);
  EXPECT_FALSE(e0);
  EXPECT_TRUE(fake.routed.empty());
  // A right press focuses, then forwards, and starts the gesture.
  auto [r1, e1] = lease->RouteRecoveryMouse({516, 0, 0});
  EXPECT_TRUE(r1);
  EXPECT_FALSE(e1);
  EXPECT_EQ(fake.focuses, 1);
  EXPECT_TRUE(lease->RecoveryGestureActive());
  // While it lasts RouteMouse goes the recovery way (no layout is live), even outside the
  // bounds while captured; the second X button's press and release come and go.
  fake.capture = true;
  fake.at = std::pair{5000, 5000};
  EXPECT_TRUE(lease->RouteMouse({523, uintptr_t{2} << 16, 0}).first);
  EXPECT_TRUE(lease->RouteMouse({512, 0, 0}).first) << "a move";
  EXPECT_TRUE(lease->RouteMouse({524, uintptr_t{2} << 16, 0}).first);
  EXPECT_TRUE(lease->RecoveryGestureActive()) << "the right button is still held";
  // A commit during the gesture leaves the capture alone.
  int cancels = fake.cancels;
  ASSERT_FALSE(lease->Commit(CommitFor(fake.now, 1)).second);
  EXPECT_EQ(fake.cancels, cancels);
  EXPECT_TRUE(lease->RouteMouse({517, 0, 0}).first);
  EXPECT_FALSE(lease->RecoveryGestureActive());
  EXPECT_EQ(inputs, 6);
  EXPECT_EQ(fake.routed, (std::vector<uint32_t>{516, 523, 512, 524, 517}));

  // Outside the bounds without capture, or with the controller hidden: stale.
  fake.capture = false;
  EXPECT_TRUE(Is(*lease->RouteRecoveryMouse({513, 0, 0}).second, ErrEmbeddedCompositionStale()));
  fake.at = std::pair{10, 10};
  fake.now.ControllerVisible = false;
  EXPECT_TRUE(Is(*lease->RouteRecoveryMouse({513, 0, 0}).second, ErrEmbeddedCompositionStale()));
  fake.now.ControllerVisible = true;
  // A failed focus stops a press.
  fake.focusResult = Fail(Error::New("not foreground"));
  EXPECT_EQ(lease->RouteRecoveryMouse({513, 0, 0}).second->Text(), "not foreground");
  EXPECT_FALSE(lease->RecoveryGestureActive());
  fake.focusResult = Ok();
  // A forwarding failure ends the gesture; so does losing capture.
  ASSERT_TRUE(lease->RouteRecoveryMouse({513, 0, 0}).first);
  fake.deliver = false;
  EXPECT_TRUE(Is(*lease->RouteRecoveryMouse({519, 0, 0}).second, ErrEmbeddedChromeForwarding()));
  EXPECT_FALSE(lease->RecoveryGestureActive());
  fake.deliver = true;
  ASSERT_TRUE(lease->RouteRecoveryMouse({513, 0, 0}).first);
  lease->CancelRecoveryGesture();
  EXPECT_FALSE(lease->RecoveryGestureActive());
}

TEST(EmbeddedChromeInput, LeasedMouseReasons) {
  struct Case {
    std::optional<Error> err;
    bool routed;
    const char* reason;
  } cases[] = {
      {std::nullopt, true, "none"},
      {std::nullopt, false, "hit-miss"},
      {ErrEmbeddedCompositionUnresolved(), false, "map-absent"},
      {ErrEmbeddedCompositionStale(), false, "stale-map"},
      {ErrEmbeddedChromeForwarding(), false, "webview-send"},
      {Error::New("denied"), false, "native-denied"},
      {EmbeddedChromeInputRefusal{"owner-capture", 1, 2, 3}.ToError(), false, "owner-capture"},
      {EmbeddedChromeInputRefusal{"something-else", 1, 2, 3}.ToError(), false, "native-denied"},
      {Error::Wrap("check: ", EmbeddedChromeInputRefusal{"final-hold", 1, 2, 3}.ToError()), false, "final-hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(LeasedMouseReason(c.routed, c.err), c.reason);
  }
}

// The process-wide count: this is the only test of the binary that describes left buttons.
TEST_F(LeaseFixture, LeasedMouseLinesStopAfterThe96thLeftButton) {
  auto commit = CommitFor(fake.now, 4);
  commit.Sample.Bounds = {0, 0, 800, 600};
  fake.now.RasterizationScale = 1.5;
  commit.Sample.RasterizationScale = 1.5;
  Live(4, commit);
  std::vector<std::string> lines;
  auto sink = [&](const std::string& line) { lines.push_back(line); };
  LeasedMouseFacts facts{513, 0xabc, std::pair{30, 45}, std::pair{130, 245}, true, false};
  LogLeasedMouse({512, 0xabc, std::nullopt, std::nullopt, false, false}, *lease, false, std::nullopt, sink);
  EXPECT_TRUE(lines.empty()) << "a move is not described";
  LogLeasedMouse(facts, *lease, false, EmbeddedChromeInputRefusal{"protection", 7, 8, 9}.ToError(), sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "KIV_MANAGER_MOUSE message=201 reason=protection hwnd-arrived=true hwnd=abc point-known=true screen-known=true "
            "physical=130,245 client=30,45 css=20,30 scale=1.5 foreground=true capture=false map-revision=4 pending=false "
            "sequence=7 invalidation=8 proof-revision=9 webview-sent=false\n");
  LogLeasedMouse(facts, *lease, true, std::nullopt, nullptr);  // counted, nothing written
  for (int i = 3; i <= 96; ++i) LogLeasedMouse({i % 2 ? 513u : 514u, 1, std::nullopt, std::nullopt, false, false}, *lease, true, std::nullopt, sink);
  EXPECT_EQ(lines.size(), 95u);
  EXPECT_NE(lines.back().find("message=202 reason=none"), std::string::npos);
  LogLeasedMouse(facts, *lease, true, std::nullopt, sink);
  EXPECT_EQ(lines.size(), 95u) << "the 97th left-button message writes nothing";
}

// A seeded random run of commits, completions, time, resizes, restrictions and closes. After
// each step: a drained lease is closed and released once; at the end, with the window retired
// (restricted and closed as retirement does), every accepted commit has settled exactly once
// and the lease is closed and drained.
TEST(EmbeddedChromeLeaseModel, SeededSequencesKeepTheInvariants) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    FakeClock clock;
    FakeChrome fake;
    auto lease = *EmbeddedChromeLeaseCore::New(fake.Backend(), fake.now, clock);
    uint64_t revision = 0, geometry = 1;
    size_t accepted = 0;
    int restrictions = 0;
    std::vector<bool> completed;
    for (int step = 0; step < 200; ++step) {
      switch (rng() % 8) {
        case 0:
        case 1: {
          auto [r, err] = lease->Commit(CommitFor(fake.now, ++revision, geometry));
          if (fake.queues.size() > completed.size()) {
            ++accepted;
            completed.push_back(false);
          }
          if (!err) {
            EXPECT_EQ(r.State, "pending");
          }
          break;
        }
        case 2:
          for (size_t i = 0; i < fake.queues.size(); ++i) {
            if (!completed[i] && rng() % 2 == 0) {
              completed[i] = true;
              fake.queues[i]->Complete(rng() % 5 == 0 ? Fail(Error::New("lost")) : Ok());
            }
          }
          break;
        case 3: clock.Advance(std::chrono::milliseconds(rng() % 3000)); break;
        case 4: fake.RunUI(); break;
        case 5:
          fake.Resize(700 + static_cast<int32_t>(rng() % 3));
          ++geometry;
          break;
        case 6:
          lease->Restrict();
          ++restrictions;
          break;
        case 7:
          if (rng() % 4 == 0) (void)lease->Close();
          break;
      }
      if (lease->drained()) {
        EXPECT_EQ(fake.releases, 1);
        EXPECT_TRUE(lease->CloseSettlement(false));
      }
      EXPECT_LE(fake.retires, 1);
    }
    // Retirement: restrict at once, Close on the UI thread; then every completion arrives.
    lease->restrict();
    fake.Backend().dispatch([lease] { (void)lease->Close(); });
    for (size_t i = 0; i < fake.queues.size(); ++i) {
      if (!completed[i]) fake.queues[i]->Complete(Ok());
    }
    fake.RunUI();
    EXPECT_EQ(fake.queues.size(), accepted);
    // One settlement per accepted commit besides the restrictions and the retiring close.
    EXPECT_EQ(fake.dispatches, static_cast<int>(accepted) + restrictions + 1);
    // The 2 s patience timers of settled commits are stopped.
    EXPECT_EQ(clock.PendingTimers(), 0u);
    EXPECT_TRUE(lease->drained());
    EXPECT_EQ(fake.releases, 1);
    EXPECT_EQ(fake.retires, 1);
    EXPECT_TRUE(Is(lease->Sample().second.value(), ErrEmbeddedCompositionStale()));
  }
}

// Completions arrive on their own threads and restrictions come from another while the UI
// thread commits, samples and routes.
TEST(EmbeddedChromeLeaseConcurrency, CompletionsAndRestrictionsFromOtherThreads) {
  FakeClock clock;
  FakeChrome fake;
  auto lease = *EmbeddedChromeLeaseCore::New(fake.Backend(), fake.now, clock);
  std::atomic<bool> stop{false};
  std::thread completer([&] {
    size_t done = 0;
    while (!stop.load()) {
      std::shared_ptr<EmbeddedChromeCompletion> q;
      {
        std::lock_guard l(fake.mu);
        if (done < fake.queues.size()) q = fake.queues[done++];
      }
      if (q) q->Complete(Ok());
      std::this_thread::yield();
    }
  });
  std::thread restricter([&] {
    for (int i = 0; i < 300; ++i) {
      lease->Restrict();
      (void)lease->RecoveryGestureActive();
      std::this_thread::yield();
    }
  });
  std::thread ticker([&] {
    for (int i = 0; i < 300; ++i) clock.Advance(std::chrono::milliseconds(20));
  });
  for (uint64_t rev = 1; rev <= 600; ++rev) {
    (void)lease->Commit(CommitFor(fake.now, rev));
    (void)lease->Sample();
    (void)lease->RouteMouse({513, 0, 0});
    fake.RunUI();
  }
  restricter.join();
  ticker.join();
  lease->restrict();
  for (int i = 0; i < 10000 && !lease->drained(); ++i) {
    (void)lease->Close();
    fake.RunUI();
    std::this_thread::yield();
  }
  stop = true;
  completer.join();
  fake.RunUI();
  EXPECT_TRUE(lease->drained());
  EXPECT_EQ(fake.releases, 1);
}

}  // namespace
}  // namespace kiv::shell::application
