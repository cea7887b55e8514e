#include "host/machineservice/identity.h"

#include <optional>

#include "host/machineservice/refusal.h"
#include "platform/identity/sid.h"

namespace kiv::host::machineservice {

using platform::kGroupDenyOnly;
using platform::kGroupEnabled;
using platform::kGroupLogonId;

Result<TokenIdentityResult> TokenIdentity(const platform::TokenFacts& token) {
  if (token.user_sid.empty() || !ValidSID(token.user_sid)) return Fail(ErrAuthorityRefused());
  TokenIdentityResult out;
  out.identity.SID = token.user_sid;
  out.identity.Session = token.session;
  if (token.token_type == 2 && token.impersonation_level == 0) return Fail(ErrAuthorityRefused());
  out.identity.Logon = token.logon;
  for (const platform::TokenGroup& g : token.groups) {
    if ((g.attributes & kGroupLogonId) != kGroupLogonId || (g.attributes & kGroupEnabled) == 0) continue;
    if (!out.identity.LogonSID.empty()) return Fail(ErrAuthorityRefused());
    out.identity.LogonSID = g.sid;
  }
  if (out.identity.LogonSID.empty() || out.identity.Logon == 0) return Fail(ErrAuthorityRefused());
  out.elevated = token.elevated;
  return out;
}

bool EnabledSID(const platform::TokenFacts& token, std::string_view sid) {
  for (const platform::TokenGroup& g : token.groups) {
    if (g.sid == sid && (g.attributes & kGroupEnabled) != 0 && (g.attributes & kGroupDenyOnly) == 0) return true;
  }
  return false;
}

Result<std::string> tokenOwnerSID(const platform::TokenFacts& token) {
  if (!ValidSID(token.owner_sid)) return Fail(ErrAuthorityRefused());
  return token.owner_sid;
}

bool ValidSID(std::string_view sid) {
  std::optional<platform::ParsedSID> parsed = platform::ParseSID(sid);
  return parsed && parsed->upper && parsed->revision.text == "1" && parsed->WidestNumber() <= 15 &&
         parsed->Representable();
}

}  // namespace kiv::host::machineservice
