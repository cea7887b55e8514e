// The access-device manager of a served host: made from the host configuration by RunHost,
// attached for the run and detached at its end, the served sessions bound to their devices, and
// remote management answered on the serving connection.
#include "p2p/ruri/hostaccessdevices.h"

#include <future>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/registry/hostjson.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::ruri {
namespace {

using registry::HostAccessEvent;
using registry::testing::KeyFromSeed;
using registry::testing::Principal;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string TypeOf(const std::string& m) {
  auto env = signal::Peek(m);
  return env ? env->Type : "?";
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s, json::WriteOptions{});
  return out;
}

// A legacy host over the fixture's paired store, served by RunHost against the signalling
// fixture, with remote management on; the service's side is scripted by the test.
struct ServedHost : testing::ManagerFixture {
  ServedHost() : service([] {
      // The service settles access-device changes with the key the fixture's receipts use.
      signal::fixture::Options o;
      o.tls = false;
      o.access_receipts = true;
      o.lease_key_seed = registry::testing::Seed(0x40);
      return o;
    }()) {
    c.OutboundPolicy = *outbound::Policy::New({});
    c.ServingBaseline = ServingBaseline::kLegacyM1C;
    c.SignalURL = service.URL();
    c.HostPriv = std::make_shared<Secret>(h.key.priv.Clone());
    c.PairedPath = path;
    c.Lease = {"kiv-test-signalling", signal::fixture::Service::kLeaseKID, service.LeasePublicKey(), std::nullopt};
    c.EnabledTargets = *MutableEnabledTargetProvider::New("E", {"vnc"}, {{"vnc", "127.0.0.1:5900"}});
    c.AccessDeviceManagement = true;
    c.Now = [this] { return clock.Now(); };
  }
  ~ServedHost() {
    if (cancel) (*cancel)();
    if (run.valid()) run.wait();
  }

  void Start() {
    auto [ctx, stop] = WithCancel(Context::Background(clock));
    cancel.emplace(std::move(stop));
    run = std::async(std::launch::async, [this, c2 = ctx] { return RunHost(c2, c); });
    // The set-up's reconciliation may come first, on a connection of its own.
    for (int i = 0; i < 3 && !conn; i++) {
      std::shared_ptr<signal::fixture::Session> s = service.NextSession();
      ASSERT_TRUE(s);
      std::optional<std::string> first = s->Next();
      ASSERT_TRUE(first);
      if (TypeOf(*first) == "register") conn = s;
    }
    ASSERT_TRUE(conn);
  }
  Status Stop() {
    (*cancel)();
    EXPECT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
    cancel.reset();
    return run.get();
  }

