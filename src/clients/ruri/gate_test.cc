#include "clients/ruri/gate.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/forget.h"

namespace kiv::clients::ruri {
namespace {

using testing::FakeAuthority;
using testing::kOperation;

class FakeLease : public TokenLease {
 public:
  std::string Bearer() override { return bearer; }
  void Close() override { ++closed; }
  Time ExpiresAt() override { return expires; }
  std::string Principal() override { return principal; }
  std::shared_ptr<const sync::Signal> Retired() override { return retired; }

  std::string bearer = "bearer";
  Time expires = Time::FromUnixSeconds(2'000'000'000);
  std::string principal;
  std::shared_ptr<sync::Signal> retired = std::make_shared<sync::Signal>();
  int closed = 0;
};

class FakeTokens : public TokenSource {
 public:
  Result<std::shared_ptr<TokenLease>> LeaseSignalToken(const Context&) override { return std::shared_ptr<TokenLease>(); }
};

Environment GoodEnv() {
  Environment env;
  env.SignalURL = "wss://signal.example/ws";
  env.Lease.Issuer = "issuer";
  env.Lease.KID = "kid-1";
  env.Lease.Pub = Bytes(32, std::byte{5});
  env.OutboundPolicy = *outbound::Policy::New({});
  return env;
}

profile::RuriTarget Target(const std::string& ref, const std::string& tag) {
  profile::RuriTarget t;
  t.KindValue = "ruri";
  t.DeviceID = ref;
  t.Tag = tag;
  return t;
}

class RuriGateTest : public testing::CustodyFixture {
 protected:
  void SetUp() override {
    CustodyFixture::SetUp();
    Result<std::shared_ptr<Gate>> g = Gate::NewGate(GoodEnv(), std::make_shared<FakeTokens>(), custody_, fences_);
    ASSERT_TRUE(g) << g.error().Text();
    gate_ = *g;
  }
  std::shared_ptr<Gate> gate_;
};

TEST_F(RuriGateTest, NewGateNeedsACompleteEnvironmentAndTheCustodysFences) {
  struct Case {
    const char* name;
    std::function<void(Environment&)> change;
    bool other_fences;
  };
  const std::vector<Case> cases = {
      {"no signal url", [](Environment& e) { e.SignalURL.clear(); }, false},
      {"no issuer", [](Environment& e) { e.Lease.Issuer.clear(); }, false},
      {"no key id", [](Environment& e) { e.Lease.KID.clear(); }, false},
      {"31-byte lease key", [](Environment& e) { e.Lease.Pub.pop_back(); }, false},
      {"fences not the custody's", [](Environment&) {}, true},
  };
  for (const Case& c : cases) {
    Environment env = GoodEnv();
    c.change(env);
    Result<std::shared_ptr<Gate>> g =
        Gate::NewGate(env, std::make_shared<FakeTokens>(), custody_, c.other_fences ? HostFences::New() : fences_);
    ASSERT_FALSE(g) << c.name;
    EXPECT_TRUE(Is(g.error(), ErrUnavailable())) << c.name;
  }
  EXPECT_FALSE(Gate::NewGate(GoodEnv(), nullptr, custody_, fences_));
  EXPECT_FALSE(Gate::NewGate(GoodEnv(), std::make_shared<FakeTokens>(), nullptr, fences_));
}

TEST_F(RuriGateTest, ResolveRefusesTargetsOutsideItsRules) {
  PutDeviceKey();
  Result<HostPinRecord> pin = Pair(kOperation);
  ASSERT_TRUE(pin);
  struct Case {
    const char* name;
    std::function<void(profile::RuriTarget&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", [](profile::RuriTarget&) {}, true},
      {"lanFirst false", [](profile::RuriTarget& t) { t.LanFirst = json::Field<bool>(false); }, true},
      {"lanFirst true", [](profile::RuriTarget& t) { t.LanFirst = json::Field<bool>(true); }, false},
      {"lanFirst null", [](profile::RuriTarget& t) { t.LanFirst = json::Field<bool>::Null(); }, false},
      {"identity null", [](profile::RuriTarget& t) { t.Identity = json::Field<profile::OpaqueObject>::Null(); }, false},
      {"kind Ruri", [](profile::RuriTarget& t) { t.KindValue = "Ruri"; }, false},
      {"tag ssh", [](profile::RuriTarget& t) { t.Tag = "ssh"; }, false},
      {"unknown host", [](profile::RuriTarget& t) { t.DeviceID = "11111111-2222-4333-8444-555555555555"; }, false},
  };
  for (const Case& c : cases) {
    profile::RuriTarget t = Target(pin->RuriRef, "vnc");
    c.change(t);
    Gate::Resolution r = gate_->Resolve(Context::Background(), f_.principal, t);
    EXPECT_EQ(static_cast<bool>(r.status), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(Is(r.status.error(), ErrUnavailable())) << c.name;
      EXPECT_TRUE(r.peer.hostID.empty()) << c.name;
    }
  }
  Gate::Resolution vnc = gate_->Resolve(Context::Background(), f_.principal, Target(pin->RuriRef, "vnc"));
  ASSERT_TRUE(vnc.status);
  EXPECT_EQ(vnc.peer.hostID, f_.host.host_id);
  EXPECT_EQ(vnc.peer.keyRef, pin->KeyRef);
  EXPECT_EQ(vnc.peer.localRevision, 1U);
  EXPECT_TRUE(matchesPeer(*pin, vnc.peer));
  Gate::Resolution stream = gate_->Resolve(Context::Background(), f_.principal, Target(pin->RuriRef, "stream"));
  ASSERT_FALSE(stream.status);
  EXPECT_TRUE(Is(stream.status.error(), ErrTargetNoLongerShared()));
  EXPECT_TRUE(gate_->Resolve(Context::Background(), f_.principal, Target(pin->RuriRef, "rdp")).status);

  // A target forgotten locally: that target refuses, the host's others still resolve.
  ASSERT_TRUE(Put(ForgetFenceKey(prefix_, f_.host.host_id, "rdp"), AsBytes(*EncodeFence(freshForgetOperations{}))));
  Gate::Resolution rdp = gate_->Resolve(Context::Background(), f_.principal, Target(pin->RuriRef, "rdp"));
  ASSERT_FALSE(rdp.status);
  EXPECT_TRUE(rdp.status.error().SameAs(ErrUnavailable()));
  EXPECT_TRUE(gate_->Resolve(Context::Background(), f_.principal, Target(pin->RuriRef, "vnc")).status);
}

TEST_F(RuriGateTest, ResolveKeepsTheRevocationAndDerivesTheLegacyKeyReference) {
  PutDeviceKey();
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, f_.Revoked()));
  Gate::Resolution revoked = gate_->Resolve(Context::Background(), f_.principal, Target(f_.ruri_ref, "vnc"));
  ASSERT_FALSE(revoked.status);
  EXPECT_TRUE(Is(revoked.status.error(), ErrAccessRevoked()));
  EXPECT_FALSE(revoked.status.error().SameAs(ErrUnavailable()));

