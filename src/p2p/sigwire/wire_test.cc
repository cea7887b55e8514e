#include "p2p/sigwire/wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/sync/queue.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/signal/proofs.h"
#include "p2p/pairingdiagnostics/trace_testing.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/stalled_service_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::sigwire {
namespace {

namespace diag = pairingdiagnostics;
using signal::fixture::Service;
using signal::fixture::Trusting;
using signal::fixture::Within;

// Waits (real time, bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Msg Take(Wire& w) {
  auto m = w.Incoming().Receive(Context::Background());
  EXPECT_TRUE(m);
  return m ? std::move(*m) : Msg{};
}

TEST(SignalWireTest, DialSendsHelloAndQueuesWhatPassesTheRoutingRead) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto dialed = Dial(ctx, service.URL(), "tok-9", Trusting(service));
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto session = service.NextSession();
  EXPECT_EQ(dialed->nonce, session->ChallengeNonce());
  EXPECT_EQ(session->Token(), "tok-9");
  session->Send(R"({"v":1,"type":"offer","sid":"s1","gen":1,"sdp":"x"})");
  session->Send(R"({"v":1,"sid":"s1"})");  // no type: dropped
  session->Send(R"({"v":1,"type":"candidate","sid":"s1","cand":{}})");
  Msg a = Take(*dialed->wire);
  Msg b = Take(*dialed->wire);
  EXPECT_EQ(a.Env.Type, "offer");
  EXPECT_EQ(a.Data, R"({"v":1,"type":"offer","sid":"s1","gen":1,"sdp":"x"})");
  EXPECT_EQ(a.Sequence, 0u);
  EXPECT_EQ(b.Env.Type, "candidate");
  EXPECT_FALSE(b.Err);
  // The service ends the connection: one error entry, the last, and the read task ends.
  session->Close(1000, "");
  Msg end = Take(*dialed->wire);
  ASSERT_TRUE(end.Err);
  EXPECT_TRUE(end.Data.empty());
  ASSERT_TRUE(dialed->wire->ReadDone().Wait(Context::Background()));
  EXPECT_EQ(dialed->wire->Incoming().Size(), 0u);
}

TEST(SignalWireTest, HostileServiceInputIsDroppedOrEndsTheWireNeverMore) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto dialed = DialChallengeOnly(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  // Each of these fails the routing read and is dropped; the marker after them arrives.
  for (std::string bad : {std::string("not json"), std::string("[1,2]"), std::string(R"({"v":"1","type":"x"})"),
                          std::string(R"({"v":1,"type":"x"} {})"), std::string(R"({"v":1,"TYPE":"x","type":"x"})"),
                          std::string(60000, '[')}) {
    session->Send(bad);
  }
  session->SendBinary("{\"v\":1,\"type\":\"\xff\"");  // cut off, and not UTF-8
  session->Send(R"({"v":3,"type":"answer-v3","sid":"s"})");  // v3 frames are delivered: callers decide
  session->Send(R"({"v":1,"type":"connect-err","code":"offline"})");
  Msg v3 = Take(*dialed->wire);
  EXPECT_EQ(v3.Env.V, 3);
  EXPECT_EQ(Take(*dialed->wire).Env.Type, "connect-err");
  // A message over the read limit ends the wire with one error entry.
  session->Send(std::string(70000, ' ') + R"({"v":1,"type":"x"})");
  Msg end = Take(*dialed->wire);
  ASSERT_TRUE(end.Err);
  ASSERT_TRUE(dialed->wire->ReadDone().Wait(Context::Background()));
  EXPECT_EQ(dialed->wire->Incoming().Size(), 0u);
}

TEST(SignalWireTest, DialFailuresAreWrapped) {
  FakeClock clock;
  signal::fixture::Options o;
  o.opening = signal::fixture::Opening::kFirstText;
  o.first_text = R"({"v":1,"type":"hello"})";
  Service service(o);
  auto dialed = Dial(Context::Background(clock), service.URL(), "t", Trusting(service));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().Text(), "sigwire: dial: signal: expected challenge, got \"hello\"");
  auto only = DialChallengeOnly(Context::Background(clock), service.URL(), Trusting(service));
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().Text(), "sigwire: dial: signal: expected challenge, got \"hello\"");
}

// A wire dialled under a context the test cancels, and the service's end of it sending until the
// wire's read task has filled its queue.
struct FilledQueue {
  FakeClock clock;
  Service service;
  std::pair<Context, Canceler> run = WithCancel(Context::Background(clock));
  Result<Dialed> dialed = DialChallengeOnly(run.first, service.URL(), Trusting(service));
  std::shared_ptr<signal::fixture::Session> session;

  // Sends `count` messages, the i-th made by `message`, and waits until the queue is full.
  bool Fill(int count, const std::function<std::string(int)>& message) {
    if (!dialed) return false;
    session = service.NextSession();
    if (!session) return false;
    for (int i = 0; i < count; ++i) session->Send(message(i));
    return Eventually([&] { return wire().Incoming().Size() == kIncomingCapacity; });
  }
  Wire& wire() { return *dialed->wire; }
  void Cancel() { run.second(); }
};

std::string Candidate(int) { return R"({"v":1,"type":"candidate","sid":"s"})"; }

