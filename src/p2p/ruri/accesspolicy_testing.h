// A policy store whose availability and confirmed-off digest a test sets, for the components that
// read the policy before the durable store is in place.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "p2p/pairing/custody.h"
#include "p2p/ruri/accesspolicy.h"

namespace kiv::p2p::ruri::testing {

class FakePolicyStore final : public PolicyStoreView {
 public:
  void Set(PolicyAvailability availability) {
    std::lock_guard<std::mutex> guard(mu_);
    availability_ = std::move(availability);
  }
  void SetConfirmedOff(std::optional<std::string> digest) {
    std::lock_guard<std::mutex> guard(mu_);
    confirmed_off_ = std::move(digest);
  }
  PolicyAvailability Availability() const override {
    std::lock_guard<std::mutex> guard(mu_);
    return availability_;
  }
  std::optional<std::string> ConfirmedOffDigest() const override {
    std::lock_guard<std::mutex> guard(mu_);
    return confirmed_off_;
  }
  // Until the resolution rules land, a test says whether an availability resolves to a valid
  // policy (the code follows the status).
  void SetResolvable(bool resolvable) {
    std::lock_guard<std::mutex> guard(mu_);
    resolvable_ = resolvable;
  }
  PolicyResolution Resolve(const PolicyAvailability& availability) const override {
    std::lock_guard<std::mutex> guard(mu_);
    if (!resolvable_) return ResolvePolicy(availability, availability);
    PolicyResolution r;
    r.Code = availability.Status == PolicyStatus::kReadyOff ? "OFF" : "REQUIRED";
    r.Ready = true;
    return r;
  }

 private:
  mutable std::mutex mu_;
  PolicyAvailability availability_;
  std::optional<std::string> confirmed_off_;
  bool resolvable_ = false;
};

// An unattended secret whose every observation is the one a test set, counted.
class FixedSecret final : public pairing::UnattendedSecretProvider {
 public:
  pairing::UnattendedSecretSnapshot s;
  int calls = 0;
  pairing::UnattendedSecretSnapshot ObserveUnattendedSecret() override {
    ++calls;
    return s;
  }
};

}  // namespace kiv::p2p::ruri::testing