  ASSERT_TRUE(Put(prefix_ + "device-seed", p2p::registry::testing::Seed(0x83)));
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, f_.Legacy()));
  Gate::Resolution legacy = gate_->Resolve(Context::Background(), f_.principal, Target(f_.ruri_ref, "rdp"));
  ASSERT_TRUE(legacy.status) << legacy.status.error().Text();
  EXPECT_EQ(legacy.peer.keyRef, encoding::HexEncode(crypto::Sha256(f_.device.pub)));
  EXPECT_EQ(legacy.peer.selector.Capability, "");

  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + f_.ruri_ref, f_.Granted()));
  Gate::Resolution granted = gate_->Resolve(Context::Background(), f_.principal, Target(f_.ruri_ref, "rdp"));
  ASSERT_TRUE(granted.status);
  EXPECT_EQ(granted.peer.selector.Capability, "host-access-device-v1");
  EXPECT_EQ(granted.peer.selector.EnrollmentID, f_.Granted().Enrollment.EnrollmentID);
  EXPECT_FALSE(granted.peer.StreamCredentialEligible());  // "rdp", however complete the selector
  ResolvedRuriPeer as_stream = granted.peer;
  as_stream.tag = "stream";
  EXPECT_TRUE(as_stream.StreamCredentialEligible());
  as_stream.selector.EnrollmentID.clear();
  EXPECT_FALSE(as_stream.StreamCredentialEligible());
}

