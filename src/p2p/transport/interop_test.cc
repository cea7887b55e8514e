// The agent against independent data-channel peers (a headless browser and aiortc), each in a
// network namespace of its own joined to the agent's by a private link: offer and answer in
// either direction, candidates trickled through the test, the real DTLS fingerprint check and the
// data-channel establishment protocol, and a byte stream each way compared by SHA-256.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "base/encoding/encoding.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/transport/agent_testing.h"
#include "p2p/transport/interop_testing.h"

namespace kiv::p2p::transport {
namespace {

namespace json = boost::json;
using encoding::HexEncode;
using interop::NetnsLink;
using interop::OutsidePeer;
using std::chrono::milliseconds;

enum class PeerKind { kBrowser, kAiortc };
enum class Offerer { kAgent, kPeer };

std::unique_ptr<OutsidePeer> StartPeer(PeerKind kind, const std::string& netns) {
  return kind == PeerKind::kBrowser ? interop::StartBrowser(netns) : interop::StartAiortc(netns);
}

// The private link, the outside peer started in its namespace, and this thread moved into the
// agent's; ok once all three stand. They end in the other order.
struct PeerOnLink {
  explicit PeerOnLink(PeerKind kind) {
    if (!link.ok()) return;
    peer = StartPeer(kind, link.peer_ns());
    if (peer) inside.emplace(link);
  }
  bool ok() const { return link.ok() && peer && inside && inside->ok(); }

  NetnsLink link;
  std::unique_ptr<OutsidePeer> peer;
  std::optional<NetnsLink::Inside> inside;
};

TransportConfig InteropConfig() {
  TransportConfig cfg;
  cfg.SID = "sid-interop";
  auto policy = outbound::Policy::New({});
  if (policy) cfg.OutboundPolicy = *policy;
  return cfg;
}

json::object Command(const char* op) { return json::object{{"op", op}}; }

// The agent and one outside peer, with the candidates of each on their way to the other: the
// agent's wait until the peer has a connection to give them to; the peer's go to the agent as
// they come (it holds any that precede its description).
class Meeting {
 public:
  Meeting(OutsidePeer& peer, TransportConfig cfg) : peer_(peer) {
    auto a = NewAgent([this](PeerState s) { states.Add(s); }, std::move(cfg));
    if (!a) {
      ADD_FAILURE() << "agent: " << a.error().Text();
      return;
    }
    agent = *a;
    agent->OnLocalCandidate([this](const sigwire::ICECandidate& c) {
      std::lock_guard lock(mu_);
      if (open_) {
        Forward(c);
      } else {
        held_.push_back(c);
      }
    });
    pump_ = std::thread([this] { Pump(); });
  }

  ~Meeting() {
    // Closing awaits the stack's threads: no candidate reaches the peer afterwards.
    if (agent) (void)agent->Close();
    stop_ = true;
    pump_.join();
  }

  // Lets the agent's candidates through to the peer.
  void OpenToPeer() {
    std::lock_guard lock(mu_);
    open_ = true;
    for (const auto& c : held_) Forward(c);
    held_.clear();
  }

  // Offer and answer (gtest assertions); `edit` may change the peer's description before the
  // agent takes it.
  void Negotiate(Offerer who, json::object config = {},
                 const std::function<std::string(std::string)>& edit = nullptr) {
    ASSERT_TRUE(agent);
    if (who == Offerer::kAgent) {
      auto offer = agent->OfferInit("kiv");
      ASSERT_TRUE(offer) << offer.error().Text();
      auto cmd = Command("answer");
      cmd["sdp"] = offer->sdp;
      cmd["config"] = std::move(config);
      auto answer = peer_.Call(cmd);
      ASSERT_TRUE(answer.value) << answer.error << "\n" << peer_.Diagnostics();
      peer_sdp = json::value_to<std::string>(answer.value->at("sdp"));
      OpenToPeer();
      auto applied = agent->HandleAnswer(SessionDescription{"answer", edit ? edit(peer_sdp) : peer_sdp});
      ASSERT_TRUE(applied) << applied.error().Text();
    } else {
      auto cmd = Command("offer");
      cmd["config"] = std::move(config);
      auto offer = peer_.Call(cmd);
      ASSERT_TRUE(offer.value) << offer.error << "\n" << peer_.Diagnostics();
      peer_sdp = json::value_to<std::string>(offer.value->at("sdp"));
      auto answer = agent->AcceptOffer(SessionDescription{"offer", edit ? edit(peer_sdp) : peer_sdp});
      ASSERT_TRUE(answer) << answer.error().Text() << "\n" << peer_sdp;
      auto remote = Command("remote");
      remote["sdp"] = answer->sdp;
      auto applied = peer_.Call(remote);
      ASSERT_TRUE(applied.value) << applied.error << "\n" << peer_.Diagnostics();
      OpenToPeer();
    }
  }

