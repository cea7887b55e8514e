// A link Stream session through the composition root's session operations: the profile read from
// the vault's library, the engine factory's choice of the sealed stream engine and its link
// attempt, the retry through a reconnect cycle. No native engine exists in this build, so the
// link's admission and the native engine are the test's, and the native engine's eligibility is
// set through its test switch; without it (the product) every Stream open stays refused.
#include "clients/desktop/runtime_testing.h"
#include "clients/desktop/stream_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/lenient.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/desktop/runtime_start.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktop/session_testing.h"
#include "clients/identity/account_writes_testing.h"
#include "clients/identity/leases.h"
#include "clients/identity/permits_testing.h"
#include "clients/library/library.h"
#include "clients/ruri/authority_testing.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/outcome.h"
#include "clients/ruri/owned_testing.h"
#include "clients/sessions/sessions_testing.h"
#include "clients/streamsecretpolicy/policy.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/reconnect_start.h"
#include "clients/streamsessions/stream_connection.h"
#include "clients/streamsessions/stream_watch.h"
#include "clients/streamsessions/stream_runtime.h"
#include "clients/vault/store/store_testing.h"
#include "contract/contract.h"
#include "p2p/outbound/policy.h"

namespace kiv::clients::desktop {
namespace {

namespace ss = streamsessions;
namespace sc = p2p::streamcredentialv1;
namespace pt = identity::permits_testing;

constexpr std::string_view kPassphrase = "desktop stream test passphrase";
constexpr const char* kProfile = "p-st";

// The account's signalling tokens, leased from the signed-in coordinator.
struct CoordinatorTokens final : identity::SignalTokenSource {
  explicit CoordinatorTokens(std::shared_ptr<pt::FakeCoordinator> owner) : owner(std::move(owner)) {}
  Result<std::shared_ptr<identity::SignalTokenLease>> LeaseSignalToken(const Context& ctx) override {
    leased.fetch_add(1);
    return identity::LeaseSignalToken(owner, ctx);
  }
  std::shared_ptr<pt::FakeCoordinator> owner;
  std::atomic<int> leased{0};
};

struct FakeCredentialLease final : sc::CredentialLease {
  Status AuthorizeCertificate(const Context&, const sc::Setup&, ByteView) override { return Ok(); }
  Status ConfirmReady(const Context&, const sc::Setup&) override { return Ok(); }
  Status ConsumeNLA(const Context&, const sc::Setup&,
                    const std::function<Status(ByteView, ByteView, ByteView)>&) override {
    return Ok();
  }
  void Retire() override {}
};

struct FakeCredential final : ss::SealedStreamCredential {
  Result<streamcredential::ReadyLease> Ready(const Context&) override {
    sc::Setup setup;
    setup.Deadline = Time::FromUnixSeconds(1'900'000'000);
    return streamcredential::ReadyLease{std::make_shared<FakeCredentialLease>(), setup};
  }
  std::optional<Error> PreludeFailure() override { return std::nullopt; }
  std::optional<Error> CertificateFailure() override { return std::nullopt; }
  Status AdoptNativeStop(streamcredential::NativeStop) override { return Ok(); }
  Status Established() override { return Ok(); }
  void Close() override { closes.fetch_add(1); }
  std::atomic<int> closes{0};
};

// The link's resolution and v3 admission, ready at once on a loopback endpoint.
struct FakeLink final : ss::SealedStreamLink {
  Result<ruri::ResolvedRuriPeer> Resolve(const Context&, const ruri::Gate&, const std::string&,
                                         const profile::RuriTarget&,
                                         const std::shared_ptr<const ruri::ReconnectPinBinding>&, bool) override {
    resolutions.fetch_add(1);
    return peer;
  }
  ss::SealedStreamAdmitted AdmitV3(const Context&, desktopstate::Runtime&,
                                   const ss::SealedStreamAdmission& a) override {
    admissions.fetch_add(1);
    a.lease->Close();
    ss::SealedStreamAdmitted out;
    out.status = Ok();
    out.credential = credential;
    out.cleanup = [this] { cleanups.fetch_add(1); };
    out.loopback = p2p::outbound::TCPAddress{"127.0.0.1", 40111};
    out.automationAdmit = [](const std::function<Status()>& step) { return step(); };
    return out;
  }
  ss::SealedStreamAdmitted AdmitGate(const Context& ctx, desktopstate::Runtime& runtime,
                                     const ss::SealedStreamAdmission& a) override {
    return AdmitV3(ctx, runtime, a);
  }
  ruri::ResolvedRuriPeer peer;
  std::shared_ptr<FakeCredential> credential = std::make_shared<FakeCredential>();
  std::atomic<int> resolutions{0}, admissions{0}, cleanups{0};
};

// The native engine's handle; its one outcome is the test's or "closed" at close.
struct FakeNative final : engine::Handle {
  engine::Capabilities Capabilities() override { return {.Canvas = true}; }
  Status Close() override {
    closes.fetch_add(1);
    End(engine::Outcome{"closed", {}});
    return Ok();
  }
  void End(engine::Outcome outcome) {
    std::lock_guard lock(mu);
    if (done->Closed()) return;
    done->TrySend(std::move(outcome));
    done->Close();
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  std::mutex mu;
  std::atomic<int> closes{0};
  std::shared_ptr<engine::OutcomeQueue> done = std::make_shared<engine::OutcomeQueue>(1);
};

struct FakeNativeEngine final : engine::SessionEngine {
  explicit FakeNativeEngine(std::shared_ptr<FakeNative> handle) : handle_(std::move(handle)) {}
  Result<std::shared_ptr<engine::Handle>> Open(const Context&) override {
    return std::shared_ptr<engine::Handle>(handle_);
  }
  std::shared_ptr<FakeNative> handle_;
};

// A canvas host that retires stream surfaces and answers their readiness: a generation's surface
// is ready once the test says so.
struct FakeCanvas final : desktopstate::CanvasHost, ss::StreamSurfaceRetirer, ss::StreamSurfaceReadiness {
  void Close() override {}
  Status CloseError() override { return Ok(); }
  void Revoke(const std::string&, std::uint64_t) override {}
  Status RetireStream(const std::shared_ptr<desktopstate::Document>&, const std::string&,
                      std::uint64_t generation) override {
    std::lock_guard lock(mu);
    retired.push_back(generation);
    return Ok();
  }
  bool StreamSurfaceReady(const std::shared_ptr<desktopstate::Document>&, const std::string&,
                          std::uint64_t generation) override {
    asked.fetch_add(1);
    return generation == ready.load();
  }
  std::vector<std::uint64_t> Retired() {
    std::lock_guard lock(mu);
    return retired;
  }
  std::mutex mu;
  std::vector<std::uint64_t> retired;  // guarded by mu
  std::atomic<std::uint64_t> ready{0};
  std::atomic<int> asked{0};
};

class StreamSessionsTest : public ruri::testing::OwnedEndpointFixture {
 protected:
  void SetUp() override {
    OwnedEndpointFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    Result<std::unique_ptr<Runtime>> made =
        testing::NewUnlockedRuntime({}, services_, dir_ + "/runtime.vault", &controls_, kPassphrase);
    ASSERT_TRUE(made) << made.error().Text();
    runtime_ = std::move(*made);
    streamsecretpolicy::Policy::Established policy = streamsecretpolicy::EstablishWithProbes(
        [] { return std::string("none"); }, nullptr, nullptr, [] { return streamsecretpolicy::DumpWarnings({}); });
    runtime_->streamSecretPolicy = std::move(policy.policy);
    ASSERT_NE(runtime_->streamSecretPolicy, nullptr);

    // The link runtime, whose signalling tokens the connect admission leases, then the link
    // session dependencies (a native engine must be eligible for those).
    account_->coordinator->SignIn(pt::kObject, std::chrono::hours(1));
    const Time now = account_->coordinator->fake_clock.Now();
    account_->coordinator->fake_provider.answer = [now](const Context&, const signin::ResourceTokenRequest& request) {
      signin::NativeAccessResult r;
      r.Epoch = request.Epoch;
      r.AttemptID = request.AttemptID;
      r.AccessToken = Secret(AsBytes(pt::TokenFor(pt::kTenant, pt::kObject, now + std::chrono::hours(1))));
      r.ExpiresAt = now + std::chrono::hours(1);
      r.Account = request.Account;
      r.Custody.generation = request.CustodyPermit.generation;
      return Result<signin::NativeAccessResult>(std::move(r));
    };
    signal_tokens_ = std::make_shared<CoordinatorTokens>(account_->coordinator);
    accountcomposition::RuzOzarDependencies deps;
    deps.Account = account_;
    deps.Tokens = signal_tokens_;
    deps.Deployment = {"signal.test", "stun.test", "https://signal.test", ""};
    (void)accountcomposition::ConfigureRuzOzar(*runtime_, deps);
    ASSERT_TRUE(accountcomposition::RuzOzarRuntimeOf(*runtime_));
    runtime_->SetNativeEngineEligibleForTesting(true);
    // The link of the fixture's paired host (it shares RDP and VNC, not Stream): its gate,
    // custody and token leases.
    tokens_->make = [this] { return Lease(); };
    ss::RuzOzarStreamV3Dependencies v3;
    ASSERT_TRUE(ss::ConfigureRuzOzarSessions(*runtime_, nullptr, &v3,
                                             [this](const std::shared_ptr<desktopstate::Document>&, const std::string&,
                                                    std::uint64_t, std::uint64_t) -> Result<ss::RuzOzarCapture> {
                                               captures_.fetch_add(1);
                                               return ss::RuzOzarCapture{authority_, tokens_, gate_};
                                             }));

    link_->peer.tag = "stream";
    link_->peer.hostID = "host-9";
    link_->peer.enrollmentKind = p2p::clientpairing::EnrollmentKind::kHostGranted;
    link_->peer.selector = {std::string(ruri::kAccessDeviceCapability), "device-key-1", "enrollment-1"};

    control_ = std::make_unique<SessionControl>(*runtime_);
    auto seams = std::make_shared<StreamSessionSeams>();
    seams->link = link_;
    seams->native = [this](const kivsession::Config& config) -> Result<std::shared_ptr<engine::SessionEngine>> {
      std::lock_guard lock(mu_);
      config_ = config;
      natives_.push_back(std::make_shared<FakeNative>());
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<FakeNativeEngine>(natives_.back()));
    };
    // No device library here: the profile counts as saved in its current form.
    seams->resave_required = [this](const std::string&) { return resave_.load(); };
    seams->track = [this](const Context&, const std::shared_ptr<ruri::Authority>&,
                          const std::shared_ptr<const ruri::ReconnectPinBinding>&,
                          ss::ReconnectRetire) -> Result<std::function<void()>> {
      tracked_.fetch_add(1);
      return std::function<void()>([this] { tracking_stops_.fetch_add(1); });
    };
    control_->SetStreamSessionSeams(seams);
    ASSERT_TRUE(runtime_->admit(document_));
    SaveStreamProfile();
  }
  void TearDown() override {
    if (runtime_) runtime_->Close();
    runtime_.reset();
    OwnedEndpointFixture::TearDown();
  }

