// The AI-task branch of the UI command processor: the account-local task library commands
// ("tasks.list", "tasks.save", "tasks.delete") through a task-local permit, the run commands
// ("tasks.execute", "tasks.cancel", "tasks.respond") through the task executor, and the intent
// preparation every mutating task command needs; with the start records that link a prepared
// "tasks.execute" intent to the run the executor creates.
//
// Each UI document has one task journal: its start records, prepared intents and task nonces.
// What the dispatch needs of the processor (the document's currentness and generations, the call's
// continuation, publication and the reply check) it reads through TaskDocument.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/clientdiagnostics/rows.h"

namespace kiv::clients::ingress {

const Error& ErrAIAuthorityUnavailable();     // "AI authority unavailable"
const Error& ErrAIDocumentMismatch();         // "AI document mismatch"
const Error& ErrAIDocumentUnavailable();      // "AI document unavailable"
const Error& ErrAIRequestReplay();            // "AI request replay"
const Error& ErrAIIntentRejected();           // "AI intent rejected"
const Error& ErrTaskStartUnavailable();       // "task start unavailable"
const Error& ErrTaskStartConsumed();          // "task start consumed or cancelled"
const Error& ErrTaskStartPinned();            // "task start already pinned"
const Error& ErrTaskSnapshotFenceChanged();   // "desktop snapshot fence changed"
const Error& ErrAIDocumentRetired();          // "AI document retired"
const Error& ErrAIPrepareRejected();          // "AI prepare rejected"
const Error& ErrAILocalAuthorityUnavailable();  // "AI local authority unavailable"
const Error& ErrAIActionRejected();           // "AI action rejected"
const Error& ErrAIPrepareReplay();            // "AI prepare replay"
const Error& ErrAIPrepareUnavailable();       // "AI prepare unavailable"
const Error& ErrAIPermitUnavailable();        // "AI permit unavailable"
const Error& ErrAICommandUnavailable();       // "AI command unavailable"
const Error& ErrTaskStartUnknown();           // "task start unknown or retired"
const Error& ErrNativeIdentityUnavailable();  // "native identity unavailable"

inline constexpr std::size_t kTaskListReplyCap = 786432;  // 768 KiB
inline constexpr std::string_view kInstructionOmitted =
    "[Instruction omitted: list capacity. Delete tasks to restore editing.]";
inline constexpr std::size_t kMaxTaskNonces = 4096;
inline constexpr std::size_t kMaxTaskIntents = 256;
inline constexpr std::size_t kMaxTaskStarts = 256;
inline constexpr std::size_t kMaxReleasedStarts = 64;

// The contract's task request, held as its JSON object (members other than the first two and
// "expectedRevision" left out when empty or zero).
struct TaskRequest {
  json::Value object;
  std::uint64_t contextGeneration() const;
  std::string text(std::string_view member) const;
  std::uint64_t number(std::string_view member) const;
};

class TaskLocalPermit {
 public:
  virtual ~TaskLocalPermit() = default;
  virtual Status Current(const Context& ctx) = 0;
  virtual Result<json::Value> Delete(const Context& ctx, const TaskRequest& request) = 0;  // RevisionResult
  virtual Result<json::Value> List(const Context& ctx) = 0;                               // TaskList
  virtual Result<json::Value> Save(const Context& ctx, const TaskRequest& request) = 0;   // SaveResult
};

class TaskLocalOwner {
 public:
  virtual ~TaskLocalOwner() = default;
  virtual Result<std::shared_ptr<TaskLocalPermit>> PrepareTaskLocal(const Context& ctx) = 0;
};

class TaskExecutionOwner {
 public:
  virtual ~TaskExecutionOwner() = default;
  virtual Result<json::Value> CancelTask(const Context& ctx, const TaskRequest& request) = 0;
  virtual Result<json::Value> ExecuteTask(const Context& ctx, const std::shared_ptr<TaskLocalPermit>& permit,
                                          const TaskRequest& request) = 0;
  virtual Result<json::Value> RespondTask(const Context& ctx, const TaskRequest& request) = 0;
  virtual json::Value TaskRun() = 0;
};

// Offered by an executor that can find a run's state by its id.
class TaskRunLookup {
 public:
  virtual ~TaskRunLookup() = default;
  virtual std::optional<json::Value> TaskRunFor(std::string_view run_id) = 0;
};

// Offered by an executor that records the task reply diagnostics: event 7 (a cancel begins),
// 8 (a cancel ends), 28 (an execute ends) and 11 (a list reply left); outcome 1 for a reply that
// was checked and returned, 3 for a document or context retired at the end, 2 for any other end.
class TaskReplyDiagnostics {
 public:
  virtual ~TaskReplyDiagnostics() = default;
  virtual void TaskReplyDiagnostic(std::string_view run_id, std::uint64_t event, std::uint64_t outcome) = 0;
};

// The failure result {"class", "code", "retryable": false} of a failed task operation.
json::Value taskFailure(const Error& err);
// The refusal result {"class": "authorization", "code", "retryable": false}.
json::Value taskRefusalReply(std::string_view code);
// The request re-encoded without "contextGeneration", "requestNonce" and "intentId", members in
// sorted order at every depth; none when it is not an object.
std::optional<std::string> taskAction(const json::Value& request);
// Members in ascending name order at every depth.
std::string SortedJSON(const json::Value& value);
// A "tasks.list" result whose encoded reply (built by `encode`) would exceed the cap is built again
// from a copy whose every task instruction is the omission text.
json::Value BoundTaskList(const json::Value& list, const std::function<std::size_t(const json::Value&)>& encoded_size);

class taskStartRecord {
 public:
  taskStartRecord(std::string ref, std::string intent, Time expires, std::shared_ptr<TaskLocalPermit> permit)
      : ref(std::move(ref)), intent(std::move(intent)), phase("prepared"), expires(expires), permit(std::move(permit)) {}