  // Both directions at once; each side's digest of what it sent is compared with the other's
  // digest of what it read.
  void ExpectExchange(std::uint64_t bytes) {
    auto ch = agent->Channel();
    ASSERT_TRUE(ch) << ch.error().Text();
    auto cmd = Command("exchange");
    cmd["send"] = bytes;
    cmd["expect"] = bytes;
    cmd["seed"] = 29;
    peer_.Post(cmd);
    Result<crypto::Sha256Digest> sent = Fail(Error::New("not run"));
    testing::Received got;
    std::promise<void> read;
    auto reading = read.get_future();
    std::thread writer([&] { sent = testing::SendStream(*ch->dc, bytes, 17, 65534); });
    std::thread reader([&] {
      got = testing::ReceiveStream(*ch->rwc, bytes);
      read.set_value();
    });
    writer.join();
    // A peer that stops sending but keeps the connection alive would hold the reader for ever:
    // closing the channel ends it. The bound is wide: the Python peer moves a few MiB in seconds
    // alone, but a fully loaded machine has been seen to take over 50 s.
    const bool in_time = reading.wait_for(std::chrono::seconds(150)) == std::future_status::ready;
    if (!in_time) (void)ch->rwc->Close();
    reader.join();
    ASSERT_TRUE(in_time) << "only " << got.bytes << " of " << bytes << " bytes arrived\n" << peer_.Diagnostics();
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_FALSE(got.end) << got.end->Text();
    EXPECT_EQ(got.bytes, bytes);
    auto done = WaitDone(milliseconds(150'000));
    ASSERT_TRUE(done) << "the peer did not finish: " << Joined(Failures()) << "\n" << peer_.Diagnostics();
    EXPECT_EQ(done->at("bytes").to_number<std::uint64_t>(), bytes);
    EXPECT_EQ(json::value_to<std::string>(done->at("received")), HexEncode(*sent));
    EXPECT_EQ(json::value_to<std::string>(done->at("sent")), HexEncode(got.digest));
  }

  std::optional<json::object> WaitDone(milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return done_.has_value() || !failures_.empty(); });
    return done_;
  }

  // Waits (real time) until the peer reported its connection in `state`.
  bool WaitPeerState(const std::string& state, milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(peer_states_.begin(), peer_states_.end(), state) != peer_states_.end();
    });
  }

