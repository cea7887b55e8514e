// Account-local task records in a real account graph vault: the edit rules, pruning and capacity,
// the strict reading of hostile stored records, the epoch they follow, and the task authority
// checked outside the store's lock.
#include "clients/accountgraph/tasks.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "clients/accountgraph/store_testing.h"

namespace kiv::clients::accountgraph {
namespace {

using aitasks::taskdata::ErrInvalidTaskData;
using aitasks::taskdata::ErrTaskCapacity;

std::string Id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}
AITask Task(int n, std::uint64_t revision = 0, bool deleted = false) {
  return {Id(n), revision, "task " + std::to_string(n), "open the settings", "linux", deleted};
}
HistoryRow Row(int n, const std::string& outcome = "done") {
  return {Id(1000 + n), Id(1), 1, "task 1", "linux", "vnc", 100, outcome == "active" ? 0u : 200u, outcome, "", 1, 2};
}

class TasksTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    access_ = Create(Account(1));
    store_ = *managedStoreForAccess(access_);
    ASSERT_TRUE(access_.TaskLocal);
    ctx_ = Authorized([] { return Ok(); });
  }
  void TearDown() override { access_.Store->Close(); }
  Context Authorized(std::function<Status()> current) {
    return aitasks::taskauthority::WithAuthority(Context::Background(), store_->accountPrincipal, std::move(current));
  }
  TaskHistoryStore& History() { return *dynamic_cast<TaskHistoryStore*>(access_.TaskLocal.get()); }
  // Stores a task list as it stands (the store's own update, no edit rules).
  void Put(const AITaskSnapshot& s) {
    ASSERT_TRUE(update(*store_, 1, false, [&](vault::Records& r) {
      PutRecordBytes(r, kTaskDefinitionsKey, EncodeTaskDefinitions(store_->scopeKey, 1, s));
      return Ok();
    }));
  }
  Status Edit(std::uint64_t expected, const std::function<void(AITaskSnapshot&)>& fn) {
    return access_.TaskLocal->EditTasks(ctx_, expected, [&](AITaskSnapshot& s) {
      fn(s);
      return Ok();
    });
  }
  std::string Stored(std::string_view key) {
    std::string out;
    EXPECT_TRUE(store_->Hold([&](vault::ManagedHold& hold) {
      vault::Records r = CopyRecords(hold.records());
      out = testing::Text(r, key);
      vault::WipeRecords(r);
      return Ok();
    }));
    return out;
  }
  Access access_;
  std::shared_ptr<managedGraphStore> store_;
  Context ctx_ = Context::Background();
};

TEST_F(TasksTest, AFirstTaskAndItsRevisions) {
  Result<AITaskSnapshot> empty = access_.TaskLocal->ReadTasks(ctx_);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Revision, 0u);
  EXPECT_TRUE(empty->Tasks.empty());
  ASSERT_TRUE(Edit(0, [](AITaskSnapshot& s) { s.Tasks.push_back(Task(1)); }));
  Result<AITaskSnapshot> one = access_.TaskLocal->ReadTasks(ctx_);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Revision, 1u);
  ASSERT_EQ(one->Tasks.size(), 1u);
  EXPECT_EQ(one->Tasks[0].Revision, 1u);
  EXPECT_EQ(Stored(kTaskDefinitionsKey),
            R"({"v":1,"scopeKey":")" + store_->scopeKey +
                R"(","lifecycleEpoch":1,"snapshot":{"revision":1,"tasks":[{"id":")" + Id(1) +
                R"(","revision":1,"name":"task 1","instruction":"open the settings","targetOS":"linux","deleted":false}]}})");
  // A stale expected revision calls nothing back.
  bool called = false;
  Status stale = access_.TaskLocal->EditTasks(ctx_, 0, [&](AITaskSnapshot&) {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrTaskRevisionConflict()));
  EXPECT_FALSE(called);
  // The record survives a reopen.
  access_.Store->Close();
  Result<Access> reopened = OpenManagedGraph(Account(1), testing::PassphraseBytes(), testing::Cheap());
  ASSERT_TRUE(reopened) << reopened.error().Text();
  access_ = *reopened;
  store_ = *managedStoreForAccess(access_);
  EXPECT_EQ(access_.TaskLocal->ReadTasks(ctx_)->Revision, 1u);
}

