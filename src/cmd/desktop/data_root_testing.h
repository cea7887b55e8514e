// The desktop client's tests over a data folder of their own: a temporary platform root whose
// "data" folder is the environment's client data root.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop::testing {

// Makes the temporary root and names its "data" folder in KIV_REMOTE_DATA_DIR (the sign-in
// identity keeps its custody under the environment's data root); the name goes with the test.
class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
    ::setenv("KIV_REMOTE_DATA_DIR", DataRoot().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KIV_REMOTE_DATA_DIR"); }

  std::string DataRoot() const { return root->path() + "/data"; }

  std::optional<platform::TempRoot> root;
};

}  // namespace kiv::cmd::desktop::testing
