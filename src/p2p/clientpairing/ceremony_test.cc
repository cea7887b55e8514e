#include "p2p/clientpairing/ceremony.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <sstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "p2p/pairing/code.h"
#include "p2p/pairingdiagnostics/trace.h"
#include "p2p/ruriclient/binding.h"

namespace kiv::p2p::clientpairing {

using pairing::testing::kPrincipal;

namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace diag = pairingdiagnostics;

// ---- Failure classes

TEST(FailureTest, EachClassHasItsTextAndDiagnosticCode) {
  struct Row {
    int c;
    const char* text;
    int code;
  };
  const std::vector<Row> rows = {
      {1, "pairing input invalid", 2},
      {2, "pairing signaling unavailable", 3},
      {3, "pairing code incorrect or expired", 4},
      {4, "pairing identity refused", 5},
      {5, "pairing cancelled", 6},
      {6, "pairing-protocol-unsupported: This device needs an updated KIV Connect.", 7},
      {7, "enrollment not confirmed; retry recovery or use a fresh Host code", 8},
      {8, "revoked device key requires a fresh Host ceremony", 9},
      {9, "pairing authority retired", 10},
      {10, "pairing code incorrect or expired", 11},
      {11, "secure device pairing offer not received", 26},
      {0, "pairing code incorrect or expired", 1},
      {12, "pairing code incorrect or expired", 1},
      {255, "pairing code incorrect or expired", 1},
  };
  for (const Row& r : rows) {
    const auto c = static_cast<FailureClass>(r.c);
    const kiv::Error& e = FailureError(c);
    EXPECT_EQ(e.Text(), r.text) << r.c;
    EXPECT_EQ(DiagnosticCode(e), r.code) << r.c;
    EXPECT_EQ(ClassOf(e), c) << r.c;
    EXPECT_TRUE(e.SameAs(FailureError(c))) << r.c;
  }
  // Classes 3 and 10 read alike but stay apart.
  EXPECT_FALSE(Is(FailureError(FailureClass::kCodeRefused), FailureError(FailureClass::kCompletionTimedOut)));
}

TEST(FailureTest, DiagnosticCodeFindsTheFailureAnywhereInTheChain) {
  EXPECT_EQ(DiagnosticCode(Ok()), 0);
  EXPECT_EQ(DiagnosticCode(kiv::Error::New("plain")), 1);
  const kiv::Error joined =
      kiv::Error::Join({kiv::Error::New("first"), kiv::Error::Wrap("dial: ", FailureError(FailureClass::kOfferNotReceived))});
  EXPECT_EQ(DiagnosticCode(joined), 26);
  EXPECT_EQ(DiagnosticCode(Status(Fail(joined))), 26);
}

TEST(EnrollmentKindTest, Texts) {
  EXPECT_EQ(String(EnrollmentKind::kLegacyUnenrolled), "legacyUnenrolled");
  EXPECT_EQ(String(EnrollmentKind::kHostGranted), "hostGranted");
  EXPECT_EQ(String(static_cast<EnrollmentKind>(0)), "unknown");
  EXPECT_EQ(String(static_cast<EnrollmentKind>(3)), "unknown");
}

// ---- Prepare

struct PrepareCase {
  const char* name;
  std::string input;
  std::function<void(Config&)> change;
};

class PrepareTest : public ::testing::Test {
 protected:
  fixture::Service service{fixture::Options{.tls = false}};
  FakeClock clock;
  HostMoves* host = nullptr;
};

std::string QR(std::string_view url, std::string_view r = "ABCD", std::string_view s = "EFGHJKMN") {
  return *pairing::EncodeQR(2, r, s, url);
}

TEST_F(PrepareTest, RefusedSettingsAndInputsAreClassOneAndTheInputIsZeroedEveryTime) {
  const std::string url = service.URL();
  std::vector<PrepareCase> cases = {
      {"no signalling address", "ABCD-EFGH-JKMN", [](Config& c) { c.SignalURL.clear(); }},
      {"no token", "ABCD-EFGH-JKMN", [](Config& c) { c.Token = ""; }},
      {"no principal", "ABCD-EFGH-JKMN", [](Config& c) { c.Principal.clear(); }},
      {"device key of 32 bytes", "ABCD-EFGH-JKMN", [](Config& c) { c.DeviceKey = Secret(Bytes(32, std::byte{1})); }},
      {"mode 0", "ABCD-EFGH-JKMN", [](Config& c) { c.Mode = static_cast<Mode>(0); }},
      {"mode 3", "ABCD-EFGH-JKMN", [](Config& c) { c.Mode = static_cast<Mode>(3); }},
      {"empty input", "", [](Config&) {}},
      {"input of 4,097 bytes", std::string(4097, 'A'), [](Config&) {}},
      {"code folding to 11 symbols", "ABCD-EFGH-JKM", [](Config&) {}},
      {"code folding to 13 symbols", "ABCD-EFGH-JKMNP", [](Config&) {}},
      {"code with a non-symbol", "ABCD-EFGH-JKMU", [](Config&) {}},
      {"QR for another service", QR(url + "x"), [](Config&) {}},
      {"QR for another service, one byte changed", QR(url.substr(0, url.size() - 1) + "L"), [](Config&) {}},
      {"QR that does not decode", "KIVPAIR2.AAAA", [](Config&) {}},
      {"label of 129 bytes", "ABCD-EFGH-JKMN", [](Config& c) { c.DeviceLabel = std::string(129, 'a'); }},
      {"label of 65 two-byte characters", "ABCD-EFGH-JKMN",
       [](Config& c) {
         c.DeviceLabel.clear();
         for (int i = 0; i < 65; ++i) c.DeviceLabel += "\xc3\xa9";
       }},
      {"label with a control character", "ABCD-EFGH-JKMN", [](Config& c) { c.DeviceLabel = "Office\tlaptop"; }},
      {"label with a format character", "ABCD-EFGH-JKMN", [](Config& c) { c.DeviceLabel = "Office\xe2\x80\x8blaptop"; }},
      {"label not UTF-8", "ABCD-EFGH-JKMN", [](Config& c) { c.DeviceLabel = "Office \xff"; }},
      {"access mode without hooks", "ABCD-EFGH-JKMN",
       [](Config& c) {
         c.Mode = Mode::kAccessDevice;
         c.SignalReceiptPin = Bytes(32, std::byte{1});
         c.SignDevice = [](const Context&, ByteView) -> kiv::Result<Bytes> { return Bytes(64); };
       }},
      {"access mode without a signer", "ABCD-EFGH-JKMN",
       [](Config& c) {
         c.Mode = Mode::kAccessDevice;
         c.OnPinAuthenticated = [](const Context&, const PinCandidate&) { return Ok(); };
         c.OnEnrollmentAuthenticated = [](const Context&, const PinCandidate&, const pairing::AccessDeviceRequest&) {
           return Ok();
         };
         c.SignalReceiptPin = Bytes(32, std::byte{1});
       }},
      {"access mode with a 31-byte receipt pin", "ABCD-EFGH-JKMN",
       [](Config& c) {
         c.Mode = Mode::kAccessDevice;
         c.OnPinAuthenticated = [](const Context&, const PinCandidate&) { return Ok(); };
         c.OnEnrollmentAuthenticated = [](const Context&, const PinCandidate&, const pairing::AccessDeviceRequest&) {
           return Ok();
         };
         c.SignDevice = [](const Context&, ByteView) -> kiv::Result<Bytes> { return Bytes(64); };
         c.SignalReceiptPin = Bytes(31, std::byte{1});
       }},
  };
  for (PrepareCase& c : cases) {
    Input input(c.input);
    Config cfg = LegacyConfig(service, input);
    c.change(cfg);
    auto p = Prepare(std::move(cfg));
    EXPECT_TRUE(input.Zeroed()) << c.name;
    if (p) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    EXPECT_EQ(ClassOf(p.error()), FailureClass::kInputInvalid) << c.name;
    EXPECT_EQ(p.error().Text(), "pairing input invalid") << c.name;
    EXPECT_TRUE(input.Zeroed()) << c.name;
  }
}

TEST_F(PrepareTest, AcceptedInputsAndLabelsAtTheirLimits) {
  std::vector<PrepareCase> cases = {
      {"typed code", "ABCD-EFGH-JKMN", [](Config&) {}},
      {"typed code folded", "abcd efgh jkmn", [](Config&) {}},
      {"QR for this service", QR(service.URL()), [](Config&) {}},
      {"label of 128 bytes", "ABCD-EFGH-JKMN", [](Config& c) { c.DeviceLabel = std::string(128, 'a'); }},
      {"label of 64 two-byte characters", "ABCD-EFGH-JKMN",
       [](Config& c) {
         c.DeviceLabel.clear();
         for (int i = 0; i < 64; ++i) c.DeviceLabel += "\xc3\xa9";
       }},
      {"empty label", "ABCD-EFGH-JKMN", [](Config& c) { c.DeviceLabel.clear(); }},
  };
  cases[1].input = "abcd-efgh-jkmn";
  for (PrepareCase& c : cases) {
    Input input(c.input);
    Config cfg = LegacyConfig(service, input);
    c.change(cfg);
    auto p = Prepare(std::move(cfg));
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    EXPECT_TRUE(input.Zeroed()) << c.name;
    EXPECT_EQ((*p)->CeremonyID().size(), 32u) << c.name;
    EXPECT_EQ((*p)->CeremonyID().find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
  }
}

TEST_F(PrepareTest, EachCeremonyHasItsOwnIdAndFormatsRedacted) {
  Input a("ABCD-EFGH-JKMN"), b("ABCD-EFGH-JKMN");
  auto p = Prepare(LegacyConfig(service, a));
  auto q = Prepare(LegacyConfig(service, b));
  ASSERT_TRUE(p && q);
  EXPECT_NE((*p)->CeremonyID(), (*q)->CeremonyID());
  EXPECT_EQ(fmt::format("{}", **p), "clientpairing.Prepared{redacted}");
  std::ostringstream os;
  os << **p;
  EXPECT_EQ(os.str(), "clientpairing.Prepared{redacted}");
  Input c("ABCD-EFGH-JKMN");
  const Config cfg = LegacyConfig(service, c);
  EXPECT_EQ(fmt::format("{}", cfg), "clientpairing.Config{redacted}");
}

TEST_F(PrepareTest, CloseWipesAFreshCeremonyAndARunAfterItIsClassOne) {
  Input input("ABCD-EFGH-JKMN");
  auto p = Prepare(LegacyConfig(service, input));
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->HoldsCeremonyForTest());
  const std::string id = (*p)->CeremonyID();
  (*p)->Close();
  EXPECT_FALSE((*p)->HoldsCeremonyForTest());
  EXPECT_EQ((*p)->CeremonyID(), id);
  (*p)->Close();  // again: nothing left to do
  auto r = (*p)->Run(Context::Background(clock));
  ASSERT_FALSE(r);
  EXPECT_EQ(ClassOf(r.error()), FailureClass::kInputInvalid);
  EXPECT_EQ(service.Accepted(), 0u);  // nothing was dialled
}

TEST_F(PrepareTest, ARunAfterShutdownIsClassOne) {
  Input input("ABCD-EFGH-JKMN");
  auto p = Prepare(LegacyConfig(service, input));
  ASSERT_TRUE(p);
  (*p)->ShutdownTransport();
  auto r = (*p)->Run(Context::Background(clock));
  ASSERT_FALSE(r);
  EXPECT_EQ(ClassOf(r.error()), FailureClass::kInputInvalid);
}

// ---- Run, with the host played through the service's end of the device's connection

// The host's acceptance as the window makes it, after the device's claim.
std::optional<pairing::ClaimAccept> Claimed(ScriptedHost& h) {
  if (!h.ThroughHostPayload() || !h.ReadDevicePayload()) return std::nullopt;
  auto claim = h.ReadClaim();
  if (!claim) return std::nullopt;
  return claim->second;
}

std::string OtherThan(const std::string& rendezvous) { return rendezvous == "ZZZZ" ? "YYYY" : "ZZZZ"; }

class RunTest : public ::testing::Test {
 protected:
  // Plain WebSocket keeps these tests quick; the end-to-end tests speak TLS.
  fixture::Service service{fixture::Options{.tls = false}};
  FakeClock clock;
  Rows rows;
  std::shared_ptr<diag::Trace> trace = std::make_shared<diag::Trace>(clock, 1, 1, &rows);
  ScriptedHost host{clock, service};
  Context ctx = diag::With(Context::Background(clock), trace);

