#include "clients/aitasks/adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "clients/aitasks/target_testing.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::aitasks {
namespace {

namespace td = taskdiagnostics;

constexpr char kSession[] = "2b7c2d4e-1f2a-4b3c-ad4e-5f6a7b8c9d0e";

class FakeEffect final : public RunEffect {
 public:
  Status Current() const override { return Ok(); }
  Status WithIDToken(const Context* ctx, const std::function<Status(const Context&, const std::string&)>& fn) const override {
    return fn(*ctx, "token");
  }
  Status Admit(const std::function<Status()>& fn) const override { return fn(); }
  bool Binds(const identity::TaskBinding&) const override { return true; }
  identity::Epoch SignInEpoch() const override { return {}; }
};

// A session that counts what reaches it; input passes through the installed admission.
class FakeSession final : public automation::Session {
 public:
  Result<automation::Frame> Capture(const Context&, uint64_t floor) override {
    automation::Frame f;
    f.PNG = Bytes(8, std::byte{7});
    f.Width = 4;
    f.Height = 2;
    f.Generation = {1, 2, 3, 4};
    f.CaptureSeq = floor + 1;
    if (retired) return Fail(automation::ErrGenerationRetired());
    return f;
  }
  Status Chord(const Context&, const std::vector<model::Key>&, const automation::Generation&) override { return Input(); }
  Status DoubleClick(const Context&, int32_t, int32_t, const automation::Generation&) override { return Input(); }
  Status Drag(const Context&, const std::vector<automation::Point>&, const automation::Generation&) override { return Input(); }
  Status Fence(const Context&) override { return Ok(); }
  Status Move(const Context&, int32_t, int32_t, const automation::Generation& g) override {
    last = g;
    return Input();
  }
  Status Pointer(const Context&, int32_t, int32_t, automation::Button b, bool, const automation::Generation&) override {
    button = b;
    return Input();
  }
  Status Release(const Context&) override {
    ++releases;
    if (failing_releases > 0) {
      --failing_releases;
      return Fail(terminal ? automation::ErrSessionTerminal() : automation::ErrInputDrainPending());
    }
    return Ok();
  }
  void Revoke() override { revoked = true; }
  Status Scroll(const Context&, int32_t, int32_t, int32_t, int32_t, const automation::Generation&) override { return Input(); }
  void SetAdmission(automation::Admission a) override {
    std::lock_guard hold(mu);
    admission = std::move(a);
  }
  Status Text(const Context&, const std::string&, const automation::Generation&) override { return Input(); }

  Status Input() {
    ++calls;
    automation::Admission a;
    {
      std::lock_guard hold(mu);
      a = admission;
    }
    if (!a) return Fail(automation::ErrUnavailable());
    return a([&] {
      ++submitted;
      return Ok();
    });
  }

  std::mutex mu;
  automation::Admission admission;
  std::atomic<int> calls{0}, submitted{0}, releases{0}, failing_releases{0};
  std::atomic<bool> revoked{false}, retired{false}, terminal{false};
  automation::Button button = 0;
  automation::Generation last;
};

class FakeTarget final : public automation::Target {
 public:
  Result<std::shared_ptr<automation::Session>> Open(const Context&, uint64_t) override {
    if (during_open) during_open();
    auto s = std::make_shared<FakeSession>();
    sessions.push_back(s);
    return std::shared_ptr<automation::Session>(s);
  }
  std::string Protocol() override { return "vnc"; }
  std::function<void()> during_open;
  std::vector<std::shared_ptr<FakeSession>> sessions;
};

class Checks final : public TaskTargetChecks {
 public:
  bool automationTargetCurrentDiagnostic(const Context*, const ownedTarget&) override { return current; }
  bool automationTargetVisibleDiagnostic(const Context*, const ownedTarget&) override { return visible; }
  focus::FocusArbiter* arbiter() override { return &focus; }
  std::atomic<bool> current{true}, visible{true};
  focus::FocusArbiter focus;
};

class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() {
    target_ = testing::TestTarget(fake_, document_, kSession);
    reservation_ = checks_->focus.ReserveAutomationOwned(testing::TestInputScope(target_));
    EXPECT_TRUE(reservation_ && reservation_->JoinManual(Context::Background()));
    adapter_ = std::make_shared<taskAutomation>(trace_, target_, 1, checks_, document_, kSession,
                                                std::make_shared<FakeEffect>(), [this] { return current_.load(); });
  }
  ~AdapterTest() override {
    adapter_->drain();
    if (reservation_) (void)reservation_->ReleaseJoined(Context::Background());
  }
  std::vector<td::Row> Rows(td::Code code) {
    std::lock_guard hold(rows_mu_);
    std::vector<td::Row> out;
    for (const auto& r : rows_) {
      if (r.event == code) out.push_back(r);
    }
    return out;
  }
  FakeSession& Session() { return *fake_->sessions.back(); }

