// The product over the account graph's own task store: an encrypted managed graph vault for the
// signed-in account's principal, which admits only a context carrying the account's task
// authority.
#include <gtest/gtest.h>

#include "clients/accountgraph/store_testing.h"
#include "clients/accountgraph/tasks.h"
#include "clients/aitasks/product.h"
#include "clients/aitasks/runtime_testing.h"

namespace kiv::clients::aitasks {
namespace {

using identity::permits_testing::FakeCoordinator;
using identity::permits_testing::kObject;
using identity::permits_testing::kTenant;

class StoreRouter final : public TaskLocalRouter {
 public:
  Status WithTaskLocal(const Context&, uint64_t, const std::function<Status(accountgraph::TaskLocalStore&)>& fn) override {
    return fn(*store);
  }
  std::shared_ptr<accountgraph::TaskLocalStore> store;
};

class ProductStoreTest : public accountgraph::testing::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    signin_->SignIn(kObject, std::chrono::hours(1));
    Result<accountgraph::AccountContext> account = accountgraph::NewAccountContext(
        data_, accountgraph::testing::SecretBytes(), std::string(kTenant), std::string(kObject), 1);
    ASSERT_TRUE(account) << account.error().Text();
    access_ = Create(*account);
    ASSERT_TRUE(access_.TaskLocal);
    router_->store = access_.TaskLocal;
  }
  void TearDown() override {
    if (access_.Store) access_.Store->Close();
  }

  FakeClock clock_{Time::FromUnixMillis(5'000'000)};
  ForegroundSlot slot_;
  std::shared_ptr<FakeCoordinator> signin_ = std::make_shared<FakeCoordinator>();
  std::shared_ptr<StoreRouter> router_ = std::make_shared<StoreRouter>();
  accountgraph::Access access_;
};

TEST_F(ProductStoreTest, SavesListsAndRepairsThroughTheAccountsStore) {
  auto product = std::make_shared<TaskLocalProduct>(std::make_shared<testing::Authorizer>(signin_), router_, clock_, slot_);
  const Context ctx = Context::Background();
  auto permit = product->PrepareTaskLocal(ctx);
  ASSERT_TRUE(permit) << permit.error().Text();
  aiv3::TaskRequest save;
  save.Name = "Open the editor";
  save.Instruction = "open gedit";
  save.TargetOS = "linux";
  auto saved = (*permit)->Save(ctx, save);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Revision, 1u);

  const taskdata::HistoryRow active{"0b7c2d4e-1f2a-4b3c-8d4e-5f6a7b8c9d0e", saved->Task.ID, 1, "Open the editor",
                                    "linux", "vnc", 4'000'000, 0, "active", "", 0, 0};
  ASSERT_TRUE((*permit)->EditHistory(ctx, [&](accountgraph::HistorySnapshot& h) { return WriteHistoryRow(h, active); }));
  auto list = (*permit)->List(ctx);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Tasks.size(), 1u);
  EXPECT_EQ(list->Tasks[0].ID, saved->Task.ID);
  const auto* rows = list->History.Find("rows");
  ASSERT_TRUE(rows && rows->if_array() && rows->if_array()->size() == 1);
  EXPECT_EQ(*(*rows->if_array())[0].Find("outcome")->if_string(), "interrupted");
  EXPECT_EQ(*(*rows->if_array())[0].Find("finishedAt")->if_number(), "5000000");

  // After the sign-in lapses the store is not reached any more.
  signin_->Lapse();
  EXPECT_FALSE((*permit)->List(ctx));
}

// The context a sign-in permit binds is the one the account's store admits: no second authority
// is put on it by the product.
TEST_F(ProductStoreTest, TheStoreAdmitsTheContextAPermitBinds) {
  const Context ctx = Context::Background();
  Result<identity::AccountWritePermit> permit = identity::PrepareTaskLocal(signin_, ctx);
  ASSERT_TRUE(permit) << permit.error().Text();
  Result<Context> bound = permit->Context(&ctx);
  ASSERT_TRUE(bound) << bound.error().Text();
  Status edited = access_.TaskLocal->EditTasks(*bound, 0, [](accountgraph::AITaskSnapshot& snapshot) -> Status {
    taskdata::AITask task;
    task.ID = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    task.Name = "Open the editor";
    task.Instruction = "open gedit";
    task.TargetOS = "linux";
    snapshot.Tasks.push_back(task);
    return Ok();
  });
  ASSERT_TRUE(edited) << edited.error().Text();
  Result<accountgraph::AITaskSnapshot> read = access_.TaskLocal->ReadTasks(*bound);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->Tasks.size(), 1u);
  EXPECT_EQ(read->Tasks[0].Name, "Open the editor");

  // The authority is the permit's: a context without it, or after the sign-in lapses, is refused.
  EXPECT_FALSE(access_.TaskLocal->ReadTasks(ctx));
  signin_->Lapse();
  EXPECT_FALSE(access_.TaskLocal->ReadTasks(*bound));
}

}  // namespace
}  // namespace kiv::clients::aitasks
