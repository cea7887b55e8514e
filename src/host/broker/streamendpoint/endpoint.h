// The stream endpoint: the broker's side of one Stream session. It owns the session's three
// named pipes, which join the link runtime (kiv-link as the service RUZOzar), the stream worker
// service (KIVHostStreamWorker) and the broker, which already holds the session's stream agent
// and stream worker. It binds the session to one Stream lease of the sharing authority (epoch,
// revision and generation), hands the worker what it needs to serve the session, relays the
// worker's requests to the agent, and retires the session when any party ends or misbehaves.
//
// The pipes, created in this order, each with one instance, owner SYSTEM and one other SID:
//   "\\.\pipe\KIVHost.Service.Stream.Ingress.v1.<32 hex digits of the instance>"  RUZOzar
//   "\\.\pipe\KIVHost.Service.Stream.Endpoint.v1"  (control)                       RUZOzar
//   "\\.\pipe\KIVHost.Service.Stream.Worker.v1"    (supervision)                   KIVHostStreamWorker
//
// Three tasks serve a session: the serving task (set-up, then the control loop), the
// worker-request task and the lease-renewal task. Every write on the supervision pipe holds
// `supervisorWrite`; each pipe is read by one task only. Closing the channels cancels pending
// reads, so tasks blocked without a time-out end when the endpoint is fenced or closed.
//
// Lock order: `sessionMu` (only ever taken by polling, so a done context ends the wait), then
// the completion's and the agent's own locks. The worker's mutex is held around the claim at
// creation and across the hand-over, with the ingress pipe's cancel lock and `supervisorWrite`
// taken inside it.
//
// Ends of a session: `Fence` (security or protocol), `RetireEffects` (ordinary stop),
// `fenceRetirementFailure` (a retirement that could not complete), `closeConnectionScope`
// (at most once), all of which close the channels exactly once. Only the first refusal of a
// session is kept and reported.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/broker/streamendpoint/completion.h"
#include "host/broker/streamendpoint/peers.h"
#include "host/broker/streamendpoint/worker.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "platform/identity/identity.h"
#include "host/streamtypes/streamtypes.h"
#include "host/streamtypes/workerrecords.h"

namespace kiv::host::broker {

inline constexpr std::string_view kStreamIngressPipePrefix = "\\\\.\\pipe\\KIVHost.Service.Stream.Ingress.";
inline constexpr std::string_view kStreamEndpointPipeName = "\\\\.\\pipe\\KIVHost.Service.Stream.Endpoint.v1";
inline constexpr std::string_view kStreamWorkerPipeName = "\\\\.\\pipe\\KIVHost.Service.Stream.Worker.v1";

// The ingress pipe's name for a session instance.
std::string StreamIngressPipeName(const machineservice::Nonce& instance);

// The worker's copy of the agent's pixel section: a read-only descriptor of the caller's to
// hand over and close, and the capture binding.
struct streamWorkerPixels {
  int section = -1;
  streamtypes::StreamPixelBinding pixels;
};

// What the endpoint takes of the session's stream agent.
class streamEndpointAgent {
 public:
  virtual ~streamEndpointAgent() = default;
  // The agent's native-protocol-failed flag is set or its security-failure latch holds an error.
  virtual bool SecurityFailed() const = 0;
  virtual void Fence() = 0;
  // The worker-pixels check of the binding: the agent's current console snapshot, or an error.
  virtual Result<streamtypes::StreamConsoleSnapshot> checkWorkerPixelsObservation(
      const machineservice::Frame& base) = 0;
  // The view check of one connection under the binding.
  virtual Result<streamtypes::StreamConsoleSnapshot> viewConnectionWithBindingObservation(
      const machineservice::Frame& base, const machineservice::Nonce& connection) = 0;
  virtual Status InputConnection(const Context& ctx, const machineservice::Nonce& connection, uint32_t kind,
                                 const std::array<uint32_t, 3>& args) = 0;
  virtual Status RetireConnection(const Context& ctx, const machineservice::Nonce& connection) = 0;
  // The agent's retirement binding check of `base`.
  virtual Status retirementBinding(const machineservice::Frame& base) = 0;
  // Retires the session's peers for `base` at the agent within the caller's context and the
  // retirement's own limit, whichever ends first; refused when the context ends before the
  // agent's policy lock is obtained or before the exchanges are done.
  virtual Status retireSessionPeers(const Context& ctx, const machineservice::Frame& base) = 0;
  // A read-only copy of the pixel section for the worker, and the pixel binding.
  virtual Result<streamWorkerPixels> workerPixels(StreamWorker& worker, const machineservice::Frame& binding) = 0;
};

// The lease provider: returns its own error without calling back, or calls back once with the
// authority's current Stream lease frame and that lease's remaining duration and returns the
// callback's result. An empty snapshot asks for the broker's latest stream observation.
using WithStreamEndpointLease = std::function<Status(
    const streamtypes::StreamConsoleSnapshot&, const std::function<Status(const machineservice::Frame&, Duration)>&)>;

// What else the endpoint asks of the machine.
struct streamEndpointMachine {
  machineservice::PipeEnvironment pipes;
  std::string runtime_sid;  // the service SID of RUZOzar
  std::string worker_sid;   // the service SID of KIVHostStreamWorker
  streamPeerSystem* peers = nullptr;
  // The broker's own service token, strict.
  std::function<Status()> verifyServiceToken;
  // 16 random bytes from the system's cryptographic source.
  std::function<Result<machineservice::Nonce>()> random;
  // GetTickCount64: milliseconds on the clock the helpers share.
  std::function<uint64_t()> tick;
  // Event 604 of a kept refusal, and the OFF diagnostic (event 606) of a session that ended
  // uncleanly or a worker that failed authentication; both may be absent.
  std::function<void(const Error&)> reportRefusal;
  std::function<void(const Error&)> reportOFF;
  // The input trace (stage, generation, input kind, accepted, connection); may be absent.
  std::function<void(std::string_view, uint64_t, uint32_t, bool, const machineservice::Nonce&)> trace;
};

class StreamEndpoint : public std::enable_shared_from_this<StreamEndpoint> {
 public:
  // The endpoint with an error: no endpoint when the first checks refuse; a fenced one whose
  // worker was hard-killed and whose serving has ended after any later failure.
  struct created {
    std::shared_ptr<StreamEndpoint> endpoint;
    std::optional<Error> err;
  };
  static created NewStreamEndpoint(const Context& ctx, const std::string& pkg, std::shared_ptr<StreamWorker> worker,
                                   std::shared_ptr<streamEndpointAgent> agent, WithStreamEndpointLease withLease,
                                   streamEndpointMachine machine);
  ~StreamEndpoint();
  StreamEndpoint(const StreamEndpoint&) = delete;
  StreamEndpoint& operator=(const StreamEndpoint&) = delete;

