#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruriclient/channelv3.h"
#include "p2p/ruriclient/channelv3_testing.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::ruriclient {
namespace {

using signal::fixture::Opening;
using signal::fixture::Service;
using testing::SampleFrame;
using testing::SampleText;
namespace fixture = signal::fixture;

const Error& Refused() { return ruri::ErrAdmissionRefused(); }

// What an owner does when it is done with a channel: closes it and waits for its read task.
void CloseAndWait(clientChannelV3& channel) {
  channel.close();
  EXPECT_TRUE(channel.Done().Wait(Context::Background()));
}

// A signalling service that sends nothing on open, and the channel dialled to it.
struct Dialled {
  Service service{{.opening = Opening::kNothing}};
  Context owner;
  Canceler end_owner;
  std::shared_ptr<clientChannelV3> channel;
  std::shared_ptr<fixture::Session> session;

  Dialled() : Dialled(WithCancel(Context::Background())) {}
  explicit Dialled(std::pair<Context, Canceler> o) : owner(std::move(o.first)), end_owner(std::move(o.second)) {
    auto dialled = dialClientModeV3(Context::Background(), owner, service.URL(), nullptr, fixture::Trusting(service));
    EXPECT_TRUE(dialled) << dialled.error().Text();
    if (dialled) channel = *dialled;
    session = service.NextSession();
  }
  ~Dialled() {
    if (channel) {
      channel->close();
      (void)channel->Done().Wait(Context::Background());
    }
  }
  // Waits until the read task has ended.
  bool Ended() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    return static_cast<bool>(channel->Done().Wait(ctx));
  }
  // The frame the service received next, decoded.
  std::string NextKind() {
    auto text = session->Next();
    if (!text) return "";
    auto m = ruzozarwirev3::Decode(*text);
    return m ? m->Kind() : "undecodable";
  }
};

Result<ruzozarwirev3::Message> Receive(clientChannelV3& channel, std::string_view kind) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  return channel.receive(ctx, kind);
}

TEST(ClientChannelDialTest, URLsRefusedWithoutDialling) {
  Service service({.tls = false, .opening = Opening::kNothing});
  const std::string port = service.URL().substr(service.URL().rfind(':'));  // ":<port>/signal"
  const std::vector<std::string> refused = {"ws://localhost" + port,      "ws://10.0.0.1" + port,
                                            "ftp://127.0.0.1" + port,     "ws://user@127.0.0.1" + port,
                                            "ws://127.0.0.1" + port + "#part", "::not a url",
                                            "wss:///signal"};
  for (const std::string& url : refused) {
    auto dialled = dialClientModeV3(Context::Background(), Context::Background(), url, nullptr, *outbound::Policy::New({}));
    ASSERT_FALSE(dialled) << url;
    EXPECT_TRUE(dialled.error().SameAs(Refused())) << url << ": " << dialled.error().Text();
  }
  EXPECT_EQ(service.Accepted(), 0u);
  // A literal loopback address is dialled, "http" as "ws" with its path and query kept.
  const std::vector<std::string> dialled_urls = {"ws://127.0.0.1" + port, "http://127.0.0.1" + port + "?x=1"};
  for (const std::string& url : dialled_urls) {
    auto dialled = dialClientModeV3(Context::Background(), Context::Background(), url, nullptr, *outbound::Policy::New({}));
    ASSERT_TRUE(dialled) << url << ": " << dialled.error().Text();
    CloseAndWait(**dialled);
  }
  EXPECT_EQ(service.Accepted(), 2u);
  // ::1 is dialled too (nothing listens there: the dial fails in the network, a loss for now).
  const uint16_t free_port = outbound::testing::FreePort("127.0.0.1");
  auto v6 = dialClientModeV3(Context::Background(), Context::Background(), "ws://[::1]:" + std::to_string(free_port) + "/s",
                             nullptr, *outbound::Policy::New({}));
  ASSERT_FALSE(v6);
  EXPECT_TRUE(Is(v6.error(), errSocketLoss())) << v6.error().Text();
}

