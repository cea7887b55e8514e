// The control channel dial against the signalling fixture on loopback, scripted as the v3
// service: the authenticated hand-over, the channel's reads, writes and close, and every way the
// service can fail the exchange.
#include "p2p/hostchannel/control.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostchannel/v3service_testing.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::hostchannel {
namespace {

namespace avt = ruzozaractivationv1::testing;
using testing::Fault;

class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

constexpr uint64_t kNow = 1'800'000'000;
constexpr uint64_t kGeneration = 5;

Bytes Text(std::string_view s) {
  return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

class ControlDialTest : public ::testing::Test {
 protected:
  FakeClock clock{Time::FromUnixSeconds(kNow)};
  testing::V3Service service{std::string(avt::kIssuer), std::string(avt::kEnvironment)};

  hostadapter::SupervisorConfig Settings() {
    auto c = hostadapter::testing::Settings(clock, service.URL(), std::make_shared<hostadapter::testing::UnusedStore>(),
                                            std::make_shared<ruri::testing::FakePolicyStore>(), service.Trusting());
    c.FramePins = service.Pins();
    return c;
  }
  Result<std::unique_ptr<ControlDuplex>> Run(const hostadapter::SupervisorConfig& c, Fault fault, testing::Seen& seen,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto dialer = NewControlDuplexDialer(c);
    if (!dialer) return Fail(dialer.error());
    auto served = std::async(std::launch::async, [&] { return service.ServeControlAuth(kNow, kGeneration, fault); });
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    auto r = (*dialer)->DialControlDuplex(ctx);
    seen = served.get();
    return r;
  }
};

TEST_F(ControlDialTest, AuthenticatesInTheControlScopeAndHandsOverTheChannel) {
  auto c = Settings();
  testing::Seen seen;
  auto r = Run(c, Fault::kNone, seen);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.capability, "ruzozar-host-control-auth-v3");
  auto normalised = hostadapter::normalize(c);
  ASSERT_TRUE(normalised);
  EXPECT_EQ(seen.host_id, normalised->HostID);
  auto& ch = **r;
  EXPECT_EQ(ch.ChannelID(), seen.channel_id);
  EXPECT_EQ(ch.HostID(), seen.host_id);
  const Context bg = Context::Background();

  // A text message comes back as its bytes; a binary one is refused and the channel reads on.
  seen.session->Send(R"({"kind":"x"})");
  auto m = ch.Read(bg);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, Text(R"({"kind":"x"})"));
  seen.session->SendBinary("bin");
  seen.session->Send("after");
  m = ch.Read(bg);
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), hostadapter::ErrServerAgreementRequired())) << m.error().Text();
  m = ch.Read(bg);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, Text("after"));

  // Empty and over-long payloads are refused unsent; the largest one goes out whole and is the
  // first thing the service sees after the proof.
  for (std::size_t n : {std::size_t{0}, kControlFrameLimit + 1}) {
    SCOPED_TRACE(n);
    auto w = ch.Write(bg, Bytes(n, std::byte{'a'}));
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), hostadapter::ErrServerAgreementRequired())) << w.error().Text();
  }
  ASSERT_TRUE(ch.Write(bg, Bytes(kControlFrameLimit, std::byte{'b'})));
  auto sent = seen.session->Next();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, std::string(kControlFrameLimit, 'b'));

  ch.Close();
  EXPECT_TRUE(seen.session->WaitClosed(std::chrono::seconds(5)).closed);
  EXPECT_EQ(ch.ChannelID(), seen.channel_id);
  EXPECT_EQ(ch.HostID(), seen.host_id);
  EXPECT_FALSE(ch.Read(bg));
  EXPECT_FALSE(ch.Write(bg, Text("x")));
}

