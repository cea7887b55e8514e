#include "p2p/outbound/websocket.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "p2p/outbound/http_internal.h"

namespace kiv::p2p::outbound {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// How long Close waits for the peer's closing frame before it cuts the connection.
constexpr Duration kCloseWait = std::chrono::seconds(5);

Error WebSocketError(const Error& cause) { return Error::Wrap("websocket: ", cause); }

// The peer's close status a failed read carries.
struct PeerClosed {
  uint16_t code = 0;
};

// The failure of a read, marked with what the WebSocket layer knows of it (run on the
// connection's own thread, where its close reason may be read).
Error ReadError(UpgradedStream::WS& ws, const Error& cause) {
  const error_code* ec = As<error_code>(cause);
  if (ec != nullptr && *ec == websocket::error::message_too_big) return ErrMessageTooBig().Because(cause);
  Error err = WebSocketError(cause);
  if (ec != nullptr && *ec == websocket::error::closed) {
    const auto code = static_cast<uint16_t>(ws.reason().code);
    err = err.WithPayload(PeerClosed{code == 0 ? kCloseNoStatus : code});
  }
  return err;
}

// Closes the adopted stream when there is one, else cuts the connection.
Status CloseAdopted(UpgradedStream& up) {
  if (up.adopted) return up.adopted->Close();
  up.Cut();
  return Ok();
}

class UpgradedSocket final : public Socket {
 public:
  explicit UpgradedSocket(std::weak_ptr<UpgradedStream> up) : up_(std::move(up)) {}
  Status Close() override {
    if (auto up = up_.lock()) up->Cut();
    return Ok();
  }

 private:
  std::weak_ptr<UpgradedStream> up_;
};

class OwnedUpgradeTransport final : public Transport {
 public:
  OwnedUpgradeTransport(std::shared_ptr<Transport> inner, Adopter adopt) : inner_(std::move(inner)), adopt_(std::move(adopt)) {}

  Result<Response> RoundTrip(const Context& ctx, Request& request) override {
    struct Kept {
      std::mutex mu;
      std::shared_ptr<Socket> stream;
      bool offered = false;
      bool refused = false;
    };
    auto kept = std::make_shared<Kept>();
    Request sent = request;
    Adopter adopt = adopt_;
    AddGotConn(sent, [kept, adopt](std::shared_ptr<Socket> socket) {
      Adopted adopted = adopt(std::move(socket));
      std::lock_guard lock(kept->mu);
      kept->offered = true;
      kept->stream = adopted.stream;
      kept->refused = !adopted.accepted;
    });
    auto response = inner_->RoundTrip(ctx, sent);
    std::shared_ptr<Socket> stream;
    bool refused = false;
    {
      std::lock_guard lock(kept->mu);
      stream = kept->stream;
      refused = kept->refused;
    }
    if (response && response->status == 101) {
      if (!response->upgraded) {
        if (stream) (void)stream->Close();
        return Fail(ErrUpgradedSocketUnavailable());
      }
      if (stream) {
        response->upgraded->adopted = stream;
        return response;
      }
      Adopted late = adopt(std::make_shared<UpgradedSocket>(response->upgraded));
      if (!late.accepted) {
        response->upgraded->Cut();
        return Fail(Canceled());
      }
      response->upgraded->adopted = late.stream;
      return response;
    }
    if (stream) (void)stream->Close();
    // An owner that refused the connection had already shut down and cut it: the dial failed
    // because of that shutdown.
    if (refused) return Fail(Canceled());
    return response;
  }

  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<Transport> inner_;
  Adopter adopt_;
};

}  // namespace

KIV_DEFINE_SENTINEL(ErrMessageTooBig, "websocket: message too big")

std::optional<uint16_t> PeerCloseStatus(const Error& err) {
  if (const PeerClosed* closed = As<PeerClosed>(err)) return closed->code;
  return std::nullopt;
}

bool IsNetworkFailure(const Error& err) {
  const error_code* ec = As<error_code>(err);
  if (ec == nullptr) return false;
  namespace aerr = asio::error;
  return *ec == aerr::eof || *ec == aerr::connection_reset || *ec == aerr::connection_aborted ||
         *ec == aerr::broken_pipe || *ec == aerr::operation_aborted || *ec == aerr::bad_descriptor ||
         *ec == aerr::not_connected || *ec == aerr::shut_down || *ec == asio::ssl::error::stream_truncated ||
         *ec == beast::http::error::end_of_stream;
}

