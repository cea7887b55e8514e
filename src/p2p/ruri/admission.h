// The owner of the host's published admission authority: what the serving loop admits sessions
// under, and the hook that ends live admissions when the unattended secret changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "p2p/pairing/custody.h"

namespace kiv::p2p::ruri {

// "ruri: admission refused"
const Error& ErrAdmissionRefused();

struct AdmissionAuthority {
  bool Available = false;
  std::string FactorPurpose;  // "kiv-connect-factor-v1" or "kiv-connect-unattended-v1"
};

class AdmissionAuthorityOwner final : public pairing::UnattendedSecretLifecycle {
 public:
  void Publish(AdmissionAuthority authority);
  bool Retired() const;

  // Registers a running admission attempt with the function that cancels it. Once the authority
  // is retired (until the next Publish), the attempt is not registered: its cancel function runs
  // at once, on the caller's thread, before BeginAttempt returns.
  std::uint64_t BeginAttempt(std::function<void()> cancel);
  void EndAttempt(std::uint64_t id);

  // Under the lock: an available host-code authority stays as it is; any other is marked retired,
  // and once the lock is released the cancel functions of the attempts admitted under it run.
  // Never calls back into the unattended secret's custodian.
  Status RevokeUnattendedSecret(std::string_view host_id, std::uint64_t generation,
                                std::string_view action) override;

 private:
  mutable std::mutex mu_;
  AdmissionAuthority authority_;
  bool retired_ = false;
  std::uint64_t next_attempt_ = 1;
  std::map<std::uint64_t, std::function<void()>> attempts_;
};

// The hook on a possibly missing owner: without one, ErrAdmissionRefused.
Status RevokeUnattendedSecret(AdmissionAuthorityOwner* owner, std::string_view host_id, std::uint64_t generation,
                              std::string_view action);

}  // namespace kiv::p2p::ruri