  kiv::Result<std::unique_ptr<Prepared>> PrepareFor(const std::string& code,
                                                   const std::function<void(Config&)>& change = {}) {
    Input input(code);
    Config cfg = LegacyConfig(service, input);
    if (change) change(cfg);
    return Prepare(std::move(cfg));
  }
  std::unique_ptr<Prepared> Legacy(const std::function<void(Config&)>& change = {}) {
    auto p = PrepareFor(host.code().Typed, change);
    EXPECT_TRUE(p);
    return p ? std::move(*p) : nullptr;
  }
  // The legacy ceremony through to the device's claim; the window's acceptance of it.
  std::optional<pairing::ClaimAccept> ThroughClaim() { return Claimed(host); }
};

TEST_F(RunTest, ALegacyPairingPinsTheHostAndSealsTheResult) {
  auto p = Legacy();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  ASSERT_TRUE(host.ThroughHostPayload());
  auto device = host.ReadDevicePayload();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->DeviceLabel, "Office laptop");
  EXPECT_EQ(device->AccessCapability, "");
  const Bytes device_pub = PubOf(DeviceKey());
  EXPECT_EQ(Bytes(device->DevicePub.begin(), device->DevicePub.end()), device_pub);
  auto claim = host.ReadClaim();
  ASSERT_TRUE(claim);
  EXPECT_FALSE(claim->first.Access);
  host.SendAccept(claim->second);
  host.SendPairOK();
  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().Text();
  const Result& res = **r;

