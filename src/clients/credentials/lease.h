// Short holds on a credential's secret material, and the windows in which a session engine opens
// with a credential.
//
// A Lease is bound to one unlock epoch of the vault and ends with whichever comes first: its
// holder's Close, a deadline 60 seconds after it was taken (earlier when the credential expires
// sooner), the vault being locked, or Retire of its credential. An ActiveUse marks an engine
// opening with a credential; Retire cancels every active use of the credential and closes every
// lease of it, so that nothing opens, or finishes opening, with a credential just deleted.
//
// One registry per process, keyed by (vault service, credential id). Lock order: the vault
// service's mutex, then the store's, then the registry's (Acquire and BeginUse register inside
// the vault read). Close takes the lease's mutex and releases it before it takes the registry's;
// Retire closes the leases it collected after releasing the registry's. A cancel function given
// to BeginUse runs with the registry's mutex held: it must not block or call back in here.
// Every refusal is ErrInvalidCredential, except that BeginUse passes the vault's errors through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/credentials/records.h"
#include "clients/profile/library.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::credentials {

inline constexpr Duration kLeaseLifetime = std::chrono::seconds(60);

// The caller's validity predicate, consulted before, inside and after the read that takes the
// lease, and again on every Copy.
using ValidFunction = std::function<bool()>;

class Lease : public std::enable_shared_from_this<Lease> {
 public:
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Fresh copies of the material, owned (and to be cleared) by the caller; refused once the lease
  // is closed, its vault lifetime has ended, the deadline has come or the predicate is false. A
  // refusal does not close the lease.
  Result<Material> Copy();
  // Stops both endings, overwrites the material with zeros and leaves the registry. Safe to call
  // any number of times, from any thread.
  void Close();
  const Context& Lifetime() const { return lifetime_; }
  // The credential's metadata as leased (no secret).
  const profile::CredentialMetadata& metadata() const { return metadata_; }
  bool closed();

 private:
  friend Result<std::shared_ptr<Lease>> Acquire(Clock& clock, vault::Service* service, std::uint64_t epoch,
                                                std::string_view id, std::string_view kind, ValidFunction valid);
  Lease(Clock& clock, vault::Service* service, std::string id, Context lifetime, ValidFunction valid);

  Clock& clock_;
  vault::Service* const service_;
  const std::string id_;
  const Context lifetime_;
  const ValidFunction valid_;
  profile::CredentialMetadata metadata_;  // written while built, read-only afterwards
  std::mutex mu_;
  Material material_;
  MonoTime deadline_;
  bool closed_ = false;
  std::function<void()> stop_expiry_;
  std::shared_ptr<Timer> timer_;
};

Result<std::shared_ptr<Lease>> Acquire(Clock& clock, vault::Service* service, std::uint64_t epoch,
                                       std::string_view id, std::string_view kind, ValidFunction valid);

class ActiveUse {
 public:
  ~ActiveUse();
  ActiveUse(const ActiveUse&) = delete;
  ActiveUse& operator=(const ActiveUse&) = delete;
  // Leaves the registry; true when the credential was not retired during the use.
  bool Finish();

 private:
  friend Result<std::shared_ptr<ActiveUse>> BeginUse(vault::Service* service, std::uint64_t epoch,
                                                      std::string_view id, std::function<void()> cancel);
  friend void Retire(vault::Service* service, std::string_view id);
  ActiveUse(vault::Service* service, std::string id) : service_(service), id_(std::move(id)) {}
  vault::Service* const service_;
  const std::string id_;
  bool retired_ = false;   // under the registry's mutex
  bool finished_ = false;  // under the registry's mutex
};

// Checks only that the credential exists and decodes (inside one read of the vault at `epoch`)
// and records the use with its cancel function.
Result<std::shared_ptr<ActiveUse>> BeginUse(vault::Service* service, std::uint64_t epoch, std::string_view id,
                                            std::function<void()> cancel);

// Marks and cancels every registered use of (service, id) and closes every lease of it. The
// vault is not touched: the caller deletes the record first.
void Retire(vault::Service* service, std::string_view id);

// How many leases and uses the registry holds for (service, id), for tests and diagnostics.
struct Registrations {
  std::size_t leases = 0;
  std::size_t uses = 0;
  bool operator==(const Registrations&) const = default;
};
Registrations RegistrationsOf(const vault::Service* service, std::string_view id);

}  // namespace kiv::clients::credentials
