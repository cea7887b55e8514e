#include "p2p/transport/agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "p2p/transport/agent_testing.h"

namespace kiv::p2p::transport {
namespace {

using testing::CandidateRelay;
using testing::ExpectExchange;
using testing::LoopbackConfig;
using testing::Pair;
using testing::Trickle;
using testing::ReceiveStream;
using testing::SendStream;
using testing::StateLog;
using testing::WaitReady;

class AgentTrickle : public ::testing::TestWithParam<Trickle> {};

// Offer and answer with candidates trickled in each order; a few MiB cross both ways intact, and
// the fingerprints each side reports match what the other observed.
TEST_P(AgentTrickle, ConnectsAndCarriesBytesBothWays) {
  Pair p;
  p.Negotiate(GetParam());
  ASSERT_TRUE(WaitReady(*p.offerer));
  ASSERT_TRUE(WaitReady(*p.answerer));
  EXPECT_TRUE(p.offer_states.WaitFor(PeerState::kConnected));
  EXPECT_TRUE(p.answer_states.WaitFor(PeerState::kConnected));
  ExpectExchange(*p.offerer, *p.answerer, 3 << 20);

  auto lo = p.offerer->LocalCertFingerprint();
  auto ra = p.answerer->RemoteCertFingerprint();
  ASSERT_TRUE(lo);
  ASSERT_TRUE(ra) << ra.error().Text();
  EXPECT_EQ(*lo, *ra);
  EXPECT_TRUE(std::regex_match(*lo, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(*p.answerer->LocalCertFingerprint(), *p.offerer->RemoteCertFingerprint());
  EXPECT_NE(*lo, *p.answerer->LocalCertFingerprint());

  auto stats = p.offerer->Stats();
  EXPECT_EQ(stats.Outcome, "direct-host");
  EXPECT_GT(stats.Candidates.LocalHost, 0);
  EXPECT_GT(stats.BytesSent, 3u << 20);
  EXPECT_GT(stats.BytesReceived, 3u << 20);
  EXPECT_TRUE(stats.SelectedNominated);
  auto pair = p.offerer->SelectedPair();
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->local.type, CandidateType::kHost);
}

INSTANTIATE_TEST_SUITE_P(Orders, AgentTrickle,
                         ::testing::Values(Trickle::kAtOnce, Trickle::kBeforeAnswer, Trickle::kAfterAnswer));

std::string ReplaceFingerprint(const std::string& sdp, const std::string& with) {
  return std::regex_replace(sdp, std::regex("a=fingerprint:sha-256 [0-9A-F:]+"), "a=fingerprint:sha-256 " + with);
}

std::string SDPForm(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(hex[i]));
    out += static_cast<char>(std::toupper(hex[i + 1]));
  }
  return out;
}

// The UDP socket of this process bound to the port, or -1.
int UdpSocketOnPort(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage at{};
    socklen_t at_len = sizeof at;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &at_len) != 0) continue;
    std::uint16_t bound = 0;
    if (at.ss_family == AF_INET) bound = ntohs(reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
    if (at.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<const sockaddr_in6*>(&at)->sin6_port);
    if (bound == port) return fd;
  }
  return -1;
}

long SystemValue(const char* path) {
  std::ifstream in(path);
  long v = 0;
  in >> v;
  return v;
}

