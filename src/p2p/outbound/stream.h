// The byte-stream layers beneath every outbound connection, on one Asio io_context per
// connection: the TCP socket, TLS, the proxy reply's budgeted reader and the buffered tunnel.
// Blocking calls post their operation to the connection's thread and wait under a Context; a
// context that ends cuts the TCP socket, which completes whatever is pending.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/role.hpp>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret_text.h"
#include "p2p/outbound/conn.h"
#include "p2p/outbound/policy.h"

namespace kiv::p2p::outbound::detail {

namespace asio = boost::asio;
using IoHandler = std::function<void(boost::system::error_code, std::size_t)>;

// An io_context and the one thread that runs it. Destroying it waits until every operation on
// it has completed, so the sockets on it must be cut first.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  asio::io_context& context() { return ioc_; }
  asio::any_io_executor executor() { return ioc_.get_executor(); }
  bool InThisThread() { return ioc_.get_executor().running_in_this_thread(); }
  // Runs fn on the thread and waits for it (runs it at once when already there).
  void Run(const std::function<void()>& fn);

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// One layer of a connection. Operations are started on the connection's thread.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void ReadSome(asio::mutable_buffer buf, IoHandler done) = 0;
  virtual void WriteSome(asio::const_buffer buf, IoHandler done) = 0;
  // The TCP socket at the bottom.
  virtual asio::ip::tcp::socket& Raw() = 0;
  // Fills buf, at once, with what this layer already holds and would return without reading the
  // layer below; the bytes given (0 when it holds nothing, the default). On the chain's thread,
  // between operations.
  virtual std::size_t ReadBuffered(asio::mutable_buffer) { return 0; }
};

// An Asio stream over a Layer, for asio::ssl and Beast. Buffer sequences are served through
// their first non-empty buffer (reads, writes of one buffer, writes whose first buffer is large)
// or gathered into one (other writes); the gathered copy is wiped once written, since what is
// written may be a credential (a proxy's CONNECT request).
class ErasedStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = asio::ip::tcp::socket;
  ErasedStream(std::shared_ptr<Layer> layer, asio::any_io_executor ex) : layer_(std::move(layer)), ex_(std::move(ex)) {}
  executor_type get_executor() const { return ex_; }
  Layer& layer() const { return *layer_; }
  lowest_layer_type& lowest_layer() { return layer_->Raw(); }
  const lowest_layer_type& lowest_layer() const { return layer_->Raw(); }
  const std::shared_ptr<Layer>& shared_layer() const { return layer_; }

  // From now on, keeps the spans of memory that reads fill, for WipeRecorded, and overwrites
  // with zeros what each write has sent once it is sent. Only for a stream whose every later read
  // fills memory that lives as long as the stream, and whose writer never reads again what it has
  // written: the WebSocket layer once the opening handshake is done (see UpgradedStream). Its
  // write buffer, where a client masks its frames, goes with the closing handshake, before the
  // stream does, so written bytes are wiped at once rather than recorded. Each read buffer is
  // kept as its own span; spans that overlap or touch are joined, so their count stays that of
  // the distinct buffers read into.
  void RecordBuffers() { recording_ = true; }
  // Overwrites with zeros each span recorded since RecordBuffers, and nothing between them. On
  // the stream's thread.
  void WipeRecorded() noexcept;

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    if (recording_) Record(first.data(), first.size());
    return asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this, first](auto h) {
          auto shared = std::make_shared<decltype(h)>(std::move(h));
          layer_->ReadSome(first, [shared](boost::system::error_code ec, std::size_t n) { (*shared)(ec, n); });
        },
        handler);
  }

  // A write may take fewer bytes than it is offered; the composed writes above go on with the
  // rest. So a first buffer of kGatherBytes or more is written from where it is, and smaller
  // ones are gathered, kGatherBytes at most: a large body is neither copied nor copied again for
  // each piece the layer below takes (a TLS layer takes one record a write). A write of one
  // buffer alone (a TLS record on its way to the socket) is never copied: there is nothing to
  // gather.
  static constexpr std::size_t kGatherBytes = 64 * 1024;
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    asio::const_buffer out;
    bool more = false;  // another non-empty buffer after the first
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::const_buffer(*it).size() == 0) continue;
      if (out.size() > 0) {
        more = true;
        break;
      }
      out = *it;
    }
    std::shared_ptr<std::vector<char, WipingAllocator<char>>> data;
    if (more && out.size() < kGatherBytes) {
      data = std::make_shared<std::vector<char, WipingAllocator<char>>>(
          std::min(asio::buffer_size(buffers), kGatherBytes));
      asio::buffer_copy(asio::buffer(*data), buffers);
      out = asio::buffer(*data);
    }
    std::shared_ptr<std::vector<asio::const_buffer>> sent;  // wiped as far as written
    if (recording_) sent = std::make_shared<std::vector<asio::const_buffer>>(asio::buffer_sequence_begin(buffers),
                                                                             asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this, out, data, sent](auto h) {
          auto shared = std::make_shared<decltype(h)>(std::move(h));
          layer_->WriteSome(out, [shared, data, sent](boost::system::error_code ec, std::size_t n) {
            if (sent) WipeSent(*sent, n);
            (*shared)(ec, n);
          });
        },
        handler);
  }

 private:
  struct Span {
    char* begin;
    char* end;
  };
  void Record(const void* data, std::size_t size);
  // Overwrites with zeros the first n bytes of buffers.
  static void WipeSent(const std::vector<asio::const_buffer>& buffers, std::size_t n) noexcept;
  std::shared_ptr<Layer> layer_;
  asio::any_io_executor ex_;
  bool recording_ = false;
  std::vector<Span> spans_;  // read since RecordBuffers: disjoint, apart from each other, by address
};

