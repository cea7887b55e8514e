// The page's road to the workspace commands: the command's JSON through the decoder the processor
// uses, with the processor's continuation of that command in its context, into the desktop
// command execution (the processor's host operation) with the workspace route installed, and on
// to the ledger and the admission, whose receipt comes back as the reply's workspace member.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/contract/workspacev3/codec.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/projection.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/uiprocessor/journal.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/workspace/commands.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

namespace dc2 = contract::desktopconnectv2;

const std::string kHead = R"({"admittedGeneration":0,"committedGeneration":0,"authorityRevision":0})";

std::string ArrangeText(const std::string& command, uint64_t context_generation, const std::string& nonce) {
  return R"({"v":3,"messageType":"command","opId":"op-1","command":")" + command + R"(","request":{"contextGeneration":)" +
         std::to_string(context_generation) + R"(,"intentRef":"i-1","action":{"workspaceIntent":{"rendererIntent":1,)"
         R"("protectionCycle":0,"route":"session","foreground":true,"protected":false,"layoutGeneration":1,"expected":)" +
         kHead + R"(,"nativeGeometryRevision":1,"backingScale":1,"cssToPointRatio":1,"layout":{"arrangement":"tabs",)"
                 R"("devicePixelRatio":1,"modal":false,"canvases":[],"regions":[]}}},"requestNonce":")" +
         nonce + R"("}})";
}

std::string AckText(uint64_t context_generation) {
  return R"({"v":3,"messageType":"command","opId":"op-2","command":"workspace.ack","request":{"contextGeneration":)" +
         std::to_string(context_generation) +
         R"(,"requestNonce":"n-ack","ack":{"kind":"offer","offerId":"offer-9","appliedSequence":1,"rendererIntent":1,"outcome":"accepted"}}})";
}

// A desktop Runtime with a native engine eligible, its domain host, the command execution with
// the workspace route over the Runtime's placement host, and a processor with the page's document
// registered (its journal is where the page's command continuations live).
struct RoadRig {
  FakeClock clock;
  std::unique_ptr<desktop::Runtime> runtime;
  std::unique_ptr<desktop::DomainHost> host;
  std::unique_ptr<desktop::Projection> projection;
  std::unique_ptr<desktop::CommandExecutor> executor;
  std::shared_ptr<PlacementHost> placement;
  desktop::LibraryRead library{{}, 0, Error::New("library unavailable")};
  std::shared_ptr<uiprocessor::testing::FakeHost> processor_host = std::make_shared<uiprocessor::testing::FakeHost>();
  std::shared_ptr<uiprocessor::Processor> processor =
      *uiprocessor::Processor::NewProcessor(nullptr, false, false, processor_host, nullptr, nullptr);
  std::shared_ptr<uiprocessor::NativeDocument> native =
      uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(7, "main"));
  std::shared_ptr<uiprocessor::journal> j;
  std::vector<std::shared_ptr<uiprocessor::MutationContinuation>> continuations;

  RoadRig() {
    runtime = std::make_unique<desktop::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Prompts = prompts::Broker::New(nullptr, nullptr, clock);
    runtime->providers = *providers::NewProviderSet("windows", false, false, true);
    runtime->vaultPath = "/nonexistent/vault";
    runtime->SetNativeEngineEligibleForTesting(true);
    host = std::make_unique<desktop::DomainHost>(*runtime, [this](const std::shared_ptr<desktop::Document>& d) { return projection->Parts(d); }, clock);
    projection = std::make_unique<desktop::Projection>(*host, [this](const std::shared_ptr<desktop::Document>&) { return library; }, clock);
    {
      // The composition names its domain host as the Runtime's placement host.
      std::lock_guard lock(runtime->domainHostMu);
      runtime->placement = host.get();
    }
    placement = InstallWorkspaceHost(*runtime, host.get());
    placement->SetControlSource([this](const Context&, const std::shared_ptr<uiprocessor::NativeDocument>& n, std::string_view) {
      std::lock_guard lock(j->mu);
      return std::pair<uint64_t, bool>{j->controlGeneration, n == native};
    });
    desktop::CommandOperations operations;
    operations.Workspace = NewWorkspaceCommandOperation(placement, nullptr);
    executor = std::make_unique<desktop::CommandExecutor>(*host, *projection, operations);
    EXPECT_TRUE(processor->RegisterDocument(native));
    j = processor->JournalFor(native.get());
  }
  ~RoadRig() {
    for (const auto& c : continuations) {
      {
        std::lock_guard lock(j->mu);
        j->continuations.erase(c);
      }
      c->cancelWithCause(std::nullopt);
    }
    host.reset();
  }

  // The context a page command runs in: the processor's continuation of `command` for the page's
  // document, in the journal's table.
  Context CommandContext(const std::string& command) {
    Context background = Context::Background();
    auto c = uiprocessor::MutationContinuation::newMutationContinuation(&background, native, command, "op-1", "n-1",
                                                                        uiprocessor::ContinuationCapture{{}, {}, nullptr, j->controlGeneration});
    c->journal_ref = j;
    {
      std::lock_guard lock(j->mu);
      j->continuations.insert(c);
    }
    continuations.push_back(c);
    return uiprocessor::WithIngressContinuation(c->Context(), c);
  }

  Result<dc2::DesktopReplyResult> Send(const Context& ctx, const std::string& text) {
    Result<dc2::DesktopConnectCommand> command = dc2::DecodeDesktopConnectCommand(text);
    EXPECT_TRUE(command) << command.error().Text();
    if (!command) return Fail(command.error());
    return executor->Execute(ctx, native, *command);
  }

  std::shared_ptr<desktop::Document> Document() { return runtime->documents.empty() ? nullptr : *runtime->documents.begin(); }
  std::shared_ptr<placementRecord> Record() { return Document() ? placement->RecordFor(Document()) : nullptr; }
  bool Idle() {
    std::shared_ptr<placementRecord> r = Record();
    std::lock_guard lock(placement->placementMu);
    return r && !r->activeMutation && r->pendingMutations.empty();
  }
};

