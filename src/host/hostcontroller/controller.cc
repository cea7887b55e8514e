#include "host/hostcontroller/controller.h"

#include <utility>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/hostmanager/preferences.h"
#include "p2p/version.h"

namespace kiv::host::hostcontroller {

namespace {

constexpr std::string_view kStopped = "stopped";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kChecking = "checking";
constexpr std::string_view kStopping = "stopping";
constexpr std::string_view kCleanupFailed = "cleanup_failed";

bool Flag(std::string_view value) { return value == "true"; }

}  // namespace

KIV_DEFINE_SENTINEL(ErrStaleTrayAction, "stale tray action")
KIV_DEFINE_SENTINEL(ErrStaleAttendedConsent, "stale attended consent")
KIV_DEFINE_SENTINEL(ErrSecretUnavailable, "secret-unavailable")
KIV_DEFINE_SENTINEL(ErrAccessDisabled, "access-disabled")
KIV_DEFINE_SENTINEL(ErrHostRetired, "host retired")
KIV_DEFINE_SENTINEL(ErrPhonesBusy, "stop sharing before managing phones")
KIV_DEFINE_SENTINEL(ErrStaleModeSelection, "stale desktop mode selection")
KIV_DEFINE_SENTINEL(ErrModeInvalid, "mode-invalid")

std::optional<int> ModeNumber(std::string_view mode) {
  if (mode == kModeWindowsRDP) return 0;
  if (mode == kModeConsole) return 1;
  if (mode == kModeVNC) return 3;
  return std::nullopt;
}

const json::Table<Snapshot>& Snapshot::JsonTable() {
  static const json::Table<Snapshot> table{{
      json::Required("productVersion", &Snapshot::ProductVersion),
      json::Required("resumeNativeRDP", &Snapshot::ResumeNativeRDP),
      json::Required("nativeRDPUnsupported", &Snapshot::NativeRDPUnsupported),
      json::Required("machineService", &Snapshot::MachineService),
      json::Required("platform", &Snapshot::Platform),
      json::Required("backendOnly", &Snapshot::BackendOnly),
      json::Required("paired", &Snapshot::Paired),
      json::Required("pairingAllowed", &Snapshot::PairingAllowed),
      json::Required("locale", &Snapshot::Locale),
      json::Required("generation", &Snapshot::Generation),
      json::Required("mode", &Snapshot::Mode),
      json::Required("phase", &Snapshot::Phase),
      json::Required("localReady", &Snapshot::LocalReady),
      json::Required("registered", &Snapshot::Registered),
      json::Required("clientConnected", &Snapshot::ClientConnected),
      json::Required("codeAvailable", &Snapshot::CodeAvailable),
      json::Required("expiry", &Snapshot::Expiry),
      json::Required("hostId", &Snapshot::HostID),
      json::Required("certificateSHA256", &Snapshot::CertificateSHA256),
      json::Required("errorCode", &Snapshot::ErrorCode),
      json::Required("route", &Snapshot::Route),
      json::Required("buildId", &Snapshot::BuildID),
  }};
  return table;
}

const json::Table<Phone>& Phone::JsonTable() {
  static const json::Table<Phone> table{{
      json::Required("mode", &Phone::Mode),
      json::Required("principal", &Phone::Principal),
      json::Required("fingerprint", &Phone::Fingerprint),
      json::Required("label", &Phone::Label),
  }};
  return table;
}

std::string errorCode(const std::optional<Error>& err) {
  if (!err) return "";
  if (const CheckError* check = preview::FindCheckError(*err)) return check->Code;
  if (Is(*err, machineservice::ErrAuthorityRefused()) || As<machineservice::IPCFailure>(*err) != nullptr) {
    return "local-start-refused";
  }
  return "local-host-failed";
}

bool cancellationOnly(const std::optional<Error>& err) {
  if (!err) return false;
  if (err->SameAs(Canceled())) return true;
  if (std::any_cast<CheckError>(&err->Payload()) != nullptr) return false;
  std::span<const Error> causes = err->Causes();
  if (causes.empty()) return false;
  for (const Error& cause : causes) {
    if (!cancellationOnly(cause)) return false;
  }
  return true;
}

namespace {

Error Unavailable(std::string_view what) { return Error::New(std::string(what) + " unavailable"); }

}  // namespace

std::unique_ptr<Controller> Controller::New(AdmissionFunc admission, ControllerSystem system, bool machine) {
  return std::make_unique<Controller>(std::move(admission), std::move(system), machine);
}

Controller::Controller(AdmissionFunc admission, ControllerSystem system, bool machine)
    : system_(std::move(system)), admission_(std::move(admission)),
      tasks_(Context::Background(*system_.clock)) {
  state_.Platform = "windows";
  state_.Phase = kStopped;
  state_.ProductVersion = system_.product_version ? system_.product_version() : p2p::Display();
  state_.Locale = system_.locale ? system_.locale() : hostmanager::PreviewLocale();
  if (machine) {
    machine_ = true;
    state_.MachineService = true;
    state_.Generation = 1;
    state_.BuildID = kMachineBuild;
    state_.Mode = kModeWindowsRDP;
    return;
  }
  state_.Generation = 0;
  state_.BuildID = system_.build_id;
  state_.Mode = system_.preference ? system_.preference() : std::string();
  if (state_.Mode.empty()) return;
  // What the package's state says of the saved mode.
  std::optional<int> number = ModeNumber(state_.Mode);
  if (!number) {
    state_.ErrorCode = "mode-invalid";
    return;
  }
  Result<bool> paired = system_.initial_pair
                            ? system_.initial_pair(hostpackage::Mode{static_cast<uint8_t>(*number)})
                            : Result<bool>(Fail(Unavailable("initial pair")));
  if (!paired) {
    state_.ErrorCode = "state-unsafe";
    return;
  }
  state_.Paired = *paired;
}

Controller::~Controller() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shuttingDown_ = true;
    if (unattendedCancel_) (*unattendedCancel_)();
    if (pairCancel_) (*pairCancel_)();
    if (cancel_) (*cancel_)();
  }
  tasks_.Close();
}

