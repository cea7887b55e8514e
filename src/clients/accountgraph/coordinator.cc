#include "clients/accountgraph/coordinator.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/shape.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/clonerecords.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountgraph {

using json::Folded;
using json::TextOf;
using json::UnsignedOf;

namespace {

class managedPurposeCoordinator final : public PurposeCoordinator {
 public:
  explicit managedPurposeCoordinator(std::shared_ptr<managedGraphStore> store) : store_(std::move(store)) {}
  const managedGraphStore* store() const { return store_.get(); }

  Result<NativeAdmittedOperation> BeginAdmitted(const NativeAdmittedRequest&) override {
    return Fail(ErrUnavailable());
  }
  Result<NativeServiceOperation> BeginService(const NativeAdmittedRequest& request) override {
    return BeginManagedService(*store_, request);
  }
  Result<VerifiedAdmittedSnapshot> PrepareAcknowledgement(std::uint64_t) override { return Fail(ErrUnavailable()); }
  Result<VerifiedAdmittedSnapshot> PrepareAdmitted(const NativeAdmittedOperation& operation,
                                                   const NativeAdmittedSnapshot& snapshot) override {
    NativeAdmittedSnapshot copy = snapshot;
    Result<VerifiedAdmittedSnapshot> out = prepareManagedAdmitted(*store_, operation, copy);
    std::fill(copy.Baseline.Body.begin(), copy.Baseline.Body.end(), std::byte{0});
    return out;
  }
  Result<VerifiedAdmittedSnapshot> PrepareBaseline(const NativeBaselineInstall&, std::uint64_t) override {
    return Fail(ErrUnavailable());
  }
  Result<VerifiedBindingIntent> PrepareBinding(const NativeBindingIntent& intent) override {
    return prepareManagedBinding(*store_, intent);
  }
  Result<VerifiedLocalChangeSet> PrepareLocal(const NativeLocalChangeSet& change) override {
    return prepareManagedLocal(*store_, change.Records, change.ExpectedGraphGeneration);
  }
  PulledSnapshot PrepareVerifiedPull(const NativeServiceOperation& operation,
                                     const std::shared_ptr<ServicePullResponse>& response) override {
    return prepareManagedVerifiedPull(*store_, operation, response);
  }
  Result<VerifiedAdmittedSnapshot> PrepareVerifiedPush(const NativeServiceOperation& operation,
                                                       const std::shared_ptr<ServiceMutationResponse>& response,
                                                       ByteView pushed_body) override {
    return prepareManagedVerifiedPush(*store_, operation, response, pushed_body);
  }

 private:
  std::shared_ptr<managedGraphStore> store_;
};

}  // namespace

// No clone plan is issued in this system, so a plan never holds anything to apply.
class managedCloneTx final : public CloneTx {
 public:
  explicit managedCloneTx(std::shared_ptr<managedGraphStore> store) : store_(std::move(store)) {}
  Status Apply(const VerifiedClonePlan& plan) override {
    if (!plan.plan_) return Fail(ErrUnavailable());
    return Fail(ErrUnavailable());
  }
  const managedGraphStore* store() const { return store_.get(); }
  Result<CloneLookup> LookupCommitted(std::string_view operation_id) override {
    if (!store_ || !store_->store) return Fail(vault::ErrLocked());
    return lookupCommittedClone(store_.get(), operation_id);
  }

 private:
  std::shared_ptr<managedGraphStore> store_;
};

// No migration checkpoint is issued in this system either.
class managedMigrationTx final : public MigrationTx {
 public:
  explicit managedMigrationTx(std::shared_ptr<managedGraphStore> store) : store_(std::move(store)) {}
  const managedGraphStore* store() const { return store_.get(); }
  Status Apply(const VerifiedMigrationCheckpoint& checkpoint) override {
    if (!checkpoint.checkpoint_) return Fail(ErrUnavailable());
    return Fail(ErrUnavailable());
  }

 private:
  std::shared_ptr<managedGraphStore> store_;
};

