// The device admission of v3 session opens: the challenge, one proof checked against the durable
// ledger, the authority every later step runs under, and its closing.
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::HostAccessEvent;
using registry::testing::KeyFromSeed;
using registry::testing::Principal;
using ruzozarwirev3::AccessDeviceAdmission;
using std::chrono::seconds;
using testing::kClockStart;

std::string SidOf(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

struct V3Fixture : testing::ManagerFixture {
  std::shared_ptr<AccessDeviceManager> m;
  std::atomic<int> cancels{0};

  bool Start(const std::string& approval = "") {
    if (!Init()) return false;
    cfg = Config("v3");
    cfg.ApprovalPolicy = approval;
    cfg.ConfigureAccessDevicesV3 = [](AccessDeviceManager&) { return Ok(); };
    if (!ConfigureHostAccessDevices(cfg, {})) return false;
    m = cfg.AccessDevices;
    return static_cast<bool>(m->attach(cfg));
  }
  DeviceLeaseV3 Lease(int n, const std::string& principal, std::int64_t expires_in = 120) {
    DeviceLeaseV3 l;
    l.SID = SidOf(n);
    l.HostID = h.host_id;
    l.Principal = principal;
    l.AttemptID = encoding::Base64UrlEncode(kiv::Bytes(16, std::byte{7}));
    l.Target = "rdp";
    l.TransportPubBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{3}));
    l.LeaseDigestBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{4}));
    l.AuthorizationDigestBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{5}));
    l.ExpiresAt = static_cast<std::uint64_t>(clock.Now().UnixSeconds() + expires_in);
    return l;
  }
  Result<std::shared_ptr<DeviceAdmissionV3>> Begin(const DeviceLeaseV3& l) {
    return m->BeginDeviceAdmissionV3(clock.Now(), l, [this] { cancels++; });
  }
  // Device `n`'s proof of the challenge, for enrolment `e`.
  AccessDeviceAdmission Proof(const AccessDeviceAdmission& challenge, const HostAccessEvent& e, unsigned n) {
    AccessDeviceAdmission p = challenge;
    p.Type = std::string(pairing::kAccessDeviceProofType);
    p.DeviceID = e.DeviceID;
    p.EnrollmentID = e.EnrollmentID;
    p.ChallengeSigBase64 = challenge.SigBase64;
    Result<AccessDeviceAdmission> s =
        pairing::SignAccessDeviceAdmission(KeyFromSeed(static_cast<unsigned char>(0x80 + n)).priv, p);
    EXPECT_TRUE(s);
    return s ? *s : p;
  }
  static Status Noop() { return Ok(); }
};

