// The link's v3 admission tied to one admission binding: it starts the admission, completes the
// binding from what the admission captured, and then serves as the attempt's factor and
// continuation and as the stream status client of the session it admits. Every operation that
// takes a binding refuses ("KIV_RURI_ADMISSION_UNAVAILABLE") unless it is exactly the completed
// one, so a factor or a publish is never applied to another connect; everything else passes
// through to the admission unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/signal.h"
#include "clients/ruzozaradmission/attempt.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruriclient/admissionv3.h"

namespace kiv::clients::ruzozaradmission {

// Whether `b` may be bound by an admission opened with `cfg`: not yet bound, its mode matching
// the expected second factor, and its host, principal, target, connector key, policy,
// association and deadlines the configuration's.
Status CheckUnboundBinding(const p2p::ruriclient::ClientAdmissionConfigV3& cfg, const Binding& b);

// `b` with the session, attempt, keys, digest, snapshot, host generation and times of `capture`.
Binding CompleteBinding(const Binding& b, const p2p::ruriclient::ClientAdmissionCaptureV3& capture);

class ClientV3 final : public Factor, public Continuation {
 public:
  ClientV3(std::shared_ptr<p2p::ruriclient::ClientAdmissionV3> owner,
           p2p::ruriclient::ClientAdmissionCaptureV3 capture, ruzozaradmission::Binding binding)
      : owner_(std::move(owner)), capture_(std::move(capture)), binding_(std::move(binding)) {}
  ClientV3(const ClientV3&) = delete;
  ClientV3& operator=(const ClientV3&) = delete;

  // The completed binding (a copy).
  ruzozaradmission::Binding Binding() const { return binding_; }

  // Factor.
  void Cancel() override { owner_->CancelFactor(); }
  Status Check(const Context& ctx, const ruzozaradmission::Binding& b) override;
  // Runs the admission's factor with a copy of `factor`, wiped on every exit.
  Status Run(const Context& ctx, const ruzozaradmission::Binding& b, const Secret& factor,
             const std::function<Status()>& current) override;

  // Continuation.
  void Abort() override { owner_->Abort(); }
  Status Prepare(const Context& ctx, const ruzozaradmission::Binding& b) override;
  Status Publish(const ruzozaradmission::Binding& b) override;

  void Retire() { owner_->Retire(); }
  sync::Signal& Done() { return owner_->Done(); }
  // Retires the admission and blocks until its clean-up has finished.
  void Close();
  Result<std::unique_ptr<p2p::ruriclient::clientOwnedConnectionV3>> TakeConnection() {
    return owner_->TakeConnection();
  }
  p2p::ruriclient::ClientContinuationSnapshotV3 ContinuationSnapshotV3() const {
    return owner_->ContinuationSnapshotV3();
  }

  // Stream status client.
  std::pair<p2p::ruri::StreamControlFrame, Status> RequestStreamSASAuthorized(
      const Context& ctx, const p2p::ruri::StreamAuthorizer& authorize) {
    return owner_->RequestStreamSASAuthorized(ctx, authorize);
  }
  std::pair<p2p::ruri::StreamControlFrame, Status> RequestStreamStatus(const Context& ctx) {
    return owner_->RequestStreamStatus(ctx);
  }
  std::pair<p2p::ruri::StreamControlFrame, bool> CurrentStreamStatus() { return owner_->CurrentStreamStatus(); }
  // False while the admission has no stream control channel.
  bool StreamSASEligible() { return owner_->StreamSASEligible(); }
  std::tuple<Time, Time, bool> StreamStatusDeadlines(const p2p::ruri::StreamControlFrame& f) {
    return owner_->StreamStatusDeadlines(f);
  }

  // "ruri-direct", "ruri-relay", "ruri-relay-forced" or empty.
  std::string NetworkTransport() { return owner_->NetworkTransport(); }
  // The same question as a callable, for a stream connection's transport reporting; it keeps the
  // admission alive.
  std::function<std::string()> NetworkTransportFn() const {
    return [owner = owner_] { return owner->NetworkTransport(); };
  }

 private:
  Status gate(const ruzozaradmission::Binding& b) const;

  const std::shared_ptr<p2p::ruriclient::ClientAdmissionV3> owner_;
  const p2p::ruriclient::ClientAdmissionCaptureV3 capture_;
  const ruzozaradmission::Binding binding_;
};

// Checks the binding against the configuration before anything starts, starts the admission
// (whose errors come back unchanged) and completes the binding from its capture.
Result<std::shared_ptr<ClientV3>> OpenClientV3(const Context& ctx, p2p::ruriclient::ClientAdmissionConfigV3 cfg,
                                               const Binding& b);

}  // namespace kiv::clients::ruzozaradmission
