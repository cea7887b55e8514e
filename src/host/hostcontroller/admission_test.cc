// The admission gate's refusals, a late answer after the close, and the window check of the
// host manager's window with the console admission.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "host/hostcontroller/controller.h"
#include "host/hostmanager/console_testing.h"

namespace kiv::host::hostcontroller {
namespace {

// A UI thread the test runs by hand: scheduled functions wait until the test runs them.
struct UIThread {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queued;
  int scheduled = 0;
  std::function<void(std::function<void()>)> Run() {
    return [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(mu);
      ++scheduled;
      queued.push_back(std::move(fn));
      cv.notify_all();
    };
  }
  // Runs the next scheduled function, once there is one.
  void Serve() {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !queued.empty(); }));
      fn = std::move(queued.front());
      queued.pop_front();
    }
    fn();
  }
};

std::string CodeOf(const Result<uint32_t>& r) {
  if (r) return "session " + std::to_string(*r);
  const std::string code = preview::CheckCode(r.error());
  return code.empty() ? r.error().Text() : code;
}

TEST(AdmissionGateTest, Refusals) {
  struct Case {
    const char* name;
    bool close_first;    // closed before the check
    bool close_at_ui;    // closed before the UI thread answers
    Result<uint32_t> answer;
    std::string want;
    int scheduled;
  } cases[] = {
      {"admitted", false, false, 3u, "session 3", 1},
      {"the check's own error", false, false, Fail(preview::NewCheckError("console-locked")), "console-locked", 1},
      {"a plain error unchanged", false, false, Fail(Error::New("session query failed")), "session query failed", 1},
      {"closed before", true, false, 3u, "console-window", 0},
      {"answered after the close", false, true, 3u, "console-window", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionGate gate;
    UIThread ui;
    int checks = 0;
    if (c.close_first) gate.Close();
    std::optional<Result<uint32_t>> got;
    std::thread waiter([&] {
      got = gate.Check(ui.Run(), [&]() -> Result<uint32_t> {
        ++checks;
        return c.answer;
      });
    });
    if (c.scheduled > 0) {
      if (c.close_at_ui) {
        // The waiter gives up at the close, before the UI thread comes to the check.
        {
          std::unique_lock<std::mutex> lock(ui.mu);
          ASSERT_TRUE(ui.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !ui.queued.empty(); }));
        }
        gate.Close();
        waiter.join();
        ui.Serve();
        EXPECT_EQ(checks, 0) << "a check scheduled before the close does not run after it";
      } else {
        ui.Serve();
        waiter.join();
      }
    } else {
      waiter.join();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(CodeOf(*got), c.want);
    EXPECT_EQ(ui.scheduled, c.scheduled);
    gate.Close();  // twice is harmless
  }
}

TEST(AdmissionGateTest, ALateAnswerLosesToTheClose) {
  AdmissionGate gate;
  std::optional<Result<uint32_t>> got;
  // The UI thread answers, but the gate closed while the check ran.
  got = gate.Check([](std::function<void()> fn) { fn(); },
                   [&gate]() -> Result<uint32_t> {
                     gate.Close();
                     return 3u;
                   });
  EXPECT_EQ(CodeOf(*got), "console-window");
}

// The window check over the console's facts as the login manager's files and bus tell them.
TEST(CheckWindowTest, Table) {
  hostmanager::PreviewSetting setting;
  setting.window_owner = [](uint64_t window) -> Result<hostmanager::WindowOwner> {
    if (window == 7) return hostmanager::WindowOwner{11, ::getpid(), true};
    return hostmanager::WindowOwner{12, ::getpid() + 1, true};
  };
  struct Case {
    const char* name;
    uint64_t window;
    bool current;
    uint32_t process_session;
    std::string user;
    bool locked;
    std::string want;
  } cases[] = {
      {"admitted", 7, true, 5, "root", false, "session 5"},
      {"no window", 0, true, 5, "root", false, "console-window"},
      {"not the current document", 7, false, 5, "root", false, "console-window"},
      {"another process's window", 8, true, 5, "root", false, "console-window"},
      {"another session than the console's", 7, true, 6, "root", false, "console-session"},
      {"a locked console", 7, true, 5, "root", true, "console-locked"},
      {"nobody signed in", 7, true, 5, "", false, "console-unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostmanager::testing::ConsoleFixture f;
    ASSERT_TRUE(f.bus->ready());
    f.Session(5, c.user);
    ASSERT_TRUE(f.bus->Tell(std::string("set 5") + (c.locked ? " 1" : " 0")));
    f.facts->session = c.process_session;
    EXPECT_EQ(CodeOf(CheckWindow(setting, *f.facts, c.window, c.current)), c.want);
  }
}

}  // namespace
}  // namespace kiv::host::hostcontroller
