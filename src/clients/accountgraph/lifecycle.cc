// The account deletion lifecycle: beginning a deletion turns an account vault read-only
// ("deleting-readOnly"), raises its lifecycle epoch by one and stores the deletion intent, which
// then moves through "notDispatched", "dispatchStarted", "serverFenced" and "responseReceived".
// Every write here is a lifecycle write (allowed while an unverified migration is attached, and
// entitled to the capacity reserve).
#include "clients/accountgraph/store.h"
#include "clients/accountgraph/tasks.h"

namespace kiv::clients::accountgraph {

namespace {

class ManagedLifecycle final : public Lifecycle {
 public:
  explicit ManagedLifecycle(std::shared_ptr<managedGraphStore> store) : store_(std::move(store)) {}
  Status AdvanceDeletion(std::string_view operation_id, std::string_view target) override;
  Result<DeletionIntent> BeginDeletion(const DeletionRequest& request) override;
  Result<DispatchPermit> PrepareDispatch(std::string_view operation_id) override;
  const managedGraphStore* store() const { return store_.get(); }

 private:
  Result<DeletionFound> Deletion();
  std::shared_ptr<managedGraphStore> store_;
};

Result<std::uint64_t> CurrentEpoch(managedGraphStore& store) {
  std::uint64_t epoch = 0;
  Status s = store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed()) return Fail(vault::ErrLocked());
    epoch = store.epoch;
    return Ok();
  });
  if (!s) return Fail(s.error());
  return epoch;
}

// Moves the stored intent of that operation to the target state, at the store's current epoch.
Status Advance(managedGraphStore& store, std::string_view operation_id, std::string_view target) {
  return store.Hold([&](vault::ManagedHold& hold) -> Status {
    return updateLocked(store, hold, store.epoch, true, [&](vault::Records& records) -> Status {
      std::optional<std::string> bytes = RecordBytes(records, kDeletionIntentKey);
      if (!bytes) return Fail(ErrInvalidLifecycleTransition());
      Result<DeletionIntent> intent = strictDecode<DeletionIntent>(*bytes);
      if (!intent || intent->OperationID != operation_id || !nextDeletionState(intent->State, target)) {
        return Fail(ErrInvalidLifecycleTransition());
      }
      intent->State = std::string(target);
      PutRecordBytes(records, kDeletionIntentKey, json::EncodeRecord(*intent, kRecordWrite));
      return Ok();
    });
  });
}

}  // namespace

Result<DeletionFound> deletionLocked(const managedGraphStore& store, const vault::Records& records) {
  std::optional<std::string> bytes = RecordBytes(records, kDeletionIntentKey);
  if (!bytes) return DeletionFound{};
  Result<DeletionIntent> intent = strictDecode<DeletionIntent>(*bytes);
  if (!intent || !validDeletionRequest(intent->OperationID, intent->RequestDigest) ||
      intent->AccountScopeKey != store.scopeKey || intent->Epoch != store.epoch) {
    return Fail(ErrInvalidLifecycleTransition());
  }
  return DeletionFound{*intent, true};
}

Result<DeletionFound> ManagedLifecycle::Deletion() {
  Result<DeletionFound> out = DeletionFound{};
  Status s = store_->Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed()) return Fail(vault::ErrLocked());
    vault::Records records = CopyRecords(hold.records());
    out = deletionLocked(*store_, records);
    vault::WipeRecords(records);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<DeletionIntent> ManagedLifecycle::BeginDeletion(const DeletionRequest& request) {
  Result<std::uint64_t> epoch = CurrentEpoch(*store_);
  if (!epoch) return Fail(epoch.error());
  if (store_->kind != kScopeAccount || !validDeletionRequest(request.OperationID, request.RequestDigest) ||
      *epoch >= kMaxJsonInteger) {
    return Fail(ErrInvalidLifecycleTransition());
  }
  DeletionIntent prepared{request.OperationID, store_->scopeKey, *epoch + 1, request.RequestDigest,
                          std::string(kDeletionStates[0])};
  Status written = store_->Hold([&](vault::ManagedHold& hold) -> Status {
    // The epoch read above is the one the new epoch counts from.
    if (!hold.closed() && store_->epoch != *epoch) return Fail(ErrInvalidLifecycleTransition());
    return updateLocked(*store_, hold, prepared.Epoch, true, [&](vault::Records& records) -> Status {
      std::optional<std::string> mode_bytes = RecordBytes(records, kModeKey);
      Result<managedModeRecord> mode = mode_bytes ? strictDecode<managedModeRecord>(*mode_bytes)
                                                  : Result<managedModeRecord>(Fail(ErrInvalidLifecycleTransition()));
      if (!mode || mode->Mode != kModeWritable || RecordBytes(records, kDeletionIntentKey)) {
        return Fail(ErrInvalidLifecycleTransition());
      }
      if (Status t = advanceManagedTaskEpoch(records, store_->scopeKey, mode->LifecycleEpoch, prepared.Epoch); !t) {
        return t;
      }
      managedModeRecord next{std::string(kModeDeleting), prepared.Epoch};
      PutRecordBytes(records, kModeKey, json::EncodeRecord(next, kRecordWrite));
      PutRecordBytes(records, kDeletionIntentKey, json::EncodeRecord(prepared, kRecordWrite));
      return Ok();
    });
  });
  if (!written) return Fail(written.error());
  Result<DeletionFound> found = Deletion();
  if (!found || !found->found || !(found->intent == prepared)) return Fail(ErrInvalidLifecycleTransition());
  return found->intent;
}

Result<DispatchPermit> ManagedLifecycle::PrepareDispatch(std::string_view operation_id) {
  Result<DeletionFound> found = Deletion();
  if (!found || !found->found || found->intent.OperationID != operation_id) {
    return Fail(ErrInvalidLifecycleTransition());
  }
  const std::string& state = found->intent.State;
  if (state != kDeletionStates[0] && state != kDeletionStates[1]) return Fail(ErrInvalidLifecycleTransition());
  if (state == kDeletionStates[0]) {
    if (Status s = Advance(*store_, operation_id, kDeletionStates[1]); !s) return Fail(s.error());
  }
  return DispatchPermit{found->intent.OperationID, found->intent.RequestDigest};
}

Status ManagedLifecycle::AdvanceDeletion(std::string_view operation_id, std::string_view target) {
  return Advance(*store_, operation_id, target);
}

std::shared_ptr<Lifecycle> NewManagedLifecycle(std::shared_ptr<managedGraphStore> store) {
  return std::make_shared<ManagedLifecycle>(std::move(store));
}

bool OwnLifecycle(const Lifecycle* role, const managedGraphStore* store) {
  const auto* own = dynamic_cast<const ManagedLifecycle*>(role);
  return own && own->store() == store;
}

}  // namespace kiv::clients::accountgraph