TEST(SignalWireTest, AFullQueueStopsReadingAndDropsNothing) {
  FilledQueue q;
  ASSERT_TRUE(q.dialed);
  constexpr int kSent = 300;
  ASSERT_TRUE(q.Fill(kSent, [](int i) { return fmt::format(R"({{"v":1,"type":"candidate","sid":"s","n":{}}})", i); }));
  Wire& w = q.wire();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(w.Incoming().Size(), kIncomingCapacity);  // the read task waits with the 129th in hand
  EXPECT_FALSE(w.ReadDone().Fired());
  for (int i = 0; i < kSent; ++i) {
    Msg m = Take(w);
    ASSERT_FALSE(m.Err) << i;
    EXPECT_EQ(m.Data, fmt::format(R"({{"v":1,"type":"candidate","sid":"s","n":{}}})", i));
    EXPECT_LE(w.Incoming().Size(), kIncomingCapacity);
  }
  q.Cancel();
}

TEST(SignalWireTest, CancellingTheDialContextWhileTheQueueIsFullEndsTheTaskWithoutDelivering) {
  FilledQueue q;
  ASSERT_TRUE(q.dialed);
  ASSERT_TRUE(q.Fill(130, Candidate));
  Wire& w = q.wire();
  q.Cancel();
  ASSERT_TRUE(w.ReadDone().Wait(Context::Background()));
  EXPECT_EQ(w.Incoming().Size(), kIncomingCapacity);
  for (size_t i = 0; i < kIncomingCapacity; ++i) EXPECT_FALSE(Take(w).Err);
  EXPECT_EQ(w.Incoming().Size(), 0u);  // no error entry: the context ended first
}

TEST(SignalWireTest, SendAcceptsOnlyTheRecordsAnEndpointSends) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto dialed = DialChallengeOnly(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  signal::ConnectOK ok;
  ok.V = 1;
  ok.Type = "connect-ok";
  Status refused = dialed->wire->Send(ctx, ok);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "sigwire: wire.send: unsupported message type signal.ConnectOK");
  signal::Bye bye;
  static_cast<signal::Envelope&>(bye) = ByeEnv("s7");
  ASSERT_TRUE(dialed->wire->Send(ctx, bye));
  EXPECT_EQ(session->Next(), R"({"v":1,"type":"bye","sid":"s7"})");
}

// A record that encodes to a v3 frame of the given type.
struct V3Frame {
  std::int64_t V = 3;
  std::string Type;
  std::string Sid = "s1";
  static const json::LenientMembers<V3Frame>& Members() {
    static const json::LenientMembers<V3Frame> table{json::Plain<&V3Frame::V>("v"), json::Plain<&V3Frame::Type>("type"),
                                                     json::Plain<&V3Frame::Sid>("sid")};
    return table;
  }
};

// The session-wire contract the wire checks by default admits the session frames a host sends:
// a well-formed answer and candidate pass, a bare envelope or a member the record lacks does not.
TEST(SignalWireTest, TheDefaultSessionSchemaAdmitsWellFormedFramesAndRefusesOthers) {
  namespace wire = ruzozarwirev3;
  auto encoded = [](std::string_view kind, wire::Payload p) -> std::string {
    auto m = wire::internal::Checked(kind, std::move(p));
    if (!m) return "unbuildable: " + m.error().Text();
    auto text = wire::Encode(*m);
    return text ? *text : "unencodable: " + text.error().Text();
  };
  const std::string sid = "0123456789abcdef0123456789abcdef";
  wire::OfferV3 o;
  o.V = 3;
  o.Type = "answer-v3";
  o.SID = sid;
  o.Gen = 1;
  o.SDP = "v=0";
  o.Transcript.SID = sid;
  o.Transcript.C = {1, sid, 1, "connector", std::string(64, 'a'), "peer-1", "peer-2", "rdp", 1700000000, 1700000060};
  o.Transcript.Sig = encoding::Base64Encode(Bytes(64, std::byte{9}));
  const std::string answer = encoded("answer-v3", wire::AnswerFrameV3{o});
  const std::string candidate = encoded("candidate-v3", wire::CandidateFrameV3{{3, "candidate-v3", sid, "candidate:1 1 udp 1 127.0.0.1 9 typ host"}});
  EXPECT_TRUE(DefaultSessionSchema(answer)) << answer;
  EXPECT_TRUE(DefaultSessionSchema(candidate)) << candidate;
  // A member the record does not have.
  std::string extra = candidate;
  ASSERT_EQ(extra.back(), '}');
  extra.insert(extra.size() - 1, R"(,"x":1)");
  EXPECT_FALSE(DefaultSessionSchema(extra)) << extra;
  EXPECT_FALSE(DefaultSessionSchema(R"({"v":3,"type":"answer-v3","sid":"0123456789abcdef0123456789abcdef"})"));
}

