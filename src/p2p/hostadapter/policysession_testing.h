// A scripted control service for the policy control session: a dialer whose channels live in
// memory, frames the service signs with the control contract generator's keys, and a session over
// a real durable policy store and unattended-secret manager on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/secret/secret.h"
#include "base/sync/queue.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "contract/contract.h"
#include "p2p/hostadapter/policyframes.h"
#include "p2p/hostadapter/policysession.h"
#include "p2p/hostchannel/control.h"
#include "p2p/ruri/policystate.h"
#include "p2p/ruri/policystore.h"
#include "p2p/ruzozarcontrolv1/contract_testing.h"

namespace kiv::p2p::hostadapter::testing {

namespace golden = ruzozarcontrolv1::testing;
namespace control = ruzozarcontrolv1;
using namespace std::chrono_literals;

// Waits on the real clock, bounded, until pred holds.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10'000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One control channel in memory. The service pushes frames and takes what the host wrote.
class FakeDuplex final : public hostchannel::ControlDuplex {
 public:
  FakeDuplex(std::string channel, std::string host) : channel_(std::move(channel)), host_(std::move(host)) {}
  std::string ChannelID() const override { return channel_; }
  std::string HostID() const override { return host_; }
  void Close() override {
    closed.Fire();
    inbound_.Close();
  }
  Result<Bytes> Read(const Context& ctx) override {
    ++reads;
    auto got = inbound_.Receive(ctx);
    if (!got) return Fail(got.error());
    return Bytes(reinterpret_cast<const std::byte*>(got->data()), reinterpret_cast<const std::byte*>(got->data()) + got->size());
  }
  Status Write(const Context& ctx, ByteView payload) override {
    if (closed.Fired()) return Fail(Error::New("closed"));
    if (stuck) {
      ++stuck_writes;
      auto ended = sync::Select(ctx, {closed});
      if (!ended) return Fail(ended.error());
      return Fail(Error::New("closed"));
    }
    written_.TrySend(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
    return Ok();
  }

  void Push(std::string frame) { inbound_.TrySend(std::move(frame)); }
  // The next frame the host wrote, bounded on the real clock.
  std::optional<std::string> Take(std::chrono::milliseconds limit = 10'000ms) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    auto got = written_.Receive(ctx);
    if (!got) return std::nullopt;
    return *got;
  }
  bool Idle() const { return written_.Size() == 0; }

  sync::Signal closed;
  std::atomic<int> reads{0};  // Read calls begun
  std::atomic<bool> stuck{false};
  std::atomic<int> stuck_writes{0};

 private:
  const std::string channel_;
  const std::string host_;
  sync::BoundedQueue<std::string> inbound_{64};
  sync::BoundedQueue<std::string> written_{64};
};

// What the session holds: a handle on a channel the dialer keeps, so a test can still look at a
// channel after the session dropped it.
class DuplexHandle final : public hostchannel::ControlDuplex {
 public:
  explicit DuplexHandle(std::shared_ptr<FakeDuplex> d) : d_(std::move(d)) {}
  std::string ChannelID() const override { return d_->ChannelID(); }
  std::string HostID() const override { return d_->HostID(); }
  void Close() override { d_->Close(); }
  Result<Bytes> Read(const Context& ctx) override { return d_->Read(ctx); }
  Status Write(const Context& ctx, ByteView payload) override { return d_->Write(ctx, payload); }

 private:
  std::shared_ptr<FakeDuplex> d_;
};

// Dials hand out channels in order; a dial with nothing scripted fails.
class FakeDialer final : public hostchannel::ControlDuplexDialer {
 public:
  Result<std::unique_ptr<hostchannel::ControlDuplex>> DialControlDuplex(const Context& ctx) const override {
    ++dials;
    if (hold) {
      auto ended = sync::Select(ctx, {release});
      if (!ended) return Fail(ended.error());
    }
    std::lock_guard lock(mu);
    if (fail_next > 0) {
      --fail_next;
      return Fail(Error::New("dial refused"));
    }
    if (!script.empty()) {
      const bool fail = script.front();
      script.erase(script.begin());
      if (fail) return Fail(Error::New("dial refused"));
    }
    auto ch = std::make_shared<FakeDuplex>(std::string(golden::kChannel), host_);
    channels.push_back(ch);
    return std::unique_ptr<hostchannel::ControlDuplex>(std::make_unique<DuplexHandle>(ch));
  }
  FakeDuplex* Channel(std::size_t i) {
    FakeDuplex* out = nullptr;
    Eventually([&] {
      std::lock_guard lock(mu);
      if (channels.size() > i) out = channels[i].get();
      return out != nullptr;
    });
    return out;
  }