  EXPECT_EQ(res.Host.Principal, kPrincipal);
  EXPECT_EQ(res.Host.HostID, host.HostID());
  EXPECT_EQ(res.Host.ConnectorPub, host.ConnectorPub());
  EXPECT_EQ(res.Host.HostOS, "linux");
  EXPECT_EQ(res.Host.HostName, "Lab Box");
  EXPECT_EQ(res.Host.ConnectorVersion, "1.4.0");
  EXPECT_EQ(res.Host.Targets, (std::vector<std::string>{"rdp", "vnc"}));
  EXPECT_EQ(res.Host.PairedAt, clock.Now().UnixSeconds());
  const Bytes binding = ruriclient::BindingBytes(kPrincipal, host.HostID(), host.ConnectorPub(), "linux",
                                                 res.Host.PairedAt);
  EXPECT_EQ(res.Host.BindingB64, encoding::Base64Encode(binding));
  auto sig = encoding::Base64Decode(res.Host.BindingSigB64);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(device_pub, binding, *sig));

  EXPECT_EQ(res.Enrollment.Kind, EnrollmentKind::kLegacyUnenrolled);
  EXPECT_EQ(res.Enrollment.DevicePub, device_pub);
  EXPECT_EQ(res.Enrollment.Label, "Office laptop");
  EXPECT_EQ(res.Enrollment.PairedAt, res.Host.PairedAt);
  EXPECT_TRUE(res.Enrollment.DeviceID.empty());
  EXPECT_FALSE(res.Enrollment.Request || res.Enrollment.Authorization || res.Enrollment.Bundle);

  EXPECT_TRUE(res.VerifiedFor(p->CeremonyID()));
  EXPECT_TRUE(rows.Has(diag::Stage::kPairOK, diag::Result::kSucceeded));
  EXPECT_TRUE(rows.Has(diag::Stage::kCeremonyResult, diag::Result::kSucceeded));
  EXPECT_TRUE(rows.Has(diag::Stage::kShutdownWire, diag::Result::kSucceeded));
  // The wire was closed and drained.
  EXPECT_TRUE(host.session().WaitClosed().closed);
  EXPECT_EQ(trace->mode(), diag::Mode::kLegacy);
}

TEST_F(RunTest, VerifiedForRefusesOtherIdsAndAnyChangedField) {
  auto p = Legacy();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  auto accept = ThroughClaim();
  ASSERT_TRUE(accept);
  host.SendAccept(*accept);
  host.SendPairOK();
  auto r = run.Wait();
  ASSERT_TRUE(r && *r);
  const Result& res = **r;
  EXPECT_TRUE(res.VerifiedFor(p->CeremonyID()));
  EXPECT_FALSE(res.VerifiedFor(""));
  EXPECT_FALSE(res.VerifiedFor(std::string(32, '0')));
  const std::vector<std::function<void(Result&)>> changes = {
      [](Result& x) { x.Host.HostName += "!"; },
      [](Result& x) { x.Host.PairedAt += 1; },
      [](Result& x) { x.Host.Targets.push_back("ssh"); },
      [](Result& x) { x.Host.ConnectorPub[0] ^= std::byte{1}; },
      [](Result& x) { x.Enrollment.Label = "Other"; },
      [](Result& x) { x.Enrollment.Kind = EnrollmentKind::kHostGranted; },
      [](Result& x) { x.Enrollment.DeviceID = "x"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Result copy = res;
    EXPECT_TRUE(copy.VerifiedFor(p->CeremonyID())) << i;
    changes[i](copy);
    EXPECT_FALSE(copy.VerifiedFor(p->CeremonyID())) << i;
  }
  // A result made by hand has no receipt at all.
  Result made;
  made.Host = res.Host;
  made.Enrollment = res.Enrollment;
  EXPECT_FALSE(made.VerifiedFor(p->CeremonyID()));
}

TEST_F(RunTest, ARunASecondTimeIsClassOne) {
  auto p = Legacy();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  ASSERT_TRUE(host.Connected());
  host.session().Cut();
  auto first = run.Wait();
  ASSERT_TRUE(first);
  EXPECT_EQ(ClassOfOutcome(first), 2);
  auto second = p->Run(ctx);
  ASSERT_FALSE(second);
  EXPECT_EQ(ClassOf(second.error()), FailureClass::kInputInvalid);
  EXPECT_FALSE(p->HoldsCeremonyForTest());
  p->Close();  // after a run: only the transport owner
}

TEST_F(RunTest, MessagesForAnotherRendezvousOrHostAreSetAsideAndTheCeremonyGoesOn) {
  auto p = Legacy();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  const std::string other = OtherThan(host.rendezvous());
  // Queued before the real legs, so the device meets each of them first.
  host.Send(LegText(signal::kTypePakeB, other, pairing::PakeB{other, "x", "y"}));
  host.Send(LegText(signal::kTypePakeConfirm, other, pairing::PakeConfirm{other, "b", "m"}));
  host.Send(LegText(signal::kTypePakePayload, other, pairing::PakePayload{other, "b", "s"}));
  host.Send(R"({"v":1,"type":"challenge","nonce":""})");
  host.Send(R"({"v":1,"type":"register-ok","hostId":"x"})");
  auto accept = ThroughClaim();
  ASSERT_TRUE(accept);
  host.SendAccept(*accept, nullptr, other);
  host.SendPairOK(nullptr, other);
  host.SendAccept(*accept);
  host.SendPairOK(nullptr, {}, std::string(32, 'a'));
  host.SendPairOK();
  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().Text();
  EXPECT_TRUE((*r)->VerifiedFor(p->CeremonyID()));
  EXPECT_TRUE(rows.Has(diag::Stage::kClassifyFrame, diag::Result::kIgnored, diag::Code::kOtherRendezvous));
  EXPECT_TRUE(rows.Has(diag::Stage::kClassifyFrame, diag::Result::kIgnored, diag::Code::kUnexpectedType));
  EXPECT_TRUE(rows.Has(diag::Stage::kPairClaimAccept, diag::Result::kIgnored, diag::Code::kOtherRendezvous));
  // The rows tell which held: first another rendezvous (before the accept), then another host.
  std::vector<diag::Row> ignored;
  for (const diag::Row& row : rows.Take()) {
    if (row.Stage == diag::Stage::kPairOK && row.Result == diag::Result::kIgnored) ignored.push_back(row);
  }
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0].Code, diag::Code::kOtherRendezvous);
  EXPECT_FALSE(ignored[0].RendezvousMatch);
  EXPECT_TRUE(ignored[0].HostMatch);
  EXPECT_FALSE(ignored[0].Accepted);
  EXPECT_TRUE(ignored[1].RendezvousMatch);
  EXPECT_FALSE(ignored[1].HostMatch);
  EXPECT_TRUE(ignored[1].Accepted);
}

// The host's moves up to the point where it misbehaves, and the class the device ends with.
struct MisstepCase {
  const char* name;
  std::function<void(ScriptedHost&)> play;
  FailureClass want;
};

void PrintTo(const MisstepCase& c, std::ostream* os) { *os << c.name; }

class MisstepTest : public RunTest, public ::testing::WithParamInterface<MisstepCase> {};

