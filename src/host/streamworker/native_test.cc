#include "host/streamworker/native.h"

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "host/authority/authority.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/provider.h"

namespace kiv::host::streamworker {
namespace {

using namespace std::chrono_literals;
using p2p::streamcredentialv1::Code;
using p2p::streamcredentialv1::CodeError;

// A library whose owner handle is the address of its state.
struct FakeLibrary {
  std::vector<uintptr_t> destroy_answers;  // the last repeats
  std::atomic<uint32_t> failure{0};
  std::atomic<int> destroys{0}, fences{0}, alives{0};
  std::atomic<bool> alive{true};

  static FakeLibrary& Of(uintptr_t owner) { return *reinterpret_cast<FakeLibrary*>(owner); }
  static uintptr_t Fence(uintptr_t o) { return static_cast<uintptr_t>(Of(o).fences.fetch_add(1) + 1); }
  static uintptr_t Alive(uintptr_t o) {
    Of(o).alives.fetch_add(1);
    return Of(o).alive ? 1 : 0;
  }
  static uintptr_t Destroy(uintptr_t o) {
    FakeLibrary& f = Of(o);
    const size_t i = static_cast<size_t>(f.destroys.fetch_add(1));
    return f.destroy_answers.empty() ? 1 : f.destroy_answers[std::min(i, f.destroy_answers.size() - 1)];
  }
  static uintptr_t Failure(uintptr_t o) { return Of(o).failure.load(); }
  uintptr_t owner() { return reinterpret_cast<uintptr_t>(this); }
  NativeExports exports(bool with_failure = true) {
    NativeExports e;
    e.fence = &Fence;
    e.alive = &Alive;
    e.destroy = &Destroy;
    e.failure = with_failure ? &Failure : nullptr;
    return e;
  }
};

// Runs fn on a thread of its own, moving the fake clock on by 20 ms each time fn arms a timer
// beyond the `armed` already pending.
template <class Fn>
auto WhileAdvancing(FakeClock& clock, Fn fn) {
  const size_t armed = clock.PendingTimers();
  auto result = std::async(std::launch::async, fn);
  while (result.wait_for(0ms) != std::future_status::ready) {
    if (clock.PendingTimers() > armed) {
      clock.Advance(kDestroyRetry);
    } else {
      std::this_thread::sleep_for(100us);
    }
  }
  return result.get();
}

TEST(NativeLibraryTest, FailureCodeReadsTheExportOnlyWhenThereIsOne) {
  FakeLibrary lib;
  lib.failure = 3;
  EXPECT_EQ(NativeLibrary(lib.exports(), lib.owner()).FailureCode(), 3u);
  EXPECT_EQ(NativeLibrary(lib.exports(false), lib.owner()).FailureCode(), 0u);
  EXPECT_EQ(NativeLibrary(lib.exports(), 0).FailureCode(), 0u);
}

TEST(NativeLibraryTest, FenceAndAliveNeedAnOwner) {
  FakeLibrary lib;
  NativeLibrary none(lib.exports(), 0);
  none.Fence();
  EXPECT_FALSE(none.Alive());
  EXPECT_EQ(lib.fences.load(), 0);
  EXPECT_EQ(lib.alives.load(), 0);
  NativeLibrary held(lib.exports(), lib.owner());
  held.Fence();
  held.Fence();
  EXPECT_EQ(lib.fences.load(), 2);
  EXPECT_TRUE(held.Alive());
  lib.alive = false;
  EXPECT_FALSE(held.Alive());
}

TEST(NativeLibraryTest, JoinCases) {
  struct Case {
    std::string name;
    std::vector<uintptr_t> destroy_answers;
    uint32_t failure;
    bool doubt;
    bool has_owner;
    Duration limit;
    bool ok;
    int min_destroys, max_destroys;
    bool owner_after;
  } cases[] = {
      {"destroyed at once", {1}, 0, false, true, 3s, true, 1, 1, false},
      {"retried every 20 ms until destroyed", {0, 0, 1}, 0, false, true, 3s, true, 3, 3, false},
      {"no owner", {1}, 0, false, false, 3s, true, 0, 0, false},
      {"failure code: never destroyed", {1}, 2, false, true, 3s, false, 0, 0, true},
      {"custody doubt: never destroyed", {1}, 0, true, true, 3s, false, 0, 0, true},
      {"never destroyed within the limit", {0}, 0, false, true, 100ms, false, 5, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeLibrary lib;
    lib.destroy_answers = c.destroy_answers;
    lib.failure = c.failure;
    NativeLibrary native(lib.exports(), c.has_owner ? lib.owner() : 0);
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), c.limit);
    Status joined = WhileAdvancing(clock, [&, ctx = ctx] { return native.Join(ctx, [&] { return c.doubt; }); });
    EXPECT_EQ(joined.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(joined.error(), CodeError(Code::kCustody))) << joined.error().Text();
    }
    EXPECT_GE(lib.destroys.load(), c.min_destroys);
    EXPECT_LE(lib.destroys.load(), c.max_destroys);
    EXPECT_EQ(native.owner() != 0, c.owner_after);
  }
}

