// The owner commands' tests: a namespace verifier that takes any state folder.
#pragma once

#include <filesystem>
#include <string>

#include "p2p/ownerauth/namespace.h"

namespace kiv::host::linkcmd::testing {

// Prepares the state folder's "owner" folder and verifies every namespace.
class PlainNamespace final : public p2p::ownerauth::NamespaceVerifier {
 public:
  Status Prepare(const std::string& state_dir) override {
    std::filesystem::create_directories(state_dir + "/owner");
    return Ok();
  }
  Status Verify(const std::string&) override { return Ok(); }
};

}  // namespace kiv::host::linkcmd::testing
