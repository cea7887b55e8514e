#include "clients/credentials/lease.h"

#include <map>
#include <utility>
#include <vector>

#include "base/timefmt/timefmt.h"
#include "clients/credentials/errors.h"

namespace kiv::clients::credentials {
namespace {

struct UseKey {
  const vault::Service* service = nullptr;
  std::string id;
  auto operator<=>(const UseKey&) const = default;
};

struct ActiveUses {
  std::map<const Lease*, std::weak_ptr<Lease>> leases;
  std::map<ActiveUse*, std::function<void()>> uses;
  bool empty() const { return leases.empty() && uses.empty(); }
};

struct Registry {
  std::mutex mu;
  std::map<UseKey, ActiveUses> entries;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// Under the registry's mutex.
void DropIfEmpty(Registry& r, std::map<UseKey, ActiveUses>::iterator it) {
  if (it != r.entries.end() && it->second.empty()) r.entries.erase(it);
}

void RegisterLease(const UseKey& key, const std::shared_ptr<Lease>& lease) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.mu);
  r.entries[key].leases.emplace(lease.get(), lease);
}

void UnregisterLease(const UseKey& key, const Lease* lease) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.mu);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return;
  it->second.leases.erase(lease);
  DropIfEmpty(r, it);
}

// When the credential expires before `deadline`, the expiry; false when it does not let the
// credential be used now at all.
bool ApplyExpiry(Clock& clock, const profile::CredentialMetadata& metadata, MonoTime& deadline) {
  if (!metadata.ExpiresAt.has_value()) return true;
  const Time now = clock.Now();
  if (!ExpiryAllows(now, metadata.ExpiresAt)) return false;
  Result<Time> expiry = timefmt::Parse(metadata.ExpiresAt.value());
  if (!expiry) return true;  // valid, but past what a Time holds: far beyond any deadline
  const MonoTime at = clock.Monotonic() + (*expiry - now);
  if (at < deadline) deadline = at;
  return true;
}

}  // namespace

Lease::Lease(Clock& clock, vault::Service* service, std::string id, Context lifetime, ValidFunction valid)
    : clock_(clock), service_(service), id_(std::move(id)), lifetime_(std::move(lifetime)), valid_(std::move(valid)) {}

Lease::~Lease() {
  // A holder that dropped the lease without closing it: the material is wiped all the same.
  std::function<void()> stop;
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!closed_) {
      closed_ = true;
      stop = std::move(stop_expiry_);
      timer = std::move(timer_);
    }
    material_.Clear();
    material_ = Material{};
  }
  if (stop) stop();
  if (timer) timer->Stop();
  UnregisterLease(UseKey{service_, id_}, this);
}

bool Lease::closed() {
  std::lock_guard<std::mutex> hold(mu_);
  return closed_;
}

Result<Material> Lease::Copy() {
  const bool valid = valid_ && valid_();
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_ || lifetime_.Done() || !(clock_.Monotonic() < deadline_) || !valid) {
    return Fail(ErrInvalidCredential());
  }
  return material_.Copy();
}

void Lease::Close() {
  std::function<void()> stop;
  std::shared_ptr<Timer> timer;
  bool closing = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!closed_) {
      closing = true;
      closed_ = true;
      stop = std::move(stop_expiry_);
      timer = std::move(timer_);
      material_.Clear();
      material_ = Material{};
    }
  }
  if (!closing) return;
  // The watch's stop takes the vault service's mutex, and a timer's stop the clock's: neither is
  // taken under the lease's mutex.
  if (stop) stop();
  if (timer) timer->Stop();
  UnregisterLease(UseKey{service_, id_}, this);
}