bool Controller::spawn(std::function<void()> fn) {
  return tasks_.Go([fn = std::move(fn)](const Context&) { fn(); });
}

bool Controller::EditionUnsupported() const {
  return system_.unsupported_edition ? system_.unsupported_edition() : false;
}

void Controller::DropCodeLocked() { code_.clear(); }

Snapshot Controller::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  state_.NativeRDPUnsupported = EditionUnsupported();
  if (state_.NativeRDPUnsupported && state_.Mode == kModeWindowsRDP &&
      (state_.Phase == kStopped || state_.Phase == kFailed)) {
    state_.Mode = kModeConsole;
    state_.LocalReady = false;
  }
  hostcontroller::Snapshot copy = state_;
  copy.PairingAllowed = state_.PairingAllowed && !pairCancel_ && !shuttingDown_;
  if (!code_.empty() && system_.clock->Now().UnixSeconds() >= state_.Expiry) {
    DropCodeLocked();
    state_.CodeAvailable = false;
    copy.CodeAvailable = false;
  }
  if (machine_ && pairCancel_ && copy.CodeAvailable &&
      (copy.Phase == "ready" || copy.Phase == "waiting-for-pairing")) {
    copy.Registered = true;
  }
  return copy;
}

Status Controller::preflight(const Context& ctx, int mode, const std::shared_ptr<PreviewRuntime>& hooks) {
  if (hooks->Machine) {
    if (!system_.machine_preflight) return Fail(Unavailable("machine preflight"));
    return system_.machine_preflight(ctx, mode, *hooks);
  }
  if (!system_.preview_preflight) return Fail(Unavailable("preview preflight"));
  return system_.preview_preflight(ctx, hostpackage::Mode{static_cast<uint8_t>(mode)}, hooks);
}

