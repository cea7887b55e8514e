#include "p2p/outbound/stream.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/encoding/encoding.h"
#include "base/secret/secret.h"

namespace kiv::p2p::outbound::detail {

using boost::system::error_code;

namespace http = boost::beast::http;

IoThread::IoThread() : work_(asio::make_work_guard(ioc_)) {
  thread_ = std::thread([this] { ioc_.run(); });
}

IoThread::~IoThread() {
  work_.reset();
  thread_.join();
}

void IoThread::Run(const std::function<void()>& fn) {
  if (InThisThread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  asio::post(ioc_, [&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

void ErasedStream::Record(const void* data, std::size_t size) {
  if (size == 0) return;
  char* begin = const_cast<char*>(static_cast<const char*>(data));
  char* end = begin + size;
  const std::less<char*> before;
  // The first span that ends at or after begin; from there on, every span that starts at or
  // before end overlaps or touches the new one and is joined into it.
  auto first = std::find_if(spans_.begin(), spans_.end(), [&](const Span& s) { return !before(s.end, begin); });
  auto last = first;
  while (last != spans_.end() && !before(end, last->begin)) {
    if (before(last->begin, begin)) begin = last->begin;
    if (before(end, last->end)) end = last->end;
    ++last;
  }
  first = spans_.erase(first, last);
  spans_.insert(first, Span{begin, end});
}

void ErasedStream::WipeSent(const std::vector<asio::const_buffer>& buffers, std::size_t n) noexcept {
  // The writer's own buffers, which it lent for writing and never reads again once written.
  for (const asio::const_buffer& b : buffers) {
    if (n == 0) break;
    std::size_t k = std::min(n, b.size());
    Wipe(std::span<std::byte>(const_cast<std::byte*>(static_cast<const std::byte*>(b.data())), k));
    n -= k;
  }
}

void ErasedStream::WipeRecorded() noexcept {
  for (const Span& s : spans_) {
    Wipe(std::span<std::byte>(reinterpret_cast<std::byte*>(s.begin), static_cast<std::size_t>(s.end - s.begin)));
  }
}

void teardown(boost::beast::role_type, ErasedStream& stream, error_code& ec) {
  stream.layer().Raw().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.layer().Raw().close(ec);
  ec = {};
}

void TcpLayer::ReadSome(asio::mutable_buffer buf, IoHandler done) { socket_.async_read_some(buf, std::move(done)); }
void TcpLayer::WriteSome(asio::const_buffer buf, IoHandler done) { socket_.async_write_some(buf, std::move(done)); }
void TlsLayer::ReadSome(asio::mutable_buffer buf, IoHandler done) { stream_.async_read_some(buf, std::move(done)); }
void TlsLayer::WriteSome(asio::const_buffer buf, IoHandler done) { stream_.async_write_some(buf, std::move(done)); }

// A relay that writes one small record per message would otherwise cost a read, and a wait for
// this thread, per record. Only application-data records already received whole are opened: a
// record still arriving would make the read wait for the socket, holding back what it already
// has, and a handshake record (a renegotiation) would make TLS write an answer that only the
// stream's own operations send.
std::size_t TlsLayer::ReadBuffered(asio::mutable_buffer buf) {
  constexpr std::size_t kRecordHeader = 5;
  constexpr unsigned char kApplicationData = 23;
  SSL* ssl = stream_.native_handle();
  auto* at = static_cast<char*>(buf.data());
  std::size_t given = 0;
  while (given < buf.size()) {
    if (SSL_pending(ssl) <= 0) {
      char* received = nullptr;
      const int n = BIO_nread0(SSL_get_rbio(ssl), &received);
      if (n < static_cast<int>(kRecordHeader)) break;
      const auto* h = reinterpret_cast<const unsigned char*>(received);
      const std::size_t length = (static_cast<std::size_t>(h[3]) << 8) | h[4];
      if (h[0] != kApplicationData || static_cast<std::size_t>(n) < kRecordHeader + length) break;
    }
    const int r = SSL_read(ssl, at + given, static_cast<int>(std::min<std::size_t>(buf.size() - given, INT_MAX)));
    if (r <= 0) {
      // Not application data (a ticket, an alert) or a failure: the next read meets it as its own.
      ERR_clear_error();
      break;
    }
    given += static_cast<std::size_t>(r);
  }
  return given;
}

void HeaderReaderLayer::ReadSome(asio::mutable_buffer buf, IoHandler done) {
  if (tunnel_) {
    inner_->ReadSome(buf, std::move(done));
    return;
  }
  if (remaining_ == 0) {
    // The budget is spent: the reply is too long. Completed through the executor, never inside
    // the initiating call.
    asio::post(asio::get_associated_executor(done, Raw().get_executor()),
               [done = std::move(done)] { done(asio::error::message_size, 0); });
    return;
  }
  asio::mutable_buffer limited(buf.data(), std::min(buf.size(), remaining_));
  inner_->ReadSome(limited, [this, done = std::move(done)](error_code ec, std::size_t n) {
    remaining_ -= std::min(n, remaining_);
    done(ec, n);
  });
}

void BufferedLayer::ReadSome(asio::mutable_buffer buf, IoHandler done) {
  if (offset_ < prefix_.size()) {
    std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
    std::memcpy(buf.data(), prefix_.data() + offset_, n);
    offset_ += n;
    asio::post(ex_, [done = std::move(done), n] { done(error_code{}, n); });
    return;
  }
  inner_->ReadSome(buf, std::move(done));
}

struct Chain::Cutter {
  std::mutex mu;
  Chain* chain = nullptr;
  bool cut = false;
};

namespace {

class CutSocket final : public Socket {
 public:
  explicit CutSocket(std::function<void()> cut) : cut_(std::move(cut)) {}
  Status Close() override {
    cut_();
    return Ok();
  }

 private:
  std::function<void()> cut_;
};

}  // namespace

Chain::Chain() : io_(std::make_unique<IoThread>()), cutter_(std::make_shared<Cutter>()) {
  cutter_->chain = this;
  tcp = std::make_shared<TcpLayer>(io_->context());
  top = tcp;
}

Chain::~Chain() {
  {
    // The cut is posted rather than waited for: the thread's end below runs it, and then every
    // operation it completed, before the thread is joined (one wait for the thread instead of two).
    std::lock_guard lock(cutter_->mu);
    if (!cutter_->cut) {
      cutter_->cut = true;
      asio::post(io_->context(), [tcp = tcp] {
        error_code ec;
        tcp->Raw().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        tcp->Raw().close(ec);
      });
    }
    cutter_->chain = nullptr;
  }
  top.reset();
  tcp.reset();
  io_.reset();  // runs the cut and the operations it completed, then joins the thread
}

void Chain::Cut() { CutThrough(*cutter_); }

void Chain::CutThrough(Cutter& cutter) {
  // The thread's handlers never take this lock, so waiting for the thread under it is safe.
  std::lock_guard lock(cutter.mu);
  if (cutter.cut || cutter.chain == nullptr) return;
  cutter.cut = true;
  Chain* chain = cutter.chain;
  chain->io_->Run([chain] {
    error_code ec;
    chain->tcp->Raw().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    chain->tcp->Raw().close(ec);
  });
}

bool Chain::cut() const {
  std::lock_guard lock(cutter_->mu);
  return cutter_->cut;
}

std::shared_ptr<Socket> Chain::AsSocket() {
  std::weak_ptr<Cutter> weak = cutter_;
  return std::make_shared<CutSocket>([weak] {
    if (auto cutter = weak.lock()) CutThrough(*cutter);
  });
}

struct Chain::Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  bool finished = false;
  error_code ec;
  std::size_t n = 0;
};

std::shared_ptr<Chain::Pending> Chain::Start(const std::function<void(IoHandler)>& start) {
  auto op = std::make_shared<Pending>();
  asio::post(io_->context(), [op, start] {
    start([op](error_code ec, std::size_t n) {
      std::lock_guard lock(op->mu);
      op->finished = true;
      op->ec = ec;
      op->n = n;
      op->cv.notify_all();
    });
  });
  return op;
}

Result<std::size_t> Chain::Wait(const Context& ctx, const std::shared_ptr<Pending>& op) {
  std::unique_lock lock(op->mu);
  // A stopped context fails the wait even when the operation has already completed: a caller
  // that takes one completed read after another (a read ahead keeping up) still stops there.
  if (ctx.Done() || !op->cv.wait(lock, ctx.StopToken(), [&] { return op->finished; })) {
    lock.unlock();
    Cut();
    lock.lock();
    op->cv.wait(lock, [&] { return op->finished; });
    return Fail(*ctx.Err());
  }
  if (op->ec) return Fail(Error::New(op->ec.message()).WithPayload(op->ec));
  return op->n;
}

Result<std::size_t> Chain::Await(const Context& ctx, const std::function<void(IoHandler)>& start) {
  if (Status st = ctx.Check(); !st) {
    Cut();
    return Fail(st.error());
  }
  return Wait(ctx, Start(start));
}

Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext(const TlsOptions& options) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = tls->native_handle();
  SSL_CTX_set_min_proto_version(native, options.min_version != 0 ? options.min_version : TLS1_2_VERSION);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(native, options.max_version);
  if (options.roots != nullptr) {
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(options.roots->pem.data(), static_cast<int>(options.roots->pem.size()));
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
      ++count;
    }
    ERR_clear_error();
    BIO_free(bio);
    SSL_CTX_set_cert_store(native, store);
    if (count == 0) return Fail(ErrInvalidProxyConfiguration());
  } else {
    SSL_CTX_set_default_verify_paths(native);
  }
  SSL_CTX_set_verify(native, options.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // Received plaintext is wiped from TLS's own buffers once handed over, and when the connection
  // goes: signalling messages carry credentials.
  SSL_CTX_set_options(native, SSL_OP_CLEANSE_PLAINTEXT);
  return tls;
}

bool CheckServerName(SSL* ssl, std::string_view server_name) {
  std::string name(server_name);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  // A name is matched as one: "example.com." is "example.com", and it is sent without the dot.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  // A certificate names its host in its subject alternative names only: a common name is never
  // read, and a wildcard stands for one whole left-most label ("*.example", never "f*.example").
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

Status HandshakeTLS(const Context& ctx, Chain& chain, std::shared_ptr<asio::ssl::context> tls,
                    const std::string& server_name, const std::vector<std::string>& alpn) {
  auto layer = std::make_shared<TlsLayer>(std::move(tls), chain.top, chain.io().executor());
  SSL* ssl = layer->stream().native_handle();
  if (!CheckServerName(ssl, server_name)) return Fail(Error::New("tls: invalid server name"));
  if (!alpn.empty()) {
    std::string wire;
    for (const std::string& p : alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  auto done = chain.Await(ctx, [layer](IoHandler h) {
    layer->stream().async_handshake(asio::ssl::stream_base::client, [h](error_code ec) { h(ec, 0); });
  });
  if (!done) return Fail(done.error());
  chain.top = layer;
  return Ok();
}

bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
    return true;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (text.substr(0, colon).find(':') != std::string_view::npos) return false;
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  return true;
}

namespace {

// Name resolution runs on a thread of its own, so a context that ends stops the wait at once
// (the system resolver cannot be interrupted; its late answer is dropped).
Result<std::vector<asio::ip::tcp::endpoint>> ResolveName(const Context& ctx, const std::string& host, const std::string& port) {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::vector<asio::ip::tcp::endpoint> endpoints;
  };
  auto state = std::make_shared<State>();
  std::thread([state, host, port] {
    std::vector<asio::ip::tcp::endpoint> found;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) == 0) {
      for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        asio::ip::tcp::endpoint ep;
        if (a->ai_addrlen <= ep.capacity()) {
          std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
          ep.resize(a->ai_addrlen);
          found.push_back(ep);
        }
      }
      ::freeaddrinfo(list);
    }
    std::lock_guard lock(state->mu);
    state->done = true;
    state->endpoints = std::move(found);
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mu);
  if (!state->cv.wait(lock, ctx.StopToken(), [&] { return state->done; })) return Fail(*ctx.Err());
  if (state->endpoints.empty()) return Fail(Error::New("no address for the host"));
  return state->endpoints;
}

}  // namespace

Status ConnectTCP(const Context& ctx, Chain& chain, const std::string& host, const std::string& port) {
  auto endpoints = std::make_shared<std::vector<asio::ip::tcp::endpoint>>();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  bool loopback_name = ec && IsLoopback(host);
  if (!ec || loopback_name) {
    char* end = nullptr;
    unsigned long value = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || value > 65535) return Fail(Error::New("invalid port"));
    auto number = static_cast<uint16_t>(value);
    if (loopback_name) {
      // Cleartext and the strict policy's direct way are allowed for loopback names: such a
      // name is never resolved, so the connection reaches this machine whatever a resolver
      // would answer for it ("localhost." goes to DNS).
      endpoints->emplace_back(asio::ip::address_v4::loopback(), number);
      endpoints->emplace_back(asio::ip::address_v6::loopback(), number);
    } else {
      endpoints->emplace_back(addr, number);
    }
  } else {
    auto found = ResolveName(ctx, host, port);
    if (!found) return Fail(found.error());
    *endpoints = std::move(*found);
  }
  auto socket = chain.tcp;
  auto done = chain.Await(ctx, [endpoints, socket](IoHandler h) {
    asio::async_connect(socket->Raw(), *endpoints, [endpoints, socket, h](error_code ec, const asio::ip::tcp::endpoint&) {
      if (!ec) NoDelay(socket->Raw());
      h(ec, 0);
    });
  });
  if (!done) return Fail(done.error());
  return Ok();
}

void NoDelay(asio::ip::tcp::socket& socket) {
  error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
}

Status OpenTunnel(const Context& ctx, Chain& chain, const ProxyURL& proxy, const std::string& endpoint,
                  std::size_t budget, const ConnectJudge& judge) {
  // The request's fields live in wiped blocks: the credentials' field is wiped when it goes.
  using Fields = http::basic_fields<WipingAllocator<char>>;
  auto request = std::make_shared<http::request<http::empty_body, Fields>>(http::verb::connect, endpoint, 11);
  request->set(http::field::host, endpoint);
  request->set(http::field::user_agent, "kiv-link");
  if (proxy.has_user) {
    std::string pair;
    pair.reserve(proxy.user.size() + 1 + proxy.password.size());
    pair.append(proxy.user).append(":").append(proxy.password.view());
    std::string encoded = encoding::Base64Encode(AsBytes(pair));
    std::string value = "Basic " + encoded;
    request->set(http::field::proxy_authorization, value);
    Wipe(pair);
    Wipe(encoded);
    Wipe(value);
  }
  auto reader = std::make_shared<HeaderReaderLayer>(chain.top, budget);
  auto stream = std::make_shared<ErasedStream>(reader, chain.io().executor());
  auto wrote = chain.Await(ctx, [stream, request](IoHandler h) {
    http::async_write(*stream, *request, [request, h](error_code ec, std::size_t n) { h(ec, n); });
  });
  // The request held the credentials: their field goes (wiped) as soon as it has been written.
  chain.io().Run([request] { request->erase(http::field::proxy_authorization); });
  if (!wrote) return Fail(AtBoundary(wrote.error(), ErrProxyUnavailable()));

  auto buffer = std::make_shared<boost::beast::flat_buffer>();
  auto parser = std::make_shared<http::response_parser<http::empty_body>>();
  parser->skip(true);  // a reply to CONNECT has no body: the tunnel follows the header
  parser->header_limit(static_cast<std::uint32_t>(budget));
  auto read = chain.Await(ctx, [stream, buffer, parser](IoHandler h) {
    http::async_read_header(*stream, *buffer, *parser, [h](error_code ec, std::size_t n) { h(ec, n); });
  });
  if (!read) return Fail(AtBoundary(read.error(), ErrProxyUnavailable()));
  const auto& reply = parser->get();
  std::vector<std::string> challenges;
  auto range = reply.equal_range(http::field::proxy_authenticate);
  for (auto it = range.first; it != range.second; ++it) challenges.emplace_back(it->value());
  if (Status st = judge(reply.result_int(), challenges); !st) return st;
  reader->set_tunnel();
  std::string early(static_cast<const char*>(buffer->data().data()), buffer->size());
  chain.top = std::make_shared<BufferedLayer>(reader, std::move(early), chain.io().executor());
  return Ok();
}

namespace {

class ChainConn final : public Conn {
 public:
  explicit ChainConn(std::unique_ptr<Chain> chain) : chain_(std::move(chain)) {}
  ~ChainConn() override { chain_->Cut(); }

