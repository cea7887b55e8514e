// Management and serving at once: sessions reserved, bound, checked and released on several
// threads while removals and listings start on others. No removal's confirmation (which runs with
// management under way) ever sees a reservation, and no reserved session ever sees management.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::testing::DevicePub;
using registry::testing::Principal;

TEST(AccessDeviceConcurrency, ManagementNeverMeetsAReservation) {
  testing::ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const registry::HostAccessEvent e = f.Active(p, 1);
  std::atomic<int> reserved{0}, managed{0}, faults{0};
  std::atomic<bool> done{false};

  std::vector<std::thread> servers;
  for (int t = 0; t < 4; ++t) {
    servers.emplace_back([&, t] {
      for (int i = 0; !done.load() && i < 20000; ++i) {
        auto s = std::make_shared<AccessSession>();
        s->sid = "t" + std::to_string(t) + "-" + std::to_string(i);
        s->principal = p;
        s->deviceID = e.DeviceID;
        s->devicePub = DevicePub(1);
        SessionReservation r = m->reserveSession(s->sid);
        if (!r.accepted) continue;
        ++reserved;
        if (m->Phase() == AccessPhase::kManaging) ++faults;
        if (!m->bindSession(s)) ++faults;
        if (!m->sessionAuthority(s, [] { return Ok(); })) ++faults;
        if (m->Phase() == AccessPhase::kManaging) ++faults;
        r.release();
        r.release();
        std::this_thread::yield();  // let a removal find the manager idle now and then
      }
    });
  }
  std::thread manager([&] {
    for (int i = 0; i < 200000 && (managed.load() < 10 || reserved.load() < 10); ++i) {
      RevocationResult r = m->RemoveAccessDevice(Context::Background(f.clock), p, e.DeviceID, e.EnrollmentID,
                                                 [&](const AccessDeviceView&) {
                                                   ++managed;
                                                   if (m->ReservedForTest() != 0) ++faults;
                                                   if (m->reserveSession("intruder").accepted) ++faults;
                                                   return Fail(Error::New("not now"));
                                                 });
      if (r.status) ++faults;  // every confirmation refuses
      (void)m->ListAccessDevices();
    }
    done = true;
  });
  manager.join();
  for (auto& s : servers) s.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(managed.load(), 0);
  EXPECT_GT(reserved.load(), 0);
  EXPECT_EQ(m->ReservedForTest(), 0u);
  EXPECT_EQ(m->AuthoritiesForTest(), 0u);
  EXPECT_EQ(m->Phase(), AccessPhase::kIdle);
}

}  // namespace
}  // namespace kiv::p2p::ruri
