#include "clients/ingress/task_services.h"

#include <utility>

#include "shell/application/bindings.h"

namespace kiv::clients::ingress {

KIV_DEFINE_SENTINEL(ErrAIServiceUnavailable, "AI service unavailable")

namespace app = shell::application;

Result<std::string> TasksBindings::TasksList(const Context& ctx, std::string command) {
  return processor->Dispatch(ctx, "tasks.list", command);
}
Result<std::string> TasksBindings::TasksSave(const Context& ctx, std::string command) {
  return processor->Dispatch(ctx, "tasks.save", command);
}
Result<std::string> TasksBindings::TasksDelete(const Context& ctx, std::string command) {
  return processor->Dispatch(ctx, "tasks.delete", command);
}
Result<std::string> TasksBindings::TasksExecute(const Context& ctx, std::string command) {
  return processor->Dispatch(ctx, "tasks.execute", command);
}
Result<std::string> TasksBindings::TasksCancel(const Context& ctx, std::string command) {
  return processor->Dispatch(ctx, "tasks.cancel", command);
}
Result<std::string> TasksBindings::TasksRespond(const Context& ctx, std::string command) {
  return processor->Dispatch(ctx, "tasks.respond", command);
}

std::vector<app::MethodBinding> TasksBindings::BindingMethods() {
  return {app::BindMethod("TasksList", &TasksBindings::TasksList, this),
          app::BindMethod("TasksSave", &TasksBindings::TasksSave, this),
          app::BindMethod("TasksDelete", &TasksBindings::TasksDelete, this),
          app::BindMethod("TasksExecute", &TasksBindings::TasksExecute, this),
          app::BindMethod("TasksCancel", &TasksBindings::TasksCancel, this),
          app::BindMethod("TasksRespond", &TasksBindings::TasksRespond, this)};
}

Result<TasksServices> NewTasksServices(std::shared_ptr<TaskServicesProcessor> processor) {
  if (!processor || !processor->AIUnion() || !processor->TasksOwnerInstalled()) return Fail(ErrAIServiceUnavailable());
  auto host = std::dynamic_pointer_cast<desktopstate::NativeAutomationReadiness>(processor->Host());
  if (!host) return Fail(ErrAutomationReadinessUnavailable());
  auto readiness = std::make_shared<AutomationReadinessBindings>(processor, std::move(host));
  auto unregister_readiness = RegisterAutomationReadinessMethodID(readiness);
  if (!unregister_readiness) return Fail(unregister_readiness.error());
  // The six methods in registration order, under the AI rows' ids.
  app::RegisterBindingMethodID(&TasksBindings::TasksList, 0xC3030030);
  app::RegisterBindingMethodID(&TasksBindings::TasksSave, 0xC3030031);
  app::RegisterBindingMethodID(&TasksBindings::TasksDelete, 0xC3030032);
  app::RegisterBindingMethodID(&TasksBindings::TasksExecute, 0xC3030033);
  app::RegisterBindingMethodID(&TasksBindings::TasksCancel, 0xC3030034);
  app::RegisterBindingMethodID(&TasksBindings::TasksRespond, 0xC3030035);
  TasksServices out;
  out.services.push_back(app::Service{std::make_shared<TasksBindings>(processor), {}});
  out.services.push_back(app::Service{readiness, {}});
  out.unregister = [unregister_readiness = *unregister_readiness] {
    unregister_readiness();
    app::UnregisterBindingMethodID(&TasksBindings::TasksList);
    app::UnregisterBindingMethodID(&TasksBindings::TasksSave);
    app::UnregisterBindingMethodID(&TasksBindings::TasksDelete);
    app::UnregisterBindingMethodID(&TasksBindings::TasksExecute);
    app::UnregisterBindingMethodID(&TasksBindings::TasksCancel);
    app::UnregisterBindingMethodID(&TasksBindings::TasksRespond);
  };
  return out;
}

}  // namespace kiv::clients::ingress