TEST(SignalWireTest, SendSessionV3ChecksSchemaEnvelopeAndType) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto dialed = DialChallengeOnly(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  Wire& w = *dialed->wire;
  // The session-wire contract: a frame that carries no more than its envelope is not a v3
  // session frame, and is refused before it is sent.
  Status bare = w.SendSessionV3(ctx, V3Frame{3, "answer-v3"});
  ASSERT_FALSE(bare);
  EXPECT_TRUE(Is(bare.error(), ErrV3Schema()));

  w.SetSessionSchemaForTesting([](std::string_view) { return true; });
  struct Case {
    V3Frame frame;
    std::string error;  // empty: sent
  };
  for (const Case& c : std::vector<Case>{
           {{3, "answer-v3"}, ""},
           {{3, "candidate-v3"}, ""},
           {{1, "answer-v3"}, "sigwire: refused v3 session envelope"},
           {{3, "answer-v3", ""}, "sigwire: refused v3 session envelope"},
           {{3, "offer-v3"}, "sigwire: refused v3 session type \"offer-v3\""},
       }) {
    Status s = w.SendSessionV3(ctx, c.frame);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.frame.Type << ": " << s.error().Text();
      EXPECT_EQ(session->Next(), fmt::format(R"({{"v":3,"type":"{}","sid":"s1"}})", c.frame.Type));
    } else {
      ASSERT_FALSE(s) << c.frame.Type;
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
  w.SetSessionSchemaForTesting([](std::string_view) { return false; });
  EXPECT_TRUE(Is(w.SendSessionV3(ctx, V3Frame{3, "answer-v3"}).error(), ErrV3Schema()));
  // A decoded v3 message is only ever a cancellation.
  EXPECT_TRUE(Is(w.SendSessionV3(ctx, ruzozarwirev3::Message()).error(), ErrV3CancelType()));
  w.Close();
  EXPECT_TRUE(Is(w.SendSessionV3(ctx, V3Frame{3, "answer-v3"}).error(), ErrV3Closed()));
  EXPECT_TRUE(session->WaitClosed().graceful);
  EXPECT_EQ(session->Received(), 2u);
}

TEST(SignalWireTest, DialOwnedRecordsItsRowsAndEndsWithTheOwner) {
  FakeClock clock;
  Service service;
  diag::CapturingSink sink;
  auto trace = std::make_shared<diag::Trace>(clock, 1, 1, &sink);
  Context ctx = diag::With(Context::Background(clock), trace);
  EXPECT_TRUE(Is(DialOwned(ctx, service.URL(), "t", nullptr, Trusting(service)).error(), Canceled()));
  auto owner = signal::TransportOwner::New(clock);
  auto dialed = DialOwned(ctx, service.URL(), "SECRET-token", owner, Trusting(service));
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto session = service.NextSession();
  EXPECT_EQ(session->Token(), "SECRET-token");
  session->Send(R"({"v":1,"type":"pake-b","rendezvous":"r"})");
  Msg m = Take(*dialed->wire);
  EXPECT_EQ(m.Sequence, 2u);  // the challenge was the first frame

  dialed->wire->ShutdownTransport();
  ASSERT_TRUE(dialed->wire->ReadDone().Wait(Context::Background()));
  EXPECT_TRUE(session->WaitClosed().closed);

  std::vector<diag::Row> rows = sink.Rows();
  auto find = [&](diag::Stage stage, diag::Result result) {
    for (const diag::Row& r : rows) {
      if (r.Stage == stage && r.Result == result) return &r;
    }
    return static_cast<const diag::Row*>(nullptr);
  };
  ASSERT_NE(find(diag::Stage::kDial, diag::Result::kSucceeded), nullptr);
  ASSERT_NE(find(diag::Stage::kHello, diag::Result::kBegun), nullptr);
  const diag::Row* hello = find(diag::Stage::kHello, diag::Result::kSucceeded);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->Pending, diag::Stage::kHello);
  const diag::Row* queued = find(diag::Stage::kQueueFrame, diag::Result::kSucceeded);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->Sequence, 2u);
  EXPECT_EQ(queued->Frame, diag::Frame::kPakeB);
  const diag::Row* failed = find(diag::Stage::kReadFrame, diag::Result::kFailed);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Code, diag::Code::kTransport);
  EXPECT_EQ(failed->Frame, diag::Frame::kOther);
  EXPECT_EQ(sink.Text().find("SECRET"), std::string::npos);

  // A later dial under the dead owner dials nothing.
  std::size_t before = service.Accepted();
  EXPECT_TRUE(Is(DialOwned(ctx, service.URL(), "t", owner, Trusting(service)).error(), Canceled()));
  EXPECT_EQ(service.Accepted(), before);
}

