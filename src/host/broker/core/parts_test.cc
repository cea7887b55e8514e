#include "host/broker/core/parts.h"

#include <gtest/gtest.h>

#include <string>

#include "host/broker/core/broker.h"
#include "host/broker/core/fakes_testing.h"

namespace kiv::host::broker {
namespace {

using testing::FakeParts;

// The device revoke's expiry, ending every pass.
class EndingExpiry final : public DeviceRevokeExpiry {
 public:
  bool ExpireDeviceRevoke(Time) override { return true; }
};

// Every part the broker reaches, as `parts` names it, is the one it reaches.
void ExpectReaches(broker& b, FakeParts& fake, DeviceRevokeExpiry& expiry) {
  EXPECT_EQ(&b.management(), static_cast<ManagementGate*>(&fake));
  EXPECT_EQ(&b.serving(), static_cast<PipeServing*>(&fake));
  EXPECT_EQ(&b.lanes(), static_cast<ConsoleLanes*>(&fake));
  EXPECT_EQ(&b.observer(), static_cast<StreamObservation*>(&fake));
  EXPECT_EQ(&b.schedule(), static_cast<UpdateSchedule*>(&fake));
  EXPECT_EQ(&b.actors(), static_cast<StreamActors*>(&fake));
  EXPECT_EQ(&b.revoke_expiry(), &expiry);
}

TEST(BrokerPartsTest, AnAbsentPartAnswersAsNoneUntilBoundThenTheBoundPartIsReached) {
  FakeClock clock;
  BrokerOptions o;
  o.clock = &clock;
  broker b(o);
  // None present: no gate holds a step back, no stream actor, no revoke, no observation.
  bool ran = false;
  b.management().tryPeriodicCleanup([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(b.actors().StreamAgentExists());
  EXPECT_TRUE(b.actors().StreamAgentReconcile({}));
  EXPECT_EQ(b.actors().CheckSecureNotice(1, true), SecureNoticeCheck::kNone);
  EXPECT_FALSE(b.revoke_expiry().ExpireDeviceRevoke(Time{}));
  EXPECT_TRUE(b.lanes().consoleStateObserved().has_value());

  FakeParts fake;
  fake.agent = true;
  fake.gate_busy = true;
  EndingExpiry expiry;
  BrokerParts all = fake.All();
  all.revoke = &expiry;
  ASSERT_TRUE(b.BindParts(all).has_value());
  ExpectReaches(b, fake, expiry);
  ran = false;
  b.management().tryPeriodicCleanup([&] { ran = true; });
  EXPECT_FALSE(ran) << "the bound gate is busy";
  EXPECT_TRUE(b.actors().StreamAgentExists());
  EXPECT_TRUE(b.revoke_expiry().ExpireDeviceRevoke(Time{}));
  b.observer().WakeStreamObserver();
  EXPECT_EQ(fake.Seen("wake-observer"), 1);
}

TEST(BrokerPartsTest, APartIsBoundOnceAndARefusedBindingBindsNone) {
  FakeClock clock;
  FakeParts given;
  BrokerOptions o;
  o.clock = &clock;
  o.parts.console = &given;  // present from the broker's making
  broker b(o);

  FakeParts late;
  EndingExpiry expiry;
  struct Case {
    const char* name;
    BrokerParts parts;
  } refused[] = {
      {"nothing to bind", {}},
      {"a part given at the making", {.console = &late}},
      {"a part given at the making, beside absent ones", {.console = &late, .stream = &late, .revoke = &expiry}},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(b.BindParts(c.parts).has_value()) << c.name;
    EXPECT_EQ(&b.lanes(), static_cast<ConsoleLanes*>(&given)) << c.name;
    EXPECT_FALSE(b.actors().StreamAgentExists()) << c.name << ": nothing else was bound";
    EXPECT_FALSE(b.revoke_expiry().ExpireDeviceRevoke(Time{})) << c.name;
  }

  late.agent = true;
  ASSERT_TRUE(b.BindParts({.stream = &late}).has_value());
  EXPECT_TRUE(b.actors().StreamAgentExists());
  FakeParts again;
  EXPECT_FALSE(b.BindParts({.stream = &again, .revoke = &expiry}).has_value()) << "a second binding of a part";
  EXPECT_EQ(&b.actors(), static_cast<StreamActors*>(&late));
  EXPECT_FALSE(b.revoke_expiry().ExpireDeviceRevoke(Time{})) << "nor the part beside it";
  ASSERT_TRUE(b.BindParts({.revoke = &expiry}).has_value());
  EXPECT_TRUE(b.revoke_expiry().ExpireDeviceRevoke(Time{}));
}

}  // namespace
}  // namespace kiv::host::broker
