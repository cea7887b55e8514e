#include "p2p/outbound/stream.h"

#include "p2p/outbound/conn.h"
#include "p2p/outbound/outbound_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace kiv::p2p::outbound::detail {

using boost::system::error_code;

namespace {

// A layer that fills every read with 'r' and takes at most max_write bytes of a write,
// completing through the context.
class FillingLayer final : public Layer {
 public:
  explicit FillingLayer(asio::io_context& ioc) : ioc_(ioc), socket_(ioc) {}
  std::size_t max_write = SIZE_MAX;
  void ReadSome(asio::mutable_buffer buf, IoHandler done) override {
    std::memset(buf.data(), 'r', buf.size());
    asio::post(ioc_, [done = std::move(done), n = buf.size()] { done(error_code{}, n); });
  }
  void WriteSome(asio::const_buffer buf, IoHandler done) override {
    std::size_t n = std::min(buf.size(), max_write);
    const char* at = static_cast<const char*>(buf.data());
    const bool inside = std::less_equal<const char*>()(source.data(), at) &&
                        std::less<const char*>()(at, source.data() + source.size());
    if (!inside) {
      offered_from_elsewhere += buf.size();
    }
    written.append(static_cast<const char*>(buf.data()), n);
    asio::post(ioc_, [done = std::move(done), n] { done(error_code{}, n); });
  }
  asio::ip::tcp::socket& Raw() override { return socket_; }
  std::string written;
  // The caller's memory, and how many bytes of writes the layer was handed from anywhere else (a
  // copy the stream made).
  std::string_view source;
  std::size_t offered_from_elsewhere = 0;

