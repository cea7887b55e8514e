#include <gtest/gtest.h>

#include "host/authority/fixture_testing.h"
#include "host/broker/console/desktop.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::broker {

using machineservice::ConsoleFacts;
using machineservice::DesktopClass;

namespace {

using machineservice::ConsoleIdentity;

TEST(ScreenSaverIsSecure, OnlyTheStringOneIsAPassword) {
  auto root = platform::TempRoot::Make();
  ASSERT_TRUE(root);
  platform::Registry registry(root->roots().RegistryStore());
  const std::string sid = "S-1-5-21-1-2-3-1000";
  const ConsoleFacts facts{ConsoleIdentity{sid, "S-1-5-5-0-7", 7, 7}, false, true, DesktopClass::SecureSaver};
  // No key at all.
  EXPECT_FALSE(ScreenSaverIsSecure(registry, facts));
  auto sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)");
  ASSERT_TRUE(sd) << sd.error().Text();
  auto key = registry.Create(platform::Hive::User(sid), "Control Panel\\Desktop", *sd);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_FALSE(ScreenSaverIsSecure(registry, facts));  // no value
  struct Case {
    platform::RegistryValue value;
    bool secure;
  };
  const Case cases[] = {
      {platform::RegistryValue::String("1"), true},
      {platform::RegistryValue::String("0"), false},
      {platform::RegistryValue::String("1 "), false},
      {platform::RegistryValue::String(""), false},
      {platform::RegistryValue::Dword(1), false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(key->Set("ScreenSaverIsSecure", c.value));
    EXPECT_EQ(ScreenSaverIsSecure(registry, facts), c.secure);
  }
  // Another user's hive says nothing about this one.
  ConsoleFacts other = facts;
  other.Identity.SID = "S-1-5-21-1-2-3-1001";
  EXPECT_FALSE(ScreenSaverIsSecure(registry, other));
}

class AuthorityHooksTest : public authority::testing::AuthorityFixture {};

TEST_F(AuthorityHooksTest, TheDisagreementIsAuditedByTheAuthorityAndItsIntentRead) {
  Make(authority::testing::NativePolicy());
  consoleObservationHooks hooks = AuthorityObservationHooks(*a, nullptr, nullptr);
  EXPECT_FALSE(hooks.unattendedIntent());
  const size_t before = effects.locks.size();
  hooks.auditDisagreement();
  Settle();
  ASSERT_EQ(effects.locks.size(), before + 1);
  EXPECT_EQ(effects.locks.back().Lock->Reason, "desktop-disagreement");
}

}  // namespace
}  // namespace kiv::host::broker
