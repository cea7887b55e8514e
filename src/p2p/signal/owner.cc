#include "p2p/signal/owner.h"

#include <vector>

namespace kiv::p2p::signal {

// What Adopt hands back in place of the stream it adopts: closing it closes the stream once and
// removes it from the owner's set; every close returns the result of that one close.
class TransportOwner::Owned final : public outbound::Socket {
 public:
  Owned(std::shared_ptr<outbound::Socket> inner, std::weak_ptr<TransportOwner> owner)
      : inner_(std::move(inner)), owner_(std::move(owner)) {}
  // A stream dropped without a close leaves the set too (its holder's connection closed it).
  ~Owned() override {
    if (auto owner = owner_.lock()) owner->Forget(this);
  }

  Status Close() override {
    std::call_once(once_, [&] {
      err_ = inner_->Close();
      if (auto owner = owner_.lock()) owner->Forget(this);
    });
    return err_;
  }

 private:
  std::shared_ptr<outbound::Socket> inner_;
  std::weak_ptr<TransportOwner> owner_;
  std::once_flag once_;
  Status err_;
};

std::shared_ptr<TransportOwner> TransportOwner::New(Clock& clock) {
  return std::shared_ptr<TransportOwner>(new TransportOwner(WithCancel(Context::Background(clock))));
}

TransportOwner::TransportOwner(std::pair<Context, Canceler> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

TransportOwner::~TransportOwner() = default;

outbound::Adopted TransportOwner::Adopt(std::shared_ptr<outbound::Socket> stream) {
  auto owned = std::make_shared<Owned>(std::move(stream), weak_from_this());
  {
    std::lock_guard lock(mu_);
    if (!dead_) {
      sockets_.emplace(owned.get(), owned);
      return outbound::Adopted{owned, true};
    }
  }
  (void)owned->Close();
  return outbound::Adopted{nullptr, false};
}

outbound::Adopter TransportOwner::BoundAdopter() {
  std::weak_ptr<TransportOwner> weak = weak_from_this();
  return [weak](std::shared_ptr<outbound::Socket> stream) -> outbound::Adopted {
    if (auto owner = weak.lock()) return owner->Adopt(std::move(stream));
    (void)stream->Close();  // an owner that no longer exists keeps nothing
    return outbound::Adopted{nullptr, false};
  };
}

void TransportOwner::ShutdownTransport() {
  std::vector<std::shared_ptr<Owned>> copied;
  {
    std::unique_lock lock(mu_);
    if (dead_) {
      released_cv_.wait(lock, [&] { return released_; });
      return;
    }
    dead_ = true;
    cancel_();
    for (auto& [key, weak] : sockets_) {
      if (auto s = weak.lock()) copied.push_back(std::move(s));
    }
  }
  // Outside the lock: each close removes its stream from the set, and a close already under way
  // elsewhere finishes its one close first, so every stream is closed exactly once.
  for (auto& s : copied) (void)s->Close();
  copied.clear();
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
}

void TransportOwner::Forget(const Owned* s) {
  std::lock_guard lock(mu_);
  sockets_.erase(s);
}

size_t TransportOwner::Sockets() const {
  std::lock_guard lock(mu_);
  return sockets_.size();
}

}  // namespace kiv::p2p::signal
