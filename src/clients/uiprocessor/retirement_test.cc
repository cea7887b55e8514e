// Document retirement: the document is denied at once and the window freed, and the key and the
// journal stay until every admitted command has finished and every reader has let go, however
// long that takes.
#include "clients/uiprocessor/retirement.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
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

class RetirementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

const kiv::Context kForever = kiv::Context::Background();

TEST_F(RetirementTest, AnIdleDocumentCompletesAtOnce) {
  Rig rig;
  auto r = rig.processor->BeginDocumentRetirement(rig.document);
  ASSERT_TRUE(r);
  EXPECT_FALSE(rig.document->Current());
  ASSERT_TRUE((*r)->Done().Wait(kForever));
  EXPECT_TRUE((*r)->Result());
  EXPECT_FALSE(rig.document->KeyHeld());
  EXPECT_EQ(rig.Journal(), nullptr);
  // Beginning again gives the same retirement.
  auto again = rig.processor->BeginDocumentRetirement(rig.document);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), r->get());
}

// Whoever saw the drain done may tear down at once what the retirement referred to, so by then
// neither it nor its worker holds the document: only the rig does, and the retirement is held by
// its caller and by the document alone.
TEST_F(RetirementTest, ADoneRetirementNoLongerHoldsTheDocument) {
  for (int round = 0; round < 200; ++round) {
    Rig rig;
    auto r = rig.processor->BeginDocumentRetirement(rig.document);
    ASSERT_TRUE(r);
    const sync::Signal& done = (*r)->Done();
    while (!done.Fired()) std::this_thread::yield();
    const long documents = rig.document.use_count();
    const long retirements = r->use_count();
    ASSERT_EQ(documents, 1) << "round " << round;
    ASSERT_EQ(retirements, 2) << "round " << round;
  }
}

TEST_F(RetirementTest, ACommandIgnoringCancellationHoldsTheDrainWithoutTimeOut) {
  Rig rig;
  sync::Signal entered, release;
  rig.host->OnCommand("sessions.list", [&](const kiv::Context&, NativeDocument&, const DesktopConnectCommand&) {
    entered.Fire();
    (void)release.Wait(kForever);  // ignores its own cancellation
  });
  Result<std::string> reply = Fail(Error::New("not run"));
  std::thread call([&] { reply = rig.Dispatch("sessions.list", Command("sessions.list", R"({"contextGeneration":4,"requestNonce":"n-1"})")); });
  ASSERT_TRUE(entered.Wait(kForever));
  auto j = rig.Journal();
  auto r = rig.processor->BeginDocumentRetirement(rig.document);
  ASSERT_TRUE(r);
  EXPECT_FALSE(j->active);
  EXPECT_EQ(j->controlGeneration, 2u);
  // The window is free for a new document at once; the old journal still counts.
  EXPECT_TRUE(rig.processor->RegisterDocument(Rig::NewDocument(rig.window)));
  EXPECT_EQ(rig.processor->JournalFor(rig.document.get()), j);
  // However long the clock runs, the drain waits for the command.
  rig.clock.Advance(std::chrono::hours(24));
  EXPECT_EQ((*r)->Result().error().Text(), "original IPC document drain pending");
  EXPECT_TRUE(rig.document->KeyHeld());
  release.Fire();
  call.join();
  EXPECT_EQ(reply ? "reply" : reply.error().Text(), "desktop command rejected");
  ASSERT_TRUE((*r)->Done().Wait(kForever));
  EXPECT_FALSE(rig.document->KeyHeld());
  EXPECT_EQ(rig.processor->JournalFor(rig.document.get()), nullptr);
}

TEST_F(RetirementTest, AReaderDelaysCompletionUntilItReleases) {
  Rig rig;
  auto [lock, held] = rig.document->TryReadLockForNativeStage();
  ASSERT_TRUE(held);
  auto r = rig.processor->BeginDocumentRetirement(rig.document);
  ASSERT_TRUE(r);
  // The reader is still inside: completion cannot take the document's write hold.
  EXPECT_FALSE((*r)->Result());
  lock.Release();
  lock.Release();  // once only
  ASSERT_TRUE((*r)->Done().Wait(kForever));
  EXPECT_FALSE(rig.document->KeyHeld());
  EXPECT_FALSE(rig.document->TryReadLockForNativeStage().second);
}

TEST_F(RetirementTest, ControlGenerationAtItsBoundEndsAtZero) {
  Rig rig;
  rig.Journal()->controlGeneration = kMaxPageGeneration;
  auto j = rig.Journal();
  auto r = rig.processor->BeginDocumentRetirement(rig.document);
  ASSERT_TRUE(r);
  EXPECT_EQ(j->controlGeneration, 0u);
  ASSERT_TRUE((*r)->Done().Wait(kForever));
}

TEST_F(RetirementTest, ForeignAndUnknownDocumentsAreLeftAlone) {
  Rig rig;
  Rig other;
  EXPECT_EQ(rig.processor->BeginDocumentRetirement(other.document).error().Text(), "foreign IPC document");
  EXPECT_TRUE(other.document->Current());
  EXPECT_EQ(rig.processor->BeginDocumentRetirement(nullptr).error().Text(), "original IPC document unavailable");
  // RevokeDocument leaves a document owned by another processor alone.
  rig.processor->RevokeDocument(other.document);
  EXPECT_TRUE(other.document->Current());
}