ResolvedRuriPeer PeerOf(const HostPinRecord& pin, const std::string& tag) {
  ResolvedRuriPeer p;
  p.principal = pin.Principal;
  p.ruriRef = pin.RuriRef;
  p.hostID = pin.HostID;
  p.connectorPub = pin.ConnectorPub;
  p.devicePub = pin.Enrollment.DevicePub;
  p.tag = tag;
  p.baseline = pin.Baseline;
  p.localRevision = pin.LocalRevision;
  p.enrollmentKind = pin.Enrollment.Kind;
  p.keyRef = PinKeyRef(pin);
  if (pin.Enrollment.Kind == clientpairing::EnrollmentKind::kHostGranted) {
    p.selector = {"host-access-device-v1", pin.Enrollment.DeviceID, pin.Enrollment.EnrollmentID};
  }
  return p;
}

TEST(RuriPeerTest, ValidateTable) {
  const testing::PinFixture f;
  struct Case {
    const char* name;
    std::function<void(ResolvedRuriPeer&)> change;
  };
  const std::vector<Case> cases = {
      {"another baseline", [](ResolvedRuriPeer& p) { p.baseline = "legacy-m1d"; }},
      {"local revision 0", [](ResolvedRuriPeer& p) { p.localRevision = 0; }},
      {"upper-case principal", [](ResolvedRuriPeer& p) { p.principal[1] = 'A'; }},
      {"31-character host id", [](ResolvedRuriPeer& p) { p.hostID.pop_back(); }},
      {"33-character host id", [](ResolvedRuriPeer& p) { p.hostID += "a"; }},
      {"empty host id", [](ResolvedRuriPeer& p) { p.hostID.clear(); }},
      {"short device key", [](ResolvedRuriPeer& p) { p.devicePub.pop_back(); }},
      {"tag ssh", [](ResolvedRuriPeer& p) { p.tag = "ssh"; }},
      {"link reference version 0", [](ResolvedRuriPeer& p) { p.ruriRef[14] = '0'; }},
  };
  EXPECT_TRUE(EndpointPolicy{PeerOf(f.Legacy(), "vnc")}.Validate());
  for (const Case& c : cases) {
    ResolvedRuriPeer p = PeerOf(f.Legacy(), "vnc");
    c.change(p);
    Status s = EndpointPolicy{p}.Validate();
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrUnavailable())) << c.name;
  }
  const vault::certtrust::LogicalPeer logical = PeerOf(f.Legacy(), "vnc").Logical();
  EXPECT_EQ(logical.ConnectorSHA256, encoding::HexEncode(crypto::Sha256(f.host.key.pub)));
  EXPECT_EQ(logical.Tag, "vnc");
}