  // The next message of `type`, keeping the others.
  std::optional<std::string> NextOf(const std::string& type, milliseconds limit = milliseconds(10'000)) {
    for (auto it = others.begin(); it != others.end(); ++it) {
      if (TypeOf(*it) == type) {
        std::string m = *it;
        others.erase(it);
        return m;
      }
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = conn->Next(milliseconds(200));
      if (!m) continue;
      if (TypeOf(*m) == type) return m;
      others.push_back(*m);
    }
    return std::nullopt;
  }

  pairing::AccessManagementRequest Request(const std::string& op, const HostAccessEvent& device,
                                           const std::string& id) {
    return ManagementRequest(op, device, 30, id);
  }
  // The host's replies to a start and to device `n`'s proof of its challenge: the last reply's
  // type with its messages, or the refusal of the start.
  std::vector<signal::AccessManagement> Exchange(const pairing::AccessManagementRequest& r, unsigned n) {
    signal::AccessManagement start;
    start.V = 1;
    start.Type = std::string(signal::kTypeAccessManagementStart);
    start.Request = r;
    conn->Send(*signal::Marshal(start));
    std::optional<signal::AccessManagement> challenge = Reply();
    if (!challenge) return {};
    if (challenge->Type != signal::kTypeAccessManagementChallenge || !challenge->Challenge) return {*challenge};
    signal::AccessManagement proof;
    proof.V = 1;
    proof.Type = std::string(signal::kTypeAccessManagementProof);
    proof.Request = challenge->Challenge->Request;
    proof.Challenge = challenge->Challenge;
    const registry::testing::TestKey key = KeyFromSeed(static_cast<unsigned char>(0x80 + n));
    Result<crypto::Ed25519Signature> sig =
        crypto::Ed25519Sign(key.priv, pairing::AccessManagementProofBytes(*challenge->Challenge));
    proof.Proof = kiv::Bytes(sig->begin(), sig->end());
    conn->Send(*signal::Marshal(proof));
    std::vector<signal::AccessManagement> out;
    while (std::optional<signal::AccessManagement> m = Reply()) {
      out.push_back(*m);
      if (m->Type != signal::kTypeAccessManagementPage || m->Page->Page + 1 == m->Page->Pages) break;
    }
    return out;
  }
  std::optional<signal::AccessManagement> Reply() {
    std::optional<std::string> raw;
    auto until = std::chrono::steady_clock::now() + milliseconds(10'000);
    while (!raw && std::chrono::steady_clock::now() < until) {
      auto m = conn->Next(milliseconds(200));
      if (!m) continue;
      if (TypeOf(*m).rfind("access-device-management-", 0) == 0) {
        raw = m;
      } else {
        others.push_back(*m);
      }
    }
    if (!raw) return std::nullopt;
    signal::AccessManagement out;
    EXPECT_TRUE(registry::DecodeHostAccessJSON(*raw, out, kRemoteMessageLimit)) << *raw;
    return out;
  }

  // A legacy open of device `e` for the vnc target.
  std::string Open(const std::string& sid, const HostAccessEvent& e) {
    signal::fixture::LeaseClaims claims;
    claims.iss = "kiv-test-signalling";
    claims.sid = sid;
    claims.host_id = h.host_id;
    claims.principal = e.Principal;
    claims.iat = claims.nbf = clock.Now().UnixSeconds();
    claims.exp = claims.iat + 300;
    const std::string jws = service.SignLease(claims);
    return R"({"v":1,"type":"session-open","sid":")" + sid + R"(","proto":"vnc","principal":)" + Quoted(e.Principal) +
           R"(,"deviceId":)" + Quoted(e.DeviceID) + R"(,"enrollmentId":)" + Quoted(e.EnrollmentID) +
           R"(,"accessCapability":"host-access-device-v1","gen":1,"lease":{"sid":")" + sid + R"(","jws":")" + jws +
           R"("}})";
  }

  AccessDeviceManager* Manager() { return c.AccessDevices ? c.AccessDevices->manager() : nullptr; }

  signal::fixture::Service service;
  HostConfig c;
  std::optional<Canceler> cancel;
  std::future<Status> run;
  std::shared_ptr<signal::fixture::Session> conn;
  std::vector<std::string> others;
};

