// The fence a stream session's prelude runs behind. Before a "stream" session's bytes are
// bridged, the caller's prelude obtains the one-time stream credential on the data channel; the
// fence carries the stream's verified identity (its binding input and the setup bound to it),
// lets the prelude commit its effect only while that identity holds and the link allows it, and
// tells it when the stream is retired. Retirement is final and waits for a running commit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/bytes/bytes.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/transport/channel.h"

namespace kiv::p2p::ruriclient {

// A step run behind the fence; its error is the commit's.
using Action = std::function<Status()>;
// The creator's gate around every commit: it runs `step` (or refuses) and returns its result.
using CommitGate = std::function<Status(const Context& ctx, const Action& step)>;

class clientStreamFence;

// A reference to one stream's fence; empty when default-made.
class VerifiedClientStream {
 public:
  VerifiedClientStream() = default;
  explicit VerifiedClientStream(std::shared_ptr<clientStreamFence> state) : state_(std::move(state)) {}

  // Copies of the binding input and of the setup with its binding digest; empty without a fence.
  streamcredentialv1::VerifiedBindingInput Binding() const;
  streamcredentialv1::Setup Setup() const;
  // Runs `action` through the creator's gate, under the fence lock, only while the stream is not
  // retired, the context runs, the proposed setup has not expired and matches the verified one
  // (request, boot, worker and offer ids aside; its deadline no later). Refusals are
  // "STREAM_CREDENTIAL_DENIED" and "STREAM_GENERATION_CHANGED".
  Status Commit(const Context& ctx, const streamcredentialv1::Setup& proposed, const Action& action) const;
  // Registers a callback run once when the stream is retired, and gives the function that takes
  // it back. On a stream already retired the callback runs at once and the result is
  // "STREAM_CREDENTIAL_DENIED". Callbacks run under the fence lock: they must not call back
  // into this stream.
  Result<std::function<void()>> OnRetired(std::function<void()> callback) const;

  const std::shared_ptr<clientStreamFence>& state() const { return state_; }

 private:
  std::shared_ptr<clientStreamFence> state_;
};

// The prelude the caller supplies: it runs on the data channel before the bridge, and an error
// aborts the session.
using ClientStreamPrelude = std::function<Status(const Context& ctx, streamcredentialv1::ByteStream& channel,
                                                const VerifiedClientStream& stream)>;

class clientStreamFence {
 public:
  clientStreamFence(const clientStreamFence&) = delete;
  clientStreamFence& operator=(const clientStreamFence&) = delete;

  // Retires the stream once: every registered callback runs, under the fence lock.
  void retire();

 private:
  friend class VerifiedClientStream;
  friend Result<std::shared_ptr<clientStreamFence>> newClientStream(Clock& clock, CommitGate commit,
                                                                    streamcredentialv1::VerifiedBindingInput binding,
                                                                    streamcredentialv1::Setup setup);
  clientStreamFence(Clock& clock, CommitGate commit, streamcredentialv1::VerifiedBindingInput binding,
                    streamcredentialv1::Setup setup);
  Status Step(const Context& ctx, const streamcredentialv1::Setup& proposed, const Action& action);

  Clock& clock_;
  std::mutex mu_;
  const streamcredentialv1::VerifiedBindingInput binding_;
  const streamcredentialv1::Setup setup_;
  const CommitGate commit_;
  bool retired_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> retirees_;
};

// The fence of a verified stream: refused ("STREAM_CREDENTIAL_DENIED") for a malformed binding
// input, a missing gate, a setup whose deadline is unset or not after the clock's now, or a setup
// naming another host, session, device, enrolment or attempt than the binding input. The setup
// kept carries the binding input's digest.
Result<std::shared_ptr<clientStreamFence>> newClientStream(Clock& clock, CommitGate commit,
                                                           streamcredentialv1::VerifiedBindingInput binding,
                                                           streamcredentialv1::Setup setup);

// Retires a fence that may be absent.
inline void retire(const std::shared_ptr<clientStreamFence>& fence) {
  if (fence != nullptr) fence->retire();
}

// The data channel read and written as a byte stream: each write is one message, reads take
// messages whole and keep what the caller did not ask for yet. What it read may be a credential:
// its buffer is zeroed once handed on, and when the stream ends.
class ChannelByteStream final : public streamcredentialv1::ByteStream {
 public:
  explicit ChannelByteStream(transport::DetachedChannel& ch) : ch_(ch) {}
  ~ChannelByteStream() override;
  ChannelByteStream(const ChannelByteStream&) = delete;
  ChannelByteStream& operator=(const ChannelByteStream&) = delete;
  Status ReadFull(const Context& ctx, std::span<std::byte> out) override;
  Status WriteAll(const Context& ctx, ByteView data) override;

 private:
  transport::DetachedChannel& ch_;
  Bytes buf_;             // the message being read
  std::size_t used_ = 0;  // its bytes already handed on
};

// The stream credential code a prelude's error carries, else "STREAM_NOT_READY": the caller
// sees the closed code vocabulary only.
streamcredentialv1::Code PreludeCode(const Error& err);

}  // namespace kiv::p2p::ruriclient
