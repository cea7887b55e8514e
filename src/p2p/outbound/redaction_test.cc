// No credential, token or proxy password reaches an error text or a printed record: every
// failure below is printed, the output is captured, and the secrets are looked for in it.
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/websocket.h"

namespace kiv::p2p::outbound {
namespace {

using testing::FixtureProxy;

constexpr const char* kUser = "proxy-user-3141";
constexpr const char* kPassword = "proxy-pass-2718";
constexpr const char* kToken = "bearer-token-1618";

void Print(std::string_view what, const std::optional<Error>& err) {
  if (!err) {
    fmt::print("{}: ok\n", what);
    return;
  }
  // The error's text and every text in its chain.
  std::function<void(const Error&, int)> walk = [&](const Error& e, int depth) {
    fmt::print("{}{}: {}\n", std::string(static_cast<size_t>(depth) * 2, ' '), what, e.Text());
    for (const Error& c : e.Causes()) walk(c, depth + 1);
  };
  walk(*err, 0);
}

template <class T>
std::optional<Error> ErrOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(RedactionTest, NoSecretInAnyErrorOrPrintedRecord) {
  FixtureProxy proxy("127.0.0.1");
  uint16_t closed = testing::FreePort("127.0.0.1");
  std::string creds = std::string(kUser) + ":" + kPassword;
  std::string via_fixture = "http://" + creds + "@" + proxy.Address();
  std::string via_closed = "http://" + creds + "@127.0.0.1:" + std::to_string(closed);
  std::string signal_url = std::string("wss://svc.test/signal?token=") + kToken;
  auto ctx = Context::Background();

  ::testing::internal::CaptureStdout();
  // Proxy URLs that are refused, holding the credentials.
  for (std::string bad : {"http://" + creds + "@proxy.example:0", "socks5://" + creds + "@proxy.example:1",
                          "http://" + creds + "@proxy.example/path", "http://" + creds + "@:1"}) {
    Print("parse", ErrOf(ParseProxy(bad)));
    Print("new", ErrOf(Policy::New({.HTTPSProxy = bad})));
    ::setenv("HTTPS_PROXY", bad.c_str(), 1);
    Print("environment", ErrOf(Policy::FromEnvironment()));
    ::unsetenv("HTTPS_PROXY");
  }
  // Proxies that refuse or cannot be reached, for every dial.
  proxy.SetMode(FixtureProxy::Mode::kReply);
  for (const char* reply : {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
                            "HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP/1.1 500 oops\r\n\r\n"}) {
    proxy.SetReply(reply);
    for (const std::string& url : {via_fixture, via_closed}) {
      auto policy = *Policy::New({.HTTPSProxy = url});
      Print("turns", ErrOf(policy.DialTURNS(ctx, "relay.test:443")));
      auto client = *policy.HTTPClient(nullptr);
      Request request;
      request.url = std::string("https://svc.test/api?token=") + kToken;
      request.headers = {{"Authorization", std::string("Bearer ") + kToken}};
      fmt::print("request: {}\n", request);
      Print("http", ErrOf(client->Do(ctx, request)));
      Print("websocket", ErrOf(DialWebSocket(ctx, signal_url, nullptr, policy)));
      Print("owned websocket", ErrOf(DialWebSocketOwned(ctx, signal_url, nullptr, policy, [](std::shared_ptr<Socket> s) {
                                        return Adopted{s, true};
                                      })));
      fmt::print("policy: {} {}\n", policy, policy.MarshalJSON());
      fmt::print("proxy url: {}\n", *ParseProxy(url));
      fmt::print("options: {}\n", PolicyOptions{.HTTPSProxy = url});
    }
  }
  // The inactive path passes the WebSocket client's own error.
  Print("inactive websocket",
        ErrOf(DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(closed) + "/signal?token=" + kToken, nullptr, *Policy::New({}))));
  Print("caller credentials", ErrOf((*Policy::New({.HTTPSProxy = via_fixture})->HTTPClient(nullptr))->Do(ctx, Request{
                                        .url = "https://svc.test/", .headers = {{"Proxy-Authorization", "Basic " + creds}}})));
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_GT(out.size(), 1000u);
  EXPECT_NE(out.find("outbound: proxy authentication required"), std::string::npos);
  EXPECT_NE(out.find("outbound: proxy blocked or unavailable"), std::string::npos);
  EXPECT_NE(out.find("outbound: invalid proxy configuration"), std::string::npos);
  std::string basic = encoding::Base64Encode(AsBytes(creds));
  for (const std::string& secret : {std::string(kUser), std::string(kPassword), std::string(kToken), basic}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " appears in:\n" << out;
  }
  // The proxy did receive the credentials: they went where they belong.
  bool sent = false;
  for (const auto& r : proxy.Requests()) sent = sent || r.find("Basic " + basic) != std::string::npos;
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace kiv::p2p::outbound