TEST(ValidTaskEdit, Table) {
  const AITaskSnapshot before{4, {Task(1, 2), Task(2, 4), Task(3, 3, true)}};
  struct Case {
    const char* name;
    std::function<void(AITaskSnapshot&)> edit;
    bool valid;
  } cases[] = {
      {"add one", [](AITaskSnapshot& s) { s.Tasks.push_back(Task(9)); }, true},
      {"update one", [](AITaskSnapshot& s) { s.Tasks[0].Name = "renamed"; }, true},
      {"delete one", [](AITaskSnapshot& s) { s.Tasks[1].Deleted = true; }, true},
      {"add two", [](AITaskSnapshot& s) { s.Tasks.push_back(Task(8)), s.Tasks.push_back(Task(9)); }, false},
      {"change nothing", [](AITaskSnapshot&) {}, false},
      {"drop one", [](AITaskSnapshot& s) { s.Tasks.erase(s.Tasks.begin()); }, false},
      {"change a revision", [](AITaskSnapshot& s) { s.Tasks[0].Revision = 3; }, false},
      {"undelete a tombstone", [](AITaskSnapshot& s) { s.Tasks[2].Deleted = false; }, false},
      {"change a tombstone", [](AITaskSnapshot& s) { s.Tasks[2].Name = "x"; }, false},
      {"delete and rename", [](AITaskSnapshot& s) { s.Tasks[1].Deleted = true, s.Tasks[1].Name = "x"; }, false},
      {"add a tombstone", [](AITaskSnapshot& s) { s.Tasks.push_back(Task(9, 0, true)); }, false},
      {"add with a revision", [](AITaskSnapshot& s) { s.Tasks.push_back(Task(9, 4)); }, false},
      {"change the list revision", [](AITaskSnapshot& s) { s.Revision = 5, s.Tasks.push_back(Task(9)); }, false},
      {"two updates", [](AITaskSnapshot& s) { s.Tasks[0].Name = "a", s.Tasks[1].Name = "b"; }, false},
  };
  for (const Case& c : cases) {
    AITaskSnapshot after = before;
    c.edit(after);
    EXPECT_EQ(validTaskEdit(before, after), c.valid) << c.name;
    if (c.valid) {
      int stamped = 0;
      for (const AITask& t : after.Tasks) stamped += t.Revision == 5;
      EXPECT_EQ(stamped, 1) << c.name;
    }
  }
}

TEST(PruneTaskTombstones, OldestFirstTiesByIdAndBeforeTheTaskLimit) {
  // 33 tombstones: the lowest revision goes.
  std::vector<AITask> tasks = {Task(1, 10)};
  for (int i = 0; i < 33; ++i) tasks.push_back(Task(100 + i, 20 + static_cast<std::uint64_t>(i), true));
  std::swap(tasks[5], tasks[20]);
  pruneTaskTombstones(tasks);
  ASSERT_EQ(tasks.size(), 33u);
  for (const AITask& t : tasks) EXPECT_NE(t.ID, Id(100));
  EXPECT_EQ(tasks[0].ID, Id(1));
  // Equal revisions: the lower id goes.
  std::vector<AITask> ties = {Task(7, 5, true), Task(3, 5, true)};
  for (int i = 0; i < 31; ++i) ties.push_back(Task(200 + i, 9, true));
  pruneTaskTombstones(ties);
  ASSERT_EQ(ties.size(), 32u);
  EXPECT_EQ(ties[0].ID, Id(7));
  // 127 live tasks and 2 tombstones: one tombstone gives way to the 128-task limit.
  std::vector<AITask> full;
  for (int i = 0; i < 127; ++i) full.push_back(Task(i, 1));
  full.push_back(Task(500, 2, true));
  full.push_back(Task(501, 3, true));
  pruneTaskTombstones(full);
  ASSERT_EQ(full.size(), 128u);
  EXPECT_EQ(full.back().ID, Id(501));
  // 32 tombstones and room: nothing goes.
  std::vector<AITask> kept;
  for (int i = 0; i < 32; ++i) kept.push_back(Task(i, 1, true));
  pruneTaskTombstones(kept);
  EXPECT_EQ(kept.size(), 32u);
}

TEST_F(TasksTest, CapacityOf128AndTheTombstoneThatGivesWay) {
  AITaskSnapshot full{1, {}};
  for (int i = 0; i < 128; ++i) full.Tasks.push_back(Task(i, 1));
  Put(full);
  Status over = Edit(1, [](AITaskSnapshot& s) { s.Tasks.push_back(Task(999)); });
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrTaskCapacity()));
  ASSERT_TRUE(Edit(1, [](AITaskSnapshot& s) { s.Tasks[0].Deleted = true; }));
  ASSERT_TRUE(Edit(2, [](AITaskSnapshot& s) { s.Tasks.push_back(Task(999)); }));
  Result<AITaskSnapshot> now = access_.TaskLocal->ReadTasks(ctx_);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Tasks.size(), 128u);
  for (const AITask& t : now->Tasks) EXPECT_FALSE(t.Deleted);
  // An edit that leaves 33 tombstones drops the oldest.
  AITaskSnapshot tombs{40, {Task(1, 40)}};
  for (int i = 0; i < 32; ++i) tombs.Tasks.push_back(Task(100 + i, 2 + static_cast<std::uint64_t>(i), true));
  Put(tombs);
  ASSERT_TRUE(Edit(40, [](AITaskSnapshot& s) { s.Tasks[0].Deleted = true; }));
  now = access_.TaskLocal->ReadTasks(ctx_);
  ASSERT_EQ(now->Tasks.size(), 32u);
  for (const AITask& t : now->Tasks) EXPECT_NE(t.ID, Id(100));
}

