#include "clients/localattach/wsserver.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/secret/secret.h"

namespace kiv::clients::localattach::wsserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

KIV_DEFINE_SENTINEL(ErrMessageTooBig, "websocket: message too big")
KIV_DEFINE_SENTINEL(ErrClosed, "websocket: connection closed")

std::optional<PeerClose> PeerCloseOf(const Error& err) {
  if (const PeerClose* c = As<PeerClose>(err)) return *c;
  return std::nullopt;
}

namespace {

constexpr auto kLibraryCloseWait = std::chrono::seconds(5);
constexpr auto kAcceptBackOff = std::chrono::milliseconds(10);

// The I/O thread every attach server shares. It lives as long as the process: a connection may
// be held (by a viewer owner's last attachment, say) after its server has gone, and its socket
// must still find the I/O context it was made on.
asio::io_context& SharedIO() {
  struct IO {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(ctx)};
    IO() {
      std::thread([this] { ctx.run(); }).detach();
    }
  };
  static IO* const shared = new IO();
  return shared->ctx;
}

// The end of one asynchronous operation, waited on by a request's thread.
struct Op {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  error_code ec;
  bool text = false;                // a read's message type
  websocket::close_reason reason;  // the close frame a read met

  void Complete(error_code e) {
    {
      std::lock_guard lock(mu);
      done = true;
      ec = e;
    }
    cv.notify_all();
  }
  // Ok once done; the context's error if it ends first.
  Status Wait(const Context& ctx) {
    std::unique_lock lock(mu);
    return ctx.Wait(lock, cv, [this] { return done; });
  }
  // Waits without a limit: only after the connection was cut, which ends every operation.
  void WaitCut() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

Error FromCode(const error_code& ec) { return Error::New("websocket: " + ec.message()).WithPayload(ec); }

// One TCP connection: HTTP requests, then perhaps a WebSocket.
class Conn final : public Socket, public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& ioc, tcp::socket socket) : ioc_(ioc), ws_(std::move(socket)) {}

  std::string RemoteIP() {
    error_code ec;
    auto ep = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    return ec ? std::string() : ep.address().to_string();
  }

  using RequestDone = std::function<void(std::optional<http::request<http::empty_body>>)>;
  // Reads one request's headers within `limit` on the clock, on the I/O thread: a connection
  // waiting for a request holds no thread of its own. `done` runs on the I/O thread with the
  // request, or with nothing on a failure or time-out (the connection is then cut).
  void ReadRequest(Clock& clock, Duration limit, RequestDone done) {
    auto parser = std::make_shared<http::request_parser<http::empty_body>>();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(0);
    auto self = shared_from_this();
    asio::post(ioc_, [self, parser, &clock, limit, done = std::move(done)]() mutable {
      // Both the arming and the completion run on the I/O thread.
      std::shared_ptr<Timer> timer = clock.AfterFunc(limit, [self] { self->Drop(); });
      http::async_read(self->ws_.next_layer(), self->buffer_, *parser,
                       [self, parser, timer, done = std::move(done)](error_code ec, std::size_t) {
                         timer->Stop();
                         if (ec) {
                           self->Drop();
                           done(std::nullopt);
                           return;
                         }
                         done(parser->release());
                       });
    });
  }

  Status WriteResponse(unsigned status, bool keep_alive, Clock& clock) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = "Unavailable";
    res->keep_alive(keep_alive);
    res->prepare_payload();
    auto op = std::make_shared<Op>();
    auto self = shared_from_this();
    asio::post(ioc_, [self, op, res] {
      http::async_write(self->ws_.next_layer(), *res, [op](error_code ec, std::size_t) { op->Complete(ec); });
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), kHeaderTimeout);
    if (!op->Wait(ctx)) {
      Drop();
      op->WaitCut();
      return Fail(ErrClosed());
    }
    if (op->ec) return Fail(FromCode(op->ec));
    return Ok();
  }

  Status AcceptWS(const http::request<http::empty_body>& req, std::string protocol, Clock& clock) {
    auto op = std::make_shared<Op>();
    auto self = shared_from_this();
    auto kept = std::make_shared<http::request<http::empty_body>>(req);
    asio::post(ioc_, [self, op, kept, protocol = std::move(protocol)] {
      self->ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, protocol);
      }));
      self->ws_.async_accept(*kept, [self, op](error_code ec) {
        // The opening handshake is timed by the caller; a closing handshake the library starts
        // itself (a message over the limit) must not wait for ever on a page that never answers.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = kLibraryCloseWait;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        self->ws_.set_option(t);
        // Each message goes out as one frame, written from the caller's bytes.
        self->ws_.auto_fragment(false);
        op->Complete(ec);
      });
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), kHeaderTimeout);
    if (!op->Wait(ctx)) {
      Drop();
      op->WaitCut();
      return Fail(ErrClosed());
    }
    if (op->ec) return Fail(FromCode(op->ec));
    return Ok();
  }

  Result<Message> Read(const Context& ctx, std::size_t limit) override {
    auto op = std::make_shared<Op>();
    auto self = shared_from_this();
    asio::post(ioc_, [self, op, limit] {
      self->ws_.read_message_max(limit);
      self->ws_.async_read(self->read_buffer_, [self, op](error_code ec, std::size_t) {
        op->text = self->ws_.got_text();
        op->reason = self->ws_.reason();
        op->Complete(ec);
      });
    });
    if (!op->Wait(ctx)) {
      Drop();
      op->WaitCut();
      Clear(read_buffer_);
      return Fail(*ctx.Err());
    }
    if (op->ec) {
      Clear(read_buffer_);
      if (op->ec == websocket::error::message_too_big) return Fail(ErrMessageTooBig());
      if (op->ec == websocket::error::closed) {
        PeerClose close{static_cast<uint16_t>(op->reason.code), std::string(op->reason.reason.c_str())};
        return Fail(ErrClosed().Because(FromCode(op->ec)).WithPayload(std::move(close)));
      }
      return Fail(ErrClosed().Because(FromCode(op->ec)));
    }
    Message m;
    auto data = read_buffer_.data();
    const auto* p = static_cast<const std::byte*>(data.data());
    m.data.assign(p, p + data.size());
    m.text = op->text;
    Clear(read_buffer_);
    return m;
  }

  Status Write(const Context& ctx, ByteView data, bool binary) override {
    {
      std::shared_ptr<Op> before;
      {
        std::lock_guard lock(mu_);
        before = pending_write_;
      }
      if (before && !before->Wait(ctx)) return Fail(*ctx.Err());
    }
    auto op = std::make_shared<Op>();
    auto copy = std::make_shared<Bytes>(data.begin(), data.end());
    {
      std::lock_guard lock(mu_);
      pending_write_ = op;
    }
    auto self = shared_from_this();
    asio::post(ioc_, [self, op, copy, binary] {
      self->ws_.binary(binary);
      self->ws_.async_write(asio::buffer(copy->data(), copy->size()), [op, copy](error_code ec, std::size_t) {
        Wipe(*copy);
        op->Complete(ec);
      });
    });
    if (!op->Wait(ctx)) return Fail(*ctx.Err());
    if (op->ec) return Fail(ErrClosed().Because(FromCode(op->ec)));
    return Ok();
  }

  Status Close(const Context& ctx, uint16_t code, std::string_view reason) override {
    auto op = std::make_shared<Op>();
    auto self = shared_from_this();
    websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
    asio::post(ioc_, [self, op, why] {
      self->ws_.async_close(why, [op](error_code ec) { op->Complete(ec); });
    });
    if (!op->Wait(ctx)) return Fail(*ctx.Err());
    if (op->ec) return Fail(ErrClosed().Because(FromCode(op->ec)));
    return Ok();
  }

  void Drop() override {
    auto self = shared_from_this();
    asio::post(ioc_, [self] {
      error_code ignored;
      auto& s = beast::get_lowest_layer(self->ws_);
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
    });
  }

 private:
  // Zeroes what a read left in the buffer (only the reader touches it between reads).
  static void Clear(beast::flat_buffer& b) {
    auto d = b.data();
    Wipe(std::span<std::byte>(static_cast<std::byte*>(d.data()), d.size()));
    b.consume(b.size());
  }

  asio::io_context& ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer read_buffer_;
  std::mutex mu_;
  std::shared_ptr<Op> pending_write_;
};

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Conn> conn, const http::request<http::empty_body>& req, Clock& clock)
      : conn_(std::move(conn)), req_(req), clock_(clock) {}
  void Refuse(unsigned status) override {
    if (answered_) return;
    answered_ = true;
    // A refused upgrade ends its connection: a page opens a new one to try again, and an idle
    // connection would hold its request thread until the keep-alive limit.
    const bool keep = req_.keep_alive() && !websocket::is_upgrade(req_);
    if (!conn_->WriteResponse(status, keep, clock_)) keep_ = false;
    if (!keep) keep_ = false;
  }
  Result<std::shared_ptr<Socket>> Accept(std::string_view subprotocol) override {
    if (answered_) return Fail(ErrClosed());
    answered_ = true;
    keep_ = false;
    upgraded_ = true;
    auto st = conn_->AcceptWS(req_, std::string(subprotocol), clock_);
    if (!st) return Fail(st.error());
    return std::shared_ptr<Socket>(conn_);
  }
  bool keep() const { return keep_ && answered_; }
  bool upgraded() const { return upgraded_; }

 private:
  std::shared_ptr<Conn> conn_;
  const http::request<http::empty_body>& req_;
  Clock& clock_;
  bool answered_ = false;
  bool keep_ = true;
  bool upgraded_ = false;
};