  // Security stop. Nil-safe through the free functions below.
  void Fence();
  // Ordinary stop: fences the agent and closes the channels.
  void RetireEffects();
  // Ends the endpoint and waits for its serving task; the refusal when ctx ends first or a
  // pipe failed to close.
  Status Close(const Context& ctx);
  bool SessionEnded() const;
  bool SecurityFailed() const;
  bool RetirementFailed() const;
  Status WithSession(const Context& ctx, const std::function<Status()>& fn);
  Status RetireSession(const Context& ctx);

  // Read-outs.
  const machineservice::Frame& base() const { return base_; }
  const machineservice::Nonce& instance() const { return instance_; }
  std::optional<Error> firstRefusal() const { return failure_.first(); }
  bool fenced() const { return fenced_.load(); }
  std::optional<Time> leaseExpires() const;

  // Internal operations, public for the serving code and its tests.
  void closeChannels();
  void refuse(std::string_view check, const std::optional<Error>& err);
  using leaseOperation = std::function<Status(Duration)>;
  using agentScope = std::function<Result<streamtypes::StreamConsoleSnapshot>()>;
  Status current(const leaseOperation& op);
  Status currentWithAgentScope(const agentScope& scope, bool workerCheck, const leaseOperation& op);
  Status accept(const Context& ctx, machineservice::ServerPipe* pipe);
  Status prepareSession(const Context& ctx, const machineservice::Frame& binding);
  bool finishSession(const Context& ctx, const machineservice::Frame& binding, const Error& disconnect);
  bool connectorEnded(const Context& ctx, const Error& err);
  void closeConnectionScope();
  void fenceRetirementFailure();
  void fenceSetupAuthentication(const Error& err);

 private:
  StreamEndpoint(Clock& clock, std::string pkg, std::shared_ptr<StreamWorker> worker,
                 std::shared_ptr<streamEndpointAgent> agent, WithStreamEndpointLease withLease,
                 streamEndpointMachine machine);
  bool agentSecurityFailure() const;
  Status lockSession(const Context& ctx, std::unique_lock<std::mutex>& lock);
  Status retireSession(const Context& ctx, bool prepare);
  void markDone();
  void serve(Context ctx);
  void workerRequests(const Context& ctx, const machineservice::Frame& binding);
  void leaseRenewals(const Context& ctx, const machineservice::Frame& binding);
  Status transferIngress(MonoTime deadline, int& ingress_fd);
  void setCheck(std::string_view check);
  std::string check() const;

  friend struct streamEndpointServing;

  Clock* clock_;
  std::string pkg_;
  std::shared_ptr<StreamWorker> worker_;
  std::shared_ptr<streamEndpointAgent> agent_;
  std::mutex supervisor_write_;  // supervisorWrite
  WithStreamEndpointLease with_lease_;
  streamEndpointMachine machine_;
  machineservice::Frame base_;
  machineservice::Nonce instance_{};
  std::unique_ptr<machineservice::ServerPipe> control_;
  std::unique_ptr<machineservice::ServerPipe> supervision_;
  std::unique_ptr<machineservice::ServerPipe> ingress_;
  std::mutex ingress_cancel_;  // the ingress pipe's cancel lock
  authority::streamFailureLatch failure_;
  std::atomic<bool> fenced_{false};
  std::mutex session_mu_;  // sessionMu
  std::atomic<bool> security_fenced_{false};
  std::atomic<bool> retirement_failed_{false};
  std::atomic<bool> operational_closed_{false};
  std::once_flag close_scope_;
  streamSessionCompletion completion_;
  // `done`: set when the serving task has unwound.
  mutable std::mutex done_mu_;
  std::condition_variable_any done_cv_;
  bool done_ = false;
  // The creation context's watcher (`stop` resets it, under its own lock: Close may come from
  // several callers at once).
  std::mutex watcher_mu_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> watcher_;
  void stopWatcher();
  // Ends with the channels: the companion tasks' waits end when the endpoint is fenced.
  std::optional<Context> fence_ctx_;
  std::optional<Canceler> fence_cancel_;
  std::atomic<std::shared_ptr<Time>> lease_expires_;
  mutable std::mutex check_mu_;
  std::string check_;  // the serving task's current check name
  std::thread serving_;
};

// Nil-safe forms.
void Fence(StreamEndpoint* e);
void RetireEffects(StreamEndpoint* e);
bool SessionEnded(const StreamEndpoint* e);

}  // namespace kiv::host::broker
