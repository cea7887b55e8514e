#include "p2p/ruri/sessionchannels.h"

#include <utility>

namespace kiv::p2p::ruri {

localForwardingChannel::localForwardingChannel(std::shared_ptr<transport::DetachedChannel> inner, ForwardingGate wait,
                                               const Context& parent)
    : inner_(std::move(inner)), wait_(std::move(wait)), ctx_(WithCancel(parent)) {}

Result<std::size_t> localForwardingChannel::Read(std::span<std::byte> buf) {
  if (Status s = wait_(ctx_.first); !s) return Fail(s.error());
  Result<std::size_t> n = inner_->Read(buf);
  if (Status s = wait_(ctx_.first); !s) return Fail(s.error());
  return n;
}

Result<std::size_t> localForwardingChannel::Write(ByteView message) {
  if (Status s = wait_(ctx_.first); !s) return Fail(s.error());
  return inner_->Write(message);
}

Status localForwardingChannel::Close() {
  ctx_.second();
  return inner_->Close();
}

Result<std::size_t> continuationTargetChannel::Write(ByteView message) {
  if (message.size() == 1 && retire_) retire_();
  return inner_->Write(message);
}

}  // namespace kiv::p2p::ruri