Result<std::shared_ptr<Lease>> Acquire(Clock& clock, vault::Service* service, std::uint64_t epoch,
                                       std::string_view id, std::string_view kind, ValidFunction valid) {
  if (!service || !valid || !valid()) return Fail(ErrInvalidCredential());
  if (kind != kKindPassword && kind != kKindSSHKey) return Fail(ErrInvalidCredential());
  Result<Context> lifetime = service->Lifetime(epoch);
  if (!lifetime) return Fail(ErrInvalidCredential());

  std::shared_ptr<Lease> lease(new Lease(clock, service, std::string(id), *lifetime, valid));
  lease->deadline_ = clock.Monotonic() + kLeaseLifetime;
  const UseKey key{service, std::string(id)};

  Status read = service->Read(epoch, [&](vault::Store& store) -> Status {
    return Use(&store, id, [&](const Material& material, const profile::CredentialMetadata& metadata) -> Status {
      if (metadata.Kind != kind || !valid() || !MaterialFits(kind, material)) return Fail(ErrInvalidCredential());
      MonoTime deadline = lease->deadline_;
      if (!ApplyExpiry(clock, metadata, deadline)) return Fail(ErrInvalidCredential());
      lease->deadline_ = deadline;
      lease->metadata_ = metadata;
      lease->material_ = material.Copy();
      RegisterLease(key, lease);
      return Ok();
    });
  });
  if (!read || lease->lifetime_.Done() || !valid()) {
    lease->Close();
    return Fail(ErrInvalidCredential());
  }
  if (lease->closed()) return Fail(ErrInvalidCredential());  // a Retire came between

  // Both endings call Close on their own thread. They are armed without the lease's mutex (the
  // watch runs at once when the epoch has already ended) and handed to the lease under it.
  std::weak_ptr<Lease> weak = lease;
  auto close = [weak] {
    if (std::shared_ptr<Lease> held = weak.lock()) held->Close();
  };
  std::function<void()> stop = service->OnRetired(epoch, close);
  std::shared_ptr<Timer> timer = clock.AfterFunc(lease->deadline_ - clock.Monotonic(), close);
  bool armed = false;
  {
    std::lock_guard<std::mutex> hold(lease->mu_);
    if (!lease->closed_) {
      lease->stop_expiry_ = std::move(stop);
      lease->timer_ = std::move(timer);
      armed = true;
    }
  }
  if (!armed) {
    if (stop) stop();
    if (timer) timer->Stop();
    return Fail(ErrInvalidCredential());
  }
  return lease;
}

ActiveUse::~ActiveUse() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.mu);
  if (finished_) return;
  auto it = r.entries.find(UseKey{service_, id_});
  if (it == r.entries.end()) return;
  it->second.uses.erase(this);
  DropIfEmpty(r, it);
}

bool ActiveUse::Finish() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.mu);
  if (!finished_) {
    finished_ = true;
    auto it = r.entries.find(UseKey{service_, id_});
    if (it != r.entries.end()) {
      it->second.uses.erase(this);
      DropIfEmpty(r, it);
    }
  }
  return !retired_;
}

Result<std::shared_ptr<ActiveUse>> BeginUse(vault::Service* service, std::uint64_t epoch, std::string_view id,
                                            std::function<void()> cancel) {
  if (!service || !cancel) return Fail(ErrInvalidCredential());
  std::shared_ptr<ActiveUse> use(new ActiveUse(service, std::string(id)));
  Status read = service->Read(epoch, [&](vault::Store& store) -> Status {
    return Use(&store, id, [&](const Material&, const profile::CredentialMetadata&) -> Status {
      Registry& r = TheRegistry();
      std::lock_guard<std::mutex> hold(r.mu);
      r.entries[UseKey{service, std::string(id)}].uses.emplace(use.get(), std::move(cancel));
      return Ok();
    });
  });
  if (!read) {
    // Nothing was registered; the use is finished so that its end touches nothing.
    use->finished_ = true;
    return Fail(read.error());
  }
  return use;
}

void Retire(vault::Service* service, std::string_view id) {
  std::vector<std::shared_ptr<Lease>> leases;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.mu);
    auto it = r.entries.find(UseKey{service, std::string(id)});
    if (it == r.entries.end()) return;
    for (auto& [ptr, weak] : it->second.leases) {
      if (std::shared_ptr<Lease> held = weak.lock()) leases.push_back(std::move(held));
    }
    for (auto& [use, cancel] : it->second.uses) {
      use->retired_ = true;
      use->finished_ = true;  // its entry is gone; Finish and its end find nothing to remove
      if (cancel) cancel();
    }
    r.entries.erase(it);
  }
  for (const std::shared_ptr<Lease>& lease : leases) lease->Close();
}

Registrations RegistrationsOf(const vault::Service* service, std::string_view id) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.mu);
  auto it = r.entries.find(UseKey{service, std::string(id)});
  if (it == r.entries.end()) return {};
  return Registrations{it->second.leases.size(), it->second.uses.size()};
}

}  // namespace kiv::clients::credentials
