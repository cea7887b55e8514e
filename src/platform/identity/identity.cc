#include "platform/identity/identity.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/crypto/crypto.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

const Error& ErrIdentity() {
  static const Error e = Error::New("identity: kernel facts refused");
  return e;
}

// Linux capability numbers that stand for privileges.
constexpr int kCapSetuid = 7;
constexpr int kCapSysPtrace = 19;
constexpr int kCapSysAdmin = 21;
constexpr int kCapSetgid = 6;

std::string PrivilegeOfCapability(int cap) {
  switch (cap) {
    case kCapSysAdmin: return "SeTcbPrivilege";
    case kCapSetuid: return "SeAssignPrimaryTokenPrivilege";
    case kCapSetgid: return "SeIncreaseQuotaPrivilege";
    case kCapSysPtrace: return "SeDebugPrivilege";
    default: return {};
  }
}

bool Contains(const std::vector<gid_t>& v, gid_t g) { return std::find(v.begin(), v.end(), g) != v.end(); }

}  // namespace

Result<std::array<uint32_t, 3>> MachineSubAuthorities(std::string_view machine_id) {
  while (!machine_id.empty() && (machine_id.back() == '\n' || machine_id.back() == ' ')) machine_id.remove_suffix(1);
  if (machine_id.size() != 32) return Fail(ErrIdentity());
  std::array<uint32_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    std::string_view part = machine_id.substr(static_cast<size_t>(i) * 8, 8);
    for (char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Fail(ErrIdentity());
    }
    std::from_chars(part.data(), part.data() + part.size(), out[static_cast<size_t>(i)], 16);
  }
  return out;
}

Result<std::string> ServiceSID(std::string_view service_name) {
  Bytes utf16;
  utf16.reserve(service_name.size() * 2);
  for (char c : service_name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u == 0) return Fail(ErrIdentity());
    if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 'a' + 'A');
    utf16.push_back(static_cast<std::byte>(u));
    utf16.push_back(std::byte{0});
  }
  crypto::Sha1Digest digest = crypto::Sha1(utf16);
  const auto* d = reinterpret_cast<const uint8_t*>(digest.data());
  uint32_t v[5];
  for (int i = 0; i < 5; ++i) {
    v[i] = static_cast<uint32_t>(d[i * 4]) | static_cast<uint32_t>(d[i * 4 + 1]) << 8 |
           static_cast<uint32_t>(d[i * 4 + 2]) << 16 | static_cast<uint32_t>(d[i * 4 + 3]) << 24;
  }
  return fmt::format("S-1-5-80-{}-{}-{}-{}-{}", v[0], v[1], v[2], v[3], v[4]);
}

std::string UserSID(const IdentityConfig& config, uid_t uid) {
  if (uid == 0) return std::string(kSystemSID);
  if (auto it = config.service_accounts.find(uid); it != config.service_accounts.end()) {
    if (auto sid = ServiceSID(it->second)) return *sid;
    return {};
  }
  return fmt::format("S-1-5-21-{}-{}-{}-{}", config.machine[0], config.machine[1], config.machine[2], uid);
}

std::string GroupSID(const IdentityConfig& config, gid_t gid) {
  return fmt::format("S-1-5-21-{}-{}-{}-{}", config.machine[0], config.machine[1], config.machine[2],
                     0x80000000u + static_cast<uint32_t>(gid));
}

std::string LogonSIDOf(uint64_t logon) {
  return fmt::format("S-1-5-5-{}-{}", static_cast<uint32_t>(logon >> 32), static_cast<uint32_t>(logon));
}

uint32_t SessionOfCgroup(std::string_view path) {
  uint32_t found = 0;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    constexpr std::string_view kPrefix = "session-", kSuffix = ".scope";
    if (part.size() <= kPrefix.size() + kSuffix.size() || part.substr(0, kPrefix.size()) != kPrefix ||
        part.substr(part.size() - kSuffix.size()) != kSuffix) {
      continue;
    }
    std::string_view digits = part.substr(kPrefix.size(), part.size() - kPrefix.size() - kSuffix.size());
    if (digits.size() > 1 && digits[0] == '0') continue;
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || p != digits.data() + digits.size() || n == 0 || n == 0xFFFFFFFFu) continue;
    found = n;
  }
  return found;
}

uint32_t SessionOfProcess(const ProcessFacts& f) {
  if (f.login_uid != kUnsetAuditId) return f.audit_session == kUnsetAuditId ? 0 : f.audit_session;
  return SessionOfCgroup(f.cgroup);
}

