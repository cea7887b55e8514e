#include "clients/aitasks/product.h"

#include "clients/library/aitask.h"

namespace kiv::clients::aitasks {

KIV_DEFINE_SENTINEL(ErrTaskLocalUnavailable, "task local product unavailable")

bool ForegroundSlot::reserve(const void* run) {
  std::lock_guard hold(mu_);
  if (holder_ || !run) return false;
  holder_ = run;
  return true;
}

void ForegroundSlot::release(const void* run) {
  std::lock_guard hold(mu_);
  if (holder_ == run) holder_ = nullptr;
}

bool ForegroundSlot::held() {
  std::lock_guard hold(mu_);
  return holder_ != nullptr;
}

Status ForegroundSlot::WithLock(const std::function<Status(bool held)>& fn) {
  std::lock_guard hold(mu_);
  return fn(holder_ != nullptr);
}

ForegroundSlot& ForegroundTaskSlot() {
  static ForegroundSlot slot;
  return slot;
}

void CloseStaleHistory(accountgraph::HistorySnapshot& history, uint64_t now_ms) {
  for (auto& row : history.Rows) {
    if (row.Outcome != "active") continue;
    row.Outcome = "interrupted";
    row.Reason = "interrupted";
    // A clock behind the row's start would leave a row that finished before it began, which the
    // store refuses, and every listing with it until the clock catches up.
    row.FinishedAt = now_ms < row.StartedAt ? row.StartedAt : now_ms;
  }
  if (history.Rows.size() > taskdata::kMaxFinishedRows) {
    history.Rows.erase(history.Rows.begin(),
                       history.Rows.end() - std::ptrdiff_t(taskdata::kMaxFinishedRows));
  }
}

Status WriteHistoryRow(accountgraph::HistorySnapshot& history, const accountgraph::HistoryRow& row) {
  std::vector<accountgraph::HistoryRow> kept;
  for (const auto& stored : history.Rows) {
    if (stored.RunID != row.RunID) {
      kept.push_back(stored);
    } else if (stored.Outcome != "active") {
      // A finished row is final: writing it again changes nothing.
      if (stored == row) return Ok();
      return Fail(accountgraph::ErrTaskRevisionConflict());
    }
  }
  kept.push_back(row);
  const bool active = row.Outcome == "active";
  size_t drop = 0;
  while (kept.size() - drop > taskdata::kMaxFinishedRows) {
    if (kept[drop].Outcome == "active") break;
    if (kept.size() - drop <= taskdata::kMaxHistoryRows && active) break;
    ++drop;
  }
  kept.erase(kept.begin(), kept.begin() + std::ptrdiff_t(drop));
  history.Rows = std::move(kept);
  return Ok();
}

Result<std::shared_ptr<TaskLocalPermit>> TaskLocalProduct::PrepareTaskLocal(const Context& ctx) const {
  if (!identity_ || !router_) return Fail(ErrTaskLocalUnavailable());
  Result<identity::AccountWritePermit> issued = identity_->PrepareTaskLocal(ctx);
  if (!issued) return Fail(ErrTaskLocalUnavailable());
  if (Status s = issued->Current(&ctx); !s) return Fail(s.error());
  return std::make_shared<TaskLocalPermit>(shared_from_this(), std::move(*issued));
}

Status TaskLocalPermit::Current(const Context& ctx) const {
  if (!owner_) return Fail(ErrTaskLocalUnavailable());
  return authority_.Current(&ctx);
}

bool TaskLocalPermit::WithCurrentAccount(const Context& ctx, const std::function<bool()>& check) const {
  if (!owner_ || !check) return false;
  bool answer = false;
  Status committed = authority_.Commit(&ctx, [&]() -> Status {
    answer = check();
    return Ok();
  });
  return committed && answer;
}

Status TaskLocalPermit::withStore(const Context& ctx,
                                  const std::function<Status(const Context&, accountgraph::TaskLocalStore&)>& fn) const {
  if (Status s = Current(ctx); !s) return s;
  // The store admits the context the permit binds: it carries the permit's task authority for the
  // account's principal, re-checked against the permit on each access.
  Result<Context> authorized = authority_.Context(&ctx);
  if (!authorized) return Fail(authorized.error());
  const Context inner = *authorized;
  Status routed = owner_->router_->WithTaskLocal(
      inner, authority_.AccountEpoch(), [&](accountgraph::TaskLocalStore& store) { return fn(inner, store); });
  if (!routed) return routed;
  return Current(ctx);
}

Result<aiv3::TaskList> TaskLocalPermit::List(const Context& ctx) const {
  aiv3::TaskList list;
  Status s = withStore(ctx, [&](const Context& inner, accountgraph::TaskLocalStore& store) -> Status {
    Result<accountgraph::AITaskSnapshot> tasks = store.ReadTasks(inner);
    if (!tasks) return Fail(tasks.error());
    if (auto* history_store = dynamic_cast<accountgraph::TaskHistoryStore*>(&store)) {
      Result<accountgraph::HistorySnapshot> history = history_store->ReadHistory(inner);
      if (!history) return Fail(history.error());
      bool stale = false;
      for (const auto& row : history->Rows) stale = stale || row.Outcome == "active";
      if (stale && !owner_->slot_.held()) {
        ForegroundSlot& slot = owner_->slot_;
        Clock& clock = owner_->clock_;
        Status repaired = history_store->EditHistory(inner, [&](accountgraph::HistorySnapshot& h) {
          return slot.WithLock([&](bool held) -> Status {
            if (held) return Fail(accountgraph::ErrTaskRevisionConflict());
            CloseStaleHistory(h, uint64_t(std::max<int64_t>(clock.Now().UnixMillis(), 0)));
            return Ok();
          });
        });
        if (!repaired) return repaired;
        history = history_store->ReadHistory(inner);
        if (!history) return Fail(history.error());
      }
      list.History = taskdata::HistoryJSON(*history);
    }
    list.Revision = tasks->Revision;
    for (const auto& t : tasks->Tasks) {
      if (t.Deleted) continue;
      list.Tasks.push_back(aiv3::Task{t.ID, t.Revision, t.Name, t.Instruction, t.TargetOS});
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return list;
}

Result<aiv3::SaveResult> TaskLocalPermit::Save(const Context& ctx, const aiv3::TaskRequest& request) const {
  aiv3::SaveResult result;
  Status s = withStore(ctx, [&](const Context& inner, accountgraph::TaskLocalStore& store) -> Status {
    library::AITaskSaveResult saved = library::SaveAITask(inner, &store, request.ExpectedRevision, request.TaskID,
                                                          request.Name, request.Instruction, request.TargetOS);
    if (!saved.status) return saved.status;
    const auto& t = saved.task;
    result.Task = aiv3::Task{t.ID, t.Revision, t.Name, t.Instruction, t.TargetOS};
    result.Revision = t.Revision;
    return Ok();
  });
  if (!s) return Fail(s.error());
  return result;
}

Result<aiv3::RevisionResult> TaskLocalPermit::Delete(const Context& ctx, const aiv3::TaskRequest& request) const {
  Status s = withStore(ctx, [&](const Context& inner, accountgraph::TaskLocalStore& store) {
    return library::DeleteAITask(inner, &store, request.ExpectedRevision, request.TaskID);
  });
  if (!s) return Fail(s.error());
  return aiv3::RevisionResult{request.ExpectedRevision + 1};
}

Status TaskLocalPermit::EditHistory(const Context& ctx,
                                    const std::function<Status(accountgraph::HistorySnapshot&)>& edit) const {
  return withStore(ctx, [&](const Context& inner, accountgraph::TaskLocalStore& store) -> Status {
    auto* history_store = dynamic_cast<accountgraph::TaskHistoryStore*>(&store);
    if (!history_store) return Fail(ErrTaskLocalUnavailable());
    return history_store->EditHistory(inner, edit);
  });
}

}  // namespace kiv::clients::aitasks