TEST_F(ControlDialTest, TheReadOnlyFormDialsTheSameExchange) {
  auto dialer = NewControlDialer(Settings());
  ASSERT_TRUE(dialer) << dialer.error().Text();
  auto served = std::async(std::launch::async, [&] { return service.ServeControlAuth(kNow, kGeneration); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto r = (*dialer)->DialControl(ctx);
  auto seen = served.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ((*r)->ChannelID(), seen.channel_id);
  seen.session->Send("hello");
  auto m = (*r)->Read(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, Text("hello"));
}

TEST_F(ControlDialTest, CloseEndsAPendingReadAndWritesGoOnBesideAReader) {
  testing::Seen seen;
  auto r = Run(Settings(), Fault::kNone, seen);
  ASSERT_TRUE(r) << r.error().Text();
  auto& ch = **r;
  auto reading = std::async(std::launch::async, [&] { return ch.Read(Context::Background()); });
  // A write from another task while the read waits.
  ASSERT_TRUE(ch.Write(Context::Background(), Text("beside")));
  auto sent = seen.session->Next();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, "beside");
  ch.Close();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  EXPECT_TRUE(seen.session->WaitClosed(std::chrono::seconds(5)).closed);
}

TEST_F(ControlDialTest, EveryServiceFaultFailsTheDialAndCutsTheConnection) {
  struct Case {
    Fault fault;
    std::string want;  // "agreement", a "stage:code", "wire" for a decode failure, "read" for the socket's error
  } cases[] = {
      {Fault::kBinaryChallenge, "agreement"},
      {Fault::kWireError, "agreement"},
      {Fault::kWrongKind, "agreement"},
      {Fault::kUnknownKid, "signature-rejected:SIGNATURE"},
      {Fault::kForgedChallenge, "signature-rejected:SIGNATURE"},
      {Fault::kFutureChallenge, "signature-rejected:EXPECTATION"},
      {Fault::kExpiredChallenge, "signature-rejected:EXPECTATION"},
      {Fault::kOversize, "read"},
      {Fault::kSilence, "read"},
      {Fault::kForgedAuthOK, "signature-rejected:SIGNATURE"},
      {Fault::kBinaryAuthOK, "agreement"},
      {Fault::kOtherGeneration, "signature-rejected:EXPECTATION"},
      {Fault::kRevisionInReply, "wire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    testing::Seen seen;
    auto r = Run(Settings(), c.fault, seen,
                 c.fault == Fault::kSilence ? std::chrono::milliseconds(300) : std::chrono::milliseconds(10000));
    ASSERT_FALSE(r);
    // A challenge the host refuses is never answered with a proof.
    const bool refused_challenge = c.fault == Fault::kUnknownKid || c.fault == Fault::kForgedChallenge ||
                                   c.fault == Fault::kFutureChallenge || c.fault == Fault::kExpiredChallenge;
    EXPECT_EQ(seen.error, refused_challenge ? "no proof" : "");
    const auto* w = ruzozarwirev3::AsWireError(r.error());
    if (c.want == "agreement") {
      EXPECT_TRUE(Is(r.error(), hostadapter::ErrServerAgreementRequired())) << r.error().Text();
    } else if (c.want == "wire") {
      ASSERT_NE(w, nullptr) << r.error().Text();
      EXPECT_NE(w->stage, "signature-rejected") << w->Text();
    } else if (c.want == "read") {
      EXPECT_EQ(w, nullptr) << r.error().Text();
      EXPECT_FALSE(Is(r.error(), hostadapter::ErrServerAgreementRequired())) << r.error().Text();
    } else {
      ASSERT_NE(w, nullptr) << r.error().Text();
      EXPECT_EQ(w->Text(), c.want);
    }
    ASSERT_TRUE(seen.session);
    EXPECT_TRUE(seen.session->WaitClosed(std::chrono::seconds(5)).closed);
  }
}

TEST_F(ControlDialTest, PinsOfAnotherIssuerOrEnvironmentNeverAuthenticate) {
  const auto& key = service.Pins().Key("sig-test-1")->pub;
  for (auto [issuer, environment] : {std::pair<std::string, std::string>{std::string(avt::kIssuer), "staging"},
                                     {"https://other.example.test/v3", std::string(avt::kEnvironment)}}) {
    SCOPED_TRACE(issuer + " " + environment);
    auto c = Settings();
    c.FramePins = *ruzozarwirev3::NewServerPins(issuer, environment, "sig-test-1", Bytes(key.begin(), key.end()));
    testing::Seen seen;
    auto r = Run(c, Fault::kNone, seen);
    ASSERT_FALSE(r);
    const auto* w = ruzozarwirev3::AsWireError(r.error());
    ASSERT_NE(w, nullptr) << r.error().Text();
    EXPECT_EQ(w->Text(), "signature-rejected:EXPECTATION");
  }
}

TEST_F(ControlDialTest, AClockOutsideTheContractRangeRefuses) {
  auto c = Settings();
  c.Now = [] { return Time::FromUnixSeconds(0); };
  testing::Seen seen;
  auto r = Run(c, Fault::kNone, seen);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), hostadapter::ErrServerAgreementRequired())) << r.error().Text();
  EXPECT_TRUE(seen.session->WaitClosed(std::chrono::seconds(5)).closed);
}

TEST_F(ControlDialTest, SettingsThatDoNotNormaliseGiveNormalisesError) {
  auto c = Settings();
  c.SignalURL = "http://127.0.0.1:1/v3";
  auto want = hostadapter::normalize(c);
  ASSERT_FALSE(want);
  auto duplex = NewControlDuplexDialer(c);
  ASSERT_FALSE(duplex);
  EXPECT_EQ(duplex.error().Text(), want.error().Text());
  auto reader = NewControlDialer(c);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().Text(), want.error().Text());
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