  Result<std::size_t> Read(const Context& ctx, std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    auto top = chain_->top;
    auto n = chain_->Await(ctx, [top, buf](IoHandler h) {
      top->ReadSome(asio::buffer(buf.data(), buf.size()), [top, buf, h = std::move(h)](error_code ec, std::size_t got) {
        if (!ec && got < buf.size()) got += top->ReadBuffered(asio::buffer(buf.data() + got, buf.size() - got));
        h(ec, got);
      });
    });
    if (!n) {
      if (const auto* ec = As<error_code>(n.error());
          ec != nullptr && (*ec == asio::error::eof || *ec == asio::ssl::error::stream_truncated)) {
        return 0;
      }
      return n;
    }
    return *n;
  }

  Status Write(const Context& ctx, ByteView data) override {
    auto top = chain_->top;
    auto stream = std::make_shared<ErasedStream>(top, chain_->io().executor());
    auto n = chain_->Await(ctx, [stream, data](IoHandler h) {
      asio::async_write(*stream, asio::buffer(data.data(), data.size()), [stream, h](error_code ec, std::size_t n) { h(ec, n); });
    });
    if (!n) return Fail(n.error());
    return Ok();
  }

  Status Close() override {
    chain_->Cut();
    return Ok();
  }

  std::optional<TCPAddress> LocalAddress() const override { return Address(true); }
  std::optional<TCPAddress> RemoteAddress() const override { return Address(false); }

 private:
  std::optional<TCPAddress> Address(bool local) const {
    std::optional<TCPAddress> out;
    chain_->io().Run([&] {
      error_code ec;
      auto ep = local ? chain_->tcp->Raw().local_endpoint(ec) : chain_->tcp->Raw().remote_endpoint(ec);
      if (!ec) out = TCPAddress{ep.address().to_string(), ep.port()};
    });
    return out;
  }

  std::unique_ptr<Chain> chain_;
};

}  // namespace

std::unique_ptr<Conn> MakeConn(std::unique_ptr<Chain> chain) { return std::make_unique<ChainConn>(std::move(chain)); }

}  // namespace kiv::p2p::outbound::detail

namespace kiv::p2p::outbound {

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address) {
  static const Error invalid = Error::New("invalid TCP address");
  std::string host;
  std::string port;
  if (!detail::SplitHostPort(address, host, port) || host.empty()) return Fail(invalid);
  auto chain = std::make_unique<detail::Chain>();
  if (Status st = detail::ConnectTCP(ctx, *chain, host, port); !st) return Fail(st.error());
  return detail::MakeConn(std::move(chain));
}

}  // namespace kiv::p2p::outbound