  FakeClock clock_;
  std::mutex rows_mu_;
  std::vector<td::Row> rows_;
  Context trace_ = td::NewContext(Context::Background(clock_), [this](const td::Row& row) {
    std::lock_guard hold(rows_mu_);
    rows_.push_back(row);
  });
  std::atomic<bool> current_{true};
  std::shared_ptr<FakeTarget> fake_ = std::make_shared<FakeTarget>();
  std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc-1", 1, nullptr);
  ownedTarget target_;
  std::shared_ptr<focus::AutomationReservation> reservation_;
  std::shared_ptr<taskAutomation> adapter_;
  const Generation g_{1, 2, 3, 4};
};

TEST_F(AdapterTest, OpensAndConvertsFramesAndInput) {
  ASSERT_TRUE(adapter_->open(trace_));
  auto opened = Rows(35);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].fields.Stage, 6u);
  EXPECT_TRUE(opened[0].fields.DrainHandle);
  auto frame = adapter_->Screenshot(trace_, 4);
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(frame->CaptureSeq, 5u);
  EXPECT_EQ(frame->generation(), g_);
  ASSERT_TRUE(adapter_->Move(trace_, 1, 1, g_));
  EXPECT_EQ(Session().last, (automation::Generation{1, 2, 3, 4}));
  ASSERT_TRUE(adapter_->Pointer(trace_, 1, 1, "middle", true, g_));
  EXPECT_EQ(Session().button, automation::kButtonMiddle);
  EXPECT_EQ(Session().submitted, 2);
  // The contract's retired generation is the run's.
  Session().retired = true;
  auto retired = adapter_->Screenshot(trace_, 0);
  ASSERT_FALSE(retired);
  EXPECT_TRUE(retired.error().SameAs(ErrFrameGenerationRetired()));
}

// Refusals that never reach the session.
TEST_F(AdapterTest, BadButtonsAndDragPointsAreRefusedBeforeTheSession) {
  ASSERT_TRUE(adapter_->open(trace_));
  for (const char* button : {"wheel", "Left", "", "back"}) {
    Status s = adapter_->Pointer(trace_, 1, 1, button, true, g_);
    ASSERT_FALSE(s) << button;
    EXPECT_TRUE(s.error().SameAs(ErrExecutionUnavailable()));
  }
  for (auto path : {std::vector<model::Point>{{0, 0}, {4096, 10}}, std::vector<model::Point>{{-1, 0}, {5, 5}},
                    std::vector<model::Point>{{0, 4096}, {1, 1}}}) {
    Status s = adapter_->Drag(trace_, path, g_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(ErrExecutionUnavailable()));
  }
  EXPECT_EQ(Session().calls, 0);
  ASSERT_TRUE(adapter_->Drag(trace_, {{0, 0}, {4095, 4095}}, g_));
  EXPECT_EQ(Session().calls, 1);
}

TEST_F(AdapterTest, ReleaseWithoutASessionSucceeds) {
  EXPECT_TRUE(adapter_->Release(trace_));
  Status moved = adapter_->Move(trace_, 1, 1, g_);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().SameAs(ErrExecutionUnavailable()));
}

