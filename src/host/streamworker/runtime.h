// The stream worker runtime's stages: the whole life of one Stream generation inside the worker,
// from the broker's hand-off to the shutdown, on the pieces the worker is made of.
//
//   1 handoff, 2 native-prepare, 3 prime, 4 commit, 5 material, 6 native-start, 7 listener,
//   8 ready, 9 connector-message (the connector loop until the session ends).
//
// A failing stage 1 to 8 ends the runtime with its check name (IPCError); a failed library open
// leaves the hand-off security-failed, fenced and closed; a failure after it stops the library
// and closes material and hand-off only once the library is destroyed. The runtime always ends
// with an error: ErrStreamSessionRetired after an orderly end, the cause otherwise, and
// STREAM_CREDENTIAL_CUSTODY whenever custody is in doubt. Every other end while the service
// runs writes event 606 naming the stage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/streamworker/retirement.h"

namespace kiv::host::streamworker {

// The stage names of the runtime's event.
inline constexpr std::string_view kStageHandoff = "handoff";
inline constexpr std::string_view kStageNativePrepare = "native-prepare";
inline constexpr std::string_view kStagePrime = "prime";
inline constexpr std::string_view kStageCommit = "commit";
inline constexpr std::string_view kStageMaterial = "material";
inline constexpr std::string_view kStageNativeStart = "native-start";
inline constexpr std::string_view kStageListener = "listener";
inline constexpr std::string_view kStageReady = "ready";
inline constexpr std::string_view kStageConnectorMessage = "connector-message";

// The check names of failed stages 1 to 8.
inline constexpr std::string_view kCheckWorkerHandoff = "worker-handoff";
inline constexpr std::string_view kCheckWorkerNativeOpen = "worker-native-open";
inline constexpr std::string_view kCheckWorkerPrime = "worker-prime";
inline constexpr std::string_view kCheckWorkerCommit = "worker-commit";
inline constexpr std::string_view kCheckWorkerMaterial = "worker-material";
inline constexpr std::string_view kCheckWorkerNativeStart = "worker-native-start";
inline constexpr std::string_view kCheckWorkerListener = "worker-listener";
inline constexpr std::string_view kCheckWorkerReady = "worker-ready";
// What the connector loop reports a message it fails closed on under.
inline constexpr std::string_view kCheckMessageValidation = "stream-message-validation";

inline constexpr uint32_t kEventWorkerRuntimeRefused = 606;
// The limit of the library's stop and of the hand-off's close at shutdown.
inline constexpr Duration kWorkerShutdownLimit = std::chrono::seconds(3);

// "KIVHost Stream worker runtime refused: stage=<stage> " followed by IPCDiagnostic.
std::string WorkerRuntimeRefusalText(std::string_view stage, const Error& err);

// What the stages run on: the hand-off, the library, the material, the gate and the worker's
// currentness. Calls come from the runtime's task, except StopEffects (also from the task that
// runs it when the service context ends) and RunMonitor (on a task of its own).
class WorkerRuntimeParts {
 public:
  virtual ~WorkerRuntimeParts() = default;

  virtual Status WaitHandoff(const Context& ctx) = 0;   // 1
  virtual Status OpenNative(const Context& ctx) = 0;    // 2
  // After a failed open: the hand-off marked security-failed, fenced and closed within `limit`.
  virtual void AbandonHandoff(Duration limit) = 0;
  virtual Status Prime(const Context& ctx) = 0;         // 3
  virtual Status Commit(const Context& ctx) = 0;        // 4
  virtual Status OpenMaterial(const Context& ctx) = 0;  // 5
  virtual Status StartMaterial() = 0;                   // 6
  virtual Status CheckListener() = 0;                   // 7
  virtual Status Ready(const Context& ctx) = 0;         // 8

  // Reads one connector message through the hand-off and applies it at the gate.
  virtual Status ServeConnectorMessage(const Context& ctx) = 0;
  // The liveness monitor, until ctx ends or a tick ends it.
  virtual void RunMonitor(const Context& ctx) = 0;

  virtual bool SecurityCurrent() = 0;
  virtual bool SecurityFault() = 0;
  virtual bool HandoffCurrent() = 0;
  virtual bool HandoffSecurityFailed() = 0;
  virtual workerRetirement& Retirement() = 0;
  // The worker's retirement after an ordinary session disconnect; true once retired.
  virtual bool Retire(const Error& disconnect) = 0;

  virtual void FailClosed() = 0;
  virtual void StopEffects() = 0;
  // Fails closed or stops the effects, then joins the library within ctx.
  virtual Status Stop(const Context& ctx) = 0;
  virtual void CloseMaterial() = 0;
  virtual void CloseHandoff(Duration limit) = 0;

  // IPC failure report of the worker (source KIVHostStreamWorker, endpoint 0).
  virtual void ReportIPCFailure(const Error& err) = 0;
  // Event 606 of error level under KIVHostStreamWorker. Never fails.
  virtual void WriteRuntimeEvent(const std::string& text) = 0;
};

// Runs the stages in order on `parts` until the generation ends; never succeeds.
Error RunWorkerStages(const Context& ctx, WorkerRuntimeParts& parts);

}  // namespace kiv::host::streamworker