Result<CloneLookup> lookupCommittedClone(managedGraphStore* store, std::string_view operation_id) {
  if (!store || !store->store || !validManagedServiceID(operation_id)) return Fail(ErrUnavailable());
  CloneLookup out;
  Status s = store->Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed()) return Fail(vault::ErrLocked());
    vault::Records records = CopyRecords(hold.records());
    struct Wipe {
      vault::Records& records;
      ~Wipe() { vault::WipeRecords(records); }
    } wipe{records};
    if (Status v = validate(*store, records, store->epoch); !v) return v;
    std::optional<std::string> mode_bytes = RecordBytes(records, kModeKey);
    Result<managedModeRecord> mode = mode_bytes ? strictDecode<managedModeRecord>(*mode_bytes)
                                                : Result<managedModeRecord>(Fail(ErrInvalidLifecycleTransition()));
    if (!mode || mode->Mode != kModeWritable) return Fail(ErrInvalidLifecycleTransition());
    std::optional<std::string> index = RecordBytes(records, kCloneReceiptsKey);
    if (!index) return Ok();
    Result<std::vector<json::Value>> receipts = decodeManagedCloneReceipts(*index, store->scopeKey);
    if (!receipts) return Fail(receipts.error());
    std::optional<std::string> graph_bytes = RecordBytes(records, kGraphKey);
    Result<GraphV2> graph = graph_bytes ? Decode(*graph_bytes, store->scopeKey) : Result<GraphV2>(Fail(ErrUnavailable()));
    if (!graph) return Fail(ErrUnavailable());
    for (const json::Value& receipt : *receipts) {
      if (TextOf(receipt, "operationId") != operation_id) continue;
      const json::Value& destination = *Folded(receipt, "destination");
      if (TextOf(destination, "kind") != store->kind || UnsignedOf(destination, "lifecycleEpoch") != store->epoch) {
        return Fail(ErrInvalidLifecycleTransition());
      }
      Result<Time> expires = timefmt::Parse(TextOf(receipt, "expiresAt"));
      if (!expires) return Fail(ErrMalformed());
      if (!store->now || !(store->now->Now() < *expires)) return Ok();
      const std::uint64_t after = UnsignedOf(destination, "afterGeneration");
      if (after > graph->GraphGeneration) return Fail(ErrMalformed());
      if (after == graph->GraphGeneration) {
        crypto::Sha256Digest d = crypto::Sha256(
            ByteView(reinterpret_cast<const std::byte*>(graph_bytes->data()), graph_bytes->size()));
        if (encoding::HexEncode(ByteView(d)) != TextOf(destination, "afterDigest")) return Fail(ErrMalformed());
      }
      out.found = true;
      out.outcome.Action = "cloneLocal";
      out.outcome.DestinationGeneration = after;
      out.outcome.CreatedCounts = CloneCountsOf(*Folded(receipt, "createdCounts"));
      out.outcome.ReusedTagCount = UnsignedOf(receipt, "reusedTagCount");
      return Ok();
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

std::shared_ptr<PurposeCoordinator> NewManagedPurposeCoordinator(std::shared_ptr<managedGraphStore> store) {
  return std::make_shared<managedPurposeCoordinator>(std::move(store));
}
std::shared_ptr<CloneTx> NewManagedCloneTx(std::shared_ptr<managedGraphStore> store) {
  return std::make_shared<managedCloneTx>(std::move(store));
}
std::shared_ptr<MigrationTx> NewManagedMigrationTx(std::shared_ptr<managedGraphStore> store) {
  return std::make_shared<managedMigrationTx>(std::move(store));
}
bool OwnCloneTx(const CloneTx* role, const managedGraphStore* store) {
  const auto* own = dynamic_cast<const managedCloneTx*>(role);
  return own && own->store() == store;
}
bool OwnMigrationTx(const MigrationTx* role, const managedGraphStore* store) {
  const auto* own = dynamic_cast<const managedMigrationTx*>(role);
  return own && own->store() == store;
}
bool OwnPurposeCoordinator(const PurposeCoordinator* role, const managedGraphStore* store) {
  const auto* own = dynamic_cast<const managedPurposeCoordinator*>(role);
  return own && own->store() == store;
}

}  // namespace kiv::clients::accountgraph
