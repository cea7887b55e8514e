#include "host/machinemanager/updates.h"

#include "base/timefmt/timefmt.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "p2p/version.h"

namespace kiv::host::machinemanager {
namespace ms = host::machineservice;

KIV_DEFINE_SENTINEL(ErrUpdatesUnavailable, "updates unavailable")
KIV_DEFINE_SENTINEL(ErrUpdatesRefused, "updates refused")

const json::Table<UpdateSettingsView>& UpdateSettingsView::JsonTable() {
  static const json::Table<UpdateSettingsView> t{{json::Optional("autoCheck", &UpdateSettingsView::AutoCheck),
                                                  json::Optional("autoDownload", &UpdateSettingsView::AutoDownload),
                                                  json::Optional("automaticInstall", &UpdateSettingsView::AutomaticInstall)},
                                                 json::UnknownMembers::kRefuse,
                                                 json::NameMatch::kExact};
  return t;
}

const json::Table<UpdateSnapshot>& UpdateSnapshot::JsonTable() {
  using S = UpdateSnapshot;
  static const json::Table<S> t{{json::Required("installedVersion", &S::InstalledVersion),
                                 json::Required("candidateId", &S::CandidateID),
                                 json::Required("candidateVersion", &S::CandidateVersion),
                                 json::Required("phase", &S::Phase),
                                 json::Required("reason", &S::Reason),
                                 json::Required("verified", &S::Verified),
                                 json::Required("lastCheck", &S::LastCheck),
                                 json::Required("downloadedBytes", &S::DownloadedBytes),
                                 json::Required("totalBytes", &S::TotalBytes),
                                 json::Required("liveSessions", &S::LiveSessions),
                                 json::Required("suspended", &S::Suspended),
                                 json::Required("noticeUntil", &S::NoticeUntil),
                                 json::Required("settings", &S::Settings)},
                                json::UnknownMembers::kRefuse,
                                json::NameMatch::kExact};
  return t;
}

bool ValidCandidateID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool UpdateCommand::Valid() const {
  if (Action == "status" || Action == "check" || Action == "download") return CandidateID.empty() && !Settings;
  if (Action == "settings") return CandidateID.empty() && Settings.has_value();
  if (Action == "install" || Action == "install-now") return ValidCandidateID(CandidateID) && !Settings;
  return false;
}

namespace {
std::string UTC(Time t) { return t.IsZero() ? std::string() : timefmt::FormatSeconds(t); }
}  // namespace

UpdateSnapshot snapshotOf(const authority::UpdateStatus& status) {
  UpdateSnapshot s;
  const bool candidate = status.Verified && ValidCandidateID(status.CandidateID);
  s.InstalledVersion = status.InstalledVersion;
  s.CandidateID = candidate ? status.CandidateID : "";
  s.CandidateVersion = status.CandidateVersion;
  s.Phase = status.Phase;
  s.Reason = status.Reason;
  s.Verified = candidate;
  s.LastCheck = UTC(status.LastCheck);
  s.DownloadedBytes = status.DownloadedBytes;
  s.TotalBytes = status.TotalBytes;
  s.LiveSessions = status.LiveSessions;
  s.Suspended = status.Suspended;
  s.NoticeUntil = UTC(status.NoticeUntil);
  s.Settings.AutoCheck = status.Settings.AutoCheck;
  s.Settings.AutoDownload = status.Settings.AutoDownload;
  s.Settings.AutomaticInstall = status.Settings.Install == "automatic-beta";
  return s;
}

Result<UpdateSnapshot> UpdateService::Snapshot(const Context& ctx) const {
  if (!backend_) return Fail(ErrUpdatesUnavailable());
  Result<authority::UpdateStatus> status = backend_->Status(ctx);
  if (!status) return Fail(status.error());
  return snapshotOf(*status);
}

Result<UpdateSnapshot> UpdateService::Execute(const Context& ctx, const UpdateCommand& command) const {
  if (!command.Valid() || !backend_) return Fail(ErrUpdatesRefused());
  if (Status done = backend_->Command(ctx, command); !done) return Fail(done.error());
  return Snapshot(ctx);
}

Result<authority::UpdateStatus> FallbackUpdateStatus(const TransactionFacts& tx, const ms::ID16& installation,
                                                     std::string_view version) {
  authority::UpdateStatus s;
  static constexpr std::string_view kApplying[] = {"health",   "fencing",    "resuming",   "stopping",
                                                   "selecting", "suspended",  "committed",  "restoring",
                                                   "committing", "publishing-pointer"};
  if (tx.phase == "failed" || tx.phase == "committed-repair-required") {
    s.Phase = "repair-required";
    s.Reason = tx.failure;
    s.InstalledVersion = std::string(version);
  } else if (std::find(std::begin(kApplying), std::end(kApplying), tx.phase) != std::end(kApplying)) {
    s.Phase = "updating";
    s.Suspended = true;
    s.Verified = true;
    s.CandidateID = tx.artifact_sha256;
    s.CandidateVersion = tx.release_version;
    s.InstalledVersion = std::string(version);
  } else if (tx.phase.starts_with("scm-")) {
    s.Phase = "updating";
    s.Suspended = true;
  } else {
    return Fail(ms::ErrAuthorityRefused());
  }
  s.Version = 1;
  s.InstallationID = installation;
  s.Settings.Version = 1;
  s.Settings.InstallationID = installation;
  s.Settings.Revision = 1;
  s.Settings.Channel = "beta";
  s.Settings.AutoCheck = true;
  s.Settings.AutoDownload = true;
  s.Settings.Install = "ask";
  return s;
}

UpdaterSystem ProgramUpdaterSystem(platform::ShellSettings shell) {
  UpdaterSystem u;
  u.shell_execute = [shell = std::move(shell)](const platform::ShellExecuteRequest& request) {
    return platform::ShellExecute(request, shell);
  };
  u.version = std::string(p2p::Version());
  return u;
}

std::string MaintenanceParameters(const UpdateCommand& command) {
  if (command.Action == "settings") {
    const UpdateSettingsView& v = *command.Settings;
    const int n = (v.AutoCheck ? 1 : 0) + (v.AutoDownload ? 2 : 0) + (v.AutomaticInstall ? 4 : 0);
    return "update-settings " + std::to_string(n);
  }
  return "update-install " + command.CandidateID + (command.Action == "install-now" ? " interrupt" : " idle");
}

namespace {

// Operation 46 on a fresh Status connection: the broker's own update status, or an error when
// it cannot be read or carries none.
Result<authority::UpdateStatus> BrokerUpdateStatus(const MachineSystem& sys, const Context& ctx,
                                                   const MachinePackage& package) {
  auto client = machineClientContext(sys, ctx, package, kStatusPipe);
  if (!client) return Fail(client.error());
  ms::PublicExchange exchange;
  Status sent = (*client)->Public(ms::kOpUpdateStatus, 0, exchange);
  (*client)->Close();
  if (!sent) return Fail(sent.error());
  if (exchange.reply_body.UpdateStatus.is_null()) return Fail(ms::ErrAuthorityRefused());
  authority::UpdateStatus status;
  if (Status decoded = json::DecodeWithTable(authority::UpdateStatus::JsonTable(), exchange.reply_body.UpdateStatus,
                                             status, json::Path{});
      !decoded) {
    return Fail(ms::ErrAuthorityRefused());
  }
  return status;
}

}  // namespace

Result<authority::UpdateStatus> MachineUpdater::Status(const Context& ctx) {
  if (!sys_.open_package) return Fail(ms::ErrAuthorityRefused());
  auto package = sys_.open_package();
  if (!package) return Fail(package.error());
  if (Result<authority::UpdateStatus> real = BrokerUpdateStatus(sys_, ctx, **package)) return real;
  Result<TransactionFacts> tx = (*package)->UpdateTransaction();
  if (!tx) return Fail(ms::ErrAuthorityRefused());
  return FallbackUpdateStatus(*tx, (*package)->InstallationID(), updater_.version);
}

Status MachineUpdater::Command(const Context& ctx, const UpdateCommand& command) {
  if (!command.Valid()) return Fail(ms::ErrAuthorityRefused());
  if (command.Action == "status") return Ok();
  if (!sys_.open_package) return Fail(ms::ErrAuthorityRefused());
  auto package = sys_.open_package();
  if (!package) return Fail(package.error());
  if (command.Action == "check" || command.Action == "download") {
    auto client = machineClientContext(sys_, ctx, **package, kControlPipe);
    if (!client) return Fail(client.error());
    ms::PublicExchange exchange;
    kiv::Status sent = (*client)->Public(command.Action == "check" ? ms::kOpUpdateCheck : ms::kOpUpdateDownload, 0, exchange);
    (*client)->Close();
    return sent;
  }
  // A settings change writes all three settings: made from anything but the broker's own status
  // (the fallback's invented values), it would write those over the machine's real ones.
  if (command.Action == "settings") {
    if (!BrokerUpdateStatus(sys_, ctx, **package)) return Fail(ms::ErrAuthorityRefused());
  }
  const std::string parameters = MaintenanceParameters(command);
  if (!(*package)->RequireMember(kMaintenanceProgram)) return Fail(ms::ErrAuthorityRefused());
  if (!updater_.shell_execute) return Fail(ms::ErrAuthorityRefused());
  platform::ShellExecuteRequest request{std::string(platform::kShellVerbRunAs),
                                        (*package)->Directory() + "/" + std::string(kMaintenanceProgram), parameters};
  auto started = updater_.shell_execute(request);
  if (!started || !*started) return Fail(ms::ErrAuthorityRefused());
  auto bounded_cancel = WithTimeout(ctx, kMaintenanceWait);
  const Context& bounded = bounded_cancel.first;
  Result<std::optional<int>> ended = (*started)->WaitUntil(bounded);
  if (!ended) return Fail(ms::ErrAuthorityRefused());
  if (!ended->has_value()) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(ms::ErrAuthorityRefused());
  }
  if (**ended != 0) return Fail(ms::ErrAuthorityRefused());
  return Ok();
}

}  // namespace kiv::host::machinemanager
