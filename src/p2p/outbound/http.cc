#include "p2p/outbound/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/beast/http/empty_body.hpp>

#include "base/crypto/crypto.h"
#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret_text.h"
#include "p2p/outbound/http_internal.h"
#include "p2p/outbound/policy_internal.h"

namespace kiv::p2p::outbound {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// The parser takes every line whole from the reply buffer (the header, a chunk's size line, the
// trailer), so it is bounded: the header's limit and 16 KiB more. The body never stays in it, it
// goes on as it is parsed. A trailer field is kept only when it fits, which also keeps it below
// the 64 KiB a field can hold at all (a longer one would throw). Its blocks are wiped as they go:
// the reply's first body bytes arrive with the header, and a body may carry a credential. Its
// whole room is taken at once: a read asks for what the buffer has free (512 bytes at least),
// and a buffer grown only on demand stays at about that, so a large body came through TLS half a
// kilobyte a read, each read a trip through the connection's loop.
std::shared_ptr<ReplyBuffer> ReplyReadBuffer(std::size_t max_header_bytes) {
  constexpr std::size_t kLineRoom = 16'384;
  auto buffer = std::make_shared<ReplyBuffer>(max_header_bytes + kLineRoom);
  buffer->reserve(max_header_bytes + kLineRoom);
  return buffer;
}

using boost::system::error_code;

namespace {

constexpr std::size_t kConnectReplyBudget = 16'384;
// A streamed body's piece: each is one wait of the caller on the connection's thread, so a piece
// is large (a megabyte comes in four waits rather than sixteen).
constexpr std::size_t kBodyPiece = 256 * 1024;
constexpr std::string_view kUserAgent = "kiv-link";

// Turns on keep-alive probes of a connected socket: the first after `idle` without traffic, then
// one every `idle`, whole seconds and at least one.
Status KeepAlive(int fd, Duration idle) {
  const int on = 1;
  const int seconds = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
    return Fail(Error::New(std::string("tcp keep-alive: ") + std::strerror(errno)));
  }
  return Ok();
}

int OpenSSLVersion(TLSSettings::Version v) {
  switch (v) {
    case TLSSettings::Version::kTLS1_0: return TLS1_VERSION;
    case TLSSettings::Version::kTLS1_1: return TLS1_1_VERSION;
    case TLSSettings::Version::kTLS1_2: return TLS1_2_VERSION;
    case TLSSettings::Version::kTLS1_3: return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

// A sub-context bounded by `limit` when it is positive.
std::pair<Context, Canceler> Bounded(const Context& ctx, Duration limit) {
  if (limit > Duration::zero()) return WithTimeout(ctx, limit);
  return WithCancel(ctx);
}

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <class Fields>
std::vector<Header> Headers(const Fields& fields) {
  std::vector<Header> out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace

UpgradedStream::~UpgradedStream() {
  chain_->Cut();
  // Beast's operations hold the stream's state themselves; the stream object goes on the
  // connection's thread, so no completion runs beside its destruction. The messages read through
  // the WebSocket layer's read buffer are wiped from it first: they may carry credentials (what
  // was written, masked in its write buffer, was wiped once sent).
  chain_->io().Run([this] {
    ws_->next_layer().WipeRecorded();
    ws_.reset();
  });
}

std::optional<std::string> Response::Get(std::string_view name) const {
  for (const Header& h : headers) {
    if (encoding::EqualAsciiFold(h.first, name)) return h.second;
  }
  return std::nullopt;
}

void AddGotConn(Request& request, std::function<void(std::shared_ptr<Socket>)> fn) {
  auto trace = request.trace ? std::make_shared<RequestTrace>(*request.trace) : std::make_shared<RequestTrace>();
  auto before = trace->got_conn;
  trace->got_conn = [before, fn](std::shared_ptr<Socket> s) {
    if (before) before(s);
    fn(s);
  };
  request.trace = std::move(trace);
}

void AddTLSHandshakeDone(Request& request, std::function<void(const std::optional<Error>&)> fn) {
  auto trace = request.trace ? std::make_shared<RequestTrace>(*request.trace) : std::make_shared<RequestTrace>();
  auto before = trace->tls_handshake_done;
  trace->tls_handshake_done = [before, fn](const std::optional<Error>& e) {
    if (before) before(e);
    fn(e);
  };
  request.trace = std::move(trace);
}

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<StdTransport>(StdTransport::Settings{
      .dial_timeout = kDefaultTimeout, .tls_handshake_timeout = kDefaultTimeout, .response_header_timeout = kDefaultTimeout});
  return transport;
}

namespace {

constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string AcceptFor(std::string_view key) {
  std::string joined = std::string(key) + std::string(kWebSocketGUID);
  return encoding::Base64Encode(crypto::Sha1(AsBytes(joined)));
}

bool HasToken(const http::fields& fields, http::field name, std::string_view token) {
  auto it = fields.find(name);
  return it != fields.end() && http::token_list{it->value()}.exists(token);
}

// The opening handshake's outcome, judged by the client's own rules: a 101 must upgrade to
// WebSocket with the accept value of the key sent, and may choose no subprotocol and no
// extension, since the client offers none.
Status JudgeUpgrade(const http::response<http::string_body>& reply, std::string_view key) {
  static const Error bad = Error::New("websocket: bad handshake");
  if (reply.version() != 11 || !HasToken(reply, http::field::connection, "upgrade") ||
      !HasToken(reply, http::field::upgrade, "websocket") || reply[http::field::sec_websocket_accept] != AcceptFor(key)) {
    return Fail(bad);
  }
  if (reply.count(http::field::sec_websocket_protocol) != 0) {
    return Fail(Error::Wrap("", bad, ": a subprotocol was chosen that was not offered"));
  }
  if (reply.count(http::field::sec_websocket_extensions) != 0) {
    return Fail(Error::Wrap("", bad, ": an extension was chosen that was not offered"));
  }
  return Ok();
}

// Stands in for the server while the WebSocket layer runs its own opening handshake, once the
// real one is done: its request is taken and not sent, and it is answered with the 101 that
// matches its key. From then on every read and write passes to the connection.
class HandshakeStandIn final : public detail::Layer {
 public:
  HandshakeStandIn(std::shared_ptr<detail::Layer> inner, asio::any_io_executor ex) : inner_(std::move(inner)), ex_(std::move(ex)) {}
  void ReadSome(asio::mutable_buffer buf, detail::IoHandler done) override {
    if (reply_at_ == std::string::npos) return inner_->ReadSome(buf, std::move(done));
    if (reply_.empty()) {
      static constexpr std::string_view kField = "\r\nSec-WebSocket-Key: ";
      std::size_t at = request_.find(kField);
      std::string key = at == std::string::npos ? "" : request_.substr(at + kField.size(), request_.find("\r\n", at + kField.size()) - at - kField.size());
      reply_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
               AcceptFor(key) + "\r\n\r\n";
    }
    std::size_t n = std::min(buf.size(), reply_.size() - reply_at_);
    std::memcpy(buf.data(), reply_.data() + reply_at_, n);
    reply_at_ += n;
    if (reply_at_ == reply_.size()) reply_at_ = std::string::npos;
    asio::post(ex_, [done = std::move(done), n] { done(error_code{}, n); });
  }
  void WriteSome(asio::const_buffer buf, detail::IoHandler done) override {
    if (reply_at_ == std::string::npos) return inner_->WriteSome(buf, std::move(done));
    request_.append(static_cast<const char*>(buf.data()), buf.size());
    asio::post(ex_, [done = std::move(done), n = buf.size()] { done(error_code{}, n); });
  }
  asio::ip::tcp::socket& Raw() override { return inner_->Raw(); }

 private:
  std::shared_ptr<detail::Layer> inner_;
  asio::any_io_executor ex_;
  std::string request_;
  std::string reply_;
  std::size_t reply_at_ = 0;  // npos once the stand-in's reply has been read
};

}  // namespace

Result<Response> StdTransport::Upgrade(const Context& ctx, std::unique_ptr<detail::Chain> chain, const std::string& host,
                                       const std::string& target) const {
  Bytes nonce = crypto::RandomBytes(16);
  const std::string key = encoding::Base64Encode(nonce);
  auto req = std::make_shared<http::request<http::empty_body>>(http::verb::get, target, 11);
  req->set(http::field::host, host);
  req->set(http::field::upgrade, "websocket");
  req->set(http::field::connection, "Upgrade");
  req->set(http::field::sec_websocket_key, key);
  req->set(http::field::sec_websocket_version, "13");
  req->set(http::field::user_agent, kUserAgent);
  auto s = std::make_shared<detail::ErasedStream>(chain->top, chain->io().executor());
  auto buffer = std::make_shared<beast::flat_buffer>();
  auto parser = std::make_shared<http::response_parser<http::string_body>>();
  parser->header_limit(static_cast<std::uint32_t>(settings_.max_response_header_bytes));
  parser->body_limit(settings_.max_response_body_bytes);
  {
    auto [rh, cancel] = Bounded(ctx, settings_.response_header_timeout);
    auto wrote = chain->Await(rh, [s, req](detail::IoHandler h) {
      http::async_write(*s, *req, [s, req, h](error_code ec, std::size_t n) { h(ec, n); });
    });
    if (!wrote) return Fail(wrote.error());
    auto read = chain->Await(rh, [s, buffer, parser](detail::IoHandler h) {
      http::async_read_header(*s, *buffer, *parser, [s, h](error_code ec, std::size_t n) { h(ec, n); });
    });
    if (!read) return Fail(read.error());
    if (parser->get().result_int() != 101) {
      // A reply other than 101: the caller judges it, body and all (read within the same time).
      auto body = chain->Await(rh, [s, buffer, parser](detail::IoHandler h) {
        http::async_read(*s, *buffer, *parser, [s, h](error_code ec, std::size_t n) { h(ec, n); });
      });
      if (!body) return Fail(body.error());
      Response declined;
      declined.status = parser->get().result_int();
      declined.headers = Headers(parser->get());
      declined.body = parser->get().body();
      return declined;
    }
  }
  Response response;
  response.status = 101;
  if (Status st = JudgeUpgrade(parser->get(), key); !st) return Fail(st.error());
  response.headers = Headers(parser->get());
  // Bytes that came after the reply are the first frames.
  std::string early(static_cast<const char*>(buffer->data().data()), buffer->size());
  auto frames = std::make_shared<detail::BufferedLayer>(chain->top, std::move(early), chain->io().executor());
  auto stand_in = std::make_shared<HandshakeStandIn>(frames, chain->io().executor());
  auto ws = std::make_unique<UpgradedStream::WS>(detail::ErasedStream(stand_in, chain->io().executor()));
  auto* wsp = ws.get();
  auto opened = chain->Await(ctx, [wsp, host, target](detail::IoHandler h) {
    wsp->async_handshake(host, target, [h](error_code ec) { h(ec, 0); });
  });
  if (!opened) {
    chain->io().Run([&] { ws.reset(); });
    return Fail(opened.error());
  }
  // Every later read lands in the WebSocket layer's own read buffer; every later write goes
  // from its own buffers (a client masks each frame in its write buffer), wiped once sent.
  chain->io().Run([wsp] { wsp->next_layer().RecordBuffers(); });
  response.upgraded = std::make_shared<UpgradedStream>(std::move(chain), std::move(ws));
  return response;
}

struct StdTransport::TlsContexts {
  std::mutex mu;
  std::shared_ptr<asio::ssl::context> target;
  std::shared_ptr<asio::ssl::context> proxy;

  // The kept context, or a new one made by make and kept (a failure is not kept).
  template <typename Make>
  Result<std::shared_ptr<asio::ssl::context>> Get(std::shared_ptr<asio::ssl::context> TlsContexts::*which, Make make) {
    std::lock_guard<std::mutex> hold(mu);
    if (this->*which) return this->*which;
    Result<std::shared_ptr<asio::ssl::context>> made = make();
    if (made) this->*which = *made;
    return made;
  }
};

StdTransport::StdTransport() : tls_contexts_(std::make_shared<TlsContexts>()) {}

StdTransport::StdTransport(Settings settings)
    : settings_(std::move(settings)), tls_contexts_(std::make_shared<TlsContexts>()) {}

Result<Response> StdTransport::RoundTrip(const Context& ctx, Request& request) {
  // Each step runs under a time-out of its own, a context below the caller's: when one of them
  // ends a step, the request fails as a network failure does (a TLS handshake that never
  // answers is a failed handshake), and only the caller's own cancellation or deadline passes as
  // such.
  static const Error timed_out = Error::New("http: time-out");
  auto response = Exchange(ctx, request);
  if (!response && IsContextError(response.error()) && !ctx.Done()) return Fail(timed_out);
  return response;
}

Result<Response> StdTransport::Exchange(const Context& ctx, Request& request) {
  // A header line break would let a value write headers (or a request) of its own.
  for (const Header& h : request.headers) {
    if (h.first.empty() || h.first.find_first_of("\r\n:") != std::string::npos ||
        h.second.find_first_of("\r\n") != std::string::npos) {
      return Fail(Error::New("http: invalid header"));
    }
  }
  auto url = ParseURL(request.url);
  if (!url || url->host.empty()) return Fail(Error::New("http: invalid request URL"));
  bool tls = url->scheme == "https" || url->scheme == "wss";
  if (!tls && url->scheme != "http" && url->scheme != "ws") return Fail(Error::New("http: unsupported protocol scheme"));
  std::string port = url->port.empty() ? (tls ? "443" : "80") : url->port;

  std::optional<ProxyURL> proxy;
  if (request.proxy_decision) {
    proxy = *request.proxy_decision;
  } else if (settings_.proxy) {
    auto chosen = settings_.proxy(ctx, request);
    if (!chosen) return Fail(chosen.error());
    proxy = std::move(*chosen);
  }
  auto trace = request.trace;
  auto handshake_done = [&](const std::optional<Error>& e) {
    if (trace && trace->tls_handshake_done) trace->tls_handshake_done(e);
  };

  auto chain = std::make_unique<detail::Chain>();
  std::string authority = (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host) + ":" + port;
  {
    auto [dial, cancel] = Bounded(ctx, settings_.dial_timeout);
    if (Status st = detail::ConnectTCP(dial, *chain, proxy ? proxy->host : url->host,
                                       proxy ? std::to_string(proxy->DialPort()) : port);
        !st) {
      return Fail(st.error());
    }
  }
  if (settings_.tcp_keepalive > Duration::zero()) {
    if (Status st = KeepAlive(chain->tcp->Raw().native_handle(), settings_.tcp_keepalive); !st) return Fail(st.error());
  }
  TLSSettings tls_settings = settings_.tls.value_or(TLSSettings{});
  if (proxy) {
    if (proxy->scheme == "https") {
      auto tls_ctx = tls_contexts_->Get(&TlsContexts::proxy, [&] {
        return detail::MakeTlsContext({.min_version = OpenSSLVersion(tls_settings.min_version),
                                       .roots = tls_settings.roots ? &*tls_settings.roots : nullptr});
      });
      if (!tls_ctx) return Fail(tls_ctx.error());
      auto [hs, cancel] = Bounded(ctx, settings_.tls_handshake_timeout);
      Status st = detail::HandshakeTLS(hs, *chain, *tls_ctx, proxy->host, {});
      handshake_done(st ? std::nullopt : std::optional<Error>(st.error()));
      if (!st) return Fail(st.error());
    }
    auto judge = settings_.connect_status ? settings_.connect_status : detail::ConnectJudge(ConnectStatus);
    auto [rh, cancel] = Bounded(ctx, settings_.response_header_timeout);
    if (Status st = detail::OpenTunnel(rh, *chain, *proxy, authority, kConnectReplyBudget, judge); !st) {
      return Fail(st.error());
    }
  }
  if (tls) {
    auto tls_ctx = tls_contexts_->Get(&TlsContexts::target, [&]() -> Result<std::shared_ptr<asio::ssl::context>> {
      auto made = detail::MakeTlsContext({.min_version = OpenSSLVersion(tls_settings.min_version),
                                          .max_version = tls_settings.max_version ? OpenSSLVersion(*tls_settings.max_version) : 0,
                                          .roots = tls_settings.roots ? &*tls_settings.roots : nullptr,
                                          .verify = !tls_settings.insecure_skip_verify});
      if (made && tls_settings.verify_connection) {
        auto fn = tls_settings.verify_connection;
        (*made)->set_verify_callback([fn](bool pre, asio::ssl::verify_context& v) { return fn(pre, v.native_handle()); });
      }
      return made;
    });
    if (!tls_ctx) return Fail(tls_ctx.error());
    std::string server_name = tls_settings.server_name.empty() ? url->host : tls_settings.server_name;
    auto [hs, cancel] = Bounded(ctx, settings_.tls_handshake_timeout);
    Status st = detail::HandshakeTLS(hs, *chain, *tls_ctx, server_name, {});
    if (st && tls_settings.verify_peer_certificate) {
      std::vector<std::string> ders;
      chain->io().Run([&] {
        auto* layer = static_cast<detail::TlsLayer*>(chain->top.get());
        STACK_OF(X509)* peer = SSL_get_peer_cert_chain(layer->stream().native_handle());
        for (int i = 0; peer != nullptr && i < sk_X509_num(peer); ++i) {
          unsigned char* der = nullptr;
          int len = i2d_X509(sk_X509_value(peer, i), &der);
          if (len > 0) ders.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
          OPENSSL_free(der);
        }
      });
      if (!tls_settings.verify_peer_certificate(ders)) st = Fail(Error::New("tls: peer certificate refused"));
    }
    handshake_done(st ? std::nullopt : std::optional<Error>(st.error()));
    if (!st) return Fail(st.error());
  }
  if (trace && trace->got_conn) trace->got_conn(chain->AsSocket());

  const std::string& host_header = url->authority;
  if (request.websocket_upgrade) return Upgrade(ctx, std::move(chain), host_header, url->target);
  auto stream = detail::ErasedStream(chain->top, chain->io().executor());

  // The fields may carry a credential: they live in blocks wiped when they go. The body is
  // written from the request's own bytes, never copied (the client wipes its request once done):
  // the request outlives the write, which ends (or is cut and completes) before this returns.
  using BodyView = http::span_body<const char>;
  auto req = std::make_shared<http::request<BodyView, http::basic_fields<WipingAllocator<char>>>>();
  req->method_string(request.method);
  req->target(url->target);
  req->version(11);
  req->set(http::field::host, host_header);
  req->set(http::field::user_agent, kUserAgent);
  for (const Header& h : request.headers) req->insert(h.first, h.second);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req->body() = BodyView::value_type(request.body.data(), request.body.size());
    req->prepare_payload();
  }
  auto s = std::make_shared<detail::ErasedStream>(stream);
  auto wrote = chain->Await(ctx, [s, req](detail::IoHandler h) {
    http::async_write(*s, *req, [s, req, h](error_code ec, std::size_t n) { h(ec, n); });
  });
  if (!wrote) return Fail(wrote.error());
  if (request.body_sink) return Stream(ctx, *chain, request, s);
  auto buffer = ReplyReadBuffer(settings_.max_response_header_bytes);
  auto parser = std::make_shared<http::response_parser<http::string_body>>();
  parser->header_limit(static_cast<std::uint32_t>(settings_.max_response_header_bytes));
  parser->body_limit(settings_.max_response_body_bytes);
  if (request.method == "HEAD") parser->skip(true);
  {
    auto [rh, cancel] = Bounded(ctx, settings_.response_header_timeout);
    auto read = chain->Await(rh, [s, buffer, parser](detail::IoHandler h) {
      http::async_read_header(*s, *buffer, *parser, [s, h](error_code ec, std::size_t n) { h(ec, n); });
    });
    if (!read) return Fail(read.error());
  }
  auto body = chain->Await(ctx, [s, buffer, parser](detail::IoHandler h) {
    http::async_read(*s, *buffer, *parser, [s, h](error_code ec, std::size_t n) { h(ec, n); });
  });
  if (!body) return Fail(body.error());
  Response response;
  response.status = parser->get().result_int();
  response.headers = Headers(parser->get());
  response.body = std::move(parser->get().body());
  return response;
}

Result<Response> StdTransport::Stream(const Context& ctx, detail::Chain& chain, Request& request,
                                      const std::shared_ptr<detail::ErasedStream>& s) const {
  auto buffer = ReplyReadBuffer(settings_.max_response_header_bytes);
  auto parser = std::make_shared<http::response_parser<http::buffer_body>>();
  parser->header_limit(static_cast<std::uint32_t>(settings_.max_response_header_bytes));
  parser->body_limit(boost::none);
  if (request.method == "HEAD") parser->skip(true);
  {
    auto [rh, cancel] = Bounded(ctx, settings_.response_header_timeout);
    auto read = chain.Await(rh, [s, buffer, parser](detail::IoHandler h) {
      http::async_read_header(*s, *buffer, *parser, [s, h](error_code ec, std::size_t n) { h(ec, n); });
    });
    if (!read) return Fail(read.error());
  }
  Response response;
  response.status = parser->get().result_int();
  response.headers = Headers(parser->get());
  if (request.on_header) {
    if (Status st = request.on_header(response); !st) return Fail(st.error());
  }
  // The body comes in pieces of kBodyPiece bytes, two of them taking turns: while the sink takes
  // one, the connection's thread reads and decrypts the next, so the caller's work on the bytes
  // (a digest, a file write) runs beside the reading rather than after it. At most one piece is
  // read ahead of what the sink has taken; an error of the sink leaves that read to end with the
  // connection. Each piece is wiped when it goes, as the buffer is: the pieces are the body's
  // bytes. A full piece is handed on before the parser goes on.
  struct Piece {
    std::vector<char, WipingAllocator<char>> bytes = std::vector<char, WipingAllocator<char>>(kBodyPiece);
    std::size_t got = 0;  // set on the connection's thread before the read completes
    bool last = false;
  };
  auto read_into = [&chain, s, buffer, parser](std::shared_ptr<Piece> piece) {
    return chain.Start([s, buffer, parser, piece](detail::IoHandler h) {
      parser->get().body().data = piece->bytes.data();
      parser->get().body().size = piece->bytes.size();
      // The read holds what it works on: a read left running outlives this function.
      http::async_read(*s, *buffer, *parser, [s, buffer, parser, piece, h](error_code ec, std::size_t n) {
        piece->got = piece->bytes.size() - parser->get().body().size;
        piece->last = parser->is_done();
        h(ec == http::error::need_buffer ? error_code() : ec, n);
      });
    });
  };
  if (parser->is_done()) return response;
  std::array<std::shared_ptr<Piece>, 2> pieces = {std::make_shared<Piece>(), std::make_shared<Piece>()};
  std::size_t turn = 0;
  std::shared_ptr<detail::Chain::Pending> reading = read_into(pieces[turn]);
  for (;;) {
    if (auto read = chain.Wait(ctx, reading); !read) return Fail(read.error());
    const Piece& piece = *pieces[turn];
    turn ^= 1;
    if (!piece.last) reading = read_into(pieces[turn]);
    if (piece.got > 0) {
      if (Status st = request.body_sink(AsBytes(std::string_view(piece.bytes.data(), piece.got))); !st) {
        return Fail(st.error());
      }
    }
    if (piece.last) break;
  }
  return response;
}

namespace {

// Wipes a request's fields and body when it goes: they may carry a credential.
struct WipedOnExit {
  Request& request;
  ~WipedOnExit() {
    for (Header& h : request.headers) Wipe(h.second);
    Wipe(request.body);
  }
};

}  // namespace

Result<Response> HttpClient::Do(const Context& ctx, Request request) const {
  // This request is the client's own copy: a credential it carries goes wiped once sent.
  WipedOnExit wiped{request};
  std::shared_ptr<Transport> transport = transport_ ? transport_ : DefaultTransport();
  auto response = transport->RoundTrip(ctx, request);
  if (!response) return response;
  if (IsRedirect(response->status) && response->Get("Location") && redirect_rule_) {
    if (Status st = redirect_rule_(*response); !st) return Fail(st.error());
  }
  return response;
}

void HttpClient::CloseIdleConnections() const {
  if (transport_) transport_->CloseIdleConnections();
}

Policy HttpClient::SafePolicy() const {
  if (auto* safe = dynamic_cast<SafeTransport*>(transport_.get())) return safe->policy();
  return Policy();
}

Result<Response> SafeTransport::RoundTrip(const Context& ctx, Request& request) {
  if (!policy_.Active()) {
    // An inactive policy chooses no proxy, yet cleartext still never leaves the machine.
    if (auto decision = policy_.Resolve(ctx, request.url); !decision) return Fail(decision.error());
    return inner_->RoundTrip(ctx, request);
  }
  for (const Header& h : request.headers) {
    if (encoding::EqualAsciiFold(h.first, "Proxy-Authorization")) return Fail(ErrStrictPolicyConflict());
  }
  auto decision = policy_.Resolve(ctx, request.url);
  if (!decision) return Fail(decision.error());
  bool https_proxy = decision->has_value() && (*decision)->scheme == "https";
  bool proxied = decision->has_value();
  struct Observed {
    std::mutex mu;
    int handshakes = 0;
    std::optional<Error> tls_failure;
  };
  auto observed = std::make_shared<Observed>();
  Request sent = request;
  // The copy may carry a credential in a field or in the body: it goes wiped, whatever the end.
  WipedOnExit wiped{sent};
  AddTLSHandshakeDone(sent, [observed, https_proxy](const std::optional<Error>& err) {
    std::lock_guard lock(observed->mu);
    ++observed->handshakes;
    if (err && !observed->tls_failure) {
      observed->tls_failure = https_proxy && observed->handshakes == 1 ? ErrProxyTLSUntrusted() : ErrServiceTLSRejected();
    }
  });
  sent.proxy_decision = *decision;
  auto response = inner_->RoundTrip(ctx, sent);
  if (response) return response;
  {
    std::lock_guard lock(observed->mu);
    if (observed->tls_failure && !IsContextError(response.error())) return Fail(*observed->tls_failure);
  }
  Error redacted = RedactError(response.error());
  if (proxied && redacted.SameAs(ErrServiceUnavailable())) return Fail(ErrProxyUnavailable());
  return Fail(redacted);
}

Result<std::shared_ptr<HttpClient>> Policy::HTTPClient(std::shared_ptr<HttpClient> client) const {
  if (state_ == nullptr) return client;
  std::shared_ptr<Transport> base = client ? client->transport() : nullptr;
  if (auto* safe = dynamic_cast<SafeTransport*>(base.get())) {
    if (safe->policy().SameAs(*this)) return client;
    base = safe->inner();
  }
  auto result = client ? std::make_shared<HttpClient>(*client) : std::make_shared<HttpClient>();
  result->set_redirect_rule([](const Response&) -> Status { return Fail(ErrStrictPolicyConflict()); });
  if (!state_->active) {
    // Only the scheme rule and the no-redirect rule: no proxy, and the transport as it is.
    result->set_transport(std::make_shared<SafeTransport>(base ? base : DefaultTransport(), *this));
    return result;
  }
  if (!base) base = DefaultTransport();
  auto* std_transport = dynamic_cast<StdTransport*>(base.get());
  if (std_transport == nullptr) return Fail(ErrInvalidProxyConfiguration());
  StdTransport::Settings settings = std_transport->settings();
  if (settings.dial_tls) return Fail(ErrInvalidProxyConfiguration());
  if (settings.tls) {
    const TLSSettings& tls = *settings.tls;
    if (tls.insecure_skip_verify || tls.verify_connection || tls.verify_peer_certificate || !tls.server_name.empty()) {
      return Fail(ErrInvalidProxyConfiguration());
    }
  } else {
    settings.tls = TLSSettings{};
  }
  if (state_->roots) settings.tls->roots = state_->roots;
  if (settings.tls->min_version < TLSSettings::Version::kTLS1_2) settings.tls->min_version = TLSSettings::Version::kTLS1_2;
  Policy self = *this;
  settings.proxy = [self](const Context& ctx, const Request& request) -> Result<std::optional<ProxyURL>> {
    if (request.proxy_decision) return *request.proxy_decision;
    return self.Resolve(ctx, request.url);
  };
  settings.dial_timeout = state_->timeout;
  settings.tls_handshake_timeout = state_->timeout;
  settings.response_header_timeout = state_->timeout;
  settings.max_response_header_bytes = 16'384;
  settings.connect_status = ConnectStatus;
  result->set_transport(std::make_shared<SafeTransport>(std::make_shared<StdTransport>(std::move(settings)), *this));
  return result;
}

}  // namespace kiv::p2p::outbound
