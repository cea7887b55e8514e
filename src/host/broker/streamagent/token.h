// The stream agent's restricted helper token, the checks of a helper's token, the security of
// the helper's objects, and the launch thread (what a launch of the stream agent or the secure
// notice shares).
//
// A helper's token here is the identity its process has (platform/helpertoken): LocalSystem in
// the console session, every capability gone. Read from the kernel, such a process's groups that
// lie outside the helper's context group set are deny-only (HelperTokenOf), as the groups a
// restricted token disabled; a process that is not restricted keeps its token as it is, whose
// enabled Administrators group then fails the checks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "host/broker/streamagent/agent.h"
#include "platform/console/console.h"
#include "platform/identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"

namespace kiv::host::broker {

// Whether a group may stay enabled in a helper token: Everyone, LOCAL, CONSOLE LOGON, SERVICE,
// Authenticated Users, This Organization, SYSTEM, system integrity, Users, and the token's own
// logon SID when it has the canonical form "S-1-5-5-<a>-<b>" (two decimal 32-bit numbers, no
// sign, no leading zero, at most 84 characters in all). Decided on the exact text.
bool streamAgentContextGroup(std::string_view sid, std::string_view logon_sid);

// The helper token rules, in order: the expected session neither 0 nor 0xFFFFFFFF and the
// token's; user and owner LocalSystem; a primary token; system integrity; elevation type 1;
// UIAccess and SandBoxInert 0; exactly SeChangeNotifyPrivilege, enabled, with no bits but
// enabled-by-default, enabled and used-for-access; 1 to 1,024 groups, none empty or seen twice,
// SERVICE with attributes 7 or 16, and every group outside the context set deny-only and
// neither enabled nor enabled by default. Any violation is the boundary refusal.
Status ValidateStreamAgentToken(uint32_t expected_session, uint32_t ui_access, uint32_t sandbox_inert,
                                const platform::TokenFacts& token);

// The token of a process with these facts as helper tokens read it (above).
platform::TokenFacts HelperTokenOf(platform::TokenFacts token, const platform::ProcessFacts& facts);

// Reads the process's token and checks it (ValidateStreamAgentToken with the platform's UIAccess
// and SandBoxInert). Read errors come back as they are.
Status verifyAgentToken(const platform::IdentityConfig& config, const platform::Process& process, uint32_t session);

class KernelAgentTokens final : public AgentTokenReader {
 public:
  explicit KernelAgentTokens(platform::IdentityConfig config) : config_(std::move(config)) {}
  Status VerifyAgent(const platform::Process& process, uint32_t session) const override {
    return verifyAgentToken(config_, process, session);
  }

 private:
  platform::IdentityConfig config_;
};

// What a helper is started as: LocalSystem in the session's cgroup with no supplementary group,
// every capability dropped; with the token it will be read as.
struct RestrictedHelperToken {
  platform::SessionUser user;
  platform::TokenFacts token;
};

// From the broker's own token (LocalSystem, else refused): the restricted identity for the
// session whose cgroup is given, checked with ValidateStreamAgentToken before anything is
// started. Every failure is the refusal.
Result<RestrictedHelperToken> restrictedStreamAgentToken(const platform::IdentityConfig& config,
                                                         const platform::TokenFacts& broker_token, uint32_t session,
                                                         const std::string& session_cgroup);

// The helper objects' security: owner LocalSystem, access for LocalSystem alone. The pipe's
// access list, and the mode of the files that stand for its section.
struct AgentObjectSecurity {
  platform::PipeAccess pipe;
  mode_t mode = 0600;
  uid_t owner = 0;
};
Result<AgentObjectSecurity> agentSecurity();

// Runs the launch step on the launch thread, the launch rights raised for it alone; a thread
// that could not be prepared is the refusal, the step's own error comes back unchanged.
Status onStreamLaunchThread(const std::function<Status()>& step);

}  // namespace kiv::host::broker