TEST(ClientChannelDialTest, HttpsIsDialledAsWss) {
  Service service({.opening = Opening::kNothing});
  std::string url = service.URL();
  url.replace(0, 3, "https");
  auto dialled = dialClientModeV3(Context::Background(), Context::Background(), url, nullptr, fixture::Trusting(service));
  ASSERT_TRUE(dialled) << dialled.error().Text();
  EXPECT_EQ(service.Accepted(), 1u);
  CloseAndWait(**dialled);
}

TEST(ClientChannelDialTest, RefusedForNowWithRetryAfter) {
  outbound::testing::TestServer server({});
  server.SetMode(outbound::testing::TestServer::Mode::kStatus);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/signal";
  struct Case {
    unsigned status;
    std::string retry_after;
    bool active_policy;
    std::optional<Duration> delay;  // none: refused plainly
  };
  const std::vector<Case> cases = {
      {429, "120", false, std::chrono::seconds(120)},
      {503, "", false, Duration::zero()},
      {502, "0", false, Duration::zero()},
      {504, "-1", false, Duration::zero()},
      {503, "soon", false, Duration::zero()},
      {500, "120", false, std::nullopt},
      {403, "", false, std::nullopt},
      {429, "120", true, std::nullopt},  // an active policy passes no reply on
  };
  outbound::testing::TestPKI pki;
  for (const Case& tc : cases) {
    server.SetStatus(tc.status, tc.retry_after.empty() ? "" : "Retry-After", tc.retry_after);
    auto policy = tc.active_policy ? *outbound::Policy::New({.TrustRoots = outbound::RootSet{pki.ca_pem()}})
                                   : *outbound::Policy::New({});
    auto dialled = dialClientModeV3(Context::Background(), Context::Background(), url, nullptr, policy);
    ASSERT_FALSE(dialled) << tc.status;
    const auto* available = As<clientAvailabilityV3>(dialled.error());
    if (!tc.delay) {
      EXPECT_TRUE(dialled.error().SameAs(Refused())) << tc.status << ": " << dialled.error().Text();
      EXPECT_EQ(available, nullptr);
      continue;
    }
    EXPECT_EQ(dialled.error().Text(), "ruzozar: signaling temporarily unavailable");
    EXPECT_TRUE(Is(dialled.error(), errSocketLoss()));
    ASSERT_NE(available, nullptr) << tc.status;
    EXPECT_EQ(available->delay, *tc.delay) << tc.status << " " << tc.retry_after;
  }
  // The same refusal once the owner has ended is refused plainly.
  server.SetStatus(503);
  auto [owner, end_owner] = WithCancel(Context::Background());
  end_owner();
  auto dialled = dialClientModeV3(Context::Background(), owner, url, nullptr, *outbound::Policy::New({}));
  ASSERT_FALSE(dialled);
  EXPECT_TRUE(dialled.error().SameAs(Refused()));
}

// A dial whose deadline passes while the service holds its upgrade is turned away for now, with
// no delay, whether or not the policy is active; a dial the owner cancelled is refused.
TEST(ClientChannelDialTest, APassedDialDeadlineIsRetryable) {
  outbound::testing::TestServer server({});
  server.SetMode(outbound::testing::TestServer::Mode::kHold);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/signal";
  outbound::testing::TestPKI pki;
  std::size_t held = 0;
  for (bool active : {false, true}) {
    FakeClock clock;
    auto [dial_ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(5));
    auto policy = active ? *outbound::Policy::New({.TrustRoots = outbound::RootSet{pki.ca_pem()}}) : *outbound::Policy::New({});
    auto dialling = std::async(std::launch::async, [&, ctx = dial_ctx] {
      return dialClientModeV3(ctx, Context::Background(clock), url, nullptr, policy);
    });
    ASSERT_TRUE(server.WaitForRequests(++held));
    clock.Advance(std::chrono::seconds(6));
    auto dialled = dialling.get();
    ASSERT_FALSE(dialled) << active;
    const auto* available = As<clientAvailabilityV3>(dialled.error());
    ASSERT_NE(available, nullptr) << active << ": " << dialled.error().Text();
    EXPECT_EQ(available->delay, Duration::zero());
  }
  auto [dial_ctx, cancel] = WithCancel(Context::Background());
  auto dialling = std::async(std::launch::async, [&, ctx = dial_ctx] {
    return dialClientModeV3(ctx, Context::Background(), url, nullptr, *outbound::Policy::New({}));
  });
  ASSERT_TRUE(server.WaitForRequests(++held));
  cancel();
  auto dialled = dialling.get();
  ASSERT_FALSE(dialled);
  EXPECT_TRUE(dialled.error().SameAs(Refused())) << dialled.error().Text();
  server.Release();
}