TEST(HostAccessDevices, TheConfigurationIsMappedOntoTheManagers) {
  ServedHost f;
  f.c.ApprovalPolicy = "on";
  f.c.EnrollmentDeadline = Time::FromUnixSeconds(testing::kClockStart + 60);
  int fenced = 0;
  f.c.AccessDeviceMutationFence = [&fenced](const std::function<Status()>& m) {
    fenced++;
    return m();
  };
  AccessDeviceConfig a = AccessDeviceConfigOf(f.c, f.clock);
  EXPECT_EQ(a.ServingBaseline, "legacy-m1c");
  EXPECT_EQ(a.PairedPath, f.path);
  EXPECT_EQ(a.HostPriv, f.c.HostPriv);
  EXPECT_EQ(a.Lease.Pub, f.service.LeasePublicKey());
  EXPECT_EQ(a.SignalURL, f.service.URL());
  EXPECT_EQ(a.ApprovalPolicy, "on");
  EXPECT_EQ(a.EnrollmentDeadline, f.c.EnrollmentDeadline);
  EXPECT_EQ(&a.TheClock(), &f.clock);
  ASSERT_TRUE(a.AccessDeviceMutationFence);
  EXPECT_TRUE(a.AccessDeviceMutationFence([] { return Ok(); }));
  EXPECT_EQ(fenced, 1);

  // The manager made once: a second call changes nothing; the store is in its paired-access form.
  ASSERT_TRUE(ConfigureHostAccessDevices(f.c, {}, f.clock));
  ASSERT_TRUE(f.c.AccessDevices);
  ASSERT_TRUE(f.c.Paired.access);
  std::shared_ptr<ServingAccessDevices> first = f.c.AccessDevices;
  ASSERT_TRUE(ConfigureHostAccessDevices(f.c, {}, f.clock));
  EXPECT_EQ(f.c.AccessDevices, first);

  struct Row {
    std::string name;
    std::function<void(HostConfig&)> change;
    std::string want;  // empty: no manager and no error
  };
  const Row rows[] = {
      {"disabled", [](HostConfig& c) { c.DisableAccessDevices = true; }, ""},
      {"development mode", [](HostConfig& c) { c.LegacyDevMode = true; }, "ruri: Host access storage activation disabled"},
      {"no baseline", [](HostConfig& c) { c.ServingBaseline = ServingBaseline::kUnspecified; },
       "ruri: Host access storage activation disabled"},
      {"v3 with a source that cannot admit against the manager",
       [](HostConfig& c) {
         c.ServingBaseline = ServingBaseline::kV3;
         c.SessionAuthorizationSource = std::make_shared<SessionAuthorizationAdmissionSource>();
       },
       "ruri: admission refused"},
  };
  for (const Row& r : rows) {
    HostConfig c = f.c;
    c.AccessDevices = nullptr;
    r.change(c);
    Status s = ConfigureHostAccessDevices(c, {}, f.clock);
    if (r.want.empty()) {
      EXPECT_TRUE(s) << r.name;
    } else {
      ASSERT_FALSE(s) << r.name;
      EXPECT_EQ(s.error().Text(), r.want) << r.name;
      // The one refusal callers match, not a copy of its text.
      if (r.want == "ruri: admission refused") {
        EXPECT_TRUE(Is(s.error(), ErrAdmissionRefused())) << r.name;
      }
    }
    EXPECT_FALSE(c.AccessDevices) << r.name;
  }
}

TEST(HostAccessDevices, RunHostAttachesTheManagerForTheRunAndDetachesItAtTheEnd) {
  ServedHost f;
  ASSERT_TRUE(f.Init());
  f.Active(Principal(1), 1);
  ASSERT_NO_FATAL_FAILURE(f.Start());
  ASSERT_TRUE(f.c.AccessDevices == nullptr);  // RunHost works on its own copy
  EXPECT_TRUE(f.Stop());

  // Made by the caller beforehand, the manager is shared with the run's copy: attached while it
  // runs, detached after.
  ServedHost g;
  ASSERT_TRUE(g.Init());
  ASSERT_TRUE(ConfigureHostAccessDevices(g.c, {}, g.clock));
  AccessDeviceManager* m = g.Manager();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Phase(), AccessPhase::kDetached);
  ASSERT_NO_FATAL_FAILURE(g.Start());
  // The default set-up reconciles under management; the run is idle after it.
  for (int i = 0; i < 200 && m->Phase() != AccessPhase::kIdle; i++) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(m->Phase(), AccessPhase::kIdle);
  EXPECT_TRUE(g.Stop());
  EXPECT_EQ(m->Phase(), AccessPhase::kDetached);
}

