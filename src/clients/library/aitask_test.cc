// Saving and deleting AI tasks in a real account graph vault: new ids, updates, tombstones, the
// refusals made before the task store is called and those of the store's edit rules.
#include "clients/library/aitask.h"

#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "clients/accountgraph/records.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/library/library.h"

namespace kiv::clients::library {
namespace {

using aitasks::taskdata::AITask;
using aitasks::taskdata::AITaskSnapshot;
using aitasks::taskdata::ErrInvalidTaskData;

// Counts the edits asked of it and refuses them all.
class CountingStore : public accountgraph::TaskLocalStore {
 public:
  Status EditTasks(const Context&, std::uint64_t, const std::function<Status(AITaskSnapshot&)>&) override {
    ++edits;
    return Fail(accountgraph::ErrUnavailable());
  }
  Result<AITaskSnapshot> ReadTasks(const Context&) override { return AITaskSnapshot{}; }
  int edits = 0;
};

class AITaskTest : public accountgraph::testing::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    if (HasFatalFailure()) return;
    access_ = Create(Account(1));
    ASSERT_TRUE(access_.TaskLocal);
    Result<std::shared_ptr<accountgraph::managedGraphStore>> store = accountgraph::managedStoreForAccess(access_);
    ASSERT_TRUE(store);
    ctx_ = aitasks::taskauthority::WithAuthority(Context::Background(), (*store)->accountPrincipal,
                                                 [] { return Ok(); });
  }
  void TearDown() override {
    if (access_.Store) (void)access_.Store->Close();
  }
  AITaskSnapshot Read() {
    Result<AITaskSnapshot> r = access_.TaskLocal->ReadTasks(ctx_);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : AITaskSnapshot{};
  }
  accountgraph::TaskLocalStore* Tasks() { return access_.TaskLocal.get(); }

  accountgraph::Access access_;
  Context ctx_ = Context::Background();
};

TEST(TaskID, VersionAndVariantBitsOverTheRandomBytes) {
  struct Case {
    unsigned char fill;
    const char* id;
  } cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
  };
  for (const Case& c : cases) {
    std::array<std::byte, 16> bytes;
    bytes.fill(std::byte{c.fill});
    EXPECT_EQ(TaskIDFromBytes(bytes), c.id);
  }
  std::array<std::byte, 16> counting;
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = std::byte(0xA0 + i);
  const std::string id = TaskIDFromBytes(counting);
  EXPECT_EQ(id, "a0a1a2a3-a4a5-46a7-a8a9-aaabacadaeaf");
  EXPECT_TRUE(TaskIDText(id));
  for (const char* bad : {"A0A1A2A3-A4A5-46A7-A8A9-AAABACADAEAF", "a0a1a2a3-a4a5-36a7-a8a9-aaabacadaeaf",
                          "a0a1a2a3-a4a5-46a7-c8a9-aaabacadaeaf", "a0a1a2a3a4a5-46a7-a8a9-aaabacadaeaf0",
                          "a0a1a2a3-a4a5-46a7-a8a9-aaabacadaea", "not a task"}) {
    EXPECT_FALSE(TaskIDText(bad)) << bad;
  }
}

TEST_F(AITaskTest, ANewTaskInAnEmptyListThenAnUpdate) {
  AITaskSaveResult first = SaveAITask(ctx_, Tasks(), 0, "", "Open settings", "open the settings app", "linux");
  ASSERT_TRUE(first.status) << first.status.error().Text();
  EXPECT_EQ(first.task.ID.size(), 36u);
  EXPECT_TRUE(TaskIDText(first.task.ID)) << first.task.ID;
  EXPECT_EQ(first.task.Revision, 1u);
  EXPECT_FALSE(first.task.Deleted);
  AITaskSnapshot stored = Read();
  EXPECT_EQ(stored.Revision, 1u);
  ASSERT_EQ(stored.Tasks.size(), 1u);
  EXPECT_EQ(stored.Tasks[0], first.task);

  // Two new tasks get different ids.
  AITaskSaveResult second = SaveAITask(ctx_, Tasks(), 1, "", "Mail", "check the mail", "windows");
  ASSERT_TRUE(second.status) << second.status.error().Text();
  EXPECT_NE(second.task.ID, first.task.ID);
  EXPECT_EQ(second.task.Revision, 2u);

  AITaskSaveResult renamed = SaveAITask(ctx_, Tasks(), 2, first.task.ID, "Open system settings",
                                        "open the settings app", "mac");
  ASSERT_TRUE(renamed.status) << renamed.status.error().Text();
  EXPECT_EQ(renamed.task.ID, first.task.ID);
  EXPECT_EQ(renamed.task.Revision, 3u);
  stored = Read();
  EXPECT_EQ(stored.Revision, 3u);
  ASSERT_EQ(stored.Tasks.size(), 2u);
  EXPECT_EQ(stored.Tasks[0], renamed.task);
  EXPECT_EQ(stored.Tasks[1], second.task);  // the other task keeps its revision
}