bool IsNetworkOperationError(const Error& err) {
  const error_code* ec = As<error_code>(err);
  if (ec == nullptr) return false;
  const auto& category = ec->category();
  return category == boost::system::system_category() || category == asio::error::get_netdb_category() ||
         category == asio::error::get_addrinfo_category() || category == asio::error::get_misc_category();
}

bool IsCertificateFailure(const Error& err) {
  if (Is(err, ErrServiceTLSRejected()) || Is(err, ErrProxyTLSUntrusted())) return true;
  const error_code* ec = As<error_code>(err);
  return ec != nullptr && ec->category() == asio::error::get_ssl_category();
}

std::shared_ptr<Transport> MakeOwnedUpgradeTransport(std::shared_ptr<Transport> inner, Adopter adopt) {
  return std::make_shared<OwnedUpgradeTransport>(std::move(inner), std::move(adopt));
}


// The write lock: a lock that a close can wait for with a limit. (A condition variable over a
// flag rather than std::timed_mutex, whose timed wait the thread sanitizer cannot follow.)
class WriteLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return !held_; });
    held_ = true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A message is read in pieces smaller than the WebSocket layer's own read buffer, into the
// message's secret text. Pieces that small always pass through that buffer rather than being
// read straight into the caller's room, so every byte read from the connection lands there,
// where the connection's end wipes it (see UpgradedStream), and in the message, which wipes
// itself.
// (That buffer holds 1,536 bytes of frames and room for a control frame.)
constexpr std::size_t kReadPiece = 1024;

void ReadPieces(UpgradedStream::WS* ws, std::shared_ptr<Message> message, detail::IoHandler done) {
  const std::size_t had = message->data.size();
  message->data.resize(had + kReadPiece);
  ws->async_read_some(asio::buffer(message->data.data() + had, kReadPiece),
                      [ws, message, had, done = std::move(done)](error_code ec, std::size_t n) mutable {
                        message->data.resize(had + n);
                        if (ec) return done(ec, 0);
                        if (!ws->is_message_done()) return ReadPieces(ws, std::move(message), std::move(done));
                        done(ec, message->data.size());
                      });
}

class WebSocket::Impl {
 public:
  Impl(std::shared_ptr<UpgradedStream> up, Clock& clock) : up_(std::move(up)), clock_(clock) {}
  ~Impl() {
    std::lock_guard lock(close_mu_);
    if (!closed_) (void)CloseAdopted(*up_);
  }

  void SetReadLimit(std::size_t bytes) {
    up_->chain().io().Run([&] { up_->ws().read_message_max(bytes); });
  }

  // Once a read has failed, every later read returns that failure without touching the stream:
  // the stream is failed then, and reading it again (after a message over the limit, for one)
  // trips the WebSocket layer's own assertion.
  Result<Message> Read(const Context& ctx) {
    std::lock_guard read_lock(read_mu_);
    if (read_failed_) return Fail(*read_failed_);
    auto message = std::make_shared<Message>();
    auto* ws = &up_->ws();
    auto n = up_->chain().Await(ctx, [ws, message](detail::IoHandler h) { ReadPieces(ws, message, std::move(h)); });
    if (!n) {
      // A read the peer's close ended carries its status even when the caller's context ended at
      // the same time: the close, not the context, is what ended it.
      const error_code* ec = As<error_code>(n.error());
      const bool peer_closed = ec != nullptr && *ec == websocket::error::closed;
      if (ctx.Done() && !peer_closed) {
        read_failed_ = n.error();
      } else {
        up_->chain().io().Run([&] { read_failed_ = ReadError(*ws, n.error()); });
      }
      return Fail(*read_failed_);
    }
    up_->chain().io().Run([&] { message->type = ws->got_text() ? MessageType::kText : MessageType::kBinary; });
    return std::move(*message);
  }

  Status Write(const Context& ctx, MessageType type, std::string_view data) {
    std::lock_guard lock(write_mu_);  // writes are serialised
    auto copy = std::make_shared<SecretText>(data);
    auto* ws = &up_->ws();
    bool text = type == MessageType::kText;
    auto n = up_->chain().Await(ctx, [ws, copy, text](detail::IoHandler h) {
      ws->text(text);
      ws->async_write(asio::buffer(copy->data(), copy->size()), [copy, h](error_code ec, std::size_t k) { h(ec, k); });
    });
    if (!n) return Fail(ctx.Done() ? n.error() : WebSocketError(n.error()));
    return Ok();
  }

