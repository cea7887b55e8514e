// The processor's fences with commands really in flight on other threads: subscribe and resync
// retire what the page sent before, publications race snapshots, and a retirement drains calls
// that are still running.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/sync/signal.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

using testing::Command;
using testing::Rig;
using testing::ThreadSleeps;

class ProcessorConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

const kiv::Context kForever = kiv::Context::Background();
const std::string kList = Command("sessions.list", R"({"contextGeneration":4,"requestNonce":"n-1"})");
const std::string kSubscribe =
    Command("desktop.subscribe", R"({"contextGeneration":4,"topics":["desktop.sessions"],"requestNonce":"n-1"})");

json::Value Parse(const std::string& text) {
  return *json::DecodeStrict(text, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel1}));
}

void ScriptReads(testing::FakeHost& host) {
  DesktopReplyResult snapshot;
  snapshot.Snapshot = Parse(testing::kSnapshot);
  host.Script("desktop.snapshot", snapshot);
  DesktopReplyResult list;
  list.SessionList = Parse(R"({"revision":1,"sessions":[]})");
  host.Script("sessions.list", list);
}

std::string Text(const Result<std::string>& r) { return r ? "reply" : r.error().Text(); }

TEST_F(ProcessorConcurrencyTest, SubscribeRetiresACommandInFlight) {
  Rig rig;
  ScriptReads(*rig.host);
  sync::Signal entered;
  std::atomic<bool> saw_cancel{false};
  rig.host->OnCommand("sessions.list", [&](const kiv::Context& ctx, NativeDocument&, const DesktopConnectCommand&) {
    entered.Fire();
    sync::Signal never;
    saw_cancel = !never.Wait(ctx);  // ends only when the command is retired
  });
  Result<std::string> first = Fail(Error::New("not run"));
  std::thread call([&] { first = rig.Dispatch("sessions.list", kList); });
  ASSERT_TRUE(entered.Wait(kForever));
  auto subscribed = rig.Dispatch("desktop.subscribe", kSubscribe);
  call.join();
  EXPECT_TRUE(subscribed) << subscribed.error().Text();
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(Text(first), "desktop command rejected");
  EXPECT_TRUE(rig.Journal()->continuations.empty());
}

// Another call holding the journal while a subscribe checks its fence makes the subscribe wait,
// not fail: the holder lets go only once the subscribe has returned or sleeps waiting for it.
TEST_F(ProcessorConcurrencyTest, SubscribeWaitsForAJournalHeldForAMoment) {
  Rig rig;
  ScriptReads(*rig.host);
  auto j = rig.Journal();
  sync::Signal held;
  std::atomic<bool> returned{false};
  std::atomic<bool> first{true};
  std::atomic<bool> hook_done{false};
  std::thread holder;
  rig.host->OnCommand("desktop.snapshot", [&](const kiv::Context&, NativeDocument&, const DesktopConnectCommand&) {
    if (!first.exchange(false)) return;
    const long caller = ::syscall(SYS_gettid);
    holder = std::thread([&, caller] {
      std::lock_guard lock(j->mu);
      held.Fire();
      // The caller sleeps in its wait for `held` too; only a sleep after the hook counts.
      while (!returned && !(hook_done && ThreadSleeps(caller))) std::this_thread::yield();
    });
    ASSERT_TRUE(held.Wait(kForever));
    hook_done = true;
  });
  auto subscribed = rig.Dispatch("desktop.subscribe", kSubscribe);
  returned = true;
  holder.join();
  EXPECT_TRUE(subscribed) << subscribed.error().Text();
  EXPECT_FALSE(first);
  std::lock_guard lock(j->mu);
  EXPECT_EQ(j->topics.size(), 1u);
}