TEST(RuriPeerTest, MatchesPeerAndTheReconnectBinding) {
  const testing::PinFixture f;
  const HostPinRecord pin = f.Granted();
  EXPECT_TRUE(matchesPeer(pin, PeerOf(pin, "rdp")));
  struct Case {
    const char* name;
    std::function<void(HostPinRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"state 3", [](HostPinRecord& r) { r.State = PinState::kRevocationRetained; }},
      {"another link reference", [](HostPinRecord& r) { r.RuriRef[0] = 'a'; }},
      {"another revision", [](HostPinRecord& r) { r.LocalRevision = 2; }},
      {"another enrolment id", [](HostPinRecord& r) { r.Enrollment.EnrollmentID = "another-enrollment-1"; }},
      {"another connector key", [](HostPinRecord& r) { r.ConnectorPub[0] ^= std::byte{1}; }},
      {"target withdrawn", [](HostPinRecord& r) { r.Targets = {"vnc"}; }},
      {"another key reference", [](HostPinRecord& r) { r.KeyRef = std::string(64, 'b'); }},
  };
  for (const Case& c : cases) {
    HostPinRecord r = pin;
    c.change(r);
    EXPECT_FALSE(matchesPeer(r, PeerOf(pin, "rdp"))) << c.name;
  }
  Result<std::shared_ptr<const ReconnectPinBinding>> binding = ReconnectPinBinding::Capture(PeerOf(pin, "rdp"), pin);
  ASSERT_TRUE(binding);
  EXPECT_EQ((*binding)->String(), "ReconnectPinBinding{redacted}");
  EXPECT_TRUE(Is((*binding)->MarshalJSON().error(), ErrUnavailable()));
  ResolvedRuriPeer reconnecting = PeerOf(pin, "rdp");
  reconnecting.reconnect = *binding;
  EXPECT_TRUE(matchesPeer(pin, reconnecting));
  HostPinRecord relabelled = pin;
  relabelled.Enrollment.Label = "Laptop 2";
  EXPECT_TRUE(matchesPeer(relabelled, PeerOf(pin, "rdp")));  // the label is not a peer member
  EXPECT_FALSE(matchesPeer(relabelled, reconnecting));        // but the binding holds all of the enrolment
}