  void SaveStreamProfile() {
    profile::ConnectionProfile p;
    ASSERT_TRUE(json::DecodeLenient(
        R"({"id":"p-st","schemaVersion":2,"provider":"stream","name":"Office","tags":[],
        "target":{"kind":"ruri","deviceId":")" +
            pin_.RuriRef + R"(","tag":"stream"},"promptPolicy":"ifMissing",
        "settings":{},"session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
        "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential_source":"kiv-link-ephemeral-v1"})",
        p));
    const std::uint64_t epoch = runtime_->Vault->State().Epoch;
    Status saved = runtime_->Vault->Read(epoch, [&](vault::Store& store) -> Status {
      library::VaultEditor editor(&store);
      return editor.Edit([&](profile::LibrarySnapshot& snapshot, vault::Tx&) {
        snapshot.Profiles.push_back(p);
        return Status(Ok());
      });
    });
    ASSERT_TRUE(saved) << saved.error().Text();
    LibraryRead read = control_->Library(document_);
    ASSERT_FALSE(read.Err) << read.Err->Text();
    revision_ = static_cast<std::int64_t>(read.Revision);
  }

  std::optional<sessions::Snapshot> WaitFor(const std::string& id, std::string_view state) {
    std::optional<sessions::Snapshot> seen;
    (void)sessions::Eventually([&] {
      seen = runtime_->Sessions->Snapshot(id);
      return seen && seen->State == state;
    });
    return seen;
  }
  std::shared_ptr<desktopstate::sessionMeta> Record(const std::string& id) {
    std::lock_guard source(runtime_->mu);
    auto found = runtime_->records.find(id);
    return found == runtime_->records.end() ? nullptr : found->second;
  }
  std::shared_ptr<FakeNative> Native(std::size_t i) {
    std::lock_guard lock(mu_);
    return i < natives_.size() ? natives_[i] : nullptr;
  }

