// Verified pull and push reconciliation: a response of the sync service, verified and consumed
// once, is bound to this account graph, its sync actor and the exchange BeginService captured;
// the service's sync blob becomes a graph; a pull merges the local changes still pending at the
// capture over it, each conflicting record resolved by a fixed winner rule and reported; a push
// proves the service now holds exactly the graph pushed. Both end in the admitted preparation.
//
// While the repository's "rescanRequired" is set (the queue overflowed, or a retired actor's
// entries were dropped), the queue does not name every local change: the pull then also treats
// every record where the captured graph differs from the stored baseline body as a local change,
// so no unqueued local edit is overwritten by the service's copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "clients/accountgraph/admitted.h"
#include "clients/accountgraph/store.h"

namespace kiv::clients::accountgraph {

// What the sync client's verified responses hand over when consumed. The sync client implements
// the two response interfaces over its own one-shot tokens; Consume answers once, then none.
struct ServiceAuthority {
  std::string AccountID;
  std::string LoginEpoch;
  std::string ActorID;
  std::uint64_t CredentialEpoch = 0;
};
struct ServiceSnapshot {
  kiv::Bytes Blob;
  std::string ETag;
  std::uint64_t Generation = 0;
  std::uint64_t ConfigEpoch = 0;
  bool Empty = false;
  bool NotModified = false;
};
struct ConsumedServicePull {
  ServiceSnapshot Snapshot;
  ServiceAuthority Authority;
  std::string BaseETag;
};
struct ConsumedServiceMutation {
  std::string ETag;
  std::uint64_t Generation = 0;
  std::uint64_t ConfigEpoch = 0;
  std::string RequestID;
  std::string ReceiptID;
  ServiceAuthority Authority;
  std::array<std::byte, 32> BodyDigest{};
  std::uint64_t BaseGeneration = 0;
  std::string BaseETag;
  ServiceSnapshot Head;
};
class ServicePullResponse {
 public:
  virtual ~ServicePullResponse() = default;
  virtual std::optional<ConsumedServicePull> Consume() = 0;
};
class ServiceMutationResponse {
 public:
  virtual ~ServiceMutationResponse() = default;
  virtual std::optional<ConsumedServiceMutation> Consume() = 0;
};

// A sync exchange begun by the coordinator's BeginService. Not an admitted operation: it cannot
// be handed to PrepareAdmitted, nor an admitted operation to a verified pull or push.
class NativeServiceOperation {
 public:
  NativeServiceOperation() = default;
  const NativeAdmittedOperation& Captured() const { return admitted_; }

 private:
  friend Result<NativeServiceOperation> BeginManagedService(managedGraphStore&, const NativeAdmittedRequest&);
  friend struct serviceAccess;
  NativeAdmittedOperation admitted_;
};

struct NativeReconciliationCandidate {
  profile::Revision Revision;
  bool Deleted = false;
  std::string Incarnation;  // family, one zero byte, id
  std::string Document;     // the record's JSON
  bool operator==(const NativeReconciliationCandidate&) const = default;
};

struct NativeReconciliationConflict {
  std::string ID;
  std::string RecordType;
  std::string DisplayName;
  NativeReconciliationCandidate Left;   // local
  NativeReconciliationCandidate Right;  // service
  bool operator==(const NativeReconciliationConflict&) const = default;
};

Result<NativeServiceOperation> BeginManagedService(managedGraphStore& store, const NativeAdmittedRequest& request);

// The graph a sync blob holds, validated as a whole under the scope key.
Result<GraphV2> decodeManagedServiceGraph(ByteView blob, std::string_view scope_key);
GraphV2 EmptyServiceGraph(std::string_view scope_key);

struct Reconciled {
  std::vector<NativeReconciliationConflict> conflicts;
  GraphV2 graph;
};
// The captured local changes merged over the service graph. `rescan` adds every record where the
// captured graph differs from the base graph to the local changes.
Result<Reconciled> reconcileManagedServicePull(const NativeAdmittedOperation& operation, const GraphV2& service,
                                               std::string_view scope_key, bool rescan);

bool sameSyncRecord(const profile::SyncRecord* a, const profile::SyncRecord* b);
Result<NativeReconciliationCandidate> reconciliationCandidate(const profile::SyncRecord& record,
                                                              std::string_view family, std::string_view id);
int compareManagedServiceRevision(const profile::Revision& a, const profile::Revision& b);
std::optional<NativeReconciliationCandidate> managedServiceWinner(const NativeReconciliationCandidate& left,
                                                                  const NativeReconciliationCandidate& right);

struct PulledSnapshot {
  Result<VerifiedAdmittedSnapshot> snapshot;
  std::vector<NativeReconciliationConflict> conflicts;
};
PulledSnapshot prepareManagedVerifiedPull(managedGraphStore& store, const NativeServiceOperation& operation,
                                          const std::shared_ptr<ServicePullResponse>& response);
Result<VerifiedAdmittedSnapshot> prepareManagedVerifiedPush(managedGraphStore& store,
                                                            const NativeServiceOperation& operation,
                                                            const std::shared_ptr<ServiceMutationResponse>& response,
                                                            ByteView pushed_body);

}  // namespace kiv::clients::accountgraph
