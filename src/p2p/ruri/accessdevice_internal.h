// Small pieces the access-device manager's files share.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/context/context.h"
#include "p2p/registry/ledgerrecords.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::ruri {

// A child of `parent` that also ends when `other` ends (the manager's lifetime); cancelled, and
// unlinked, when it goes out of scope.
struct LinkedContext {
  LinkedContext(const Context& parent, const std::optional<Context>& other);
  ~LinkedContext();
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;

  std::optional<Context> context;
  std::shared_ptr<Canceler> canceler;
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

bool SameEventHash(const registry::HostAccessEvent& a, const registry::HostAccessEvent& b);

// One v3 session open's device admission; every field but the manager and the challenge is
// guarded by the manager's lock.
class AccessDeviceAdmissionV3 final : public DeviceAdmissionV3,
                                      public std::enable_shared_from_this<AccessDeviceAdmissionV3> {
 public:
  AccessDeviceAdmissionV3(AccessDeviceManager* manager, ruzozarwirev3::AccessDeviceAdmission challenge,
                          std::function<void()> cancel, Time now)
      : manager_(manager), challenge_(std::move(challenge)), cancel_(std::move(cancel)), last_time_(now) {}

  // Copies of the signed challenge and of the host's authorization (empty until a proof is
  // accepted); Authorization takes the manager's lock.
  ruzozarwirev3::AccessDeviceAdmission Challenge() const override { return challenge_; }
  ruzozarwirev3::AccessDeviceAdmission Authorization() const;
  Result<ruzozarwirev3::AccessDeviceAdmission> Consume(Time now,
                                                       const ruzozarwirev3::AccessDeviceAdmission& proof) override;
  Status WithAuthority(const std::function<Status()>& send) override;
  void Close() override;
  std::string AuthorizedDeviceID() const override;
  std::string AuthorizedEnrollmentID() const override;
  const void* Manager() const override { return manager_; }
  void MarkPublishedLocked() override { published_ = true; }
  ruzozarwirev3::AccessDeviceAdmission AuthorizedLocked() const override { return authorization_; }

  // Under the manager's lock.
  bool StoredLocked() const;
  // Not closed, consumed, authorized, and the one stored under its session id.
  bool UsableLocked() const;
  const ruzozarwirev3::AccessDeviceAdmission& AuthorizationLocked() const { return authorization_; }
  void MarkClosedLocked() { closed_ = true; }
  bool ClosedLocked() const { return closed_; }

 private:
  AccessDeviceManager* const manager_;
  const ruzozarwirev3::AccessDeviceAdmission challenge_;
  const std::function<void()> cancel_;
  std::once_flag once_;
  ruzozarwirev3::AccessDeviceAdmission authorization_;
  bool published_ = false;
  Time last_time_;
  bool consumed_ = false;
  bool closed_ = false;
};

}  // namespace kiv::p2p::ruri
