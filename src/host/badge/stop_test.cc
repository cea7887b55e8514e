#include "host/badge/stop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::host::badge {
namespace {

// Every effect of a way out, in the order it happened.
struct Effects {
  std::vector<std::string> log;
  bool live = true;
  std::optional<Error> send_error;

  StopDeps Deps(const std::atomic<bool>* ending) {
    StopDeps d;
    d.session_ending = ending;
    d.report = [this](std::string_view path, const std::optional<Error>& err) {
      log.push_back("event " + std::string(path) + (err ? ": " + err->Text() : ""));
    };
    d.cancel_run = [this] {
      live = false;
      log.push_back("cancel");
    };
    d.close_and_end = [this] { log.push_back("close"); };
    d.send_not_visible = [this]() -> Status {
      log.push_back(live ? "not-visible" : "not-visible on a cancelled run");
      if (send_error) return Fail(*send_error);
      return {};
    };
    d.run_live = [this] { return live; };
    return d;
  }
};

TEST(StartupFailed, TheNotVisibleReportGoesOutWhileTheRunIsLive) {
  const Error failure = Error::New("badge cloaked");
  const struct {
    const char* name;
    bool live;          // false: a deadline timer already cancelled the run
    bool ending;        // a shutdown query came first
    bool send_fails;
    std::vector<std::string> want;
  } rows[] = {
      {"live run", true, false, false,
       {"not-visible", "cancel", "event session-badge-create: badge cloaked",
        "event session-badge-create: badge cloaked", "close"}},
      {"the report fails", true, false, true,
       {"not-visible", "cancel", "event session-badge-create: badge cloaked",
        "event session-badge-create: badge cloaked\npipe closed", "close"}},
      {"after a deadline timer fired", false, false, false,
       {"cancel", "event session-badge-create: badge cloaked", "event session-badge-create: badge cloaked", "close"}},
      {"during a shutdown query", true, true, false,
       {"cancel", "event session-badge-create: badge cloaked", "close"}},
  };
  for (const auto& row : rows) {
    Effects fx;
    fx.live = row.live;
    if (row.send_fails) fx.send_error = Error::New("pipe closed");
    std::atomic<bool> ending{row.ending};
    StartupFailed(fx.Deps(&ending), "session-badge-create", failure);
    EXPECT_EQ(fx.log, row.want) << row.name;
  }
}

TEST(SessionEnding, OneNoticeForTheFirstShutdownQueryAndNoneForLogOff) {
  std::atomic<bool> flag{false};
  std::vector<std::string> log;
  SessionEndingHandler handler(
      flag,
      [&]() -> Status {
        log.push_back("op 35");
        return Fail(Error::New("pipe closed"));
      },
      [&](std::string_view path, const std::optional<Error>& err) {
        log.push_back(std::string(path) + (err ? ": " + err->Text() : ""));
      },
      [&] { log.push_back("cancel"); });
  auto logoff = handler.OnQueryEndSession(0x80000000);  // ENDSESSION_LOGOFF
  EXPECT_FALSE(logoff.handled);
  EXPECT_EQ(logoff.result, 0);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(flag.load());
  auto first = handler.OnQueryEndSession(0);
  EXPECT_TRUE(first.handled);
  EXPECT_EQ(first.result, 1);
  auto second = handler.OnQueryEndSession(0);
  EXPECT_TRUE(second.handled);
  EXPECT_EQ(second.result, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"op 35", "session-ending-pending: pipe closed", "cancel"}));
  EXPECT_TRUE(flag.load());
}

}  // namespace
}  // namespace kiv::host::badge