std::string Member(const std::optional<json::Value>& reply, const char* name) {
  if (!reply) return "(no member)";
  const json::Value* v = reply->Find(name);
  return v && v->if_string() ? *v->if_string() : "(none)";
}

TEST(WorkspaceRoad, AnArrangementFromThePageReachesTheAdmissionUnderItsTicket) {
  RoadRig rig;
  const uint64_t generation = rig.native->ContextGeneration;
  Result<dc2::DesktopReplyResult> got = rig.Send(rig.CommandContext("sessions.arrange"), ArrangeText("sessions.arrange", generation, "n-arr"));
  ASSERT_TRUE(got) << got.error().Text();
  // The admission answered (no admission sources are installed, so "stale"), with the page's
  // nonce: it saw its ticket, which only the route gives it.
  EXPECT_EQ(Member(got->WorkspaceHistorical, "requestNonce"), "n-arr");
  EXPECT_EQ(Member(got->WorkspaceHistorical, "outcome"), "stale");
  EXPECT_FALSE(got->Failure);
  ASSERT_NE(rig.Record(), nullptr);
  // The command's mutation was finished on its way out: the ledger is free for the next one.
  EXPECT_TRUE(rig.Idle());
  Result<dc2::DesktopReplyResult> again = rig.Send(rig.CommandContext("sessions.focus"), ArrangeText("sessions.focus", generation, "n-foc"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Member(again->WorkspaceHistorical, "requestNonce"), "n-foc");
  EXPECT_TRUE(rig.Idle());
}

TEST(WorkspaceRoad, AnAckFromThePageReachesTheLedger) {
  RoadRig rig;
  Result<dc2::DesktopReplyResult> got = rig.Send(Context::Background(), AckText(rig.native->ContextGeneration));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->WorkspaceControl);
  // No record holds that offer: "stale" at the journal's control generation.
  v3::ControlReceipt expected;
  expected.RequestNonce = "n-ack";
  expected.OfferID = "offer-9";
  expected.AppliedSequence = 1;
  expected.Outcome = "stale";
  expected.ControlGeneration = rig.j->controlGeneration;
  EXPECT_EQ(json::Encode(*got->WorkspaceControl, {}), json::Encode(v3::EncodeControlReceipt(expected), {}));
}

