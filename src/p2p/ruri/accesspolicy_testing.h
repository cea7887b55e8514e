// A policy store whose availability and confirmed-off digest a test sets, for the components that
// read the policy before the durable store is in place.
#pragma once

#include <mutex>
#include <optional>
#include <string>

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

 private:
  mutable std::mutex mu_;
  PolicyAvailability availability_;
  std::optional<std::string> confirmed_off_;
};

}  // namespace kiv::p2p::ruri::testing