TEST(DeviceAdmissionV3, BeginRefusalsAndTheChallenge) {
  V3Fixture f;
  ASSERT_TRUE(f.Start());
  f.Active(Principal(1), 1);

  // The challenge: signed by the host, expiring at the earlier of 60 s and the lease.
  Result<std::shared_ptr<DeviceAdmissionV3>> a = f.Begin(f.Lease(1, Principal(1)));
  ASSERT_TRUE(a) << a.error().Text();
  const AccessDeviceAdmission c = (*a)->Challenge();
  EXPECT_EQ(c.Type, "access-device-challenge-v3");
  EXPECT_EQ(c.Capability, "host-access-device-v1");
  EXPECT_EQ(c.Gen, 1u);
  EXPECT_EQ(c.IssuedAt, static_cast<std::uint64_t>(kClockStart));
  EXPECT_EQ(c.ExpiresAt, static_cast<std::uint64_t>(kClockStart + 60));
  EXPECT_TRUE(c.DeviceID.empty());
  EXPECT_TRUE(pairing::VerifyAccessDeviceAdmission(f.h.key.pub, f.clock.Now(), c));
  EXPECT_EQ(f.m->ReservedForTest(), 1u);
  Result<std::shared_ptr<DeviceAdmissionV3>> soon = f.Begin(f.Lease(2, Principal(1), 20));
  ASSERT_TRUE(soon);
  EXPECT_EQ((*soon)->Challenge().ExpiresAt, static_cast<std::uint64_t>(kClockStart + 20));

  struct Row {
    std::string name;
    DeviceLeaseV3 lease;
  };
  DeviceLeaseV3 other_host = f.Lease(10, Principal(1));
  other_host.HostID = "someone-else";
  const Row rows[] = {
      {"the session id reserved already", f.Lease(1, Principal(1))},
      {"another host", other_host},
      {"no binding for the principal", f.Lease(11, Principal(9))},
      {"the lease expired", f.Lease(12, Principal(1), 0)},
  };
  for (const Row& r : rows) {
    Result<std::shared_ptr<DeviceAdmissionV3>> got = f.Begin(r.lease);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().Text(), "ruri: admission refused") << r.name;
  }
  EXPECT_FALSE(f.m->BeginDeviceAdmissionV3(f.clock.Now(), f.Lease(13, Principal(1)), nullptr));
  EXPECT_EQ(f.m->ReservedForTest(), 2u);

  // 64 reserved sessions at most.
  std::vector<std::shared_ptr<DeviceAdmissionV3>> held = {*a, *soon};
  for (int n = 100; held.size() < kMaxReservedSessions; n++) {
    Result<std::shared_ptr<DeviceAdmissionV3>> more = f.Begin(f.Lease(n, Principal(1)));
    ASSERT_TRUE(more) << held.size();
    held.push_back(*more);
  }
  EXPECT_FALSE(f.Begin(f.Lease(999, Principal(1))));
  held.back()->Close();
  EXPECT_TRUE(f.Begin(f.Lease(999, Principal(1))));
}

TEST(DeviceAdmissionV3, OnlyAnOffApprovalPolicyIsAdmitted) {
  for (const auto& [policy, admitted] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"off", true}, {"on", false}, {"other-device", false}, {"ask", false}}) {
    V3Fixture f;
    ASSERT_TRUE(f.Start(policy));
    f.Active(Principal(1), 1);
    EXPECT_EQ(static_cast<bool>(f.Begin(f.Lease(1, Principal(1)))), admitted) << policy;
  }
}

TEST(DeviceAdmissionV3, OneProofIsConsumedAndAChangedChallengeLeavesItPending) {
  V3Fixture f;
  ASSERT_TRUE(f.Start());
  const HostAccessEvent e = f.Active(Principal(1), 1);
  std::shared_ptr<DeviceAdmissionV3> a = *f.Begin(f.Lease(1, Principal(1)));
  const AccessDeviceAdmission c = a->Challenge();

  struct Row {
    std::string name;
    std::function<void(AccessDeviceAdmission&)> change;
  };
  const Row changed[] = {
      {"nonce", [](AccessDeviceAdmission& p) { p.NonceBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{9})); }},
      {"revision", [](AccessDeviceAdmission& p) { p.Revision++; }},
      {"head", [](AccessDeviceAdmission& p) { p.HeadBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{1})); }},
      {"target", [](AccessDeviceAdmission& p) { p.Target = "vnc"; }},
      {"expiry", [](AccessDeviceAdmission& p) { p.ExpiresAt--; }},
      {"type", [](AccessDeviceAdmission& p) { p.Type = "access-device-challenge-v3"; }},
  };
  for (const Row& r : changed) {
    AccessDeviceAdmission p = f.Proof(c, e, 1);
    r.change(p);
    EXPECT_FALSE(a->Consume(f.clock.Now(), p)) << r.name;
  }
  // Still pending: the right proof is authorized.
  Result<AccessDeviceAdmission> z = a->Consume(f.clock.Now(), f.Proof(c, e, 1));
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_EQ(z->Type, "access-device-authorized-v3");
  EXPECT_FALSE(z->ProofHashBase64.empty());
  EXPECT_EQ(a->AuthorizedDeviceID(), e.DeviceID);
  EXPECT_EQ(a->AuthorizedEnrollmentID(), e.EnrollmentID);
  EXPECT_TRUE(a->WithAuthority(V3Fixture::Noop));
  // Taken once.
  EXPECT_FALSE(a->Consume(f.clock.Now(), f.Proof(c, e, 1)));

  // A proof echoing the challenge but signed by another key consumes the admission for good.
  std::shared_ptr<DeviceAdmissionV3> b = *f.Begin(f.Lease(2, Principal(1)));
  EXPECT_FALSE(b->Consume(f.clock.Now(), f.Proof(b->Challenge(), e, 2)));
  EXPECT_FALSE(b->Consume(f.clock.Now(), f.Proof(b->Challenge(), e, 1)));
  EXPECT_FALSE(b->WithAuthority(V3Fixture::Noop));
}

