#include "p2p/pairingdiagnostics/trace.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "p2p/pairingdiagnostics/trace_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::pairingdiagnostics {
namespace {

TEST(PairingDiagnosticsTest, EveryOperationOnAMissingTraceDoesNothing) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  EXPECT_EQ(From(ctx), nullptr);
  SetMode(nullptr, Mode::kLegacy);
  Step(nullptr, Stage::kDial);
  End(nullptr, Stage::kDial, Result::kFailed, Code::kTransport);
  Timer(nullptr, TimerSource::kCompletion, Result::kTimerArmed, clock.Now());
  Record(nullptr, Row{});
  EXPECT_EQ(NextReceive(nullptr), 0u);
  EXPECT_EQ(ReceiveSequence(nullptr), 0u);
}

TEST(PairingDiagnosticsTest, AContextCarriesTheTraceToItsDescendants) {
  FakeClock clock;
  auto trace = std::make_shared<Trace>(clock, 1, 1);
  Context ctx = With(Context::Background(clock), trace);
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(From(child), trace);
  EXPECT_EQ(From(Context::Background(clock)), nullptr);
}

TEST(PairingDiagnosticsTest, ModeIsStoredOnlyWhenKnown) {
  FakeClock clock;
  Trace t(clock, 1, 1);
  SetMode(&t, Mode::kAccessDevice);
  SetMode(&t, static_cast<Mode>(3));
  EXPECT_EQ(t.mode(), Mode::kAccessDevice);
  struct Case {
    std::uint32_t mode;
    std::string_view text;
  };
  for (Case c : {Case{0, "unknown"}, Case{1, "legacy"}, Case{2, "access-device"}, Case{3, "unknown"}}) {
    EXPECT_EQ(ModeText(static_cast<Mode>(c.mode)), c.text) << c.mode;
  }
}

TEST(PairingDiagnosticsTest, ReceiveSequenceCountsFromOne) {
  FakeClock clock;
  Trace t(clock, 1, 1);
  EXPECT_EQ(ReceiveSequence(&t), 0u);
  EXPECT_EQ(NextReceive(&t), 1u);
  EXPECT_EQ(NextReceive(&t), 2u);
  EXPECT_EQ(NextReceive(&t), 3u);
  EXPECT_EQ(ReceiveSequence(&t), 3u);
}

TEST(PairingDiagnosticsTest, OnlyStepChangesPendingAndRecordFillsTheTracesFields) {
  FakeClock clock;
  CapturingSink sink;
  Trace t(clock, 7, 9, &sink);
  const Time start = clock.Now();
  SetMode(&t, Mode::kLegacy);
  Step(&t, Stage::kHello);
  clock.Advance(1500ms);
  End(&t, Stage::kReadFrame, Result::kFailed, Code::kTransport);
  Timer(&t, TimerSource::kOfferWait, Result::kTimerArmed, clock.Now() + 2s);
  Row row;
  row.Stage = Stage::kQueueFrame;
  row.Sequence = 4;
  Record(&t, row);
  EXPECT_EQ(t.pending(), Stage::kHello);

  std::vector<Row> rows = sink.Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Stage, Stage::kHello);
  EXPECT_EQ(rows[0].Result, Result::kBegun);
  EXPECT_EQ(rows[0].ElapsedMS, 0);
  EXPECT_EQ(rows[1].Code, Code::kTransport);
  EXPECT_EQ(rows[1].ElapsedMS, 1500);
  EXPECT_EQ(rows[2].Stage, Stage::kTimerEvent);
  EXPECT_EQ(rows[2].Timer, TimerSource::kOfferWait);
  EXPECT_EQ(rows[2].RemainingMS, 2000);
  for (const Row& r : rows) {
    EXPECT_EQ(r.Attempt, 7u);
    EXPECT_EQ(r.Generation, 9u);
    EXPECT_EQ(r.Mode, Mode::kLegacy);
    EXPECT_EQ(r.Pending, Stage::kHello);
  }
  EXPECT_EQ(rows[0].UTC, start);
  EXPECT_EQ(rows[3].UTC, start + 1500ms);
  EXPECT_EQ(rows[3].Sequence, 4u);
}

