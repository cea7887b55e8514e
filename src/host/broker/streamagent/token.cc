#include "host/broker/streamagent/token.h"

#include <array>
#include <set>

#include "host/machineservice/refusal.h"
#include "platform/helpertoken/helpertoken.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using machineservice::BoundaryRefusal;
using machineservice::ErrAuthorityRefused;

namespace {

constexpr std::array<std::string_view, 9> kContextGroups = {
    "S-1-1-0", "S-1-2-0", "S-1-2-1", "S-1-5-6", "S-1-5-11", "S-1-5-15", "S-1-5-18", "S-1-16-16384", "S-1-5-32-545",
};

// A decimal u32 without sign or leading zero.
bool CanonicalU32(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  return v <= 0xFFFFFFFFull;
}

bool CanonicalLogonSID(std::string_view sid) {
  constexpr std::string_view kPrefix = "S-1-5-5-";
  if (sid.size() > 84 || sid.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = sid.substr(kPrefix.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  return CanonicalU32(rest.substr(0, dash)) && CanonicalU32(rest.substr(dash + 1));
}

std::string LogonSIDOfToken(const platform::TokenFacts& token) {
  for (const platform::TokenGroup& g : token.groups) {
    if ((g.attributes & platform::kGroupLogonId) == platform::kGroupLogonId) return g.sid;
  }
  return {};
}

}  // namespace

bool streamAgentContextGroup(std::string_view sid, std::string_view logon_sid) {
  for (std::string_view g : kContextGroups) {
    if (sid == g) return true;
  }
  return !logon_sid.empty() && sid == logon_sid && CanonicalLogonSID(logon_sid);
}

Status ValidateStreamAgentToken(uint32_t expected_session, uint32_t ui_access, uint32_t sandbox_inert,
                                const platform::TokenFacts& t) {
  auto refuse = [] { return Status(Fail(BoundaryRefusal())); };
  if (expected_session == 0 || expected_session == 0xFFFFFFFFu || t.session != expected_session) return refuse();
  if (t.user_sid != platform::kSystemSID || t.owner_sid != platform::kSystemSID) return refuse();
  if (t.token_type != 1) return refuse();
  if (t.integrity != platform::kSystemIntegritySID) return refuse();
  if (t.elevation_type != 1) return refuse();
  if (ui_access != 0 || sandbox_inert != 0) return refuse();
  if (t.privileges.size() != 1 || t.privileges[0].name != "SeChangeNotifyPrivilege") return refuse();
  const uint32_t pa = t.privileges[0].attributes;
  if ((pa & platform::kPrivilegeEnabled) == 0) return refuse();
  if ((pa & ~(platform::kPrivilegeEnabledByDefault | platform::kPrivilegeEnabled | platform::kPrivilegeUsedForAccess)) != 0) {
    return refuse();
  }
  if (t.groups.empty() || t.groups.size() > 1024) return refuse();
  const std::string logon = LogonSIDOfToken(t);
  std::set<std::string_view> seen;
  for (const platform::TokenGroup& g : t.groups) {
    if (g.sid.empty() || !seen.insert(g.sid).second) return refuse();
    if (g.sid == platform::kServiceSID && g.attributes != 7 && g.attributes != 16) return refuse();
    if (!streamAgentContextGroup(g.sid, logon)) {
      if ((g.attributes & platform::kGroupDenyOnly) == 0) return refuse();
      if ((g.attributes & (platform::kGroupEnabled | platform::kGroupEnabledByDefault)) != 0) return refuse();
    }
  }
  return Ok();
}

platform::TokenFacts HelperTokenOf(platform::TokenFacts token, const platform::ProcessFacts& facts) {
  if (!platform::IsRestrictedHelper(facts)) return token;
  const std::string logon = LogonSIDOfToken(token);
  for (platform::TokenGroup& g : token.groups) {
    if (!streamAgentContextGroup(g.sid, logon)) {
      g.attributes = (g.attributes & ~(platform::kGroupEnabled | platform::kGroupEnabledByDefault | platform::kGroupOwner)) |
                     platform::kGroupDenyOnly;
    }
  }
  std::vector<platform::TokenPrivilege> kept;
  for (const platform::TokenPrivilege& p : token.privileges) {
    if (p.name == "SeChangeNotifyPrivilege") kept.push_back(p);
  }
  token.privileges = std::move(kept);
  token.restricted = true;
  token.linked.clear();
  return token;
}

Status verifyAgentToken(const platform::IdentityConfig& config, const platform::Process& process, uint32_t session) {
  auto facts = process.Facts();
  if (!facts) return Fail(facts.error());
  auto token = platform::TokenFromFacts(config, *facts);
  if (!token) return Fail(token.error());
  return ValidateStreamAgentToken(session, platform::kHelperUIAccess, platform::kHelperSandboxInert,
                                  HelperTokenOf(std::move(*token), *facts));
}

Result<RestrictedHelperToken> restrictedStreamAgentToken(const platform::IdentityConfig& config,
                                                         const platform::TokenFacts& broker_token, uint32_t session,
                                                         const std::string& session_cgroup) {
  if (broker_token.user_sid != platform::kSystemSID || session_cgroup.empty()) return Fail(ErrAuthorityRefused());
  platform::ProcessFacts planned;
  planned.pid = 1;
  planned.start = 1;
  planned.no_new_privs = true;
  planned.cgroup = session_cgroup;
  auto token = platform::TokenFromFacts(config, planned);
  if (!token) return Fail(ErrAuthorityRefused());
  RestrictedHelperToken out;
  out.user = platform::SessionUser{0, 0, {}, session_cgroup};
  out.token = HelperTokenOf(std::move(*token), planned);
  if (!ValidateStreamAgentToken(session, platform::kHelperUIAccess, platform::kHelperSandboxInert, out.token)) {
    return Fail(ErrAuthorityRefused());
  }
  return out;
}

Result<AgentObjectSecurity> agentSecurity() {
  AgentObjectSecurity s;
  s.pipe = platform::PipeAccess{0, 0, {}, {}, false};
  return s;
}

Status onStreamLaunchThread(const std::function<Status()>& step) {
  bool ran = false;
  Status s = platform::OnLaunchThread([&]() -> Status {
    ran = true;
    return step();
  });
  if (!s && !ran) return Fail(ErrAuthorityRefused());
  return s;
}

}  // namespace kiv::host::broker
