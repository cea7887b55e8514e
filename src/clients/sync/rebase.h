// Last-writer-wins between two versions of one sync record, and the JSON equality it judges
// identical copies by. Pure: no state.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/profile/sync.h"

namespace kiv::clients::sync {

const Error& ErrDifferentIncarnations();  // "sync candidates name different incarnations"
const Error& ErrDivergentDocuments();     // "equal sync revision has divergent documents"
const Error& ErrRepositoryUnavailable();  // "sync repository unavailable"

// One version of a record.
struct Candidate {
  profile::Revision Revision;
  bool Deleted = false;
  // The record life the version belongs to; that of a credential metadata record begins with
  // "credentialMetadata" and a NUL byte.
  std::string Incarnation;
  std::optional<std::string> Document;  // JSON; none when absent
  bool operator==(const Candidate&) const = default;
};

struct RebaseResult {
  Candidate winner;
  std::optional<Candidate> loser;  // none when the two were the same version
};

Result<RebaseResult> Rebase(const Candidate& left, const Candidate& right);

// -1, 0 or +1: wall time (byte-wise), then counter, then actor id (byte-wise).
int compareRevision(const profile::Revision& a, const profile::Revision& b);

// Equal as JSON values: member order, white space and number notation do not matter; of
// repeated names the last counts. Two empty texts are equal; a text that does not parse is
// equal to nothing.
bool jsonValueEqual(std::string_view a, std::string_view b);

// Adds every non-empty string under a member named exactly "credentialId", at any depth.
Status collectCredentialIDs(std::string_view document, std::set<std::string>& ids);

}  // namespace kiv::clients::sync
