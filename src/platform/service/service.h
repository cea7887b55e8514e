// The service manager: records of the machine's services and a supervisor that runs them.
//
// ServiceManager is what identity checks read: a service's status (state and process id) and
// its configuration (image, arguments, account). FileServiceManager keeps one record file per
// service, "<name>.service.json", in its folder, written atomically. The Supervisor starts and
// stops the processes of the services it records, under each service's account, and takes their
// status reports over the notify datagram protocol: a service started by the supervisor finds
// the path of a datagram socket in NOTIFY_SOCKET and sends newline-separated lines (only
// datagrams whose kernel-checked sender is the service's main process count):
//   READY=1                  running (from start pending)          SetServiceStatus RUNNING
//   STOPPING=1               stop pending                          SetServiceStatus STOP_PENDING
//   STATUS=<text>            a free text, kept (at most 256 bytes)
//   X_CHECKPOINT=<n>         the check point of a pending state    dwCheckPoint
//   EXTEND_TIMEOUT_USEC=<n>  the wait hint, in microseconds        dwWaitHint (kept in ms)
//   X_CONTROLS_ACCEPTED=<n>  the controls it accepts (kAccept*)    dwControlsAccepted
// Numbers are plain decimals; a line with another number form is ignored. A change of state
// starts the check point, the wait hint and the accepted controls afresh at 0, then the
// datagram's own values apply, so one datagram is one SetServiceStatus. A service reports
// "stopped" by exiting: its exit is recorded with the exit code (service_exit_code, with
// win32_exit_code ERROR_SERVICE_SPECIFIC_ERROR when it is not 0, ERROR_PROCESS_ABORTED for a
// signal) and the time.
//
// The control channel (see platform/service/control.h and docs/platform-service.md) is a socket
// of the supervisor through which administrators send controls (stop, interrogate, shutdown,
// pre-shutdown, power events, session changes) to a running service and start services, also
// inside a kill-on-close job the requester owns; a service takes its controls there through
// its dispatcher. Services find its path in KIV_SERVICE_CONTROL.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/job/job.h"
#include "platform/process/process.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// The service manager's errors (kErrorServiceDoesNotExist: no record of that name,
// kErrorServiceAlreadyRunning, kErrorServiceNotActive, kErrorServiceRequestTimeout for a start
// that ended before the service was ready, ...) are in platform/winerror.

// Service control codes (ControlService, HandlerEx) the supervisor delivers.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlPowerEvent = 13;
inline constexpr uint32_t kServiceControlSessionChange = 14;
inline constexpr uint32_t kServiceControlPreshutdown = 15;
// The accepted-controls bits of a status report (SERVICE_ACCEPT_*); interrogate needs none.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPowerEvent = 0x40;
inline constexpr uint32_t kAcceptSessionChange = 0x80;
inline constexpr uint32_t kAcceptPreshutdown = 0x100;
// The bit a control needs in the accepted controls: 0 for interrogate, which every running
// service takes; nullopt for a control code the supervisor does not deliver.
std::optional<uint32_t> AcceptBitOf(uint32_t control);

struct ServiceConfig {
  std::string name;
  std::string image;                   // absolute path of the executable
  std::vector<std::string> arguments;  // after the image
  uint32_t uid = 0;                    // the account the service runs as
  uint32_t gid = 0;
};

// A service object's access list entry, with its SID as text.
struct ServiceAccessEntry {
  std::string sid;
  uint32_t mask = 0;
  uint32_t type = 0;   // 0: access allowed
  uint32_t flags = 0;  // entry flags (inheritance)
  bool operator==(const ServiceAccessEntry&) const = default;
};

// The service object's security: owner SID text and access list.
struct ServiceSecurity {
  std::string owner;
  bool dacl_present = false;
  bool dacl_protected = false;
  std::vector<ServiceAccessEntry> dacl;
  bool operator==(const ServiceSecurity&) const = default;
};

struct ServiceFailureActions {
  uint32_t reset_seconds = 0;
  std::vector<uint32_t> restart_delays_ms;  // one restart action per entry, in order
  bool operator==(const ServiceFailureActions&) const = default;
};

inline constexpr uint32_t kServiceOwnProcess = 16;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceSidTypeUnrestricted = 1;

