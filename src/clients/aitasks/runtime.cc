#include "clients/aitasks/runtime.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include "clients/accountgraph/tasks.h"
#include "clients/aitasks/taskwire.h"
#include "clients/identity/tasks.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::aitasks {

namespace td = taskdiagnostics;

namespace {

constexpr Duration kHistoryLimit = std::chrono::seconds(2);
constexpr Duration kHistoryRetry = std::chrono::milliseconds(150);
constexpr Duration kInputReleaseLimit = std::chrono::seconds(2);
constexpr uint32_t kCancelEnded = 13, kCancelUser = 14, kCancelNotCurrent = 16, kCancelNotVisible = 17,
                   kCancelBackground = 18, kCancelDocument = 19, kCancelRetire = 20;

const std::array<std::string_view, 12> kStates = {"preparing", "observing", "infer",      "validate",
                                                  "awaitingUser", "act",    "observe",    "judge",
                                                  "cancelling",   "done",   "failed",     "cancelled"};

uint64_t StatePosition(std::string_view state) {
  for (size_t i = 0; i < kStates.size(); ++i) {
    if (kStates[i] == state) return i + 1;
  }
  return 0;
}

bool Terminal(std::string_view state) { return state == "done" || state == "failed" || state == "cancelled"; }

uint64_t NowMS(Clock& clock) { return uint64_t(std::max<int64_t>(clock.Now().UnixMillis(), 0)); }

json::Value Reply(std::initializer_list<json::Member> members) { return json::Object(members); }

}  // namespace

std::string taskDispatchFailure(const Error& err, const std::string& reason) {
  if (Is(err, identity::ErrTaskAuthorityRetired()) || Is(err, identity::ErrSignInRefreshNeeded())) {
    return "identityUnavailable";
  }
  return reason;
}

TaskRuntime::TaskRuntime(std::shared_ptr<identity::LoginIdentity> identity, identity::TaskSessionDispatcher* dispatch,
                         std::shared_ptr<TaskEnvironment> runtime, std::string model_origin, Clock& clock,
                         TaskRuntimePorts ports, ForegroundSlot& slot)
    : identity_(std::move(identity)),
      dispatch_(dispatch),
      runtime_(std::move(runtime)),
      origin_(std::move(model_origin)),
      clock_(clock),
      ports_(std::move(ports)),
      slot_(slot) {}

Result<std::shared_ptr<TaskRuntime>> TaskRuntime::NewTaskRuntime(std::shared_ptr<identity::LoginIdentity> identity,
                                                                 std::shared_ptr<TaskEnvironment> runtime,
                                                                 std::string model_origin, Clock& clock,
                                                                 TaskRuntimePorts ports, ForegroundSlot& slot) {
  auto* dispatch = dynamic_cast<identity::TaskSessionDispatcher*>(identity.get());
  if (!dispatch || !runtime || !runtime->arbiter() || runtime->AutomationProtocols().empty()) {
    return Fail(ErrExecutionUnavailable());
  }
  if (Status s = runtime->EnableUUIDSessionIDs(); !s) return Fail(s.error());
  std::shared_ptr<TaskEnvironment> environment = runtime;
  std::shared_ptr<TaskRuntime> made(new TaskRuntime(std::move(identity), dispatch, std::move(runtime),
                                                    std::move(model_origin), clock, std::move(ports), slot));
  environment->InstallTaskRuntime(made);
  return made;
}

