// The processor's AI union: enabling it and task execution, and task commands dispatched through
// the processor's command path into the task handlers.
#include "clients/uiprocessor/tasks/tasks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor::tasks {
namespace {

using testing::FakeHost;
using testing::FakeWindow;
using testing::Wire;

json::Value Parse(const std::string& text) {
  return *json::DecodeStrict(text, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel1}));
}
std::string Text(const Status& s) { return s ? "" : s.error().Text(); }

std::string Doc(const std::string& command, const std::string& request) {
  return R"({"v":3,"messageType":"command","opId":"o","command":")" + command + R"(","request":)" + request + "}";
}

const std::string kTaskID = "0b6f5c1e-8d2a-4c3b-9e4f-1a2b3c4d5e6f";
const std::string kRunID = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

class FakePermit : public ingress::TaskLocalPermit {
 public:
  Status Current(const kiv::Context&) override { return current ? Status(Ok()) : Status(Fail(Error::New("signed out"))); }
  Result<json::Value> Delete(const kiv::Context&, const ingress::TaskRequest&) override { return Parse(R"({"revision":8})"); }
  Result<json::Value> List(const kiv::Context&) override {
    ++lists;
    return Parse(R"({"revision":1,"tasks":[]})");
  }
  Result<json::Value> Save(const kiv::Context&, const ingress::TaskRequest&) override {
    ++saves;
    return Parse(R"({"task":{"id":")" + kTaskID + R"(","revision":1,"name":"n","instruction":"i","targetOS":"linux"},"revision":2})");
  }
  bool current = true;
  int lists = 0, saves = 0;
};

class FakeOwner : public ingress::TaskLocalOwner {
 public:
  Result<std::shared_ptr<ingress::TaskLocalPermit>> PrepareTaskLocal(const kiv::Context&) override {
    if (on_prepare) on_prepare();
    return std::shared_ptr<ingress::TaskLocalPermit>(permit);
  }
  std::shared_ptr<FakePermit> permit = std::make_shared<FakePermit>();
  std::function<void()> on_prepare;
};

class FakeExecutor : public ingress::TaskExecutionOwner {
 public:
  Result<json::Value> CancelTask(const kiv::Context&, const ingress::TaskRequest&) override { return Parse("{}"); }
  Result<json::Value> ExecuteTask(const kiv::Context&, const std::shared_ptr<ingress::TaskLocalPermit>&,
                                  const ingress::TaskRequest&) override {
    return Parse("{}");
  }
  Result<json::Value> RespondTask(const kiv::Context&, const ingress::TaskRequest&) override { return Parse("{}"); }
  // The last run, as a list reply shows it.
  json::Value TaskRun() override {
    return Parse(R"({"runId":")" + kRunID + R"(","sessionId":")" + kRunID +
                 R"(","connectionGeneration":1,"seq":1,"state":"done","turn":1,"actionCount":0})");
  }
};

LoginSnapshotProvider SignedIn() {
  return []() -> Result<LoginProjection> { return LoginProjection{"signedIn", 3, "Ann"}; };
}

std::shared_ptr<Processor> NewV3(const std::string& variant) {
  return *Processor::NewProcessorV3(nullptr, false, false, std::make_shared<FakeHost>(), testing::DesktopAuthority,
                                    nullptr, variant,
                                    std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {})));
}

// A version-3 processor of an AI variant with the sign-in union and the AI union (and task
// execution), then one registered document.
struct AIRig {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  FakeClock clock;
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::shared_ptr<Processor> processor;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(7, "main");
  std::shared_ptr<NativeDocument> document;
  kiv::Context ctx = kiv::Context::Background();

  explicit AIRig(bool ai = true, std::string variant = "desktop-ssh-ai-v3", bool sync = false) {
    processor = *Processor::NewProcessorV3(nullptr, false, false, host, testing::DesktopAuthority, &clock,
                                           std::move(variant),
                                           std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {})));
    EXPECT_TRUE(processor->EnableLoginUnion(SignedIn()));
    if (sync) {
      EXPECT_TRUE(processor->EnableSyncUnion([]() -> Result<SyncV3Status> { return DisabledSyncStatus(3); }));
    }
    if (ai) {
      EXPECT_TRUE(EnableAITasks(*processor, &clock, owner, executor, [](const kiv::Context*, const clientdiagnostics::Row&) {}));
    }
    document = testing::Rig::NewDocument(window);
    registered = processor->RegisterDocument(document);
    ctx = WithCallingWindow(kiv::Context::Background(), window);
  }
  Result<std::string> Dispatch(const std::string& command, const std::string& document_text) {
    return processor->Dispatch(ctx, command, Wire(document_text));
  }
  Status registered = Ok();
};

class AIUnionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

TEST_F(AIUnionTest, EnablingTheUnionAndTaskExecution) {
  auto owner = NewTaskOwner(nullptr, std::make_shared<FakeOwner>());
  auto execution = NewTaskExecution(std::make_shared<FakeExecutor>());
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Processor>()> processor;
    std::shared_ptr<TaskOwner> owner;
    std::string error;
  };
  auto signed_in = [](const std::string& variant) {
    return [variant] {
      auto p = NewV3(variant);
      EXPECT_TRUE(p->EnableLoginUnion(SignedIn()));
      return p;
    };
  };
  const std::vector<Case> cases = {
      {"an AI variant with the sign-in union", signed_in("desktop-ssh-ai-v3"), owner, ""},
      {"no owner", signed_in("desktop-ssh-ai-v3"), nullptr, "AI owner unavailable"},
      {"an ordinary variant", signed_in("desktop-ssh-v3"), owner, "AI family mismatch"},
      {"no sign-in union", [] { return NewV3("desktop-ssh-ai-v3"); }, owner, "AI family mismatch"},
      {"a version-2 processor",
       [] { return *Processor::NewProcessor(nullptr, false, false, std::make_shared<FakeHost>(), nullptr, nullptr); },
       owner, "AI family mismatch"},
      {"already on",
       [&] {
         auto p = signed_in("desktop-ssh-ai-v3")();
         EXPECT_TRUE(p->EnableAIUnion(owner));
         return p;
       },
       owner, "AI family mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.processor();
    EXPECT_EQ(Text(p->EnableAIUnion(c.owner)), c.error);
    EXPECT_EQ(p->AIUnion(), c.error.empty() || std::string(c.name) == "already on");
  }

  // Task execution: only with the union on, once, and before any document.
  auto off = signed_in("desktop-ssh-ai-v3")();
  EXPECT_EQ(Text(off->EnableTaskExecution(execution)), "AI execution family mismatch");
  auto on = signed_in("desktop-ssh-ai-v3")();
  ASSERT_TRUE(on->EnableAIUnion(owner));
  EXPECT_EQ(Text(on->EnableTaskExecution(nullptr)), "AI execution family mismatch");
  EXPECT_EQ(Text(on->EnableTaskExecution(execution)), "");
  EXPECT_EQ(Text(on->EnableTaskExecution(execution)), "AI execution family mismatch");
  AIRig rig(true);
  ASSERT_TRUE(rig.registered);
  auto late = signed_in("desktop-ssh-ai-v3")();
  ASSERT_TRUE(late->EnableAIUnion(owner));
  auto window = std::make_shared<FakeWindow>(9, "late");
  ASSERT_TRUE(late->RegisterDocument(testing::Rig::NewDocument(window)));
  EXPECT_EQ(Text(late->EnableTaskExecution(execution)), "AI execution family mismatch");
  EXPECT_EQ(Text(late->EnableAIUnion(owner)), "AI family mismatch");
}

TEST_F(AIUnionTest, AnAIVariantRefusesDocumentsUntilTheUnionIsOn) {
  AIRig rig(false);
  EXPECT_EQ(Text(rig.registered), "AI union unavailable");
}

