// Peer identity: who a process is, from the kernel's own facts.
//
// A process is an Instance (pid plus start time). A Peer is an authenticated process: its
// instance, the identity of its token, the limited twin of an elevated administrator, and its
// role flags. Nothing a peer says about itself is read here.
//
// On this platform a pipe message carries the kernel-checked credentials of its sender (pid,
// uid, gid of the process that wrote it), which stand in for impersonating the pipe client: no
// thread ever takes on another identity, so there is nothing to revert and no thread to discard.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "host/machineservice/admission.h"
#include "host/machineservice/roles.h"
#include "platform/identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/service/service.h"

namespace kiv::host::machineservice {

// One process lifetime. Two instances are the same process only when both fields are equal; a
// Start of 0 is never valid.
struct Instance {
  uint32_t PID = 0;
  uint64_t Start = 0;
  bool operator==(const Instance&) const = default;
};

struct Peer {
  machineservice::Instance Instance;
  ConsoleIdentity Identity;       // of the process token
  ConsoleIdentity LinkedConsole;  // set only for an administrator, as processPeer states
  RoleFlags roles;

  bool Has(Role r) const { return roles.Has(r); }
  AdmissionPeer ForAdmission() const { return AdmissionPeer{Identity, LinkedConsole, roles}; }
};

// Where tokens come from: the kernel on a real system; stated facts in tests.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The token of the process pinned by `process`.
  virtual Result<platform::TokenFacts> ProcessToken(const platform::Process& process) const = 0;
  // The SID of a uid, as tokens name it.
  virtual std::string UserSIDOf(uid_t uid) const = 0;
  // Whether a process running under uid may hold the token: by default, the token of the uid's
  // own SID.
  virtual bool HeldBy(uid_t uid, const platform::TokenFacts& token) const { return UserSIDOf(uid) == token.user_sid; }
};

// Reads tokens from the kernel's facts under an identity mapping. With the service manager's
// records, the token of a LocalSystem process that the records name as the running process of a
// service with an unrestricted service SID also holds that service SID, enabled and owner, as
// the service manager gives it to the services it starts (a virtual account's token holds its
// service SID as its user already).
class KernelTokenSource final : public TokenSource {
 public:
  explicit KernelTokenSource(platform::IdentityConfig config, const platform::FileServiceManager* services = nullptr)
      : config_(std::move(config)), services_(services) {}
  Result<platform::TokenFacts> ProcessToken(const platform::Process& process) const override;
  std::string UserSIDOf(uid_t uid) const override;
  // The uid's own token, or for uid 0 also an elevated administrator's (platform::HeldByUid).
  bool HeldBy(uid_t uid, const platform::TokenFacts& token) const override;
  const platform::IdentityConfig& config() const { return config_; }

 private:
  platform::IdentityConfig config_;
  const platform::FileServiceManager* services_;
};

// Access rights a caller asks for when it opens a process; they name the check of the open.
inline constexpr uint32_t kProcessQueryLimited = 0x1000;
inline constexpr uint32_t kProcessSynchronize = 0x100000;
inline constexpr uint32_t kProcessTerminate = 0x1;
inline constexpr uint32_t kProcessSetQuota = 0x100;
inline constexpr uint32_t kProcessDupHandle = 0x40;

struct ProcessPeerResult {
  machineservice::Peer peer;
  platform::Process process;  // owned by the caller
};

// The peer of a process, with the check of the failing step on failure: "process-open" (pid 0,
// or an open whose access mask is none of the named ones), "process-open-query" (0x1000),
// "process-open-sync" (0x101000), "process-open-job" (0x101101), "process-times",
// "process-token-open", "process-token-identity", "process-live". Sets Elevated, Admin,
// LinkedConsole, System and Agent. Query-only opens ask for no synchronize right.
Result<ProcessPeerResult> processPeer(const TokenSource& tokens, uint32_t pid, uint32_t extra_access,
                                      bool query_only);

// The current-operator callback: whether a user SID is a current operator.
using CurrentOperator = std::function<bool(std::string_view user_sid)>;

// Proves that a message was written under the peer's identity: the kernel-checked sender of the
// message must be the peer's process instance, and that process's token now must have the
// peer's identity in all four fields and its elevation. Returns the peer with Admin recomputed
// from that token and Operator set when the sender is the owner, or holds the operator group
// enabled and the callback (when present) confirms; the owner counts even without a callback.
// Every refusal is ErrAuthorityRefused (callers attach their own check).
Result<Peer> InspectPipeMessage(const TokenSource& tokens, const std::optional<platform::PeerCredentials>& sender,
                                std::string_view owner_sid, std::string_view operator_group_sid,
                                const CurrentOperator& current_operator, const Peer& peer);

}  // namespace kiv::host::machineservice
