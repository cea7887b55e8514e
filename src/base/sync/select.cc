#include "base/sync/select.h"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

namespace kiv::sync {

namespace {

constexpr size_t kContextStopped = SIZE_MAX - 1;

struct NotifyOnStop {
  Waiter* waiter;
  size_t index;
  void operator()() const { waiter->Notify(index); }
};

}  // namespace

Case Case::After(Duration d) {
  Case c;
  c.after_ = d;
  return c;
}

Case Case::Done(const Context& ctx) {
  Case c;
  c.done_ = ctx;
  return c;
}

Result<size_t> Select(const Context& ctx, std::span<const Case> cases) {
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  // Shared with the timers, whose callbacks may still run after Stop fails.
  auto waiter = std::make_shared<Waiter>();
  std::vector<Waitable*> registered;
  std::vector<std::shared_ptr<Timer>> timers;
  std::vector<std::unique_ptr<std::stop_callback<NotifyOnStop>>> on_stop;

  for (size_t i = 0; i < cases.size() && !waiter->Fired(); ++i) {
    const Case& c = cases[i];
    if (c.source_) {
      if (c.source_->AddWaiter(waiter.get(), i)) {
        waiter->Notify(i);
      } else {
        registered.push_back(c.source_);
      }
    } else if (c.after_) {
      if (*c.after_ <= Duration::zero()) {
        waiter->Notify(i);
      } else {
        timers.push_back(ctx.clock().AfterFunc(*c.after_, [waiter, i] { waiter->Notify(i); }));
      }
    } else if (c.done_) {
      // Runs at once if that context has stopped already.
      on_stop.push_back(std::make_unique<std::stop_callback<NotifyOnStop>>(c.done_->StopToken(), NotifyOnStop{waiter.get(), i}));
    }
  }
  std::optional<std::stop_callback<NotifyOnStop>> ctx_stop;
  if (!waiter->Fired()) ctx_stop.emplace(ctx.StopToken(), NotifyOnStop{waiter.get(), kContextStopped});

  size_t fired = waiter->WaitFired();

  ctx_stop.reset();  // each waits for a callback still running on another thread
  on_stop.clear();
  for (Waitable* w : registered) w->RemoveWaiter(waiter.get());
  for (const auto& t : timers) t->Stop();
  if (fired == kContextStopped) return Fail(*ctx.Err());
  return fired;
}

}  // namespace kiv::sync
