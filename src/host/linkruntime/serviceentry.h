// The machine service's entry: the service handler's start-up (stages 2 to 9 within 25 s while
// start pending is reported), the refusal line of a refused start-up (event 602, service exit
// 270200 + stage), the runtime exit diagnostic (event 606) and the broker client's runtime poll.
//
// The handler talks to the service manager through `ServiceControls` (the controls the manager
// delivers) and `HandlerStatusSink` (its status reports), so tests drive it on a fake clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "platform/service/control.h"
#include "host/authority/offcause.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/publicdetail.h"
#include "platform/service/service.h"
#include "p2p/ruri/host.h"

namespace kiv::host::linkruntime {

struct machineRuntime;

inline constexpr std::string_view kRuntimeServiceName = "RUZOzar";
inline constexpr std::string_view kBrokerServiceName = "KIVHostBroker";
inline constexpr std::string_view kRuriPipeName = "\\\\.\\pipe\\KIVHost.Service.Ruri.v1";
inline constexpr uint32_t kServiceExitBase = 270200;
inline constexpr uint32_t kServiceExitFatal = 3;
inline constexpr Duration kStartupLimit = std::chrono::seconds(25);
inline constexpr uint32_t kStartWaitHintMs = 30'000;
inline constexpr uint32_t kEventStartupRefused = 602;
inline constexpr uint32_t kEventRuntimeExit = 606;

using serviceStartupStage = uint32_t;
// "scm-dispatcher" ... "authenticated-broker-ipc" for stages 1 to 9, else "unknown".
std::string_view StartupStageLabel(serviceStartupStage stage);

// A refused start-up: the stage and its cause. Carried as the payload of the error that
// `StartupFailureError` makes, whose text is the refusal line.
struct serviceStartupFailure {
  serviceStartupStage stage = 0;
  Error cause = Error::New("");

