#include "p2p/ruri/streamdelivery.h"

#include <gtest/gtest.h>

#include <memory>

#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/streamhost/provider_testing.h"

namespace kiv::p2p::ruri {
namespace {

namespace sc = streamcredentialv1;
namespace sh = streamhost;

class OtherReservation final : public sc::Reservation {
 public:
  Status Authenticated(const Context&, const sc::Setup&) override { return Ok(); }
  Status Commit(const Context&, const sc::Setup&) override { return Ok(); }
  Result<sc::Record> Offer(const Context&) override { return Fail(sc::CodeError(sc::Code::kProtocol)); }
  Status Retire(const Context&) override { return Ok(); }
};

struct Fixture : testing::ManagerFixture {
  std::shared_ptr<sh::ServiceDelivery> Delivery() {
    Context life = Context::Background(clock);
    auto p = sh::newProvider(std::make_shared<sh::testing::FakeAuthority>(), std::make_shared<sh::testing::FakeWorker>(),
                             std::make_shared<sh::testing::FakeCustody>(), sh::testing::TestPassword(),
                             sh::testing::TestGeneration(), clock);
    EXPECT_TRUE(p);
    return std::make_shared<sh::ServiceDelivery>(life, *p, nullptr, nullptr);
  }
};

// A stream device revoke reaches the service delivery through the manager: with a revoke under
// way, the manager's presence quiescing is the delivery's answer (success: no live worker serves
// the presence); an all-zero presence is refused before the delivery is asked.
TEST(ServiceStreamCredentials, ADeviceRevokeQuiescesThroughTheDelivery) {
  Fixture f;
  auto credentials = std::make_shared<ServiceStreamCredentials>(f.Delivery());
  f.cfg = f.Config();
  f.cfg.StreamCredentials = credentials;
  ASSERT_TRUE(ConfigureHostAccessDevices(f.cfg, {}));
  ASSERT_TRUE(f.cfg.AccessDevices->attach(f.cfg));
  std::shared_ptr<AccessDeviceManager> m = f.cfg.AccessDevices;
  const registry::HostAccessEvent one = f.Active(registry::testing::Principal(1), 1);
  PresenceID presence{};
  presence[0] = 9;
  EXPECT_FALSE(m->QuiesceStreamForPresence(Context::Background(f.clock), presence)) << "no revoke under way";
  auto begun = m->BeginStreamDeviceRevoke(Context::Background(f.clock), registry::testing::Principal(1), one.DeviceID, one.EnrollmentID);
  ASSERT_TRUE(begun.handle);
  EXPECT_TRUE(m->QuiesceStreamForPresence(Context::Background(f.clock), presence));
  EXPECT_FALSE(m->QuiesceStreamForPresence(Context::Background(f.clock), PresenceID{}));
  // Directly, the delivery refuses an all-zero presence itself.
  Status zero = credentials->QuiesceForPresence(Context::Background(f.clock), PresenceID{});
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), sc::CodeError(sc::Code::kDenied)));
  begun.handle->Close();
}

TEST(ServiceStreamCredentials, AReservationTheDeliveryDidNotMakeIsRefused) {
  Fixture f;
  ServiceStreamCredentials credentials(f.Delivery());
  auto other = std::make_shared<OtherReservation>();
  const Context ctx = Context::Background(f.clock);
  Status published = credentials.Publish(ctx, sc::Setup{}, other, false, [] { return Ok(); });
  ASSERT_FALSE(published);
  EXPECT_TRUE(Is(published.error(), sc::CodeError(sc::Code::kDenied)));
  Result<durable::UniqueFd> socket = credentials.TakeSocket(ctx, sc::Setup{}, other);
  ASSERT_FALSE(socket);
  EXPECT_TRUE(Is(socket.error(), sc::CodeError(sc::Code::kDenied)));
}

}  // namespace
}  // namespace kiv::p2p::ruri
