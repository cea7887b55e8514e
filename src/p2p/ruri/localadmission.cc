#include "p2p/ruri/localadmission.h"

#include <algorithm>
#include <utility>

namespace kiv::p2p::ruri {

bool LocalAdmissionTarget::valid() const {
  const bool zero = std::all_of(connection.begin(), connection.end(), [](std::uint8_t b) { return b == 0; });
  return !zero && !target.empty() && !endpoint.empty() && !version.empty() && !sid.empty();
}

LocalAdmissionLease::LocalAdmissionLease(LocalAdmissionTarget t, std::function<void()> release)
    : target(std::move(t)), release_(std::move(release)) {}

void LocalAdmissionLease::Release() {
  std::call_once(once_, [this] {
    closed_.store(true);
    if (release_) std::exchange(release_, nullptr)();
  });
}

void Release(const std::shared_ptr<LocalAdmissionLease>& lease) {
  if (lease) lease->Release();
}

}  // namespace kiv::p2p::ruri
