#include "p2p/ruriclient/channelv3.h"

#include <cctype>
#include <string>
#include <string_view>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/sync/select.h"
#include "p2p/ruri/streamcontrol.h"

namespace kiv::p2p::ruriclient {

LossVerdict ClassifySocketFailure(const ChannelFacts& channel, const SocketFailure& failure) {
  if (channel.fatal || channel.owner_ended) return LossVerdict::kFatal;
  const bool orderly_close = failure.close_code && (*failure.close_code == 1000 || *failure.close_code == 1001);
  // A close is its own class: an orderly one (1000, 1001) may be a loss.
  if (failure.kind == SocketErrorKind::kTooBig || (failure.close_code && !orderly_close) ||
      (failure.kind == SocketErrorKind::kOther && !failure.close_code)) {
    return LossVerdict::kFatal;
  }
  if (channel.closed) return LossVerdict::kNothing;
  if (failure.operation_ctx_ended || channel.ctx_ended) return LossVerdict::kFatal;
  if (orderly_close || failure.kind == SocketErrorKind::kNetwork) return LossVerdict::kSocketLoss;
  return LossVerdict::kFatal;
}

}  // namespace kiv::p2p::ruriclient

namespace kiv::p2p::ruriclient {

KIV_DEFINE_SENTINEL(errSocketLoss, "ruzozar: socket loss")

ChannelEnd NextChannelEnd(ChannelEnd from, ChannelEndEvent event) {
  if (from == ChannelEnd::kFatal || event == ChannelEndEvent::kFatal) return ChannelEnd::kFatal;
  return ChannelEnd::kLost;
}

Error NewAvailabilityError(Duration delay) {
  return Error::WithCause("ruzozar: signaling temporarily unavailable", errSocketLoss())
      .WithPayload(clientAvailabilityV3{delay});
}

bool clientDialRetryableV3(const Context& dial_ctx, const outbound::Response* response, const Error& err) {
  if (outbound::IsCertificateFailure(err)) return false;
  if (Is(err, Canceled()) || (dial_ctx.Done() && Is(*dial_ctx.Err(), Canceled()))) return false;
  if (response != nullptr) {
    const unsigned s = response->status;
    return s == 429 || s == 502 || s == 503 || s == 504;
  }
  const bool deadline = Is(err, DeadlineExceeded()) || (dial_ctx.Done() && Is(*dial_ctx.Err(), DeadlineExceeded()));
  return deadline || outbound::IsNetworkOperationError(err);
}

namespace {

const Error& Refused() { return ruri::ErrAdmissionRefused(); }

bool IsProxyError(const Error& err) {
  for (const Error* e : {&outbound::ErrProxyAuthRequired(), &outbound::ErrProxyAuthUnsupported(),
                         &outbound::ErrProxyUnavailable(), &outbound::ErrProxyTLSUntrusted(),
                         &outbound::ErrServiceTLSRejected(), &outbound::ErrStrictPolicyConflict(),
                         &outbound::ErrInvalidProxyConfiguration(), &outbound::ErrUnsupportedProxyScheme()}) {
    if (Is(err, *e)) return true;
  }
  return false;
}

// The URL the channel dials: "wss", or "ws" to a literal loopback address.
Result<std::string> SignallingURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail(Refused());
  boost::urls::url url(*parsed);
  if (url.has_userinfo() || url.has_fragment()) return Fail(Refused());
  std::string scheme = url.scheme();
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") scheme = "wss";
  if (scheme == "http") scheme = "ws";
  if (scheme != "wss" && scheme != "ws") return Fail(Refused());
  if (scheme == "ws") {
    const auto type = url.host_type();
    const bool loopback = (type == boost::urls::host_type::ipv4 && url.host_ipv4_address().is_loopback()) ||
                          (type == boost::urls::host_type::ipv6 && url.host_ipv6_address().is_loopback());
    if (!loopback) return Fail(Refused());
  }
  if (url.encoded_host().empty()) return Fail(Refused());
  url.set_scheme(scheme);
  return std::string(url.buffer());
}

SocketErrorKind KindOf(const Error& err) {
  if (Is(err, outbound::ErrMessageTooBig())) return SocketErrorKind::kTooBig;
  if (outbound::IsNetworkFailure(err)) return SocketErrorKind::kNetwork;
  if (IsContextError(err)) return SocketErrorKind::kCanceled;
  return SocketErrorKind::kOther;
}

}  // namespace

