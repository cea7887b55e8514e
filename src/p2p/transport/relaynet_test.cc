#include "p2p/transport/relaynet.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kiv::p2p::transport {
namespace {

// A connection that only records its closing.
class FakeConn final : public outbound::Conn {
 public:
  explicit FakeConn(std::shared_ptr<std::atomic<int>> closes) : closes_(std::move(closes)) {}
  Result<std::size_t> Read(const Context&, std::span<std::byte>) override { return 0; }
  Status Write(const Context&, ByteView) override { return Ok(); }
  std::optional<outbound::TCPAddress> LocalAddress() const override { return outbound::TCPAddress{"127.0.0.1", 1}; }
  std::optional<outbound::TCPAddress> RemoteAddress() const override { return outbound::TCPAddress{"127.0.0.1", 2}; }
  Status Close() override {
    ++*closes_;
    return Ok();
  }

 private:
  std::shared_ptr<std::atomic<int>> closes_;
};

TEST(TurnsDialer, DialsOnlyItsEndpointOverTCPAndOnlyOnce) {
  std::vector<Error> reported;
  // No relay listens on this address: the dial itself fails after the checks.
  auto policy = *outbound::Policy::New({.Timeout = std::chrono::seconds(2)});
  TurnsDialer dialer(Context::Background(), policy, "127.0.16.9:443", [&](const Error& e) { reported.push_back(e); });
  struct Case {
    const char* network;
    const char* address;
  };
  for (const Case& c : {Case{"udp", "127.0.16.9:443"}, Case{"tcp", "127.0.16.9:3478"}, Case{"tcp", "[::1]:443"},
                        Case{"unix", "127.0.16.9:443"}}) {
    auto r = dialer.Dial(c.network, c.address);
    ASSERT_FALSE(r) << c.network << " " << c.address;
    EXPECT_TRUE(Is(r.error(), outbound::ErrInvalidProxyConfiguration())) << r.error().Text();
  }
  EXPECT_TRUE(reported.empty());
  auto first = dialer.Dial("tcp4", "127.0.16.9:443");
  ASSERT_FALSE(first);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(Is(reported[0], first.error()));
  auto second = dialer.Dial("tcp", "127.0.16.9:443");
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), outbound::ErrRelayFallbackExhausted()));
  EXPECT_EQ(reported.size(), 1u);
}

TEST(LifetimeConn, ClosedWhenTheAttemptEndsAndNotAfterItsOwnClose) {
  auto closes = std::make_shared<std::atomic<int>>(0);
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto conn = LifetimeConn(ctx, std::make_unique<FakeConn>(closes));
    EXPECT_EQ(closes->load(), 0);
    cancel();
    EXPECT_EQ(closes->load(), 1);
  }
  closes->store(0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto conn = LifetimeConn(ctx, std::make_unique<FakeConn>(closes));
  ASSERT_TRUE(conn->Close());
  EXPECT_EQ(closes->load(), 1);
  cancel();  // the watch was removed by Close
  EXPECT_EQ(closes->load(), 1);
}

TEST(OutboundLogger, OnlyWarningsAndErrorsAboutAllocationReport) {
  struct Case {
    stack::LogLevel level;
    const char* text;
    bool reports;
  };
  const Case cases[] = {
      {stack::LogLevel::kWarn, "turn: failed to allocate a relay candidate", true},
      {stack::LogLevel::kError, "Relay FAILED TO ALLOCATE", true},
      {stack::LogLevel::kInfo, "failed to allocate", false},
      {stack::LogLevel::kDebug, "failed to allocate", false},
      {stack::LogLevel::kTrace, "failed to allocate", false},
      {stack::LogLevel::kWarn, "allocation failed", false},
  };
  for (const auto& c : cases) {
    std::vector<Error> got;
    OutboundLogger([&](const Error& e) { got.push_back(e); }, outbound::ErrTURNS443Unavailable())(c.level, c.text);
    ASSERT_EQ(got.size(), c.reports ? 1u : 0u) << c.text;
    if (c.reports) {
      EXPECT_TRUE(Is(got[0], outbound::ErrTURNS443Unavailable()));
    }
  }
  OutboundLogger(nullptr, outbound::ErrTURNS443Unavailable())(stack::LogLevel::kWarn, "failed to allocate");
}

// A failed allocation names the relay the plan chose: the fixed TURNS text only for a TURNS
// relay on port 443, the relay's own URL for a plain TURN relay.
TEST(OutboundLogger, TheFailureNamesTheRelayThePlanChose) {
  auto policy = outbound::Policy::New({.TrustRoots = outbound::RootSet{"-"}});  // active, not strict
  ASSERT_TRUE(policy);
  struct Case {
    const char* name;
    std::vector<sigwire::ICEServer> servers;
    std::string want;
    bool turns443;
  };
  const Case cases[] = {
      {"TURN over UDP only",
       {{{"stun:10.0.0.1:3478"}, "", ""}, {{"turn:10.0.0.2:3478?transport=udp"}, "u", "p"}},
       "transport: TURN relay unavailable: turn:10.0.0.2:3478?transport=udp", false},
      {"TURN over UDP without a transport", {{{"turn:relay.test:3478"}, "u", "p"}},
       "transport: TURN relay unavailable: turn:relay.test:3478", false},
      {"TURNS on 443 beside TURN over UDP",
       {{{"turn:10.0.0.2:3478?transport=udp", "turns:relay.test:443?transport=tcp"}, "u", "p"}},
       "outbound: authorized TURNS 443 relay unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = relayplan::relayAttempts(Context::Background(), relayplan::RelayPlanInput{*policy, false, c.servers});
    ASSERT_TRUE(plan) << plan.error().Text();
    ASSERT_EQ(plan->size(), 1u);
    std::vector<Error> got;
    OutboundLogger([&](const Error& e) { got.push_back(e); }, RelayAllocationFailure(plan->front()))(
        stack::LogLevel::kWarn, "turn: failed to allocate a relay candidate");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Text(), c.want);
    EXPECT_EQ(Is(got[0], outbound::ErrTURNS443Unavailable()), c.turns443);
    EXPECT_EQ(Is(got[0], ErrTURNRelayUnavailable()), !c.turns443);
  }
}

}  // namespace
}  // namespace kiv::p2p::transport
