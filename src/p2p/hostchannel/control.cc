#include "p2p/hostchannel/control.h"

#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostchannel/registration.h"
#include "p2p/ruzozarwirev3/host.h"

namespace kiv::p2p::hostchannel {

namespace wire = ruzozarwirev3;

namespace {


// The authenticated channel. Calls on the connection hold `calls_` shared; Close cuts them
// through `closing_`, then takes it whole and drops the connection, which cuts it.
class socketControlChannel final : public ControlDuplex {
 public:
  socketControlChannel(std::unique_ptr<outbound::WebSocket> ws, std::string channel, std::string host)
      : ws_(std::move(ws)),
        channel_(std::move(channel)),
        host_(std::move(host)),
        closing_(WithCancel(Context::Background())) {}
  ~socketControlChannel() override { Close(); }

  std::string ChannelID() const override { return channel_; }
  std::string HostID() const override { return host_; }

  void Close() override {
    closing_.second();
    std::unique_lock l(calls_);
    ws_.reset();
  }

  Result<Bytes> Read(const Context& ctx) override {
    std::shared_lock l(calls_);
    if (!ws_) return Fail(Canceled());
    auto child = WithCancel(ctx);
    std::stop_callback cut(closing_.first.StopToken(), [&child] { child.second(); });
    auto m = ws_->Read(child.first);
    if (!m) return Fail(m.error());
    if (m->type != outbound::MessageType::kText) return Fail(hostadapter::ErrServerAgreementRequired());
    const std::string_view text = m->data.view();
    return Bytes(reinterpret_cast<const std::byte*>(text.data()),
                 reinterpret_cast<const std::byte*>(text.data()) + text.size());
  }

  Status Write(const Context& ctx, ByteView payload) override {
    if (payload.empty() || payload.size() > kControlFrameLimit) return Fail(hostadapter::ErrServerAgreementRequired());
    std::shared_lock l(calls_);
    if (!ws_) return Fail(Canceled());
    auto child = WithCancel(ctx);
    std::stop_callback cut(closing_.first.StopToken(), [&child] { child.second(); });
    return ws_->Write(child.first, outbound::MessageType::kText,
                      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  }

 private:
  std::unique_ptr<outbound::WebSocket> ws_;
  const std::string channel_;
  const std::string host_;
  std::shared_mutex calls_;
  std::pair<Context, Canceler> closing_;
};

// The exchange after the dial; every failure leaves the caller to cut the connection.
Result<std::string> Authenticate(const Context& ctx, outbound::WebSocket& ws, const hostadapter::SupervisorConfig& c) {
  auto opened = OpenScope(ctx, ws, c, "control", "control-auth-challenge-v3");
  if (!opened) return Fail(opened.error());
  const wire::SignedControlAuthChallenge challenge = opened->challenge.AsControlAuthChallenge().first.Body;
  // No serving tuple here: the generation expected is the challenge's own.
  const uint64_t generation = challenge.Value.AssociationGeneration;
  auto expectation = wire::NewControlAuthChallengeExpectation(opened->proof, generation);
  if (!expectation) return Fail(expectation.error());
  auto now = CheckTime(c);
  if (!now) return Fail(now.error());
  if (auto s = wire::VerifyControlAuthChallenge(*now, challenge, c.FramePins, *expectation); !s) {
    return Fail(s.error());
  }
  auto challenge_digest = wire::ControlAuthChallengeDigest(challenge.Value);
  if (!challenge_digest) return Fail(challenge_digest.error());
  const std::string challenge_digest64 = encoding::Base64UrlEncode(*challenge_digest);

  wire::ControlAuthProofBody proof{challenge_digest64, std::string(kControlCapability), ""};
  auto proof_bytes = wire::ControlAuthProofBytes(proof);
  if (!proof_bytes) return Fail(proof_bytes.error());
  auto sig = crypto::Ed25519Sign(c.HostPriv.secret(), *proof_bytes);
  if (!sig) return Fail(sig.error());
  proof.ConnectorSigBase64 = encoding::Base64UrlEncode(*sig);
  if (auto s = WriteFrame(ctx, ws, wire::NewControlAuthProof(proof)); !s) return Fail(s.error());

  auto reply = wire::NewHostAuthReplyContext({"control", opened->request_id, c.HostID, opened->socket_identity,
                                              challenge.Value.ChannelID, challenge_digest64, opened->connector_pub,
                                              generation, 0, "", ""});
  if (!reply || !reply->valid()) return Fail(wire::ErrInvalidExpectation());
  if (auto s = AwaitHostAuthOK(ctx, ws, c, std::move(*reply)); !s) return Fail(s.error());
  return challenge.Value.ChannelID;
}

Result<std::unique_ptr<socketControlChannel>> Dial(const Context& ctx, const hostadapter::SupervisorConfig& c) {
  auto ws = DialSignal(ctx, c, kControlFrameLimit);
  if (!ws) return Fail(ws.error());
  auto channel = Authenticate(ctx, **ws, c);
  if (!channel) return Fail(channel.error());  // dropping ws cuts the connection
  return std::make_unique<socketControlChannel>(std::move(*ws), std::move(*channel), c.HostID);
}

// Immutable after creation; dials may run at once, each with its own connection and ids.
class controlDialer final : public ControlDialer, public ControlDuplexDialer {
 public:
  explicit controlDialer(hostadapter::SupervisorConfig c) : c_(std::move(c)) {}
  Result<std::unique_ptr<ControlChannel>> DialControl(const Context& ctx) const override {
    auto ch = Dial(ctx, c_);
    if (!ch) return Fail(ch.error());
    return std::unique_ptr<ControlChannel>(std::move(*ch));
  }
  Result<std::unique_ptr<ControlDuplex>> DialControlDuplex(const Context& ctx) const override {
    auto ch = Dial(ctx, c_);
    if (!ch) return Fail(ch.error());
    return std::unique_ptr<ControlDuplex>(std::move(*ch));
  }

 private:
  const hostadapter::SupervisorConfig c_;
};

}  // namespace

Result<std::unique_ptr<ControlDuplexDialer>> NewControlDuplexDialer(const hostadapter::SupervisorConfig& c) {
  auto n = hostadapter::normalize(c);
  if (!n) return Fail(n.error());
  return std::unique_ptr<ControlDuplexDialer>(std::make_unique<controlDialer>(std::move(*n)));
}

Result<std::unique_ptr<ControlDialer>> NewControlDialer(const hostadapter::SupervisorConfig& c) {
  auto n = hostadapter::normalize(c);
  if (!n) return Fail(n.error());
  return std::unique_ptr<ControlDialer>(std::make_unique<controlDialer>(std::move(*n)));
}

}  // namespace kiv::p2p::hostchannel
