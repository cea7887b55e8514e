#include "p2p/ruri/localadmission.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"

namespace kiv::p2p::ruri {

bool LocalAdmissionTarget::valid() const {
  const bool zero = std::all_of(connection.begin(), connection.end(), [](std::uint8_t b) { return b == 0; });
  return !zero && !target.empty() && !endpoint.empty() && !version.empty() && !sid.empty();
}

std::array<std::uint8_t, 32> LocalAdmissionTarget::EnrollmentBinding() const {
  std::array<std::uint8_t, 32> out{};
  if (device.empty() || enrollment.empty()) return out;
  constexpr std::string_view kLabel = "kiv-stream-enrollment/1";
  std::string data;
  data.reserve(kLabel.size() + device.size() + enrollment.size() + 2);
  data.append(kLabel).push_back('\0');
  data.append(device).push_back('\0');
  data.append(enrollment);
  const crypto::Sha256Digest digest = crypto::Sha256(AsBytes(data));
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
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