namespace {

// The token of `uid` with these groups in a session; `elevate` gives an administrator's full
// token instead of the limited one.
Result<TokenFacts> TokenOf(const IdentityConfig& config, uid_t uid, gid_t egid, std::vector<gid_t> gids,
                           uint32_t session, bool elevate) {
  TokenFacts t;
  t.user_sid = UserSID(config, uid);
  if (t.user_sid.empty()) return Fail(ErrIdentity());
  t.owner_sid = elevate ? std::string(kAdministratorsSID) : t.user_sid;
  t.session = session;
  const bool system = uid == 0;
  const bool service = !system && config.service_accounts.count(uid) != 0;
  if (system) {
    t.logon = kSystemLogon;
  } else if (t.session != 0) {
    t.logon = elevate ? kElevatedLogonBase + t.session : t.session;
  } else {
    t.logon = 0x100000000ull + uid;
  }
  bool admin_member = false;
  if (!Contains(gids, egid)) gids.insert(gids.begin(), egid);
  for (gid_t g : gids) admin_member = admin_member || Contains(config.admin_gids, g);

  const uint32_t kOn = kGroupMandatory | kGroupEnabledByDefault | kGroupEnabled;
  t.groups.push_back({std::string(kEveryoneSID), kOn});
  if (t.session != 0) {
    t.groups.push_back({std::string(kInteractiveSID), kOn});
    t.groups.push_back({std::string(kConsoleLogonSID), kOn});
  } else if (!system) {
    t.groups.push_back({std::string(kServiceSID), kOn});
  }
  t.groups.push_back({std::string(kLocalSID), kOn});
  t.groups.push_back({std::string(kAuthenticatedUsersSID), kOn});
  t.groups.push_back({std::string(kThisOrganizationSID), kOn});
  if (system) {
    t.groups.push_back({std::string(kAdministratorsSID), kOn | kGroupOwner});
  } else {
    t.groups.push_back({std::string(kUsersSID), kOn});
    if (admin_member) t.groups.push_back({std::string(kAdministratorsSID), elevate ? kOn | kGroupOwner : kGroupDenyOnly});
  }
  if (service) {
    t.groups.push_back({std::string(kAllServicesSID), kOn});
    t.groups.push_back({t.user_sid, kOn | kGroupOwner});
  }
  for (gid_t g : gids) {
    if (g == 0 && system) continue;
    if (Contains(config.admin_gids, g)) continue;  // stands for Administrators above
    if (service) continue;  // a virtual account's token holds only the service groups
    t.groups.push_back({GroupSID(config, g), kOn});
  }
  t.groups.push_back({LogonSIDOf(t.logon), kOn | kGroupLogonId});
  t.integrity = std::string(system || service ? kSystemIntegritySID : elevate ? kHighIntegritySID : kMediumIntegritySID);
  t.groups.push_back({t.integrity, kGroupIntegrity | kGroupIntegrityEnabled});

  t.elevated = system || elevate;
  t.elevation_type = elevate ? 2 : admin_member && !system ? 3 : 1;
  t.privileges.push_back({"SeChangeNotifyPrivilege", kPrivilegeEnabledByDefault | kPrivilegeEnabled});
  return t;
}

void AddCapabilityPrivileges(const ProcessFacts& f, TokenFacts& t) {
  for (int cap = 0; cap < 64; ++cap) {
    uint64_t bit = uint64_t{1} << cap;
    if ((f.cap_permitted & bit) == 0) continue;
    std::string name = PrivilegeOfCapability(cap);
    if (name.empty()) continue;  // a capability that stands for no privilege of the model
    uint32_t attrs = (f.cap_effective & bit) != 0 ? kPrivilegeEnabled : 0;
    t.privileges.push_back({std::move(name), attrs});
  }
}

bool IsAdministrator(const IdentityConfig& config, const Account& account) {
  if (account.uid == 0 || config.service_accounts.count(account.uid) != 0) return false;
  if (Contains(config.admin_gids, account.gid)) return true;
  for (gid_t g : account.groups) {
    if (Contains(config.admin_gids, g)) return true;
  }
  return false;
}

}  // namespace

Result<TokenFacts> TokenFromFacts(const IdentityConfig& config, const ProcessFacts& f, const Account* login) {
  const uint32_t session = SessionOfProcess(f);
  if (f.euid == 0 && f.login_uid != kUnsetAuditId && session != 0 && login != nullptr &&
      login->uid == f.login_uid && IsAdministrator(config, *login)) {
    auto full = TokenOf(config, login->uid, login->gid, login->groups, session, true);
    if (!full) return full;
    auto limited = TokenOf(config, login->uid, login->gid, login->groups, session, false);
    if (!limited) return Fail(limited.error());
    AddCapabilityPrivileges(f, *full);
    full->linked.push_back(std::move(*limited));
    return full;
  }
  auto t = TokenOf(config, f.euid, f.egid, f.groups, session, false);
  if (t) AddCapabilityPrivileges(f, *t);
  return t;
}

bool HeldByUid(const IdentityConfig& config, uid_t uid, const TokenFacts& token) {
  if (token.elevation_type == 2) return uid == 0;
  return token.user_sid == UserSID(config, uid);
}

Result<TokenFacts> ReadProcessToken(const IdentityConfig& config, const Process& process) {
  auto facts = process.Facts();
  if (!facts) return Fail(facts.error());
  std::optional<Account> login;
  if (facts->euid == 0 && facts->login_uid != kUnsetAuditId && facts->login_uid != 0) {
    // An account that is gone leaves the process LocalSystem.
    if (auto account = LookupAccount(facts->login_uid)) login = std::move(*account);
  }
  return TokenFromFacts(config, *facts, login ? &*login : nullptr);
}

const TokenGroup* FindGroup(const TokenFacts& token, std::string_view sid) {
  for (const TokenGroup& g : token.groups) {
    if (g.sid == sid) return &g;
  }
  return nullptr;
}

}  // namespace kiv::platform