TEST_F(AITaskTest, RefusedSavesAndDeletesWriteNothing) {
  AITaskSaveResult live = SaveAITask(ctx_, Tasks(), 0, "", "Live", "keep me", "linux");
  AITaskSaveResult gone = SaveAITask(ctx_, Tasks(), 1, "", "Gone", "delete me", "linux");
  ASSERT_TRUE(live.status && gone.status);
  ASSERT_TRUE(DeleteAITask(ctx_, Tasks(), 2, gone.task.ID));
  const AITaskSnapshot before = Read();
  ASSERT_EQ(before.Revision, 3u);
  ASSERT_TRUE(before.Tasks[1].Deleted);

  std::string upper = live.task.ID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Error& conflict = accountgraph::ErrTaskRevisionConflict();
  const Error& invalid = ErrInvalidTaskData();
  struct Case {
    const char* name;
    std::uint64_t expected;
    std::string id, task_name, target;
    const Error& error;
  } cases[] = {
      {"update changing nothing", 3, live.task.ID, "Live", "linux", invalid},
      {"update of an unknown id", 3, "0123abcd-0000-4000-8000-000000000000", "Live", "mac", invalid},
      {"update of a tombstone", 3, gone.task.ID, "Back", "linux", invalid},
      {"uppercase id", 3, upper, "Renamed", "linux", invalid},
      {"name of 129 bytes", 3, live.task.ID, std::string(129, 'n'), "linux", invalid},
      {"blank name", 3, live.task.ID, " \t ", "linux", invalid},
      {"target android", 3, live.task.ID, "Renamed", "android", invalid},
      {"stale revision", 2, live.task.ID, "Renamed", "linux", conflict},
      {"new task at a stale revision", 1, "", "New", "linux", conflict},
      {"revision at the limit", kMaxRevision, live.task.ID, "Renamed", "linux", invalid},
      {"revision that would wrap", ~std::uint64_t{0}, "", "New", "linux", invalid},
  };
  for (const Case& c : cases) {
    AITaskSaveResult r = SaveAITask(ctx_, Tasks(), c.expected, c.id, c.task_name, "keep me", c.target);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_TRUE(Is(r.status.error(), c.error)) << c.name << ": " << r.status.error().Text();
    EXPECT_EQ(r.task, AITask{}) << c.name;
    EXPECT_EQ(Read(), before) << c.name;
  }

  struct DeleteCase {
    const char* name;
    std::uint64_t expected;
    std::string id;
    const Error& error;
  } deletes[] = {
      {"a tombstone again", 3, gone.task.ID, invalid},
      {"an unknown id", 3, "0123abcd-0000-4000-8000-000000000000", invalid},
      {"a stale revision", 2, live.task.ID, conflict},
      {"an uppercase id", 3, upper, invalid},
  };
  for (const DeleteCase& c : deletes) {
    Status s = DeleteAITask(ctx_, Tasks(), c.expected, c.id);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), c.error)) << c.name << ": " << s.error().Text();
    EXPECT_EQ(Read(), before) << c.name;
  }

  // The delete that succeeds raises the list revision by one and keeps the task as a tombstone.
  ASSERT_TRUE(DeleteAITask(ctx_, Tasks(), 3, live.task.ID));
  const AITaskSnapshot after = Read();
  EXPECT_EQ(after.Revision, 4u);
  ASSERT_EQ(after.Tasks.size(), 2u);
  EXPECT_TRUE(after.Tasks[0].Deleted);
  EXPECT_EQ(after.Tasks[0].Name, "Live");
  EXPECT_EQ(after.Tasks[0].Revision, 4u);
  Status twice = DeleteAITask(ctx_, Tasks(), 4, live.task.ID);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), invalid));
}

TEST(AITaskRefusals, BeforeAnyStoreCall) {
  const Context ctx = Context::Background();
  CountingStore store;
  struct Case {
    const char* name;
    std::string id, task_name, target;
  } cases[] = {
      {"uppercase id", "0123ABCD-0000-4000-8000-000000000000", "Task", "linux"},
      {"name of 129 bytes", "", std::string(129, 'n'), "linux"},
      {"target android", "", "Task", "android"},
      {"id that is not UUID text", "task-1", "Task", "linux"},
  };
  for (const Case& c : cases) {
    AITaskSaveResult r = SaveAITask(ctx, &store, 0, c.id, c.task_name, "do it", c.target);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_TRUE(Is(r.status.error(), ErrInvalidTaskData())) << c.name;
  }
  for (const char* id : {"task-1", "", "0123ABCD-0000-4000-8000-000000000000"}) {
    Status s = DeleteAITask(ctx, &store, 0, id);
    ASSERT_FALSE(s) << id;
    EXPECT_TRUE(Is(s.error(), ErrInvalidTaskData())) << id;
  }
  EXPECT_EQ(store.edits, 0);

  AITaskSaveResult missing = SaveAITask(ctx, nullptr, 0, "", "Task", "do it", "linux");
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Text(), "managed account graph unavailable");
  Status no_store = DeleteAITask(ctx, nullptr, 0, "0123abcd-0000-4000-8000-000000000000");
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().Text(), "managed account graph unavailable");
}

}  // namespace
}  // namespace kiv::clients::library