Result<std::shared_ptr<clientChannelV3>> dialClientModeV3(const Context& dial_ctx, const Context& owner,
                                                         std::string_view url,
                                                         std::shared_ptr<outbound::HttpClient> client,
                                                         const outbound::Policy& policy) {
  auto target = SignallingURL(url);
  if (!target) return Fail(target.error());
  auto dialed = outbound::DialWebSocketOwned(dial_ctx, *target, std::move(client), policy, nullptr);
  if (!dialed) {
    const Error& err = dialed.error();
    if (IsProxyError(err)) return Fail(Refused().Because(err));
    const outbound::Response* response = As<outbound::Response>(err);
    if (!owner.Done() && clientDialRetryableV3(dial_ctx, response, err)) {
      Duration delay = Duration::zero();
      if (response != nullptr) {
        if (auto value = response->Get("Retry-After")) delay = clientRetryAfterV3(*value, dial_ctx.clock().Now());
      }
      return Fail(NewAvailabilityError(delay));
    }
    return Fail(Refused());
  }
  dialed->conn->SetReadLimit(kChannelReadLimit);
  std::shared_ptr<clientChannelV3> channel(new clientChannelV3(std::move(dialed->conn), owner));
  std::thread([channel, done = channel->done_]() mutable {
    channel->ReadTask();
    channel.reset();
    done->Fire();
  }).detach();
  return channel;
}

clientChannelV3::clientChannelV3(std::unique_ptr<outbound::WebSocket> ws, const Context& owner)
    : clientChannelV3(std::move(ws), owner, WithCancel(owner)) {}

clientChannelV3::clientChannelV3(std::unique_ptr<outbound::WebSocket> ws, const Context& owner,
                                 std::pair<Context, Canceler> child)
    : ws_(std::move(ws)), owner_(owner), ctx_(std::move(child.first)), cancel_(std::move(child.second)) {}

clientChannelV3::~clientChannelV3() { cancel_(); }

void clientChannelV3::FatalLocked() {
  end_ = NextChannelEnd(end_, ChannelEndEvent::kFatal);
}

void clientChannelV3::recordFatal() {
  {
    std::lock_guard lock(mu_);
    FatalLocked();
  }
  cancel_();
}

void clientChannelV3::rejectRead() { recordFatal(); }

void clientChannelV3::close() {
  recordFatal();
  closeTransport();
}

void clientChannelV3::closeTransport() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cancel_();
    ws_->Cut();
  });
}

void clientChannelV3::SetAccessDevice(bool on) {
  std::lock_guard lock(mu_);
  accessDevice_ = on;
}

bool clientChannelV3::Fatal() const {
  std::lock_guard lock(mu_);
  return end_ == ChannelEnd::kFatal;
}

bool clientChannelV3::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void clientChannelV3::ReadTask() {
  for (;;) {
    auto read = ws_->Read(ctx_);
    if (!read) {
      markSocketLoss(read.error(), ctx_);
      break;
    }
    if (read->type != outbound::MessageType::kText) {
      rejectRead();
      break;
    }
    auto frame = ruzozarwirev3::Decode(std::string_view(read->data.data(), read->data.size()));
    if (!frame || frame->Kind() == "session-terminal-v3" || frame->Kind() == "wire-error-v3") {
      rejectRead();
      break;
    }
    bool accepted = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_ && !next_.empty() && frame->Kind() == next_) {
        accepted = true;
        next_.clear();
        if (frame->Kind() == "connect-ok-v3") next_ = accessDevice_ ? "access-device-challenge-v3" : "challenge";
        if (frame->Kind() == "access-device-authorized-v3") next_ = "challenge";
      } else if (transport_ && frame->Kind() == "candidate-v3") {
        accepted = true;
      }
    }
    if (!accepted || !in_.TrySend(std::move(*frame))) {
      rejectRead();
      break;
    }
  }
  closeTransport();
}