TEST(PairingDiagnosticsTest, TimerRemainingTruncatesTowardZeroAndGoesNegative) {
  FakeClock clock;
  CapturingSink sink;
  Trace t(clock, 1, 1, &sink);
  struct Case {
    Duration until;
    std::int64_t remaining_ms;
  };
  std::vector<Case> cases = {{1999999us, 1999}, {0ns, 0}, {-1ms, -1}, {-1999us, -1}, {-5s, -5000}};
  for (const Case& c : cases) Timer(&t, TimerSource::kCompletion, Result::kTimerFired, clock.Now() + c.until);
  std::vector<Row> rows = sink.Rows();
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows[i].RemainingMS, cases[i].remaining_ms) << i;
}

TEST(PairingDiagnosticsTest, RowJSONWritesEveryMemberInOrder) {
  Row r;
  r.Mode = Mode::kAccessDevice;
  r.Frame = Frame::kConnectErr;
  r.BackendCode = BackendCode::kRateLimited;
  r.UTC = Time::FromUnixSeconds(1'700'000'000);
  r.ElapsedMS = 12;
  r.Attempt = 3;
  r.Generation = 4;
  r.Stage = Stage::kClassifyFrame;
  r.Pending = Stage::kHello;
  r.Result = Result::kFailed;
  r.Code = Code::kConnectErr;
  r.Sequence = 5;
  r.Bytes = 6;
  r.HostMatch = true;
  EXPECT_EQ(RowJSON(r),
            "{\"mode\":2,\"renderer\":false,\"ui_generation\":0,\"frame\":7,\"backend_code\":5,"
            "\"utc\":\"2023-11-14T22:13:20Z\",\"elapsed_ms\":12,\"attempt\":3,\"generation\":4,"
            "\"stage\":29,\"pending\":9,\"result\":3,\"code\":4,\"timer\":0,\"remaining_ms\":0,"
            "\"sequence\":5,\"bytes\":6,\"rendezvous_match\":false,\"host_match\":true,"
            "\"accepted\":false,\"current\":false,\"operation_match\":false,"
            "\"generation_match\":false}");
  r.DeadlineUTC = Time::FromUnixSeconds(1'700'000'001);
  EXPECT_NE(RowJSON(r).find(",\"timer\":0,\"deadline_utc\":\"2023-11-14T22:13:21Z\",\"remaining_ms\":0,"),
            std::string::npos);
}

TEST(PairingDiagnosticsTest, FrameKinds) {
  struct Case {
    std::string_view type;
    Frame frame;
  };
  for (Case c : {Case{"challenge", Frame::kChallenge}, Case{"pake-b", Frame::kPakeB},
                 Case{"pake-confirm", Frame::kPakeConfirm}, Case{"pake-payload", Frame::kPakePayload},
                 Case{"pair-claim-accept", Frame::kPairClaimAccept}, Case{"pair-ok", Frame::kPairOK},
                 Case{"connect-err", Frame::kConnectErr}, Case{"pake-a", Frame::kOther},
                 Case{"Challenge", Frame::kOther}, Case{"", Frame::kOther}}) {
    EXPECT_EQ(FrameOf(c.type), c.frame) << c.type;
  }
}

TEST(PairingDiagnosticsTest, ConcurrentReceivesHandOutEachNumberOnce) {
  FakeClock clock;
  Trace t(clock, 1, 1);
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          got[i].push_back(NextReceive(&t));
          Step(&t, Stage::kReadFrame);
        }
      });
    }
  }
  std::vector<bool> seen(kThreads * kEach + 1, false);
  for (auto& v : got) {
    for (std::uint64_t n : v) {
      ASSERT_GE(n, 1u);
      ASSERT_LE(n, static_cast<std::uint64_t>(kThreads * kEach));
      EXPECT_FALSE(seen[n]) << n;
      seen[n] = true;
    }
  }
  EXPECT_EQ(ReceiveSequence(&t), static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kiv::p2p::pairingdiagnostics
