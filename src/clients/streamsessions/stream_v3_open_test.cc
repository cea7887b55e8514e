#include "clients/streamsessions/stream_v3_open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "clients/streamsessions/open_errors.h"
#include "clients/streamsessions/stream_connection_testing.h"
#include "clients/streamsessions/stream_v3_link.h"
#include "clients/streamsessions/stream_v3_testing.h"
#include "p2p/session/lease.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::streamsessions {
namespace {

namespace sc = p2p::streamcredentialv1;

constexpr std::string_view kPrincipal = "11111111-1111-4111-8111-111111111111:22222222-2222-4222-8222-222222222222";
constexpr std::string_view kHost = "abcdefghij0123456789abcdefghij01";

// The order in which the fakes were released.
struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return entries;
  }
};

struct FakeLease final : ruri::TokenLease {
  std::string Bearer() override { return "bearer-1"; }
  void Close() override { ++closes; }
  Time ExpiresAt() override { return Time::FromUnixSeconds(2'000'000'000); }
  std::string Principal() override { return std::string(kPrincipal); }
  std::shared_ptr<const sync::Signal> Retired() override { return retired; }
  std::atomic<int> closes{0};
  std::shared_ptr<sync::Signal> retired = std::make_shared<sync::Signal>();
};

struct OpenFence final : ruzozaradmission::Authority {
  Status CommitIfCurrent(const Context&, const ruzozaradmission::Binding&,
                         const std::function<Status()>& step) override {
    return step();
  }
  std::function<void()> OnRetired(const ruzozaradmission::Binding&, std::function<void()>) override {
    return [] {};
  }
};

struct FakeCredential final : StreamV3Credential {
  explicit FakeCredential(Journal& j) : journal(j) {}
  p2p::ruriclient::ClientStreamPrelude Prelude() override { return nullptr; }
  void Retire() override { journal.Add("credential retired"); }
  void Close() override { journal.Add("credential closed"); }
  std::optional<Error> PreludeFailure() override { return prelude_failure; }
  Status Ready(const Context&) override { return ready; }
  Journal& journal;
  std::optional<Error> prelude_failure;
  Status ready = Ok();
};

struct FakeDevice final : StreamV3Device {
  explicit FakeDevice(Journal& j) : journal(j) {}
  Status Commit(const Context&, const std::function<Status()>& step) override { return step(); }
  std::function<void()> OnRetired(std::function<void()>) override {
    return [this] { journal.Add("retirement detached"); };
  }
  p2p::ruriclient::ClientDeviceAdmissionV3 Device() override { return device; }
  void Close() override { journal.Add("device closed"); }
  Journal& journal;
  p2p::ruriclient::ClientDeviceAdmissionV3 device;
};

struct FakeLoopback final : StreamV3Loopback {
  explicit FakeLoopback(Journal& j) : journal(j) {}
  p2p::outbound::TCPAddress Address() override { return {}; }
  void Close() override { journal.Add("endpoint closed"); }
  Journal& journal;
};

struct FakeClient final : StreamV3Client {
  explicit FakeClient(Journal& j) : journal(j) {}
  ruzozaradmission::Binding Binding() override { return refined; }
  std::shared_ptr<ruzozaradmission::Factor> Factor() override { return nullptr; }
  std::shared_ptr<ruzozaradmission::Continuation> Continuation() override { return nullptr; }
  Status TakeConnection() override { return take; }
  Result<std::shared_ptr<StreamV3Loopback>> ServeLoopback(const Context&) override {
    if (!serve) return Fail(Error::New("no listener"));
    return std::shared_ptr<StreamV3Loopback>(std::make_shared<FakeLoopback>(journal));
  }
  std::function<std::string()> NetworkTransport() override {
    return [] { return std::string("ruri-direct"); };
  }
  std::shared_ptr<StreamStatusPort> StatusPort() override { return nullptr; }
  StreamSASRequest SASRequest() override { return nullptr; }
  std::shared_ptr<const sync::Signal> Done() override { return done; }
  void Close() override { journal.Add("client closed"); }
  Journal& journal;
  ruzozaradmission::Binding refined = Refined(Resolved());
  Status take = Ok();
  bool serve = true;
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
};

struct FakeRun final : StreamV3Run {
  Status Run(bool) override { return result; }
  Status result = Ok();
};

struct FakeLink final : StreamV3Link {
  bool RelayOnly() override { return false; }
  Result<std::shared_ptr<StreamV3Credential>> NewCredentialAttempt(
      const Context& ctx, std::function<Status(const Context&, const std::function<Status()>&)> commit) override {
    ++credentials;
    outer = commit;
    early = commit(ctx, [] { return Ok(); });
    return std::shared_ptr<StreamV3Credential>(credential);
  }
  Result<std::shared_ptr<StreamV3Device>> CaptureAdmissionDevice(const Context&, std::shared_ptr<ruri::TokenLease>,
                                                                 std::function<void()>) override {
    ++captures;
    return std::shared_ptr<StreamV3Device>(device);
  }
  Result<std::shared_ptr<StreamV3Client>> OpenClient(const Context&, p2p::ruriclient::ClientAdmissionConfigV3 cfg,
                                                     const ruzozaradmission::Binding&) override {
    config = std::move(cfg);
    return std::shared_ptr<StreamV3Client>(client);
  }
  Result<std::shared_ptr<StreamV3Run>> NewAdmissionAttempt(const Context&, const ruzozaradmission::Binding&,
                                                           ruzozaradmission::Dependencies d) override {
    deps = std::move(d);
    return std::shared_ptr<StreamV3Run>(run);
  }

  Journal journal;
  std::shared_ptr<FakeCredential> credential = std::make_shared<FakeCredential>(journal);
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>(journal);
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(journal);
  std::shared_ptr<FakeRun> run = std::make_shared<FakeRun>();
  std::function<Status(const Context&, const std::function<Status()>&)> outer;
  Status early = Ok();
  int credentials = 0;
  int captures = 0;
  p2p::ruriclient::ClientAdmissionConfigV3 config;
  ruzozaradmission::Dependencies deps;
};

struct FakeResolver final : RuzOzarTargetResolver {
  Result<RuzOzarNativeTarget> ResolveRuzOzarTarget(const Context&, const profile::RuriTarget&) override {
    return RuzOzarNativeTarget{binding, host, "Office PC", false};
  }
  ruzozaradmission::Binding binding = Resolved();
  std::shared_ptr<ruzozaradmission::Authority> host = std::make_shared<OpenFence>();
};

struct FakeStore final : RuzOzarProtectedStore {
  Result<Secret> Load(const Context&, const ruzozaradmission::Observation&) override {
    return Fail(Error::New("unused"));
  }
  void MarkUnavailable() override {}
  Result<ruzozaradmission::Observation> Observe(const Context&, const ruzozaradmission::SecretKey&) override {
    return Fail(Error::New("unused"));
  }
  Result<std::shared_ptr<ruzozaradmission::StagedSecret>> Stage(const Context&, const ruzozaradmission::Observation&,
                                                                const Secret&) override {
    return Fail(Error::New("unused"));
  }
  Result<std::shared_ptr<ruzozaradmission::Deletion>> Tombstone(const Context&,
                                                                const ruzozaradmission::SecretKey&) override {
    return Fail(Error::New("unused"));
  }
  Status Validate(const ruzozaradmission::Observation&) override { return Ok(); }
  Result<std::shared_ptr<ruzozaradmission::Authority>> CustodyFence(const ruzozaradmission::Binding&) override {
    if (!fence) return std::shared_ptr<ruzozaradmission::Authority>();
    return std::shared_ptr<ruzozaradmission::Authority>(std::make_shared<OpenFence>());
  }
  bool fence = true;
};

struct FakeCustody final : RuzOzarCustody {
  Result<std::shared_ptr<RuzOzarProtectedStore>> ApprovedRuzOzarStore(const Context&,
                                                                      const ruzozaradmission::Binding&) override {
    ++asked;
    if (refuse) return Fail(Error::New("store refused"));
    return std::shared_ptr<RuzOzarProtectedStore>(store);
  }
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  bool refuse = false;
  int asked = 0;
};

struct FakeAdmissionClock final : p2p::clientadmission::Clock {
  Result<Time> Now() override { return Time::FromUnixSeconds(1'900'000'000); }
};

// One admission's collaborators, all fakes.
struct OpenBed {
  OpenBed() {
    peer_.principal = std::string(kPrincipal);
    peer_.hostID = std::string(kHost);
    resolver_->binding.Principal = std::string(kPrincipal);
    resolver_->binding.HostID = std::string(kHost);
    link_.client->refined = Refined(resolver_->binding);
    peer_.connectorPub = Bytes(32, std::byte{0x11});
    peer_.tag = "stream";
    EXPECT_EQ(peer_.Logical().HostID, kHost);
    deps_.Resolver = resolver_;
    deps_.Custody = custody_;
    deps_.Config.Clock = std::make_shared<FakeAdmissionClock>();
    deps_.Config.LeaseVerifier = &verifier_;
    const ruzozaradmission::Binding b = Resolved();
    link_.device->device.Grant.ConnectorPub = Bytes(b.ConnectorKey.begin(), b.ConnectorKey.end());
    session_ = {"doc-1", 2, [] { return true; }, "s-1", nullptr};
  }
  StreamV3Opened Open() {
    return openStreamV3(Context::Background(), session_, link_, lease_, profile::RuriTarget{}, peer_, deps_,
                        connection_);
  }
  std::string Code(const StreamV3Opened& o) { return o.status ? std::string() : o.status.error().Text(); }

  FakeClock clock_;
  FakeLink link_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeCustody> custody_ = std::make_shared<FakeCustody>();
  p2p::session::LeaseVerifier verifier_;
  RuzOzarStreamV3Dependencies deps_;
  std::shared_ptr<FakeLease> lease_ = std::make_shared<FakeLease>();
  ruri::ResolvedRuriPeer peer_;
  StreamV3Session session_;
  std::shared_ptr<streamConnection> connection_ = streamConnection::newStreamConnection(
      Context::Background(clock_), 1, std::make_shared<FakeStreamControlAuthority>());
};

// A change to the bed and the code the open then fails with.
struct BedCase {
  std::string name;
  std::function<void(OpenBed&)> change;
  std::string code;
};

// A fresh bed with the case's change, opened; the code is checked.
std::pair<std::unique_ptr<OpenBed>, StreamV3Opened> OpenChanged(const BedCase& k) {
  auto bed = std::make_unique<OpenBed>();
  k.change(*bed);
  StreamV3Opened opened = bed->Open();
  EXPECT_EQ(bed->Code(opened), k.code);
  return {std::move(bed), std::move(opened)};
}

TEST(OpenStreamV3Test, AHostCodeAdmissionWiresTheConnectionAndCleansUpOnce) {
  OpenBed t;
  StreamV3Opened opened = t.Open();
  ASSERT_TRUE(opened.status) << t.Code(opened);
  // Before the device was captured the outer commit refused.
  ASSERT_FALSE(t.link_.early);
  EXPECT_EQ(t.link_.early.error().Text(), "STREAM_CREDENTIAL_DENIED");
  EXPECT_TRUE(t.link_.outer(Context::Background(), [] { return Ok(); }));
  // A host code never asks the custody; the attempt gets no store.
  EXPECT_EQ(t.custody_->asked, 0);
  EXPECT_EQ(t.link_.deps.Store, nullptr);
  EXPECT_NE(t.link_.deps.Factor, nullptr);
  EXPECT_NE(t.link_.deps.Input, nullptr);
  EXPECT_EQ(t.link_.config.Authorization.SecondFactor, "host-code");
  EXPECT_TRUE(t.link_.config.Authorization.TwoFactorRequired);
  EXPECT_EQ(t.link_.config.Token.view(), "bearer-1");
  // The connection reads the admission's transport and ends with it.
  EXPECT_EQ(t.connection_->networkStatus().first, "ruri-direct");
  EXPECT_EQ(t.connection_->done(), t.link_.client->done);
  ASSERT_NE(opened.endpoint, nullptr);
  ASSERT_TRUE(opened.automationAdmit);
  EXPECT_TRUE(opened.automationAdmit([] { return Ok(); }));
  EXPECT_EQ(t.lease_->closes.load(), 0);  // the device's endpoint owns it
  EXPECT_TRUE(t.link_.journal.Get().empty());

  opened.cleanup();
  opened.cleanup();
  const std::vector<std::string> order = {"credential retired",  "endpoint closed", "client closed",
                                          "retirement detached", "device closed",   "credential closed"};
  EXPECT_EQ(t.link_.journal.Get(), order);
}

TEST(OpenStreamV3Test, MissingDependenciesAndIncompleteBindingsCloseTheLease) {
  OpenBed t;
  const BedCase cases[] = {
      {"no resolver", [](OpenBed& t) { t.deps_.Resolver.reset(); }, "STREAM_CREDENTIAL_UNSUPPORTED"},
      {"no clock", [](OpenBed& t) { t.deps_.Config.Clock.reset(); }, "STREAM_CREDENTIAL_UNSUPPORTED"},
      {"no lease verifier", [](OpenBed& t) { t.deps_.Config.LeaseVerifier = nullptr; },
       "STREAM_CREDENTIAL_UNSUPPORTED"},
      {"sid already set", [](OpenBed& t) { t.resolver_->binding.SID = "sid"; }, "STREAM_CREDENTIAL_DENIED"},
      {"no host fence", [](OpenBed& t) { t.resolver_->host.reset(); }, "STREAM_CREDENTIAL_DENIED"},
      {"another session", [](OpenBed& t) { t.session_.sessionID = "s-2"; }, "STREAM_CREDENTIAL_DENIED"},
      {"another host", [](OpenBed& t) { t.peer_.hostID = "host-10"; }, "STREAM_CREDENTIAL_DENIED"},
  };
  for (const BedCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto [fresh, opened] = OpenChanged(k);
    EXPECT_EQ(fresh->lease_->closes.load(), 1);
    EXPECT_EQ(fresh->link_.credentials, 0);
  }
  // No lease at all.
  t.lease_.reset();
  EXPECT_EQ(t.Code(t.Open()), "STREAM_CREDENTIAL_UNSUPPORTED");
}

TEST(OpenStreamV3Test, UnattendedPasswordCustodyRefusalsAfterTheDeviceWasCaptured) {
  OpenBed t;
  t.resolver_->binding.Mode = ruzozaradmission::Mode::kUnattendedPassword;
  const BedCase cases[] = {
      {"no custody", [](OpenBed& t) { t.deps_.Custody.reset(); },
       "STREAM_CREDENTIAL_CUSTODY_PROTECTED_STORE_UNAVAILABLE"},
      {"store refused", [](OpenBed& t) { t.custody_->refuse = true; },
       "STREAM_CREDENTIAL_CUSTODY_PROTECTED_STORE_REFUSED"},
      {"no fence", [](OpenBed& t) { t.custody_->store->fence = false; },
       "STREAM_CREDENTIAL_CUSTODY_PROTECTED_STORE_FENCE"},
  };
  for (const BedCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto fresh = std::make_unique<OpenBed>();
    fresh->resolver_->binding.Mode = ruzozaradmission::Mode::kUnattendedPassword;
    k.change(*fresh);
    StreamV3Opened opened = fresh->Open();
    const engine::OpenError* outcome = kiv::As<engine::OpenError>(opened.status.error());
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->Result.Code, k.code);
    EXPECT_EQ(fresh->link_.captures, 1);
    const std::vector<std::string> order = {"credential retired", "device closed", "credential closed"};
    EXPECT_EQ(fresh->link_.journal.Get(), order);
    ASSERT_TRUE(opened.cleanup);
    opened.cleanup();
    EXPECT_EQ(fresh->link_.journal.Get(), order);
  }
  // With a store and its fence the attempt gets the store.
  t.link_.client->refined = Refined(t.resolver_->binding);
  StreamV3Opened opened = t.Open();
  ASSERT_TRUE(opened.status) << t.Code(opened);
  EXPECT_EQ(t.link_.deps.Store, t.custody_->store);
  EXPECT_EQ(t.link_.config.Authorization.SecondFactor, "unattended-password");
  opened.cleanup();
}

TEST(OpenStreamV3Test, LaterFailuresRunTheCleanupAndMapTheirCodes) {
  OpenBed t;
  const BedCase cases[] = {
      {"grant for a 31-byte key", [](OpenBed& t) { t.link_.device->device.Grant.ConnectorPub.pop_back(); },
       "STREAM_CREDENTIAL_DENIED"},
      {"refined binding for another host", [](OpenBed& t) { t.link_.client->refined.HostID = "host-10"; },
       "STREAM_CREDENTIAL_DENIED"},
      {"admission run failed", [](OpenBed& t) { t.link_.run->result = Fail(Error::New("factor refused")); },
       streamPreludeOpenError(std::nullopt, Error::New("factor refused")).Text()},
      {"credential not ready", [](OpenBed& t) { t.link_.credential->ready = Fail(sc::CodeError(sc::Code::kExpired)); },
       "STREAM_CREDENTIAL_EXPIRED"},
      {"no connection to take", [](OpenBed& t) { t.link_.client->take = Fail(Error::New("none")); },
       "STREAM_CREDENTIAL_DENIED"},
      {"no loopback endpoint", [](OpenBed& t) { t.link_.client->serve = false; }, "STREAM_NOT_READY"},
  };
  for (const BedCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto [fresh, opened] = OpenChanged(k);
    const std::vector<std::string> journal = fresh->link_.journal.Get();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.front(), "credential retired");
    EXPECT_EQ(journal.back(), "credential closed");
    EXPECT_EQ(fresh->connection_->done(), nullptr);
  }
}

// Over the link's own components: a Runtime without a stream-secret policy gets no credential
// attempt, and the open closes the lease before anything reaches the link.
TEST(OpenStreamV3Test, TheLinkRefusesACredentialAttemptWithoutAPolicy) {
  OpenBed t;
  std::unique_ptr<StreamV3Link> link = NewLinkStreamV3(LinkStreamV3Parts{});
  EXPECT_FALSE(link->RelayOnly());
  StreamV3Opened opened = openStreamV3(Context::Background(), t.session_, *link, t.lease_, profile::RuriTarget{},
                                       t.peer_, t.deps_, t.connection_);
  ASSERT_FALSE(opened.status);
  EXPECT_EQ(opened.status.error().Text(), "STREAM_CREDENTIAL_CUSTODY");
  EXPECT_EQ(t.lease_->closes.load(), 1);
  EXPECT_EQ(opened.credential, nullptr);
  EXPECT_EQ(LinkCredentialAttempt(t.link_.credential), nullptr);
}

}  // namespace
}  // namespace kiv::clients::streamsessions
