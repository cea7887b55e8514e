// The transport owner: every signalling socket dialled under one owner is tied to its context, so
// that one shutdown closes every socket it adopted (even one in the middle of its opening
// handshake), makes later dials under it fail and refuses sends through its clients.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/outbound/websocket.h"

namespace kiv::p2p::signal {

class TransportOwner : public std::enable_shared_from_this<TransportOwner> {
 public:
  // A live owner with no sockets; its context derives from a background context of `clock`.
  static std::shared_ptr<TransportOwner> New(Clock& clock = SystemClock());
  ~TransportOwner();
  TransportOwner(const TransportOwner&) = delete;
  TransportOwner& operator=(const TransportOwner&) = delete;

  // Done once the owner is shut down.
  const Context& context() const { return ctx_; }
  // True while the owner's context is not done.
  bool Current() const { return !ctx_.Done(); }

  // Takes one stream: the owned stream, accepted; or, once the owner is shut down, closes the
  // stream and returns no stream, not accepted.
  outbound::Adopted Adopt(std::shared_ptr<outbound::Socket> stream);
  // Adopt bound to this owner, as the owned WebSocket dial takes it.
  outbound::Adopter BoundAdopter();

  // Marks the owner dead, cancels its context and closes every adopted stream, each once and
  // outside the lock. Safe to call many times and from many threads: a later caller returns
  // only once the first has closed every stream.
  void ShutdownTransport();

  // Number of live adopted streams (for tests).
  size_t Sockets() const;

 private:
  class Owned;
  explicit TransportOwner(std::pair<Context, Canceler> ctx);
  void Forget(const Owned* s);

  Context ctx_;
  Canceler cancel_;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool dead_ = false;      // guarded by mu_
  bool released_ = false;  // guarded by mu_: the first shutdown has closed every stream
  std::map<const Owned*, std::weak_ptr<Owned>> sockets_;  // guarded by mu_
};

// ShutdownTransport on a possibly absent owner.
inline void ShutdownTransport(const std::shared_ptr<TransportOwner>& owner) {
  if (owner) owner->ShutdownTransport();
}

}  // namespace kiv::p2p::signal