Status Controller::run(const Context& ctx, int mode, bool pair, const std::shared_ptr<PreviewRuntime>& hooks) {
  if (hooks->Machine) {
    if (!system_.machine_run) return Fail(Unavailable("machine run"));
    return system_.machine_run(ctx, mode, pair, *hooks);
  }
  if (!system_.run_preview) return Fail(Unavailable("preview run"));
  return system_.run_preview(ctx, hostpackage::Mode{static_cast<uint8_t>(mode)}, pair, hooks);
}

hostcontroller::Snapshot Controller::Check(const Context& ctx, const std::string& mode) {
  std::lock_guard<std::mutex> act(action_);
  std::unique_lock<std::mutex> lock(mu_);
  if (mode == kModeWindowsRDP && EditionUnsupported()) {
    state_.LocalReady = false;
    state_.ErrorCode = "rdp-unsupported-edition";
    state_.NativeRDPUnsupported = true;
    return state_;
  }
  if (shuttingDown_ || RunningLocked() || state_.Phase == kCleanupFailed) return state_;
  if (mode == kModeConsole && !machine_) {
    state_.Mode = kModeConsole;
    state_.LocalReady = false;
    state_.ErrorCode = "STREAM_CREDENTIAL_UNSUPPORTED";
    return state_;
  }
  if ((machine_ && !ModeNumber(mode)) || (!machine_ && mode == kModeVNC)) {
    state_.ErrorCode = "mode-unavailable";
    return state_;
  }
  if (!machine_ && system_.save_preference) system_.save_preference(mode);
  state_.Mode = mode;
  state_.ResumeNativeRDP = resumeNativeRDP_ && mode == kModeWindowsRDP;
  state_.Phase = kChecking;
  state_.ErrorCode.clear();
  stopRequested_ = false;
  const uint64_t generation = state_.Generation;
  std::optional<int> number = ModeNumber(mode);
  std::shared_ptr<PreviewRuntime> hooks;
  if (number) {
    hooks = runtime(generation, mode);
    // The check's own facts: only the host id and whether the mode is paired.
    hooks->Facts = [this, generation](std::string_view name, std::string_view value) {
      std::lock_guard<std::mutex> facts_lock(mu_);
      if (state_.Generation != generation) return;
      if (name == "host-id") state_.HostID = value;
      if (name == "paired") state_.Paired = Flag(value);
    };
  }
  lock.unlock();
  std::optional<Error> err;
  if (!number) {
    err = ErrModeInvalid();
  } else if (Status probed = preflight(ctx, *number, hooks); !probed) {
    err = probed.error();
  }
  lock.lock();
  state_.Phase = kStopped;
  state_.LocalReady = !err && !stopRequested_;
  state_.ErrorCode = errorCode(err);
  return state_;
}

hostcontroller::Snapshot Controller::StartAccessDevices(const Context& ctx, const std::string& mode, bool pair,
                                                        bool /*access_devices*/) {
  std::lock_guard<std::mutex> act(action_);
  bool machine = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    machine = machine_;
  }
  if (machine && pair) return pairStandbyLocked(ctx, mode);
  // Every start turns access-device management on; the page's choice only hides its panel.
  return startLocked(ctx, mode, pair, true, std::nullopt);
}

ActionResult Controller::StartCurrent(const Context& ctx, const hostcontroller::Snapshot& seen) {
  std::lock_guard<std::mutex> act(action_);
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    current = seen.Generation == state_.Generation && seen.Mode == state_.Mode && !shuttingDown_ &&
              !RunningLocked() && state_.Phase != kCleanupFailed;
    if (!current) return ActionResult{state_, ErrStaleTrayAction()};
  }
  return ActionResult{startLocked(ctx, seen.Mode, false, true, std::nullopt), std::nullopt};
}

hostcontroller::Snapshot Controller::FreshState(uint64_t generation, const std::string& mode) const {
  hostcontroller::Snapshot s;
  s.Platform = "windows";
  s.Phase = kChecking;
  s.MachineService = machine_;
  s.ResumeNativeRDP = resumeNativeRDP_ && mode == kModeWindowsRDP;
  s.Generation = generation;
  s.Mode = mode;
  s.ProductVersion = system_.product_version ? system_.product_version() : p2p::Display();
  s.Locale = system_.locale ? system_.locale() : hostmanager::PreviewLocale();
  s.BuildID = system_.build_id;
  return s;
}