  testing::NoControls controls_;
  testing::Custody services_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<SessionControl> control_;
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc-1", 2, nullptr);
  std::shared_ptr<identity::permits_testing::FakeAccountWrites> account_ =
      std::make_shared<identity::permits_testing::FakeAccountWrites>();
  std::shared_ptr<CoordinatorTokens> signal_tokens_;
  std::atomic<int> tracked_{0}, tracking_stops_{0};
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  std::atomic<int> captures_{0};
  std::atomic<bool> resave_{false};
  std::int64_t revision_ = 0;
  std::mutex mu_;
  kivsession::Config config_;                         // guarded by mu_
  std::vector<std::shared_ptr<FakeNative>> natives_;  // guarded by mu_
};

// Without an eligible native engine (the product) a Stream profile neither resolves nor opens,
// whatever the link offers.
TEST_F(StreamSessionsTest, WithoutAnEligibleNativeEngineStreamStaysRefused) {
  runtime_->SetNativeEngineEligibleForTesting(false);
  ResolvedProfile resolved = control_->resolveAny(document_, kProfile, revision_);
  ASSERT_TRUE(resolved.Err);
  EXPECT_EQ(resolved.Err->Text(), "session engine unavailable");
  Result<CommandOperations::SessionRef> connected = control_->Connect(document_, "op-1", kProfile, revision_);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(), "session engine unavailable");

