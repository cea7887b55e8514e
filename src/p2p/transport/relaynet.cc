#include "p2p/transport/relaynet.h"

#include <cctype>
#include <stop_token>

namespace kiv::p2p::transport {

TurnsDialer::TurnsDialer(Context ctx, outbound::Policy policy, std::string endpoint,
                         std::function<void(const Error&)> on_error)
    : ctx_(std::move(ctx)), policy_(std::move(policy)), endpoint_(std::move(endpoint)), on_error_(std::move(on_error)) {}

Result<std::unique_ptr<outbound::Conn>> TurnsDialer::Dial(std::string_view network, std::string_view address) {
  {
    std::lock_guard lock(mu_);
    if (address != endpoint_ || (network != "tcp" && network != "tcp4" && network != "tcp6")) {
      return Fail(outbound::ErrInvalidProxyConfiguration());
    }
    if (used_) return Fail(outbound::ErrRelayFallbackExhausted());
    used_ = true;
  }
  auto conn = policy_.DialTURNS(ctx_, address);
  std::optional<Error> err;
  if (!conn) {
    err = conn.error();
  } else if (!(*conn)->LocalAddress() || !(*conn)->RemoteAddress()) {
    (void)(*conn)->Close();
    err = outbound::ErrInvalidProxyConfiguration();
  }
  if (err) {
    if (on_error_) on_error_(*err);
    return Fail(*err);
  }
  return LifetimeConn(ctx_, std::move(*conn));
}

namespace {

class Lifetime final : public outbound::Conn {
 public:
  Lifetime(const Context& ctx, std::unique_ptr<outbound::Conn> conn) : conn_(std::move(conn)) {
    outbound::Conn* raw = conn_.get();
    watch_ = std::make_unique<std::stop_callback<std::function<void()>>>(ctx.StopToken(),
                                                                         std::function<void()>([raw] { (void)raw->Close(); }));
  }
  ~Lifetime() override { (void)Close(); }
  Result<std::size_t> Read(const Context& ctx, std::span<std::byte> buf) override { return conn_->Read(ctx, buf); }
  Status Write(const Context& ctx, ByteView data) override { return conn_->Write(ctx, data); }
  std::optional<outbound::TCPAddress> LocalAddress() const override { return conn_->LocalAddress(); }
  std::optional<outbound::TCPAddress> RemoteAddress() const override { return conn_->RemoteAddress(); }
  Status Close() override {
    {
      std::lock_guard lock(mu_);
      watch_.reset();  // waits for a watch already running
    }
    return conn_->Close();
  }

 private:
  std::unique_ptr<outbound::Conn> conn_;
  std::mutex mu_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> watch_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<outbound::Conn> LifetimeConn(const Context& ctx, std::unique_ptr<outbound::Conn> conn) {
  return std::make_unique<Lifetime>(ctx, std::move(conn));
}

KIV_DEFINE_SENTINEL(ErrTURNRelayUnavailable, "transport: TURN relay unavailable")

Error RelayAllocationFailure(const relayplan::relayAttempt& attempt) {
  // Only a TURNS relay on port 443 has an endpoint; a plan's other relay is its last server.
  if (!attempt.endpoint.empty() || attempt.servers.empty() || attempt.servers.back().URLs.empty()) {
    return outbound::ErrTURNS443Unavailable();
  }
  const std::string& url = attempt.servers.back().URLs.front();
  // No relay at all: the stack allocates nothing, so this is never reported.
  if (url.rfind("turn", 0) != 0) return outbound::ErrTURNS443Unavailable();
  return Error::Wrap("", ErrTURNRelayUnavailable(), ": " + url);
}

std::function<void(stack::LogLevel, std::string_view)> OutboundLogger(std::function<void(const Error&)> on_error,
                                                                      Error relay_failure) {
  return [on_error, relay_failure](stack::LogLevel level, std::string_view text) {
    if (!on_error || (level != stack::LogLevel::kWarn && level != stack::LogLevel::kError)) return;
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("failed to allocate") != std::string::npos) on_error(relay_failure);
  };
}

}  // namespace kiv::p2p::transport
