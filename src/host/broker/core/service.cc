// The service handler: start-up under the service manager, the 250 ms loop of ticks and
// controls, and the drain that ends sharing when the service stops.
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "base/sync/select.h"
#include "host/authority/phase.h"
#include "host/broker/core/broker.h"
#include "host/custody/deps.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"

namespace kiv::host::broker {

using authority::Phase;
using authority::PhaseOf;
using machineservice::ConsoleFacts;
using machineservice::Instance;
using machineservice::Peer;

namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;

bool IsZero16(const std::array<uint8_t, 16>& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

// A ticker on the clock that posts into a queue of one; Stop ends it.
class Ticker {
 public:
  Ticker(Clock& clock, Duration every) : clock_(clock), every_(every), state_(std::make_shared<State>()) { Arm(); }
  ~Ticker() { Stop(); }
  void Stop() {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    if (state_->timer) state_->timer->Stop();
  }
  sync::BoundedQueue<bool>& ticks() { return state_->ticks; }

 private:
  struct State {
    std::mutex mu;
    bool stopped = false;
    std::shared_ptr<Timer> timer;
    sync::BoundedQueue<bool> ticks{1};
  };
  void Arm() { ArmState(clock_, every_, state_); }
  static void ArmState(Clock& clock, Duration every, const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mu);
    if (state->stopped) return;
    std::weak_ptr<State> weak = state;
    state->timer = clock.AfterFunc(every, [&clock, every, weak] {
      std::shared_ptr<State> s = weak.lock();
      if (!s) return;
      s->ticks.TrySend(true);
      ArmState(clock, every, s);
    });
  }
  Clock& clock_;
  Duration every_;
  std::shared_ptr<State> state_;
};

std::string_view StopCheck(uint32_t control) {
  switch (control) {
    case kControlShutdown:
      return "scm-shutdown";
    case kControlPreShutdown:
      return "scm-preshutdown";
    default:
      return "scm-stop";
  }
}

}  // namespace

ServiceExit broker::Execute(const std::vector<std::string>& args, sync::BoundedQueue<ServiceControlRequest>& controls,
                            ServiceStatusSink& status) {
  ServiceExit exit = [&]() -> ServiceExit {
    if (args.size() != 1) return {true, kExitStartFailed};
    uint32_t check_point = 1;
    status.Report({ReportedState::kStartPending, 0, check_point, kStartWaitHintMS});
    auto result = std::make_shared<sync::BoundedQueue<Status>>(1);
    std::jthread init([this, result] { result->TrySend(initialize()); });
    Context background = Context::Background(*clock_);
    std::optional<Status> initialized;
    while (!initialized) {
      Result<size_t> ready = sync::Select(background, {*result, sync::Case::After(std::chrono::seconds(1))});
      if (ready && *ready == 0) {
        initialized = result->TryReceive();
        continue;
      }
      status.Report({ReportedState::kStartPending, 0, ++check_point, kStartWaitHintMS});
    }
    init.join();
    if (!*initialized) return {true, kExitStartFailed};

    schedule().StartUpdateSchedule();

    Result<std::string> runtime_sid = system_->LookupAccountSID(kRuntimeAccount);
    if (!runtime_sid) return {true, kExitStartFailed};
    if (*runtime_sid != machineservice::serviceSID(machineservice::kRuntimeServiceName)) {
      system_->ReportIPCFailure(kBrokerSource, 5, IPCError("process-account", ErrAuthorityRefused()));
      return {true, kExitStartFailed};
    }

    for (const PipeTable& table : FixedPipeTables(policy, *runtime_sid)) {
      Result<PipeList> made = system_->NewServerPipes(std::string(kPipePrefix) + table.name, table.allowed, kSystemSID,
                                                      table.instances);
      if (!made) {
        system_->ReportIPCFailure(kBrokerSource, static_cast<int>(table.endpoint), IPCError("pipe-create", made.error()));
        return {true, kExitStartFailed};
      }
      for (std::unique_ptr<machineservice::ServerPipe>& instance : *made) {
        machineservice::ServerPipe* raw = instance.get();
        pipes.push_back(std::move(instance));
        Go([this, raw, endpoint = table.endpoint, management = table.management](Context ctx) {
          serving().ServePipe(ctx, *raw, endpoint, management);
        });
      }
    }

    observer().StartStreamObserver();

    Result<ConsoleFacts> facts = lanes().consoleStateObserved();
    management().WithManagementGate([&] {
      std::optional<Error> err;
      if (!facts) err = facts.error();
      authority->ReconcileObserved(err, facts ? *facts : ConsoleFacts{});
    });

    status.Report({ReportedState::kRunning, kAcceptedControls, 0, 0});

    Ticker ticker(*clock_, kTickInterval);
    while (true) {
      Result<size_t> ready = sync::Select(background, {controls, ticker.ticks()});
      if (!ready) continue;
      if (*ready == 0) {
        std::optional<ServiceControlRequest> request = controls.TryReceive();
        if (!request) {
          // The service manager's channel has gone: nobody can send the stop any more, so the
          // service drains as on a stop.
          if (controls.Closed()) return drain(kControlStop, status);
          continue;
        }
        if (std::optional<ServiceExit> done = control(*request, status)) return *done;
        continue;
      }
      if (!ticker.ticks().TryReceive()) continue;
      if (std::optional<ServiceExit> done = tick(clock_->Now())) return *done;
    }
  }();
  OFFCause cause;
  cause.Path = "broker-exit";
  cause.Exit = exit.code;
  system_->ReportOFFLevel(kBrokerSource, false, cause);
  return exit;
}