const std::vector<MisstepCase>& Missteps() {
  static const std::vector<MisstepCase> cases = {
      {"a second host payload",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.ThroughHostPayload() && h.ReadDevicePayload());
         h.Send(h.last_host_payload);
       },
       FailureClass::kIdentityRefused},
      {"pair-ok before pair-claim-accept",
       [](ScriptedHost& h) {
         ASSERT_TRUE(Claimed(h));
         h.SendPairOK();
       },
       FailureClass::kIdentityRefused},
      {"a second pair-claim-accept",
       [](ScriptedHost& h) {
         auto a = Claimed(h);
         ASSERT_TRUE(a);
         h.SendAccept(*a);
         h.SendAccept(*a);
       },
       FailureClass::kIdentityRefused},
      {"pair-claim-accept before the host is pinned",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.AnswerPakeA() && h.AnswerConfirm());
         h.SendAccept(pairing::ClaimAccept{h.rendezvous(), {}});
       },
       FailureClass::kIdentityRefused},
      {"an acceptance signed under the device's domain",
       [](ScriptedHost& h) {
         auto a = Claimed(h);
         ASSERT_TRUE(a);
         a->AcceptSig[10] ^= std::byte{1};
         h.SendAccept(*a);
       },
       FailureClass::kIdentityRefused},
      {"an acceptance carrying an access commit in legacy mode",
       [](ScriptedHost& h) {
         auto a = Claimed(h);
         ASSERT_TRUE(a);
         const signal::AccessDeviceCommit commit;
         h.SendAccept(*a, &commit);
       },
       FailureClass::kIdentityRefused},
      {"pair-ok carrying a receipt bundle in legacy mode",
       [](ScriptedHost& h) {
         auto a = Claimed(h);
         ASSERT_TRUE(a);
         h.SendAccept(*a);
         const signal::AccessDeviceBundle bundle;
         h.SendPairOK(&bundle);
       },
       FailureClass::kIdentityRefused},
      {"an envelope of version 2",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.Expect(signal::kTypePakeA));
         h.Send(R"({"v":2,"type":"pake-b","rendezvous":")" + h.rendezvous() + R"(","payload":{}})");
       },
       FailureClass::kIdentityRefused},
      {"a leg that does not decode",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.Expect(signal::kTypePakeA));
         h.Send(R"({"v":1,"type":"pake-b","rendezvous":7})");
       },
       FailureClass::kIdentityRefused},
      {"a pake-b body that does not decode",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.Expect(signal::kTypePakeA));
         h.Send(R"({"v":1,"type":"pake-b","rendezvous":")" + h.rendezvous() + R"(","payload":[1]})");
       },
       FailureClass::kCodeRefused},
      {"a pake-b with a point off the curve",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.Expect(signal::kTypePakeA));
         // y = 2^255 - 1 lies beyond the field: not the canonical encoding of any point.
         const std::string bad = pairing::testing::B64(Bytes(32, std::byte{0xff}));
         h.SendLeg(signal::kTypePakeB, pairing::PakeB{h.rendezvous(), bad, pairing::testing::B64(h.ConnectorPub())});
       },
       FailureClass::kCodeRefused},
      {"a host confirmation that does not verify",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.AnswerPakeA());
         ASSERT_TRUE(h.Expect(signal::kTypePakeConfirm));
         h.SendLeg(signal::kTypePakeConfirm, pairing::PakeConfirm{h.rendezvous(), "b", std::string(43, 'A')});
       },
       FailureClass::kCodeRefused},
      {"a host payload that does not open",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.AnswerPakeA() && h.AnswerConfirm());
         h.SendLeg(signal::kTypePakePayload, pairing::PakePayload{h.rendezvous(), "b", std::string(40, 'A')});
       },
       FailureClass::kCodeRefused},
      {"an access-device offer before the device payload",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.AnswerPakeA() && h.AnswerConfirm());
         h.SendLeg(signal::kTypeAccessDeviceOffer, pairing::PakePayload{h.rendezvous(), "b", "AAAA"});
       },
       FailureClass::kIdentityRefused},
      {"an access-device offer for another rendezvous",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.ThroughHostPayload() && h.ReadDevicePayload() && h.ReadClaim());
         const std::string other = OtherThan(h.rendezvous());
         h.Send(LegText(signal::kTypeAccessDeviceOffer, other, pairing::PakePayload{other, "b", "AAAA"}));
       },
       FailureClass::kIdentityRefused},
      {"connect-err from the service",
       [](ScriptedHost& h) {
         ASSERT_TRUE(h.Expect(signal::kTypePakeA));
         h.Send(R"({"v":1,"type":"connect-err","code":"not-found"})");
       },
       FailureClass::kCodeRefused},
  };
  return cases;
}

TEST_P(MisstepTest, EndsWithItsClass) {
  const MisstepCase& c = GetParam();
  auto p = Legacy();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  c.play(host);
  auto r = run.Wait();
  ASSERT_TRUE(r) << "still running";
  EXPECT_EQ(ClassOfOutcome(r), static_cast<int>(c.want));
  // However it ended, the wire was closed and drained and the result row written.
  EXPECT_TRUE(rows.Has(diag::Stage::kShutdownWire, diag::Result::kSucceeded));
  bool result_row = false;
  for (const diag::Row& row : rows.Take()) {
    if (row.Stage == diag::Stage::kCeremonyResult && row.Result == diag::Result::kFailed) {
      result_row = true;
      EXPECT_EQ(static_cast<int>(row.Code), static_cast<int>(c.want) + 1);
    }
  }
  EXPECT_TRUE(result_row);
}