TEST_F(AdapterTest, ARevokeDuringOpenGivesTheNewSessionUp) {
  fake_->during_open = [this] { adapter_->Revoke(); };
  Status s = adapter_->open(trace_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrExecutionUnavailable()));
  EXPECT_TRUE(Session().revoked);
  EXPECT_GE(Session().releases, 1) << "the new session was drained";
  EXPECT_EQ(Rows(44).size(), 1u);
  EXPECT_EQ(td::FirstOpeningRefusal(trace_), 5u);
  // No lease is left: another automation grant for the session is possible at once.
  EXPECT_FALSE(checks_->focus.CustodySnapshot().Active.has_value());
}

// Input after the grant was taken back (protected UI, or the user's input) is refused by the
// admission even though the session still accepts calls.
TEST_F(AdapterTest, InputAfterTheLeaseEndedIsRefused) {
  ASSERT_TRUE(adapter_->open(trace_));
  auto session = fake_->sessions.back();
  ASSERT_TRUE(adapter_->Move(trace_, 1, 1, g_));
  checks_->focus.Background();
  Status s = session->Input();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrExecutionUnavailable())) << s.error().Text();
  EXPECT_EQ(session->submitted, 1);
  checks_->focus.Foreground();
  // A run that is no longer current is refused first.
  current_ = false;
  Status stale = session->Input();
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(ErrExecutionUnavailable()));
}

TEST_F(AdapterTest, PauseTwiceAndResumeOnAStaleTarget) {
  ASSERT_TRUE(adapter_->open(trace_));
  auto first = fake_->sessions.back();
  ASSERT_TRUE(adapter_->pause(trace_));
  EXPECT_TRUE(adapter_->protectedNow());
  EXPECT_TRUE(checks_->focus.ProtectedUIActive());
  EXPECT_TRUE(first->revoked) << "the arbiter's release callback gave the session up";
  Status again = adapter_->pause(trace_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(ErrExecutionUnavailable()));

  // Resumed: a new grant and a new session, protected UI dismissed.
  ASSERT_TRUE(adapter_->resume(trace_));
  EXPECT_FALSE(adapter_->protectedNow());
  EXPECT_FALSE(checks_->focus.ProtectedUIActive());
  ASSERT_EQ(fake_->sessions.size(), 2u);
  ASSERT_TRUE(adapter_->Move(trace_, 1, 1, g_));
  EXPECT_EQ(fake_->sessions.back()->submitted, 1);

  ASSERT_TRUE(adapter_->pause(trace_));
  checks_->current = false;
  Status stale = adapter_->resume(trace_);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(ErrFrameGenerationRetired()));
}

// A session whose Release keeps failing is released again every 200 ms, without a limit; the end
// of the drain is recorded only once a release succeeded.
TEST_F(AdapterTest, DrainRetriesUntilTheReleaseSucceeds) {
  ASSERT_TRUE(adapter_->open(trace_));
  FakeSession& session = Session();
  session.failing_releases = 3;
  std::thread draining([this] { adapter_->drain(); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForTimerDueIn(std::chrono::milliseconds(200)));
    EXPECT_TRUE(Rows(44).empty());
    clock_.Advance(std::chrono::milliseconds(200));
  }
  draining.join();
  EXPECT_EQ(session.releases, 4);
  auto ends = Rows(44);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].fields.ErrorClass, 6u);  // input drain pending
  EXPECT_EQ(ends[0].fields.ElapsedMS, 600u);
}

}  // namespace
}  // namespace kiv::clients::aitasks

namespace kiv::clients::aitasks {
namespace {

// A terminal session ends the drain at its first refusal.
TEST_F(AdapterTest, DrainStopsAtATerminalSession) {
  ASSERT_TRUE(adapter_->open(trace_));
  FakeSession& session = Session();
  session.failing_releases = 1000;
  session.terminal = true;
  adapter_->drain();
  EXPECT_EQ(session.releases, 1);
  auto ends = Rows(44);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].fields.ErrorClass, 7u);
}

}  // namespace
}  // namespace kiv::clients::aitasks