std::optional<ServiceExit> broker::tick(Time t) {
  reconcile();
  management().tryPeriodicCleanup([&] {
    bool expired = false;
    {
      std::lock_guard lock(mu);
      expired = ticket && t >= ticket->Deadline;
    }
    if (expired) management().retireManagementTicketLocked();
  });
  tickAuthority(t);
  return CheckRuntimeExit();
}

std::optional<ServiceExit> broker::CheckRuntimeExit() {
  Result<WaitOutcome> wait = WaitOutcome::kTimedOut;
  {
    std::lock_guard lock(mu);
    if (!runtimeHandle) return std::nullopt;
    wait = runtimeHandle->Wait0();
  }
  if (wait && *wait != WaitOutcome::kEnded) return std::nullopt;
  Snapshot snap = authority->GetSnapshot();
  bool lock_intent = authority->HasLockIntent();
  bool ended = wait.has_value();
  std::string_view check = "runtime-process-wait";
  std::optional<Error> cause;
  std::optional<uint32_t> code;
  if (ended) {
    check = "runtime-process-exit-code";
    Result<uint32_t> read;
    {
      std::lock_guard lock(mu);
      read = runtimeHandle ? runtimeHandle->ExitCode() : Result<uint32_t>(Fail(ErrAuthorityRefused()));
    }
    if (read) {
      code = *read;
    } else {
      cause = read.error();
    }
  } else {
    cause = wait.error();
  }
  bool crash = !(PhaseOf(snap.Phase) == Phase::kOff && !snap.Serving && !lock_intent && ended && code && *code == 0);
  if (snap.Serving || lock_intent) {
    OFFCause stop_cause;
    stop_cause.Path = "broker-runtime-exit";
    stop_cause.Err = IPCError(check, cause);
    stop_cause.Exit = code.value_or(0);
    stopAuthority(false, stop_cause);
  }
  if (!ended) return std::nullopt;
  bool may_retire = authority->StreamRuntimeRetirementReady() ? streamRuntimeJobEmpty()
                                                             : PhaseOf(authority->GetSnapshot().Phase) == Phase::kOff;
  if (!may_retire) return std::nullopt;
  management().releaseExitedManagement();
  {
    std::lock_guard lock(mu);
    if (crash && !system_->RecordCrash(*store, policy)) return ServiceExit{true, kExitDrainFailed};
    authority->Detach(runtime.Instance);
    runtimeJob.reset();
    runtimeHandle.reset();
    runtime = Peer{};
  }
  recovery.lost(clock_->Now());
  return std::nullopt;
}