TEST_F(AIUnionTest, TaskCommandsThroughTheProcessor) {
  AIRig ai;
  ASSERT_TRUE(ai.registered);
  AIRig plain(false, "desktop-ssh-v3");
  ASSERT_TRUE(plain.registered);
  const std::string list = Doc("tasks.list", R"({"contextGeneration":4,"requestNonce":"n-1"})");
  struct Case {
    const char* name;
    AIRig* rig;
    std::string command;
    std::string document;
    std::string error;  // empty: an "ok" reply of the command
  };
  const std::vector<Case> cases = {
      {"enabled", &ai, "tasks.list", list, ""},
      {"disabled: no AI union", &plain, "tasks.list", list, "desktop command unavailable"},
      {"malformed: a member of another type", &ai, "tasks.list",
       Doc("tasks.list", R"({"contextGeneration":4,"requestNonce":"n-2","name":5})"), "desktop command rejected"},
      {"malformed: another command inside", &ai, "tasks.list",
       Doc("tasks.delete", R"({"contextGeneration":4,"requestNonce":"n-3","intentId":"i-1","taskId":")" + kTaskID +
                               R"(","expectedRevision":3})"),
       "desktop command rejected"},
      {"malformed: version 2", &ai, "tasks.list",
       R"({"v":2,"messageType":"command","opId":"o","command":"tasks.list","request":{"contextGeneration":4,"requestNonce":"n-4"}})",
       "desktop command rejected"},
      {"malformed: another context generation", &ai, "tasks.list",
       Doc("tasks.list", R"({"contextGeneration":5,"requestNonce":"n-5"})"), "AI document mismatch"},
      {"unknown task command", &ai, "tasks.rename", Doc("tasks.rename", R"({"contextGeneration":4,"requestNonce":"n-6"})"),
       "desktop command unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = c.rig->Dispatch(c.command, c.document);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().Text();
      const json::Value v = Parse(*reply);
      EXPECT_EQ(*v.Find("ok"), json::Value(true));
      EXPECT_EQ(*v.Find("method"), json::Value("TasksList"));
      EXPECT_EQ(*v.Find("requestNonce"), json::Value("n-1"));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().Text(), c.error);
    }
  }
  EXPECT_EQ(ai.owner->permit->lists, 1);
  EXPECT_EQ(ai.host->Calls("tasks.list"), 0);
  EXPECT_EQ(plain.host->Calls("tasks.list"), 0);
}

TEST_F(AIUnionTest, PreparedTaskIntentThenTheCommand) {
  AIRig rig;
  ASSERT_TRUE(rig.registered);
  auto j = rig.processor->JournalFor(rig.document.get());
  {
    std::lock_guard lock(j->mu);
    j->subscriptionID = "subscription-1";
    j->subscriptionGeneration = rig.document->CurrentSubscriptionGeneration();
    j->topics["tasks"] = true;
  }
  auto prepared = rig.Dispatch(
      "desktop.intent.prepare",
      Doc("desktop.intent.prepare",
          R"({"contextGeneration":4,"requestedCommand":"tasks.save","action":{"expectedRevision":0,"name":"n","instruction":"i","targetOS":"linux"},"requestNonce":"n-1"})"));
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const json::Value p = Parse(*prepared);
  ASSERT_EQ(*p.Find("ok"), json::Value(true)) << *prepared;
  const std::string intent = *p.Find("result")->Find("intentRef")->if_string();
  EXPECT_EQ(rig.host->Calls("desktop.intent.prepare"), 0);

  auto saved = rig.Dispatch(
      "tasks.save",
      Doc("tasks.save", R"({"contextGeneration":4,"requestNonce":"n-2","intentId":")" + intent +
                            R"(","expectedRevision":0,"name":"n","instruction":"i","targetOS":"linux"})"));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*Parse(*saved).Find("ok"), json::Value(true)) << *saved;
  EXPECT_EQ(rig.owner->permit->saves, 1);
  // The library change went to the document's journal on the "tasks" topic.
  {
    std::lock_guard lock(j->mu);
    EXPECT_EQ(j->sequences["tasks"], 1u);
  }

  // An intent for an ordinary command still goes to the domain host.
  auto other = rig.Dispatch(
      "desktop.intent.prepare",
      Doc("desktop.intent.prepare",
          R"({"contextGeneration":4,"requestedCommand":"sessions.key","action":{"sessionId":"sess-1","generation":3,"key":"a","modifiers":[]},"requestNonce":"n-3"})"));
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(*Parse(*other).Find("result")->Find("requestedCommand"), json::Value("sessions.key")) << *other;
  EXPECT_EQ(Parse(*other).Find("result")->Find("startRef"), nullptr);
}