  const Error& Unwrap() const { return cause; }
  // 270200 + stage for stages 1 to 9, else 270200.
  uint32_t exitCode() const;
  std::string_view stageLabel() const { return StartupStageLabel(stage); }
  // "RUZOzar startup refused: stage=%s reason=%s os_code=%d service_exit=%d", then the refused
  // token's predicate and groups, then the IPC diagnostic when the cause carries one.
  std::string RefusalLine() const;
};
Error StartupFailureError(serviceStartupStage stage, const Error& cause);
// The failure inside err, or one of stage 0 around it.
serviceStartupFailure StartupFailureOf(const Error& err);

using EventWrite = std::function<Status(uint32_t id, std::string_view line)>;
// Writes the refusal line of the failure inside err (stage 0 when none) as event 602.
Status writeServiceStartupFailure(const Error& err, const EventWrite& write);
// The runtime exit diagnostic: OFFDiagnostic of the cause as event 606; when that fails, the
// line and " event_log=unavailable" through fallback.
void writeMachineRuntimeExit(const EventWrite& write, const std::function<void(std::string_view)>& fallback,
                             const host::authority::OFFCause& cause);

// What the service handler sends the service manager.
struct HandlerStatus {
  platform::ServiceState state = platform::ServiceState::kStartPending;
  uint32_t accepted = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
  bool operator==(const HandlerStatus&) const = default;
};
using HandlerStatusSink = std::function<void(const HandlerStatus&)>;
// The service manager's controls (kServiceControlStop, ...); closed when the manager is gone.
using ServiceControls = sync::BoundedQueue<uint32_t>;

// The stop status the handler gives: with `specific`, code is a service-specific exit code.
struct ServiceExit {
  bool specific = false;
  uint32_t code = 0;
  bool operator==(const ServiceExit&) const = default;
};

// What start-up opens and hands to the handler.
struct runtimeStartupResult {
  std::shared_ptr<void> pkg;  // the opened installed package, kept for the service's lifetime
  std::shared_ptr<host::machineservice::Client> client;
  std::optional<Error> err;
};

// The checks of stages 3 to 9, as the platform provides them. Each gives an error that fails its
// stage; `open_package` and `connect_broker` also give what they opened.
struct StartupChecks {
  // Stage 4: whether the process runs as a service.
  std::function<Result<bool>()> running_as_service;
  // Stage 5: the process token is the runtime's virtual-account token (writes event 603).
  std::function<Status()> verify_service_token;
  // Stage 6: the identities of the process token may query the process.
  std::function<Status()> allow_identity_queries;
  // Stage 7: opens the installed package by pinned handles, then checks that no host update
  // fences the service.
  std::function<Result<std::shared_ptr<void>>()> open_package;
  std::function<Status(const std::shared_ptr<void>& pkg)> update_service_entry;
  // Stage 8: the service manager's record of RUZOzar names this process, started from the
  // opened package.
  std::function<Status(const std::shared_ptr<void>& pkg)> scm_self_identity;
  // Stage 9: the authenticated Ruri pipe, opened on the service's context (start-up's deadline
  // bounds the wait for it, not the client's life); its server is the broker of the package.
  std::function<Result<std::shared_ptr<host::machineservice::Client>>(const Context& service,
                                                                       const std::shared_ptr<void>& pkg)>
      connect_broker;
};

// The broker loop the handler continues with once start-up has passed.
using BrokerLoopFn = std::function<ServiceExit(machineRuntime& rt, host::machineservice::Client& client,
                                               ServiceControls& controls, const HandlerStatusSink& status,
                                               std::optional<Error>& exit_error)>;

// Everything the handler uses from outside.
struct ServiceHost {
  Clock* clock = &SystemClock();
  StartupChecks checks;
  BrokerLoopFn loop;
  // Event 602 and 606 writers (the RUZOzar event source) and standard error.
  EventWrite write_error_event;
  std::function<void(std::string_view)> write_stderr;
};

// Runs stages 2 to 9 in order, announcing each on `stages` before its check; the first failure
// (or the end of ctx) gives a failure of its stage, with whatever was opened closed.
runtimeStartupResult initialize(const Context& ctx, const Context& service,
                                sync::BoundedQueue<serviceStartupStage>& stages, const std::vector<std::string>& args,
                                const std::vector<std::string>& startup_args, const StartupChecks& checks);

// Reports a refused start-up: event 602, or the line and " event_log=unavailable" on standard
// error. Gives the failure it reported.
serviceStartupFailure reportServiceStartupFailure(const Error& err, const ServiceHost& host);

// The service handler: start-up, then the broker loop; every return writes event 606.
ServiceExit Execute(machineRuntime& rt, const ServiceHost& host, const std::vector<std::string>& args,
                    ServiceControls& controls, const HandlerStatusSink& status);

// The service control dispatcher: runs the handler for the named service with the arguments the
// service manager passed, its controls and a status sink, and gives the handler's stop status.
using ServiceHandler =
    std::function<ServiceExit(const std::vector<std::string>& args, ServiceControls& controls,
                              const HandlerStatusSink& status)>;
using ServiceDispatch = std::function<Result<ServiceExit>(std::string_view name, const ServiceHandler& handler)>;
// Over the supervisor: controls from the service's control channel, reports over the notify
// protocol, a service-specific stop code reported before the handler's return. A process the
// supervisor did not start fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
ServiceDispatch PlatformServiceDispatch(std::string control_path = {}, std::string notify_path = {});

// The `service` command: the arguments after it become `startupArgs`, and the dispatcher runs
// Execute for "RUZOzar". A dispatcher that fails is a refusal of stage 1, reported and given.
Status runServiceSubcommand(machineRuntime& rt, const std::vector<std::string>& args, const ServiceHost& host,
                            const ServiceDispatch& dispatch);

// The runtime poll (operation 5) and what it gives: the reply frame, its body and the exchange's
// error (a refused reply comes back with its frame, its body and an error).
struct PollReply {
  host::machineservice::Frame reply;
  host::machineservice::PublicDetail detail;
  std::optional<Error> err;
};
PollReply Poll(const Context& ctx, host::machineservice::Client& client, uint32_t flags, uint64_t notice_total,
               uint64_t notice_seen, uint64_t connections, uint64_t pairs, const host::machineservice::NoticeSummary& summary);

// The link events of a Stream serving run: at most 64 one-line observations, never a message.
class serviceRuriEvents final : public p2p::ruri::Events {
 public:
  explicit serviceRuriEvents(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) {}
  void OnApproval(std::string_view) override {}
  void OnGate(std::string_view, std::string_view) override {}
  void OnState(std::string_view) override {}
  void OnError(std::string_view kind, std::string_view message) override;
  void Startup(std::string_view stage, const std::optional<Error>& err);
  uint32_t count() const { return count_.load(); }

 private:
  std::function<void(std::string_view)> emit_;
  std::atomic<uint32_t> count_{0};
};

}  // namespace kiv::host::linkruntime
