// Waiting for the first of several events: signals, queues ready to receive, timers of the
// context's clock and other contexts stopping. Select registers one waiter with each and
// blocks once.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/waiter.h"

namespace kiv::sync {

class Case {
 public:
  // A Signal (ready once fired) or a BoundedQueue (ready when a receive would not block).
  Case(Waitable& source) : source_(&source) {}  // NOLINT: implicit, so Select({sig, queue}) reads well
  // Ready when d has passed on the clock of the context given to Select (at once for d <= 0).
  static Case After(Duration d);
  // Ready when ctx stops.
  static Case Done(const Context& ctx);

 private:
  friend Result<size_t> Select(const Context& ctx, std::span<const Case> cases);
  Case() = default;
  Waitable* source_ = nullptr;
  std::optional<Duration> after_;
  std::optional<Context> done_;
};

// Returns the index of the first case to become ready; when several are ready on entry, the
// lowest. Fails with ctx's error if ctx stops first (or has stopped on entry). A queue case only
// reports readiness: another receiver may take the item first, so follow it with TryReceive.
Result<size_t> Select(const Context& ctx, std::span<const Case> cases);
inline Result<size_t> Select(const Context& ctx, std::initializer_list<Case> cases) {
  return Select(ctx, std::span<const Case>(cases.begin(), cases.size()));
}

}  // namespace kiv::sync