// A task intent refused because the call went stale while it was prepared is answered with its
// refusal reply: the processor's reply guard lets it through.
TEST_F(AIUnionTest, RefusedTaskIntentPassesTheReplyGuard) {
  AIRig rig;
  ASSERT_TRUE(rig.registered);
  auto j = rig.processor->JournalFor(rig.document.get());
  rig.owner->on_prepare = [&] {
    std::lock_guard lock(j->mu);
    ++j->controlGeneration;
  };
  auto reply = rig.Dispatch(
      "desktop.intent.prepare",
      Doc("desktop.intent.prepare",
          R"({"contextGeneration":4,"requestedCommand":"tasks.save","action":{"expectedRevision":0,"name":"n","instruction":"i","targetOS":"linux"},"requestNonce":"n-1"})"));
  ASSERT_TRUE(reply) << reply.error().Text();
  const json::Value v = Parse(*reply);
  EXPECT_EQ(*v.Find("ok"), json::Value(false));
  EXPECT_EQ(*v.Find("result")->Find("code"), json::Value("TASKS_PRE_INTENT_RETIRED"));
  EXPECT_EQ(*v.Find("result")->Find("class"), json::Value("authorization"));
}

// The AI union takes command wires up to 32 KiB decoded; without it 16 KiB is the bound.
TEST_F(AIUnionTest, TheUnionTakesTheLargerWire) {
  AIRig ai;
  ASSERT_TRUE(ai.registered);
  AIRig plain(false, "desktop-ssh-v3");
  ASSERT_TRUE(plain.registered);
  const std::string over_small(21852, 'A');  // 16,389 zero bytes
  const std::string over_large(43696, 'A');  // 32,772 zero bytes
  auto text = [](const Result<std::string>& r) { return r ? std::string("ok") : r.error().Text(); };
  EXPECT_EQ(text(plain.processor->Dispatch(plain.ctx, "tasks.list", over_small)), "desktop command unavailable");
  EXPECT_EQ(text(plain.processor->Dispatch(plain.ctx, "desktop.snapshot", over_small)), "desktop command size");
  // Past the size and encoding checks: the contract refuses the bytes.
  EXPECT_EQ(text(ai.processor->Dispatch(ai.ctx, "tasks.list", over_small)), "desktop command rejected");
  EXPECT_EQ(text(ai.processor->Dispatch(ai.ctx, "tasks.list", over_large)), "desktop command size");
  EXPECT_EQ(ai.owner->permit->lists, 0);
}

// A same-document resync that retires a task intent while it is prepared gives the resync code;
// the snapshots of the union carry the task topic's watermark.
TEST_F(AIUnionTest, ResyncDuringATaskIntentGivesTheResyncCode) {
  AIRig rig(true, "desktop-ssh-ai-v3", true);
  ASSERT_TRUE(rig.registered);
  DesktopReplyResult snapshot;
  snapshot.Snapshot = Parse(testing::kSnapshot);
  rig.host->Script("desktop.snapshot", snapshot);
  auto sub = rig.Dispatch("desktop.subscribe",
                          Doc("desktop.subscribe",
                              R"({"contextGeneration":4,"topics":["desktop.sessions"],"requestNonce":"n-1"})"));
  ASSERT_TRUE(sub) << sub.error().Text();
  const json::Value s = Parse(*sub);
  const json::Value& result = *s.Find("result");
  EXPECT_EQ(*result.Find("snapshot")->Find("topicWatermarks")->Find("tasks"), json::Value(0));
  const std::string resync =
      Doc("desktop.resync", R"({"contextGeneration":4,"subscriptionId":")" + *result.Find("subscriptionId")->if_string() +
                                R"(","subscriptionGeneration":)" +
                                json::Encode(*result.Find("subscriptionGeneration"), {}) + R"(,"requestNonce":"n-2"})");
  Result<std::string> resynced = Fail(Error::New("not run"));
  rig.owner->on_prepare = [&] { resynced = rig.Dispatch("desktop.resync", resync); };
  auto reply = rig.Dispatch(
      "desktop.intent.prepare",
      Doc("desktop.intent.prepare",
          R"({"contextGeneration":4,"requestedCommand":"tasks.save","action":{"expectedRevision":0,"name":"n","instruction":"i","targetOS":"linux"},"requestNonce":"n-3"})"));
  ASSERT_TRUE(resynced) << resynced.error().Text();
  ASSERT_TRUE(reply) << reply.error().Text();
  const json::Value v = Parse(*reply);
  EXPECT_EQ(*v.Find("ok"), json::Value(false));
  EXPECT_EQ(*v.Find("result")->Find("code"), json::Value("TASKS_PRE_INTENT_RESYNC")) << *reply;
}

}  // namespace
}  // namespace kiv::clients::uiprocessor::tasks