  // A record of a Stream session (as a background resume would hold) gets no engine either.
  auto record = std::make_shared<desktopstate::sessionMeta>();
  record->provider = "stream";
  record->profile = kProfile;
  record->document = document_;
  record->expected.store(revision_);
  Result<std::shared_ptr<engine::SessionEngine>> engine = control_->newEngine(Context::Background(), record);
  ASSERT_FALSE(engine);
  EXPECT_EQ(link_->admissions.load(), 0);
  EXPECT_EQ(captures_.load(), 0);
}

// The profile rules of a Stream resolution once a native engine is eligible.
TEST_F(StreamSessionsTest, AStreamProfileThatMustBeSavedAgainIsUnsupported) {
  ResolvedProfile resolved = control_->resolveAny(document_, kProfile, revision_);
  EXPECT_FALSE(resolved.Err) << resolved.Err->Text();
  ASSERT_TRUE(resolved.Profile);
  EXPECT_TRUE(resolved.Profile->Stream);

  resave_.store(true);
  resolved = control_->resolveAny(document_, kProfile, revision_);
  ASSERT_TRUE(resolved.Err);
  EXPECT_EQ(resolved.Err->Text(), "STREAM_CREDENTIAL_UNSUPPORTED");
  Result<CommandOperations::SessionRef> connected = control_->Connect(document_, "op-1", kProfile, revision_);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(), "STREAM_CREDENTIAL_UNSUPPORTED");
  EXPECT_EQ(captures_.load(), 0);
}

// While Stream is unavailable (no ready stream-secret custody) the open answers the local
// custody outcome.
TEST_F(StreamSessionsTest, WithoutStreamCustodyTheOpenAnswersTheLocalCustodyOutcome) {
  runtime_->rdpMu.Lock();
  runtime_->nativeEngineAdmissionRequired = true;
  runtime_->rdpMu.Unlock();
  runtime_->streamSecretPolicy = nullptr;
  ResolvedProfile resolved = control_->resolveAny(document_, kProfile, revision_);
  ASSERT_TRUE(resolved.Err);
  const auto* open = As<engine::OpenError>(*resolved.Err);
  ASSERT_NE(open, nullptr) << resolved.Err->Text();
  EXPECT_TRUE(engine::IsStreamCustodyOutcome(open->Result.Code)) << open->Result.Code;
}

// The live path: the connect admission leases the account's signalling token, the session's
// engine is the sealed stream engine over the test's link and native engine, the record keeps the
// open's link attempt until the session's handle closes.
TEST_F(StreamSessionsTest, AConnectOpensTheSealedStreamEngineAndItsAttemptEndsWithTheSession) {
  Result<CommandOperations::SessionRef> connected = control_->Connect(document_, "op-1", kProfile, revision_);
  ASSERT_TRUE(connected) << connected.error().Text();
  EXPECT_GE(signal_tokens_->leased.load(), 1) << "the account's signalling service was asked";
  const std::string id = connected->first;
  ASSERT_TRUE(WaitFor(id, "connected"));
  EXPECT_EQ(captures_.load(), 1);
  EXPECT_EQ(link_->admissions.load(), 1);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(config_.Host, "127.0.0.1");
    EXPECT_EQ(config_.Port, 40111);
    EXPECT_TRUE(config_.SealedCredential);
  }
  std::shared_ptr<desktopstate::sessionMeta> record = Record(id);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->ruri);
  auto attempt = std::static_pointer_cast<ss::reconnectAttempt>(record->ruriWork);
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(attempt->joined->Fired()) << "the attempt lasts as long as the session";
  {
    std::lock_guard source(runtime_->mu);
    EXPECT_TRUE(record->stream) << "the session's stream control connection";
  }

  // One live link session per profile and document.
  Result<CommandOperations::SessionRef> again = control_->Connect(document_, "op-2", kProfile, revision_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "session already active");

  ASSERT_TRUE(control_->Disconnect(document_, id, connected->second));
  EXPECT_TRUE(sessions::Eventually([&] { return attempt->joined->Fired(); }));
  ASSERT_TRUE(Native(0));
  EXPECT_EQ(Native(0)->closes.load(), 1);
  EXPECT_EQ(link_->cleanups.load(), 1);
  EXPECT_EQ(link_->credential->closes.load(), 1);
}