// Each side's selected socket carries every datagram of the session: its buffers are widened
// past the system's defaults, which a few milliseconds of a descheduled loop thread overflow at
// the link's rate.
TEST(Agent, TheSelectedSocketsBuffersAreWidened) {
  struct Buffer {
    int option;
    long fallback, ceiling;
  };
  const Buffer buffers[] = {
      {SO_RCVBUF, SystemValue("/proc/sys/net/core/rmem_default"), SystemValue("/proc/sys/net/core/rmem_max")},
      {SO_SNDBUF, SystemValue("/proc/sys/net/core/wmem_default"), SystemValue("/proc/sys/net/core/wmem_max")},
  };
  for (const Buffer& b : buffers) {
    ASSERT_GT(b.ceiling, b.fallback) << "the system allows no larger buffer than its default";
  }
  Pair p;
  p.Negotiate(Trickle::kBeforeAnswer);
  ASSERT_TRUE(WaitReady(*p.offerer));
  ASSERT_TRUE(WaitReady(*p.answerer));
  for (Agent* side : {p.offerer.get(), p.answerer.get()}) {
    auto pair = side->SelectedPair();
    ASSERT_TRUE(pair) << pair.error().Text();
    const int fd = UdpSocketOnPort(pair->local.port);
    ASSERT_GE(fd, 0) << "no socket on the selected port " << pair->local.port;
    for (const Buffer& b : buffers) {
      int granted = 0;
      socklen_t len = sizeof granted;
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, b.option, &granted, &len), 0);
      // The kernel reports twice what it holds to, up to twice its ceiling.
      EXPECT_GE(granted, 2 * std::min<long>(b.ceiling, 4 << 20)) << "option " << b.option << ", default " << b.fallback;
    }
  }
}

// An answer whose fingerprint is not that of the certificate its sender presents fails the
// handshake on both ends in bounded time; the channel never opens and no remote certificate
// counts as observed.
TEST(Agent, FingerprintMismatchIsRefused) {
  Pair p;
  auto offer = p.offerer->OfferInit("kiv");
  ASSERT_TRUE(offer);
  p.to_answerer->Open();
  p.to_offerer->Open();
  auto answer = p.answerer->AcceptOffer(*offer);
  ASSERT_TRUE(answer);
  SessionDescription forged = *answer;
  forged.sdp = ReplaceFingerprint(answer->sdp, SDPForm(*p.offerer->LocalCertFingerprint()));
  ASSERT_NE(forged.sdp, answer->sdp);
  ASSERT_TRUE(p.offerer->HandleAnswer(forged));
  EXPECT_TRUE(p.offer_states.WaitFor(PeerState::kFailed));
  EXPECT_TRUE(p.answer_states.WaitFor(PeerState::kFailed));
  EXPECT_FALSE(p.offerer->Ready()->Fired());
  EXPECT_FALSE(p.answerer->Ready()->Fired());
  auto ch = p.offerer->Channel();
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Text(), "transport: channel not ready");
  auto remote = p.offerer->RemoteCertFingerprint();
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().Text(), "transport: remote dtls certificate not yet observed");
}

// Recreate moves to the next generation with a new connection and certificate: the offerer has
// a fresh offer ready, the old generation's candidates are passed over, and the new connection
// carries bytes again.
TEST(Agent, RecreateBumpsGenerationAndReconnects) {
  Pair p;
  p.Negotiate(Trickle::kAtOnce);
  ASSERT_TRUE(WaitReady(*p.offerer));
  ASSERT_TRUE(WaitReady(*p.answerer));
  auto first_fp = *p.offerer->LocalCertFingerprint();
  auto first_offer = *p.offerer->LocalDescription();
  auto old_ready = p.offerer->Ready();

  ASSERT_TRUE(p.offerer->Recreate());
  ASSERT_TRUE(p.answerer->Recreate());
  EXPECT_EQ(p.offerer->Gen(), 2);
  EXPECT_EQ(p.answerer->Gen(), 2);
  EXPECT_EQ(p.offerer->CurrentGeneration(), (SessionGeneration{"sid-1", 2}));
  EXPECT_TRUE(old_ready->Fired());
  EXPECT_FALSE(p.offerer->Ready()->Fired());
  EXPECT_FALSE(p.answerer->Ready()->Fired());
  auto ch = p.answerer->Channel();
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Text(), "transport: channel not ready");
  auto offer = p.offerer->LocalDescription();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type, "offer");
  EXPECT_NE(offer->sdp, first_offer.sdp);
  EXPECT_NE(*p.offerer->LocalCertFingerprint(), first_fp);

  auto answer = p.answerer->AcceptOffer(*offer);
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_TRUE(p.offerer->HandleAnswer(*answer));
  ASSERT_TRUE(WaitReady(*p.offerer));
  ASSERT_TRUE(WaitReady(*p.answerer));
  EXPECT_EQ(*p.answerer->RemoteCertFingerprint(), *p.offerer->LocalCertFingerprint());
  ExpectExchange(*p.offerer, *p.answerer, 1 << 20);
}