TEST(SignalWireTest, ExternalFormDeliversFramesAndEndsWithTheSource) {
  struct Case {
    std::string name;
    std::vector<ExternalV3Inbound> items;
    bool close_source;
    std::vector<std::string> delivered;
    std::string last_error;  // empty: no error entry
  };
  std::vector<Case> cases = {
      {"routing refusal dropped, then the source fails",
       {{R"({"v":3,"type":"offer-v3","sid":"a"})", {}}, {R"({"v":3})", {}}, {"", Error::New("channel down")}},
       false,
       {R"({"v":3,"type":"offer-v3","sid":"a"})"},
       "channel down"},
      {"a source that closes", {{R"({"v":3,"type":"candidate-v3","sid":"a"})", {}}}, true,
       {R"({"v":3,"type":"candidate-v3","sid":"a"})"}, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<sync::BoundedQueue<ExternalV3Inbound>>(16);
    for (const auto& item : c.items) ASSERT_TRUE(source->TrySend(item));
    if (c.close_source) source->Close();
    std::atomic<int> closes{0};
    auto wire = NewExternalV3Wire(
        [source](const Context& ctx) -> std::optional<ExternalV3Inbound> {
          auto item = source->Receive(ctx);
          if (!item) return std::nullopt;
          return std::move(*item);
        },
        [](const Context&, std::string_view) { return Ok(); }, [&] { closes.fetch_add(1); });
    for (const std::string& d : c.delivered) {
      Msg m = Take(*wire);
      EXPECT_EQ(m.Data, d);
      EXPECT_EQ(m.Env.V, 3);
      EXPECT_EQ(m.Sequence, 0u);
    }
    Msg last = Take(*wire);
    ASSERT_TRUE(last.Err);
    EXPECT_EQ(last.Err->Text(), c.last_error);
    ASSERT_TRUE(wire->ExternalV3Done().Wait(Context::Background()));
    signal::Bye bye;
    EXPECT_TRUE(Is(wire->Send(Context::Background(), bye).error(), ErrLegacySendRefused()));
    wire->Close();
    wire->Close();
    EXPECT_EQ(closes.load(), 1);
  }
}

TEST(SignalWireTest, ClosingTheExternalFormStopsItsReader) {
  auto source = std::make_shared<sync::BoundedQueue<ExternalV3Inbound>>(4);
  std::vector<std::string> sent;
  auto wire = NewExternalV3Wire(
      [source](const Context& ctx) -> std::optional<ExternalV3Inbound> {
        auto item = source->Receive(ctx);
        if (!item) return std::nullopt;
        return std::move(*item);
      },
      [&](const Context&, std::string_view frame) {
        sent.emplace_back(frame);
        return Ok();
      },
      [] {});
  wire->SetSessionSchemaForTesting([](std::string_view) { return true; });
  ASSERT_TRUE(wire->SendSessionV3(Context::Background(), V3Frame{3, "answer-v3"}));
  EXPECT_EQ(sent.size(), 1u);
  wire->Close();  // returns once the reader has ended
  EXPECT_TRUE(wire->ExternalV3Done().Fired());
  EXPECT_EQ(wire->Incoming().Size(), 0u);
  EXPECT_TRUE(Is(wire->SendSessionV3(Context::Background(), V3Frame{3, "answer-v3"}).error(), ErrV3Closed()));
}

TEST(SignalWireTest, SendsFromManyThreadsArriveWhole) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto dialed = DialChallengeOnly(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  EXPECT_EQ(signal::fixture::SendConcurrently(*session, 4, 40,
                                              [&](const std::string& sid, const std::string& reason) {
                                                signal::Bye bye;
                                                static_cast<signal::Envelope&>(bye) = ByeEnv(sid);
                                                bye.Reason = reason;
                                                return dialed->wire->Send(ctx, bye).has_value();
                                              }),
            "");
}

// Verifies a compact EdDSA JWS and returns its claims text.
std::string VerifiedClaims(const std::string& jws, const Bytes& key) {
  size_t a = jws.find('.'), b = jws.rfind('.');
  EXPECT_NE(a, b);
  std::string input = jws.substr(0, b);
  auto sig = encoding::Base64UrlDecode(jws.substr(b + 1));
  EXPECT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(key, ByteView(reinterpret_cast<const std::byte*>(input.data()), input.size()), *sig));
  auto claims = encoding::Base64UrlDecode(jws.substr(a + 1, b - a - 1));
  EXPECT_TRUE(claims);
  return std::string(reinterpret_cast<const char*>(claims->data()), claims->size());
}

