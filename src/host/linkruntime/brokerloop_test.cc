#include "host/linkruntime/brokerloop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/runtime.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;
using namespace std::chrono_literals;

// One request the scripted broker received.
struct Seen {
  hm::Operation op = 0;
  uint32_t flags = 0;
  uint64_t sequence = 0;
};

class BrokerLoopTest : public hm::pipetest::BrokerPipeTest {
 public:
  void SetUp() override {
    BrokerPipeTest::SetUp();
    rt.clock = &clock;
    // The fake clock drives the loop's ticks; the pipe's bounds stay real, for a stuck peer.
    parts.requests = Context::Background();
    parts.start = [this](const hm::Frame& poll) -> Status {
      ++starts;
      if (start_error) return Fail(*start_error);
      StartRun(poll.Generation);
      return Ok();
    };
    parts.queue_prepare = [this](const hm::Frame& reply) {
      std::lock_guard lock(mu);
      prepares.push_back(reply.Generation);
    };
    parts.write_info_event = [this](uint32_t, std::string_view line) {
      std::lock_guard lock(mu);
      info.emplace_back(line);
      return Ok();
    };
    StartBroker();
    Result<std::unique_ptr<hm::Client>> c = hm::Client::NewClientContext(
        Context::Background(), env_, hm::pipetest::kRuriName, hm::pipetest::SelfAuth());
    ASSERT_TRUE(c) << c.error().Text();
    client = std::move(*c);
  }
  void TearDown() override {
    if (loop.valid()) {
      (void)controls.TrySend(platform::kServiceControlStop);
      for (int i = 0; i < 200 && loop.wait_for(0s) != std::future_status::ready; ++i) {
        (void)WaitIdle();
        clock.Advance(50ms);
      }
      loop.wait();
    }
    if (client) client->Close();
    if (server) server->Close();
    if (broker.joinable()) broker.join();
    BrokerPipeTest::TearDown();
  }

  // A serving run for the generation; it ends when cancelled unless `slow_run`.
  void StartRun(uint64_t generation) {
    auto base = p2p::ruri::MutableEnabledTargetProvider::New("e", {"rdp"}, {{"rdp", "127.0.0.1:3389"}});
    auto gate = std::make_shared<serviceTargets>(*base, clock);
    auto done = std::make_shared<RunDone>();
    last_done = done;
    rt.run.start(gate, [this, done] {
      ++cancels;
      if (!slow_run) done->Send(Fail(run_result));
    }, done, generation);
  }

  void StartBroker() {
    server = Server(hm::pipetest::kRuriName);
    ASSERT_NE(server, nullptr);
    broker = std::thread([this] {
      if (!server->Accept()) return;
      hm::Frame hello = hm::pipetest::HelloFrame(generation);
      if (!server->WriteFrame(hello, 2s)) return;
      // Every reply carries a challenge no earlier frame used, however long the test runs.
      uint64_t replies = 0;
      for (;;) {
        Result<hm::Frame> req = server->ReadFrame(30s);
        if (!req) return;
        if (req->Operation == hm::kOpRuntimePoll && !server->ReadPublic()) return;
        hm::Frame reply = hm::pipetest::ReplyTo(*req, hello, 0xC2);
        ++replies;
        std::memcpy(reply.Challenge.data(), &replies, sizeof(replies));
        hm::PublicDetail body;
        bool close = false;
        {
          std::lock_guard lock(mu);
          reply.Generation = generation;
          reply.Flags = lease ? 0x1 : 0x0;
          reply.Value = phase;
          reply.Sequence = req->Operation == hm::kOpRuntimePoll ? lease_sequence : 0;
          if (refuse_op == req->Operation) reply.Flags |= hm::kFlagRefused;
          if (req->Operation == hm::kOpDrainAck && drain_ack_off) {
            reply.Flags = hm::kFlagRefused;
            reply.Value = 1;
          }
          close = close_on == req->Operation;
          // A reply to another request: the client takes no frame from it.
          if (unbound_op == req->Operation) reply.RequestID[0] ^= 0xFF;
          body = poll_body;
          seen.push_back(Seen{req->Operation, req->Flags, req->Sequence});
          cv.notify_all();
        }
        if (close) {
          server->Disconnect();
          return;
        }
        if (!server->WriteFrame(reply, 2s)) return;
        if (req->Operation == hm::kOpRuntimePoll && !server->WritePublic(body)) return;
      }
    });
  }

