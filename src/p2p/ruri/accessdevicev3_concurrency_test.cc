// Device admissions of v3 session opens used from several tasks at once: steps under the
// admission's authority, closes, the manager's detach and a revocation of the device.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::testing::KeyFromSeed;
using registry::testing::Principal;
using ruzozarwirev3::AccessDeviceAdmission;

DeviceLeaseV3 LeaseOf(const testing::ManagerFixture& f, int n) {
  DeviceLeaseV3 l;
  char sid[33];
  std::snprintf(sid, sizeof sid, "%032x", n);
  l.SID = sid;
  l.HostID = f.h.host_id;
  l.Principal = Principal(1);
  l.AttemptID = encoding::Base64UrlEncode(kiv::Bytes(16, std::byte{7}));
  l.Target = "rdp";
  l.TransportPubBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{3}));
  l.LeaseDigestBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{4}));
  l.AuthorizationDigestBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{5}));
  l.ExpiresAt = static_cast<std::uint64_t>(f.clock.Now().UnixSeconds() + 120);
  return l;
}

AccessDeviceAdmission ProofOf(const AccessDeviceAdmission& challenge, const registry::HostAccessEvent& e) {
  AccessDeviceAdmission p = challenge;
  p.Type = std::string(pairing::kAccessDeviceProofType);
  p.DeviceID = e.DeviceID;
  p.EnrollmentID = e.EnrollmentID;
  p.ChallengeSigBase64 = p.SigBase64;
  return *pairing::SignAccessDeviceAdmission(KeyFromSeed(0x81).priv, p);
}

TEST(DeviceAdmissionV3Concurrency, StepsClosesAndDetachEndEachAdmissionOnce) {
  testing::ManagerFixture f;
  ASSERT_TRUE(f.Init());
  f.cfg = f.Config("v3");
  f.cfg.ConfigureAccessDevicesV3 = [](AccessDeviceManager&) { return Ok(); };
  ASSERT_TRUE(ConfigureHostAccessDevices(f.cfg, {}));
  std::shared_ptr<AccessDeviceManager> m = f.cfg.AccessDevices;
  ASSERT_TRUE(m->attach(f.cfg));
  const registry::HostAccessEvent e = f.Active(Principal(1), 1);

  constexpr int kAdmissions = 6;
  std::vector<std::shared_ptr<DeviceAdmissionV3>> admissions;
  std::vector<std::shared_ptr<std::atomic<int>>> cancels;
  for (int n = 0; n < kAdmissions; n++) {
    DeviceLeaseV3 l;
    l.SID = std::string(31, '0') + static_cast<char>('a' + n);
    l.HostID = f.h.host_id;
    l.Principal = Principal(1);
    l.AttemptID = encoding::Base64UrlEncode(kiv::Bytes(16, std::byte{7}));
    l.Target = "rdp";
    l.TransportPubBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{3}));
    l.LeaseDigestBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{4}));
    l.AuthorizationDigestBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{5}));
    l.ExpiresAt = static_cast<std::uint64_t>(f.clock.Now().UnixSeconds() + 120);
    auto count = std::make_shared<std::atomic<int>>(0);
    auto a = m->BeginDeviceAdmissionV3(f.clock.Now(), l, [count] { (*count)++; });
    ASSERT_TRUE(a);
    AccessDeviceAdmission p = (*a)->Challenge();
    p.Type = std::string(pairing::kAccessDeviceProofType);
    p.DeviceID = e.DeviceID;
    p.EnrollmentID = e.EnrollmentID;
    p.ChallengeSigBase64 = p.SigBase64;
    p = *pairing::SignAccessDeviceAdmission(KeyFromSeed(0x81).priv, p);
    // Half are consumed; the others race their proof against the rest.
    if (n % 2 == 0) {
      ASSERT_TRUE((*a)->Consume(f.clock.Now(), p));
    }
    admissions.push_back(*a);
    cancels.push_back(count);
  }

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAdmissions; t++) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      auto& a = admissions[static_cast<std::size_t>(t)];
      for (int i = 0; i < 20; i++) {
        (void)a->WithAuthority([&a] {
          a->MarkPublishedLocked();
          return Ok();
        });
      }
    });
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      admissions[static_cast<std::size_t>(t)]->Close();
    });
  }
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    m->detach();
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; i++) (void)m->ReservedForTest();
  });
  go = true;
  for (auto& t : threads) t.join();

  for (int n = 0; n < kAdmissions; n++) {
    EXPECT_EQ(cancels[static_cast<std::size_t>(n)]->load(), 1) << n;
    EXPECT_FALSE(admissions[static_cast<std::size_t>(n)]->WithAuthority([] { return Ok(); })) << n;
  }
  EXPECT_EQ(m->ReservedForTest(), 0u);
  EXPECT_EQ(m->V3AdmissionsForTest(), 0u);
}

