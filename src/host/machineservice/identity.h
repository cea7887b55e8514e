// Reading identities out of tokens: the logon identity and elevation of a token, its enabled
// groups and its owner. Tokens are platform::TokenFacts records (platform/identity), so every
// rule here can be shown with any identity a test states.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "host/machineservice/roles.h"
#include "platform/identity/identity.h"

namespace kiv::host::machineservice {

struct TokenIdentityResult {
  ConsoleIdentity identity;
  bool elevated = false;
};

// The token's logon identity and elevation. Refused (ErrAuthorityRefused) for a token without a
// user SID, an anonymous impersonation token, a token with no or with two enabled logon SIDs
// (groups carrying both logon-id bits and the enabled bit), and a logon id of 0.
Result<TokenIdentityResult> TokenIdentity(const platform::TokenFacts& token);

// True when some group of the token has this SID, is enabled and is not deny-only.
bool EnabledSID(const platform::TokenFacts& token, std::string_view sid);

// The token's default owner; refused unless it is a well-formed SID.
Result<std::string> tokenOwnerSID(const platform::TokenFacts& token);

// A well-formed SID text: "S-1-" exactly, an identifier authority and up to 15 sub-authorities,
// each a decimal number of at most 15 digits that fits its width (48 bits for the authority, 32
// for each sub-authority); leading zeros are allowed.
bool ValidSID(std::string_view sid);

}  // namespace kiv::host::machineservice
