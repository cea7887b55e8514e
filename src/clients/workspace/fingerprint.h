// The fingerprint that binds an acceptance offer to the one historical snapshot the page saw, and
// its deep equality.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "clients/contract/workspacev3/records.h"

namespace kiv::clients::workspace {

namespace v3 = contract::workspacev3;

// The fingerprint of a captured, valid snapshot with known chrome, geometry and placement
// evidence; an empty fingerprint and "workspace owner join incomplete" otherwise.
Result<v3::Fingerprint> workspaceFingerprintFromHistorical(const std::string& document_id, uint64_t process_generation, uint64_t renderer_intent,
                                                           const v3::HistoricalSnapshot& snapshot);
// Equal in every member, lists element by element.
bool SameWorkspaceFingerprint(const v3::Fingerprint& a, const v3::Fingerprint& b);
// Equal lists: the same length and `same` element by element.
template <class T, class Same>
bool SameWorkspaceList(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

bool SameSessionProjection(const v3::SessionProjection& a, const v3::SessionProjection& b);
bool SameOwnedDisposition(const v3::OwnedDisposition& a, const v3::OwnedDisposition& b);

}  // namespace kiv::clients::workspace
