// The automatic unlock tests' shared steps: a creation and an open, each on a reservation taken
// for it, over a vault folder and the protection held in memory.
#pragma once

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "clients/vault/service/fake_protection_testing.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"

namespace kiv::clients::vault::testing {

// A commit that runs each step as it comes.
inline const CommitFunction kRun = [](const Step& step) { return step(); };

// An automatic creation through protection, on a reservation taken for it.
inline Result<AutoUnlockResult> CreateAutomatically(Service& service, const Context& ctx,
                                                    autounlock::Protection* protection,
                                                    const CommitFunction& commit = kRun) {
  Result<AutomaticAttempt> attempt = service.ReserveAutomatic(ctx);
  if (!attempt) return Fail(attempt.error());
  return service.CreateAutomatic(ctx, protection, &*attempt, commit);
}

class AutomaticFolderTest : public VaultFolderTest {
 protected:
  Result<AutoUnlockResult> OpenAuto(Service& service, const CommitFunction& commit = kRun) {
    Result<AutomaticAttempt> attempt = service.ReserveAutomatic(ctx_);
    if (!attempt) return Fail(attempt.error());
    return service.OpenAutomatic(ctx_, &fake_, &*attempt, commit);
  }
  Result<AutoUnlockResult> CreateAuto(Service& service, const CommitFunction& commit = kRun) {
    return CreateAutomatically(service, ctx_, &fake_, commit);
  }

  FakeProtection fake_;
  Context ctx_ = Context::Background();
};

}  // namespace kiv::clients::vault::testing