hostcontroller::Snapshot Controller::startLocked(const Context& ctx, const std::string& mode, bool pair,
                                                 bool access_devices, std::optional<uint32_t> consent) {
  std::optional<hostcontroller::MachineResumeState> resume;
  if (mode == kModeWindowsRDP) resume = MachineResumeState();
  std::unique_lock<std::mutex> lock(mu_);
  const bool attended = machine_ && consent && *consent == 1;
  if (mode == kModeWindowsRDP && EditionUnsupported()) {
    state_.LocalReady = false;
    state_.ErrorCode = "rdp-unsupported-edition";
    state_.NativeRDPUnsupported = true;
    return state_;
  }
  if (shuttingDown_ || RunningLocked() || pairCancel_ || state_.Phase == kCleanupFailed) return state_;
  if (mode == kModeConsole && !attended) {
    state_.Mode = kModeConsole;
    state_.LocalReady = false;
    state_.ErrorCode = "STREAM_CREDENTIAL_UNSUPPORTED";
    return state_;
  }
  if ((machine_ && !ModeNumber(mode)) || (!machine_ && mode == kModeVNC)) {
    state_.ErrorCode = "mode-unavailable";
    return state_;
  }
  std::optional<int> number = ModeNumber(mode);
  if (!number) {
    state_.ErrorCode = "mode-invalid";
    return state_;
  }
  if (mode == kModeWindowsRDP && resume && resume->Known) resumeNativeRDP_ = resume->Enabled;
  stopRequested_ = false;
  detachMachine_ = false;
  accessDevices_ = access_devices;
  deviceActions_ = nullptr;
  state_ = FreshState(state_.Generation + 1, mode);
  DropCodeLocked();
  auto attempt = WithCancel(ctx);
  Context attempt_ctx = attempt.first;
  Cancel attempt_cancel = std::make_shared<Canceler>(std::move(attempt.second));
  Done attempt_done = std::make_shared<sync::Signal>();
  cancel_ = attempt_cancel;
  done_ = attempt_done;
  std::shared_ptr<PreviewRuntime> hooks = runtime(state_.Generation, mode);
  if (attended) {
    hooks->StreamConsentVersion = *consent;
    hooks->ResumeNativeRDP = false;
  }
  hostcontroller::Snapshot copy = state_;
  lock.unlock();
  auto task = [this, attempt_ctx, attempt_cancel, attempt_done, hooks, number = *number, pair] {
    std::optional<Error> err;
    if (Status ran = run(attempt_ctx, number, pair, hooks); !ran) err = ran.error();
    (*attempt_cancel)();
    std::lock_guard<std::mutex> end(mu_);
    DropCodeLocked();
    state_.LocalReady = false;
    state_.Registered = false;
    state_.ClientConnected = false;
    state_.CodeAvailable = false;
    finishRun(err);
    if (cancel_ == attempt_cancel) cancel_.reset();
    attempt_done->Fire();
  };
  if (!spawn(task)) {
    // The controller is going away: the attempt ends before it began.
    std::lock_guard<std::mutex> end(mu_);
    finishRun(Canceled());
    if (cancel_ == attempt_cancel) cancel_.reset();
    attempt_done->Fire();
  }
  return copy;
}

void Controller::finishRun(const std::optional<Error>& run_err) {
  std::optional<Error> err = run_err;
  if (stopRequested_ && state_.ErrorCode.empty() && cancellationOnly(err)) err.reset();
  if (state_.ErrorCode.empty()) state_.ErrorCode = errorCode(err);
  state_.Phase = (err || !state_.ErrorCode.empty()) ? kFailed : kStopped;
  if (err && Is(*err, ErrCleanupFailed())) state_.Phase = kCleanupFailed;
}

void Controller::requestStop() {
  if (pairCancel_) (*pairCancel_)();
  state_.PairingAllowed = false;
  state_.CodeAvailable = false;
  DropCodeLocked();
  deviceActions_ = nullptr;
  if (cancel_) {
    stopRequested_ = true;
    state_.Phase = kStopping;
    (*cancel_)();
  }
}

