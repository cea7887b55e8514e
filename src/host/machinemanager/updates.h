// The host update service and its machine backend: a user interface's update command is
// validated and carried to the machine ("check" and "download" to the broker, "settings" and
// the installs to the maintenance program started elevated), and the machine's update status
// becomes a flat snapshot. While an update is being applied and the broker cannot say, the
// status is made from the update transaction on disk.
//
// Free of any user interface: the session badge program runs "install-now" through it too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "host/authority/update.h"
#include "host/machinemanager/manager.h"
#include "platform/elevation/elevation.h"

namespace kiv::host::machinemanager {

inline constexpr std::string_view kMaintenanceProgram = "KIVHostMaintenance.exe";
inline constexpr Duration kMaintenanceWait = std::chrono::seconds(60);

struct UpdateSettingsView {
  bool AutoCheck = false;
  bool AutoDownload = false;
  bool AutomaticInstall = false;
  bool operator==(const UpdateSettingsView&) const = default;
  static const json::Table<UpdateSettingsView>& JsonTable();
};

// An update command as a user interface sends it.
struct UpdateCommand {
  std::string Action;
  std::string CandidateID;
  std::optional<UpdateSettingsView> Settings;
  // "status", "check", "download": no candidate, no settings; "settings": settings only;
  // "install", "install-now": a candidate id only.
  bool Valid() const;
};
// 64 lower-case hexadecimal digits.
bool ValidCandidateID(std::string_view id);

struct UpdateSnapshot {
  std::string InstalledVersion;
  std::string CandidateID;
  std::string CandidateVersion;
  std::string Phase;
  std::string Reason;
  bool Verified = false;
  std::string LastCheck;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  bool LiveSessions = false;
  bool Suspended = false;
  std::string NoticeUntil;
  UpdateSettingsView Settings;
  bool operator==(const UpdateSnapshot&) const = default;
  static const json::Table<UpdateSnapshot>& JsonTable();
};
UpdateSnapshot snapshotOf(const authority::UpdateStatus& status);

class UpdateBackend {
 public:
  virtual ~UpdateBackend() = default;
  virtual kiv::Status Command(const Context& ctx, const UpdateCommand& command) = 0;
  virtual Result<authority::UpdateStatus> Status(const Context& ctx) = 0;
};

class UpdateService {
 public:
  explicit UpdateService(UpdateBackend* backend) : backend_(backend) {}
  // "updates unavailable" without a backend.
  Result<UpdateSnapshot> Snapshot(const Context& ctx) const;
  // "updates refused" for an invalid command or without a backend; a failed command gives no
  // snapshot, a done one the snapshot read right after it.
  Result<UpdateSnapshot> Execute(const Context& ctx, const UpdateCommand& command) const;

 private:
  UpdateBackend* backend_;
};
const Error& ErrUpdatesUnavailable();  // "updates unavailable"
const Error& ErrUpdatesRefused();      // "updates refused"

// What the machine updater needs besides the machine.
struct UpdaterSystem {
  // Starts a program with a shell verb ("runas" for the maintenance program).
  std::function<Result<std::unique_ptr<platform::LaunchedProgram>>(const platform::ShellExecuteRequest& request)>
      shell_execute;
  // The build's version text.
  std::string version;
};

// The updater system of the host's programs: the maintenance program started through the
// platform's shell execute ("runas" through `shell`'s elevation program), and this build's
// version text.
UpdaterSystem ProgramUpdaterSystem(platform::ShellSettings shell = {});

class MachineUpdater final : public UpdateBackend {
 public:
  MachineUpdater(const MachineSystem& sys, UpdaterSystem updater) : sys_(sys), updater_(std::move(updater)) {}
  kiv::Status Command(const Context& ctx, const UpdateCommand& command) override;
  // The broker's update status (operation 46), else the fallback made from the transaction.
  Result<authority::UpdateStatus> Status(const Context& ctx) override;

 private:
  const MachineSystem& sys_;
  UpdaterSystem updater_;
};

// The status made from an update transaction (none: the refusal).
Result<authority::UpdateStatus> FallbackUpdateStatus(const TransactionFacts& tx, const machineservice::ID16& installation,
                                                     std::string_view version);
// The maintenance program's parameters for "settings", "install" and "install-now".
std::string MaintenanceParameters(const UpdateCommand& command);

}  // namespace kiv::host::machinemanager
