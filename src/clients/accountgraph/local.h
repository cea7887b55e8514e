// Local purpose transitions: a change the user made on this device, handed over as changed sync
// records, gets one revision, is written into the graph, queued in the sync repository for the
// next push, and drops the bindings of credentials it removed. Prepare computes the whole result
// under the vault store's lock and fingerprints every key it will replace; apply checks the
// fingerprints inside one vault update and writes everything or nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/accountgraph/store.h"
#include "clients/profile/sync.h"

namespace kiv::clients::accountgraph {

inline constexpr std::size_t kMaxLocalRecords = 1024;
inline constexpr std::size_t kMaxPending = 1024;

struct verifiedManagedLocalPlan;

// A prepared local change, sealed: only the local transaction of the store it was prepared for
// applies it.
class VerifiedLocalChangeSet {
 public:
  VerifiedLocalChangeSet() = default;
  bool NoOp() const;

 private:
  friend Result<VerifiedLocalChangeSet> prepareManagedLocal(managedGraphStore&, const std::vector<profile::SyncRecord>&,
                                                            std::optional<std::uint64_t>);
  friend Status applyManagedLocal(managedGraphStore&, const VerifiedLocalChangeSet&);
  std::shared_ptr<verifiedManagedLocalPlan> plan_;
};

struct LocalTransition {
  std::string graph;
  std::optional<std::string> repository;  // none only for a no-op over a graph without one
  bool noOp = false;
};
// The computation shared with credential bindings; the caller holds the vault store's lock.
Result<LocalTransition> buildLocalTransition(managedGraphStore& store, const vault::Records& records,
                                             const std::vector<profile::SyncRecord>& input);
Result<LocalTransition> buildLocalTransition(managedGraphStore& store, const vault::RecordSet& records,
                                             const std::vector<profile::SyncRecord>& input);

Result<VerifiedLocalChangeSet> prepareManagedLocal(managedGraphStore& store, const std::vector<profile::SyncRecord>& records,
                                                   std::optional<std::uint64_t> expected_generation);
Status applyManagedLocal(managedGraphStore& store, const VerifiedLocalChangeSet& change);

// Overwrites a text's bytes with zeros and empties it.
void WipeText(std::string& text);
void WipeText(std::optional<std::string>& text);

}  // namespace kiv::clients::accountgraph
