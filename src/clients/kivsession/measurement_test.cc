#include "clients/kivsession/measurement.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <thread>

#include "clients/kivsession/chrome_lease.h"
#include "clients/kivsession/diagnostics_testing.h"

namespace kiv::clients::kivsession {
namespace {

using std::chrono::milliseconds;

// A probe the test scripts: each call takes the next result (the last one repeats), and may
// block until the test lets it go, or move the clock as a slow probe would.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> results{Ok()};
  int calls = 0;
  bool hold = false, inside = false;
  FakeClock* clock = nullptr;
  Duration takes{0};

  MeasurementFunction Fn(std::string tag, std::vector<std::string>* seen = nullptr) {
    return [this, tag, seen]() -> Status {
      std::unique_lock lock(mu);
      if (seen) seen->push_back(tag);
      size_t i = std::min<size_t>(calls, results.size() - 1);
      ++calls;
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      inside = false;
      Status r = results[i];
      lock.unlock();
      if (clock && takes.count() > 0) clock->Advance(takes);
      return r;
    };
  }
  void WaitInside() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

struct MeasurementQueue : ::testing::Test {
  FakeClock clock;
  Probe probe;
  CapturedDiagnostics captured;
  const ChromeLease* lease = reinterpret_cast<const ChromeLease*>(0x1000);  // only a key here

  void SetUp() override {
    ResetMeasurementDiagnosticsForTesting();
    probe.clock = &clock;
  }
  // Moves the clock one 40 ms gap once the task sleeps on it.
  void Tick() {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(milliseconds(40));
  }
  // Ticks until the measurement ends.
  void RunOut(const std::shared_ptr<sync::Signal>& done) {
    for (int i = 0; i < 20 && !done->Fired(); ++i) {
      if (clock.WaitForTimers(1, milliseconds(200))) clock.Advance(milliseconds(40));
    }
    ASSERT_TRUE(done->Wait(Context::Background()));
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& line : captured.Lines("KIV_MANAGER_MEASUREMENT")) out.push_back(line.substr(0, line.find(" source-utc=")));
    return out;
  }
  // The lines once at least n were written: a measurement's last line follows its signal.
  std::vector<std::string> LinesOnce(size_t n) {
    auto lines = Lines();
    for (int i = 0; i < 1000 && lines.size() < n; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      lines = Lines();
    }
    return lines;
  }
};

TEST_F(MeasurementQueue, RequestsDuringAnAttemptShareOneTaskAndRestartTheTurn) {
  usableMeasurementQueue queue(clock);
  std::vector<std::string> seen;
  probe.results = {Fail(Error::New("not yet")), Ok()};
  probe.hold = true;
  auto done = queue.submit(lease, probe.Fn("first", &seen));
  Tick();
  probe.WaitInside();
  auto second = queue.submit(lease, probe.Fn("second", &seen));
  auto third = queue.submit(lease, probe.Fn("third", &seen));
  EXPECT_EQ(second, done);
  EXPECT_EQ(third, done);
  EXPECT_EQ(queue.Running(), 1u);
  probe.Release();
  RunOut(done);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(LinesOnce(2), (std::vector<std::string>{
                         "KIV_MANAGER_MEASUREMENT attempt=0 superseded=true failed=true exhausted=false successor=true outcome=pending",
                         "KIV_MANAGER_MEASUREMENT attempt=1 superseded=false failed=false exhausted=false successor=false outcome=completed",
                     }));
  EXPECT_EQ(queue.Running(), 0u);
  // A later request starts a new measurement with a new signal.
  auto again = queue.submit(lease, probe.Fn("again"));
  EXPECT_NE(again, done);
  RunOut(again);
}

TEST_F(MeasurementQueue, Outcomes) {
  struct Case {
    const char* name;
    std::vector<Status> results;
    Duration takes;
    std::vector<std::string> lines;
  } cases[] = {
      {"keeps failing: three attempts",
       {Fail(Error::New("busy"))},
       Duration{0},
       {"KIV_MANAGER_MEASUREMENT attempt=1 superseded=false failed=true exhausted=false successor=false outcome=pending",
        "KIV_MANAGER_MEASUREMENT attempt=2 superseded=false failed=true exhausted=false successor=false outcome=pending",
        "KIV_MANAGER_MEASUREMENT attempt=3 superseded=false failed=true exhausted=true successor=false outcome=refused"}},
      {"slow failures: the 300 ms window ends it first",
       {Fail(Error::New("busy"))},
       milliseconds(250),
       {"KIV_MANAGER_MEASUREMENT attempt=1 superseded=false failed=true exhausted=false successor=false outcome=pending",
        "KIV_MANAGER_MEASUREMENT attempt=2 superseded=false failed=true exhausted=true successor=false outcome=refused"}},
      {"refused for good",
       {Fail(ErrOwnerMeasurementRefused())},
       Duration{0},
       {"KIV_MANAGER_MEASUREMENT attempt=1 superseded=false failed=true exhausted=false successor=false outcome=refused"}},
      {"inactive",
       {Fail(ErrOwnerMeasurementInactive())},
       Duration{0},
       {"KIV_MANAGER_MEASUREMENT attempt=1 superseded=false failed=true exhausted=false successor=false outcome=inactive"}},
      {"second attempt succeeds",
       {Fail(Error::New("busy")), Ok()},
       Duration{0},
       {"KIV_MANAGER_MEASUREMENT attempt=1 superseded=false failed=true exhausted=false successor=false outcome=pending",
        "KIV_MANAGER_MEASUREMENT attempt=2 superseded=false failed=false exhausted=false successor=false outcome=completed"}},
  };
  size_t written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usableMeasurementQueue queue(clock);
    probe.results = c.results;
    probe.calls = 0;
    probe.takes = c.takes;
    auto done = queue.submit(lease, probe.Fn(c.name));
    RunOut(done);
    auto lines = LinesOnce(written + c.lines.size());
    ASSERT_EQ(lines.size(), written + c.lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + written, lines.end()), c.lines);
    written = lines.size();
  }
}

