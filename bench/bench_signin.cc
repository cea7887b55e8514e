// A silent sign-in against the bare refresh it is built on, printed as the ratio of one run:
//   - measured: SignInProvider::AcquireBackendIDToken with a forced refresh: the token cache read
//     and unsealed (twice: the account listing and the acquisition), the refresh token redeemed at
//     the provider over a new TLS connection, the reply read and checked, and the rotated tokens
//     sealed and written durably;
//   - base: the same refresh POST from a bare Beast/OpenSSL client in the same process, over a new
//     TLS connection each round, reading the rotated refresh token for its next round.
// Both talk to one oidc-provider on loopback TLS (node, started here), each with a refresh-token
// chain of its own from an interactive sign-in, in interleaved rounds after a warm-up; printed are
// the median time of each side and the median of the rounds' ratios. Where the measured side's
// time goes beyond the base is printed after it: the same refresh POST through the outbound HTTP
// client the sign-in uses (with the sign-in's TLS settings), against the bare POST again in rounds
// of their own, and the token cache's read and store alone.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "bench_timing.h"
#include "clients/signin/oidc_testing.h"
#include "clients/signin/oidcclient.h"
#include "clients/signin/tokencache.h"
#include "p2p/outbound/http.h"
#include "platform/roots/temp_root_testing.h"

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using namespace kiv;
using namespace kiv::clients::signin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kOID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

AttemptID NewAttempt(uint32_t n) {
  AttemptID id{};
  for (int i = 0; i < 4; ++i) id[i] = std::byte((n >> (8 * i)) & 0xff);
  id[15] = std::byte{1};
  return id;
}

// The refresh token a sealed cache holds for its one account.
std::string CachedRefreshToken(const std::string& identity_dir, const platform::Roots& roots) {
  struct Read final : CacheUnmarshaler {
    std::string text;
    Status Unmarshal(ByteView b) override {
      text = std::string(AsText(b));
      return Ok();
    }
  } read;
  auto cache = SealedTokenCacheIn(identity_dir, platform::DataProtection(roots));
  if (!cache || !(*cache)->Replace(Context::Background(), read)) return "";
  boost::json::value doc = boost::json::parse(read.text);
  return std::string(doc.at("accounts").at(0).at("refreshToken").as_string());
}

// One refresh over a new TLS connection; the rotated refresh token, or empty.
std::string BareRefresh(asio::ssl::context& tls, uint16_t port, const std::string& refresh) {
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  stream.next_layer().connect(at);
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> req(http::verb::post, "/token", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.set(http::field::accept, "application/json");
  req.body() = "grant_type=refresh_token&client_id=" + std::string(testing::kTestClientID) + "&refresh_token=" + refresh;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  beast::error_code ec;
  stream.shutdown(ec);
  if (res.result_int() != 200) return "";
  boost::json::value doc = boost::json::parse(res.body());
  return std::string(doc.at("refresh_token").as_string());
}

}  // namespace