INSTANTIATE_TEST_SUITE_P(Legacy, MisstepTest, ::testing::ValuesIn(Missteps()),
                         [](const ::testing::TestParamInfo<MisstepCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST_F(RunTest, OutOfOrderRowsSayWhatWasMissing) {
  auto p = Legacy();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  ASSERT_TRUE(ThroughClaim());
  host.SendPairOK();
  ASSERT_EQ(ClassOfOutcome(run.Wait()), 4);
  bool seen = false;
  for (const diag::Row& row : rows.Take()) {
    if (row.Stage == diag::Stage::kPairOK && row.Result == diag::Result::kFailed) {
      seen = true;
      EXPECT_EQ(row.Code, diag::Code::kOutOfOrder);
      EXPECT_TRUE(row.RendezvousMatch && row.HostMatch);
      EXPECT_FALSE(row.Accepted);
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(RunTest, ConnectErrIsAWrongCodeWhateverItsCodeAndRecordsTheBackendCode) {
  struct Case {
    std::string body;
    diag::BackendCode code;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"type":"connect-err","code":"rate-limited"})", diag::BackendCode::kRateLimited},
      {R"({"v":1,"type":"connect-err","code":"offline"})", diag::BackendCode::kOffline},
      {R"({"v":1,"type":"connect-err","code":"approval-denied"})", diag::BackendCode::kApprovalDenied},
      {R"({"v":1,"type":"connect-err","code":"teapot"})", diag::BackendCode::kOther},
      {R"({"v":1,"type":"connect-err","code":5})", diag::BackendCode::kUndecodable},
  };
  for (const Case& c : cases) {
    FakeClock clk;
    Rows seen;
    auto tr = std::make_shared<diag::Trace>(clk, 1, 1, &seen);
    ScriptedHost h(clk, service);
    Input input(h.code().Typed);
    auto p = Prepare(LegacyConfig(service, input));
    ASSERT_TRUE(p);
    Running run = Start(**p, diag::With(Context::Background(clk), tr));
    ASSERT_TRUE(h.Expect(signal::kTypePakeA));
    h.Send(c.body);
    auto r = run.Wait();
    ASSERT_TRUE(r && !*r) << c.body;
    EXPECT_EQ(ClassOf(r->error()), FailureClass::kCodeRefused) << c.body;
    EXPECT_EQ(r->error().Text(), "pairing code incorrect or expired");
    bool found = false;
    for (const diag::Row& row : seen.Take()) {
      if (row.Stage == diag::Stage::kClassifyFrame && row.Result == diag::Result::kFailed) {
        found = true;
        EXPECT_EQ(row.Code, diag::Code::kConnectErr) << c.body;
        EXPECT_EQ(row.Frame, diag::Frame::kConnectErr) << c.body;
        EXPECT_EQ(row.BackendCode, c.code) << c.body;
      }
    }
    EXPECT_TRUE(found) << c.body;
  }
}

TEST_F(RunTest, ACodeOneSymbolOffFailsAtTheHostsConfirmation) {
  // The host holds the real code; the device was given one symbol off.
  std::string wrong = host.code().Secret;
  wrong[0] = wrong[0] == '7' ? '8' : '7';
  auto p = PrepareFor(host.rendezvous() + wrong);
  ASSERT_TRUE(p);
  Running run = Start(**p, ctx);
  pairing::testing::ManualHost manual(host.rendezvous(), host.code().Secret, pairing::testing::KeyFromSeed(0x10));
  auto a = host.Expect(signal::kTypePakeA);
  ASSERT_TRUE(a);
  auto pa = signal::Unmarshal<pairing::PakeA>(a->payload);
  ASSERT_TRUE(pa);
  const pairing::PakeBMembers b = manual.AnswerA(pairing::PakeAMembers{pa->Rendezvous, pa->Principal, pa->PA});
  host.SendLeg(signal::kTypePakeB, pairing::PakeB{b.Rendezvous, b.PB, b.Pub});
  ASSERT_TRUE(host.Expect(signal::kTypePakeConfirm));
  host.SendLeg(signal::kTypePakeConfirm, pairing::PakeConfirm{host.rendezvous(), "b", manual.ConfirmB()});
  auto r = run.Wait();
  EXPECT_EQ(ClassOfOutcome(r), 3);
}

TEST_F(RunTest, TheCompletionTimerEndsACeremonyTheHostLeftAfterSixtySeconds) {
  auto p = Legacy();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  ASSERT_TRUE(host.AnswerPakeA());
  ASSERT_TRUE(rows.WaitFor([](const diag::Row& r) {
    return r.Timer == diag::TimerSource::kCompletion && r.Result == diag::Result::kTimerArmed;
  }));
  clock.Advance(59s);
  EXPECT_FALSE(run.Wait(200ms)) << "ended before its deadline";
  clock.Advance(1s);
  auto r = run.Wait();
  EXPECT_EQ(ClassOfOutcome(r), 10);
  EXPECT_TRUE(rows.Has(diag::Stage::kTimerEvent, diag::Result::kTimerFired));
  EXPECT_EQ(DiagnosticCode(r->error()), 11);
}

TEST_F(RunTest, CancellingTheCallerOrShuttingTheTransportDownIsClassFive) {
  for (const bool shutdown : {false, true}) {
    FakeClock clk;
    ScriptedHost h(clk, service);
    Input input(h.code().Typed);
    auto p = Prepare(LegacyConfig(service, input));
    ASSERT_TRUE(p);
    auto [run_ctx, cancel] = WithCancel(Context::Background(clk));
    Running run = Start(**p, run_ctx);
    ASSERT_TRUE(h.AnswerPakeA());
    if (shutdown) {
      (*p)->ShutdownTransport();
    } else {
      cancel();
    }
    auto r = run.Wait();
    EXPECT_EQ(ClassOfOutcome(r), 5) << shutdown;
    EXPECT_TRUE(h.session().WaitClosed().closed) << shutdown;
  }
}

TEST_F(RunTest, CancellationWhileThePairOkIsCompletedEmptiesTheResult) {
  auto [run_ctx, cancel] = WithCancel(ctx);
  // The caller gives up at the moment the result is made.
  rows.on_row = [&cancel = cancel](const diag::Row& r) {
    if (r.Stage == diag::Stage::kPairOK && r.Result == diag::Result::kSucceeded) cancel();
  };
  auto p = Legacy();
  ASSERT_TRUE(p);
  Running run = Start(*p, run_ctx);
  auto accept = ThroughClaim();
  ASSERT_TRUE(accept);
  host.SendAccept(*accept);
  host.SendPairOK();
  auto r = run.Wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(ClassOfOutcome(r), 5);
}

TEST_F(RunTest, ADialThatFailsIsClassTwoJoinedWithTheRedactedCause) {
  Input input(host.code().Typed);
  Config cfg = LegacyConfig(service, input);
  cfg.SignalURL = "ws://127.0.0.1:1/signal";  // nothing listens there
  auto p = Prepare(std::move(cfg));
  ASSERT_TRUE(p);
  auto r = (*p)->Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(ClassOf(r.error()), FailureClass::kSignalingUnavailable);
  EXPECT_EQ(DiagnosticCode(r.error()), 3);
  const std::string& text = r.error().Text();
  const std::string first = "pairing signaling unavailable\n";
  ASSERT_EQ(text.substr(0, first.size()), first) << text;
  // The second line is one of the outbound vocabulary's fixed texts, nothing of the address.
  EXPECT_EQ(text.substr(first.size(), 10), "outbound: ") << text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
}

class Stages final : public Observer {
 public:
  void Stage(clientpairing::Stage s) override { seen.push_back(static_cast<int>(s)); }
  std::vector<int> seen;
};

TEST_F(RunTest, HooksSeeTheAuthenticatedHostAndTheObserverTheConnection) {
  std::optional<PinCandidate> seen;
  auto p = Legacy([&](Config& c) {
    c.AdvertiseCapability = true;
    c.OnPinAuthenticated = [&](const Context&, const PinCandidate& pin) {
      seen = pin;
      return Ok();
    };
  });
  ASSERT_TRUE(p);
  Stages stages;
  Running run = Start(*p, ctx, &stages);
  ASSERT_TRUE(host.ThroughHostPayload());
  auto device = host.ReadDevicePayload();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->AccessCapability, "legacy-pin-only-v1");
  auto claim = host.ReadClaim();
  ASSERT_TRUE(claim);
  host.SendAccept(claim->second);
  host.SendPairOK();
  auto r = run.Wait();
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->CeremonyID, p->CeremonyID());
  EXPECT_EQ(seen->Principal, kPrincipal);
  EXPECT_EQ(seen->HostID, host.HostID());
  EXPECT_EQ(seen->ConnectorPub, host.ConnectorPub());
  EXPECT_EQ(seen->HostName, "Lab Box");
  EXPECT_EQ(seen->HostOS, "linux");
  EXPECT_EQ(seen->ConnectorVersion, "1.4.0");
  EXPECT_EQ(seen->Targets, (std::vector<std::string>{"rdp", "vnc"}));
  EXPECT_EQ(seen->DevicePub, PubOf(DeviceKey()));
  EXPECT_EQ(stages.seen, (std::vector<int>{1, 2}));
}

TEST_F(RunTest, AHookThatRefusesTheHostIsClassFourBeforeTheDevicePayload) {
  auto p = Legacy([](Config& c) {
    c.OnPinAuthenticated = [](const Context&, const PinCandidate&) { return Status(Fail(kiv::Error::New("no"))); };
  });
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  ASSERT_TRUE(host.ThroughHostPayload());
  EXPECT_EQ(ClassOfOutcome(run.Wait()), 4);
  // Nothing after the host payload reached the service.
  std::optional<Sent> more = host.Next();
  EXPECT_FALSE(more && more->type == signal::kTypePakePayload);
}

TEST_F(RunTest, ASelectedDeviceKeyReplacesTheConfiguredOne) {
  const Secret chosen = DeviceKey(0x70);
  auto p = Legacy([&](Config& c) {
    c.SelectDeviceKey = [&](const Context&, const PinCandidate& pin) -> kiv::Result<SelectedDeviceKey> {
      EXPECT_EQ(pin.DevicePub, PubOf(DeviceKey()));
      return SelectedDeviceKey{chosen.Clone(), [](const Context&, ByteView) -> kiv::Result<Bytes> { return Bytes(64); }};
    };
  });
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  ASSERT_TRUE(host.ThroughHostPayload());
  auto device = host.ReadDevicePayload();
  ASSERT_TRUE(device);
  EXPECT_EQ(Bytes(device->DevicePub.begin(), device->DevicePub.end()), PubOf(chosen));
  auto claim = host.ReadClaim();  // the window checks the claim under the new key
  ASSERT_TRUE(claim);
  host.SendAccept(claim->second);
  host.SendPairOK();
  auto r = run.Wait();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Enrollment.DevicePub, PubOf(chosen));
  auto sig = encoding::Base64Decode((*r)->Host.BindingSigB64);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(PubOf(chosen), *encoding::Base64Decode((*r)->Host.BindingB64), *sig));
}

