#include "clients/ingress/tasks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "clients/accountgraph/tasks.h"
#include "clients/aitasks/taskdata.h"

namespace kiv::clients::ingress {
namespace {

json::Value Parse(std::string_view text) {
  return *json::DecodeStrict(text, json::Limits(4 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel0}));
}

class FakePermit : public TaskLocalPermit {
 public:
  Status Current(const Context&) override { return current ? Status(Ok()) : Status(Fail(Error::New("signed out"))); }
  Result<json::Value> Delete(const Context&, const TaskRequest&) override {
    calls.push_back("delete");
    return Parse(R"({"revision":8})");
  }
  Result<json::Value> List(const Context&) override { return list; }
  Result<json::Value> Save(const Context&, const TaskRequest&) override {
    calls.push_back("save");
    return Parse(R"({"task":{"id":"t1","revision":1,"name":"n","instruction":"i","targetOS":"windows"},"revision":2})");
  }
  bool current = true;
  json::Value list = Parse(R"({"revision":1,"tasks":[]})");
  std::vector<std::string> calls;
};

class FakeOwner : public TaskLocalOwner {
 public:
  Result<std::shared_ptr<TaskLocalPermit>> PrepareTaskLocal(const Context&) override { return permit; }
  std::shared_ptr<FakePermit> permit = std::make_shared<FakePermit>();
};

class FakeExecutor : public TaskExecutionOwner, public TaskReplyDiagnostics {
 public:
  void TaskReplyDiagnostic(std::string_view run, std::uint64_t event, std::uint64_t outcome) override {
    events.push_back(std::to_string(event) + ":" + std::string(run) + ":" + std::to_string(outcome));
  }
  std::vector<std::string> events;
  Result<json::Value> CancelTask(const Context&, const TaskRequest&) override {
    if (on_cancel) on_cancel();
    return Parse(R"({"cancelled":true})");
  }
  std::function<void()> on_cancel;
  Result<json::Value> ExecuteTask(const Context& ctx, const std::shared_ptr<TaskLocalPermit>&, const TaskRequest&) override {
    ++executes;
    if (before_bind) before_bind();
    if (bind) {
      bound = BindTaskStart(
          ctx, "run-" + std::to_string(executes), [this] { ++cancels; },
          [this]() -> std::optional<json::Value> { return run_state; });
    }
    return Parse(R"({"runId":"run-1"})");
  }
  Result<json::Value> RespondTask(const Context&, const TaskRequest&) override { return Parse("{}"); }
  json::Value TaskRun() override { return current_run; }
  json::Value current_run;  // null: the document has no run
  std::function<void()> before_bind;
  bool bind = true;
  bool bound = false;
  int executes = 0;
  int cancels = 0;
  std::optional<json::Value> run_state = Parse(R"({"inputReleased":false,"slotReleased":false})");
};

class FakeDocument : public TaskDocument {
 public:
  bool Current() override { return current; }
  std::uint64_t ContextGeneration() override { return 4; }
  std::uint64_t SubscriptionGeneration() override { return subscription; }
  Context DocumentContext() override { return Context::Background(); }
  std::uint64_t ControlGeneration() override { return control; }
  bool ContinuationCurrent(const Context&) override { return continuation; }
  std::optional<std::string> PrepareContinuation(const Context&, bool permit_current, bool) override {
    if (busy || !permit_current) return std::string("TASKS_PRE_INTENT_RETIRED");
    return std::nullopt;
  }
  Status Publish(std::string_view topic, std::string_view event, const json::Value& data) override {
    published.push_back(std::string(topic) + "/" + std::string(event) + "/" + json::Encode(data, {}));
    return Ok();
  }
  Status ValidateReply(std::string_view reply) override {
    replies.push_back(std::string(reply));
    return Ok();
  }
  bool current = true, continuation = true, busy = false;
  std::uint64_t subscription = 2, control = 1;
  std::vector<std::string> published, replies;
};

class TasksTest : public ::testing::Test {
 protected:
  TasksTest()
      : dispatch(&clock, owner, executor,
                 [this](const Context*, const clientdiagnostics::Row& row) {
                   rows.push_back(std::to_string(row.Stage) + "/" + std::to_string(row.Error) + "/" +
                                  std::to_string(row.Cause));
                 }) {}
  std::vector<std::string> rows;
  kiv::Result<std::string> Prepare(const std::string& command, const std::string& nonce, const std::string& action) {
    return dispatch.prepareTaskIntent(
        Context::Background(), document, journal, {"PrepareDesktopIntent", "desktop.intent.prepare"},
        Parse(R"({"contextGeneration":4,"requestNonce":")" + nonce + R"(","requestedCommand":")" + command +
              R"(","action":)" + action + "}"));
  }
  // The intent (and start) references of a successful preparation.
  std::pair<std::string, std::string> Prepared(const std::string& command, const std::string& nonce,
                                               const std::string& action = R"({"taskId":"t1"})") {
    auto r = Prepare(command, nonce, action);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return {};
    json::Value v = Parse(*r);
    const json::Value* result = v.Find("result");
    const json::Value* start = result->Find("startRef");
    return {*result->Find("intentRef")->if_string(), start ? *start->if_string() : std::string()};
  }
  kiv::Result<std::string> Send(const std::string& command, const std::string& nonce, const std::string& intent,
                           const std::string& members = R"("taskId":"t1")") {
    std::string request = R"({"contextGeneration":4,"requestNonce":")" + nonce + "\"";
    if (!intent.empty()) request += R"(,"intentId":")" + intent + "\"";
    if (!members.empty()) request += "," + members;
    request += "}";
    return dispatch.dispatchTasks(Context::Background(), document, journal, {"Tasks", command}, Parse(request));
  }
  static json::Value ResultOf(const kiv::Result<std::string>& r) { return *Parse(*r).Find("result"); }
  static bool Ok(const kiv::Result<std::string>& r) { return r && *Parse(*r).Find("ok")->if_bool(); }

  FakeClock clock{Time::FromUnixSeconds(1'767'225'600)};
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  FakeDocument document;
  TaskJournal journal;
  TaskDispatch dispatch;
};

TEST(TaskResults, FailureTable) {
  struct Case {
    Error err;
    std::string cls, code;
  } cases[] = {
      {accountgraph::ErrTaskRevisionConflict(), "conflict", "TASKS_REVISION_CONFLICT"},
      {Error::Wrap("save: ", aitasks::taskdata::ErrInvalidTaskData(), ""), "validation", "TASKS_INVALID"},
      {aitasks::taskdata::ErrTaskCapacity(), "unavailable", "TASKS_CAPACITY"},
      {Error::New("disk on fire"), "authorization", "TASKS_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Encode(taskFailure(c.err), {}),
              R"({"class":")" + c.cls + R"(","code":")" + c.code + R"(","retryable":false})");
  }
}

TEST(TaskResults, CanonicalActionIgnoresOrderAndEnvelope) {
  EXPECT_EQ(taskAction(Parse(R"({"requestNonce":"n","b":{"y":1,"x":2},"a":1,"intentId":"i","contextGeneration":4})")),
            R"({"a":1,"b":{"x":2,"y":1}})");
  EXPECT_FALSE(taskAction(Parse("[1]")));
}

TEST(TaskResults, ListCapDropsInstructionsNotTasks) {
  const std::string big(1000, 'x');
  json::Array tasks;
  for (int i = 0; i < 800; ++i) {
    tasks.push_back(json::Value(json::Object{{"id", json::Value("t" + std::to_string(i))},
                                             {"instruction", json::Value(big)},
                                             {"name", json::Value("n")}}));
  }
  json::Value list(json::Object{{"revision", json::Value(3)}, {"tasks", json::Value(std::move(tasks))}});
  auto size = [](const json::Value& v) { return json::Encode(v, {}).size(); };
  ASSERT_GT(size(list), kTaskListReplyCap);
  json::Value bounded = BoundTaskList(list, size);
  const json::Array& out = *bounded.Find("tasks")->if_array();
  ASSERT_EQ(out.size(), 800u);
  for (const auto& t : out) EXPECT_EQ(*t.Find("instruction")->if_string(), kInstructionOmitted);
  EXPECT_EQ(*out[5].Find("id")->if_string(), "t5");
  // At the cap exactly nothing changes; one byte over, everything does.
  const std::size_t exact = size(list);
  EXPECT_EQ(BoundTaskList(list, [&](const json::Value&) { return kTaskListReplyCap; }), list);
  EXPECT_NE(BoundTaskList(list, [&](const json::Value&) { return kTaskListReplyCap + 1; }), list);
  EXPECT_GT(exact, 0u);
}

// A list carries the document's run only when it has one: the reply's "run" is an object or
// absent, never null.
TEST_F(TasksTest, AListCarriesTheRunOnlyWhenThereIsOne) {
  auto none = Send("tasks.list", "l-none", "", "");
  ASSERT_TRUE(Ok(none));
  const json::Value without = ResultOf(none);
  EXPECT_EQ(without.Find("run"), nullptr) << *none;
  executor->current_run = Parse(R"({"runId":"run-1","state":"observing"})");
  auto some = Send("tasks.list", "l-some", "", "");
  ASSERT_TRUE(Ok(some));
  const json::Value with = ResultOf(some);
  const json::Value* run = with.Find("run");
  ASSERT_NE(run, nullptr) << *some;
  EXPECT_EQ(*run->Find("runId")->if_string(), "run-1");
}

TEST_F(TasksTest, ListOverTheCapAnswersWithInstructionsOmitted) {
  json::Array tasks;
  for (int i = 0; i < 800; ++i) {
    tasks.push_back(json::Value(json::Object{{"id", json::Value("t" + std::to_string(i))},
                                             {"instruction", json::Value(std::string(1000, 'x'))}}));
  }
  owner->permit->list = json::Value(json::Object{{"revision", json::Value(1)}, {"tasks", json::Value(std::move(tasks))}});
  auto got = Send("tasks.list", "l-1", "", "");
  ASSERT_TRUE(Ok(got));
  EXPECT_LE(got->size(), kTaskListReplyCap);
  EXPECT_EQ(*ResultOf(got).Find("tasks")->if_array()->at(0).Find("instruction")->if_string(), kInstructionOmitted);
}

TEST_F(TasksTest, PrepareRefusals) {
  auto list = Prepare("tasks.list", "p-1", "{}");
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), ErrAIPrepareRejected()));
  EXPECT_TRUE(Is(Prepare("library.save", "p-2", "{}").error(), ErrAIPrepareRejected()));
  EXPECT_TRUE(Is(Prepare("tasks.save", "p-3", "[1]").error(), ErrAIActionRejected()));
  // Without a request nonce, which every command needs: refused before anything is recorded.
  auto unnamed = Prepare("tasks.save", "", R"({"taskId":"t1"})");
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(Is(unnamed.error(), ErrAIPrepareRejected()));
  EXPECT_TRUE(journal.intents.empty());
  // A continuation whose journal is busy: the refusal reply, and no nonce recorded.
  document.busy = true;
  auto busy = Prepare("tasks.save", "p-4", "{}");
  ASSERT_TRUE(busy);
  EXPECT_EQ(*ResultOf(busy).Find("code")->if_string(), "TASKS_PRE_INTENT_RETIRED");
  EXPECT_TRUE(journal.taskNonces.empty());
  document.busy = false;
  Prepared("tasks.save", "p-5");
  EXPECT_TRUE(Is(Prepare("tasks.save", "p-5", "{}").error(), ErrAIPrepareReplay()));
  // The same nonce for the command after the preparation.
  auto [intent, start] = Prepared("tasks.save", "p-6");
  EXPECT_TRUE(Is(Send("tasks.save", "p-6", intent).error(), ErrAIRequestReplay()));
}

