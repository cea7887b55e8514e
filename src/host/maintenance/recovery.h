// Recovery of an update the maintenance program did not finish: started by the broker with
// "recover-update" from the previous package, it moves a committed update forward to the next
// package or restores the old one, journalling each step so that a recovery cut short runs again
// at the next broker start.
#pragma once

#include <functional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/custody/updatestate.h"
#include "host/maintenance/apply.h"

namespace kiv::host::maintenance {

struct UpdateRecovery {
  UpdateMachine machine;
  // Completes or refuses an interrupted write of the durable update state under its lock.
  std::function<Status(const Context& ctx)> recover_record;
  // This process's instance (process id and creation time).
  std::function<Result<custody::TxInstance>()> self;
  // Proves that the staged candidate the journal names is still the one that was verified.
  std::function<Status(const Context& ctx, const custody::Package& next, const custody::UpdateTransaction& record)>
      revalidate;
};

// The recovery work over the open previous package; the caller holds the update work lock and
// gives ctx the run's deadline. Refusals are "machine sharing authority refused".
Status RecoverUpdateWork(const Context& ctx, custody::Package& previous, const UpdateRecovery& recovery);

// What "recover-update" needs of the machine.
class RecoveryHost {
 public:
  virtual ~RecoveryHost() = default;
  virtual Status SafeDLLSearch() = 0;
  virtual Status RequireMaintenanceToken() = 0;
  virtual Status AllowServiceIdentityQueries() = 0;
  virtual Result<custody::Package> OpenPreviousPackage() = 0;
  // The path of the running program's own executable.
  virtual Result<std::string> SelfImage() = 0;
  // Opens the update state store of the package's data root and installation id and runs fn
  // under its work lock, tried once.
  virtual Status WithWork(const Context& ctx, const custody::Package& package, const std::function<Status()>& fn) = 0;
  // The recovery's machine over the open previous package.
  virtual UpdateRecovery Recovery(custody::Package& previous) = 0;
};

inline constexpr Duration kRecoveryLimit = std::chrono::seconds(120);
// "recover-update": only from the previous package's own maintenance program, within 120 s, under
// the update work lock.
Status RecoverHostUpdate(RecoveryHost& host, Clock& clock);

}  // namespace kiv::host::maintenance
