// Device admissions of v3 session opens used from several tasks at once: steps under the
// admission's authority, closes and the manager's detach.
#include <atomic>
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

}  // namespace
}  // namespace kiv::p2p::ruri
