#include "p2p/signal/websocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

namespace kiv::p2p::signal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

Error LayerError(std::string_view what, const ErrorCode& ec) {
  return Error::New(fmt::format("websocket: {}: {}", what, ec.message()));
}

// The raw socket as the owner holds it. Cutting it shuts the descriptor down at once (the peer
// sees the TCP connection end; no close frame and no TLS alert are sent) and asks the I/O thread
// to close the socket, which ends every operation under way, a resolution or connect included.
struct RawSocket final : Closable {
  Status Close() override {
    std::lock_guard lock(mu);
    if (!cut) {
      cut = true;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      if (on_cut) on_cut();
    }
    return Ok();
  }
  // Records the descriptor of a freshly opened socket; false when the socket was cut already.
  bool Opened(int descriptor) {
    std::lock_guard lock(mu);
    fd = descriptor;
    return !cut;
  }
  // The connection is ending: the descriptor goes and nothing more is posted.
  void Detach() {
    std::lock_guard lock(mu);
    cut = true;
    fd = -1;
    on_cut = nullptr;
  }

  std::mutex mu;
  int fd = -1;                   // guarded by mu; -1 while no socket is open
  bool cut = false;              // guarded by mu
  std::function<void()> on_cut;  // guarded by mu; posts the close to the I/O thread
};

