// Credential records: saved passwords and SSH private keys, kept as records of the client's vault
// ("credential/" + id) beside the credential-generation counter ("credential-generation", 8 bytes
// big-endian), which every write and delete raises by one in the same transaction.
//
// A record's value is one JSON object {"Metadata": {...}, "Material": {"Password": ...,
// "PrivateKey": ..., "Passphrase": ...}}, each material member padded standard base64 or null for
// an absent value; reading matches member names without regard to case and ignores unknown
// members. Every operation runs inside a transaction or view its caller opened and takes no lock
// of its own. Every refusal is ErrInvalidCredential unless the operation says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/profile/library.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::credentials {

inline constexpr std::string_view kRecordPrefix = "credential/";
inline constexpr std::string_view kGenerationKey = "credential-generation";
inline constexpr std::string_view kKindPassword = "password";
inline constexpr std::string_view kKindSSHKey = "ssh-key";
inline constexpr std::uint64_t kMaxGeneration = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kMaxIDBytes = 255;
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxPasswordBytes = 65536;
inline constexpr std::size_t kMaxPrivateKeyBytes = 1048576;
inline constexpr std::size_t kMaxPassphraseBytes = 65536;

// The secret part of a credential. An absent value (nullopt) is written as null; an absent or
// empty value counts as empty for the kind rules.
struct Material {
  std::optional<Secret> Password;
  std::optional<Secret> PrivateKey;
  std::optional<Secret> Passphrase;

  // Overwrites the bytes of all three with zeros in place; lengths stay.
  void Clear();
  // Fresh copies of the three values (absent stays absent).
  Material Copy() const;
};

struct Record {
  profile::CredentialMetadata Metadata;
  credentials::Material Material;
};

// Whether the material satisfies the kind's rules (password: 1 to 65,536 bytes, no key or
// passphrase; ssh-key: no password, key 1 to 1,048,576 bytes, passphrase at most 65,536 bytes).
bool MaterialFits(std::string_view kind, const Material& material);

// Whether an id may be deleted: a letter or digit, then up to 254 of letters, digits, "_", ".",
// ":" and "-".
bool DeletableID(std::string_view id);

Status Put(vault::Tx* tx, const Record& record);

// Reads the record through the store's View and calls fn with its material (valid only during
// the call, cleared afterwards) and a copy of its metadata; returns fn's error. The view's own
// errors (vault::ErrLocked, vault::ErrRecordMissing, vault::ErrManaged) come back unchanged.
using UseFunction = std::function<Status(const Material&, const profile::CredentialMetadata&)>;
Status Use(vault::Store* store, std::string_view id, const UseFunction& fn);

Result<profile::CredentialMetadata> MetadataInTransaction(vault::Tx* tx, std::string_view id);
Status DeleteInTransaction(vault::Tx* tx, std::string_view id);
Result<std::uint64_t> RevisionInTransaction(vault::Tx* tx);

struct VersionedCredentials {
  std::vector<profile::CredentialMetadata> Credentials;  // ascending key order
  std::uint64_t Revision = 0;                            // read in the same service read
};
Result<VersionedCredentials> ListVersioned(vault::Service* service, std::uint64_t epoch);

bool UsableRDP(Time now, const profile::CredentialMetadata& metadata);
bool UsableVNC(Time now, const profile::CredentialMetadata& metadata);

// Whether a text is non-empty, at most max_bytes, valid UTF-8, at most max_chars code points and
// free of the general categories Cc, Cf, Zl and Zp.
bool RdpIdentityText(std::string_view text, std::size_t max_chars, std::size_t max_bytes);

// Whether an "expiresAt" member lets the credential be used at `now`: absent or null passes; a
// value must be an RFC 3339 time strictly after now.
bool ExpiryAllows(Time now, const json::Field<std::string>& expires_at);

}  // namespace kiv::clients::credentials
