#include "cmd/desktop/task_runtime.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "clients/aitasks/readiness.h"
#include "clients/aitasks/run.h"
#include "clients/desktopstate/document.h"
#include "clients/ingress/tasks.h"
#include "clients/uiprocessor/document.h"
#include "clients/vault/service/service.h"
#include "cmd/desktop/task_local.h"

namespace kiv::cmd::desktop {

namespace {

namespace at = clients::aitasks;
namespace ig = clients::ingress;
namespace ui = clients::uiprocessor;

// The task runtime's handle of a UI document is the document itself.
std::shared_ptr<ui::NativeDocument> NativeOf(const at::NativeRef& native) {
  return std::static_pointer_cast<ui::NativeDocument>(std::const_pointer_cast<void>(native));
}

Result<json::Value> DecodeJSON(const std::string& text) {
  return json::DecodeStrict(text, json::Limits(text.size() + 1, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                                    json::DepthRule::Root::kLevel1}));
}

std::optional<json::Value> EventValue(const std::optional<at::Event>& event) {
  if (!event) return std::nullopt;
  Result<json::Value> value = DecodeJSON(at::EventJSON(*event));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// One document's task commands.
class DocumentTasks final : public ig::TaskExecutionOwner,
                            public ig::TaskRunLookup,
                            public ig::TaskReplyDiagnostics {
 public:
  DocumentTasks(std::shared_ptr<at::TaskRuntime> tasks, at::NativeRef native)
      : tasks_(std::move(tasks)), native_(std::move(native)) {}

  Result<json::Value> CancelTask(const Context& ctx, const ig::TaskRequest& request) override {
    Result<clients::contract::desktopconnectaiv3::TaskRequest> typed = TaskRequestOf(request.object);
    if (!typed) return Fail(at::ErrExecutionUnavailable());
    return tasks_->CancelTask(ctx, native_, *typed);
  }
  Result<json::Value> ExecuteTask(const Context& ctx, const std::shared_ptr<ig::TaskLocalPermit>& permit,
                                  const ig::TaskRequest& request) override {
    std::shared_ptr<at::TaskLocalPermit> local = TaskLocalPermitOf(permit);
    Result<clients::contract::desktopconnectaiv3::TaskRequest> typed = TaskRequestOf(request.object);
    if (!local || !typed) return Fail(at::ErrExecutionUnavailable());
    return tasks_->ExecuteTask(ctx, native_, local, *typed);
  }
  Result<json::Value> RespondTask(const Context& ctx, const ig::TaskRequest& request) override {
    Result<clients::contract::desktopconnectaiv3::TaskRequest> typed = TaskRequestOf(request.object);
    if (!typed) return Fail(at::ErrExecutionUnavailable());
    return tasks_->RespondTask(ctx, native_, *typed);
  }
  json::Value TaskRun() override { return EventValue(tasks_->TaskRun(native_)).value_or(json::Value()); }
  std::optional<json::Value> TaskRunFor(std::string_view run_id) override {
    return EventValue(tasks_->TaskRunFor(native_, std::string(run_id)));
  }
  void TaskReplyDiagnostic(std::string_view run_id, std::uint64_t event, std::uint64_t outcome) override {
    tasks_->TaskReplyDiagnostic(native_, std::string(run_id), static_cast<std::uint32_t>(event), outcome);
  }

 private:
  const std::shared_ptr<at::TaskRuntime> tasks_;
  const at::NativeRef native_;
};

class Executor final : public ui::tasks::DocumentTaskExecutor {
 public:
  explicit Executor(std::shared_ptr<at::TaskRuntime> tasks) : tasks_(std::move(tasks)) {}
  std::shared_ptr<ig::TaskExecutionOwner> ForDocument(const std::shared_ptr<ui::NativeDocument>& document) override {
    if (!document) return nullptr;
    return std::make_shared<DocumentTasks>(tasks_, std::static_pointer_cast<const void>(document));
  }

 private:
  const std::shared_ptr<at::TaskRuntime> tasks_;
};

}  // namespace

std::shared_ptr<at::TaskEnvironment> NewDesktopTaskEnvironment(clients::desktopstate::Runtime& runtime,
                                                               std::function<clients::desktop::DomainHost*()> host) {
  at::DesktopTaskHooks hooks;
  hooks.document = [host](const at::NativeRef& native) -> Result<std::shared_ptr<clients::desktopstate::Document>> {
    clients::desktop::DomainHost* placed = host ? host() : nullptr;
    if (placed == nullptr || !native) return Fail(clients::desktopstate::ErrDocumentAuthorityRevoked());
    return placed->document(NativeOf(native));
  };
  hooks.nativeCurrent = [](const at::NativeRef& native) { return native && NativeOf(native)->Current(); };
  hooks.vault_open = [&runtime] { return runtime.Vault && runtime.Vault->State().Unlocked; };
  hooks.bind_task_start = [](const Context& ctx, const std::string& run_id, std::function<void()> cancel,
                             std::function<at::Event()> snapshot) -> Status {
    auto projection = [snapshot = std::move(snapshot)]() -> std::optional<json::Value> {
      if (!snapshot) return std::nullopt;
      return EventValue(snapshot());
    };
    if (!ig::BindTaskStart(ctx, run_id, std::move(cancel), std::move(projection))) {
      return Fail(at::ErrExecutionUnavailable());
    }
    return Ok();
  };
  return std::make_shared<at::RuntimeTaskEnvironment>(&runtime, nullptr, std::move(hooks));
}

std::shared_ptr<ui::tasks::DocumentTaskExecutor> NewTaskRuntimeExecutor(std::shared_ptr<at::TaskRuntime> tasks) {
  if (!tasks) return nullptr;
  return std::make_shared<Executor>(std::move(tasks));
}

at::TaskRuntime::Publish TaskPublisher(std::weak_ptr<ui::Processor> processor) {
  return [processor = std::move(processor)](const at::NativeRef& native, const at::TaskPublication& publication) -> Status {
    std::shared_ptr<ui::Processor> p = processor.lock();
    if (!p || !native) return Fail(ui::ErrNilDesktopIPCHost());
    Result<json::Value> data = DecodeJSON(publication.Data);
    if (!data) return Fail(data.error());
    return p->Publish(NativeOf(native),
                      ui::Publication{publication.Topic, publication.Event, std::move(*data), publication.Prompt});
  };
}

}  // namespace kiv::cmd::desktop