  void Run() {
    loop = std::async(std::launch::async, [this] {
      return RunBrokerLoop(rt, *client, controls, [this](const HandlerStatus& s) {
        std::lock_guard lock(mu);
        statuses.push_back(s);
      }, exit_error, parts);
    });
  }

  // Until the loop waits on its timer again, or has ended; false after 10 s of neither.
  bool WaitIdle() {
    for (int i = 0; i < 10'000; ++i) {
      if (loop.wait_for(0s) == std::future_status::ready) return true;
      if (clock.PendingTimers() >= 1) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Moves the fake clock on in 50 ms steps, each once the loop waits on its timer again.
  void Advance(Duration d) {
    for (Duration done = 0ms; done < d; done += 50ms) {
      ASSERT_TRUE(WaitIdle());
      if (loop.wait_for(0s) == std::future_status::ready) return;
      clock.Advance(50ms);
    }
    ASSERT_TRUE(WaitIdle());
  }
  // The operations the broker saw since the last call.
  std::vector<hm::Operation> Ops() {
    std::lock_guard lock(mu);
    std::vector<hm::Operation> out;
    for (size_t i = taken; i < seen.size(); ++i) out.push_back(seen[i].op);
    taken = seen.size();
    return out;
  }
  Seen LastOf(hm::Operation op) {
    std::lock_guard lock(mu);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->op == op) return *it;
    }
    return {};
  }
  void Set(std::function<void()> fn) {
    std::lock_guard lock(mu);
    fn();
  }

  FakeClock clock;
  machineRuntime rt;
  BrokerLoopParts parts;
  ServiceControls controls{4};
  std::unique_ptr<hm::Client> client;
  std::unique_ptr<hm::ServerPipe> server;
  std::thread broker;
  std::future<ServiceExit> loop;
  std::optional<Error> exit_error;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  size_t taken = 0;
  std::vector<HandlerStatus> statuses;
  std::vector<uint64_t> prepares;
  std::vector<std::string> info;
  // The broker's script.
  uint64_t generation = 3;
  bool lease = true;
  uint64_t lease_sequence = 41;
  uint64_t phase = 5;
  hm::Operation refuse_op = 0;
  hm::Operation close_on = 0;
  hm::Operation unbound_op = 0;
  bool drain_ack_off = false;
  hm::PublicDetail poll_body;

  std::atomic<int> starts{0};
  std::atomic<int> cancels{0};
  std::optional<Error> start_error;
  std::atomic<bool> slow_run{false};
  Error run_result = Canceled();
  std::shared_ptr<RunDone> last_done;
};

TEST_F(BrokerLoopTest, GrantedLeaseStartsOnceThenRenewsAndAcknowledges) {
  Run();
  Advance(200ms);
  EXPECT_TRUE(Ops().empty());  // nothing before the first 250 ms tick
  Advance(50ms);
  EXPECT_EQ(Ops(), (std::vector<hm::Operation>{26, 5, 6}));
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(LastOf(6).sequence, 41u);
  ASSERT_NE(rt.run.gate(), nullptr);
  EXPECT_TRUE(rt.run.gate()->valid());
  // The grant follows each renewal: without the broker's lease for 4 s it would lapse.
  Advance(3900ms);
  EXPECT_TRUE(rt.run.gate()->valid());
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(cancels.load(), 0);
  std::vector<hm::Operation> ops = Ops();
  EXPECT_EQ(ops.size() % 3, 0u);
  EXPECT_GE(ops.size(), 15u * 3);
  // Many more ticks, each reply a fresh challenge: the loop keeps the same run.
  Advance(20s);
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout) << (exit_error ? exit_error->Text() : "");
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(cancels.load(), 0);
  ops = Ops();
  EXPECT_EQ(ops.size() % 3, 0u);
  EXPECT_GE(ops.size(), 79u * 3);
}

