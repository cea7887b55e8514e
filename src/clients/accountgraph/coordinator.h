// The purpose coordinator of a managed graph vault and the transactions beside it. The coordinator
// turns a caller's plain request into a sealed token prepared under the vault store's lock; each
// transaction applies only tokens of its own kind, prepared for its own store in the store's
// current lifecycle epoch, so a token prepared before a deletion began is void after it.
//
// Sync results enter a managed graph only through BeginService followed by PrepareVerifiedPull
// or PrepareVerifiedPush; BeginAdmitted, PrepareAcknowledgement and PrepareBaseline always
// refuse. No operation of this system issues a clone plan or a migration checkpoint, so the clone
// and migration transactions refuse every Apply; LookupCommitted answers from the clone receipts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/accountgraph/admitted.h"
#include "clients/accountgraph/bindings.h"
#include "clients/accountgraph/clone.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/reconcile.h"
#include "clients/accountgraph/store.h"

namespace kiv::clients::accountgraph {

struct verifiedManagedClonePlan;
struct verifiedManagedMigrationCheckpoint;

// Tokens of the clone and migration transactions; none is issued in this system.
class VerifiedClonePlan {
 public:
  VerifiedClonePlan() = default;

 private:
  friend class managedCloneTx;
  std::shared_ptr<verifiedManagedClonePlan> plan_;
};
class VerifiedMigrationCheckpoint {
 public:
  VerifiedMigrationCheckpoint() = default;

 private:
  friend class managedMigrationTx;
  std::shared_ptr<verifiedManagedMigrationCheckpoint> checkpoint_;
};

// The committed outcome of a clone, as its receipt records it.
struct CloneCommittedOutcome {
  std::string Action;
  bool Cancelled = false;
  std::uint64_t DestinationGeneration = 0;
  CloneCounts CreatedCounts{};
  std::uint64_t ReusedTagCount = 0;
  bool operator==(const CloneCommittedOutcome&) const = default;
};
struct CloneLookup {
  CloneCommittedOutcome outcome;
  bool found = false;
};

class PurposeCoordinator {
 public:
  virtual ~PurposeCoordinator() = default;
  virtual Result<NativeAdmittedOperation> BeginAdmitted(const NativeAdmittedRequest& request) = 0;
  virtual Result<NativeServiceOperation> BeginService(const NativeAdmittedRequest& request) = 0;
  virtual Result<VerifiedAdmittedSnapshot> PrepareAcknowledgement(std::uint64_t pending_sequence) = 0;
  virtual Result<VerifiedAdmittedSnapshot> PrepareAdmitted(const NativeAdmittedOperation& operation,
                                                           const NativeAdmittedSnapshot& snapshot) = 0;
  virtual Result<VerifiedAdmittedSnapshot> PrepareBaseline(const NativeBaselineInstall& baseline,
                                                           std::uint64_t pending_sequence) = 0;
  virtual Result<VerifiedBindingIntent> PrepareBinding(const NativeBindingIntent& intent) = 0;
  virtual Result<VerifiedLocalChangeSet> PrepareLocal(const NativeLocalChangeSet& change) = 0;
  // The snapshot's error is the pull's; the conflicts found are returned beside it either way.
  virtual PulledSnapshot PrepareVerifiedPull(const NativeServiceOperation& operation,
                                           const std::shared_ptr<ServicePullResponse>& response) = 0;
  virtual Result<VerifiedAdmittedSnapshot> PrepareVerifiedPush(
      const NativeServiceOperation& operation, const std::shared_ptr<ServiceMutationResponse>& response,
      ByteView pushed_body) = 0;
};

class CloneTx {
 public:
  virtual ~CloneTx() = default;
  virtual Status Apply(const VerifiedClonePlan& plan) = 0;
  virtual Result<CloneLookup> LookupCommitted(std::string_view operation_id) = 0;
};

class MigrationTx {
 public:
  virtual ~MigrationTx() = default;
  virtual Status Apply(const VerifiedMigrationCheckpoint& checkpoint) = 0;
};

std::shared_ptr<PurposeCoordinator> NewManagedPurposeCoordinator(std::shared_ptr<managedGraphStore> store);
std::shared_ptr<CloneTx> NewManagedCloneTx(std::shared_ptr<managedGraphStore> store);
std::shared_ptr<MigrationTx> NewManagedMigrationTx(std::shared_ptr<managedGraphStore> store);
bool OwnPurposeCoordinator(const PurposeCoordinator* role, const managedGraphStore* store);
bool OwnCloneTx(const CloneTx* role, const managedGraphStore* store);
bool OwnMigrationTx(const MigrationTx* role, const managedGraphStore* store);

// The committed clone of that operation id, from its unexpired receipt: "managed account graph
// unavailable" without a store or for an id that is no service id, "vault locked" for a closed
// one; the store must validate and be writable.
Result<CloneLookup> lookupCommittedClone(managedGraphStore* store, std::string_view operation_id);

}  // namespace kiv::clients::accountgraph
