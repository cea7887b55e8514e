#include "native/streamagent/serve.h"

#include <atomic>
#include <future>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "native/streamagent/agent_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::native::streamagent {
namespace {

using testing::IdOf;

// A capture step as a test plays it: whether it captures a new frame (at its start), how long
// it takes on the fake clock, and how long after its end the next one is due.
struct ScriptedStep {
  bool new_frame = false;
  Duration takes{0};
  Duration next_in{0};
};

// The broker's end of the agent pipe, and the agent's loop on a thread, on a fake clock.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make();
    ASSERT_TRUE(root.has_value());
    root_.emplace(std::move(*root));
    platform::PipeServerOptions options;
    options.path = *platform::PipePath(root_->roots().PipeNamespace(), "\\\\.\\pipe\\KIVHost.Service.Stream.Agent.t");
    options.access = platform::PipeAccess{0, 0, {0}, {}};
    auto instance = platform::PipeInstance::Create(options);
    ASSERT_TRUE(instance.has_value()) << instance.error().Text();
    broker_ = std::move(*instance);
    auto client = platform::ConnectPipe(broker_->path(), ctx_);
    ASSERT_TRUE(client.has_value());
    agent_ = std::move(*client);
    ASSERT_TRUE(broker_->Accept(ctx_, std::chrono::seconds(1)).has_value());
    hooks_.fence_signalled = [this] {
      // Asked once at the start of every pass: marks where each pass begins in the event log.
      std::lock_guard lock(mu_);
      events_.push_back("pass");
      return fence_.load();
    };
    hooks_.broker_current = [] { return true; };
    hooks_.desktop_current = [] { return true; };
    hooks_.own_token = [] { return true; };
    hooks_.open_injection = [this] { ++injection_opened_; return true; };
    hooks_.release = [this](const Id16* c) {
      std::lock_guard lock(mu_);
      released_.push_back(c ? (*c)[0] : 0);
      return true;
    };
    hooks_.clear_header = [this] { ++cleared_; };
    hooks_.close_capture = [] {};
    hooks_.capture_step = [this] {
      ++captures_;
      std::unique_lock lock(mu_);
      events_.push_back("capture");
      in_capture_ = true;
      cv_.notify_all();
      // A bound for a test that never lets the step go.
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_capture_; });
      in_capture_ = false;
      // Steps beyond the script's take no time and capture nothing new.
      ScriptedStep tick;
      if (!script_.empty()) {
        tick = script_.front();
        script_.pop_front();
      }
      const MonoTime start = clock_.Monotonic();
      step_starts_.push_back(start);
      if (tick.new_frame) last_new_frame_ = start;
      if (tick.takes > Duration(0)) clock_.Advance(tick.takes);
      return CaptureOutcome{true, tick.new_frame, last_new_frame_};
    };
    hooks_.inject = [this](const AgentRecord& r) {
      std::lock_guard lock(mu_);
      injected_.push_back(r);
      return InjectOutcome{InjectResult::kInjected, "inserted", 0};
    };
    hooks_.trace = [this](const TraceLine& line) {
      std::lock_guard lock(mu_);
      traced_.push_back({std::string(line.stage), std::string(line.reason), line.sequence, line.kind});
      events_.push_back(std::string(line.stage) + " " + std::string(line.reason) + " " + std::to_string(line.sequence));
    };
    done_ = std::async(std::launch::async, [this] { return Serve(*agent_, table_, Geometry{1920, 1080}, hooks_, ctx_); });
  }
  void TearDown() override {
    fence_ = true;
    if (!done_.valid()) return;
    for (int i = 0; i < 100 && done_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
      clock_.Advance(std::chrono::milliseconds(30));
    }
  }
  AgentRecord Rec(uint32_t op) { return testing::From(bootstrap_, op, ++seq_); }
  AgentRecord GrantOf(uint8_t id, uint32_t flags, uint64_t epoch) {
    AgentRecord r = Rec(kOpGrant);
    r.connection = IdOf(id);
    r.flags = flags;
    r.control_epoch = epoch;
    r.local = IdOf(static_cast<uint8_t>(id + 1));
    r.enrollment.fill(static_cast<uint8_t>(id + 2));
    return r;
  }
  AgentRecord Move(uint32_t x) {
    AgentRecord r = Rec(kOpInput);
    r.connection = IdOf(2);
    r.local = IdOf(3);
    r.enrollment.fill(4);
    r.control_epoch = 1;
    r.kind = kInputMove;
    r.args[0] = x;
    return r;
  }
  AgentRecord Input(uint32_t kind, std::array<uint32_t, 6> args) {
    AgentRecord r = Move(0);
    r.kind = kind;
    r.args = args;
    return r;
  }
  AgentRecord Wheel() { return Input(kInputWheel, {0, 120, 0, 0, 0, 0}); }
  // Grants connection 2 control and spends the second's input rate on wheel events, all injected;
  // returns once the loop waits for its next capture step, due 25 ms on.
  void GrantControlAndSpendTheRate() {
    Send(GrantOf(2, 5, 1));
    ASSERT_TRUE(Reply().has_value());
    for (uint32_t i = 0; i < kInputRatePerSecond; ++i) Send(Wheel());
    ASSERT_TRUE(InjectedReach(kInputRatePerSecond));
    ASSERT_TRUE(clock_.WaitForTimerDueIn(std::chrono::milliseconds(25), std::chrono::milliseconds(5000)));
  }
  // Waits (on the real clock, bounded) until n input records have been injected.
  bool InjectedReach(size_t n) {
    for (int i = 0; i < 2500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (injected_.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // bound for the loop thread
    }
    return false;
  }
  // Moves the clock until the loop is in a capture step, and holds it there: records sent
  // meanwhile all wait in the pipe together.
  void HoldInCapture() {
    {
      std::unique_lock lock(mu_);
      hold_capture_ = true;
    }
    for (int i = 0; i < 400; ++i) {
      {
        std::unique_lock lock(mu_);
        if (in_capture_) break;
      }
      clock_.Advance(std::chrono::milliseconds(25));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // bound for the loop thread
    }
    std::unique_lock lock(mu_);
    ASSERT_TRUE(in_capture_);
  }
  void ReleaseCapture() {
    {
      std::unique_lock lock(mu_);
      hold_capture_ = false;
    }
    cv_.notify_all();
  }
  void Send(const AgentRecord& r) {
    auto bytes = EncodeAgentRecord(r);
    ASSERT_TRUE(broker_->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()),
                               Context::Background(), std::chrono::seconds(1))
                    .has_value());
  }
  std::optional<AgentRecord> Reply() {
    std::array<std::byte, 256> buf{};
    auto m = broker_->Read(buf, Context::Background(), std::chrono::seconds(10));
    if (!m) return std::nullopt;
    return DecodeAgentRecord(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), m->size));
  }
  ServeEnd End() {
    // Moves the fake clock until the loop ends: a bound for a stuck loop.
    for (int i = 0; i < 1000 && done_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
      clock_.Advance(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(done_.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return done_.get();
  }

  FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<platform::PipeInstance> broker_;
  std::unique_ptr<platform::PipeHandle> agent_;
  AgentRecord bootstrap_ = testing::Bootstrap();
  GrantTable table_{bootstrap_};
  ServeHooks hooks_;
  uint64_t seq_ = 0;
  std::atomic<bool> fence_{false};
  std::atomic<int> injection_opened_{0}, cleared_{0}, captures_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_capture_ = false, in_capture_ = false;
  std::deque<ScriptedStep> script_;
  std::vector<MonoTime> step_starts_;
  std::optional<MonoTime> last_new_frame_;
  std::vector<uint8_t> released_;
  std::vector<AgentRecord> injected_;
  struct Traced {
    std::string stage, reason;
    uint64_t sequence;
    uint32_t kind;
    bool operator==(const Traced&) const = default;
  };
  std::vector<Traced> traced_;
  // In order: "pass" as each pass begins, "capture" for each capture step, and each trace line
  // as "<stage> <reason> <sequence>".
  std::vector<std::string> events_;
  std::future<ServeEnd> done_;
};

TEST_F(ServeTest, EveryOperationGetsItsReplyAndAStopEndsWithZero) {
  auto viewer = GrantOf(1, 1, 0);
  Send(viewer);
  auto granted = Reply();
  ASSERT_TRUE(granted.has_value());
  AgentRecord want = viewer;
  want.operation = kOpGranted;
  want.args[0] = 1920;
  want.args[1] = 1080;
  EXPECT_EQ(*granted, want);
  Send(GrantOf(2, 5, 1));
  ASSERT_TRUE(Reply().has_value());
  EXPECT_EQ(injection_opened_.load(), 1);

  AgentRecord hold = Rec(kOpHold);
  hold.control_epoch = 1;
  Send(hold);
  auto holding = Reply();
  ASSERT_TRUE(holding.has_value());
  EXPECT_EQ(holding->operation, static_cast<uint32_t>(kOpHolding));
  EXPECT_EQ(holding->sequence, hold.sequence);
  AgentRecord advance = Rec(kOpAdvance);
  advance.connection = IdOf(2);
  advance.control_epoch = 2;
  Send(advance);
  EXPECT_EQ(Reply()->operation, static_cast<uint32_t>(kOpAdvanced));
  AgentRecord end = Rec(kOpAdvance);
  end.control_epoch = 1;
  Send(end);
  EXPECT_EQ(Reply()->operation, static_cast<uint32_t>(kOpAdvanced));

  AgentRecord sas = Rec(kOpAuthorizeSas);
  sas.connection = IdOf(2);
  sas.local = IdOf(3);
  sas.enrollment.fill(4);
  sas.control_epoch = 2;
  Send(sas);
  EXPECT_EQ(Reply()->operation, static_cast<uint32_t>(kOpSasAuthorized));

  AgentRecord retire = Rec(kOpRetire);
  retire.connection = IdOf(1);
  Send(retire);
  auto retired = Reply();
  ASSERT_TRUE(retired.has_value());
  EXPECT_EQ(retired->operation, static_cast<uint32_t>(kOpRetired));
  EXPECT_EQ(retired->connection, IdOf(1));

  AgentRecord stop = Rec(kOpStop);
  Send(stop);
  auto stopped = Reply();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->operation, static_cast<uint32_t>(kOpStopped));
  EXPECT_EQ(stopped->sequence, stop.sequence);
  EXPECT_EQ(stopped->args, (std::array<uint32_t, 6>{}));
  auto result = End();
  EXPECT_EQ(result.exit_code, 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(released_, (std::vector<uint8_t>{0, 1, 0})) << "hold, retire of 1, stop";
}

TEST_F(ServeTest, ARepeatedSequenceEndsWithCheck51AndNoReply) {
  auto g = GrantOf(1, 1, 0);
  Send(g);
  ASSERT_TRUE(Reply().has_value());
  Send(g);
  auto result = End();
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.check, static_cast<uint32_t>(kServeRejected));
  EXPECT_TRUE(table_.stopped());
}

TEST_F(ServeTest, FiveSecondsWithoutAGrantEndWithCheck42) {
  clock_.Advance(std::chrono::milliseconds(4900));
  EXPECT_NE(done_.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  auto result = End();
  EXPECT_EQ(result.check, static_cast<uint32_t>(kServeIdle));
  EXPECT_GE(captures_.load(), 1) << "the capture step ran on its cadence meanwhile";
}

TEST_F(ServeTest, RecoveryCommitEndsWithCheck41) {
  Send(GrantOf(1, 1, 0));
  ASSERT_TRUE(Reply().has_value());
  AgentRecord commit = Rec(kOpRecoveryCommit);
  commit.connection = IdOf(1);
  Send(commit);
  EXPECT_EQ(End().check, static_cast<uint32_t>(kServeFailed));
}

TEST_F(ServeTest, TheFenceEndsWithCheck46) {
  Send(GrantOf(1, 1, 0));
  ASSERT_TRUE(Reply().has_value());
  fence_ = true;
  EXPECT_EQ(End().check, static_cast<uint32_t>(kServeFence));
}

TEST_F(ServeTest, TenQueuedMovesInjectOnlyTheLastOnceThePipeIsEmpty) {
  Send(GrantOf(2, 5, 1));
  ASSERT_TRUE(Reply().has_value());
  // Written while the loop is held in its capture step, so they all wait in the pipe together.
  ASSERT_NO_FATAL_FAILURE(HoldInCapture());
  for (uint32_t x = 1; x <= 10; ++x) Send(Move(x * 10));
  AgentRecord key = Rec(kOpInput);
  key.connection = IdOf(2);
  key.local = IdOf(3);
  key.enrollment.fill(4);
  key.control_epoch = 1;
  key.kind = kInputScan;
  key.args[0] = 0x1e;
  Send(key);
  ReleaseCapture();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu_);
      if (injected_.size() >= 2) break;
    }
    clock_.Advance(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // bound for the loop thread
  }
  std::lock_guard lock(mu_);
  ASSERT_GE(injected_.size(), 2u);
  EXPECT_EQ(injected_[0].kind, static_cast<uint32_t>(kInputMove));
  EXPECT_EQ(injected_[0].args[0], 100u) << "only the last move";
  EXPECT_EQ(injected_[1].kind, static_cast<uint32_t>(kInputScan));
  EXPECT_EQ(injected_.size(), 2u);
}

