#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::ErrInvalidAuthority;
using registry::HostAccessEvent;
using registry::testing::DevicePub;
using registry::testing::Principal;
using testing::kClockStart;
using testing::ManagerFixture;

std::map<std::string, AccessDeviceView> ByDevice(const std::vector<AccessDeviceView>& views) {
  std::map<std::string, AccessDeviceView> out;
  for (const AccessDeviceView& v : views) out[v.DeviceID] = v;
  return out;
}

std::shared_ptr<AccessSession> SessionOf(const std::string& sid, const std::string& principal, unsigned device,
                                         const std::string& proto = "rdp") {
  auto s = std::make_shared<AccessSession>();
  s->sid = sid;
  s->principal = principal;
  s->deviceID = registry::DeviceID(DevicePub(device));
  s->devicePub = DevicePub(device);
  s->proto = proto;
  return s;
}

TEST(AccessDeviceList, RefusedWhileASessionIsReservedOrWithoutTheSecondForm) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  SessionReservation r = m->reserveSession("s1");
  Result<std::vector<AccessDeviceView>> busy = m->ListAccessDevices();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrManagementBlocked()));
  r.release();
  ASSERT_EQ(::unlink(f.path.c_str()), 0);
  Result<std::vector<AccessDeviceView>> gone = m->ListAccessDevices();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrStorageDisabled()));
}

TEST(AccessDeviceList, StatesRemovabilityAndPendingSync) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const HostAccessEvent active = f.Active(p, 1, "Desk");
  const HostAccessEvent revoked = f.Active(p, 2);
  RevocationResult rv = m->RemoveAccessDevice(Context::Background(f.clock), p, revoked.DeviceID,
                                              revoked.EnrollmentID, [](const AccessDeviceView&) { return Ok(); });
  ASSERT_TRUE(rv.status) << rv.status.error().Text();
  // Device 3's enrolment is in flight until kClockStart + 100 (the store takes one principal and
  // one abortable enrolment at a time).
  const HostAccessEvent in_flight = f.Pending(p, 3, kClockStart + 100);

  struct Row {
    const HostAccessEvent* e;
    const char* state;
    bool can_remove, pending_sync;
  };
  auto check = [&](const std::vector<Row>& rows, const char* when) {
    Result<std::vector<AccessDeviceView>> list = m->ListAccessDevices();
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 3u);
    for (std::size_t i = 1; i < list->size(); ++i) EXPECT_LT((*list)[i - 1].DeviceID, (*list)[i].DeviceID);
    std::map<std::string, AccessDeviceView> v = ByDevice(*list);
    for (const Row& r : rows) {
      const AccessDeviceView& got = v.at(r.e->DeviceID);
      EXPECT_EQ(got.State, r.state) << when << " " << r.e->DeviceID;
      EXPECT_EQ(got.CanRemove, r.can_remove) << when << " " << r.e->DeviceID;
      EXPECT_EQ(got.PendingSync, r.pending_sync) << when << " " << r.e->DeviceID;
      EXPECT_EQ(got.Fingerprint, got.DeviceID);
      EXPECT_FALSE(got.CurrentDevice);
      EXPECT_EQ(got.EnrollmentID, r.e->EnrollmentID);
      EXPECT_EQ(got.Principal, p);
    }
    EXPECT_EQ(v.at(active.DeviceID).Label, "Desk");
  };
  check({{&active, "active", false, false},  // an unexpired enrolment of its principal is in flight
         {&revoked, "revoked", false, true},  // its revoke still waits in "pending-signal"
         {&in_flight, "pending", false, true}},
        "in flight");
  // Once device 3's enrolment expires, both it and the active device become removable.
  f.clock.Advance(std::chrono::seconds(100));
  check({{&active, "active", true, false}, {&revoked, "revoked", false, true}, {&in_flight, "pending", true, true}},
        "expired");
  // Settled: the revoke acknowledged, nothing waits for the device any more.
  ASSERT_TRUE(f.Ack(*rv.event));
  Result<std::vector<AccessDeviceView>> settled = m->ListAccessDevices();
  ASSERT_TRUE(settled);
  EXPECT_FALSE(ByDevice(*settled).at(revoked.DeviceID).PendingSync);
}