TEST_F(TasksTest, IntentsMatchTheirActionAndExpireAt30Seconds) {
  auto [intent, start] = Prepared("tasks.save", "a-1", R"({"taskId":"t1","name":"x"})");
  EXPECT_TRUE(start.empty());
  // Another member value: refused, and the intent is gone.
  EXPECT_TRUE(Is(Send("tasks.save", "a-2", intent, R"("taskId":"t1","name":"y")").error(), ErrAIIntentRejected()));
  EXPECT_TRUE(Is(Send("tasks.save", "a-3", intent, R"("taskId":"t1","name":"x")").error(), ErrAIIntentRejected()));
  // Member order does not matter.
  std::tie(intent, start) = Prepared("tasks.save", "a-4", R"({"taskId":"t1","name":"x"})");
  ASSERT_TRUE(Ok(Send("tasks.save", "a-5", intent, R"("name":"x","taskId":"t1")")));
  // The wrong command.
  std::tie(intent, start) = Prepared("tasks.delete", "a-6");
  EXPECT_TRUE(Is(Send("tasks.save", "a-7", intent).error(), ErrAIIntentRejected()));
  // 29.999 s after preparation accepted; 30 s refused and gone.
  std::tie(intent, start) = Prepared("tasks.save", "a-8");
  clock.Advance(std::chrono::milliseconds(29'999));
  EXPECT_TRUE(Ok(Send("tasks.save", "a-9", intent)));
  std::tie(intent, start) = Prepared("tasks.save", "a-10");
  clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(Is(Send("tasks.save", "a-11", intent).error(), ErrAIIntentRejected()));
  EXPECT_FALSE(journal.intents.contains(intent));
  EXPECT_EQ(owner->permit->calls, (std::vector<std::string>{"save", "save"}));
}

TEST_F(TasksTest, NoncesAreRefusedFor120Seconds) {
  ASSERT_TRUE(Ok(Send("tasks.list", "n-1", "", "")));
  clock.Advance(std::chrono::milliseconds(119'999));
  EXPECT_TRUE(Is(Send("tasks.list", "n-1", "", "").error(), ErrAIRequestReplay()));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Ok(Send("tasks.list", "n-1", "", "")));
}

TEST_F(TasksTest, DeletePublishesTheNextRevision) {
  auto [intent, start] = Prepared("tasks.delete", "d-1", R"({"taskId":"t1","expectedRevision":7})");
  ASSERT_TRUE(Ok(Send("tasks.delete", "d-2", intent, R"("taskId":"t1","expectedRevision":7)")));
  EXPECT_EQ(document.published, std::vector<std::string>{R"(tasks/tasks.library.changed/{"revision":8})"});
}

TEST_F(TasksTest, ExecuteStartsArePinned) {
  auto [first, first_start] = Prepared("tasks.execute", "e-1");
  auto [second, second_start] = Prepared("tasks.execute", "e-2");
  ASSERT_FALSE(first_start.empty());
  ASSERT_TRUE(Ok(Send("tasks.execute", "e-3", first)));
  EXPECT_TRUE(executor->bound);
  EXPECT_EQ(journal.starts.at(first_start)->Phase(), "accepted");
  EXPECT_TRUE(Is(Send("tasks.execute", "e-4", second).error(), ErrTaskStartPinned()));
  // Once the first run has released its input and its slot, a projection releases the record.
  executor->run_state = Parse(R"({"inputReleased":true,"slotReleased":false})");
  (void)journal.startProjection(*journal.starts.at(first_start), nullptr);
  EXPECT_EQ(journal.starts.at(first_start)->Phase(), "accepted");
  executor->run_state = Parse(R"({"inputReleased":true,"slotReleased":true})");
  (void)journal.startProjection(*journal.starts.at(first_start), nullptr);
  EXPECT_EQ(journal.starts.at(first_start)->Phase(), "released");
  std::tie(second, second_start) = Prepared("tasks.execute", "e-5");
  EXPECT_TRUE(Ok(Send("tasks.execute", "e-6", second)));
}

TEST_F(TasksTest, StaleExecuteIntentIsRefusedAndReleased) {
  auto [intent, start] = Prepared("tasks.execute", "s-1");
  document.subscription = 3;  // a same-document resync
  auto got = Send("tasks.execute", "s-2", intent);
  ASSERT_TRUE(got);
  EXPECT_FALSE(Ok(got));
  EXPECT_EQ(*ResultOf(got).Find("code")->if_string(), "TASKS_UNAVAILABLE");
  EXPECT_EQ(journal.starts.at(start)->Phase(), "released");
  EXPECT_EQ(journal.starts.at(start)->Outcome(), "refused");
  EXPECT_EQ(executor->executes, 0);
}

TEST_F(TasksTest, CancellingStarts) {
  // A prepared start: released before consumption, its intent unusable.
  auto [intent, start] = Prepared("tasks.execute", "c-1");
  auto [cancel_intent, unused] = Prepared("tasks.cancel", "c-2", R"({"taskId":"t1","startRef":")" + start + "\"}");
  auto cancelled = Send("tasks.cancel", "c-3", cancel_intent, R"("taskId":"t1","startRef":")" + start + "\"");
  ASSERT_TRUE(Ok(cancelled));
  EXPECT_EQ(json::Encode(ResultOf(cancelled), {}),
            R"({"outcome":"cancelledBeforeConsumption","phase":"released","startRef":")" + start + "\"}");
  EXPECT_TRUE(Is(Send("tasks.execute", "c-4", intent).error(), ErrAIIntentRejected()));
  // An accepted start: its run's cancel runs once per request and the record is cancelling.
  std::tie(intent, start) = Prepared("tasks.execute", "c-5");
  ASSERT_TRUE(Ok(Send("tasks.execute", "c-6", intent)));
  for (int i = 0; i < 2; ++i) {
    auto [again, u] = Prepared("tasks.cancel", "c-7-" + std::to_string(i), R"({"taskId":"t1","startRef":")" + start + "\"}");
    auto got = Send("tasks.cancel", "c-8-" + std::to_string(i), again, R"("taskId":"t1","startRef":")" + start + "\"");
    ASSERT_TRUE(Ok(got));
    EXPECT_EQ(*ResultOf(got).Find("phase")->if_string(), "cancelling");
    EXPECT_EQ(*ResultOf(got).Find("runId")->if_string(), "run-1");
  }
  EXPECT_EQ(executor->cancels, 2);
  // An unknown start reference is a failure result.
  auto [last, u2] = Prepared("tasks.cancel", "c-9", R"({"taskId":"t1","startRef":"start-00"})");
  auto unknown = Send("tasks.cancel", "c-10", last, R"("taskId":"t1","startRef":"start-00")");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*ResultOf(unknown).Find("code")->if_string(), "TASKS_UNAVAILABLE");
}