  // Waits (real time) until the peer reported its channel `label` closed.
  bool WaitPeerClosed(const std::string& label, milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(peer_closed_.begin(), peer_closed_.end(), label) != peer_closed_.end();
    });
  }

  // The addresses of the candidates each side offered (the peer's, as events or inside its
  // description).
  std::vector<std::string> Addresses(bool local) {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines = local ? local_candidates_ : remote_candidates_;
    if (!local) {
      if (auto m = ParseSDP(peer_sdp)) lines.insert(lines.end(), m->candidates.begin(), m->candidates.end());
    }
    std::vector<std::string> out;
    for (const auto& l : lines) {
      auto c = ParseCandidateLine(l);
      out.push_back(c ? c->address : "unreadable: " + l);
    }
    return out;
  }

  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    auto all = failures_;
    for (auto& f : peer_.Failures()) all.push_back("peer: " + f);
    return all;
  }

  static std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
  }

  std::shared_ptr<Agent> agent;
  testing::StateLog states;
  std::string peer_sdp;

 private:
  void Forward(const sigwire::ICECandidate& c) {  // under mu_
    local_candidates_.push_back(c.Candidate);
    auto text = sigwire::CandidateJSON(c);
    if (!text) {
      failures_.push_back("candidate json: " + text.error().Text());
      return;
    }
    auto cmd = Command("candidate");
    cmd["candidate"] = json::parse(*text);
    peer_.Post(cmd);
  }

  void Pump() {
    while (!stop_) {
      auto ev = peer_.NextEvent(milliseconds(50));
      if (!ev) continue;
      const std::string kind = json::value_to<std::string>(ev->at("event"));
      std::optional<std::string> refused;
      if (kind == "candidate") {
        const std::string text = json::serialize(ev->at("candidate"));
        auto c = sigwire::ParseCandidate(text);
        if (c) {
          std::lock_guard lock(mu_);
          remote_candidates_.push_back(c->Candidate);
        }
        if (!c) {
          refused = "peer candidate " + text + ": " + c.error().Text();
        } else if (auto st = agent->AddRemoteCandidate(*c); !st) {
          refused = "peer candidate " + text + ": " + st.error().Text();
        }
      }
      std::lock_guard lock(mu_);
      if (refused) {
        failures_.push_back(*refused);
      } else if (kind == "state") {
        peer_states_.push_back(json::value_to<std::string>(ev->at("state")));
      } else if (kind == "closed") {
        peer_closed_.push_back(json::value_to<std::string>(ev->at("label")));
      } else if (kind == "done") {
        done_ = std::move(*ev);
      } else if (kind == "error") {
        failures_.push_back("peer: " + json::serialize(*ev));
      }
      cv_.notify_all();
    }
  }

  OutsidePeer& peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<sigwire::ICECandidate> held_;
  std::vector<std::string> failures_;
  std::vector<std::string> peer_states_;
  std::vector<std::string> peer_closed_;
  std::vector<std::string> local_candidates_, remote_candidates_;
  std::optional<json::object> done_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

std::string FingerprintHex(const std::string& sdp) {
  auto m = ParseSDP(sdp);
  return m ? HexEncode(m->fingerprint) : "unreadable: " + m.error().Text();
}

struct InteropCase {
  const char* name;
  PeerKind peer;
  Offerer offerer;
};

void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

class Interop : public ::testing::TestWithParam<InteropCase> {};