// Signed out, the connect admission refuses a link profile before any session exists.
TEST_F(StreamSessionsTest, SignedOutALinkProfileIsRefusedAtAdmission) {
  account_->coordinator->Lapse();
  Result<CommandOperations::SessionRef> connected = control_->Connect(document_, "op-1", kProfile, revision_);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(), "signInRequired");
  EXPECT_EQ(captures_.load(), 0);
  std::lock_guard source(runtime_->mu);
  EXPECT_TRUE(runtime_->records.empty());
}

// The user's retry of a failed link session goes through a reconnect cycle: here the paired host
// no longer shares Stream, so the cycle's capture of the link ends it with the link's recovery and
// the session is not opened again.
TEST_F(StreamSessionsTest, ARetryOfALinkSessionRunsThroughItsReconnectCycle) {
  Result<CommandOperations::SessionRef> connected = control_->Connect(document_, "op-1", kProfile, revision_);
  ASSERT_TRUE(connected) << connected.error().Text();
  const std::string id = connected->first;
  ASSERT_TRUE(WaitFor(id, "connected"));
  ASSERT_TRUE(Native(0));
  // A failure the connection's watch does not reconnect by itself (a transient link code starts
  // an automatic cycle): the user retries.
  Native(0)->End(engine::Outcome{std::string(engine::kFailed), {}});
  std::optional<sessions::Snapshot> failed = WaitFor(id, "failed");
  ASSERT_TRUE(failed);
  std::shared_ptr<desktopstate::sessionMeta> record = Record(id);
  ASSERT_TRUE(record);
  const int captures_before = captures_.load();

  Result<CommandOperations::SessionRef> retried =
      control_->Retry(document_, "op-2", id, static_cast<std::int64_t>(failed->Generation), kProfile, revision_);
  ASSERT_FALSE(retried);
  EXPECT_TRUE(Is(retried.error(), ruri::ErrTargetNoLongerShared())) << retried.error().Text();
  EXPECT_EQ(captures_.load(), captures_before + 1) << "the cycle captured the document's link";
  EXPECT_EQ(tracked_.load(), 0);
  std::shared_ptr<ss::ruzOzarReconnect> cycle;
  {
    std::lock_guard source(runtime_->mu);
    cycle = std::static_pointer_cast<ss::ruzOzarReconnect>(record->reconnect);
  }
  ASSERT_TRUE(cycle) << "the record carries the cycle";
  EXPECT_FALSE(cycle->active.load());
  EXPECT_TRUE(cycle->done->Fired());
  const ruri::Recovery expected = ruri::RecoveryFor(ruri::NetworkOutcome(ruri::ErrTargetNoLongerShared()));
  EXPECT_EQ(cycle->snapshot().state, expected.State);
  EXPECT_EQ(cycle->snapshot().reason, expected.Reason);
  // No second open: the session stays at the failed generation.
  std::optional<sessions::Snapshot> after = runtime_->Sessions->Snapshot(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Generation, failed->Generation);
  EXPECT_EQ(Native(1), nullptr);
}