Status Controller::StopContext(const Context& ctx) {
  auto fail = [this](const Error& err) -> Status {
    std::lock_guard<std::mutex> lock(mu_);
    state_.Phase = kCleanupFailed;
    state_.ErrorCode = "cleanup-failed";
    return Fail(err);
  };
  Done attempt_done;
  Done pairing_done;
  Done unattended_done;
  bool machine = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    machine = machine_;
    if (unattendedCancel_) {
      (*unattendedCancel_)();
      unattended_done = unattendedDone_;
    }
    if (RunningLocked()) attempt_done = done_;
    if (pairCancel_) pairing_done = pairDone_;
    detachMachine_ = false;
    requestStop();
  }
  for (const Done& wait : {attempt_done, pairing_done, unattended_done}) {
    if (!wait) continue;
    if (Status waited = wait->Wait(ctx); !waited) return fail(waited.error());
  }
  if (ctx.Done()) return fail(*ctx.Err());
  if (machine) {
    struct Outcome {
      sync::Signal done;
      std::mutex mu;
      Status result;
    };
    auto outcome = std::make_shared<Outcome>();
    auto stop = system_.machine_stop;
    const bool started = spawn([outcome, stop, ctx] {
      Status result = stop ? stop(ctx) : Status(Fail(Unavailable("machine stop")));
      {
        std::lock_guard<std::mutex> lock(outcome->mu);
        outcome->result = std::move(result);
      }
      outcome->done.Fire();
    });
    if (!started) return fail(Canceled());
    if (Status waited = outcome->done.Wait(ctx); !waited) return fail(waited.error());
    Status result;
    {
      std::lock_guard<std::mutex> lock(outcome->mu);
      result = outcome->result;
    }
    if (!result) return fail(result.error());
    std::lock_guard<std::mutex> lock(mu_);
    state_.Phase = kStopped;
    state_.ResumeNativeRDP = false;
    return Ok();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_.Phase != kCleanupFailed) return Ok();
  }
  return fail(ErrCleanupFailed());
}

Status Controller::Quit(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shuttingDown_ = true;
    quitRequested_ = true;
    if (unattendedCancel_) (*unattendedCancel_)();
    detachMachine_ = false;
    requestStop();
  }
  return StopContext(ctx);
}

void Controller::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shuttingDown_ = true;
  if (unattendedCancel_) (*unattendedCancel_)();
  if (machine_ && resumeNativeRDP_ && state_.Mode == kModeWindowsRDP && !quitRequested_) detachMachine_ = true;
  requestStop();
}

void Controller::DetachOrStop() {
  std::unique_lock<std::mutex> lock(mu_);
  const bool detach = machine_ && state_.Mode == kModeWindowsRDP && resumeNativeRDP_ && !quitRequested_;
  if (!detach) {
    lock.unlock();
    (void)StopContext(Context::Background(*system_.clock));
    return;
  }
  detachMachine_ = true;
  const Context forever = Context::Background(*system_.clock);
  if (machineObserver_ && RunningLocked() && !shuttingDown_) {
    // The observer keeps running; only the pairing task and its code go.
    Done pairing_done;
    if (pairCancel_) {
      (*pairCancel_)();
      pairing_done = pairDone_;
    }
    DropCodeLocked();
    state_.CodeAvailable = false;
    lock.unlock();
    if (pairing_done) (void)pairing_done->Wait(forever);
    return;
  }
  Done attempt_done;
  if (RunningLocked()) {
    (*cancel_)();
    attempt_done = done_;
  }
  lock.unlock();
  if (attempt_done) (void)attempt_done->Wait(forever);
}

bool Controller::ReportsLocked(uint64_t generation) const {
  return generation == state_.Generation && (RunningLocked() || pairCancel_) && state_.Phase != kStopping &&
         !stopRequested_ && !shuttingDown_;
}

bool Controller::gated(uint64_t generation, const std::function<void()>& body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ReportsLocked(generation)) return false;
  body();
  return true;
}

