// The controller as the machine service's front end: attaching to sharing the machine service
// already does, pairing from standby or from a stopped host, the native-RDP resume preference
// and leaving while a host update holds sharing.
#include <utility>

#include "host/authority/offcause.h"
#include "host/hostcontroller/controller.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::hostcontroller {

namespace {

std::string_view ModeOfBroker(machineservice::Mode mode) {
  if (mode == 2) return kModeConsole;
  if (mode == 3) return kModeVNC;
  return kModeWindowsRDP;
}

bool ResumeBit(uint32_t flags) {
  if (flags & machineservice::kFlagStatusFrame) return (flags & machineservice::kFlagNativeRDPPreference) != 0;
  return (flags & machineservice::kFlagResumeNativeRDP) != 0;
}

bool OneOf(uint64_t value, std::initializer_list<uint64_t> set) {
  for (uint64_t v : set) {
    if (v == value) return true;
  }
  return false;
}

}  // namespace

void Controller::Machine() {
  Result<machineservice::Frame> status =
      system_.machine_status ? system_.machine_status()
                             : Result<machineservice::Frame>(Fail(Error::New("machine status unavailable")));
  if (!status) {
    std::lock_guard<std::mutex> lock(mu_);
    state_.ErrorCode = "service-unavailable";
    return;
  }
  attach(system_.machine_observe, *status);
}

void Controller::attach(const std::function<Status(const Context&, const PreviewRuntime&)>& observe,
                        const machineservice::Frame& status) {
  std::unique_lock<std::mutex> lock(mu_);
  if (shuttingDown_ || RunningLocked()) return;
  if (!machine_) machine_ = true;
  state_.MachineService = true;
  state_.Mode = ModeOfBroker(status.Mode);
  state_.ErrorCode.clear();
  state_.BuildID = kMachineBuild;
  resumeNativeRDP_ = ResumeBit(status.Flags);
  state_.ResumeNativeRDP = resumeNativeRDP_ && state_.Mode == kModeWindowsRDP;
  state_.Phase = machinemanager::MachinePhaseName(status.Value);
  state_.Paired = status.Sequence > 0;
  state_.PairingAllowed = OneOf(status.Value, {5, 9}) && (status.Flags & machineservice::kFlagPairingAllowed);
  state_.LocalReady = OneOf(status.Value, {4, 5, 6, 9});
  state_.Registered = OneOf(status.Value, {5, 6});
  state_.ClientConnected = status.Value == 6;
  const bool serving = OneOf(status.Mode, {1, 2, 3}) && (status.Flags & machineservice::kFlagServing) &&
                       OneOf(status.Value, {2, 3, 4, 5, 6, 9});
  if (!serving) {
    state_.PairingAllowed = false;
    return;
  }
  auto observer = WithCancel(Context::Background(*system_.clock));
  Context observer_ctx = observer.first;
  Cancel observer_cancel = std::make_shared<Canceler>(std::move(observer.second));
  Done observer_done = std::make_shared<sync::Signal>();
  state_.Generation += 1;
  cancel_ = observer_cancel;
  done_ = observer_done;
  machineObserver_ = true;
  stopRequested_ = false;
  detachMachine_ = false;
  std::shared_ptr<PreviewRuntime> hooks = runtime(state_.Generation, state_.Mode);
  lock.unlock();
  auto task = [this, observe, observer_ctx, observer_cancel, observer_done, hooks] {
    std::optional<Error> err;
    Status observed = observe ? observe(observer_ctx, *hooks) : Status(Fail(Error::New("machine observe unavailable")));
    if (!observed) err = observed.error();
    (*observer_cancel)();
    Done pairing_done;
    {
      std::lock_guard<std::mutex> end(mu_);
      requestStop();
      if (pairCancel_) pairing_done = pairDone_;
    }
    if (pairing_done) (void)pairing_done->Wait(Context::Background(*system_.clock));
    std::lock_guard<std::mutex> end(mu_);
    DropCodeLocked();
    state_.CodeAvailable = false;
    state_.PairingAllowed = false;
    state_.Registered = false;
    state_.ClientConnected = false;
    state_.LocalReady = false;
    finishRun(err);
    if (cancel_ == observer_cancel) cancel_.reset();
    machineObserver_ = false;
    observer_done->Fire();
  };
  if (!spawn(task)) {
    std::lock_guard<std::mutex> end(mu_);
    finishRun(Canceled());
    if (cancel_ == observer_cancel) cancel_.reset();
    machineObserver_ = false;
    observer_done->Fire();
  }
}

