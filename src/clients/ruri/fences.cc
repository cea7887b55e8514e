#include "clients/ruri/fences.h"

#include <utility>
#include <vector>

#include "clients/ruri/errors.h"
#include "clients/ruri/locks.h"
#include "clients/ruri/records.h"

namespace kiv::clients::ruri {

HostMutation::HostMutation(std::weak_ptr<HostFences> owner_fences, std::string host_id)
    : owner(std::move(owner_fences)), hostID(std::move(host_id)), mu(kRankHostMutation, "ruri host mutation") {}

std::function<void()> HostMutation::ReleaseOf(std::uint64_t id) {
  // The release keeps the record alive, even beyond its fences.
  std::shared_ptr<HostMutation> self = shared_from_this();
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [self, done, id] {
    if (done->exchange(true)) return;
    std::lock_guard host_lock(self->mu);
    std::shared_ptr<HostFences> f = self->owner.lock();
    self->live.erase(id);
    self->liveTargets.erase(id);
    if (!f) return;
    std::lock_guard lock(f->mu_);
    f->BusyLocked(self->hostID).sessions -= 1;
  };
}

std::function<void()> HostMutation::Track(std::function<void()> retire_step) {
  if (!retire_step) return [] {};
  std::shared_ptr<HostFences> fences = owner.lock();
  if (!fences) return [] {};
  const std::uint64_t id = ++next;
  live[id] = std::move(retire_step);
  {
    std::lock_guard lock(fences->mu_);
    fences->BusyLocked(hostID).sessions += 1;
  }
  return ReleaseOf(id);
}

Result<std::function<void()>> HostMutation::reserveSession(std::function<void()> retire_step) {
  std::shared_ptr<HostFences> fences = owner.lock();
  if (!fences) return Fail(ErrUnavailable());
  std::uint64_t id = 0;
  {
    std::lock_guard lock(fences->mu_);
    HostFences::hostBusy& busy = fences->BusyLocked(hostID);
    if (busy.management != nullptr) return Fail(ErrHostFenceBusy());
    id = ++next;
    live[id] = std::move(retire_step);
    busy.sessions += 1;
  }
  return ReleaseOf(id);
}

void HostMutation::retire(std::string_view state, std::string_view reason) {
  const Recovery recovery{std::string(state), std::string(reason)};
  if (intents) {
    for (const auto& [id, stop] : *intents) {
      if (stop) stop(recovery);
    }
  }
  for (const auto& [id, step] : live) {
    if (step) step();
  }
}

void HostMutation::Retire() { retire("stopped", "pinSuperseded"); }

void HostMutation::retireTarget(std::string_view tag, bool all) {
  const Recovery recovery{"stopped", "pinSuperseded"};
  auto tagged = [&](const std::map<std::uint64_t, std::string>& targets, std::uint64_t id) {
    if (all) return true;
    auto it = targets.find(id);
    return it != targets.end() && it->second == tag;
  };
  if (intents) {
    for (const auto& [id, stop] : *intents) {
      if (stop && tagged(intentTargets, id)) stop(recovery);
    }
  }
  for (const auto& [id, step] : live) {
    if (step && tagged(liveTargets, id)) step();
  }
}

HostFences::HostFences() : mu_(kRankFenceTables, "ruri host fences") {}

std::shared_ptr<HostFences> HostFences::New() { return std::shared_ptr<HostFences>(new HostFences()); }

HostFences::hostBusy& HostFences::BusyLocked(const std::string& host_id) { return busy_[host_id]; }

Status HostFences::WithMutation(std::string_view principal, std::string_view host_id,
                                const std::function<Status(HostMutation&)>& callback) {
  if (!ValidPrincipal(principal) || host_id.empty() || !callback) return Fail(ErrUnavailable());
  std::string key(principal);
  key += '/';
  key += host_id;
  std::shared_ptr<HostMutation> record;
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(key);
    if (it == hosts_.end()) {
      it = hosts_.emplace(key, std::make_shared<HostMutation>(weak_from_this(), std::string(host_id))).first;
    }
    record = it->second;
  }
  std::lock_guard host_lock(record->mu);
  return callback(*record);
}