// The selected-pair hook hears the pair ICE selects, the one SelectedPair reports, on the first
// connection and again on the one Recreate makes.
TEST(Agent, TheSelectedPairHookHearsEachConnectionsPair) {
  struct Heard {
    std::mutex mu;
    std::vector<stack::CandidatePair> pairs;
  };
  auto heard = std::make_shared<Heard>();
  auto heard_count = [&] {
    std::lock_guard lock(heard->mu);
    return heard->pairs.size();
  };
  auto last_heard = [&] {
    std::lock_guard lock(heard->mu);
    return heard->pairs.back();
  };
  auto wait_heard = [&](std::size_t n) {
    for (int i = 0; i < 500 && heard_count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return heard_count() >= n;
  };
  Pair p;
  p.offerer->OnSelectedPairChange([heard](const stack::CandidatePair& pair) {
    std::lock_guard lock(heard->mu);
    heard->pairs.push_back(pair);
  });
  p.Negotiate(Trickle::kAtOnce);
  ASSERT_TRUE(WaitReady(*p.offerer));
  ASSERT_TRUE(WaitReady(*p.answerer));
  ASSERT_TRUE(wait_heard(1));
  auto first = p.offerer->SelectedPair();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(last_heard().local, first->local);
  EXPECT_EQ(last_heard().remote, first->remote);
  EXPECT_EQ(first->local.type, CandidateType::kHost);
  const std::size_t before = heard_count();

  ASSERT_TRUE(p.offerer->Recreate());
  ASSERT_TRUE(p.answerer->Recreate());
  auto answer = p.answerer->AcceptOffer(*p.offerer->LocalDescription());
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_TRUE(p.offerer->HandleAnswer(*answer));
  ASSERT_TRUE(WaitReady(*p.offerer));
  ASSERT_TRUE(WaitReady(*p.answerer));
  ASSERT_TRUE(wait_heard(before + 1));
  auto second = p.offerer->SelectedPair();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(last_heard().local, second->local);
  EXPECT_EQ(last_heard().remote, second->remote);
}

// A hostile peer's malformed descriptions and candidates are refused at once with the matching
// error; none of them reaches the connection.
TEST(Agent, BadDescriptionsAndCandidatesAreRefused) {
  Pair p;
  auto offer = p.offerer->OfferInit("kiv");
  ASSERT_TRUE(offer);
  const std::vector<std::pair<std::string, std::string>> bad_offers = {
      {"not a description", "hello"},
      {"no media section", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
      {"audio only", std::regex_replace(offer->sdp, std::regex("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"),
                                        "m=audio 9 UDP/TLS/RTP/SAVPF 111")},
      {"no fingerprint", std::regex_replace(offer->sdp, std::regex("a=fingerprint:[^\r]*\r\n"), "")},
      {"short fingerprint", ReplaceFingerprint(offer->sdp, "AB:CD")},
      {"no ufrag", std::regex_replace(offer->sdp, std::regex("a=ice-ufrag:[^\r]*\r\n"), "")},
      {"bad setup", std::regex_replace(offer->sdp, std::regex("a=setup:actpass"), "a=setup:sideways")},
      {"huge", offer->sdp + std::string(70000, 'x')},
  };
  for (const auto& [name, sdp] : bad_offers) {
    SCOPED_TRACE(name);
    auto answer = p.answerer->AcceptOffer(SessionDescription{"offer", sdp});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(Is(answer.error(), ErrBadSDP())) << answer.error().Text();
    EXPECT_EQ(answer.error().Text().rfind("transport: set remote offer: transport: invalid session description", 0), 0u)
        << answer.error().Text();
  }
  const std::vector<std::string> bad_candidates = {
      "candidate:1 1 udp 2122260223 127.0.0.1 notaport typ host",
      "candidate:1 1 sctp 2122260223 127.0.0.1 5000 typ host",
      "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ weird",
      "candidate:1 1 udp 2122260223 127.0.0.1 5000",
      "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host\r\na=evil",
  };
  for (const auto& text : bad_candidates) {
    SCOPED_TRACE(text);
    sigwire::ICECandidate c;
    c.Candidate = text;
    auto st = p.offerer->AddRemoteCandidate(c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "transport: add remote candidate: transport: invalid candidate");
  }
  sigwire::ICECandidate mdns;
  mdns.Candidate = "candidate:1 1 udp 2122260223 0b0c3f1e-7a4e-4a7c-9d1b-5f3e2a1c0d9e.local 5000 typ host";
  EXPECT_TRUE(p.offerer->AddRemoteCandidate(mdns));
  EXPECT_TRUE(p.offerer->AddRemoteCandidate(sigwire::ICECandidate{}));  // end of candidates
}

TEST(Agent, ClosedAgentRefusesNegotiation) {
  auto a = NewAgent(nullptr, LoopbackConfig("s"));
  ASSERT_TRUE(a);
  auto ch = (*a)->Channel();
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Text(), "transport: channel not ready");
  ASSERT_TRUE((*a)->Close());
  EXPECT_TRUE((*a)->Close());
  auto offer = (*a)->OfferInit("x");
  ASSERT_FALSE(offer);
  EXPECT_TRUE(Is(offer.error(), ErrAgentClosed()));
  auto answer = (*a)->AcceptOffer(SessionDescription{"offer", "v=0"});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), ErrAgentClosed()));
  EXPECT_TRUE(Is((*a)->HandleAnswer(SessionDescription{"answer", "v=0"}).error(), ErrAgentClosed()));
  EXPECT_TRUE(Is((*a)->AddRemoteCandidate(sigwire::ICECandidate{}).error(), ErrAgentClosed()));
  EXPECT_TRUE(Is((*a)->Recreate().error(), ErrAgentClosed()));
  // Inspection still reads the closed connection.
  EXPECT_TRUE((*a)->LocalCertFingerprint());
  EXPECT_EQ((*a)->Stats().Outcome, "failed");
}