// A retry that succeeds: the host shares Stream, the cycle's capture of the link succeeds and is
// tracked by the link gate's own tracking, the cycle opens the next generation, which connects;
// the old generation's link, native engine and stream connection are let go, and the new one's
// when the session ends, with the cycle and its host registration.
TEST_F(StreamSessionsTest, ASuccessfulRetryOpensTheNextGenerationAndLetsGoOfTheOldLink) {
  // The host paired again, now sharing Stream; the gate tracks the cycle (no tracker of the test's).
  f_.targets = {"rdp", "stream", "vnc"};
  Result<ruri::HostPinRecord> shared = Pair(ruri::testing::kOperation2);
  ASSERT_TRUE(shared) << shared.error().Text();
  auto seams = std::make_shared<StreamSessionSeams>(*control_->StreamSeams());
  seams->track = nullptr;
  control_->SetStreamSessionSeams(seams);
  auto intents = [this] {
    std::size_t n = 0;
    EXPECT_TRUE(fences_->WithMutation(f_.principal, f_.host.host_id, [&](ruri::HostMutation& m) -> Status {
      n = m.intents ? m.intents->size() : 0;
      return Ok();
    }));
    return n;
  };

  Result<CommandOperations::SessionRef> connected = control_->Connect(document_, "op-1", kProfile, revision_);
  ASSERT_TRUE(connected) << connected.error().Text();
  const std::string id = connected->first;
  ASSERT_TRUE(WaitFor(id, "connected"));
  std::shared_ptr<desktopstate::sessionMeta> record = Record(id);
  ASSERT_TRUE(record);
  std::shared_ptr<ss::reconnectAttempt> old_attempt;
  std::shared_ptr<ss::streamConnection> old_stream;
  {
    std::lock_guard source(runtime_->mu);
    old_attempt = std::static_pointer_cast<ss::reconnectAttempt>(record->ruriWork);
    old_stream = std::static_pointer_cast<ss::streamConnection>(record->stream);
  }
  ASSERT_TRUE(old_attempt);
  ASSERT_TRUE(old_stream);
  ASSERT_TRUE(Native(0));
  // A failure the connection's watch does not reconnect by itself (a transient link code starts
  // an automatic cycle): the user retries.
  Native(0)->End(engine::Outcome{std::string(engine::kFailed), {}});
  std::optional<sessions::Snapshot> failed = WaitFor(id, "failed");
  ASSERT_TRUE(failed);
  const std::uint64_t old_generation = failed->Generation;
  EXPECT_TRUE(sessions::Eventually([&] { return old_attempt->joined->Fired(); }));
  EXPECT_EQ(link_->cleanups.load(), 1) << "the lost generation's admission is cleaned up";
  EXPECT_EQ(link_->credential->closes.load(), 1);

  sessions::Subscription feed = runtime_->Sessions->Subscribe();
  Result<CommandOperations::SessionRef> retried =
      control_->Retry(document_, "op-2", id, static_cast<std::int64_t>(old_generation), kProfile, revision_);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(retried->first, id);
  EXPECT_EQ(tracked_.load(), 0) << "the test's tracker is not asked";
  std::shared_ptr<ss::ruzOzarReconnect> cycle;
  {
    std::lock_guard source(runtime_->mu);
    cycle = std::static_pointer_cast<ss::ruzOzarReconnect>(record->reconnect);
  }
  ASSERT_TRUE(cycle);

  // The next generation connects over a new admission and native engine; the cycle shows ready.
  std::optional<sessions::Snapshot> back = WaitFor(id, "connected");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Generation, old_generation + 1);
  EXPECT_TRUE(sessions::Eventually([&] { return cycle->snapshot() == ss::LinkRecovery{"ready", "none"}; }))
      << cycle->snapshot().state << "/" << cycle->snapshot().reason;
  EXPECT_TRUE(cycle->active.load()) << "a user's cycle keeps supervising the session";
  EXPECT_EQ(cycle->generation.load(), back->Generation);
  EXPECT_EQ(link_->admissions.load(), 2);
  ASSERT_TRUE(Native(1));
  EXPECT_EQ(Native(1)->closes.load(), 0);
  EXPECT_EQ(intents(), 1u) << "the gate tracks the host while the cycle runs";
  {
    std::lock_guard source(runtime_->mu);
    auto attempt = std::static_pointer_cast<ss::reconnectAttempt>(record->ruriWork);
    ASSERT_TRUE(attempt);
    EXPECT_NE(attempt, old_attempt);
    EXPECT_EQ(attempt->cycle, cycle) << "the new open is the cycle's attempt";
    EXPECT_FALSE(attempt->joined->Fired());
    auto stream = std::static_pointer_cast<ss::streamConnection>(record->stream);
    ASSERT_TRUE(stream);
    EXPECT_NE(stream, old_stream);
    EXPECT_EQ(stream->generation(), back->Generation);
    EXPECT_FALSE(stream->retired());
  }
  // The old generation's link is all let go: its native engine, admission and connection.
  EXPECT_EQ(Native(0)->closes.load(), 1);
  EXPECT_EQ(link_->cleanups.load(), 1);
  EXPECT_TRUE(old_stream->retired());

  // What the session manager reported since the retry: the next generation connecting, then
  // connected; nothing of the old generation and nothing failed.
  std::vector<std::pair<std::uint64_t, std::string>> events;
  while (std::optional<sessions::Event> e = feed.Events->TryReceive()) {
    if (e->Snapshot.ID == id) events.emplace_back(e->Snapshot.Generation, e->Snapshot.State);
  }
  feed.Cancel();
  const std::vector<std::pair<std::uint64_t, std::string>> want = {{back->Generation, "connecting"},
                                                                   {back->Generation, "connected"}};
  EXPECT_EQ(events, want);

  // The user's disconnect ends the session, the cycle and the host registration.
  ASSERT_TRUE(control_->Disconnect(document_, id, static_cast<std::int64_t>(back->Generation)));
  EXPECT_TRUE(sessions::Eventually([&] { return cycle->done->Fired(); }));
  EXPECT_FALSE(cycle->active.load());
  EXPECT_TRUE(sessions::Eventually([&] { return Native(1)->closes.load() == 1; }));
  EXPECT_TRUE(sessions::Eventually([&] { return link_->cleanups.load() == 2; }));
  EXPECT_EQ(link_->credential->closes.load(), 2);
  EXPECT_EQ(intents(), 0u);
  EXPECT_FALSE(cycle->link_authority());
  EXPECT_FALSE(cycle->pin_binding());
  EXPECT_EQ(Native(2), nullptr) << "no third open";
}


