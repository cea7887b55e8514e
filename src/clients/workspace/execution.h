// The end of a workspace layout execution: the producer's stop, the completion of a stopped
// execution once its turns and effects have ended, and the finish after a commit.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "clients/contract/workspacev3/records.h"
#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {

// A producer's answer: the receipt the page gets and the error that goes with it.
struct WorkspaceProducerAnswer {
  v3::HistoricalReceipt receipt;
  std::optional<Error> err;
};

// The answer as a command result: its error (carrying the receipt as payload) when it has one.
Result<v3::HistoricalReceipt> WorkspaceProducerResult(const WorkspaceProducerAnswer& answer);

// The nonce of the mutation's command (empty without one).
std::string WorkspaceRequestNonce(const placementMutation* mutation);

// Closes an execution's channels whose flags say closed; the flags are read under `placement_mu`,
// which the caller has released.
void CloseWorkspaceExecutionChannels(std::mutex& placement_mu, const std::shared_ptr<workspaceLayoutExecution>& execution);

}  // namespace kiv::clients::workspace
