// The task runtime: the desktop client's owner of AI computer-use task runs. It admits one run
// at a time in the process on a connected session of a UI document, carries it through its start
// task (history row, input hand-over, dispatch under the sign-in, automation port, engine, a 50 ms
// watch and a preparation deadline), forwards every state change to the UI document as a
// publication, passes prompt answers on, and stops the run when the user, the session, the
// document, the sign-in or the desktop client goes away. Every refusal is "task execution
// unavailable" unless stated otherwise.
//
// Locks: mu_ is held only for short reads and writes of its own fields (and, in Retire, across
// the sign-in status read); it ranks kTaskRuntimeLockRank, after the Runtime's source lock and the
// sync owner's locks and before the sign-in's. An execution's lock (kTaskExecutionLockRank) is
// never taken while mu_ is held; under it only trace calls, the run context's cancel and copies
// are made, and the engine's Start, whose target check takes mu_, the Runtime's source lock and the
// sign-in's locks. The foreground slot's lock is taken alone.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "clients/aitasks/adapter.h"
#include "clients/aitasks/product.h"
#include "clients/aitasks/run.h"
#include "clients/aitasks/target.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/identity/owner.h"
#include "p2p/outbound/http.h"

namespace kiv::clients::aitasks {

inline constexpr int kTaskRuntimeLockRank = 1050;
// An execution's lock ranks before the Runtime's source lock: the engine's start checks the run's
// target (the Runtime's record, the session manager, the sign-in) while the lock is held.
inline constexpr int kTaskExecutionLockRank = 25;

// A UI document, compared by identity.
using NativeRef = std::shared_ptr<const void>;

struct TaskPublication {
  std::string Topic;      // "tasks"
  std::string Event;  // "tasks.changed"
  std::string Data;       // the event's JSON
  bool Prompt = false;
};

// What the runtime needs of the desktop runtime and the UI layer around it.
class TaskEnvironment : public TaskTargetChecks {
 public:
  virtual std::vector<std::string> AutomationProtocols() = 0;
  virtual Status EnableUUIDSessionIDs() = 0;
  // The desktop Document of a UI document, or the lookup's own error.
  virtual Result<std::shared_ptr<desktopstate::Document>> document(const NativeRef& native) = 0;
  virtual bool nativeCurrent(const NativeRef& native) = 0;
  virtual bool VaultOpen() = 0;
  virtual Result<ownedTarget> OwnedAutomationTarget(const std::shared_ptr<desktopstate::Document>& document,
                                                    const std::string& session, uint64_t generation) = 0;
  virtual std::shared_ptr<focus::AutomationReservation> reserveTaskInput(const ownedTarget& target) = 0;
  // The UI command layer's start record of the run.
  virtual Status BindTaskStart(const Context& ctx, const std::string& run_id, std::function<void()> cancel,
                               std::function<Event()> snapshot) = 0;
  virtual bool taskResponseSurfaceCurrent(const std::string& run_id, const aiv3::TaskRequest& request) = 0;
  // Keeps the task runtime as the desktop runtime's own; clearTaskRuntime drops it only while it
  // is still that one.
  virtual void InstallTaskRuntime(const std::shared_ptr<desktopstate::TaskRuntime>& tasks) = 0;
  virtual void clearTaskRuntime(const desktopstate::TaskRuntime* tasks) = 0;
};

struct taskExecution;

// Substitutes for tests; absent in normal use.
struct TaskRuntimePorts {
  std::function<Result<std::shared_ptr<taskAutomationPort>>(const Context&, const std::shared_ptr<taskExecution>&,
                                                           std::shared_ptr<const RunEffect>, std::function<bool()>,
                                                           const ownedTarget&, const aiv3::TaskRequest&)>
      open;
  std::shared_ptr<p2p::outbound::Transport> transport;
  std::function<Status(const Context&, Duration)> sleep;
};

// One admitted run.
struct taskExecution {
  std::string id;
  std::shared_ptr<desktopstate::Document> document;
  NativeRef native;
  uint64_t epoch = 0;
  ownedTarget target;
  std::shared_ptr<focus::AutomationReservation> reservation;
  Context ctx = Context::Background();
  std::function<void()> cancel = [] {};
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();

  sync::RankedMutex mu{kTaskExecutionLockRank, "aitasks.execution"};
  taskdata::HistoryRow history;                     // guarded by mu
  std::shared_ptr<TaskLocalPermit> historyPermit;   // set before the start task begins
  uint32_t cancelSource = 0;                        // guarded by mu
  std::shared_ptr<aitasks::Run> run;                // guarded by mu
  Event event;                                      // guarded by mu
  std::shared_ptr<taskAutomationPort> input;        // guarded by mu
  bool preparationTimedOut = false;                 // guarded by mu
  struct deadline {
    MonoTime expires;
    std::shared_ptr<Timer> timer;
  };
  std::shared_ptr<deadline> preparation;  // guarded by mu
};

// A run as the desktop's check of an answer's surface reads it: the execution (its identity), its
// automation's prompt side (none before its port opened, or for a port without one) and its
// target.
struct TaskAnswerRun {
  const void* execution = nullptr;
  std::shared_ptr<TaskPromptAutomation> automation;
  ownedTarget target;
};

class TaskRuntime final : public desktopstate::TaskRuntime, public std::enable_shared_from_this<TaskRuntime> {
 public:
  using Publish = std::function<Status(const NativeRef&, const TaskPublication&)>;