bool HostFences::HostBusy(std::string_view host_id) {
  std::lock_guard lock(mu_);
  return BusyLocked(std::string(host_id)).sessions > 0;
}

Result<std::shared_ptr<ManagementReservation>> HostFences::BeginManagement(const Context& ctx,
                                                                           std::shared_ptr<Authority> authority,
                                                                           std::string_view principal,
                                                                           std::string_view host_id) {
  if (!authority) return Fail(ErrUnavailable());
  auto reservation = std::make_shared<ManagementReservation>(weak_from_this(), std::string(principal),
                                                             std::string(host_id), authority, ctx);
  {
    // The authority's retirement cancels the reservation's context; the callback only signals.
    std::weak_ptr<ManagementReservation> weak = reservation;
    std::function<void()> unregister = authority->OnRetired([weak] {
      if (std::shared_ptr<ManagementReservation> r = weak.lock()) r->scope_.second();
    });
    std::lock_guard lock(reservation->unregister_mu_);
    reservation->unregister_ = std::move(unregister);
  }
  const ManagementReservation* claim_for = reservation.get();
  Status s = authority->Commit(reservation->context(), [&]() -> Status {
    return WithMutation(principal, host_id, [&](HostMutation&) -> Status {
      std::lock_guard lock(mu_);
      hostBusy& busy = BusyLocked(std::string(host_id));
      if (reservation->context().Done()) return Fail(ErrAuthorityRetired());
      if (busy.sessions > 0 || busy.management != nullptr) return Fail(ErrHostFenceBusy());
      busy.management = claim_for;
      return Ok();
    });
  });
  if (!s) {
    reservation->Close();
    return Fail(s.error());
  }
  return reservation;
}

bool HostBusy(const std::shared_ptr<HostFences>& fences, std::string_view host_id) {
  return !fences || fences->HostBusy(host_id);
}

Status WithMutation(const std::shared_ptr<HostFences>& fences, std::string_view principal, std::string_view host_id,
                    const std::function<Status(HostMutation&)>& callback) {
  if (!fences) return Fail(ErrUnavailable());
  return fences->WithMutation(principal, host_id, callback);
}

ManagementReservation::ManagementReservation(std::weak_ptr<HostFences> hosts, std::string principal, std::string host,
                                             std::shared_ptr<Authority> authority, const Context& parent)
    : hosts_(std::move(hosts)),
      principal_(std::move(principal)),
      host_(std::move(host)),
      authority_(std::move(authority)),
      scope_(WithCancel(parent)) {}

ManagementReservation::~ManagementReservation() { Close(); }

Status ManagementReservation::Current() {
  if (scope_.first.Done()) return Fail(ErrAuthorityRetired());
  std::shared_ptr<HostFences> fences = hosts_.lock();
  if (!fences || !authority_) return Fail(ErrAuthorityRetired());
  return authority_->Commit(scope_.first, [&]() -> Status {
    std::lock_guard lock(fences->mu_);
    if (fences->BusyLocked(host_).management != this) return Fail(ErrAuthorityRetired());
    return Ok();
  });
}

void ManagementReservation::Close() {
  if (once_.exchange(true)) return;
  scope_.second();
  std::function<void()> unregister;
  {
    std::lock_guard lock(unregister_mu_);
    unregister = std::move(unregister_);
  }
  if (unregister) unregister();
  std::shared_ptr<HostFences> fences = hosts_.lock();
  if (!fences) return;
  std::lock_guard lock(fences->mu_);
  HostFences::hostBusy& busy = fences->BusyLocked(host_);
  if (busy.management == this) busy.management = nullptr;
}

}  // namespace kiv::clients::ruri
