// Enforcing a device's revocation on the host's manager: the revoke event, the device's v3
// admissions closed and its sessions stopped after the lock, their stream-retirement errors
// joined, and the refusals of a manager that is missing or detached.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_internal.h"
#include "p2p/ruri/accessdevice_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::HostAccessEvent;
using registry::testing::DevicePub;
using registry::testing::KeyFromSeed;
using registry::testing::Principal;
using ruzozarwirev3::AccessDeviceAdmission;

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

DeviceLeaseV3 LeaseOf(const testing::ManagerFixture& f, char sid, const std::string& principal) {
  DeviceLeaseV3 l;
  l.SID = std::string(31, '0') + sid;
  l.HostID = f.h.host_id;
  l.Principal = principal;
  l.AttemptID = encoding::Base64UrlEncode(kiv::Bytes(16, std::byte{7}));
  l.Target = "rdp";
  l.TransportPubBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{3}));
  l.LeaseDigestBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{4}));
  l.AuthorizationDigestBase64 = encoding::Base64UrlEncode(kiv::Bytes(32, std::byte{5}));
  l.ExpiresAt = static_cast<std::uint64_t>(f.clock.Now().UnixSeconds() + 120);
  return l;
}

AccessDeviceAdmission ProofOf(const AccessDeviceAdmission& challenge, const HostAccessEvent& e, unsigned device) {
  AccessDeviceAdmission p = challenge;
  p.Type = std::string(pairing::kAccessDeviceProofType);
  p.DeviceID = e.DeviceID;
  p.EnrollmentID = e.EnrollmentID;
  p.ChallengeSigBase64 = challenge.SigBase64;
  return *pairing::SignAccessDeviceAdmission(KeyFromSeed(static_cast<unsigned char>(0x80 + device)).priv, p);
}

TEST(AccessDeviceEnforce, ClosesTheDevicesV3AdmissionsOnceEachAfterTheLock) {
  testing::ManagerFixture f;
  ASSERT_TRUE(f.Init());
  f.cfg = f.Config("v3");
  f.cfg.ConfigureAccessDevicesV3 = [](AccessDeviceManager&) { return Ok(); };
  ASSERT_TRUE(ConfigureHostAccessDevices(f.cfg, {}));
  std::shared_ptr<AccessDeviceManager> m = f.cfg.AccessDevices;
  ASSERT_TRUE(m->attach(f.cfg));
  const std::string p = Principal(1);
  const HostAccessEvent one = f.Active(p, 1);
  const HostAccessEvent two = f.Active(p, 2);

  // Device 1 authorized but not yet activated, device 1 published, device 2 published, and one
  // admission still waiting for its proof.
  struct Case {
    char sid;
    const HostAccessEvent* device;
    unsigned n;
    bool publish;
  };
  const Case cases[] = {{'a', &one, 1, false}, {'b', &one, 1, true}, {'c', &two, 2, true}, {'d', nullptr, 0, false}};
  std::vector<int> cancels(4, 0);
  std::vector<std::shared_ptr<DeviceAdmissionV3>> admissions;
  for (std::size_t i = 0; i < 4; i++) {
    const Case& c = cases[i];
    Result<std::shared_ptr<DeviceAdmissionV3>> a = m->BeginDeviceAdmissionV3(f.clock.Now(), LeaseOf(f, c.sid, p), [&, i] {
      ++cancels[i];
      // Run with the manager's lock free: a call that takes it returns.
      (void)m->ReservedForTest();
    });
    ASSERT_TRUE(a);
    admissions.push_back(*a);
    auto* concrete = dynamic_cast<AccessDeviceAdmissionV3*>(a->get());
    ASSERT_NE(concrete, nullptr);
    EXPECT_TRUE(concrete->Authorization().SigBase64.empty()) << c.sid;
    if (c.device == nullptr) continue;
    Result<AccessDeviceAdmission> authorized = (*a)->Consume(f.clock.Now(), ProofOf((*a)->Challenge(), *c.device, c.n));
    ASSERT_TRUE(authorized) << c.sid;
    EXPECT_EQ(concrete->Authorization(), *authorized) << c.sid;
    EXPECT_EQ(concrete->Authorization().DeviceID, c.device->DeviceID) << c.sid;
    if (c.publish) {
      ASSERT_TRUE((*a)->WithAuthority([&] {
        (*a)->MarkPublishedLocked();
        return Ok();
      }));
    }
  }
  ASSERT_EQ(m->V3AdmissionsForTest(), 4u);

  RevocationResult r = m->EnforceDeviceRevocation(p, one.DeviceID, one.EnrollmentID);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  ASSERT_TRUE(r.event);
  EXPECT_EQ(cancels, (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(m->V3AdmissionsForTest(), 2u);
  EXPECT_EQ(m->ReservedForTest(), 2u);
  EXPECT_FALSE(admissions[0]->WithAuthority([] { return Ok(); }));
  EXPECT_FALSE(admissions[1]->WithAuthority([] { return Ok(); }));
  EXPECT_TRUE(admissions[2]->WithAuthority([] { return Ok(); }));
  // The closed admission still tells what it authorized.
  EXPECT_EQ(dynamic_cast<AccessDeviceAdmissionV3*>(admissions[1].get())->Authorization().DeviceID, one.DeviceID);

  // Closing again, by the session's own end or a second enforcement, acts no more.
  admissions[0]->Close();
  RevocationResult again = m->EnforceDeviceRevocation(p, one.DeviceID, one.EnrollmentID);
  EXPECT_TRUE(again.status);
  EXPECT_EQ(cancels, (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(m->V3AdmissionsForTest(), 2u);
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
