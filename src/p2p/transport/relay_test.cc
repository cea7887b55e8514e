// Two agents that may use relay candidates only, meeting through coturn on loopback; and long
// runs of bytes over a direct and a relayed pair.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "p2p/outbound/outbound_testing.h"
#include "p2p/transport/agent_testing.h"
#include "p2p/transport/relaynet.h"

namespace kiv::p2p::transport {
namespace {

using outbound::testing::FixtureProxy;
using outbound::testing::FreePort;
using outbound::testing::StartTinyproxy;
using outbound::testing::StartCoturn;
using outbound::testing::StartCoturnRelay;
using outbound::testing::TestPKI;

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

// The pair negotiates at once, both ends become ready and a megabyte crosses both ways intact;
// a stuck offerer shows the relay's log.
void MeetAndExchange(testing::Pair& p, outbound::testing::Process& relay) {
  p.Negotiate(testing::Trickle::kAtOnce);
  ASSERT_TRUE(testing::WaitReady(*p.offerer)) << relay.Output();
  ASSERT_TRUE(testing::WaitReady(*p.answerer));
  testing::ExpectExchange(*p.offerer, *p.answerer, 1 << 20);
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
    ASSERT_NO_FATAL_FAILURE(MeetAndExchange(p, *turn));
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

// The descriptors this process holds open.
int OpenDescriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own
}

// Waits until the child has died (SIGKILL) or stopped (SIGSTOP), leaving it unreaped: its owner
// reaps it.
bool Gone(int pid, int sig) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, (sig == SIGSTOP ? WSTOPPED : WEXITED) | WNOWAIT) == 0;
}