TEST(RuriTokenTest, ValidTokenTable) {
  const std::string principal = p2p::registry::testing::Principal(7);
  const Time now = Time::FromUnixSeconds(1'900'000'000);
  struct Case {
    const char* name;
    std::function<void(FakeLease&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"good", [](FakeLease&) {}, true},
      {"another principal", [](FakeLease& l) { l.principal = p2p::registry::testing::Principal(8); }, false},
      {"no bearer", [](FakeLease& l) { l.bearer.clear(); }, false},
      {"expired", [now](FakeLease& l) { l.expires = now; }, false},
      {"retired", [](FakeLease& l) { l.retired->Fire(); }, false},
      {"no retirement signal", [](FakeLease& l) { l.retired.reset(); }, false},
  };
  for (const Case& c : cases) {
    auto lease = std::make_shared<FakeLease>();
    lease->principal = principal;
    c.change(*lease);
    EXPECT_EQ(validToken(lease, principal, now), c.ok) << c.name;
  }
  EXPECT_FALSE(validToken(nullptr, principal, now));
}

TEST(RuriEnvironmentTest, IcePolicyAndStrictProxy) {
  Environment env = GoodEnv();
  ruriclient::ClientConfig config;
  config.ICETransportPolicy = kICENoHost;
  env.ICETransportPolicy = kICENoHost;
  EXPECT_EQ(env.ClientConfig(config).ICETransportPolicy, kICENoHost);
  config.ICETransportPolicy = kICEAll;
  EXPECT_EQ(env.ClientConfig(config).ICETransportPolicy, kICEAll);
  env.ICETransportPolicy = kICERelayOnly;
  EXPECT_EQ(env.ClientConfig(config).ICETransportPolicy, kICERelayOnly);
  EXPECT_FALSE(env.ClientConfig(config).StrictProxyOnly);

  const outbound::Policy shared = *env.OutboundPolicy;
  ASSERT_FALSE(shared.StrictProxyOnly());
  Result<Environment> strict = env.WithNetwork(true);
  ASSERT_TRUE(strict);
  EXPECT_TRUE(strict->OutboundPolicy->StrictProxyOnly());
  EXPECT_FALSE(shared.StrictProxyOnly());
  EXPECT_FALSE(env.OutboundPolicy->StrictProxyOnly());
  EXPECT_TRUE(strict->ClientConfig(config).StrictProxyOnly);
  ruriclient::ClientAdmissionConfigV3 admission;
  admission = strict->AdmissionConfig(admission);
  EXPECT_EQ(admission.Transport.ICETransportPolicy, kICERelayOnly);
  EXPECT_TRUE(admission.Transport.StrictProxyOnly);
  ASSERT_TRUE(admission.OutboundPolicy);
  EXPECT_TRUE(admission.OutboundPolicy->StrictProxyOnly());
  // The supervisor's configuration takes the policy and nothing else.
  p2p::hostadapter::SupervisorConfig supervisor;
  supervisor.SignalURL = "wss://signal.example/ws";
  supervisor = strict->SupervisorConfig(supervisor);
  ASSERT_TRUE(supervisor.OutboundPolicy);
  EXPECT_TRUE(supervisor.OutboundPolicy->StrictProxyOnly());
  EXPECT_EQ(supervisor.SignalURL, "wss://signal.example/ws");
  Environment bare = env;
  bare.OutboundPolicy.reset();
  EXPECT_FALSE(bare.SupervisorConfig(supervisor).OutboundPolicy);
}

// Every configuration that carries a strict flag takes the environment's policy in place of its
// own, and keeps its flag set or else takes the policy's.
TEST(RuriEnvironmentTest, ConfigurationsTakeThePolicyAndTheStrictFlag) {
  auto policy = [](int timeout_s, bool strict) {
    outbound::PolicyOptions o;
    o.Timeout = std::chrono::seconds(timeout_s);
    o.StrictProxyOnly = strict;
    return *outbound::Policy::New(o);
  };
  const outbound::Policy own = policy(3, true);
  struct Row {
    std::string name;
    std::optional<outbound::Policy> env;
    bool strict;
    bool want_policy;
    Duration want_timeout;
    bool want_strict;
  };
  const std::vector<Row> rows = {
      {"no policy", std::nullopt, false, false, Duration{0}, false},
      {"no policy, strict kept", std::nullopt, true, false, Duration{0}, true},
      {"plain policy", policy(7, false), false, true, std::chrono::seconds(7), false},
      {"plain policy, strict kept", policy(7, false), true, true, std::chrono::seconds(7), true},
      {"strict policy", policy(9, true), false, true, std::chrono::seconds(9), true},
  };
  struct Taken {
    outbound::Policy policy;
    bool strict;
  };
  const std::vector<std::pair<std::string, std::function<Taken(const Environment&, bool)>>> kinds = {
      {"preflight",
       [&](const Environment& env, bool strict) {
         ruriclient::ClientPreflightConfigV3 c;
         c.OutboundPolicy = own;
         c.StrictProxyOnly = strict;
         c = env.PreflightConfig(c);
         return Taken{c.OutboundPolicy, c.StrictProxyOnly};
       }},
      {"client",
       [&](const Environment& env, bool strict) {
         ruriclient::ClientConfig c;
         c.OutboundPolicy = own;
         c.StrictProxyOnly = strict;
         c = env.ClientConfig(c);
         return Taken{c.OutboundPolicy, c.StrictProxyOnly};
       }},
      {"admission transport",
       [&](const Environment& env, bool strict) {
         ruriclient::ClientAdmissionConfigV3 c;
         c.Transport.OutboundPolicy = own;
         c.Transport.StrictProxyOnly = strict;
         c = env.AdmissionConfig(c);
         return Taken{c.Transport.OutboundPolicy, c.Transport.StrictProxyOnly};
       }},
  };
  for (const Row& row : rows) {
    for (const auto& [kind, take] : kinds) {
      SCOPED_TRACE(kind + ": " + row.name);
      Environment env = GoodEnv();
      env.OutboundPolicy = row.env;
      const Taken got = take(env, row.strict);
      EXPECT_EQ(static_cast<bool>(got.policy), row.want_policy);
      if (row.want_policy) {
        EXPECT_EQ(got.policy.Timeout(), row.want_timeout);
      }
      EXPECT_EQ(got.strict, row.want_strict);
    }
  }
}

// A preflight reached through an environment whose strict choice was applied is strict, on a
// relay-only environment all the same: it has no ICE setting of its own to force.
TEST(RuriEnvironmentTest, PreflightFollowsTheStrictNetworkChoice) {
  Environment env = GoodEnv();
  env.ICETransportPolicy = kICERelayOnly;
  EXPECT_FALSE(env.PreflightConfig({}).StrictProxyOnly);
  Result<Environment> strict = env.WithNetwork(true);
  ASSERT_TRUE(strict);
  const ruriclient::ClientPreflightConfigV3 c = strict->PreflightConfig({});
  ASSERT_TRUE(c.OutboundPolicy);
  EXPECT_TRUE(c.OutboundPolicy.StrictProxyOnly());
  EXPECT_TRUE(c.StrictProxyOnly);
}

TEST_F(RuriGateTest, HasLiveAndRetireHostWorkUnderTheHostLock) {
  EXPECT_FALSE(gate_->HasLive(f_.principal, f_.host.host_id));
  int retired = 0;
  std::function<void()> release;
  ASSERT_TRUE(fences_->WithMutation(f_.principal, f_.host.host_id, [&](HostMutation& m) -> Status {
    release = *m.reserveSession([&] { ++retired; });
    return Ok();
  }));
  EXPECT_TRUE(gate_->HasLive(f_.principal, f_.host.host_id));
  EXPECT_FALSE(gate_->HasLive("bad principal", f_.host.host_id));
  ASSERT_TRUE(gate_->RetireHost(f_.principal, f_.host.host_id));
  EXPECT_EQ(retired, 1);
  EXPECT_TRUE(Is(gate_->RetireHost(f_.principal, "").error(), ErrUnavailable()));
  release();
  EXPECT_FALSE(gate_->HasLive(f_.principal, f_.host.host_id));
}


// The host's reconnect intents, read under its mutation lock: id -> (tag, whether a step is set).
std::map<std::uint64_t, std::string> IntentsOf(HostFences& fences, const std::string& principal,
                                               const std::string& host_id) {
  std::map<std::uint64_t, std::string> out;
  EXPECT_TRUE(fences.WithMutation(principal, host_id, [&](HostMutation& m) -> Status {
    if (m.intents) {
      for (const auto& [id, step] : *m.intents) {
        EXPECT_TRUE(step);
        auto tag = m.intentTargets.find(id);
        out[id] = tag == m.intentTargets.end() ? std::string("<no tag>") : tag->second;
      }
    }
    // Every tag belongs to a registered intent.
    for (const auto& [id, tag] : m.intentTargets) EXPECT_TRUE(m.intents && m.intents->count(id)) << id;
    return Ok();
  }));
  return out;
}

// An authority that runs the step and then refuses anyway.
class LateRefusingAuthority : public FakeAuthority {
 public:
  Status Commit(const Context& ctx, const std::function<Status()>& step) override {
    Status s = FakeAuthority::Commit(ctx, step);
    if (!s) return s;
    return Fail(refusal);
  }
};

class TrackReconnectTest : public RuriGateTest {
 protected:
  void SetUp() override {
    RuriGateTest::SetUp();
    if (HasFatalFailure()) return;
    PutDeviceKey();
    Result<HostPinRecord> pin = Pair(kOperation);
    ASSERT_TRUE(pin) << pin.error().Text();
    pin_ = *pin;
    binding_ = BindingFor("vnc");
    ASSERT_TRUE(binding_);
  }
  std::shared_ptr<const ReconnectPinBinding> BindingFor(const std::string& tag) {
    Gate::Resolution r = gate_->Resolve(Context::Background(), f_.principal, Target(pin_.RuriRef, tag));
    EXPECT_TRUE(r.status);
    Result<std::shared_ptr<const ReconnectPinBinding>> b = ReconnectPinBinding::Capture(r.peer, pin_);
    EXPECT_TRUE(b);
    return b ? *b : nullptr;
  }
  std::map<std::uint64_t, std::string> Intents() { return IntentsOf(*fences_, f_.principal, f_.host.host_id); }

  HostPinRecord pin_;
  std::shared_ptr<const ReconnectPinBinding> binding_;
};

// A tracked reconnect is stopped with ("stopped", "pinSuperseded") when the host is paired again;
// the old binding then no longer registers; the release removes the registration once.
TEST_F(TrackReconnectTest, ARepairedHostStopsTheTrackedReconnect) {
  std::vector<Recovery> seen;
  const int commits_before = authority_->commits.load();
  Result<std::function<void()>> release =
      gate_->TrackReconnect(Context::Background(), authority_, binding_, [&](const Recovery& r) { seen.push_back(r); });
  ASSERT_TRUE(release) << release.error().Text();
  EXPECT_EQ(authority_->commits.load(), commits_before + 1) << "registered through the authority";
  EXPECT_EQ(Intents(), (std::map<std::uint64_t, std::string>{{1, "vnc"}}));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(gate_->HasLive(f_.principal, f_.host.host_id)) << "an intent is no live session";
  EXPECT_FALSE(fences_->HostBusy(f_.host.host_id));

  Result<HostPinRecord> again = Pair(testing::kOperation2);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Recovery{"stopped", "pinSuperseded"}));
  EXPECT_EQ(Intents().size(), 1u) << "the fences leave the entry to its release";

  // The binding of the replaced pin is stale now; nothing more is registered.
  Result<std::function<void()>> stale = gate_->TrackReconnect(Context::Background(), authority_, binding_,
                                                              [&](const Recovery& r) { seen.push_back(r); });
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(ErrPairingStale())) << stale.error().Text();
  EXPECT_EQ(Intents().size(), 1u);

  (*release)();
  EXPECT_TRUE(Intents().empty());
  // A second release leaves the tables as the first did, even with a newer intent registered.
  pin_ = *again;
  std::shared_ptr<const ReconnectPinBinding> fresh = BindingFor("vnc");
  ASSERT_TRUE(fresh);
  Result<std::function<void()>> next =
      gate_->TrackReconnect(Context::Background(), authority_, fresh, [&](const Recovery& r) { seen.push_back(r); });
  ASSERT_TRUE(next) << next.error().Text();
  (*release)();
  EXPECT_EQ(Intents(), (std::map<std::uint64_t, std::string>{{2, "vnc"}}));
  (*next)();
  EXPECT_TRUE(Intents().empty());
  EXPECT_EQ(seen.size(), 1u);
}

