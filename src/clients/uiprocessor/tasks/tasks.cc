#include "clients/uiprocessor/tasks/tasks.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes/bytes.h"

namespace kiv::clients::uiprocessor::tasks {
namespace {

class Execution final : public TaskExecution {
 public:
  explicit Execution(std::shared_ptr<ingress::TaskExecutionOwner> owner) : owner(std::move(owner)) {}
  explicit Execution(std::shared_ptr<DocumentTaskExecutor> executor) : executor(std::move(executor)) {}
  // The owner of a call's document.
  std::shared_ptr<ingress::TaskExecutionOwner> For(const std::shared_ptr<NativeDocument>& document) const {
    if (owner) return owner;
    return executor && document ? executor->ForDocument(document) : nullptr;
  }
  const std::shared_ptr<ingress::TaskExecutionOwner> owner;
  const std::shared_ptr<DocumentTaskExecutor> executor;
};

class State final : public TaskState {
 public:
  ingress::TaskJournal journal;
};

// One call's document as the task dispatch reads it.
class CallDocument final : public ingress::TaskDocument {
 public:
  explicit CallDocument(const TaskCall& call) : call_(call) {}

  bool Current() override { return call_.document->Current(); }
  std::uint64_t ContextGeneration() override { return call_.document->ContextGeneration; }
  std::uint64_t SubscriptionGeneration() override { return call_.document->CurrentSubscriptionGeneration(); }
  kiv::Context DocumentContext() override { return call_.document->Context(); }
  std::uint64_t ControlGeneration() override {
    std::lock_guard lock(call_.document_journal->mu);
    return call_.document_journal->controlGeneration;
  }
  bool ContinuationCurrent(const kiv::Context& call) override { return ingressCurrent(call, call_.document.get()); }

  // A refusal marks the call's continuation: its refusal reply is released even though the
  // continuation is no longer current.
  std::optional<std::string> PrepareContinuation(const kiv::Context& call, bool permit_current, bool locked) override {
    const std::shared_ptr<MutationContinuation> c = IngressContinuation(call);
    std::uint64_t reasons = permit_current ? 0 : kPreparePermitNotCurrent;
    bool resync = false;
    if (!c) {
      reasons |= kPrepareNoContinuation;
    } else {
      journal& j = *call_.document_journal;
      std::unique_lock<std::mutex> lock;
      if (locked) {
        lock = std::unique_lock(j.mu);
      } else {
        lock = std::unique_lock(j.mu, std::try_to_lock);
      }
      std::uint64_t found = 0;
      if (!lock.owns_lock()) {
        found = kPrepareJournalBusy;
      } else if (c->journal_ref.get() != &j) {
        found = kPrepareNoContinuation;
      } else {
        (void)c->prepareCurrent(&call, call_.document.get(), true, found);
        if (found) resync = c->sameDocumentResyncLocked(call_.document.get());
      }
      reasons |= found;
    }
    if (reasons == 0) return std::nullopt;
    if (c) c->taskPreIntentRefused.store(true);
    return std::string(resync ? "TASKS_PRE_INTENT_RESYNC" : "TASKS_PRE_INTENT_RETIRED");
  }

  Status Publish(std::string_view topic, std::string_view event, const json::Value& data) override {
    return call_.processor->Publish(call_.document, Publication{std::string(topic), std::string(event), data, false});
  }
  Status ValidateReply(std::string_view reply) override {
    if (auto s = call_.processor->ValidateAIReply(AsBytes(reply), call_.contexts); !s) {
      return Fail(Error::Wrap("desktop reply rejected: ", s.error()).Because(ErrDesktopReplyRejected()));
    }
    return Ok();
  }

 private:
  const TaskCall& call_;
};

class Owner final : public TaskOwner {
 public:
  Owner(Clock* clock, std::shared_ptr<ingress::TaskLocalOwner> owner, ingress::TaskRowRecorder rows)
      : clock_(clock), owner_(std::move(owner)), rows_(std::move(rows)) {}

  std::shared_ptr<TaskState> NewTaskState() override { return std::make_shared<State>(); }
  Result<std::string> dispatchTasks(const kiv::Context& ctx, const TaskCall& call) override {
    return Run(ctx, call, false);
  }
  Result<std::string> prepareTaskIntent(const kiv::Context& ctx, const TaskCall& call) override {
    return Run(ctx, call, true);
  }

 private:
  Result<std::string> Run(const kiv::Context& ctx, const TaskCall& call, bool prepare) {
    auto* state = dynamic_cast<State*>(call.state.get());
    if (!state || !call.processor || !call.document || !call.document_journal) return Fail(ErrAIJournalUnavailable());
    auto* execution = dynamic_cast<Execution*>(call.execution.get());
    ingress::TaskDispatch dispatch(clock_, owner_, execution ? execution->For(call.document) : nullptr, rows_);
    CallDocument document(call);
    const ingress::TaskMethod method{call.method.Name, call.method.Command};
    return prepare ? dispatch.prepareTaskIntent(ctx, document, state->journal, method, call.request)
                   : dispatch.dispatchTasks(ctx, document, state->journal, method, call.request);
  }

  Clock* const clock_;
  const std::shared_ptr<ingress::TaskLocalOwner> owner_;
  const ingress::TaskRowRecorder rows_;
};

}  // namespace

std::shared_ptr<TaskOwner> NewTaskOwner(Clock* clock, std::shared_ptr<ingress::TaskLocalOwner> owner,
                                        ingress::TaskRowRecorder rows) {
  if (!owner) return nullptr;
  return std::make_shared<Owner>(clock, std::move(owner), std::move(rows));
}

std::shared_ptr<TaskExecution> NewDocumentTaskExecution(std::shared_ptr<DocumentTaskExecutor> executor) {
  if (!executor) return nullptr;
  return std::make_shared<Execution>(std::move(executor));
}

std::shared_ptr<TaskExecution> NewTaskExecution(std::shared_ptr<ingress::TaskExecutionOwner> owner) {
  if (!owner) return nullptr;
  return std::make_shared<Execution>(std::move(owner));
}

Status EnableAITasks(Processor& processor, Clock* clock, std::shared_ptr<ingress::TaskLocalOwner> owner,
                     std::shared_ptr<ingress::TaskExecutionOwner> executor, ingress::TaskRowRecorder rows) {
  if (auto s = processor.EnableAIUnion(NewTaskOwner(clock, std::move(owner), std::move(rows))); !s) return s;
  if (!executor) return Ok();
  return processor.EnableTaskExecution(NewTaskExecution(std::move(executor)));
}

}  // namespace kiv::clients::uiprocessor::tasks