int main() {
  Result<platform::TempRoot> root = platform::TempRoot::Make();
  if (!root) return 1;
  auto idp = testing::OIDCFixture::Provider({{"alice", std::string(kOID)}});
  if (!idp->started()) return 1;

  // Two interactive sign-ins, each into a data root of its own: one chain for each side.
  auto sign_in = [&](const std::string& data) -> std::unique_ptr<SignInProvider> {
    ::setenv("KIV_REMOTE_DATA_DIR", data.c_str(), 1);
    auto provider = NewSignInProvider(SignInSettings{idp->Settings(), std::string(testing::kTestBackendID),
                                                     platform::DataProtection(root->roots()),
                                                     std::make_unique<testing::TestBrowser>(idp->ca_pem(), "alice"),
                                                     nullptr});
    if (!provider) return nullptr;
    InteractiveRequest req{{1, {}}, NewAttempt(0), SystemClock().Now() + std::chrono::seconds(60), {1}};
    if (!(*provider)->BeginInteractive(Context::Background(), req)) return nullptr;
    return std::move(*provider);
  };
  std::unique_ptr<SignInProvider> product = sign_in(root->path() + "/product");
  std::unique_ptr<SignInProvider> other = sign_in(root->path() + "/base");
  if (!product || !other) return 1;
  std::string refresh = CachedRefreshToken(root->path() + "/base/identity", root->roots());
  if (refresh.empty()) return 1;
  ::setenv("KIV_REMOTE_DATA_DIR", (root->path() + "/product").c_str(), 1);

  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(idp->ca_pem()));
  tls.set_verify_mode(asio::ssl::verify_peer);
  const uint16_t port = static_cast<uint16_t>(std::stoi(idp->issuer().substr(idp->issuer().rfind(':') + 1)));
  const std::string tenant(testing::kTestTenantID);
  const sealedAccountHandle account{tenant, std::string(kOID), std::string(kOID) + "." + tenant};

  uint32_t attempt = 1;
  const kiv::bench::Paired silent = kiv::bench::Interleave(
      3, 41,
      [&] {
        return kiv::bench::Seconds([&] {
          refresh = BareRefresh(tls, port, refresh);
          if (refresh.empty()) std::abort();
        });
      },
      [&] {
        return kiv::bench::Seconds([&] {
          SilentRequest req{{1, {}}, NewAttempt(attempt++), SystemClock().Now() + std::chrono::seconds(30), account,
                            true, false, {1}};
          if (!product->AcquireBackendIDToken(Context::Background(), req)) std::abort();
        });
      });
  verdicts.PrintPaired("silent sign-in", "SignInProvider::AcquireBackendIDToken (forced refresh)",
                          "bare Beast/OpenSSL refresh POST", silent, kiv::bench::Figure::kSeconds,
                          "a silent sign-in costs one refresh POST over a new TLS connection");
  // The refresh POST through the outbound client of the sign-in (a new TLS connection a request,
  // the TLS context kept by the transport), on the base's chain, against the bare POST.
  {
    namespace outbound = kiv::p2p::outbound;
    outbound::StdTransport::Settings settings;
    outbound::TLSSettings tls_settings;
    tls_settings.roots = outbound::RootSet{idp->ca_pem()};
    settings.tls = tls_settings;
    settings.dial_timeout = settings.tls_handshake_timeout = settings.response_header_timeout = std::chrono::seconds(10);
    outbound::HttpClient client(std::make_shared<outbound::StdTransport>(std::move(settings)));
    const kiv::bench::Paired post = kiv::bench::Interleave(
        3, 41,
        [&] {
          return kiv::bench::Seconds([&] {
            refresh = BareRefresh(tls, port, refresh);
            if (refresh.empty()) std::abort();
          });
        },
        [&] {
          return kiv::bench::Seconds([&] {
            outbound::Request request;
            request.method = "POST";
            request.url = idp->issuer() + "/token";
            request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
            request.body = "grant_type=refresh_token&client_id=" + std::string(testing::kTestClientID) +
                           "&refresh_token=" + refresh;
            Result<outbound::Response> reply = client.Do(Context::Background(), std::move(request));
            if (!reply || reply->status != 200) std::abort();
            refresh = std::string(boost::json::parse(reply->body).at("refresh_token").as_string());
          });
        });
    verdicts.PrintPaired("of which the HTTP client", "outbound HttpClient refresh POST",
                            "bare Beast/OpenSSL refresh POST", post, kiv::bench::Figure::kSeconds,
                            "the outbound client costs what the bare one does");
  }
  // The share of the measured side that no network call has: reading and unsealing the cache (the
  // silent sign-in does it three times), storing the rotated tokens, the sealing and the durable
  // private-file write (a temporary file, its fsync, the rename, the folder's fsync).
  {
    auto cache = SealedTokenCacheIn(root->path() + "/product/identity", platform::DataProtection(root->roots()));
    if (!cache) return 1;
    struct Keep final : CacheUnmarshaler, CacheMarshaler {
      std::string text;
      Status Unmarshal(ByteView b) override {
        text = std::string(AsText(b));
        return Ok();
      }
      Result<Secret> Marshal() override { return Secret(AsBytes(text)); }
    } keep;
    if (!(*cache)->Replace(Context::Background(), keep)) return 1;
    std::vector<double> writes;
    for (int i = 0; i < 21; ++i) {
      writes.push_back(kiv::bench::Seconds([&] {
        if (!(*cache)->Export(Context::Background(), keep)) std::abort();
      }));
    }
    std::vector<double> reads;
    for (int i = 0; i < 21; ++i) {
      reads.push_back(kiv::bench::Seconds([&] {
        if (!(*cache)->Replace(Context::Background(), keep)) std::abort();
      }));
    }
    std::printf("of which the token cache's store (seal and durable write): %s (median of %zu)\n",
                kiv::bench::Format(kiv::bench::Median(writes), kiv::bench::Figure::kSeconds).c_str(), writes.size());
    std::printf("of which one token cache read (read and unseal; three a silent sign-in): %s (median of %zu)\n",
                kiv::bench::Format(kiv::bench::Median(reads), kiv::bench::Figure::kSeconds).c_str(), reads.size());
  }
  kiv::bench::PrintFileSystem(root->path());
  verdicts.Print();
  return 0;
}