TEST(Agent, ConfigurationDefaultsAndPortRange) {
  auto a = NewAgent(nullptr, LoopbackConfig("s"));
  ASSERT_TRUE(a);
  const auto& cfg = (*a)->Config();
  EXPECT_EQ(cfg.DisconnectedTimeout, std::chrono::seconds(5));
  EXPECT_EQ(cfg.FailedTimeout, std::chrono::seconds(10));
  EXPECT_EQ(cfg.KeepAliveInterval, std::chrono::seconds(2));
  EXPECT_EQ(cfg.TDirect, std::chrono::seconds(8));
  EXPECT_EQ(cfg.Grace, std::chrono::seconds(5));
  EXPECT_EQ((*a)->SID(), "s");
  EXPECT_EQ((*a)->Gen(), 1);
  auto sel = (*a)->SelectedPair();
  ASSERT_FALSE(sel);
  EXPECT_EQ(sel.error().Text(), "transport: ice transport not established");

  auto kept = LoopbackConfig("s");
  kept.DisconnectedTimeout = std::chrono::seconds(1);
  kept.TDirect = std::chrono::seconds(3);
  kept.PortMin = 0;
  kept.PortMax = 40000;
  auto b = NewAgent(nullptr, kept);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*b)->Config().DisconnectedTimeout, std::chrono::seconds(1));
  EXPECT_EQ((*b)->Config().TDirect, std::chrono::seconds(3));

  auto bad = LoopbackConfig("s");
  bad.PortMin = 50000;
  bad.PortMax = 40000;
  auto c = NewAgent(nullptr, bad);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "transport: udp port range: invalid port");

}