TEST(WorkspaceRoad, TicketRefusals) {
  struct Case {
    const char* name;
    std::function<Context(RoadRig&)> context;
    std::string text_command;
    std::string error;
  };
  const Case cases[] = {
      {"no continuation", [](RoadRig&) { return Context::Background(); }, "sessions.arrange", "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"the continuation of another command", [](RoadRig& r) { return r.CommandContext("sessions.dock"); }, "sessions.arrange",
       "WORKSPACE_MUTATION_NOT_ADMITTED"},
      {"the engine no longer eligible",
       [](RoadRig& r) {
         r.runtime->SetNativeEngineEligibleForTesting(false);
         return r.CommandContext("sessions.arrange");
       },
       "sessions.arrange", "WORKSPACE_DISABLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadRig rig;
    Context ctx = c.context(rig);
    Result<dc2::DesktopReplyResult> got = rig.Send(ctx, ArrangeText(c.text_command, rig.native->ContextGeneration, "n-1"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    if (rig.Record()) {
      EXPECT_TRUE(rig.Idle());
    }
  }
}

// A command whose record is busy waits for its turn, and gives up with its context, leaving
// nothing queued.
TEST(WorkspaceRoad, ACommandWaitsForTheActiveMutationAndGivesUpWithItsContext) {
  RoadRig rig;
  const uint64_t generation = rig.native->ContextGeneration;
  // A first command makes the Document and its record.
  ASSERT_TRUE(rig.Send(Context::Background(), AckText(generation)));
  std::shared_ptr<desktop::Document> document = rig.Document();
  ASSERT_NE(document, nullptr);
  auto holder = std::make_shared<testing::FakeContinuation>("sessions.dock", document->Epoch);
  Result<std::shared_ptr<placementMutation>> busy = rig.placement->BeginPageCommandMutation(document, "sessions.dock", holder);
  ASSERT_TRUE(busy) << busy.error().Text();

  // Each waiting command's context is cancelled on every way out, so a failed check never leaves
  // its task waiting for a turn that does not come.
  auto [ctx, stop_first] = WithCancel(rig.CommandContext("sessions.arrange"));
  auto [cancellable, cancel] = WithCancel(rig.CommandContext("sessions.arrange"));
  std::future<Result<dc2::DesktopReplyResult>> waiting, given_up;
  struct Stop {
    Canceler& a;
    Canceler& b;
    ~Stop() { a(), b(); }
  } stop{stop_first, cancel};
  std::shared_ptr<placementRecord> record = rig.Record();
  ASSERT_NE(record, nullptr);
  auto queued = [&rig, &record](size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(rig.placement->placementMu);
        if (record->pendingMutations.size() == n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  waiting = std::async(std::launch::async, [&, c = ctx] { return rig.Send(c, ArrangeText("sessions.arrange", generation, "n-late")); });
  // It is queued behind the busy mutation until that one finishes.
  ASSERT_TRUE(queued(1));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  rig.placement->finishPlacementMutation(*busy);
  Result<dc2::DesktopReplyResult> got = waiting.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Member(got->WorkspaceHistorical, "requestNonce"), "n-late");
  EXPECT_TRUE(rig.Idle());

  // Busy again; this time the waiting command's context ends first.
  Result<std::shared_ptr<placementMutation>> busy2 = rig.placement->BeginPageCommandMutation(document, "sessions.dock", holder);
  ASSERT_TRUE(busy2);
  given_up = std::async(std::launch::async, [&, c = cancellable] { return rig.Send(c, ArrangeText("sessions.arrange", generation, "n-gone")); });
  ASSERT_TRUE(queued(1));
  EXPECT_EQ(given_up.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  Result<dc2::DesktopReplyResult> gone = given_up.get();
  ASSERT_FALSE(gone);
  {
    std::lock_guard lock(rig.placement->placementMu);
    EXPECT_EQ(record->activeMutation, *busy2);
    for (const auto& m : record->pendingMutations) EXPECT_TRUE(m->finished) << "the given-up command's mutation stays live";
  }
  rig.placement->finishPlacementMutation(*busy2);
  EXPECT_TRUE(rig.Idle());
}

}  // namespace
}  // namespace kiv::clients::workspace