Status clientChannelV3::arm(std::string_view kind, bool candidates) {
  std::lock_guard lock(mu_);
  if ((kind == "resume-challenge-v3" || kind == "resume-ok-v3") && !resume_) return Fail(Refused());
  if (kind == "lease-renew-ok-v3" && !continuation_) return Fail(Refused());
  if (kind.empty() || closed_ || ctx_.Done() || !next_.empty()) return Fail(Refused());
  next_ = std::string(kind);
  transport_ = candidates;
  return Ok();
}

Status clientChannelV3::send(const Context& ctx, const ruzozarwirev3::Message& frame) {
  const std::string& kind = frame.Kind();
  if (frame.Empty()) return Fail(Refused());
  {
    std::lock_guard lock(mu_);
    static constexpr std::string_view kAlways[] = {"client-auth-v3", "connect-init-v3", "access-device-proof-v3",
                                                   "pake-a",         "confirm-a",       "offer-v3",
                                                   "candidate-v3",   "session-cancel-v3"};
    bool allowed = false;
    for (std::string_view k : kAlways) allowed = allowed || kind == k;
    if (kind == "lease-renew-v3") allowed = continuation_;
    if (kind == "resume-init-v3" || kind == "resume-proof-v3") allowed = resume_;
    if (!allowed) return Fail(Refused());
  }
  auto bytes = ruzozarwirev3::Encode(frame);
  if (!bytes) return Fail(Refused());
  std::lock_guard write(write_mu_);
  if (ctx_.Done()) return Fail(Refused());
  if (Status st = ws_->Write(ctx, outbound::MessageType::kText, *bytes); !st) {
    markSocketLoss(st.error(), ctx);
    closeTransport();
    return Fail(Refused());
  }
  return Ok();
}

Result<ruzozarwirev3::Message> clientChannelV3::receive(const Context& ctx, std::string_view kind) {
  if (ctx.Done() || ctx_.Done()) return Fail(Refused());
  auto ready = sync::Select(ctx, {sync::Case::Done(ctx_), in_});
  if (!ready || *ready == 0) return Fail(Refused());
  auto frame = in_.TryReceive();
  if (!frame || ctx.Done() || ctx_.Done() || frame->Kind() != kind) return Fail(Refused());
  return std::move(*frame);
}

void clientChannelV3::markSocketLoss(const Error& err, const Context& operation_ctx) {
  SocketFailure failure;
  failure.kind = KindOf(err);
  failure.close_code = outbound::PeerCloseStatus(err);
  failure.operation_ctx_ended = operation_ctx.Done();
  std::lock_guard lock(mu_);
  const ChannelFacts facts{end_ == ChannelEnd::kFatal, owner_.Done(), closed_, ctx_.Done()};
  switch (ClassifySocketFailure(facts, failure)) {
    case LossVerdict::kNothing:
      break;
    case LossVerdict::kSocketLoss:
      end_ = NextChannelEnd(end_, ChannelEndEvent::kLoss);
      break;
    case LossVerdict::kFatal:
      FatalLocked();
      break;
  }
}

Status clientChannelV3::activateContinuation() {
  std::lock_guard lock(mu_);
  if (closed_ || ctx_.Done() || !next_.empty() || !transport_) return Fail(Refused());
  continuation_ = true;
  return Ok();
}

Status clientChannelV3::beginResume() {
  std::lock_guard lock(mu_);
  if (closed_ || ctx_.Done() || next_ != "client-auth-ok-v3") return Fail(Refused());
  resume_ = true;
  return Ok();
}

Status clientChannelV3::finishResume() {
  std::lock_guard lock(mu_);
  if (!resume_ || closed_ || ctx_.Done() || !next_.empty()) return Fail(Refused());
  continuation_ = true;
  transport_ = true;
  resume_ = false;
  return Ok();
}

bool clientChannelV3::lostSocket() {
  std::lock_guard lock(mu_);
  if (owner_.Done()) FatalLocked();
  return end_ == ChannelEnd::kLost;
}

void clientChannelV3::replaceTimedOutRenewal() {
  {
    std::lock_guard lock(mu_);
    if (!owner_.Done()) end_ = NextChannelEnd(end_, ChannelEndEvent::kLoss);
  }
  closeTransport();
}

}  // namespace kiv::p2p::ruriclient
