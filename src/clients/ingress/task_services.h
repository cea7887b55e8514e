// The six task commands as window-shell methods bound by method id, registered together with the
// automation readiness binding: each hands its raw command to the UI command processor's
// Dispatch under its command name and answers what that answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/ingress/attach_bindings.h"
#include "shell/application/app.h"

namespace kiv::clients::ingress {

const Error& ErrAIServiceUnavailable();  // "AI service unavailable"

// What the task services read of the UI command processor beside the bindings' view.
class TaskServicesProcessor : public BindingProcessor {
 public:
  virtual bool AIUnion() const = 0;
  virtual bool TasksOwnerInstalled() const = 0;
  virtual Result<std::string> Dispatch(const Context& ctx, std::string_view command, std::string_view wire) = 0;
};

// The UI command processor viewed for the task services, with the host it was made with; null
// for a null processor.
std::shared_ptr<TaskServicesProcessor> ProcessorForTaskServices(std::shared_ptr<uiprocessor::Processor> processor,
                                                                std::shared_ptr<uiprocessor::Host> host);

// The six bound task methods, a service of the window shell.
class TasksBindings : public shell::application::ServiceInstance, public shell::application::BindableService {
 public:
  explicit TasksBindings(std::shared_ptr<TaskServicesProcessor> processor) : processor(std::move(processor)) {}
  Result<std::string> TasksList(const Context& ctx, std::string command);
  Result<std::string> TasksSave(const Context& ctx, std::string command);
  Result<std::string> TasksDelete(const Context& ctx, std::string command);
  Result<std::string> TasksExecute(const Context& ctx, std::string command);
  Result<std::string> TasksCancel(const Context& ctx, std::string command);
  Result<std::string> TasksRespond(const Context& ctx, std::string command);
  std::string BindingTypeName() const override { return "clients/ingress.TasksBindings"; }
  std::vector<shell::application::MethodBinding> BindingMethods() override;

 private:
  std::shared_ptr<TaskServicesProcessor> processor;
};

struct TasksServices {
  std::vector<shell::application::Service> services;  // the task bindings, then the readiness binding
  Unregister unregister;
};

// "AI service unavailable" without the AI union or a task-local owner, "automation readiness
// unavailable" when the host gives no readiness; a failed registration leaves nothing registered.
Result<TasksServices> NewTasksServices(std::shared_ptr<TaskServicesProcessor> processor);

}  // namespace kiv::clients::ingress
