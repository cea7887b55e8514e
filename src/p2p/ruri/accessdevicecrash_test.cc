// An enrolment killed at every durable point of its ceremony (the named steps of its two writes,
// each side of each of their fsyncs in the optimised build, and the stages right after the grant
// is recorded and after the acknowledgment), then a restart: paired.json is never torn, and the
// next reconciliation leaves the device enrolled whenever its grant reached the disk. The debug
// build leaves the fsync sides to the store's own crash tests, which cover those writes point by
// point, so that this one stays quick there.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/durable/kill_points_testing.h"
#include "p2p/clientpairing/ceremony.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::ruri {
namespace {

using durable::testing::RunKilledAt;
using registry::testing::Seed;

signal::fixture::Options Receipting() {
  signal::fixture::Options o;
  o.tls = false;  // loopback WebSocket: the handshakes are not what this test is about
  o.access_receipts = true;
  o.access_proof_with_lease_key = true;
  o.lease_key_seed = Seed(0x70);  // the same service key before and after the restart
  // The service's time is the managers' fake clock's start, so that a window ending by that
  // clock is live at the service.
  o.now = [] { return testing::kClockStart; };
  return o;
}

AccessDeviceConfig ConfigFor(testing::ManagerFixture& f, const signal::fixture::Service& service) {
  AccessDeviceConfig c = f.Config();
  c.Lease.Pub = service.LeasePublicKey();
  c.SignalURL = service.URL();
  c.OutboundPolicy = signal::fixture::Trusting(service);
  return c;
}

// The whole ceremony with the client's own device side; true when it succeeded.
bool Enrol(testing::ManagerFixture& f) {
  signal::fixture::Service service(Receipting());
  AccessDeviceConfig c = ConfigFor(f, service);
  c.ObserveEnrollmentStage = [](std::string_view stage) {
    if (stage == "grant-persisted" || stage == "acknowledgment") {
      durable::testing::kill_points_detail::AtStep(stage);
    }
  };
  if (!ConfigureHostAccessDevices(c, pairing::testing::GoodInfo()) || !c.AccessDevices->attach(c)) return false;
  std::unique_ptr<clientpairing::testing::Input> input;
  std::unique_ptr<clientpairing::Prepared> device;
  std::optional<clientpairing::testing::Running> running;
  DisplayFn display = [&](const pairing::DisplayCode& code, Time) -> Status {
    input = std::make_unique<clientpairing::testing::Input>(code.Typed);
    clientpairing::Config dc = clientpairing::testing::AccessConfig(service, *input);
    dc.SignalReceiptPin = service.LeasePublicKey();
    Result<std::unique_ptr<clientpairing::Prepared>> p = clientpairing::Prepare(std::move(dc));
    if (!p) return Fail(p.error());
    device = std::move(*p);
    running.emplace(clientpairing::testing::Start(*device, Context::Background(f.clock)));
    return Ok();
  };
  Status added = c.AccessDevices->AddAccessDevice(
      Context::Background(f.clock), display,
      [](const Context&, const pairing::AccessDeviceRequest&) -> Status { return Ok(); });
  return static_cast<bool>(added);
}

TEST(AccessDeviceCrash, AnEnrolmentKilledAtEachDurablePointRestartsWhole) {
  int kills = 0;
  for (int at = 1;; ++at) {
    testing::ManagerFixture f;
    ASSERT_TRUE(f.Init());
    const std::string empty = f.Bytes();
    std::optional<std::string> killed = RunKilledAt(at, [&] {
#if KIV_DEBUG_CHECKS
      durable::internal::SetSyncObserverForTest(nullptr);
#endif
      return Enrol(f);
    });
    const std::string where = killed ? *killed : std::string("the end");
    std::printf("killed at %s\n", where.c_str());
    Result<PairedStore> s = LoadPairedStore(f.path);
    ASSERT_TRUE(s) << "torn at " << where << ": " << s.error().Text();
    ASSERT_TRUE(s->access);

    const std::string principal = std::string(pairing::testing::kPrincipal);
    if (s->access->Outbox.empty()) {
      // Nothing of the ceremony is recorded before its grant; the restart has nothing to settle.
      EXPECT_EQ(f.Bytes(), empty) << where;
      EXPECT_FALSE(s->LookupBinding(principal, f.h.host_id)) << where;
    } else {
      // The grant reached the disk: the restart's reconciliation, against the same service key,
      // settles it and the device is active.
      signal::fixture::Service service(Receipting());
      AccessDeviceConfig c = ConfigFor(f, service);
      ASSERT_TRUE(ConfigureHostAccessDevices(c, {}));
      ASSERT_TRUE(c.AccessDevices->attach(c));
      Status reconciled = c.AccessDevices->ReconcileAccessDevices(Context::Background(f.clock));
      ASSERT_TRUE(reconciled) << "after " << where << ": " << reconciled.error().Text();
      Result<PairedStore> after = LoadPairedStore(f.path);
      ASSERT_TRUE(after);
      ASSERT_EQ(after->access->Outbox.size(), 1u) << where;
      EXPECT_EQ(after->access->Outbox[0].Phase, kPhaseCommitted) << where;
      EXPECT_TRUE(after->LookupActiveDevice(principal, f.h.host_id, after->access->Outbox[0].Event.DeviceID))
          << where;
      c.AccessDevices->detach();
    }
    if (!killed) {
      EXPECT_GE(kills, 4);  // both writes and both stages were reached
      return;
    }
    ++kills;
    ASSERT_LT(at, 64) << "the ceremony never ran through";
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
