// The feed read credential, taken from the vault: the record "updates/v1/beta/read-credential", a
// JSON object of "key" (the credential, never logged) and "expiresAt" (RFC 3339); other members
// are ignored. Every refusal is ErrMetadataAuthentication, whatever its reason.
#pragma once

#include <string_view>

#include "base/clock/clock.h"
#include "clients/vault/service/service.h"
#include "p2p/updatefeed/https.h"

namespace kiv::clients::selfupdate {

inline constexpr std::string_view kReadCredentialRecord = "updates/v1/beta/read-credential";
inline constexpr size_t kMaxReadCredentialRecord = 4096;
inline constexpr size_t kMaxReadCredentialKey = 1024;

// The token function over the vault: the key of a record of at most 4,096 bytes whose key is 1
// to 1,024 bytes without CR or LF and whose expiry is still ahead of the clock; read at the
// vault's current epoch, the copied record wiped afterwards.
p2p::updatefeed::TokenFunc Credential(vault::Service* vault, const Clock* clock = &SystemClock());

}  // namespace kiv::clients::selfupdate
