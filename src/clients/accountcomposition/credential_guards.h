// The Runtime's per-credential locks and the vault presence check of a credential, as the account
// composition's writers use them. The profile-delete primitives implement it over the Runtime;
// tests use fakes.
#pragma once

#include <functional>
#include <string>

#include "base/error/error.h"

namespace kiv::clients::accountcomposition {

class CredentialGuards {
 public:
  virtual ~CredentialGuards() = default;
  // Blocks until the credential's lock is held; the answer releases it.
  virtual std::function<void()> lockCredential(const std::string& id) = 0;
  // Whether the vault holds the credential at its current epoch; "vault record missing" is not
  // present without an error, any other failure is returned.
  virtual Result<bool> credentialPresent(const std::string& id) = 0;
};

}  // namespace kiv::clients::accountcomposition
