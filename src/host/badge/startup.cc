#include "host/badge/startup.h"

#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::badge {

using machineservice::ErrAuthorityRefused;

namespace {

// True when the context's deadline exists and lies at most `most` ahead.
bool DeadlineWithin(const Context& ctx, Duration most) {
  auto deadline = ctx.Deadline();
  return deadline && *deadline - ctx.clock().Monotonic() <= most;
}

}  // namespace

Status WaitBadgeDesktop(const Context& ctx, const std::function<Status()>& probe) {
  if (!DeadlineWithin(ctx, kMaxDesktopWait)) return Fail(ErrAuthorityRefused());
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    Status probed = probe();
    if (auto err = ctx.Err()) return Fail(*err);
    const std::optional<Error> failure = probed ? std::nullopt : std::optional<Error>(probed.error());
    if (authority::InputDesktopUnavailable(failure)) {
      if (Status slept = ctx.Sleep(kStartupRetry); !slept) return slept;
      continue;
    }
    if (!failure || authority::RetryableBadgeStartup(failure)) return {};
    return Fail(*failure);
  }
}

Status WaitBadgeStartup(const Context& ctx, const std::function<BadgeProbe()>& probe,
                        const std::function<Status(uint64_t window)>& prove) {
  if (!DeadlineWithin(ctx, kMaxFirstProofWait)) return Fail(ErrAuthorityRefused());
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    BadgeProbe probed = probe();
    if (auto err = ctx.Err()) return Fail(*err);
    if (!probed.failure) {
      if (probed.window == 0) return Fail(ErrAuthorityRefused());
      return prove(probed.window);
    }
    if (!authority::RetryableBadgeStartup(probed.failure)) return Fail(*probed.failure);
    if (Status slept = ctx.Sleep(kStartupRetry); !slept) return slept;
  }
}

Result<Duration> FirstProofBudget(uint64_t first_proof_deadline_ms, uint64_t now_ms) {
  if (first_proof_deadline_ms <= now_ms || first_proof_deadline_ms - now_ms > kMaxFirstProofMS) {
    return Fail(ErrAuthorityRefused());
  }
  return std::chrono::milliseconds(first_proof_deadline_ms - now_ms);
}

}  // namespace kiv::host::badge
