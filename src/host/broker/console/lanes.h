// Console query lanes: every console observation of the broker runs on one of two long-lived
// lanes ("background" and "renewal"), one observation at a time per lane, with a hard deadline
// of 1 s from the moment it is requested. A requester never waits longer than that, never on
// the reply itself, and ends at once when the broker stops.
//
// A query that failed, retried its sensor or token read, or took 250 ms or more leaves one
// diagnostic: event 606 of "KIVHostBroker", written by one reporter task from a queue of at most
// 8 pending diagnostics (a full queue drops the new one; the query's result never depends on it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "host/machineservice/consoleobservation.h"
#include "platform/eventlog/eventlog.h"

namespace kiv::host::broker {

// One observation's outcome: facts that still count when it fails (an uncertain observation
// carries its facts with its error).
struct consoleResult {
  machineservice::ConsoleFacts facts;
  std::optional<Error> err;
};

// "console observation refused" with reason "classification-timeout", the refusal as cause.
Error ClassificationTimeout();

// The trace of one query, in the order its event prints it. Times are Unix milliseconds.
struct consoleQueryDiagnostic {
  uint64_t ID = 0;
  std::string Lane;
  uint8_t Endpoint = 0;
  uint32_t Operation = 0;
  std::string Stage = "queue";
  std::string HolderStage;
  int64_t StartMS = 0;
  int64_t LimitMS = 0;
  int64_t DispatchMS = 0;
  int64_t EndMS = 0;
  int64_t StageMS = 0;
  std::string Outcome = "unresolved";
  bool Retried = false;
  bool operator==(const consoleQueryDiagnostic&) const = default;
};

inline constexpr uint32_t kEventConsoleQuery = 606;
inline constexpr std::string_view kBrokerEventSource = "KIVHostBroker";

// The text of event 606 ("KIVHost console query: query=..."); a difference that is not
// positive prints as 0.
std::string ConsoleQueryEventText(const consoleQueryDiagnostic& d);

// One of the 20 stages a query records; any other name is recorded as "unknown".
bool KnownConsoleQueryStage(std::string_view stage);
// The stages a query forwards to its caller's progress callback.
bool ForwardedConsoleQueryStage(std::string_view stage);

// Shared by the requester, the lane's task and later requesters of the same lane.
class consoleQueryTrace {
 public:
  explicit consoleQueryTrace(consoleQueryDiagnostic d) : d_(std::move(d)) {}
  // Records a stage at `now`: unknown names as "unknown"; "dispatch" also sets DispatchMS,
  // "sensor-retry" and "console-token-retry" set Retried.
  void step(std::string_view stage, Time now);
  consoleQueryDiagnostic copy() const;
  std::string stage() const;

 private:
  mutable std::mutex mu_;
  consoleQueryDiagnostic d_;
};

// The observation a lane runs: ctx carries the query's deadline (and ends with the broker's
// stop); step records the observation's stages.
using consoleObserve = std::function<consoleResult(const Context& ctx, const machineservice::StepCallback& step)>;
// Queues one diagnostic; whether it was queued.
using consoleQueryReport = std::function<bool(const consoleQueryDiagnostic&)>;

// The process-wide counter of query numbers; the first query of the process is 1.
uint64_t NextConsoleQueryID();

// One lane. Its task starts on the first query and lives until the stop context ends (or the
// lane is destroyed, which stops and joins it).
class consoleQueryWorker {
 public:
  consoleQueryWorker(Clock& clock, const Context& stop);
  ~consoleQueryWorker();
  consoleQueryWorker(const consoleQueryWorker&) = delete;
  consoleQueryWorker& operator=(const consoleQueryWorker&) = delete;

  // One query: at most 1 s, the refusal once the broker stops, a classification time-out when
  // the deadline passes first. report (may be null) receives the diagnostic when one is due.
  consoleResult queryObserved(const consoleObserve& observe, const machineservice::StepCallback& progress,
                              std::string_view lane, uint8_t endpoint, uint32_t operation,
                              const consoleQueryReport& report);

 private:
  struct consoleQuery;
  consoleQueryWorker(Clock& clock, std::pair<Context, Canceler> stop);
  void serve();

  Clock* clock_;
  Context stop_;
  Canceler cancel_;
  std::once_flag once_;
  std::jthread task_;
  std::mutex mu_;  // guards pending_ and active_
  std::condition_variable_any wake_;
  std::deque<std::shared_ptr<consoleQuery>> pending_;  // requesters waiting for the hand-over
  std::shared_ptr<consoleQueryTrace> active_;
};

// Writes queued diagnostics as event 606, one at a time, on a task started on first use.
class consoleQueryReporter {
 public:
  // write: opens the source, writes one information event 606 with the text, closes the source;
  // a failure drops that diagnostic.
  using Write = std::function<Status(std::string_view text)>;
  explicit consoleQueryReporter(Write write);
  // Writes into the event log (null: every diagnostic is dropped).
  static Write EventLogWrite(std::shared_ptr<const platform::EventLog> log);
  ~consoleQueryReporter();
  consoleQueryReporter(const consoleQueryReporter&) = delete;
  consoleQueryReporter& operator=(const consoleQueryReporter&) = delete;

  // Queues without waiting; false (the diagnostic lost) when 8 already wait.
  bool reportConsoleQuery(const consoleQueryDiagnostic& d);

  static constexpr size_t kQueue = 8;

 private:
  Write write_;
  sync::BoundedQueue<consoleQueryDiagnostic> queue_{kQueue};
  std::once_flag once_;
  std::stop_source stop_;
  std::jthread task_;
};

// The process's reporter. It writes nothing until the program installs its event log.
void InstallConsoleQueryLog(std::shared_ptr<const platform::EventLog> log);
bool reportConsoleQuery(const consoleQueryDiagnostic& d);

// The two lanes and the choice of lane per caller. The background lane observes with the
// `desktop` observer, the renewal lane (badge proofs only) with `badgeDesktop`.
class consoleQueryWorkers {
 public:
  consoleQueryWorkers(Clock& clock, const Context& stop, consoleObserve background, consoleObserve renewal,
                      consoleQueryReport report);

  // For the service start, the reconcile loop, status details, device revoke and updates:
  // background lane, endpoint 0, operation 0.
  consoleResult consoleStateObserved(const machineservice::StepCallback& progress = nullptr);
  // For requests: endpoint 6 (Session) with operation 8 (badge proof) runs on the renewal
  // lane, everything else on the background lane.
  consoleResult requestConsoleStateObserved(uint8_t endpoint, uint32_t operation,
                                            const machineservice::StepCallback& progress = nullptr);
  // consoleStateObserved without progress, as a function value.
  std::function<consoleResult()> consoleState();

  static constexpr uint8_t kSessionEndpoint = 6;
  static constexpr uint32_t kBadgeProofOperation = 8;

 private:
  consoleObserve background_observe_, renewal_observe_;
  consoleQueryReport report_;
  consoleQueryWorker background_, renewal_;
};

}  // namespace kiv::host::broker
