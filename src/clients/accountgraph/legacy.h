// The capture of the legacy library's metadata: a credential-free picture of the library the
// client's vault kept before the managed graph ("library/v1", its revision counter
// "library/local-revision/v1" and the credential records "credential/<id>"), which tells the
// device library whether that legacy library still refers to a credential. Profiles, folders and
// templates are projected into their safe forms and only the metadata of each credential is read,
// so no secret enters the capture.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error/error.h"
#include "base/json/lenient.h"
#include "clients/profile/library.h"
#include "clients/profile/profile.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountgraph {

inline constexpr std::string_view kLegacyLibraryKey = "library/v1";
inline constexpr std::string_view kLegacyRevisionKey = "library/local-revision/v1";
inline constexpr std::string_view kLegacyCredentialPrefix = "credential/";

struct LegacyMetadata {
  std::uint64_t Generation = 0;
  std::vector<profile::SafeConnectionProfile> Profiles;
  std::vector<profile::SafeFolder> Folders;
  std::vector<profile::Tag> Tags;
  std::vector<profile::Favorite> Favorites;
  std::vector<profile::SafeTemplate> Templates;
  std::vector<profile::ProviderFolderOverlay> Overlays;
  std::vector<profile::CredentialMetadata> Credentials;
  bool operator==(const LegacyMetadata&) const = default;
  static const json::LenientMembers<LegacyMetadata>& Members();
};

// Runs a function over the open legacy vault store (the vault service's read at its epoch).
using LegacyReader = std::function<Status(const std::function<Status(vault::Store&)>&)>;

// ErrMalformed for a revision counter or credential record that does not read, or whose id is
// not its key's; "managed account graph unavailable" for a library that does not decode.
Result<LegacyMetadata> CaptureLegacyMetadata(const LegacyReader& reader);

}  // namespace kiv::clients::accountgraph