// A service whose certificate does not verify is refused, not turned away for now: with the
// default trust, and with own roots that do not hold its issuer (then the outbound error is kept).
TEST(ClientChannelDialTest, AnUntrustedCertificateIsNotRetried) {
  Service service({.opening = Opening::kNothing});
  outbound::testing::TestPKI other;
  struct Case {
    const char* name;
    outbound::Policy policy;
  };
  const std::vector<Case> cases = {
      {"default trust", *outbound::Policy::New({})},
      {"other roots", *outbound::Policy::New({.TrustRoots = outbound::RootSet{other.ca_pem()}})},
  };
  for (const Case& tc : cases) {
    auto dialled = dialClientModeV3(Context::Background(), Context::Background(), service.URL(), nullptr, tc.policy);
    ASSERT_FALSE(dialled) << tc.name;
    EXPECT_TRUE(Is(dialled.error(), Refused())) << tc.name << ": " << dialled.error().Text();
    EXPECT_FALSE(Is(dialled.error(), errSocketLoss())) << tc.name << ": " << dialled.error().Text();
  }
}

TEST(ClientChannelDialTest, AProxyThatDemandsAuthenticationIsNamed) {
  outbound::testing::FixtureProxy proxy("127.0.0.1");
  proxy.SetMode(outbound::testing::FixtureProxy::Mode::kReply);
  proxy.SetReply("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n");
  auto policy = *outbound::Policy::New({.HTTPSProxy = "http://" + proxy.Address()});
  auto dialled = dialClientModeV3(Context::Background(), Context::Background(), "wss://svc.test/signal", nullptr, policy);
  ASSERT_FALSE(dialled);
  EXPECT_TRUE(Is(dialled.error(), Refused())) << dialled.error().Text();
  EXPECT_TRUE(Is(dialled.error(), outbound::ErrProxyAuthRequired())) << dialled.error().Text();
}