TEST(SignalWireTest, TheTestServiceRelaysBySessionAndRendezvousAndSigns) {
  FakeClock clock;
  signal::fixture::Options o;
  o.now = [&clock] { return clock.Now().UnixSeconds(); };
  Service service(o);
  Context ctx = Context::Background(clock);
  auto host = DialChallengeOnly(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(host);
  const crypto::Ed25519KeyPair host_key = crypto::Ed25519Generate();
  const signal::Register reg = signal::fixture::HostRegistration(host_key.secret_key, host->nonce);
  const std::string h1 = reg.HostId;
  ASSERT_TRUE(host->wire->Send(ctx, reg));
  Msg registered = Take(*host->wire);
  EXPECT_EQ(registered.Env.Type, "register-ok");

  auto client = Dial(ctx, service.URL(), "tok", Trusting(service));
  ASSERT_TRUE(client);
  signal::Connect connect;
  static_cast<signal::Envelope&>(connect) = ConnectEnv();
  connect.HostId = h1;
  connect.Proto = "rdp";
  ASSERT_TRUE(client->wire->Send(ctx, connect));
  auto ok = UnmarshalOr<signal::ConnectOK>(Take(*client->wire).Data);
  auto open = UnmarshalOr<signal::SessionOpen>(Take(*host->wire).Data);
  EXPECT_EQ(ok.Type, "connect-ok");
  EXPECT_EQ(open.Type, "session-open");
  ASSERT_EQ(ok.SID.size(), 32u);
  EXPECT_EQ(open.SID, ok.SID);
  EXPECT_EQ(open.Proto, "rdp");
  std::string claims = VerifiedClaims(ok.Lease.Jws, service.LeasePublicKey());
  std::int64_t now = clock.Now().UnixSeconds();
  EXPECT_EQ(claims, fmt::format(R"({{"iss":"kiv-test-signalling","aud":"kiv-p2p-lease","sid":"{}","hostId":"{}",)"
                                R"("principal":"{}","epoch":1,"iat":{},"nbf":{},"exp":{}}})",
                                ok.SID, h1, open.Principal, now, now, now + 120));
  EXPECT_EQ(VerifiedClaims(open.Lease.Jws, service.LeasePublicKey()), claims);

  // Relayed by session id, both ways.
  signal::Offer offer;
  static_cast<signal::Envelope&>(offer) = OfferEnv(ok.SID);
  offer.Sdp = "v=0";
  ASSERT_TRUE(client->wire->Send(ctx, offer));
  EXPECT_EQ(UnmarshalOr<signal::Offer>(Take(*host->wire).Data).Sdp, "v=0");
  static_cast<signal::Envelope&>(offer) = AnswerEnv(ok.SID);
  offer.Sdp = "v=1";
  ASSERT_TRUE(host->wire->Send(ctx, offer));
  EXPECT_EQ(UnmarshalOr<signal::Offer>(Take(*client->wire).Data).Sdp, "v=1");

  // A pairing window with the access-device capability gets the service's signed proof, and its
  // rendezvous relays legs between the window and the client that used it.
  const signal::RegisterPairingWindow window =
      signal::fixture::WindowRegistration(host_key.secret_key, host->nonce, "rv-1", now + 60, true);
  ASSERT_TRUE(host->wire->Send(ctx, window));
  auto granted = UnmarshalOr<signal::RegisterOK>(Take(*host->wire).Data);
  EXPECT_EQ(granted.AccessCapability, signal::kAccessDeviceCapability);
  EXPECT_TRUE(crypto::Ed25519Verify(
      service.SignalPublicKey(),
      signal::AccessDeviceSignalProofBytes(host->nonce, h1, "rv-1", static_cast<std::uint64_t>(now + 60)),
      granted.AccessProof));
  signal::PakeLeg leg;
  static_cast<signal::Envelope&>(leg) = PakeLegEnv("pake-a");
  leg.Rendezvous = "rv-1";
  leg.Payload = json::Raw{R"({"pA":"x"})"};
  ASSERT_TRUE(client->wire->Send(ctx, leg));
  EXPECT_EQ(UnmarshalOr<signal::PakeLeg>(Take(*host->wire).Data).Type, "pake-a");
  static_cast<signal::Envelope&>(leg) = PakeLegEnv("pake-b");
  ASSERT_TRUE(host->wire->Send(ctx, leg));
  EXPECT_EQ(UnmarshalOr<signal::PakeLeg>(Take(*client->wire).Data).Type, "pake-b");
}

TEST(SignalWireTest, TheTestServiceRefusesConnectsAsScripted) {
  FakeClock clock;
  signal::fixture::Options o;
  o.connect_err = "rate-limited";
  Service service(o);
  Context ctx = Context::Background(clock);
  auto client = Dial(ctx, service.URL(), "tok", Trusting(service));
  ASSERT_TRUE(client);
  signal::Connect connect;
  static_cast<signal::Envelope&>(connect) = ConnectEnv();
  connect.HostId = "h1";
  ASSERT_TRUE(client->wire->Send(ctx, connect));
  Msg m = Take(*client->wire);
  EXPECT_EQ(m.Env.Type, "connect-err");
  EXPECT_EQ(UnmarshalOr<signal::ConnectErr>(m.Data).Code, "rate-limited");
}

// ---- Candidates, ICE servers, back-off

struct RecordingAgent final : CandidateAgent {
  Status AddRemoteCandidate(const ICECandidate& c) override {
    got.push_back(c.Candidate);
    return Ok();
  }
  std::vector<std::string> got;
};

ICECandidate Cand(std::string line) {
  ICECandidate c;
  c.Candidate = std::move(line);
  return c;
}

TEST(SignalWireTest, CandSinkHoldsCandidatesUntilOpen) {
  RecordingAgent agent;
  CandSink sink(&agent);
  std::vector<std::string> told;
  sink.OnRemote = [&](const ICECandidate& c) { told.push_back(c.Candidate); };
  sink.Add(Cand("a"));
  sink.Add(Cand("b"));
  sink.Add(Cand("c"));
  EXPECT_TRUE(agent.got.empty());
  sink.Open();
  EXPECT_EQ(agent.got, (std::vector<std::string>{"a", "b", "c"}));
  sink.Add(Cand("d"));
  EXPECT_EQ(agent.got, (std::vector<std::string>{"a", "b", "c", "d"}));
  sink.Open();
  EXPECT_EQ(agent.got.size(), 4u);
  EXPECT_EQ(told, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// Candidates that come before the sink is ready are kept up to the bound only: a peer sending
// without end before the answer cannot grow the sink.
TEST(SignalWireTest, CandSinkKeepsAtMostTheBoundBeforeOpen) {
  RecordingAgent agent;
  CandSink sink(&agent);
  std::size_t told = 0;
  sink.OnRemote = [&](const ICECandidate&) { ++told; };
  for (std::size_t i = 0; i < kMaxPendingCandidates + 50; ++i) sink.Add(Cand("c" + std::to_string(i)));
  EXPECT_EQ(told, kMaxPendingCandidates + 50);
  sink.Open();
  ASSERT_EQ(agent.got.size(), kMaxPendingCandidates);
  EXPECT_EQ(agent.got.front(), "c0");
  EXPECT_EQ(agent.got.back(), "c" + std::to_string(kMaxPendingCandidates - 1));
  sink.Add(Cand("late"));  // once ready, the agent judges each one itself
  EXPECT_EQ(agent.got.back(), "late");
}

TEST(SignalWireTest, CandidateJSONWritesNullForAbsentMembersAndReadsLeniently) {
  ICECandidate c = Cand("candidate:1 1 udp 1 127.0.0.1 9 typ host <x>");
  auto bytes = CandidateJSON(c);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host \u003cx\u003e","sdpMid":null,)"
            R"("sdpMLineIndex":null,"usernameFragment":null})");
  c.SdpMid = json::Field<std::string>("0");
  c.SdpMLineIndex = json::Field<std::uint16_t>(65535);
  c.UsernameFragment = json::Field<std::string>("uf");
  auto full = CandidateJSON(c);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host \u003cx\u003e","sdpMid":"0",)"
                   R"("sdpMLineIndex":65535,"usernameFragment":"uf"})");
  auto back = ParseCandidate(*full);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  auto lenient = ParseCandidate(R"({"CANDIDATE":"x","sdpmlineindex":3,"extra":[1]})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->Candidate, "x");
  EXPECT_EQ(lenient->SdpMLineIndex.value(), 3);
  EXPECT_FALSE(ParseCandidate(R"({"sdpMLineIndex":65536})"));
  EXPECT_FALSE(ParseCandidate("[1]"));
}

TEST(SignalWireTest, MatchesTurnTransport) {
  struct Case {
    std::string url;
    std::string transport;
    bool match;
  };
  for (const Case& c : std::vector<Case>{
           {"turn:r.example:3478?transport=TCP", "tcp", true},
           {"turn:r.example:3478?transport=tcp", "udp", false},
           {"turn:r.example:3478", "udp", true},
           {"turn:r.example:3478", "tcp", false},
           {"turn:r.example:3478?transport=udp", "UDP", true},
           {"turns:r.example:443", "udp", false},
           {"turns:r.example:443", "TLS", true},
           {"turns:r.example:443?transport=udp", "tls", true},
           {"TURN:r.example:3478?transport=tcp", "tcp", true},
           {"turn:r.example:3478?transport=tcp&transport=udp", "tcp", true},
           {"turn:r.example:3478", "sctp", false},
           {"anything", "", true},
           {"::not a url", "tcp", false},
       }) {
    EXPECT_EQ(MatchesTurnTransport(c.url, c.transport), c.match) << c.url << " " << c.transport;
  }
}

TEST(SignalWireTest, ICEServersFromStunURLsAndTheTurnBlock) {
  signal::TurnBlock turn;
  turn.Urls = {"turn:r:3478?transport=udp", "turns:r:443", "turn:r:3478?transport=tcp"};
  turn.Username = "u";
  turn.Credential = "SECRET-cred";
  auto servers = ICEServers({"", "stun:s:3478", "stun:t:3478"}, &turn, "");
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].URLs, (std::vector<std::string>{"stun:s:3478"}));
  EXPECT_TRUE(servers[0].Credential.empty());
  EXPECT_EQ(servers[2].URLs, turn.Urls);
  EXPECT_EQ(servers[2].Username, "u");
  EXPECT_EQ(servers[2].Credential, "SECRET-cred");
  EXPECT_EQ(fmt::format("{}", servers[2]), "sigwire.ICEServer{redacted}");

  auto tls = ICEServers({}, &turn, "tls");
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls[0].URLs, (std::vector<std::string>{"turns:r:443"}));
  EXPECT_EQ(ICEServers({"stun:s:3478"}, &turn, "sctp").size(), 1u);  // every TURN URL filtered out
  signal::TurnBlock empty;
  EXPECT_EQ(ICEServers({"", "stun:s:3478"}, &empty, "").size(), 1u);
  EXPECT_EQ(ICEServers({"stun:s:3478"}, nullptr, "").size(), 1u);
}