  void Cut() {
    if (up_->adopted) (void)up_->adopted->Close();
    up_->Cut();
  }

  Status Close(uint16_t code, std::string_view reason) {
    std::lock_guard close_lock(close_mu_);
    if (closed_) return close_result_;
    closed_ = true;
    // A write stuck on a peer that stopped reading holds the write lock: waiting for it no
    // longer than the close wait, and cutting the connection when it does not come free, ends
    // that write too (its failure frees the lock), so Close is bounded however silent the peer.
    std::unique_lock lock(write_mu_, std::defer_lock);
    if (lock.try_lock_for(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait))) {
      auto [ctx, cancel] = WithTimeout(Context::Background(clock_), kCloseWait);
      auto* ws = &up_->ws();
      websocket::close_reason why(static_cast<websocket::close_code>(code), std::string(reason));
      (void)up_->chain().Await(ctx, [ws, why](detail::IoHandler h) {
        ws->async_close(why, [h](error_code ec) { h(ec, 0); });
      });
      lock.unlock();
    }
    // The adopted socket first, then the connection itself.
    close_result_ = CloseAdopted(*up_);
    up_->Cut();
    return close_result_;
  }

 private:
  std::shared_ptr<UpgradedStream> up_;
  Clock& clock_;
  std::mutex read_mu_;
  std::optional<Error> read_failed_;  // guarded by read_mu_
  WriteLock write_mu_;
  std::mutex close_mu_;
  bool closed_ = false;
  Status close_result_ = Ok();
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;
void WebSocket::SetReadLimit(std::size_t bytes) { impl_->SetReadLimit(bytes); }
Result<Message> WebSocket::Read(const Context& ctx) { return impl_->Read(ctx); }
Status WebSocket::Write(const Context& ctx, MessageType type, std::string_view data) { return impl_->Write(ctx, type, data); }
Status WebSocket::Close(uint16_t code, std::string_view reason) { return impl_->Close(code, reason); }
void WebSocket::Cut() { impl_->Cut(); }

namespace {

// The WebSocket client: its opening handshake is one request through the HTTP client, and a
// 101 reply's connection becomes the WebSocket.
Result<WebSocketDial> ClientDial(const Context& ctx, std::string_view url, const HttpClient& client) {
  Request request;
  request.url = std::string(url);
  request.websocket_upgrade = true;
  auto response = client.Do(ctx, std::move(request));
  if (!response) {
    if (IsContextError(response.error())) return Fail(response.error());
    return Fail(Error::Wrap("websocket: failed to dial: ", response.error()));
  }
  if (response->status != 101 || !response->upgraded) {
    Response reply = std::move(*response);
    reply.upgraded.reset();
    return Fail(Error::New("websocket: bad handshake, status " + std::to_string(reply.status)).WithPayload(std::move(reply)));
  }
  WebSocketDial out;
  out.conn = std::make_unique<WebSocket>(std::make_unique<WebSocket::Impl>(response->upgraded, ctx.clock()));
  out.response = std::move(*response);
  out.response.upgraded.reset();
  return out;
}

}  // namespace

Result<WebSocketDial> DialWebSocketOwned(const Context& ctx, std::string_view url, std::shared_ptr<HttpClient> client,
                                         const Policy& policy, Adopter adopt) {
  Policy chosen = policy;
  if (!chosen && client) chosen = client->SafePolicy();
  if (!chosen) {
    auto env = Policy::FromEnvironment();
    if (!env) return Fail(env.error());
    chosen = *env;
  }
  auto safe = chosen.HTTPClient(client);
  if (!safe) return Fail(safe.error());
  std::shared_ptr<HttpClient> dialer = *safe ? *safe : std::make_shared<HttpClient>();
  if (adopt) {
    auto owned = std::make_shared<HttpClient>(*dialer);
    owned->set_transport(MakeOwnedUpgradeTransport(dialer->transport() ? dialer->transport() : DefaultTransport(), adopt));
    dialer = owned;
  }
  auto dialed = ClientDial(ctx, url, *dialer);
  if (!dialed && chosen.Active()) return Fail(RedactError(dialed.error()));
  return dialed;
}

Result<WebSocketDial> DialWebSocket(const Context& ctx, std::string_view url, std::shared_ptr<HttpClient> client,
                                    const Policy& policy) {
  return DialWebSocketOwned(ctx, url, std::move(client), policy, nullptr);
}

}  // namespace kiv::p2p::outbound
