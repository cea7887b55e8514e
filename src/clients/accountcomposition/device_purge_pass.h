// The Runtime's device purge worker and its pass: the pass borrows the Runtime's library scopes
// and their custody, obtains the device repository (the open one when the authority is free,
// else the file opened through the custody when it exists), runs the stream credential upgrade,
// collects the outcomes of the staged link forgets and reads the purge intents; each intent is
// evaluated under the profile's deleting mark and the credential's lock:
//
//   not recorded any more, not committed, or an unreadable state   pending
//   the profile is live again                                       the intent removed, "live"
//   committed, the credential absent (checked under the fence)      the intent removed, "notPresent"
//   committed, the credential present: audited device-wide
//     "waiting" / "deferred"                                        kept, waiting / deferred
//     "exclusive"                                                   deleted under the generation
//                                                                   fence in one vault update,
//                                                                   the intent removed, "removed"
//
// A removal that finds the library's generation changed audits again, three attempts in all;
// each attempt is bounded to 5 seconds from the start of its audit (the context's clock).
//
// Lock order inside a pass: the authority's lock only inside withDeviceMetadata and the stream
// upgrade (otherwise peek, which never waits), the Runtime's source lock briefly for the marks,
// the credential's lock, the repository's, the vault's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountcomposition/credential_guards.h"
#include "clients/accountcomposition/device_purge.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/desktopstate/runtime.h"
#include "clients/devicelibrary/purge.h"
#include "clients/devicelibrary/repository.h"

namespace kiv::clients::accountcomposition {

// The staged link forgets resumed by a pass: profile id to its outcome, the empty id for a link
// custody that could not be read. None given: no forgets.
using DeviceForgetRecovery = std::function<std::map<std::string, std::optional<Error>>(
    const Context& ctx, devicelibrary::DeviceRepository* repository)>;

// The per-credential locks and the credential look-up of the Runtime.
class RuntimeCredentialGuards final : public CredentialGuards {
 public:
  explicit RuntimeCredentialGuards(desktopstate::Runtime& runtime) : runtime_(runtime) {}
  std::function<void()> lockCredential(const std::string& id) override;
  Result<bool> credentialPresent(const std::string& id) override;

 private:
  desktopstate::Runtime& runtime_;
};

// What one evaluation works on.
struct DevicePurgeParts {
  desktopstate::Runtime* runtime = nullptr;
  syncAccountCustody* custody = nullptr;
  std::shared_ptr<devicelibrary::DeviceRepository> repository;
};

// evaluateIntent: one recorded intent, as the table above says.
devicePurgeResult evaluateIntent(const Context& ctx, const DevicePurgeParts& parts,
                                            const devicelibrary::DevicePurgeIntent& intent);

// borrow and the pass's reads, for the worker's process.
DevicePurgePassInput DevicePurgePass(const Context& ctx, desktopstate::Runtime& runtime,
                                     const DeviceForgetRecovery& forgets);

// The Runtime's worker over DevicePurgePass.
std::shared_ptr<devicePurgeWorker> newDevicePurgeWorker(desktopstate::Runtime& runtime, DeviceForgetRecovery forgets,
                                                        Clock& clock = SystemClock());

}  // namespace kiv::clients::accountcomposition