// The settings beyond identity. A record written before they existed reads with these defaults.
struct ServiceSettings {
  uint32_t service_type = kServiceOwnProcess;
  uint32_t start_type = kServiceDemandStart;
  uint32_t sid_type = 0;
  std::vector<std::string> dependencies;
  std::vector<std::string> required_privileges;  // privilege names; empty: all of the account's
  uint32_t preshutdown_timeout_ms = 0;           // 0: the manager's default
  ServiceFailureActions failure_actions;
  bool failure_actions_on_non_crash = false;
  ServiceSecurity security;
  bool operator==(const ServiceSettings&) const = default;
};

struct ServiceStatus {
  uint32_t state = static_cast<uint32_t>(ServiceState::kStopped);
  uint32_t pid = 0;      // the main process while not stopped, else 0
  uint64_t start = 0;    // the main process's start tick
  std::string text;      // the last STATUS= line
  int32_t exit_code = 0;  // of the last run (a signal number is reported as 128 + signal)
  // As the service last reported them (dwCheckPoint, dwWaitHint, dwControlsAccepted).
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t controls_accepted = 0;
  // The last run's end, once it is stopped: dwWin32ExitCode (0, kErrorServiceSpecificError, or
  // kErrorProcessAborted for a signal), dwServiceSpecificExitCode (the process's exit code when
  // it exited with one that is not 0), and when the supervisor saw it end (its clock's time).
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  Time exit_time;
  // Which process that end was (its pid and start tick), so a holder of that process can tell
  // its own end from another run's; 0 before any run ended.
  uint32_t exit_pid = 0;
  uint64_t exit_start = 0;
  // The executable the main process runs, as the supervisor read it from that process once it
  // had executed its image; empty before then and once stopped.
  std::string image;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // kErrorServiceDoesNotExist for an unknown service.
  virtual Result<ServiceStatus> QueryStatus(std::string_view name) const = 0;
  virtual Result<ServiceConfig> QueryConfig(std::string_view name) const = 0;
  // A manager that records no settings refuses with kErrorCallNotImplemented.
  virtual Result<ServiceSettings> QuerySettings(std::string_view name) const;
};

// QueryFullProcessImageName of a service's process: the path of the executable `process` runs.
// The service manager lets every caller query its services' processes this far, where the
// kernel shows another account's executable only to root and to that account: so the path is
// the process's own (/proc/<pid>/exe) where the caller may read it, and for any other caller
// the image the service manager's record of the service says its main process runs. That record
// must name this very process (its pid and a start tick equal to the live process's), not be
// stopped, and hold the image, and the process must still run; anything else is refused
// (kErrorAccessDenied), as are the kernel's other failures (their own errors).
Result<std::string> ServiceProcessImage(const ServiceManager& manager, std::string_view name, const Process& process);

// Whether the service identities can query this process's identity: /proc (from the text of
// /proc/self/mountinfo; none when it could not be read) is mounted without hiding other users'
// processes. The service manager's own grant stands as long as that holds.
Status ProcVisibleToServices(const std::optional<std::string>& mountinfo);

// The Windows command-line quoting of one argument: as it is when it is not empty and holds no
// blank, tab, newline, vertical tab or double quote; else in double quotes, with each double quote
// and the backslashes before it (and those before the closing quote) escaped.
std::string QuoteCommandArgument(std::string_view arg);
// The command line the service manager shows for a configuration: the image and each argument,
// each quoted so, joined by single blanks.
std::string ServiceCommandLine(std::string_view image, const std::vector<std::string>& arguments);

// Service names: 1 to 80 characters of ASCII letters, digits, '.', '_' and '-', not starting
// with '.'.
bool ValidServiceName(std::string_view name);

// An open service object (OpenService). While one is open anywhere, a removal only marks the
// service for deletion: it can still be opened and queried, but not configured again, until the
// last open handle closes, which removes it. Move-only; closes on destruction.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  ServiceHandle(ServiceHandle&& other) noexcept;
  ServiceHandle& operator=(ServiceHandle&& other) noexcept;
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() { Close(); }
  bool valid() const { return fd_ >= 0; }
  void Close();

 private:
  friend class FileServiceManager;
  int fd_ = -1;  // the service's hold file, locked shared
  std::string record_, marker_;
};

class FileServiceManager final : public ServiceManager {
 public:
  // folder must exist.
  explicit FileServiceManager(std::string folder);

  Result<ServiceStatus> QueryStatus(std::string_view name) const override;
  Result<ServiceConfig> QueryConfig(std::string_view name) const override;
  Result<ServiceSettings> QuerySettings(std::string_view name) const override;