// The admission's exchange on a fresh channel, every frame armed before it comes.
TEST(ClientChannelTest, AdmissionAndResumeSequences) {
  for (bool access_device : {false, true}) {
    Dialled d;
    ASSERT_TRUE(d.channel);
    auto& c = *d.channel;
    c.SetAccessDevice(access_device);
    ASSERT_TRUE(c.send(Context::Background(), SampleFrame("client-auth-v3")));
    EXPECT_EQ(d.NextKind(), "client-auth-v3");
    d.session->Send(SampleText("client-auth-ok-v3"));
    ASSERT_TRUE(Receive(c, "client-auth-ok-v3"));
    ASSERT_TRUE(c.arm("connect-ok-v3", false));
    ASSERT_TRUE(c.send(Context::Background(), SampleFrame("connect-init-v3")));
    d.session->Send(SampleText("connect-ok-v3"));
    ASSERT_TRUE(Receive(c, "connect-ok-v3"));
    if (access_device) {
      d.session->Send(SampleText("access-device-challenge-v3"));
      ASSERT_TRUE(Receive(c, "access-device-challenge-v3"));
      ASSERT_TRUE(c.arm("access-device-authorized-v3", false));
      ASSERT_TRUE(c.send(Context::Background(), SampleFrame("access-device-proof-v3")));
      d.session->Send(SampleText("access-device-authorized-v3"));
      ASSERT_TRUE(Receive(c, "access-device-authorized-v3"));
    }
    d.session->Send(SampleText("challenge"));
    ASSERT_TRUE(Receive(c, "challenge"));
    ASSERT_TRUE(c.arm("pake-b", false));
    ASSERT_TRUE(c.send(Context::Background(), SampleFrame("pake-a")));
    d.session->Send(SampleText("pake-b"));
    ASSERT_TRUE(Receive(c, "pake-b"));
    ASSERT_TRUE(c.arm("confirm-b", false));
    ASSERT_TRUE(c.send(Context::Background(), SampleFrame("confirm-a")));
    d.session->Send(SampleText("confirm-b"));
    ASSERT_TRUE(Receive(c, "confirm-b"));
    // Renewal is not yet allowed.
    EXPECT_FALSE(c.send(Context::Background(), SampleFrame("lease-renew-v3")));
    EXPECT_FALSE(c.arm("lease-renew-ok-v3", false));
    ASSERT_TRUE(c.arm("answer-v3", true));
    ASSERT_TRUE(c.send(Context::Background(), SampleFrame("offer-v3")));
    ASSERT_TRUE(c.send(Context::Background(), SampleFrame("candidate-v3")));
    d.session->Send(SampleText("candidate-v3"));
    d.session->Send(SampleText("answer-v3"));
    ASSERT_TRUE(Receive(c, "candidate-v3"));
    ASSERT_TRUE(Receive(c, "answer-v3"));
    ASSERT_TRUE(c.activateContinuation());
    ASSERT_TRUE(c.send(Context::Background(), SampleFrame("lease-renew-v3")));
    ASSERT_TRUE(c.arm("lease-renew-ok-v3", true));
    d.session->Send(SampleText("candidate-v3"));  // still delivered while live
    d.session->Send(SampleText("lease-renew-ok-v3"));
    ASSERT_TRUE(Receive(c, "candidate-v3"));
    ASSERT_TRUE(Receive(c, "lease-renew-ok-v3"));
    EXPECT_FALSE(c.Fatal());
    std::vector<std::string> want = {"connect-init-v3", "pake-a", "confirm-a", "offer-v3", "candidate-v3", "lease-renew-v3"};
    if (access_device) want.insert(want.begin() + 1, "access-device-proof-v3");
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < want.size(); ++i) sent.push_back(d.NextKind());
    EXPECT_EQ(sent, want);
  }
  // A resume channel.
  Dialled d;
  ASSERT_TRUE(d.channel);
  auto& c = *d.channel;
  EXPECT_FALSE(c.send(Context::Background(), SampleFrame("resume-init-v3")));
  EXPECT_FALSE(c.arm("resume-challenge-v3", false));
  ASSERT_TRUE(c.beginResume());
  ASSERT_TRUE(c.send(Context::Background(), SampleFrame("client-auth-v3")));
  d.session->Send(SampleText("client-auth-ok-v3"));
  ASSERT_TRUE(Receive(c, "client-auth-ok-v3"));
  ASSERT_TRUE(c.arm("resume-challenge-v3", false));
  ASSERT_TRUE(c.send(Context::Background(), SampleFrame("resume-init-v3")));
  d.session->Send(SampleText("resume-challenge-v3"));
  ASSERT_TRUE(Receive(c, "resume-challenge-v3"));
  ASSERT_TRUE(c.arm("resume-ok-v3", false));
  ASSERT_TRUE(c.send(Context::Background(), SampleFrame("resume-proof-v3")));
  EXPECT_FALSE(c.finishResume());  // resume-ok-v3 still armed
  d.session->Send(SampleText("resume-ok-v3"));
  ASSERT_TRUE(Receive(c, "resume-ok-v3"));
  ASSERT_TRUE(c.finishResume());
  EXPECT_FALSE(c.send(Context::Background(), SampleFrame("resume-proof-v3")));
  EXPECT_TRUE(c.send(Context::Background(), SampleFrame("lease-renew-v3")));
  std::vector<std::string> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(d.NextKind());
  EXPECT_EQ(sent, (std::vector<std::string>{"client-auth-v3", "resume-init-v3", "resume-proof-v3", "lease-renew-v3"}));
}

