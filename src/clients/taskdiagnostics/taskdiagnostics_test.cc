#include "clients/taskdiagnostics/taskdiagnostics.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"

namespace kiv::clients::taskdiagnostics {
namespace {

// Collects the rows of a trace.
struct Rows {
  std::mutex mu;
  std::vector<Row> rows;
  Recorder recorder() {
    return [this](const Row& r) {
      std::lock_guard l(mu);
      rows.push_back(r);
    };
  }
  std::vector<Row> Take() {
    std::lock_guard l(mu);
    return rows;
  }
};

TEST(TaskDiagnostics, ARowCarriesItsRunTheMillisecondsSinceTheTraceBeganAndItsFields) {
  FakeClock clock;
  Rows rows;
  Context traced = NewContext(Context::Background(clock), rows.recorder());
  Context other = NewContext(Context::Background(clock), rows.recorder());
  clock.Advance(std::chrono::milliseconds(1234));
  Fields f;
  f.Width = 640;
  f.GenerationMatch = true;
  Record(traced, 39, f);
  Record(other, 40, {});
  auto got = rows.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, 39u);
  EXPECT_EQ(got[0].mono_ms, 1234u);
  EXPECT_EQ(got[0].fields, f);
  EXPECT_EQ(got[1].run, got[0].run + 1);  // a process-wide counter, one per trace
  // A child and a carried context record against the same trace.
  auto [child, cancel] = WithCancel(traced);
  Record(child, 1, {});
  Record(Carry(Context::Background(clock), traced), 2, {});
  got = rows.Take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].run, got[0].run);
  EXPECT_EQ(got[3].run, got[0].run);
}

TEST(TaskDiagnostics, AContextWithoutATraceRecordsNothingAndCarriesNothing) {
  FakeClock clock;
  Context plain = Context::Background(clock);
  Record(plain, 32, Fields{.Rule = 7});  // no trace: nothing to reach, nothing to crash on
  Cancel(plain, 13, {});
  RefuseOpening(plain, 5);
  EXPECT_EQ(First(plain), 0u);
  EXPECT_EQ(FirstOpeningRefusal(plain), 0u);
  EXPECT_FALSE(HasTrace(plain));
  Rows rows;
  Context dst = NewContext(Context::Background(clock), rows.recorder());
  Context carried = Carry(dst, plain);
  Record(carried, 3, {});
  EXPECT_EQ(rows.Take().size(), 1u);  // dst keeps its own trace
  EXPECT_FALSE(HasTrace(Carry(Context::Background(clock), plain)));
}

TEST(TaskDiagnostics, TheFirstCancellationSourceAndOpeningRefusalWin) {
  FakeClock clock;
  Rows rows;
  Context ctx = NewContext(Context::Background(clock), rows.recorder());
  Cancel(ctx, 13, {});
  Cancel(ctx, 14, {});
  RefuseOpening(ctx, 5);
  RefuseOpening(ctx, 3);
  EXPECT_EQ(First(ctx), 13u);
  EXPECT_EQ(FirstOpeningRefusal(ctx), 5u);
  auto got = rows.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, 12u);
  EXPECT_EQ(got[0].fields.Subreason, 13u);
}

TEST(TaskDiagnostics, RacingCancellationsRecordOneRow) {
  FakeClock clock;
  Rows rows;
  Context ctx = NewContext(Context::Background(clock), rows.recorder());
  std::vector<std::jthread> threads;
  for (uint32_t source = 13; source <= 20; ++source) threads.emplace_back([&, source] { Cancel(ctx, source, {}); });
  threads.clear();
  auto got = rows.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fields.Subreason, First(ctx));
}

TEST(TaskDiagnostics, ContextFieldsTellCancellationFromDeadline) {
  FakeClock clock;
  auto [running, keep] = WithCancel(Context::Background(clock));
  EXPECT_EQ(ContextFields(running), Fields{});
  auto [cancelled, cancel] = WithCancel(Context::Background(clock));
  cancel();
  Fields c = ContextFields(cancelled);
  EXPECT_TRUE(c.Cancelled);
  EXPECT_FALSE(c.Deadline);
  auto [timed, stop] = WithDeadline(Context::Background(clock), clock.Monotonic() + std::chrono::seconds(1));
  clock.Advance(std::chrono::seconds(1));
  Fields d = ContextFields(timed);
  EXPECT_TRUE(d.Cancelled);
  EXPECT_TRUE(d.Deadline);
  d.Cancelled = d.Deadline = false;
  EXPECT_EQ(d, Fields{});
}

