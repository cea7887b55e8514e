// What is paired with the host: revealing the held pairing code, the access-device commands, the
// phones paired with the preview package, and the approval of a device enrollment. Each first
// proves that the host manager's window holds the unlocked console.
#include <utility>

#include "host/hostcontroller/controller.h"

namespace kiv::host::hostcontroller {

namespace {

Error ConsoleWindow() { return preview::NewCheckError("console-window"); }

}  // namespace

Result<std::string> Controller::Reveal(uint64_t generation, std::string_view secret) {
  if (secret != "code") return Fail(ErrSecretUnavailable());
  std::string mode;
  bool machine = false;
  AdmissionFunc check;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mode = state_.Mode;
    machine = machine_;
    check = (machine_ && pairCancel_ && enrollmentAdmission_) ? enrollmentAdmission_ : admission_;
  }
  auto admit = [&check]() -> Status {
    if (!check) return Fail(ConsoleWindow());
    if (Result<uint32_t> admitted = check(); !admitted) return Fail(admitted.error());
    return Ok();
  };
  if (machine) {
    if (Status admitted = admit(); !admitted) {
      std::lock_guard<std::mutex> lock(mu_);
      if (pairCancel_) (*pairCancel_)();
      DropCodeLocked();
      state_.CodeAvailable = false;
      return Fail(admitted.error());
    }
  }
  if (mode == kModeConsole) {
    if (Status admitted = admit(); !admitted) {
      (void)StopContext(Context::Background(*system_.clock));
      return Fail(admitted.error());
    }
  } else if (!machine) {
    // A code reveals a pairing of this PC, so the window must hold the unlocked console in the
    // preview package too; a refusal stops nothing and keeps the code for a later reveal.
    if (Status admitted = admit(); !admitted) return Fail(admitted.error());
  }
  std::lock_guard<std::mutex> lock(mu_);
  const bool phase_allows = state_.Phase == "pairing" ||
                            (machine_ && pairCancel_ &&
                             (state_.Phase == "waiting-for-pairing" || state_.Phase == "ready"));
  const bool handed = generation == state_.Generation && (RunningLocked() || pairCancel_) &&
                      state_.Phase != "stopping" && phase_allows && state_.CodeAvailable && !code_.empty() &&
                      system_.clock->Now().UnixSeconds() < state_.Expiry;
  if (!handed) return Fail(ErrSecretUnavailable());
  return code_;
}

Result<DeviceResult> Controller::DeviceAction(const Context& ctx, uint64_t generation, DeviceCommand command) {
  std::lock_guard<std::mutex> act(action_);
  bool allowed = false;
  bool machine = false;
  DeviceCommandHandler handler;
  AdmissionFunc check;
  {
    std::lock_guard<std::mutex> lock(mu_);
    machine = machine_;
    const bool running = machine_ ? (!RunningLocked() && state_.Phase != "cleanup_failed")
                                  : (RunningLocked() && accessDevices_);
    allowed = !shuttingDown_ && generation == state_.Generation && state_.Phase != "stopping" && running;
    if (machine_) {
      if (system_.machine_devices) {
        auto devices = system_.machine_devices;
        handler = [devices](const Context& c, const DeviceCommand& cmd) { return devices(c, cmd); };
      }
    } else {
      handler = deviceActions_;
    }
    check = admission_;
  }
  if (!allowed || !handler) return Fail(ErrAccessDisabled());
  if (check) {
    if (Result<uint32_t> admitted = check(); !admitted) return Fail(admitted.error());
  }
  command.Generation = generation;
  Result<DeviceResult> result = handler(ctx, command);
  if (check) {
    if (Result<uint32_t> admitted = check(); !admitted) return Fail(admitted.error());
  }
  std::lock_guard<std::mutex> lock(mu_);
  const bool running = machine ? (!RunningLocked() && state_.Phase != "cleanup_failed") : RunningLocked();
  if (shuttingDown_ || generation != state_.Generation || !running || state_.Phase == "stopping") {
    return Fail(ErrHostRetired());
  }
  return result;
}

