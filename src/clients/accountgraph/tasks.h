// Account-local AI task records: the user's saved tasks and the history of their runs, kept in an
// account's managed graph vault beside the synced graph as "local/v2/ai-task-definitions" and
// "local/v2/ai-task-history":
//
//   {"v":1,"scopeKey":"<64 hex>","lifecycleEpoch":N,"snapshot":{"revision":N,"tasks":[...]}}
//   {"v":1,"scopeKey":"<64 hex>","lifecycleEpoch":N,"snapshot":{"revision":N,"rows":[...]}}
//
// Every stored copy is read strictly (exact shape, no null, bounded depth, strings and arrays)
// and must carry the vault's scope key and lifecycle epoch. Task edits are optimistic against the
// list revision and change exactly one task; deleted tasks stay as tombstones (at most 32 kept).
//
// The task authority is checked before the vault store's lock is taken and again after it is
// released, never under it: its currentness check takes the sign-in coordinator's lock, which
// comes before the store's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "clients/accountgraph/store.h"
#include "clients/aitasks/taskdata.h"

namespace kiv::clients::accountgraph {

const Error& ErrTaskRevisionConflict();  // "account-local task revision conflict"

inline constexpr std::string_view kTaskDefinitionsKey = "local/v2/ai-task-definitions";
inline constexpr std::string_view kTaskHistoryKey = "local/v2/ai-task-history";
inline constexpr std::size_t kMaxTaskTombstones = 32;

using aitasks::taskdata::AITask;
using aitasks::taskdata::AITaskSnapshot;
using aitasks::taskdata::HistoryRow;
using aitasks::taskdata::HistorySnapshot;

class TaskLocalStore {
 public:
  virtual ~TaskLocalStore() = default;
  virtual Status EditTasks(const Context& ctx, std::uint64_t expected_revision,
                           const std::function<Status(AITaskSnapshot&)>& edit) = 0;
  virtual Result<AITaskSnapshot> ReadTasks(const Context& ctx) = 0;
};

class TaskHistoryStore {
 public:
  virtual ~TaskHistoryStore() = default;
  virtual Status EditHistory(const Context& ctx, const std::function<Status(HistorySnapshot&)>& edit) = 0;
  virtual Result<HistorySnapshot> ReadHistory(const Context& ctx) = 0;
};

// The task records' part of the store's validation of every state.
Status validateManagedTasks(const vault::Records& records, const ScopeKind& kind, std::string_view scope_key,
                            std::uint64_t epoch);
// Moves both records from the old lifecycle epoch to the new one, inside the update that begins
// an account deletion.
Status advanceManagedTaskEpoch(vault::Records& records, std::string_view scope_key, std::uint64_t old_epoch,
                               std::uint64_t new_epoch);

// The stored records, read against the scope key and epoch (absent: revision 0, empty).
Result<AITaskSnapshot> taskDefinitions(const vault::Records& records, std::string_view scope_key, std::uint64_t epoch);
Result<HistorySnapshot> taskHistory(const vault::Records& records, std::string_view scope_key, std::uint64_t epoch);
std::string EncodeTaskDefinitions(std::string_view scope_key, std::uint64_t epoch, const AITaskSnapshot& snapshot);
std::string EncodeTaskHistory(std::string_view scope_key, std::uint64_t epoch, const HistorySnapshot& snapshot);

// Whether the callback's list is exactly one addition, update or deletion of the old list (the
// changed task then carries the new revision).
bool validTaskEdit(const AITaskSnapshot& before, AITaskSnapshot& after);
// Drops the oldest tombstones beyond 32, and beyond the 128-task limit.
void pruneTaskTombstones(std::vector<AITask>& tasks);

// The task store of an account graph at its current lifecycle epoch; null for any other graph.
std::shared_ptr<TaskLocalStore> NewManagedTaskLocal(std::shared_ptr<managedGraphStore> store);

}  // namespace kiv::clients::accountgraph
