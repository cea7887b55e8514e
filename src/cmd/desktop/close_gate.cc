#include "cmd/desktop/close_gate.h"

#include <memory>
#include <utility>

#include "base/context/context.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"

namespace kiv::cmd::desktop {

std::optional<std::string> RunWindowDisconnect(const TaskStarter& start, clients::desktop::WindowDisconnect completion,
                                               Clock& clock, std::string_view failed, bool report_deadline) {
  std::pair<Context, Canceler> bounded = WithTimeout(Context::Background(clock), kWindowDisconnectDeadline);
  const Context ctx = bounded.first;
  Canceler& cancel = bounded.second;
  auto answered = std::make_shared<sync::Signal>();
  auto result = std::make_shared<std::optional<Error>>();
  start([ctx, completion = std::move(completion), answered, result] {
    Status done = completion(ctx);
    if (!done) *result = done.error();
    answered->Fire();
  });
  Result<size_t> woke = sync::Select(ctx, {*answered});
  cancel();
  if (!woke) {
    if (report_deadline) return std::string("Window disconnect cleanup reached close deadline");
    return std::nullopt;
  }
  if (*result) return std::string(failed) + (*result)->Text();
  return std::nullopt;
}

bool WindowCloseGate::OnCloseRequest() {
  if (approved_.load() || !deps_.prepare) return true;
  if (disconnecting_.load()) return false;
  std::optional<clients::desktop::WindowDisconnect> completion = deps_.prepare();
  if (!completion) return true;
  bool idle = false;
  if (!disconnecting_.compare_exchange_strong(idle, true)) return false;
  deps_.start([self = shared_from_this(), completion = std::move(*completion)]() mutable {
    const Deps& deps = self->deps_;
    if (auto line = RunWindowDisconnect(deps.start, std::move(completion), *deps.clock, "Window disconnect cleanup: ",
                                        true)) {
      if (deps.log) deps.log(*line);
    }
    self->approved_.exchange(true);
    if (deps.close_again) deps.close_again();
  });
  return false;
}

}  // namespace kiv::cmd::desktop