// The host fences reach an intent by its tag: a change of another target leaves it alone, a
// revocation of the device reports ("blocked", "accessRevoked").
TEST_F(TrackReconnectTest, TheFencesReachAnIntentByItsTag) {
  std::vector<Recovery> vnc_seen, rdp_seen;
  Result<std::function<void()>> vnc = gate_->TrackReconnect(Context::Background(), authority_, binding_,
                                                            [&](const Recovery& r) { vnc_seen.push_back(r); });
  Result<std::function<void()>> rdp = gate_->TrackReconnect(Context::Background(), authority_, BindingFor("rdp"),
                                                            [&](const Recovery& r) { rdp_seen.push_back(r); });
  ASSERT_TRUE(vnc);
  ASSERT_TRUE(rdp);
  EXPECT_EQ(Intents(), (std::map<std::uint64_t, std::string>{{1, "vnc"}, {2, "rdp"}}));
  ASSERT_TRUE(fences_->WithMutation(f_.principal, f_.host.host_id, [](HostMutation& m) -> Status {
    m.retireTarget("rdp", false);
    return Ok();
  }));
  EXPECT_TRUE(vnc_seen.empty());
  ASSERT_EQ(rdp_seen.size(), 1u);
  EXPECT_EQ(rdp_seen[0], (Recovery{"stopped", "pinSuperseded"}));
  ASSERT_TRUE(fences_->WithMutation(f_.principal, f_.host.host_id, [](HostMutation& m) -> Status {
    m.retire("blocked", "accessRevoked");
    return Ok();
  }));
  ASSERT_EQ(vnc_seen.size(), 1u);
  EXPECT_EQ(vnc_seen[0], (Recovery{"blocked", "accessRevoked"}));
  (*vnc)();
  (*rdp)();
  EXPECT_TRUE(Intents().empty());
}

