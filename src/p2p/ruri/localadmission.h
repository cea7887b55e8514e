// A session's lease on its local endpoint: the host composition grants it before the session's
// bytes are bridged, the session record holds it, and the stream credential exchange checks it
// still names the same target, device and enrolment.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::p2p::ruri {

// The local target of one session as the local-admission provider sees it.
struct LocalAdmissionTarget {
  std::array<std::uint8_t, 16> connection{};  // fresh random id; all zero is invalid
  std::string target;                         // "rdp", "vnc" or "stream"
  std::string endpoint;                       // the target's endpoint in the current snapshot
  std::string version;                        // that snapshot's version
  std::string sid;
  std::string device;      // may be empty
  std::string enrollment;  // may be empty

  const std::string& Target() const { return target; }
  const std::string& Endpoint() const { return endpoint; }
  const std::array<std::uint8_t, 16>& ConnectionID() const { return connection; }
  // The enrolment digest the link sends the broker with a stream admission or grant:
  // SHA-256 of "kiv-stream-enrollment/1", 0, device, 0, enrolment; 32 zero bytes when the device
  // or the enrolment is empty.
  std::array<std::uint8_t, 32> EnrollmentBinding() const;
  // A non-zero connection id and a target, endpoint, version and session id.
  bool valid() const;
  bool operator==(const LocalAdmissionTarget&) const = default;
};

// A granted local admission. Release marks it closed and runs the provider's release, both at
// most once, from any number of tasks.
class LocalAdmissionLease {
 public:
  LocalAdmissionLease(LocalAdmissionTarget target, std::function<void()> release);
  LocalAdmissionLease(const LocalAdmissionLease&) = delete;
  LocalAdmissionLease& operator=(const LocalAdmissionLease&) = delete;

  const LocalAdmissionTarget target;

  void Release();
  bool closed() const { return closed_.load(); }

 private:
  std::function<void()> release_;
  std::once_flag once_;
  std::atomic<bool> closed_{false};
};

// Releases a lease; a missing one is left alone.
void Release(const std::shared_ptr<LocalAdmissionLease>& lease);

// The host composition's local admission of a session's target.
using LocalAdmissionFn =
    std::function<Result<std::shared_ptr<LocalAdmissionLease>>(const Context&, const LocalAdmissionTarget&)>;

}  // namespace kiv::p2p::ruri
