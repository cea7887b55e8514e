#include "p2p/ruri/streamdelivery.h"

#include <algorithm>

namespace kiv::p2p::ruri {

namespace sc = streamcredentialv1;

namespace {

Error Denied() { return sc::CodeError(sc::Code::kDenied); }

std::shared_ptr<streamhost::reservation> Own(const std::shared_ptr<sc::Reservation>& r) {
  return std::dynamic_pointer_cast<streamhost::reservation>(r);
}

}  // namespace

Result<sc::Setup> ServiceStreamCredentials::Prepare(const Context& ctx, const sc::Setup& setup) {
  return delivery_->Prepare(ctx, setup);
}

Status ServiceStreamCredentials::Publish(const Context& ctx, const sc::Setup& setup,
                                         const std::shared_ptr<sc::Reservation>& reservation, bool committed,
                                         const std::function<Status()>& send) {
  std::shared_ptr<streamhost::reservation> own = Own(reservation);
  if (!own) return Fail(Denied());
  return delivery_->Publish(ctx, setup, own, committed, send);
}

Result<std::shared_ptr<sc::Reservation>> ServiceStreamCredentials::Reserve(const Context& ctx, const sc::Setup& setup) {
  Result<std::shared_ptr<streamhost::reservation>> r = delivery_->Reserve(ctx, setup);
  if (!r) return Fail(r.error());
  return std::shared_ptr<sc::Reservation>(*r);
}

Status ServiceStreamCredentials::Retire(const Context& ctx) { return delivery_->Retire(ctx); }

Result<durable::UniqueFd> ServiceStreamCredentials::TakeSocket(const Context& ctx, const sc::Setup& setup,
                                                              const std::shared_ptr<sc::Reservation>& reservation) {
  std::shared_ptr<streamhost::reservation> own = Own(reservation);
  if (!own) return Fail(Denied());
  return delivery_->TakeSocket(ctx, setup, own);
}

Status ServiceStreamCredentials::QuiesceForPresence(const Context& ctx, const PresenceID& presence) {
  sc::ID16 id{};
  std::transform(presence.begin(), presence.end(), id.begin(), [](uint8_t b) { return std::byte{b}; });
  return delivery_->QuiesceForPresence(ctx, id);
}

}  // namespace kiv::p2p::ruri
