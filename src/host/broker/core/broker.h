// The broker service object: the one `broker` of the process, holding all of the service's
// state, created by Run and passed by reference to every task. Every other part of the broker
// names its fields.
//
// Lock order (ranks.h): the stream lease gate, then the management gate, then `mu`, then the
// authority's own lock. `mu` guards the runtime fields (runtime, runtimeHandle, runtimeJob), the
// badge fields (helper, sessionPipe), the stream worker and agent bookkeeping, the management
// ticket fields and the poll counters, and is held only for short reads and writes of them and
// across the checks that must see them unchanged.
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
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/worker_group.h"
#include "host/authority/authority.h"
#include "host/authority/effects.h"
#include "host/authority/update.h"
#include "host/broker/core/parts.h"
#include "host/broker/core/ranks.h"
#include "host/broker/core/recovery.h"
#include "host/broker/core/system.h"
#include "host/custody/custody.h"
#include "host/custody/statestore.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/launch.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/publicdetail.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

// The types of the broker's other parts, held here by reference.
class desktopObserver;
class consoleQueryWorkers;
class managementRequestGate;
class streamConsoleCache;
class StreamConsoleTracker;
class StreamAgent;
class RequestAgent;
class StreamWorker;
class StreamEndpoint;
class secureNoticeLife;
class streamLifecycle;
struct ManagementRetirement;

using Authority = authority::Authority;
using OFFCause = authority::OFFCause;
using Snapshot = authority::Snapshot;
using StreamConsoleSnapshot = streamtypes::StreamConsoleSnapshot;

inline constexpr std::string_view kBrokerSource = "KIVHostBroker";
inline constexpr std::string_view kSystemSID = "S-1-5-18";
inline constexpr std::string_view kRuntimeAccount = "NT SERVICE\\RUZOzar";
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\KIVHost.Service.";

inline constexpr Duration kTickInterval = std::chrono::milliseconds(250);
inline constexpr Duration kDrainBudget = std::chrono::seconds(10);
inline constexpr Duration kDrainPass = std::chrono::milliseconds(100);
inline constexpr Duration kReapDeadline = std::chrono::seconds(3);
inline constexpr Duration kReapPoll = std::chrono::milliseconds(10);
inline constexpr uint32_t kStartWaitHintMS = 30000;
inline constexpr uint32_t kDrainWaitHintMS = 10000;

// Exit codes of the service handler and of the process.
inline constexpr uint32_t kExitDrained = 0;
inline constexpr uint32_t kExitStartFailed = 2;
inline constexpr uint32_t kExitDrainFailed = 3;
inline constexpr int kExitUnrecoverable = 70;
// The exit code a killed link runtime ends with.
inline constexpr uint32_t kRuntimeKillCode = 71;

// One fixed pipe table.
struct PipeTable {
  std::string name;  // after kPipePrefix
  machineservice::Endpoint endpoint = machineservice::Endpoint::None;
  std::vector<std::string> allowed;
  int instances = 1;
  bool management = false;  // the table is Ruri.Management.v1
};

// The seven fixed pipe tables in creation order, for the policy's owner and operator group and
// the link runtime's service SID.
std::vector<PipeTable> FixedPipeTables(const Policy& policy, const std::string& runtime_sid);

// The badge's Session pipe name: the prefix, "Session.", the epoch and the nonce as 32 lower-case
// hexadecimal digits each joined by ".", then ".v1".
std::string SessionPipeName(const std::array<uint8_t, 16>& epoch, const std::array<uint8_t, 16>& nonce);

// What one observation of the stopped runtime reads: the service's status and whether the
// runtime's process ended, with its exit code.
struct RuntimeObservation {
  RuntimeServiceStatus status;
  bool ended = false;
  uint32_t exit_code = 0;
};

// The reap loop of a stopping runtime under the deadline: polls every 10 ms until the service
// stopped cleanly and its process ended with code 0, then terminates the job and waits until it
// is empty.
Status reapStoppedRuntime(uint32_t pid, const Context& deadline, const std::function<Result<RuntimeObservation>()>& observe,
                          const std::function<Status()>& terminate_job, const std::function<Result<bool>()>& job_empty);

