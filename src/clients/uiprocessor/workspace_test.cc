// Workspace native fences: the owner binding, the capture and its comparisons, and the runs that
// give up at once while another thread holds the journal's or the processor's lock.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/record.h"
#include "base/sync/signal.h"
#include "clients/currentstate/frontier.h"
#include "clients/engine/diagnostic.h"
#include "clients/nativeconnect/manager_diagnostic.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

using testing::FakeHost;
using testing::FakeWindow;
using testing::ThreadSleeps;

std::string Text(const Status& s) { return s ? "" : s.error().Text(); }
template <typename T>
std::string Text(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

// A processor whose host is bound as the workspace owner before its one document registers, with
// profile 2 selected and the document's journal subscribed to the workspace topic.
struct FenceRig {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<Processor> processor = *Processor::NewProcessor(nullptr, false, false, host, nullptr, nullptr);
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(7, "main");
  std::shared_ptr<NativeDocument> document;
  std::shared_ptr<journal> j;

  explicit FenceRig(bool select = true) {
    EXPECT_EQ(processor->BindNativeWorkspaceOwner(host)->value, 1);
    if (select) processor->SelectNativeWorkspaceProfileForTesting(2);
    document = testing::Rig::NewDocument(window);
    EXPECT_TRUE(processor->RegisterDocument(document));
    j = processor->JournalFor(document.get());
    std::lock_guard lock(j->mu);
    j->currentness = currentstate::NewFrontier();
    j->workspaceSelected = true;
    j->subscriptionID = "subscription-1";
    j->subscriptionGeneration = document->CurrentSubscriptionGeneration();
    j->topics["desktop.workspace"] = true;
  }
  Result<NativeWorkspaceFence> Capture() { return processor->CaptureNativeWorkspaceFence(host, document); }
};

TEST(WorkspaceFenceTest, BindingTheOwner) {
  auto host = std::make_shared<FakeHost>();
  auto other = std::make_shared<FakeHost>();
  auto p = *Processor::NewProcessor(nullptr, false, false, host, nullptr, nullptr);
  EXPECT_EQ(Text(p->BindNativeWorkspaceOwner(nullptr)), "workspace native admission fence unavailable");
  // Equal but distinct objects are not the same host.
  EXPECT_EQ(Text(p->BindNativeWorkspaceOwner(other)), "workspace native admission fence unavailable");
  EXPECT_FALSE(sameHostIdentity(host, other));
  EXPECT_EQ(p->NativeWorkspaceProfileFor(host).value, 0);
  auto bound = p->BindNativeWorkspaceOwner(host);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->value, 1);
  EXPECT_TRUE(bound->HostBound());
  EXPECT_FALSE(bound->Selected());
  EXPECT_EQ(p->BindNativeWorkspaceOwner(host)->value, 1);
  EXPECT_EQ(p->NativeWorkspaceProfileFor(host).value, 1);
  EXPECT_EQ(p->NativeWorkspaceProfileFor(other).value, 0);
  EXPECT_FALSE(p->WorkspaceSelectionEnabled());
  EXPECT_TRUE(p->PrepareWindowsWorkspaceChrome(nullptr));
  EXPECT_TRUE(p->WindowsWorkspaceChromeCleanup());

  // After a document registered no owner can be bound, and no sign-in union installed after one.
  testing::Rig rig;
  EXPECT_EQ(Text(rig.processor->BindNativeWorkspaceOwner(rig.host)), "workspace native admission fence unavailable");
  auto v3 = *Processor::NewProcessorV3(nullptr, false, false, host, nullptr, nullptr, "desktop-ssh-v3",
                                       std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {})));
  ASSERT_TRUE(v3->BindNativeWorkspaceOwner(host));
  EXPECT_EQ(Text(v3->EnableLoginUnion([]() -> Result<LoginProjection> { return LoginProjection{"signedOut", 0, ""}; })),
            "login snapshot provider already installed");
}