TEST_F(MeasurementQueue, OnlyTheFirst128LinesAreWritten) {
  for (int i = 0; i < 130; ++i) {
    measurementDiagnostic(i, false, false, false, "pending");
    if (i % 32 == 0) Diagnostics().Flush(std::chrono::seconds(10));  // keep within the writer's queue
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 128u);
  EXPECT_NE(lines.back().find("attempt=127 "), std::string::npos);
}

TEST(OwnerUsable, TheLeaseQueuesItsOwnProbe) {
  ResetMeasurementDiagnosticsForTesting();
  CapturedDiagnostics captured;
  ChromeLease lease(currentstate::NewFrontier(), nullptr, EmbeddedChromeSample{});
  int probed = 0, ran = 0;
  // Nothing bound: the probe reports the measurement inactive.
  auto done = lease.QueueOwnerUsable([&](std::function<Status()> probe) {
    ++ran;
    return probe();
  });
  ASSERT_TRUE(done->Wait(WithTimeout(Context::Background(), std::chrono::seconds(10)).first));
  ASSERT_TRUE(lease.BindOwnerUsable([&] {
    ++probed;
    return Status(Ok());
  }));
  done = lease.QueueOwnerUsable([&](std::function<Status()> probe) {
    ++ran;
    return probe();
  });
  ASSERT_TRUE(done->Wait(WithTimeout(Context::Background(), std::chrono::seconds(10)).first));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(probed, 1);
  // The signal fires as the measurement ends, just before its line is queued.
  auto lines = captured.Lines("KIV_MANAGER_MEASUREMENT");
  for (int i = 0; i < 1000 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    lines = captured.Lines("KIV_MANAGER_MEASUREMENT");
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("outcome=inactive"), std::string::npos) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(outcome=completed source-utc=\d{4}-\d\d-\d\dT[0-9:.]+Z source-elapsed-ms=\d+$)")))
      << lines[1];
}

TEST(ManagerRecovery, VocabulariesDedupAndBudgets) {
  ResetMeasurementDiagnosticsForTesting();
  CapturedDiagnostics captured;
  ManagerRecoveryRecord observer{"observer-start", "ready", "observer", 736, true, false, true, false, true, false};
  ManagerRecoveryDiagnostic(observer);
  ManagerRecoveryDiagnostic(observer);  // same key, same value: one line
  ManagerRecoveryRecord message{"message-observed", "none", "message", 3};
  ManagerRecoveryDiagnostic(message);
  ManagerRecoveryDiagnostic(message);  // message lines are never deduplicated
  for (auto spoil : std::vector<std::function<void(ManagerRecoveryRecord&)>>{
           [](auto& r) { r.Message = 8; }, [](auto& r) { r.Reason = "timeout"; }, [](auto& r) { r.Stage = ""; },
           [](auto& r) { r.Source = "timer"; }, [](auto& r) { r.Stage = "Message-Observed"; }}) {
    auto r = message;
    spoil(r);
    ManagerRecoveryDiagnostic(r);
  }
  auto lines = captured.Lines("KIV_MANAGER_RECOVERY");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(KIV_MANAGER_RECOVERY pid=\d+ elapsed-ms=\d+ source=observer stage=observer-start reason=ready )"
                                                    R"(message=2e0 original-current=true enrolled=false sampled=true visible=false )"
                                                    R"(focused=true blocked=false source-utc=\S+Z source-elapsed-ms=\d+)")))
      << lines[0];
  // A changed value of the key is written again, and so is the old one after it.
  observer.Blocked = true;
  ManagerRecoveryDiagnostic(observer);
  observer.Blocked = false;
  ManagerRecoveryDiagnostic(observer);
  EXPECT_EQ(captured.Lines("KIV_MANAGER_RECOVERY").size(), 5u);
  // Budgets: 64 lines a source, 128 in all.
  for (int i = 0; i < 70; ++i) ManagerRecoveryDiagnostic(message);
  size_t messages = 0;
  for (auto& line : captured.Lines("KIV_MANAGER_RECOVERY")) messages += line.find(" source=message ") != std::string::npos;
  EXPECT_EQ(messages, 64u);
  for (int i = 0; i < 70; ++i) {
    observer.Visible = i % 2 == 0;
    ManagerRecoveryDiagnostic(observer);
  }
  EXPECT_EQ(captured.Lines("KIV_MANAGER_RECOVERY").size(), 64u + 64u);
}

TEST(LocalFullscreen, TheLastRegistrationOfAWindowHolds) {
  int first = 0, second = 0;
  auto unregister_first = RegisterLocalFullscreen(0x77, [&] { ++first; });
  auto unregister_second = RegisterLocalFullscreen(0x77, [&] { ++second; });
  auto toggle = LocalFullscreenToggleForTesting(0x77);
  ASSERT_TRUE(toggle);
  toggle();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  unregister_first();  // removes the window's entry, whichever registration made it
  EXPECT_FALSE(LocalFullscreenToggleForTesting(0x77));
  unregister_second();
  EXPECT_FALSE(LocalFullscreenToggleForTesting(0x77));
}

}  // namespace
}  // namespace kiv::clients::kivsession
