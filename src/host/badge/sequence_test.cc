#include "host/badge/sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::badge {
namespace {

using std::chrono::milliseconds;

Error Unavailable() { return authority::badgeRefusal("input-desktop", "default", "unavailable"); }
Error OtherDesktop() { return authority::badgeRefusal("input-desktop", "default", "other"); }

// One start-up on a fake clock: the probes answer from the fields below; the clock moves 100 ms
// whenever the sequence sleeps (a deadline timer, its context and the retry are pending).
struct Startup {
  FakeClock clock;
  int unavailable_desktops = 0;  // desktop probes that fail before it opens
  uint64_t first_proof_in_ms = 2'000;
  uint64_t notice_total = 4;
  bool refuse_ready = false;
  bool other_desktop_forever = false;

  std::vector<std::string> log;
  std::optional<uint64_t> started;
  struct Failure {
    std::string path;
    Error err;
    bool live;
  };
  std::optional<Failure> failure;
  bool run_cancelled = false;
  machineservice::PublicDetail shared;

  uint64_t NowMS() const { return static_cast<uint64_t>(clock.Monotonic().Nanos() / 1'000'000); }

  void Run(Duration readiness_left) {
    auto run_scope = WithCancel(Context::Background(clock));
    const Context& run = run_scope.first;
    Canceler& cancel = run_scope.second;
    StartupDeps d;
    d.clock = &clock;
    d.now_ms = [this] { return NowMS(); };
    d.desktop_probe = [this](const Context&) -> Status {
      log.push_back("desktop");
      if (unavailable_desktops-- > 0) return Fail(Unavailable());
      return {};
    };
    d.desktop_ready = [this] {
      log.push_back("ready");
      machineservice::SessionStatusReply r;
      r.reply.Epoch.fill(1);
      r.detail.FirstProofDeadline = NowMS() + first_proof_in_ms;
      r.detail.NoticeTotal = notice_total;
      if (refuse_ready) r.error = machineservice::ErrAuthorityRefused();
      return r;
    };
    d.badge_probe = [this](const Context&) {
      log.push_back("badge");
      if (other_desktop_forever) return BadgeProbe{0x42, OtherDesktop()};
      return BadgeProbe{0x42, std::nullopt};
    };
    d.prove = [this](uint64_t window) {
      log.push_back("prove " + std::to_string(window));
      return Status{};
    };
    d.started = [this](uint64_t total) { started = total; };
    d.failed = [this](std::string_view path, const Error& err, bool live) {
      failure = Failure{std::string(path), err, live};
    };
    std::atomic<bool> done{false};
    std::thread t([&] {
      RunStartup(run, [&] { cancel(); }, readiness_left, shared, d);
      done = true;
    });
    while (!done) {
      if (clock.WaitForTimers(3, milliseconds(20))) clock.Advance(milliseconds(100));
    }
    t.join();
    run_cancelled = run.Err().has_value();
  }
};

TEST(StartupSequence, DesktopThenBadgeThenFirstProof) {
  Startup s;
  s.unavailable_desktops = 2;
  s.Run(std::chrono::seconds(90));
  EXPECT_FALSE(s.failure.has_value()) << s.failure->path << ": " << s.failure->err.Text();
  ASSERT_TRUE(s.started.has_value());
  EXPECT_EQ(*s.started, 4u);
  EXPECT_EQ(s.shared.NoticeTotal, 4u);
  EXPECT_EQ(s.log, (std::vector<std::string>{"desktop", "desktop", "desktop", "ready", "badge", "prove 66"}));
  EXPECT_FALSE(s.run_cancelled);
  EXPECT_EQ(s.clock.PendingTimers(), 0u);  // both deadline timers stopped
}

TEST(StartupSequence, FailuresAndTheirPaths) {
  const struct {
    const char* name;
    std::function<void(Startup&)> setup;
    Duration readiness;
    const char* path;
    std::function<bool(const Error&)> is;
    bool live;  // the run was live when it failed: the not-visible report may still go out
  } rows[] = {
      {"first proof 2,001 ms away", [](Startup& s) { s.first_proof_in_ms = 2'001; }, std::chrono::seconds(90),
       "session-desktop-readiness", [](const Error& e) { return e.SameAs(machineservice::ErrAuthorityRefused()); },
       true},
      {"first proof deadline already now", [](Startup& s) { s.first_proof_in_ms = 0; }, std::chrono::seconds(90),
       "session-desktop-readiness", [](const Error& e) { return e.SameAs(machineservice::ErrAuthorityRefused()); },
       true},
      {"desktop ready refused", [](Startup& s) { s.refuse_ready = true; }, std::chrono::seconds(90),
       "session-desktop-readiness", [](const Error& e) { return e.SameAs(machineservice::ErrAuthorityRefused()); },
       true},
      {"readiness passes during the desktop wait", [](Startup& s) { s.unavailable_desktops = 1'000; },
       // The readiness timer cancels the run, and the wait ends with that context's error.
       milliseconds(300), "session-desktop-readiness", [](const Error& e) { return Is(e, Canceled()); },
       false},
      {"the desktop stays another one", [](Startup& s) { s.other_desktop_forever = true; }, std::chrono::seconds(90),
       "session-badge-create", [](const Error& e) { return Is(e, DeadlineExceeded()); }, false},
  };
  for (const auto& row : rows) {
    Startup s;
    row.setup(s);
    s.Run(row.readiness);
    ASSERT_TRUE(s.failure.has_value()) << row.name;
    EXPECT_EQ(s.failure->path, row.path) << row.name;
    EXPECT_TRUE(row.is(s.failure->err)) << row.name << ": " << s.failure->err.Text();
    EXPECT_EQ(s.failure->live, row.live) << row.name;
    EXPECT_FALSE(s.started.has_value()) << row.name;
    EXPECT_EQ(s.run_cancelled, !row.live) << row.name;  // only a timer that fired cancelled it here
    EXPECT_EQ(s.clock.PendingTimers(), 0u) << row.name;
  }
}

TEST(StartupSequence, TheDesktopReadyBodyReplacesTheSharedDetailEvenWhenRefused) {
  Startup s;
  s.refuse_ready = true;
  s.notice_total = 9;
  s.shared.NoticeTotal = 1;
  s.Run(std::chrono::seconds(90));
  EXPECT_EQ(s.shared.NoticeTotal, 9u);
}

}  // namespace
}  // namespace kiv::host::badge
