// Saving and deleting the user's AI computer-use tasks: each call is one optimistic edit of the
// account's task list through its task store, which checks the list revision, the one-change
// rule, the limits and the pruning of tombstones. The context must carry the account's task
// authority (the store checks it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountgraph/tasks.h"
#include "clients/aitasks/taskdata.h"

namespace kiv::clients::library {

struct AITaskSaveResult {
  aitasks::taskdata::AITask task;  // empty unless status is ok
  Status status = Ok();
};

// Creates a task (id empty: a new version-4 UUID id) or updates a live one under the expected list
// revision. The saved task carries the new list revision.
AITaskSaveResult SaveAITask(const Context& ctx, accountgraph::TaskLocalStore* store, std::uint64_t expected_revision,
                            std::string_view id, std::string_view name, std::string_view instruction,
                            std::string_view target_os);
// Turns a live task into a tombstone under the expected list revision.
Status DeleteAITask(const Context& ctx, accountgraph::TaskLocalStore* store, std::uint64_t expected_revision,
                    std::string_view id);

// A task id: lowercase version-4 UUID text.
bool TaskIDText(std::string_view id);
// The id text of 16 random bytes with the version and variant bits set.
std::string TaskIDFromBytes(std::array<std::byte, 16> bytes);

}  // namespace kiv::clients::library
