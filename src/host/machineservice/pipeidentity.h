// The pipe identity of this platform: SIDs mapped onto uids and gids by the identity module, and
// the SIDs of a connecting process read from its token.
#pragma once

#include "host/machineservice/pipe.h"
#include "platform/identity/identity.h"

namespace kiv::host::machineservice {

class TokenPipeIdentity final : public PipeIdentity {
 public:
  explicit TokenPipeIdentity(platform::IdentityConfig config) : config_(std::move(config)) {}

  // "S-1-5-18" is uid 0; a service account's SID its uid; Administrators ("S-1-5-32-544") uid 0
  // and every administrator group; Everyone, Authenticated Users and Users every authenticated
  // user; a machine-scoped user or group SID its uid or gid. Anything else is refused.
  Result<std::vector<Principal>> Resolve(std::string_view sid) const override;
  Result<std::string> UserSID(uid_t uid) const override;
  // The token user and the enabled groups (deny-only ones never grant access) of the process,
  // read while it is pinned. The uid the kernel recorded for the connection must hold the token
  // (platform::HeldByUid), so a pid reused by another process is never taken for the one that
  // connected.
  Result<std::vector<std::string>> SIDsOf(const platform::PeerCredentials& peer) const override;

 private:
  platform::IdentityConfig config_;
};

// The SID of the link runtime's virtual service account "NT SERVICE\RUZOzar", looked up by name
// in the account table: the SID of the uid registered for the service "RUZOzar" (account names
// compare without regard to ASCII case). No such account: kErrorNoneMapped.
Result<std::string> RuntimeSID(const platform::IdentityConfig& config);

}  // namespace kiv::host::machineservice
