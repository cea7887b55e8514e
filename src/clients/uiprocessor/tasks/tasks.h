// The UI command processor's AI task handlers: the task-local owner and the task execution owner
// the processor keeps with its AI union, over the command ingresses' task dispatch. Each document
// gets its own task journal with its journal; the dispatch reads the document's currentness, the
// call's continuation, publication and the AI reply check through the processor.
#pragma once

#include <memory>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/ingress/tasks.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::uiprocessor::tasks {

// The task-local owner as the processor keeps it; rows as for the task dispatch.
std::shared_ptr<TaskOwner> NewTaskOwner(Clock* clock, std::shared_ptr<ingress::TaskLocalOwner> owner,
                                        ingress::TaskRowRecorder rows = nullptr);
// The task execution owner as the processor keeps it.
std::shared_ptr<TaskExecution> NewTaskExecution(std::shared_ptr<ingress::TaskExecutionOwner> owner);

// An executor of every document's runs: each task command reaches the owner it answers for the
// command's document (none: the command finds no executor).
class DocumentTaskExecutor {
 public:
  virtual ~DocumentTaskExecutor() = default;
  virtual std::shared_ptr<ingress::TaskExecutionOwner> ForDocument(const std::shared_ptr<NativeDocument>& document) = 0;
};
std::shared_ptr<TaskExecution> NewDocumentTaskExecution(std::shared_ptr<DocumentTaskExecutor> executor);

// EnableAIUnion with the task-local owner, then EnableTaskExecution when an executor is given.
Status EnableAITasks(Processor& processor, Clock* clock, std::shared_ptr<ingress::TaskLocalOwner> owner,
                     std::shared_ptr<ingress::TaskExecutionOwner> executor, ingress::TaskRowRecorder rows = nullptr);

}  // namespace kiv::clients::uiprocessor::tasks
