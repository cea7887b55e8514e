#include "host/streamworker/runtime.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "host/authority/authority.h"
#include "host/machineservice/ipcfailure.h"
#include "host/streamworker/native.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/provider.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {

using machineservice::IPCError;
using p2p::streamcredentialv1::Code;
using p2p::streamcredentialv1::CodeError;

std::string WorkerRuntimeRefusalText(std::string_view stage, const Error& err) {
  std::string text = "KIVHost Stream worker runtime refused: stage=";
  text += stage;
  text += ' ';
  text += machineservice::IPCDiagnostic(err);
  return text;
}

namespace {

// One of stages 3 to 8.
struct Stage {
  std::string_view name;
  std::string_view check;
  std::function<Status(const Context&)> run;
};

class StageRunner {
 public:
  StageRunner(const Context& ctx, WorkerRuntimeParts& parts) : ctx_(ctx), parts_(parts) {}

  Error Run() {
    if (Status r = parts_.WaitHandoff(ctx_); !r) return Finish(IPCError(kCheckWorkerHandoff, r.error()));
    stage_ = kStageNativePrepare;
    if (Status r = parts_.OpenNative(ctx_); !r) {
      parts_.AbandonHandoff(kWorkerShutdownLimit);
      return Finish(IPCError(kCheckWorkerNativeOpen, r.error()));
    }
    const Stage stages[] = {
        {kStagePrime, kCheckWorkerPrime, [this](const Context& c) { return parts_.Prime(c); }},
        {kStageCommit, kCheckWorkerCommit, [this](const Context& c) { return parts_.Commit(c); }},
        {kStageMaterial, kCheckWorkerMaterial, [this](const Context& c) { return parts_.OpenMaterial(c); }},
        {kStageNativeStart, kCheckWorkerNativeStart, [this](const Context&) { return parts_.StartMaterial(); }},
        {kStageListener, kCheckWorkerListener, [this](const Context&) { return parts_.CheckListener(); }},
        {kStageReady, kCheckWorkerReady, [this](const Context& c) { return parts_.Ready(c); }},
    };
    for (const Stage& s : stages) {
      stage_ = s.name;
      if (Status r = s.run(ctx_); !r) {
        StopAndClose();
        return Finish(IPCError(s.check, CustodyOr(r.error())));
      }
    }
    stage_ = kStageConnectorMessage;
    return Serve();
  }

 private:
  Error Serve() {
    // The service context's end stops the effects at once: the broker's pipes close, so a
    // connector read in progress fails.
    std::optional<std::stop_callback<std::function<void()>>> arrangement;
    arrangement.emplace(ctx_.StopToken(), std::function<void()>([this] { parts_.StopEffects(); }));
    auto [monitor_ctx, stop_monitor] = WithCancel(WithoutCancel(ctx_));
    std::thread monitor([this, c = monitor_ctx] { parts_.RunMonitor(c); });

    Error result = Loop();

    EndEffects();
    stop_monitor();
    monitor.join();
    result = CustodyOr(result);
    arrangement.reset();
    StopAndClose();
    return Finish(CustodyOr(result));
  }

  Error Loop() {
    for (;;) {
      if (!parts_.SecurityCurrent()) return CodeError(Code::kNotReady);
      const Status answer = parts_.ServeConnectorMessage(ctx_);
      const Status adjusted = AdjustConnectorResult(answer, ctx_.Done(), parts_.Retirement());
      switch (JudgeConnectorResult(adjusted, ctx_.Done(), parts_.HandoffCurrent())) {
        case ConnectorOutcome::kNext:
          continue;
        case ConnectorOutcome::kRetire:
          if (parts_.Retire(adjusted.error())) return authority::ErrStreamSessionRetired();
          return Stopped(adjusted.error());
        case ConnectorOutcome::kStop:
          return Stopped(adjusted.error());
        case ConnectorOutcome::kFail:
          parts_.FailClosed();
          parts_.ReportIPCFailure(IPCError(kCheckMessageValidation, adjusted.error()));
          return adjusted.error();
      }
    }
  }

  // The loop's end on a retirement error, a disconnect the worker could not retire on, the
  // context's end or a hand-off no longer current.
  Error Stopped(const Error& cause) {
    EndEffects();
    return p2p::streamhost::retirementError{"connector-retirement", ID16{}, cause}.AsError();
  }

  // A custody doubt fails the worker closed; otherwise its effects stop.
  void EndEffects() {
    if (parts_.SecurityFault()) {
      parts_.FailClosed();
    } else {
      parts_.StopEffects();
    }
  }

  // The library stopped within the limit; only then are its material and the broker's pipes let
  // go (while it may still run, they stay held).
  void StopAndClose() {
    auto [limit, cancel] = WithTimeout(WithoutCancel(ctx_), kWorkerShutdownLimit);
    if (parts_.Stop(limit)) {
      parts_.CloseMaterial();
      parts_.CloseHandoff(kWorkerShutdownLimit);
    }
  }

  Error CustodyOr(const Error& result) {
    if (parts_.Retirement().state() == RetirementState::kFailedClosed || parts_.HandoffSecurityFailed()) {
      return CodeError(Code::kCustody);
    }
    return result;
  }

  // The event for every end but an orderly one, a stop of the service and a worker pipe the
  // broker has not made yet.
  Error Finish(Error result) {
    if (!ctx_.Done() && !Is(result, authority::ErrStreamSessionRetired()) &&
        !platform::IsWinError(result, platform::kErrorFileNotFound)) {
      parts_.WriteRuntimeEvent(WorkerRuntimeRefusalText(stage_, result));
    }
    return result;
  }

  const Context& ctx_;
  WorkerRuntimeParts& parts_;
  std::string_view stage_ = kStageHandoff;
};

}  // namespace

Error RunWorkerStages(const Context& ctx, WorkerRuntimeParts& parts) { return StageRunner(ctx, parts).Run(); }

}  // namespace kiv::host::streamworker