// A host whose sealed snapshots check the fence under the seal; its first snapshot is taken while
// `on_first` runs.
class SealedHost final : public testing::FakeHost, public FencedSnapshotHost {
 public:
  class Seal final : public SnapshotSeal {
   public:
    Status Apply(const std::function<Status()>& fn) override { return fn(); }
  };
  Result<SealedSnapshot> SnapshotForIPC(const kiv::Context&, NativeDocument&, bool) override {
    if (calls++ == 0 && on_first) on_first();
    return SealedSnapshot{Parse(testing::kSnapshot), std::make_shared<Seal>()};
  }
  std::function<void()> on_first;
  std::atomic<int> calls{0};
};

// Under a seal the host holds its own lock, so the check there only tries the journal: a journal
// another call holds at that moment costs the attempt, and the next attempt's capture waits for
// it instead of spending the rest.
TEST_F(ProcessorConcurrencyTest, ASealedSubscribeLosesOneAttemptToAJournalHeldForAMoment) {
  auto host = std::make_shared<SealedHost>();
  FakeClock clock;
  auto p = *Processor::NewProcessor(nullptr, false, false, host, testing::DesktopAuthority, &clock);
  auto window = std::make_shared<testing::FakeWindow>(7, "main");
  auto doc = Rig::NewDocument(window);
  ASSERT_TRUE(p->RegisterDocument(doc));
  auto j = p->JournalFor(doc.get());
  sync::Signal held;
  std::atomic<bool> returned{false};
  std::atomic<bool> hook_done{false};
  std::thread holder;
  host->on_first = [&] {
    const long caller = ::syscall(SYS_gettid);
    holder = std::thread([&, caller] {
      std::lock_guard lock(j->mu);
      held.Fire();
      while (!returned && !(hook_done && ThreadSleeps(caller))) std::this_thread::yield();
    });
    ASSERT_TRUE(held.Wait(kForever));
    hook_done = true;
  };
  auto subscribed = p->Dispatch(WithCallingWindow(kiv::Context::Background(), window), "desktop.subscribe",
                                testing::Wire(kSubscribe));
  returned = true;
  holder.join();
  EXPECT_TRUE(subscribed) << subscribed.error().Text();
  EXPECT_GE(host->calls.load(), 1);
  EXPECT_LE(host->calls.load(), 2);
  std::lock_guard lock(j->mu);
  EXPECT_EQ(j->topics.size(), 1u);
}

TEST_F(ProcessorConcurrencyTest, ResyncMarksAPrepareItRetired) {
  Rig rig;
  ScriptReads(*rig.host);
  ASSERT_TRUE(rig.Dispatch("desktop.subscribe", kSubscribe));
  sync::Signal entered, release;
  std::atomic<bool> first_call{true};
  rig.on_authority = [&] {
    if (first_call.exchange(false)) {
      entered.Fire();
      (void)release.Wait(kForever);
    }
  };
  Result<std::string> prepared = Fail(Error::New("not run"));
  std::thread call([&] {
    prepared = rig.Dispatch(
        "desktop.intent.prepare",
        Command("desktop.intent.prepare",
                R"({"contextGeneration":4,"requestedCommand":"sessions.disconnect","action":{"sessionId":"s-2","generation":1},"requestNonce":"n-1"})"));
  });
  ASSERT_TRUE(entered.Wait(kForever));
  auto j = rig.Journal();
  std::shared_ptr<MutationContinuation> ingress;
  std::string subscription;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(j->mu);
    ASSERT_EQ(j->continuations.size(), 1u);
    ingress = *j->continuations.begin();
    subscription = j->subscriptionID;
    generation = j->subscriptionGeneration;
  }
  auto resynced = rig.Dispatch(
      "desktop.resync", Command("desktop.resync", R"({"contextGeneration":4,"subscriptionId":")" + subscription +
                                                      R"(","subscriptionGeneration":)" + std::to_string(generation) +
                                                      R"(,"requestNonce":"n-2"})"));
  EXPECT_TRUE(resynced) << resynced.error().Text();
  {
    std::lock_guard lock(j->mu);
    EXPECT_EQ(ingress->resyncRetirementControl, j->controlGeneration);
    EXPECT_EQ(j->completedResyncControl, j->controlGeneration);
  }
  ASSERT_TRUE(ingress->Cause());
  EXPECT_TRUE(Is(*ingress->Cause(), ErrSameDocumentResyncRetirement()));
  release.Fire();
  call.join();
  EXPECT_EQ(Text(prepared), "desktop command rejected");
  EXPECT_TRUE(j->intents.empty());
}

