#include "p2p/signal/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "p2p/pairingdiagnostics/trace_testing.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::signal {
namespace {

namespace diag = pairingdiagnostics;
using fixture::Opening;
using fixture::Service;

// A policy that trusts the service's minted root (and so is active).
outbound::Policy Trusting(const Service& service) {
  outbound::PolicyOptions o;
  o.TrustRoots = outbound::RootSet{service.RootPEM()};
  auto policy = outbound::Policy::New(o);
  EXPECT_TRUE(policy);
  return *policy;
}

// A v3 answer frame of exactly `size` bytes (an unknown member pads it).
std::string AnswerFrame(std::size_t size, std::string_view type = "answer-v3") {
  std::string head = fmt::format(R"({{"v":3,"type":"{}","sid":"s1","pad":")", type);
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(SignalClientTest, DialReadsTheChallengeFirstAndHelloCarriesTheToken) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto dialed = DialWithPolicy(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto session = service.NextSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(dialed->challenge.Type, "challenge");
  EXPECT_EQ(dialed->challenge.V, 1);
  EXPECT_EQ(dialed->challenge.Nonce, session->ChallengeNonce());
  EXPECT_EQ(dialed->challenge.Nonce.size(), 32u);
  ASSERT_TRUE(dialed->client->Hello(ctx, "tok-123"));
  EXPECT_EQ(session->Token(), "tok-123");
  ASSERT_TRUE(dialed->client->Close());
  auto seen = session->WaitClosed();
  EXPECT_TRUE(seen.graceful);
  EXPECT_EQ(seen.code, outbound::kCloseNormal);
}

TEST(SignalClientTest, AHandshakeWithoutAChallengeClosesWithTheStatusOfItsFault) {
  struct Case {
    std::string name;
    Opening opening;
    std::string first;
    std::uint16_t code;
    std::string reason;
    std::string error;  // the dial's error text, or a prefix of it ending in "*"
  };
  std::vector<Case> cases = {
      {"hello first", Opening::kFirstText, R"({"v":1,"type":"hello","token":"x"})", outbound::kCloseProtocolError,
       "expected challenge", "signal: expected challenge, got \"hello\""},
      {"version not looked at", Opening::kFirstText, R"({"v":7,"type":"Challenge "})", outbound::kCloseProtocolError,
       "expected challenge", "signal: expected challenge, got \"Challenge \""},
      {"undecodable nonce", Opening::kFirstText, R"({"v":1,"type":"challenge","nonce":"!!"})", outbound::kCloseProtocolError,
       "expected challenge", "*"},
      {"routing refused", Opening::kFirstText, R"({"type":"challenge"})", outbound::kCloseInternalError, "no challenge",
       "signal: invalid routing envelope: required routing member is absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    fixture::Options o;
    o.opening = c.opening;
    o.first_text = c.first;
    Service service(o);
    auto dialed = DialWithPolicy(Context::Background(clock), service.URL(), Trusting(service));
    ASSERT_FALSE(dialed);
    if (c.error != "*") {
      EXPECT_EQ(dialed.error().Text(), c.error);
    }
    auto session = service.NextSession();
    ASSERT_NE(session, nullptr);
    auto seen = session->WaitClosed();
    EXPECT_TRUE(seen.graceful);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.reason, c.reason);
  }
}

TEST(SignalClientTest, AServiceThatSendsNothingIsGivenUpAfterTheDialTimeout) {
  FakeClock clock;
  fixture::Options o;
  o.opening = Opening::kNothing;
  Service service(o);
  auto dial = std::async(std::launch::async, [&] {
    return DialWithPolicy(Context::Background(clock), service.URL(), Trusting(service));
  });
  ASSERT_TRUE(clock.WaitForTimers(1));  // the dial's deadline, armed before anything is sent
  auto session = service.NextSession();
  ASSERT_NE(session, nullptr);
  clock.Advance(kDialTimeout - 1ns);
  EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(1ns);
  auto dialed = dial.get();
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(Is(dialed.error(), DeadlineExceeded()));
  // The time-out cut the read, and with it the connection.
  EXPECT_TRUE(session->WaitClosed().closed);
}

TEST(SignalClientTest, AServiceThatClosesAtOnceFailsTheDialWithTheReadError) {
  FakeClock clock;
  fixture::Options o;
  o.opening = Opening::kCloseAtOnce;
  Service service(o);
  auto dialed = DialWithPolicy(Context::Background(clock), service.URL(), Trusting(service));
  ASSERT_FALSE(dialed);
  EXPECT_FALSE(IsContextError(dialed.error()));
}

TEST(SignalClientTest, ReadLimitIs65536Bytes) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto dialed = DialWithPolicy(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto session = service.NextSession();
  std::string at_limit = AnswerFrame(kReadLimit);
  session->Send(at_limit);
  auto got = dialed->client->Recv(ctx);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, at_limit);
  EXPECT_EQ(got->Env.V, 3);
  session->SendBinary(AnswerFrame(kReadLimit + 1));
  auto over = dialed->client->Recv(ctx);
  ASSERT_FALSE(over);
  // The refusal ends the connection, and a later read gives the same failure.
  EXPECT_TRUE(session->WaitClosed().closed);
  auto again = dialed->client->Recv(ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), over.error().Text());
}

