// Stream set-up and supervision: bringing up, in a fixed order, the stream worker service, the
// stream agent on the current input desktop with its standby grant, and the stream endpoint that
// joins them and the link runtime; supervising them every second; replacing the endpoint once a
// session ended; and taking the worker down when the link retires it or a generation is reaped.
//
// Every failure after the lease probes stops Stream sharing at the authority with the scope
// frame and a cause naming the step (the kStop* names below); a pass never retries by itself.
//
// Locks: `setupMu` (the broker's streamSetupMu) is only ever try-locked by passes, supervision
// and endpoint replacement; the session-worker retirement polls it every 5 ms; generation reaping
// takes it. The broker's `mu` guards the worker and start flags and is held only for short reads
// and writes, never across a call into a component. The agent, endpoint and life are read whole
// without the broker's locks (the agent and endpoint from slots whose own lock is held for the
// copy alone), and each is cleared only by compare-and-swap with the object its actor holds, so
// an older actor never clears a newer one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/authority/authority.h"
#include "host/broker/streamendpoint/endpoint.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

using StreamStandbyID = std::array<uint8_t, 16>;

// The stop causes of set-up and supervision.
inline constexpr std::string_view kStopStandbyRenew = "stream-standby-renew";
inline constexpr std::string_view kStopWorkerContainment = "stream-worker-containment";
inline constexpr std::string_view kStopWorkerStart = "stream-worker-start";
inline constexpr std::string_view kStopSetupLease = "stream-setup-lease";
inline constexpr std::string_view kStopSetupConsole = "stream-setup-console";
inline constexpr std::string_view kStopAgentStart = "stream-agent-start";
inline constexpr std::string_view kStopStandbyGrant = "stream-standby-grant";
inline constexpr std::string_view kStopAcquisitionStale = "stream-acquisition-stale";
inline constexpr std::string_view kStopEndpointPrepare = "stream-endpoint-prepare";
inline constexpr std::string_view kStopEndpointSecurity = "stream-endpoint-security";
inline constexpr std::string_view kStopEndpointRetire = "stream-endpoint-retire";
inline constexpr std::string_view kStopWorkerFailure = "stream-worker-failure";

inline constexpr Duration kStreamSetupBudget = std::chrono::seconds(25);
inline constexpr Duration kStreamSupervisionTick = std::chrono::seconds(1);
inline constexpr Duration kStreamDisposeBudget = std::chrono::seconds(3);
inline constexpr Duration kStreamSetupPoll = std::chrono::milliseconds(5);

