// Stream consent in the machine-service setting: the attended start after the console user has
// confirmed the disclosure (once per run, or once for good through the stored disclosure), and
// the unattended enable and disable of the machine service.
#include <utility>

#include "host/hostcontroller/controller.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::hostcontroller {

namespace {

constexpr uint32_t kUnattendedEnable = 3;
constexpr uint32_t kUnattendedDisable = 5;

Status Refused() { return Fail(machineservice::ErrAuthorityRefused()); }

}  // namespace

Status ConfirmAttendedStream(const Context& ctx, const std::function<bool()>& current,
                             const std::function<Status()>& check,
                             const std::function<Result<bool>(const Context& ctx)>& confirm,
                             const std::function<Status()>& start) {
  if (!current || !check || !confirm || !start || ctx.Done()) return Refused();
  if (!current()) return Refused();
  if (Status admitted = check(); !admitted) return admitted;
  Result<bool> confirmed = confirm(ctx);
  if (!confirmed) return Fail(confirmed.error());
  if (!*confirmed) return Ok();
  if (ctx.Done() || !current()) return Refused();
  if (Status admitted = check(); !admitted) return admitted;
  if (ctx.Done() || !current()) return Refused();
  return start();
}

Status Controller::ConfirmAttendedStart(const Context& ctx, const std::function<bool()>& current,
                                        const std::function<Status()>& check,
                                        const std::function<Result<bool>(const Context& ctx)>& confirm,
                                        const std::function<Status()>& start) {
  uint32_t accepted = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    accepted = attendedDisclosure_;
  }
  std::function<Result<bool>(const Context&)> confirmation = confirm;
  if (accepted == 1 || (system_.stream_disclosure && system_.stream_disclosure() == 1)) {
    confirmation = [](const Context&) -> Result<bool> { return true; };
  } else if (confirm) {
    confirmation = [this, confirm, current](const Context& prompt_ctx) -> Result<bool> {
      Result<bool> confirmed = confirm(prompt_ctx);
      if (confirmed && *confirmed && !prompt_ctx.Done() && current && current()) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          attendedDisclosure_ = 1;
        }
        if (system_.save_stream_disclosure) system_.save_stream_disclosure(1);
      }
      return confirmed;
    };
  }
  return ConfirmAttendedStream(ctx, current, check, confirmation, start);
}

Status Controller::StartAttendedStreamCurrent(const Context& ctx, uint32_t version,
                                              const hostcontroller::Snapshot& seen) {
  std::lock_guard<std::mutex> act(action_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool current = seen.Generation == state_.Generation && seen.Mode == state_.Mode &&
                         seen.Platform == state_.Platform && seen.MachineService == state_.MachineService &&
                         seen.Mode == kModeConsole && !ctx.Done();
    if (!current) return Fail(ErrStaleAttendedConsent());
    const bool start = !ctx.Done() && machine_ && state_.Platform == "windows" && version == 1 && !shuttingDown_ &&
                       !RunningLocked() && !pairCancel_;
    if (!start) return Ok();
  }
  (void)startLocked(ctx, std::string(kModeConsole), false, true, version);
  return Ok();
}

bool Controller::UnattendedAllowedLocked(const Context& ctx, const hostcontroller::Snapshot& seen) const {
  return !ctx.Done() && machine_ && state_.Platform == "windows" && seen.Generation == state_.Generation &&
         seen.Mode == state_.Mode && seen.Platform == state_.Platform &&
         seen.MachineService == state_.MachineService && !shuttingDown_;
}

Status Controller::AllowUnattendedStreamCurrent(const Context& ctx, const hostcontroller::Snapshot& seen) {
  std::lock_guard<std::mutex> act(action_);
  auto enable = [this](const Context& action_ctx) -> Status {
    if (!system_.machine_unattended) return Fail(Error::New("machine unattended action unavailable"));
    return system_.machine_unattended(action_ctx, kUnattendedEnable);
  };
  return UnattendedEnable(ctx, enable, [this] { Machine(); }, seen);
}

Status Controller::UnattendedEnable(const Context& ctx, const std::function<Status(const Context&)>& enable,
                                    const std::function<void()>& reattach, const hostcontroller::Snapshot& seen) {
  Done attempt_done;
  Done pairing_done;
  Done action_done = std::make_shared<sync::Signal>();
  Cancel action_cancel;
  std::optional<Context> action_scope;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!UnattendedAllowedLocked(ctx, seen)) return Refused();
    if (RunningLocked()) attempt_done = done_;
    if (pairCancel_) pairing_done = pairDone_;
    updateDetach_ = true;
    requestStop();
    auto action = WithCancel(ctx);
    action_scope = action.first;
    action_cancel = std::make_shared<Canceler>(std::move(action.second));
    unattendedCancel_ = action_cancel;
    unattendedDone_ = action_done;
  }
  const Context& action_ctx = *action_scope;
  auto finish = [&](Status result) -> Status {
    (*action_cancel)();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (unattendedCancel_ == action_cancel) {
        unattendedCancel_.reset();
        unattendedDone_.reset();
      }
      updateDetach_ = false;
    }
    action_done->Fire();
    return result;
  };
  for (const Done& wait : {attempt_done, pairing_done}) {
    if (!wait) continue;
    if (Status waited = wait->Wait(action_ctx); !waited) return finish(waited);
  }
  if (action_ctx.Done()) return finish(Fail(*action_ctx.Err()));
  Status enabled = enable(action_ctx);
  if (!action_ctx.Done()) reattach();
  return finish(enabled);
}

Status Controller::DisableUnattendedStreamCurrent(const Context& ctx, const hostcontroller::Snapshot& seen) {
  std::lock_guard<std::mutex> act(action_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!UnattendedAllowedLocked(ctx, seen)) return Refused();
  }
  if (!system_.machine_unattended) return Fail(Error::New("machine unattended action unavailable"));
  return system_.machine_unattended(ctx, kUnattendedDisable);
}

}  // namespace kiv::host::hostcontroller