// An automatic cycle (what the watch starts when the host switches desktops under a live stream)
// that succeeds: the old stream is drained (its surface retired, its generation failed as a lost
// transport, its native engine and admission let go), the next generation connects and, once the
// canvas host reports its surface ready, the cycle ends ready and lets go of its link.
TEST_F(StreamSessionsTest, AnAutomaticCycleEndsReadyOnceTheNewStreamSurfaceIs) {
  f_.targets = {"rdp", "stream", "vnc"};
  Result<ruri::HostPinRecord> shared = Pair(ruri::testing::kOperation2);
  ASSERT_TRUE(shared) << shared.error().Text();
  auto seams = std::make_shared<StreamSessionSeams>(*control_->StreamSeams());
  seams->track = nullptr;
  control_->SetStreamSessionSeams(seams);
  auto canvas = std::make_shared<FakeCanvas>();
  runtime_->SetRDPCanvas(canvas);
  auto intents = [this] {
    std::size_t n = 0;
    EXPECT_TRUE(fences_->WithMutation(f_.principal, f_.host.host_id, [&](ruri::HostMutation& m) -> Status {
      n = m.intents ? m.intents->size() : 0;
      return Ok();
    }));
    return n;
  };

  Result<CommandOperations::SessionRef> connected = control_->Connect(document_, "op-1", kProfile, revision_);
  ASSERT_TRUE(connected) << connected.error().Text();
  const std::string id = connected->first;
  std::optional<sessions::Snapshot> first = WaitFor(id, "connected");
  ASSERT_TRUE(first);
  std::shared_ptr<desktopstate::sessionMeta> record = Record(id);
  ASSERT_TRUE(record);
  std::shared_ptr<ss::streamConnection> old_stream;
  {
    std::lock_guard source(runtime_->mu);
    old_stream = std::static_pointer_cast<ss::streamConnection>(record->stream);
  }
  ASSERT_TRUE(old_stream);
  canvas->ready.store(first->Generation + 1);

  sessions::Subscription feed = runtime_->Sessions->Subscribe();
  ss::RuntimeAutomaticReconnectStart(*runtime_, ReconnectStartPartsOf(*control_, *seams))(record, old_stream);
  std::shared_ptr<ss::ruzOzarReconnect> cycle;
  {
    std::lock_guard source(runtime_->mu);
    cycle = std::static_pointer_cast<ss::ruzOzarReconnect>(record->reconnect);
  }
  ASSERT_TRUE(cycle);
  EXPECT_TRUE(cycle->automaticStream);
  ASSERT_TRUE(sessions::Eventually([&] { return cycle->done->Fired(); }))
      << "the cycle ends once the new surface is ready";
  EXPECT_EQ(cycle->snapshot(), (ss::LinkRecovery{"ready", "none"}));
  EXPECT_FALSE(cycle->active.load());
  EXPECT_GE(canvas->asked.load(), 1);

  std::optional<sessions::Snapshot> now = runtime_->Sessions->Snapshot(id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Generation, first->Generation + 1);
  EXPECT_EQ(now->State, "connected");
  EXPECT_EQ(cycle->generation.load(), now->Generation);
  // The old stream: its surface retired, its connection retired, its engine and admission gone.
  EXPECT_EQ(canvas->Retired(), (std::vector<std::uint64_t>{first->Generation}));
  EXPECT_TRUE(old_stream->retired());
  ASSERT_TRUE(Native(0));
  EXPECT_EQ(Native(0)->closes.load(), 1);
  EXPECT_EQ(link_->cleanups.load(), 1);
  EXPECT_EQ(link_->admissions.load(), 2);
  ASSERT_TRUE(Native(1));
  EXPECT_EQ(Native(1)->closes.load(), 0);
  // The cycle's link is let go with it: no host registration, no authority or binding.
  EXPECT_EQ(intents(), 0u);
  EXPECT_FALSE(cycle->link_authority());
  EXPECT_FALSE(cycle->pin_binding());
  {
    std::lock_guard source(runtime_->mu);
    auto stream = std::static_pointer_cast<ss::streamConnection>(record->stream);
    ASSERT_TRUE(stream);
    EXPECT_NE(stream, old_stream);
    EXPECT_EQ(stream->generation(), now->Generation);
    EXPECT_FALSE(stream->retired());
  }

  // The session manager saw the old generation lost as a transport, then the new one connect.
  std::vector<std::pair<std::uint64_t, std::string>> events;
  std::string lost_code;
  while (std::optional<sessions::Event> e = feed.Events->TryReceive()) {
    if (e->Snapshot.ID != id) continue;
    events.emplace_back(e->Snapshot.Generation, e->Snapshot.State);
    if (e->Snapshot.State == "failed") lost_code = e->Snapshot.Outcome.Code;
  }
  feed.Cancel();
  const std::vector<std::pair<std::uint64_t, std::string>> want = {
      {first->Generation, "failed"}, {now->Generation, "connecting"}, {now->Generation, "connected"}};
  EXPECT_EQ(events, want);
  EXPECT_EQ(lost_code, "KIV_RURI_TRANSPORT_LOST");

  ASSERT_TRUE(control_->Disconnect(document_, id, static_cast<std::int64_t>(now->Generation)));
  EXPECT_TRUE(sessions::Eventually([&] { return Native(1)->closes.load() == 1; }));
  EXPECT_TRUE(sessions::Eventually([&] { return link_->cleanups.load() == 2; }));
  EXPECT_EQ(Native(2), nullptr);
}


