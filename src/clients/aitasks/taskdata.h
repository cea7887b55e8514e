// Stored task records of an account: the user's AI tasks and the history of their runs, their JSON
// form, and the validation every stored or edited snapshot passes; and the task authority a
// context carries before the store lets anyone read or edit an account's task records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::clients::aitasks::taskdata {

const Error& ErrTaskCapacity();     // "account-local task capacity reached"
const Error& ErrInvalidTaskData();  // "invalid account-local task data"

inline constexpr size_t kMaxTasks = 128;
inline constexpr size_t kMaxHistoryRows = 65;
inline constexpr size_t kMaxFinishedRows = 64;
inline constexpr size_t kMaxName = 128;

struct AITask {
  std::string ID;
  uint64_t Revision = 0;
  std::string Name;
  std::string Instruction;
  std::string TargetOS;
  bool Deleted = false;
  bool operator==(const AITask&) const = default;
};

struct AITaskSnapshot {
  uint64_t Revision = 0;
  std::vector<AITask> Tasks;
  bool operator==(const AITaskSnapshot&) const = default;
};

struct HistoryRow {
  std::string RunID;
  std::string TaskID;
  uint64_t TaskRevision = 0;
  std::string Name;
  std::string TargetOS;
  std::string Protocol;
  uint64_t StartedAt = 0;
  uint64_t FinishedAt = 0;
  std::string Outcome;
  std::string Reason;
  uint64_t Turn = 0;
  uint64_t ActionCount = 0;
  bool operator==(const HistoryRow&) const = default;
};

struct HistorySnapshot {
  uint64_t Revision = 0;
  std::vector<HistoryRow> Rows;
  bool operator==(const HistorySnapshot&) const = default;
};

bool ValidTask(const AITask& task);
// `tasks` null is a missing list, as opposed to an empty one.
Status ValidateTasks(uint64_t revision, const std::vector<AITask>* tasks);
Status ValidateHistory(uint64_t revision, const std::vector<HistoryRow>* rows);

// The JSON forms ("revision", "tasks" / "rows", members named as the fields' wire names).
json::Value TasksJSON(const AITaskSnapshot& snapshot);
json::Value HistoryJSON(const HistorySnapshot& snapshot);

}  // namespace kiv::clients::aitasks::taskdata

namespace kiv::clients::aitasks::taskauthority {

// A context carrying the task authority for `principal`, live while `current` reports no error.
Context WithAuthority(const Context& ctx, std::string principal, std::function<Status()> current);
// True only when ctx is present and live and carries a live authority for exactly `principal`.
bool Check(const Context* ctx, std::string_view principal);

}  // namespace kiv::clients::aitasks::taskauthority