TEST_F(RunTest, ADeviceKeySelectionThatFailsIsClassNine) {
  const std::vector<std::function<kiv::Result<SelectedDeviceKey>()>> selections = {
      []() -> kiv::Result<SelectedDeviceKey> { return Fail(kiv::Error::New("locked")); },
      []() -> kiv::Result<SelectedDeviceKey> {
        return SelectedDeviceKey{Secret(Bytes(32, std::byte{1})),
                                 [](const Context&, ByteView) -> kiv::Result<Bytes> { return Bytes(64); }};
      },
      []() -> kiv::Result<SelectedDeviceKey> { return SelectedDeviceKey{DeviceKey(0x70), nullptr}; },
  };
  for (std::size_t i = 0; i < selections.size(); ++i) {
    FakeClock clk;
    ScriptedHost h(clk, service);
    Input input(h.code().Typed);
    Config cfg = LegacyConfig(service, input);
    cfg.SelectDeviceKey = [&, i](const Context&, const PinCandidate&) { return selections[i](); };
    auto p = Prepare(std::move(cfg));
    ASSERT_TRUE(p);
    Running run = Start(**p, Context::Background(clk));
    ASSERT_TRUE(h.ThroughHostPayload());
    auto r = run.Wait();
    EXPECT_EQ(ClassOfOutcome(r), 9) << i;
    if (r && !*r) {
      EXPECT_EQ(r->error().Text(), "pairing authority retired");
    }
  }
}

// ---- Access-device mode, with the host played through the service's end of the connection

class AccessRunTest : public RunTest {
 protected:
  std::unique_ptr<Prepared> Access(const std::function<void(Config&)>& change = {}) {
    Input input(host.code().Typed);
    Config cfg = AccessConfig(service, input);
    if (change) change(cfg);
    auto p = Prepare(std::move(cfg));
    EXPECT_TRUE(p);
    return p ? std::move(*p) : nullptr;
  }

  // Everything up to the host's offer; the device payload as the window read it.
  std::optional<pairing::DeviceOffer> ThroughDevicePayload() {
    if (!host.ThroughHostPayload()) return std::nullopt;
    return host.ReadDevicePayload();
  }

  struct Offered {
    registry::HostAccessState ledger;
    pairing::AccessDeviceRequest request;
    HostMoves::AccessClaim claim;
  };
  // Through the device's signed claim of the host's offer.
  std::optional<Offered> ThroughAccessClaim() {
    auto device = ThroughDevicePayload();
    if (!device) return std::nullopt;
    return OfferAndClaim(*device);
  }
  // The host's offer for the device payload it read, and the device's signed claim of it.
  std::optional<Offered> OfferAndClaim(const pairing::DeviceOffer& device) {
    Offered o{host.EmptyLedger(), {}, {}};
    o.request = host.OfferFor(device, o.ledger, "enroll-transaction-0001");
    if (!host.SendOffer(o.request)) return std::nullopt;
    auto claim = host.ReadAccessClaim(o.request);
    if (!claim) return std::nullopt;
    o.claim = std::move(*claim);
    return o;
  }
  // The host's commit and its receipted, acknowledged bundle for an offer.
  void Finish(const Offered& o, const registry::HostAccessEvent& committed, const registry::HostAccessEvent& receipted) {
    signal::AccessDeviceCommit commit{o.claim.authorization, committed, {}};
    host.SendAccept(o.claim.accept, &commit);
    const signal::AccessDeviceBundle bundle = host.BundleFor(receipted, SignalKey());
    host.SendPairOK(&bundle);
  }
};

TEST_F(AccessRunTest, AHostGrantedEnrollmentCarriesTheCommittedReceiptedEvidence) {
  std::optional<pairing::AccessDeviceRequest> approved;
  auto p = Access([&](Config& c) {
    c.AdvertiseCapability = true;
    c.OnEnrollmentAuthenticated = [&](const Context&, const PinCandidate& pin, const pairing::AccessDeviceRequest& r) {
      EXPECT_EQ(pin.HostID, host.HostID());
      approved = r;
      return Ok();
    };
  });
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  auto device = ThroughDevicePayload();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->AccessCapability, "host-access-device-v1");
  // No claim before the offer: the device waits for it.
  auto o = OfferAndClaim(*device);
  ASSERT_TRUE(o);
  ASSERT_TRUE(approved);
  EXPECT_TRUE(*approved == o->request);
  const registry::HostAccessEvent event = host.EnrollEvent(o->ledger, o->request);
  Finish(*o, event, event);
  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().Text();
  const Result& res = **r;
  EXPECT_EQ(res.Enrollment.Kind, EnrollmentKind::kHostGranted);
  EXPECT_EQ(res.Enrollment.DeviceID, registry::DeviceID(PubOf(DeviceKey())));
  EXPECT_EQ(res.Enrollment.EnrollmentID, "enroll-transaction-0001");
  ASSERT_TRUE(res.Enrollment.Request && res.Enrollment.Authorization && res.Enrollment.Bundle);
  EXPECT_TRUE(*res.Enrollment.Request == o->request);
  EXPECT_TRUE(*res.Enrollment.Authorization == o->claim.authorization);
  EXPECT_TRUE(res.Enrollment.Bundle->Event == event);
  // The pairing time is the event's, not the device's clock.
  EXPECT_EQ(res.Host.PairedAt, Time::FromUnixSeconds(1778051289).UnixSeconds());  // 2026-05-06T07:08:09Z
  EXPECT_EQ(res.Enrollment.PairedAt, res.Host.PairedAt);
  EXPECT_NE(res.Host.PairedAt, clock.Now().UnixSeconds());
  EXPECT_TRUE(res.VerifiedFor(p->CeremonyID()));
  Result changed = res;
  changed.Enrollment.Bundle->Receipt.Signature[0] ^= std::byte{1};
  EXPECT_FALSE(changed.VerifiedFor(p->CeremonyID()));
  EXPECT_EQ(trace->mode(), diag::Mode::kAccessDevice);
  EXPECT_TRUE(rows.Has(diag::Stage::kTimerEvent, diag::Result::kTimerStopped));
}

