// The library snapshot as the sync service would hold it: one sync record per live item, secrets
// left out by reading each item through its safe type, and the record changes that turn one such
// projection into another. Pure: no state; the credential metadata a change carries along comes
// from the caller's lookup, made inside its vault transaction.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/lenient.h"
#include "clients/profile/library.h"
#include "clients/profile/sync.h"
#include "clients/sync/rebase.h"

namespace kiv::clients::sync {

struct projectionKey {
  std::string kind;
  std::string id;
  auto operator<=>(const projectionKey&) const = default;
};

struct projectedRecord {
  profile::SyncRecord record;          // revision empty, not deleted
  std::string canonical;               // the record's JSON, which projections are compared by
  std::set<std::string> credentials;   // every credential id its document names
};

// Ordered by kind, then id, byte-wise.
using Projection = std::map<projectionKey, projectedRecord>;

// The account graph's credential metadata of one stored credential, read in the transaction of
// the library edit the delta belongs to; its error is passed through.
using CredentialMetadataLookup = std::function<Result<profile::CredentialMetadata>(const std::string& id)>;

// Profiles, folders, tags, favorites, templates and provider folder overlays, deleted ones left
// out. "sync repository unavailable" for an item that cannot be read, an id outside 1 to 255
// bytes and a repeated id of one kind; no partial projection.
Result<Projection> projectSnapshot(const profile::LibrarySnapshot& snapshot);

// The records that changed (after's record) or went (a tombstone), by key, then the metadata
// records of every credential a changed record names, by id. Revisions are left empty.
Result<std::vector<profile::SyncRecord>> projectionDelta(const Projection& before, const Projection& after,
                                                         const CredentialMetadataLookup& metadata);

// A deleted record with an explicit null document, for the six kinds a library holds; any other
// kind gives a record with no member set.
profile::SyncRecord tombstone(std::string_view kind, const std::string& id);

// A value read through a safe type: encoded, then decoded as that type (what it lacks is dropped).
template <class Safe, class Full>
Status safeProjection(const Full& value, Safe& out) {
  Result<std::string> text = json::EncodeCanonical(value);
  if (!text) return Fail(ErrRepositoryUnavailable());
  Status read = json::DecodeLenient(*text, out);
  if (!read) return Fail(ErrRepositoryUnavailable());
  return Ok();
}

struct UnionIdentity {
  std::string id;
  bool deleted = false;
};
// The "id" and "deleted" members of a template or provider folder overlay.
template <class T>
Result<UnionIdentity> unionIdentity(const T& value);

}  // namespace kiv::clients::sync
