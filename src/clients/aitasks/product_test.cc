#include "clients/aitasks/product.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/identity/permits_testing.h"
#include "clients/aitasks/run.h"
#include "clients/identity/tasks.h"

namespace kiv::clients::aitasks {
namespace {

using accountgraph::AITask;
using accountgraph::AITaskSnapshot;
using accountgraph::HistoryRow;
using accountgraph::HistorySnapshot;
using identity::permits_testing::FakeCoordinator;
using identity::permits_testing::kObject;
using identity::permits_testing::kTenant;

std::string ID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

HistoryRow Row(int n, std::string outcome = "done", uint64_t started = 100) {
  HistoryRow r{ID(1000 + n), ID(1), 1, "Task", "linux", "vnc", started, started + 10, std::move(outcome), "", 3, 2};
  if (r.Outcome == "active") r.FinishedAt = 0;
  return r;
}

// An account's task records in memory, kept as the account graph store keeps them: every read
// and edit needs the account's task authority, and every edited snapshot must validate.
class MemoryStore : public accountgraph::TaskLocalStore, public accountgraph::TaskHistoryStore {
 public:
  explicit MemoryStore(std::string principal) : principal_(std::move(principal)) {}
  Status EditTasks(const Context& ctx, uint64_t expected, const std::function<Status(AITaskSnapshot&)>& edit) override {
    if (!taskauthority::Check(&ctx, principal_)) return Fail(ErrUnavailable());
    if (expected != tasks.Revision) return Fail(accountgraph::ErrTaskRevisionConflict());
    AITaskSnapshot next = tasks;
    if (Status s = edit(next); !s) return s;
    if (!accountgraph::validTaskEdit(tasks, next)) return Fail(taskdata::ErrInvalidTaskData());
    next.Revision = expected + 1;
    if (Status s = taskdata::ValidateTasks(next.Revision, &next.Tasks); !s) return s;
    tasks = next;
    return Ok();
  }
  Result<AITaskSnapshot> ReadTasks(const Context& ctx) override {
    if (!taskauthority::Check(&ctx, principal_)) return Fail(ErrUnavailable());
    return tasks;
  }
  Status EditHistory(const Context& ctx, const std::function<Status(HistorySnapshot&)>& edit) override {
    if (!taskauthority::Check(&ctx, principal_)) return Fail(ErrUnavailable());
    HistorySnapshot next = history;
    if (Status s = edit(next); !s) return s;
    next.Revision++;
    if (Status s = taskdata::ValidateHistory(next.Revision, &next.Rows); !s) return s;
    history = next;
    ++history_edits;
    return Ok();
  }
  Result<HistorySnapshot> ReadHistory(const Context& ctx) override {
    if (!taskauthority::Check(&ctx, principal_)) return Fail(ErrUnavailable());
    return history;
  }
  static const Error& ErrUnavailable() {
    static const Error e = Error::New("account graph unavailable");
    return e;
  }

  AITaskSnapshot tasks;
  HistorySnapshot history;
  int history_edits = 0;

 private:
  std::string principal_;
};

// A store of tasks only.
class TasksOnly : public accountgraph::TaskLocalStore {
 public:
  explicit TasksOnly(MemoryStore& inner) : inner_(inner) {}
  Status EditTasks(const Context& ctx, uint64_t expected, const std::function<Status(AITaskSnapshot&)>& edit) override {
    return inner_.EditTasks(ctx, expected, edit);
  }
  Result<AITaskSnapshot> ReadTasks(const Context& ctx) override { return inner_.ReadTasks(ctx); }

 private:
  MemoryStore& inner_;
};

class Authorizer final : public identity::TaskLocalAuthorizer {
 public:
  explicit Authorizer(std::shared_ptr<FakeCoordinator> owner) : owner_(std::move(owner)) {}
  Result<identity::AccountWritePermit> PrepareTaskLocal(const Context& ctx) override {
    return identity::PrepareTaskLocal(owner_, ctx);
  }

 private:
  std::shared_ptr<FakeCoordinator> owner_;
};

// Serves one epoch's store; any other epoch is refused as the sync owner's router refuses it.
class Router final : public TaskLocalRouter {
 public:
  Status WithTaskLocal(const Context&, uint64_t epoch,
                       const std::function<Status(accountgraph::TaskLocalStore&)>& fn) override {
    if (epoch != served) return Fail(ErrNotOpen());
    if (tasks_only) {
      TasksOnly view(*store);
      return fn(view);
    }
    return fn(*store);
  }
  static const Error& ErrNotOpen() {
    static const Error e = Error::New("sync account not open");
    return e;
  }
  std::shared_ptr<MemoryStore> store;
  uint64_t served = 0;
  bool tasks_only = false;
};

class ProductTest : public ::testing::Test {
 protected:
  ProductTest() {
    owner_->SignIn(kObject, std::chrono::hours(1));
    store_ = std::make_shared<MemoryStore>(std::string(kTenant) + ":" + std::string(kObject));
    router_->store = store_;
    owner_->Locked([&](auto& s) { router_->served = s.epoch.Generation; });
    product_ = std::make_shared<TaskLocalProduct>(std::make_shared<Authorizer>(owner_), router_, clock_, slot_);
  }
  std::shared_ptr<TaskLocalPermit> Permit() {
    auto p = product_->PrepareTaskLocal(ctx_);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : nullptr;
  }
  uint64_t NowMS() { return uint64_t(clock_.Now().UnixMillis()); }