std::optional<ServiceExit> broker::control(const ServiceControlRequest& request, ServiceStatusSink& status) {
  switch (request.control) {
    case kControlInterrogate:
      status.Report({ReportedState::kRunning, kAcceptedControls, 0, 0});
      return std::nullopt;
    case kControlStop:
    case kControlShutdown:
    case kControlPreShutdown:
      return drain(request.control, status);
    case kControlPowerEvent:
      if (request.event_type == 4) {
        powerState = 4;
        OFFCause cause;
        cause.Path = "broker-power-stop";
        stopAuthority(false, cause);
      } else if (request.event_type == 6 || request.event_type == 7 || request.event_type == 18) {
        powerState = request.event_type;
        observer().DropStreamObservation();
        observer().WakeStreamObserver();
        observeTransition("power-resume");
        reconcile();
      }
      return std::nullopt;
    case kControlSessionChange: {
      observer().DropStreamObservation();
      observer().WakeStreamObserver();
      bool retained = actors().StreamAgentExists() || authority->UnattendedStreamIntent();
      fenceStreamAgent();
      transitionRetainedStreamSession(*authority, retained);
      observeTransition("session-change");
      reconcile();
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

ServiceExit broker::drain(uint32_t control, ServiceStatusSink& status) {
  Context background = Context::Background(*clock_);
  if (updateFenced.load()) {
    status.Report({ReportedState::kStopPending, 0, 1, kStartWaitHintMS});
    if (!reapHelpersForStreamGeneration(0)) return {true, kExitDrainFailed};
    return {false, kExitDrained};
  }
  OFFCause cause;
  cause.Path = "broker-scm-stop";
  cause.Err = IPCError(StopCheck(control));
  stopAuthority(true, cause);
  auto [deadline, cancel] = WithTimeout(background, kDrainBudget);
  std::shared_ptr<sync::BoundedQueue<Status>> stopped;
  for (uint32_t pass = 1; !deadline.Done(); ++pass) {
    tickAuthority(clock_->Now());
    status.Report({ReportedState::kStopPending, 0, pass, kDrainWaitHintMS});
    if (PhaseOf(authority->GetSnapshot().Phase) == Phase::kOff) {
      if (!stopped) stopped = requestRuntimeStop();
      if (std::optional<Status> answer = stopped->TryReceive()) {
        if (!*answer) return {true, kExitDrainFailed};
        if (!reapRuntime(deadline)) return {true, kExitDrainFailed};
        return {false, kExitDrained};
      }
    }
    if (!deadline.Sleep(kDrainPass)) break;
  }
  return {true, kExitDrainFailed};
}

Status broker::initialize() {
  if (!system_->SafeDLLSearch()) return Fail(ErrAuthorityRefused());
  if (!system_->DisableBrokerLaunchPrivileges()) return Fail(ErrAuthorityRefused());
  if (!system_->VerifyServiceToken()) return Fail(ErrAuthorityRefused());
  if (!system_->AllowServiceIdentityQueries()) return Fail(ErrAuthorityRefused());
  if (Status s = InitializePackage(); !s) return s;

  Result<custody::OpenedPolicyStore> opened = system_->OpenPolicyStore(pkg->roots().Data);
  if (!opened) return Fail(opened.error());
  store = std::move(opened->store);
  policy = opened->policy;

  const custody::Installed& installed = pkg->installed();
  if (policy.Scope != installed.Scope || policy.InstallationID != installed.InstallationID ||
      installed.Release < policy.MinimumSecurityRelease || installed.StateSchema < policy.MinimumStateSchema) {
    return Fail(ErrAuthorityRefused());
  }

  Result<custody::MaintenanceState> m = system_->EnsureMaintenance(*store, policy);
  if (!m || m->Version != 1 || IsZero16(m->InstallationID) || m->MinimumSchema == 0 || m->MinimumRelease == 0 ||
      m->MinimumSchema > installed.StateSchema || m->MinimumRelease > installed.Release) {
    return Fail(ErrAuthorityRefused());
  }

  policy = system_->RestoreUnattendedBootIntentAtStartup(*store, policy);
  policy = system_->RestoreNativeRDPBootResumeAtStartup(*store, policy);
  Policy start = policy;
  if (!system_->NativeRDPPreference(*store)) start.ResumeNativeRDP = false;

  authority::AuthorityOptions options;
  options.clock = clock_;
  options.runner = runner_;
  Result<std::unique_ptr<Authority>> made = Authority::NewAuthority(store.get(), this, start, options);
  if (!made) return Fail(made.error());
  authority = std::move(*made);

  Result<bool> fenced = system_->UpdateEntryFenced(*pkg);
  if (!fenced) return Fail(fenced.error());
  updateFenced.store(*fenced);
  if (*fenced) authority->EnterUpdateValidation();
  return Ok();
}

Status broker::InitializePackage() {
  Result<PackagePtr> opened = system_->OpenMaintenancePackage();
  if (!opened) return Fail(opened.error());
  pkg = std::move(*opened);
  if (Status s = system_->UpdateServiceEntry(*pkg); !s) return s;
  Result<Peer> own = system_->ProveOwnProcess(*pkg);
  if (!own) return Fail(own.error());
  if (!own->Has(machineservice::Role::System)) return Fail(ErrAuthorityRefused());
  Result<bool> fresh = system_->IsFreshInstallation(*pkg);
  if (!fresh) return Fail(fresh.error());
  if (!*fresh) return system_->TakeLifetime(*pkg, false);
  // A Stream installation is provisioned by the maintenance verbs, never by first-install
  // bootstrap.
  if (custody::IsStreamScope(pkg->installed().Scope)) return Fail(ErrAuthorityRefused());
  if (Status s = system_->TakeLifetime(*pkg, true); !s) return s;
  if (Status s = system_->Bootstrap(*pkg); !s) return s;
  pkg->Close();
  pkg.reset();
  Result<PackagePtr> reopened = system_->OpenInstalledPackage();
  if (!reopened) return Fail(reopened.error());
  pkg = std::move(*reopened);
  return Ok();
}

void broker::close() {
  std::call_once(closed_, [this] {
    lanes().CloseDesktopObservers();
    observer().InvalidateStreamConsole();
    fenceStreamAgent();
    if (authority && !updateFenced.load() && actors().StreamAgentExists()) {
      OFFCause cause;
      cause.Path = "broker-exit";
      (void)authority->stopTransitionWithCause(false, Instance{}, 0, false, cause);
    }
    if (!reapHelpersForStreamGeneration(0)) system_->EndProcessNow(kExitUnrecoverable);
    stop.second();
    for (std::unique_ptr<machineservice::ServerPipe>& pipe : pipes) pipe->Close();
    (void)reapHelpersForStreamGeneration(0);
    {
      std::lock_guard lock(mu);
      runtimeJob.reset();
      runtimeHandle.reset();
    }
    if (store) store->Close();
    if (pkg) pkg->Close();
  });
}

void broker::stopAuthority(bool hard, const OFFCause& cause) {
  Snapshot before = authority->GetSnapshot();
  (void)authority->stopTransitionWithCause(hard, Instance{}, 0, false, cause);
  Snapshot after = authority->GetSnapshot();
  if (before.Serving && after.Serving && before.Generation == after.Generation) return;
  observer().InvalidateStreamConsole();
  fenceStreamAgent();
  management().tryPeriodicCleanup([this] { management().retireManagementTicketLocked(); });
}

void broker::tickAuthority(Time now) {
  Snapshot before = authority->GetSnapshot();
  authority->Tick(now);
  Snapshot after = authority->GetSnapshot();
  bool became_off = PhaseOf(after.Phase) == Phase::kOff && PhaseOf(before.Phase) != Phase::kOff;
  if (before.Generation == after.Generation && !became_off) return;
  management().tryPeriodicCleanup([this] { management().retireManagementTicketLocked(); });
}

Status broker::stopLocalAuthority(Authority& a, machineservice::Endpoint endpoint,
                                  const std::function<void()>& retire) {
  if (retire) retire();
  OFFCause cause;
  cause.Path = endpoint == machineservice::Endpoint::Stop ? "broker-stop-local" : "broker-stop-control";
  return a.stopTransitionWithCause(false, Instance{}, 0, false, cause);
}

Result<ServiceExit> Run(BrokerOptions options, ServiceDispatcher& dispatcher) {
  if (!options.system || !options.system->StartedByServiceManager()) return Fail(ErrAuthorityRefused());
  broker b(options);
  if (options.made) options.made(b);
  std::optional<ServiceExit> exit;
  Status dispatched = dispatcher.Dispatch(
      machineservice::kBrokerServiceName,
      [&](const std::vector<std::string>& args, sync::BoundedQueue<ServiceControlRequest>& controls,
          ServiceStatusSink& status) {
        exit = b.Execute(args, controls, status);
        return *exit;
      });
  b.close();
  if (!dispatched) return Fail(dispatched.error());
  if (!exit) return Fail(ErrAuthorityRefused());
  return *exit;
}

}  // namespace kiv::host::broker