// A relayed session whose relay dies (or stops) under it: closing the agents lets go of every
// socket their connections held, host and relay sockets alike, though the relay never answers
// the release of the allocations.
TEST_P(ForcedRelay, ClosingAfterTheRelayWentAwayLeavesNoSocketOpen) {
  for (int sig : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(sig == SIGKILL ? "relay killed" : "relay stopped");
    char tmpl[] = "/tmp/kiv-relay-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string ip = "127.0.16.5";
    uint16_t port = FreePort(ip);
    auto turn = StartCoturnRelay(ip, port, "kivuser", "kivpass", tmpl);
    ASSERT_TRUE(turn->started());
    std::string url = "turn:" + ip + ":" + std::to_string(port) + "?transport=" + GetParam().transport;
    // A session closed while the relay lives; what the process sets up once for all sessions is
    // in place after it.
    {
      testing::Pair p(RelayConfig(url), RelayConfig(url));
      ASSERT_NO_FATAL_FAILURE(MeetAndExchange(p, *turn));
    }
    const int before = OpenDescriptors();
    {
      testing::Pair p(RelayConfig(url), RelayConfig(url));
      ASSERT_NO_FATAL_FAILURE(MeetAndExchange(p, *turn));
      ASSERT_GT(OpenDescriptors(), before);
      ASSERT_EQ(::kill(turn->pid(), sig), 0);
      ASSERT_TRUE(Gone(turn->pid(), sig));
      ASSERT_TRUE(p.offerer->Close());
      ASSERT_TRUE(p.answerer->Close());
      EXPECT_EQ(OpenDescriptors(), before);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    if (sig == SIGSTOP) ::kill(turn->pid(), SIGCONT);
    std::string rm = std::string("rm -rf ") + tmpl;
    (void)std::system(rm.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ForcedRelay,
                         ::testing::Values(RelayCase{"udp", "udp"}, RelayCase{"tcp", "tcp"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the long run carries each way on its first connection: 64 MiB, or the bytes that
// KIV_TRANSPORT_LONG_RUN_BYTES names (a one-off run of a gigabyte sets it).
std::uint64_t LongRunBytes() {
  const char* v = std::getenv("KIV_TRANSPORT_LONG_RUN_BYTES");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 64ull << 20;
}

// Tens of megabytes both ways at once, then reconnects, each carrying 8 MiB both ways: on every
// connection each stream arrives whole and in order (its length and digest compared with the
// sender's), over the kind of pair the case names throughout. The relayed cases run through
// coturn in forced relay, every connection to the same relay: over UDP, or over TLS on port 443
// (where the relay writes a record per relayed datagram, which the TLS reads take many at once).
struct LongRunCase {
  const char* name;
  bool relayed;
  bool tls = false;
};

class LongRun : public ::testing::TestWithParam<LongRunCase> {};

TEST_P(LongRun, CarriesEveryByteBothWaysAcrossReconnects) {
  char tmpl[] = "/tmp/kiv-relay-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string ip = GetParam().tls ? "127.0.16.10" : "127.0.16.9";
  std::unique_ptr<outbound::testing::Process> turn;
  std::unique_ptr<TestPKI> pki;
  outbound::Policy policy;
  std::string url;
  if (GetParam().tls) {
    pki = std::make_unique<TestPKI>();
    turn = StartCoturn(ip, pki->Issue({"relay.test"}, {ip}), "kivuser", "kivpass", pki->dir());
    ASSERT_TRUE(turn->started());
    auto roots = outbound::Policy::New({.TrustRoots = outbound::RootSet{pki->ca_pem()}});
    ASSERT_TRUE(roots);
    policy = *roots;
    url = "turns:" + ip + ":443?transport=tcp";
  } else if (GetParam().relayed) {
    uint16_t port = FreePort(ip);
    turn = StartCoturnRelay(ip, port, "kivuser", "kivpass", tmpl);
    ASSERT_TRUE(turn->started());
    url = "turn:" + ip + ":" + std::to_string(port) + "?transport=udp";
  }
  const CandidateType expected = GetParam().relayed ? CandidateType::kRelay : CandidateType::kHost;
  for (int connection = 0; connection < 3; ++connection) {
    SCOPED_TRACE("connection " + std::to_string(connection));
    auto config = [&] {
      if (!GetParam().relayed) return testing::LoopbackConfig("sid-1");
      auto cfg = RelayConfig(url);
      if (policy) cfg.OutboundPolicy = policy;
      return cfg;
    };
    testing::Pair p(config(), config());
    p.Negotiate(testing::Trickle::kAtOnce);
    ASSERT_TRUE(testing::WaitReady(*p.offerer)) << (turn ? turn->Output() : std::string());
    ASSERT_TRUE(testing::WaitReady(*p.answerer));
    const std::uint64_t bytes = connection == 0 ? LongRunBytes() : 8u << 20;
    ASSERT_NO_FATAL_FAILURE(testing::ExpectExchange(*p.offerer, *p.answerer, bytes));
    EXPECT_EQ(p.offerer->Stats().SelectedLocalType, expected);
    EXPECT_EQ(p.answerer->Stats().SelectedLocalType, expected);
  }
  std::string rm = std::string("rm -rf ") + tmpl;
  (void)std::system(rm.c_str());
}

INSTANTIATE_TEST_SUITE_P(Paths, LongRun,
                         ::testing::Values(LongRunCase{"direct", false}, LongRunCase{"relayed", true},
                                           LongRunCase{"relayed_tls", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// TURN over TLS on port 443: the relay plan picks the TURNS relay (the policy carries its own
// roots, so the program dials it), the stack gets the TLS stream through its loopback shim and
// speaks TURN over it; the connection runs through the relay both ways.
TEST(TurnsRelay, ConnectsThroughTheTLSStreamOfTheDialer) {
  TestPKI pki;
  const std::string ip = "127.0.16.2";
  auto leaf = pki.Issue({"relay.test"}, {ip});
  auto turn = StartCoturn(ip, leaf, "kivuser", "kivpass", pki.dir());
  ASSERT_TRUE(turn->started());
  auto policy = outbound::Policy::New({.TrustRoots = outbound::RootSet{pki.ca_pem()}});
  ASSERT_TRUE(policy);
  std::mutex m;
  std::vector<std::string> outbound_errors;
  auto config = [&] {
    auto cfg = RelayConfig("turns:" + ip + ":443?transport=tcp");
    cfg.OutboundPolicy = *policy;
    cfg.OnOutboundError = [&](const Error& e) {
      std::lock_guard lock(m);
      outbound_errors.push_back(e.Text());
    };
    return cfg;
  };
  testing::Pair p(config(), config());
  ASSERT_NO_FATAL_FAILURE(MeetAndExchange(p, *turn));
  auto stats = p.offerer->Stats();
  EXPECT_EQ(stats.Outcome, "relay");
  EXPECT_EQ(stats.SelectedLocalType, CandidateType::kRelay);
  std::lock_guard lock(m);
  EXPECT_TRUE(outbound_errors.empty()) << outbound_errors.front();
}

// Strict proxy-only: the plan keeps only the TURNS relay behind the proxy, each agent's one TLS
// connection to it goes through the proxy's CONNECT tunnel (with Basic credentials), and the
// connection runs through the relay.
TEST(TurnsRelay, StrictProxyOnlyThroughTinyproxy) {
  TestPKI pki;
  const std::string ip = "127.0.16.4";
  auto leaf = pki.Issue({"relay.test"}, {});
  auto turn = StartCoturn(ip, leaf, "kivuser", "kivpass", pki.dir());
  ASSERT_TRUE(turn->started());
  FixtureProxy names(ip);
  names.Map("relay.test:443", ip + ":443");
  uint16_t port = FreePort(ip);
  auto tinyproxy = StartTinyproxy(ip, port, "tpuser", "tp-pass-16", names.Address(), pki.dir());
  ASSERT_TRUE(tinyproxy->started());
  auto policy = outbound::Policy::New({.HTTPSProxy = "http://tpuser:tp-pass-16@" + ip + ":" + std::to_string(port),
                                       .TrustRoots = outbound::RootSet{pki.ca_pem()}});
  ASSERT_TRUE(policy);
  auto config = [&] {
    auto cfg = testing::LoopbackConfig("sid-strict");
    cfg.StrictProxyOnly = true;
    cfg.OutboundPolicy = *policy;
    cfg.ICEServers.push_back(sigwire::ICEServer{{"stun:127.0.0.1:3478"}, "", ""});
    cfg.ICEServers.push_back(sigwire::ICEServer{{"turns:relay.test:443?transport=tcp"}, "kivuser", "kivpass"});
    return cfg;
  };
  testing::Pair p(config(), config());
  ASSERT_NO_FATAL_FAILURE(MeetAndExchange(p, *turn));
  auto stats = p.answerer->Stats();
  EXPECT_EQ(stats.Outcome, "relay");
  EXPECT_EQ(stats.Candidates.LocalHost, 0);
  EXPECT_EQ(stats.Candidates.LocalSrflx, 0);
  auto requests = names.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.rfind("CONNECT relay.test:443 ", 0), 0u) << r;
}

// A TURNS relay whose certificate the policy does not trust never allocates: the dial's failure
// and the stack's allocation failure reach OnOutboundError, and the connection does not open.
TEST(TurnsRelay, UntrustedRelayReportsOutboundErrors) {
  TestPKI pki, other;
  const std::string ip = "127.0.16.3";
  auto leaf = pki.Issue({"relay.test"}, {ip});
  auto turn = StartCoturn(ip, leaf, "kivuser", "kivpass", pki.dir());
  ASSERT_TRUE(turn->started());
  auto policy = outbound::Policy::New({.TrustRoots = outbound::RootSet{other.ca_pem()}});
  ASSERT_TRUE(policy);
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Error> errors;
  };
  auto seen = std::make_shared<Seen>();
  auto cfg = RelayConfig("turns:" + ip + ":443?transport=tcp");
  cfg.OutboundPolicy = *policy;
  cfg.OnOutboundError = [seen](const Error& e) {
    std::lock_guard lock(seen->m);
    seen->errors.push_back(e);
    seen->cv.notify_all();
  };
  auto a = NewAgent(nullptr, cfg);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE((*a)->OfferInit("kiv"));
  {
    std::unique_lock lock(seen->m);
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(20), [&] {
      bool tls = false, allocate = false;
      for (const auto& e : seen->errors) {
        tls = tls || Is(e, outbound::ErrServiceTLSRejected());
        allocate = allocate || Is(e, outbound::ErrTURNS443Unavailable());
      }
      return tls && allocate;
    }));
  }
  EXPECT_FALSE((*a)->Ready()->Fired());
  ASSERT_TRUE((*a)->Close());
}

// A plain TURN relay over UDP that refuses the allocation (wrong credentials), under an active
// policy: the failure that reaches OnOutboundError names that relay, not a TURNS relay on 443
// that was never configured.
TEST(TurnRelay, ARefusedAllocationNamesTheRelay) {
  char tmpl[] = "/tmp/kiv-relay-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string ip = "127.0.16.6";
  uint16_t port = FreePort(ip);
  auto turn = StartCoturnRelay(ip, port, "kivuser", "kivpass", tmpl);
  ASSERT_TRUE(turn->started());
  TestPKI pki;
  auto policy = outbound::Policy::New({.TrustRoots = outbound::RootSet{pki.ca_pem()}});
  ASSERT_TRUE(policy);
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Error> errors;
  };
  auto seen = std::make_shared<Seen>();
  const std::string url = "turn:" + ip + ":" + std::to_string(port) + "?transport=udp";
  auto cfg = testing::LoopbackConfig("sid-refused");
  cfg.ICETransportPolicy = 1;
  cfg.ICEServers.push_back(sigwire::ICEServer{{url}, "kivuser", "wrong-pass"});
  cfg.OutboundPolicy = *policy;
  cfg.OnOutboundError = [seen](const Error& e) {
    std::lock_guard lock(seen->m);
    seen->errors.push_back(e);
    seen->cv.notify_all();
  };
  auto a = NewAgent(nullptr, cfg);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE((*a)->OfferInit("kiv"));
  {
    std::unique_lock lock(seen->m);
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !seen->errors.empty(); }))
        << turn->Output();
    const Error& e = seen->errors.front();
    EXPECT_EQ(e.Text(), "transport: TURN relay unavailable: " + url);
    EXPECT_TRUE(Is(e, ErrTURNRelayUnavailable()));
    EXPECT_FALSE(Is(e, outbound::ErrTURNS443Unavailable()));
  }
  EXPECT_FALSE((*a)->Ready()->Fired());
  ASSERT_TRUE((*a)->Close());
  std::string rm = std::string("rm -rf ") + tmpl;
  (void)std::system(rm.c_str());
}

}  // namespace
}  // namespace kiv::p2p::transport
