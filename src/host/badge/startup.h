// The badge's start-up waits: for the console's default input desktop within the readiness
// budget, and for a badge that passes its check within the first-proof budget, retrying only
// what is worth waiting for every 100 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::host::badge {

inline constexpr Duration kStartupRetry = std::chrono::milliseconds(100);
inline constexpr Duration kMaxDesktopWait = std::chrono::seconds(90);
inline constexpr Duration kMaxFirstProofWait = std::chrono::seconds(2);
inline constexpr uint64_t kMaxFirstProofMS = 2'000;

// Repeats the desktop probe while the input desktop cannot be opened; succeeds once it opens,
// also as another or a differently cased desktop (the badge probes wait for that). Refused
// unless the context's deadline is at most 90 s away; gives the context's error once it ends.
Status WaitBadgeDesktop(const Context& ctx, const std::function<Status()>& probe);

// A badge probe's result: the window (0 for none) and the failure.
struct BadgeProbe {
  uint64_t window = 0;
  std::optional<Error> failure;
};

// Repeats the badge probe while its failure is retryable; then proves the window it found once.
// Refused unless the context's deadline is at most 2 s away, and for a probe without failure
// that found no window.
Status WaitBadgeStartup(const Context& ctx, const std::function<BadgeProbe()>& probe,
                        const std::function<Status(uint64_t window)>& prove);

// The desktop-ready reply's first-proof deadline: later than now and at most 2,000 ms away (both
// in milliseconds of the broker's tick), else the shared refusal. Gives the time left.
Result<Duration> FirstProofBudget(uint64_t first_proof_deadline_ms, uint64_t now_ms);

}  // namespace kiv::host::badge