TEST(TaskDiagnostics, OnlyValidationRowsWithARuleAreEmitted) {
  Row row;
  row.run = 3;
  row.mono_ms = 17;
  row.event = 32;
  EXPECT_FALSE(EmittedLine(row));  // Rule 0
  row.fields.Rule = 7;
  row.fields.Stage = 2;
  row.fields.Cancelled = true;
  auto line = EmittedLine(row);
  ASSERT_TRUE(line);
  const std::string head = "aitask.diagnostic run=3 mono_ms=17 event=32 fields={Cancelled:true Deadline:false Match:false ";
  EXPECT_EQ(line->substr(0, head.size()), head);
  EXPECT_NE(line->find(" Stage:2 Rule:7 Field:0 "), std::string::npos);
  EXPECT_EQ(line->substr(line->size() - 25), " ResourceExhausted:false}");
  for (Code other : {39u, 40u, 12u, 25u}) {
    row.event = other;
    EXPECT_FALSE(EmittedLine(row)) << other;
  }
}

TEST(TaskDiagnostics, FieldsPrintEveryMemberInOrder) {
  const std::string text = FormatFields(Fields{});
  size_t pairs = 1;
  for (char c : text) pairs += c == ' ';
  EXPECT_EQ(pairs, 93u);
  // Neighbours across the boolean and number runs keep their order.
  EXPECT_NE(text.find("GenerationMatch:false Outcome:0 State:0"), std::string::npos);
  EXPECT_NE(text.find("KeyCategory:0 Missing:false"), std::string::npos);
  EXPECT_NE(text.find("InBounds:false CanvasOrdinal:0"), std::string::npos);
  EXPECT_NE(text.find("ReleaseInflight:0 Active:false"), std::string::npos);
}

TEST(TaskDiagnostics, UnknownEnvelopeKeys) {
  struct Case {
    std::string key;
    bool reported;
  } cases[] = {
      {"extra_field_2", true},
      {std::string(48, 'a'), true},
      {std::string(49, 'a'), false},
      {"", false},
      {"Upper", false},
      {"with-hyphen", false},
      {"sp ace", false},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    Rows rows;
    Context ctx = NewContext(Context::Background(clock), rows.recorder());
    RecordUnknownEnvelopeKey(ctx, c.key);
    auto got = rows.Take();
    ASSERT_EQ(got.size(), c.reported ? 1u : 0u) << c.key;
    if (!c.reported) continue;
    auto line = EmittedLine(got[0]);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "aitask.diagnostic run=" + std::to_string(got[0].run) + " mono_ms=0 event=32 Stage:6 Rule:0 ignored=true unknown_key=" + c.key);
  }
}

TEST(TaskDiagnostics, TheProcessEmitterWritesOnlyEmittedRowsToTheLog) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  SetTaskDiagnosticLogger([&](std::string_view format, std::span<const engine::DiagnosticValue> values) {
    std::lock_guard l(mu);
    lines.push_back(engine::FormatDiagnostic(format, values));
    cv.notify_all();
  });
  FakeClock clock;
  Context ctx = NewContext(Context::Background(clock));  // the process emitter
  Record(ctx, 39, Fields{.GenerationMatch = true});
  Record(ctx, 32, {});
  Record(ctx, 32, Fields{.Rule = 9});
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !lines.empty(); }));
    // The dropped rows came first: had they been queued, they would be in front of this one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" event=32 fields={"), std::string::npos);
    EXPECT_NE(lines[0].find(" Rule:9 "), std::string::npos);
  }
  SetTaskDiagnosticLogger(nullptr);
}

}  // namespace
}  // namespace kiv::clients::taskdiagnostics