ActionResult Controller::PairCurrent(const Context& ctx, const hostcontroller::Snapshot& seen) {
  std::lock_guard<std::mutex> act(action_);
  std::string mode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool current = seen.Generation == state_.Generation && seen.Mode == state_.Mode &&
                         (seen.PairingAllowed || seen.Phase == "stopped" || seen.Phase == "failed");
    if (!current) return ActionResult{state_, ErrStaleTrayAction()};
    mode = state_.Mode;
  }
  return ActionResult{pairStandbyLocked(ctx, mode), std::nullopt};
}

hostcontroller::Snapshot Controller::pairStandbyLocked(const Context& ctx, const std::string& mode) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool off = !RunningLocked() && (state_.Phase == "stopped" || state_.Phase == "failed");
  const bool standby = RunningLocked() && state_.PairingAllowed &&
                       (state_.Phase == "ready" || state_.Phase == "waiting-for-pairing");
  if (!machine_ || shuttingDown_ || pairCancel_ || (!off && !standby)) return state_;
  if (!ModeNumber(mode) || mode != state_.Mode) return state_;
  if (off) {
    stopRequested_ = false;
    state_.Generation += 1;
    state_.Phase = "pairing";
  }
  const uint64_t generation = state_.Generation;
  auto pairing = WithCancel(ctx);
  Context pairing_ctx = pairing.first;
  Cancel pairing_cancel = std::make_shared<Canceler>(std::move(pairing.second));
  Done pairing_done = std::make_shared<sync::Signal>();
  pairCancel_ = pairing_cancel;
  pairDone_ = pairing_done;
  state_.ErrorCode.clear();
  state_.CodeAvailable = false;
  state_.Expiry = 0;
  DropCodeLocked();
  std::shared_ptr<PreviewRuntime> hooks = runtime(generation, mode);
  if (enrollmentAdmission_) hooks->Admission = enrollmentAdmission_;
  if (mode == kModeConsole) {
    hooks->StreamConsentVersion = 1;
    hooks->ResumeNativeRDP = false;
  }
  hostcontroller::Snapshot copy = state_;
  copy.PairingAllowed = false;
  lock.unlock();
  auto task = [this, generation, off, mode, hooks, pairing_ctx, pairing_cancel, pairing_done] {
    Status paired;
    int number = 0;
    if (off) {
      std::optional<int> n = ModeNumber(mode);
      if (!n) paired = Fail(ErrModeInvalid());
      number = n.value_or(0);
    } else {
      number = hooks->StreamConsentVersion != 0 ? 1 : hooks->LocalVNC ? 3 : 0;
    }
    if (paired) {
      paired = system_.machine_pair_standby ? system_.machine_pair_standby(pairing_ctx, number, *hooks)
                                            : Status(Fail(Error::New("machine pairing unavailable")));
    }
    (*pairing_cancel)();
    {
      std::lock_guard<std::mutex> end(mu_);
      // The task's hold ends whatever became of its generation, so no later start is refused for it.
      if (pairCancel_ == pairing_cancel) {
        pairCancel_.reset();
        pairDone_.reset();
      }
      if (generation == state_.Generation) {
        if (off && state_.Phase == "pairing") state_.Phase = "stopped";
        DropCodeLocked();
        state_.CodeAvailable = false;
        if (!paired && !cancellationOnly(paired.error()) && !Is(paired.error(), Canceled()) &&
            state_.Phase != "stopping") {
          const bool keep =
              state_.ErrorCode == "pair-recovery-required" || authority::ValidPairUICode(state_.ErrorCode);
          if (!keep) state_.ErrorCode = authority::PairUICode(paired.error());
        }
      }
    }
    pairing_done->Fire();
  };
  if (!spawn(task)) {
    std::lock_guard<std::mutex> end(mu_);
    if (pairCancel_ == pairing_cancel) {
      pairCancel_.reset();
      pairDone_.reset();
    }
    if (off && state_.Phase == "pairing") state_.Phase = "stopped";
    pairing_done->Fire();
  }
  return copy;
}