// The command line of a program with one argument: the image quoted by the Windows rules when
// it needs quoting, a blank, the argument.
// The Windows command-line quoting of one argument.
std::string QuoteArgument(const std::string& arg);
std::string RuntimeCommandLine(const std::string& package_directory);

class broker;

// Where the broker finds the machine and its other parts.
struct BrokerOptions {
  Clock* clock = nullptr;             // the system clock when null
  BrokerSystem* system = nullptr;     // required
  // The parts present from the broker's making; any left null is absent until bound (BindParts).
  BrokerParts parts;
  authority::TaskRunner* runner = nullptr;  // the authority's own runner when null
  // Called by Run once the broker exists, before its handler runs: where the program binds parts
  // that work on the broker object itself.
  std::function<void(broker&)> made;
};

class broker final : public authority::Effects,
                     public authority::OFFReporter,
                     public authority::LockReporter,
                     public authority::StreamGenerationReaper {
 public:
  explicit broker(BrokerOptions options);
  ~broker() override;
  broker(const broker&) = delete;
  broker& operator=(const broker&) = delete;

  // ---- Service (start-up, control, drain) ----
  // The service handler: start arguments, the control requests and the status reports.
  ServiceExit Execute(const std::vector<std::string>& args, sync::BoundedQueue<ServiceControlRequest>& controls,
                      ServiceStatusSink& status);
  // The initialisation sequence.
  Status initialize();
  // Ends the service's work after the handler returned; runs once.
  void close();
  void stopAuthority(bool hard, const OFFCause& cause);
  void tickAuthority(Time now);
  // The stop requested over a pipe: runs retire, then a soft stop ("broker-stop-local" on the
  // Stop endpoint, else "broker-stop-control").
  Status stopLocalAuthority(Authority& a, machineservice::Endpoint endpoint, const std::function<void()>& retire);
  uint64_t statusConnections();
  uint64_t statusPairs();
  bool summaryDisplayed();

  // ---- Reconcile pass and badge ----
  void reconcile();
  Status launchIndicator(const machineservice::ConsoleIdentity& identity, uint64_t generation);
  Status reapBadge();
  Status reapBadgeInstance(const std::shared_ptr<machineservice::SessionProcess>& process,
                           const std::shared_ptr<machineservice::ServerPipe>& pipe);

  // ---- Effects of the authority ----
  void Cancel(const machineservice::Instance& runtime, uint64_t generation) override;
  bool CleanExited(const machineservice::Instance& runtime, Time from, Time to) override;
  bool Exited(const machineservice::Instance& runtime) override;
  void Fence(uint64_t generation) override;
  Status HardKill(const machineservice::Instance& runtime) override;
  Status ReapHelpers() override;
  void ReportOFF(const OFFCause& cause) override;
  void ReportLock(const OFFCause& cause) override;
  Status ReapStreamGeneration(uint64_t generation) override;

  // ---- Process effects and reaping ----
  void fenceStreamAgent();
  Status reapHelpersForStreamGeneration(uint64_t generation);
  Status reapStreamAgent(const Context& deadline);
  Status hardKillStreamProcesses(const std::function<Status()>& primary, const std::function<Status()>& agent,
                                 const std::vector<std::function<Status()>>& further);
  void observeTransition(std::string_view reason);
  bool streamRuntimeJobEmpty();
  // Every 1 s runs check; when it fails while ctx runs, calls failure once.
  void superviseStreamActors(const Context& ctx, const std::function<Status(const Context&)>& check,
                             const std::function<void(const Error&)>& failure);
  void transitionRetainedStreamSession(Authority& a, bool retained);

  // ---- Link runtime lifecycle ----
  RecoveryStep prepareRuntime();
  Status startRuntimeService(const std::string& package_directory, const std::function<bool()>& still_wanted);
  // Receives exactly one outcome of the stop.
  std::shared_ptr<sync::BoundedQueue<Status>> requestRuntimeStop();
  Result<std::unique_ptr<ServiceHandle>> openRuntimeService(uint32_t access);
  Status stopRuntimeService(uint32_t pid);
  Status reapRuntime(const Context& deadline);

  Clock& clock() const { return *clock_; }
  BrokerSystem& system() const { return *system_; }
  // The broker's other parts, one per concern (parts.h).
  ManagementGate& management() const { return management_.get(); }
  PipeServing& serving() const { return serving_.get(); }
  ConsoleLanes& lanes() const { return lanes_.get(); }
  StreamObservation& observer() const { return observer_.get(); }
  UpdateSchedule& schedule() const { return schedule_.get(); }
  StreamActors& actors() const { return actors_.get(); }
  DeviceRevokeExpiry& revoke_expiry() const { return revoke_.get(); }
  // Binds the parts made once the broker exists (each one not null), so that every later call
  // reaches them; refused, binding none, when any of them is present already.
  Status BindParts(const BrokerParts& parts);

  // ---- Fields, in the design's order ----
  std::atomic<bool> updateFenced{false};
  Time updateWorkAt;
  std::shared_ptr<authority::UpdateApproval> updateGrant;
  machineservice::Instance updateGrantHelper;
  std::shared_ptr<authority::UpdateApproval> updateApproval;
  std::shared_ptr<desktopObserver> desktop;
  std::shared_ptr<desktopObserver> badgeDesktop;
  std::shared_ptr<desktopObserver> streamDesktop;
  std::shared_ptr<consoleQueryWorkers> consoleWorkers;
  uint64_t pairCount = 0;
  uint64_t connections = 0;
  machineservice::NoticeSummary summary;
  PackagePtr pkg;
  StorePtr store;
  Policy policy;
  std::unique_ptr<Authority> authority;
  sync::RankedMutex mu{kRankBrokerMu, "broker.mu"};
  sync::RankedMutex deviceRevokeMu{kRankDeviceRevoke, "broker.deviceRevokeMu"};
  // The agent whose input a removal holds, as the device revoke holds it.
  std::shared_ptr<RequestAgent> deviceRevokeAgent;
  std::shared_ptr<managementRequestGate> managementAuth;
  std::shared_ptr<managementRequestGate> streamLeaseEffects;
  std::shared_ptr<authority::PairAuthorization> pairAuthorization;
  std::shared_ptr<ManagementRetirement> managementRetirement;
  machineservice::Peer runtime;
  std::shared_ptr<ProcessHandle> runtimeHandle;
  std::shared_ptr<JobHandle> runtimeJob;
  std::shared_ptr<machineservice::SessionProcess> helper;
  std::shared_ptr<StreamWorker> streamWorker;
  bool streamWorkerStarting = false;
  bool streamWorkerUncertain = false;
  machineservice::Instance streamSessionReaped;
  machineservice::Frame streamSessionScope;
  bool streamAgentStarting = false;
  std::shared_ptr<StreamConsoleTracker> streamConsole;
  std::shared_ptr<streamConsoleCache> streamConsoleFacts;
  sync::RankedMutex streamObservationMu{kRankStreamObservation, "broker.streamObservationMu"};
  streamtypes::StreamConsoleSnapshot streamObservation;
  std::optional<Error> streamObservationErr;
  sync::BoundedQueue<bool> streamObserveWake{1};
  std::atomic<std::shared_ptr<StreamEndpoint>> streamEndpoint;
  bool streamAgentReaped = false;
  std::atomic<std::shared_ptr<StreamAgent>> streamAgent;
  std::shared_ptr<machineservice::ServerPipe> sessionPipe;
  // Closed once by close: serving tasks, console queries, device revoke waits, the stream
  // observer and the update schedule end when its context stops.
  std::pair<Context, Canceler> stop;
  PipeList pipes;
  // The running broker tasks; each ends with `stop`.
  sync::WorkerGroup workers;
  // The tasks Go started on threads of their own once the workers were closing; apart from the
  // broker so that each can still count itself out as the broker goes.
  struct LateTasks {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;  // guarded by mu
  };
  const std::shared_ptr<LateTasks> late = std::make_shared<LateTasks>();
  bool bootAttempted = false;
  uint32_t powerState = 0;
  runtimeRecovery recovery;
  sync::RankedMutex streamSetupMu{kRankStreamSetup, "broker.streamSetupMu"};
  sync::RankedMutex streamTransitionMu{kRankStreamTransition, "broker.streamTransitionMu"};
  std::atomic<bool> streamAdvisoryReaping{false};
  sync::RankedMutex sasMu{kRankSAS, "broker.sasMu"};
  std::atomic<std::shared_ptr<secureNoticeLife>> secureNotice;
  std::array<uint8_t, 16> streamStandbyLease{};
  uint64_t streamSetupGeneration = 0;
  std::atomic<std::shared_ptr<streamLifecycle>> streamLife;
  std::shared_ptr<authority::MigrationTicket> ticket;
  std::shared_ptr<machineservice::MigrationReceipt> receipt;
  std::string importPipe;
  uint64_t noticeTotal = 0;
  uint64_t noticeSeen = 0;
  uint64_t noticeGeneration = 0;

 private:
  struct Loop;
  // The tick at t; a runtime crash that cannot be recorded ends the handler with its exit.
  std::optional<ServiceExit> tick(Time t);
  // The runtime exit check of a tick.
  std::optional<ServiceExit> CheckRuntimeExit();
  std::optional<ServiceExit> control(const ServiceControlRequest& request, ServiceStatusSink& status);
  ServiceExit drain(uint32_t control, ServiceStatusSink& status);
  Status InitializePackage();
  Status ReapStreamSetup(uint64_t generation, const Context& deadline);
  Status AdvisoryReap(const std::shared_ptr<machineservice::SessionProcess>& process,
                      const std::shared_ptr<machineservice::ServerPipe>& pipe);
  bool StreamScope() const;
  // Runs fn on a task counted in workers.
  void Go(std::function<void(Context)> fn);

  // The advisory reap that runs (while streamAdvisoryReaping is set): a reap asked meanwhile
  // waits for its outcome.
  struct AdvisoryReapRun;
  std::mutex advisory_mu_;
  std::shared_ptr<AdvisoryReapRun> advisory_run_;

  Clock* clock_;
  BrokerSystem* system_;
  std::mutex bind_mu_;
  BoundPart<ManagementGate> management_;
  BoundPart<PipeServing> serving_;
  BoundPart<ConsoleLanes> lanes_;
  BoundPart<StreamObservation> observer_;
  BoundPart<UpdateSchedule> schedule_;
  BoundPart<StreamActors> actors_;
  BoundPart<DeviceRevokeExpiry> revoke_;
  authority::TaskRunner* runner_;
  std::once_flag closed_;
};

// The exit code of a handler result as a process exit code.
int ProcessExitCode(const ServiceExit& exit);

// The service manager's dispatcher as Run uses it: runs the handler with the service's start
// arguments, its control requests and a sink of its status reports; once the handler returned
// it reports the service stopped with the handler's exit, and gives its own error.
class ServiceDispatcher {
 public:
  using Handler = std::function<ServiceExit(const std::vector<std::string>& args,
                                            sync::BoundedQueue<ServiceControlRequest>& controls,
                                            ServiceStatusSink& status)>;
  virtual ~ServiceDispatcher() = default;
  virtual Status Dispatch(std::string_view service_name, const Handler& handler) = 0;
};

// The service: refused unless the service manager started this process; otherwise runs the
// broker's handler under the dispatcher for "KIVHostBroker", then closes the broker. Gives the
// handler's exit, or the dispatcher's error.
Result<ServiceExit> Run(BrokerOptions options, ServiceDispatcher& dispatcher);

}  // namespace kiv::host::broker
