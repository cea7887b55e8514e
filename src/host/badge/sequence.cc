#include "host/badge/sequence.h"

#include <atomic>
#include <memory>

#include "host/machineservice/refusal.h"

namespace kiv::host::badge {

namespace {

// A deadline timer that cancels the run when it fires; Stop tells whether it had fired.
class DeadlineTimer {
 public:
  DeadlineTimer(Clock& clock, Duration after, std::function<void()> cancel_run)
      : fired_(std::make_shared<std::atomic<bool>>(false)) {
    timer_ = clock.AfterFunc(after, [fired = fired_, cancel_run = std::move(cancel_run)] {
      fired->store(true);
      cancel_run();
    });
  }
  ~DeadlineTimer() { timer_->Stop(); }
  // Stops it; true when it had fired already.
  bool Stop() {
    timer_->Stop();
    return fired_->load();
  }

 private:
  std::shared_ptr<std::atomic<bool>> fired_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace

void RunStartup(const Context& run, const std::function<void()>& cancel_run, Duration readiness_left,
                machineservice::PublicDetail& shared, const StartupDeps& deps) {
  auto fail = [&](std::string_view path, const Error& err) { deps.failed(path, err, !run.Err().has_value()); };

  // Phase one: the desktop, within the readiness deadline.
  {
    DeadlineTimer readiness_timer(*deps.clock, readiness_left, cancel_run);
    auto readiness_scope = WithTimeout(run, readiness_left);
    const Context& readiness = readiness_scope.first;
    Status desktop = WaitBadgeDesktop(readiness, [&] { return deps.desktop_probe(readiness); });
    if (!desktop) return fail("session-desktop-readiness", desktop.error());
    machineservice::SessionStatusReply ready = deps.desktop_ready();
    shared = ready.detail;
    if (ready.error) return fail("session-desktop-readiness", *ready.error);
    if (readiness_timer.Stop() || run.Err()) return fail("session-desktop-readiness", DeadlineExceeded());
  }
  auto budget = FirstProofBudget(shared.FirstProofDeadline, deps.now_ms());
  if (!budget) return fail("session-desktop-readiness", budget.error());

  // Phase two: the badge and its first proof, within the first-proof deadline.
  DeadlineTimer first_proof_timer(*deps.clock, *budget, cancel_run);
  auto first_proof_scope = WithTimeout(run, *budget);
  const Context& first_proof = first_proof_scope.first;
  Status badge = WaitBadgeStartup(
      first_proof, [&] { return deps.badge_probe(first_proof); }, deps.prove);
  if (first_proof_timer.Stop() || run.Err()) return fail("session-badge-create", DeadlineExceeded());
  if (!badge) return fail("session-badge-create", badge.error());
  deps.started(shared.NoticeTotal);
}

}  // namespace kiv::host::badge
