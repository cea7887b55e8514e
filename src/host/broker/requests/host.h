// What the request side needs of the rest of the broker, in the shapes its logic calls, one small
// interface per concern: of the broker object, its state (the authority and the policy, the
// broker lock, the machine's identity and randomness), its reports, the console lanes, the policy
// store's preference and maintenance reads, the runtime lifecycle and stops, and the badge and
// listeners (together the RequestHost, which the broker service implements over its object); and
// of the other modules, the parts each serves (update control, the stream set-up's retirements,
// the Stream requests, the software SAS policy), which those modules implement themselves. Tests
// implement them over fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/authority/authority.h"
#include "host/broker/requests/tickets.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

// The outcome of making sure the link runtime runs and is attached: still starting (pending),
// or done with an error or without one.
struct RuntimePrepared {
  bool pending = false;
  Status err = Ok();
};

// Where the counts live: the broker's fields (guarded by its `mu`).
struct PollFields {
  uint64_t* noticeGeneration = nullptr;
  uint64_t* noticeTotal = nullptr;
  uint64_t* noticeSeen = nullptr;
  uint64_t* connections = nullptr;
  uint64_t* pairCount = nullptr;
  machineservice::NoticeSummary* summary = nullptr;
  Time* updateWorkAt = nullptr;
};

// The broker's state as the requests read it.
class RequestState {
 public:
  virtual ~RequestState() = default;
  virtual Clock& clock() = 0;
  virtual authority::Authority& authority() = 0;
  // The policy as the broker loaded it.
  virtual const authority::Policy& policy() = 0;
  // The broker's `mu`.
  virtual sync::RankedMutex& mu() = 0;
  // The broker's management ticket fields; none: the tickets keep their own.
  virtual std::optional<TicketFields> TicketStorage() { return std::nullopt; }
  // The broker's poll counters; none: the cycle keeps its own.
  virtual std::optional<PollFields> CounterStorage() { return std::nullopt; }
  virtual const machineservice::TokenSource& tokens() = 0;
  virtual Status Random(std::span<uint8_t> out) = 0;
  // Where request watchdogs post their reports; none: requests run without a watchdog.
  virtual authority::TaskRunner* runner() { return nullptr; }
  // The operator-group test of a SID.
  virtual bool currentOperator(std::string_view sid) = 0;
  virtual bool updateFenced() = 0;
  // Runs fn on a broker task.
  virtual void Go(std::function<void()> fn) = 0;
};

// The broker's event reports.
class RequestReports {
 public:
  virtual ~RequestReports() = default;
  // Event 604 under the broker's source, and event 606 at a level.
  virtual void ReportIPCFailure(machineservice::Endpoint endpoint, const Error& err) = 0;
  virtual void ReportOFFLevel(bool information, const authority::OFFCause& cause) = 0;
  // The badge's start-up report at a stage, with the first-proof time left and the result.
  virtual void ReportBadgeStartup(authority::BadgeStartupStage stage, Duration remaining,
                                  const std::optional<Error>& err) {
    (void)stage;
    (void)remaining;
    (void)err;
  }
};

// The console as the requests observe it.
class RequestConsole {
 public:
  virtual ~RequestConsole() = default;
  // The request's console observation; its console stages go to the request's step reporter.
  virtual Result<machineservice::ConsoleFacts> requestConsoleStateObserved(machineservice::Endpoint endpoint,
                                                                           machineservice::Operation op,
                                                                           const machineservice::StepCallback& step) = 0;
  virtual Result<machineservice::ConsoleFacts> consoleStateObserved() = 0;
  virtual Result<machineservice::ConsoleFacts> StreamConsoleCurrent(Time now) = 0;
};

// The policy store's reads and the preference the requests set.
class RequestPolicyStore {
 public:
  virtual ~RequestPolicyStore() = default;
  virtual bool NativeRDPPreference() = 0;
  virtual Status SetNativeRDPPreference(bool on) = 0;
  // The maintenance record's phase.
  virtual Result<std::string> MaintenancePhase() = 0;
};

// The link runtime's lifecycle and the stops of sharing.
class RequestRuntime {
 public:
  virtual ~RequestRuntime() = default;
  virtual RuntimePrepared prepareRuntime() = 0;
  virtual void stopAuthority(bool hard, const authority::OFFCause& cause) = 0;
  // The stop asked over a pipe: retire, then the soft stop; the stop's own result.
  virtual Status stopLocalAuthority(machineservice::Endpoint endpoint, const std::function<void()>& retire) = 0;
  // The attached runtime (its process handle held), read with `mu` held.
  virtual std::optional<machineservice::Peer> RuntimeLocked() = 0;
  // With `mu` held: proves that pid is the link runtime's service process and places it in a
  // kill-on-close job, failing with "runtime-job-create", "runtime-job-assign" or
  // "runtime-job-membership" (nothing held then); the peer, once proved.
  virtual Result<machineservice::Peer> AttachRuntimeProcess(uint32_t pid) = 0;
  // With `mu` held: keeps the proved runtime as the attached one (its peer, process and job), or
  // with false closes what AttachRuntimeProcess opened.
  virtual void KeepRuntimeLocked(bool keep) = 0;
  // With `mu` held: true the first time in the broker's life (the one-time boot decision).
  virtual bool TakeBootAttemptLocked() = 0;
};