class Core final : public Server, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Clock& clock) : clock_(clock), ioc_(SharedIO()), acceptor_(ioc_) {}
  // Runs once the accept loop has let go of the server (after Close), or when it never ran: no
  // operation of the acceptor is pending.
  ~Core() override {
    error_code ignored;
    acceptor_.close(ignored);
  }

  Status Open() {
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(FromCode(ec));
    address_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint(ec).port());
    return Ok();
  }

  std::string Address() const override { return address_; }

  void Serve(Handler handler) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      handler_ = std::make_shared<Handler>(std::move(handler));
    }
    asio::post(ioc_, [self = shared_from_this()] { self->AcceptNext(); });
  }

  void Join() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

  void Close() override {
    std::set<std::shared_ptr<Conn>> cut;
    std::shared_ptr<Timer> backoff;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      handler_.reset();
      cut.swap(http_);
      backoff.swap(backoff_);
    }
    if (backoff) backoff->Stop();
    asio::post(ioc_, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
    });
    for (const auto& c : cut) c->Drop();
  }

 private:
  void AcceptNext() {
    acceptor_.async_accept([this, self = shared_from_this()](error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE) {
          // The waiting connection stays queued, so accepting again at once fails again at once:
          // wait a little for descriptors to come back rather than spin.
          auto timer = clock_.AfterFunc(kAcceptBackOff, [self] { asio::post(self->ioc_, [self] { self->AcceptNext(); }); });
          std::lock_guard lock(mu_);
          backoff_ = std::move(timer);
          return;
        }
        AcceptNext();
        return;
      }
      std::shared_ptr<Handler> handler;
      // Messages go out as they are written, not held back for more (small input events).
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Conn>(ioc_, std::move(socket));
      bool full = false;
      {
        std::lock_guard lock(mu_);
        handler = handler_;
        full = running_ >= static_cast<int>(kMaxConnections);
        if (handler && !full) {
          http_.insert(conn);
          ++running_;
        }
      }
      if (!handler) {
        conn->Drop();
        return;
      }
      if (full) {
        // Beyond the cap the connection is cut at once, so its descriptor comes back at once.
        conn->Drop();
        AcceptNext();
        return;
      }
      Next(conn, std::move(handler), kHeaderTimeout);
      AcceptNext();
    });
  }

  // Waits for the connection's next request on the I/O thread, then handles it on a thread of
  // its own; that thread ends with the request, and a kept-alive connection waits again.
  //
  // The handler is handed on, never copied: whoever saw Join return may free what it refers to,
  // so neither the read nor the request thread may still hold it once they finish the connection.
  void Next(const std::shared_ptr<Conn>& conn, std::shared_ptr<Handler> handler, Duration limit) {
    auto self = shared_from_this();
    conn->ReadRequest(
        clock_, limit,
        [self, conn, handler = std::move(handler)](std::optional<http::request<http::empty_body>> req) mutable {
          if (!req) {
            handler.reset();
            self->Finish(conn);
            return;
          }
          std::thread([self = std::move(self), conn = std::move(conn), handler = std::move(handler),
                       req = std::move(*req)]() mutable {
            if (self->Handle(conn, *handler, req)) {
              self->Next(conn, std::move(handler), kIdleTimeout);
              return;
            }
            handler.reset();
            self->Finish(conn);
          }).detach();
        });
  }

  // One request; whether the connection may carry another.
  bool Handle(const std::shared_ptr<Conn>& conn, const Handler& handler, const http::request<http::empty_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    if (auto h = req.find(http::field::host); h != req.end()) r.host = std::string(h->value());
    for (const auto& f : req) {
      if (f.name() == http::field::sec_websocket_protocol) r.protocols.emplace_back(f.value());
      if (f.name() == http::field::origin) r.origins.emplace_back(f.value());
    }
    r.remote_ip = conn->RemoteIP();
    r.upgrade = websocket::is_upgrade(req);
    ExchangeImpl ex(conn, req, clock_);
    handler(r, ex);
    return !ex.upgraded() && ex.keep();
  }

  // The connection is done with: dropped (an upgraded one too, the handler has finished with it).
  void Finish(const std::shared_ptr<Conn>& conn) {
    conn->Drop();
    std::lock_guard lock(mu_);
    http_.erase(conn);
    if (--running_ == 0) idle_.notify_all();
  }

  Clock& clock_;
  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::string address_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<Timer> backoff_;  // the wait before accepting again, out of descriptors
  std::set<std::shared_ptr<Conn>> http_;
  int running_ = 0;  // connections not yet finished (waiting for a request or in one)
  std::condition_variable idle_;
};

}  // namespace

Result<std::shared_ptr<Server>> Listen(Clock& clock) {
  auto core = std::make_shared<Core>(clock);
  if (auto st = core->Open(); !st) return Fail(st.error());
  return std::shared_ptr<Server>(core);
}

std::optional<Bytes> ReadFirstText(const Context& ctx, Socket& ws, std::size_t limit, Duration timeout) {
  auto [bounded, stop] = WithTimeout(ctx, timeout);
  Result<Message> first = ws.Read(bounded, limit);
  if (!first) return std::nullopt;
  if (!first->text) {
    Wipe(first->data);
    return std::nullopt;
  }
  return std::move(first->data);
}

}  // namespace kiv::clients::localattach::wsserver