// WebSocket teardown of an erased stream: the TCP socket is cut; no TLS closure alert is sent.
void teardown(boost::beast::role_type role, ErasedStream& stream, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, ErasedStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  stream.layer().Raw().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.layer().Raw().close(ec);
  asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
}

// Beast's close of the lowest layer: the TCP socket is cut.
inline void beast_close_socket(ErasedStream& stream) {
  boost::system::error_code ec;
  stream.layer().Raw().close(ec);
}

class TcpLayer final : public Layer {
 public:
  explicit TcpLayer(asio::io_context& ioc) : socket_(ioc) {}
  void ReadSome(asio::mutable_buffer buf, IoHandler done) override;
  void WriteSome(asio::const_buffer buf, IoHandler done) override;
  asio::ip::tcp::socket& Raw() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

class TlsLayer final : public Layer {
 public:
  TlsLayer(std::shared_ptr<asio::ssl::context> ctx, std::shared_ptr<Layer> inner, asio::any_io_executor ex)
      : ctx_(std::move(ctx)), inner_(inner), stream_(ErasedStream(std::move(inner), std::move(ex)), *ctx_) {}
  void ReadSome(asio::mutable_buffer buf, IoHandler done) override;
  void WriteSome(asio::const_buffer buf, IoHandler done) override;
  asio::ip::tcp::socket& Raw() override { return inner_->Raw(); }
  // The decrypted rest of a record read in part, then every whole record already received.
  std::size_t ReadBuffered(asio::mutable_buffer buf) override;
  asio::ssl::stream<ErasedStream>& stream() { return stream_; }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  std::shared_ptr<Layer> inner_;
  asio::ssl::stream<ErasedStream> stream_;
};

// The proxy reply's source: until the tunnel stands, reads are limited to `remaining` bytes in
// all, and a read once they are spent fails.
class HeaderReaderLayer final : public Layer {
 public:
  HeaderReaderLayer(std::shared_ptr<Layer> inner, std::size_t budget) : inner_(std::move(inner)), remaining_(budget) {}
  void ReadSome(asio::mutable_buffer buf, IoHandler done) override;
  void WriteSome(asio::const_buffer buf, IoHandler done) override { inner_->WriteSome(buf, std::move(done)); }
  asio::ip::tcp::socket& Raw() override { return inner_->Raw(); }
  void set_tunnel() { tunnel_ = true; }

 private:
  std::shared_ptr<Layer> inner_;
  std::size_t remaining_;
  bool tunnel_ = false;
};

// A tunnel whose first bytes were already read with the proxy's reply.
class BufferedLayer final : public Layer {
 public:
  BufferedLayer(std::shared_ptr<Layer> inner, std::string prefix, asio::any_io_executor ex)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), ex_(std::move(ex)) {}
  void ReadSome(asio::mutable_buffer buf, IoHandler done) override;
  void WriteSome(asio::const_buffer buf, IoHandler done) override { inner_->WriteSome(buf, std::move(done)); }
  asio::ip::tcp::socket& Raw() override { return inner_->Raw(); }

