// The two administrator verbs that ask the running broker to change the machine's update
// behaviour: "update-settings" (automatic check, automatic download, automatic beta installation)
// and "update-install" (approve one offered candidate, when idle or at once). The program changes
// no update state itself: it builds one update request, sends it over the broker's Admin pipe and
// returns the broker's verdict; the broker checks the request again and acts on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/update.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe.h"
#include "host/maintenance/entry.h"
#include "host/maintenance/verbs.h"

namespace kiv::host::maintenance {

inline constexpr std::string_view kAdminPipeName = "\\\\.\\pipe\\KIVHost.Service.Admin.v1";
inline constexpr Duration kUpdateAdminBudget = std::chrono::seconds(30);

// The broker's Admin pipe, its server proven to be the package's KIVHostBroker service.
class UpdateAdminPipe {
 public:
  virtual ~UpdateAdminPipe() = default;
  // One public request of `op`, mode 0, whose body holds only the update request; no error
  // only when the broker accepted it.
  virtual Status Send(machineservice::Operation op, const authority::UpdateRequest& request) = 0;
  virtual void Close() = 0;
};

// The pipe over the public client.
class ClientUpdatePipe final : public UpdateAdminPipe {
 public:
  explicit ClientUpdatePipe(std::unique_ptr<machineservice::Client> client) : client_(std::move(client)) {}
  Status Send(machineservice::Operation op, const authority::UpdateRequest& request) override;
  void Close() override { client_.reset(); }

 private:
  std::unique_ptr<machineservice::Client> client_;
};

class UpdateAdminHost {
 public:
  virtual ~UpdateAdminHost() = default;
  virtual Status SafeDLLSearch() = 0;
  virtual Status RequireMaintenanceToken() = 0;
  virtual Result<PackageRef> OpenMaintenancePackage() = 0;
  // The path of the running program's own executable.
  virtual Result<std::string> SelfImage() = 0;
  // Opens the update state store for the package's data root and installation id, reads the
  // stored settings and releases the store's handles; a missing or invalid settings file is an
  // error.
  virtual Result<authority::UpdateSettings> StoredSettings(const OpenedPackage& package) = 0;
  // Connects to the Admin pipe under ctx.
  virtual Result<std::unique_ptr<UpdateAdminPipe>> ConnectAdmin(const Context& ctx, const OpenedPackage& package) = 0;
};

// The settings the flags (0 to 7) make of the stored ones: revision one higher, bit 0 automatic
// check, bit 1 automatic download, bit 2 automatic beta installation (channel beta, consent 1,
// principal "admin"); bit 2 clear asks, with consent 0, no principal and the channel kept.
authority::UpdateSettings SettingsFromFlags(const authority::UpdateSettings& stored, int flags);

// verb "update-settings": first the flags text, second empty; "update-install": first the
// candidate id, second "idle" or "interrupt". Every refusal of its own is ErrAuthorityRefused.
Status RunUpdateAdministrator(UpdateAdminHost& host, Clock& clock, std::string_view verb, std::string_view first,
                              std::string_view second);

// Hands the entry's update administrator row to RunUpdateAdministrator on `host`; both must
// outlive `verbs`.
void BindUpdateAdministrator(Verbs& verbs, UpdateAdminHost& host, Clock& clock);

}  // namespace kiv::host::maintenance
