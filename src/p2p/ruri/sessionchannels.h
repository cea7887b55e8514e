// The wrappers a session's data channel is bridged through: the local forwarding gate, which
// holds every read and write while forwarding is suspended and fails them once it may not resume,
// and the v3 continuation channel, whose one-byte control frame (end of stream or reset) stops the
// session before it is passed on.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/transport/channel.h"

namespace kiv::p2p::ruri {

using ForwardingGate = std::function<Status(const Context&)>;

class localForwardingChannel final : public transport::DetachedChannel {
 public:
  // The gate's context is a child of `parent`, ended by Close.
  localForwardingChannel(std::shared_ptr<transport::DetachedChannel> inner, ForwardingGate wait, const Context& parent);
  // The gate, the wrapped read, the gate again: a read the second gate refuses is dropped.
  Result<std::size_t> Read(std::span<std::byte> buf) override;
  Result<std::size_t> Write(ByteView message) override;
  Status Close() override;

 private:
  std::shared_ptr<transport::DetachedChannel> inner_;
  ForwardingGate wait_;
  std::pair<Context, Canceler> ctx_;
};

class continuationTargetChannel final : public transport::DetachedChannel {
 public:
  continuationTargetChannel(std::shared_ptr<transport::DetachedChannel> inner, std::function<void()> retire)
      : inner_(std::move(inner)), retire_(std::move(retire)) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Result<std::size_t> Write(ByteView message) override;
  Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<transport::DetachedChannel> inner_;
  std::function<void()> retire_;
};

}  // namespace kiv::p2p::ruri
