// The five maintenance verbs: "repair", "upgrade", "rollback", "keep" and "remove". Each runs as
// one local mutation behind the maintenance boundary: the program asks for a challenge for the
// verb's operation, presents it back, and the boundary runs the verb's work exactly once. The
// work stops the owned services, takes the package lifetime lock exclusively and records each
// phase in the durable maintenance state.
//
// Everything the verbs touch on the machine goes through MaintenanceHost, so the order of the
// steps, the refusals and the recovery after a failure are decided here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/authority/policy.h"
#include "host/custody/custody.h"
#include "host/custody/statestore.h"
#include "host/maintenance/boundary.h"
#include "host/maintenance/entry.h"

namespace kiv::host::maintenance {

inline constexpr std::string_view kMaintenanceImage = "KIVHostMaintenance.exe";
inline constexpr std::string_view kOperatorGroupName = "KIV Host Operators";
inline constexpr std::string_view kRemoveCaption = "Remove machine pairing/state";
inline constexpr std::string_view kRemoveText =
    "Permanently remove this machine's KIV Host keys, pairings and migration evidence? Other users' preview "
    "state is retained. Protected security floors remain. This cannot be undone.";
// Yes and No buttons, question icon, No the default button.
inline constexpr uint32_t kRemoveStyle = 0x124;
inline constexpr int kMaintenanceIPCEndpoint = 4;
inline constexpr std::string_view kStartMaintenanceCheck = "start-maintenance";

// An opened package: the installed record and its folder. Closing releases the lifetime lock and
// every held handle; closing twice is harmless. The record and the folder's path stay readable
// after closing (the services of a closed package are started by name).
class OpenedPackage {
 public:
  virtual ~OpenedPackage() = default;
  virtual const custody::Installed& installed() const = 0;
  virtual const std::string& InstallRoot() const = 0;
  virtual const std::string& Directory() const = 0;
  virtual Status TakeLifetime(bool exclusive) = 0;
  virtual void Close() = 0;
};
using PackageRef = std::unique_ptr<OpenedPackage>;

// What the kernel says about one process.
struct ProcessFacts {
  uint32_t ProcessID = 0;
  uint64_t ProcessStart = 0;
  std::string UserSID;
  std::string LogonSID;
  uint32_t SessionID = 0;
  uint64_t logon_id = 0;  // the logon session the token belongs to
  bool Elevated = false;
  bool System = false;
  std::string Image;  // the full image path
};

// The broker's Admin pipe, authenticated as the broker's service process.
class AdminClient {
 public:
  virtual ~AdminClient() = default;
  // Operation 20 (mode 0) through the public client, the body holding only the admin proof
  // request for `verb`; the reply body, or none when it carries no admin proof.
  virtual Result<std::optional<Bytes>> RequestProof(std::string_view verb) = 0;
  // Operation 21 (mode 0) with the whole reply body of operation 20.
  virtual Status PresentProof(ByteView body) = 0;
  virtual void Close() = 0;
};

// The policy store of the broker, open for one verb.
class PolicyStore {
 public:
  virtual ~PolicyStore() = default;
  virtual const authority::Policy& Current() const = 0;
  virtual Result<custody::MaintenanceState> EnsureMaintenance(const authority::Policy& policy) = 0;
  virtual Result<custody::MaintenanceState> Maintenance() = 0;
  virtual Status CommitMaintenance(const custody::MaintenanceState& state) = 0;
  // Commits the policy switched off; the committed policy.
  virtual Result<authority::Policy> ForceMaintenanceOFF(const authority::Policy& policy) = 0;
  virtual Status Commit(const authority::Policy& policy) = 0;
  virtual void Close() = 0;
};

class MachineRemoval {
 public:
  virtual ~MachineRemoval() = default;
  virtual Status Remove() = 0;
  virtual void Close() = 0;
};

class MaintenanceHost {
 public:
  virtual ~MaintenanceHost() = default;