  // Records a service, stopped; replaces the configuration of an existing one but keeps its
  // status.
  Status Install(const ServiceConfig& config);
  // The same, with the settings replaced as well.
  Status Install(const ServiceConfig& config, const ServiceSettings& settings);
  // Reads the record, lets `change` edit configuration and settings, and writes both back in
  // one atomic replacement; nothing is written when `change` fails. The name cannot change.
  using Change = std::function<Status(ServiceConfig& config, ServiceSettings& settings)>;
  Status Reconfigure(std::string_view name, const Change& change);
  // DeleteService: removes the record at once when no handle of the service is open, else marks
  // it for deletion (the last handle's close removes it). A service marked so is refused by
  // Install, Reconfigure and Remove with kErrorServiceMarkedForDelete.
  Status Remove(std::string_view name);
  // OpenService: kErrorServiceDoesNotExist without a record.
  Result<ServiceHandle> Open(std::string_view name) const;
  Status SetStatus(std::string_view name, const ServiceStatus& status);
  // The services' own accounts: a service recorded to run under a uid other than 0 runs under
  // its virtual account "NT SERVICE\<name>", so the uid stands for that account. Two services
  // recorded under one such uid are refused (the uid would stand for two accounts). A records
  // folder that does not exist holds none.
  Result<std::map<uid_t, std::string>> ServiceAccounts() const;
  // The accounts of services whose records were deleted. A virtual account's SID follows from
  // the service's name alone, so what that account owns or is granted outlives the service's
  // record; its uid does too. Recording a service under a uid other than 0 therefore also keeps
  // "<name>.account" (the decimal uid), which deleting the service leaves. These are the uids of
  // those kept accounts whose service has no record now; a uid kept for two names, or kept for
  // one and recorded for another service, is refused, as is a kept file that is not a uid.
  Result<std::map<uid_t, std::string>> RemovedServiceAccounts() const;
  // The names of the recorded services (none when the folder does not exist).
  Result<std::vector<std::string>> Names() const;

  const std::string& folder() const { return folder_; }

 private:
  struct Record;
  Result<Record> Read(std::string_view name) const;
  Status Write(const Record& record) const;
  std::string PathOf(std::string_view name) const;
  std::string HoldOf(std::string_view name) const;
  std::string MarkerOf(std::string_view name) const;
  std::string AccountOf(std::string_view name) const;
  Status KeepAccount(const ServiceConfig& config) const;
  bool Marked(std::string_view name) const;
  std::string folder_;
  mutable std::mutex mu_;  // orders this process's read-modify-write of a record
};

struct SupervisorOptions {
  // The control channel's socket (created; at most 107 bytes); empty: the supervisor has none.
  std::string control_path;
  // The clock of the control answers' time-out and of the exit times; null: the system clock.
  Clock* clock = nullptr;
  // A delegated cgroup v2 folder in which jobs made for a requester get their own cgroup; empty,
  // or a folder the supervisor cannot make cgroups in: jobs are process groups.
  std::string job_cgroup_parent;
  // Entries every service's environment holds beside NOTIFY_SOCKET, KIV_SERVICE_CONTROL and PATH
  // (the machine's platform root, say: "KIV_PLATFORM_ROOT=/x").
  std::vector<std::string> environment;
  // Test seam: called with "record" just before a service's status is written to its record
  // (under the supervisor's lock, as every such write is), and with "start-wait" when a start's
  // program runs, before the start waits for it to report running (without the lock), and with
  // "executed" once a start's program executed, before the start reads what it runs (without
  // the lock).
  std::function<void(std::string_view event, std::string_view name, const ServiceStatus& status)> seam;
};

// How long a stop gives a service that is still start pending to end by its SIGTERM before it is
// killed (3 s).
inline constexpr Duration kStartingStopGrace = std::chrono::seconds(3);

// How long the supervisor waits for a service's dispatcher to take a control (30 s).
inline constexpr Duration kServiceControlTimeout = std::chrono::seconds(30);

// What one peer of the control channel can hold. A connection waits at most kControlIdleTimeout
// (on the supervisor's clock) for its next request, and as long for the peer to take a reply,
// before the supervisor closes it. At most kMaxControlConnections are served at once; of those,
// peers that are neither root, the supervisor's own account nor the main process of a running
// service hold at most kMaxUntrustedControlConnections, and at most
// kMaxControlConnectionsPerAccount under any one uid. A connection beyond these is closed as
// soon as it is taken, so the rest stays for the machine's administrators and services.
inline constexpr Duration kControlIdleTimeout = std::chrono::seconds(5);
inline constexpr size_t kMaxControlConnections = 64;
inline constexpr size_t kMaxUntrustedControlConnections = 16;
inline constexpr size_t kMaxControlConnectionsPerAccount = 4;

