// One renewal of the badge's visibility proof: the check on the UI thread and the proof sent
// with its result, together within 1 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/pipe.h"

namespace kiv::host::badge {

inline constexpr Duration kRenewalBudget = std::chrono::seconds(1);

// The result of one check on the UI thread: the badge's window at check time and the
// visibility failure, if any.
struct BadgeProof {
  uint64_t Window = 0;
  std::optional<Error> Failure;
};

// What the UI check gives: the proof, or an error when no proof came (the context ended first).
struct UICheckResult {
  BadgeProof proof;
  std::optional<Error> error;
};

using UICheck = std::function<UICheckResult(const Context& renewal, const machineservice::RenewalTrace& trace)>;
using ProofSend = std::function<Status(const Context& renewal, uint64_t window, const std::optional<Error>& failure,
                                       const machineservice::RenewalTrace& trace)>;
// Runs a task on the UI thread.
using Dispatch = std::function<void(std::function<void()> task)>;

// One renewal under a 1 s context derived from ctx: records "ui-dispatch", runs the check, and
// for a window sends the proof (a failed check is sent too, as not visible). Gives the context's
// error once it has ended, the check's error, the failure, else the send's error; a check
// without a window is refused.
Status RenewBadge(const Context& ctx, const machineservice::RenewalTrace& trace, const UICheck& check,
                  const ProofSend& send);

// The UI check: the check dispatched to the UI thread and awaited until the renewal context
// ends. A dispatched check that starts after that returns at once without running; one that runs
// records "ui-check" and "ui-complete" around it.
UICheckResult DispatchedCheck(const Context& renewal, const machineservice::RenewalTrace& trace,
                              const Dispatch& dispatch, std::function<BadgeProof()> check);

// The proof send of one renewal on the Session client: a failed check is reported first, then
// operation 8 goes out with the sequence, the window, the shown-notice counter as value and
// visible exactly when the check found no failure. Gives the failure and the exchange's error
// joined, or none.
ProofSend SessionProofSend(machineservice::Client& client, uint64_t sequence, const std::atomic<uint64_t>& shown_notice,
                           std::function<void(const Error& failure)> report_failure);

}  // namespace kiv::host::badge
