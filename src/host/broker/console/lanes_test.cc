#include "host/broker/console/lanes.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::broker {

using machineservice::ConsoleFacts;
using machineservice::StepCallback;

namespace {

using machineservice::ConsoleIdentity;
using machineservice::DesktopClass;
using machineservice::ErrAuthorityRefused;

// A latch a test opens once.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Collects reported diagnostics.
class Reports {
 public:
  consoleQueryReport Fn() {
    return [this](const consoleQueryDiagnostic& d) {
      std::lock_guard lock(mu_);
      got_.push_back(d);
      return true;
    };
  }
  std::vector<consoleQueryDiagnostic> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<consoleQueryDiagnostic> got_;
};

ConsoleFacts Usable() { return {ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-7", 7, 7}, true, true, DesktopClass::Default}; }

std::string ReasonOf(const std::optional<Error>& err) {
  if (!err) return "";
  auto* p = As<authority::ConsoleObservationError>(*err);
  return p ? p->Reason : "";
}

bool IsTimeout(const consoleResult& r) {
  return r.err && Is(*r.err, authority::ErrConsoleObservation()) && Is(*r.err, ErrAuthorityRefused()) &&
         ReasonOf(r.err) == "classification-timeout" && r.facts == ConsoleFacts{};
}

class LaneTest : public ::testing::Test {
 protected:
  LaneTest() : stop_(WithCancel(Context::Background(clock_))), lane_(clock_, stop_.first) {}
  // Runs a query on a thread of its own.
  std::thread Query(consoleObserve observe, consoleResult* out, uint8_t endpoint = 2, uint32_t op = 3) {
    return std::thread([this, observe = std::move(observe), out, endpoint, op] {
      *out = lane_.queryObserved(observe, nullptr, "background", endpoint, op, reports_.Fn());
    });
  }
  // A stuck observation is let go however the test ends, so the lane can be joined.
  void TearDown() override { release_.Open(); }
  FakeClock clock_;
  std::pair<Context, Canceler> stop_;
  Reports reports_;
  Gate release_;
  consoleQueryWorker lane_;
};

TEST_F(LaneTest, AQueryBehindAStuckOneEndsAtItsOwnDeadlineAndNamesTheHolder) {
  Gate entered;
  Gate& release = release_;
  std::atomic<int> second_observed{0}, third_observed{0};
  consoleResult first, second, third;
  std::thread a = Query(
      [&](const Context&, const StepCallback& step) {
        step("sensor-freshness");
        entered.Open();
        release.Wait();  // stuck well past every deadline
        return consoleResult{Usable(), std::nullopt};
      },
      &first);
  entered.Wait();
  clock_.Advance(std::chrono::milliseconds(300));
  const size_t armed = clock_.PendingTimers();
  const int64_t second_start = clock_.Now().UnixMillis();
  std::thread b = Query(
      [&](const Context&, const StepCallback&) {
        ++second_observed;
        return consoleResult{Usable(), std::nullopt};
      },
      &second, 6, 9);
  ASSERT_TRUE(clock_.WaitForTimers(armed + 1));
  clock_.Advance(std::chrono::milliseconds(700));  // the first query's deadline
  a.join();
  EXPECT_TRUE(IsTimeout(first));
  clock_.Advance(std::chrono::milliseconds(300));  // the second query's deadline
  b.join();
  EXPECT_TRUE(IsTimeout(second));

  auto got = reports_.Got();
  ASSERT_EQ(got.size(), 2u);
  const consoleQueryDiagnostic& d = got[1];
  EXPECT_EQ(d.Stage, "queue");
  EXPECT_EQ(d.DispatchMS, 0);
  EXPECT_EQ(d.HolderStage, "sensor-freshness");
  EXPECT_EQ(d.StartMS, second_start);
  EXPECT_EQ(d.LimitMS, second_start + 1000);
  EXPECT_EQ(d.EndMS, second_start + 1000);
  EXPECT_EQ(d.Outcome, "unresolved");
  EXPECT_EQ(d.Endpoint, 6);
  EXPECT_EQ(d.Operation, 9u);
  EXPECT_EQ(d.ID, got[0].ID + 1);
  const std::string text = ConsoleQueryEventText(d);
  EXPECT_NE(text.find(" dispatch_ms=0 "), std::string::npos) << text;
  EXPECT_NE(text.find(" queue_ms=0 "), std::string::npos) << text;
  EXPECT_NE(text.find(" stage=queue "), std::string::npos) << text;
  EXPECT_NE(text.find(" holder_stage=sensor-freshness "), std::string::npos) << text;
  EXPECT_NE(text.find(" elapsed_ms=1000 "), std::string::npos) << text;

  // The lane comes free: the query whose deadline passed while it waited is never observed, and
  // the next one is.
  release.Open();
  std::thread c = Query(
      [&](const Context&, const StepCallback&) {
        ++third_observed;
        return consoleResult{Usable(), std::nullopt};
      },
      &third);
  c.join();
  EXPECT_FALSE(third.err);
  EXPECT_EQ(third.facts, Usable());
  EXPECT_EQ(third_observed.load(), 1);
  EXPECT_EQ(second_observed.load(), 0);
}

TEST_F(LaneTest, AnObservationThatEndsAfterTheDeadlineIsATimeOutEvenWhenItSucceeded) {
  Gate entered;
  Gate& release = release_;
  std::atomic<bool> second_dispatched{false};
  consoleResult first, second;
  std::thread a = Query(
      [&](const Context&, const StepCallback&) {
        entered.Open();
        release.Wait();
        clock_.Advance(std::chrono::milliseconds(900));
        return consoleResult{Usable(), std::nullopt};
      },
      &first);
  entered.Wait();
  const size_t armed = clock_.PendingTimers();
  std::thread b = Query(
      [&](const Context&, const StepCallback&) {
        second_dispatched = true;
        clock_.Advance(std::chrono::milliseconds(200));
        return consoleResult{Usable(), std::nullopt};
      },
      &second);
  ASSERT_TRUE(clock_.WaitForTimers(armed + 1));
  release.Open();
  a.join();
  b.join();
  EXPECT_FALSE(first.err);
  EXPECT_TRUE(second_dispatched.load());
  EXPECT_TRUE(IsTimeout(second));
  auto got = reports_.Got();
  // The first took 900 ms (slow, reported); the second timed out. The two reports come from two
  // threads, so either may be queued first.
  ASSERT_EQ(got.size(), 2u);
  const bool first_reported_first = got[0].Outcome == "usable-identity";
  const auto& slow = got[first_reported_first ? 0 : 1];
  const auto& timed_out = got[first_reported_first ? 1 : 0];
  EXPECT_EQ(slow.Outcome, "usable-identity");
  EXPECT_EQ(timed_out.DispatchMS - timed_out.StartMS, 900);
  EXPECT_EQ(timed_out.Stage, "dispatch");
}

TEST_F(LaneTest, WhichQueriesAreReported) {
  struct Case {
    const char* name;
    int ms;
    bool retry;
    const char* retry_stage;
    bool fail;
    bool certain, usable;
    bool reported;
    const char* outcome;
  };
  const Case cases[] = {
      {"quick and clean", 10, false, "", false, true, true, false, ""},
      {"249 ms", 249, false, "", false, true, true, false, ""},
      {"250 ms", 250, false, "", false, true, true, true, "usable-identity"},
      {"quick with a sensor retry", 40, true, "sensor-retry", false, true, true, true, "usable-identity"},
      {"quick with a token retry", 40, true, "console-token-retry", false, true, false, true, "certain-unusable"},
      {"quick failure", 5, false, "", true, false, false, true, "unresolved"},
      {"uncertain success", 300, false, "", false, false, false, true, "unresolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    auto r = lane_.queryObserved(
        [&](const Context&, const StepCallback& step) {
          if (c.retry) step(c.retry_stage);
          clock_.Advance(std::chrono::milliseconds(c.ms));
          ConsoleFacts f = Usable();
          f.Certain = c.certain;
          f.Usable = c.usable;
          return c.fail ? consoleResult{{}, ErrAuthorityRefused()} : consoleResult{f, std::nullopt};
        },
        nullptr, "renewal", 6, 8, reports.Fn());
    EXPECT_EQ(r.err.has_value(), c.fail);
    auto got = reports.Got();
    ASSERT_EQ(got.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(got[0].Outcome, c.outcome);
    EXPECT_EQ(got[0].Retried, c.retry);
    EXPECT_EQ(got[0].Lane, "renewal");
    EXPECT_EQ(got[0].EndMS - got[0].StartMS, c.ms);
    EXPECT_NE(ConsoleQueryEventText(got[0]).find(c.retry ? "sensor_retry=true" : "sensor_retry=false"),
              std::string::npos);
  }
}

TEST_F(LaneTest, StagesAreRecordedAndOnlyConsoleStagesForwarded) {
  std::vector<std::string> forwarded;
  Reports reports;
  lane_.queryObserved(
      [&](const Context&, const StepCallback& step) {
        step("sensor-start");
        step("console-user");
        step("desktop-reconcile");
        step("console-input-desktop");
        step("no-such-stage");
        return consoleResult{{}, ErrAuthorityRefused()};
      },
      [&](std::string_view s) { forwarded.emplace_back(s); }, "background", 0, 0, reports.Fn());
  EXPECT_EQ(forwarded, (std::vector<std::string>{"console-state", "console-user", "console-input-desktop"}));
  auto got = reports.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Stage, "unknown");
  EXPECT_NE(got[0].DispatchMS, 0);
}

// An observation still running when its requester's deadline passed forwards nothing more: the
// requester's progress (a request's step reporter) may be gone once it returned.
TEST_F(LaneTest, AnObservationPastItsRequestersDeadlineForwardsNothing) {
  std::mutex mu;
  std::vector<std::string> forwarded;
  Gate entered, timed_out, done;
  consoleResult result;
  std::thread t([&] {
    result = lane_.queryObserved(
        [&](const Context&, const StepCallback& step) {
          step("console-session");
          entered.Open();
          timed_out.Wait();
          step("console-user");
          done.Open();
          return consoleResult{Usable(), std::nullopt};
        },
        [&](std::string_view s) {
          std::lock_guard lock(mu);
          forwarded.emplace_back(s);
        },
        "background", 5, 5, reports_.Fn());
  });
  entered.Wait();
  clock_.Advance(std::chrono::milliseconds(1000));
  t.join();
  EXPECT_TRUE(IsTimeout(result));
  timed_out.Open();
  done.Wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(forwarded, (std::vector<std::string>{"console-state", "console-session"}));
}

TEST_F(LaneTest, AWaitingQueryReturnsTheRefusalOnceTheBrokerStops) {
  Gate entered;
  Gate& release = release_;
  consoleResult first, second;
  std::thread a = Query(
      [&](const Context&, const StepCallback&) {
        entered.Open();
        release.Wait();
        return consoleResult{Usable(), std::nullopt};
      },
      &first);
  entered.Wait();
  const size_t armed = clock_.PendingTimers();
  std::thread b = Query([&](const Context&, const StepCallback&) { return consoleResult{Usable(), std::nullopt}; },
                        &second);
  ASSERT_TRUE(clock_.WaitForTimers(armed + 1));
  stop_.second();  // no time passes
  a.join();
  b.join();
  for (const consoleResult* r : {&first, &second}) {
    ASSERT_TRUE(r->err);
    EXPECT_EQ(r->err->Text(), ErrAuthorityRefused().Text());
    EXPECT_FALSE(Is(*r->err, authority::ErrConsoleObservation()));
    EXPECT_EQ(r->facts, ConsoleFacts{});
  }
  release.Open();
}

TEST_F(LaneTest, TheObservationSeesTheDeadlineAndTheStop) {
  std::optional<MonoTime> deadline;
  const MonoTime start = clock_.Monotonic();
  lane_.queryObserved(
      [&](const Context& ctx, const StepCallback&) {
        deadline = ctx.Deadline();
        return consoleResult{Usable(), std::nullopt};
      },
      nullptr, "background", 0, 0, nullptr);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline - start, std::chrono::seconds(1));
}

TEST(ConsoleQueryLanes, TheRenewalLaneServesBadgeProofsOnly) {
  FakeClock clock;
  auto [stop, cancel] = WithCancel(Context::Background(clock));
  Reports reports;
  std::vector<std::string> observed;
  std::mutex mu;
  auto observer = [&](std::string name) -> consoleObserve {
    return [&, name](const Context&, const StepCallback&) {
      std::lock_guard lock(mu);
      observed.push_back(name);
      return consoleResult{{}, ErrAuthorityRefused()};  // failures are reported, so each leaves its lane
    };
  };
  consoleQueryWorkers lanes(clock, stop, observer("desktop"), observer("badgeDesktop"), reports.Fn());
  lanes.requestConsoleStateObserved(6, 8);
  lanes.requestConsoleStateObserved(6, 9);
  lanes.requestConsoleStateObserved(2, 8);
  lanes.consoleStateObserved();
  lanes.consoleState()();
  EXPECT_EQ(observed, (std::vector<std::string>{"badgeDesktop", "desktop", "desktop", "desktop", "desktop"}));
  auto got = reports.Got();
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::tuple<std::string, int, uint32_t>> want = {
      {"renewal", 6, 8}, {"background", 6, 9}, {"background", 2, 8}, {"background", 0, 0}, {"background", 0, 0}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Lane, std::get<0>(want[i]));
    EXPECT_EQ(got[i].Endpoint, std::get<1>(want[i]));
    EXPECT_EQ(got[i].Operation, std::get<2>(want[i]));
  }
}

TEST(ConsoleQueryReporter, EightWaitBehindABlockedWriteAndLaterOnesAreLost) {
  Gate writing, release;
  std::mutex mu;
  std::vector<std::string> written;
  consoleQueryReporter reporter([&](std::string_view text) -> Status {
    writing.Open();
    release.Wait();
    std::lock_guard lock(mu);
    written.emplace_back(text);
    return Ok();
  });
  consoleQueryDiagnostic d;
  d.Lane = "background";
  d.ID = 1;
  ASSERT_TRUE(reporter.reportConsoleQuery(d));
  writing.Wait();  // the task holds the first one
  for (uint64_t i = 2; i <= 9; ++i) {
    d.ID = i;
    EXPECT_TRUE(reporter.reportConsoleQuery(d)) << i;
  }
  d.ID = 10;
  EXPECT_FALSE(reporter.reportConsoleQuery(d));
  release.Open();
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      if (written.size() == 9) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(written.size(), 9u);
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].rfind(fmt::format("KIVHost console query: query={} ", i + 1), 0), 0u) << written[i];
  }
}