TEST(SignalClientTest, RecvPassesEveryMessageThroughTheRoutingRead) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto dialed = DialWithPolicy(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  session->Send(R"({"v":1,"Type":"offer","type":"offer"})");
  session->SendBinary(R"({"v":1,"type":"connect-err","code":"offline"})");
  auto refused = dialed->client->Recv(ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInvalidRoutingEnvelope(refused.error()));
  auto next = dialed->client->Recv(ctx);  // binary alike
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Env.Type, "connect-err");
}

TEST(SignalClientTest, SendValidatedV3ChecksSizeEnvelopeAndTypeInThatOrder) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto dialed = DialWithPolicy(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  struct Case {
    std::string name;
    std::string frame;
    std::string error;  // empty: sent
  };
  std::vector<Case> cases = {
      {"empty", "", "signal: invalid v3 frame size"},
      {"65537 bytes", AnswerFrame(kReadLimit + 1), "signal: invalid v3 frame size"},
      {"65537 bytes of no JSON", std::string(kReadLimit + 1, '{'), "signal: invalid v3 frame size"},
      {"65536 bytes", AnswerFrame(kReadLimit), ""},
      {"v1 message", R"({"v":1,"type":"answer-v3","sid":"s"})", "signal: invalid v3 envelope"},
      {"routing refused", R"({"v":3,"type":"answer-v3","sid":""})", "signal: invalid v3 envelope"},
      {"offer-v3", R"({"v":3,"type":"offer-v3","sid":"s"})", "signal: unsupported v3 send type \"offer-v3\""},
      {"candidate-v3", R"({"v":3,"type":"candidate-v3","sid":"s"})", ""},
  };
  std::vector<std::string> sent;
  for (const Case& c : cases) {
    Status s = dialed->client->SendValidatedV3(ctx, c.frame);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
      sent.push_back(c.frame);
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.error) << c.name;
    }
  }
  for (const std::string& frame : sent) EXPECT_EQ(session->Next(), frame);
}

TEST(SignalClientTest, RecvRecordsReadAndClassifyRowsUnderOneSequenceNumber) {
  FakeClock clock;
  Service service;
  diag::CapturingSink sink;
  auto trace = std::make_shared<diag::Trace>(clock, 1, 1, &sink);
  Context ctx = diag::With(Context::Background(clock), trace);
  auto dialed = DialWithPolicy(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  session->Send(R"({"v":1,"type":"pake-b","rendezvous":"r"})");
  session->Send(R"({"v":1})");
  ASSERT_TRUE(dialed->client->Recv(ctx));
  ASSERT_FALSE(dialed->client->Recv(ctx));
  std::vector<diag::Row> rows = sink.Rows();
  // The challenge (sequence 1), the pake-b (2), the refused message (3).
  ASSERT_EQ(rows.size(), 6u);
  struct Want {
    diag::Stage stage;
    diag::Result result;
    std::uint64_t sequence;
    diag::Frame frame;
    diag::Code code;
  };
  std::vector<Want> want = {
      {diag::Stage::kReadFrame, diag::Result::kSucceeded, 1, diag::Frame::kNone, diag::Code::kNone},
      {diag::Stage::kClassifyFrame, diag::Result::kSucceeded, 1, diag::Frame::kChallenge, diag::Code::kNone},
      {diag::Stage::kReadFrame, diag::Result::kSucceeded, 2, diag::Frame::kNone, diag::Code::kNone},
      {diag::Stage::kClassifyFrame, diag::Result::kSucceeded, 2, diag::Frame::kPakeB, diag::Code::kNone},
      {diag::Stage::kReadFrame, diag::Result::kSucceeded, 3, diag::Frame::kNone, diag::Code::kNone},
      {diag::Stage::kClassifyFrame, diag::Result::kIgnored, 0, diag::Frame::kNone, diag::Code::kUnreadableEnvelope},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Stage, want[i].stage);
    EXPECT_EQ(rows[i].Result, want[i].result);
    EXPECT_EQ(rows[i].Sequence, want[i].sequence);
    EXPECT_EQ(rows[i].Frame, want[i].frame);
    EXPECT_EQ(rows[i].Code, want[i].code);
  }
  EXPECT_EQ(rows[2].Bytes, std::string(R"({"v":1,"type":"pake-b","rendezvous":"r"})").size());
}

