#include "clients/streamsessions/stream_engine_open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "clients/currentstate/frontier.h"
#include "clients/ruri/authority_testing.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/outcome.h"
#include "clients/sessions/sessions_testing.h"
#include "clients/streamsecretpolicy/policy.h"
#include "clients/streamcredential/bootstrap_testing.h"
#include "clients/streamsessions/stream_connection_testing.h"
#include "clients/streamsessions/stream_tls_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/ruriclient/prelude.h"
#include "p2p/streamhost/identity.h"

namespace kiv::clients::streamsessions {
namespace {

namespace sc = p2p::streamcredentialv1;

// The session's link authority: the test authority, and a close the open must call once.
struct ClosingAuthority final : ruri::testing::FakeAuthority, ClosableLinkAuthority {
  void Close() override { closes.fetch_add(1); }
  std::atomic<int> closes{0};
};

struct NoVault final : ruri::VaultPort {
  Status Read(const std::function<Status(vault::Store&)>&) override { return Fail(Error::New("no vault")); }
  Status Update(const std::function<Status(vault::Tx&)>&) override { return Fail(Error::New("no vault")); }
};

struct FakeCredentialLease final : sc::CredentialLease {
  Status AuthorizeCertificate(const Context&, const sc::Setup&, ByteView) override { return Ok(); }
  Status ConfirmReady(const Context&, const sc::Setup&) override { return Ok(); }
  Status ConsumeNLA(const Context&, const sc::Setup&, const std::function<Status(ByteView, ByteView, ByteView)>&) override {
    return Ok();
  }
  void Retire() override {}
};

// The stream credential attempt: ready at once unless told to wait for the open's end or fail.
struct FakeCredential final : SealedStreamCredential {
  Result<streamcredential::ReadyLease> Ready(const Context& ctx) override {
    readying.Fire();
    if (wait_for_end) {
      sync::Signal never;
      (void)never.Wait(ctx);
      return Fail(ctx.Err().value_or(Canceled()));
    }
    if (ready_error) return Fail(*ready_error);
    sc::Setup setup;
    setup.Deadline = Time::FromUnixSeconds(1'900'000'000);
    return streamcredential::ReadyLease{std::make_shared<FakeCredentialLease>(), setup};
  }
  std::optional<Error> PreludeFailure() override { return prelude; }
  std::optional<Error> CertificateFailure() override { return certificate; }
  Status AdoptNativeStop(streamcredential::NativeStop) override { return Ok(); }
  Status Established() override {
    if (establish_error) return Fail(*establish_error);
    return Ok();
  }
  void Close() override { closes.fetch_add(1); }

  bool wait_for_end = false;
  std::optional<Error> ready_error, prelude, certificate, establish_error;
  sync::Signal readying;
  std::atomic<int> closes{0};
};

// The link: the resolution and the admissions the test scripts.
struct FakeLink final : SealedStreamLink {
  Result<ruri::ResolvedRuriPeer> Resolve(const Context&, const ruri::Gate&, const std::string& principal,
                                         const profile::RuriTarget&,
                                         const std::shared_ptr<const ruri::ReconnectPinBinding>& b,
                                         bool reconnect) override {
    resolved_principal = principal;
    resolved_for_reconnect = reconnect;
    binding = b;
    if (resolve_error) return Fail(*resolve_error);
    return peer;
  }
  SealedStreamAdmitted AdmitV3(const Context&, desktopstate::Runtime&, const SealedStreamAdmission& a) override {
    ++v3_admissions;
    return Admitted(a);
  }
  SealedStreamAdmitted AdmitGate(const Context&, desktopstate::Runtime&, const SealedStreamAdmission& a) override {
    ++gate_admissions;
    SealedStreamAdmitted out = Admitted(a);
    out.networkError = [this] { return network_error; };
    out.close_endpoint = [this] { endpoint_closes.fetch_add(1); };
    return out;
  }
  SealedStreamAdmitted Admitted(const SealedStreamAdmission& a) {
    admission = a;
    a.lease->Close();  // the admission's from the call on
    SealedStreamAdmitted out;
    out.status = admit_error ? Status(Fail(*admit_error)) : Ok();
    out.credential = sealed ? sealed : credential;
    out.cleanup = [this] { cleanups.fetch_add(1); };
    out.loopback = loopback;
    out.automationAdmit = [](const std::function<Status()>& step) { return step(); };
    return out;
  }

