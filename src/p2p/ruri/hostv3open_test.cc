// A v3 session open served by RunHost: the admission source's prepared session for the open's
// lease takes the runtime authorities, must match the policy observed now and the target
// snapshot, and its attempt is reserved; each refusal is told with "session-cancel-v3".
#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/ruri/admission_attempt_testing.h"
#include "p2p/ruri/admission_testing.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/hostaccessdevices.h"
#include "p2p/session/lease_testing.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::ruri {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AttemptRig;
using testing::MadeSession;

// The channel the host serves: the test pushes frames in and reads what the host sent.
class RecordingChannel final : public HostV3Channel {
 public:
  sync::BoundedQueue<sigwire::ExternalV3Inbound> inbound{16};
  sync::BoundedQueue<sigwire::ExternalV3Inbound>* Inbound() override { return &inbound; }
  Status SendSessionV3(const Context&, std::string_view frame) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(frame);
    cv_.notify_all();
    return Ok();
  }
  void Close() override { inbound.Close(); }
  // The next frame sent, within real time.
  std::optional<std::string> Next(milliseconds limit = milliseconds(10'000)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !sent_.empty(); })) return std::nullopt;
    std::string f = sent_.front();
    sent_.erase(sent_.begin());
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

class OneChannel final : public HostV3ChannelDialer {
 public:
  explicit OneChannel(std::shared_ptr<RecordingChannel> c) : c_(std::move(c)) {}
  Result<std::shared_ptr<HostV3Channel>> DialHostV3(const Context& ctx, const std::string&) override {
    if (dialled_.exchange(true)) {
      (void)ctx.Sleep(std::chrono::hours(1));
      return Fail(Error::New("one channel only"));
    }
    return std::shared_ptr<HostV3Channel>(c_);
  }

 private:
  std::shared_ptr<RecordingChannel> c_;
  std::atomic<bool> dialled_{false};
};

// The admission source: the prepared session the test made, or a refusal.
class ScriptedSource final : public SessionAuthorizationAdmissionSource {
 public:
  Result<std::shared_ptr<PreparedAuthorizedSession>> PrepareAuthorizedSession(std::string_view, Time) override {
    std::lock_guard lock(mu);
    if (!next) return Fail(ErrAdmissionRefused());
    return next;
  }
  std::mutex mu;
  std::shared_ptr<PreparedAuthorizedSession> next;
};

// A policy provider that observes what the test sets; it takes the owner only when `binds`.
class ScriptedPolicy : public PolicyProvider {
 public:
  PolicyAvailability Observe() override {
    std::lock_guard lock(mu);
    return availability;
  }
  std::mutex mu;
  PolicyAvailability availability;
};
class BindingPolicy final : public ScriptedPolicy, public AdmissionAuthorityOwnerBinding {
 public:
  Status SetAdmissionAuthorityOwner(std::shared_ptr<AdmissionAuthorityOwner> owner) override {
    owners.push_back(std::move(owner));
    return Ok();
  }
  std::vector<std::shared_ptr<AdmissionAuthorityOwner>> owners;
};

std::string TypeOf(const std::string& m) {
  auto env = signal::Peek(m);
  return env ? env->Type : "?";
}

TEST(HostV3Open, ThePreparedSessionIsCheckedAndReservedOrTheOpenRefused) {
  AttemptRig rig;
  FakeClock clock(rig.Now());
  auto channel = std::make_shared<RecordingChannel>();
  auto source = std::make_shared<ScriptedSource>();
  auto binding_policy = std::make_shared<BindingPolicy>();
  auto plain_policy = std::make_shared<ScriptedPolicy>();
  auto targets = *MutableEnabledTargetProvider::New("E", {"vnc"}, {{"vnc", "127.0.0.1:5900"}});
  PolicyAvailability ready;
  ready.Status = PolicyStatus::kReadyRequired;
  PolicyStateSnapshot v;
  v.V = 1;
  v.HostID = rig.host.host_id;
  v.AssociationGeneration = 3;
  v.PolicyRevision = 9;
  v.State = "required";
  v.TwoFactorRequired = true;
  v.SecondFactor = "host-code";
  ready.Snapshot = SignedPolicyStateSnapshot{v, "kid", "sig"};
  ready.ProcessObservationGeneration = 4;

  HostConfig c;
  c.OutboundPolicy = *outbound::Policy::New({});
  c.ServingBaseline = ServingBaseline::kV3;
  c.V3Admission.hostID = rig.host.host_id;
  c.SignalURL = "wss://signal.test/host";
  c.HostPriv = std::make_shared<Secret>(rig.host.key.secret_key.View());
  c.EnabledTargets = targets;
  c.Lease = {"https://signal.test", "k2", Bytes(32, std::byte{1}), std::nullopt};
  c.DisableAccessDevices = true;
  c.SessionAuthorizationSource = source;
  c.V3Channel = std::make_shared<OneChannel>(channel);
  c.Now = [&rig] { return rig.Now(); };

  struct Row {
    std::string name;
    bool prepared = true;
    bool binding_policy = true;
    std::uint64_t observation = 4;
    bool move_targets = false;
    // Admitted (reserved, nothing sent), or refused with the attempt in this state.
    bool admitted = false;
    admissionState attempt_after = admissionState::kNew;
  };
  // The targets move last: that withdraws the owner's authority for good.
  const std::vector<Row> rows = {
      {"admitted", true, true, 4, false, true, admissionState::kReserved},
      {"the source refuses", false, true, 4, false, false, admissionState::kNew},
      {"the policy provider takes no owner", true, false, 4, false, false, admissionState::kNew},
      {"another policy observation", true, true, 5, false, false, admissionState::kNew},
      {"the targets moved", true, true, 4, true, false, admissionState::kAborted},
  };
  // Each row's policy provider is fixed for the run, so a row that needs the plain one runs its
  // own RunHost.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto ch = std::make_shared<RecordingChannel>();
    HostConfig rc = c;
    rc.V3Channel = std::make_shared<OneChannel>(ch);
    if (r.binding_policy) {
      std::lock_guard lock(binding_policy->mu);
      binding_policy->availability = ready;
      binding_policy->availability.ProcessObservationGeneration = r.observation;
      rc.AccessPolicy = binding_policy;
    } else {
      std::lock_guard lock(plain_policy->mu);
      plain_policy->availability = ready;
      rc.AccessPolicy = plain_policy;
    }
    testing::Publish(*rig.owner, rig.Registration(false));
    MadeSession m = rig.Make("vnc", false);
    std::shared_ptr<AdmissionAttempt> attempt = rig.MustAttempt(m);
    ASSERT_TRUE(attempt);
    auto prepared = NewPreparedAuthorizedSession(attempt, rig.Now(), {}, m.lease);
    ASSERT_TRUE(prepared);
    {
      std::lock_guard lock(source->mu);
      source->next = r.prepared ? *prepared : nullptr;
    }
    if (r.move_targets) {
      ASSERT_TRUE(targets->Replace({"vnc"}, {{"vnc", "127.0.0.1:5901"}}));
    }

    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    auto run = std::async(std::launch::async, [&, c2 = ctx] { return RunHost(c2, rc); });
    auto payload = json::EncodeCanonical(m.lease.Claims());
    ASSERT_TRUE(payload);
    const std::string jws = session::testing::SignCompact(rig.lease_keys.current, session::testing::Header("k2"), *payload);
    const std::string sid = m.binding.SID;
    ASSERT_TRUE(ch->inbound.TrySend(sigwire::ExternalV3Inbound{
        R"({"v":3,"type":"session-open-v3","sid":")" + sid + R"(","leaseJws":")" + jws + R"("})", std::nullopt}));
    if (r.admitted) {
      for (int i = 0; i < 1000 && attempt->State() != admissionState::kReserved; i++) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      EXPECT_EQ(attempt->State(), admissionState::kReserved);
      EXPECT_FALSE(ch->Next(milliseconds(100)));
      EXPECT_FALSE(binding_policy->owners.empty());
    } else {
      std::optional<std::string> refusal = ch->Next();
      ASSERT_TRUE(refusal);
      EXPECT_EQ(TypeOf(*refusal), "session-cancel-v3") << *refusal;
      EXPECT_NE(refusal->find(sid), std::string::npos) << *refusal;
      EXPECT_EQ(attempt->State(), r.attempt_after);
    }
    cancel();
    ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_TRUE(run.get());
    // The end of the run stops the admitted session, which invalidates its attempt.
    if (r.admitted) {
      EXPECT_EQ(attempt->State(), admissionState::kAborted);
    }
  }
}

// The source of a host with access devices: it admits against the manager it is handed.
class DeviceSource final : public SessionAuthorizationAdmissionSource {
 public:
  Status ConfigureAccessDevicesV3(AccessDeviceManager& m) override {
    manager = &m;
    return Ok();
  }
  Result<std::shared_ptr<PreparedAuthorizedSession>> PrepareAuthorizedSession(std::string_view, Time) override {
    std::lock_guard lock(mu);
    if (!next) return Fail(ErrAdmissionRefused());
    return next;
  }
  AccessDeviceManager* manager = nullptr;
  std::mutex mu;
  std::shared_ptr<PreparedAuthorizedSession> next;
};

// A device admission some other manager made.
class ForeignDevice final : public DeviceAdmissionV3 {
 public:
  explicit ForeignDevice(const AdmissionBinding& b) {
    authorized.SID = b.SID;
    authorized.AttemptIDBase64 = b.AttemptID;
    authorized.AuthorizationDigestBase64 = b.Authority.LeaseAuthorizationDigest;
  }
  ruzozarwirev3::AccessDeviceAdmission Challenge() const override { return {}; }
  Result<ruzozarwirev3::AccessDeviceAdmission> Consume(Time, const ruzozarwirev3::AccessDeviceAdmission&) override {
    return Fail(ErrAdmissionRefused());
  }
  Status WithAuthority(const std::function<Status()>& fn) override { return fn(); }
  void Close() override {}
  ruzozarwirev3::AccessDeviceAdmission AuthorizedLocked() const override { return authorized; }
  ruzozarwirev3::AccessDeviceAdmission authorized;
};

// With an access-device manager, a v3 open is served with the device admission the host channel
// consumed from that manager: the session is bound to the admitted device, and its end closes the
// admission. An admission from elsewhere is refused.
TEST(HostV3Open, TheSessionIsBoundToItsDeviceAdmission) {
  AttemptRig rig;
  // The paired store belongs to the rig's host.
  testing::ManagerFixture f;
  f.h.key = registry::testing::TestKey{Secret(rig.host.key.secret_key.View()),
                                       Bytes(rig.host.key.public_key.begin(), rig.host.key.public_key.end())};
  f.h.host_id = rig.host.host_id;
  f.store = HostAccessStore{f.path, true, f.h.key.pub};
  ASSERT_TRUE(f.Init());
  const std::string principal(pairing::testing::kPrincipal);
  const registry::HostAccessEvent e = f.Pending(principal, 1, rig.Now().UnixSeconds() + 600);
  ASSERT_TRUE(f.Ack(e));

  auto source = std::make_shared<DeviceSource>();
  auto policy = std::make_shared<BindingPolicy>();
  PolicyStateSnapshot v;
  v.V = 1;
  v.HostID = rig.host.host_id;
  v.AssociationGeneration = 3;
  v.PolicyRevision = 9;
  v.State = "required";
  v.TwoFactorRequired = true;
  v.SecondFactor = "host-code";
  policy->availability.Status = PolicyStatus::kReadyRequired;
  policy->availability.Snapshot = SignedPolicyStateSnapshot{v, "kid", "sig"};
  policy->availability.ProcessObservationGeneration = 4;
  auto ch = std::make_shared<RecordingChannel>();

  HostConfig c;
  c.OutboundPolicy = *outbound::Policy::New({});
  c.ServingBaseline = ServingBaseline::kV3;
  c.V3Admission.hostID = rig.host.host_id;
  c.SignalURL = "ws://127.0.0.1:1/signal";
  c.HostPriv = std::make_shared<Secret>(rig.host.key.secret_key.View());
  c.PairedPath = f.path;
  c.EnabledTargets = *MutableEnabledTargetProvider::New("E", {"rdp"}, {{"rdp", "127.0.0.1:5900"}});
  c.Lease = {"https://signal.test", "k2", Bytes(32, std::byte{1}), std::nullopt};
  c.SessionAuthorizationSource = source;
  c.AccessPolicy = policy;
  c.V3Channel = std::make_shared<OneChannel>(ch);
  c.Now = [&rig] { return rig.Now(); };
  ASSERT_TRUE(ConfigureHostAccessDevices(c, {}, rig.host.clock));
  AccessDeviceManager* m = c.AccessDevices->manager();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(source->manager, m);

  auto [ctx, cancel] = WithCancel(Context::Background(rig.host.clock));
  auto run = std::async(std::launch::async, [&, c2 = ctx] { return RunHost(c2, c); });
  for (int i = 0; i < 1000 && m->Phase() != AccessPhase::kIdle; i++) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(m->Phase(), AccessPhase::kIdle);

  auto open = [&](MadeSession& made) {
    auto payload = json::EncodeCanonical(made.lease.Claims());
    const std::string jws =
        session::testing::SignCompact(rig.lease_keys.current, session::testing::Header("k2"), payload ? *payload : "");
    return R"({"v":3,"type":"session-open-v3","sid":")" + made.binding.SID + R"(","leaseJws":")" + jws + R"("})";
  };

  // The host channel's device step: the manager's challenge, the device's proof, the attempt.
  testing::Publish(*rig.owner, rig.Registration(false));
  MadeSession m1 = rig.Make("rdp", false);
  const session::SessionAuthorization a = m1.lease.Authorization().Value();
  DeviceLeaseV3 l{a.Sid, a.HostId, a.Principal, a.AttemptIdBase64, a.Target, a.TransportPubBase64,
                  encoding::Base64UrlEncode(m1.lease.SignedLeaseDigest()),
                  encoding::Base64UrlEncode(m1.lease.Authorization().Digest()), m1.lease.Claims().Exp};
  std::atomic<int> withdrawn{0};
  auto begun = m->BeginDeviceAdmissionV3(rig.Now(), l, [&withdrawn] { withdrawn++; });
  ASSERT_TRUE(begun) << begun.error().Text();
  ruzozarwirev3::AccessDeviceAdmission proof = (*begun)->Challenge();
  proof.Type = std::string(pairing::kAccessDeviceProofType);
  proof.DeviceID = e.DeviceID;
  proof.EnrollmentID = e.EnrollmentID;
  proof.ChallengeSigBase64 = proof.SigBase64;
  proof = *pairing::SignAccessDeviceAdmission(registry::testing::KeyFromSeed(0x81).priv, proof);
  ASSERT_TRUE((*begun)->Consume(rig.Now(), proof));
  std::shared_ptr<AdmissionAttempt> attempt = rig.MustAttempt(m1);
  ASSERT_TRUE(attempt->AttachDeviceAdmissionV3(*begun));
  {
    std::lock_guard lock(source->mu);
    source->next = *NewPreparedAuthorizedSession(attempt, rig.Now(), {}, m1.lease);
  }
  ASSERT_TRUE(ch->inbound.TrySend(sigwire::ExternalV3Inbound{open(m1), std::nullopt}));
  for (int i = 0; i < 1000 && m->AuthoritiesForTest() == 0; i++) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(m->AuthoritiesForTest(), 1u);
  EXPECT_EQ(attempt->State(), admissionState::kReserved);
  EXPECT_FALSE(ch->Next(milliseconds(100)));

  // An admission from another manager: refused, the attempt invalidated.
  MadeSession m2 = rig.Make("rdp", false);
  std::shared_ptr<AdmissionAttempt> foreign = rig.MustAttempt(m2);
  ASSERT_TRUE(foreign->AttachDeviceAdmissionV3(std::make_shared<ForeignDevice>(foreign->Binding())));
  {
    std::lock_guard lock(source->mu);
    source->next = *NewPreparedAuthorizedSession(foreign, rig.Now(), {}, m2.lease);
  }
  ASSERT_TRUE(ch->inbound.TrySend(sigwire::ExternalV3Inbound{open(m2), std::nullopt}));
  std::optional<std::string> refusal = ch->Next();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(TypeOf(*refusal), "session-cancel-v3");
  EXPECT_EQ(foreign->State(), admissionState::kAborted);

  // The end of the run stops the session, which closes its admission once.
  cancel();
  ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(withdrawn.load(), 1);
  EXPECT_EQ(m->ReservedForTest(), 0u);
  EXPECT_EQ(m->V3AdmissionsForTest(), 0u);
  EXPECT_EQ(m->AuthoritiesForTest(), 0u);
  EXPECT_EQ(m->Phase(), AccessPhase::kDetached);
}

}  // namespace
}  // namespace kiv::p2p::ruri