TEST_F(TrackReconnectTest, RefusalsLeaveNothingRegistered) {
  auto intent = [](const Recovery&) {};
  struct Case {
    const char* name;
    std::function<Result<std::function<void()>>()> track;
    const Error* want;  // none: the authority's own refusal
    int commits;        // commits the authority saw
  };
  auto refusing = std::make_shared<FakeAuthority>();
  refusing->refuse = true;
  auto retired = std::make_shared<FakeAuthority>();
  retired->Retire();
  auto late = std::make_shared<LateRefusingAuthority>();
  auto ended = WithCancel(Context::Background());
  ended.second();
  const std::vector<Case> cases = {
      {"no authority", [&] { return gate_->TrackReconnect(Context::Background(), nullptr, binding_, intent); },
       &ErrUnavailable(), 0},
      {"no binding", [&] { return gate_->TrackReconnect(Context::Background(), authority_, nullptr, intent); },
       &ErrUnavailable(), 0},
      {"no intent", [&] { return gate_->TrackReconnect(Context::Background(), authority_, binding_, nullptr); },
       &ErrUnavailable(), 0},
      {"authority refuses", [&] { return gate_->TrackReconnect(Context::Background(), refusing, binding_, intent); },
       nullptr, 1},
      {"authority retired", [&] { return gate_->TrackReconnect(Context::Background(), retired, binding_, intent); },
       &ErrAuthorityRetired(), 1},
      {"context ended", [&] { return gate_->TrackReconnect(ended.first, authority_, binding_, intent); },
       &ErrAuthorityRetired(), 1},
      {"refused after its step", [&] { return gate_->TrackReconnect(Context::Background(), late, binding_, intent); },
       nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authority_->commits.store(0);
    refusing->commits.store(0);
    retired->commits.store(0);
    late->commits.store(0);
    Result<std::function<void()>> got = c.track();
    ASSERT_FALSE(got);
    if (c.want != nullptr) {
      EXPECT_TRUE(got.error().SameAs(*c.want)) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), "authority says no");
    }
    EXPECT_EQ(authority_->commits.load() + refusing->commits.load() + retired->commits.load() + late->commits.load(),
              c.commits);
    EXPECT_TRUE(Intents().empty());
  }
}

