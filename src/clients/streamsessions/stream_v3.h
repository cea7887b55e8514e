// The fence of a Stream session's v3 admission: streamV3Authority runs a step only while the
// session's owned endpoint (the captured admission device), the host's admission target and, for
// an unattended-password target, the protected store are all current for the admission's binding.
// A binding that is neither the authority's own nor an admission-refined form of it is refused
// with "STREAM_GENERATION_CHANGED". Also here: the check of a resolved native target against the
// session it is to admit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/ruri/owned.h"
#include "clients/ruzozaradmission/attempt.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/prelude.h"

namespace kiv::clients::streamsessions {

namespace admission = ruzozaradmission;

// A currentness fence of the admission (the host's target, the protected store's custody): the
// same two operations as the admission's Authority.
using NativeFence = admission::Authority;

// What the stream v3 admission commits through for the session's owned endpoint: the captured
// admission device (its Commit and OnRetired; OnRetired runs the callback at once and returns
// nothing when the endpoint is dead).
class AdmissionDeviceFence {
 public:
  virtual ~AdmissionDeviceFence() = default;
  virtual Status Commit(const Context& ctx, const std::function<Status()>& step) = 0;
  virtual std::function<void()> OnRetired(std::function<void()> callback) = 0;
};

// The link's captured admission device as that fence.
class CapturedAdmissionDevice final : public AdmissionDeviceFence {
 public:
  explicit CapturedAdmissionDevice(std::shared_ptr<ruri::AdmissionDevice> device) : device_(std::move(device)) {}
  Status Commit(const Context& ctx, const std::function<Status()>& step) override {
    return device_->Commit(ctx, step);
  }
  std::function<void()> OnRetired(std::function<void()> callback) override {
    return device_->OnRetired(std::move(callback));
  }

 private:
  const std::shared_ptr<ruri::AdmissionDevice> device_;
};

class streamV3Authority final : public admission::Authority {
 public:
  // `custody` is set only for an unattended-password target.
  streamV3Authority(std::shared_ptr<AdmissionDeviceFence> device, admission::Binding binding,
                    std::shared_ptr<NativeFence> host, std::shared_ptr<NativeFence> custody)
      : device_(std::move(device)), binding_(std::move(binding)), host_(std::move(host)), custody_(std::move(custody)) {}

  // "STREAM_GENERATION_CHANGED" for a binding that is neither this one nor a refinement of it;
  // else the step through the device, the host and the custody (outermost first), each refusing
  // with its own error once it is no longer current.
  Status CommitIfCurrent(const Context& ctx, const admission::Binding& b, const std::function<Status()>& step) override;
  // A foreign binding runs the callback at once. Otherwise the callback is registered with the
  // device, the host and the custody; when one of them gives no detach function it runs at once.
  // The detach function undoes the custody's, the host's and the device's registrations.
  std::function<void()> OnRetired(const admission::Binding& b, std::function<void()> callback) override;

  const admission::Binding& binding() const { return binding_; }

 private:
  bool Accepts(const admission::Binding& b) const;

  const std::shared_ptr<AdmissionDeviceFence> device_;
  const admission::Binding binding_;
  const std::shared_ptr<NativeFence> host_;
  const std::shared_ptr<NativeFence> custody_;
};

// What a resolved native target is checked against.
struct StreamSessionExpectation {
  std::string principal;        // the token lease's
  std::string hostID;           // the resolved peer's logical identity's
  std::string document;         // the session record's document id
  std::uint64_t documentEpoch = 0;
  std::string operation;        // the session id
};

// Ok only for a binding of this session's Stream target, pinned, complete, not yet admitted
// (no session id, a zero attempt), with both deadlines and a mode of 1 or 2, and with a host
// fence; "STREAM_CREDENTIAL_DENIED" otherwise.
Status CheckResolvedStreamBinding(const admission::Binding& b, bool has_host_fence,
                                  const StreamSessionExpectation& expected);

// What the session's v3 admission configuration is made of besides the installed one.
struct StreamV3ConfigParts {
  bool relay_only = false;                           // the gate's link environment forces relay-only ICE
  p2p::ruri::StreamControlObserver streamControl;  // the stream connection's receive
  std::function<void()> transportLost;             // the stream connection's lost
  std::string bearer;                              // the token lease's
  admission::Binding binding;                      // the resolved binding
  p2p::ruriclient::ClientDeviceAdmissionV3 device;  // the captured admission device's record
  p2p::ruriclient::ClientStreamPrelude prelude;     // the credential attempt's
  std::function<Status()> current;                  // the admission's current test
  p2p::ruriclient::OnRetiredFn onRetired;           // the admission's retirement registration
};

// The client admission configuration of a Stream session: a copy of `installed` with stream
// control version 2, the session's token, connector key, authorization expectation (host code,
// or the unattended password with its generation and salt), device, prelude and deadlines.
// "STREAM_CREDENTIAL_DENIED" unless the device's grant carries exactly the binding's 32-byte
// connector key.
Result<p2p::ruriclient::ClientAdmissionConfigV3> StreamV3AdmissionConfig(
    const p2p::ruriclient::ClientAdmissionConfigV3& installed, StreamV3ConfigParts parts);

}  // namespace kiv::clients::streamsessions
