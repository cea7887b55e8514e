// The admission rules of a migration control record set: the records a migration of a legacy
// library into the managed graph leaves beside the graph vault (its journal with the phase, the
// legacy source index, the normalizations, the proof key and, once the copy exists, the binding
// and state receipts), checked as a whole against the graph's scope key. Each record is read
// strictly (its declared members only, names matched without regard to ASCII case); digests are
// the domain digests of the canonical encoding.
//
// The control vault lies beside the graph vault: "migration.vault" in the folder of the scope key
// in "migrations" of the nearest "store-v2" folder. It is a vault file of the vault store keyed
// directly with HMAC-SHA256 under the graph vault's key over "KIV-MIGRATION-VAULT-V2", a zero byte
// and the scope key; the key is never stored. The graph store opens it with the graph when the file
// exists, and while it is open (it then always holds records) every purpose write and every
// update but a lifecycle step is refused as read-only: no checkpoint that would release it is
// issued in this system.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"
#include "base/secret/secret.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountgraph {

inline constexpr std::string_view kMigrationJournalKey = "migration/v2/journal";
inline constexpr std::string_view kMigrationSourceIndexKey = "migration/v2/source-index";
inline constexpr std::string_view kMigrationNormalizationsKey = "migration/v2/normalizations";
inline constexpr std::string_view kMigrationProofKey = "migration/v2/proof-key";
inline constexpr std::string_view kMigrationBindingReceiptKey = "migration/v2/binding-receipt";
inline constexpr std::string_view kMigrationStateReceiptKey = "migration/v2/state-receipt";

// The control vault's key for a graph vault's key and scope key.
Secret MigrationControlKey(const Secret& graph_key, std::string_view scope_key);
// Opens the control vault file at path with its key (the file must exist: the store opens a control
// vault only when it finds one): lock, read, the vault's own checks, then the migration key table.
// Every failure is "vault storage failure" but the lock's own refusals; the records are wiped on
// the way out of a failure.
Result<std::unique_ptr<vault::Store>> openMigrationControlWithKey(const std::string& path, const Secret& key);

// Nothing when the record set is admitted; ErrMalformed for every refusal.
Status admitManagedMigrationControl(const vault::Records& records, std::string_view scope_key);
// The journal's artifacts (an array of {"role","root","relativePath","digest","bytes"}) for a phase.
bool validMigrationArtifacts(const json::Value& artifacts, std::string_view phase);
bool validMigrationRelativePath(std::string_view path);
// The binding receipt's entries (only "entries" is read).
bool validBindingMigration(const json::Value& receipt);

}  // namespace kiv::clients::accountgraph
