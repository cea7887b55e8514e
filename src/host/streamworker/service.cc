#include "host/streamworker/service.h"

#include <thread>
#include <utility>

#include "base/sync/select.h"
#include "host/authority/authority.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {

namespace {

using platform::ServiceStatusReport;
using State = WorkerServiceState;
using Event = WorkerServiceEvent;

// The mark of a failed first connect of the worker pipe.
struct PipeMissingMark {};

WorkerServiceStep Stay(State state) { return WorkerServiceStep{.next = state}; }

WorkerServiceStep Stopped(uint32_t code, bool event) {
  return WorkerServiceStep{.next = State::kStopped, .write_event = event, .exit_code = code};
}

}  // namespace

ServiceStatusReport WorkerStartPendingReport() {
  return ServiceStatusReport{
      .state = platform::ServiceState::kStartPending, .controls_accepted = 0, .check_point = 1, .wait_hint_ms = 30'000};
}

ServiceStatusReport WorkerRunningReport() {
  return ServiceStatusReport{.state = platform::ServiceState::kRunning,
                             .controls_accepted = platform::kAcceptStop | platform::kAcceptShutdown,
                             .check_point = 0,
                             .wait_hint_ms = 0};
}

ServiceStatusReport WorkerStopPendingReport() {
  return ServiceStatusReport{
      .state = platform::ServiceState::kStopPending, .controls_accepted = 0, .check_point = 1, .wait_hint_ms = 3'000};
}

WorkerServiceStep WorkerServiceTransition(State state, Event event) {
  switch (state) {
    case State::kStartPending:
      // The stages run before any control is taken, so only their outcome moves this state.
      if (event == Event::kStagesPassed) {
        return WorkerServiceStep{.next = State::kRunning, .report = WorkerRunningReport()};
      }
      if (event == Event::kStageFailed) return Stopped(kWorkerExitFailure, true);
      return Stay(state);
    case State::kRunning:
      switch (event) {
        case Event::kStop:
        case Event::kShutdown:
          return WorkerServiceStep{.next = State::kStopPending, .report = WorkerStopPendingReport(), .cancel_runtime = true};
        case Event::kInterrogate:
          return WorkerServiceStep{.next = State::kRunning, .report = WorkerRunningReport()};
        case Event::kControlsClosed:
          return Stopped(kWorkerExitFailure, false);
        case Event::kRuntimeRetired:
          return Stopped(kWorkerExitOrderly, false);
        case Event::kRuntimeFailed:
          return Stopped(kWorkerExitFailure, true);
        default:
          return Stay(state);
      }
    case State::kStopPending:
      // After a stop, whatever the runtime ends with, or an abandoned runtime, is an orderly end.
      if (event == Event::kRuntimeRetired || event == Event::kRuntimeFailed || event == Event::kStopWaitOver) {
        return Stopped(kWorkerExitOrderly, false);
      }
      return Stay(state);
    case State::kStopped:
      return Stay(state);
  }
  return Stay(state);
}

Error WorkerPipeMissing(const Error& connect_failure) {
  return Error::Wrap("", connect_failure, "").WithPayload(PipeMissingMark{});
}

bool IsWorkerPipeMissing(const Error& err) {
  return As<PipeMissingMark>(err) != nullptr && platform::IsWinError(err, platform::kErrorFileNotFound);
}

uint32_t RunStreamWorkerHandler(const std::vector<std::string>& args,
                                sync::BoundedQueue<platform::ServiceControlRequest>& controls,
                                WorkerStatusSink& status, std::shared_ptr<StreamWorkerStages> stages, Clock& clock) {
  State state = State::kStartPending;
  uint32_t exit_code = kWorkerExitFailure;
  auto [life, cancel] = WithCancel(Context::Background(clock));
  // Carries out one step; true once the service has stopped.
  auto apply = [&, cancel = &cancel](Event event, const std::optional<Error>& failure = std::nullopt) {
    const WorkerServiceStep step = WorkerServiceTransition(state, event);
    state = step.next;
    if (step.report) status.Report(*step.report);
    if (step.cancel_runtime) (*cancel)();
    if (step.write_event) stages->ReportFailure(failure ? *failure : machineservice::IPCError(kCheckWorkerRuntime));
    if (step.exit_code) exit_code = *step.exit_code;
    return state == State::kStopped;
  };
  auto stage_failed = [&](std::string_view check, const std::optional<Error>& cause) {
    apply(Event::kStageFailed, machineservice::IPCError(check, cause));
    return exit_code;
  };

  status.Report(WorkerStartPendingReport());
  if (args.size() != 1) return stage_failed(kCheckWorkerArguments, machineservice::ErrAuthorityRefused());
  if (Status s = stages->SafeDLLSearch(); !s) return stage_failed(kCheckWorkerDllSearch, s.error());
  if (Status s = stages->VerifyStreamWorkerServiceToken(); !s) return stage_failed(kCheckWorkerToken, s.error());
  if (Status s = stages->ProtectStreamWorkerObjects(); !s) return stage_failed(kCheckWorkerObjects, s.error());
  Result<std::shared_ptr<StreamWorkerPackage>> package = stages->OpenStreamWorkerPackage();
  if (!package) return stage_failed(kCheckWorkerPackage, package.error());
  if (*package == nullptr) return stage_failed(kCheckWorkerPackage, machineservice::ErrAuthorityRefused());

  // The runtime's one result, through a slot of capacity one.
  auto result = std::make_shared<sync::BoundedQueue<Status>>(1);
  std::thread runtime([stages, pkg = *package, result, ctx = life] {
    for (;;) {
      Status r = stages->RunWorkerRuntime(ctx, *pkg);
      if (ctx.Done()) {
        (void)result->TrySend(Fail(*ctx.Err()));
        return;
      }
      if (!r && IsWorkerPipeMissing(r.error())) {
        if (!ctx.Sleep(kWorkerPipeRetry)) {
          (void)result->TrySend(Fail(*ctx.Err()));
          return;
        }
        continue;
      }
      (void)result->TrySend(std::move(r));
      return;
    }
  });
  apply(Event::kStagesPassed);

  const Context forever = Context::Background(clock);
  bool runtime_ended = false;
  while (state == State::kRunning) {
    Result<size_t> ready = sync::Select(forever, {controls, *result});
    if (!ready) break;
    if (*ready == 1) {
      std::optional<Status> r = result->TryReceive();
      if (!r) continue;
      runtime_ended = true;
      if (*r) {
        apply(Event::kRuntimeFailed, machineservice::IPCError(kCheckWorkerRuntime));
      } else if (Is(r->error(), authority::ErrStreamSessionRetired())) {
        apply(Event::kRuntimeRetired);
      } else {
        apply(Event::kRuntimeFailed, machineservice::IPCError(kCheckWorkerRuntime, r->error()));
      }
      continue;
    }
    std::optional<platform::ServiceControlRequest> request = controls.TryReceive();
    if (!request) {
      if (controls.Closed()) apply(Event::kControlsClosed);
      continue;
    }
    switch (request->control) {
      case platform::kServiceControlStop:
        apply(Event::kStop);
        break;
      case platform::kServiceControlShutdown:
        apply(Event::kShutdown);
        break;
      case platform::kServiceControlInterrogate:
        apply(Event::kInterrogate);
        break;
      default:
        apply(Event::kOtherControl);
        break;
    }
  }
  if (state == State::kStopPending) {
    Result<size_t> ended = sync::Select(forever, {*result, sync::Case::After(kWorkerStopWait)});
    runtime_ended = ended && *ended == 0;
    apply(runtime_ended ? Event::kRuntimeRetired : Event::kStopWaitOver);
  }
  cancel();
  // A runtime that has not ended by now is abandoned; it holds its stages and package.
  if (runtime_ended) {
    runtime.join();
  } else {
    runtime.detach();
  }
  return exit_code;
}

}  // namespace kiv::host::streamworker