struct LivenessRecord {
  std::vector<std::string> reports;
  int fail_closed = 0, stop_effects = 0, alive_calls = 0;
};

LivenessHooks HooksFor(LivenessRecord& r, uint32_t code, bool security_current, bool security_fault,
                       RetirementState state, bool alive) {
  LivenessHooks h;
  h.failure_code = [code] { return code; };
  h.security_current = [security_current] { return security_current; };
  h.security_fault = [security_fault] { return security_fault; };
  h.retirement = [state] { return state; };
  h.alive = [&r, alive] {
    ++r.alive_calls;
    return alive;
  };
  h.report = [&r](std::string_view check, const Error&) { r.reports.emplace_back(check); };
  h.fail_closed = [&r] { ++r.fail_closed; };
  h.stop_effects = [&r] { ++r.stop_effects; };
  return h;
}

TEST(LivenessTest, TickCases) {
  using RS = RetirementState;
  struct Case {
    std::string name;
    uint32_t code;
    bool security_current, security_fault;
    RS state;
    bool alive;
    bool goes_on;
    std::optional<std::string> report;
    int fail_closed, stop_effects, alive_calls;
  } cases[] = {
      {"healthy", 0, true, false, RS::kServing, true, true, std::nullopt, 0, 0, 1},
      {"header", 1, true, false, RS::kServing, true, false, "stream-worker-native-header", 1, 0, 0},
      {"cursor", 2, true, false, RS::kServing, true, false, "stream-worker-native-cursor", 1, 0, 0},
      {"pointer", 3, true, false, RS::kServing, true, false, "stream-worker-native-pointer", 1, 0, 0},
      {"other code", 9, true, false, RS::kServing, true, false, "stream-worker-native-alive", 1, 0, 0},
      {"not current, a security fault", 0, false, true, RS::kServing, true, false, std::nullopt, 1, 0, 0},
      {"not current, no fault", 0, false, false, RS::kServing, true, false, std::nullopt, 0, 1, 0},
      {"disconnect noted", 0, true, false, RS::kDisconnectNoted, false, true, std::nullopt, 0, 0, 0},
      {"retiring", 0, true, false, RS::kRetiring, false, true, std::nullopt, 0, 0, 0},
      {"retired", 0, true, false, RS::kRetired, false, true, std::nullopt, 0, 0, 0},
      {"unconfirmed", 0, true, false, RS::kUnconfirmed, false, true, std::nullopt, 0, 0, 0},
      {"not alive", 0, true, false, RS::kServing, false, false, "stream-worker-native-alive", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LivenessRecord r;
    EXPECT_EQ(LivenessTick(HooksFor(r, c.code, c.security_current, c.security_fault, c.state, c.alive)), c.goes_on);
    ASSERT_EQ(r.reports.size(), c.report ? 1u : 0u);
    if (c.report) {
      EXPECT_EQ(r.reports[0], *c.report);
    }
    EXPECT_EQ(r.fail_closed, c.fail_closed);
    EXPECT_EQ(r.stop_effects, c.stop_effects);
    EXPECT_EQ(r.alive_calls, c.alive_calls);
  }
}

TEST(LivenessTest, MonitorFailsClosedOnTheFirstTickAfterAFailureCode) {
  FakeClock clock;
  std::atomic<uint32_t> code{0};
  std::atomic<int> ticks{0}, fail_closed{0};
  std::vector<std::string> reports;
  LivenessHooks h;
  h.failure_code = [&] {
    ticks.fetch_add(1);
    return code.load();
  };
  h.security_current = [] { return true; };
  h.security_fault = [] { return false; };
  h.retirement = [] { return RetirementState::kServing; };
  h.alive = [] { return true; };
  h.report = [&](std::string_view check, const Error&) { reports.emplace_back(check); };
  h.fail_closed = [&] { fail_closed.fetch_add(1); };
  h.stop_effects = [] {};
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::thread monitor([&, ctx = ctx] { RunLivenessMonitor(ctx, h); });
  // Three healthy ticks, one per second.
  for (int i = 1; i <= 3; ++i) {
    for (int j = 0; j < 10'000 && clock.PendingTimers() == 0; ++j) std::this_thread::sleep_for(1ms);
    clock.Advance(999ms);
    EXPECT_EQ(ticks.load(), i - 1) << "a tick came before its second was over";
    clock.Advance(1ms);
    for (int j = 0; j < 10'000 && ticks.load() < i; ++j) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ticks.load(), i);
  }
  code = 2;
  for (int j = 0; j < 10'000 && clock.PendingTimers() == 0; ++j) std::this_thread::sleep_for(1ms);
  clock.Advance(1s);
  monitor.join();  // the monitor ended on its own
  EXPECT_EQ(fail_closed.load(), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "stream-worker-native-cursor");
}

TEST(ConnectorResultTest, Cases) {
  const Error disconnect = Error::Wrap("connector pipe: ", authority::ErrEndOfFile());
  const Error retirement = p2p::streamhost::retirementError{"gate-retire", ID16{}, Error::New("x")}.AsError();
  struct Case {
    std::string name;
    Status result;
    bool context_done, handoff_current;
    ConnectorOutcome outcome;
    bool latched;
    std::optional<std::string> superseded_cause;
  } cases[] = {
      {"success", Ok(), false, true, ConnectorOutcome::kNext, false, std::nullopt},
      {"ordinary disconnect retires, never latched", Fail(disconnect), false, true, ConnectorOutcome::kRetire, false,
       std::nullopt},
      {"generation changed", Fail(CodeError(Code::kGenerationChanged)), false, true, ConnectorOutcome::kStop, false,
       "STREAM_GENERATION_CHANGED"},
      {"not ready", Fail(CodeError(Code::kNotReady)), false, true, ConnectorOutcome::kStop, false,
       "STREAM_NOT_READY"},
      {"retirement error", Fail(retirement), false, true, ConnectorOutcome::kStop, false, std::nullopt},
      {"denied latches and fails", Fail(CodeError(Code::kDenied)), false, true, ConnectorOutcome::kFail, true,
       std::nullopt},
      {"protocol latches and fails", Fail(CodeError(Code::kProtocol)), false, true, ConnectorOutcome::kFail, true,
       std::nullopt},
      {"denied after the context ended stops unlatched", Fail(CodeError(Code::kDenied)), true, true,
       ConnectorOutcome::kStop, false, std::nullopt},
      {"denied with the hand-off no longer current", Fail(CodeError(Code::kDenied)), false, false,
       ConnectorOutcome::kStop, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workerRetirement r;
    Status adjusted = AdjustConnectorResult(c.result, c.context_done, r);
    EXPECT_EQ(JudgeConnectorResult(adjusted, c.context_done, c.handoff_current), c.outcome);
    EXPECT_EQ(r.state() == RetirementState::kFailedClosed, c.latched);
    const p2p::streamhost::retirementError* rec = adjusted ? nullptr : p2p::streamhost::AsRetirementError(adjusted.error());
    if (c.superseded_cause) {
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->operation, "connector-superseded");
      EXPECT_EQ(rec->connection, ID16{});
      EXPECT_TRUE(HasCode(rec->cause, *c.superseded_cause)) << rec->cause.Text();
    } else if (!adjusted && c.outcome != ConnectorOutcome::kStop) {
      EXPECT_EQ(rec, nullptr);
    }
  }
}

}  // namespace
}  // namespace kiv::host::streamworker
