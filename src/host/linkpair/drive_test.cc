#include "host/linkpair/drive.h"

#include <future>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/client.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/payload.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::host::linkpair {
namespace {

using namespace std::chrono_literals;
namespace fx = p2p::signal::fixture;

constexpr std::string_view kPrincipal =
    "00000000-0000-4000-8000-000000000001:00000000-0000-4000-8000-000000000002";

std::string Text(const boost::json::object& o) { return boost::json::serialize(o); }

template <class P>
std::string Leg(std::string_view type, std::string_view rendezvous, const P& payload) {
  boost::json::object o{{"v", 1}, {"type", type}, {"rendezvous", rendezvous}};
  o["payload"] = boost::json::parse(json::EncodeCanonical(payload).value());
  return Text(o);
}

std::string B64(ByteView b) { return encoding::Base64Encode(b); }

// One ceremony: the host's wire dialled to the signalling fixture, whose session plays the
// service and the device; drivePairing runs on a fake clock.
struct Ceremony {
  FakeClock clock;
  fx::Service service;
  std::unique_ptr<p2p::sigwire::Wire> wire;
  std::shared_ptr<fx::Session> session;
  crypto::Ed25519KeyPair host = crypto::Ed25519Generate();
  std::string host_id = p2p::pairing::DeriveHostID(host.public_key);
  p2p::pairing::Window::Opened opened;
  std::string rendezvous;
  std::future<Result<VerifiedClaim>> result;
  std::atomic<int> registered_hooks{0};
  std::atomic<int> current_checks{0};
  std::function<Status()> current = [this] {
    ++current_checks;
    return Ok();
  };

  Ceremony() {
    Result<p2p::sigwire::Dialed> dialed =
        p2p::sigwire::DialChallengeOnly(Context::Background(), service.URL(), fx::Trusting(service));
    if (!dialed) throw std::runtime_error(dialed.error().Text());
    wire = std::move(dialed->wire);
    session = service.NextSession();
    opened = p2p::pairing::NewWindow(host.secret_key, clock.Now(), host_id, "kiv-link-test", "windows", "host", {"rdp"}, "");
    rendezvous = opened.code.Rendezvous;
  }
  ~Ceremony() {
    if (wire) wire->CloseAndWait();
  }
  void Start(const Context& ctx) {
    result = std::async(std::launch::async, [this, ctx] {
      return drivePairing(ctx, *wire, *opened.window, rendezvous, host_id, current,
                          {[this] { ++registered_hooks; }});
    });
  }
  void Start() { Start(Context::Background(clock)); }
  bool Ended(std::chrono::milliseconds limit = 0ms) { return result.wait_for(limit) == std::future_status::ready; }
  Result<VerifiedClaim> End() {
    if (result.wait_for(fx::kWait) != std::future_status::ready) return Fail(Error::New("ceremony did not end"));
    return result.get();
  }
  void RegisterOK() { session->Send(Text({{"v", 1}, {"type", "register-ok"}, {"hostId", host_id}})); }
  // The next message the host sent, parsed.
  boost::json::object Next() {
    std::optional<std::string> m = session->Next();
    if (!m) return {};
    return boost::json::parse(*m).as_object();
  }
};

std::string Member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}
const boost::json::object& Payload(const boost::json::object& o) { return o.at("payload").as_object(); }