  mutable std::mutex mu;
  mutable std::vector<std::shared_ptr<FakeDuplex>> channels;
  void FailNext(int n) {
    std::lock_guard lock(mu);
    fail_next = n;
  }
  void Host(std::string id) {
    std::lock_guard lock(mu);
    host_ = std::move(id);
  }

  mutable int fail_next = 0;
  mutable std::vector<bool> script;  // per dial after fail_next: true fails it
  mutable std::atomic<int> dials{0};
  std::string host_ = std::string(golden::kHostID);
  std::atomic<bool> hold{false};
  mutable sync::Signal release;
};

class MemoryBackend final : public pairing::UnattendedSecretBackend {
 public:
  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view, ByteView expected, ByteView next) override {
    std::lock_guard lock(mu_);
    if (stored_.size() != expected.size() || !stored_.Equals(expected)) return false;
    stored_ = Secret(next);
    return true;
  }
  Result<Secret> LoadProtectedUnattendedSecret(std::string_view) override {
    std::lock_guard lock(mu_);
    return stored_.Clone();
  }

 private:
  std::mutex mu_;
  Secret stored_;
};

// The protected record in a file, replaced whole by rename, so that it survives the process.
class FileBackend final : public pairing::UnattendedSecretBackend {
 public:
  explicit FileBackend(std::filesystem::path path) : path_(std::move(path)) {}
  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view, ByteView expected, ByteView next) override {
    std::lock_guard lock(mu_);
    const Bytes stored = Load();
    if (stored.size() != expected.size() || !std::equal(stored.begin(), stored.end(), expected.begin())) return false;
    const std::string tmp = path_.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(next.data()), static_cast<std::streamsize>(next.size()));
    }
    std::filesystem::rename(tmp, path_);
    return true;
  }
  Result<Secret> LoadProtectedUnattendedSecret(std::string_view) override {
    std::lock_guard lock(mu_);
    const Bytes b = Load();
    return Secret(ByteView(b));
  }

 private:
  Bytes Load() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size());
  }
  std::mutex mu_;
  const std::filesystem::path path_;
};

class Approving final : public pairing::LocalUnattendedOwnerAuthorizer {
 public:
  Status AuthorizeUnattendedSecretChange(std::string_view, std::string_view) override {
    return refuse ? Fail(Error::New("not approved")) : Ok();
  }
  std::atomic<bool> refuse{false};
};

// The revision of the policy a store makes available; 0 when it makes none available.
inline std::uint64_t HeldRevision(ruri::DurablePolicyStore& store) {
  const ruri::PolicyAvailability a = store.Availability();
  return a.Snapshot ? a.Snapshot->Value.PolicyRevision : 0;
}

inline Secret HostKey() {
  Bytes key = golden::Hex(golden::kConnectorSeedHex);
  const Bytes pub = golden::Hex(golden::kConnectorPubHex);
  key.insert(key.end(), pub.begin(), pub.end());
  return Secret(ByteView(key));
}

inline KeyTable ServerKeys() { return {{std::string(golden::kKid), golden::Hex(golden::kServerPubHex)}}; }

// A host frame as the service reads it.
struct HostFrame {
  std::string kind;
  std::string request_id;
  json::Value body;
  std::string raw;
};

// The service's side: frames signed with the generator's server key, at the fake clock's time.
class Service {
 public:
  explicit Service(const Clock* clock) : clock_(clock) {}

  std::uint64_t Now() const { return static_cast<std::uint64_t>(clock_->Now().UnixSeconds()); }

  static std::optional<HostFrame> Read(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    auto v = control::DecodeFor(*raw, golden::kChannel);
    EXPECT_TRUE(v) << (v ? "" : v.error().Text()) << "\n" << *raw;
    if (!v) return std::nullopt;
    return HostFrame{v->Kind(), std::string(*v->Members()->Find("requestId")->if_string()), *v->Members()->Find("body"),
                     *raw};
  }

