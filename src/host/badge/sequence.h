// The badge's start-up sequence: wait for the default input desktop within the readiness
// deadline, report desktop ready (operation 32), then create and check the badge and send the
// first proof within the first-proof deadline of the reply. Both deadlines have a timer on the
// clock that cancels the run when it fires.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/badge/startup.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/publicdetail.h"

namespace kiv::host::badge {

struct StartupDeps {
  Clock* clock = nullptr;
  // Milliseconds of the broker's tick.
  std::function<uint64_t()> now_ms;
  // One desktop probe attempt, under the readiness context.
  std::function<Status(const Context& readiness)> desktop_probe;
  // The desktop-ready exchange (operation 32 on the Session client).
  std::function<machineservice::SessionStatusReply()> desktop_ready;
  // One badge probe attempt and the first proof, under the first-proof context.
  std::function<BadgeProbe(const Context& first_proof)> badge_probe;
  std::function<Status(uint64_t window)> prove;
  // Success: the notice total the badge shows; starts the poller and the renewal loop.
  std::function<void(uint64_t notice_total)> started;
  // Failure, with its path; run_live tells whether the run was still live when it failed.
  std::function<void(std::string_view path, const Error& failure, bool run_live)> failed;
};

// Runs the sequence once. `cancel_run` cancels the run context; `shared` is the shared detail,
// replaced by the desktop-ready reply's body.
void RunStartup(const Context& run, const std::function<void()>& cancel_run, Duration readiness_left,
                machineservice::PublicDetail& shared, const StartupDeps& deps);

}  // namespace kiv::host::badge