TEST_F(TasksTest, StartCancelledBeforeTheRunBindsGetsNoRun) {
  auto [intent, start] = Prepared("tasks.execute", "k-1");
  executor->before_bind = [&, ref = start] {
    ASSERT_TRUE(journal.cancelStart(Context::Background(), ref, nullptr));
    EXPECT_EQ(journal.starts.at(ref)->Phase(), "cancelling");
  };
  ASSERT_TRUE(Ok(Send("tasks.execute", "k-2", intent)));
  EXPECT_FALSE(executor->bound);
  EXPECT_EQ(journal.starts.at(start)->Phase(), "released");
  EXPECT_EQ(journal.starts.at(start)->Outcome(), "refused");
}

TEST_F(TasksTest, ReplyDiagnostics) {
  ASSERT_TRUE(Ok(Send("tasks.list", "r-1", "", "")));
  auto [cancel, u] = Prepared("tasks.cancel", "r-2", R"({"taskId":"t1","runId":"run-9"})");
  ASSERT_TRUE(Ok(Send("tasks.cancel", "r-3", cancel, R"("taskId":"t1","runId":"run-9")")));
  auto [execute, start] = Prepared("tasks.execute", "r-4");
  ASSERT_TRUE(Ok(Send("tasks.execute", "r-5", execute)));
  // A document retired while the cancel runs ends with outcome 3.
  std::tie(cancel, u) = Prepared("tasks.cancel", "r-6", R"({"taskId":"t1","runId":"run-9"})");
  executor->on_cancel = [this] { document.current = false; };
  EXPECT_TRUE(Is(Send("tasks.cancel", "r-7", cancel, R"("taskId":"t1","runId":"run-9")").error(),
                 ErrAIDocumentRetired()));
  EXPECT_EQ(executor->events, (std::vector<std::string>{"11::1", "7:run-9:0", "8:run-9:1", "28:run-1:1",
                                                        "7:run-9:0", "8:run-9:3"}));
}