  // Signs a server document: the body's "sigBase64" over the document's canonical bytes.
  static std::string Signed(std::string_view kind, std::string request_id, json::Value body) {
    return SignedOn(golden::kChannel, kind, std::move(request_id), std::move(body));
  }
  // The same for the host channel `channel` (a live channel's id, not the golden one).
  static std::string SignedOn(std::string_view channel, std::string_view kind, std::string request_id,
                              json::Value body) {
    json::Object* members = body.if_object();
    for (json::Member& m : *members) {
      if (m.name == "sigBase64") m.value = encoding::Base64UrlEncode(Bytes(64));
    }
    auto envelope = [&] {
      return json::Value(json::Object{{"v", json::Value(1)},
                                      {"type", json::Value(std::string(kind))},
                                      {"requestId", json::Value(request_id)},
                                      {"hostChannelId", json::Value(std::string(channel))},
                                      {"body", body}});
    };
    auto decoded = control::DecodeFor(json::Encode(envelope(), {}), channel);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().Text()) << json::Encode(envelope(), {});
    if (!decoded) return "";
    auto bytes = control::CanonicalBytes(*decoded, PolicyForms());
    EXPECT_TRUE(bytes);
    if (!bytes) return "";
    const Secret seed(ByteView(golden::Hex(golden::kServerSeedHex)));
    auto sig = crypto::Ed25519Sign(seed, *bytes);
    for (json::Member& m : *members) {
      if (m.name == "sigBase64") m.value = encoding::Base64UrlEncode(*sig);
    }
    auto again = control::DecodeFor(json::Encode(envelope(), {}), channel);
    return again->Encode();
  }
  static std::string FreshID(int n) { return encoding::Base64UrlEncode(Bytes(16, std::byte(0xc0 + (n & 0x3f)))); }

  static ruri::PolicyStateSnapshot RequiredValue(std::uint64_t revision, std::uint64_t association = 3) {
    ruri::PolicyStateSnapshot v{std::string(golden::kHostID), association, revision};
    v.V = 1;
    v.State = "required";
    v.TwoFactorRequired = true;
    v.SecondFactor = "host-code";
    return v;
  }
  std::string State(const ruri::PolicyStateSnapshot& v) { return StateOn(golden::kChannel, v); }
  std::string StateOn(std::string_view channel, const ruri::PolicyStateSnapshot& v) {
    auto bytes = golden::TestStateBytes(v);
    EXPECT_TRUE(bytes);
    const Secret seed(ByteView(golden::Hex(golden::kServerSeedHex)));
    auto sig = crypto::Ed25519Sign(seed, *bytes);
    json::Value body = json::ToValue(ruri::SignedPolicyStateSnapshot{v, std::string(golden::kKid), encoding::Base64UrlEncode(*sig)});
    return SignedOn(channel, control::kKindState, FreshID(next_++), std::move(body));
  }
  std::string Required(std::uint64_t revision, std::uint64_t association = 3) {
    return State(RequiredValue(revision, association));
  }
  // A REQUIRED state for the live host channel `channel`.
  std::string RequiredOn(std::string_view channel, std::uint64_t revision, std::uint64_t association = 3) {
    return StateOn(channel, RequiredValue(revision, association));
  }

  // The result answering a host frame.
  std::string Result(const HostFrame& f, std::string_view outcome, std::uint64_t revision, std::uint64_t association = 3,
                     std::uint64_t lifetime = 30) {
    control::HostControlResult r;
    r.V = 1;
    r.RequestID = f.request_id;
    r.HostChannelID = std::string(golden::kChannel);
    const json::Value* value = f.body.Find("value");
    if (f.kind == control::kKindPasswordObservation) {
      auto o = json::FromValue<control::HostPasswordObservation>(*value);
      auto d = control::HostPasswordObservationDigest(*o);
      r.ObservationDigestBase64 = encoding::Base64UrlEncode(ByteView(d->data(), d->size()));
    } else if (f.kind == control::kKindMetadata) {
      auto m = json::FromValue<control::HostMetadataObservation>(*value);
      auto d = control::HostMetadataObservationDigest(*m);
      r.ObservationDigestBase64 = encoding::Base64UrlEncode(ByteView(d->data(), d->size()));
    } else if (f.kind == control::kKindChallengeRequest) {
      r.ObservationDigestBase64 = std::nullopt;
    }
    r.Outcome = std::string(outcome);
    r.AssociationGeneration = association;
    r.PolicyRevision = revision;
    r.IssuedAt = Now();
    r.ExpiresAt = Now() + lifetime;
    json::Value body = json::ToValue(control::SignedHostControlResult{r, std::string(golden::kKid), ""});
    return Signed(control::kKindResult, f.request_id, std::move(body));
  }

  // The challenge answering a challenge request for a password of generation and salt.
  std::string Challenge(std::uint64_t revision, std::uint64_t generation, std::string salt, std::uint64_t lifetime = 60) {
    ruzozarwirev3::PolicyChangeChallenge c;
    c.V = 1;
    c.ChallengeID = std::string(golden::kChallengeID);
    c.HostChannelID = std::string(golden::kChannel);
    c.Nonce = FreshID(next_++);
    c.Principal = "0f8fad5b-d9cb-469f-a165-70867728950e:7c9e6679-7425-40de-944b-e07fc1f90ae7";
    c.HostID = std::string(golden::kHostID);
    c.AssociationGeneration = 3;
    c.ExpectedPolicyRevision = revision;
    c.DesiredTwoFactorRequired = false;
    c.PasswordGeneration = generation;
    c.KdfSaltBase64 = std::move(salt);
    c.IssuedAt = Now();
    c.ExpiresAt = Now() + lifetime;
    challenge_digest = DigestText(ruri::PolicyChangeChallengeBytes(c));
    challenge_expires = c.ExpiresAt;
    json::Value body = json::ToValue(ruzozarwirev3::SignedPolicyChangeChallenge{c, std::string(golden::kKid), ""});
    return Signed(control::kKindChallenge, FreshID(next_++), std::move(body));
  }
  std::string ReauthStart(std::string url = "https://account.example.test/reauth?t=1") {
    json::Value value(json::Object{{"v", json::Value(1)},
                                   {"challengeId", json::Value(std::string(golden::kChallengeID))},
                                   {"challengeDigestBase64", json::Value(challenge_digest)},
                                   {"hostChannelId", json::Value(std::string(golden::kChannel))},
                                   {"authorizationUrl", json::Value(std::move(url))},
                                   {"issuedAt", json::Value(Now())},
                                   {"expiresAt", json::Value(challenge_expires)}});
    return Signed(control::kKindReauthStart, FreshID(next_++),
                  json::Value(json::Object{{"value", value}, {"kid", json::Value(std::string(golden::kKid))},
                                           {"sigBase64", json::Value("")}}));
  }
  std::string ReauthReady() {
    json::Value value(json::Object{{"v", json::Value(1)},
                                   {"challengeId", json::Value(std::string(golden::kChallengeID))},
                                   {"challengeDigestBase64", json::Value(challenge_digest)},
                                   {"hostChannelId", json::Value(std::string(golden::kChannel))},
                                   {"reauthBindingDigestBase64", json::Value(std::string(golden::kBindingDigest))},
                                   {"issuedAt", json::Value(Now())},
                                   {"expiresAt", json::Value(challenge_expires)}});
    return Signed(control::kKindReauthReady, FreshID(next_++),
                  json::Value(json::Object{{"value", value}, {"kid", json::Value(std::string(golden::kKid))},
                                           {"sigBase64", json::Value("")}}));
  }
  // The pending OFF answering a set request, at `revision`.
  std::string Pending(const HostFrame& set, std::uint64_t revision, std::uint64_t generation, std::string salt,
                      std::uint64_t relaxation) {
    json::Value tx(json::Object{{"challengeDigestBase64", *set.body.Find("challengeDigestBase64")},
                                {"reauthBindingDigestBase64", *set.body.Find("reauthBindingDigestBase64")},
                                {"connectorSigBase64", *set.body.Find("connectorSigBase64")}});
    auto bytes = control::canonicalMap("transaction", tx);
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().Text());
    pending = RequiredValue(revision);
    pending.State = "pending-off";
    pending.TransactionDigest = DigestText(*bytes);
    pending.RelaxationExpiresAt = relaxation;
    pending.PasswordGeneration = generation;
    pending.KdfSaltBase64 = std::move(salt);
    return State(pending);
  }
  // The effective OFF answering an acknowledgement.
  std::string Effective(const HostFrame& ack) {
    auto a = json::FromValue<ruri::HostPolicyAck>(ack.body);
    EXPECT_TRUE(a);
    ruri::PolicyStateSnapshot v = pending;
    v.State = "effective-off";
    v.TwoFactorRequired = false;
    v.SecondFactor = "unattended-password";
    v.HostAckDigest = *ruri::HostPolicyAckDigest(*a);
    effective = v;
    return State(v);
  }

  std::string challenge_digest;
  std::uint64_t challenge_expires = 0;
  ruri::PolicyStateSnapshot pending;
  ruri::PolicyStateSnapshot effective;

 private:
  const Clock* clock_;
  int next_ = 0;
};

