// A v3 session open served by RunHost: the admission source's prepared session for the open's
// lease takes the runtime authorities, must match the policy observed now and the target
// snapshot, and its attempt is reserved; each refusal is told with "session-cancel-v3".
#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "p2p/ruri/admission_attempt_testing.h"
#include "p2p/ruri/admission_testing.h"
#include "p2p/ruri/host.h"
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

}  // namespace
}  // namespace kiv::p2p::ruri
