// The AI task runtime as the desktop assembly uses it: its environment over the Runtime and the
// composition's DomainHost, the page's task commands of every UI document reaching it, and its
// publications reaching the document's page through the processor.
#pragma once

#include <functional>
#include <memory>

#include "clients/aitasks/readiness.h"
#include "clients/aitasks/runtime.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktopstate/runtime.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/tasks/tasks.h"

namespace kiv::clients::desktop {
class VNCSessions;
}  // namespace kiv::clients::desktop

namespace kiv::cmd::desktop {

// The environment over the Runtime: its automation targets and session manager, a UI document's
// Document from the DomainHost `host` answers (none yet or any more: refused), the document's
// currentness, the vault being open, and the start record of the "tasks.execute" command being
// run. An answer to a task prompt other than "reject" is taken only while the run's automation is
// current and its target visible and without a task canvas owner: no document has a workspace
// chrome owner here. A task's target on a VNC session is presented through the VNC sessions
// `vnc` answers (none, as before they exist or where VNC is off: no VNC target is presentable).
std::shared_ptr<clients::aitasks::TaskEnvironment> NewDesktopTaskEnvironment(
    clients::desktopstate::Runtime& runtime, std::function<clients::desktop::DomainHost*()> host,
    std::function<clients::desktop::VNCSessions*()> vnc = nullptr);

// The VNC presentation of a task's target on a VNC session (TaskVNCPresentations) over the VNC
// sessions `vnc` answers when the target is taken; none while it answers none.
clients::aitasks::RuntimeTaskTargets::VNCPresentation LateVNCPresentation(
    std::function<clients::desktop::VNCSessions*()> vnc);

// The page's "sessions.canvasRect" as the composition's command execution applies it: with VNC
// sessions, as the document's VNC presentation of the session's viewer (CanvasRectOperation);
// without, unchanged.
void InstallVNCPresentation(clients::desktop::CommandOperations& operations, clients::desktop::VNCSessions* vnc);

// The processor's executor of every document's task commands over the task runtime.
std::shared_ptr<clients::uiprocessor::tasks::DocumentTaskExecutor> NewTaskRuntimeExecutor(
    std::shared_ptr<clients::aitasks::TaskRuntime> tasks);

// The task runtime's publications as the processor's publications to the run's document; a gone
// processor refuses.
clients::aitasks::TaskRuntime::Publish TaskPublisher(std::weak_ptr<clients::uiprocessor::Processor> processor);

}  // namespace kiv::cmd::desktop