  std::shared_ptr<FakeCoordinator> owner_ = std::make_shared<FakeCoordinator>();
  FakeClock clock_{Time::FromUnixMillis(5'000'000)};
  Context ctx_ = Context::Background();
  ForegroundSlot slot_;
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::shared_ptr<TaskLocalProduct> product_;
};

TEST_F(ProductTest, ListsLiveTasksInStoredOrder) {
  auto permit = Permit();
  ASSERT_TRUE(permit);
  auto empty = permit->List(ctx_);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Revision, 0u);
  EXPECT_TRUE(empty->Tasks.empty());

  store_->tasks = {3, {AITask{ID(2), 1, "B", "b", "mac", false}, AITask{ID(1), 2, "A", "a", "linux", true},
                       AITask{ID(3), 3, "C", "c", "windows", false}}};
  auto list = permit->List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Revision, 3u);
  ASSERT_EQ(list->Tasks.size(), 2u);
  EXPECT_EQ(list->Tasks[0].ID, ID(2));
  EXPECT_EQ(list->Tasks[1].ID, ID(3));
  EXPECT_EQ(list->Tasks[1].TargetOS, "windows");
  ASSERT_TRUE(list->History.Find("rows"));
}

TEST_F(ProductTest, SaveAndDeleteThroughTheLibraryEditor) {
  auto permit = Permit();
  ASSERT_TRUE(permit);
  aiv3::TaskRequest save;
  save.Name = "Open the editor";
  save.Instruction = "open gedit";
  save.TargetOS = "linux";
  auto saved = permit->Save(ctx_, save);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Revision, 1u);
  EXPECT_TRUE(IsUUIDv4(saved->Task.ID));
  // A stale expected revision is the store's conflict, unchanged.
  auto stale = permit->Save(ctx_, save);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(accountgraph::ErrTaskRevisionConflict())) << stale.error().Text();

  // Deleting with expected revision 7 returns 8.
  store_->tasks.Revision = 7;
  store_->tasks.Tasks[0].Revision = 7;
  aiv3::TaskRequest del;
  del.ExpectedRevision = 7;
  del.TaskID = saved->Task.ID;
  auto deleted = permit->Delete(ctx_, del);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->Revision, 8u);
  auto list = permit->List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->Tasks.empty());
}

