// Admitted transitions: a library state from the sync service, verified and reconciled by the sync
// side, installed over the vault. Begin captures the graph, the pending changes in the exchange
// and the baseline; prepare checks that the captured state is still the vault's basis and
// computes the new graph (local changes made since begin carried over), repository, baseline
// body and binding index; apply writes them inside one vault update against fingerprints.
//
// Queue accounting: entries up to acknowledgeThrough leave the queue; entries above it stay;
// entries above PendingThrough are also re-applied over the admitted graph. A push acknowledged
// through the repository's last sequence clears "rescanRequired".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "clients/accountgraph/store.h"

namespace kiv::clients::accountgraph {

struct NativeAdmittedRequest {
  std::uint64_t ExpectedGraphGeneration = 0;
  std::uint64_t PendingThrough = 0;
};

struct NativeAdmittedSnapshot {
  GraphV2 Graph;
  NativeBaselineInstall Baseline;
};

struct managedAdmittedOperation;

// One sync exchange's captured basis, sealed to the store it was begun on. The sync side reads
// the captured values and chooses how far the install acknowledges the queue.
class NativeAdmittedOperation {
 public:
  NativeAdmittedOperation() = default;
  const NativeAdmittedRequest& Request() const;
  const std::vector<managedPendingV2>& CapturedPending() const;
  const GraphV2& CapturedGraph() const;
  const std::optional<NativeBaselineInstall>& CapturedBaseline() const;
  std::uint64_t AcknowledgeThrough() const;
  void SetAcknowledgeThrough(std::uint64_t sequence);
  // Whether "rescanRequired" was set when the exchange was captured.
  bool CapturedRescan() const;
  // Captured on that store, and the store's lifecycle epoch at the capture.
  bool BelongsTo(const managedGraphStore& store) const;
  std::uint64_t Epoch() const;

 private:
  friend Result<NativeAdmittedOperation> beginManagedAdmitted(managedGraphStore&, std::uint64_t, std::uint64_t);
  friend class VerifiedAdmittedSnapshot;
  friend Result<VerifiedAdmittedSnapshot> prepareManagedAdmitted(managedGraphStore&, const NativeAdmittedOperation&,
                                                                 const NativeAdmittedSnapshot&);
  friend Status applyManagedAdmitted(managedGraphStore&, const VerifiedAdmittedSnapshot&);
  std::shared_ptr<managedAdmittedOperation> op_;
};

struct verifiedManagedAdmittedPlan;

class VerifiedAdmittedSnapshot {
 public:
  VerifiedAdmittedSnapshot() = default;

 private:
  friend Result<VerifiedAdmittedSnapshot> prepareManagedAdmitted(managedGraphStore&, const NativeAdmittedOperation&,
                                                                 const NativeAdmittedSnapshot&);
  friend Status applyManagedAdmitted(managedGraphStore&, const VerifiedAdmittedSnapshot&);
  std::shared_ptr<verifiedManagedAdmittedPlan> plan_;
};

Result<NativeAdmittedOperation> beginManagedAdmitted(managedGraphStore& store, std::uint64_t expected_graph_generation,
                                                     std::uint64_t pending_through);
Result<VerifiedAdmittedSnapshot> prepareManagedAdmitted(managedGraphStore& store, const NativeAdmittedOperation& operation,
                                                        const NativeAdmittedSnapshot& snapshot);
Status applyManagedAdmitted(managedGraphStore& store, const VerifiedAdmittedSnapshot& plan);

}  // namespace kiv::clients::accountgraph
