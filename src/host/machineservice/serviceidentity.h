// Service identity: the SIDs of services' virtual accounts, the validation of a virtual-account
// service token, the proof that a token carries a service SID, the service manager proof that a
// pid is a service's running instance, and the kill-on-close job of launched programs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "platform/eventlog/eventlog.h"
#include "platform/identity/identity.h"
#include "platform/job/job.h"
#include "platform/service/service.h"

namespace kiv::host::machineservice {

inline constexpr std::string_view kBrokerServiceName = "KIVHostBroker";
inline constexpr std::string_view kRuntimeServiceName = "RUZOzar";
inline constexpr std::string_view kStreamWorkerServiceName = "KIVHostStreamWorker";

// The SID of NT SERVICE\<name>: SHA-1 over the upper-cased name in UTF-16LE, five little-endian
// u32 values. Empty for a name that cannot be hashed (not ASCII).
std::string serviceSID(std::string_view service_name);

// True when sid starts with prefix, is at most 84 characters, and the rest is exactly `count`
// SID numbers (platform::ParseSIDNumbers), each a canonical decimal u32 (no sign, no leading
// zeros).
bool canonicalSID(std::string_view sid, std::string_view prefix, int count);

// The SID as diagnostics may show it: well-known SIDs and canonical service SIDs as they are,
// every other SID as "redacted".
std::string publicGroupSID(std::string_view sid);

struct ServiceTokenGroup {
  std::string SID;
  uint32_t Attributes = 0;
};
struct ServiceTokenPrivilege {
  std::string Name;  // "SeChangeNotifyPrivilege", or "unexpected" for any other
  uint32_t Attributes = 0;
};

// The facts of a service token that the service token rules inspect.
struct ServiceTokenDescription {
  std::string UserSID;
  std::string OwnerSID;
  uint32_t Session = 0;
  uint32_t TokenType = 0;
  uint32_t ElevationType = 0;
  std::string Integrity;
  uint64_t Logon = 0;
  std::string LogonSID;
  bool Elevated = false;
  std::vector<ServiceTokenGroup> Groups;
  std::vector<ServiceTokenPrivilege> Privileges;
};

struct GroupDetail {
  std::string sid;  // public form
  uint32_t attributes = 0;
  bool missing = false;
};

// A validation failure of a service token, carried as the payload of its error. The error
// renders as "machine service denied: " followed by the predicate's name, and it matches
// ErrAuthorityRefused.
struct ServiceTokenRefusal {
  uint8_t predicate = 0;
  std::string groupRule;
  std::vector<GroupDetail> groupDetails;  // at most 8
  uint8_t groupCount = 0;
  bool groupTruncated = false;

  std::string Predicate() const;
  std::string Text() const;  // "machine service denied: <predicate>"
  // " group_rule=%s groups=[%s] groups_truncated=%t" for predicate 6, else empty.
  std::string GroupDiagnostics() const;
  Error AsError() const;
};

Status validateVirtualServiceToken(std::string_view service_sid, const ServiceTokenDescription& d);
Status ValidateRuntimeToken(const ServiceTokenDescription& d);
uint32_t LegacyRuntimeTokenRefusalMask(const ServiceTokenDescription& d);

Result<ServiceTokenDescription> describeRuntimeToken(const platform::TokenFacts& token);

// Describes and validates the link runtime's token. A validation failure is
// ErrStreamSecurityBoundary joined with it; success writes information event 603 to the source
// "RUZOzar" when a log is given (a failed write is ignored).
Status verifyRuntimeServiceToken(const platform::TokenFacts& token, const platform::EventLog* log);

// The own-token check: the broker's (broker true: LocalSystem in session 0, privileges only
// among SeChangeNotify, SeTcb, SeAssignPrimaryToken and SeIncreaseQuota, and only
// SeChangeNotify enabled; anything else is a boundary refusal) or the link runtime's.
Status VerifyServiceToken(const platform::TokenFacts& own_token, bool broker, const platform::EventLog* log);

// Proves that a token belongs to a service SID (boundary refusals otherwise).
Status serviceTokenSIDProof(const platform::TokenFacts& token, std::string_view service_sid);

// The service manager proof: the process `pid` is the running instance of one of the three
// services, started from `package_directory`, under the service's account, in session 0, with
// its service SID. Failures carry the checks "scm-name", "scm-manager-open", "scm-service-open",
// "scm-service-query", "scm-service-pid", "scm-service-state", the process peer's checks,
// "process-image-query", "process-account", "process-session", "process-image-pin",
// "process-token-open" and "process-service-sid". Sets Runtime, Broker or Worker.
Result<ProcessPeerResult> scmPeer(const platform::ServiceManager* manager, const TokenSource& tokens,
                                  std::string_view package_directory, std::string_view service_name, uint32_t pid,
                                  uint32_t extra_access, bool query_only);

// The client's proof of a broker pipe's server: the running KIVHostBroker service of the package
// whose folder `package_directory` gives at the time of the proof (none: refused). `tokens` must
// outlive the proof.
ServerAuth BrokerServiceAuth(const platform::ServiceManager* manager, const TokenSource& tokens,
                             std::function<std::optional<std::string>()> package_directory);
// The same proof for another service of the package (RUZOzar serving an Import pipe).
ServerAuth ServiceProcessAuth(const platform::ServiceManager* manager, const TokenSource& tokens,
                              std::function<std::optional<std::string>()> package_directory,
                              std::string_view service_name);

// A job whose closing (or whose owner's death) ends every process in it. With a cgroup folder
// the job also gets a cgroup of its own below it (see platform/job).
Result<platform::Job> NewKillJob(const std::string& cgroup_parent = {});
// Whether the process is in the job; a failed query is check "runtime-job-query".
Result<bool> CheckInJob(const platform::Process& process, const platform::Job& job);

}  // namespace kiv::host::machineservice
