// The sign-in of the library scope selector's tests: the library affiliation a coordinator of
// the identity tests issues.
#pragma once

#include <memory>

#include "clients/identity/owner.h"
#include "clients/identity/permits.h"

namespace kiv::clients::accountcomposition::testing {

class Affiliation final : public identity::LibraryAffiliationSource {
 public:
  explicit Affiliation(std::shared_ptr<identity::AccountAuthority> owner) : owner_(std::move(owner)) {}
  Result<identity::LibraryAffiliationPermit> PrepareLibraryAffiliation(const Context* ctx) override {
    return identity::PrepareLibraryAffiliation(owner_, ctx);
  }

 private:
  std::shared_ptr<identity::AccountAuthority> owner_;
};

}  // namespace kiv::clients::accountcomposition::testing
