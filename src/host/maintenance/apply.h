// The update transaction's driver and the pieces it shares with recovery: the six steps in order,
// each journalled before it acts, and on a failure either nothing (the broker never began to
// suspend), a forward repair left to recovery (the floors already reached the new release) or a
// restore of the old package; the health wait on the new broker and the committed test.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/custody/services.h"
#include "host/custody/updateservices.h"
#include "host/custody/updatefeed.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe.h"

namespace kiv::host::maintenance {

using UpdateStep = std::function<Status(const Context& ctx)>;
// Sets the journal's phase and saves it.
using UpdatePhaseRecorder = std::function<Status(std::string_view phase)>;

// In this order: "suspending", "stopping", "selecting", "health", "committing", "resuming".
struct UpdateSteps {
  UpdateStep suspending, stopping, selecting, health, committing, resuming;
};

// Records each step's name, then runs it. On the first failure: for "suspending" without
// restore_allowed, records "deferred"; when committed holds, records "committed-repair-required";
// else records "restoring" and runs restore (without deadline or cancellation), then "restored" or,
// when it fails, "failed". The step's error is returned (joined with the restore's or the
// "restoring" record's). When every step passed, records "complete" and returns that result.
Status runUpdateTransaction(const Context& ctx, const std::function<bool()>& restore_allowed,
                            const UpdatePhaseRecorder& record, const UpdateSteps& steps, const UpdateStep& restore,
                            const std::function<bool()>& committed);

// The journal's phase recorder: "failed" also sets "Failure" "both-package-health-failed" and
// "committed-repair-required" sets it to "forward-repair-required"; then saves the journal.
UpdatePhaseRecorder JournalPhaseRecorder(const custody::Package& package, custody::UpdateTransaction& tx);

// True only when the journal on disk is in "fencing" or "suspended": the broker began to suspend.
bool UpdateRestoreAllowed(const custody::Package& package);

// Whether the durable floors reached the record's next release; a failed read counts as reached,
// so nothing is ever rolled back over floors that may have moved.
bool CommittedByFloors(const Result<custody::FeedFloors>& floors, const custody::UpdateTransaction& record);
// The durable floors as the store holds them, read under its update lock without deadline.
Result<custody::FeedFloors> ReadDurableFloors(custody::UpdateStateStore& store);
bool updateCommitted(custody::UpdateStateStore& store, const custody::UpdateTransaction& record);

// One request of the operation to the package's broker on the Admin pipe, mode 0 and an empty
// body; a refused reply is an error.
using UpdateAdminConnect = std::function<Result<std::unique_ptr<machineservice::Client>>(
    const Context& ctx, const custody::Package& package)>;
Result<machineservice::PublicDetail> updateRPC(const Context& ctx, const UpdateAdminConnect& connect,
                                               const custody::Package& package, machineservice::Operation op);

using UpdateBrokerCall = std::function<Result<machineservice::PublicDetail>(
    const Context& ctx, const custody::Package& package, machineservice::Operation op)>;

inline constexpr Duration kUpdateHealthLimit = std::chrono::seconds(30);
inline constexpr Duration kUpdateHealthRetry = std::chrono::milliseconds(250);
// Sends operation 52 to the package's broker until it succeeds, 250 ms after each failure on ctx's
// clock, for at most 30 s; refused without a package.
Status updateHealth(const Context& ctx, const custody::Package* package, const UpdateBrokerCall& rpc);

// What a restore drives on the machine: the service manager, the stop control and the start of
// a service, the broker requests, and the committed test.
struct UpdateMachine {
  platform::FileServiceManager* services = nullptr;
  custody::ServiceStop stop;
  custody::ServiceStart start;
  UpdateBrokerCall rpc;
  std::function<bool(const custody::UpdateTransaction&)> committed;
};

inline constexpr Duration kUpdateServiceStopLimit = std::chrono::seconds(30);
// Puts the old package back: refused once committed; stops the owned services (30 s), takes the
// package's lifetime lock exclusively (unless it holds it so), journals "restoring", opens the
// previous package, which must be "Old" and reach the floors, points the services back, publishes
// "Old", releases the lock, starts the previous package's services, waits for its broker's health
// and asks it to resume sharing.
Status restoreHostUpdate(const Context& ctx, custody::Package& package, const UpdateMachine& machine,
                         custody::UpdateTransaction& record);

}  // namespace kiv::host::maintenance