// The relay plan at construction: a URL that does not parse, a strict agent without a relay,
// and a strict agent whose only relay is not a proxied TURNS one are refused with the outbound
// errors; a strict agent works on a strict, active copy of the caller's policy.
TEST(Agent, RelayPlanAtConstruction) {
  auto bad_url = LoopbackConfig("s");
  bad_url.ICEServers.push_back(sigwire::ICEServer{{"stun:127.0.0.1:3478", "http://nowhere"}, "", ""});
  auto a = NewAgent(nullptr, bad_url);
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), outbound::ErrInvalidProxyConfiguration())) << a.error().Text();

  auto strict = LoopbackConfig("s");
  strict.StrictProxyOnly = true;
  const outbound::Policy caller = strict.OutboundPolicy;
  auto b = NewAgent(nullptr, strict);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), outbound::ErrRelayNotEntitled())) << b.error().Text();
  EXPECT_FALSE(caller.StrictProxyOnly());
  EXPECT_FALSE(caller.Active());

  strict.ICEServers.push_back(sigwire::ICEServer{{"turn:127.0.0.1:3478?transport=udp"}, "u", "p"});
  auto c = NewAgent(nullptr, strict);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), outbound::ErrTURNS443Unavailable())) << c.error().Text();

  // Not strict, policy inactive, STUN only: no plan is needed and the agent is built.
  auto plain = LoopbackConfig("s");
  plain.ICETransportPolicy = 1;
  plain.ICEServers.push_back(sigwire::ICEServer{{"stun:127.0.0.1:3478"}, "", ""});
  auto d = NewAgent(nullptr, plain);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE((*d)->Config().OutboundPolicy.StrictProxyOnly());
}

// What the process writes to standard error while fn runs: fd 2 goes to a temporary file for
// the call, then comes back.
std::string StderrDuring(const std::function<void()>& fn) {
  char path[] = "/tmp/kiv-stderr-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp";
    return {};
  }
  ::unlink(path);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// An agent forced to relay candidates writes one line saying whether a TURN server is
// configured: a URL counts when, trimmed and lower-cased, it begins with "turn:" or "turns:".
// An agent that is not forced writes none.
TEST(Agent, ForcedRelayPolicyLine) {
  struct Case {
    const char* name;
    int policy;
    std::vector<std::string> urls;
    std::vector<std::string> lines;
  };
  const std::string no_turn = "KIV_RURI_ICE policy=relay forced=true turn-configured=false";
  const std::string turn = "KIV_RURI_ICE policy=relay forced=true turn-configured=true";
  const std::vector<Case> cases = {
      {"stun only", 1, {"stun:127.0.0.1:3478"}, {no_turn}},
      {"stun on a host named turn", 1, {"stun:turn.example:3478"}, {no_turn}},
      {"no servers", 1, {}, {no_turn}},
      {"turn over udp", 1, {"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"}, {turn}},
      {"blanks and upper-case TURNS", 1, {"  TURNS:127.0.0.1:5349?transport=tcp"}, {turn}},
      {"not forced", 0, {"turn:127.0.0.1:3478?transport=udp"}, {}},
  };
  for (const auto& c : cases) {
    auto cfg = LoopbackConfig("s");
    cfg.ICETransportPolicy = c.policy;
    if (!c.urls.empty()) cfg.ICEServers.push_back(sigwire::ICEServer{c.urls, "u", "p"});
    std::string err = StderrDuring([&] { (void)NewAgent(nullptr, cfg); });
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("KIV_RURI_ICE", 0) == 0) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// Local candidates carry the ports of the configured range.
TEST(Agent, LocalCandidatesUseThePortRange) {
  auto cfg = LoopbackConfig("s");
  cfg.PortMin = 47100;
  cfg.PortMax = 47110;
  auto a = NewAgent(nullptr, cfg);
  ASSERT_TRUE(a);
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<sigwire::ICECandidate> all;
  };
  auto seen = std::make_shared<Seen>();
  (*a)->OnLocalCandidate([seen](const sigwire::ICECandidate& c) {
    std::lock_guard lock(seen->m);
    seen->all.push_back(c);
    seen->cv.notify_all();
  });
  ASSERT_TRUE((*a)->OfferInit("x"));
  std::vector<sigwire::ICECandidate> got;
  {
    std::unique_lock lock(seen->m);
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(seen->all.begin(), seen->all.end(), [](const sigwire::ICECandidate& c) {
        auto line = ParseCandidateLine(c.Candidate);
        return line && line->transport == "udp";
      });
    }));
    got = seen->all;
  }
  ASSERT_TRUE((*a)->Close());
  for (const auto& c : got) {
    EXPECT_EQ(c.SdpMid.value(), "0");
    EXPECT_EQ(c.SdpMLineIndex.value(), 0);
    EXPECT_TRUE(c.UsernameFragment.has_value());
    auto line = ParseCandidateLine(c.Candidate);
    ASSERT_TRUE(line) << c.Candidate;
    if (line->transport == "udp" && line->type == "host") {
      EXPECT_GE(line->port, 47100) << c.Candidate;
      EXPECT_LE(line->port, 47110) << c.Candidate;
    }
  }
}