// A shared pointer read and replaced whole by any task: a copy under a lock of its own held for
// the copy alone (what the library's atomic shared pointer does, in a form the race detector
// understands). Replacing by compare-and-swap leaves a newer object in place.
template <class T>
class sharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard l(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::lock_guard l(mu_);
    p_ = std::move(p);
  }
  // Clears the slot if it still holds `held`.
  bool clearIf(const std::shared_ptr<T>& held) {
    std::lock_guard l(mu_);
    if (p_ != held) return false;
    p_.reset();
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

// The setup life: cancelling it ends the supervision of the pass that committed it.
class streamLifecycle {
 public:
  explicit streamLifecycle(Canceler cancel) : cancel_(std::move(cancel)) {}
  void Cancel() const { cancel_(); }

 private:
  Canceler cancel_;
};

// The three stream components as the set-up drives them. The broker's are the stream modules'
// objects (the worker pin, the agent, the endpoint); tests script them.
class streamSetupWorker {
 public:
  virtual ~streamSetupWorker() = default;
  virtual machineservice::Instance instance() = 0;
  virtual Status Check() = 0;
  virtual Status Stop(const Context& ctx) = 0;
  virtual Status HardKill() = 0;
};

class streamSetupAgent {
 public:
  virtual ~streamSetupAgent() = default;
  virtual machineservice::Instance instance() = 0;
  virtual Status Check() = 0;
  virtual void Fence() = 0;
  virtual bool GeometryReady() = 0;
  // Keeps the agent only for a snapshot of its own generation and console; else fences it.
  virtual bool Reconcile(const streamtypes::StreamConsoleSnapshot& snapshot) = 0;
  virtual Status HardKill() = 0;
  virtual Status Stop(const Context& ctx) = 0;
};

class streamSetupEndpoint {
 public:
  virtual ~streamSetupEndpoint() = default;
  virtual bool SessionEnded() = 0;
  virtual bool SecurityFailed() = 0;
  virtual bool RetirementFailed() = 0;
  virtual Status Close(const Context& ctx) = 0;
  virtual Status RetireSession(const Context& ctx) = 0;
  // The ordinary stop of its effects (the agent fence of a reap).
  virtual void RetireEffects() = 0;
};

struct streamSetupWorkerStart {
  std::shared_ptr<streamSetupWorker> worker;
  std::optional<Error> err;
};
struct streamSetupAgentLaunch {
  std::shared_ptr<streamSetupAgent> agent;
  std::optional<Error> err;
};
struct streamSetupEndpointMade {
  std::shared_ptr<streamSetupEndpoint> endpoint;
  std::optional<Error> err;
};

// What the agent launch is given besides the context.
struct streamSetupLaunch {
  uint64_t revision = 0;
  uint64_t generation = 0;
  std::array<uint8_t, 16> epoch{};
  machineservice::Instance runtime;
};

class StreamSetupActors {
 public:
  virtual ~StreamSetupActors() = default;
  virtual streamSetupWorkerStart StartWorker(const Context& ctx) = 0;
  virtual streamSetupAgentLaunch LaunchAgent(const Context& ctx, const streamSetupLaunch& launch) = 0;
  // 16 bytes from the system's random source.
  virtual Result<StreamStandbyID> RandomStandbyID() = 0;
  virtual Status GrantStandby(streamSetupAgent& agent, const Context& ctx, const machineservice::Instance& runtime,
                              const machineservice::Frame& binding, const StreamStandbyID& connection) = 0;
  virtual streamSetupEndpointMade NewEndpoint(const Context& ctx, const std::shared_ptr<streamSetupWorker>& worker,
                                              const std::shared_ptr<streamSetupAgent>& agent,
                                              WithStreamEndpointLease lease) = 0;
};

// The sharing authority as the set-up asks it (the broker's Authority; tests state one).
class StreamSetupAuthority {
 public:
  virtual ~StreamSetupAuthority() = default;
  virtual authority::Snapshot GetSnapshot() = 0;
  virtual authority::StreamPreparationState StreamPreparation(const machineservice::Instance& runtime, Time now,
                                                              const machineservice::Frame& scope) = 0;
  virtual bool StreamNoticePrepared(const machineservice::Instance& runtime, const machineservice::Frame& scope) = 0;
  // The callback runs under the authority's lock.
  virtual Status WithStreamLease(const machineservice::Instance& runtime, bool agent_required,
                                 const std::function<Status(Duration, const machineservice::Frame&)>& callback,
                                 const machineservice::Frame& scope) = 0;
  virtual void ObserveStreamStandby(const std::optional<Error>& err,
                                    const streamtypes::StreamConsoleSnapshot& snapshot) = 0;
  virtual Status StreamAcquired(const machineservice::Instance& runtime, const machineservice::Instance& agent,
                                const machineservice::Frame& scope) = 0;
  virtual void StopStreamFailure(const machineservice::Frame& scope, const authority::OFFCause& cause) = 0;
  virtual Status RetireStreamSessionConnections(const machineservice::Instance& runtime,
                                                const machineservice::Frame& scope) = 0;
  virtual bool StreamCleanupPending(const machineservice::Instance& runtime, const machineservice::Frame& scope) = 0;
};

// The broker's fields and services the set-up works on (all owned by the broker object).
struct streamSetupBroker {
  sync::RankedMutex* mu = nullptr;       // the broker's main lock
  sync::RankedMutex* setupMu = nullptr;  // streamSetupMu
  // Under setupMu (read by generation reaping under it too).
  StreamStandbyID* standbyLease = nullptr;
  uint64_t* setupGeneration = nullptr;
  std::atomic<std::shared_ptr<streamLifecycle>>* life = nullptr;
  // Under mu.
  bool* agentStarting = nullptr;
  bool* agentReaped = nullptr;
  bool* workerStarting = nullptr;
  bool* workerUncertain = nullptr;
  machineservice::Instance* sessionReaped = nullptr;
  machineservice::Frame* sessionScope = nullptr;
  // Under mu: the link runtime's instance.
  std::function<machineservice::Instance()> runtimeLocked;
  // The stream observer's latest reading.
  std::function<std::pair<streamtypes::StreamConsoleSnapshot, std::optional<Error>>()> latestObservation;
  // The once-per-process credential-exposure check (only warns).
  std::function<void()> checkSecretPolicy;
  // The secure notice's preparation for a pass (snapshot, serving console).
  std::function<void(const authority::Snapshot&, const streamtypes::StreamConsoleSnapshot&)> prepareSecureNotice;
  // Runs fn on a task of the broker's task group; false once the group is closing.
  std::function<bool(std::function<void(Context)>)> go;
  Clock* clock = nullptr;
  // Told after the agent, the endpoint or the worker was set or cleared, with no lock of the
  // set-up's held (the broker's typed fields follow the set-up's components); may be absent.
  std::function<void()> actorsChanged;
};

class StreamSetup {
 public:
  StreamSetup(streamSetupBroker broker, StreamSetupAuthority& authority, StreamSetupActors& actors);
  StreamSetup(const StreamSetup&) = delete;
  StreamSetup& operator=(const StreamSetup&) = delete;

  // One set-up pass for the tick's snapshot; all failures become stops.
  void reconcileAttendedStream(const authority::Snapshot& snapshot);
  Status startContainedStreamWorker(const Context& ctx);
  Status prepareStreamEndpoint(const Context& ctx, const WithStreamEndpointLease& lease);
  Status ensureStreamSessionEndpoint(const Context& ctx, const WithStreamEndpointLease& lease);
  // Operation 30: the worker named by instance, within ctx.
  Status retireStreamSessionWorker(const Context& ctx, const machineservice::Instance& worker);
  Status disposeStreamSessionWorker(const Context& ctx, const machineservice::Instance& runtime,
                                    const std::shared_ptr<streamSetupWorker>& worker,
                                    const std::shared_ptr<streamSetupEndpoint>& endpoint,
                                    const machineservice::Frame& scope);
  // Generation reaping, under setupMu.
  Status reapStreamWorker(const Context& ctx);
  // The agent's stop by generation reaping: clears the agent only if it still is `agent`.
  bool clearAgent(const std::shared_ptr<streamSetupAgent>& agent);

  // The endpoint lease function of a pass for the runtime and scope.
  WithStreamEndpointLease EndpointLease(const machineservice::Instance& runtime, const machineservice::Frame& scope);
  // The scope frame of a snapshot: Mode 2 with its Epoch, Revision and Generation.
  static machineservice::Frame ScopeOf(const authority::Snapshot& snapshot);

  std::shared_ptr<streamSetupAgent> agent() const { return agent_.load(); }
  std::shared_ptr<streamSetupEndpoint> endpoint() const { return endpoint_.load(); }
  std::shared_ptr<streamSetupWorker> worker() const;

 private:
  void stop(const machineservice::Frame& scope, std::string_view path, const std::optional<Error>& err);
  // Tells actorsChanged when it goes out of scope; declared first in a function, it runs after
  // every lock that function took was released.
  struct changeNotice {
    StreamSetup* s;
    ~changeNotice() {
      if (s->b_.actorsChanged) s->b_.actorsChanged();
    }
  };
  Status probe(const machineservice::Instance& runtime, const machineservice::Frame& scope);
  Status supervisionCheck(const Context& life, const std::shared_ptr<streamSetupAgent>& agent,
                          const machineservice::Frame& scope, const WithStreamEndpointLease& lease);

  streamSetupBroker b_;
  StreamSetupAuthority* authority_;
  StreamSetupActors* actors_;
  std::shared_ptr<streamSetupWorker> worker_;  // under *b_.mu
  sharedSlot<streamSetupEndpoint> endpoint_;
  sharedSlot<streamSetupAgent> agent_;
};

}  // namespace kiv::host::broker
