#include "host/machineservice/identity.h"

#include <charconv>

#include "host/machineservice/refusal.h"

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
  if (sid.size() < 5 || sid.substr(0, 4) != "S-1-") return false;
  std::string_view rest = sid.substr(4);
  int parts = 0;
  while (true) {
    size_t dash = rest.find('-');
    std::string_view part = rest.substr(0, dash);
    if (part.empty() || part.size() > 15) return false;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size()) return false;
    if (parts == 0 ? v >= (uint64_t{1} << 48) : v > 0xFFFFFFFFull) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  return parts >= 1 && parts <= 16;
}

}  // namespace kiv::host::machineservice
