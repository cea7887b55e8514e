#include "host/broker/streamsetup/slot.h"

#include <utility>

#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

Status StreamPartsSlot::Bind(std::unique_ptr<BrokerParts> parts) {
  if (!parts || binding_.exchange(true)) return Fail(machineservice::ErrAuthorityRefused());
  bound_ = std::move(parts);
  target_.store(bound_.get(), std::memory_order_release);
  return Ok();
}

}  // namespace kiv::host::broker