TEST(SignalClientTest, SendsFromManyThreadsArriveWhole) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto dialed = DialWithPolicy(ctx, service.URL(), Trusting(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  EXPECT_EQ(fixture::SendConcurrently(*session, 4, 50,
                                      [&](const std::string& sid, const std::string& reason) {
                                        Bye bye;
                                        bye.V = 1;
                                        bye.Type = "bye";
                                        bye.SID = sid;
                                        bye.Reason = reason;
                                        return dialed->client->Send(ctx, bye).has_value();
                                      }),
            "");
}

TEST(SignalClientTest, AnOwnerShutDownAlreadyDialsNothing) {
  FakeClock clock;
  Service service;
  auto owner = TransportOwner::New(clock);
  owner->ShutdownTransport();
  auto dialed = DialWithPolicyOwned(Context::Background(clock), service.URL(), nullptr, Trusting(service), owner);
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(Is(dialed.error(), Canceled()));
  EXPECT_EQ(service.Accepted(), 0u);
}

TEST(SignalClientTest, ShutdownCutsEveryAdoptedSocketAtOnceAndRefusesSends) {
  FakeClock clock;
  Service service;
  Context ctx = Context::Background(clock);
  auto owner = TransportOwner::New(clock);
  std::vector<Dialed> clients;
  std::vector<std::shared_ptr<fixture::Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    auto dialed = DialWithPolicyOwned(ctx, service.URL(), nullptr, Trusting(service), owner);
    ASSERT_TRUE(dialed) << dialed.error().Text();
    clients.push_back(std::move(*dialed));
    sessions.push_back(service.NextSession());
  }
  EXPECT_EQ(owner->Sockets(), 3u);
  // A read blocked on the first client ends when its socket is cut.
  auto blocked = std::async(std::launch::async, [&] { return clients[0].client->Recv(ctx); });
  clients[1].client->ShutdownTransport();
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(owner->Sockets(), 0u);
  for (auto& s : sessions) {
    auto seen = s->WaitClosed();
    EXPECT_TRUE(seen.closed);
    EXPECT_FALSE(seen.graceful);  // cut, no close frame
  }
  for (auto& c : clients) {
    Resume resume;
    resume.V = 1;
    resume.Type = "resume";
    resume.SID = "s";
    Status sent = c.client->Send(ctx, resume);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(Is(sent.error(), Canceled()));
    Status v3 = c.client->SendValidatedV3(ctx, AnswerFrame(100));
    ASSERT_FALSE(v3);
    EXPECT_TRUE(Is(v3.error(), Canceled()));
  }
  for (auto& s : sessions) EXPECT_EQ(s->Received(), 0u);
}

