// Credential bindings: the binding index "bindings/v2/index" ties each credential of the graph to
// its current binding (state, generation, incarnation and the handle naming its secret record,
// "secret/" followed by the binding id), and the binding transition writes a credential's
// metadata, its index entry and its secret in one vault write.
//
//   {"v":2,"scopeKey":"...","entries":[{"credentialId","credentialKind","incarnation",
//     "generation","state","updatedAt","handle":{"bindingId","kind":"file"}}]}
//
// Entries are sorted by credential id (strictly ascending bytes); a "prompt" credential is never
// "bound".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "base/json/record.h"
#include "base/secret/secret.h"
#include "clients/accountgraph/records.h"

namespace kiv::clients::accountgraph {

class managedGraphStore;

struct managedBindingEntry {
  std::string CredentialId;
  std::string CredentialKind;
  json::Value Incarnation;
  std::uint64_t Generation = 0;
  std::string State;
  std::string UpdatedAt;
  json::Value Handle;  // left out when null
  bool operator==(const managedBindingEntry&) const = default;
  static const json::Table<managedBindingEntry>& JsonTable();
};

struct managedBindingIndexV2 {
  std::int64_t V = 0;
  std::string ScopeKey;
  std::vector<managedBindingEntry> Entries;
  bool operator==(const managedBindingIndexV2&) const = default;
  static const json::Table<managedBindingIndexV2>& JsonTable();
};

struct BindingHandle {
  std::string BindingId;
  std::string Kind;
  static const json::Table<BindingHandle>& JsonTable();
};

Result<managedBindingIndexV2> decodeManagedBindingIndex(std::string_view bytes, std::string_view scope_key);
std::string EncodeBindingIndex(const managedBindingIndexV2& index);
// The secret record key a handle names; ErrUnavailable for a handle that is not {"bindingId","kind":"file"}.
Result<std::string> HandleSecretKey(const json::Value& handle);

// Secret record keys to delete, each with the fingerprint it had when the retirement was prepared.
using RetiredSecrets = std::map<std::string, cloneRecordFingerprint>;

struct InvalidatedBindings {
  std::optional<std::string> index;  // the new index bytes, or none when the vault holds no index
  RetiredSecrets retired;
};
// Drops the bindings whose credential is no longer a live credential of the new graph (same
// kind), and names their secrets to retire. The caller holds the vault store's lock.
Result<InvalidatedBindings> invalidatedBindingState(const managedGraphStore& store, const vault::Records& records,
                                                    std::string_view new_graph);
Result<InvalidatedBindings> invalidatedBindingState(const managedGraphStore& store, const vault::RecordSet& records,
                                                    std::string_view new_graph);

}  // namespace kiv::clients::accountgraph

namespace kiv::clients::accountgraph {

inline constexpr std::size_t kMaxBindingSecret = 1u << 20;

// A request to bind, rebind, unbind or revoke one credential of the library.
struct NativeBindingIntent {
  std::string CredentialID;
  std::string CredentialKind;
  std::string IncarnationKind;  // only "initial"
  std::optional<profile::Revision> TombstoneRevision;
  std::string GrantID;
  std::string State;  // "bound", "unbound" or "revoked"
  kiv::Secret Secret;
  std::optional<profile::SyncCredentialMetadata> Metadata;
  std::uint64_t ExpectedGeneration = 0;
};

struct verifiedManagedBindingPlan;

// A prepared binding, sealed: only the binding transaction of the store it was prepared for
// applies it.
class VerifiedBindingIntent {
 public:
  VerifiedBindingIntent() = default;

 private:
  friend Result<VerifiedBindingIntent> prepareManagedBinding(managedGraphStore&, const NativeBindingIntent&);
  friend Status applyManagedBinding(managedGraphStore&, const VerifiedBindingIntent&);
  std::shared_ptr<verifiedManagedBindingPlan> plan_;
};

// The 22-character id of one bound generation of a credential.
std::string bindingID(std::string_view scope_key, std::string_view credential_id, std::uint64_t generation);
Result<std::string> bindingIncarnation(const NativeBindingIntent& intent);

Result<VerifiedBindingIntent> prepareManagedBinding(managedGraphStore& store, const NativeBindingIntent& intent);
Status applyManagedBinding(managedGraphStore& store, const VerifiedBindingIntent& plan);

}  // namespace kiv::clients::accountgraph
