// The resume record leaves no copy of its encoded bytes in freed memory: writing it (a prepared
// document, the background join), reading it (the offers, the projection's reload) and taking an
// offer out of it wipe every buffer that held the record's JSON text. This binary runs on the
// scanning allocator of freed_scan_testing.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "base/sync/signal.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/session_runtime.h"
#include "clients/focus/arbiter.h"
#include "clients/prompts/prompts.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::desktop {
namespace {

class ResumeRecordFreedTest : public credentials::testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    if (HasFatalFailure()) return;
    runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Vault = std::move(service_);
    runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime->Prompts = prompts::Broker::New(nullptr);
    runtime->Focus = std::make_unique<focus::FocusArbiter>();
    control = std::make_unique<SessionControl>(*runtime);
    doc = desktopstate::NewDocument("doc-1", 1, nullptr);
    ASSERT_TRUE(runtime->admit(doc));
  }
  void TearDown() override {
    if (runtime) runtime->Close();
  }
  // A live session of `provider` (its engine never finishes opening) and its record.
  void Start(const std::string& provider, const std::string& profile) {
    sessions::ConnectRequest request;
    request.Owner = DocumentOwner(doc);
    request.OpID = "op-" + profile;
    request.NewEngine = [](const Context& ctx) -> Result<std::shared_ptr<engine::SessionEngine>> {
      sync::Signal never;
      (void)never.Wait(ctx);
      return Fail(ctx.Err().value_or(Error::New("stopped")));
    };
    Result<sessions::ConnectResult> started = runtime->Sessions->Connect(doc->Context(), request);
    ASSERT_TRUE(started) << started.error().Text();
    auto record = std::make_shared<desktopstate::sessionMeta>();
    record->id = started->ID;
    record->profile = profile;
    record->provider = provider;
    record->document = doc;
    std::lock_guard source(runtime->mu);
    runtime->records[started->ID] = record;
  }

  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<SessionControl> control;
  std::shared_ptr<Document> doc;
};

TEST_F(ResumeRecordFreedTest, NoBufferFreedStillHoldsTheEncodedRecord) {
  Start("rdp", "z9");
  Start("vnc", "w4");
  int next = 0;
  // Offer ids alternate: every record written holds the offer "q7" beside "k3".
  control->SetOfferIDSourceForTesting([&next]() -> Result<std::string> { return ++next % 2 ? "q7" : "k3"; });
  // Bytes of the encoded record across its member boundaries: no name or value held apart from
  // the JSON text (the offers in memory, the sessions' records, the JSON tree) has eight of them
  // in a row.
  const std::string encoded_only = R"(":"q7","profil)";
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"a document's live sessions prepared", [&] { ASSERT_TRUE(control->PrepareBackgroundResume(doc)); }},
      {"the offers read",
       [&] {
         Result<std::vector<desktopstate::ResumeOffer>> offers = control->ResumeOffers(doc);
         ASSERT_TRUE(offers) << offers.error().Text();
         EXPECT_EQ(offers->size(), 2u);
       }},
      {"the projection's reload",
       [&] {
         control->reloadBackgroundOffers(doc);
         std::lock_guard source(runtime->mu);
         EXPECT_EQ(runtime->backgroundOffers.size(), 2u);
       }},
      {"an offer taken out",
       [&] {
         Result<desktopstate::ResumeOffer> taken = control->ConsumeResumeOffer(doc, "k3", true);
         ASSERT_TRUE(taken) << taken.error().Text();
       }},
      {"the background join",
       [&] {
         control->BeginBackground();
         ASSERT_TRUE(control->JoinBackground());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::kiv::testing::FreedMemoryScan scan(AsBytes(encoded_only));
    c.run();
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  // The join wrote the record of both sessions before it locked the vault.
  ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), false, AsBytes(credentials::testing::kPassphrase)));
  runtime->suspended = false;
  auto again = desktopstate::NewDocument("doc-2", 1, nullptr);
  Result<std::vector<desktopstate::ResumeOffer>> stored = control->ResumeOffers(again);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->size(), 2u);
}

}  // namespace
}  // namespace kiv::clients::desktop