TEST(WorkspaceFenceTest, CaptureNeedsASelectedProfile) {
  FenceRig unselected(false);
  EXPECT_EQ(Text(unselected.Capture()), "workspace native admission fence unavailable");
  FenceRig rig;
  auto fence = rig.Capture();
  ASSERT_TRUE(fence) << fence.error().Text();
  EXPECT_TRUE(fence->CurrentnessStamp().second);
  EXPECT_TRUE(fence->MatchesOriginalOwner(rig.processor.get(), rig.host, rig.document.get(), NativeWorkspaceProfile{2}));
  EXPECT_FALSE(fence->MatchesOriginalOwner(rig.processor.get(), std::make_shared<FakeHost>(), rig.document.get(),
                                           NativeWorkspaceProfile{2}));
  // Each miss of the capture's conditions.
  struct Case {
    const char* name;
    std::function<void(journal&)> edit;
  };
  const std::vector<Case> cases = {
      {"no frontier", [](journal& j) { j.currentness = nullptr; }},
      {"no workspace selected", [](journal& j) { j.workspaceSelected = false; }},
      {"not subscribed to the workspace", [](journal& j) { j.topics.erase("desktop.workspace"); }},
      {"no subscription", [](journal& j) { j.subscriptionID.clear(); }},
      {"overflow", [](journal& j) { j.overflow = true; }},
      {"inactive", [](journal& j) { j.active = false; }},
      {"another subscription generation", [](journal& j) { j.subscriptionGeneration += 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FenceRig r;
    {
      std::lock_guard lock(r.j->mu);
      c.edit(*r.j);
    }
    EXPECT_EQ(Text(r.Capture()), "workspace native admission fence unavailable");
  }
}

TEST(WorkspaceFenceTest, ComparisonsAndWhatStopsAFence) {
  FenceRig rig;
  auto first = *rig.Capture();
  currentstate::BeginChange(rig.j->currentness).End();
  auto second = *rig.Capture();
  EXPECT_NE(first.currentnessStamp->revision, second.currentnessStamp->revision);
  EXPECT_TRUE(first.SameAdmission(second));
  EXPECT_TRUE(rig.processor->WithNativeWorkspaceFence([] { return true; }, first));
  {
    std::lock_guard lock(rig.j->mu);
    ++rig.j->controlGeneration;
  }
  auto third = *rig.Capture();
  EXPECT_FALSE(first.SameAdmission(third));
  EXPECT_FALSE(rig.processor->WithNativeWorkspaceFence([] { return true; }, first));
  EXPECT_TRUE(rig.processor->WithNativeWorkspaceFence([] { return true; }, third));

  EXPECT_FALSE(third.MatchesControlGeneration(0));
  EXPECT_TRUE(third.MatchesControlGeneration(2));
  NativeWorkspaceFence zero;
  EXPECT_FALSE(zero.MatchesControlGeneration(0));
  EXPECT_FALSE(zero.SameAdmission(zero));

  bool ran = false;
  rig.document->Revoke();
  EXPECT_FALSE(rig.processor->WithNativeWorkspaceFence([&] { return ran = true; }, third));
  EXPECT_FALSE(ran);
}

// CONCURRENCY: the runs never wait for a lock another thread holds.
TEST(WorkspaceFenceTest, RunsGiveUpWhileAnotherThreadHoldsALock) {
  FenceRig rig;
  auto fence = *rig.Capture();
  bool ran = false;
  auto holding = [&](auto lock_it) {
    sync::Signal held, release;
    std::thread holder([&] {
      lock_it([&] {
        held.Fire();
        (void)release.Wait(kiv::Context::Background());
      });
    });
    ASSERT_TRUE(held.Wait(kiv::Context::Background()));
    EXPECT_FALSE(rig.processor->WithNativeWorkspaceFence([&] { return ran = true; }, fence));
    release.Fire();
    holder.join();
  };
  holding([&](const std::function<void()>& body) {
    std::lock_guard lock(rig.j->mu);
    body();
  });
  // The processor's write lock: a registration that holds it while it runs.
  holding([&](const std::function<void()>& body) { rig.processor->WithWriteLockForTesting(body); });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(rig.processor->WithNativeWorkspaceFence([&] { return ran = true; }, fence));
  EXPECT_TRUE(ran);
}

// CONCURRENCY: a writer waiting for the processor's lock (a registration or a retirement behind a
// reader) keeps the runs out as if it held the lock.
TEST(WorkspaceFenceTest, RunsGiveUpWhileAWriterWaits) {
  FenceRig rig;
  auto fence = *rig.Capture();
  sync::Signal held, release;
  std::thread reader([&] {
    rig.processor->WithReadLockForTesting([&] {
      held.Fire();
      (void)release.Wait(kiv::Context::Background());
    });
  });
  ASSERT_TRUE(held.Wait(kiv::Context::Background()));
  std::atomic<long> writer_tid{0};
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    writer_tid = ::syscall(SYS_gettid);
    rig.processor->WithWriteLockForTesting([&] { wrote = true; });
  });
  // The writer's thread sleeps only in its wait for the lock.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((writer_tid == 0 || !ThreadSleeps(writer_tid)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  bool ran = false;
  EXPECT_FALSE(rig.processor->WithNativeWorkspaceFence([&] { return ran = true; }, fence));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(wrote);
  release.Fire();
  reader.join();
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(rig.processor->WithNativeWorkspaceFence([&] { return ran = true; }, fence));
  EXPECT_TRUE(ran);
}