TEST(SignalWireTest, BackoffJitterStaysWithinItsBounds) {
  FakeClock clock(Time::FromUnixNanos(0));
  struct Case {
    Duration d;
    std::int64_t wall_ns;
    Duration want;
  };
  for (const Case& c : std::vector<Case>{
           {1s, 0, 750ms},
           {1s, 499'999'999, 1249999999ns},
           {1s, 500'000'000, 750ms},
           {1s, 1'700'000'000'123'456'789, 750ms + 123456789ns},
           {3ns, 12345, 3ns},
           {2ns, 12345, 2ns},
           {1ns, 12345, 1ns},
           {0ns, 12345, 0ns},
           {-5s, 12345, 0ns},
       }) {
    clock.SetWallTime(Time::FromUnixNanos(c.wall_ns));
    EXPECT_EQ(BackoffJitter(c.d, clock), c.want) << c.d.count() << " at " << c.wall_ns;
  }
  for (std::int64_t t = 0; t < 2'000'000'000; t += 7'777'777) {
    clock.SetWallTime(Time::FromUnixNanos(t));
    for (Duration d : {Duration(4), Duration(1001), Duration(1s), Duration(30s)}) {
      Duration got = BackoffJitter(d, clock);
      EXPECT_GE(got.count(), d.count() - d.count() / 4);
      EXPECT_LT(got.count(), d.count() - d.count() / 4 + d.count() / 2);
    }
  }
  // Near the largest duration the sum does not fit: the result saturates instead of wrapping.
  const Duration huge = Duration::max();
  const std::int64_t base = huge.count() - huge.count() / 4;
  clock.SetWallTime(Time::FromUnixNanos(0));
  EXPECT_EQ(BackoffJitter(huge, clock), Duration(base));
  clock.SetWallTime(Time::FromUnixNanos(huge.count() / 2 - 1));
  EXPECT_EQ(BackoffJitter(huge, clock), Duration::max());
}