TEST(AccessDeviceList, AViewTravelsWithItsMembersInOrder) {
  AccessDeviceView v;
  v.Principal = "p";
  v.DeviceID = "d";
  v.Fingerprint = "d";
  v.EnrollmentID = "e";
  v.Label = "L";
  v.State = "active";
  v.CanRemove = true;
  Result<std::string> text = json::EncodeCanonical(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"principal":"p","deviceId":"d","fingerprint":"d","enrollmentId":"e","label":"L","enrolledAt":null,)"
            R"("currentDevice":false,"state":"active","pendingSync":false,"canRemove":true})");
}

TEST(AccessDeviceRemove, ARefusedConfirmationRecordsNothingAndEndsManagement) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const HostAccessEvent e = f.Active(Principal(1), 1, "Desk");
  const std::string before = f.Bytes();
  AccessDeviceView seen;
  RevocationResult r = m->RemoveAccessDevice(Context::Background(f.clock), Principal(1), e.DeviceID, e.EnrollmentID,
                                             [&](const AccessDeviceView& view) {
                                               seen = view;
                                               return Fail(Error::New("fingerprint differs"));
                                             });
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Text(), "fingerprint differs");
  EXPECT_FALSE(r.event);
  EXPECT_EQ(f.Bytes(), before);
  EXPECT_EQ(m->Phase(), AccessPhase::kIdle);
  EXPECT_EQ(seen.Fingerprint, e.DeviceID);
  EXPECT_EQ(seen.Label, "Desk");
}

TEST(AccessDeviceRemove, AContextEndedDuringTheConfirmationRecordsNothing) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const HostAccessEvent e = f.Active(Principal(1), 1);
  const std::string before = f.Bytes();
  auto [ctx, cancel] = WithCancel(Context::Background(f.clock));
  RevocationResult r = m->RemoveAccessDevice(ctx, Principal(1), e.DeviceID, e.EnrollmentID,
                                             [&](const AccessDeviceView&) {
                                               cancel();
                                               return Ok();
                                             });
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(Is(r.status.error(), Canceled()));
  EXPECT_EQ(f.Bytes(), before);
  EXPECT_EQ(m->Phase(), AccessPhase::kIdle);
}

TEST(AccessDeviceRemove, RevokesOnceAndRepeatsWithTheRecordedEvent) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const HostAccessEvent e = f.Active(p, 1);
  auto yes = [](const AccessDeviceView&) { return Ok(); };
  RevocationResult first = m->RemoveAccessDevice(Context::Background(f.clock), p, e.DeviceID, e.EnrollmentID, yes);
  ASSERT_TRUE(first.status) << first.status.error().Text();
  ASSERT_TRUE(first.event);
  EXPECT_EQ(first.event->Operation, "revoke");
  EXPECT_EQ(first.event->Revision, e.Revision + 1);
  EXPECT_EQ(first.event->TransactionID.size(), 32u);
  ASSERT_TRUE(first.event->At);
  EXPECT_EQ(*first.event->At, "2023-11-14T22:13:20Z");  // the fake clock's start
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  std::optional<HostOutboxItem> queued = s->HostAccessOutbox(first.event->TransactionID);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Phase, kPhasePendingSignal);
  EXPECT_FALSE(s->LookupActiveDevice(p, f.h.host_id, e.DeviceID));

  const std::string after = f.Bytes();
  RevocationResult again = m->RemoveAccessDevice(Context::Background(f.clock), p, e.DeviceID, e.EnrollmentID, yes);
  ASSERT_TRUE(again.status);
  ASSERT_TRUE(again.event);
  EXPECT_EQ(*again.event, *first.event);
  EXPECT_EQ(f.Bytes(), after);
}