TEST_F(TasksTest, HistoryLimits) {
  ASSERT_TRUE(History().EditHistory(ctx_, [](HistorySnapshot& h) {
    for (int i = 0; i < 64; ++i) h.Rows.push_back(Row(i));
    h.Rows.push_back(Row(64, "active"));
    return Ok();
  }));
  const std::string before = Stored(kTaskHistoryKey);
  Status more = History().EditHistory(ctx_, [](HistorySnapshot& h) {
    h.Rows.push_back(Row(65));
    return Ok();
  });
  EXPECT_FALSE(more);
  Status second_active = History().EditHistory(ctx_, [](HistorySnapshot& h) {
    h.Rows[0] = Row(70, "active");
    return Ok();
  });
  ASSERT_FALSE(second_active);
  EXPECT_TRUE(Is(second_active.error(), ErrTaskCapacity()));
  Status revision = History().EditHistory(ctx_, [](HistorySnapshot& h) {
    h.Revision = 7;
    return Ok();
  });
  ASSERT_FALSE(revision);
  EXPECT_TRUE(Is(revision.error(), ErrInvalidTaskData()));
  EXPECT_EQ(Stored(kTaskHistoryKey), before);
  EXPECT_EQ(History().ReadHistory(ctx_)->Revision, 1u);
}

TEST_F(TasksTest, HostileStoredRecordsAreRefused) {
  access_.Store->Close();
  Result<vault::Records> good = testing::ReadRawVault(Account(1).Path());
  ASSERT_TRUE(good);
  const std::string scope = Account(1).ScopeKey();
  const std::string valid = EncodeTaskDefinitions(scope, 1, {1, {Task(1, 1)}});
  auto with = [&](std::string from, std::string to) { return valid.substr(0, valid.find(from)) + to + valid.substr(valid.find(from) + from.size()); };
  std::string nested = R"({"v":1,"scopeKey":")" + scope + R"(","lifecycleEpoch":1,"snapshot":)";
  for (int i = 0; i < 9; ++i) nested += "[";
  nested += "1";
  for (int i = 0; i < 9; ++i) nested += "]";
  nested += "}";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"524,289 bytes", valid + std::string(524289 - valid.size(), ' ')},
      {"a duplicated member", with(R"("v":1,)", R"("v":1,"v":1,)")},
      {"a null", with(R"("deleted":false)", R"("deleted":null)")},
      {"an extra member", with(R"("deleted":false)", R"("deleted":false,"x":1)")},
      {"a string of 8,193 bytes", with("open the settings", std::string(8193, 'i'))},
      {"nine levels below the top", nested},
      {"another scope", EncodeTaskDefinitions(std::string(64, 'e'), 1, {1, {Task(1, 1)}})},
      {"an earlier epoch", EncodeTaskDefinitions(scope, 0, {1, {Task(1, 1)}})},
      {"version 2", with(R"("v":1)", R"("v":2)")},
      {"an invalid task", EncodeTaskDefinitions(scope, 1, {1, {Task(1, 2)}})},
      {"trailing data", valid + " {}"},
  };
  for (const Case& c : cases) {
    vault::Records r = CopyRecords(*good);
    PutRecordBytes(r, kTaskDefinitionsKey, c.bytes);
    std::filesystem::remove_all(data_);
    ASSERT_TRUE(testing::WriteRawVault(Account(1).Path(), r));
    Result<Access> opened = OpenManagedGraph(Account(1), testing::PassphraseBytes(), testing::Cheap());
    EXPECT_FALSE(opened) << c.name;
    if (opened) opened->Store->Close();
  }
  vault::Records r = CopyRecords(*good);
  PutRecordBytes(r, kTaskDefinitionsKey, valid);
  std::filesystem::remove_all(data_);
  ASSERT_TRUE(testing::WriteRawVault(Account(1).Path(), r));
  Result<Access> opened = OpenManagedGraph(Account(1), testing::PassphraseBytes(), testing::Cheap());
  ASSERT_TRUE(opened) << opened.error().Text();
  access_ = *opened;
  store_ = *managedStoreForAccess(access_);
  EXPECT_EQ(access_.TaskLocal->ReadTasks(ctx_)->Tasks.size(), 1u);
  // The store refuses to write such a state too.
  Status write = update(*store_, 1, false, [&](vault::Records& records) {
    PutRecordBytes(records, kTaskDefinitionsKey, cases[2].bytes);
    return Ok();
  });
  EXPECT_FALSE(write);
  // A local graph holds no task records.
  EXPECT_FALSE(validateManagedTasks(r, std::string(kScopeLocal), scope, 1));
}

