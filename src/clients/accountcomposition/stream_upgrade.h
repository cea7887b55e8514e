// The stream credential upgrade the device purge worker finishes: after the one-time stream
// profile migration, each old local credential the migrated profiles used is deleted from the
// local vault once a device-wide audit proves nothing references it, or its cleanup entry is
// dropped with the credential kept when something still does. A saved stream profile that must
// be saved again is reported to the connection resolver. Every failure is
// "STREAM_CREDENTIAL_CUSTODY", except a failing credential delete, whose own error is returned.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountcomposition/credential_guards.h"
#include "clients/accountcomposition/device_authority.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/desktopstate/runtime.h"
#include "clients/devicelibrary/repository.h"
#include "clients/syncstaging/stream_cleanup.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::accountcomposition {

// One cleanup entry is finished within this time of its start, or abandoned for this run.
inline constexpr Duration kStreamCleanupLimit = std::chrono::seconds(5);

// What the purge worker's run hands to the upgrade: the account custody, the device authority,
// the repository the worker holds, the local vault and the Runtime's credential locks. The run's
// clock is the context's.
struct StreamUpgradeParts {
  syncAccountCustody* custody = nullptr;
  deviceAuthority* authority = nullptr;
  std::shared_ptr<devicelibrary::DeviceRepository> repository;
  vault::Service* local = nullptr;
  CredentialGuards* guards = nullptr;
};

// Ensures the stream migration, then handles every cleanup entry in order; an entry marked
// unknown stops it before any entry is handled.
Status processStreamUpgrade(const Context& ctx, const StreamUpgradeParts& parts);
// One entry: under its credential lock, audit the credential device-wide and finish the entry,
// deleting the credential only when nothing references it.
Status finishStreamUpgrade(const Context& ctx, const StreamUpgradeParts& parts,
                           const syncstaging::DeviceStreamCleanup& entry);

// Whether a saved stream profile must be saved again before it connects; true on every failure.
bool streamResaveRequired(desktopstate::Runtime& runtime, const Context& ctx, const std::string& profile_id);

}  // namespace kiv::clients::accountcomposition