// What the service sends (after the owner's optional set-up) and how the channel ends.
TEST(ClientChannelTest, HostileFramesEndTheChannelAsFatal) {
  struct Case {
    std::string name;
    std::function<void(Dialled&)> act;
  };
  const std::vector<Case> cases = {
      {"binary", [](Dialled& d) { d.session->SendBinary(SampleText("client-auth-ok-v3")); }},
      {"undecodable", [](Dialled& d) { d.session->Send("{\"type\":\"client-auth-ok-v3\"}"); }},
      {"session terminal", [](Dialled& d) { d.session->Send(SampleText("session-terminal-v3")); }},
      {"wire error", [](Dialled& d) { d.session->Send(SampleText("wire-error-v3")); }},
      {"not the armed kind", [](Dialled& d) { d.session->Send(SampleText("connect-ok-v3")); }},
      {"a candidate unasked", [](Dialled& d) {
         d.session->Send(SampleText("client-auth-ok-v3"));
         ASSERT_TRUE(Receive(*d.channel, "client-auth-ok-v3"));
         d.session->Send(SampleText("candidate-v3"));
       }},
      {"the challenge before the device's", [](Dialled& d) {
         d.channel->SetAccessDevice(true);
         d.session->Send(SampleText("client-auth-ok-v3"));
         ASSERT_TRUE(Receive(*d.channel, "client-auth-ok-v3"));
         ASSERT_TRUE(d.channel->arm("connect-ok-v3", false));
         d.session->Send(SampleText("connect-ok-v3"));
         d.session->Send(SampleText("challenge"));
       }},
      {"33 candidates unread", [](Dialled& d) {
         d.session->Send(SampleText("client-auth-ok-v3"));
         ASSERT_TRUE(Receive(*d.channel, "client-auth-ok-v3"));
         ASSERT_TRUE(d.channel->arm("answer-v3", true));
         for (int i = 0; i < 33; ++i) d.session->Send(SampleText("candidate-v3"));
       }},
      {"a message over the limit", [](Dialled& d) { d.session->Send(std::string(kChannelReadLimit + 1, ' ')); }},
      {"close 1011", [](Dialled& d) { d.session->Close(1011, "internal"); }},
      {"the owner ends, then the socket drops", [](Dialled& d) {
         d.end_owner();
         d.session->Cut();
       }},
  };
  for (const Case& tc : cases) {
    Dialled d;
    ASSERT_TRUE(d.channel);
    tc.act(d);
    ASSERT_TRUE(d.Ended()) << tc.name;
    EXPECT_TRUE(d.channel->Fatal()) << tc.name;
    EXPECT_FALSE(d.channel->lostSocket()) << tc.name;
    EXPECT_TRUE(d.channel->Closed()) << tc.name;
    EXPECT_FALSE(d.channel->send(Context::Background(), SampleFrame("candidate-v3"))) << tc.name;
  }
}

// A socket that drops or closes in order while the session is live may be replaced.
TEST(ClientChannelTest, AnOrderlyDropWhileLiveIsASocketLoss) {
  struct Case {
    std::string name;
    std::function<void(fixture::Session&)> drop;
  };
  const std::vector<Case> cases = {
      {"end of stream", [](fixture::Session& s) { s.Cut(); }},
      {"close 1000", [](fixture::Session& s) { s.Close(1000, ""); }},
      {"close 1001", [](fixture::Session& s) { s.Close(1001, "going away"); }},
  };
  for (const Case& tc : cases) {
    Dialled d;
    ASSERT_TRUE(d.channel);
    tc.drop(*d.session);
    ASSERT_TRUE(d.Ended()) << tc.name;
    EXPECT_TRUE(d.channel->lostSocket()) << tc.name;
    EXPECT_FALSE(d.channel->Fatal()) << tc.name;
    // The owner's end afterwards makes it fatal.
    d.end_owner();
    EXPECT_FALSE(d.channel->lostSocket()) << tc.name;
    EXPECT_TRUE(d.channel->Fatal()) << tc.name;
  }
  // A renewal that timed out turns a live channel into a loss.
  Dialled d;
  ASSERT_TRUE(d.channel);
  d.channel->replaceTimedOutRenewal();
  ASSERT_TRUE(d.Ended());
  EXPECT_TRUE(d.channel->lostSocket());
  // The transport is cut at once, without a closing handshake.
  const auto seen = d.session->WaitClosed();
  EXPECT_TRUE(seen.closed);
  EXPECT_FALSE(seen.graceful);
}