// Offer and answer each way with the outside peer; the channel opens through the peer's DTLS and
// DCEP, the certificate the agent observed is the one the peer's description names, the path is
// the private link's two addresses, and a stream crosses each way intact.
TEST_P(Interop, CarriesBytesBothWays) {
  const auto start = std::chrono::steady_clock::now();
  PeerOnLink on(GetParam().peer);
  ASSERT_TRUE(on.ok());
  const NetnsLink& link = on.link;
  std::unique_ptr<OutsidePeer>& peer = on.peer;
  Meeting m(*peer, InteropConfig());
  m.Negotiate(GetParam().offerer);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testing::WaitReady(*m.agent, 30'000)) << Meeting::Joined(m.Failures()) << peer->Diagnostics();
  EXPECT_TRUE(m.states.WaitFor(PeerState::kConnected));

  const std::uint64_t bytes = interop::ExchangeBytes();
  m.ExpectExchange(bytes);
  EXPECT_TRUE(m.Failures().empty()) << Meeting::Joined(m.Failures());

  auto observed = m.agent->RemoteCertFingerprint();
  ASSERT_TRUE(observed) << observed.error().Text();
  EXPECT_EQ(*observed, FingerprintHex(m.peer_sdp));
  // Each side offered its end of the link, and nothing else.
  EXPECT_THAT(m.Addresses(true), ::testing::AllOf(::testing::Not(::testing::IsEmpty()),
                                                 ::testing::Each(link.agent_ip())));
  EXPECT_THAT(m.Addresses(false), ::testing::AllOf(::testing::Not(::testing::IsEmpty()),
                                                  ::testing::Each(link.peer_ip())));
  auto pair = m.agent->SelectedPair();
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->local.address, link.agent_ip());
  EXPECT_EQ(pair->remote.address, link.peer_ip());
  EXPECT_EQ(pair->local.type, CandidateType::kHost);
  auto stats = m.agent->Stats();
  EXPECT_EQ(stats.Outcome, "direct-host");
  EXPECT_GE(stats.BytesSent, bytes);
  EXPECT_GE(stats.BytesReceived, bytes);
  auto peer_pair = peer->Call(Command("stats"));
  ASSERT_TRUE(peer_pair.value) << peer_pair.error;
  EXPECT_EQ(json::value_to<std::string>(peer_pair.value->at("local")), "host");
  std::printf("%s: %llu bytes each way in %lld ms\n", GetParam().name, static_cast<unsigned long long>(bytes),
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)
                                         .count()));
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop,
                         ::testing::Values(InteropCase{"BrowserAnswers", PeerKind::kBrowser, Offerer::kAgent},
                                           InteropCase{"BrowserOffers", PeerKind::kBrowser, Offerer::kPeer},
                                           InteropCase{"AiortcAnswers", PeerKind::kAiortc, Offerer::kAgent},
                                           InteropCase{"AiortcOffers", PeerKind::kAiortc, Offerer::kPeer}),
                         [](const auto& info) { return std::string(info.param.name); });

class InteropFingerprint : public ::testing::TestWithParam<InteropCase> {};