TEST(DeviceAdmissionV3Concurrency, RevocationRacingOpensOfTheSameDeviceClosesEachAuthorizedOneOnce) {
  testing::ManagerFixture f;
  ASSERT_TRUE(f.Init());
  f.cfg = f.Config("v3");
  f.cfg.ConfigureAccessDevicesV3 = [](AccessDeviceManager&) { return Ok(); };
  ASSERT_TRUE(ConfigureHostAccessDevices(f.cfg, {}));
  std::shared_ptr<AccessDeviceManager> m = f.cfg.AccessDevices;
  ASSERT_TRUE(m->attach(f.cfg));
  const registry::HostAccessEvent e = f.Active(Principal(1), 1);

  // Each opener begins, proves and steps a few sessions of the device; odd openers end their
  // sessions themselves, even ones leave them to the revocation.
  constexpr int kOpeners = 4;
  constexpr int kPerOpener = 6;
  struct Open {
    std::shared_ptr<DeviceAdmissionV3> admission;
    std::shared_ptr<std::atomic<int>> cancels = std::make_shared<std::atomic<int>>(0);
    bool authorized = false;
    bool closedByOwner = false;
  };
  std::vector<std::vector<Open>> opens(kOpeners);
  std::atomic<bool> go{false};
  // The revocation waits for a session that only it will end, so that it lands mid-run.
  std::atomic<int> leftAuthorized{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kOpeners; t++) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerOpener; i++) {
        Open o;
        auto count = o.cancels;
        auto a = m->BeginDeviceAdmissionV3(f.clock.Now(), LeaseOf(f, t * kPerOpener + i), [count] { (*count)++; });
        if (!a) continue;
        o.admission = *a;
        o.authorized = static_cast<bool>(o.admission->Consume(f.clock.Now(), ProofOf(o.admission->Challenge(), e)));
        (void)o.admission->WithAuthority([&o] {
          o.admission->MarkPublishedLocked();
          return Ok();
        });
        if (t % 2 == 1) {
          o.admission->Close();
          o.closedByOwner = true;
        } else if (o.authorized) {
          leftAuthorized++;
        }
        opens[static_cast<std::size_t>(t)].push_back(std::move(o));
      }
      finished++;
    });
  }
  RevocationResult revoked;
  threads.emplace_back([&] {
    while (leftAuthorized == 0 && finished < kOpeners) std::this_thread::yield();
    revoked = m->EnforceDeviceRevocation(Principal(1), e.DeviceID, e.EnrollmentID);
  });
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(revoked.status) << revoked.status.error().Text();

  int total = 0;
  for (const auto& list : opens) {
    for (const Open& o : list) {
      total++;
      // Every authorized admission ended, by its owner or by the revocation, exactly once; one
      // whose proof came after the revocation stays open, refused, until its own close.
      EXPECT_EQ(o.cancels->load(), (o.authorized || o.closedByOwner) ? 1 : 0);
      EXPECT_FALSE(o.admission->WithAuthority([] { return Ok(); }));
    }
  }
  EXPECT_EQ(total, kOpeners * kPerOpener);
  EXPECT_GT(leftAuthorized.load(), 0);
  for (auto& list : opens) {
    for (Open& o : list) {
      o.admission->Close();
      EXPECT_EQ(o.cancels->load(), 1);
    }
  }
  EXPECT_EQ(m->V3AdmissionsForTest(), 0u);
  EXPECT_EQ(m->ReservedForTest(), 0u);
}

}  // namespace
}  // namespace kiv::p2p::ruri