TEST_F(RetirementTest, RevocationWipesTheKeyAndStalesItsStamp) {
  Rig rig;
  auto stamp = rig.document->LifetimeCurrentnessStamp();
  ASSERT_TRUE(stamp);
  auto key = rig.document->PublicKeyBase64();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 44u);
  EXPECT_EQ(key->back(), '=');
  rig.processor->RevokeDocument(rig.document);
  auto r = rig.processor->BeginDocumentRetirement(rig.document);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Done().Wait(kForever));
  EXPECT_FALSE(rig.document->Current());
  EXPECT_EQ(rig.document->PublicKeyBase64().error().Text(), "native document authority revoked");
  EXPECT_EQ(rig.document->Commit([] { return Ok(); }).error().Text(), "native document authority revoked");
  EXPECT_FALSE(rig.document->LifetimeCurrentnessStamp());
  auto again = stamp->frontier->Capture();
  ASSERT_TRUE(again);
  EXPECT_NE(again->revision, stamp->revision);
  NativeReplyFields fields;
  EXPECT_EQ(rig.document->signV3(AsBytes(std::string("{}")), fields).error().Text(),
            "native document authority revoked");
}


// A seeded run of page loads, revocations, stale pages, commands and publications over three
// windows: a window whose page is current answers its commands, one whose page went away refuses
// them and takes a new page, and once every retirement has drained the processor holds a journal
// for the current pages alone and no retired page keeps its key.
TEST_F(RetirementTest, ASeededSequenceOfPagesAndCommandsNeverStrandsAWindow) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto host = std::make_shared<testing::FakeHost>();
    DesktopReplyResult listed;
    listed.SessionList = *json::DecodeStrict(R"({"revision":1,"sessions":[]})",
                                             json::Limits(1 << 10, 8, {json::DepthRule::Scalars::kDoNotCount,
                                                                       json::DepthRule::Root::kLevel1}));
    host->Script("sessions.list", listed);
    FakeClock clock;
    Rig shape;  // only for its authority
    auto processor = *Processor::NewProcessor(nullptr, false, false, host, shape.Authority(), &clock);
    std::vector<std::shared_ptr<testing::FakeWindow>> windows;
    for (std::uint64_t id = 1; id <= 3; ++id) windows.push_back(std::make_shared<testing::FakeWindow>(id, "w"));
    std::map<std::uint64_t, std::shared_ptr<NativeDocument>> page;  // the window's last registered page
    std::vector<std::shared_ptr<NativeDocument>> all;
    const std::string list = Command("sessions.list", R"({"contextGeneration":4,"requestNonce":"n-1"})");
    for (int step = 0; step < 120; ++step) {
      const auto& window = windows[random() % windows.size()];
      auto& current = page[window->ID()];
      const bool live = current && current->Current();
      switch (random() % 5) {
        case 0: {  // a new page loads in the window
          auto next = Rig::NewDocument(window);
          Status s = processor->RegisterDocument(next);
          if (live) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().Text(), "native product document already registered");
          } else {
            ASSERT_TRUE(s) << "step " << step << ": " << s.error().Text();
            current = next;
            all.push_back(next);
          }
          break;
        }
        case 1:  // the transport revokes the page
          if (current) processor->RevokeDocument(current);
          break;
        case 2:  // the page goes stale by itself (navigation)
          if (current) current->deny();
          break;
        case 3: {  // a command from the window
          Result<std::string> reply =
              processor->Dispatch(WithCallingWindow(kiv::Context::Background(), window), "sessions.list", testing::Wire(list));
          if (live) {
            EXPECT_TRUE(reply) << "step " << step << ": " << reply.error().Text();
          } else {
            EXPECT_FALSE(reply) << "step " << step;
          }
          break;
        }
        default: {  // a publication for the window
          Status s = processor->PublishForWindow(window->ID(), Publication{"desktop.sessions", "sessions.snapshot",
                                                                           json::Value(json::Object{}), false});
          // Nothing subscribed: refused either way, and never a crash.
          EXPECT_FALSE(s);
          break;
        }
      }
    }
    EXPECT_GT(host->Calls("sessions.list"), 0);
    // Every page that is no longer current drains; only the current ones keep a journal and a key.
    for (const auto& d : all) {
      if (d->Current()) continue;
      auto r = processor->BeginDocumentRetirement(d);
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_TRUE((*r)->Done().Wait(kForever));
      EXPECT_EQ(processor->JournalFor(d.get()), nullptr);
      EXPECT_FALSE(d->KeyHeld());
    }
    for (const auto& w : windows) {
      auto& current = page[w->ID()];
      if (current && current->Current()) {
        EXPECT_NE(processor->JournalFor(current.get()), nullptr);
        continue;
      }
      // A window whose page went away always takes a new one.
      auto next = Rig::NewDocument(w);
      Status s = processor->RegisterDocument(next);
      EXPECT_TRUE(s) << s.error().Text();
    }
  }
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