 private:
  asio::io_context& ioc_;
  asio::ip::tcp::socket socket_;
};

// After RecordBuffers, WipeRecorded zeroes every buffer a read filled, and no byte between or
// around them: the memory between two buffers may be anything else's.
TEST(ErasedStreamTest, WipeRecordedZeroesEachBufferReadIntoAndNothingBetween) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> reads;  // offset, size
  };
  const std::vector<Case> cases = {
      {"two buffers apart", {{10, 20}, {100, 30}}},
      {"a later buffer below an earlier one", {{200, 16}, {40, 8}}},
      {"overlapping and touching", {{50, 20}, {60, 20}, {80, 5}}},
      {"a read joining two", {{10, 5}, {30, 5}, {12, 20}, {300, 1}}},
      {"the same buffer again and again", {{64, 32}, {64, 32}, {70, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto layer = std::make_shared<FillingLayer>(ioc);
    ErasedStream stream(layer, ioc.get_executor());
    std::array<char, 512> memory;
    memory.fill('x');
    // Before recording: this read is not wiped.
    stream.async_read_some(asio::buffer(memory.data() + 400, 10), [](error_code, std::size_t) {});
    ioc.run();
    ioc.restart();
    stream.RecordBuffers();
    std::vector<bool> read(memory.size(), false);
    for (auto [offset, size] : c.reads) {
      stream.async_read_some(asio::buffer(memory.data() + offset, size), [](error_code, std::size_t) {});
      ioc.run();
      ioc.restart();
      std::fill(read.begin() + static_cast<std::ptrdiff_t>(offset), read.begin() + static_cast<std::ptrdiff_t>(offset + size), true);
    }
    const std::vector<char> before(memory.begin(), memory.end());
    stream.WipeRecorded();
    for (std::size_t i = 0; i < memory.size(); ++i) {
      if (read[i]) {
        ASSERT_EQ(memory[i], '\0') << "byte " << i << " of a buffer read into";
      } else {
        ASSERT_EQ(memory[i], before[i]) << "byte " << i << " outside every buffer read into";
      }
    }
  }
}

// After RecordBuffers, a write's buffers are wiped as far as the layer took them, once it has
// (the rest is still to be written), and only then; the bytes written are the buffers' own.
TEST(ErasedStreamTest, AWriteIsWipedAsFarAsSentOnceSent) {
  asio::io_context ioc;
  auto layer = std::make_shared<FillingLayer>(ioc);
  layer->max_write = 6;
  ErasedStream stream(layer, ioc.get_executor());
  std::string unrecorded = "plain-request";
  stream.async_write_some(asio::buffer(unrecorded), [](error_code, std::size_t) {});
  ioc.run();
  ioc.restart();
  EXPECT_EQ(unrecorded, "plain-request");  // written before recording: left alone

  stream.RecordBuffers();
  std::array<char, 64> memory;
  memory.fill('x');
  std::memcpy(memory.data(), "head", 4);
  std::memcpy(memory.data() + 40, "body", 4);
  std::array<asio::const_buffer, 3> buffers = {asio::buffer(memory.data(), 4), asio::const_buffer(memory.data() + 20, 0),
                                               asio::buffer(memory.data() + 40, 4)};
  std::size_t sent = 0;
  bool zero_when_told = false;
  stream.async_write_some(buffers, [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    sent = n;
    zero_when_told = std::string(memory.data(), 4) == std::string(4, '\0') &&
                     std::string(memory.data() + 40, 2) == std::string(2, '\0');
  });
  ioc.run();
  EXPECT_EQ(sent, 6u);
  EXPECT_EQ(layer->written, "plain-headbo");
  EXPECT_TRUE(zero_when_told);
  EXPECT_EQ(std::string(memory.data() + 4, 36), std::string(36, 'x'));
  EXPECT_EQ(std::string(memory.data() + 42, 2), "dy");  // not yet sent
  EXPECT_EQ(std::string(memory.data() + 44, 20), std::string(20, 'x'));
}

// Writes the buffers whole through the stream and runs the context until it is done: the write's
// error and the bytes it reports sent.
template <typename Buffers>
std::pair<error_code, std::size_t> WriteAll(asio::io_context& ioc, ErasedStream& stream, const Buffers& buffers) {
  error_code result;
  std::size_t sent = 0;
  asio::async_write(stream, buffers, [&](error_code ec, std::size_t n) {
    result = ec;
    sent = n;
  });
  ioc.run();
  return {result, sent};
}

// A composed write of a large body over a layer that takes a piece at a time (as TLS takes a
// record) writes every byte in order, copying small buffers together but never the body again
// for each piece: the copies come to less than the body once (four times it when each piece
// copied all it was offered; Asio's write offers 64 KiB at a time, Beast's all that is left).
TEST(ErasedStreamTest, ALargeWriteIsNotCopiedAgainForEachPiece) {
  asio::io_context ioc;
  auto layer = std::make_shared<FillingLayer>(ioc);
  layer->max_write = 16 * 1024;
  std::string memory(8 + (1 << 20) + 8, '\0');
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<char>('a' + i % 23);
  layer->source = memory;
  ErasedStream stream(layer, ioc.get_executor());
  // A short head, the body, a short tail: as an HTTP request's header and body come.
  std::array<asio::const_buffer, 3> buffers = {asio::buffer(memory.data(), 8), asio::buffer(memory.data() + 8, 1 << 20),
                                               asio::buffer(memory.data() + 8 + (1 << 20), 8)};
  const auto [result, sent] = WriteAll(ioc, stream, buffers);
  EXPECT_FALSE(result);
  EXPECT_EQ(sent, memory.size());
  EXPECT_TRUE(layer->written == memory);
  EXPECT_LT(layer->offered_from_elsewhere, std::size_t{1} << 20);
}

// A write of one buffer alone, however small, is served from where it is, piece after piece,
// as TLS hands each record to the socket; several small buffers are still gathered.
TEST(ErasedStreamTest, ABufferAloneIsWrittenFromWhereItIs) {
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;  // the buffers, in order, over one block
    bool copied;                     // some bytes offered from a copy
  };
  const Row rows[] = {
      {"a TLS record", {17 * 1024}, false},
      {"one byte", {1}, false},
      {"one byte between empty buffers", {0, 1, 0}, false},
      {"a record after an empty buffer", {0, 5 * 1024}, false},
      {"two small buffers", {4, 4}, true},
      {"a small head and a large body", {8, 70 * 1024}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context ioc;
    auto layer = std::make_shared<FillingLayer>(ioc);
    layer->max_write = 1024;
    std::size_t total = 0;
    for (std::size_t n : row.sizes) total += n;
    std::string memory(total, '\0');
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<char>('a' + i % 19);
    layer->source = memory;
    ErasedStream stream(layer, ioc.get_executor());
    std::vector<asio::const_buffer> buffers;
    std::size_t at = 0;
    for (std::size_t n : row.sizes) {
      buffers.push_back(asio::buffer(memory.data() + at, n));
      at += n;
    }
    const auto [result, sent] = WriteAll(ioc, stream, buffers);
    EXPECT_FALSE(result);
    EXPECT_EQ(sent, memory.size());
    EXPECT_TRUE(layer->written == memory);
    EXPECT_EQ(layer->offered_from_elsewhere > 0, row.copied) << layer->offered_from_elsewhere;
  }
}

// Every outbound TCP connection sends what is written at once: a signalling message whose last
// segment is small must not wait for the peer's delayed acknowledgement of the one before.
TEST(ConnectTCPTest, ConnectionsSendWithoutDelay) {
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string port = std::to_string(listener.port());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Chain chain;
    ASSERT_TRUE(ConnectTCP(Context::Background(), chain, host, port)) << host;
    EXPECT_TRUE(testing::NoDelaySet(chain.tcp->Raw().native_handle())) << host;
  }
}

// A plain TCP dial refuses an address that is not "host:port" before touching the network.
TEST(DialTCPTest, RefusesMalformedAddresses) {
  for (const char* address : {"", "host", ":22", "[::1", "[::1]22", "[]:22", "fe80::1:22"}) {
    SCOPED_TRACE(address);
    auto conn = DialTCP(Context::Background(), address);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), "invalid TCP address");
  }
}