// A peer that takes the offer but whose answer never arrives cannot hold the connection open:
// once the disconnected and failed time-outs have passed on the agent's clock since ICE began,
// the answerer's connection fails.
TEST(Agent, StalledNegotiationFailsOnTheAgentsClock) {
  FakeClock clock;
  auto cfg = LoopbackConfig("s");
  cfg.Lifetime = Context::Background(clock);
  cfg.DisconnectedTimeout = std::chrono::seconds(2);
  cfg.FailedTimeout = std::chrono::seconds(3);
  StateLog states;
  auto offerer = NewAgent(nullptr, LoopbackConfig("s"));
  auto answerer = NewAgent([&](PeerState s) { states.Add(s); }, cfg);
  ASSERT_TRUE(offerer && answerer);
  auto offer = (*offerer)->OfferInit("kiv");
  ASSERT_TRUE(offer);
  ASSERT_TRUE((*answerer)->AcceptOffer(*offer));
  ASSERT_TRUE(states.WaitFor(PeerState::kConnecting));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(states.WaitFor(PeerState::kFailed, 200));
  for (int i = 0; i < 20 && !states.WaitFor(PeerState::kFailed, 50); ++i) clock.Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(states.WaitFor(PeerState::kFailed, 1000));
  ASSERT_TRUE((*answerer)->Close());
  ASSERT_TRUE((*offerer)->Close());
}

// Zero in the send buffer means the peer's stack has every byte: a close then loses nothing,
// and the peer reads the whole stream and then its end.
TEST(Agent, EmptySendBufferMeansDeliveredBeforeClose) {
  Pair p;
  p.Negotiate(Trickle::kAtOnce);
  ASSERT_TRUE(WaitReady(*p.offerer));
  ASSERT_TRUE(WaitReady(*p.answerer));
  auto a = *p.offerer->Channel();
  auto b = *p.answerer->Channel();
  // More than the reader's side holds unread (its queue and SCTP's window): while nobody reads,
  // part of the stream stays unacknowledged in the writer's send buffer.
  const std::uint64_t total = 4 << 20;
  auto digest = SendStream(*a.dc, total, 7, 65534, 8 << 20);
  ASSERT_TRUE(digest);
  EXPECT_GT(a.dc->BufferedAmount(), 0u);
  testing::Received got;
  std::thread reader([&] { got = ReceiveStream(*b.rwc, total + 1); });
  std::mutex m;
  std::condition_variable cv;
  a.dc->SetBufferedAmountLowThreshold(0);
  a.dc->OnBufferedAmountLow([&] {
    std::lock_guard lock(m);
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return a.dc->BufferedAmount() == 0; }));
  }
  ASSERT_TRUE(a.rwc->Close());
  reader.join();
  EXPECT_EQ(got.bytes, total);
  EXPECT_EQ(got.digest, *digest);
  ASSERT_TRUE(got.end);
  EXPECT_TRUE(Is(*got.end, ErrEndOfStream())) << got.end->Text();
}

}  // namespace
}  // namespace kiv::p2p::transport