TEST_F(AccessRunTest, ThePairingTimeIsTheEventsWholeSecondsPastTheYearsATimeHolds) {
  auto p = Access([](Config& c) { c.AdvertiseCapability = true; });
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  auto o = ThroughAccessClaim();
  ASSERT_TRUE(o);
  const registry::HostAccessEvent event = host.EnrollEvent(o->ledger, o->request, "2608-01-01T00:00:00Z");
  Finish(*o, event, event);
  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().Text();
  EXPECT_EQ((**r).Host.PairedAt, 20133273600);
  EXPECT_EQ((**r).Enrollment.PairedAt, 20133273600);
}

TEST_F(AccessRunTest, TheCallersTimerMakersServeBothDeadlines) {
  std::mutex mu;
  std::vector<Duration> completion, offer_wait;
  auto p = Access([&](Config& c) {
    c.CompletionTimer = [&](Duration d) {
      std::lock_guard lock(mu);
      completion.push_back(d);
      return NewDeadlineTimer(clock, d);
    };
    c.OfferWaitTimer = [&](Duration d) {
      std::lock_guard lock(mu);
      offer_wait.push_back(d);
      return NewDeadlineTimer(clock, d);
    };
  });
  ASSERT_TRUE(p);
  // The run context's clock is not the one the timers are made on: only the makers decide.
  FakeClock other;
  Running run = Start(*p, diag::With(Context::Background(other), trace));
  ASSERT_TRUE(ThroughDevicePayload());
  ASSERT_TRUE(rows.WaitFor([](const diag::Row& r) {
    return r.Timer == diag::TimerSource::kOfferWait && r.Result == diag::Result::kTimerArmed;
  }));
  clock.Advance(15s);
  EXPECT_EQ(ClassOfOutcome(run.Wait()), 11);
  std::lock_guard lock(mu);
  EXPECT_EQ(completion, (std::vector<Duration>{60s}));
  EXPECT_EQ(offer_wait, (std::vector<Duration>{15s}));
}

TEST_F(AccessRunTest, NoOfferWithinFifteenSecondsOfTheDevicePayloadIsClassEleven) {
  auto p = Access();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  ASSERT_TRUE(ThroughDevicePayload());
  ASSERT_TRUE(rows.WaitFor([](const diag::Row& r) {
    return r.Timer == diag::TimerSource::kOfferWait && r.Result == diag::Result::kTimerArmed;
  }));
  clock.Advance(14s);
  EXPECT_FALSE(run.Wait(200ms)) << "ended before the offer wait ran out";
  clock.Advance(1s);
  auto r = run.Wait();
  ASSERT_EQ(ClassOfOutcome(r), 11);
  EXPECT_EQ(r->error().Text(), "secure device pairing offer not received");
  EXPECT_EQ(DiagnosticCode(r->error()), 26);
  EXPECT_TRUE(rows.Has(diag::Stage::kWaitOffer, diag::Result::kRefused, diag::Code::kOfferWaitTimedOut));
}

TEST_F(AccessRunTest, OnceAnOfferIsTakenTheCeremonyLastsUntilItExpiresThenIsClassSeven) {
  auto p = Access();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  auto o = ThroughAccessClaim();
  ASSERT_TRUE(o);
  // The first deadline (60 s after pake-a) no longer ends it, nor does the offer wait.
  clock.Advance(120s);
  EXPECT_FALSE(run.Wait(200ms)) << "ended before the offer expired";
  clock.Advance(Time::FromUnixSeconds(o->request.ExpiresAt) - clock.Now());
  auto r = run.Wait();
  ASSERT_EQ(ClassOfOutcome(r), 7);
  EXPECT_EQ(r->error().Text(), "enrollment not confirmed; retry recovery or use a fresh Host code");
}

TEST_F(AccessRunTest, ALegacyDeviceRefusesAValidOfferWithASealedRefusalAndClassSix) {
  auto p = Legacy();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  auto device = ThroughDevicePayload();
  ASSERT_TRUE(device);
  // The host offers before it takes the claim the legacy device sends at once.
  ASSERT_TRUE(host.SendOffer(host.OfferFor(*device, host.EmptyLedger(), "enroll-transaction-0001")));
  auto r = run.Wait();
  ASSERT_EQ(ClassOfOutcome(r), 6);
  EXPECT_EQ(r->error().Text(), "pairing-protocol-unsupported: This device needs an updated KIV Connect.");
  EXPECT_TRUE(Is(r->error(), pairing::ErrProtocolUnsupported()));
  EXPECT_EQ(DiagnosticCode(r->error()), 7);
  ASSERT_TRUE(host.Expect(signal::kTypePairClaim));
  auto refusal = host.Expect(signal::kTypePakePayload);
  ASSERT_TRUE(refusal);
  auto payload = signal::Unmarshal<pairing::PakePayload>(refusal->payload);
  ASSERT_TRUE(payload);
  const kiv::Error seen = host.window().HandleProtocolRefusal(
      pairing::PayloadMembers{payload->Rendezvous, payload->From, payload->Sealed}, clock.Now());
  EXPECT_TRUE(Is(seen, pairing::ErrProtocolUnsupported()));
  EXPECT_EQ(host.window().State(), pairing::WindowState::kClosed);
}

// The host's misbehaviour after its offer, and the class the access device ends with.
struct AccessMisstep {
  const char* name;
  // Plays from the device's signed claim on; `o` is the host's honest state.
  std::function<void(AccessRunTest&, ScriptedHost&, const registry::HostAccessState&, const pairing::AccessDeviceRequest&,
                     const HostMoves::AccessClaim&)>
      play;
};

class AccessMisstepTest : public AccessRunTest, public ::testing::WithParamInterface<AccessMisstep> {};
void PrintTo(const AccessMisstep& c, std::ostream* os) { *os << c.name; }

using Ledger = registry::HostAccessState;
using Request = pairing::AccessDeviceRequest;
using Claim = HostMoves::AccessClaim;

void AcceptWith(ScriptedHost& h, const Claim& c, const signal::AccessDeviceCommit& commit) {
  h.SendAccept(c.accept, &commit);
}

