// The stream worker of one Stream generation: the object that owns the loaded shadow-server
// library, the ingress gate and the per-socket slots, and carries the runtime's stages on them.
//
// It opens the library (the package's companions checked and its exports resolved), gives it the
// prepare block with the eight callbacks, starts it on the generation's material, and from then
// on answers the library's callbacks, the gate's events and the liveness monitor. On any doubt
// it fails closed: the gate closed with every ticket wiped, the library fenced, the broker told
// once, the broker's pipes closed. Only an orderly end destroys the library and lets the
// material go.
//
// The library's callbacks carry no context of their own, so the process serves one generation:
// the worker is registered for them from the prepare call on, and it stays registered (and
// alive) while the library may still call, which is for the life of the process when the
// library was never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/streamworker/callbacks.h"
#include "host/streamworker/gate.h"
#include "host/streamworker/material.h"
#include "host/streamworker/native.h"
#include "host/streamworker/retirement.h"
#include "host/streamworker/runtime.h"
#include "host/streamworker/shadowexports.h"
#include "host/streamworker/slots.h"
#include "host/streamworker/workerhandoff.h"

namespace kiv::host::streamworker {

// The library as the package preparation and its load gave it: its exports and the trace check
// (true exactly while the WinPR root logger is still off).
struct OpenedShadowLibrary {
  ShadowExports exports;
  std::function<bool()> trace_safe;
};

// What the worker takes from the process and the machine.
struct WorkerOpening {
  // Stage 1: the broker's hand-off (a worker pipe not made yet is WorkerPipeMissing).
  std::function<Result<std::shared_ptr<WorkerHandoffPort>>(const Context&)> wait_handoff;
  // The service secret-exposure check (warns once per process, never refuses).
  std::function<void()> secret_exposure;
  // VerifyStreamWorkerServiceToken.
  std::function<Status()> worker_token;
  // The native package prepared and the library loaded with its exports resolved:
  // STREAM_CREDENTIAL_CUSTODY for a failed preparation, STREAM_NOT_READY for a failed load or a
  // missing export.
  std::function<Result<OpenedShadowLibrary>()> open_library;
  // The generation's material for the binding frame.
  std::function<Result<workerMaterial>(const machineservice::Frame& binding)> open_material;
  // The service secret policy, the first half of the custody test (the material's recheck is
  // the other).
  std::function<Status()> secret_policy;
  // The listeners on the shadow port: exactly this process's one on 127.0.0.1.
  std::function<Status()> check_listener;
  // IPC failure report of the worker (source KIVHostStreamWorker, endpoint 0).
  std::function<void(const Error&)> report_ipc;
  // Event 606 of error level under KIVHostStreamWorker.
  std::function<void(const std::string& text)> write_event;
  // One line of the stream input trace: stage, generation, kind, accepted, connection.
  std::function<void(std::string_view stage, uint64_t generation, uint32_t kind, bool accepted, const ID16& connection)>
      trace;
  Clock* clock = &SystemClock();
};

class nativeWorker final : public WorkerRuntimeParts, public GateEvents, public GateQuiescer {
 public:
  explicit nativeWorker(WorkerOpening opening);
  ~nativeWorker() override;
  nativeWorker(const nativeWorker&) = delete;
  nativeWorker& operator=(const nativeWorker&) = delete;

  // ---- WorkerRuntimeParts ----
  Status WaitHandoff(const Context& ctx) override;
  Status OpenNative(const Context& ctx) override;
  void AbandonHandoff(Duration limit) override;
  Status Prime(const Context& ctx) override;
  Status Commit(const Context& ctx) override;
  Status OpenMaterial(const Context& ctx) override;
  Status StartMaterial() override;
  Status CheckListener() override;
  Status Ready(const Context& ctx) override;
  Status ServeConnectorMessage(const Context& ctx) override;
  void RunMonitor(const Context& ctx) override;
  bool SecurityCurrent() override;
  bool SecurityFault() override;
  bool HandoffCurrent() override;
  bool HandoffSecurityFailed() override;
  workerRetirement& Retirement() override { return retirement_; }
  bool Retire(const Error& disconnect) override;
  void FailClosed() override;
  void StopEffects() override;
  Status Stop(const Context& ctx) override;
  void CloseMaterial() override;
  void CloseHandoff(Duration limit) override;
  void ReportIPCFailure(const Error& err) override;
  void WriteRuntimeEvent(const std::string& text) override;

  // ---- GateEvents and GateQuiescer ----
  Status Report(const Context& ctx, IngressKind kind, const ID16& connection) override;
  void RetirementFailed(const Error& err) override;
  Status QuiesceConnection(const Context& ctx, const ID16& connection) override;

  // Not dead, no retirement begun, and the currentness check passes.
  bool current();
  uint32_t nativeFailureCode() const;
  // The gate closed with every ticket wiped and every timer stopped, then the library fenced.
  void closeNative();
  Status joinNative(const Context& ctx);
  // Only the first failure of the worker is reported.
  void reportFailure(std::string_view check, const std::optional<Error>& cause);

  // The library's callbacks, in the order of the prepare block.
  uintptr_t begin(int32_t fd);
  uintptr_t end(int32_t fd);
  uintptr_t consume(int32_t fd, const std::byte* preface, std::byte* connection);
  uintptr_t authenticated(int32_t fd, const std::byte* connection);
  uintptr_t closed(int32_t fd, const std::byte* connection);
  uintptr_t view(const std::byte* connection);
  uintptr_t input(const std::byte* connection, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3);

  // The library was destroyed (or never prepared): nothing of it can call the worker any more.
  bool LibraryGone() const;
  size_t sockets() const { return slots_ ? slots_->sockets() : 0; }
  const Gate* gate() const { return gate_ ? &*gate_ : nullptr; }

 private:
  // The currentness check for current (`security` false) or securityCurrent (true).
  bool CurrentCheck(bool security);
  Status Custody();
  Status Request(const Context& ctx, uint64_t kind, uint32_t value, const ID16& id, uint32_t p1, uint32_t p2,
                 uint32_t p3);

  WorkerOpening o_;
  std::shared_ptr<WorkerHandoffPort> handoff_;
  std::optional<Gate> gate_;
  std::unique_ptr<NativeSlots> slots_;
  std::unique_ptr<LinkReports> reports_;
  std::unique_ptr<NativeLibrary> library_;
  ShadowExports exports_;
  std::function<bool()> trace_safe_;
  bool prepared_ = false;  // the prepare call succeeded
  workerRetirement retirement_;
  RetirementHooks retirement_hooks_;
  ConnectionHooks connection_hooks_;
  std::mutex material_mu_;  // the material: the library's callbacks recheck it
  workerMaterial material_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> failure_reported_{false};
};

// The eight callback addresses the prepare block carries, bound to the registered worker.
std::array<uint64_t, streamtypes::kStreamWorkerCallbackCount> WorkerCallbackAddresses();

// One generation on a new worker: the runtime's stages (RunWorkerStages), never succeeding.
Error RunWorkerRuntime(const Context& ctx, WorkerOpening opening);

}  // namespace kiv::host::streamworker
