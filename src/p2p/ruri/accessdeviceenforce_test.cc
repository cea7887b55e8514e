// Enforcing a device's revocation on the host's manager: the revoke event, the device's sessions
// stopped after the lock and their stream-retirement errors joined, and the refusals of a
// manager that is missing or detached.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/registry/ledger.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::HostAccessEvent;
using registry::testing::DevicePub;
using registry::testing::Principal;

std::shared_ptr<AccessSession> SessionOf(const std::string& sid, const std::string& principal, unsigned device) {
  auto s = std::make_shared<AccessSession>();
  s->sid = sid;
  s->principal = principal;
  s->deviceID = registry::DeviceID(DevicePub(device));
  s->devicePub = DevicePub(device);
  s->proto = "rdp";
  return s;
}

TEST(AccessDeviceEnforce, RevokesAndStopsOnlyThatDevicesSessionsAfterTheLock) {
  testing::ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const HostAccessEvent one = f.Active(p, 1);
  const HostAccessEvent two = f.Active(p, 2);
  std::vector<SessionReservation> held;
  std::vector<int> stopped(3, 0);
  std::vector<std::shared_ptr<AccessSession>> sessions = {SessionOf("a", p, 1), SessionOf("b", p, 1),
                                                          SessionOf("c", p, 2)};
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    held.push_back(m->reserveSession(sessions[i]->sid));
    ASSERT_TRUE(m->bindSession(sessions[i]));
    sessions[i]->stop = [&, i] {
      ++stopped[i];
      // The manager's lock is free by now: a call that takes it returns.
      (void)m->sessionAuthority(sessions[i], nullptr);
    };
  }
  sessions[1]->streamRetireErr = [] { return std::optional<Error>(Error::New("stream: retire failed")); };

  RevocationResult r = m->EnforceDeviceRevocation(p, one.DeviceID, one.EnrollmentID);
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->Operation, "revoke");
  EXPECT_EQ(r.event->DeviceID, one.DeviceID);
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.error().Text().find("stream: retire failed"), std::string::npos) << r.status.error().Text();
  EXPECT_EQ(stopped, (std::vector<int>{1, 1, 0}));
  Result<PairedStore> s = LoadPairedStore(f.path);
  EXPECT_FALSE(s->LookupActiveDevice(p, f.h.host_id, one.DeviceID));
  EXPECT_TRUE(s->LookupActiveDevice(p, f.h.host_id, two.DeviceID));

  sessions[1]->streamRetireErr = nullptr;
  RevocationResult clean = m->EnforceDeviceRevocation(p, two.DeviceID, two.EnrollmentID);
  EXPECT_TRUE(clean.status) << clean.status.error().Text();
  EXPECT_EQ(stopped, (std::vector<int>{1, 1, 1}));
}

TEST(AccessDeviceEnforce, MissingOrDetachedManagerIsRefused) {
  EXPECT_EQ(EnforceDeviceRevocation(nullptr, "p", "d", "e").status.error().Text(),
            "ruri: Host access storage activation disabled");
  testing::ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const HostAccessEvent one = f.Active(Principal(1), 1);
  m->detach();
  RevocationResult r = m->EnforceDeviceRevocation(Principal(1), one.DeviceID, one.EnrollmentID);
  EXPECT_FALSE(r.event);
  EXPECT_EQ(r.status ? "ok" : r.status.error().Text(), "ruri: Host access storage activation disabled");
  EXPECT_TRUE(LoadPairedStore(f.path)->LookupActiveDevice(Principal(1), f.h.host_id, one.DeviceID));
}

}  // namespace
}  // namespace kiv::p2p::ruri