TEST(DeviceAdmissionV3, TheAuthorityHoldsWhileTheDeviceStaysAndTheClockMovesOn) {
  V3Fixture f;
  ASSERT_TRUE(f.Start());
  const HostAccessEvent e = f.Active(Principal(1), 1);
  std::shared_ptr<DeviceAdmissionV3> published = *f.Begin(f.Lease(1, Principal(1)));
  std::shared_ptr<DeviceAdmissionV3> unpublished = *f.Begin(f.Lease(2, Principal(1)));
  ASSERT_TRUE(published->Consume(f.clock.Now(), f.Proof(published->Challenge(), e, 1)));
  ASSERT_TRUE(unpublished->Consume(f.clock.Now(), f.Proof(unpublished->Challenge(), e, 1)));
  ASSERT_TRUE(published->WithAuthority([&] {
    published->MarkPublishedLocked();
    return Ok();
  }));
  int ran = 0;
  auto op = [&ran] {
    ran++;
    return Ok();
  };
  // Past the authorization's expiry only the published admission holds.
  f.clock.Advance(seconds(61));
  EXPECT_TRUE(published->WithAuthority(op));
  EXPECT_FALSE(unpublished->WithAuthority(op));
  EXPECT_EQ(ran, 1);
  // A clock set back refuses.
  const Time later = f.clock.Now();
  f.clock.SetWallTime(later - seconds(5));
  EXPECT_FALSE(published->WithAuthority(op));
  f.clock.SetWallTime(later + seconds(5));
  EXPECT_TRUE(published->WithAuthority(op));

  // The device revoked in the ledger: refused from the next step on.
  registry::HostAccessState state = f.State(Principal(1));
  ASSERT_TRUE(f.store.RevokeDevice(state.Revision,
                                   f.h.Revoke(state, e.DeviceID, e.EnrollmentID, registry::testing::Id("revoke", 1))));
  EXPECT_FALSE(published->WithAuthority(op));
  EXPECT_EQ(ran, 2);
}

TEST(DeviceAdmissionV3, CloseActsOnceAndDetachClosesWhatIsPending) {
  V3Fixture f;
  ASSERT_TRUE(f.Start());
  f.Active(Principal(1), 1);
  std::shared_ptr<DeviceAdmissionV3> a = *f.Begin(f.Lease(1, Principal(1)));
  a->Close();
  a->Close();
  EXPECT_EQ(f.cancels.load(), 1);
  EXPECT_EQ(f.m->ReservedForTest(), 0u);
  EXPECT_EQ(f.m->V3AdmissionsForTest(), 0u);
  EXPECT_FALSE(a->WithAuthority(V3Fixture::Noop));

  // A closed admission that is no longer the stored one leaves its successor in place.
  std::shared_ptr<DeviceAdmissionV3> first = *f.Begin(f.Lease(2, Principal(1)));
  first->Close();
  std::shared_ptr<DeviceAdmissionV3> second = *f.Begin(f.Lease(2, Principal(1)));
  first->Close();
  EXPECT_EQ(f.m->ReservedForTest(), 1u);
  EXPECT_EQ(f.m->V3AdmissionsForTest(), 1u);

  // Device management is refused while an admission reserves its session.
  EXPECT_EQ(f.m->Phase(), AccessPhase::kServing);
  f.m->detach();
  EXPECT_EQ(f.cancels.load(), 3);
  EXPECT_EQ(f.m->ReservedForTest(), 0u);
  EXPECT_EQ(f.m->V3AdmissionsForTest(), 0u);
}