TEST_F(TasksTest, ListBoundaryRows) {
  ASSERT_TRUE(Ok(Send("tasks.list", "t-1", "", "")));
  EXPECT_FALSE(Send("tasks.list", "t-1", "", ""));  // replayed nonce: after pruning
  document.continuation = false;
  EXPECT_FALSE(Send("tasks.list", "t-2", "", ""));
  document.current = false;
  EXPECT_FALSE(Send("tasks.list", "t-3", "", ""));
  document.current = true;
  document.continuation = true;
  auto [intent, start] = Prepared("tasks.save", "t-4");
  ASSERT_TRUE(Ok(Send("tasks.save", "t-5", intent)));  // no row for other commands
  // Without a task-local owner the row says so, with a cause of its own.
  TaskDispatch ownerless(&clock, nullptr, executor, [this](const Context*, const clientdiagnostics::Row& row) {
    rows.push_back(std::to_string(row.Stage) + "/" + std::to_string(row.Error) + "/" + std::to_string(row.Cause));
  });
  EXPECT_FALSE(ownerless.dispatchTasks(Context::Background(), document, journal, {"Tasks", "tasks.list"},
                                       Parse(R"({"contextGeneration":4,"requestNonce":"t-6"})")));
  EXPECT_EQ(rows, (std::vector<std::string>{"1/0/11", "1/7/9", "1/7/4", "1/7/1", "1/7/10"}));
}

