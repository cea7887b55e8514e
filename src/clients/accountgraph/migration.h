// The admission rules of a migration control record set: the records a migration of a legacy
// library into the managed graph leaves beside the graph vault (its journal with the phase, the
// legacy source index, the normalizations, the proof key and, once the copy exists, the binding
// and state receipts), checked as a whole against the graph's scope key. Each record is read
// strictly (its declared members only, names matched without regard to ASCII case); digests are
// the domain digests of the canonical encoding.
//
// The control vault itself (its place, its key derived from the graph vault's, its open and the
// checkpoint apply) is not opened by this store yet: a graph vault that has a control file does
// not open.
#pragma once

#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountgraph {

inline constexpr std::string_view kMigrationJournalKey = "migration/v2/journal";
inline constexpr std::string_view kMigrationSourceIndexKey = "migration/v2/source-index";
inline constexpr std::string_view kMigrationNormalizationsKey = "migration/v2/normalizations";
inline constexpr std::string_view kMigrationProofKey = "migration/v2/proof-key";
inline constexpr std::string_view kMigrationBindingReceiptKey = "migration/v2/binding-receipt";
inline constexpr std::string_view kMigrationStateReceiptKey = "migration/v2/state-receipt";

// Nothing when the record set is admitted; ErrMalformed for every refusal.
Status admitManagedMigrationControl(const vault::Records& records, std::string_view scope_key);
// The journal's artifacts (an array of {"role","root","relativePath","digest","bytes"}) for a phase.
bool validMigrationArtifacts(const json::Value& artifacts, std::string_view phase);
bool validMigrationRelativePath(std::string_view path);
// The binding receipt's entries (only "entries" is read).
bool validBindingMigration(const json::Value& receipt);

}  // namespace kiv::clients::accountgraph
