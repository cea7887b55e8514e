#include "native/streamagent/helperchecks.h"

#include <sys/prctl.h>

#include <chrono>
#include <filesystem>

#include "base/context/context.h"
#include "platform/console/logind_lock.h"
#include "platform/desktop/desktop.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/helpertoken/helpertoken.h"
#include "platform/winerror/winerror.h"

namespace kiv::native::streamagent {

namespace {

using namespace std::chrono_literals;
namespace desktop = platform::desktop;

constexpr uint32_t kSeGroupEnabledByDefault = 0x2;
constexpr uint32_t kSeGroupEnabled = 0x4;
constexpr uint32_t kSeGroupDenyOnly = 0x10;
constexpr uint32_t kSePrivilegeEnabledByDefault = 0x1;
constexpr uint32_t kSePrivilegeEnabled = 0x2;
constexpr uint32_t kSePrivilegeUsedForAccess = 0x80000000;
constexpr uint32_t kSecureBitsLocked = 0xef;
constexpr size_t kMaxImagePath = 32768;

thread_local uint32_t t_step = 0;

bool AnyAttributeGroup(std::string_view sid) {
  for (std::string_view s : {"S-1-1-0", "S-1-2-0", "S-1-2-1", "S-1-5-11", "S-1-5-15", "S-1-5-32-545", "S-1-16-16384",
                             "S-1-5-18"}) {
    if (sid == s) return true;
  }
  return false;
}

// S-1-5-5-x-y: authority 5, three sub-authorities, the first 5.
bool LogonSid(std::string_view sid) {
  constexpr std::string_view kPrefix = "S-1-5-5-";
  if (sid.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = sid.substr(kPrefix.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  auto number = [](std::string_view n) {
    if (n.empty() || n.size() > 10) return false;
    uint64_t v = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v <= 0xffffffffull;
  };
  return number(rest.substr(0, dash)) && number(rest.substr(dash + 1));
}

bool AllowedGroup(const platform::TokenGroup& g) {
  if (g.sid == "S-1-5-6") return g.attributes == 7 || g.attributes == 16;
  if (AnyAttributeGroup(g.sid)) return true;
  if (LogonSid(g.sid)) return (g.attributes & platform::kGroupLogonId) == platform::kGroupLogonId;
  return (g.attributes & kSeGroupDenyOnly) != 0 && (g.attributes & (kSeGroupEnabled | kSeGroupEnabledByDefault)) == 0;
}


}  // namespace

platform::TokenFacts AgentTokenOf(platform::TokenFacts token, bool restricted_helper) {
  if (!restricted_helper) return token;
  for (platform::TokenGroup& g : token.groups) {
    const bool context = g.sid == "S-1-5-6" || AnyAttributeGroup(g.sid) ||
                         (LogonSid(g.sid) && (g.attributes & platform::kGroupLogonId) == platform::kGroupLogonId);
    if (!context) g.attributes = kSeGroupDenyOnly;
  }
  return token;
}

bool TokenRulesHold(const platform::TokenFacts& t, uint32_t session) {
  if (t.user_sid != "S-1-5-18" || t.owner_sid != "S-1-5-18") return false;
  if (t.integrity != platform::kHelperIntegritySID) return false;
  if (session == 0 || session == 0xffffffffu || t.session != session) return false;
  if (t.token_type != 1 || t.elevation_type != 1) return false;
  if (platform::kHelperUIAccess != 0 || platform::kHelperSandboxInert != 0) return false;
  if (t.privileges.size() != 1 || t.privileges[0].name != "SeChangeNotifyPrivilege") return false;
  const uint32_t attributes = t.privileges[0].attributes & ~(kSePrivilegeEnabledByDefault | kSePrivilegeUsedForAccess);
  if (attributes != kSePrivilegeEnabled) return false;
  if (t.groups.empty() || t.groups.size() > 1023) return false;
  for (const platform::TokenGroup& g : t.groups) {
    if (!AllowedGroup(g)) return false;
  }
  return true;
}

uint32_t& CheckStep() { return t_step; }

void HelperChecks::Step(uint32_t step) {
  t_step = step;
  if (step_hook_) step_hook_(step);
}

HelperChecks::HelperChecks(const platform::Roots& roots, HelperArgs args)
    : roots_(roots),
      args_(std::move(args)),
      services_(roots.Under("/services")),
      console_(platform::DefaultFileIdentity(), roots.Under("/run/systemd"),
               platform::UnixBusAddress(roots.Under(platform::kSystemBusSocket))) {}

std::string HelperChecks::DesktopsPath() const { return roots_.Under(std::string(desktop::kDefaultRecordPath)); }

void HelperChecks::ClosePipe() {
  if (pipe_) (void)pipe_->Close();
  broker_.reset();
}

bool HelperChecks::OpenPipe() {
  auto path = platform::PipePath(roots_.PipeNamespace(), args_.pipe_name);
  if (!path) return false;
  pipe_path_ = *path;
  auto pipe = platform::ConnectPipe(pipe_path_, Context::Background(), 2s);
  if (!pipe) return false;
  pipe_ = std::move(*pipe);
  return true;
}

bool HelperChecks::VerifyBrokerPipe() {
  // 1. The pipe's server.
  std::optional<platform::PeerCredentials> server = pipe_->Peer();
  if (!server || static_cast<uint32_t>(server->pid) != args_.broker_pid) return false;
  // 2. The running broker service, LocalSystem in a process of its own.
  auto status = services_.QueryStatus(kBrokerServiceName);
  if (!status || status->pid != args_.broker_pid) return false;
  if (status->state != static_cast<uint32_t>(platform::ServiceState::kStartPending) &&
      status->state != static_cast<uint32_t>(platform::ServiceState::kRunning)) {
    return false;
  }
  auto settings = services_.QuerySettings(kBrokerServiceName);
  if (!settings || settings->service_type != platform::kServiceOwnProcess) return false;
  auto config = services_.QueryConfig(kBrokerServiceName);
  if (!config || config->uid != 0) return false;
  // 3. The very process the command line names, in session 0.
  auto broker = platform::Process::Open(static_cast<pid_t>(args_.broker_pid));
  if (!broker || broker->start() != args_.broker_creation) return false;
  auto facts = broker->Facts();
  if (!facts || platform::SessionOfProcess(*facts) != 0) return false;
  // 4. Its image is the broker beside this program, named exactly.
  // The kernel shows another process's executable only to a caller with its capabilities: the
  // service manager's record of this very run says it then.
  auto image = platform::ServiceProcessImage(services_, kBrokerServiceName, *broker);
  auto self = platform::Process::Self();
  if (!image || !self || image->size() >= kMaxImagePath) return false;
  auto own = self->ImagePath();
  if (!own) return false;
  const std::string expected = std::filesystem::path(*own).parent_path().string() + "/" + std::string(kBrokerProgramFile);
  if (*image != expected) return false;
  // 5. The pipe's socket: owned by LocalSystem, open to LocalSystem alone (as its owner, and
  // at most by a named entry of its own).
  auto access = platform::ReadPipeAccess(pipe_path_);
  auto system_only = [](const std::vector<uid_t>& users) {
    for (uid_t u : users) {
      if (u != 0) return false;
    }
    return users.size() <= 1;
  };
  if (!access || !access->exact || access->access.owner_uid != 0 || !system_only(access->access.users) ||
      !access->access.groups.empty() || access->access.others) {
    return false;
  }
  broker_.emplace(std::move(*broker));
  // 6.
  return BrokerCurrent();
}

bool HelperChecks::BrokerCurrent() {
  os_error_ = 0;  // a step failing below reports its own, never an earlier check's
  Step(21);
  std::optional<platform::PeerCredentials> server = pipe_->Peer();
  if (!server || static_cast<uint32_t>(server->pid) != args_.broker_pid) return false;
  Step(22);
  if (!broker_ || !broker_->Alive()) return false;
  t_step = 0;
  return true;
}

bool HelperChecks::ConsoleSessionCurrent(uint32_t session) {
  os_error_ = 0;
  Step(23);
  auto protocol = console_.QueryProtocol(session);
  if (!protocol) {
    os_error_ = platform::WinErrorOf(protocol.error());
    return false;
  }
  Step(24);
  if (*protocol != 0) return false;
  // The session's information, queried on its own as the protocol was: the session may have
  // ended in between.
  Step(25);
  auto info = console_.QuerySession(session);
  if (!info) {
    os_error_ = platform::WinErrorOf(info.error());
    return false;
  }
  Step(27);
  if (info->lock_flags != 0 && info->lock_flags != 1) return false;
  const bool nobody = info->connect_state != 0 && info->user.empty() && info->domain.empty() && info->logon_time == 0;
  const bool signed_in = info->connect_state == 0 && !info->user.empty() && info->logon_time > 0;
  if (!nobody && !signed_in) return false;
  Step(28);
  if (observed_ && info->logon_time != logon_time_) return false;
  if (!observed_) {
    observed_ = true;
    logon_time_ = info->logon_time;
  }
  t_step = 0;
  return true;
}

bool HelperChecks::InputDesktopCurrent(uint32_t session, uint32_t desktop_kind) {
  os_error_ = 0;
  if (session == 0 || session == 0xffffffffu || (desktop_kind != 1 && desktop_kind != 2)) return false;
  Step(29);
  auto self = platform::Process::Self();
  if (!self) return false;
  auto facts = self->Facts();
  if (!facts || platform::SessionOfProcess(*facts) != session) return false;
  Step(30);
  if (console_.ActiveConsoleSession() != session) return false;
  Step(31);
  if (desktop::kWindowStation != "WinSta0" || !ConsoleSessionCurrent(session)) {
    if (t_step == 0) t_step = 31;
    return false;
  }
  Step(32);
  auto record = desktop::ReadDesktopRecord(DesktopsPath());
  if (!record) {
    os_error_ = platform::WinErrorOf(record.error());
    return false;
  }
  Step(33);
  if (static_cast<uint32_t>(record->input) != desktop_kind) return false;
  Step(34);
  if (console_.ActiveConsoleSession() != session || !ConsoleSessionCurrent(session)) {
    if (t_step == 0) t_step = 34;
    return false;
  }
  t_step = 0;
  return true;
}

bool HelperChecks::CheckOwnToken(uint32_t session) {
  auto self = platform::Process::Self();
  if (!self) return false;
  auto facts = self->Facts();
  auto token = platform::ReadProcessToken(platform::DefaultFileIdentity(), *self);
  if (!facts || !token) return false;
  const bool restricted = platform::IsRestrictedHelper(*facts) &&
                          static_cast<uint32_t>(::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0)) == kSecureBitsLocked;
  return TokenRulesHold(AgentTokenOf(*token, restricted), session);
}

}  // namespace kiv::native::streamagent