TEST_F(TasksTest, BeginningADeletionMovesTheRecordsToTheNewEpoch) {
  ASSERT_TRUE(Edit(0, [](AITaskSnapshot& s) { s.Tasks.push_back(Task(1)); }));
  ASSERT_TRUE(History().EditHistory(ctx_, [](HistorySnapshot& h) {
    h.Rows.push_back(Row(1));
    return Ok();
  }));
  ASSERT_TRUE(access_.Lifecycle->BeginDeletion({"AAAAAAAAAAAAAAAAAAAAAA", std::string(64, 'd')}));
  EXPECT_NE(Stored(kTaskDefinitionsKey).find(R"("lifecycleEpoch":2,"snapshot":{"revision":1,)"), std::string::npos);
  EXPECT_NE(Stored(kTaskHistoryKey).find(R"("lifecycleEpoch":2,"snapshot":{"revision":1,)"), std::string::npos);
  EXPECT_TRUE(Is(access_.TaskLocal->ReadTasks(ctx_).error(), ErrReadOnly()));
  EXPECT_TRUE(Is(Edit(1, [](AITaskSnapshot& s) { s.Tasks[0].Name = "x"; }).error(), ErrReadOnly()));
}

TEST_F(TasksTest, WithoutTheAuthorityNothingIsReadOrWritten) {
  Context other = aitasks::taskauthority::WithAuthority(Context::Background(), "tenant:someone", [] { return Ok(); });
  Context lapsed = Authorized([] { return Status(Fail(Error::New("signed out"))); });
  for (const Context* c : {&other, &lapsed}) {
    EXPECT_TRUE(Is(access_.TaskLocal->ReadTasks(*c).error(), ErrUnavailable()));
    EXPECT_TRUE(Is(access_.TaskLocal->EditTasks(*c, 0, [](AITaskSnapshot&) { return Ok(); }).error(), ErrUnavailable()));
    EXPECT_TRUE(Is(History().ReadHistory(*c).error(), ErrUnavailable()));
  }
  EXPECT_EQ(Stored(kTaskDefinitionsKey), "<absent>");
  // A local graph has no task store at all.
  Access local = Create(Local());
  EXPECT_FALSE(local.TaskLocal);
  local.Store->Close();
}

// The authority's currentness check stands for the sign-in coordinator's: it takes a lock that
// comes before the store's. Here it asks whether the store's lock is free by taking it on another
// thread; under the store's lock that thread would wait until the call released it.
TEST_F(TasksTest, TheAuthorityIsNeverCheckedUnderTheStoreLock) {
  std::atomic<int> checks{0}, under_lock{0};
  std::vector<std::thread> helpers;
  ctx_ = Authorized([&] {
    ++checks;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> free = done->get_future();
    helpers.emplace_back([store = store_, done] {
      (void)store->Hold([](vault::ManagedHold&) { return Ok(); });
      done->set_value();
    });
    // Waiting bounds only the faulty case: a free lock is taken at once.
    if (free.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ++under_lock;
    return Ok();
  });
  ASSERT_TRUE(Edit(0, [](AITaskSnapshot& s) { s.Tasks.push_back(Task(1)); }));
  ASSERT_TRUE(access_.TaskLocal->ReadTasks(ctx_));
  ASSERT_TRUE(History().ReadHistory(ctx_));
  ASSERT_TRUE(History().EditHistory(ctx_, [](HistorySnapshot& h) {
    h.Rows.push_back(Row(1));
    return Ok();
  }));
  for (std::thread& t : helpers) t.join();
  EXPECT_EQ(under_lock.load(), 0);
  // Before and after the lock for the task list and the reads; before it for a history edit.
  EXPECT_EQ(checks.load(), 2 + 2 + 2 + 1);
}

TEST_F(TasksTest, AnAuthorityThatLapsesDuringAnEditLeavesTheWriteStanding) {
  int calls = 0;
  ctx_ = Authorized([&]() -> Status {
    if (++calls > 1) return Fail(Error::New("signed out"));
    return Ok();
  });
  Status s = Edit(0, [](AITaskSnapshot& t) { t.Tasks.push_back(Task(1)); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUnavailable()));
  EXPECT_NE(Stored(kTaskDefinitionsKey).find(Id(1)), std::string::npos);
}

}  // namespace
}  // namespace kiv::clients::accountgraph