std::shared_ptr<PreviewRuntime> Controller::runtime(uint64_t generation, const std::string& mode) {
  auto hooks = std::make_shared<PreviewRuntime>();
  hooks->Machine = machine_;
  hooks->LocalVNC = mode == kModeVNC;
  hooks->ResumeNativeRDP = resumeNativeRDP_ && mode == kModeWindowsRDP;
  hooks->StreamConsentVersion = 0;
  hooks->DetachMachine = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return machine_ &&
           (updateDetach_ || (state_.Mode == kModeWindowsRDP && detachMachine_ && resumeNativeRDP_));
  };
  hooks->Admission = admission_;
  hooks->Phase = [this, generation](std::string_view phase) {
    gated(generation, [&] {
      state_.Phase = phase;
      if (phase == "status-unknown") {
        state_.LocalReady = false;
        state_.Registered = false;
        state_.ClientConnected = false;
        state_.PairingAllowed = false;
      }
      if (machine_ && (phase == "ready" || phase == "connected" || phase == "registering" ||
                       phase == "waiting-for-pairing")) {
        state_.LocalReady = true;
        state_.Registered = phase == "ready" || phase == "connected";
        state_.ClientConnected = phase == "connected";
      }
      if (phase == kStopping || phase == "starting") {
        DropCodeLocked();
        state_.CodeAvailable = false;
      }
      if (phase == "registering" || phase == "waiting-for-pairing") state_.LocalReady = true;
    });
  };
  hooks->Facts = [this, generation](std::string_view name, std::string_view value) {
    gated(generation, [&] {
      if (name == "route") {
        state_.Route = value;
      } else if (name == "paired") {
        state_.Paired = Flag(value);
      } else if (name == "host-id") {
        state_.HostID = value;
      } else if (name == "registered") {
        state_.Registered = Flag(value);
      } else if (name == "certificate") {
        state_.CertificateSHA256 = value;
      } else if (name == "pairing-allowed") {
        state_.PairingAllowed = Flag(value);
      } else if (name == "client-connected") {
        state_.ClientConnected = Flag(value);
      } else if (name == "resume-native-rdp") {
        resumeNativeRDP_ = Flag(value);
        state_.ResumeNativeRDP = resumeNativeRDP_ && state_.Mode == kModeWindowsRDP;
      }
    });
  };
  hooks->Event = [this, generation](const PreviewEvent& event) -> Status {
    gated(generation, [&] {
      if (!event.HostID.empty()) state_.HostID = event.HostID;
      const std::string& type = event.Type;
      if (type == "error") {
        state_.ErrorCode = event.Error;
        DropCodeLocked();
        state_.CodeAvailable = false;
      } else if (type == "pair-window") {
        code_ = event.Code;
        state_.Expiry = event.Expiry;
        state_.CodeAvailable = true;
      } else if (type == "pair-saved") {
        state_.Paired = true;
        DropCodeLocked();
        state_.CodeAvailable = false;
        state_.Expiry = 0;
      } else if (type == "registered") {
        state_.Registered = true;
        if (state_.LocalReady) state_.Phase = state_.ClientConnected ? "connected" : "ready";
      } else if (type == "client-open") {
        state_.ClientConnected = true;
        if (state_.Registered && state_.LocalReady) state_.Phase = "connected";
      } else if (type == "client-closed") {
        state_.ClientConnected = false;
        if (state_.Registered && state_.LocalReady) state_.Phase = "ready";
      } else if (type == "registration-lost") {
        state_.Registered = false;
        if (state_.LocalReady) state_.Phase = "degraded";
      }
    });
    return Ok();
  };
  hooks->ApproveEnrollment = [this, generation](const Context& ctx, const EnrollmentApproval& approval) {
    return enrollment(generation, ctx, approval);
  };
  hooks->DeviceActions = [this, generation](DeviceCommandHandler handler) {
    gated(generation, [&] { deviceActions_ = std::move(handler); });
  };
  hooks->BackendOnly = false;
  hooks->AccessDevices = accessDevices_;
  hooks->Generation = generation;
  return hooks;
}

}  // namespace kiv::host::hostcontroller
