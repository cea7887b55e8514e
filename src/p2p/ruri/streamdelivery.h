// The service delivery of the Stream target as the host's serving sees it: the stream credential
// delivery of its Stream sessions, and the presence quiescing a stream device revoke asks of it.
#pragma once

#include <memory>

#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/streambootstrap.h"
#include "p2p/streamhost/delivery.h"

namespace kiv::p2p::ruri {

class ServiceStreamCredentials final : public HostStreamCredentials, public StreamPresenceQuiescer {
 public:
  explicit ServiceStreamCredentials(std::shared_ptr<streamhost::ServiceDelivery> delivery)
      : delivery_(std::move(delivery)) {}

  Result<streamcredentialv1::Setup> Prepare(const Context& ctx, const streamcredentialv1::Setup& setup) override;
  // A reservation the delivery did not make is refused with STREAM_CREDENTIAL_DENIED.
  Status Publish(const Context& ctx, const streamcredentialv1::Setup& setup,
                 const std::shared_ptr<streamcredentialv1::Reservation>& reservation, bool committed,
                 const std::function<Status()>& send) override;
  Result<std::shared_ptr<streamcredentialv1::Reservation>> Reserve(const Context& ctx,
                                                                 const streamcredentialv1::Setup& setup) override;
  Status Retire(const Context& ctx) override;
  Result<durable::UniqueFd> TakeSocket(const Context& ctx, const streamcredentialv1::Setup& setup,
                                       const std::shared_ptr<streamcredentialv1::Reservation>& reservation) override;
  Status QuiesceForPresence(const Context& ctx, const PresenceID& presence) override;

 private:
  std::shared_ptr<streamhost::ServiceDelivery> delivery_;
};

}  // namespace kiv::p2p::ruri
