#include "host/badge/renew.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "host/machineservice/refusal.h"

namespace kiv::host::badge {

Status RenewBadge(const Context& ctx, const machineservice::RenewalTrace& trace, const UICheck& check,
                  const ProofSend& send) {
  auto [renewal, cancel] = WithTimeout(ctx, kRenewalBudget);
  if (trace) trace("ui-dispatch");
  UICheckResult checked = check(renewal, trace);
  if (auto err = renewal.Err()) return Fail(*err);
  if (checked.error) return Fail(*checked.error);
  if (checked.proof.Window == 0) return Fail(machineservice::ErrAuthorityRefused());
  Status sent = send(renewal, checked.proof.Window, checked.proof.Failure, trace);
  if (auto err = renewal.Err()) return Fail(*err);
  if (checked.proof.Failure) return Fail(*checked.proof.Failure);
  return sent;
}

UICheckResult DispatchedCheck(const Context& renewal, const machineservice::RenewalTrace& trace,
                              const Dispatch& dispatch, std::function<BadgeProof()> check) {
  // The one-slot queue outlives a waiter that gave up, so a late check never blocks.
  struct Slot {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<BadgeProof> proof;
  };
  auto slot = std::make_shared<Slot>();
  dispatch([slot, renewal, trace, check = std::move(check)] {
    if (renewal.Err()) return;
    if (trace) trace("ui-check");
    BadgeProof proof = check();
    if (trace) trace("ui-complete");
    {
      std::lock_guard lock(slot->mu);
      slot->proof = std::move(proof);
    }
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (Status waited = renewal.Wait(lock, slot->cv, [&] { return slot->proof.has_value(); }); !waited) {
    return UICheckResult{BadgeProof{}, waited.error()};
  }
  return UICheckResult{std::move(*slot->proof), std::nullopt};
}

ProofSend SessionProofSend(machineservice::Client& client, uint64_t sequence, const std::atomic<uint64_t>& shown_notice,
                           std::function<void(const Error& failure)> report_failure) {
  return [&client, sequence, &shown_notice, report_failure = std::move(report_failure)](
             const Context& renewal, uint64_t window, const std::optional<Error>& failure,
             const machineservice::RenewalTrace& trace) -> Status {
    if (failure && report_failure) report_failure(*failure);
    auto reply = client.VisibleContext(renewal, sequence, window, shown_notice.load(), !failure.has_value(), trace);
    std::vector<Error> errors;
    if (failure) errors.push_back(*failure);
    if (!reply) errors.push_back(reply.error());
    if (errors.empty()) return {};
    if (errors.size() == 1) return Fail(errors[0]);
    return Fail(Error::Join(std::move(errors)));
  };
}

}  // namespace kiv::host::badge
