// Two agents that may use relay candidates only, meeting through coturn on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "p2p/outbound/outbound_testing.h"
#include "p2p/transport/agent_testing.h"

namespace kiv::p2p::transport {
namespace {

using outbound::testing::FreePort;
using outbound::testing::StartCoturnRelay;

struct RelayCase {
  const char* name;
  const char* transport;
};

class ForcedRelay : public ::testing::TestWithParam<RelayCase> {};

TransportConfig RelayConfig(const std::string& url) {
  auto cfg = testing::LoopbackConfig("sid-relay");
  cfg.ICETransportPolicy = 1;
  cfg.ICEServers.push_back(sigwire::ICEServer{{url}, "kivuser", "kivpass"});
  return cfg;
}

// In forced-relay mode only relay candidates are gathered; the connection runs through the
// relay (over UDP or TCP to it) and carries bytes both ways intact.
TEST_P(ForcedRelay, ConnectsThroughCoturn) {
  char tmpl[] = "/tmp/kiv-relay-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string ip = "127.0.16.1";
  uint16_t port = FreePort(ip);
  auto turn = StartCoturnRelay(ip, port, "kivuser", "kivpass", tmpl);
  ASSERT_TRUE(turn->started());
  std::string url = "turn:" + ip + ":" + std::to_string(port) + "?transport=" + GetParam().transport;
  {
    testing::Pair p(RelayConfig(url), RelayConfig(url));
    p.Negotiate(testing::Trickle::kAtOnce);
    ASSERT_TRUE(testing::WaitReady(*p.offerer)) << turn->Output();
    ASSERT_TRUE(testing::WaitReady(*p.answerer));
    testing::ExpectExchange(*p.offerer, *p.answerer, 1 << 20);
    auto stats = p.offerer->Stats();
    EXPECT_EQ(stats.Outcome, "relay");
    EXPECT_FALSE(stats.DirectCapable);
    EXPECT_GT(stats.Candidates.LocalRelay, 0);
    EXPECT_EQ(stats.Candidates.LocalHost, 0);
    EXPECT_EQ(stats.SelectedLocalType, CandidateType::kRelay);
    EXPECT_EQ(stats.SelectedRemoteType, CandidateType::kRelay);
  }
  std::string rm = std::string("rm -rf ") + tmpl;
  (void)std::system(rm.c_str());
}

INSTANTIATE_TEST_SUITE_P(Transports, ForcedRelay,
                         ::testing::Values(RelayCase{"udp", "udp"}, RelayCase{"tcp", "tcp"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::p2p::transport
