// The profile delete of a managed account graph and the purge of the profile's credential, which
// lives in the local vault. The graph and the vault are separate stores, so the purge is made
// crash-safe by a purge intent in the local vault, written before the graph changes and removed
// once the credential has been dealt with:
//
//   "local/profile-delete/v1/" scope key "/" profile id  ->
//   {"scopeKey", "scopeKind", "profileId", "credentialId", "expectedGraphGeneration"}
//
// Life of an intent: written before the graph delete when the credential exists and no account
// store on the device references it; removed again when the graph delete fails or finds nothing;
// removed with the credential (or alone, when a second audit finds the credential shared); kept
// when the second audit is incomplete, finishing fails, or the process dies in between. A kept
// intent is completed by a later delete of the same (now absent) profile, and after every unlock
// of the local vault by recoverPurgeIntents, once the graph has reached the intent's generation
// and the profile is gone from it.
//
// The credential's lock (lockCredential) serialises the purge of one credential: a delete holds it
// for the whole of deleteManagedProfile, a recovery across its audit and its finish. Every local
// vault access is made at the epoch read just before it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "base/secret/secret.h"
#include "clients/accountcomposition/device_purge.h"
#include "clients/accountcomposition/profile_delete.h"
#include "clients/accountgraph/store.h"
#include "clients/desktopstate/runtime.h"
#include "clients/library/library.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountcomposition {

const Error& ErrLegacyMigrationRefused();  // "legacy library migration refused"

inline constexpr std::string_view kPurgeIntentPrefix = "local/profile-delete/v1/";

struct purgeIntent {
  std::string ScopeKey;
  std::string ScopeKind;
  std::string ProfileId;
  std::string CredentialId;
  std::uint64_t ExpectedGraphGeneration = 0;
  bool operator==(const purgeIntent&) const = default;
  static const json::LenientMembers<purgeIntent>& Members();
};
std::string PurgeIntentKey(const purgeIntent& intent);
// The members in their order.
Result<std::string> EncodePurgeIntent(const purgeIntent& intent);
Result<purgeIntent> DecodePurgeIntent(std::string_view json_text);

// What the account stores on the device can tell an audit, from the library scopes and their
// account custody.
class ManagedAuditSources {
 public:
  virtual ~ManagedAuditSources() = default;
  // The open graphs the scopes keep for audits: the local access, then the account access, those
  // that exist.
  virtual std::vector<accountgraph::Access> auditAccesses() = 0;
  // Whether the scopes have a local access.
  virtual bool hasLocal() = 0;
  // The custody's root: the folder holding "accounts", "local.vault" and "local.migrated".
  virtual std::string CustodyRoot() = 0;
  // The 32-byte key kept under the name in the custody's secret store; none when absent.
  virtual Result<std::optional<Secret>> LoadExisting(const std::string& name) = 0;
  // How the store files are opened.
  virtual vault::StoreOptions OpenOptions() { return {}; }
};

// The library scope selector as a managed delete sees it.
class ManagedDeleteScopes {
 public:
  virtual ~ManagedDeleteScopes() = default;
  // The account-graph access the selector gives the context; none when it has no graph scope.
  virtual Result<std::optional<accountgraph::Access>> LibraryAccess(const Context& ctx) = 0;
  // Whether the access is the device library's.
  virtual bool IsDeviceAccess(const accountgraph::Access& access) = 0;
  // A local write through the access.
  virtual void LocalWrite(const accountgraph::Access& access) = 0;
  // The audit sources when the selector is the library scopes with an account custody; null
  // otherwise (every audit is then "incomplete").
  virtual ManagedAuditSources* AuditSources() = 0;
};

// The Runtime and its services a managed delete uses.
struct ManagedDeletePorts {
  desktopstate::Runtime* runtime = nullptr;  // its local vault and credential locks
  std::shared_ptr<ManagedDeleteScopes> scopes;
  // The device purge worker.
  std::function<void()> kick_purge;
  std::function<devicePurgeResult(const Context&, const std::string&)> wait_purge;
};

// "shared", "exclusive" or "incomplete".
std::string auditCredentialReferences(const ManagedDeletePorts& ports, const Context& ctx,
                                      const std::string& credential_id, const std::string& excluded_profile_id,
                                      const accountgraph::Access& access);

Status putPurgeIntent(vault::Service* vault, const purgeIntent& intent);
Status clearPurgeIntent(vault::Service* vault, const purgeIntent& intent);
Status finishPurgeIntent(vault::Service* vault, bool delete_credential, const purgeIntent& intent);

// The managed graph's store step of a profile delete, run inside the document's commit under the
// credential's lock.
library::DeleteResult deleteManagedProfile(const ManagedDeletePorts& ports, const Context& ctx,
                                           const std::string& profile_id, std::uint64_t expected_revision,
                                           const std::string& credential_id);

// Completes the kept intent of one profile: the disposition ("removed", "retainedShared", or
// empty when there was nothing to do) and its error.
struct PurgeRecovery {
  std::string disposition;
  Status status;
};
PurgeRecovery recoverPurgeForProfile(const ManagedDeletePorts& ports, const Context& ctx,
                                     const std::string& profile_id);

// The purge recovery after an unlock of the local vault: with an account custody the device purge
// worker is woken; then every kept intent of the context's managed scope is completed, in key
// order, stopping at the first failure, which is returned.
Status recoverPurgeIntents(const ManagedDeletePorts& ports, const Context& ctx);

}  // namespace kiv::clients::accountcomposition