hostcontroller::MachineResumeState Controller::MachineResumeState() {
  hostcontroller::MachineResumeState out;
  bool allowed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.Selected = resumeNativeRDP_;
    allowed = machine_ && !shuttingDown_;
  }
  if (!allowed) {
    out.failure = ErrCleanupFailed();
    return out;
  }
  Result<machineservice::Frame> status =
      system_.machine_status ? system_.machine_status()
                             : Result<machineservice::Frame>(Fail(Error::New("machine status unavailable")));
  out.Known = status.has_value();
  if (status) {
    out.Enabled = ResumeBit(status->Flags);
  } else {
    out.failure = status.error();
  }
  return out;
}

Status Controller::ResumeNativeRDP(bool enable) {
  std::lock_guard<std::mutex> act(action_);
  if (enable) {
    AdmissionFunc check;
    {
      std::lock_guard<std::mutex> lock(mu_);
      check = admission_;
    }
    if (!check) return Fail(ErrCleanupFailed());
    if (Result<uint32_t> admitted = check(); !admitted) return Fail(admitted.error());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!machine_ || shuttingDown_ ||
        (enable && (RunningLocked() || state_.Mode == kModeVNC || state_.Mode == kModeConsole))) {
      return Fail(ErrCleanupFailed());
    }
  }
  if (!system_.machine_set_native_rdp_preference) return Fail(Error::New("machine preference unavailable"));
  if (Status set = system_.machine_set_native_rdp_preference(enable); !set) return set;
  {
    std::lock_guard<std::mutex> lock(mu_);
    resumeNativeRDP_ = enable;
    state_.ResumeNativeRDP = enable;
  }
  if (!enable) (void)StopContext(Context::Background(*system_.clock));
  return Ok();
}

MachineResumeDiagnostic ResumeDiagnostic(std::string_view step, const std::optional<Error>& err) {
  MachineResumeDiagnostic d;
  d.step = (step == "choice" || step == "state-read" || step == "apply-choice") ? std::string(step) : "unknown";
  d.check = "unknown";
  if (err && As<machineservice::IPCFailure>(*err) != nullptr) d.check = machineservice::IPCCheckOf(*err);
  d.osCode = err ? platform::WinErrorOf(*err) : 0;
  const CheckError* local = err ? preview::FindCheckError(*err) : nullptr;
  if (d.osCode == 231 && d.check == "pipe-open") {
    d.reason = "service-busy";
  } else if (d.check == "manager-status-token" && d.osCode == 0) {
    d.reason = "normal-token";
  } else if (local != nullptr && (local->Code == "console-window" || local->Code == "console-locked")) {
    d.check = local->Code;
    d.reason = "local-console";
  } else if (err && Is(*err, ErrCleanupFailed())) {
    d.reason = "sharing-busy";
  } else if (d.check == "manager-status-package") {
    d.reason = "package-unavailable";
  } else if (d.check.starts_with("process-") || d.check.starts_with("server-") || d.check.starts_with("scm-")) {
    d.reason = "service-identity";
  } else if (d.osCode == 5 || (err && Is(*err, machineservice::ErrAuthorityRefused()))) {
    d.reason = "service-denied";
  } else if (d.step == "choice") {
    d.reason = "consent-required";
  } else {
    d.reason = "service-unavailable";
  }
  return d;
}

Status Controller::ExitForUpdate(const Context& ctx) {
  Result<machinemanager::UpdateSnapshot> update =
      system_.update_snapshot ? system_.update_snapshot(ctx)
                              : Result<machinemanager::UpdateSnapshot>(Fail(Error::New("updates unavailable")));
  if (!update || !update->Suspended) return Fail(ErrCleanupFailed());
  std::lock_guard<std::mutex> lock(mu_);
  if (!machine_) return Fail(ErrCleanupFailed());
  updateDetach_ = true;
  shuttingDown_ = true;
  detachMachine_ = true;
  requestStop();
  return Ok();
}

}  // namespace kiv::host::hostcontroller