// A session over a real store and secret manager in a temporary folder, on a fake clock.
class SessionWorld {
 public:
  explicit SessionWorld(const std::string& name)
      : SessionWorld(std::filesystem::path(::testing::TempDir()) / ("policysession-" + name + "-" + std::to_string(::getpid())),
                     std::make_shared<MemoryBackend>(), golden::kNow, true) {}
  // A world over a folder and secret storage that outlive it (a restart), its clock at `now`.
  SessionWorld(std::filesystem::path folder, std::shared_ptr<pairing::UnattendedSecretBackend> backend,
               std::uint64_t now, bool fresh, bool open_store = true)
      : clock(Time::FromUnixSeconds(static_cast<std::int64_t>(now))), service(&clock), dir(std::move(folder)),
        owns_dir(fresh) {
    EXPECT_TRUE(contract::InitializeContracts());
    if (fresh) std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    approving = std::make_shared<Approving>();
    secrets = std::make_shared<pairing::UnattendedSecretManager>(std::string(golden::kHostID), std::move(backend),
                                                                 approving);
    if (open_store) OpenStore();
    dialer = std::make_shared<FakeDialer>();
  }
  ~SessionWorld() {
    Stop();
    if (owns_dir) std::filesystem::remove_all(dir);
  }

  void OpenStore() {
    auto verifier = ruri::PinnedPolicySnapshotVerifier::New(ServerKeys());
    auto off = ruri::PinnedOffConfirmationVerifier::New(ServerKeys(), [this] { return mono.load(); });
    const Secret key = HostKey();
    auto opened = ruri::OpenDurablePolicyStoreWithOffConfirmation((dir / "policy-state.v1").string(), key, *verifier,
                                                                  *off, &clock, secrets);
    EXPECT_TRUE(opened.store) << (opened.err ? "" : opened.err.error().Text());
    store = opened.store;
  }