// The stored pin is read under the host's lock: a pending local forget of the binding's target,
// or a stored pin that differs from the captured one, is "ruri pairing stale".
TEST_F(TrackReconnectTest, APinThatNoLongerMatchesIsStale) {
  auto intent = [](const Recovery&) {};
  ASSERT_TRUE(Put(ForgetFenceKey(prefix_, f_.host.host_id, "vnc"), AsBytes(*EncodeFence(freshForgetOperations{}))));
  Result<std::function<void()>> forgotten = gate_->TrackReconnect(Context::Background(), authority_, binding_, intent);
  ASSERT_FALSE(forgotten);
  EXPECT_TRUE(forgotten.error().SameAs(ErrPairingStale())) << forgotten.error().Text();
  // Another target of the host still registers.
  Result<std::function<void()>> rdp =
      gate_->TrackReconnect(Context::Background(), authority_, BindingFor("rdp"), intent);
  ASSERT_TRUE(rdp) << rdp.error().Text();
  (*rdp)();

  // A pin that differs only in its enrolment's label.
  HostPinRecord relabelled = pin_;
  relabelled.Enrollment.Label = "Another laptop";
  f_.Bind(relabelled);
  ASSERT_TRUE(PutRecord(prefix_ + "pin/" + pin_.RuriRef, relabelled));
  Result<std::function<void()>> changed =
      gate_->TrackReconnect(Context::Background(), authority_, BindingFor("rdp"), intent);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().SameAs(ErrPairingStale())) << changed.error().Text();
  EXPECT_TRUE(Intents().empty());
}

}  // namespace
}  // namespace kiv::clients::ruri
