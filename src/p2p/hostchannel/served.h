// The serving loop's view of a v3 host channel: its inbound frames, its sends, and the close
// that retires it.
#pragma once

#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::hostchannel {

class ServedChannelV3 {
 public:
  virtual ~ServedChannelV3() = default;
  // Frames of released sessions; closed when the channel closes.
  virtual sync::BoundedQueue<sigwire::ExternalV3Inbound>& Inbound() = 0;
  virtual Status SendSessionV3(const Context& ctx, std::string_view frame) = 0;
  // The immediate close, then a wait until the channel has fully stopped.
  virtual void Close() = 0;
  // Whether the channel has stopped (closed, or its context ended).
  virtual bool Done() const = 0;
};

}  // namespace kiv::p2p::hostchannel
