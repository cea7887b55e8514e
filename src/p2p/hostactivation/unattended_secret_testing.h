// Test support: a link state directory (mode 0700) in a temporary platform root, with the data
// protection key of the root's user made up front, and the unattended-secret store over it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/durable/test_dir.h"
#include "p2p/hostactivation/unattended_secret.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::p2p::hostactivation::testing {

struct StateDir {
  std::optional<platform::TempRoot> root;
  std::string dir;
  FakeClock clock;

  StateDir() {
    Result<platform::TempRoot> made = platform::TempRoot::Make(true);
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return;
    root.emplace(std::move(*made));
    dir = root->path() + "/state";
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(chmod(dir.c_str(), 0700), 0);  // whatever the umask
    const platform::DataProtection protection(root->roots());
    EXPECT_TRUE(protection.Protect(AsBytes("key"), {}, platform::DataProtectionScope::kUser));
  }
  std::string Path(std::string_view name) const { return dir + "/" + std::string(name); }
  std::string Raw(std::string_view name) const {
    std::string out;
    return durable::testing::ReadWhole(Path(name), out) ? out : std::string("<missing>");
  }
  std::shared_ptr<pairing::UnattendedSecretBackend> Backend() {
    auto b = NewWindowsUnattendedSecretBackend(dir, root->roots(), clock);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : nullptr;
  }
};

}  // namespace kiv::p2p::hostactivation::testing