TEST_F(TasksTest, WithoutAnExecutor) {
  TaskDispatch plain(&clock, owner, nullptr);
  auto prepare = [&](const std::string& command, const std::string& nonce,
                     const std::string& action = R"({"taskId":"t1"})") {
    auto r = plain.prepareTaskIntent(Context::Background(), document, journal,
                                     {"PrepareDesktopIntent", "desktop.intent.prepare"},
                                     Parse(R"({"contextGeneration":4,"requestNonce":")" + nonce +
                                           R"(","requestedCommand":")" + command + R"(","action":)" + action + "}"));
    json::Value result = *Parse(*r).Find("result");
    const json::Value* start = result.Find("startRef");
    return std::make_pair(*result.Find("intentRef")->if_string(), start ? *start->if_string() : std::string());
  };
  auto [intent, start] = prepare("tasks.execute", "x-1");
  auto got = plain.dispatchTasks(Context::Background(), document, journal, {"Tasks", "tasks.execute"},
                                 Parse(R"({"contextGeneration":4,"requestNonce":"x-2","intentId":")" + intent +
                                       R"(","taskId":"t1"})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*ResultOf(got).Find("code")->if_string(), "TASKS_EXECUTION_UNAVAILABLE");
  EXPECT_EQ(journal.starts.at(start)->Outcome(), "refused");
  auto [second, second_start] = prepare("tasks.execute", "x-3");
  auto [cancel, u] = prepare("tasks.cancel", "x-4", R"({"taskId":"t1","startRef":")" + second_start + "\"}");
  auto cancelled = plain.dispatchTasks(
      Context::Background(), document, journal, {"Tasks", "tasks.cancel"},
      Parse(R"({"contextGeneration":4,"requestNonce":"x-5","intentId":")" + cancel + R"(","taskId":"t1","startRef":")" +
            second_start + "\"}"));
  ASSERT_TRUE(Ok(cancelled));
  EXPECT_EQ(journal.starts.at(second_start)->Outcome(), "cancelledBeforeConsumption");
}