 private:
  std::shared_ptr<Layer> inner_;
  std::string prefix_;
  std::size_t offset_ = 0;
  asio::any_io_executor ex_;
};

// A chain of layers on its own thread. Cut closes the TCP socket at the bottom (any thread).
class Chain {
 public:
  Chain();
  ~Chain();
  IoThread& io() { return *io_; }
  std::shared_ptr<Layer> top;
  std::shared_ptr<TcpLayer> tcp;
  // Cuts the TCP socket (once; later calls do nothing). Safe from any thread.
  void Cut();
  bool cut() const;
  // A Socket whose Close cuts this chain; it may outlive the chain (then it does nothing).
  std::shared_ptr<Socket> AsSocket();

  // Runs an operation started by start(done) on the thread, waiting for done or for ctx to end
  // (then the chain is cut, the operation completes, and the context's error is returned).
  Result<std::size_t> Await(const Context& ctx, const std::function<void(IoHandler)>& start);

  // Await in two halves, so that the caller works while the operation runs: Start posts it to
  // the thread at once, Wait waits for it as Await does (a context already stopped fails it, the
  // operation completed or not). An operation never waited for ends with the chain (its cut
  // completes it).
  struct Pending;
  std::shared_ptr<Pending> Start(const std::function<void(IoHandler)>& start);
  Result<std::size_t> Wait(const Context& ctx, const std::shared_ptr<Pending>& op);

 private:
  struct Cutter;
  // Cuts under the cutter's lock, so a socket that outlives the chain never cuts a chain that is
  // being destroyed: the destructor's own cut waits for it, then forgets the chain.
  static void CutThrough(Cutter& cutter);
  std::unique_ptr<IoThread> io_;
  std::shared_ptr<Cutter> cutter_;
};

// A TLS context for a client: minimum version, roots (the system's default verify paths when
// none), verification as asked.
struct TlsOptions {
  int min_version = 0;  // TLS1_2_VERSION when 0
  int max_version = 0;  // 0: no bound
  const RootSet* roots = nullptr;
  bool verify = true;
};
Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext(const TlsOptions& options);

// The host-name rule of every outbound TLS connection, set on ssl for server_name: an IP
// address is checked against the certificate's IP addresses (and sends no server name); a
// host name, lower-cased and without one trailing dot, is sent as the server name and matched
// against the certificate's DNS names only (never its common name), where a wildcard stands for
// a whole left-most label. False when the name cannot be set.
bool CheckServerName(SSL* ssl, std::string_view server_name);

// Runs a TLS client handshake over chain.top (server name for SNI and verification, ALPN
// protocols), making the TLS layer the new top. The error is the handshake's failure, or the
// context's error when it ended.
Status HandshakeTLS(const Context& ctx, Chain& chain, std::shared_ptr<asio::ssl::context> tls,
                    const std::string& server_name, const std::vector<std::string>& alpn);

// Connects chain.tcp to "host:port". Other names are resolved first; a loopback name
// ("localhost", one trailing dot allowed) is not: it is dialled at 127.0.0.1, then ::1.
Status ConnectTCP(const Context& ctx, Chain& chain, const std::string& host, const std::string& port);

// Sends what is written at once (no waiting to gather small writes): a message whose last
// segment is small would otherwise wait for the peer's delayed acknowledgement of the one
// before. Every outbound connection is set so once connected.
void NoDelay(asio::ip::tcp::socket& socket);

// Writes CONNECT for endpoint with Basic credentials from the proxy URL, reads the reply with
// `budget` bytes allowed, judges it with `judge` and makes the tunnel the top layer (bytes that
// followed the reply come first). Errors: write or read failures are ErrProxyUnavailable (the
// context's error when it ended), the judge's error unchanged.
using ConnectJudge = std::function<Status(unsigned status, const std::vector<std::string>& proxy_authenticate)>;
Status OpenTunnel(const Context& ctx, Chain& chain, const ProxyURL& proxy, const std::string& endpoint,
                  std::size_t budget, const ConnectJudge& judge);

// The blocking connection over a chain.
std::unique_ptr<Conn> MakeConn(std::unique_ptr<Chain> chain);

// The splitting of "host:port" ("[v6]:port"); false when it is not of that form.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port);

}  // namespace kiv::p2p::outbound::detail
