#include "host/streamworker/retirement.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/signal.h"
#include "host/authority/authority.h"

namespace kiv::host::streamworker {
namespace {

struct Request {
  uint64_t kind;
  std::array<uint8_t, 16> id;
};

// The worker as its retirement sees it, with every step recorded in one log.
struct FakeWorker {
  FakeWorker() {
    for (size_t i = 0; i < 16; ++i) hooks.challenge[i] = static_cast<uint8_t>(0x11 + i);
    hooks.clock = &clock;
    hooks.security_current = [this] { return security_current.load(); };
    hooks.native_failure = [this] { return failure.load(); };
    hooks.handoff_current = [this] { return handoff_current.load(); };
    hooks.close_native = [this] { Log("close"); };
    hooks.join_native = [this](const Context&) -> Status {
      Log("join");
      if (on_join) on_join();
      return join_ok ? Status(Ok()) : Status(Fail(Error::New("not destroyed")));
    };
    hooks.request = [this](const Context&, uint64_t kind, const std::array<uint8_t, 16>& id) -> Status {
      Log("request " + std::to_string(kind));
      {
        std::lock_guard lock(mu);
        requests.push_back({kind, id});
      }
      return refuse_kind == kind ? Status(Fail(Error::New("machine sharing authority refused"))) : Ok();
    };
  }
  void Log(const std::string& s) {
    std::lock_guard lock(mu);
    log.push_back(s);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }

  FakeClock clock;
  RetirementHooks hooks;
  workerRetirement retirement;
  std::atomic<bool> security_current{true}, handoff_current{true};
  std::atomic<uint32_t> failure{0};
  bool join_ok = true;
  uint64_t refuse_kind = 0;
  std::function<void()> on_join;
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<Request> requests;
};

const Error& Disconnect() { return authority::ErrEndOfFile(); }

TEST(WorkerRetirementTest, OrderlyRetirementPreparesJoinsAndConfirms) {
  FakeWorker w;
  ASSERT_TRUE(connectorEnded(w.retirement, w.hooks, Disconnect()));
  EXPECT_EQ(w.retirement.state(), RetirementState::kRetired);
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"request 4", "close", "join", "request 6"}));
  for (const Request& r : w.requests) EXPECT_EQ(r.id, w.hooks.challenge);
  // A second end answers true and sends nothing.
  EXPECT_TRUE(connectorEnded(w.retirement, w.hooks, Disconnect()));
  EXPECT_EQ(w.Log().size(), 4u);
}

TEST(WorkerRetirementTest, FailedStepTable) {
  struct Case {
    const char* name;
    std::function<void(FakeWorker&)> set;
    std::vector<std::string> log;
    RetirementState want;
  };
  const Case cases[] = {
      {"library failure code 1", [](FakeWorker& w) { w.failure = 1; }, {}, RetirementState::kUnconfirmed},
      {"not security-current", [](FakeWorker& w) { w.security_current = false; }, {}, RetirementState::kUnconfirmed},
      {"broker refuses kind 4", [](FakeWorker& w) { w.refuse_kind = kRequestPrepareRetirement; }, {"request 4"},
       RetirementState::kUnconfirmed},
      {"library not destroyed", [](FakeWorker& w) { w.join_ok = false; }, {"request 4", "close", "join"},
       RetirementState::kUnconfirmed},
      {"failure code after the join",
       [](FakeWorker& w) { w.on_join = [&w] { w.failure = 2; }; }, {"request 4", "close", "join"},
       RetirementState::kUnconfirmed},
      {"broker refuses kind 6", [](FakeWorker& w) { w.refuse_kind = kRequestConfirmRetirement; },
       {"request 4", "close", "join", "request 6"}, RetirementState::kUnconfirmed},
      {"security failure latched during the join",
       [](FakeWorker& w) { w.on_join = [&w] { w.retirement.Latch(); }; }, {"request 4", "close", "join"},
       RetirementState::kFailedClosed},
  };
  for (const Case& c : cases) {
    FakeWorker w;
    c.set(w);
    EXPECT_FALSE(connectorEnded(w.retirement, w.hooks, Disconnect())) << c.name;
    EXPECT_EQ(w.retirement.state(), c.want) << c.name;
    EXPECT_EQ(w.Log(), c.log) << c.name;
    // Once failed, a later end runs nothing again.
    EXPECT_FALSE(connectorEnded(w.retirement, w.hooks, Disconnect())) << c.name;
    EXPECT_EQ(w.Log(), c.log) << c.name;
  }
}