TEST(DeviceAdmissionV3, AStreamDeviceRevokeClosesPendingAdmissions) {
  V3Fixture f;
  ASSERT_TRUE(f.Start());
  const HostAccessEvent e = f.Active(Principal(1), 1);
  std::shared_ptr<DeviceAdmissionV3> a = *f.Begin(f.Lease(1, Principal(1)));
  StreamDeviceRevokeStart r = f.m->BeginStreamDeviceRevoke(Context::Background(f.clock), Principal(1), e.DeviceID,
                                                          e.EnrollmentID);
  ASSERT_TRUE(r.handle);
  EXPECT_FALSE(a->Consume(f.clock.Now(), f.Proof(a->Challenge(), e, 1)));
  r.handle->Close();
  EXPECT_FALSE(a->WithAuthority(V3Fixture::Noop));
}

// Random sequences of the admission's operations; after each: a closed admission refuses every
// step, the withdrawal ran at most once per admission and once it was closed, and the manager
// reserves exactly the session ids of the admissions it stores.
TEST(DeviceAdmissionV3, RandomSequencesKeepTheAdmissionPromises) {
  std::random_device rd;
  unsigned seed = rd();
  if (const char* s = std::getenv("KIV_SEQUENCE_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  V3Fixture f;
  ASSERT_TRUE(f.Start());
  const HostAccessEvent e = f.Active(Principal(1), 1);
  struct Tracked {
    std::shared_ptr<DeviceAdmissionV3> a;
    std::shared_ptr<std::atomic<int>> cancels = std::make_shared<std::atomic<int>>(0);
    bool closed = false;
    bool consumed = false;
  };
  std::vector<Tracked> all;
  std::set<std::string> open_sids;
  for (int step = 0; step < 400; step++) {
    SCOPED_TRACE("step " + std::to_string(step) + " seed " + std::to_string(seed));
    const int op = static_cast<int>(rng() % 6);
    if (op == 0 || all.empty()) {
      const int n = static_cast<int>(rng() % 8);
      Tracked t;
      auto cancels = t.cancels;
      Result<std::shared_ptr<DeviceAdmissionV3>> begun =
          f.m->BeginDeviceAdmissionV3(f.clock.Now(), f.Lease(n, Principal(1)), [cancels] { (*cancels)++; });
      EXPECT_EQ(static_cast<bool>(begun), open_sids.count(SidOf(n)) == 0);
      if (begun) {
        t.a = *begun;
        all.push_back(t);
        open_sids.insert(SidOf(n));
      }
      continue;
    }
    Tracked& t = all[rng() % all.size()];
    switch (op) {
      case 1: {
        const bool good = rng() % 2 == 0;
        Result<AccessDeviceAdmission> z = t.a->Consume(f.clock.Now(), f.Proof(t.a->Challenge(), e, good ? 1 : 2));
        if (t.closed || t.consumed) {
          EXPECT_FALSE(z);
        }
        t.consumed = true;
        break;
      }
      case 2: {
        Status s = t.a->WithAuthority(V3Fixture::Noop);
        if (t.closed) {
          EXPECT_FALSE(s);
        }
        break;
      }
      case 3:
        if (!t.closed) open_sids.erase(t.a->Challenge().SID);
        t.a->Close();
        t.closed = true;
        break;
      case 4:
        f.clock.Advance(std::chrono::milliseconds(rng() % 3000));
        break;
      default:
        break;
    }
    for (const Tracked& x : all) {
      EXPECT_EQ(x.cancels->load(), x.closed ? 1 : 0);
    }
    EXPECT_EQ(f.m->ReservedForTest(), open_sids.size());
    EXPECT_EQ(f.m->V3AdmissionsForTest(), open_sids.size());
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