TEST(ClientChannelTest, GatesOfArmingSendingAndStages) {
  Dialled d;
  ASSERT_TRUE(d.channel);
  auto& c = *d.channel;
  // "client-auth-ok-v3" is armed by the dial: another arm is refused and leaves it armed.
  EXPECT_FALSE(c.arm("connect-ok-v3", false));
  EXPECT_FALSE(c.activateContinuation());
  EXPECT_FALSE(c.finishResume());
  for (const char* kind : {"lease-renew-v3", "resume-init-v3", "resume-proof-v3", "answer-v3", "pake-b", "client-auth-ok-v3"}) {
    EXPECT_FALSE(c.send(Context::Background(), SampleFrame(kind))) << kind;
  }
  EXPECT_FALSE(c.send(Context::Background(), ruzozarwirev3::Message{}));
  d.session->Send(SampleText("client-auth-ok-v3"));
  ASSERT_TRUE(Receive(c, "client-auth-ok-v3"));
  EXPECT_FALSE(c.beginResume());  // no longer a fresh channel
  // A frame of another kind than the one received for is consumed and refused.
  ASSERT_TRUE(c.arm("connect-ok-v3", false));
  d.session->Send(SampleText("connect-ok-v3"));
  EXPECT_FALSE(Receive(c, "challenge"));
  // Nothing of the refused sends was written.
  EXPECT_FALSE(d.session->Next(std::chrono::milliseconds(50)).has_value());
  // A receive whose context has ended is refused at once.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(c.receive(ended, "challenge"));
  // Once closed, nothing is armed, sent or received.
  c.close();
  ASSERT_TRUE(d.Ended());
  EXPECT_FALSE(c.arm("challenge", false));
  EXPECT_FALSE(Receive(c, "challenge"));
  EXPECT_FALSE(c.lostSocket());
}

// Random sequences of the operations that record an end, on a live channel: a fatal end is
// final, a loss and a fatal end are never both reported, and the answers agree with a model of
// the transition function.
TEST(ClientChannelTest, RandomEndSequencesKeepTheInvariants) {
  std::mt19937 rng(20261229);
  for (int round = 0; round < 12; ++round) {
    Dialled d;
    ASSERT_TRUE(d.channel);
    auto& c = *d.channel;
    ChannelEnd model = ChannelEnd::kOpen;
    bool was_fatal = false;
    for (int step = 0; step < 12; ++step) {
      const int op = static_cast<int>(rng() % 5);
      switch (op) {
        case 0:  // a failure of a live operation of another class than the network: fatal
          c.markSocketLoss(Error::New("some other failure"), Context::Background());
          model = NextChannelEnd(model, ChannelEndEvent::kFatal);
          break;
        case 1:  // a message too big: fatal
          c.markSocketLoss(outbound::ErrMessageTooBig(), Context::Background());
          model = NextChannelEnd(model, ChannelEndEvent::kFatal);
          break;
        case 2:  // the owner's refusal
          c.recordFatal();
          model = NextChannelEnd(model, ChannelEndEvent::kFatal);
          break;
        case 3:  // a renewal that timed out
          c.replaceTimedOutRenewal();
          model = NextChannelEnd(model, ChannelEndEvent::kLoss);
          break;
        case 4:  // only a query
          break;
      }
      const bool lost = c.lostSocket();
      const bool fatal = c.Fatal();
      EXPECT_FALSE(lost && fatal) << round << "/" << step;
      if (was_fatal) {
        EXPECT_TRUE(fatal) << round << "/" << step;
      }
      was_fatal = fatal;
      EXPECT_EQ(fatal, model == ChannelEnd::kFatal) << round << "/" << step << " op " << op;
      EXPECT_EQ(lost, model == ChannelEnd::kLost) << round << "/" << step << " op " << op;
    }
  }
  // The transition function itself, every pair.
  for (ChannelEnd from : {ChannelEnd::kOpen, ChannelEnd::kLost, ChannelEnd::kFatal}) {
    EXPECT_EQ(NextChannelEnd(from, ChannelEndEvent::kFatal), ChannelEnd::kFatal);
    EXPECT_EQ(NextChannelEnd(from, ChannelEndEvent::kLoss),
              from == ChannelEnd::kFatal ? ChannelEnd::kFatal : ChannelEnd::kLost);
  }
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