TEST_F(BrokerLoopTest, SequenceZeroFencesWithoutAcknowledgement) {
  Set([&] { lease_sequence = 0; });
  StartRun(generation);
  Run();
  Advance(250ms);
  EXPECT_EQ(Ops(), (std::vector<hm::Operation>{26, 5}));
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(starts.load(), 0);
}

TEST_F(BrokerLoopTest, GenerationChangeClearsRegistrationBeforeThePoll) {
  rt.registered.store(true);
  rt.preparedGeneration.store(3);
  Run();
  Advance(250ms);
  EXPECT_EQ(LastOf(5).flags & 0x6u, 0x6u);
  Set([&] { generation = 4; });
  Advance(250ms);
  EXPECT_FALSE(rt.registered.load());
  EXPECT_EQ(rt.preparedGeneration.load(), 0u);
  EXPECT_EQ(LastOf(5).flags & 0x6u, 0u);
  // The old run was fenced, drained and replaced for the new generation in the same tick.
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(starts.load(), 2);
  // Notice work for the new generation was queued, at most once per 5 s.
  std::lock_guard lock(mu);
  EXPECT_EQ(prepares, (std::vector<uint64_t>{3}));
}

TEST_F(BrokerLoopTest, NoLeaseFencesAndAcknowledgesTheDrainOnceDrained) {
  Run();
  Advance(250ms);
  ASSERT_EQ(starts.load(), 1);
  Ops();
  Set([&] { lease = false; });
  slow_run.store(true);
  Advance(250ms);
  // Not drained yet: nothing acknowledged.
  EXPECT_EQ(Ops(), (std::vector<hm::Operation>{26, 5}));
  EXPECT_GE(cancels.load(), 1);
  last_done->Send(Ok());
  Advance(250ms);
  EXPECT_EQ(Ops(), (std::vector<hm::Operation>{26, 5, 7}));
  EXPECT_EQ(rt.run.gate(), nullptr);
}

TEST_F(BrokerLoopTest, WaitingForPairingKeepsTheLeaseAcknowledged) {
  Result<std::unique_ptr<History>> h = History::OpenHistory(root_, clock);
  ASSERT_TRUE(h) << h.error().Text();
  rt.notices.store(std::shared_ptr<History>(std::move(*h)));
  rt.noticeGeneration.store(3);
  start_error = ErrWaitingForPairing();
  Run();
  Advance(250ms);
  EXPECT_EQ(Ops(), (std::vector<hm::Operation>{26, 5, 6}));
  EXPECT_TRUE(rt.waitingPair.load());
  EXPECT_FALSE(rt.registered.load());
  EXPECT_EQ(LastOf(5).flags, 0x1u);
  Advance(250ms);
  EXPECT_EQ(LastOf(5).flags, 0x9u);
  // Still waiting: start is asked again each tick and the lease stays acknowledged.
  EXPECT_EQ(Ops(), (std::vector<hm::Operation>{26, 5, 6}));
  EXPECT_FALSE(exit_error.has_value());
}

TEST_F(BrokerLoopTest, StopDrainsWithinThreeSeconds) {
  Run();
  Advance(250ms);
  ASSERT_EQ(starts.load(), 1);
  slow_run.store(true);
  ASSERT_TRUE(controls.TrySend(platform::kServiceControlStop));
  // The drain has begun (its first report) before the clock moves on.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      if (!statuses.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  Advance(3100ms);
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(loop.get(), (ServiceExit{true, 3}));
  ASSERT_TRUE(exit_error.has_value());
  EXPECT_EQ(hm::IPCCheckOf(*exit_error), "runtime-drain-timeout");
  std::lock_guard lock(mu);
  ASSERT_EQ(statuses.size(), 60u);
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], (HandlerStatus{platform::ServiceState::kStopPending, 0, uint32_t(3000 - 50 * i), 3000}));
  }
  // While it drains the loop sends nothing.
  size_t after_stop = 0;
  for (const Seen& s : seen) after_stop += s.op == 26 ? 1 : 0;
  EXPECT_EQ(after_stop, 1u);
}

