#include "cmd/desktop/close_gate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/sync/signal.h"

namespace kiv::cmd::desktop {
namespace {

// Tasks on threads of their own, joined when the fixture goes.
class CloseGateTest : public ::testing::Test {
 protected:
  ~CloseGateTest() override {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu);
      running.swap(threads);
    }
    for (auto& t : running) t.join();
  }

  WindowCloseGate::Deps Deps() {
    WindowCloseGate::Deps d;
    d.start = [this](std::function<void()> task) {
      std::lock_guard lock(mu);
      ++started;
      threads.emplace_back(std::move(task));
    };
    d.log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    d.close_again = [this] {
      std::shared_ptr<sync::Signal> signal;
      {
        std::lock_guard lock(mu);
        ++reclosed;
        signal = closed_again;
      }
      signal->Fire();
    };
    d.clock = &clock;
    return d;
  }
  // Waits (bounded in real time) for the signal.
  static bool Await(const sync::Signal& signal) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    const bool fired = static_cast<bool>(signal.Wait(ctx));
    cancel();
    return fired;
  }
  bool AwaitReclose() {
    std::shared_ptr<sync::Signal> signal;
    {
      std::lock_guard lock(mu);
      signal = closed_again;
    }
    return Await(*signal);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }

  FakeClock clock;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<std::string> lines;
  int started = 0;
  int reclosed = 0;
  std::shared_ptr<sync::Signal> closed_again = std::make_shared<sync::Signal>();
};

TEST_F(CloseGateTest, NothingToDisconnectLetsTheCloseProceed) {
  int prepared = 0;
  WindowCloseGate::Deps d = Deps();
  d.prepare = [&]() -> std::optional<clients::desktop::WindowDisconnect> {
    ++prepared;
    return std::nullopt;
  };
  auto gate = std::make_shared<WindowCloseGate>(std::move(d));
  EXPECT_TRUE(gate->OnCloseRequest());
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(started, 0);
}

TEST_F(CloseGateTest, TheCloseWaitsForTheDisconnectAndFurtherRequestsAreCancelled) {
  int prepared = 0;
  sync::Signal release;
  sync::Signal disconnecting;
  WindowCloseGate::Deps d = Deps();
  d.prepare = [&]() -> std::optional<clients::desktop::WindowDisconnect> {
    ++prepared;
    return clients::desktop::WindowDisconnect([&](const Context& ctx) -> Status {
      disconnecting.Fire();
      return release.Wait(ctx);
    });
  };
  auto gate = std::make_shared<WindowCloseGate>(std::move(d));
  EXPECT_FALSE(gate->OnCloseRequest()) << "the first close is cancelled while the sessions go";
  ASSERT_TRUE(Await(disconnecting));
  EXPECT_FALSE(gate->OnCloseRequest()) << "a second close during the disconnect is cancelled";
  EXPECT_EQ(prepared, 1) << "one disconnect per close";

  release.Fire();
  ASSERT_TRUE(AwaitReclose());
  EXPECT_TRUE(gate->OnCloseRequest()) << "the re-issued close goes through without asking again";
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(reclosed, 1);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CloseGateTest, AFailedOrOverrunDisconnectIsLoggedAndTheWindowClosesAnyway) {
  struct Row {
    const char* name;
    bool overrun;
    std::string line;
  } rows[] = {
      {"failed", false, "Window disconnect cleanup: DOCUMENT_AUTHORITY_REVOKED"},
      {"overrun", true, "Window disconnect cleanup reached close deadline"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu);
      closed_again = std::make_shared<sync::Signal>();
      lines.clear();
    }
    WindowCloseGate::Deps d = Deps();
    const bool overrun = row.overrun;
    d.prepare = [overrun]() -> std::optional<clients::desktop::WindowDisconnect> {
      return clients::desktop::WindowDisconnect([overrun](const Context& ctx) -> Status {
        if (!overrun) return Fail(Error::New("DOCUMENT_AUTHORITY_REVOKED"));
        sync::Signal never;
        return never.Wait(ctx);  // ends only with the 4 s deadline
      });
    };
    auto gate = std::make_shared<WindowCloseGate>(std::move(d));
    EXPECT_FALSE(gate->OnCloseRequest());
    if (row.overrun) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(kWindowDisconnectDeadline - std::chrono::milliseconds(1));
      EXPECT_FALSE(closed_again->Fired()) << "the deadline has not passed";
      clock.Advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(AwaitReclose());
    EXPECT_EQ(Lines(), std::vector<std::string>{row.line});
    EXPECT_TRUE(gate->OnCloseRequest());
  }
}

}  // namespace
}  // namespace kiv::cmd::desktop
