#include "clients/aitasks/taskdata.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>

#include "base/encoding/utf8.h"
#include "clients/aitasks/run.h"
#include "clients/identity/permits.h"

namespace kiv::clients::aitasks::taskdata {

KIV_DEFINE_SENTINEL(ErrTaskCapacity, "account-local task capacity reached")
KIV_DEFINE_SENTINEL(ErrInvalidTaskData, "invalid account-local task data")

namespace {

constexpr std::array<std::string_view, 19> kReasons = {
    "failed",           "cancelled",          "interrupted",         "snapshotStale",     "snapshotInvalid",
    "snapshotUnavailable", "budgetExceeded",  "invalidActions",      "responseTimeout",   "responseFiltered",
    "judgeUnavailable", "computeUnavailable", "actionUnavailable",   "finishUnavailable", "promptUnavailable",
    "preparationTimeout", "identityUnavailable", "executionUnavailable", "automationUnavailable"};

bool OS(std::string_view os) { return os == "windows" || os == "mac" || os == "linux"; }

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool Text(std::string_view s, size_t max, bool not_blank) {
  return !s.empty() && s.size() <= max && encoding::IsValidUtf8(s) && !(not_blank && Blank(s));
}

bool Safe(uint64_t v) { return v <= kMaxSafeInteger; }

tl::unexpected<Error> Invalid() { return tl::unexpected(ErrInvalidTaskData()); }

}  // namespace

bool ValidTask(const AITask& t) {
  return IsUUIDv4(t.ID) && t.Revision >= 1 && Safe(t.Revision) && Text(t.Name, kMaxName, true) &&
         Text(t.Instruction, 8192, true) && OS(t.TargetOS);
}

Status ValidateTasks(uint64_t revision, const std::vector<AITask>* tasks) {
  if (!Safe(revision) || !tasks || tasks->size() > kMaxTasks) return tl::unexpected(ErrTaskCapacity());
  std::unordered_set<std::string> seen;
  for (const auto& t : *tasks) {
    if (!ValidTask(t) || t.Revision > revision || !seen.insert(t.ID).second) return Invalid();
  }
  return Ok();
}

Status ValidateHistory(uint64_t revision, const std::vector<HistoryRow>* rows) {
  if (!Safe(revision) || !rows || rows->size() > kMaxHistoryRows) return Invalid();
  std::unordered_set<std::string> seen;
  size_t active = 0, finished = 0;
  for (const auto& r : *rows) {
    if (!IsUUIDv4(r.RunID) || !IsUUIDv4(r.TaskID) || !seen.insert(r.RunID).second) return Invalid();
    if (r.TaskRevision < 1 || !Safe(r.TaskRevision)) return Invalid();
    if (!Text(r.Name, kMaxName, false)) return Invalid();
    if (!OS(r.TargetOS) || (r.Protocol != "rdp" && r.Protocol != "stream" && r.Protocol != "vnc")) return Invalid();
    if (r.StartedAt < 1 || !Safe(r.StartedAt) || !Safe(r.FinishedAt) || !Safe(r.Turn) || !Safe(r.ActionCount)) return Invalid();
    if (r.Outcome == "active") {
      if (r.FinishedAt != 0) return Invalid();
      ++active;
    } else if (r.Outcome == "done" || r.Outcome == "failed" || r.Outcome == "cancelled" || r.Outcome == "interrupted") {
      if (r.FinishedAt < r.StartedAt) return Invalid();
      ++finished;
    } else {
      return Invalid();
    }
    if (!r.Reason.empty() && std::find(kReasons.begin(), kReasons.end(), r.Reason) == kReasons.end()) return Invalid();
  }
  if (active > 1 || finished > kMaxFinishedRows) return tl::unexpected(ErrTaskCapacity());
  return Ok();
}

json::Value TasksJSON(const AITaskSnapshot& s) {
  json::Array tasks;
  for (const auto& t : s.Tasks) {
    tasks.push_back(json::Object{{"id", t.ID},
                                 {"revision", t.Revision},
                                 {"name", t.Name},
                                 {"instruction", t.Instruction},
                                 {"targetOS", t.TargetOS},
                                 {"deleted", t.Deleted}});
  }
  return json::Object{{"revision", s.Revision}, {"tasks", std::move(tasks)}};
}

json::Value HistoryJSON(const HistorySnapshot& s) {
  json::Array rows;
  for (const auto& r : s.Rows) {
    rows.push_back(json::Object{{"runId", r.RunID},           {"taskId", r.TaskID},     {"taskRevision", r.TaskRevision},
                                {"name", r.Name},             {"targetOS", r.TargetOS}, {"protocol", r.Protocol},
                                {"startedAt", r.StartedAt},   {"finishedAt", r.FinishedAt}, {"outcome", r.Outcome},
                                {"reason", r.Reason},         {"turn", r.Turn},         {"actionCount", r.ActionCount}});
  }
  return json::Object{{"revision", s.Revision}, {"rows", std::move(rows)}};
}

}  // namespace kiv::clients::aitasks::taskdata

namespace kiv::clients::aitasks::taskauthority {

// One authority for every side: the value and context key the sign-in's permits and task effects
// bind, so a context from AccountWritePermit::Context is admitted by the account's task store.
Context WithAuthority(const Context& ctx, std::string principal, std::function<Status()> current) {
  return identity::WithTaskAuthority(ctx, identity::TaskAuthority{std::move(principal), std::move(current)});
}

bool Check(const Context* ctx, std::string_view principal) {
  if (!ctx || ctx->Done()) return false;
  std::shared_ptr<const identity::TaskAuthority> a = identity::TaskAuthorityFromContext(*ctx);
  if (!a || a->principal != principal || !a->current) return false;
  return a->current().has_value();
}

}  // namespace kiv::clients::aitasks::taskauthority