TEST(TaskStarts, BindingAndPruning) {
  EXPECT_TRUE(BindTaskStart(Context::Background(), "run", nullptr, nullptr));
  auto record = std::make_shared<taskStartRecord>("start-1", "intent-1", Time::FromUnixSeconds(10), nullptr);
  EXPECT_FALSE(BindTaskStart(WithTaskStart(Context::Background(), record), "run", nullptr, nullptr));  // prepared
  record->refused();
  EXPECT_EQ(record->Phase(), "released");
  EXPECT_EQ(record->Outcome(), "refused");

  TaskJournal journal;
  for (int i = 0; i < 65; ++i) {
    auto r = std::make_shared<taskStartRecord>("start-" + std::to_string(i), "intent-" + std::to_string(i),
                                               Time::FromUnixSeconds(100 + (i * 7) % 65), nullptr);
    r->refused();
    journal.starts.emplace(r->Ref(), r);
  }
  auto prepared = std::make_shared<taskStartRecord>("start-p", "intent-p", Time::FromUnixSeconds(500), nullptr);
  journal.starts.emplace("start-p", prepared);
  journal.intents.emplace("intent-p", intentRecord{});
  std::lock_guard lock(journal.mu);
  journal.pruneStarts(Time::FromUnixSeconds(499));
  EXPECT_EQ(journal.starts.size(), 65u);
  EXPECT_FALSE(journal.starts.contains("start-0"));  // expiry 100, the earliest
  EXPECT_EQ(prepared->Phase(), "prepared");
  journal.pruneStarts(Time::FromUnixSeconds(500));
  EXPECT_EQ(prepared->Phase(), "released");
  EXPECT_EQ(prepared->Outcome(), "expired");
  EXPECT_FALSE(journal.intents.contains("intent-p"));
  EXPECT_EQ(journal.starts.size(), 64u);
}

}  // namespace
}  // namespace kiv::clients::ingress