TEST(AccessDeviceRemove, RefusalsOfUnknownOrUnfinishedEnrolments) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const HostAccessEvent active = f.Active(p, 1);
  const HostAccessEvent pending = f.Pending(p, 2, kClockStart + 100);
  auto yes = [](const AccessDeviceView&) { return Ok(); };
  struct Row {
    const char* what;
    std::string principal, device, enrollment;
    const Error* want;
  };
  const Row rows[] = {
      {"wrong enrollment", p, active.DeviceID, pending.EnrollmentID, &ErrInvalidAuthority()},
      {"unknown device", p, registry::DeviceID(DevicePub(9)), active.EnrollmentID, &ErrInvalidAuthority()},
      {"unknown principal", Principal(7), active.DeviceID, active.EnrollmentID, &ErrInvalidAuthority()},
      {"uncommitted, not expired", p, pending.DeviceID, pending.EnrollmentID, &ErrInvalidAuthority()},
      {"active beside an unexpired enrolment", p, active.DeviceID, active.EnrollmentID, &ErrFinishEnrollment()},
  };
  const std::string before = f.Bytes();
  for (const Row& r : rows) {
    RevocationResult got = m->RemoveAccessDevice(Context::Background(f.clock), r.principal, r.device, r.enrollment, yes);
    ASSERT_FALSE(got.status) << r.what;
    EXPECT_TRUE(Is(got.status.error(), *r.want)) << r.what << ": " << got.status.error().Text();
    EXPECT_EQ(m->Phase(), AccessPhase::kIdle) << r.what;
  }
  EXPECT_EQ(f.Bytes(), before);
}

TEST(AccessDeviceRemove, ExpiredEnrolmentsAreAbortedBeforeTheRevocation) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const HostAccessEvent active = f.Active(p, 1);
  const HostAccessEvent stale = f.Pending(p, 2, kClockStart);  // expires now
  RevocationResult r = m->RemoveAccessDevice(Context::Background(f.clock), p, active.DeviceID, active.EnrollmentID,
                                             [](const AccessDeviceView&) { return Ok(); });
  ASSERT_TRUE(r.status) << r.status.error().Text();
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->HostAccessOutbox(stale.TransactionID)->Phase, kPhaseAbortedSignal);
  std::optional<UserHostBinding> b = s->LookupBinding(p, f.h.host_id);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Access.Devices.at(stale.DeviceID).Revocation);
  EXPECT_TRUE(b->Access.Devices.at(active.DeviceID).Revocation);
  EXPECT_EQ(b->Access.Revision, 4u);  // two enrolments, the abort and the revocation
  Result<std::vector<registry::ExpiredAccessAbort>> chains = expiredAborts(*s);
  ASSERT_TRUE(chains) << chains.error().Text();
  ASSERT_EQ(chains->size(), 1u);
  EXPECT_EQ((*chains)[0].Enrollment, stale);

  // Removing the aborted device itself gives its recorded revocation.
  RevocationResult again = m->RemoveAccessDevice(Context::Background(f.clock), p, stale.DeviceID, stale.EnrollmentID,
                                                 [](const AccessDeviceView&) { return Ok(); });
  ASSERT_TRUE(again.status);
  EXPECT_EQ(*again.event, *b->Access.Devices.at(stale.DeviceID).Revocation);
}

