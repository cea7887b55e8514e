#include "host/machineservice/serviceidentity.h"

#include <algorithm>
#include <memory>
#include <array>
#include <optional>
#include <set>

#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/identity/sid.h"

namespace kiv::host::machineservice {
namespace {

constexpr uint32_t kEnabled = 0x4;
constexpr uint32_t kDefault = 0x2;
constexpr uint32_t kOwner = 0x8;
constexpr uint32_t kDenyOnly = 0x10;
constexpr uint32_t kLogonBits = 0xC0000000;

constexpr std::array<std::string_view, 7> kAllowedGroups = {"S-1-1-0",  "S-1-2-0",    "S-1-2-1",     "S-1-5-11",
                                                           "S-1-5-15", "S-1-5-80-0", "S-1-5-32-545"};
constexpr std::array<std::string_view, 20> kPublicSIDs = {
    "S-1-1-0",  "S-1-2-0",  "S-1-2-1",  "S-1-5-2",    "S-1-5-3",      "S-1-5-4",      "S-1-5-6",
    "S-1-5-7",  "S-1-5-11", "S-1-5-12", "S-1-5-14",   "S-1-5-15",     "S-1-5-18",     "S-1-5-19",
    "S-1-5-20", "S-1-5-80-0", "S-1-5-32-544", "S-1-5-32-545", "S-1-16-12288", "S-1-16-16384"};
constexpr std::array<std::string_view, 6> kGroupRules = {"duplicate",   "attributes",
                                                        "unexpected",  "empty-or-limit",
                                                        "service-identity-missing", "service-logon-missing"};

template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

ServiceTokenRefusal Refusal(uint8_t predicate) {
  ServiceTokenRefusal r;
  r.predicate = predicate;
  return r;
}

void AddDetail(ServiceTokenRefusal& r, GroupDetail d) {
  if (r.groupDetails.size() >= 8) {
    r.groupTruncated = true;
    return;
  }
  r.groupDetails.push_back(std::move(d));
  r.groupCount = static_cast<uint8_t>(r.groupDetails.size());
}

std::optional<ServiceTokenRefusal> ValidateGroups(std::string_view service_sid, const ServiceTokenDescription& d) {
  ServiceTokenRefusal r = Refusal(6);
  if (d.Groups.empty() || d.Groups.size() > 1024) {
    r.groupRule = "empty-or-limit";
    return r;
  }
  const bool logon_canonical = canonicalSID(d.LogonSID, "S-1-5-5-", 2);
  std::set<std::string_view> seen;
  bool any = false;
  for (const ServiceTokenGroup& g : d.Groups) {
    const uint32_t a = g.Attributes;
    std::string rule;
    if (!seen.insert(g.SID).second) rule = "duplicate";
    if (In(kAllowedGroups, g.SID) || g.SID == service_sid || g.SID == "S-1-5-6") {
      if ((a & 0xDFFFFFE0u) != 0) rule = "attributes";
      if ((a & kDenyOnly) != 0 && (a & kEnabled) != 0) rule = "attributes";
      if (g.SID == service_sid &&
          ((a & kDenyOnly) != 0 || !((a & kEnabled) != 0 || ((a & kDefault) != 0 && (a & kOwner) != 0)))) {
        rule = "attributes";
      }
      if (g.SID == "S-1-5-6" && ((a & kEnabled) == 0 || (a & kDenyOnly) != 0)) rule = "attributes";
    } else if (logon_canonical && g.SID == d.LogonSID) {
      if ((a & kLogonBits) != kLogonBits || (a & kEnabled) == 0 || (a & kDenyOnly) != 0 || (a & 0x1FFFFFE0u) != 0) {
        rule = "attributes";
      }
    } else if (!d.Integrity.empty() && g.SID == d.Integrity) {
      if ((a & 0x20) == 0 || (a & ~0x61u) != 0) rule = "attributes";
    } else {
      rule = "unexpected";
    }
    if (rule.empty()) continue;
    if (!any) r.groupRule = rule;
    any = true;
    AddDetail(r, {publicGroupSID(g.SID), a, false});
  }
  if (any) return r;
  auto has = [&](std::string_view sid) {
    return std::any_of(d.Groups.begin(), d.Groups.end(), [&](const ServiceTokenGroup& g) { return g.SID == sid; });
  };
  if (!has(service_sid) && d.OwnerSID != service_sid) {
    r.groupRule = "service-identity-missing";
    AddDetail(r, {publicGroupSID(service_sid), 0, true});
    return r;
  }
  if (!has("S-1-5-6")) {
    r.groupRule = "service-logon-missing";
    AddDetail(r, {"S-1-5-6", 0, true});
    return r;
  }
  bool logon_ok = false;
  if (d.Logon != 0 && logon_canonical) {
    for (const ServiceTokenGroup& g : d.Groups) {
      if (g.SID == d.LogonSID && (g.Attributes & kLogonBits) == kLogonBits && (g.Attributes & kEnabled) != 0 &&
          (g.Attributes & kDenyOnly) == 0) {
        logon_ok = true;
      }
    }
  }
  if (!logon_ok) return Refusal(7);
  return std::nullopt;
}

std::optional<ServiceTokenRefusal> ValidateVirtual(std::string_view service_sid, const ServiceTokenDescription& d) {
  if (service_sid.empty() || d.UserSID != service_sid) return Refusal(1);
  if (d.Session != 0) return Refusal(2);
  if (d.TokenType != 1) return Refusal(3);
  if (d.ElevationType != 1) return Refusal(4);
  if (d.Integrity != "S-1-16-16384" && d.Integrity != "S-1-16-12288") return Refusal(5);
  if (auto g = ValidateGroups(service_sid, d)) return g;
  if (d.Privileges.size() != 1 || d.Privileges[0].Name != "SeChangeNotifyPrivilege" ||
      (d.Privileges[0].Attributes & 0x2) == 0 || (d.Privileges[0].Attributes & ~0x80000003u) != 0) {
    return Refusal(8);
  }
  return std::nullopt;
}

const platform::TokenGroup* GroupOf(const platform::TokenFacts& t, std::string_view sid) {
  for (const platform::TokenGroup& g : t.groups) {
    if (g.sid == sid) return &g;
  }
  return nullptr;
}

}  // namespace

std::string serviceSID(std::string_view service_name) {
  auto sid = platform::ServiceSID(service_name);
  return sid ? *sid : std::string();
}

bool canonicalSID(std::string_view sid, std::string_view prefix, int count) {
  if (sid.size() > 84 || sid.substr(0, prefix.size()) != prefix) return false;
  std::optional<std::vector<platform::SIDNumber>> rest = platform::ParseSIDNumbers(sid.substr(prefix.size()));
  if (!rest || rest->size() != static_cast<size_t>(count)) return false;
  return std::all_of(rest->begin(), rest->end(), [](const platform::SIDNumber& n) { return n.Canonical() && n.Fits32(); });
}

std::string publicGroupSID(std::string_view sid) {
  if (In(kPublicSIDs, sid) || canonicalSID(sid, "S-1-5-80-", 5)) return std::string(sid);
  return "redacted";
}

std::string ServiceTokenRefusal::Predicate() const {
  static constexpr std::array<std::string_view, 8> kNames = {
      "runtime-user-sid",       "runtime-session",        "runtime-token-type", "runtime-uac-split",
      "runtime-integrity",      "runtime-service-groups", "runtime-logon",      "runtime-privilege-inventory"};
  if (predicate >= 1 && predicate <= 8) return std::string(kNames[predicate - 1]);
  return "runtime-token-description";
}

std::string ServiceTokenRefusal::Text() const { return "machine service denied: " + Predicate(); }

std::string ServiceTokenRefusal::GroupDiagnostics() const {
  if (predicate != 6) return {};
  std::string rule = In(kGroupRules, groupRule) ? groupRule : "malformed";
  std::string details;
  for (size_t i = 0; i < groupDetails.size(); ++i) {
    if (i > 0) details += ",";
    details += fmt::format("{}:0x{:08x}:{}", groupDetails[i].sid, groupDetails[i].attributes,
                           groupDetails[i].missing ? "missing" : "present");
  }
  return fmt::format(" group_rule={} groups=[{}] groups_truncated={}", rule, details, groupTruncated);
}

Error ServiceTokenRefusal::AsError() const {
  // Renders as the refusal text alone; the generic refusal stays in the chain for Is, and the
  // record itself rides as the payload.
  return Error::WithCause(Text(), ErrAuthorityRefused()).WithPayload(*this);
}

Status validateVirtualServiceToken(std::string_view service_sid, const ServiceTokenDescription& d) {
  if (auto r = ValidateVirtual(service_sid, d)) return Fail(r->AsError());
  return Ok();
}

Status ValidateRuntimeToken(const ServiceTokenDescription& d) {
  return validateVirtualServiceToken(serviceSID(kRuntimeServiceName), d);
}

uint32_t LegacyRuntimeTokenRefusalMask(const ServiceTokenDescription& d) {
  uint32_t mask = d.Elevated ? 1u : 0u;
  const std::string sid = serviceSID(kRuntimeServiceName);
  bool present = std::any_of(d.Groups.begin(), d.Groups.end(), [&](const ServiceTokenGroup& g) {
    return g.SID == sid && (g.Attributes & kEnabled) != 0 && (g.Attributes & kDenyOnly) == 0;
  });
  if (!present) mask |= 2u;
  return mask;
}

Result<ServiceTokenDescription> describeRuntimeToken(const platform::TokenFacts& token) {
  auto id = TokenIdentity(token);
  if (!id) return Fail(id.error());
  ServiceTokenDescription d;
  d.UserSID = id->identity.SID;
  d.Session = id->identity.Session;
  d.Logon = id->identity.Logon;
  d.LogonSID = id->identity.LogonSID;
  d.Elevated = id->elevated;
  auto owner = tokenOwnerSID(token);
  if (!owner) return Fail(owner.error());
  d.OwnerSID = *owner;
  d.TokenType = token.token_type;
  d.ElevationType = token.elevation_type;
  if (!ValidSID(token.integrity)) return Fail(Refusal(5).AsError());
  d.Integrity = token.integrity;
  if (token.groups.size() > 1024) return Fail(Refusal(6).AsError());
  for (const platform::TokenGroup& g : token.groups) {
    if (!ValidSID(g.sid)) return Fail(Refusal(6).AsError());
    d.Groups.push_back({g.sid, g.attributes});
  }
  if (token.privileges.size() > 100) return Fail(Refusal(8).AsError());
  for (const platform::TokenPrivilege& p : token.privileges) {
    d.Privileges.push_back({p.name == "SeChangeNotifyPrivilege" ? p.name : "unexpected", p.attributes});
  }
  return d;
}

Status verifyRuntimeServiceToken(const platform::TokenFacts& token, const platform::EventLog* log) {
  auto d = describeRuntimeToken(token);
  if (!d) return Fail(d.error());
  if (auto st = ValidateRuntimeToken(*d); !st) return Fail(Error::Join({ErrStreamSecurityBoundary(), st.error()}));
  if (log != nullptr) {
    const std::string sid = serviceSID(kRuntimeServiceName);
    uint32_t attrs = 0;
    for (const ServiceTokenGroup& g : d->Groups) {
      if (g.SID == sid) attrs = g.Attributes;
    }
    (void)log->ReportEvent(kRuntimeServiceName, 603, platform::EventType::Information,
                           fmt::format("RUZOzar service token accepted: legacy_refusal_mask={} elevation={} "
                                       "service_sid_attributes={}",
                                       LegacyRuntimeTokenRefusalMask(*d), d->Elevated, attrs));
  }
  return Ok();
}

Status VerifyServiceToken(const platform::TokenFacts& own, bool broker, const platform::EventLog* log) {
  if (!broker) return verifyRuntimeServiceToken(own, log);
  auto id = TokenIdentity(own);
  if (!id) return Fail(id.error());
  if (id->identity.Session != 0 || id->identity.SID != platform::kSystemSID) return Fail(BoundaryRefusal());
  if (own.privileges.size() > 100) return Fail(BoundaryRefusal());
  static constexpr std::array<std::string_view, 4> kAllowed = {"SeChangeNotifyPrivilege", "SeTcbPrivilege",
                                                              "SeAssignPrimaryTokenPrivilege",
                                                              "SeIncreaseQuotaPrivilege"};
  for (const platform::TokenPrivilege& p : own.privileges) {
    if (!In(kAllowed, p.name)) return Fail(BoundaryRefusal());
    if (p.name != "SeChangeNotifyPrivilege" && (p.attributes & 0x2) != 0) return Fail(BoundaryRefusal());
  }
  return Ok();
}

Status serviceTokenSIDProof(const platform::TokenFacts& token, std::string_view service_sid) {
  if (const platform::TokenGroup* g = GroupOf(token, service_sid)) {
    const uint32_t a = g->attributes;
    if ((a & kDenyOnly) != 0 || !((a & kEnabled) != 0 || ((a & kDefault) != 0 && (a & kOwner) != 0))) {
      return Fail(BoundaryRefusal());
    }
    return Ok();
  }
  if (service_sid != serviceSID(kRuntimeServiceName) && service_sid != serviceSID(kStreamWorkerServiceName)) {
    return Fail(BoundaryRefusal());
  }
  if (token.user_sid != service_sid || token.owner_sid != service_sid) return Fail(BoundaryRefusal());
  return Ok();
}

Result<ProcessPeerResult> scmPeer(const platform::ServiceManager* manager, const TokenSource& tokens,
                                  std::string_view package_directory, std::string_view name, uint32_t pid,
                                  uint32_t extra_access, bool query_only) {
  if (package_directory.empty() ||
      (name != kBrokerServiceName && name != kRuntimeServiceName && name != kStreamWorkerServiceName)) {
    return Fail(IPCError("scm-name", ErrAuthorityRefused()));
  }
  if (manager == nullptr) return Fail(IPCError("scm-manager-open", ErrAuthorityRefused()));
  if (auto config = manager->QueryConfig(name); !config) return Fail(IPCError("scm-service-open", config.error()));
  auto status = manager->QueryStatus(name);
  if (!status) return Fail(IPCError("scm-service-query", status.error()));
  if (status->pid != pid || pid == 0) return Fail(IPCError("scm-service-pid", ErrAuthorityRefused()));
  using platform::ServiceState;
  const bool state_ok = status->state == static_cast<uint32_t>(ServiceState::kRunning) ||
                        status->state == static_cast<uint32_t>(ServiceState::kStartPending) ||
                        (status->state == static_cast<uint32_t>(ServiceState::kStopPending) &&
                         name == kBrokerServiceName && query_only);
  if (!state_ok) return Fail(IPCError("scm-service-state", ErrAuthorityRefused()));

  auto opened = processPeer(tokens, pid, extra_access, query_only);
  if (!opened) return Fail(opened.error());
  // The record names the instance it started; a pid that now belongs to another process is not
  // the service's, whatever the pid says.
  if (status->start != 0 && status->start != opened->peer.Instance.Start) {
    return Fail(IPCError("scm-service-pid", ErrAuthorityRefused()));
  }
  // Answered for any caller, as the service manager lets every authenticated user query its
  // services' processes: from the process where the kernel shows its executable to the caller,
  // else from the record of this very run.
  auto image = platform::ServiceProcessImage(*manager, name, opened->process);
  if (!image) return Fail(IPCError("process-image-query", image.error()));

  std::string account;
  std::string_view image_name;
  if (name == kBrokerServiceName) {
    account = std::string(platform::kSystemSID);
    image_name = "KIVHostBroker.exe";
  } else if (name == kRuntimeServiceName) {
    account = serviceSID(kRuntimeServiceName);
    image_name = "kiv-ruri.exe";
  } else {
    account = serviceSID(kStreamWorkerServiceName);
    image_name = "KIVHostStreamWorker.exe";
  }
  if (account.empty() || opened->peer.Identity.SID != account) {
    return Fail(IPCError("process-account", BoundaryRefusal()));
  }
  if (opened->peer.Identity.Session != 0) return Fail(IPCError("process-session", BoundaryRefusal()));
  // Paths on this platform are case-sensitive: the image must be exactly the package's file.
  std::string want = std::string(package_directory);
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  want += "/";
  want += image_name;
  if (*image != want) return Fail(IPCError("process-image-pin", BoundaryRefusal()));

  auto token = tokens.ProcessToken(opened->process);
  if (!token) return Fail(IPCError("process-token-open", token.error()));
  if (name == kStreamWorkerServiceName) {
    auto d = describeRuntimeToken(*token);
    if (!d) return Fail(d.error());
    if (auto st = validateVirtualServiceToken(account, *d); !st) return Fail(st.error());
  }
  // The service SID is the service's own (for the broker, NT SERVICE\KIVHostBroker, not its
  // LocalSystem account).
  if (auto st = serviceTokenSIDProof(*token, serviceSID(name)); !st) {
    return Fail(IPCError("process-service-sid", st.error()));
  }
  Role role = name == kRuntimeServiceName ? Role::Runtime : name == kBrokerServiceName ? Role::Broker : Role::Worker;
  opened->peer.roles.Set(role);
  return opened;
}

Result<platform::Job> NewKillJob(const std::string& cgroup_parent) {
  return platform::Job::Create(true, cgroup_parent);
}

Result<bool> CheckInJob(const platform::Process& process, const platform::Job& job) {
  auto in = job.Contains(process);
  if (!in) return Fail(IPCError("runtime-job-query", in.error()));
  return *in;
}

ServerAuth BrokerServiceAuth(const platform::ServiceManager* manager, const TokenSource& tokens,
                             std::function<std::optional<std::string>()> package_directory) {
  return ServiceProcessAuth(manager, tokens, std::move(package_directory), kBrokerServiceName);
}

ServerAuth ServiceProcessAuth(const platform::ServiceManager* manager, const TokenSource& tokens,
                              std::function<std::optional<std::string>()> package_directory,
                              std::string_view service_name) {
  return [manager, &tokens, package_directory = std::move(package_directory),
          service = std::string(service_name)](pid_t pid) -> Result<ServerIdentity> {
    std::optional<std::string> directory = package_directory();
    if (!directory) return Fail(ErrAuthorityRefused());
    Result<ProcessPeerResult> proved =
        scmPeer(manager, tokens, *directory, service, static_cast<uint32_t>(pid), 0, true);
    if (!proved) return Fail(proved.error());
    ServerIdentity id;
    id.pid = proved->peer.Instance.PID;
    id.start = proved->peer.Instance.Start;
    id.identity = proved->peer.Identity;
    id.elevated = proved->peer.Has(Role::Elevated);
    auto process = std::make_shared<platform::Process>(std::move(proved->process));
    id.alive = [process] { return process->Alive(); };
    return id;
  };
}

}  // namespace kiv::host::machineservice