TEST(HostAccessDevices, RemoteManagementIsAnsweredOnTheServingConnection) {
  ServedHost f;
  ASSERT_TRUE(f.Init());
  const HostAccessEvent one = f.Active(Principal(1), 1, "Laptop");
  const HostAccessEvent two = f.Active(Principal(1), 2, "Phone");
  ASSERT_TRUE(ConfigureHostAccessDevices(f.c, {}, f.clock));
  AccessDeviceManager* m = f.Manager();
  ASSERT_NE(m, nullptr);
  ASSERT_NO_FATAL_FAILURE(f.Start());

  // A list: one signed page of both devices, both active.
  std::vector<signal::AccessManagement> list = f.Exchange(f.Request("list", one, "req-list-0000000001"), 1);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].Type, signal::kTypeAccessManagementPage) << list[0].Error;
  ASSERT_TRUE(list[0].Page);
  EXPECT_EQ(list[0].Page->Total, 2);
  ASSERT_EQ(list[0].Page->Rows.size(), 2u);
  for (const auto& row : list[0].Page->Rows) EXPECT_EQ(row.State, "active");

  // A live session of device 1: a list is busy while it lasts.
  f.conn->Send(f.Open("0123456789abcdef0123456789abcdef", one));
  ASSERT_TRUE(f.NextOf("lease-renew"));
  EXPECT_EQ(m->ReservedForTest(), 1u);
  EXPECT_EQ(m->AuthoritiesForTest(), 1u);
  std::vector<signal::AccessManagement> busy = f.Exchange(f.Request("list", two, "req-list-0000000002"), 2);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].Type, signal::kTypeAccessManagementRefused);
  EXPECT_EQ(busy[0].Error, "busy");

  // Device 1 revokes itself beside its session: the revocation is answered and the session ends,
  // its reservation released.
  std::vector<signal::AccessManagement> revoked = f.Exchange(f.Request("self-revoke", one, "req-revoke-000000001"), 1);
  ASSERT_EQ(revoked.size(), 1u);
  ASSERT_EQ(revoked[0].Type, signal::kTypeAccessManagementRevoked) << revoked[0].Error;
  ASSERT_TRUE(revoked[0].Revocation);
  EXPECT_EQ(revoked[0].Revocation->Event.Operation, "revoke");
  EXPECT_EQ(revoked[0].Revocation->Event.DeviceID, one.DeviceID);
  EXPECT_TRUE(revoked[0].Revocation->PendingSync);
  for (int i = 0; i < 500 && m->ReservedForTest() != 0; i++) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(m->ReservedForTest(), 0u);
  EXPECT_EQ(m->AuthoritiesForTest(), 0u);

  // With no session left, device 2 lists again and sees device 1 revoked.
  std::vector<signal::AccessManagement> after = f.Exchange(f.Request("list", two, "req-list-0000000003"), 2);
  ASSERT_EQ(after.size(), 1u);
  ASSERT_EQ(after[0].Type, signal::kTypeAccessManagementPage) << after[0].Error;
  std::map<std::string, std::string> states;
  for (const auto& row : after[0].Page->Rows) states[row.Grant.DeviceID] = row.State;
  EXPECT_EQ(states[one.DeviceID], "revoked");
  EXPECT_EQ(states[two.DeviceID], "active");
  EXPECT_TRUE(f.Stop());
  EXPECT_EQ(m->Phase(), AccessPhase::kDetached);
}

TEST(HostAccessDevices, ManagementMessagesAreDroppedUnlessRemoteManagementIsOn) {
  ServedHost f;
  f.c.AccessDeviceManagement = false;
  ASSERT_TRUE(f.Init());
  const HostAccessEvent one = f.Active(Principal(1), 1);
  ASSERT_NO_FATAL_FAILURE(f.Start());
  signal::AccessManagement start;
  start.V = 1;
  start.Type = std::string(signal::kTypeAccessManagementStart);
  start.Request = f.Request("list", one, "req-list-0000000001");
  f.conn->Send(*signal::Marshal(start));
  // A session open after it is served, so the start was read and dropped before it.
  f.conn->Send(f.Open("0123456789abcdef0123456789abcdef", one));
  ASSERT_TRUE(f.NextOf("lease-renew"));
  for (const std::string& m : f.others) EXPECT_NE(TypeOf(m).rfind("access-device-management-", 0), 0u) << m;
  EXPECT_TRUE(f.Stop());
}

}  // namespace
}  // namespace kiv::p2p::ruri