TEST(AccessDeviceRemove, EveryChangeGoesThroughTheConfiguredFence) {
  ManagerFixture f;
  f.cfg = f.Config();
  int fenced = 0;
  f.cfg.AccessDeviceMutationFence = [&](const std::function<Status()>& mutation) {
    ++fenced;
    return mutation();
  };
  ASSERT_TRUE(ConfigureHostAccessDevices(f.cfg, {}));
  std::shared_ptr<AccessDeviceManager> m = f.cfg.AccessDevices;
  ASSERT_TRUE(m->attach(f.cfg));
  EXPECT_EQ(fenced, 1);  // the file's creation
  const HostAccessEvent e = f.Active(Principal(1), 1);
  const HostAccessEvent pending = f.Pending(Principal(1), 2, kClockStart);  // expired: aborted first
  fenced = 0;
  RevocationResult r = m->RemoveAccessDevice(Context::Background(f.clock), Principal(1), e.DeviceID, e.EnrollmentID,
                                             [](const AccessDeviceView&) { return Ok(); });
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(fenced, 2);  // the abort and the revocation

  // A fence that refuses leaves the store as it was and returns the signed event with its error.
  ManagerFixture g;
  g.cfg = g.Config();
  bool refuse = false;
  g.cfg.AccessDeviceMutationFence = [&](const std::function<Status()>& mutation) -> Status {
    if (refuse) return Fail(Error::New("fence closed"));
    return mutation();
  };
  ASSERT_TRUE(ConfigureHostAccessDevices(g.cfg, {}));
  ASSERT_TRUE(g.cfg.AccessDevices->attach(g.cfg));
  const HostAccessEvent ge = g.Active(Principal(1), 1);
  refuse = true;
  const std::string before = g.Bytes();
  RevocationResult refused = g.cfg.AccessDevices->RemoveAccessDevice(
      Context::Background(g.clock), Principal(1), ge.DeviceID, ge.EnrollmentID, [](const AccessDeviceView&) { return Ok(); });
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().Text(), "fence closed");
  ASSERT_TRUE(refused.event);
  EXPECT_EQ(refused.event->Operation, "revoke");
  EXPECT_EQ(g.Bytes(), before);
  (void)pending;
}

TEST(AccessDeviceSessions, BindingAuthorityAndRevocationOfLiveSessions) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const HostAccessEvent one = f.Active(p, 1);
  const HostAccessEvent two = f.Active(p, 2);
  std::vector<SessionReservation> held;
  std::vector<std::shared_ptr<AccessSession>> sessions = {SessionOf("a", p, 1), SessionOf("b", p, 1, "stream"),
                                                          SessionOf("c", p, 2)};
  for (const auto& s : sessions) {
    held.push_back(m->reserveSession(s->sid));
    ASSERT_TRUE(held.back().accepted);
    ASSERT_TRUE(m->bindSession(s)) << s->sid;
    EXPECT_EQ(s->enrollmentID, s->deviceID == one.DeviceID ? one.EnrollmentID : two.EnrollmentID);
  }
  EXPECT_EQ(m->StreamIndexForTest(one.DeviceID, one.EnrollmentID), 1u);
  int ran = 0;
  EXPECT_TRUE(m->sessionAuthority(sessions[0], [&] {
    ++ran;
    return Ok();
  }));
  EXPECT_EQ(ran, 1);

  // One task only here, so the lock the call expects guards nothing another could touch.
  EnforcedRevocation enforced = m->enforceDeviceRevocationLocked(p, one.DeviceID, one.EnrollmentID);
  ASSERT_TRUE(enforced.status) << enforced.status.error().Text();
  ASSERT_EQ(enforced.stop.size(), 2u);
  EXPECT_EQ(enforced.stop[0]->sid, "a");
  EXPECT_EQ(enforced.stop[1]->sid, "b");
  Status refused = m->sessionAuthority(sessions[0], [&] {
    ++ran;
    return Ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrInvalidAuthority()));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(m->sessionAuthority(sessions[2], [] { return Ok(); }));  // another device of the principal

  held[1].release();
  EXPECT_EQ(m->StreamIndexForTest(one.DeviceID, one.EnrollmentID), 0u);
  EXPECT_EQ(m->AuthoritiesForTest(), 2u);
  // A released session has no authority any more.
  EXPECT_FALSE(m->sessionAuthority(sessions[1], [] { return Ok(); }));
}