  PolicyControlConfig Config() {
    PolicyControlConfig c;
    c.Dialer = dialer;
    c.Store = store;
    c.Secrets = secrets;
    c.PolicyVerifier = *ruri::PinnedPolicySnapshotVerifier::New(ServerKeys());
    c.HostPriv = HostKey();
    c.FrameKeys = ServerKeys();
    c.PolicyKeys = ServerKeys();
    c.AuthorizationURLs = {"https://account.example.test/reauth"};
    c.Metadata = [] { return Result<PolicyHostFacts>(PolicyHostFacts{"linux", "desk", {"rdp"}}); };
    c.Now = [this] { return clock.Now(); };
    c.Wait = [this](const Context& ctx, Duration d) -> Status {
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      if (wait_hook) return wait_hook(ctx, d);
      return ctx.Check();
    };
    c.OnReady = [this](Status) { ++ready_calls; };
    return c;
  }

  void Start() {
    auto made = NewPolicyControlSession(Config());
    ASSERT_TRUE(made);
    session = *made;
    StartRun();
  }
  void StartRun() {
    auto [c, cancel] = WithCancel(Context::Background(clock));
    run_ctx.emplace(c);
    stop.emplace(std::move(cancel));
    runner = std::thread([this] { run_result = session->Run(*run_ctx); });
  }
  void Stop() {
    if (stop) (*stop)();
    if (runner.joinable()) runner.join();
  }

  // The service's side of a REQUIRED attach at `revision` on channel i, answering the metadata
  // report (and a password report, when the secret has one).
  FakeDuplex* AttachRequired(std::size_t i, std::uint64_t revision) {
    FakeDuplex* ch = dialer->Channel(i);
    EXPECT_NE(ch, nullptr);
    if (ch == nullptr) return nullptr;
    ch->Push(service.Required(revision));
    for (;;) {
      auto f = Service::Read(ch->Take());
      EXPECT_TRUE(f);
      if (!f) return nullptr;
      ch->Push(service.Result(*f, "stored", revision));
      if (f->kind == control::kKindMetadata) break;
    }
    if (session) {
      EXPECT_TRUE(Eventually([&] { return session->Status().PolicyState.value_or("").find("attached=true") != std::string::npos; }));
    }
    return ch;
  }
  std::string StatusText() { return session->Status().PolicyState.value_or(""); }
  // Moves the fake clock on in ticks, so the session's 10 ms timers fire as it re-arms them.
  void Advance(Duration d, Duration step = 10ms) {
    for (Duration done = 0s; done < d; done += step) {
      clock.Advance(step);
      std::this_thread::yield();
    }
  }

