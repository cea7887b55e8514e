// The library projection: the graph of sync records a managed graph vault keeps, read as the
// library snapshot the rest of the client works with, and an edited snapshot turned back into the
// sync records it changed (changed records, tombstones for removed ones, and the metadata of
// credentials newly referenced by changed profiles).
//
// The functions here are pure and take no lock; they are shared with the device library, which
// keeps the same graph in a file of its own. Encodings made only to compare or validate library
// data are wiped right after use.
#pragma once

#include <algorithm>
#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/lenient.h"
#include "clients/accountgraph/graph.h"
#include "clients/profile/library.h"
#include "clients/profile/sync.h"

namespace kiv::clients::accountgraph {

// The key of one sync record in a change computation: tags are keyed by name, favorites by
// profile id.
struct managedLibraryKey {
  std::string kind;
  std::string id;
  auto operator<=>(const managedLibraryKey&) const = default;
};
using ManagedLibraryRecords = std::map<managedLibraryKey, profile::SyncRecord>;

// A library snapshot read from JSON bytes: bounded scan (8 MiB, depth 48, 65,536 members and
// elements, 1 MiB per string), generic read, the "entries/v1/library-snapshot" schema, typed
// read. Any failure is "managed account graph unavailable".
Result<profile::LibrarySnapshot> decodeMigrationLibrary(std::string_view bytes);

namespace internal {
// value encoded and read back as To; the bytes are wiped.
template <class To, class From>
Result<To> Reencode(const From& value) {
  Result<std::string> bytes = json::EncodeCanonical(value);
  if (!bytes) return Fail(bytes.error());
  To out{};
  Status read = json::DecodeLenient(*bytes, out);
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (!read) return Fail(read.error());
  return out;
}
const Error& Unavailable();
}  // namespace internal

// A secret-free record document converted into the library type of the same kind (profile,
// template, folder, overlay); "managed account graph unavailable" when it does not convert.
template <class Library, class Doc>
Result<Library> decodeJSONValue(const Doc& doc) {
  Result<Library> out = internal::Reencode<Library>(doc);
  if (!out) return Fail(internal::Unavailable());
  return out;
}

// A library value projected into its secret-free type, which drops the members that type lacks.
template <class Safe, class Value>
Result<Safe> migrationProjectSafe(const Value& value) {
  Result<Safe> out = internal::Reencode<Safe>(value);
  if (!out) return Fail(internal::Unavailable());
  return out;
}

// Whether both values encode, to the same bytes; both encodings are wiped.
template <class A, class B>
bool sameJSON(const A& a, const B& b) {
  Result<std::string> x = json::EncodeCanonical(a);
  Result<std::string> y = json::EncodeCanonical(b);
  const bool same = x && y && *x == *y;
  if (x) std::fill(x->begin(), x->end(), '\0');
  if (y) std::fill(y->begin(), y->end(), '\0');
  return same;
}

// The live profiles, folders, tags, favorites, templates and overlays of the graph, validated as
// a whole; a record that does not convert, or whose ids disagree, fails the whole projection.
Result<profile::LibrarySnapshot> managedGraphLibrary(const GraphV2& graph);
// Whether the snapshot is a valid library snapshot (encoded, then read by decodeMigrationLibrary).
Status validateManagedLibrarySnapshot(const profile::LibrarySnapshot& snapshot);
// A snapshot whose six lists are present and empty.
profile::LibrarySnapshot emptyMigrationLibrary();
// The snapshot as sync records with empty revisions; entries marked deleted are left out, and so
// is an overlay with no alternative set.
Result<ManagedLibraryRecords> librarySnapshotRecords(const profile::LibrarySnapshot& snapshot);
// The changed records between two record maps, in key order: the new record of a changed or
// added key, a tombstone for a removed one. Revisions and "updatedAt" do not count as changes.
Result<std::vector<profile::SyncRecord>> managedLibraryChanges(const ManagedLibraryRecords& before,
                                                               const ManagedLibraryRecords& after);
// The deletion record of that kind and id (for the six library kinds; an empty record otherwise).
profile::SyncRecord managedLibraryTombstone(std::string_view kind, std::string_view id);
// The changes extended with the credential metadata records of credentials that changed live
// profiles refer to: the caller's metadata when the graph does not hold it as it stands; without
// the caller's metadata the graph must hold a live record of it.
Result<std::vector<profile::SyncRecord>> includeChangedCredentialMetadata(
    std::vector<profile::SyncRecord> changes, const std::vector<profile::CredentialMetadata>& credentials,
    const GraphV2& graph);
// The change list of an edit of a library projected from a graph held elsewhere.
Result<std::vector<profile::SyncRecord>> SafeLibraryChanges(const std::vector<profile::CredentialMetadata>& credentials,
                                                            const GraphV2& graph, const profile::LibrarySnapshot& before,
                                                            const profile::LibrarySnapshot& after);

}  // namespace kiv::clients::accountgraph
