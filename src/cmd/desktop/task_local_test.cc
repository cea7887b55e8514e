#include "cmd/desktop/task_local.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json/json.h"
#include "clients/aitasks/runtime_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace at = clients::aitasks::testing;
using clients::identity::permits_testing::kObject;

std::string Encoded(const json::Value& v) { return json::Encode(v, {}); }

class TaskLocalOwnerTest : public ::testing::Test {
 protected:
  TaskLocalOwnerTest() {
    product_ = std::make_shared<clients::aitasks::TaskLocalProduct>(std::make_shared<at::Authorizer>(coordinator_),
                                                                    router_, clock_, slot_);
    owner_ = NewTaskLocalOwner(product_);
  }
  std::shared_ptr<at::FakeCoordinator> coordinator_ = std::make_shared<at::FakeCoordinator>();
  std::shared_ptr<at::Router> router_ = std::make_shared<at::Router>();
  FakeClock clock_{Time::FromUnixMillis(5'000'000)};
  clients::aitasks::ForegroundSlot slot_;
  std::shared_ptr<clients::aitasks::TaskLocalProduct> product_;
  std::shared_ptr<clients::ingress::TaskLocalOwner> owner_;
  Context ctx_ = Context::Background();
};

TEST_F(TaskLocalOwnerTest, ListsTheSignedInAccountsLiveTasksAsTheContractsTaskList) {
  coordinator_->SignIn(kObject, std::chrono::hours(1));
  router_->store->tasks = {4,
                           {{"00000002-0000-4000-8000-000000000000", 1, "B", "b", "mac", false},
                            {"00000001-0000-4000-8000-000000000000", 2, "A", "a", "linux", true},
                            {"00000003-0000-4000-8000-000000000000", 3, "C", "c", "windows", false}}};
  ASSERT_TRUE(owner_);
  auto permit = owner_->PrepareTaskLocal(ctx_);
  ASSERT_TRUE(permit) << permit.error().Text();
  ASSERT_TRUE(*permit);
  EXPECT_TRUE((*permit)->Current(ctx_));
  auto list = (*permit)->List(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  // The deleted task is left out; the history (repaired by the listing) comes with it, "run" and
  // "start" are absent without a run.
  EXPECT_EQ(Encoded(*list),
            R"({"revision":4,"tasks":[)"
            R"({"id":"00000002-0000-4000-8000-000000000000","revision":1,"name":"B","instruction":"b","targetOS":"mac"},)"
            R"({"id":"00000003-0000-4000-8000-000000000000","revision":3,"name":"C","instruction":"c","targetOS":"windows"}],)"
            R"("history":{"revision":0,"rows":[]}})");
}

TEST_F(TaskLocalOwnerTest, NoPermitWithoutASignedInAccountAndNoneAfterItLeaves) {
  auto refused = owner_->PrepareTaskLocal(ctx_);
  EXPECT_FALSE(refused) << "signed out, the account's tasks are not reachable";

  coordinator_->SignIn(kObject, std::chrono::hours(1));
  auto permit = owner_->PrepareTaskLocal(ctx_);
  ASSERT_TRUE(permit) << permit.error().Text();
  coordinator_->Locked([](auto& s) { s.status.State = "signedOut"; });
  EXPECT_FALSE((*permit)->Current(ctx_));
  EXPECT_FALSE((*permit)->List(ctx_)) << "a permit of a sign-in that ended reads nothing";
}

TEST(TaskLocalOwner, NoOwnerWithoutAProduct) { EXPECT_EQ(NewTaskLocalOwner(nullptr), nullptr); }

TEST(TaskRequestOf, TakesTheMembersOfEveryTaskCommandAndRefusesAWrongKind) {
  auto decoded = json::DecodeStrict(
      R"({"contextGeneration":3,"requestNonce":"n","intentId":"i","taskId":"t","expectedRevision":7,)"
      R"("name":"N","instruction":"do","targetOS":"linux","somethingElse":true})",
      json::Limits(4096, 8, {}));
  ASSERT_TRUE(decoded);
  auto request = TaskRequestOf(*decoded);
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->ContextGeneration, 3u);
  EXPECT_EQ(request->IntentID, "i");
  EXPECT_EQ(request->TaskID, "t");
  EXPECT_EQ(request->ExpectedRevision, 7u);
  EXPECT_EQ(request->Name, "N");
  EXPECT_EQ(request->Instruction, "do");
  EXPECT_EQ(request->TargetOS, "linux");

  for (const char* wrong : {R"({"name":5})", R"({"expectedRevision":"7"})", R"({"expectedRevision":-1})", "[]"}) {
    auto value = json::DecodeStrict(wrong, json::Limits(4096, 8, {}));
    ASSERT_TRUE(value) << wrong;
    EXPECT_FALSE(TaskRequestOf(*value)) << wrong;
  }
}

}  // namespace
}  // namespace kiv::cmd::desktop