TEST_F(BrokerLoopTest, StopThatDrainsIsClean) {
  Run();
  Advance(250ms);
  ASSERT_TRUE(controls.TrySend(platform::kServiceControlInterrogate));
  ASSERT_TRUE(controls.TrySend(platform::kServiceControlStop));
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(loop.get(), (ServiceExit{false, 0}));
  EXPECT_FALSE(exit_error.has_value());
  std::lock_guard lock(mu);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], (HandlerStatus{platform::ServiceState::kRunning, 0x5, 0, 0}));
  EXPECT_EQ(statuses[1], (HandlerStatus{platform::ServiceState::kStopPending, 0, 3000, 3000}));
}

struct FatalCase {
  const char* name;
  std::function<void(BrokerLoopTest&)> arrange;
  std::string check;  // the exit error's check
  std::string cause;  // its text, which is its cause's
  // A run is live when the check fires: the loop fences it on the way out.
  bool fences = false;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class BrokerLoopFatalTest : public BrokerLoopTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(BrokerLoopFatalTest, EndsWithExitThreeAndTheCheck) {
  const FatalCase& c = GetParam();
  c.arrange(*this);
  Run();
  Advance(1000ms);
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(loop.get(), (ServiceExit{true, 3}));
  ASSERT_TRUE(exit_error.has_value());
  EXPECT_EQ(hm::IPCCheckOf(*exit_error), c.check) << exit_error->Text();
  EXPECT_EQ(exit_error->Text(), c.cause);
  if (c.fences) {
    EXPECT_GE(cancels.load(), 1);
    std::shared_ptr<serviceTargets> gate = rt.run.gate();
    EXPECT_TRUE(gate == nullptr || !gate->valid());
  }
  // A fatal error ends the loop at once: no stop drain, nothing reported.
  std::lock_guard lock(mu);
  EXPECT_TRUE(statuses.empty());
}

// A run already serving the broker's generation 3.
void Serving(BrokerLoopTest& t) { t.StartRun(t.generation); }

INSTANTIATE_TEST_SUITE_P(
    Checks, BrokerLoopFatalTest,
    ::testing::Values(
        FatalCase{"PairCommitRefused",
                  [](BrokerLoopTest& t) {
                    Serving(t);
                    t.rt.pairCommitRefused.store(true);
                  },
                  "runtime-pair-commit", "machine sharing authority refused", true},
        FatalCase{"SyncRefused",
                  [](BrokerLoopTest& t) {
                    Serving(t);
                    t.refuse_op = hm::kOpLinkSync;
                  },
                  "runtime-sync", "machine sharing authority refused", true},
        // A poll answered by a frame bound to another request: no reply frame, so no epoch for
        // refusedLease to excuse it.
        FatalCase{"PollReplyUnbound",
                  [](BrokerLoopTest& t) {
                    Serving(t);
                    t.unbound_op = hm::kOpRuntimePoll;
                  },
                  "runtime-poll", "machine sharing authority refused", true},
        // A poll with no reply frame keeps the innermost check.
        FatalCase{"PollWithoutReply",
                  [](BrokerLoopTest& t) {
                    Serving(t);
                    t.close_on = hm::kOpRuntimePoll;
                  },
                  "poll-response-frame-read", "pipe read: ERROR_BROKEN_PIPE (109)", true},
        FatalCase{"StartFailed", [](BrokerLoopTest& t) { t.start_error = Error::New("compose"); }, "runtime-start",
                  "compose"},
        FatalCase{"RenewalRefused", [](BrokerLoopTest& t) { t.parts.start = [](const hm::Frame&) { return Ok(); }; },
                  "runtime-renew", "machine sharing authority refused"},
        FatalCase{"DrainAcknowledgementRefused",
                  [](BrokerLoopTest& t) {
                    t.lease = false;
                    t.refuse_op = hm::kOpDrainAck;
                  },
                  "runtime-drain-ack", "machine sharing authority refused"},
        // "stream-connector-retirement" is not a name of the vocabulary: the failure's check reads
        // "unknown" over the run's error...
        FatalCase{"StreamTransitionAfterAFailedRun",
                  [](BrokerLoopTest& t) {
                    t.lease = false;
                    t.phase = 10;
                    t.run_result = Error::New("connector failed");
                    Serving(t);
                  },
                  "unknown", "connector failed", true},
        // ...unless that error already names a check.
        FatalCase{"StreamTransitionAfterARunWithACheck",
                  [](BrokerLoopTest& t) {
                    t.lease = false;
                    t.phase = 10;
                    t.run_result = hm::IPCError("pair-targets", Error::New("targets gone"));
                    Serving(t);
                  },
                  "pair-targets", "targets gone", true}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

// The failures the loop lives through, each seen in what a later tick sends.
struct SurvivedCase {
  const char* name;
  std::function<void(BrokerLoopTest&)> arrange;
  std::vector<hm::Operation> tick;  // what each tick sends
};

void PrintTo(const SurvivedCase& c, std::ostream* os) { *os << c.name; }

class BrokerLoopSurvivesTest : public BrokerLoopTest, public ::testing::WithParamInterface<SurvivedCase> {};

TEST_P(BrokerLoopSurvivesTest, KeepsTicking) {
  const SurvivedCase& c = GetParam();
  c.arrange(*this);
  Run();
  Advance(1000ms);
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout) << (exit_error ? exit_error->Text() : "");
  EXPECT_FALSE(exit_error.has_value());
  std::vector<hm::Operation> ops = Ops();
  std::vector<hm::Operation> want;
  for (int i = 0; i < 4; ++i) want.insert(want.end(), c.tick.begin(), c.tick.end());
  EXPECT_EQ(ops, want);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BrokerLoopSurvivesTest,
    ::testing::Values(
        // A refused poll still carries the broker's frame: refusedLease excuses it.
        SurvivedCase{"RefusedPoll", [](BrokerLoopTest& t) { t.refuse_op = hm::kOpRuntimePoll; }, {26, 5}},
        // A failed lease acknowledgment only fences the run; the next tick starts another.
        SurvivedCase{"RefusedLeaseAcknowledgement", [](BrokerLoopTest& t) { t.refuse_op = hm::kOpLeaseAck; },
                     {26, 5, 6}},
        // In the stream transition a cancelled run is no failure: the drain is acknowledged.
        SurvivedCase{"StreamTransitionAfterACancelledRun",
                     [](BrokerLoopTest& t) {
                       t.lease = false;
                       t.phase = 10;
                       Serving(t);
                     },
                     {26, 5, 7}}),
    [](const ::testing::TestParamInfo<SurvivedCase>& info) { return std::string(info.param.name); });

TEST_F(BrokerLoopTest, ExcusedDrainAcknowledgementKeepsTheLoop) {
  Set([&] {
    lease = false;
    drain_ack_off = true;
  });
  Run();
  Advance(500ms);
  EXPECT_EQ(Ops(), (std::vector<hm::Operation>{26, 5, 7, 26, 5, 7}));
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
}

TEST_F(BrokerLoopTest, StageObservationsOnlyWithConnectionsAndAtMost64) {
  Run();
  Advance(250ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(info.empty());
  }
  EXPECT_EQ(rt.leaseObservations.load(), 0u);
  rt.connections.store(1);
  Advance(250ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(info, (std::vector<std::string>{"KIVHost Stream Ruri observation: kind=stage stage=runtime-poll-return",
                                              "KIVHost Stream Ruri observation: kind=stage stage=runtime-renew-enter",
                                              "KIVHost Stream Ruri observation: kind=stage stage=runtime-ack-enter",
                                              "KIVHost Stream Ruri observation: kind=stage stage=runtime-ack-return"}));
  }
  observeStreamLease(rt, parts, "not-a-stage");
  EXPECT_EQ(rt.leaseObservations.load(), 5u);
  Advance(5000ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(info.size(), 63u);  // 64 counted, one of them a name that is not written
  EXPECT_GT(rt.leaseObservations.load(), 64u);
}

}  // namespace
}  // namespace kiv::host::linkruntime