  ruri::ResolvedRuriPeer peer;
  std::optional<Error> resolve_error, admit_error, network_error;
  std::shared_ptr<FakeCredential> credential = std::make_shared<FakeCredential>();
  std::shared_ptr<SealedStreamCredential> sealed;  // in place of the fake credential when set
  std::optional<p2p::outbound::TCPAddress> loopback = p2p::outbound::TCPAddress{"127.0.0.1", 40111};
  std::string resolved_principal;
  bool resolved_for_reconnect = false;
  std::shared_ptr<const ruri::ReconnectPinBinding> binding;
  SealedStreamAdmission admission;
  int v3_admissions = 0, gate_admissions = 0;
  std::atomic<int> cleanups{0}, endpoint_closes{0};
};

// The native engine's handle: its done queue carries one outcome, then is closed.
struct FakeNative final : engine::Handle {
  engine::Capabilities Capabilities() override { return {.Canvas = true}; }
  Status Close() override {
    closes.fetch_add(1);
    if (!done->Closed()) {
      done->TrySend(engine::Outcome{"closed", {}});
      done->Close();
    }
    return Ok();
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  std::atomic<int> closes{0};
  std::shared_ptr<engine::OutcomeQueue> done = std::make_shared<engine::OutcomeQueue>(1);
};

struct FakeNativeEngine final : engine::SessionEngine {
  explicit FakeNativeEngine(std::function<Result<std::shared_ptr<engine::Handle>>()> open) : open_(std::move(open)) {}
  Result<std::shared_ptr<engine::Handle>> Open(const Context&) override { return open_(); }
  std::function<Result<std::shared_ptr<engine::Handle>>()> open_;
};

engine::Outcome OutcomeOf(const Error& err) {
  const auto* open = As<engine::OpenError>(err);
  return open ? open->Result : engine::Outcome{"<no outcome>: " + err.Text(), {}};
}

class SealedOpenTest : public ::testing::Test {
 public:  // the cases of the failure table arrange the fixture
  void SetUp() override {
    runtime_ = EligibleRuntime();
    runtime_->streamSecretPolicy = NewPolicy();
    ASSERT_NE(runtime_->streamSecretPolicy, nullptr);

    ruri::Environment env;
    env.SignalURL = "wss://signal.example/ws";
    env.Lease = {"issuer", "kid", Bytes(32, std::byte{5}), std::nullopt};
    env.OutboundPolicy = *p2p::outbound::Policy::New({});
    std::shared_ptr<ruri::HostFences> fences = ruri::HostFences::New();
    Result<std::shared_ptr<ruri::VaultCustody>> custody =
        ruri::VaultCustody::NewVaultCustody(std::make_shared<NoVault>(), fences);
    ASSERT_TRUE(custody);
    Result<std::shared_ptr<ruri::Gate>> gate = ruri::Gate::NewGate(env, tokens_, *custody, fences);
    ASSERT_TRUE(gate) << gate.error().Text();
    gate_ = *gate;
    tokens_->make = [this] {
      auto lease = std::make_shared<ruri::testing::CountingLease>("principal-7", Time::FromUnixSeconds(1'900'003'600));
      std::lock_guard lock(mu_);
      leases_.push_back(lease);
      return lease;
    };
    ASSERT_TRUE(Configure(true));

    record_ = ConnectedRecord(*runtime_, document_, handles_, "op-1", "stream", generation_);
    ASSERT_NE(record_, nullptr);

    target_.KindValue = "ruri";
    target_.DeviceID = "device-1";
    target_.Tag = "stream";
    profile_ = StreamProfile(target_);

    link_->peer.tag = "stream";
    link_->peer.hostID = "host-9";
    link_->peer.enrollmentKind = p2p::clientpairing::EnrollmentKind::kHostGranted;
    link_->peer.selector = {std::string(ruri::kAccessDeviceCapability), "device-key-1", "enrollment-1"};
  }

  void TearDown() override {
    for (std::size_t i = 0; handles_.At(i); ++i) handles_.At(i)->Finish(std::nullopt);
    runtime_->Close();
  }

  // A ready stream-secret policy whose recurring check refuses with refusal_ once it is set. A
  // refusal retires a policy, so each case that needs one makes its own; the old ones stay alive
  // for the monitors that may still be reading them.
  std::shared_ptr<streamsecretpolicy::Policy> NewPolicy() {
    streamsecretpolicy::Policy::Established policy = streamsecretpolicy::EstablishWithProbes(
        [] { return std::string("none"); }, nullptr, nullptr, [this] {
          std::lock_guard lock(mu_);
          streamsecretpolicy::PlatformResult r = streamsecretpolicy::DumpWarnings({});
          if (!refusal_.empty()) r.refusal = streamsecretpolicy::Reason(refusal_);
          return r;
        });
    std::shared_ptr<streamsecretpolicy::Policy> made = std::move(policy.policy);
    policies_.push_back(made);
    return made;
  }

  Status Configure(bool v3) {
    RuzOzarStreamV3Dependencies deps;
    return ConfigureRuzOzarSessions(
        *runtime_, nullptr, v3 ? &deps : nullptr,
        [this](const std::shared_ptr<desktopstate::Document>&, const std::string& id, std::uint64_t generation,
               std::uint64_t) -> Result<RuzOzarCapture> {
          captures_.fetch_add(1);
          captured_id_ = id;
          captured_generation_ = generation;
          if (capture_error_) return Fail(*capture_error_);
          return RuzOzarCapture{authority_, tokens_, gate_};
        });
  }

  static profile::ConnectionProfile StreamProfile(const profile::RuriTarget& target) {
    profile::ConnectionProfile p;
    p.Stream = profile::Ref<profile::StreamConnectionProfile>(profile::StreamConnectionProfile{});
    p.Stream->Target.Ruri = profile::Ref<profile::RuriTarget>(target);
    return p;
  }

  SealedStreamParts Parts() {
    SealedStreamParts parts;
    parts.profiles.resolveAny = [this](const std::shared_ptr<desktopstate::Document>&, const std::string&,
                                       std::int64_t) -> Result<profile::ConnectionProfile> {
      std::lock_guard lock(mu_);
      return profile_;
    };
    parts.profiles.unavailableCode = [this](const profile::ConnectionProfile& p, bool available) -> std::string {
      if (!p.Stream || !p.Stream->Target.Ruri) return "STREAM_CREDENTIAL_UNSUPPORTED";
      available_seen_ = available;
      return available ? "" : "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE";
    };
    parts.profiles.local_custody_code = [this] { return local_custody_; };
    parts.link = link_;
    parts.native = [this](const kivsession::Config& config) -> Result<std::shared_ptr<engine::SessionEngine>> {
      native_config_ = config;
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<FakeNativeEngine>(
          [this]() -> Result<std::shared_ptr<engine::Handle>> {
            if (native_error_) return Fail(*native_error_);
            return std::shared_ptr<engine::Handle>(native_);
          }));
    };
    return parts;
  }

  Result<std::shared_ptr<engine::Handle>> Open(const Context& creation = Context::Background(),
                                               const Context& open = Context::Background()) {
    Result<std::shared_ptr<engine::SessionEngine>> made = newStreamEngine(*runtime_, creation, record_, Parts());
    if (!made) return Fail(made.error());
    return (*made)->Open(open);
  }

  int LeasesClosed() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& l : leases_) n += l->closed.load();
    return n;
  }