TEST(SignalWireTest, UnmarshalOrGivesWhatDecoded) {
  auto lease = UnmarshalOr<signal::Lease>(R"({"v":1,"type":"lease","sid":"s","jws":"a.b.c"})");
  EXPECT_EQ(lease.Jws, "a.b.c");
  EXPECT_EQ(lease.SID, "s");
  auto bad = UnmarshalOr<signal::Lease>("not json");
  EXPECT_EQ(bad, signal::Lease{});
  auto err = UnmarshalOr<signal::ConnectErr>(R"({"v":1,"type":"connect-err","code":"rate-limited"})");
  EXPECT_EQ(err.Code, "rate-limited");
}

TEST(SignalWireTest, EnvelopeConstructors) {
  struct Case {
    signal::Envelope env;
    std::string type;
    std::string sid;
  };
  for (const Case& c : std::vector<Case>{
           {HelloEnv(), "hello", ""},
           {RegisterEnv(), "register", ""},
           {RegisterPairingWindowEnv(), "register-pairing-window", ""},
           {ConnectEnv(), "connect", ""},
           {OfferEnv("s"), "offer", "s"},
           {AnswerEnv("s"), "answer", "s"},
           {CandEnv("s"), "candidate", "s"},
           {ByeEnv("s"), "bye", "s"},
           {LeaseRenewEnv("s"), "lease-renew", "s"},
           {ReportEnv("s"), "report", "s"},
           {ResumeEnv("s"), "resume", "s"},
           {ApprovalRequestEnv("s"), "approval-request", "s"},
           {ApprovalResponseEnv("s"), "approval-response", "s"},
           {PakeLegEnv("access-device-offer"), "access-device-offer", ""},
           {PairClaimEnv(), "pair-claim", ""},
           {PairClaimAcceptEnv(), "pair-claim-accept", ""},
       }) {
    EXPECT_EQ(c.env.V, 1);
    EXPECT_EQ(c.env.Type, c.type);
    EXPECT_EQ(c.env.SID, c.sid);
  }
}

// A consumer that stops reading and closes the wire must get CloseAndWait back: the read task
// waits with message 129 in hand for room that no one will make, so a close that only closes
// the WebSocket never reaches the read's failure, and readDone never fires.
TEST(SignalWireTest, CloseAndWaitReturnsWhileTheQueueIsFullAndNoOneReads) {
  FilledQueue q;
  ASSERT_TRUE(q.dialed);
  ASSERT_TRUE(q.Fill(140, Candidate));
  Wire& w = q.wire();
  ASSERT_EQ(w.Incoming().Size(), kIncomingCapacity);
  auto closing = std::async(std::launch::async, [&] { w.CloseAndWait(); });
  bool returned = closing.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "CloseAndWait still waits on the read task, which waits for queue room";
  q.Cancel();  // frees a stuck read task so the test itself ends
  closing.wait();
}

// Closing the wire while a send is stuck on a service that stopped reading: Close takes the send
// lock, which the stuck send holds across its write, so Close waits as long as the peer is
// silent, and no other teardown than the owner's shutdown ends it.
TEST(SignalWireTest, WireCloseReturnsWhileASendIsStuck) {
  signal::fixture::StalledService service;
  auto dialed = DialChallengeOnly(Context::Background(), service.URL(), outbound::Policy{});
  ASSERT_TRUE(dialed) << dialed.error().Text();
  Wire& w = *dialed->wire;
  signal::Hello hello;
  hello.V = 1;
  hello.Type = "hello";
  hello.Token = std::string(60000, 'x');
  signal::fixture::StuckSends stuck([&] { return w.Send(Context::Background(), hello).has_value(); });
  ASSERT_LT(stuck.sent(), stuck.limit()) << "the service's buffers never filled";
  auto closing = std::async(std::launch::async, [&] { w.Close(); });
  bool returned = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Wire::Close waits behind a send stuck on a silent service";
  service.Drop();
  closing.wait();
  stuck.sending().wait();
}

