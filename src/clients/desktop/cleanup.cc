#include "clients/desktop/cleanup.h"

#include <utility>

#include "shell/application/embedded_chrome.h"

namespace kiv::clients::desktop {

KIV_DEFINE_SENTINEL(ErrProductShutdownSettlementPending, "product shutdown settlement pending")

namespace {

std::optional<Error> Joined(const std::optional<Error>& a, const std::optional<Error>& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::Join({*a, *b});
}

}  // namespace

void desktopConnectCleanup::addNamed(std::string name, std::function<void()> fn) {
  add(std::move(name), [fn = std::move(fn)]() -> Status {
    if (fn) fn();
    return Ok();
  });
}

void desktopConnectCleanup::addAwait(std::string name, std::function<Status()> fn) {
  add(std::move(name), [fn = std::move(fn)]() -> Status {
    Status result = fn ? fn() : Ok();
    if (result) return result;
    const kiv::Error& e = result.error();
    if (IsContextError(e) || Is(e, shell::application::ErrEmbeddedCompositionUnresolved())) {
      return Fail(Error::Join({ErrProductShutdownSettlementPending(), e}));
    }
    return result;
  });
}

void desktopConnectCleanup::add(std::string name, std::function<Status()> fn) {
  names.push_back(std::move(name));
  steps.push_back(std::move(fn));
}

void desktopConnectCleanup::run() {
  bool first;
  {
    std::lock_guard lock(mu);
    if (running || ended) return;
    running = true;
    first = !begun;
    begun = true;
  }
  if (first && observer_.breadcrumb) observer_.breadcrumb("cleanup-begin", "composition-cleanup", 0);
  for (;;) {
    std::int64_t index;
    {
      std::lock_guard lock(mu);
      index = next;
      if (index >= static_cast<std::int64_t>(steps.size())) {
        ended = true;
        running = false;
        const bool failed = err.has_value();
        if (observer_.breadcrumb) {
          observer_.breadcrumb("cleanup-end", failed ? "cleanup-failed" : "cleanup-complete", failed ? 1 : 0);
        }
        return;
      }
    }
    auto end_watch = observer_.begin_step ? observer_.begin_step(names[index], index) : nullptr;
    Status result = steps[index] ? steps[index]() : Ok();
    std::optional<kiv::Error> step_error;
    if (!result) step_error = result.error();
    if (end_watch) end_watch(step_error);
    std::lock_guard lock(mu);
    if (step_error && Is(*step_error, ErrProductShutdownSettlementPending())) {
      pending = step_error;
      running = false;
      if (observer_.breadcrumb) observer_.breadcrumb("cleanup-pending", "original-prerequisite", 1);
      return;
    }
    pending.reset();
    err = Joined(err, step_error);
    ++next;
  }
}

Status desktopConnectCleanup::settle() {
  run();
  std::lock_guard lock(mu);
  if (!running && next >= static_cast<std::int64_t>(steps.size())) return Ok();
  return Fail(ErrProductShutdownSettlementPending());
}

Status desktopConnectCleanup::Error() {
  std::lock_guard lock(mu);
  std::optional<kiv::Error> joined = Joined(err, pending);
  if (joined) return Fail(*joined);
  return Ok();
}

}  // namespace kiv::clients::desktop