  std::mutex mu_;
  std::string refusal_;  // guarded by mu_
  std::vector<std::shared_ptr<streamsecretpolicy::Policy>> policies_;
  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc-1", 2, nullptr);
  std::shared_ptr<desktopstate::sessionMeta> record_;
  sessions::HandleFactory handles_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<ClosingAuthority> authority_ = std::make_shared<ClosingAuthority>();
  std::shared_ptr<ruri::testing::ScriptedTokens> tokens_ = std::make_shared<ruri::testing::ScriptedTokens>();
  std::shared_ptr<ruri::Gate> gate_;
  std::vector<std::shared_ptr<ruri::testing::CountingLease>> leases_;  // guarded by mu_
  std::atomic<int> captures_{0};
  std::string captured_id_;
  std::uint64_t captured_generation_ = 0;
  std::optional<Error> capture_error_;
  profile::RuriTarget target_;
  profile::ConnectionProfile profile_;  // guarded by mu_
  std::string local_custody_ = "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE";
  bool available_seen_ = false;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  std::shared_ptr<FakeNative> native_ = std::make_shared<FakeNative>();
  std::optional<Error> native_error_;
  kivsession::Config native_config_;
};

TEST_F(SealedOpenTest, CreationRefusals) {
  // A profile that is no Stream over the link.
  {
    std::lock_guard lock(mu_);
    profile_ = profile::ConnectionProfile{};
  }
  Result<std::shared_ptr<engine::Handle>> not_stream = Open();
  ASSERT_FALSE(not_stream);
  EXPECT_EQ(OutcomeOf(not_stream.error()).Code, "STREAM_CREDENTIAL_UNSUPPORTED");
  {
    std::lock_guard lock(mu_);
    profile_ = StreamProfile(target_);
  }

  // Stream unavailable: the local custody code, or "unreadable" for one that is no custody code.
  runtime_->SetNativeEngineEligibleForTesting(false);
  Result<std::shared_ptr<engine::Handle>> unavailable = Open();
  ASSERT_FALSE(unavailable);
  EXPECT_FALSE(available_seen_);
  EXPECT_EQ(OutcomeOf(unavailable.error()).Code, "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE");
  local_custody_ = "SOMETHING_ELSE";
  Result<std::shared_ptr<engine::Handle>> unreadable = Open();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(OutcomeOf(unreadable.error()).Code, "STREAM_CREDENTIAL_CUSTODY_UNREADABLE");
  runtime_->SetNativeEngineEligibleForTesting(true);

  // A session the manager no longer knows.
  auto unknown = std::make_shared<desktopstate::sessionMeta>();
  unknown->id = "no-such-session";
  unknown->document = document_;
  Result<std::shared_ptr<engine::SessionEngine>> gone = newStreamEngine(*runtime_, Context::Background(), unknown, Parts());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(captures_.load(), 0);
}

TEST_F(SealedOpenTest, CreationWithoutLinkDependencies) {
  auto bare = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  bare->Sessions = sessions::Manager::NewManager(0, 0, 0);
  bare->SetNativeEngineEligibleForTesting(true);
  bare->streamSecretPolicy = runtime_->streamSecretPolicy;
  sessions::HandleFactory handles;
  Result<sessions::ConnectResult> c =
      bare->Sessions->Connect(Context::Background(), {SessionOwnerOf(document_), "op-1", handles.Get()});
  ASSERT_TRUE(c);
  auto record = std::make_shared<desktopstate::sessionMeta>();
  record->id = c->ID;
  record->document = document_;
  Result<std::shared_ptr<engine::SessionEngine>> made = newStreamEngine(*bare, Context::Background(), record, Parts());
  ASSERT_FALSE(made);
  EXPECT_EQ(OutcomeOf(made.error()).Code, "STREAM_CREDENTIAL_UNSUPPORTED");
  ASSERT_TRUE(sessions::Eventually([&] { return handles.At(0) != nullptr; }));
  handles.At(0)->Finish(std::nullopt);
  bare->Close();
}

// Each failing step of the open: its code, and what of the open's holdings it let go.
TEST_F(SealedOpenTest, FailureStepsAndTheirRelease) {
  struct Case {
    const char* name;
    std::function<void(SealedOpenTest&)> arrange;  // after the engine's creation, before its open
    std::string code;
    engine::RDPFailureDiagnostic numbers;
    int captures;           // Capture calls
    bool released;          // the registration undone and the authority closed by the release
    int leases_closed;      // signalling leases closed
    int admissions;         // v3 admissions run
    int native_closes;      // closes of the native handle
  };
  const std::vector<Case> cases = {
      {"the target was re-pointed to another device",
       [](SealedOpenTest& t) {
         profile::RuriTarget other = t.target_;
         other.DeviceID = "device-2";
         std::lock_guard lock(t.mu_);
         t.profile_ = StreamProfile(other);
       },
       "STREAM_GENERATION_CHANGED", {}, 0, false, 0, 0, 0},
      {"the capture failed", [](SealedOpenTest& t) { t.capture_error_ = Error::New("no link"); },
       "STREAM_CREDENTIAL_DENIED", {}, 1, false, 0, 0, 0},
      {"the stream-secret custody refuses this process",
       [](SealedOpenTest& t) {
         std::lock_guard lock(t.mu_);
         t.refusal_ = "wer-localdumps";
       },
       "STREAM_CREDENTIAL_CUSTODY_WER_LOCALDUMPS", {}, 1, true, 0, 0, 0},
      {"no signalling token",
       [](SealedOpenTest& t) {
         t.tokens_->make = nullptr;
         t.tokens_->next = nullptr;
       },
       "STREAM_CREDENTIAL_DENIED", {}, 1, true, 0, 0, 0},
      {"resolution failed without a link outcome",
       [](SealedOpenTest& t) { t.link_->resolve_error = Error::New("no host"); }, "STREAM_CREDENTIAL_DENIED", {}, 1,
       true, 1, 0, 0},
      {"resolution failed with the host offline",
       [](SealedOpenTest& t) { t.link_->resolve_error = ruri::NewReconnectFailure("KIV_RURI_HOST_OFFLINE"); }, "KIV_RURI_HOST_OFFLINE", {}, 1,
       true, 1, 0, 0},
      {"a legacy unenrolled peer",
       [](SealedOpenTest& t) { t.link_->peer.enrollmentKind = p2p::clientpairing::EnrollmentKind::kLegacyUnenrolled; },
       "STREAM_CREDENTIAL_UNSUPPORTED", {}, 1, true, 1, 0, 0},
      {"the v3 admission failed",
       [](SealedOpenTest& t) {
         t.link_->admit_error = engine::NewOpenError(engine::Outcome{"STREAM_HOST_UNSUPPORTED", {}});
       },
       "STREAM_HOST_UNSUPPORTED", {}, 1, true, 1, 1, 0},
      {"the credential never became ready",
       [](SealedOpenTest& t) { t.link_->credential->ready_error = sc::CodeError(sc::Code::kExpired); },
       "STREAM_CREDENTIAL_EXPIRED", {}, 1, true, 1, 1, 0},
      {"no valid loopback address",
       [](SealedOpenTest& t) { t.link_->loopback = p2p::outbound::TCPAddress{"not-an-address", 40111}; },
       "STREAM_CREDENTIAL_DENIED", {}, 1, true, 1, 1, 0},
      {"a native transport failure on the v3 path",
       [](SealedOpenTest& t) {
         t.native_error_ = engine::NewOpenError(engine::Outcome{"failed", {kNativeTransportError, 5, 1}});
       },
       "KIV_RURI_TRANSPORT_LOST", {kNativeTransportError, 5, 1}, 1, true, 1, 1, 0},
      {"a rejected credential is no transport failure",
       [](SealedOpenTest& t) {
         t.native_error_ = engine::NewOpenError(engine::Outcome{"failed", {kNativeTransportError, 5, 3}});
       },
       "STREAM_NLA_FAILED", {}, 1, true, 1, 1, 0},
      {"the certificate failure comes first",
       [](SealedOpenTest& t) {
         t.link_->credential->certificate = engine::NewOpenError(engine::Outcome{"STREAM_CERT_MISMATCH", {}});
         t.native_error_ = engine::NewOpenError(engine::Outcome{"failed", {kNativeTransportError, 5, 1}});
       },
       "STREAM_CERT_MISMATCH", {}, 1, true, 1, 1, 0},
      {"the credential was not established",
       [](SealedOpenTest& t) {
         t.link_->credential->establish_error = engine::NewOpenError(engine::Outcome{"STREAM_CREDENTIAL_PROTOCOL", {}});
       },
       "STREAM_CREDENTIAL_PROTOCOL", {}, 1, true, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set of doubles per case; the session and the Runtime stay.
    authority_ = std::make_shared<ClosingAuthority>();
    link_ = std::make_shared<FakeLink>();
    link_->peer.tag = "stream";
    link_->peer.enrollmentKind = p2p::clientpairing::EnrollmentKind::kHostGranted;
    link_->peer.selector = {std::string(ruri::kAccessDeviceCapability), "device-key-1", "enrollment-1"};
    native_ = std::make_shared<FakeNative>();
    native_error_.reset();
    capture_error_.reset();
    captures_.store(0);
    {
      std::lock_guard lock(mu_);
      leases_.clear();
      refusal_.clear();
      profile_ = StreamProfile(target_);
    }
    runtime_->streamSecretPolicy = NewPolicy();
    tokens_->make = [this] {
      auto lease = std::make_shared<ruri::testing::CountingLease>("principal-7", Time::FromUnixSeconds(1'900'003'600));
      std::lock_guard lock(mu_);
      leases_.push_back(lease);
      return lease;
    };
    Result<std::shared_ptr<engine::SessionEngine>> made = newStreamEngine(*runtime_, Context::Background(), record_, Parts());
    ASSERT_TRUE(made) << made.error().Text();
    c.arrange(*this);
    Result<std::shared_ptr<engine::Handle>> opened = (*made)->Open(Context::Background());
    if (opened) (void)(*opened)->Close();
    ASSERT_FALSE(opened);
    EXPECT_EQ(OutcomeOf(opened.error()).Code, c.code);
    EXPECT_EQ(OutcomeOf(opened.error()).RDP, c.numbers);
    EXPECT_EQ(captures_.load(), c.captures);
    EXPECT_EQ(authority_->Registered(), 0u);
    EXPECT_EQ(authority_->unregistered.load(), c.released ? 1 : 0);
    EXPECT_EQ(authority_->closes.load(), c.released ? 1 : 0);  // a captured authority is closed once
    EXPECT_EQ(LeasesClosed(), c.leases_closed);
    EXPECT_EQ(link_->v3_admissions, c.admissions);
    EXPECT_EQ(link_->cleanups.load(), c.admissions);
    EXPECT_EQ(link_->credential->closes.load(), c.admissions);
    EXPECT_EQ(native_->closes.load(), c.native_closes);
    if (c.admissions > 0) {
      ASSERT_NE(link_->admission.connection, nullptr);
      EXPECT_TRUE(link_->admission.connection->retired());
    }
    // A failed open never replaces the record's connection.
    std::lock_guard source(runtime_->mu);
    EXPECT_EQ(record_->stream, nullptr);
  }
}

TEST_F(SealedOpenTest, OpensAndHandsEverythingToTheHandle) {
  auto older = streamConnection::newStreamConnection(Context::Background(), generation_, nullptr);
  {
    std::lock_guard source(runtime_->mu);
    record_->stream = older;
  }
  Result<std::shared_ptr<engine::Handle>> opened = Open();
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(captured_id_, record_->id);
  EXPECT_EQ(captured_generation_, generation_);
  EXPECT_EQ(link_->resolved_principal, "principal-7");
  EXPECT_FALSE(link_->resolved_for_reconnect);
  EXPECT_EQ(link_->v3_admissions, 1);
  EXPECT_EQ(link_->admission.certificates.Input.Protocol, "rdp");
  EXPECT_EQ(link_->admission.certificates.Input.AttemptID, record_->id);
  EXPECT_EQ(link_->admission.certificates.Input.Generation, generation_);
  // The native engine dials the loopback endpoint with a sealed credential.
  EXPECT_EQ(native_config_.Host, "127.0.0.1");
  EXPECT_EQ(native_config_.Port, 40111);
  EXPECT_EQ(native_config_.Width, 1280u);
  EXPECT_EQ(native_config_.Height, 720u);
  EXPECT_TRUE(native_config_.SealedCredential);
  EXPECT_TRUE(native_config_.Username.empty());
  EXPECT_EQ(native_config_.ConnectionGeneration, generation_);

  std::shared_ptr<streamConnection> connection = link_->admission.connection;
  {
    std::lock_guard source(runtime_->mu);
    EXPECT_EQ(record_->stream, connection);
  }
  EXPECT_TRUE(older->retired());
  EXPECT_FALSE(connection->retired());
  // Nothing is let go while the session runs.
  EXPECT_EQ(authority_->closes.load(), 0);
  EXPECT_EQ(link_->cleanups.load(), 0);
  EXPECT_EQ(link_->credential->closes.load(), 0);

  std::shared_ptr<engine::Handle> handle = *opened;
  ASSERT_TRUE(handle->Close());
  ASSERT_TRUE(handle->Close());
  EXPECT_EQ(native_->closes.load(), 1);
  EXPECT_TRUE(connection->retired());
  EXPECT_EQ(link_->cleanups.load(), 1);
  EXPECT_EQ(link_->credential->closes.load(), 1);
  EXPECT_EQ(authority_->closes.load(), 1);
  EXPECT_EQ(authority_->Registered(), 0u);
}

TEST_F(SealedOpenTest, AStoppedRecordGetsItsConnectionRetired) {
  {
    std::lock_guard source(runtime_->mu);
    record_->streamStopped = true;
  }
  Result<std::shared_ptr<engine::Handle>> opened = Open();
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<streamConnection> connection = link_->admission.connection;
  EXPECT_TRUE(connection->localStopped.load());
  EXPECT_TRUE(connection->retired());
  ASSERT_TRUE((*opened)->Close());
}

TEST_F(SealedOpenTest, TheGatePathMapsThePreludeFailure) {
  // A Runtime with the gate's own stream path (no v3 dependencies).
  for (std::size_t i = 0; handles_.At(i); ++i) handles_.At(i)->Finish(std::nullopt);
  runtime_->Close();
  runtime_ = EligibleRuntime();
  runtime_->streamSecretPolicy = NewPolicy();
  ASSERT_TRUE(Configure(false));
  sessions::HandleFactory handles;
  // Configured before the session exists, so the record is registered after it.
  record_ = ConnectedRecord(*runtime_, document_, handles, "op-1", "stream", generation_);
  ASSERT_NE(record_, nullptr);

  link_->admit_error = Error::New("stream endpoint refused");
  link_->credential->prelude = sc::CodeError(sc::Code::kExpired);
  Result<std::shared_ptr<engine::Handle>> opened = Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(OutcomeOf(opened.error()).Code, "STREAM_CREDENTIAL_EXPIRED");
  EXPECT_EQ(link_->gate_admissions, 1);
  EXPECT_EQ(link_->endpoint_closes.load(), 1);
  EXPECT_EQ(link_->credential->closes.load(), 1);

  // A native transport failure asks the link: its own final code wins over a lost transport.
  link_ = std::make_shared<FakeLink>();
  link_->peer.tag = "stream";
  link_->peer.enrollmentKind = p2p::clientpairing::EnrollmentKind::kHostGranted;
  link_->peer.selector = {std::string(ruri::kAccessDeviceCapability), "device-key-1", "enrollment-1"};
  link_->network_error = ruri::ErrAccessRevoked();
  native_error_ = engine::NewOpenError(engine::Outcome{"failed", {kNativeTransportError, 2, 0}});
  Result<std::shared_ptr<engine::Handle>> lost = Open();
  ASSERT_FALSE(lost);
  EXPECT_EQ(OutcomeOf(lost.error()).Code, "KIV_RURI_ACCESS_REVOKED");
  EXPECT_EQ(link_->endpoint_closes.load(), 1);
  handles.At(0)->Finish(std::nullopt);
}

TEST_F(SealedOpenTest, ACancelDuringTheOpenReleasesEverythingOnce) {
  link_->credential->wait_for_end = true;
  auto [open_ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = std::move(cancel)]() mutable {
    (void)link_->credential->readying.Wait(Context::Background());
    cancel();
  });
  Result<std::shared_ptr<engine::Handle>> opened = Open(Context::Background(), open_ctx);
  canceller.join();
  ASSERT_FALSE(opened);
  EXPECT_EQ(link_->cleanups.load(), 1);
  EXPECT_EQ(link_->credential->closes.load(), 1);
  EXPECT_EQ(authority_->closes.load(), 1);
  EXPECT_EQ(authority_->Registered(), 0u);
  EXPECT_TRUE(link_->admission.connection->retired());
  EXPECT_EQ(native_->closes.load(), 0);

  // The authority retiring mid-open ends the open the same way.
  authority_ = std::make_shared<ClosingAuthority>();
  link_->cleanups.store(0);
  link_->credential = std::make_shared<FakeCredential>();
  link_->credential->wait_for_end = true;
  std::thread retirer([&] {
    (void)link_->credential->readying.Wait(Context::Background());
    authority_->Retire();
  });
  Result<std::shared_ptr<engine::Handle>> retired = Open();
  retirer.join();
  ASSERT_FALSE(retired);
  EXPECT_EQ(link_->cleanups.load(), 1);
  EXPECT_EQ(link_->credential->closes.load(), 1);
  EXPECT_EQ(authority_->closes.load(), 1);
}

TEST_F(SealedOpenTest, AnAuthorityRetiredBeforeTheOpenLeavesNoRegistration) {
  authority_->Retire();
  Result<std::shared_ptr<engine::Handle>> opened = Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(OutcomeOf(opened.error()).Code, "STREAM_CREDENTIAL_DENIED");
  EXPECT_EQ(authority_->Registered(), 0u);
  EXPECT_EQ(authority_->closes.load(), 1);
  EXPECT_EQ(tokens_->asked.load(), 0);
}

TEST_F(SealedOpenTest, ARetryResolvesThroughItsCycle) {
  auto cycle = ruzOzarReconnect::New(Context::Background(), generation_, false);
  auto cycle_authority = std::make_shared<ruri::testing::FakeAuthority>();
  cycle->SetLink(cycle_authority, nullptr);
  auto attempt = std::make_shared<reconnectAttempt>(cycle);
  const Context retry = WithReconnectAttempt(Context::Background(), attempt);

  Result<std::shared_ptr<engine::Handle>> opened = Open(retry);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(link_->resolved_for_reconnect);
  EXPECT_EQ(cycle_authority->commits.load(), 1);
  ASSERT_TRUE((*opened)->Close());

  // A cycle whose authority no longer commits stops the open before resolving, with its lease closed.
  link_->resolved_for_reconnect = false;
  cycle_authority->refuse.store(true);
  cycle_authority->refusal = ruri::NewReconnectFailure("KIV_RURI_HOST_OFFLINE");
  Result<std::shared_ptr<engine::Handle>> refused = Open(retry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(OutcomeOf(refused.error()).Code, "KIV_RURI_HOST_OFFLINE");
  EXPECT_FALSE(link_->resolved_for_reconnect);
  EXPECT_EQ(LeasesClosed(), 2);  // the first by its admission, the second by the refusal
}

}  // namespace
}  // namespace kiv::clients::streamsessions

namespace kiv::clients::streamsessions {
namespace {

// The session's real stream credential attempt as the open drives it; its closes are counted.
class CountedAttempt final : public SealedStreamCredential {
 public:
  explicit CountedAttempt(std::shared_ptr<streamcredential::ClientAttempt> attempt) : attempt_(std::move(attempt)) {}
  Result<streamcredential::ReadyLease> Ready(const Context& ctx) override { return attempt_->Ready(&ctx); }
  std::optional<Error> PreludeFailure() override { return attempt_->PreludeFailure(); }
  std::optional<Error> CertificateFailure() override { return attempt_->CertificateFailure(); }
  Status AdoptNativeStop(streamcredential::NativeStop stop) override { return attempt_->AdoptNativeStop(std::move(stop)); }
  Status Established() override { return attempt_->Established(); }
  void Close() override {
    closes.fetch_add(1);
    attempt_->Close();
  }
  std::atomic<int> closes{0};

 private:
  const std::shared_ptr<streamcredential::ClientAttempt> attempt_;
};

// The stream identity as the host side issues it (made once: an RSA-3072 key is slow to make).
const p2p::streamhost::RetainedTLSIdentity& Identity(int which) {
  static const std::vector<p2p::streamhost::RetainedTLSIdentity> made = [] {
    std::vector<p2p::streamhost::RetainedTLSIdentity> out;
    for (int i = 0; i < 2; ++i) {
      Result<p2p::streamhost::RetainedTLSIdentity> one = p2p::streamhost::newRetainedTLSIdentity(SystemClock().Now());
      EXPECT_TRUE(one) << one.error().Text();
      if (one) out.push_back(std::move(*one));
    }
    return out;
  }();
  return made.at(static_cast<std::size_t>(which));
}

// The whole sealed open over TLS: the session's stream credential attempt is the real one, its
// prelude played by a scripted host whose offer names the stream identity's fingerprint (a 5 s
// lease on the test's clock); the link admits at once with the address of a loopback TLS target
// serving an identity, and the stand-in native engine runs TLS there, asks the lease to authorise
// the leaf certificate, lets NLA take the password and waits for the target's frame. Only with
// the offered certificate and the password taken once does the open establish; the lease's end
// before NLA stops the engine and refuses the password.
TEST_F(SealedOpenTest, TheEstablishmentOverTLSToTheStreamIdentity) {
  namespace sct = streamcredential::testing;
  struct Case {
    const char* name;
    int served;               // the identity the target serves (0 is the offered one)
    bool consume;             // whether the engine's NLA takes the password
    bool lease_ends;          // the lease's deadline passes before NLA
    std::string code;         // empty: the open establishes
    int authorised, consumed, presented;
    int stopped_at_nla;       // the engine's stops when NLA began (-1: never began)
    std::vector<std::string> nla;  // what the target read
  };
  const std::vector<Case> cases = {
      {"another identity's certificate", 1, true, false, "STREAM_CERT_MISMATCH", 0, 0, 0, -1, {}},
      {"the password never taken", 0, false, false, "STREAM_CREDENTIAL_DENIED", 1, 0, 1, 0, {"nla -"}},
      {"the lease ends before NLA", 0, true, true, "STREAM_NLA_FAILED", 1, 0, 0, 1, {}},
      // Last: an established open leaves its connection on the record.
      {"the offered identity", 0, true, false, "", 1, 1, 1, 0, {"nla kivshadow"}},
  };
  // The link's delivery puts a preface of its own in front of the session's bytes.
  constexpr std::size_t kPreface = 40;
  ASSERT_NO_FATAL_FAILURE((void)Identity(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const Context ctx = Context::Background(clock);
    const p2p::streamhost::RetainedTLSIdentity& served = Identity(c.served);
    Result<std::unique_ptr<testing::TLSStreamTarget>> target =
        testing::TLSStreamTarget::Start(served.certificate_pem, served.key_pem.View(), kPreface);
    ASSERT_TRUE(target) << target.error().Text();

    // The attempt's prelude against a host offering the identity's certificate.
    auto exchange = std::make_unique<sct::Exchange>(clock);
    exchange->setup.Deadline = clock.Now() + std::chrono::minutes(10);
    exchange->ttl_ms = 5000;
    Result<std::string> fingerprint =
        p2p::streamhost::retainedIdentity(Identity(0).certificate_pem, Identity(0).key_pem.View(), SystemClock().Now());
    ASSERT_TRUE(fingerprint);
    exchange->cert_sha256 = *fingerprint;
    Result<std::shared_ptr<p2p::ruriclient::clientStreamFence>> fence = p2p::ruriclient::newClientStream(
        clock, [](const Context&, const p2p::ruriclient::Action& step) { return step(); }, exchange->input,
        exchange->setup);
    ASSERT_TRUE(fence);
    std::shared_ptr<streamsecretpolicy::Policy> custody = NewPolicy();
    // The endpoint is left to the one the engine dials, as the open's own certificate policy leaves it.
    streamcredential::CertificatePolicy certificates = sct::TestPolicy(std::make_shared<sct::RefusingVerifier>());
    certificates.Input.Host.clear();
    certificates.Input.Port = 0;
    Result<std::shared_ptr<streamcredential::ClientAttempt>> attempt = streamcredential::ClientAttempt::New(
        &ctx, [](const Context&, const std::function<Status()>& step) { return step(); }, custody.get(), true,
        std::move(certificates));
    ASSERT_TRUE(attempt) << attempt.error().Text();
    exchange->Host(sct::HostScript::kReady);
    ASSERT_TRUE((*attempt)->Prelude(exchange->ctx, *exchange->client, p2p::ruriclient::VerifiedClientStream(*fence)));
    exchange->JoinHost();
    auto credential = std::make_shared<CountedAttempt>(*attempt);

    authority_ = std::make_shared<ClosingAuthority>();
    link_ = std::make_shared<FakeLink>();
    link_->peer.tag = "stream";
    link_->peer.enrollmentKind = p2p::clientpairing::EnrollmentKind::kHostGranted;
    link_->peer.selector = {std::string(ruri::kAccessDeviceCapability), "device-key-1", "enrollment-1"};
    link_->sealed = credential;
    link_->loopback = p2p::outbound::TCPAddress{"127.0.0.1", (*target)->port()};
    runtime_->streamSecretPolicy = NewPolicy();

    auto log = std::make_shared<testing::ScriptedNativeLog>();
    std::mutex presented_mu;
    std::vector<std::uint64_t> presented;
    testing::ScriptedNativeOptions options;
    options.consume = c.consume;
    options.preface = kiv::Bytes(kPreface, std::byte{0x5a});
    std::atomic<int> stopped_at_nla{-1};
    options.before_nla = [&] {
      if (c.lease_ends) clock.Advance(std::chrono::seconds(6));
      stopped_at_nla.store(log->stops.load());
    };
    options.presented = [&](std::uint64_t generation) {
      std::lock_guard lock(presented_mu);
      presented.push_back(generation);
    };
    SealedStreamParts parts = Parts();
    parts.native = testing::ScriptedNativeFactory(options, log);
    Result<std::shared_ptr<engine::SessionEngine>> made = newStreamEngine(*runtime_, ctx, record_, parts);
    ASSERT_TRUE(made) << made.error().Text();
    Result<std::shared_ptr<engine::Handle>> opened = (*made)->Open(ctx);
    const std::string failure = [&] {
      std::lock_guard lock(log->mu);
      return log->failure;
    }();

    EXPECT_EQ(log->opens.load(), 1);
    // The client's handshake may end before the target's does.
    for (int i = 0; i < 500 && (*target)->handshakes() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ((*target)->handshakes(), 1);
    EXPECT_EQ(log->certificates_authorised.load(), c.authorised) << failure;
    EXPECT_EQ(log->certificates_refused.load(), c.served != 0 ? 1 : 0);
    EXPECT_EQ(log->consumed.load(), c.consumed) << failure;
    EXPECT_EQ(stopped_at_nla.load(), c.stopped_at_nla);
    {
      std::lock_guard lock(presented_mu);
      EXPECT_EQ(presented.size(), static_cast<std::size_t>(c.presented));
      if (!presented.empty()) {
        EXPECT_EQ(presented[0], generation_);
      }
    }
    if (c.consumed > 0) {
      EXPECT_EQ(log->password_size.load(), p2p::streamcredentialv1::kOfferPasswordSize);
    }
    if (c.code.empty()) {
      ASSERT_TRUE(opened) << opened.error().Text() << " (" << failure << ")";
      // Established: the lease's end no longer stops the session, and nothing is let go.
      clock.Advance(std::chrono::seconds(6));
      EXPECT_EQ(log->stops.load(), 0);
      EXPECT_EQ(credential->closes.load(), 0);
      EXPECT_FALSE(link_->admission.connection->retired());
      ASSERT_TRUE((*opened)->Close());
      EXPECT_EQ(credential->closes.load(), 1);
      EXPECT_TRUE(link_->admission.connection->retired());
      EXPECT_EQ(authority_->closes.load(), 1);
    } else {
      if (opened) (void)(*opened)->Close();
      ASSERT_FALSE(opened);
      EXPECT_EQ(OutcomeOf(opened.error()).Code, c.code) << failure;
      // A refused open lets go of the credential and the connection once.
      EXPECT_EQ(credential->closes.load(), 1);
      ASSERT_NE(link_->admission.connection, nullptr);
      EXPECT_TRUE(link_->admission.connection->retired());
      std::lock_guard source(runtime_->mu);
      EXPECT_EQ(record_->stream, nullptr);
    }
    EXPECT_EQ(authority_->Registered(), 0u);
    // The target read the NLA line of an engine that reached NLA, never a password.
    EXPECT_EQ((*target)->nla(), c.nla);
  }
}

}  // namespace
}  // namespace kiv::clients::streamsessions