// One control for a service's handler: the code and, for a power event or a session change, the
// event type (PBT_*, WTS_*) and the session it concerns.
struct ServiceControlRequest {
  uint32_t control = 0;
  uint32_t event_type = 0;
  uint32_t session = 0;
  bool operator==(const ServiceControlRequest&) const = default;
};

// Runs recorded services. One worker thread watches the notify socket and every running
// service's process, another the control channel (with a thread for each connection it serves,
// within the bounds above), a third restarts failed services; Close stops them (services keep
// running).
//
// Failure actions (ChangeServiceConfig2 SERVICE_CONFIG_FAILURE_ACTIONS): a service that fails is
// started again after the delay of its record's restart action for that failure (the n-th
// consecutive failure takes the n-th delay, the last delay repeating), on the supervisor's clock.
// A service fails when its process ends without having reported stop pending (a crash: killed,
// or exited while starting or running), or, with failure_actions_on_non_crash, when it exits
// with a code other than 0 after reporting stop pending. The failure count starts again when a
// failure comes more than reset_seconds after the one before. A service that ends while Stop
// stops it has not failed.
class Supervisor {
 public:
  // notify_path: the datagram socket the services report to (created; at most 107 bytes).
  static Result<std::unique_ptr<Supervisor>> New(FileServiceManager& manager, std::string notify_path,
                                                 SupervisorOptions options = {});
  ~Supervisor();

  // Starts the service and waits until it reports READY=1 (running), exits (fails), or ctx ends
  // (the service is left start-pending and keeps being watched). The service's process starts
  // under its account, with no login, SIGPIPE at its default action and none of the
  // supervisor's descriptors, in the supervisor's job of it (see AssignToJob): a session of its
  // own when that job is a cgroup, else the job's process group in the supervisor's session. A process that could not take on its account or
  // execute the image fails the start with kErrorServiceRequestTimeout and the reason as its
  // cause; its record reads as that of one that exited while starting (126, or 127 for exec).
  //
  // A service whose settings name dependencies starts once each of them runs: a stopped one is
  // started first (and so on down its own), one that is start pending is waited for, under ctx;
  // when one cannot start or ends instead, this start fails with kErrorServiceDependencyFail
  // (1068) and the service's own process is not started. This holds for every start, the
  // control channel's and a failure action's restart included.
  Status Start(const Context& ctx, std::string_view name);
  // Starts the service as Start does, inside a new kill-on-close job that is handed over to
  // another process (Job::HandOff; the caller sends it on), and returns once the service's
  // program runs (start pending), as StartService does. The job is a cgroup under the job cgroup
  // parent where one can be made there, else a process group, which the service joins without a
  // session of its own (a group takes members of its own session only).
  struct StartedInJob {
    ServiceStatus status;
    JobHandedOff job;
  };
  // With active_process_limit 1 the job is limited to one active process before the service
  // starts in it (the service's process can start no other); any other limit but 0 is refused.
  Result<StartedInJob> StartInJob(const Context& ctx, std::string_view name, uint32_t active_process_limit = 0);
  // A service started by Start (or op "start") runs in a job the supervisor holds without kill
  // on close, so its process can still be placed in another's job as a job object takes a
  // process it did not start: AssignToJob turns kill on close on and hands that job over, once,
  // for the running instance of the service with that pid and start tick. Refused with
  // kErrorServiceNotActive when the service does not run, kErrorInvalidParameter for another
  // instance, and kErrorAccessDenied when its job was handed over already or it was started in
  // a caller's job.
  Result<JobHandedOff> AssignToJob(std::string_view name, int32_t pid, uint64_t start);
  // ControlService: delivers the control to the running service's dispatcher and waits (at
  // most kServiceControlTimeout on the supervisor's clock, and under ctx) until the service
  // takes it; gives the status as it stands then. Refuses with kErrorServiceNotActive when the
  // service does not run, kErrorServiceCannotAcceptCtrl while it is start or stop pending
  // (interrogate excepted) or has no dispatcher, kErrorInvalidServiceControl for a control it
  // does not accept (or that is not delivered at all), and kErrorServiceRequestTimeout when it
  // did not take it in time. Interrogating a service without a dispatcher gives its status. A
  // refusal of a recorded service carries its status as it stood then as a ServiceStatus
  // payload (a running service's state, a stopped one's record with its last exit).
  Result<ServiceStatus> Control(const Context& ctx, std::string_view name, const ServiceControlRequest& request);
  // Asks the service to stop and waits for its exit: through its dispatcher (the stop control)
  // when it is running and accepts stop, else by SIGTERM; when ctx ends first the process is
  // killed (SIGKILL) and the wait completes. A service still start pending is killed once
  // kStartingStopGrace (on ctx's clock) passed after its SIGTERM: the stop then succeeds.
  Status Stop(const Context& ctx, std::string_view name);
  void Close();

