// Registration against the signalling fixture on loopback, scripted as the v3 service: the
// happy path with each capability, and every way the service can fail the exchange.
#include "p2p/hostchannel/registration.h"

#include <future>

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

struct FakeTargets final : MutableEnabledTargetProvider {
  mutable std::mutex mu;
  EnabledTargetSnapshot snapshot;
  std::function<void()> on_read;  // runs after each read
  EnabledTargetSnapshot Snapshot() const override {
    EnabledTargetSnapshot s;
    {
      std::lock_guard l(mu);
      s = snapshot;
    }
    if (on_read) on_read();
    return s;
  }
};

struct Source final : AdmissionSource {
  std::shared_ptr<FakeTargets> targets = std::make_shared<FakeTargets>();
  std::shared_ptr<const MutableEnabledTargetProvider> Targets() const override { return targets; }
  std::shared_ptr<hostadapter::Admission> BindHostRegistration(const Context&, SendFunc, const HostRegistration&) override {
    return nullptr;
  }
  Status HandleHostFrame(const Context&, std::string_view, const std::function<Status(std::string_view)>&) override {
    return Fail(Error::New("unused"));
  }
};

class RegistrationTest : public ::testing::Test {
 protected:
  FakeClock clock{Time::FromUnixSeconds(kNow)};
  testing::V3Service service{std::string(avt::kIssuer), std::string(avt::kEnvironment)};
  testing::Tuple tuple{3, 9, encoding::Base64UrlEncode(Bytes(32, std::byte{4}))};

  hostadapter::SupervisorConfig Settings() {
    auto c = hostadapter::testing::Settings(clock, service.URL(), std::make_shared<hostadapter::testing::UnusedStore>(),
                                            std::make_shared<ruri::testing::FakePolicyStore>(), service.Trusting());
    c.FramePins = service.Pins();
    return *hostadapter::normalize(c);
  }
  // Runs the registration against the scripted service; the service's view comes back in seen.
  Result<Registered> Run(const hostadapter::SupervisorConfig& c, Fault fault, testing::Seen& seen) {
    auto served = std::async(std::launch::async, [&] { return service.ServeRegistration(kNow, tuple, fault); });
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto r = Register(ctx, tuple.generation, tuple.revision, tuple.digest, c);
    seen = served.get();
    return r;
  }
};

TEST_F(RegistrationTest, ProvesTheConnectorKeyAndHandsOverTheChannel) {
  auto c = Settings();
  testing::Seen seen;
  auto r = Run(c, Fault::kNone, seen);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.host_id, c.HostID);
  EXPECT_EQ(seen.capability, "ruzozar-session-auth-v3-unattended-v1");
  const auto& info = r->registration.info;
  EXPECT_EQ(info.ChannelID, seen.channel_id);
  EXPECT_EQ(info.HostID, c.HostID);
  EXPECT_EQ(info.AssociationGeneration, 3u);
  EXPECT_EQ(info.Scope, "serve");
  EXPECT_TRUE(info.Associated);
  EXPECT_EQ(info.SocketIdentity.size(), 22u);
  EXPECT_TRUE(r->registration.snapshot.valid());
  EXPECT_FALSE(r->registration.streamSupport);
  // The connection stays open for the channel: a frame from the service still arrives.
  seen.session->Send("{}");
  auto m = r->ws->Read(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->data.view(), "{}");
}

TEST_F(RegistrationTest, CapabilityFollowsTheStreamEndpoint) {
  for (bool stream : {false, true}) {
    auto source = std::make_shared<Source>();
    source->targets->snapshot = {"targets-7", {{"rdp", "127.0.0.1:3389"}}};
    if (stream) source->targets->snapshot.Endpoints["stream"] = "127.0.0.1:9000";
    auto c = Settings();
    c.Admission = source;
    testing::Seen seen;
    auto r = Run(c, Fault::kNone, seen);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(seen.capability, stream ? "ruzozar-session-auth-v3-unattended-stream-v1"
                                      : "ruzozar-session-auth-v3-unattended-v1");
    EXPECT_EQ(r->registration.streamSupport, stream);
    EXPECT_EQ(servingCapability(source.get()).second, "targets-7");
  }
}

