#include "p2p/signal/client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "p2p/pairingdiagnostics/trace_testing.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/stalled_service_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::signal {
namespace {

namespace diag = pairingdiagnostics;
using fixture::Opening;
using fixture::Service;
using fixture::StalledService;
using fixture::Trusting;
using fixture::Within;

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

// A send stuck against a service that stopped reading holds the connection's write lock; Close
// then waits for that lock before its own bounded close wait even starts, so Close (and every
// caller that tears a connection down through it) waits for as long as the peer stays silent.
TEST(SignalClientTest, CloseReturnsWhileASendIsStuckOnAServiceThatStoppedReading) {
  StalledService service;
  auto dialed = DialWithPolicy(Context::Background(), service.URL(), outbound::Policy{});
  ASSERT_TRUE(dialed) << dialed.error().Text();
  Client& c = *dialed->client;
  std::string big(60000, 'x');
  // Sends until they stall (no progress for half a second).
  fixture::StuckSends stuck([&] { return c.Hello(Context::Background(), big).has_value(); });
  ASSERT_LT(stuck.sent(), stuck.limit()) << "the service's buffers never filled";
  auto closing = std::async(std::launch::async, [&] { (void)c.Close(); });
  bool returned = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Close waits behind a write to a peer that does not read (" << stuck.sent() << " sent)";
  service.Drop();  // the peer goes: the stuck write fails, and everything unwinds
  closing.wait();
  stuck.sending().wait();
}

// The owner's shutdown is the one teardown that ends a send stuck on a silent service: it cuts
// the socket beneath, so the write fails and a Close waiting behind it completes.
TEST(SignalClientTest, OwnerShutdownEndsASendStuckOnAServiceThatStoppedReading) {
  StalledService service;
  auto owner = TransportOwner::New();
  auto dialed = DialWithPolicyOwned(Context::Background(), service.URL(), nullptr, outbound::Policy{}, owner);
  ASSERT_TRUE(dialed) << dialed.error().Text();
  Client& c = *dialed->client;
  std::string big(60000, 'x');
  fixture::StuckSends stuck([&] { return c.Hello(Context::Background(), big).has_value(); });
  ASSERT_LT(stuck.sent(), stuck.limit());
  auto closing = std::async(std::launch::async, [&] { (void)c.Close(); });
  owner->ShutdownTransport();
  EXPECT_EQ(stuck.sending().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(closing.wait_for(std::chrono::seconds(8)), std::future_status::ready);
  service.Drop();
  closing.wait();
  stuck.sending().wait();
}

// A service whose upgrade reply never ends its header: the dial fails at the header budget, long
// before any time-out, and holds no more than that budget.
TEST(SignalClientTest, AnUpgradeReplyWithEndlessHeadersFailsAtItsBudget) {
  StalledService service(true);
  auto t0 = std::chrono::steady_clock::now();
  auto dialed = DialWithPolicy(Context::Background(), service.URL(), outbound::Policy{});
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(dialed);
  std::cerr << dialed.error().Text() << " after " << ms << " ms, " << service.written_.load() << " bytes sent\n";
  EXPECT_LT(ms, 2000);
  // The client's side is gone, so the service's next send fails and its thread ends.
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The open descriptors that are TCP sockets whose local port is not `server_port` (the client's
// side of a connection, or a listener or socket of something else), and those whose local port
// is `server_port` (the in-process service's side).
std::pair<std::size_t, std::size_t> ClientAndServerSockets(uint16_t server_port) {
  std::size_t client = 0, server = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.ss_family != AF_INET) continue;
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    (port == server_port ? server : client)++;
  }
  return {client, server};
}

uint16_t PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Every operation returns in bounded time in any order; after a shutdown sends are refused with
// the cancellation error and the owner's set ends empty; nothing crashes or leaks.
TEST(SignalClientTest, RandomOperationSequencesNeverStickAndShutdownAlwaysCleans) {
  Service service;
  outbound::Policy policy = Trusting(service);
  std::mt19937 rng(15);
  for (int round = 0; round < 12; ++round) {
    auto owner = TransportOwner::New();
    auto dialed = DialWithPolicyOwned(Context::Background(), service.URL(), nullptr, policy, owner);
    ASSERT_TRUE(dialed) << dialed.error().Text();
    auto session = service.NextSession();
    ASSERT_TRUE(session);
    // Shared with each step's call, which a step that does not return leaves running.
    std::shared_ptr<Client> c = std::move(dialed->client);
    auto shut = std::make_shared<std::atomic<bool>>(false);
    for (int step = 0; step < 10; ++step) {
      int op = static_cast<int>(rng() % 7);
      bool ok = Within(std::chrono::seconds(8), [c, session, owner, shut, op, round, step] {
        switch (op) {
          case 0: {
            Status s = c->Hello(Context::Background(), "t");
            if (*shut) {
              EXPECT_TRUE(!s && IsContextError(s.error())) << round << "/" << step;
            }
            break;
          }
          case 1: {
            session->Send(R"({"v":1,"type":"candidate","sid":"s"})");
            auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
            (void)c->Recv(ctx);
            break;
          }
          case 2: (void)c->Close(); break;
          case 3: c->ShutdownTransport(); *shut = true; break;
          case 4: {
            auto a = std::async(std::launch::async, [owner] { owner->ShutdownTransport(); });
            owner->ShutdownTransport();
            a.get();
            *shut = true;
            break;
          }
          case 5: session->Cut(); break;
          case 6: {
            std::string frame = R"({"v":3,"type":"answer-v3","sid":"s"})";
            Status s = c->SendValidatedV3(Context::Background(), frame);
            if (*shut) {
              EXPECT_TRUE(!s && IsContextError(s.error())) << round << "/" << step;
            }
            break;
          }
        }
      });
      ASSERT_TRUE(ok) << "round " << round << " step " << step << " op " << op << " did not return";
      if (*shut) {
        EXPECT_EQ(owner->Sockets(), 0u) << round << "/" << step;
      }
    }
    ASSERT_TRUE(Within(std::chrono::seconds(8), [owner] { owner->ShutdownTransport(); }));
    EXPECT_EQ(owner->Sockets(), 0u);
  }
}

// Dialling and closing many times, and many dials the service refuses, leave no descriptor
// behind, on either side: the test service releases a session's socket when the session ends.
TEST(SignalClientTest, ManyDialsLeaveNoDescriptorBehind) {
  Service service;
  outbound::Policy policy = Trusting(service);
  auto once = [&] {
    auto dialed = DialWithPolicy(Context::Background(), service.URL(), policy);
    ASSERT_TRUE(dialed);
    (void)dialed->client->Close();
  };
  once();  // warms up what stays for the process (roots, resolver)
  uint16_t port = PortOf(service.URL());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::size_t before = OpenDescriptors();
  auto sockets_before = ClientAndServerSockets(port);
  auto check = [&](const char* phase) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto now = ClientAndServerSockets(port);
    EXPECT_LE(now.first, sockets_before.first + 1) << phase << ": client-side sockets left open";
    EXPECT_LE(now.second, sockets_before.second + 1) << phase << ": service-side sockets left open";
    EXPECT_LE(OpenDescriptors(), before + 2) << phase << ": descriptors left open";
    RecordProperty(phase, fmt::format("fds {} -> {}, client sockets {} -> {}, service sockets {} -> {}", before,
                                      OpenDescriptors(), sockets_before.first, now.first, sockets_before.second,
                                      now.second));
    std::cerr << phase << ": fds " << before << " -> " << OpenDescriptors() << ", client sockets " << sockets_before.first
              << " -> " << now.first << ", service sockets " << sockets_before.second << " -> " << now.second << "\n";
  };
  for (int i = 0; i < 40; ++i) once();
  check("dial and close");
  service.SetOpening(fixture::Opening::kCloseAtOnce);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(DialWithPolicy(Context::Background(), service.URL(), policy));
  check("service closes at once");
  auto owner = TransportOwner::New();
  owner->ShutdownTransport();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(DialWithPolicyOwned(Context::Background(), service.URL(), nullptr, policy, owner));
  check("owner already shut down");
}

// Writes to a connection the service has cut fail with an error; none raises SIGPIPE (which
// would end this test binary).
TEST(SignalClientTest, WritesAfterTheServiceCutFailWithoutSIGPIPE) {
  Service service;
  auto dialed = DialWithPolicy(Context::Background(), service.URL(), Trusting(service));
  ASSERT_TRUE(dialed);
  auto session = service.NextSession();
  ASSERT_TRUE(session);
  session->Cut();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = !dialed->client->Hello(Context::Background(), std::string(4000, 't'));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(failed);
  (void)dialed->client->Close();
}

// A URL that carries credentials (userinfo, a token in the query) never shows them in a dial
// error, under an inactive policy (errors pass unchanged) or an active one.
TEST(SignalClientTest, DialErrorsNeverShowTheURLsCredentials) {
  Service service;
  const std::string urls[] = {
      "wss://user:SECRET-PW@127.0.0.1:1/signal?token=SECRET-TOKEN",
      "ws://user:SECRET-PW@127.0.0.1:1/signal?token=SECRET-TOKEN",
      "wss://user:SECRET-PW@service.invalid/signal?token=SECRET-TOKEN",
      "ws://user:SECRET-PW@10.0.0.1:9/signal?token=SECRET-TOKEN",
      "wss://user:SECRET-PW@[::1:9/signal?token=SECRET-TOKEN",
  };
  for (const auto& url : urls) {
    for (const outbound::Policy& policy : {outbound::Policy{}, Trusting(service)}) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
      auto dialed = DialWithPolicy(ctx, url, policy);
      ASSERT_FALSE(dialed) << url;
      EXPECT_EQ(dialed.error().Text().find("SECRET"), std::string::npos) << url << ": " << dialed.error().Text();
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::signal