// The history repair: a stale "active" row is closed at the listing's time; 64 finished rows and
// the stale one keep the newest 64; a clock behind the row's start closes it at its start.
TEST_F(ProductTest, ListingRepairsStaleActiveRows) {
  struct Case {
    const char* what;
    size_t finished;
    int64_t clock_behind_start_ms;  // 0: the clock is past the start
  } cases[] = {
      {"one stale row", 0, 0},
      {"64 finished and a stale one", 64, 0},
      {"the clock reads before the row's start", 2, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HistorySnapshot h{4, {}};
    for (size_t i = 0; i < c.finished; ++i) h.Rows.push_back(Row(int(i)));
    const uint64_t started = c.clock_behind_start_ms ? NowMS() + uint64_t(c.clock_behind_start_ms) : 200;
    h.Rows.push_back(Row(500, "active", started));
    store_->history = h;
    auto permit = Permit();
    ASSERT_TRUE(permit);
    auto list = permit->List(ctx_);
    ASSERT_TRUE(list) << list.error().Text();
    const auto& rows = store_->history.Rows;
    ASSERT_EQ(rows.size(), std::min<size_t>(c.finished + 1, 64));
    EXPECT_EQ(rows.back().RunID, ID(1500));
    EXPECT_EQ(rows.back().Outcome, "interrupted");
    EXPECT_EQ(rows.back().Reason, "interrupted");
    EXPECT_EQ(rows.back().FinishedAt, c.clock_behind_start_ms ? started : NowMS());
    if (c.finished == 64) {
      EXPECT_EQ(rows.front().RunID, ID(1001)) << "the oldest finished row is dropped";
    }
    const auto* listed = list->History.Find("rows");
    ASSERT_TRUE(listed && listed->if_array());
    EXPECT_EQ(listed->if_array()->size(), rows.size());
  }
}

TEST_F(ProductTest, AnActiveRowOfARunningTaskIsListedAsItIs) {
  int running = 0;
  ASSERT_TRUE(slot_.reserve(&running));
  store_->history = {1, {Row(1, "active")}};
  auto permit = Permit();
  ASSERT_TRUE(permit);
  auto list = permit->List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_EQ(store_->history_edits, 0);
  EXPECT_EQ(store_->history.Rows[0].Outcome, "active");
}

// A run takes the slot between the check and the repair: the listing fails with the conflict.
TEST_F(ProductTest, ARunTakingTheSlotDuringTheRepairFailsTheListing) {
  // The store takes the slot for a run just before it runs the repair's edit.
  class EditRace : public MemoryStore {
   public:
    EditRace(std::string p, ForegroundSlot& slot, const void* run) : MemoryStore(std::move(p)), slot_(slot), run_(run) {}
    Status EditHistory(const Context& ctx, const std::function<Status(HistorySnapshot&)>& edit) override {
      EXPECT_TRUE(slot_.reserve(run_));
      return MemoryStore::EditHistory(ctx, edit);
    }

   private:
    ForegroundSlot& slot_;
    const void* run_;
  };
  int running = 0;
  auto race = std::make_shared<EditRace>(std::string(kTenant) + ":" + std::string(kObject), slot_, &running);
  race->history = {1, {Row(1, "active")}};
  router_->store = race;
  auto permit = Permit();
  ASSERT_TRUE(permit);
  auto list = permit->List(ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().SameAs(accountgraph::ErrTaskRevisionConflict())) << list.error().Text();
  EXPECT_EQ(race->history.Rows[0].Outcome, "active");
}

TEST_F(ProductTest, AStoreWithoutHistory) {
  router_->tasks_only = true;
  auto permit = Permit();
  ASSERT_TRUE(permit);
  auto list = permit->List(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->History.is_null());
  Status edited = permit->EditHistory(ctx_, [](HistorySnapshot&) { return Ok(); });
  ASSERT_FALSE(edited);
  EXPECT_TRUE(edited.error().SameAs(ErrTaskLocalUnavailable()));
}

// After the sign-in lapses every operation of an earlier permit fails; a new sign-in needs a new
// permit, and the old one stays refused.
TEST_F(ProductTest, APermitEndsWithItsSignIn) {
  auto permit = Permit();
  ASSERT_TRUE(permit);
  ASSERT_TRUE(permit->Current(ctx_));
  EXPECT_TRUE(permit->WithCurrentAccount(ctx_, [] { return true; }));
  EXPECT_FALSE(permit->WithCurrentAccount(ctx_, [] { return false; }));
  owner_->Lapse();
  EXPECT_FALSE(permit->Current(ctx_));
  EXPECT_FALSE(permit->List(ctx_));
  EXPECT_FALSE(permit->Save(ctx_, aiv3::TaskRequest{}));
  EXPECT_FALSE(permit->EditHistory(ctx_, [](HistorySnapshot&) { return Ok(); }));
  bool ran = false;
  EXPECT_FALSE(permit->WithCurrentAccount(ctx_, [&] { return ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(product_->PrepareTaskLocal(ctx_));
  auto missing = std::make_shared<TaskLocalProduct>(nullptr, router_, clock_, slot_);
  auto refused = missing->PrepareTaskLocal(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrTaskLocalUnavailable()));
}

// ---- The run's history row ----------------------------------------------------------------

TEST(WriteHistoryRow, Edges) {
  auto finished = [](int n) {
    HistorySnapshot h;
    for (int i = 0; i < n; ++i) h.Rows.push_back(Row(i));
    return h;
  };
  // 64 finished rows and a new active one make 65; finishing it drops the oldest.
  HistorySnapshot h = finished(64);
  ASSERT_TRUE(WriteHistoryRow(h, Row(100, "active")));
  ASSERT_EQ(h.Rows.size(), 65u);
  EXPECT_EQ(h.Rows.front().RunID, ID(1000));
  ASSERT_TRUE(WriteHistoryRow(h, Row(100, "failed")));
  ASSERT_EQ(h.Rows.size(), 64u);
  EXPECT_EQ(h.Rows.front().RunID, ID(1001));
  EXPECT_EQ(h.Rows.back().RunID, ID(1100));
  EXPECT_EQ(h.Rows.back().Outcome, "failed");
  EXPECT_TRUE(taskdata::ValidateHistory(1, &h.Rows));

  // The same finished row again succeeds without change; another one is a conflict.
  const HistorySnapshot before = h;
  ASSERT_TRUE(WriteHistoryRow(h, Row(100, "failed")));
  EXPECT_EQ(h, before);
  HistoryRow other = Row(100, "failed");
  other.ActionCount = 9;
  Status conflict = WriteHistoryRow(h, other);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().SameAs(accountgraph::ErrTaskRevisionConflict()));
  EXPECT_EQ(h, before);

  // An "active" row of a run that never finished is replaced when the same run is written again,
  // and stops the trimming while it is the oldest row.
  HistorySnapshot stale{1, {Row(7, "active")}};
  for (int i = 0; i < 64; ++i) stale.Rows.push_back(Row(200 + i));
  ASSERT_TRUE(WriteHistoryRow(stale, Row(300)));
  EXPECT_EQ(stale.Rows.size(), 66u);
  EXPECT_EQ(stale.Rows.front().RunID, ID(1007));
  ASSERT_TRUE(WriteHistoryRow(stale, Row(7, "cancelled")));
  ASSERT_EQ(stale.Rows.size(), 64u);
  EXPECT_EQ(stale.Rows.back().RunID, ID(1007));
  EXPECT_EQ(stale.Rows.back().Outcome, "cancelled");
}

}  // namespace
}  // namespace kiv::clients::aitasks