// Once the second's 200 counted events are spent, a further press is dropped and a queued move
// is not injected: each says so in its trace line.
TEST_F(ServeTest, SpentInputRateDropsAPressAndSuppressesTheQueuedMove) {
  auto grant = GrantOf(2, 5, 1);
  Send(grant);
  ASSERT_TRUE(Reply().has_value());
  auto wheel = [this] {
    AgentRecord r = Move(0);
    r.kind = kInputWheel;
    r.args = {0, 120, 0, 0, 0, 0};
    return r;
  };
  for (int i = 0; i < 200; ++i) Send(wheel());
  AgentRecord dropped = wheel();
  Send(dropped);
  AgentRecord move = Move(10);
  Send(move);
  // The queued move is handled before the renewal, whose answer says so.
  AgentRecord renew = grant;
  renew.operation = kOpRenew;
  renew.sequence = ++seq_;
  Send(renew);
  ASSERT_TRUE(Reply().has_value());
  Send(Rec(kOpStop));
  ASSERT_TRUE(Reply().has_value());
  EXPECT_EQ(End().exit_code, 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(injected_.size(), 200u);
  std::vector<Traced> about_dropped, about_move;
  for (const Traced& t : traced_) {
    if (t.sequence == dropped.sequence) about_dropped.push_back(t);
    if (t.sequence == move.sequence) about_move.push_back(t);
  }
  EXPECT_EQ(about_dropped, (std::vector<Traced>{{"agent-record", "received", dropped.sequence, kInputWheel},
                                                {"agent-apply", "rate-dropped", dropped.sequence, kInputWheel}}));
  EXPECT_EQ(about_move, (std::vector<Traced>{{"agent-record", "received", move.sequence, kInputMove},
                                             {"agent-apply", "accepted", move.sequence, kInputMove},
                                             {"agent-move", "queued", move.sequence, kInputMove},
                                             {"agent-suppress", "move-grant-unavailable", move.sequence, kInputMove}}));
  // Each wheel injected left its send line.
  size_t sent = 0;
  for (const Traced& t : traced_) sent += t.stage == "agent-sendinput" && t.reason == "inserted" ? 1 : 0;
  EXPECT_EQ(sent, 200u);
}

// An input record the table refuses is traced as invalid before the loop ends with check 51.
TEST_F(ServeTest, ARefusedInputIsTracedInvalidAndEndsWithCheck51) {
  Send(GrantOf(2, 5, 1));
  ASSERT_TRUE(Reply().has_value());
  AgentRecord key = Move(0);
  key.kind = kInputScan;
  key.args = {0x1e, 4, 0, 0, 0, 0};  // no such flag
  Send(key);
  EXPECT_EQ(End().check, static_cast<uint32_t>(kServeRejected));
  std::lock_guard lock(mu_);
  EXPECT_EQ(traced_, (std::vector<Traced>{{"agent-record", "received", key.sequence, kInputScan},
                                          {"agent-apply", "invalid", key.sequence, kInputScan}}));
}

// A pointer move queued while another record waits in the pipe, then that record: a press the
// spent input rate drops, or a record the table accepts. Each pass of the loop from the move
// on, in "M" and "X" for their sequences.
enum class Next { kDroppedPress, kAcceptedRelease, kAcceptedMove };
struct DropCase {
  const char* name;
  Next next;
  std::vector<std::vector<std::string>> passes;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class ServeDropTest : public ServeTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ServeDropTest, ARateDroppedRecordsPassSkipsTheQueuedMoveAndTheCaptureStep) {
  const DropCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(GrantControlAndSpendTheRate());
  // The held step and the one in the move's pass each take 25 ms: the next step is due at once
  // after each, so also in the pass of the record after the move.
  {
    std::lock_guard lock(mu_);
    script_ = {{false, std::chrono::milliseconds(25), {}}, {false, std::chrono::milliseconds(25), {}}};
  }
  ASSERT_NO_FATAL_FAILURE(HoldInCapture());
  {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  AgentRecord move = Move(10);
  AgentRecord next = c.next == Next::kDroppedPress     ? Wheel()
                     : c.next == Next::kAcceptedMove ? Move(20)
                                                     : Input(kInputScan, {0x1e, 1, 0, 0, 0, 0});
  Send(move);
  Send(next);
  ReleaseCapture();
  // Done once the loop waits for its next step again, 25 ms after the last one.
  ASSERT_TRUE(clock_.WaitForTimerDueIn(std::chrono::milliseconds(25), std::chrono::milliseconds(5000)));
  std::vector<std::vector<std::string>> want{{}};
  for (const auto& pass : c.passes) {
    want.emplace_back();
    for (std::string event : pass) {
      if (event.ends_with(" M")) event.replace(event.size() - 1, 1, std::to_string(move.sequence));
      if (event.ends_with(" X")) event.replace(event.size() - 1, 1, std::to_string(next.sequence));
      want.back().push_back(event);
    }
  }
  want.emplace_back();  // the pass now waiting
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::string>> passes{{}};
  for (const std::string& event : events_) {
    if (event == "pass") {
      passes.emplace_back();
    } else {
      passes.back().push_back(event);
    }
  }
  EXPECT_EQ(passes, want);
}

const std::vector<std::string> kMoveQueued{"agent-record received M", "agent-apply accepted M", "agent-move queued M",
                                           "capture"};

INSTANTIATE_TEST_SUITE_P(
    Drop, ServeDropTest,
    ::testing::Values(
        // No reply, no move handled, no capture step: the next pass, with nothing to read, does both.
        DropCase{"DroppedPress",
                 Next::kDroppedPress,
                 {kMoveQueued,
                  {"agent-record received X", "agent-apply rate-dropped X"},
                  {"agent-suppress move-grant-unavailable M", "capture"}}},
        // The queued move goes before another input record, and the capture step follows.
        DropCase{"AcceptedRelease",
                 Next::kAcceptedRelease,
                 {kMoveQueued,
                  {"agent-record received X", "agent-apply accepted X", "agent-suppress move-grant-unavailable M",
                   "agent-sendinput inserted X", "capture"}}},
        // A later move replaces it, and goes once the pipe is empty, before the capture step.
        DropCase{"AcceptedMove",
                 Next::kAcceptedMove,
                 {kMoveQueued,
                  {"agent-record received X", "agent-apply accepted X", "agent-move queued X",
                   "agent-suppress move-grant-unavailable X", "capture"}}}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// A move left queued by a rate-dropped press is not lost: the first pass once the rate window
// has moved on injects it, though nothing more comes down the pipe.
TEST_F(ServeTest, AMoveLeftQueuedByADroppedPressIsInjectedOnceTheRateAllows) {
  ASSERT_NO_FATAL_FAILURE(GrantControlAndSpendTheRate());
  const MonoTime window = clock_.Monotonic();  // the rate window began with the first wheel
  ASSERT_NO_FATAL_FAILURE(HoldInCapture());
  {
    // The held step ends 15 ms before the window does; the move's pass runs the next step at
    // once, and the one after it is due 10 ms into the next window.
    std::lock_guard lock(mu_);
    const Duration takes = window + std::chrono::milliseconds(985) - clock_.Monotonic();
    script_ = {{false, takes, {}}, {false, Duration(0), {}}};
  }
  AgentRecord move = Move(10);
  AgentRecord press = Wheel();
  Send(move);
  Send(press);
  ReleaseCapture();
  // Both read, and the loop waits for its next step with the move still queued.
  ASSERT_TRUE(clock_.WaitForTimerDueIn(std::chrono::milliseconds(25), std::chrono::milliseconds(5000)));
  {
    std::lock_guard lock(mu_);
    ASSERT_GE(events_.size(), 2u);
    EXPECT_EQ(events_.back(), "pass");
    EXPECT_EQ(events_[events_.size() - 2], "agent-apply rate-dropped " + std::to_string(press.sequence));
    EXPECT_EQ(injected_.size(), size_t{kInputRatePerSecond});
  }
  clock_.Advance(std::chrono::milliseconds(25));
  ASSERT_TRUE(InjectedReach(kInputRatePerSecond + 1));
  std::lock_guard lock(mu_);
  ASSERT_EQ(injected_.size(), size_t{kInputRatePerSecond} + 1);
  EXPECT_EQ(injected_.back(), move);
  EXPECT_EQ(table_.dropped(), 1u) << "the press only";
}

// The capture cadence, step by step, as new frames come or not and grants make frames
// publishable or not.
enum class Grants { kNone, kViewer, kRetired, kStandby, kHeld };
struct CadenceCase {
  const char* name;
  Grants grants;
  std::vector<ScriptedStep> steps;
};

void PrintTo(const CadenceCase& c, std::ostream* os) { *os << c.name; }

class ServeCadenceTest : public ServeTest, public ::testing::WithParamInterface<CadenceCase> {
 protected:
  // Sends r, and checks that its answer came.
  void SendAnswered(const AgentRecord& r, uint32_t answer) {
    Send(r);
    auto reply = Reply();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->operation, answer);
  }
  void Grant(Grants grants) {
    AgentRecord grant = grants == Grants::kHeld ? GrantOf(2, 5, 1) : GrantOf(1, grants == Grants::kStandby ? 9 : 1, 0);
    if (grants == Grants::kStandby) {
      grant.local = {};
      grant.enrollment = {};
    }
    if (grants != Grants::kNone) {
      ASSERT_NO_FATAL_FAILURE(SendAnswered(grant, kOpGranted));
    }
    if (grants == Grants::kRetired) {
      AgentRecord retire = Rec(kOpRetire);
      retire.connection = IdOf(1);
      ASSERT_NO_FATAL_FAILURE(SendAnswered(retire, kOpRetired));
    }
    if (grants == Grants::kHeld) {
      AgentRecord hold = Rec(kOpHold);
      hold.control_epoch = 1;
      ASSERT_NO_FATAL_FAILURE(SendAnswered(hold, kOpHolding));
    }
  }
};

TEST_P(ServeCadenceTest, TheNextCaptureFollowsTheLastNewFrameWhileAGrantIsPublishable) {
  using std::chrono::microseconds;
  const CadenceCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Grant(c.grants));
  // The loop's first step ran as it began, with no frame yet: the next is due 25 ms after it,
  // and the loop waits for it (the fake clock has not moved).
  ASSERT_TRUE(clock_.WaitForTimerDueIn(microseconds(25'000), std::chrono::milliseconds(5000)));
  size_t before = 0;
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(step_starts_.size(), 1u);
    before = step_starts_.size();
    script_.assign(c.steps.begin(), c.steps.end());
  }
  MonoTime due = clock_.Monotonic() + microseconds(25'000);
  clock_.Advance(microseconds(25'000));
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const ScriptedStep& step = c.steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i);
    // The step ran, and the loop waits until exactly when the next is due.
    ASSERT_TRUE(clock_.WaitForTimerDueIn(step.next_in, std::chrono::milliseconds(2000)))
        << "no wait for the next step " << std::chrono::duration_cast<microseconds>(step.next_in).count()
        << " us after this one's end";
    {
      std::lock_guard lock(mu_);
      ASSERT_EQ(step_starts_.size(), before + i + 1);
      EXPECT_EQ(step_starts_.back(), due) << "began when due";
    }
    due = clock_.Monotonic() + step.next_in;
    clock_.Advance(step.next_in);
  }
}

using std::chrono::microseconds;
constexpr microseconds kNoTime{0};
const ScriptedStep kFrameAtOnce{true, kNoTime, microseconds(16'666)};

INSTANTIATE_TEST_SUITE_P(
    Cadence, ServeCadenceTest,
    ::testing::Values(
        // A new frame: 16,666 us after the step began, however long it took.
        CadenceCase{"NewFrames", Grants::kViewer,
                    {{true, microseconds(2'000), microseconds(14'666)}, {true, kNoTime, microseconds(16'666)}}},
        // Nothing new, a frame within 100 ms: 3 ms after the step's end.
        CadenceCase{"NothingNewAfterARecentFrame", Grants::kViewer,
                    {kFrameAtOnce,
                     {false, microseconds(1'000), microseconds(3'000)},
                     {false, kNoTime, microseconds(3'000)}}},
        // The frame at F: the second step ends at F + 79.9 ms, the third begins at F + 82.9 ms and
        // ends at F + 99.9 ms, when the frame is still recent; at the fourth, 3 ms later, not.
        CadenceCase{"LastFrame99_9msAgo", Grants::kViewer,
                    {kFrameAtOnce,
                     {false, microseconds(63'234), microseconds(3'000)},
                     {false, microseconds(17'000), microseconds(3'000)},
                     {false, kNoTime, microseconds(25'000)}}},
        // The third step ends at F + 100 ms: the frame is not recent, and the next step comes
        // 25 ms after the third began.
        CadenceCase{"LastFrame100msAgo", Grants::kViewer,
                    {kFrameAtOnce,
                     {false, microseconds(63'234), microseconds(3'000)},
                     {false, microseconds(17'100), microseconds(7'900)},
                     {false, kNoTime, microseconds(25'000)}}},
        CadenceCase{"NoFrameYet", Grants::kViewer,
                    {{false, kNoTime, microseconds(25'000)}, {false, microseconds(1'000), microseconds(24'000)}}},
        CadenceCase{"NoGrant", Grants::kNone,
                    {{true, microseconds(2'000), microseconds(23'000)}, {false, kNoTime, microseconds(25'000)}}},
        CadenceCase{"GrantRetired", Grants::kRetired,
                    {{true, kNoTime, microseconds(25'000)}, {false, kNoTime, microseconds(25'000)}}},
        // Standby grants alone publish nothing, nor does a hold.
        CadenceCase{"StandbyGrantOnly", Grants::kStandby, {{true, kNoTime, microseconds(25'000)}}},
        CadenceCase{"OnHold", Grants::kHeld,
                    {{true, kNoTime, microseconds(25'000)}, {false, kNoTime, microseconds(25'000)}}}),
    [](const ::testing::TestParamInfo<CadenceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::native::streamagent