TEST(AccessDeviceSessions, BindRefusals) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const std::string p = Principal(1);
  const HostAccessEvent one = f.Active(p, 1);
  f.Pending(p, 2, kClockStart + 100);
  struct Row {
    const char* what;
    std::function<void(AccessSession&)> change;
    bool reserve;
  };
  const Row rows[] = {
      {"not reserved", [](AccessSession&) {}, false},
      {"other enrollment", [](AccessSession& s) { s.enrollmentID = "enroll-other-000000"; }, true},
      {"other device key", [](AccessSession& s) { s.devicePub = DevicePub(3); }, true},
      {"uncommitted device", [](AccessSession& s) {
         s.deviceID = registry::DeviceID(DevicePub(2));
         s.devicePub = DevicePub(2);
       }, true},
      {"unknown principal", [](AccessSession& s) { s.principal = Principal(9); }, true},
  };
  int n = 0;
  for (const Row& r : rows) {
    auto s = SessionOf("s" + std::to_string(n++), p, 1);
    r.change(*s);
    SessionReservation held;
    if (r.reserve) held = m->reserveSession(s->sid);
    EXPECT_FALSE(m->bindSession(s)) << r.what;
    if (held.release) held.release();
  }
  EXPECT_EQ(m->AuthoritiesForTest(), 0u);
  (void)one;
}

TEST(AccessDeviceSessions, ALegacySessionBindsToTheMigratedDevice) {
  ManagerFixture f;
  const std::string p = Principal(1);
  ASSERT_TRUE(writePairedStoreAtomic(f.path, {PairedEntry{p, DevicePub(1), "Old", 1'600'000'000, "on"}}));
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  auto s = SessionOf("legacy", p, 1);
  s->deviceID.clear();
  SessionReservation held = m->reserveSession(s->sid);
  ASSERT_TRUE(m->bindSession(s));
  EXPECT_EQ(s->deviceID, registry::DeviceID(DevicePub(1)));
  EXPECT_FALSE(s->enrollmentID.empty());
  held.release();
}


// ---- View bytes against an independent generator (testdata/access_device_view_golden.py)

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AccessDeviceViewBytes, MatchTheIndependentGenerator) {
  const std::string text = ReadText(std::string(KIV_RURI_TESTDATA) + "/access_device_view_golden.json");
  ASSERT_FALSE(text.empty()) << "golden file missing";
  const boost::json::array cases = boost::json::parse(text).at("views").as_array();
  ASSERT_EQ(cases.size(), 8u);
  for (const boost::json::value& c : cases) {
    const boost::json::object& row = c.at("view").as_object();
    auto text_of = [&](std::string_view name) { return boost::json::value_to<std::string>(row.at(name)); };
    AccessDeviceView v;
    v.Principal = text_of("principal");
    v.DeviceID = text_of("deviceId");
    v.Fingerprint = text_of("fingerprint");
    v.EnrollmentID = text_of("enrollmentId");
    v.Label = text_of("label");
    if (!row.at("enrolledAt").is_null()) v.EnrolledAt = json::Ref<std::string>(text_of("enrolledAt"));
    v.CurrentDevice = row.at("currentDevice").as_bool();
    v.State = text_of("state");
    v.PendingSync = row.at("pendingSync").as_bool();
    v.CanRemove = row.at("canRemove").as_bool();
    Result<std::string> bytes = json::EncodeCanonical(v);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(*bytes, boost::json::value_to<std::string>(c.at("bytes")));
  }
}

TEST(AccessDeviceViewBytes, TheGoldenFileIsTheGeneratorsOutput) {
  const std::string dir = KIV_RURI_TESTDATA;
  const std::string out = ::testing::TempDir() + "access_device_view_golden.json";
  const std::string command = "/usr/bin/python3 " + dir + "/access_device_view_golden.py " + out;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string made = ReadText(out);
  EXPECT_FALSE(made.empty());
  EXPECT_EQ(made, ReadText(dir + "/access_device_view_golden.json"));
  std::remove(out.c_str());
}

}  // namespace
}  // namespace kiv::p2p::ruri