// A peer description whose fingerprint is not that of the certificate the peer presents: the
// agent refuses the handshake, both connections fail in bounded time and the channel never opens.
TEST_P(InteropFingerprint, ForeignFingerprintIsRefused) {
  PeerOnLink on(GetParam().peer);
  ASSERT_TRUE(on.ok());
  std::unique_ptr<OutsidePeer>& peer = on.peer;
  Meeting m(*peer, InteropConfig());
  // Any certificate's fingerprint but the peer's: flipping one digit keeps the form.
  auto forge = [](std::string sdp) {
    std::smatch match;
    static const std::regex fp("a=fingerprint:sha-256 ([0-9A-Fa-f])");
    if (std::regex_search(sdp, match, fp)) {
      auto at = static_cast<std::size_t>(match.position(1));
      sdp[at] = sdp[at] == '0' ? '1' : '0';
    }
    return sdp;
  };
  m.Negotiate(GetParam().offerer, {}, forge);
  if (HasFatalFailure()) return;
  EXPECT_NE(forge(m.peer_sdp), m.peer_sdp);
  EXPECT_TRUE(m.states.WaitFor(PeerState::kFailed, 30'000)) << Meeting::Joined(m.Failures()) << peer->Diagnostics();
  EXPECT_TRUE(m.WaitPeerState("failed", milliseconds(30'000))) << peer->Diagnostics();
  EXPECT_FALSE(m.agent->Ready()->Fired());
  auto remote = m.agent->RemoteCertFingerprint();
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().Text(), "transport: remote dtls certificate not yet observed");
}

INSTANTIATE_TEST_SUITE_P(Peers, InteropFingerprint,
                         ::testing::Values(InteropCase{"Browser", PeerKind::kBrowser, Offerer::kAgent},
                                           InteropCase{"Aiortc", PeerKind::kAiortc, Offerer::kPeer}),
                         [](const auto& info) { return std::string(info.param.name); });

// aiortc opens channels of partial reliability (limited retransmissions, limited lifetime,
// unordered) before its reliable one: the agent refuses each alone, which the peer sees as that
// channel's close, keeps the association, and carries the stream both ways on the reliable one.
TEST(InteropPartial, AiortcPartiallyReliableChannelsAreRefusedAlone) {
  PeerOnLink on(PeerKind::kAiortc);
  ASSERT_TRUE(on.ok());
  std::unique_ptr<OutsidePeer>& peer = on.peer;
  Meeting m(*peer, InteropConfig());
  const std::vector<std::string> partial = {"partial-rexmit", "partial-lifetime", "partial-unordered"};
  json::array specs{json::object{{"label", partial[0]}, {"maxRetransmits", 0}},
                    json::object{{"label", partial[1]}, {"maxPacketLifeTime", 500}},
                    json::object{{"label", partial[2]}, {"maxRetransmits", 2}, {"ordered", false}}};
  m.Negotiate(Offerer::kPeer, json::object{{"partial", specs}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testing::WaitReady(*m.agent, 30'000)) << Meeting::Joined(m.Failures()) << peer->Diagnostics();
  auto ch = m.agent->Channel();
  ASSERT_TRUE(ch) << ch.error().Text();
  EXPECT_EQ(ch->dc->label(), "kiv");
  for (const auto& label : partial) {
    EXPECT_TRUE(m.WaitPeerClosed(label, milliseconds(30'000))) << label << "\n" << peer->Diagnostics();
  }
  m.ExpectExchange(interop::ExchangeBytes());
  EXPECT_TRUE(m.Failures().empty()) << Meeting::Joined(m.Failures());
  auto states = m.states.States();
  EXPECT_EQ(std::count(states.begin(), states.end(), PeerState::kFailed), 0) << "the connection failed";
}

// Both ends in forced-relay mode through coturn on the agent's side of the link: only relay
// candidates are gathered, the selected pair is relay on both ends, and the stream crosses intact.
TEST(InteropRelay, BrowserThroughCoturnForcedRelay) {
  PeerOnLink on(PeerKind::kBrowser);
  ASSERT_TRUE(on.ok());
  const NetnsLink& link = on.link;
  std::unique_ptr<OutsidePeer>& peer = on.peer;
  interop::ScratchDir dir;  // outlives the relay, which writes its pid file there
  const std::uint16_t port = outbound::testing::FreePort(link.agent_ip());
  auto turn = outbound::testing::StartCoturnRelay(link.agent_ip(), port, "kivuser", "kivpass", dir.path());
  ASSERT_TRUE(turn->started());
  const std::string url = "turn:" + link.agent_ip() + ":" + std::to_string(port) + "?transport=udp";
  auto cfg = InteropConfig();
  cfg.ICETransportPolicy = 1;
  cfg.ICEServers.push_back(sigwire::ICEServer{{url}, "kivuser", "kivpass"});
  Meeting m(*peer, cfg);
  json::object config{{"relay", true},
                      {"iceServers", json::array{json::object{
                                         {"urls", json::array{url}}, {"username", "kivuser"}, {"credential", "kivpass"}}}}};
  m.Negotiate(Offerer::kPeer, config);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testing::WaitReady(*m.agent, 30'000))
      << Meeting::Joined(m.Failures()) << peer->Diagnostics() << turn->Output();
  m.ExpectExchange(interop::ExchangeBytes());
  EXPECT_TRUE(m.Failures().empty()) << Meeting::Joined(m.Failures());
  auto stats = m.agent->Stats();
  EXPECT_EQ(stats.Outcome, "relay");
  EXPECT_EQ(stats.Candidates.LocalHost, 0);
  EXPECT_GT(stats.Candidates.LocalRelay, 0);
  EXPECT_EQ(stats.SelectedLocalType, CandidateType::kRelay);
  // The relay's addresses are on the agent's end of the link: both sides' candidates name it.
  EXPECT_THAT(m.Addresses(true),
              ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Each(link.agent_ip())));
  EXPECT_THAT(m.Addresses(false),
              ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Each(link.agent_ip())));
  auto peer_pair = peer->Call(Command("stats"));
  ASSERT_TRUE(peer_pair.value) << peer_pair.error;
  EXPECT_EQ(json::value_to<std::string>(peer_pair.value->at("local")), "relay");
  EXPECT_EQ(json::value_to<std::string>(peer_pair.value->at("remote")), "relay");
}

}  // namespace
}  // namespace kiv::p2p::transport