  // Moves the fake clock on in steps until pred holds (bounded by 10 s of real time) and gives
  // the fake time that took. It keeps stepping rather than stopping at a planned instant: the
  // host re-arms its 10 ms tick from its own reading of the clock, which may lag a step behind.
  std::optional<Duration> AdvanceUntil(const std::function<bool()>& pred, Duration step = 10ms) {
    const Time start = clock.Now();
    const auto real_end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > real_end) return std::nullopt;
      clock.Advance(step);
      std::this_thread::sleep_for(200us);
    }
    return clock.Now() - start;
  }

  FakeClock clock;
  Service service;
  std::filesystem::path dir;
  bool owns_dir = true;
  std::shared_ptr<Approving> approving;
  std::shared_ptr<pairing::UnattendedSecretManager> secrets;
  std::shared_ptr<ruri::DurablePolicyStore> store;
  std::shared_ptr<FakeDialer> dialer;
  std::shared_ptr<PolicyControlSession> session;
  std::atomic<std::int64_t> mono{0};
  std::mutex mu;
  std::vector<Duration> waits;
  // The back-off wait: recorded, then over at once (unless the hook says otherwise).
  std::function<Status(const Context&, Duration)> wait_hook;
  std::atomic<int> ready_calls{0};
  std::optional<Context> run_ctx;
  std::optional<Canceler> stop;
  std::thread runner;
  Status run_result;
};

}  // namespace kiv::p2p::hostadapter::testing

namespace kiv::p2p::hostadapter::testing {

// The service's side of an off ceremony from REQUIRED at `revision` on `ch`, up to and including
// `last_step` (1 to 13, as the ceremony numbers them). Returns false when the host wrote
// something unexpected.
inline bool ServeOff(Service& service, FakeDuplex* ch, std::uint64_t revision, int last_step = 13,
                     std::optional<std::uint64_t> pending_revision = std::nullopt) {
  auto expect = [&](std::string_view kind) -> std::optional<HostFrame> {
    auto f = Service::Read(ch->Take());
    EXPECT_TRUE(f) << "nothing written, expected " << kind;
    if (!f) return std::nullopt;
    EXPECT_EQ(f->kind, kind);
    if (f->kind != kind) return std::nullopt;
    return f;
  };
  auto report = expect(control::kKindPasswordObservation);
  if (!report) return false;
  auto observed = json::FromValue<control::HostPasswordObservation>(*report->body.Find("value"));
  if (!observed || observed->State != "set" || !observed->KdfSaltBase64) return false;
  ch->Push(service.Result(*report, "stored", revision));
  if (last_step < 2) return true;
  auto asked = expect(control::kKindChallengeRequest);
  if (!asked) return false;
  ch->Push(service.Result(*asked, "stored", revision));
  ch->Push(service.Challenge(revision, observed->PasswordGeneration, *observed->KdfSaltBase64));
  ch->Push(service.ReauthStart());
  ch->Push(service.ReauthReady());
  if (last_step < 8) return true;
  auto set = expect(control::kKindSet);
  if (!set) return false;
  ch->Push(service.Result(*set, "stored", revision + 1));
  if (last_step < 9) return true;
  ch->Push(service.Pending(*set, pending_revision.value_or(revision + 1), observed->PasswordGeneration,
                           *observed->KdfSaltBase64, service.challenge_expires));
  if (last_step < 10) return true;
  auto ack = expect(control::kKindAck);
  if (!ack) return false;
  ch->Push(service.Result(*ack, "stored", revision + 1));
  if (last_step < 11) return true;
  ch->Push(service.Effective(*ack));
  auto confirm = expect(control::kKindPasswordObservation);
  if (!confirm) return false;
  if (last_step < 12) return true;
  ch->Push(service.Result(*confirm, "stored", revision + 1));
  return true;
}

}  // namespace kiv::p2p::hostadapter::testing

namespace kiv::p2p::hostadapter::testing {

// The same scripted channels, seen as the receive-only dialer of the REQUIRED sync.
class ReceiveOnlyDialer final : public hostchannel::ControlDialer {
 public:
  explicit ReceiveOnlyDialer(std::shared_ptr<FakeDialer> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<hostchannel::ControlChannel>> DialControl(const Context& ctx) const override {
    auto d = inner_->DialControlDuplex(ctx);
    if (!d) return Fail(d.error());
    return std::unique_ptr<hostchannel::ControlChannel>(std::move(*d));
  }

 private:
  std::shared_ptr<FakeDialer> inner_;
};

}  // namespace kiv::p2p::hostadapter::testing