// The device's side up to the verified claim: the PAKE, both payloads, the claim offer and the
// host's accept. Returns the device key.
crypto::Ed25519KeyPair RunDevice(Ceremony& c) {
  auto client = p2p::pairing::Client::NewClient(kPrincipal, c.opened.code.Rendezvous, c.opened.code.Secret).value();
  const p2p::pairing::PakeAMembers a = client->MessageA();
  c.session->Send(Leg("pake-a", c.rendezvous, p2p::pairing::PakeA{a.Rendezvous, a.Principal, a.PA}));
  boost::json::object b = c.Next();
  EXPECT_EQ(Member(b, "type"), "pake-b");
  auto confirm = client->ConsumeB(c.rendezvous, Member(Payload(b), "PB"), Member(Payload(b), "Pub"));
  EXPECT_TRUE(confirm);
  c.session->Send(Leg("pake-confirm", c.rendezvous, p2p::pairing::PakeConfirm{confirm->Rendezvous, confirm->From, confirm->Mac}));
  boost::json::object host_confirm = c.Next();
  EXPECT_EQ(Member(host_confirm, "type"), "pake-confirm");
  EXPECT_TRUE(client->VerifyConfirmB(c.rendezvous, Member(Payload(host_confirm), "From"), Member(Payload(host_confirm), "Mac")));
  boost::json::object host_payload = c.Next();
  EXPECT_EQ(Member(host_payload, "type"), "pake-payload");
  Result<p2p::pairing::HostInfo> info = client->OpenHostPayload(c.rendezvous, Member(Payload(host_payload), "From"),
                                                           Member(Payload(host_payload), "Sealed"));
  EXPECT_TRUE(info);
  crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  auto sealed = client->SealDevicePayload("", device.public_key, "phone").value();
  c.session->Send(Leg("pake-payload", c.rendezvous, p2p::pairing::PakePayload{sealed.Rendezvous, sealed.From, sealed.Sealed}));
  const Bytes claim = p2p::pairing::ClaimBytes(p2p::pairing::kClaimClientDomain, c.rendezvous, kPrincipal, c.host_id,
                                          c.host.public_key, device.public_key);
  const auto sig = crypto::Ed25519Sign(device.secret_key, claim).value();
  c.session->Send(Text({{"v", 1},
                        {"type", "pair-claim-offer"},
                        {"rendezvous", c.rendezvous},
                        {"principal", kPrincipal},
                        {"devicePub", B64(device.public_key)},
                        {"claimSig", B64(sig)}}));
  boost::json::object accept = c.Next();
  EXPECT_EQ(Member(accept, "type"), "pair-claim-accept");
  const Bytes host_claim = p2p::pairing::ClaimBytes(p2p::pairing::kClaimConnectorDomain, c.rendezvous, kPrincipal, c.host_id,
                                               c.host.public_key, device.public_key);
  EXPECT_TRUE(crypto::Ed25519Verify(c.host.public_key, host_claim, encoding::Base64Decode(Member(accept, "acceptSig")).value()));
  return device;
}

TEST(DrivePairing, CompletesOnPairOKForThisWindow) {
  Ceremony c;
  c.Start();
  c.RegisterOK();
  const crypto::Ed25519KeyPair device = RunDevice(c);
  // A pair-ok for another rendezvous or host is ignored.
  c.session->Send(Text({{"v", 1}, {"type", "pair-ok"}, {"rendezvous", "ZZZZ"}, {"hostId", c.host_id}}));
  c.session->Send(Text({{"v", 1}, {"type", "pair-ok"}, {"rendezvous", c.rendezvous}, {"hostId", "other"}}));
  EXPECT_FALSE(c.Ended(200ms));
  c.session->Send(Text({{"v", 1}, {"type", "pair-ok"}, {"rendezvous", c.rendezvous}, {"hostId", c.host_id}}));
  Result<VerifiedClaim> claim = c.End();
  ASSERT_TRUE(claim) << claim.error().Text();
  EXPECT_EQ(claim->Principal, kPrincipal);
  EXPECT_EQ(claim->Rendezvous, c.rendezvous);
  EXPECT_EQ(claim->DevicePub, Bytes(device.public_key.begin(), device.public_key.end()));
  EXPECT_EQ(claim->ClaimSig.size(), 64u);
  EXPECT_EQ(c.registered_hooks.load(), 1);
  EXPECT_EQ(c.current_checks.load(), 1);
  EXPECT_EQ(c.clock.PendingTimers(), 0u);  // both timers stopped
}

TEST(DrivePairing, PakeABeforeRegistrationIsIgnoredAndTheWindowEndsAt600s) {
  Ceremony c;
  c.Start();
  auto client = p2p::pairing::Client::NewClient(kPrincipal, c.opened.code.Rendezvous, c.opened.code.Secret).value();
  const p2p::pairing::PakeAMembers a = client->MessageA();
  c.session->Send(Leg("pake-a", c.rendezvous, p2p::pairing::PakeA{a.Rendezvous, a.Principal, a.PA}));
  EXPECT_FALSE(c.session->Next(300ms)) << "no pake-b before register-ok";
  ASSERT_TRUE(c.clock.WaitForTimers(1));
  c.clock.Advance(599s);
  EXPECT_FALSE(c.Ended(100ms));
  c.clock.Advance(1s);
  Result<VerifiedClaim> end = c.End();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "pairing window expired before completion");
  EXPECT_EQ(c.registered_hooks.load(), 0);
}

TEST(DrivePairing, PakeTimerRunsSixtySecondsFromTheAcceptedPakeA) {
  Ceremony c;
  c.Start();
  c.RegisterOK();
  ASSERT_TRUE(c.clock.WaitForTimers(1));
  c.clock.Advance(100s);
  auto client = p2p::pairing::Client::NewClient(kPrincipal, c.opened.code.Rendezvous, c.opened.code.Secret).value();
  const p2p::pairing::PakeAMembers a = client->MessageA();
  c.session->Send(Leg("pake-a", c.rendezvous, p2p::pairing::PakeA{a.Rendezvous, a.Principal, a.PA}));
  EXPECT_EQ(Member(c.Next(), "type"), "pake-b");
  ASSERT_TRUE(c.clock.WaitForTimers(2));  // the window timer and the PAKE timer
  c.clock.Advance(59s);
  EXPECT_FALSE(c.Ended(100ms));
  c.clock.Advance(1s);
  Result<VerifiedClaim> end = c.End();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "pairing PAKE did not complete within 1m0s");
}

