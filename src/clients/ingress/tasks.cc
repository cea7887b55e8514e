#include "clients/ingress/tasks.h"

#include <algorithm>
#include <stop_token>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/accountgraph/tasks.h"
#include "clients/aitasks/taskdata.h"
#include "clients/ingress/sync_records.h"

namespace kiv::clients::ingress {

KIV_DEFINE_SENTINEL(ErrAIAuthorityUnavailable, "AI authority unavailable")
KIV_DEFINE_SENTINEL(ErrAIDocumentMismatch, "AI document mismatch")
KIV_DEFINE_SENTINEL(ErrAIDocumentUnavailable, "AI document unavailable")
KIV_DEFINE_SENTINEL(ErrAIRequestReplay, "AI request replay")
KIV_DEFINE_SENTINEL(ErrAIIntentRejected, "AI intent rejected")
KIV_DEFINE_SENTINEL(ErrTaskStartUnavailable, "task start unavailable")
KIV_DEFINE_SENTINEL(ErrTaskStartConsumed, "task start consumed or cancelled")
KIV_DEFINE_SENTINEL(ErrTaskStartPinned, "task start already pinned")
KIV_DEFINE_SENTINEL(ErrTaskSnapshotFenceChanged, "desktop snapshot fence changed")
KIV_DEFINE_SENTINEL(ErrAIDocumentRetired, "AI document retired")
KIV_DEFINE_SENTINEL(ErrAIPrepareRejected, "AI prepare rejected")
KIV_DEFINE_SENTINEL(ErrAILocalAuthorityUnavailable, "AI local authority unavailable")
KIV_DEFINE_SENTINEL(ErrAIActionRejected, "AI action rejected")
KIV_DEFINE_SENTINEL(ErrAIPrepareReplay, "AI prepare replay")
KIV_DEFINE_SENTINEL(ErrAIPrepareUnavailable, "AI prepare unavailable")
KIV_DEFINE_SENTINEL(ErrAIPermitUnavailable, "AI permit unavailable")
KIV_DEFINE_SENTINEL(ErrAICommandUnavailable, "AI command unavailable")
KIV_DEFINE_SENTINEL(ErrTaskStartUnknown, "task start unknown or retired")
KIV_DEFINE_SENTINEL(ErrNativeIdentityUnavailable, "native identity unavailable")

namespace {

constexpr Duration kNonceLife = std::chrono::seconds(120);
constexpr Duration kIntentLife = std::chrono::seconds(30);

// The address is the key of the task-start context value.
const int kTaskStartKey = 0;

json::Value Sorted(const json::Value& v) {
  if (const auto* o = v.if_object()) {
    json::Object out = *o;
    std::stable_sort(out.begin(), out.end(), [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
    for (auto& m : out) m.value = Sorted(m.value);
    return json::Value(std::move(out));
  }
  if (const auto* a = v.if_array()) {
    json::Array out;
    for (const auto& e : *a) out.push_back(Sorted(e));
    return json::Value(std::move(out));
  }
  return v;
}

void Set(json::Value& object, std::string_view name, json::Value value) {
  json::Object* o = object.if_object();
  if (!o) return;
  for (auto& m : *o) {
    if (m.name == name) {
      m.value = std::move(value);
      return;
    }
  }
  o->push_back({std::string(name), std::move(value)});
}

bool RunReleased(const json::Value& run) {
  const json::Value* input = run.Find("inputReleased");
  const json::Value* slot = run.Find("slotReleased");
  return input && slot && input->if_bool() && *input->if_bool() && slot->if_bool() && *slot->if_bool();
}

bool Pinning(const std::string& phase) { return phase == "consumed" || phase == "accepted" || phase == "cancelling"; }

}  // namespace

std::uint64_t TaskRequest::contextGeneration() const { return number("contextGeneration"); }

std::string TaskRequest::text(std::string_view member) const {
  const json::Value* v = object.Find(member);
  return v && v->is_string() ? *v->if_string() : std::string();
}

std::uint64_t TaskRequest::number(std::string_view member) const {
  const json::Value* v = object.Find(member);
  if (!v) return 0;
  auto n = v->ToUint64();
  return n ? *n : 0;
}

std::string SortedJSON(const json::Value& value) { return json::Encode(Sorted(value), json::WriteOptions{}); }

json::Value taskFailure(const Error& err) {
  std::string_view cls = "authorization", code = "TASKS_UNAVAILABLE";
  if (Is(err, accountgraph::ErrTaskRevisionConflict())) {
    cls = "conflict";
    code = "TASKS_REVISION_CONFLICT";
  } else if (Is(err, aitasks::taskdata::ErrInvalidTaskData())) {
    cls = "validation";
    code = "TASKS_INVALID";
  } else if (Is(err, aitasks::taskdata::ErrTaskCapacity())) {
    cls = "unavailable";
    code = "TASKS_CAPACITY";
  }
  return json::Value(json::Object{
      {"class", json::Value(cls)}, {"code", json::Value(code)}, {"retryable", json::Value(false)}});
}

json::Value taskRefusalReply(std::string_view code) {
  return json::Value(json::Object{
      {"class", json::Value("authorization")}, {"code", json::Value(code)}, {"retryable", json::Value(false)}});
}

std::optional<std::string> taskAction(const json::Value& request) {
  const json::Object* o = request.if_object();
  if (!o) return std::nullopt;
  json::Object rest;
  for (const auto& m : *o) {
    if (m.name != "contextGeneration" && m.name != "requestNonce" && m.name != "intentId") rest.push_back(m);
  }
  return SortedJSON(json::Value(std::move(rest)));
}

json::Value BoundTaskList(const json::Value& list, const std::function<std::size_t(const json::Value&)>& encoded_size) {
  if (encoded_size(list) <= kTaskListReplyCap) return list;
  json::Value copy = list;
  if (json::Value* tasks = copy.if_object() ? copy.Find("tasks") : nullptr) {
    if (json::Array* a = tasks->if_array()) {
      for (auto& task : *a) {
        if (task.Find("instruction")) Set(task, "instruction", json::Value(kInstructionOmitted));
      }
    }
  }
  return copy;
}

void taskStartRecord::refused() {
  std::lock_guard lock(mu);
  if (!runID.empty()) return;
  phase = "released";
  outcome = "refused";
}

std::string taskStartRecord::Phase() const {
  std::lock_guard lock(mu);
  return phase;
}

std::string taskStartRecord::Outcome() const {
  std::lock_guard lock(mu);
  return outcome;
}

Context WithTaskStart(const Context& parent, std::shared_ptr<taskStartRecord> record) {
  return WithValue(parent, &kTaskStartKey, std::move(record));
}

bool BindTaskStart(const Context& ctx, std::string run_id, std::function<void()> cancel,
                   std::function<std::optional<json::Value>()> projection) {
  auto record = std::static_pointer_cast<taskStartRecord>(ctx.Value(&kTaskStartKey));
  if (!record) return true;
  std::lock_guard lock(record->mu);
  if (record->phase != "consumed") return false;
  record->runID = std::move(run_id);
  record->cancel = std::move(cancel);
  record->projection = std::move(projection);
  record->phase = "accepted";
  return true;
}

void TaskJournal::pruneStarts(Time at) {
  std::vector<std::shared_ptr<taskStartRecord>> released;
  for (auto& [ref, record] : starts) {
    std::string intent;
    {
      std::lock_guard lock(record->mu);
      if (record->phase == "prepared" && !(record->expires > at)) {
        record->phase = "released";
        record->outcome = "expired";
        intent = record->intent;
      }
      if (record->phase == "released") released.push_back(record);
    }
    if (!intent.empty()) intents.erase(intent);
  }
  std::stable_sort(released.begin(), released.end(),
                   [](const auto& a, const auto& b) { return a->expires < b->expires; });
  for (std::size_t i = 0; released.size() - i > kMaxReleasedStarts; ++i) starts.erase(released[i]->ref);
}

void TaskJournal::pruneTaskAuthority(Time at) {
  pruneStarts(at);
  std::erase_if(intents, [&](const auto& entry) { return !(entry.second.expires > at); });
  std::erase_if(taskNonces, [&](const auto& entry) { return !(entry.second > at); });
}

json::Value TaskJournal::startProjection(taskStartRecord& record, TaskRunLookup* lookup) {
  std::string run_id;
  std::function<std::optional<json::Value>()> projection;
  {
    std::lock_guard lock(record.mu);
    run_id = record.runID;
    projection = record.projection;
  }
  std::optional<json::Value> run;
  if (projection) run = projection();
  if (!run && !run_id.empty() && lookup) run = lookup->TaskRunFor(run_id);
  if (run && !run->is_object()) run.reset();
  const bool released = run && RunReleased(*run);
  std::lock_guard lock(record.mu);
  if (released) record.phase = "released";
  json::Object o{{"startRef", json::Value(record.ref)}, {"phase", json::Value(record.phase)}};
  if (!record.runID.empty()) o.push_back({"runId", json::Value(record.runID)});
  if (!record.outcome.empty()) o.push_back({"outcome", json::Value(record.outcome)});
  if (run) o.push_back({"run", *run});
  return json::Value(std::move(o));
}

Result<json::Value> TaskJournal::cancelStart(const Context& ctx, std::string_view ref, TaskRunLookup* lookup) {
  std::shared_ptr<taskStartRecord> record;
  {
    std::lock_guard lock(mu);
    if (auto it = starts.find(ref); it != starts.end()) record = it->second;
  }
  if (!record || !record->permit || !record->permit->Current(ctx)) return Fail(ErrTaskStartUnknown());
  (void)startProjection(*record, lookup);
  std::function<void()> cancel;
  bool was_released = false;
  {
    std::lock_guard lock(record->mu);
    was_released = record->phase == "released";
    if (!was_released) {
      const bool prepared = record->phase == "prepared";
      record->phase = "cancelling";
      cancel = record->cancel;
      if (prepared) {
        record->phase = "released";
        record->outcome = "cancelledBeforeConsumption";
      }
    }
  }
  if (!was_released) {
    {
      std::lock_guard lock(mu);
      intents.erase(record->intent);
    }
    if (cancel) cancel();
  }
  return startProjection(*record, lookup);
}

std::string TaskDispatch::DrawReference(std::string_view prefix) {
  Bytes random = crypto::RandomBytes(16);
  if (random.size() != 16) return {};
  return std::string(prefix) + encoding::HexEncode(random);
}

Result<std::string> TaskDispatch::reply(TaskDocument& document, const TaskMethod& method, std::string_view nonce,
                                        bool ok, json::Value result) {
  json::Value object(json::Object{
      {"v", json::Value(3)},
      {"messageType", json::Value("reply")},
      {"command", json::Value(method.Command)},
      {"reply", json::Value(method.Command + ".reply")},
      {"method", json::Value(method.Name)},
      {"requestNonce", json::Value(nonce)},
      {"ok", json::Value(ok)},
      {"result", std::move(result)},
  });
  std::string text = SortedJSON(object);
  if (auto checked = document.ValidateReply(text); !checked) return Fail(checked.error());
  return text;
}

// The progress marks of a "tasks.list" call, the cause of its boundary row. Each mark has a
// cause of its own, so that a row tells a missing owner from a call that got past the nonce.
enum : std::uint8_t {
  kListStart = 7,
  kListOwnerMissing = 10,
  kListDocumentNotCurrent = 1,
  kListContinuationNotCurrent = 4,
  kListAuthorityPassed = 8,
  kListJournalFound = 3,
  kListJournalPruned = 9,
  kListNonceAccepted = 11,
};

Result<std::string> TaskDispatch::dispatchTasks(const Context& ctx, TaskDocument& document, TaskJournal& journal,
                                                const TaskMethod& method, const json::Value& request_value) {
  std::uint8_t progress = kListStart;
  auto out = DispatchTraced(ctx, document, journal, method, request_value, progress);
  if (method.Command == "tasks.list") {
    clientdiagnostics::Row row;
    row.Stage = 1;
    row.Error = out ? 0 : 7;
    row.Cause = progress;
    record_row_(&ctx, row);
  }
  return out;
}

Result<std::string> TaskDispatch::DispatchTraced(const Context& ctx, TaskDocument& document, TaskJournal& journal,
                                                 const TaskMethod& method, const json::Value& request_value,
                                                 std::uint8_t& progress) {
  if (!tasksOwner) {
    progress = kListOwnerMissing;
    return Fail(ErrAIAuthorityUnavailable());
  }
  if (!document.Current()) {
    progress = kListDocumentNotCurrent;
    return Fail(ErrAIAuthorityUnavailable());
  }
  if (!document.ContinuationCurrent(ctx)) {
    progress = kListContinuationNotCurrent;
    return Fail(ErrAIAuthorityUnavailable());
  }
  progress = kListAuthorityPassed;
  TaskRequest request{request_value};
  if (!request_value.is_object() || !request_value.Find("contextGeneration") ||
      !request_value.Find("contextGeneration")->ToUint64() || request.contextGeneration() != document.ContextGeneration() ||
      request.text("requestNonce").empty()) {
    return Fail(ErrAIDocumentMismatch());
  }
  const std::string nonce = request.text("requestNonce");
  const std::string& command = method.Command;
  intentRecord intent;
  std::shared_ptr<taskStartRecord> start;
  progress = kListJournalFound;
  {
    std::unique_lock lock(journal.mu);
    const Time at = now->Now();
    journal.pruneTaskAuthority(at);
    progress = kListJournalPruned;
    if (journal.taskNonces.contains(nonce) || journal.taskNonces.size() >= kMaxTaskNonces) {
      return Fail(ErrAIRequestReplay());
    }
    journal.taskNonces.emplace(nonce, at + kNonceLife);
    progress = kListNonceAccepted;
    if (command != "tasks.list") {
      auto it = journal.intents.find(request.text("intentId"));
      if (it == journal.intents.end()) return Fail(ErrAIIntentRejected());
      intent = std::move(it->second);
      journal.intents.erase(it);
      const auto action = taskAction(request_value);
      if (!(intent.expires > at) || intent.command != command || !action || *action != intent.action || !intent.task) {
        return Fail(ErrAIIntentRejected());
      }
    }
    if (command == "tasks.execute") {
      const bool current = intent.taskControl != 0 && intent.taskSubscription != 0 &&
                           document.ControlGeneration() == intent.taskControl &&
                           document.SubscriptionGeneration() == intent.taskSubscription &&
                           document.ContinuationCurrent(ctx);
      if (!current) {
        if (intent.start) intent.start->refused();
        lock.unlock();
        return reply(document, method, nonce, false, taskRefusalReply("TASKS_UNAVAILABLE"));
      }
      if (!intent.start) return Fail(ErrTaskStartUnavailable());
      start = intent.start;
      std::lock_guard record_lock(start->mu);
      if (start->phase != "prepared") return Fail(ErrTaskStartConsumed());
      for (const auto& [ref, other] : journal.starts) {
        if (other == start) continue;
        std::lock_guard other_lock(other->mu);
        if (Pinning(other->phase)) return Fail(ErrTaskStartPinned());
      }
      start->phase = "consumed";
    }
  }

  // The reply diagnostics of a cancel or an execute, recorded on every way out from here.
  auto* diagnostics = dynamic_cast<TaskReplyDiagnostics*>(taskExecution.get());
  std::uint64_t outcome = 2;
  std::string diagnostic_run = request.text("runId");
  const bool run_diagnostics = diagnostics && (command == "tasks.cancel" || command == "tasks.execute");
  if (run_diagnostics && command == "tasks.cancel") diagnostics->TaskReplyDiagnostic(diagnostic_run, 7, 0);
  struct RecordEnd {
    TaskReplyDiagnostics* sink;
    std::uint64_t event;
    const std::string& run;
    const std::uint64_t& outcome;
    ~RecordEnd() {
      if (sink) sink->TaskReplyDiagnostic(run, event, outcome);
    }
  } record_end{run_diagnostics ? diagnostics : nullptr, command == "tasks.cancel" ? 8u : 28u, diagnostic_run, outcome};

  auto bounded = WithCancel(ctx);
  const Context& derived = bounded.first;
  const Context document_ctx = document.DocumentContext();
  std::stop_callback on_document_end(document_ctx.StopToken(), [&bounded] { bounded.second(); });
  Context run_ctx = start ? WithTaskStart(derived, start) : derived;
  struct EndStart {
    std::shared_ptr<taskStartRecord> record;
    ~EndStart() {
      if (record) record->refused();
    }
  } end_start{start};

  bool ok = false;
  json::Value result;
  auto fail_with = [&](const Error& err) {
    ok = false;
    result = taskFailure(err);
  };
  std::optional<Error> error;
  if (command == "tasks.list" || command == "tasks.save" || command == "tasks.delete") {
    std::shared_ptr<TaskLocalPermit> permit = intent.task;
    bool have_permit = true;
    if (command == "tasks.list") {
      auto prepared = tasksOwner->PrepareTaskLocal(run_ctx);
      if (!prepared) {
        fail_with(prepared.error());
        have_permit = false;
      } else {
        permit = *prepared;
      }
    }
    if (have_permit && !permit) {
      fail_with(ErrAIPermitUnavailable());
    } else if (have_permit) {
      if (auto current = permit->Current(run_ctx); !current) {
        fail_with(current.error());
      } else if (!document.ContinuationCurrent(ctx)) {
        error = ErrTaskSnapshotFenceChanged();
      } else {
        Result<json::Value> done = command == "tasks.list"   ? permit->List(run_ctx)
                                   : command == "tasks.save" ? permit->Save(run_ctx, request)
                                                             : permit->Delete(run_ctx, request);
        if (!done) {
          fail_with(done.error());
        } else if (auto again = permit->Current(run_ctx); !again) {
          fail_with(again.error());
        } else {
          ok = true;
          result = std::move(*done);
        }
      }
    }
    if (ok && command == "tasks.list" && result.is_object()) {
      const std::string ref = request.text("startRef");
      if (!ref.empty()) {
        std::shared_ptr<taskStartRecord> record;
        {
          std::lock_guard lock(journal.mu);
          if (auto it = journal.starts.find(ref); it != journal.starts.end()) record = it->second;
        }
        if (!record || !record->permit || !record->permit->Current(run_ctx)) {
          Set(result, "start", json::Value(json::Object{{"startRef", json::Value(ref)}, {"phase", json::Value("unknown")}}));
        } else {
          Set(result, "start",
              journal.startProjection(*record, dynamic_cast<TaskRunLookup*>(taskExecution.get())));
        }
      }
      // The document's run, when it has one: the reply's "run" is an object or absent.
      if (taskExecution) {
        json::Value run = taskExecution->TaskRun();
        if (!run.is_null()) Set(result, "run", std::move(run));
      }
    }
  } else if (command == "tasks.cancel" && !request.text("startRef").empty()) {
    auto cancelled = journal.cancelStart(run_ctx, request.text("startRef"),
                                         dynamic_cast<TaskRunLookup*>(taskExecution.get()));
    if (cancelled) {
      ok = true;
      result = std::move(*cancelled);
    } else {
      fail_with(cancelled.error());
    }
  } else if (command == "tasks.cancel" || command == "tasks.execute" || command == "tasks.respond") {
    if (!taskExecution) {
      result = json::Value(json::Object{{"class", json::Value("unavailable")},
                                        {"code", json::Value("TASKS_EXECUTION_UNAVAILABLE")},
                                        {"retryable", json::Value(false)}});
    } else if (!intent.task || !intent.task->Current(run_ctx) || !document.ContinuationCurrent(ctx)) {
      fail_with(ErrAIAuthorityUnavailable());
    } else {
      Result<json::Value> done = command == "tasks.cancel"    ? taskExecution->CancelTask(run_ctx, request)
                                 : command == "tasks.execute" ? taskExecution->ExecuteTask(run_ctx, intent.task, request)
                                                              : taskExecution->RespondTask(run_ctx, request);
      if (done) {
        ok = true;
        result = std::move(*done);
      } else {
        fail_with(done.error());
      }
    }
  } else {
    fail_with(ErrAICommandUnavailable());
  }
  if (command == "tasks.execute" && result.is_object()) {
    const json::Value* run = result.Find("runId");
    diagnostic_run = run && run->is_string() ? *run->if_string() : std::string();
  }
  if (error) return Fail(*error);

  if (!document.Current() || derived.Done() || !document.ContinuationCurrent(ctx)) {
    outcome = 3;
    return Fail(ErrAIDocumentRetired());
  }
  if (ok && (command == "tasks.save" || command == "tasks.delete")) {
    (void)document.Publish("tasks", "tasks.library.changed",
                           json::Value(json::Object{{"revision", json::Value(request.number("expectedRevision") + 1)}}));
  }
  if (ok && command == "tasks.list") {
    result = BoundTaskList(result, [&](const json::Value& list) {
      json::Value object(json::Object{
          {"v", json::Value(3)},
          {"messageType", json::Value("reply")},
          {"command", json::Value(method.Command)},
          {"reply", json::Value(method.Command + ".reply")},
          {"method", json::Value(method.Name)},
          {"requestNonce", json::Value(nonce)},
          {"ok", json::Value(true)},
          {"result", list},
      });
      return SortedJSON(object).size();
    });
  }
  auto answered = reply(document, method, nonce, ok, std::move(result));
  if (answered) outcome = 1;
  if (answered && diagnostics && command == "tasks.list") diagnostics->TaskReplyDiagnostic("", 11, 1);
  return answered;
}

Result<std::string> TaskDispatch::prepareTaskIntent(const Context& ctx, TaskDocument& document, TaskJournal& journal,
                                                    const TaskMethod& method, const json::Value& request_value) {
  TaskRequest request{request_value};
  const std::string requested = request.text("requestedCommand");
  const json::Value* generation = request_value.is_object() ? request_value.Find("contextGeneration") : nullptr;
  if (!generation || !generation->ToUint64() || request.contextGeneration() != document.ContextGeneration() ||
      !requested.starts_with("tasks.") || requested == "tasks.list" || request.text("requestNonce").empty()) {
    return Fail(ErrAIPrepareRejected());
  }
  const std::string nonce = request.text("requestNonce");
  if (!tasksOwner) return Fail(ErrAILocalAuthorityUnavailable());
  auto permit = tasksOwner->PrepareTaskLocal(ctx);
  if (!permit || !*permit) return Fail(ErrAILocalAuthorityUnavailable());
  const json::Value* action = request_value.Find("action");
  if (!action || !action->is_object()) return Fail(ErrAIActionRejected());
  const std::string canonical = *taskAction(*action);
  const std::string intent_ref = DrawReference("intent-");
  if (intent_ref.empty()) return Fail(ErrNativeIdentityUnavailable());

  const bool permit_current = (*permit)->Current(ctx).has_value();
  if (auto code = document.PrepareContinuation(ctx, permit_current, false)) {
    return reply(document, method, nonce, false, taskRefusalReply(*code));
  }
  std::vector<std::shared_ptr<taskStartRecord>> records;
  {
    std::lock_guard lock(journal.mu);
    for (const auto& [ref, record] : journal.starts) records.push_back(record);
  }
  for (const auto& record : records) (void)journal.startProjection(*record, dynamic_cast<TaskRunLookup*>(taskExecution.get()));

  std::lock_guard lock(journal.mu);
  const Time at = now->Now();
  journal.pruneTaskAuthority(at);
  if (auto code = document.PrepareContinuation(ctx, true, true)) {
    return reply(document, method, nonce, false, taskRefusalReply(*code));
  }
  if (journal.intents.size() >= kMaxTaskIntents || journal.starts.size() >= kMaxTaskStarts ||
      journal.taskNonces.size() >= kMaxTaskNonces) {
    return Fail(ErrAIPrepareUnavailable());
  }
  if (journal.taskNonces.contains(nonce)) return Fail(ErrAIPrepareReplay());
  journal.taskNonces.emplace(nonce, at + kNonceLife);
  const Time expires = at + kIntentLife;
  intentRecord record;
  record.command = requested;
  record.action = canonical;
  record.expires = expires;
  record.task = *permit;
  std::string start_ref;
  if (requested == "tasks.execute") {
    start_ref = DrawReference("start-");
    if (start_ref.empty()) return Fail(ErrNativeIdentityUnavailable());
    record.start = std::make_shared<taskStartRecord>(start_ref, intent_ref, expires, *permit);
    journal.starts.emplace(start_ref, record.start);
    record.taskControl = document.ControlGeneration();
    record.taskSubscription = document.SubscriptionGeneration();
  }
  journal.intents.emplace(intent_ref, std::move(record));
  json::Object result{{"intentRef", json::Value(intent_ref)},
                      {"requestedCommand", json::Value(requested)},
                      {"expiresAt", json::Value(FormatSyncV3Timestamp(expires))}};
  if (!start_ref.empty()) result.push_back({"startRef", json::Value(start_ref)});
  return reply(document, method, nonce, true, json::Value(std::move(result)));
}

}  // namespace kiv::clients::ingress