TEST(SignalClientTest, ShutdownCutsADialHeldInItsOpeningHandshake) {
  FakeClock clock;
  fixture::Options o;
  o.opening = Opening::kStallUpgrade;
  Service service(o);
  auto owner = TransportOwner::New(clock);
  auto dial = std::async(std::launch::async, [&] {
    return DialWithPolicyOwned(Context::Background(clock), service.URL(), nullptr, Trusting(service), owner);
  });
  auto session = service.NextSession();  // TLS done, the upgrade request unanswered
  ASSERT_NE(session, nullptr);
  owner->ShutdownTransport();
  auto dialed = dial.get();
  // A socket cut while adopted reads as the service being unavailable (the policy is active);
  // one the owner refused to adopt, as the cancellation.
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(Is(dialed.error(), outbound::ErrServiceUnavailable()) || Is(dialed.error(), Canceled()))
      << dialed.error().Text();
  EXPECT_TRUE(session->WaitClosed().closed);
  EXPECT_EQ(owner->Sockets(), 0u);
}

TEST(SignalClientTest, AHandshakeThatStallsEndsWithItsTimeout) {
  FakeClock clock;
  fixture::Options o;
  o.opening = Opening::kStallUpgrade;
  Service service(o);
  auto dial = std::async(std::launch::async, [&] {
    return DialWithPolicy(Context::Background(clock), service.URL(), Trusting(service));
  });
  ASSERT_NE(service.NextSession(), nullptr);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kDialTimeout);
  auto dialed = dial.get();
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(Is(dialed.error(), DeadlineExceeded())) << dialed.error().Text();
}

TEST(SignalClientTest, DialRefusesCleartextOffLoopbackAndUntrustedServices) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  Service service;
  // The policy's error, redacted: no address, no platform text.
  for (std::string url : {"ws://example.invalid/signal", "ws://10.0.0.1:80/"}) {
    auto dialed = DialWithPolicy(ctx, url, Trusting(service));
    ASSERT_FALSE(dialed) << url;
    EXPECT_TRUE(Is(dialed.error(), outbound::ErrStrictPolicyConflict())) << url << ": " << dialed.error().Text();
  }
  auto untrusted = DialWithPolicy(ctx, service.URL(), outbound::Policy::New({}).value_or(outbound::Policy()));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(service.Accepted(), 1u);
  // The name is checked too: the certificate names 127.0.0.1, ::1 and localhost.
  auto by_name = DialWithPolicy(ctx, service.HostURL("localhost"), Trusting(service));
  EXPECT_TRUE(by_name) << by_name.error().Text();

  fixture::Options plain;
  plain.tls = false;
  Service loopback(plain);
  auto cleartext = DialWithPolicy(ctx, loopback.URL(), outbound::Policy());
  EXPECT_TRUE(cleartext) << cleartext.error().Text();
}

TEST(SignalClientTest, NoSecretReachesRowsErrorsOrTextForms) {
  FakeClock clock;
  fixture::Options o;
  Service service(o);
  diag::CapturingSink sink;
  auto trace = std::make_shared<diag::Trace>(clock, 1, 1, &sink);
  Context ctx = diag::With(Context::Background(clock), trace);
  const std::string token = "SECRET-token-3f9a";
  auto dialed = DialWithPolicyOwned(ctx, service.URL(), nullptr, Trusting(service), TransportOwner::New(clock));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  ASSERT_TRUE(dialed->client->Hello(ctx, token));
  EXPECT_EQ(session->Token(), token);
  session->Send(R"({"v":1,"type":"connect-ok","gen":1,"lease":{"sid":"s","jws":"x"},)"
                R"("turn":{"urls":["turns:r:443"],"username":"u","credential":"SECRET-cred-77"}})");
  auto ok = dialed->client->Recv(ctx);
  ASSERT_TRUE(ok);
  auto record = Unmarshal<ConnectOK>(ok->Data);
  ASSERT_TRUE(record);
  Hello hello;
  hello.Token = token;
  ASSERT_TRUE(record->Turn);
  EXPECT_EQ(record->Turn->Credential, "SECRET-cred-77");
  std::string captured = sink.Text() + fmt::format("{} {} {}", hello, *record, *record->Turn);
  dialed->client->ShutdownTransport();
  Status after = dialed->client->Hello(ctx, token);
  ASSERT_FALSE(after);
  captured += after.error().Text();
  EXPECT_EQ(captured.find("SECRET"), std::string::npos) << captured;
  EXPECT_NE(captured.find("signal.Hello{redacted}"), std::string::npos) << captured;
}

}  // namespace
}  // namespace kiv::p2p::signal