TEST(DrivePairing, MessageTable) {
  struct Case {
    std::string name;
    std::function<void(Ceremony&)> script;
    std::string want;  // the ceremony's error text
  };
  const Case cases[] = {
      {"register-err", [](Ceremony& c) { c.session->Send(R"({"v":1,"type":"register-err"})"); },
       "register-pairing-window refused (rate-limited, or an already-consumed rendezvous)"},
      {"pair-ok before any claim",
       [](Ceremony& c) {
         c.RegisterOK();
         c.session->Send(Text({{"v", 1}, {"type", "pair-ok"}, {"rendezvous", c.rendezvous}, {"hostId", c.host_id}}));
       },
       "pair-ok received before any claim offer was verified"},
      {"pake-a payload that does not decode",
       [](Ceremony& c) {
         c.RegisterOK();
         c.session->Send(Text({{"v", 1}, {"type", "pake-a"}, {"rendezvous", c.rendezvous}, {"payload", "text"}}));
       },
       "decode pake-a: "},
      {"pake-a the window refuses",
       [](Ceremony& c) {
         c.RegisterOK();
         c.session->Send(Leg("pake-a", c.rendezvous, p2p::pairing::PakeA{c.rendezvous, std::string(kPrincipal), "AAAA"}));
       },
       "pake-a: "},
      {"pake-confirm before any exchange",
       [](Ceremony& c) {
         c.RegisterOK();
         c.session->Send(Leg("pake-confirm", c.rendezvous, p2p::pairing::PakeConfirm{c.rendezvous, "a", "AAAA"}));
       },
       "pake-confirm: "},
      {"claim offer before any exchange",
       [](Ceremony& c) {
         c.RegisterOK();
         c.session->Send(Text({{"v", 1}, {"type", "pair-claim-offer"}, {"rendezvous", c.rendezvous},
                               {"principal", kPrincipal}, {"devicePub", B64(Bytes(32))}, {"claimSig", B64(Bytes(64))}}));
       },
       "verify claim offer: "},
      {"a device's claim, as the device names it, before any exchange",
       [](Ceremony& c) {
         c.RegisterOK();
         c.session->Send(Text({{"v", 1}, {"type", "pair-claim"}, {"rendezvous", c.rendezvous},
                               {"principal", kPrincipal}, {"devicePub", B64(Bytes(32))}, {"claimSig", B64(Bytes(64))}}));
       },
       "verify claim offer: "},
      {"legs of another rendezvous, a device payload not from a, unknown types: ignored; then the connection ends",
       [](Ceremony& c) {
         c.RegisterOK();
         c.session->Send(Leg("pake-a", "ZZZZ", p2p::pairing::PakeA{"ZZZZ", std::string(kPrincipal), "AAAA"}));
         c.session->Send(Leg("pake-payload", c.rendezvous, p2p::pairing::PakePayload{c.rendezvous, "b", "AAAA"}));
         c.session->Send(R"({"v":1,"type":"something-else"})");
         c.session->Send("not json");
         c.session->Close(1000, "bye");
       },
       "signaling connection lost during pairing"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ceremony c;
    c.Start();
    tc.script(c);
    Result<VerifiedClaim> end = c.End();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Text().substr(0, tc.want.size()), tc.want) << end.error().Text();
  }
}

TEST(DrivePairing, ContextEndIsItsError) {
  Ceremony c;
  std::pair<Context, Canceler> ctx = WithCancel(Context::Background(c.clock));
  c.Start(ctx.first);
  c.RegisterOK();
  ASSERT_TRUE(c.clock.WaitForTimers(1));
  ctx.second();
  Result<VerifiedClaim> end = c.End();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), Canceled()));
}

TEST(SendPakeLeg, CarriesKindRendezvousAndJSONPayload) {
  Ceremony c;
  ASSERT_TRUE(sendPakeLeg(Context::Background(), *c.wire, "pake-b", c.rendezvous, p2p::pairing::PakeB{"R", "P", "K"}));
  boost::json::object leg = c.Next();
  EXPECT_EQ(leg.at("v").as_int64(), 1);
  EXPECT_EQ(Member(leg, "type"), "pake-b");
  EXPECT_EQ(Member(leg, "rendezvous"), c.rendezvous);
  EXPECT_EQ(Member(Payload(leg), "Rendezvous"), "R");
  EXPECT_EQ(Member(Payload(leg), "PB"), "P");
  EXPECT_EQ(Member(Payload(leg), "Pub"), "K");
}

}  // namespace
}  // namespace kiv::host::linkpair
