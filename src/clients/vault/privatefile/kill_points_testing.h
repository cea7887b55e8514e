// The core's kill-points harness (base/durable/kill_points_testing.h) with the private file
// layer's commit steps counted as boundaries too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/durable/kill_points_testing.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::vault::testing {

inline std::optional<std::string> RunKilledAt(int kill_at, const std::function<bool()>& body,
                                              const std::function<bool()>& before = nullptr) {
  return durable::testing::RunKilledAt(kill_at, body, before, [] {
    privatefile::detail::SetCommitStepObserverForTest(durable::testing::kill_points_detail::AtStep);
  });
}

inline std::optional<std::vector<std::string>> BoundariesOf(const std::function<bool()>& body,
                                                            const std::function<bool()>& before = nullptr) {
  return durable::testing::BoundariesOf(body, before, [] {
    privatefile::detail::SetCommitStepObserverForTest(durable::testing::kill_points_detail::AtStep);
  });
}

}  // namespace kiv::clients::vault::testing