  // Released with outcome "refused" unless a run is bound.
  void refused();
  std::string Ref() const { return ref; }
  std::string Phase() const;
  std::string Outcome() const;
  std::string Intent() const { return intent; }
  Time Expires() const { return expires; }
  std::shared_ptr<TaskLocalPermit> Permit() const { return permit; }

 private:
  friend class TaskJournal;
  friend class TaskDispatch;
  friend bool BindTaskStart(const Context& ctx, std::string run_id, std::function<void()> cancel,
                            std::function<std::optional<json::Value>()> projection);
  mutable std::mutex mu;
  const std::string ref;
  const std::string intent;
  std::string phase;
  std::string runID;
  std::string outcome;
  const Time expires;
  const std::shared_ptr<TaskLocalPermit> permit;
  std::function<void()> cancel;
  std::function<std::optional<json::Value>()> projection;
};

// The context the execute dispatch hands the executor carries its start record.
Context WithTaskStart(const Context& parent, std::shared_ptr<taskStartRecord> record);
// Called by the executor while it creates a run: false means abandon the run.
bool BindTaskStart(const Context& ctx, std::string run_id, std::function<void()> cancel,
                   std::function<std::optional<json::Value>()> projection);

struct intentRecord {
  std::uint64_t taskControl = 0;
  std::uint64_t taskSubscription = 0;
  std::shared_ptr<taskStartRecord> start;
  std::shared_ptr<TaskLocalPermit> task;
  std::string command;
  std::string action;
  Time expires;
};

// One document's task journal.
class TaskJournal {
 public:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<taskStartRecord>, std::less<>> starts;
  std::map<std::string, intentRecord, std::less<>> intents;
  std::map<std::string, Time, std::less<>> taskNonces;

  // With mu held.
  void pruneStarts(Time now);
  void pruneTaskAuthority(Time now);

  // The record's projection; releases a record whose run released its input and its slot.
  json::Value startProjection(taskStartRecord& record, TaskRunLookup* lookup);
  // The start cancellation of "tasks.cancel" with a start reference.
  Result<json::Value> cancelStart(const Context& ctx, std::string_view ref, TaskRunLookup* lookup);
};

// What the task dispatch reads of the processor for one document and one call.
class TaskDocument {
 public:
  virtual ~TaskDocument() = default;
  virtual bool Current() = 0;
  virtual std::uint64_t ContextGeneration() = 0;
  virtual std::uint64_t SubscriptionGeneration() = 0;
  virtual Context DocumentContext() = 0;
  // The journal's control generation (read with the task journal's lock held).
  virtual std::uint64_t ControlGeneration() = 0;
  // The call's ingress continuation is current for this document.
  virtual bool ContinuationCurrent(const Context& call) = 0;
  // The continuation of a "desktop.intent.prepare" call prepared for a task intent: none when it
  // may go on, else the refusal code ("TASKS_PRE_INTENT_RETIRED" or "TASKS_PRE_INTENT_RESYNC").
  virtual std::optional<std::string> PrepareContinuation(const Context& call, bool permit_current, bool locked) = 0;
  virtual Status Publish(std::string_view topic, std::string_view event, const json::Value& data) = 0;
  // The reply check of the AI reply entry.
  virtual Status ValidateReply(std::string_view reply) = 0;
};

struct TaskMethod {
  std::string Name;
  std::string Command;
};

// Where the "tasks.list" client-boundary rows go: the process's rows unless a test says otherwise.
using TaskRowRecorder = std::function<void(const Context* ctx, const clientdiagnostics::Row& row)>;

class TaskDispatch {
 public:
  TaskDispatch(Clock* clock, std::shared_ptr<TaskLocalOwner> owner, std::shared_ptr<TaskExecutionOwner> executor,
               TaskRowRecorder rows = nullptr)
      : now(clock ? clock : &SystemClock()),
        tasksOwner(std::move(owner)),
        taskExecution(std::move(executor)),
        record_row_(rows ? std::move(rows) : TaskRowRecorder(clientdiagnostics::Record)) {}

  Result<std::string> dispatchTasks(const Context& ctx, TaskDocument& document, TaskJournal& journal,
                                    const TaskMethod& method, const json::Value& request);
  Result<std::string> prepareTaskIntent(const Context& ctx, TaskDocument& document, TaskJournal& journal,
                                        const TaskMethod& method, const json::Value& request);

 private:
  Result<std::string> reply(TaskDocument& document, const TaskMethod& method, std::string_view nonce, bool ok,
                            json::Value result);
  Result<std::string> DispatchTraced(const Context& ctx, TaskDocument& document, TaskJournal& journal,
                                     const TaskMethod& method, const json::Value& request, std::uint8_t& progress);
  std::string DrawReference(std::string_view prefix);

  Clock* now;
  std::shared_ptr<TaskLocalOwner> tasksOwner;
  std::shared_ptr<TaskExecutionOwner> taskExecution;
  TaskRowRecorder record_row_;
};

}  // namespace kiv::clients::ingress