TEST_F(ProcessorConcurrencyTest, PublicationsRaceSnapshots) {
  Rig rig;
  ScriptReads(*rig.host);
  ASSERT_TRUE(rig.Dispatch("desktop.subscribe", kSubscribe));
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    const Publication p{"desktop.sessions", "sessions.snapshot", Parse(R"({"revision":1,"sessions":[]})"), false};
    while (!stop) (void)rig.processor->Publish(rig.document, p);
  });
  const std::string snapshot = Command("desktop.snapshot", R"({"contextGeneration":4,"requestNonce":"n-1"})");
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = rig.Dispatch("desktop.snapshot", snapshot);
    if (r) {
      ++answered;
    } else {
      EXPECT_EQ(r.error().Text(), "desktop command rejected");
    }
  }
  stop = true;
  publisher.join();
  auto j = rig.Journal();
  std::lock_guard lock(j->mu);
  EXPECT_TRUE(j->continuations.empty());
  EXPECT_EQ(j->controlGeneration, 2u);
  RecordProperty("answered", answered);
}

// Another thread publishes while each snapshot is taken: every one of the eight attempts sees
// its fence move, and the command gives up.
TEST_F(ProcessorConcurrencyTest, EightCaptureAttemptsAgainstAPublisherThread) {
  Rig rig;
  ScriptReads(*rig.host);
  ASSERT_TRUE(rig.Dispatch("desktop.subscribe", kSubscribe));
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0, published = 0;
  bool stop = false;
  std::thread publisher([&] {
    const Publication p{"desktop.sessions", "sessions.snapshot", Parse(R"({"revision":1,"sessions":[]})"), false};
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || asked > published; });
      if (stop) return;
      lock.unlock();
      EXPECT_TRUE(rig.processor->Publish(rig.document, p));
      lock.lock();
      ++published;
      cv.notify_all();
    }
  });
  rig.host->OnCommand("desktop.snapshot", [&](const kiv::Context&, NativeDocument&, const DesktopConnectCommand&) {
    std::unique_lock lock(mu);
    const int want = ++asked;
    cv.notify_all();
    cv.wait(lock, [&] { return published >= want; });
  });
  const std::string snapshot = Command("desktop.snapshot", R"({"contextGeneration":4,"requestNonce":"n-1"})");
  EXPECT_EQ(Text(rig.Dispatch("desktop.snapshot", snapshot)), "desktop command rejected");
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  publisher.join();
  EXPECT_EQ(asked, 8);
  EXPECT_EQ(rig.Journal()->items.size(), 8u);
  EXPECT_TRUE(rig.Journal()->continuations.empty());
}

TEST_F(ProcessorConcurrencyTest, RetirementDrainsCallsOnEveryThread) {
  Rig rig;
  ScriptReads(*rig.host);
  std::atomic<int> done{0};
  std::vector<std::thread> calls;
  for (int t = 0; t < 8; ++t) {
    calls.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = rig.Dispatch("sessions.list", kList);
        if (!r) {
          const std::string e = r.error().Text();
          EXPECT_TRUE(e == "desktop command rejected" || e == "native document authority unavailable" ||
                      e == "original IPC document drain pending" || e == "desktop snapshot fence changed")
              << e;
        }
      }
      ++done;
    });
  }
  auto r = rig.processor->BeginDocumentRetirement(rig.document);
  ASSERT_TRUE(r);
  for (auto& t : calls) t.join();
  EXPECT_EQ(done.load(), 8);
  ASSERT_TRUE((*r)->Done().Wait(kForever));
  EXPECT_FALSE(rig.document->KeyHeld());
  EXPECT_EQ(rig.processor->JournalFor(rig.document.get()), nullptr);
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