const std::vector<AccessMisstep>& AccessMissteps() {
  static const std::vector<AccessMisstep> cases = {
      {"an acceptance without a commit",
       [](AccessRunTest&, ScriptedHost& h, const Ledger&, const Request&, const Claim& c) { h.SendAccept(c.accept); }},
      {"a commit whose authorization does not verify",
       [](AccessRunTest&, ScriptedHost& h, const Ledger& l, const Request& r, const Claim& c) {
         signal::AccessDeviceCommit commit{c.authorization, h.EnrollEvent(l, r), {}};
         commit.Authorization.HostSignature[0] ^= std::byte{1};
         AcceptWith(h, c, commit);
       }},
      {"a commit of another request",
       [](AccessRunTest&, ScriptedHost& h, const Ledger& l, const Request& r, const Claim& c) {
         Request other = r;
         other.Label = "Another label";
         signal::AccessDeviceCommit commit{c.authorization, h.EnrollEvent(l, r), {}};
         commit.Authorization.Request = other;
         commit.Authorization.DeviceSignature = pairing::testing::SignWith(DeviceKey(), pairing::AccessDeviceRequestBytes(other));
         commit.Authorization.HostSignature = pairing::testing::SignWith(h.identity(), pairing::AccessDeviceRequestBytes(other));
         ASSERT_TRUE(pairing::VerifyAccessDeviceAuthorization(commit.Authorization));
         AcceptWith(h, c, commit);
       }},
      {"a commit whose acceptance differs from the message's",
       [](AccessRunTest&, ScriptedHost& h, const Ledger& l, const Request& r, const Claim& c) {
         signal::AccessDeviceCommit commit{c.authorization, h.EnrollEvent(l, r), {}};
         pairing::ClaimAccept accept = c.accept;
         accept.AcceptSig[0] ^= std::byte{1};
         h.SendAccept(accept, &commit);
       }},
      {"a pair-ok without its bundle",
       [](AccessRunTest&, ScriptedHost& h, const Ledger& l, const Request& r, const Claim& c) {
         AcceptWith(h, c, signal::AccessDeviceCommit{c.authorization, h.EnrollEvent(l, r), {}});
         h.SendPairOK();
       }},
      {"a receipt under another service key",
       [](AccessRunTest&, ScriptedHost& h, const Ledger& l, const Request& r, const Claim& c) {
         const registry::HostAccessEvent e = h.EnrollEvent(l, r);
         AcceptWith(h, c, signal::AccessDeviceCommit{c.authorization, e, {}});
         const signal::AccessDeviceBundle b = h.BundleFor(e, registry::testing::KeyFromSeed(0x41));
         h.SendPairOK(&b);
       }},
      {"a bundle without the host's acknowledgment",
       [](AccessRunTest&, ScriptedHost& h, const Ledger& l, const Request& r, const Claim& c) {
         const registry::HostAccessEvent e = h.EnrollEvent(l, r);
         AcceptWith(h, c, signal::AccessDeviceCommit{c.authorization, e, {}});
         signal::AccessDeviceBundle b = h.BundleFor(e, SignalKey());
         b.Acknowledgment.reset();
         h.SendPairOK(&b);
       }},
      {"an event without its time",
       [](AccessRunTest&, ScriptedHost& h, const Ledger& l, const Request& r, const Claim& c) {
         const registry::HostAccessEvent e = h.EnrollEvent(l, r, nullptr);
         AcceptWith(h, c, signal::AccessDeviceCommit{c.authorization, e, {}});
         const signal::AccessDeviceBundle b = h.BundleFor(e, SignalKey());
         h.SendPairOK(&b);
       }},
      {"a committed event other than the receipted one",
       [](AccessRunTest&, ScriptedHost& h, const Ledger& l, const Request& r, const Claim& c) {
         AcceptWith(h, c, signal::AccessDeviceCommit{c.authorization, h.EnrollEvent(l, r, "2026-05-06T07:08:10Z"), {}});
         const signal::AccessDeviceBundle b = h.BundleFor(h.EnrollEvent(l, r), SignalKey());
         h.SendPairOK(&b);
       }},
      {"an event that does not extend the offered ledger",
       [](AccessRunTest&, ScriptedHost& h, const Ledger& l, const Request& r, const Claim& c) {
         Ledger skipped = l;
         skipped.Revision = 1;  // two revisions past the expected one once enrolled
         const registry::HostAccessEvent e = h.EnrollEvent(skipped, r);
         AcceptWith(h, c, signal::AccessDeviceCommit{c.authorization, e, {}});
         const signal::AccessDeviceBundle b = h.BundleFor(e, SignalKey());
         h.SendPairOK(&b);
       }},
      {"a second offer",
       [](AccessRunTest&, ScriptedHost& h, const Ledger&, const Request&, const Claim&) {
         h.SendLeg(signal::kTypeAccessDeviceOffer, pairing::PakePayload{h.rendezvous(), "b", "AAAA"});
       }},
  };
  return cases;
}

TEST_P(AccessMisstepTest, IsRefusedAsAnIdentityFailure) {
  auto p = Access();
  ASSERT_TRUE(p);
  Running run = Start(*p, ctx);
  auto o = ThroughAccessClaim();
  ASSERT_TRUE(o);
  GetParam().play(*this, host, o->ledger, o->request, o->claim);
  auto r = run.Wait();
  ASSERT_TRUE(r) << "still running";
  EXPECT_EQ(ClassOfOutcome(r), 4);
}

INSTANTIATE_TEST_SUITE_P(AccessDevice, AccessMisstepTest, ::testing::ValuesIn(AccessMissteps()),
                         [](const ::testing::TestParamInfo<AccessMisstep>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST_F(AccessRunTest, RefusedOffersAndHooksEndTheCeremony) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::function<void(pairing::AccessDeviceRequest&)> offer;
    int want;
  };
  const std::vector<Case> cases = {
      {"an offer for another label", {}, [](auto& r) { r.Label = "Office laptop "; }, 4},
      {"an approval hook that refuses",
       [](Config& c) {
         c.OnEnrollmentAuthenticated = [](const Context&, const PinCandidate&, const pairing::AccessDeviceRequest&) {
           return Status(Fail(kiv::Error::New("declined")));
         };
       },
       {}, 4},
      {"a signer that fails",
       [](Config& c) {
         c.SignDevice = [](const Context&, ByteView) -> kiv::Result<Bytes> { return Fail(kiv::Error::New("no key")); };
       },
       {}, 9},
  };
  for (const Case& c : cases) {
    FakeClock clk;
    ScriptedHost h(clk, service);
    Input input(h.code().Typed);
    Config cfg = AccessConfig(service, input);
    if (c.change) c.change(cfg);
    auto p = Prepare(std::move(cfg));
    ASSERT_TRUE(p);
    Running run = Start(**p, Context::Background(clk));
    ASSERT_TRUE(h.ThroughHostPayload());
    auto device = h.ReadDevicePayload();
    ASSERT_TRUE(device);
    pairing::AccessDeviceRequest request = h.OfferFor(*device, h.EmptyLedger(), "enroll-transaction-0001");
    if (c.offer) c.offer(request);
    ASSERT_TRUE(h.SendOffer(request)) << c.name;
    auto r = run.Wait();
    EXPECT_EQ(ClassOfOutcome(r), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kiv::p2p::clientpairing
