#include "host/maintenance/apply.h"

#include <string>
#include <utility>

#include "host/machineservice/refusal.h"

namespace kiv::host::maintenance {

using custody::UpdateTransaction;
using custody::UpdateTxPhase;
using machineservice::ErrAuthorityRefused;

Status runUpdateTransaction(const Context& ctx, const std::function<bool()>& restore_allowed,
                            const UpdatePhaseRecorder& record, const UpdateSteps& steps, const UpdateStep& restore,
                            const std::function<bool()>& committed) {
  const std::array<std::pair<std::string_view, const UpdateStep*>, 6> order = {{
      {"suspending", &steps.suspending},
      {"stopping", &steps.stopping},
      {"selecting", &steps.selecting},
      {"health", &steps.health},
      {"committing", &steps.committing},
      {"resuming", &steps.resuming},
  }};
  for (const auto& [name, step] : order) {
    Status s = record(name);
    if (s) s = *step ? (*step)(ctx) : Fail(ErrAuthorityRefused());
    if (s) continue;
    const Error failure = s.error();
    if (name == "suspending" && !restore_allowed()) {
      (void)record("deferred");
      return Fail(failure);
    }
    if (committed()) {
      (void)record("committed-repair-required");
      return Fail(failure);
    }
    if (Status r = record("restoring"); !r) return Fail(Error::Join({failure, r.error()}));
    Status restored = restore ? restore(WithoutCancel(ctx)) : Fail(ErrAuthorityRefused());
    if (!restored) {
      (void)record("failed");
      return Fail(Error::Join({failure, restored.error()}));
    }
    (void)record("restored");
    return Fail(failure);
  }
  return record("complete");
}

UpdatePhaseRecorder JournalPhaseRecorder(const custody::Package& package, UpdateTransaction& tx) {
  return [&package, &tx](std::string_view phase) -> Status {
    UpdateTransaction next = tx;
    next.Phase = std::string(phase);
    if (phase == "failed") next.Failure = "both-package-health-failed";
    if (phase == "committed-repair-required") next.Failure = "forward-repair-required";
    if (Status s = custody::SaveUpdateTransaction(package, next); !s) return s;
    tx = std::move(next);
    return Ok();
  };
}

bool UpdateRestoreAllowed(const custody::Package& package) {
  custody::RecordRead<UpdateTransaction> read = custody::ReadUpdateTransaction(package);
  if (!read.status) return false;
  std::optional<UpdateTxPhase> phase = read.record.phase();
  return phase == UpdateTxPhase::kFencing || phase == UpdateTxPhase::kSuspended;
}

bool CommittedByFloors(const Result<custody::FeedFloors>& floors, const UpdateTransaction& record) {
  if (!floors) return true;
  return floors->release_sequence >= record.Next.Release;
}

Result<custody::FeedFloors> ReadDurableFloors(custody::UpdateStateStore& store) {
  custody::FeedFloors floors;
  Status s = store.Update(Context::Background(), custody::kHostUpdateTarget,
                          [&](const custody::FeedState& state) -> Result<custody::FeedState> {
                            floors = state.floors;
                            return state;
                          });
  if (!s) return Fail(s.error());
  return floors;
}

bool updateCommitted(custody::UpdateStateStore& store, const UpdateTransaction& record) {
  return CommittedByFloors(ReadDurableFloors(store), record);
}

Result<machineservice::PublicDetail> updateRPC(const Context& ctx, const UpdateAdminConnect& connect,
                                               const custody::Package& package, machineservice::Operation op) {
  Result<std::unique_ptr<machineservice::Client>> client = connect(ctx, package);
  if (!client) return Fail(client.error());
  if (!*client) return Fail(ErrAuthorityRefused());
  machineservice::PublicExchange exchange;
  Status s = (*client)->Public(op, machineservice::kModeNone, exchange);
  client->reset();
  if (!s) return Fail(s.error());
  return std::move(exchange.reply_body);
}

Status updateHealth(const Context& ctx, const custody::Package* package, const UpdateBrokerCall& rpc) {
  if (package == nullptr) return Fail(ErrAuthorityRefused());
  auto [bounded, cancel] = WithTimeout(ctx, kUpdateHealthLimit);
  for (;;) {
    if (Status done = bounded.Check(); !done) return done;
    Result<machineservice::PublicDetail> reply = rpc(bounded, *package, machineservice::kOpUpdateQuiesce);
    if (reply) return Ok();
    if (Status slept = bounded.Sleep(kUpdateHealthRetry); !slept) return slept;
  }
}

Status restoreHostUpdate(const Context& ctx, custody::Package& package, const UpdateMachine& machine,
                         UpdateTransaction& record) {
  const custody::Environment* env = package.environment();
  if (env == nullptr || machine.services == nullptr || !machine.committed || !machine.rpc) {
    return Fail(ErrAuthorityRefused());
  }
  if (machine.committed(record)) return Fail(ErrAuthorityRefused());
  {
    auto [stop_ctx, cancel] = WithTimeout(ctx, kUpdateServiceStopLimit);
    if (Status s = custody::StopUpdateServices(stop_ctx, *machine.services, machine.stop, package, record); !s) return s;
  }
  if (!(package.holds_lifetime() && package.exclusive())) {
    if (Status s = package.TakeLifetime(true); !s) return s;
  }
  if (Status s = custody::RecordUpdatePhase(package, record, "restoring"); !s) return s;
  Result<custody::Package> previous = custody::OpenPreviousPackage(*env);
  if (!previous) return Fail(previous.error());
  const custody::Installed& was = previous->installed();
  if (!(was == record.Old) || was.Release < record.Floors.release_sequence ||
      was.StateSchema < record.Floors.state_schema) {
    return Fail(ErrAuthorityRefused());
  }
  if (Status s = custody::RestoreUpdateServices(*machine.services, package, record); !s) return s;
  if (Status s = package.PublishSelection(record.Old); !s) return s;
  if (Status s = package.ReleaseLifetime(); !s) return s;
  if (Status s = custody::StartOwnedServices(*env, *machine.services, machine.start, *previous); !s) return s;
  if (Status s = updateHealth(ctx, &*previous, machine.rpc); !s) return s;
  Result<machineservice::PublicDetail> resumed = machine.rpc(ctx, *previous, machineservice::kOpUpdateComplete);
  if (!resumed) return Fail(resumed.error());
  return Ok();
}

}  // namespace kiv::host::maintenance
