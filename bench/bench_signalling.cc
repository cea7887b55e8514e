// The round trip of one signalling message over a loopback WebSocket with TLS, dialled by the
// outbound dialler as the signalling client dials it, against a WebSocket echo on the same
// machine (a certificate of a CA made for the run, with the openssl command line).
// Messages of 4,096 bytes take more than one write of the client's WebSocket layer (a masked
// frame is written in pieces of its write buffer); when the small last piece waits for the
// echo's delayed acknowledgement of the one before, such a round trip takes tens of
// milliseconds. Prints the median round trip of 1,000-byte and 4,096-byte messages, and their
// ratio: 1.0 means a 4 KiB message goes back and forth as fast as a 1,000-byte one.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench_timing.h"
#include "p2p/outbound/websocket.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace kiv;
using kiv::bench::Median;
using kiv::bench::Seconds;

constexpr int kRounds = 15;
constexpr int kTripsPerRound = 40;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA and a certificate for 127.0.0.1 it issued, in a folder of their own.
struct Certificates {
  std::string dir, ca_pem, cert_pem, key_pem;
  bool ok = false;
  Certificates() {
    char tmpl[] = "/tmp/kiv-bench-sig-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    std::ofstream(dir + "/ext") << "subjectAltName=IP:127.0.0.1\n";
    ok = std::system(("cd " + dir + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 1 -subj /CN=ca >/dev/null 2>&1 && " +
                      "openssl req" + ec + "-keyout leaf.key -out leaf.csr -subj /CN=leaf >/dev/null 2>&1 && " +
                      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 1 -out leaf.pem -days 1 " +
                      "-extfile ext >/dev/null 2>&1")
                         .c_str()) == 0;
    ca_pem = ReadFile(dir + "/ca.pem");
    cert_pem = ReadFile(dir + "/leaf.pem");
    key_pem = ReadFile(dir + "/leaf.key");
  }
  ~Certificates() {
    if (!dir.empty()) (void)std::system(("rm -rf " + dir).c_str());
  }
};

// A WebSocket echo over TLS on 127.0.0.1 serving one connection, on a thread of its own.
class Echo {
 public:
  explicit Echo(const Certificates& certs)
      : tls_(asio::ssl::context::tls_server), acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain(asio::buffer(certs.cert_pem));
    tls_.use_private_key(asio::buffer(certs.key_pem), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(std::move(socket), tls_);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (!ec) ws.accept(ec);
      while (!ec) {
        boost::beast::flat_buffer message;
        ws.read(message, ec);
        if (ec) break;
        ws.text(ws.got_text());
        ws.write(message.data(), ec);
      }
    });
  }
  ~Echo() { thread_.join(); }
  unsigned short port() const { return port_; }

 private:
  asio::io_context ioc_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace

int main() {
  Certificates certs;
  if (!certs.ok) {
    std::fprintf(stderr, "openssl could not make the certificates\n");
    return 1;
  }
  Echo echo(certs);
  auto policy = p2p::outbound::Policy::New({.TrustRoots = p2p::outbound::RootSet{certs.ca_pem}});
  if (!policy) return 1;
  const std::string url = "wss://127.0.0.1:" + std::to_string(echo.port()) + "/signal";
  auto dialed = p2p::outbound::DialWebSocket(Context::Background(), url, nullptr, *policy);
  if (!dialed) {
    std::fprintf(stderr, "dial: %s\n", dialed.error().Text().c_str());
    return 1;
  }
  auto& ws = *dialed->conn;
  const auto ctx = Context::Background();
  bool failed = false;
  auto trips = [&](const std::string& message) {
    for (int i = 0; i < kTripsPerRound && !failed; ++i) {
      if (!ws.Write(ctx, p2p::outbound::MessageType::kText, message)) {
        failed = true;
        break;
      }
      auto back = ws.Read(ctx);
      failed = !back || back->data.size() != message.size();
    }
  };
  const std::string small(1'000, 's');
  const std::string large(4'096, 'l');
  trips(small);  // warm-up
  trips(large);
  std::vector<double> small_ms, large_ms, ratios;
  for (int round = 0; round < kRounds && !failed; ++round) {
    // The two sizes take turns going first, so neither always runs on a warmer connection.
    double s = 0, l = 0;
    if (round % 2 == 0) {
      s = Seconds([&] { trips(small); });
      l = Seconds([&] { trips(large); });
    } else {
      l = Seconds([&] { trips(large); });
      s = Seconds([&] { trips(small); });
    }
    small_ms.push_back(s * 1e3 / kTripsPerRound);
    large_ms.push_back(l * 1e3 / kTripsPerRound);
    ratios.push_back(l / s);
  }
  (void)ws.Close(p2p::outbound::kCloseNormal, "");
  if (failed) {
    std::fprintf(stderr, "a round trip failed\n");
    return 1;
  }
  std::printf("signalling round trip over loopback WebSocket with TLS, %d rounds of %d trips each size, interleaved\n", kRounds,
              kTripsPerRound);
  std::printf("1,000-byte message: %.3f ms per round trip (median round)\n", Median(small_ms));
  std::printf("4,096-byte message: %.3f ms per round trip (median round)\n", Median(large_ms));
  std::printf("4,096 / 1,000 bytes = %.2f (median of the rounds' ratios; 1.0: a 4 KiB message as fast as 1,000 bytes)\n",
              Median(ratios));
  char large_figure[48], small_figure[48];
  std::snprintf(large_figure, sizeof large_figure, "4,096 bytes %.3f ms", Median(large_ms));
  std::snprintf(small_figure, sizeof small_figure, "1,000 bytes %.3f ms", Median(small_ms));
  kiv::bench::PrintVerdict("round trip, 4,096 / 1,000 bytes", kiv::bench::NoAim(), ratios, large_figure,
                           small_figure);
  return 0;
}