TaskRuntime::~TaskRuntime() {
  for (auto& t : tasks_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Status TaskRuntime::Bind(Publish publish) {
  if (!publish) return Fail(ErrExecutionUnavailable());
  std::lock_guard hold(mu_);
  if (publish_) return Fail(ErrExecutionUnavailable());
  publish_ = std::move(publish);
  return Ok();
}

std::shared_ptr<taskExecution> TaskRuntime::CurrentRun() {
  std::lock_guard hold(mu_);
  return current_;
}

std::optional<TaskAnswerRun> TaskRuntime::AnswerRun(const std::string& run_id) {
  std::shared_ptr<taskExecution> run = CurrentRun();
  if (!run || run_id.empty() || run->id != run_id) return std::nullopt;
  TaskAnswerRun out;
  out.execution = run.get();
  out.target = run->target;
  std::shared_ptr<taskAutomationPort> input;
  {
    std::lock_guard hold(run->mu);
    input = run->input;
  }
  if (input) out.automation = input->promptAutomation();
  return out;
}

bool TaskRuntime::available(const std::shared_ptr<desktopstate::Document>& document, uint64_t epoch) {
  {
    std::lock_guard hold(mu_);
    if (closed_ || background_ || epoch == retiredEpoch_) return false;
  }
  if (!document || !document->Current()) return false;
  identity::LoginStatus status = identity_->Status();
  if (status.State != identity::kSignedIn || status.AccountEpoch != epoch) return false;
  return runtime_->VaultOpen();
}

// ---- admission ----------------------------------------------------------------------------------

Result<json::Value> TaskRuntime::ExecuteTask(const Context& ctx, const NativeRef& native,
                                             const std::shared_ptr<TaskLocalPermit>& permit,
                                             const aiv3::TaskRequest& request) {
  if (ctx.Done() || !permit || !permit->Current(ctx)) return Fail(ErrExecutionUnavailable());
  {
    std::lock_guard hold(mu_);
    if (!publish_) return Fail(ErrExecutionUnavailable());
  }
  Result<std::shared_ptr<desktopstate::Document>> document = runtime_->document(native);
  if (!document) return Fail(document.error());
  const uint64_t epoch = identity_->Status().AccountEpoch;
  if (!available(*document, epoch)) return Fail(ErrExecutionUnavailable());
  Result<ownedTarget> target = runtime_->OwnedAutomationTarget(*document, request.SessionID, request.ConnectionGeneration);
  if (!target) return Fail(ErrExecutionUnavailable());
  if (!runtime_->automationTargetVisibleDiagnostic(nullptr, *target)) return Fail(ErrExecutionUnavailable());
  Result<aiv3::TaskList> list = permit->List(ctx);
  if (!list) return Fail(list.error());
  std::optional<aiv3::Task> task;
  for (const auto& t : list->Tasks) {
    if (t.ID == request.TaskID && t.Revision == request.TaskRevision) {
      task = t;
      break;
    }
  }
  if (!task) return Fail(accountgraph::ErrTaskRevisionConflict());

  Result<std::string> id = newID();
  if (!id) return Fail(ErrExecutionUnavailable());
  auto run = std::make_shared<taskExecution>();
  run->id = *id;
  run->document = *document;
  run->native = native;
  run->epoch = epoch;
  run->target = *target;
  {
    auto [child, cancel] = WithCancel((*document)->Context());
    run->ctx = td::NewContext(child);
    run->cancel = [c = std::make_shared<Canceler>(std::move(cancel))] { (*c)(); };
  }
  run->event = Event{};
  run->event.RunID = run->id;
  run->event.SessionID = request.SessionID;
  run->event.ConnectionGeneration = request.ConnectionGeneration;
  run->event.Seq = 1;
  run->event.State = "preparing";
  td::Record(run->ctx, 1, td::ContextFields(run->ctx));

  if (!slot_.reserve(run.get())) {
    run->cancel();
    return Fail(ErrExecutionUnavailable());
  }
  if (!permit->Current(ctx) || !available(*document, epoch)) {
    ReleaseDetached(run);
    return Fail(ErrExecutionUnavailable());
  }
  run->reservation = runtime_->reserveTaskInput(run->target);
  if (!run->reservation) {
    ReleaseDetached(run);
    return Fail(ErrExecutionUnavailable());
  }
  std::weak_ptr<TaskRuntime> weak = weak_from_this();
  std::weak_ptr<taskExecution> weak_run = run;
  Status bound = runtime_->BindTaskStart(
      ctx, run->id,
      [weak, weak_run] {
        auto self = weak.lock();
        auto r = weak_run.lock();
        if (self && r) (void)self->requestCancel(r, kCancelUser);
      },
      [weak_run] {
        auto r = weak_run.lock();
        if (!r) return Event{};
        std::lock_guard hold(r->mu);
        return r->event;
      });
  if (!bound || ctx.Done()) {
    ReleaseDetached(run);
    return Fail(ErrExecutionUnavailable());
  }
  run->historyPermit = permit;
  {
    std::lock_guard hold(run->mu);
    run->history = taskdata::HistoryRow{run->id,  task->ID, task->Revision, task->Name, task->TargetOS,
                                        run->target.provider, NowMS(clock_), 0, "active", "", 0, 0};
  }
  {
    std::unique_lock hold(mu_);
    if (closed_ || background_ || epoch == retiredEpoch_) {
      hold.unlock();
      ReleaseDetached(run);
      return Fail(ErrExecutionUnavailable());
    }
    current_ = run;
    executions_.push_back(run);
    while (executions_.size() > kKeptExecutions) executions_.pop_front();
  }
  {
    std::lock_guard hold(tasks_mu_);
    tasks_.emplace_back([self = shared_from_this(), run, t = *task, r = request] { self->start(run, t, r); });
  }
  td::Record(run->ctx, 2, td::ContextFields(run->ctx));
  return Reply({{"runId", run->id}, {"state", "preparing"}});
}

void TaskRuntime::ReleaseDetached(const std::shared_ptr<taskExecution>& run) {
  std::lock_guard hold(tasks_mu_);
  tasks_.emplace_back([self = shared_from_this(), run] { self->release(run); });
}

// ---- events -------------------------------------------------------------------------------------

void TaskRuntime::StoreEvent(const std::shared_ptr<taskExecution>& run, Event event) {
  {
    std::lock_guard hold(run->mu);
    if (run->preparationTimedOut) {
      event.Reason = "preparationTimeout";
      event.State = Terminal(event.State) ? "failed" : "cancelling";
    }
    if (run->event.Seq >= event.Seq) event.Seq = run->event.Seq + 1;
    run->event = event;
  }
  publishEvent(run, event);
}

void TaskRuntime::publishEvent(const std::shared_ptr<taskExecution>& run, const Event& event) {
  td::Fields f = td::ContextFields(run->ctx);
  f.Sequence = event.Seq;
  f.State = StatePosition(event.State);
  td::Record(run->ctx, Terminal(event.State) ? 9 : 6, f);
  Publish publish;
  {
    std::lock_guard hold(mu_);
    publish = publish_;
  }
  if (!publish) return;
  identity::LoginStatus status = identity_->Status();
  uint64_t outcome = 3;
  if (runtime_->nativeCurrent(run->native) && status.State == identity::kSignedIn && status.AccountEpoch == run->epoch) {
    outcome = publish(run->native, TaskPublication{"tasks", "tasks.changed", EventJSON(event), false}) ? 1 : 2;
  }
  td::Fields d = td::ContextFields(run->ctx);
  d.Outcome = outcome;
  td::Record(run->ctx, 29, d);
}

void TaskRuntime::failed(const std::shared_ptr<taskExecution>& run, const std::string& reason) {
  Event copy;
  {
    std::lock_guard hold(run->mu);
    if (Terminal(run->event.State)) return;
    copy = run->event;
    copy.State = "failed";
    copy.Reason = reason;
    Diagnostic("failed", reason);
    if (run->preparationTimedOut) {
      copy.Reason = "preparationTimeout";
    } else if (run->ctx.Done()) {
      copy.State = "cancelled";
      copy.Reason = run->cancelSource == kCancelUser ? "cancelled" : "interrupted";
    }
    copy.Prompt.reset();
    copy.Seq = run->event.Seq + 1;
    run->event = copy;
  }
  publishEvent(run, copy);
}

// ---- cancellation -------------------------------------------------------------------------------

bool TaskRuntime::requestCancel(const std::shared_ptr<taskExecution>& run, uint32_t source) {
  std::shared_ptr<aitasks::Run> engine;
  std::shared_ptr<taskAutomationPort> port;
  uint32_t first = 0;
  {
    std::lock_guard hold(run->mu);
    if (source == kCancelUser && run->event.InputReleased && run->event.SlotReleased) return false;
    td::Fields f = td::ContextFields(run->ctx);
    f.RunPresent = run->run != nullptr;
    f.State = StatePosition(run->event.State);
    f.Sequence = run->event.Seq;
    td::Record(run->ctx, source, f);
    if (run->cancelSource == 0) {
      if (run->ctx.Done()) td::Cancel(run->ctx, kCancelEnded, td::ContextFields(run->ctx));
      td::Cancel(run->ctx, source, td::ContextFields(run->ctx));
      const uint32_t recorded = td::First(run->ctx);
      run->cancelSource = recorded ? recorded : source;
    }
    first = run->cancelSource;
    if (!run->run) run->cancel();
    engine = run->run;
    port = run->input;
  }
  if (engine) {
    engine->Cancel(first == kCancelUser ? "cancelled" : "interrupted");
    run->cancel();
  }
  if (port) port->Revoke();
  return true;
}

std::shared_ptr<taskExecution> TaskRuntime::cancel(uint32_t source) {
  std::shared_ptr<taskExecution> run = CurrentRun();
  if (!run) return nullptr;
  Event copy;
  {
    std::lock_guard hold(run->mu);
    copy = run->event;
  }
  if (!Terminal(copy.State)) {
    copy.State = "cancelling";
    copy.Prompt.reset();
    copy.Seq++;
    StoreEvent(run, copy);
  }
  (void)requestCancel(run, source);
  return run;
}

Result<std::shared_ptr<taskExecution>> TaskRuntime::owned(const NativeRef& native, const std::string& run_id) {
  std::shared_ptr<taskExecution> run = CurrentRun();
  if (!run || run->id != run_id || run->native != native || !available(run->document, run->epoch)) {
    return Fail(ErrExecutionUnavailable());
  }
  return run;
}

Result<json::Value> TaskRuntime::CancelTask(const Context&, const NativeRef& native, const aiv3::TaskRequest& request) {
  Result<std::shared_ptr<taskExecution>> run = owned(native, request.RunID);
  if (!run) return Fail(run.error());
  bool released = false;
  {
    std::lock_guard hold((*run)->mu);
    released = (*run)->event.InputReleased && (*run)->event.SlotReleased;
    td::Record((*run)->ctx, 7, td::ContextFields((*run)->ctx));
  }
  if (released || !requestCancel(*run, kCancelUser)) return Fail(ErrExecutionUnavailable());
  return Reply({{"runId", (*run)->id}, {"state", "cancelling"}});
}

Result<json::Value> TaskRuntime::RespondTask(const Context& ctx, const NativeRef& native,
                                             const aiv3::TaskRequest& request) {
  Result<std::shared_ptr<taskExecution>> run = owned(native, request.RunID);
  if (!run) return Fail(run.error());
  std::shared_ptr<aitasks::Run> engine;
  {
    std::lock_guard hold((*run)->mu);
    engine = (*run)->run;
  }
  if (!engine) return Fail(ErrExecutionUnavailable());
  if (request.Decision != "reject" && !runtime_->taskResponseSurfaceCurrent((*run)->id, request)) {
    return Fail(ErrExecutionUnavailable());
  }
  if (Status s = engine->Respond(&ctx, request.RunID, request.PromptID, request.AckToken, request.Decision, request.Text);
      !s) {
    return Fail(s.error());
  }
  return Reply({{"accepted", true}});
}

std::optional<Event> TaskRuntime::TaskRun(const NativeRef& native) {
  std::shared_ptr<taskExecution> run = CurrentRun();
  if (!run || run->native != native || identity_->Status().AccountEpoch != run->epoch) return std::nullopt;
  std::lock_guard hold(run->mu);
  return run->event;
}

bool TaskRuntime::ExecutionsFinished() {
  std::lock_guard hold(mu_);
  for (const auto& run : executions_) {
    if (!run->done->Fired()) return false;
  }
  return true;
}

std::optional<Event> TaskRuntime::TaskRunFor(const NativeRef& native, const std::string& run_id) {
  std::deque<std::shared_ptr<taskExecution>> copy;
  {
    std::lock_guard hold(mu_);
    copy = executions_;
  }
  const uint64_t epoch = identity_->Status().AccountEpoch;
  for (const auto& run : copy) {
    if (run->id == run_id && run->native == native && run->epoch == epoch) {
      std::lock_guard hold(run->mu);
      return run->event;
    }
  }
  return std::nullopt;
}

void TaskRuntime::TaskReplyDiagnostic(const NativeRef& native, const std::string& run_id, uint32_t code, uint64_t value) {
  std::shared_ptr<taskExecution> run = CurrentRun();
  if (!run || run->native != native) return;
  std::lock_guard hold(run->mu);
  td::Fields f = td::ContextFields(run->ctx);
  f.Match = run_id == run->id;
  f.Outcome = value;
  f.RunPresent = run->run != nullptr;
  f.State = StatePosition(run->event.State);
  f.Sequence = run->event.Seq;
  td::Record(run->ctx, code, f);
}

void TaskRuntime::Background() {
  runtime_->arbiter()->Background();
  {
    std::lock_guard hold(mu_);
    background_ = true;
  }
  (void)cancel(kCancelBackground);
}

void TaskRuntime::Foreground() {
  runtime_->arbiter()->Foreground();
  std::lock_guard hold(mu_);
  background_ = false;
}

void TaskRuntime::cancelSession(const desktopstate::Document& document, const std::string& session,
                                uint64_t generation) {
  std::shared_ptr<taskExecution> run = CurrentRun();
  if (!run || run->document.get() != &document) return;
  {
    std::lock_guard hold(run->mu);
    if (run->event.SessionID != session || run->event.ConnectionGeneration != generation) return;
    if (run->event.InputReleased && run->event.SlotReleased) return;
  }
  (void)requestCancel(run, kCancelUser);
}

void TaskRuntime::CancelDocument(const desktopstate::Document& document) {
  std::shared_ptr<taskExecution> run = CurrentRun();
  if (run && run->document.get() == &document) (void)cancel(kCancelDocument);
}

void TaskRuntime::JoinDocument(const desktopstate::Document& document) {
  std::shared_ptr<taskExecution> run = CurrentRun();
  if (run && run->document.get() == &document) (void)run->done->Wait(Context::Background());
}

void TaskRuntime::Retire() {
  {
    std::lock_guard hold(mu_);
    retiredEpoch_ = identity_->Status().AccountEpoch;
  }
  (void)cancel(kCancelRetire);
}

void TaskRuntime::Join() {
  if (std::shared_ptr<taskExecution> run = CurrentRun()) (void)run->done->Wait(Context::Background());
}

void TaskRuntime::Close() {
  {
    std::lock_guard hold(mu_);
    closed_ = true;
  }
  Retire();
  Join();
  std::vector<std::thread> tasks;
  {
    std::lock_guard hold(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    if (t.joinable()) t.detach();
  }
  runtime_->clearTaskRuntime(this);
}

// ---- the start task -----------------------------------------------------------------------------

std::shared_ptr<taskExecution::deadline> TaskRuntime::setPreparationBudget(const std::shared_ptr<taskExecution>& run,
                                                                          Duration budget) {
  std::lock_guard hold(run->mu);
  if (run->ctx.Done() || run->preparationTimedOut || run->event.State != "preparing") return nullptr;
  if (run->preparation && run->preparation->timer) run->preparation->timer->Stop();
  auto d = std::make_shared<taskExecution::deadline>();
  d->expires = clock_.Monotonic() + budget;
  std::weak_ptr<TaskRuntime> weak = weak_from_this();
  std::weak_ptr<taskExecution> weak_run = run;
  d->timer = clock_.AfterFunc(budget, [weak, weak_run, raw = d.get()] {
    auto self = weak.lock();
    auto r = weak_run.lock();
    if (!self || !r) return;
    std::shared_ptr<taskExecution::deadline> armed;
    {
      std::lock_guard hold(r->mu);
      armed = r->preparation;
    }
    if (armed.get() == raw) self->preparationExpired(r, armed);
  });
  run->preparation = d;
  return d;
}

void TaskRuntime::stopPreparationDeadline(const std::shared_ptr<taskExecution>& run) {
  std::lock_guard hold(run->mu);
  if (run->preparation && run->preparation->timer) run->preparation->timer->Stop();
  run->preparation.reset();
}

void TaskRuntime::preparationExpired(const std::shared_ptr<taskExecution>& run,
                                     const std::shared_ptr<taskExecution::deadline>& d) {
  Event copy;
  std::shared_ptr<aitasks::Run> engine;
  std::shared_ptr<taskAutomationPort> port;
  {
    std::lock_guard hold(run->mu);
    const bool expired = run->preparation == d && clock_.Monotonic() >= d->expires;
    if (!expired || run->event.State != "preparing" || run->ctx.Done() || run->cancelSource != 0) return;
    run->preparationTimedOut = true;
    run->event.State = "cancelling";
    run->event.Reason = "preparationTimeout";
    run->event.Seq++;
    copy = run->event;
    run->cancel();
    engine = run->run;
    port = run->input;
  }
  if (engine) engine->Cancel("interrupted");
  if (port) port->Revoke();
  Diagnostic("preparing", "preparationTimeout");
  publishEvent(run, copy);
}

bool TaskRuntime::TargetCheck(const std::shared_ptr<taskExecution>& run) {
  if (run->ctx.Done()) return false;
  const bool avail = available(run->document, run->epoch);
  const bool current = avail && runtime_->automationTargetCurrentDiagnostic(&run->ctx, run->target);
  if (!current) {
    td::Fields f = td::ContextFields(run->ctx);
    f.Active = avail;
    f.DocumentMatch = run->document && run->document->Current();
    f.AccountMatch = identity_->Status().AccountEpoch == run->epoch;
    f.Current = current;
    td::Record(run->ctx, 16, f);
  }
  return current;
}

void TaskRuntime::start(std::shared_ptr<taskExecution> run, aiv3::Task task, aiv3::TaskRequest request) {
  (void)setPreparationBudget(run, kPreparationBudget);
  // A viewer's target has no wire automation authority whose retirement would be watched.
  Event snapshot;
  {
    std::lock_guard hold(run->mu);
    snapshot = run->event;
  }
  Diagnostic("history", "");
  (void)writeHistory(run, snapshot);
  Diagnostic("handoff", "");
  if (!run->reservation || !run->reservation->JoinManual(run->ctx)) {
    failed(run, "automationUnavailable");
  } else {
    (void)setPreparationBudget(run, kPreparationBudget);
    std::string reason = "identityUnavailable";
    Diagnostic("identity", "");
    Status dispatched = dispatch_->DispatchTask(
        run->ctx, run->epoch, [&](const Context& ctx, const identity::TaskEffect& effect) {
          return body(run, task, request, ctx, effect, reason);
        });
    if (!dispatched) failed(run, taskDispatchFailure(dispatched.error(), reason));
  }
  releaseInput(run);
  stopPreparationDeadline(run);
  release(run);
}

Status TaskRuntime::body(const std::shared_ptr<taskExecution>& run, const aiv3::Task& task,
                         const aiv3::TaskRequest& request, const Context& ctx, const identity::TaskEffect& effect,
                         std::string& reason) {
  Diagnostic("identityReady", "");
  reason = "executionUnavailable";
  if (!TargetCheck(run)) return Fail(ErrExecutionUnavailable());
  reason = "automationUnavailable";
  Diagnostic("automation", "");
  td::Record(run->ctx, 3, td::ContextFields(run->ctx));
  auto run_effect = std::make_shared<SignInRunEffect>(effect);
  std::weak_ptr<taskExecution> weak_run = run;
  std::function<bool()> check = [self = weak_from_this(), weak_run] {
    auto s = self.lock();
    auto r = weak_run.lock();
    return s && r && s->TargetCheck(r);
  };
  std::shared_ptr<taskAutomationPort> port;
  if (ports_.open) {
    Result<std::shared_ptr<taskAutomationPort>> opened = ports_.open(ctx, run, run_effect, check, run->target, request);
    if (!opened) return Fail(opened.error());
    port = *opened;
  } else {
    auto adapter = std::make_shared<taskAutomation>(td::Carry(ctx, run->ctx), run->target, request.ConnectionGeneration,
                                                    runtime_, run->document, request.SessionID, run_effect, check);
    if (Status s = adapter->open(td::Carry(ctx, run->ctx)); !s) return s;
    port = adapter;
  }
  {
    std::lock_guard hold(run->mu);
    run->input = port;
  }

  // The watch task: every 50 ms the target must stay current and, unless a prompt covers the
  // session, visible.
  std::pair<Context, Canceler> watching = WithCancel(ctx);
  const Context watch_ctx = watching.first;
  Canceler& stop_watch = watching.second;
  std::atomic<bool> stopping{false};
  std::thread watch([&] {
    for (;;) {
      Status slept = watch_ctx.Sleep(kWatchPeriod);
      if (!slept) {
        if (!stopping) {
          td::Cancel(run->ctx, kCancelEnded, td::ContextFields(run->ctx));
          port->Revoke();
        }
        return;
      }
      const bool shielded = port->protectedNow();
      const bool current = TargetCheck(run);
      const bool visible = current && !shielded && runtime_->automationTargetVisibleDiagnostic(&run->ctx, run->target);
      if (current && (shielded || visible)) continue;
      (void)requestCancel(run, current ? kCancelNotVisible : kCancelNotCurrent);
      port->Revoke();
      return;
    }
  });
  auto stop = [&] {
    stopping = true;
    stop_watch();
    watch.join();
  };
  reason = "executionUnavailable";

  std::shared_ptr<p2p::outbound::Transport> transport = ports_.transport;
  auto client = std::make_shared<const model::Client>(taskwire::NewClient(origin_, transport));
  RunSpec spec;
  spec.RunID = run->id;
  spec.TaskID = task.ID;
  spec.TaskRevision = task.Revision;
  spec.Instruction = task.Instruction;
  spec.TargetOS = task.TargetOS;
  spec.DocumentID = run->document->ID;
  spec.DocumentGeneration = run->document->Epoch;
  spec.SessionID = request.SessionID;
  spec.ConnectionGeneration = request.ConnectionGeneration;
  spec.Binding = effect.Binding();
  Ports p;
  p.Effect = run_effect;
  p.Screen = port;
  p.Input = port;
  p.Model = std::make_shared<ClientModel>(client);
  p.Judge = std::make_shared<Judge>(client);
  p.Current = check;
  p.Publish = [self = weak_from_this(), weak_run, run_effect](const Event& e) {
    auto s = self.lock();
    auto r = weak_run.lock();
    if (!s || !r) return;
    // A run whose sign-in effect has lapsed never ends "done".
    if (e.State == "done" && !run_effect->Current()) return;
    s->StoreEvent(r, e);
  };
  p.Pause = [port](const Context& c) { return port->pause(c); };
  p.Resume = [port](const Context& c) { return port->resume(c); };
  Clock& clock = clock_;
  p.Now = [&clock] { return clock.Now(); };
  p.Sleep = ports_.sleep ? ports_.sleep : [](const Context& c, Duration d) { return c.Sleep(d); };
  std::shared_ptr<aitasks::Run> engine;
  {
    std::unique_lock hold(run->mu);
    Result<std::shared_ptr<aitasks::Run>> started = Executor::Start(&ctx, spec, p);
    if (!started) {
      hold.unlock();
      stop();
      port->drain();
      return Fail(started.error());
    }
    engine = *started;
    run->run = engine;
  }
  td::Record(run->ctx, 5, td::ContextFields(run->ctx));
  (void)engine->Joined().Receive(Context::Background());
  td::Record(run->ctx, 10, td::ContextFields(run->ctx));
  stop();
  port->drain();
  return Ok();
}

// ---- the way out --------------------------------------------------------------------------------

void TaskRuntime::releaseInput(const std::shared_ptr<taskExecution>& run) {
  {
    std::lock_guard hold(run->mu);
    if (run->event.InputReleased) return;
  }
  run->cancel();
  if (run->reservation) {
    auto attempt = [&] {
      auto [limited, cancel] = WithTimeout(Context::Background(clock_), kInputReleaseLimit);
      Status s = run->reservation->ReleaseJoined(limited);
      cancel();
      return s;
    };
    Status released = attempt();
    if (released) {
      if (run->target.presentation) run->target.presentation->regrant();
    } else {
      Event copy;
      {
        std::lock_guard hold(run->mu);
        copy = run->event;
      }
      copy.Seq++;
      copy.Prompt.reset();
      StoreEvent(run, copy);
      td::Record(run->ctx, 10, td::ContextFields(run->ctx));
      const auto& retirement = run->target.retirement;
      Status again = released;
      Result<std::vector<std::shared_ptr<sync::Signal>>> unsettled =
          retirement.Done ? run->reservation->RetireUnsettled()
                          : Result<std::vector<std::shared_ptr<sync::Signal>>>(Fail(released.error()));
      if (unsettled) {
        // Closing the engine handle may block, and its outcome may never come: the close runs on
        // a task of the session owner's (which that owner's close joins) that holds its own copy
        // of everything it uses, so it may outlive this run and this runtime, and the waits for
        // the retirement share one bound. When that bound passes, the release has failed. An
        // owner already closing closes the handle itself.
        std::function<void()> terminate = [t = retirement.Terminate] {
          if (t) (void)t();
        };
        try {
          if (retirement.start_end) {
            (void)retirement.start_end(std::move(terminate));
          } else {
            std::thread(std::move(terminate)).detach();
          }
        } catch (const std::system_error&) {
          // No thread: the waits below run out their bound.
        }
        auto [bounded, stop_bound] = WithTimeout(Context::Background(clock_), kInputReleaseLimit);
        Status retired = Ok();
        for (const auto& signal : *unsettled) {
          if (signal && retired) retired = signal->Wait(bounded);
        }
        if (retired) retired = retirement.Done->Wait(bounded);
        stop_bound();
        again = retired ? attempt() : retired;
      }
      if (!again) {
        // The reservation cannot be given back: after the session's engine handle was closed, or
        // because the session's input cannot be retired at all. The run's engine has ended and
        // its port is drained, so nothing of this run can still reach the session: the failure
        // is recorded and the run lets its slot go rather than holding it, and every wait on its
        // end, for good.
        td::Fields f = td::ContextFields(run->ctx);
        f.ErrorClass = automation::DiagnosticErrorClass(again.error());
        td::Record(run->ctx, 10, f);
        Diagnostic("release", "inputReleaseFailed");
      }
    }
  }
  failed(run, "interrupted");
  Event copy;
  {
    std::lock_guard hold(run->mu);
    run->event.InputReleased = true;
    run->event.Seq++;
    copy = run->event;
  }
  publishEvent(run, copy);
}

void TaskRuntime::release(const std::shared_ptr<taskExecution>& run) {
  releaseInput(run);
  {
    std::lock_guard hold(run->mu);
    if (!run->event.InputReleased) return;
  }
  failed(run, "interrupted");
  Event copy;
  {
    std::lock_guard hold(run->mu);
    run->run.reset();
    run->input.reset();
    run->event.Prompt.reset();
    copy = run->event;
  }
  (void)writeHistory(run, copy);
  slot_.release(run.get());
  {
    std::lock_guard hold(run->mu);
    run->event.SlotReleased = true;
    run->event.Seq++;
    copy = run->event;
  }
  run->done->Fire();
  publishEvent(run, copy);
  td::Record(run->ctx, 31, td::ContextFields(run->ctx));
}

Status TaskRuntime::writeHistory(const std::shared_ptr<taskExecution>& run, const Event& event) {
  std::shared_ptr<TaskLocalPermit> permit = run->historyPermit;
  taskdata::HistoryRow row;
  {
    std::lock_guard hold(run->mu);
    if (!permit || run->history.RunID.empty()) return Ok();
    row = run->history;
    if (row.Outcome == "active") {
      row.Turn = event.Turn;
      row.ActionCount = event.ActionCount;
      if (Terminal(event.State)) {
        row.Outcome = event.State;
        row.Reason = event.Reason;
        // A wall clock set back during the run would give a row that finished before it began,
        // which the store refuses: the run would lose its outcome to the stale-row repair.
        const uint64_t now_ms = NowMS(clock_);
        row.FinishedAt = now_ms < row.StartedAt ? row.StartedAt : now_ms;
        run->history = row;
      }
    }
  }
  auto [limited, cancel] = WithTimeout(Context::Background(clock_), kHistoryLimit);
  auto edit = [&row](accountgraph::HistorySnapshot& h) { return WriteHistoryRow(h, row); };
  if (Status s = permit->Current(limited); !s) {
    cancel();
    return s;
  }
  Status written = permit->EditHistory(limited, edit);
  if (!written && row.Outcome != "active") {
    if (Status slept = limited.Sleep(kHistoryRetry); !slept) {
      cancel();
      return slept;
    }
    if (Status s = permit->Current(limited); !s) {
      cancel();
      return s;
    }
    written = permit->EditHistory(limited, edit);
  }
  cancel();
  return written;
}

}  // namespace kiv::clients::aitasks