TEST_F(RegistrationTest, TargetsThatChangeDuringTheExchangeFailIt) {
  auto source = std::make_shared<Source>();
  source->targets->snapshot = {"v1", {{"rdp", "127.0.0.1:3389"}}};
  // The first read describes the proof; the change lands before the second.
  source->targets->on_read = [t = source->targets.get()] {
    std::lock_guard l(t->mu);
    t->snapshot.Version = "v2";
  };
  auto c = Settings();
  c.Admission = source;
  testing::Seen seen;
  auto r = Run(c, Fault::kNone, seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(seen.error, "");  // the service acknowledged it
  EXPECT_TRUE(Is(r.error(), hostadapter::ErrServerAgreementRequired())) << r.error().Text();
}

TEST_F(RegistrationTest, EveryServiceFaultFailsAndCutsTheConnection) {
  struct Case {
    Fault fault;
    std::string want;  // "agreement", a "stage:code", or "read" for the socket's own error
  } cases[] = {
      {Fault::kBinaryChallenge, "agreement"},
      {Fault::kWireError, "agreement"},
      {Fault::kWrongKind, "agreement"},
      {Fault::kUnknownKid, "signature-rejected:SIGNATURE"},
      {Fault::kForgedChallenge, "signature-rejected:SIGNATURE"},
      {Fault::kOtherRevision, "signature-rejected:EXPECTATION"},
      {Fault::kFutureChallenge, "signature-rejected:EXPECTATION"},
      {Fault::kExpiredChallenge, "signature-rejected:EXPECTATION"},
      {Fault::kOversize, "read"},
      {Fault::kSilence, "read"},
      {Fault::kForgedAuthOK, "signature-rejected:SIGNATURE"},
      {Fault::kOtherCapability, "signature-rejected:EXPECTATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    auto settings = Settings();
    testing::Seen seen;
    Result<Registered> r = Fail(Error::New("not run"));
    if (c.fault == Fault::kSilence) {
      // Nothing comes: only the caller's context bounds the wait.
      auto served = std::async(std::launch::async, [&] { return service.ServeRegistration(kNow, tuple, c.fault); });
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
      r = Register(ctx, tuple.generation, tuple.revision, tuple.digest, settings);
      seen = served.get();
    } else {
      r = Run(settings, c.fault, seen);
    }
    ASSERT_FALSE(r);
    if (c.want == "agreement") {
      EXPECT_TRUE(Is(r.error(), hostadapter::ErrServerAgreementRequired())) << r.error().Text();
    } else if (c.want != "read") {
      const auto* w = ruzozarwirev3::AsWireError(r.error());
      ASSERT_NE(w, nullptr) << r.error().Text();
      EXPECT_EQ(w->Text(), c.want);
    }
    ASSERT_TRUE(seen.session);
    EXPECT_TRUE(seen.session->WaitClosed(std::chrono::seconds(5)).closed);
  }
}

TEST_F(RegistrationTest, PinsOfAnotherEnvironmentNeverRegister) {
  auto c = Settings();
  c.FramePins = *ruzozarwirev3::NewServerPins(std::string(avt::kIssuer), "staging", "sig-test-1",
                                              Bytes(service.Pins().Key("sig-test-1")->pub.begin(),
                                                    service.Pins().Key("sig-test-1")->pub.end()));
  testing::Seen seen;
  auto r = Run(c, Fault::kNone, seen);
  ASSERT_FALSE(r);
  const auto* w = ruzozarwirev3::AsWireError(r.error());
  ASSERT_NE(w, nullptr) << r.error().Text();
  EXPECT_EQ(w->code, "EXPECTATION");
}

TEST_F(RegistrationTest, AClockOutsideTheContractRangeRefuses) {
  auto c = Settings();
  c.Now = [] { return Time::FromUnixSeconds(0); };
  testing::Seen seen;
  auto r = Run(c, Fault::kNone, seen);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), hostadapter::ErrServerAgreementRequired())) << r.error().Text();
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