struct Pending {
  void Finish(const ErrorCode& e, std::size_t bytes) {
    {
      std::lock_guard lock(mu);
      ec = e;
      n = bytes;
      done = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  ErrorCode ec;
  std::size_t n = 0;
};

using Handler = std::function<void(const ErrorCode&, std::size_t)>;

template <class Stream>
class BeastConn final : public WebSocketConn {
 public:
  // `tls` is the TLS settings of a TLS stream (null for a plain one); the connection keeps them.
  BeastConn(Clock& clock, Duration close_timeout, std::shared_ptr<ssl::context> tls)
      : clock_(&clock),
        close_timeout_(close_timeout),
        guard_(asio::make_work_guard(ioc_)),
        resolver_(ioc_),
        tls_(std::move(tls)),
        ws_(MakeStream(ioc_, tls_.get())),
        raw_(std::make_shared<RawSocket>()) {
    ws_.read_message_max(0);  // no limit of the stream's own: Read applies the connection's
    raw_->on_cut = [this] {
      asio::post(ioc_, [this] {
        resolver_.cancel();
        ErrorCode ignored;
        Lowest().close(ignored);
      });
    };
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~BeastConn() override {
    if (owned_) (void)owned_->Close();
    (void)raw_->Close();
    raw_->Detach();
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }

  // Resolves, opens the socket, hands it to the adopter, connects, and runs the TLS handshake
  // (for a TLS stream) and the WebSocket upgrade, all under ctx.
  Status Connect(const Context& ctx, const std::string& host, const std::string& port,
                 const std::string& host_header, const std::string& target, const Adopter* adopt) {
    std::vector<tcp::endpoint> endpoints;
    ErrorCode literal_ec;
    asio::ip::address literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) {
      endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoi(port)));
    } else {
      tcp::resolver::results_type results;
      auto r = Await(ctx, [&](Handler h) {
        resolver_.async_resolve(host, port, [&, h](const ErrorCode& ec, tcp::resolver::results_type res) {
          results = std::move(res);
          h(ec, 0);
        });
      });
      if (!r) return Fail(IsContextError(r.error()) ? r.error() : LayerError("resolve", LastError()));
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
      // IPv4 first, as a loopback service listens there.
      std::stable_partition(endpoints.begin(), endpoints.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
    }
    if (endpoints.empty()) return Fail(Error::New("websocket: resolve: no address"));

    bool adopted = false;
    ErrorCode last;
    for (const tcp::endpoint& ep : endpoints) {
      auto opened = Await(ctx, [&](Handler h) {
        ErrorCode ec;
        if (Lowest().is_open()) Lowest().close(ec);
        Lowest().open(ep.protocol(), ec);
        if (!ec && !raw_->Opened(Lowest().native_handle())) ec = asio::error::operation_aborted;
        h(ec, 0);
      });
      if (!opened) return Fail(IsContextError(opened.error()) ? opened.error() : Canceled());
      if (!adopted && adopt != nullptr && *adopt) {
        auto [stream, kept] = (*adopt)(raw_);
        if (!kept) return Fail(Canceled());
        owned_ = std::move(stream);
      }
      adopted = true;
      auto connected = Await(ctx, [&](Handler h) {
        Lowest().async_connect(ep, [h](const ErrorCode& ec) { h(ec, 0); });
      });
      if (connected) {
        last = {};
        break;
      }
      if (IsContextError(connected.error()) || Cut()) return Fail(ContextOr(ctx, connected.error()));
      last = LastError();
    }
    if (last) return Fail(LayerError("connect", last));

    if constexpr (std::is_same_v<Stream, websocket::stream<ssl::stream<tcp::socket>>>) {
      auto shaken = Await(ctx, [&](Handler h) {
        ws_.next_layer().async_handshake(ssl::stream_base::client, [h](const ErrorCode& ec) { h(ec, 0); });
      });
      if (!shaken) return Fail(ContextOr(ctx, shaken.error()));
    }
    auto upgraded = Await(ctx, [&](Handler h) {
      ws_.async_handshake(host_header, target, [h](const ErrorCode& ec) { h(ec, 0); });
    });
    if (!upgraded) return Fail(ContextOr(ctx, upgraded.error()));
    return Ok();
  }

  // Sets the name the TLS handshake sends and checks (TLS streams only).
  Status PrepareTLS(const std::string& host) {
    if constexpr (std::is_same_v<Stream, websocket::stream<ssl::stream<tcp::socket>>>) {
      ErrorCode literal_ec;
      (void)asio::ip::make_address(host, literal_ec);
      if (literal_ec && !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str())) {
        return Fail(Error::New("websocket: tls: server name refused"));
      }
      ErrorCode ec;
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(host), ec);
      if (ec) return Fail(LayerError("tls", ec));
    }
    (void)host;
    return Ok();
  }

  void SetReadLimit(std::size_t bytes) override { read_limit_.store(bytes); }

  // Reads the message piece by piece, at most one byte beyond the limit, so that a message over
  // the limit costs no more than the limit. Once a read has failed, every later read returns
  // that failure without touching the stream again.
  Result<std::string> Read(const Context& ctx) override {
    std::lock_guard lock(read_mu_);
    if (read_failed_) return Fail(*read_failed_);
    const std::size_t limit = read_limit_.load();
    std::string out;
    for (;;) {
      std::size_t chunk = std::min<std::size_t>(limit + 1 - out.size(), 16 * 1024);
      std::size_t old = out.size();
      out.resize(old + chunk);
      bool done = false;
      auto r = Await(ctx, [&](Handler h) {
        ws_.async_read_some(asio::buffer(out.data() + old, chunk), [&, h](const ErrorCode& ec, std::size_t n) {
          done = !ec && ws_.is_message_done();
          h(ec, n);
        });
      });
      if (!r) {
        read_failed_ = r.error();
        return Fail(r.error());
      }
      out.resize(old + *r);
      if (out.size() > limit) {
        read_failed_ = ErrMessageTooBig();
        (void)raw_->Close();
        return Fail(ErrMessageTooBig());
      }
      if (done) return out;
    }
  }

  Status Write(const Context& ctx, std::string_view text) override {
    Status locked = LockWriter(ctx);
    if (!locked) return locked;
    auto r = Await(ctx, [&](Handler h) {
      ws_.text(true);
      ws_.async_write(asio::buffer(text.data(), text.size()), [h](const ErrorCode& ec, std::size_t n) { h(ec, n); });
    });
    UnlockWriter();
    if (!r) return Fail(r.error());
    return Ok();
  }

  Status Close(std::uint16_t status, std::string_view reason) override {
    {
      std::lock_guard lock(write_mu_);
      if (writing_ || closing_) {
        // A write under way (or a close already started) would hold the close frame back.
        (void)raw_->Close();
        return Ok();
      }
      closing_ = true;
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(*clock_), close_timeout_);
    websocket::close_reason why(static_cast<websocket::close_code>(status), beast::string_view(reason.data(), reason.size()));
    auto r = Await(ctx, [&](Handler h) { ws_.async_close(why, [h](const ErrorCode& ec) { h(ec, 0); }); });
    (void)raw_->Close();
    if (!r) return Fail(r.error());
    return Ok();
  }

 private:
  tcp::socket& Lowest() { return beast::get_lowest_layer(ws_); }

  static Stream MakeStream(asio::io_context& ioc, ssl::context* tls) {
    if constexpr (std::is_same_v<Stream, websocket::stream<ssl::stream<tcp::socket>>>) {
      return Stream(ioc, *tls);
    } else {
      (void)tls;
      return Stream(ioc);
    }
  }

  bool Cut() {
    std::lock_guard lock(raw_->mu);
    return raw_->cut;
  }

  Error ContextOr(const Context& ctx, const Error& err) {
    if (std::optional<Error> e = ctx.Err()) return *e;
    if (Cut() && !IsContextError(err)) return Canceled();
    return err;
  }

  ErrorCode LastError() {
    std::lock_guard lock(last_mu_);
    return last_ec_;
  }

  // Starts one operation on the I/O thread and waits for its handler. When ctx ends first the
  // socket is cut, which ends the operation at once; the call still waits for its handler, as
  // the operation refers to the caller's buffers.
  template <class Start>
  Result<std::size_t> Await(const Context& ctx, Start&& start) {
    auto p = std::make_shared<Pending>();
    asio::post(ioc_, [&start, p, this] {
      start([p, this](const ErrorCode& ec, std::size_t n) {
        {
          std::lock_guard lock(last_mu_);
          last_ec_ = ec;
        }
        p->Finish(ec, n);
      });
    });
    std::unique_lock lock(p->mu);
    if (!p->cv.wait(lock, ctx.StopToken(), [&] { return p->done; })) {
      lock.unlock();
      (void)raw_->Close();
      lock.lock();
      p->cv.wait(lock, [&] { return p->done; });
      return Fail(*ctx.Err());
    }
    if (p->ec) {
      return Fail(LayerError("io", p->ec));
    }
    return p->n;
  }

  Status LockWriter(const Context& ctx) {
    std::unique_lock lock(write_mu_);
    Status s = ctx.Wait(lock, write_cv_, [&] { return !writing_; });
    if (!s) return s;
    writing_ = true;
    return Ok();
  }
  void UnlockWriter() {
    {
      std::lock_guard lock(write_mu_);
      writing_ = false;
    }
    write_cv_.notify_one();
  }

  Clock* clock_;
  Duration close_timeout_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  tcp::resolver resolver_;
  std::shared_ptr<ssl::context> tls_;
  Stream ws_;
  std::shared_ptr<RawSocket> raw_;
  std::shared_ptr<Closable> owned_;  // what the adopter handed back, closed with the connection
  std::thread thread_;
  std::atomic<std::size_t> read_limit_{16 * 1024 * 1024};
  std::mutex read_mu_;
  std::optional<Error> read_failed_;  // guarded by read_mu_
  std::mutex write_mu_;
  std::condition_variable_any write_cv_;
  bool writing_ = false;  // guarded by write_mu_
  bool closing_ = false;  // guarded by write_mu_
  std::mutex last_mu_;
  ErrorCode last_ec_;  // guarded by last_mu_: the last operation's result, for dial errors
};