Result<std::vector<Phone>> Controller::Phones(const std::string& principal, const std::string& fingerprint,
                                              bool remove, const std::vector<std::string>& modes) {
  std::lock_guard<std::mutex> act(action_);
  std::string mode;
  bool machine = false;
  AdmissionFunc check;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mode = state_.Mode;
    machine = machine_;
    check = admission_;
    if (RunningLocked() || shuttingDown_ || state_.Phase == "cleanup_failed") return Fail(ErrPhonesBusy());
  }
  if (remove && (modes.size() != 1 || modes.front() != mode)) return Fail(ErrStaleModeSelection());
  if (machine) {
    // Phones of the machine service are not managed here.
    if (check) {
      if (Result<uint32_t> admitted = check(); !admitted) return Fail(admitted.error());
    }
    return Fail(ErrCleanupFailed());
  }
  std::optional<int> number = ModeNumber(mode);
  if (!number) return Fail(ErrModeInvalid());
  // A removal changes this PC's pairings: the window must hold the unlocked console first, and a
  // missing check refuses as a reveal's does. A refusal leaves the store untouched.
  if (remove) {
    if (!check) return Fail(ConsoleWindow());
    if (Result<uint32_t> admitted = check(); !admitted) return Fail(admitted.error());
  }
  if (!system_.phones) return Fail(Error::New("preview phones unavailable"));
  Result<std::vector<hostmanager::PreviewPhone>> stored =
      system_.phones(static_cast<uint8_t>(*number), principal, fingerprint, remove);
  if (!stored) return Fail(stored.error());
  std::vector<Phone> list;
  for (const hostmanager::PreviewPhone& p : *stored) list.push_back(Phone{mode, p.Principal, p.Fingerprint, p.Label});
  std::lock_guard<std::mutex> lock(mu_);
  state_.Paired = !list.empty();
  return list;
}

void Controller::SetEnrollmentApprover(ApproverFunc approver) {
  std::lock_guard<std::mutex> lock(mu_);
  approver_ = std::move(approver);
}

void Controller::SetEnrollmentAdmission(AdmissionFunc admission) {
  std::lock_guard<std::mutex> lock(mu_);
  enrollmentAdmission_ = std::move(admission);
}

bool Controller::EnrollmentCurrentLocked(uint64_t generation) const {
  return (RunningLocked() || pairCancel_) && generation == state_.Generation && !stopRequested_ && !shuttingDown_;
}

Status Controller::enrollment(uint64_t generation, const Context& ctx, const EnrollmentApproval& approval) {
  ApproverFunc approver;
  AdmissionFunc check;
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    approver = approver_;
    check = enrollmentAdmission_ ? enrollmentAdmission_ : admission_;
    current = EnrollmentCurrentLocked(generation);
  }
  if (!approver || !preview::Validate(approval) || ctx.Done() || !current || !check) return Fail(ErrHostRetired());
  if (Result<uint32_t> admitted = check(); !admitted) return Fail(admitted.error());
  Clock& clock = ctx.clock();
  // A time outside what the clock holds is long past or far ahead.
  const std::optional<Time> expires = Time::FromUnixSecondsChecked(approval.ExpiresAt);
  const Duration left = expires ? *expires - clock.Now()
                                : (approval.ExpiresAt < 0 ? Duration(-1) : Duration(std::chrono::hours(24 * 365 * 100)));
  auto bounded = WithDeadline(ctx, clock.Monotonic() + left);
  const Context& approval_ctx = bounded.first;
  if (Status approved = approver(approval_ctx, approval); !approved) return approved;
  {
    std::lock_guard<std::mutex> lock(mu_);
    current = EnrollmentCurrentLocked(generation);
  }
  if (approval_ctx.Done() || !current) return Fail(ErrHostRetired());
  if (Result<uint32_t> admitted = check(); !admitted) return Fail(admitted.error());
  return Ok();
}

}  // namespace kiv::host::hostcontroller