// Seeded random sequences of sends, takes, closes, shutdowns and service cuts (never more than
// the queue holds, so the stall above stays out): every call returns in bounded time, the queue
// holds at most one error entry and it is the last, a closed wire refuses v3 sends, and once
// the read task ends the queue stays as it is.
TEST(SignalWireTest, RandomWireSequencesNeverStick) {
  Service service;
  outbound::Policy policy = Trusting(service);
  std::mt19937 rng(1015);
  for (int round = 0; round < 10; ++round) {
    auto owner = signal::TransportOwner::New();
    auto dialed = DialOwned(Context::Background(), service.URL(), "tok", owner, policy);
    ASSERT_TRUE(dialed) << dialed.error().Text();
    auto session = service.NextSession();
    ASSERT_TRUE(session);
    Wire& w = *dialed->wire;
    bool closed = false, saw_error = false;
    for (int step = 0; step < 12; ++step) {
      int op = static_cast<int>(rng() % 8);
      bool ok = Within(std::chrono::seconds(8), [&] {
        switch (op) {
          case 0: {
            signal::Bye bye;
            bye.V = 1;
            bye.Type = "bye";
            bye.SID = "s";
            (void)w.Send(Context::Background(), bye);
            break;
          }
          case 1: session->Send(R"({"v":1,"type":"candidate","sid":"s"})"); break;
          case 2: {
            auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
            auto m = w.Incoming().Receive(ctx);
            if (m && m->Err) {
              EXPECT_FALSE(saw_error) << "a second error entry";
              saw_error = true;
            } else if (m) {
              EXPECT_FALSE(saw_error) << "an entry after the error entry";
            }
            break;
          }
          case 3: w.Close(); closed = true; break;
          case 4: w.CloseAndWait(); closed = true; EXPECT_TRUE(w.ReadDone().Fired()); break;
          case 5: w.ShutdownTransport(); break;
          case 6: session->Cut(); break;
          case 7: {
            ruzozarwirev3::Message none;
            Status s = w.SendSessionV3(Context::Background(), none);
            EXPECT_FALSE(s);
            if (closed) {
              EXPECT_TRUE(s.error().SameAs(ErrV3Closed())) << s.error().Text();
            }
            break;
          }
        }
      });
      ASSERT_TRUE(ok) << "round " << round << " step " << step << " op " << op << " did not return";
    }
    ASSERT_TRUE(Within(std::chrono::seconds(8), [&] {
      w.ShutdownTransport();
      w.CloseAndWait();
    }));
    EXPECT_EQ(owner->Sockets(), 0u);
  }
}

}  // namespace
}  // namespace kiv::p2p::sigwire

namespace kiv::p2p::sigwire {
namespace {

// The external form against a slow consumer: ill-routed frames are dropped, the rest wait in
// order (128 queued, the 129th held by the reader), and a close while the queue is full returns
// once the channel's close has run and the reader has ended.
TEST(SignalWireTest, ExternalFormHoldsBackWhileTheConsumerIsSlow) {
  auto source = std::make_shared<sync::BoundedQueue<ExternalV3Inbound>>(256);
  auto frame = [](int i) { return R"({"v":3,"type":"candidate-v3","sid":"s)" + std::to_string(i) + "\"}"; };
  for (int i = 0; i < 200; ++i) {
    if (i == 3) {
      ASSERT_TRUE(source->TrySend(ExternalV3Inbound{"[]", {}}));
    }
    if (i == 4) {
      ASSERT_TRUE(source->TrySend(ExternalV3Inbound{R"({"v":3,"sid":"x"})", {}}));
    }
    ASSERT_TRUE(source->TrySend(ExternalV3Inbound{frame(i), {}}));
  }
  std::atomic<int> closes{0};
  auto wire = NewExternalV3Wire(
      [source](const Context& ctx) -> std::optional<ExternalV3Inbound> {
        auto item = source->Receive(ctx);
        if (!item) return std::nullopt;
        return std::move(*item);
      },
      [](const Context&, std::string_view) { return Ok(); }, [&] { closes.fetch_add(1); });
  ASSERT_TRUE(Eventually([&] { return wire->Incoming().Size() == kIncomingCapacity; }));
  // The reader holds the 129th: the source has given up exactly the two dropped frames and 129.
  ASSERT_TRUE(Eventually([&] { return source->Size() == 200u - 129u; })) << source->Size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source->Size(), 200u - 129u);
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { wire->Close(); }));
  EXPECT_EQ(closes.load(), 1);
  // What was queued stays, in order; the held 129th is never delivered after the stop.
  for (int i = 0; i < 128; ++i) {
    Msg m = Take(*wire);
    EXPECT_EQ(m.Data, frame(i));
    EXPECT_FALSE(m.Err);
  }
  EXPECT_EQ(wire->Incoming().Size(), 0u);
  EXPECT_TRUE(wire->ExternalV3Done().Fired());
}

// The end of the stream is told once: one final message, then nothing.
TEST(SignalWireTest, ExternalFormTellsTheEndOnce) {
  auto source = std::make_shared<sync::BoundedQueue<ExternalV3Inbound>>(4);
  ASSERT_TRUE(source->TrySend(ExternalV3Inbound{R"({"v":3,"type":"offer-v3","sid":"a"})", {}}));
  source->Close();
  auto wire = NewExternalV3Wire(
      [source](const Context& ctx) -> std::optional<ExternalV3Inbound> {
        auto item = source->Receive(ctx);
        if (!item) return std::nullopt;
        return std::move(*item);
      },
      [](const Context&, std::string_view) { return Ok(); }, [] {});
  EXPECT_FALSE(Take(*wire).Err);
  Msg end = Take(*wire);
  ASSERT_TRUE(end.Err);
  ASSERT_TRUE(wire->ExternalV3Done().Wait(Context::Background()));
  EXPECT_EQ(wire->Incoming().Size(), 0u);
  wire->Close();
}

}  // namespace
}  // namespace kiv::p2p::sigwire