TEST(ConsoleQueryReporter, WritesEvent606OfTheBrokerSource) {
  auto root = platform::TempRoot::Make();
  ASSERT_TRUE(root);
  auto log = std::make_shared<platform::EventLog>(platform::EventLog::ForRoots(root->roots()));
  consoleQueryDiagnostic d{7, "renewal", 6, 8, "sensor-frame", "", 1000, 2000, 1100, 1300, 1290, "usable-identity",
                           true};
  const std::string text = ConsoleQueryEventText(d);
  EXPECT_EQ(text,
            "KIVHost console query: query=7 lane=renewal endpoint=6 operation=8 start_ms=1000 deadline_ms=2000 "
            "dispatch_ms=1100 end_ms=1300 elapsed_ms=300 queue_ms=100 stage=sensor-frame stage_ms=1290 "
            "stage_elapsed_ms=10 holder_stage= outcome=usable-identity sensor_retry=true");
  {
    consoleQueryReporter reporter(consoleQueryReporter::EventLogWrite(log));
    ASSERT_TRUE(reporter.reportConsoleQuery(d));
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(log->PathOf("KIVHostBroker"));
      std::stringstream ss;
      ss << in.rdbuf();
      if (!ss.str().empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::ifstream in(log->PathOf("KIVHostBroker"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\"id\":606"), std::string::npos) << line;
  EXPECT_NE(line.find("\"type\":\"information\""), std::string::npos) << line;
  EXPECT_NE(line.find(text), std::string::npos) << line;
  // Without an event log nothing is written and nothing fails.
  EXPECT_FALSE(consoleQueryReporter::EventLogWrite(nullptr)("x"));
}

}  // namespace
}  // namespace kiv::host::broker