// A TLS server on loopback that writes `records` records of `size` bytes once its handshake is
// done, says so, and then waits for one byte from the client.
class RecordsServer {
 public:
  RecordsServer(const testing::TestPKI::Leaf& leaf, int records, std::size_t size) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    for (int i = 0; i < records; ++i) {
      for (std::size_t k = 0; k < size; ++k) sent_.push_back(static_cast<char>((sent_.size() * 7) % 251));
    }
    thread_ = std::thread([this, leaf, records, size] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      const bool loaded = SSL_CTX_use_certificate_chain_file(ctx, leaf.cert_path.c_str()) == 1 &&
                          SSL_CTX_use_PrivateKey_file(ctx, leaf.key_path.c_str(), SSL_FILETYPE_PEM) == 1;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      SSL* ssl = SSL_new(ctx);
      if (loaded && fd >= 0 && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        bool all = true;
        for (int i = 0; i < records && all; ++i) {
          all = SSL_write(ssl, sent_.data() + static_cast<std::size_t>(i) * size, static_cast<int>(size)) ==
                static_cast<int>(size);
        }
        written_.set_value(all);
        char go;
        (void)SSL_read(ssl, &go, 1);
      } else {
        written_.set_value(false);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      if (fd >= 0) ::close(fd);
    });
  }
  ~RecordsServer() {
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // a client that never came: accept ends
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  const std::string& sent() const { return sent_; }
  // True once every record was written (so all of them sit in the client's socket).
  bool Written() { return written_.get_future().get(); }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string sent_;
  std::promise<bool> written_;
  std::thread thread_;
};

// A peer writing many small records at once (a relay writes one per message): one read takes
// every whole record already received, up to its buffer, rather than one record a read.
TEST(ChainConnTest, AReadTakesEveryRecordAlreadyReceivedUpToItsBuffer) {
  testing::TestPKI pki;
  const auto leaf = pki.Issue({"records.test"}, {"127.0.0.1"});
  const RootSet roots{pki.ca_pem()};
  constexpr int kRecords = 50;
  constexpr std::size_t kRecordBytes = 100;
  struct Case {
    std::size_t buffer;
    int max_version;  // 0: TLS 1.3
  };
  for (Case c : {Case{65536, 0}, Case{250, 0}, Case{65536, TLS1_2_VERSION}, Case{250, TLS1_2_VERSION}}) {
    SCOPED_TRACE(std::to_string(c.buffer) + " bytes, version " + std::to_string(c.max_version));
    const std::size_t buffer = c.buffer;
    RecordsServer server(leaf, kRecords, kRecordBytes);
    ASSERT_NE(server.port(), 0);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto chain = std::make_unique<Chain>();
    ASSERT_TRUE(ConnectTCP(ctx, *chain, "127.0.0.1", std::to_string(server.port())));
    auto tls = MakeTlsContext({.max_version = c.max_version, .roots = &roots});
    ASSERT_TRUE(tls);
    ASSERT_TRUE(HandshakeTLS(ctx, *chain, *tls, "127.0.0.1", {}));
    auto conn = MakeConn(std::move(chain));
    ASSERT_TRUE(server.Written());
    std::string got;
    std::vector<std::byte> buf(buffer);
    // Nothing follows the records until the client writes: a read that waited for more than was
    // received would end at the deadline.
    while (got.size() < server.sent().size()) {
      auto n = conn->Read(ctx, buf);
      ASSERT_TRUE(n) << n.error().Text();
      ASSERT_GT(*n, 0u);
      if (got.empty()) {
        EXPECT_EQ(*n, std::min(buffer, server.sent().size()));
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, server.sent());
    EXPECT_TRUE(conn->Write(ctx, ByteView(reinterpret_cast<const std::byte*>("x"), 1)));
  }
}

}  // namespace
}  // namespace kiv::p2p::outbound::detail
