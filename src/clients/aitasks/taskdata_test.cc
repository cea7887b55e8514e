#include "clients/aitasks/taskdata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::clients::aitasks::taskdata {
namespace {

// The n-th lower-case UUID v4.
std::string ID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

AITask Task(int n, uint64_t revision = 1) { return AITask{ID(n), revision, "Task", "Open the editor", "linux", false}; }

HistoryRow Row(int n, std::string outcome = "done") {
  HistoryRow r{ID(1000 + n), ID(1), 1, "Task", "windows", "vnc", 100, 200, std::move(outcome), "", 3, 2};
  if (r.Outcome == "active") r.FinishedAt = 0;
  return r;
}

enum class Want { kOk, kCapacity, kInvalid };

Want Of(const Status& s) {
  if (s) return Want::kOk;
  if (s.error().SameAs(ErrTaskCapacity())) return Want::kCapacity;
  EXPECT_TRUE(s.error().SameAs(ErrInvalidTaskData()));
  return Want::kInvalid;
}

TEST(TaskDataTasks, Edges) {
  auto tasks = [](int n) {
    std::vector<AITask> out;
    for (int i = 0; i < n; ++i) out.push_back(Task(i));
    return out;
  };
  auto one = [](auto change) {
    auto t = Task(1);
    change(t);
    return std::vector<AITask>{t};
  };
  auto t128 = tasks(128), t129 = tasks(129), none = tasks(0);
  auto dup = std::vector<AITask>{Task(1), Task(1)};
  dup[0].Deleted = true;
  struct Case {
    const char* what;
    uint64_t revision;
    const std::vector<AITask>* list;
    Want want;
  };
  auto name128 = one([](AITask& t) { t.Name.assign(128, 'n'); });
  auto name129 = one([](AITask& t) { t.Name.assign(129, 'n'); });
  auto spaces = one([](AITask& t) { t.Name = "   "; });
  auto leading = one([](AITask& t) { t.Name = " x"; });
  auto upper = one([](AITask& t) { t.ID = "0000000A-0000-4000-8000-000000000000"; });
  auto v1 = one([](AITask& t) { t.ID = "00000001-0000-1000-8000-000000000000"; });
  auto rev2 = one([](AITask& t) { t.Revision = 2; });
  auto os = one([](AITask& t) { t.TargetOS = "Linux"; });
  auto blank_instruction = one([](AITask& t) { t.Instruction = "\n\t"; });
  auto long_instruction = one([](AITask& t) { t.Instruction.assign(8193, 'i'); });
  auto bad_utf8 = one([](AITask& t) { t.Name = "\xff"; });
  Case cases[] = {
      {"128 tasks", 1, &t128, Want::kOk},
      {"129 tasks", 1, &t129, Want::kCapacity},
      {"empty at revision 0", 0, &none, Want::kOk},
      {"missing list", 0, nullptr, Want::kCapacity},
      {"revision 2^53", 9007199254740992ULL, &none, Want::kCapacity},
      {"deleted and live share an id", 1, &dup, Want::kInvalid},
      {"name 128 bytes", 1, &name128, Want::kOk},
      {"name 129 bytes", 1, &name129, Want::kInvalid},
      {"name of three spaces", 1, &spaces, Want::kInvalid},
      {"name with a leading space", 1, &leading, Want::kOk},
      {"upper-case id", 1, &upper, Want::kInvalid},
      {"version 1 id", 1, &v1, Want::kInvalid},
      {"task revision above the list's", 1, &rev2, Want::kInvalid},
      {"task revision equal to the list's", 2, &rev2, Want::kOk},
      {"target OS Linux", 1, &os, Want::kInvalid},
      {"blank instruction", 1, &blank_instruction, Want::kInvalid},
      {"instruction of 8193 bytes", 1, &long_instruction, Want::kInvalid},
      {"name not UTF-8", 1, &bad_utf8, Want::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(Of(ValidateTasks(c.revision, c.list)), c.want) << c.what;
}

TEST(TaskDataHistory, Edges) {
  auto finished = [](int n) {
    std::vector<HistoryRow> out;
    for (int i = 0; i < n; ++i) out.push_back(Row(i));
    return out;
  };
  auto with = [](std::vector<HistoryRow> rows, auto change) {
    change(rows.back());
    return rows;
  };
  auto full = finished(64);
  full.push_back(Row(64, "active"));
  auto r66 = finished(65);
  r66.push_back(Row(65, "active"));
  auto two_active = std::vector<HistoryRow>{Row(1, "active"), Row(2, "active")};
  auto same_run = std::vector<HistoryRow>{Row(1), Row(1)};
  struct Case {
    const char* what;
    std::vector<HistoryRow> rows;
    Want want;
  } cases[] = {
      {"64 finished and one active", full, Want::kOk},
      {"65 finished", finished(65), Want::kCapacity},
      {"66 rows", r66, Want::kInvalid},
      {"two active", two_active, Want::kCapacity},
      {"active with a finish time", with({Row(1, "active")}, [](HistoryRow& r) { r.FinishedAt = 5; }), Want::kInvalid},
      {"finished as it started", with({Row(1)}, [](HistoryRow& r) { r.FinishedAt = r.StartedAt; }), Want::kOk},
      {"finished before it started", with({Row(1)}, [](HistoryRow& r) { r.FinishedAt = r.StartedAt - 1; }), Want::kInvalid},
      {"same run id twice", same_run, Want::kInvalid},
      {"same task twice", finished(2), Want::kOk},
      {"reason budgetExceeded", with({Row(1, "failed")}, [](HistoryRow& r) { r.Reason = "budgetExceeded"; }), Want::kOk},
      {"unknown reason", with({Row(1, "failed")}, [](HistoryRow& r) { r.Reason = "tired"; }), Want::kInvalid},
      {"empty reason on interrupted", {Row(1, "interrupted")}, Want::kOk},
      {"unknown outcome", {Row(1, "paused")}, Want::kInvalid},
      {"protocol ssh", with({Row(1)}, [](HistoryRow& r) { r.Protocol = "ssh"; }), Want::kInvalid},
      {"started at 0", with({Row(1)}, [](HistoryRow& r) { r.StartedAt = 0; }), Want::kInvalid},
      {"turn 2^53", with({Row(1)}, [](HistoryRow& r) { r.Turn = 9007199254740992ULL; }), Want::kInvalid},
      {"task revision 0", with({Row(1)}, [](HistoryRow& r) { r.TaskRevision = 0; }), Want::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(Of(ValidateHistory(1, &c.rows)), c.want) << c.what;
  EXPECT_EQ(Of(ValidateHistory(1, nullptr)), Want::kInvalid);
  std::vector<HistoryRow> empty;
  EXPECT_EQ(Of(ValidateHistory(9007199254740992ULL, &empty)), Want::kInvalid);
}

TEST(TaskDataJSON, WireNames) {
  auto v = TasksJSON(AITaskSnapshot{3, {Task(1, 2)}});
  const auto& t = (*v.Find("tasks")->if_array())[0];
  EXPECT_EQ(*t.Find("targetOS")->if_string(), "linux");
  EXPECT_EQ(*t.Find("revision")->if_number(), "2");
  EXPECT_FALSE(*t.Find("deleted")->if_bool());
  auto h = HistoryJSON(HistorySnapshot{1, {Row(1)}});
  const auto& r = (*h.Find("rows")->if_array())[0];
  EXPECT_EQ(*r.Find("runId")->if_string(), ID(1001));
  EXPECT_EQ(*r.Find("actionCount")->if_number(), "2");
}

}  // namespace
}  // namespace kiv::clients::aitasks::taskdata

namespace kiv::clients::aitasks::taskauthority {
namespace {

TEST(TaskAuthority, Check) {
  int calls = 0;
  bool live = true;
  auto [base, cancel] = WithCancel(Context::Background());
  auto ctx = WithAuthority(base, "tenant:object", [&]() -> Status {
    ++calls;
    if (!live) return Fail(Error::New("lapsed"));
    return Ok();
  });
  EXPECT_TRUE(Check(&ctx, "tenant:object"));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Check(&ctx, "tenant:other"));
  EXPECT_FALSE(Check(&ctx, "Tenant:object"));
  EXPECT_EQ(calls, 1);  // another principal: the callback is not asked
  live = false;
  EXPECT_FALSE(Check(&ctx, "tenant:object"));
  EXPECT_EQ(calls, 2);
  live = true;
  cancel();
  EXPECT_FALSE(Check(&ctx, "tenant:object"));
  EXPECT_EQ(calls, 2);  // an ended context: not asked either
  EXPECT_FALSE(Check(nullptr, "tenant:object"));
  auto bare = Context::Background();
  EXPECT_FALSE(Check(&bare, "tenant:object"));
  auto no_callback = WithAuthority(Context::Background(), "tenant:object", nullptr);
  EXPECT_FALSE(Check(&no_callback, "tenant:object"));
}

}  // namespace
}  // namespace kiv::clients::aitasks::taskauthority
