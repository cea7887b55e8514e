#include "clients/accountcomposition/sync_ui_owner.h"

#include <utility>

namespace kiv::clients::accountcomposition {

namespace {

ingress::SyncV3Status StatusOf(const SyncV3Status& s) {
  ingress::SyncV3Status out;
  out.AccountEpoch = s.AccountEpoch;
  out.State = s.State;
  out.RequestedEnabled = s.RequestedEnabled;
  out.PendingCount = s.PendingCount;
  out.ConflictCount = s.ConflictCount;
  out.SnapshotGeneration = s.SnapshotGeneration;
  out.LastSuccessAt = s.LastSuccessAt;
  out.FailureCode = s.FailureCode;
  return out;
}

Result<ingress::SyncV3Status> StatusOf(Result<SyncV3Status> s) {
  if (!s) return Fail(s.error());
  return StatusOf(*s);
}

class LandingOwner final : public ingress::SyncV3Owner {
 public:
  explicit LandingOwner(syncOwnerRouter& router) : router_(router) {}

  Result<ingress::SyncV3DeletionStatus> AccountDeletionStatus(const Context& ctx, ingress::SyncV3CallContext) override {
    Result<SyncV3DeletionStatus> s = router_.AccountDeletionStatus(ctx);
    if (!s) return Fail(s.error());
    return ingress::SyncV3DeletionStatus{s->State, s->job_id.value_or(""), s->completed_at.value_or("")};
  }
  Result<ingress::SyncV3LocalSecretOutcome> RequestLocalSecret(const Context& ctx, ingress::SyncV3CallContext,
                                                               std::string_view text) override {
    if (Status s = router_.RequestLocalSecret(ctx, std::string(text)); !s) return Fail(s.error());
    return ingress::SyncV3LocalSecretOutcome{true, true};
  }
  Result<ingress::SyncV3Status> SyncNow(const Context& ctx, ingress::SyncV3CallContext) override {
    return StatusOf(router_.SyncNow(ctx));
  }
  Result<ingress::SyncV3Page> SyncPage(const Context& ctx, ingress::SyncV3CallContext,
                                       ingress::SyncV3PageRequest request) override {
    Result<SyncV3Page> page = router_.SyncPage(ctx, request.Kind, request.Cursor, request.SnapshotGeneration);
    if (!page) return Fail(page.error());
    ingress::SyncV3Page out;
    out.Kind = page->Kind;
    out.Count = page->Count;
    out.SnapshotGeneration = page->SnapshotGeneration;
    for (const SyncV3PendingEntry& p : page->Pending) out.Pending.push_back({p.ID, p.RecordType, p.Operation, p.UpdatedAt});
    for (const sync::ConflictSummaryV3& c : page->Conflicts) {
      ingress::SyncV3ConflictSummary summary;
      summary.ID = c.ID;
      summary.Kind = c.Kind;
      summary.CreatedAt = c.CreatedAt;
      summary.RecordType = c.RecordType;
      summary.DisplayName = c.DisplayName;
      summary.AllowedActions = c.AllowedActions;
      out.Conflicts.push_back(std::move(summary));
    }
    return out;
  }
  Result<ingress::SyncV3PreparedIntent> SyncPrepare(const Context& ctx, ingress::SyncV3CallContext,
                                                    ingress::SyncV3PrepareRequest request) override {
    Result<SyncV3PreparedIntent> intent = router_.SyncPrepare(ctx, request.Action, request.SelectionIDs);
    if (!intent) return Fail(intent.error());
    ingress::SyncV3PreparedIntent out;
    out.IntentID = intent->IntentID;
    out.Action = intent->Action;
    out.ExpiresAt = intent->ExpiresAt;
    out.Summary = intent->Summary;
    return out;
  }
  Result<ingress::SyncV3SettleOutcome> SyncSettle(const Context& ctx, ingress::SyncV3CallContext,
                                                  ingress::SyncV3SettleRequest request) override {
    Result<SyncV3SettleOutcome> settled = router_.SyncSettle(ctx, request.IntentID, request.Action, request.Decision);
    if (!settled) return Fail(settled.error());
    ingress::SyncV3SettleOutcome out;
    out.Action = settled->Action;
    out.Cancelled = settled->Cancelled;
    return out;
  }
  Result<ingress::SyncV3Status> SyncStatus(const Context& ctx, ingress::SyncV3CallContext) override {
    return StatusOf(router_.SyncStatus(ctx));
  }

 private:
  syncOwnerRouter& router_;
};

}  // namespace

std::shared_ptr<ingress::SyncV3Owner> SyncLandingOwnerOf(syncOwnerRouter& router) {
  return std::make_shared<LandingOwner>(router);
}

}  // namespace kiv::clients::accountcomposition