using PlainStream = websocket::stream<tcp::socket>;
using TLSStream = websocket::stream<ssl::stream<tcp::socket>>;

struct ParsedURL {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

Result<ParsedURL> ParseURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Fail(ErrInvalidURL());
  ParsedURL out;
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return Fail(ErrInvalidURL());
  }
  if (!u->has_authority() || u->has_userinfo() || u->encoded_host().empty()) return Fail(ErrInvalidURL());
  if (u->host_type() == boost::urls::host_type::ipv6) {
    out.host = std::string(u->encoded_host_address());
  } else {
    out.host = u->host();
  }
  if (u->has_port()) {
    if (u->port_number() == 0) return Fail(ErrInvalidURL());
    out.port = std::to_string(u->port_number());
  } else {
    out.port = out.tls ? "443" : "80";
  }
  out.host_header = std::string(u->encoded_host_and_port());
  out.target = std::string(u->encoded_resource());
  if (out.target.empty() || out.target[0] != '/') out.target = "/" + out.target;
  return out;
}

template <class Conn>
Result<std::unique_ptr<WebSocketConn>> Finish(std::unique_ptr<Conn> conn, const Context& ctx, const ParsedURL& url,
                                              const Adopter* adopt) {
  Status prepared = conn->PrepareTLS(url.host);
  if (!prepared) return Fail(prepared.error());
  Status connected = conn->Connect(ctx, url.host, url.port, url.host_header, url.target, adopt);
  if (!connected) return Fail(connected.error());
  return std::unique_ptr<WebSocketConn>(std::move(conn));
}

Result<std::unique_ptr<WebSocketConn>> DialDirect(const Context& parent, std::string_view text,
                                                  const DirectDialOptions& options, const Adopter* adopt) {
  auto url = ParseURL(text);
  if (!url) return Fail(url.error());
  if (!url->tls && !IsLoopbackHost(url->host)) return Fail(ErrCleartextRefused());
  if (std::optional<Error> e = parent.Err()) return Fail(*e);
  auto [ctx, cancel] = WithTimeout(parent, options.handshake_timeout);
  try {
    if (!url->tls) {
      return Finish(std::make_unique<BeastConn<PlainStream>>(parent.clock(), options.close_timeout, nullptr), ctx,
                    *url, adopt);
    }
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    ErrorCode ec;
    tls->set_default_verify_paths(ec);
    if (!options.extra_roots_pem.empty()) {
      tls->add_certificate_authority(asio::buffer(options.extra_roots_pem), ec);
      if (ec) return Fail(LayerError("tls roots", ec));
    }
    tls->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    return Finish(std::make_unique<BeastConn<TLSStream>>(parent.clock(), options.close_timeout, tls), ctx, *url,
                  adopt);
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("websocket: dial: {}", e.what())));
  }
}

}  // namespace

const Error& ErrMessageTooBig() {
  static const Error e = Error::New("websocket: read: message too big");
  return e;
}

const Error& ErrCleartextRefused() {
  static const Error e = Error::New("signal: cleartext signalling refused off loopback");
  return e;
}

const Error& ErrInvalidURL() {
  static const Error e = Error::New("signal: invalid signalling URL");
  return e;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  ErrorCode ec;
  asio::ip::address a = asio::ip::make_address(h, ec);
  return !ec && a.is_loopback();
}

WebSocketDialer DirectDialer(DirectDialOptions options) {
  return [options](const Context& ctx, std::string_view url, const Adopter* adopt) {
    return DialDirect(ctx, url, options, adopt);
  };
}

}  // namespace kiv::p2p::signal