TEST(WorkerRetirementTest, SecurityFailureDuringPreparationAbortsBeforeTheJoin) {
  FakeWorker w;
  w.hooks.request = [&](const Context&, uint64_t kind, const std::array<uint8_t, 16>&) -> Status {
    w.Log("request " + std::to_string(kind));
    if (kind == kRequestPrepareRetirement) w.retirement.Latch();
    return Ok();
  };
  EXPECT_FALSE(connectorEnded(w.retirement, w.hooks, Disconnect()));
  EXPECT_EQ(w.retirement.state(), RetirementState::kFailedClosed);
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"request 4"}));
}

TEST(WorkerRetirementTest, OnlyAnOrdinaryDisconnectRetires) {
  FakeWorker w;
  EXPECT_FALSE(connectorEnded(w.retirement, w.hooks, Error::New("STREAM_CREDENTIAL_DENIED")));
  EXPECT_EQ(w.retirement.state(), RetirementState::kServing);
  EXPECT_TRUE(w.Log().empty());
  EXPECT_TRUE(connectorEnded(w.retirement, w.hooks, authority::ErrStreamSessionRetired()));
}

TEST(WorkerRetirementTest, NotedDisconnectStillRunsTheFullRetirement) {
  FakeWorker w;
  ASSERT_TRUE(w.retirement.NoteDisconnect());
  EXPECT_EQ(w.retirement.state(), RetirementState::kDisconnectNoted);
  EXPECT_FALSE(w.retirement.NoteDisconnect());
  ASSERT_TRUE(connectorEnded(w.retirement, w.hooks, Disconnect()));
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"request 4", "close", "join", "request 6"}));
  EXPECT_FALSE(w.retirement.NoteDisconnect());
  EXPECT_EQ(w.retirement.state(), RetirementState::kRetired);
}

TEST(WorkerRetirementTest, FailLatchesAtOnceAndNotifiesOnce) {
  FakeWorker w;
  int notices = 0;
  w.retirement.fail([&] { ++notices; });
  w.retirement.fail([&] { ++notices; });
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(w.retirement.state(), RetirementState::kFailedClosed);
  EXPECT_FALSE(w.retirement.NoteDisconnect());
  EXPECT_FALSE(connectorEnded(w.retirement, w.hooks, Disconnect()));
  EXPECT_TRUE(w.Log().empty());
}

TEST(WorkerRetirementTest, NoticeRaisedDuringARetirementWaitsForItsLock) {
  FakeWorker w;
  sync::Signal in_join, release;
  std::atomic<bool> notice_sent{false};
  std::atomic<bool> notice_before_join_end{false};
  w.on_join = [&] {
    in_join.Fire();
    (void)release.Wait(Context::Background());
    notice_before_join_end = notice_sent.load();
  };
  bool retired = true;
  std::thread r([&] { retired = connectorEnded(w.retirement, w.hooks, Disconnect()); });
  ASSERT_TRUE(in_join.Wait(Context::Background()));
  std::thread f([&] { w.retirement.fail([&] { notice_sent = true; }); });
  // The latch is immediate; the notice is not.
  while (w.retirement.state() != RetirementState::kFailedClosed) std::this_thread::yield();
  EXPECT_FALSE(notice_sent.load());
  release.Fire();
  r.join();
  f.join();
  EXPECT_FALSE(retired);
  EXPECT_FALSE(notice_before_join_end.load());
  EXPECT_TRUE(notice_sent.load());
  EXPECT_EQ(w.retirement.state(), RetirementState::kFailedClosed);
  // Aborted before the confirmation.
  EXPECT_EQ(w.Log(), (std::vector<std::string>{"request 4", "close", "join"}));
}

TEST(WorkerRetirementTest, SecurityNoticeIsKindFiveOnlyWhileTheHandoffIsCurrent) {
  FakeWorker w;
  w.refuse_kind = kRequestSecurityFailure;  // the broker never confirms it; the result is ignored
  SendSecurityFailureNotice(w.hooks);
  ASSERT_EQ(w.requests.size(), 1u);
  EXPECT_EQ(w.requests[0].kind, kRequestSecurityFailure);
  EXPECT_EQ(w.requests[0].id, w.hooks.challenge);
  w.handoff_current = false;
  SendSecurityFailureNotice(w.hooks);
  EXPECT_EQ(w.requests.size(), 1u);
}

TEST(WorkerRetirementTest, FailedConnectionRetirementIsReportedThenStops) {
  std::vector<std::string> seen;
  OnRetirementFailed(
      Error::New("Stream retirement unconfirmed: peer-join"),
      [&](std::string_view check, const Error& cause) { seen.push_back(std::string(check) + " " + cause.Text()); },
      [&] { seen.push_back("stop"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"stream-worker-retirement Stream retirement unconfirmed: peer-join", "stop"}));
}

}  // namespace
}  // namespace kiv::host::streamworker
