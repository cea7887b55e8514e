// The account composition's device-library write as the Runtime's writers read it: the account
// epoch of its affiliation and whether that sign-in is still the current one.
#include "cmd/desktop/account_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "clients/accountcomposition/library_write.h"
#include "clients/accountgraph/store.h"
#include "clients/desktopstate/document.h"
#include "clients/identity/permits.h"
#include "clients/identity/permits_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace pt = clients::identity::permits_testing;
namespace ac = clients::accountcomposition;

TEST(AccountPinnedWrite, AnswersItsAffiliationsEpochAndWhetherItsSignInIsCurrent) {
  auto coordinator = std::make_shared<pt::FakeCoordinator>();
  coordinator->SignIn(pt::kObject, std::chrono::hours(1));
  std::uint64_t epoch = 0;
  coordinator->Locked([&](auto& state) { epoch = state.epoch.Generation; });
  const Context ctx = Context::Background();
  Result<clients::identity::LibraryAffiliationPermit> affiliation =
      clients::identity::PrepareLibraryAffiliation(coordinator, &ctx);
  ASSERT_TRUE(affiliation) << affiliation.error().Text();
  std::shared_ptr<clients::desktopstate::Document> document = clients::desktopstate::NewDocument("doc-1", 1, nullptr);

  AccountPinnedWrite write(
      std::make_shared<ac::deviceLibraryWrite>(0, document, *affiliation, clients::accountgraph::Access{}));
  EXPECT_TRUE(write.Affiliated());
  EXPECT_EQ(write.Principal(), std::string(pt::kTenant) + ":" + std::string(pt::kObject));
  EXPECT_EQ(write.AffiliationEpoch(), epoch);
  EXPECT_NE(epoch, 0u);
  Status current = write.AffiliationCurrent(ctx);
  EXPECT_TRUE(current) << current.error().Text();
  // Another account signed in: the affiliation is no longer current.
  coordinator->SignIn("22222222-3333-4444-8555-666666666666", std::chrono::hours(1));
  EXPECT_FALSE(write.AffiliationCurrent(ctx));

  AccountPinnedWrite unaffiliated(
      std::make_shared<ac::deviceLibraryWrite>(0, document, std::nullopt, clients::accountgraph::Access{}));
  EXPECT_FALSE(unaffiliated.Affiliated());
  EXPECT_EQ(unaffiliated.AffiliationEpoch(), 0u);
  Status none = unaffiliated.AffiliationCurrent(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

}  // namespace
}  // namespace kiv::cmd::desktop