// A new pairing of the host while a user's cycle supervises the reconnected session: the gate's
// tracking stops the cycle with ("stopped", "pinSuperseded") from under the pairing's locks, the
// cycle's task ends and lets go of its link and host registration, the session is reported
// disconnected and no further open follows.
TEST_F(StreamSessionsTest, ANewPairingOfTheHostStopsASupervisingCycle) {
  f_.targets = {"rdp", "stream", "vnc"};
  Result<ruri::HostPinRecord> shared = Pair(ruri::testing::kOperation2);
  ASSERT_TRUE(shared) << shared.error().Text();
  auto seams = std::make_shared<StreamSessionSeams>(*control_->StreamSeams());
  seams->track = nullptr;
  control_->SetStreamSessionSeams(seams);
  auto intents = [this] {
    std::size_t n = 0;
    EXPECT_TRUE(fences_->WithMutation(f_.principal, f_.host.host_id, [&](ruri::HostMutation& m) -> Status {
      n = m.intents ? m.intents->size() : 0;
      return Ok();
    }));
    return n;
  };

  Result<CommandOperations::SessionRef> connected = control_->Connect(document_, "op-1", kProfile, revision_);
  ASSERT_TRUE(connected) << connected.error().Text();
  const std::string id = connected->first;
  ASSERT_TRUE(WaitFor(id, "connected"));
  ASSERT_TRUE(Native(0));
  // A failure the connection's watch does not reconnect by itself (a transient link code starts
  // an automatic cycle): the user retries.
  Native(0)->End(engine::Outcome{std::string(engine::kFailed), {}});
  std::optional<sessions::Snapshot> failed = WaitFor(id, "failed");
  ASSERT_TRUE(failed);
  Result<CommandOperations::SessionRef> retried =
      control_->Retry(document_, "op-2", id, static_cast<std::int64_t>(failed->Generation), kProfile, revision_);
  ASSERT_TRUE(retried) << retried.error().Text();
  std::shared_ptr<desktopstate::sessionMeta> record = Record(id);
  ASSERT_TRUE(record);
  std::shared_ptr<ss::ruzOzarReconnect> cycle;
  {
    std::lock_guard source(runtime_->mu);
    cycle = std::static_pointer_cast<ss::ruzOzarReconnect>(record->reconnect);
  }
  ASSERT_TRUE(cycle);
  ASSERT_TRUE(sessions::Eventually([&] { return cycle->snapshot() == ss::LinkRecovery{"ready", "none"}; }));
  EXPECT_EQ(intents(), 1u);

  Result<ruri::HostPinRecord> repaired = Pair("2a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d");
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(cycle->snapshot(), (ss::LinkRecovery{"stopped", "pinSuperseded"}));
  EXPECT_FALSE(cycle->active.load());
  EXPECT_TRUE(cycle->ctx().Done());
  ASSERT_TRUE(sessions::Eventually([&] { return cycle->done->Fired(); }));
  EXPECT_EQ(intents(), 0u);
  EXPECT_FALSE(cycle->link_authority());
  EXPECT_FALSE(cycle->pin_binding());
  EXPECT_EQ(Native(2), nullptr) << "a stopped cycle opens nothing more";
  // The cycle's end reports the session disconnected: its engine and admission are let go.
  EXPECT_TRUE(WaitFor(id, "closed"));
  EXPECT_TRUE(sessions::Eventually([&] { return Native(1)->closes.load() == 1; }));
  EXPECT_TRUE(sessions::Eventually([&] { return link_->cleanups.load() == 2; }));
}

}  // namespace
}  // namespace kiv::clients::desktop