// CONCURRENCY: readers that keep coming, each leaving only once a later one is inside (or after
// its patience runs out), never leave the processor's lock free on their own; a registration
// still gets in at once, as the waiting writer keeps the next readers out.
TEST(WorkspaceFenceTest, ARegistrationGetsInWhileReadersKeepComing) {
  using Clock = std::chrono::steady_clock;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 random(seed);
    const int readers = 2 + static_cast<int>(random() % 4);
    const auto patience = std::chrono::milliseconds(5 + random() % 16);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(readers) + " readers");
    auto host = std::make_shared<FakeHost>();
    auto processor = *Processor::NewProcessor(nullptr, false, false, host, nullptr, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> entries{0};
    const auto readers_end = Clock::now() + std::chrono::seconds(6);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&] {
        while (!stop && Clock::now() < readers_end) {
          processor->WithReadLockForTesting([&] {
            const std::uint64_t ticket = entries.fetch_add(1);
            const auto until = Clock::now() + patience;
            while (entries.load() <= ticket + 1 && !stop && Clock::now() < until) std::this_thread::yield();
          });
        }
      });
    }
    while (entries.load() < static_cast<std::uint64_t>(2 * readers)) std::this_thread::yield();
    const auto start = Clock::now();
    Status registered =
        processor->RegisterDocument(testing::Rig::NewDocument(std::make_shared<FakeWindow>(100 + seed, "w")));
    const auto waited = Clock::now() - start;
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(registered) << Text(registered);
    EXPECT_LT(waited, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  }
}

// Each overlay-manager request gets the empty receipt and one refusal line with its sequence.
TEST(WorkspaceFenceTest, TheWorkspaceManagerRefusesEveryRequest) {
  std::mutex mu;
  std::vector<std::string> lines;
  engine::DiagnosticWriter writer([&](std::string_view format, std::span<const engine::DiagnosticValue> values) {
    std::lock_guard lock(mu);
    lines.push_back(engine::FormatDiagnostic(format, values));
  });
  nativeconnect::SetManagerDiagnosticWriter(&writer);
  struct Window final : nativeconnect::NativeWindow {
    std::uint64_t ID() const override { return 7; }
    std::string Name() const override { return "main"; }
    void ExecJS(const std::string&) override {}
    void HandleMessage(const std::string&) override {}
    void Fullscreen() override {}
    void UnFullscreen() override {}
    bool IsFullscreen() override { return false; }
    bool IsWebviewWindow() const override { return true; }
    std::function<void()> OnWindowClosing(std::function<void()>) override { return [] {}; }
  } window;
  testing::Rig rig;
  const NativeDocumentIdentity identity = rig.document->TransportIdentity();
  // The process's diagnostics drop a repeated line, so each run of the test takes sequences of
  // its own.
  static std::uint64_t first = 41;
  const std::uint64_t base = first;
  first += 2;
  for (std::uint64_t sequence : {base, base + 1}) {
    nativeconnect::OverlayManagerRequest request;
    request.Operation = "session-map";
    request.Sequence = sequence;
    request.DocumentID = "doc-1";
    request.ContextGeneration = 4;
    request.Mounted = request.Visible = request.InputReady = true;
    const nativeconnect::OverlayManagerReceipt receipt = rig.processor->WorkspaceManager(window, identity, request);
    EXPECT_EQ(json::EncodeRecord(receipt, json::WriteOptions{}),
              json::EncodeRecord(nativeconnect::OverlayManagerReceipt{}, json::WriteOptions{}));
  }
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
  nativeconnect::SetManagerDiagnosticWriter(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find(" stage=ingress-refused reason=stale-document operation=diagnostic dom-sampled=false "
                            "sequence=" +
                            std::to_string(base + i) + " fact-a=false fact-b=false fact-c=false "),
              std::string::npos);
  }
}

TEST(WorkspaceFenceTest, MutationStepsOnlyForWorkspaceCommands) {
  struct Case {
    const char* command;
    bool admitted;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"sessions.focus", true, true},
      {"workspace.accept", true, true},
      {"sessions.connect", true, false},
      {"sessions.arrange", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    FenceRig rig;
    auto fence = *rig.Capture();
    auto ctx = kiv::Context::Background();
    auto m = MutationContinuation::newMutationContinuation(&ctx, rig.document, c.command, "op-1", "n-1",
                                                           ContinuationCapture{{}, {}, nullptr, fence.controlGeneration});
    m->journal_ref = rig.j;
    {
      std::lock_guard lock(rig.j->mu);
      m->admitted = c.admitted;
      rig.j->continuations.insert(m);
    }
    bool ran = false;
    EXPECT_EQ(rig.processor->TryWithWorkspaceMutationFence(m, [&] { return ran = true; }, fence), c.runs);
    EXPECT_EQ(ran, c.runs);
    {
      std::lock_guard lock(rig.j->mu);
      rig.j->continuations.erase(m);
    }
    // Out of the journal's table it never runs.
    EXPECT_FALSE(rig.processor->TryWithWorkspaceMutationFence(m, [] { return true; }, fence));
    m->cancelWithCause(std::nullopt);
  }
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
