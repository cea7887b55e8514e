#include "cmd/desktop/task_runtime.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "clients/aitasks/readiness.h"
#include "clients/aitasks/run.h"
#include "clients/desktop/task_vnc_presentation.h"
#include "clients/desktop/vnc_session.h"
#include "clients/desktopstate/document.h"
#include "clients/ingress/tasks.h"
#include "clients/presentation/task_hook.h"
#include "clients/uiprocessor/document.h"
#include "clients/vault/service/service.h"
#include "cmd/desktop/task_local.h"

namespace kiv::cmd::desktop {

namespace {

namespace at = clients::aitasks;
namespace ig = clients::ingress;
namespace ui = clients::uiprocessor;
namespace pres = clients::presentation;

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

// The prompt side of a run's automation as the answer check takes it. Its lock orders only the
// hand-over of a prompt between a protected overlay and the session, which runs on a document with
// a workspace chrome owner; this desktop makes none, so nothing takes it here.
class PromptAutomation final : public pres::TaskPromptAutomation {
 public:
  explicit PromptAutomation(std::shared_ptr<at::TaskPromptAutomation> automation)
      : automation_(std::move(automation)) {}
  bool current() override { return automation_->current(); }
  std::mutex& protectionMu() override { return mu_; }
  bool protectionHeld() override { return automation_->protectionHeld(); }
  void SetProtectionHeld(bool held) override { automation_->SetProtectionHeld(held); }

 private:
  const std::shared_ptr<at::TaskPromptAutomation> automation_;
  std::mutex mu_;
};

// What the answer check reads of the Runtime's task runtime's current run `run_id`: its automation,
// whether its target is visible (the Runtime's check, without a diagnostic context) and its
// provider. No native canvas presents a task's session here, so its target has no task canvas
// owner. None while that run is not the current one.
std::optional<pres::TaskAnswerFacts> AnswerFacts(clients::desktopstate::Runtime& runtime, at::TaskTargetChecks& checks,
                                                 const std::string& run_id) {
  std::shared_ptr<clients::desktopstate::TaskRuntime> installed;
  // The raw side of the source lock: a read opens no change.
  runtime.mu.ReadLock();
  installed = runtime.tasks;
  runtime.mu.ReadUnlock();
  auto tasks = std::dynamic_pointer_cast<at::TaskRuntime>(installed);
  if (!tasks) return std::nullopt;
  std::optional<at::TaskAnswerRun> run = tasks->AnswerRun(run_id);
  if (!run) return std::nullopt;
  pres::TaskAnswerFacts facts;
  facts.execution = run->execution;
  if (run->automation) facts.automation = std::make_shared<PromptAutomation>(run->automation);
  facts.target_visible = checks.automationTargetVisibleDiagnostic(nullptr, run->target);
  facts.canvas_owner = false;
  facts.provider = run->target.provider;
  if (run->target.document) facts.canvas_presentation_mode = run->target.document->canvasPresentation.load();
  return facts;
}

}  // namespace

std::shared_ptr<at::TaskEnvironment> NewDesktopTaskEnvironment(clients::desktopstate::Runtime& runtime,
                                                               std::function<clients::desktop::DomainHost*()> host,
                                                               std::function<clients::desktop::VNCSessions*()> vnc) {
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
  // An answer other than "reject" is checked as the presentation checks it; no document has a
  // workspace chrome owner here, so the check rests on the run's automation and target alone.
  auto environment = std::make_shared<std::weak_ptr<at::RuntimeTaskEnvironment>>();
  hooks.response_surface_current = pres::TaskResponseSurfaceHook(
      [&runtime, environment](const std::string& run_id) -> std::optional<pres::TaskAnswerFacts> {
        std::shared_ptr<at::RuntimeTaskEnvironment> checks = environment->lock();
        if (!checks) return std::nullopt;
        return AnswerFacts(runtime, *checks, run_id);
      },
      [](const std::string&) -> std::shared_ptr<pres::workspaceChromeOwner> { return nullptr; });
  // The VNC sessions are made after the environment, so each presentation looks them up.
  auto made = std::make_shared<at::RuntimeTaskEnvironment>(&runtime, LateVNCPresentation(std::move(vnc)),
                                                           std::move(hooks));
  *environment = made;
  return made;
}

at::RuntimeTaskTargets::VNCPresentation LateVNCPresentation(std::function<clients::desktop::VNCSessions*()> vnc) {
  if (!vnc) return nullptr;
  return [vnc = std::move(vnc)](const std::shared_ptr<clients::engine::Handle>& handle,
                                const std::shared_ptr<clients::desktopstate::Document>& document)
             -> std::shared_ptr<at::taskPresentationOwner> {
    clients::desktop::VNCSessions* sessions = vnc();
    if (sessions == nullptr) return nullptr;
    return clients::desktop::TaskVNCPresentations(*sessions)(handle, document);
  };
}

void InstallVNCPresentation(clients::desktop::CommandOperations& operations, clients::desktop::VNCSessions* vnc) {
  if (vnc != nullptr) operations.CanvasRect = clients::desktop::CanvasRectOperation(*vnc);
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