 private:
  struct Running;
  struct Conduit;
  struct Connection;
  // The peers the channel trusts: root, the supervisor's own account, and the main process of
  // a running service. They may ask for a port's listener owners, and the connections other
  // peers may hold are bounded apart from theirs. The Locked form is called with mu_ held.
  bool TrustedPeer(uid_t uid, pid_t pid);
  bool TrustedPeerLocked(uid_t uid, pid_t pid) const;
  // Whether one more connection from this peer is within the channel's bounds; mu_ held.
  bool RoomForLocked(uid_t uid, bool trusted) const;
  Supervisor(FileServiceManager& manager, std::string notify_path, SupervisorOptions options, int sock, int wake,
             int control, int control_wake);
  Result<std::shared_ptr<Running>> Launch(const Context& ctx, std::string_view name, const Job* job, int depth = 0);
  // Has a service that another depends on run: started when it is stopped, waited for while it
  // is starting; refused when it exits or stops instead.
  Status AwaitDependency(const Context& ctx, std::string_view name, int depth);
  // A job in a cgroup under the job cgroup parent where one can be made there, else a process group.
  Result<Job> MakeJob(bool kill_on_close) const;
  Status SendControl(const Context& ctx, Running& run, const ServiceControlRequest& request);
  void Loop(std::stop_token stop);
  void OnDatagram();
  void OnExit(const std::string& name);
  // Writes a running service's status to its record. Called with mu_ held: the record changes
  // in the order the status does, and a waiter that sees a state under mu_ reads it back there.
  Status RecordLocked(std::string_view name, const ServiceStatus& status);
  void Wake();
  void ControlLoop(std::stop_token stop);
  void RestartLoop(std::stop_token stop);
  void OnFailure(const std::string& name, bool crashed, int32_t exit_code);
  void Serve(Connection& connection);
  // A dispatch request: taken (the connection is the service's dispatcher now), refused (the
  // connection goes on), or refused with an answer that could not be sent (it ends).
  enum class Dispatch { kTaken, kRefused, kBroken };
  Dispatch TakeDispatcher(Connection& connection, std::string_view name);
  // The service's status as it stands: a running service's as its run holds it, else its
  // record's (a stopped status for a name without a record). Called with mu_ held.
  ServiceStatus StatusLocked(std::string_view name) const;

  FileServiceManager& manager_;
  std::string notify_path_;
  SupervisorOptions options_;
  Clock& clock_;
  int sock_ = -1;
  int wake_ = -1;  // eventfd: the set of watched processes changed, or Close
  int control_ = -1;  // the control channel's listening socket, or -1
  int control_wake_ = -1;  // eventfd: Close, for the control channel's thread
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<std::string, std::shared_ptr<Running>, std::less<>> running_;
  std::vector<std::shared_ptr<Connection>> connections_;  // guarded by mu_
  std::jthread worker_;
  std::jthread control_worker_;
  // Failure actions, guarded by mu_: each service's consecutive failures and the time of the last
  // one, and the restart timers armed.
  struct Failures {
    uint32_t count = 0;
    MonoTime last;
  };
  std::map<std::string, Failures, std::less<>> failures_;
  std::vector<std::shared_ptr<Timer>> restart_timers_;
  // The services whose restart delay has passed; shared with the timers, which may fire while
  // the supervisor closes.
  struct RestartsDue {
    std::mutex mu;
    std::condition_variable_any due;
    std::vector<std::string> names;
  };
  std::shared_ptr<RestartsDue> restarts_due_ = std::make_shared<RestartsDue>();
  std::jthread restart_worker_;
  bool closed_ = false;
  std::pair<Context, Canceler> life_;  // ends at Close: what the control channel's waits run under
};

}  // namespace kiv::platform
