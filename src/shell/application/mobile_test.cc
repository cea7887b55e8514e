#include "shell/application/mobile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kiv::shell::application {
namespace {

TEST(Mobile, TextsAreEmptyAndSecureStorageIsRefused) {
  MobileManager& mobile = Mobile();
  EXPECT_EQ(&Mobile(), &mobile) << "one manager for the process";
  const std::pair<const char*, std::function<std::string()>> texts[] = {
      {"AppInfoJSON", [&] { return mobile.AppInfoJSON(); }}, {"NetworkJSON", [&] { return mobile.NetworkJSON(); }},
      {"PowerJSON", [&] { return mobile.PowerJSON(); }},     {"SafeAreaJSON", [&] { return mobile.SafeAreaJSON(); }},
      {"StorageJSON", [&] { return mobile.StorageJSON(); }}, {"StoragePath", [&] { return mobile.StoragePath(); }},
  };
  for (const auto& [name, text] : texts) EXPECT_EQ(text(), "") << name;
  const std::string refused = "secure storage is not supported on this platform";
  ASSERT_FALSE(mobile.SecureSet("k", "secret"));
  EXPECT_EQ(mobile.SecureSet("k", "secret").error().Text(), refused);
  auto [value, found, st] = mobile.SecureGet("k");
  EXPECT_EQ(value, "") << "nothing was stored";
  EXPECT_FALSE(found);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), refused);
  ASSERT_FALSE(mobile.SecureDelete("k"));
  EXPECT_EQ(mobile.SecureDelete("k").error().Text(), refused);
}

}  // namespace
}  // namespace kiv::shell::application