// The badge, the listeners and the stream endpoint.
class RequestBadge {
 public:
  virtual ~RequestBadge() = default;
  // The held badge's instance, read under `mu` by the caller; none without a badge.
  virtual std::optional<machineservice::Instance> BadgeInstanceLocked() = 0;
  // The listener proof of a mode (1 native RDP, 3 VNC), with the request's step reporter.
  virtual Status ListenerObserved(machineservice::Mode mode,
                                  const std::function<void(std::string_view)>& step) = 0;
  virtual bool StreamEndpointExists() { return false; }
};

// Everything the request cycle needs of the broker object.
class RequestHost : public RequestState,
                    public RequestReports,
                    public RequestConsole,
                    public RequestPolicyStore,
                    public RequestRuntime,
                    public RequestBadge {};

// ---- Parts of other modules (each refused while absent: its base class) ----

// Update control: operations 46-54 and the update status of replies.
class UpdateRequests {
 public:
  virtual ~UpdateRequests() = default;
  // Operations 46-50 with the request's body (its Updates member for 49 and 50) under the
  // request's context.
  virtual Status UpdateCommand(const Context&, std::string_view action, const machineservice::PublicDetail&,
                               const machineservice::Peer&) {
    (void)action;
    return Fail(machineservice::ErrAuthorityRefused());
  }
  // Operations 51-54.
  virtual Status UpdateMaintenanceCommand(const Context&, machineservice::Operation, const machineservice::Peer&) {
    return Fail(machineservice::ErrAuthorityRefused());
  }
  // The update status of replies; null when there is none.
  virtual json::Value UpdateStatus() { return json::Value(); }
  // The reply body of operations 51-54.
  virtual machineservice::PublicDetail UpdateMaintenanceDetail(machineservice::Operation, const machineservice::Peer&) {
    return {};
  }
};

// The stream set-up's retirements for the runtime: operation 31 (one Stream connection's) and 30
// (a session worker's).
class StreamRetirements {
 public:
  virtual ~StreamRetirements() = default;
  virtual Status RetireStreamConnection(const Context&, const machineservice::Instance& runtime,
                                        const machineservice::Frame& request) {
    (void)runtime;
    (void)request;
    return Fail(machineservice::ErrAuthorityRefused());
  }
  virtual Status RetireStreamSessionWorker(const Context&, const machineservice::Instance& runtime,
                                           const machineservice::Frame& request) {
    (void)runtime;
    (void)request;
    return Fail(machineservice::ErrAuthorityRefused());
  }
};

// The Stream requests that drive a stream agent: the grant (34), the secure attention sequence
// and desktop signal (37) and the device revoke (38-40).
class StreamRequests {
 public:
  virtual ~StreamRequests() = default;
  // Operation 34: the admitted grant of a Stream connection to the stream agent (outside the
  // management gate, inside the stream lease gate); its error refuses the request.
  virtual Status StreamGrant(const Context&, const machineservice::Peer&, const machineservice::Frame&,
                             const machineservice::StreamGrantRequest&) {
    return Fail(machineservice::ErrAuthorityRefused());
  }
  // Operation 37 with Flags 1, admitted, once the gates are released: the secure attention
  // sequence for the request's connection.
  virtual machineservice::SASResult RequestStreamSAS(const Context&, const machineservice::Peer&,
                                                     const machineservice::Frame&) {
    return {false, "denied"};
  }
  // The reply body of an admitted operation 37 with the sequence's result.
  virtual machineservice::PublicDetail StreamDesktopDetail(const machineservice::Peer&, const machineservice::Frame&,
                                                           const machineservice::SASResult&) {
    return {};
  }
  // Operations 38, 39 and 40 (the begin, commit and cancel of a device revoke) for the caller.
  virtual Status DeviceRevokeCommand(machineservice::Operation, const machineservice::Peer&,
                                     const machineservice::PublicDetail&) {
    return Fail(machineservice::ErrAuthorityRefused());
  }
  // Once the reply to an admitted 39, or to an admitted 38 that lists, was written: the ticket
  // that reply carried (none: nothing to do).
  virtual void FinishDeviceRevokeReply(const std::optional<authority::DeviceRevokeTicket>&) {}
};

// The software SAS policy: operations 44 (set-up) and 45 (undo).
class SASPolicyRequests {
 public:
  virtual ~SASPolicyRequests() = default;
  virtual Status ConfigureSASPolicy(bool undo, const machineservice::Peer&, const machineservice::PublicDetail&) {
    (void)undo;
    return Fail(machineservice::ErrAuthorityRefused());
  }
};

// The parts of other modules the request cycle serves operations with; a part left null is
// absent, and its operations are refused.
struct RequestModules {
  UpdateRequests* updates = nullptr;
  StreamRetirements* retirements = nullptr;
  StreamRequests* stream = nullptr;
  SASPolicyRequests* sas = nullptr;
};

}  // namespace kiv::host::broker