  virtual Status SafeDLLSearch() = 0;
  virtual Status RequireMaintenanceToken() = 0;
  virtual uint32_t SelfProcessID() = 0;
  virtual Result<ProcessFacts> ProcessPeer(uint32_t pid) = 0;

  virtual Result<PackageRef> OpenMaintenancePackage() = 0;
  virtual Result<PackageRef> OpenPreviousPackage() = 0;
  // Stages the administrator's signed package, pins and authenticates its payload, materialises
  // it and publishes it as the pending selection, and opens it as the upgrade's target.
  virtual Result<PackageRef> StageUpgrade(OpenedPackage& current) = 0;
  // Pins the install root as an immutable directory; the closer releases the pin.
  virtual Result<MutationCloser> PinInstallRoot(const std::string& root) = 0;

  virtual Result<std::unique_ptr<PolicyStore>> OpenPolicyStore() = 0;

  virtual Result<std::unique_ptr<AdminClient>> ConnectAdmin() = 0;
  virtual bool BrokerStopped() = 0;

  virtual Status StopOwnedServices(OpenedPackage& package) = 0;
  virtual Status StartOwnedServices(OpenedPackage& package) = 0;
  virtual Status RepairOwnedInstallation(OpenedPackage& package, PolicyStore& store,
                                         const custody::MaintenanceState& state) = 0;
  virtual Status PreservePrevious(OpenedPackage& current) = 0;
  virtual Status RepointServices(OpenedPackage& current, OpenedPackage& target) = 0;
  virtual Status PublishSelection(OpenedPackage& current, const custody::Installed& next) = 0;
  virtual Result<authority::Policy> PackagePolicyOFF(const authority::Policy& base, const custody::Installed& target) = 0;

  virtual Result<std::unique_ptr<MachineRemoval>> PlanMachineRemoval() = 0;
  virtual Result<std::string> LocalGroupSID(std::string_view name) = 0;
  virtual Status CleanupServiceCustody(OpenedPackage& package) = 0;
  virtual Status DeleteOwnedServices(OpenedPackage& package) = 0;
  virtual Status RemoveOwnedOperatorGroup(const authority::Policy& policy) = 0;
  // Runs the system's installer program with exactly `args`, in the system folder, with only
  // SystemRoot in its environment and its output discarded; the installer's result.
  virtual Status RunInstaller(const std::vector<std::string>& args) = 0;

  virtual bool ConfirmRemove(std::string_view caption, std::string_view text, uint32_t style) = 0;
  virtual void ReportIPCFailure(std::string_view source, int endpoint, std::string_view check) = 0;
};

struct VerbRequest {
  std::string operation;
  std::string argument;
};
// The boundary request of a maintenance verb; none for any other word.
std::optional<VerbRequest> MaintenanceRequest(std::string_view verb);

// Equal after cleaning both, compared exactly.
bool equalMaintenancePath(std::string_view a, std::string_view b);

// SHA-256 of user SID "/" logon SID "/" manifest digest.
Id32 MaintenanceCredential(std::string_view user_sid, std::string_view logon_sid, std::string_view manifest);

// The boundary for the installed package: the installation policy over its install root, 10 s
// challenges, at most 8 outstanding, the install root pinned for the path check and held pinned
// as the mutation guard.
Result<std::unique_ptr<Boundary>> maintenanceBoundary(MaintenanceHost& host, const OpenedPackage& package,
                                                      const Clock& clock);

// The verb's work after the boundary authorised it.
Status performMaintenance(MaintenanceHost& host, PackageRef& package, std::string_view verb);

// The entry's handler for every two-word line that is not an update verb.
Status RunMaintenance(MaintenanceHost& host, Clock& clock, std::string_view verb);

// Hands the entry's maintenance rows to RunMaintenance on `host`; both must outlive `verbs`.
void BindMaintenance(Verbs& verbs, MaintenanceHost& host, Clock& clock);

}  // namespace kiv::host::maintenance
