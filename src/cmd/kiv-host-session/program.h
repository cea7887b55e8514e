// The badge program's run: its entry checks, the badge on the console user's display, the
// start-up sequence, the proof renewals, the status poller and the ways out, over the machine
// facilities of SessionMachine. The process's exit code is RunSession's result.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/pipe.h"
#include "platform/console/console.h"
#include "platform/eventlog/eventlog.h"
#include "platform/identity/identity.h"

namespace kiv::cmd::session {

inline constexpr std::string_view kEventSource = "KIVHostSession";
inline constexpr std::string_view kStopPipe = "\\\\.\\pipe\\KIVHost.Service.Stop.v1";
inline constexpr std::string_view kStatusPipe = "\\\\.\\pipe\\KIVHost.Service.Status.v1";
inline constexpr Duration kPollInterval = std::chrono::seconds(2);
inline constexpr Duration kReportBudget = std::chrono::seconds(1);
inline constexpr Duration kInstallBudget = std::chrono::seconds(60);
inline constexpr std::string_view kPromptTitle = "KIV Host update ready";
inline constexpr std::string_view kPromptMessage =
    "An update is ready. Automatic installation waits until this session ends. Choose Install now to end live "
    "sessions after a 60-second notice.";

// What the run uses of the machine.
struct SessionMachine {
  // Every timer of the run, and the clock of its contexts.
  Clock* clock = &SystemClock();
  // The clock the badge times the windows over it on; unset: clock.
  Clock* cover_clock = nullptr;
  // Milliseconds of the machine-wide tick the broker's deadlines count in.
  std::function<uint64_t()> now_ms;
  // Opens the installed package; close_package closes it at exit.
  std::function<Status()> open_package;
  std::function<void()> close_package;
  // The program's own token as it is now (read again by every badge probe).
  std::function<Result<platform::TokenFacts>()> own_token;
  // The broker's pipes and the proof that their server is the broker service.
  host::machineservice::PipeEnvironment pipes;
  host::machineservice::ServerAuth auth;
  // The console's sessions and input desktop.
  const platform::ConsoleSource* console = nullptr;
  // The console user's display (the Default desktop), ":N".
  std::function<Result<std::string>()> display;
  // Where event 606 goes.
  const platform::EventLog* log = nullptr;
  // The system bus, where the login manager signals a coming shutdown; empty for none.
  std::string login_bus_address;
  // The host update front end's "install-now" of a candidate (the maintenance program, elevated,
  // with "update-install", the candidate and "interrupt"), waited for within ctx; unset where
  // the front end is not there, and "Install now" then starts nothing.
  std::function<void(const Context& ctx, const std::string& candidate)> install_now;
  // KIV_HOST_PROOF_DEBUG is "1": successful renewals are reported too.
  bool proof_debug = false;
};

// argv without the program's own path. 0 when the application loop ran and ended, whatever
// ended it; 2 for a refusal or failure before or in it. The "session-exit" event is written
// first in every case.
int RunSession(std::span<const std::string> args, const SessionMachine& machine);

}  // namespace kiv::cmd::session