  static Result<std::shared_ptr<TaskRuntime>> NewTaskRuntime(std::shared_ptr<identity::LoginIdentity> identity,
                                                             std::shared_ptr<TaskEnvironment> runtime,
                                                             std::string model_origin, Clock& clock = SystemClock(),
                                                             TaskRuntimePorts ports = {},
                                                             ForegroundSlot& slot = ForegroundTaskSlot());
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Joins the runtime's tasks (a task that drops the last reference lets its own thread go).
  ~TaskRuntime() override;

  Status Bind(Publish publish);
  Result<json::Value> ExecuteTask(const Context& ctx, const NativeRef& native,
                                  const std::shared_ptr<TaskLocalPermit>& permit, const aiv3::TaskRequest& request);
  Result<json::Value> CancelTask(const Context& ctx, const NativeRef& native, const aiv3::TaskRequest& request);
  Result<json::Value> RespondTask(const Context& ctx, const NativeRef& native, const aiv3::TaskRequest& request);
  std::optional<Event> TaskRun(const NativeRef& native);
  std::optional<Event> TaskRunFor(const NativeRef& native, const std::string& run_id);
  // The current run of that id; none when it is not the current run.
  std::optional<TaskAnswerRun> AnswerRun(const std::string& run_id);
  void TaskReplyDiagnostic(const NativeRef& native, const std::string& run_id, uint32_t code, uint64_t value);
  void Background();
  void Foreground();
  void cancelSession(const desktopstate::Document& document, const std::string& session, uint64_t generation);
  void CancelDocument(const desktopstate::Document& document) override;
  void JoinDocument(const desktopstate::Document& document);
  void Retire();
  void Join();
  void Close() override;
  // Whether every listed task execution has ended, read without waiting.
  bool ExecutionsFinished() override;

  // Internal steps, reachable for tests.
  bool available(const std::shared_ptr<desktopstate::Document>& document, uint64_t epoch);
  bool requestCancel(const std::shared_ptr<taskExecution>& run, uint32_t source);
  void failed(const std::shared_ptr<taskExecution>& run, const std::string& reason);
  void release(const std::shared_ptr<taskExecution>& run);
  void releaseInput(const std::shared_ptr<taskExecution>& run);
  std::shared_ptr<taskExecution::deadline> setPreparationBudget(const std::shared_ptr<taskExecution>& run, Duration budget);

 private:
  TaskRuntime(std::shared_ptr<identity::LoginIdentity> identity, identity::TaskSessionDispatcher* dispatch,
              std::shared_ptr<TaskEnvironment> runtime, std::string model_origin, Clock& clock, TaskRuntimePorts ports,
              ForegroundSlot& slot);
  void start(std::shared_ptr<taskExecution> run, aiv3::Task task, aiv3::TaskRequest request);
  Status body(const std::shared_ptr<taskExecution>& run, const aiv3::Task& task, const aiv3::TaskRequest& request,
              const Context& ctx, const identity::TaskEffect& effect, std::string& reason);
  bool TargetCheck(const std::shared_ptr<taskExecution>& run);
  void StoreEvent(const std::shared_ptr<taskExecution>& run, Event event);
  void publishEvent(const std::shared_ptr<taskExecution>& run, const Event& event);
  std::shared_ptr<taskExecution> cancel(uint32_t source);
  Result<std::shared_ptr<taskExecution>> owned(const NativeRef& native, const std::string& run_id);
  void preparationExpired(const std::shared_ptr<taskExecution>& run, const std::shared_ptr<taskExecution::deadline>& d);
  void stopPreparationDeadline(const std::shared_ptr<taskExecution>& run);
  Status writeHistory(const std::shared_ptr<taskExecution>& run, const Event& event);
  void ReleaseDetached(const std::shared_ptr<taskExecution>& run);
  std::shared_ptr<taskExecution> CurrentRun();

  const std::shared_ptr<identity::LoginIdentity> identity_;
  identity::TaskSessionDispatcher* const dispatch_;
  const std::shared_ptr<TaskEnvironment> runtime_;
  const std::string origin_;
  Clock& clock_;
  const TaskRuntimePorts ports_;
  ForegroundSlot& slot_;

  sync::RankedMutex mu_{kTaskRuntimeLockRank, "aitasks.task-runtime"};
  Publish publish_;                                  // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
  bool background_ = false;                          // guarded by mu_
  uint64_t retiredEpoch_ = 0;                        // guarded by mu_
  std::shared_ptr<taskExecution> current_;           // guarded by mu_
  std::deque<std::shared_ptr<taskExecution>> executions_;  // guarded by mu_

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;  // guarded by tasks_mu_; joined by Close
};

// The run's reason when its dispatch failed.
std::string taskDispatchFailure(const Error& err, const std::string& reason);

inline constexpr Duration kPreparationBudget = std::chrono::seconds(30);
inline constexpr Duration kWatchPeriod = std::chrono::milliseconds(50);
inline constexpr size_t kKeptExecutions = 65;

}  // namespace kiv::clients::aitasks
