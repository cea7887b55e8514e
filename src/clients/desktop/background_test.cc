#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/sync/signal.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/session_runtime.h"
#include "clients/focus/arbiter.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/sessions/manager.h"
#include "clients/streamsessions/reconnect.h"

namespace kiv::clients::desktop {
namespace {

using desktopstate::ResumeOffer;

ByteView View(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

TEST(ResumeIntents, RoundTripAndRefusals) {
  const std::vector<ResumeOffer> offers = {{"o-1", "p-1", "rdp", 3}, {"o-2", "p-2", "stream", 1}};
  const std::string encoded = EncodeResumeIntents(offers);
  EXPECT_EQ(encoded,
            R"({"schema":"mobile-resume-intents-v1","offers":[{"id":"o-1","profileId":"p-1","protocol":"rdp",)"
            R"("priorGeneration":3},{"id":"o-2","profileId":"p-2","protocol":"stream","priorGeneration":1}]})");
  Result<std::vector<ResumeOffer>> back = decodeResumeIntents(View(encoded));
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].Protocol, "stream");
  EXPECT_EQ(decodeResumeIntents(View(EncodeResumeIntents({})))->size(), 0u);
  Result<std::vector<ResumeOffer>> folded = decodeResumeIntents(View(
      R"({"SCHEMA":"mobile-resume-intents-v1","Offers":[{"ID":"o","ProfileId":"p","protocol":"vnc","priorgeneration":2,"extra":1}]})"));
  ASSERT_TRUE(folded) << "names match without regard to case; other members are ignored";
  EXPECT_EQ((*folded)[0].ProfileID, "p");

  std::string nine = R"({"schema":"mobile-resume-intents-v1","offers":[)";
  for (int i = 0; i < 9; ++i) {
    nine += (i ? "," : "") + std::string(R"({"id":"o-)") + std::to_string(i) +
            R"(","profileId":"p","protocol":"rdp","priorGeneration":1})";
  }
  nine += "]}";
  const std::string head = R"({"schema":"mobile-resume-intents-v1","offers":[)";
  const char* refused[] = {
      "",
      R"({"schema":"mobile-resume-intents-v2","offers":[]})",
      R"({"schema":"mobile-resume-intents-v1","offers":null})",
      R"({"schema":"mobile-resume-intents-v1"})",
      R"({"schema":"mobile-resume-intents-v1","offers":[{"id":"","profileId":"p","protocol":"rdp","priorGeneration":1}]})",
      R"({"schema":"mobile-resume-intents-v1","offers":[{"id":"o","profileId":"p","protocol":"ssh","priorGeneration":1}]})",
      R"({"schema":"mobile-resume-intents-v1","offers":[{"id":"o","profileId":"p","protocol":"rdp","priorGeneration":0}]})",
      R"({"schema":"mobile-resume-intents-v1","offers":[{"id":"o","profileId":"p","protocol":"rdp","priorGeneration":1},)"
      R"({"id":"o","profileId":"q","protocol":"vnc","priorGeneration":1}]})",
  };
  for (const char* text : refused) {
    Result<std::vector<ResumeOffer>> r = decodeResumeIntents(View(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), "resume requires explicit user authorization") << text;
  }
  EXPECT_FALSE(decodeResumeIntents(View(nine))) << "nine offers";
  EXPECT_FALSE(decodeResumeIntents(View(head + std::string(16384, ' ') + "]}"))) << "over 16,384 bytes";
}

class BackgroundTest : public credentials::testing::UnlockedVaultTest {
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
  // A session of `provider` whose engine never finishes opening, and its record.
  std::string Start(const std::string& provider, const std::string& profile) {
    sessions::ConnectRequest request;
    request.Owner = DocumentOwner(doc);
    request.OpID = "op-" + profile;
    request.NewEngine = [](const Context& ctx) -> Result<std::shared_ptr<engine::SessionEngine>> {
      sync::Signal never;
      (void)never.Wait(ctx);  // until the session is revoked
      return Fail(ctx.Err().value_or(Error::New("stopped")));
    };
    Result<sessions::ConnectResult> started = runtime->Sessions->Connect(doc->Context(), request);
    EXPECT_TRUE(started);
    auto record = std::make_shared<desktopstate::sessionMeta>();
    record->id = started->ID;
    record->profile = profile;
    record->provider = provider;
    record->document = doc;
    std::lock_guard source(runtime->mu);
    runtime->records[started->ID] = record;
    return started->ID;
  }

  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<SessionControl> control;
  std::shared_ptr<Document> doc;
};

TEST_F(BackgroundTest, LiveSessionsBecomeOffersThatSurviveTheVaultLockAndAreConsumedOnce) {
  Start("rdp", "p-rdp");
  Start("ssh", "p-ssh");
  int next = 0;
  control->SetOfferIDSourceForTesting([&next]() -> Result<std::string> { return "offer-" + std::to_string(++next); });
  control->BeginBackground();
  EXPECT_TRUE(runtime->suspended);
  EXPECT_FALSE(doc->Current());
  {
    std::lock_guard source(runtime->mu);
    ASSERT_EQ(runtime->backgroundOffers.size(), 1u) << "only RDP, VNC and Stream sessions are offered";
    EXPECT_EQ(runtime->backgroundOffers[0].ProfileID, "p-rdp");
    EXPECT_EQ(runtime->backgroundOffers[0].PriorGeneration, 1u);
  }
  control->BeginBackground();  // a second one does nothing
  EXPECT_EQ(next, 1);
  ASSERT_TRUE(control->JoinBackground());
  EXPECT_FALSE(runtime->Vault->State().Unlocked) << "the join locks the vault";
  EXPECT_TRUE(control->JoinBackground()) << "joined once";

  control->Foreground();
  EXPECT_FALSE(runtime->suspended);
  ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), false, AsBytes(credentials::testing::kPassphrase)));
  auto again = desktopstate::NewDocument("doc-2", 1, nullptr);
  Result<std::vector<ResumeOffer>> stored = control->ResumeOffers(again);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].ID, "offer-1");
  EXPECT_EQ((*stored)[0].Protocol, "rdp");

  Result<ResumeOffer> unauthorized = control->ConsumeResumeOffer(again, "offer-1", false);
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().Text(), "resume requires explicit user authorization");
  Result<ResumeOffer> taken = control->ConsumeResumeOffer(again, "offer-1", true);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(taken->ProfileID, "p-rdp");
  EXPECT_FALSE(control->ConsumeResumeOffer(again, "offer-1", true)) << "an offer is taken once";
  EXPECT_TRUE(control->ResumeOffers(again)->empty());
}

// Connecting a profile spends its offer even when the stored offer cannot be taken then (the
// vault is locked): the offer is not listed or taken once the vault is open again.
TEST_F(BackgroundTest, AnOfferSpentByAConnectWhileTheVaultIsLockedIsNotListedAgain) {
  Start("rdp", "p-rdp");
  Start("vnc", "p-vnc");
  int next = 0;
  control->SetOfferIDSourceForTesting([&next]() -> Result<std::string> { return "offer-" + std::to_string(++next); });
  control->BeginBackground();
  ASSERT_TRUE(control->JoinBackground());
  control->Foreground();
  ASSERT_FALSE(runtime->Vault->State().Unlocked);
  auto again = desktopstate::NewDocument("doc-2", 1, nullptr);
  EXPECT_TRUE(control->consumeBackgroundProfileResume(again, "p-rdp")) << "a connect never fails on an offer";
  ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), false, AsBytes(credentials::testing::kPassphrase)));
  Result<std::vector<ResumeOffer>> stored = control->ResumeOffers(again);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->size(), 1u) << "the connected profile's offer is spent";
  EXPECT_EQ((*stored)[0].ProfileID, "p-vnc");
  EXPECT_FALSE(control->ConsumeResumeOffer(again, "offer-1", true)) << "a spent offer is not taken";
  EXPECT_TRUE(control->ConsumeResumeOffer(again, "offer-2", true));
}

TEST_F(BackgroundTest, AnOfferIdThatCannotBeMadeEmptiesTheOffersAndTheTransitionStillCompletes) {
  Start("rdp", "p-1");
  Start("vnc", "p-2");
  int calls = 0;
  control->SetOfferIDSourceForTesting([&calls]() -> Result<std::string> {
    if (++calls == 1) return "offer-1";
    return Fail(Error::New("no randomness"));
  });
  control->BeginBackground();
  {
    std::lock_guard source(runtime->mu);
    EXPECT_TRUE(runtime->backgroundOffers.empty());
  }
  ASSERT_TRUE(control->JoinBackground());
  control->Foreground();
  ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), false, AsBytes(credentials::testing::kPassphrase)));
  EXPECT_TRUE(control->ResumeOffers(desktopstate::NewDocument("doc-2", 1, nullptr))->empty());
}

}  // namespace
}  // namespace kiv::clients::desktop

namespace kiv::clients::desktop {
namespace {

TEST_F(BackgroundTest, PreparingTheResumeRecordStoresTheDocumentsLiveSessionsWithoutEnteringTheBackground) {
  Start("rdp", "p-rdp");
  Start("vnc", "p-vnc");
  Start("ssh", "p-ssh");
  int next = 0;
  control->SetOfferIDSourceForTesting([&next]() -> Result<std::string> { return "prepared-" + std::to_string(++next); });
  ASSERT_TRUE(control->PrepareBackgroundResume(doc));
  EXPECT_FALSE(runtime->suspended);
  EXPECT_TRUE(doc->Current());
  {
    std::lock_guard source(runtime->mu);
    EXPECT_TRUE(runtime->backgroundOffers.empty()) << "the in-memory offers are not touched";
  }
  Result<std::vector<ResumeOffer>> stored = control->ResumeOffers(doc);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->size(), 2u) << "the SSH session is no offer";
  std::set<std::string> profiles;
  for (const ResumeOffer& o : *stored) profiles.insert(o.ProfileID + "/" + o.Protocol);
  EXPECT_EQ(profiles, (std::set<std::string>{"p-rdp/rdp", "p-vnc/vnc"}));

  // Another Document's record replaces the whole record.
  auto other = desktopstate::NewDocument("doc-2", 1, nullptr);
  ASSERT_TRUE(control->PrepareBackgroundResume(other));
  EXPECT_TRUE(control->ResumeOffers(doc)->empty());

  control->SetOfferIDSourceForTesting([]() -> Result<std::string> { return Fail(Error::New("no randomness")); });
  Status no_id = control->PrepareBackgroundResume(doc);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");

  ASSERT_TRUE(runtime->Vault->Lock());
  Status locked = control->PrepareBackgroundResume(doc);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "vault locked");
  doc->Revoke();
  Status revoked = control->PrepareBackgroundResume(doc);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

TEST_F(BackgroundTest, InputFocusFollowsInactiveAndActiveInputButNotWhileInTheBackground) {
  auto reserve = [&] {
    std::shared_ptr<focus::AutomationReservation> r = runtime->Focus->ReserveAutomationOwned();
    const bool got = r != nullptr;
    if (r) r->Release();
    return got;
  };
  ASSERT_TRUE(reserve());
  control->Inactive();
  EXPECT_FALSE(reserve()) << "input stays released while the application is inactive";
  control->ActiveInput();
  EXPECT_TRUE(reserve());

  control->Inactive();
  control->BeginBackground();
  control->ActiveInput();
  EXPECT_FALSE(reserve()) << "a suspended Runtime does not take input back";
}

}  // namespace
}  // namespace kiv::clients::desktop

namespace kiv::clients::desktop {
namespace {

std::vector<std::string> InMemoryProfiles(Runtime& runtime) {
  std::lock_guard source(runtime.mu);
  std::vector<std::string> out;
  for (const ResumeOffer& o : runtime.backgroundOffers) out.push_back(o.ProfileID);
  std::sort(out.begin(), out.end());
  return out;
}

// The life of an offer in memory: kept through the join, emptied by the first reload while the
// vault is locked, loaded from the record once the vault opens at a new epoch, and spent by a
// connect of its profile; a record replaced at the same epoch is not read again.
TEST_F(BackgroundTest, ReloadFollowsTheVaultEpochAndTheRecord) {
  Start("rdp", "p-rdp");
  Start("vnc", "p-vnc");
  int next = 0;
  control->SetOfferIDSourceForTesting([&next]() -> Result<std::string> { return "offer-" + std::to_string(++next); });
  control->BeginBackground();
  ASSERT_TRUE(control->JoinBackground());
  control->Foreground();
  EXPECT_EQ(InMemoryProfiles(*runtime), (std::vector<std::string>{"p-rdp", "p-vnc"}));

  auto again = desktopstate::NewDocument("doc-2", 1, nullptr);
  ASSERT_TRUE(runtime->admit(again));
  control->reloadBackgroundOffers(again);
  EXPECT_TRUE(InMemoryProfiles(*runtime).empty()) << "the join locked the vault";
  EXPECT_EQ(runtime->backgroundOffersEpoch, 0u);

  ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), false, AsBytes(credentials::testing::kPassphrase)));
  const std::uint64_t epoch = runtime->Vault->State().Epoch;
  control->reloadBackgroundOffers(again);
  EXPECT_EQ(InMemoryProfiles(*runtime), (std::vector<std::string>{"p-rdp", "p-vnc"}));
  EXPECT_EQ(runtime->backgroundOffersEpoch, epoch);

  EXPECT_TRUE(control->consumeBackgroundProfileResume(again, "p-rdp"));
  EXPECT_EQ(InMemoryProfiles(*runtime), (std::vector<std::string>{"p-vnc"}));
  Result<std::vector<ResumeOffer>> stored = control->ResumeOffers(again);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->size(), 1u) << "the connect consumed the stored offer too";
  EXPECT_EQ((*stored)[0].ProfileID, "p-vnc");

  // The same epoch: the record is not read again, even once it was replaced.
  ASSERT_TRUE(runtime->Vault->Update(epoch, [](vault::Tx& tx) {
    return tx.Put(kResumeIntentsKey, View(EncodeResumeIntents({{"o-9", "p-other", "stream", 4}})));
  }));
  control->reloadBackgroundOffers(again);
  EXPECT_EQ(InMemoryProfiles(*runtime), (std::vector<std::string>{"p-vnc"}));

  // A new epoch reads the replaced record.
  ASSERT_TRUE(runtime->Vault->Lock());
  ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), false, AsBytes(credentials::testing::kPassphrase)));
  control->reloadBackgroundOffers(again);
  EXPECT_EQ(InMemoryProfiles(*runtime), (std::vector<std::string>{"p-other"}));
  EXPECT_EQ(runtime->backgroundOffersEpoch, runtime->Vault->State().Epoch);
}

// A malformed record, a suppression or a Runtime gone to the background meanwhile leaves the
// in-memory list empty; only a read that succeeds moves the loaded epoch on.
TEST_F(BackgroundTest, ReloadKeepsTheListEmptyWhenTheRecordCannotBeServed) {
  ASSERT_TRUE(runtime->Vault->Lock());
  ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), false, AsBytes(credentials::testing::kPassphrase)));
  const std::uint64_t epoch = runtime->Vault->State().Epoch;
  const std::string good = EncodeResumeIntents({{"o-1", "p-1", "vnc", 2}});
  struct Case {
    const char* what;
    std::string record;
    bool suppressed;
    bool background;
    std::uint64_t loaded_epoch;  // after the reload
  } cases[] = {
      {"a good record", good, false, false, epoch},
      {"a malformed record", R"({"schema":"mobile-resume-intents-v1","offers":null})", false, false, 0},
      {"offers suppressed", good, true, false, 0},
      {"the Runtime in the background", good, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard source(runtime->mu);
      runtime->backgroundOffersEpoch = 0;
      runtime->backgroundOffers = {ResumeOffer{"stale", "p-stale", "rdp", 1}};
      runtime->backgroundResumeSuppressed = c.suppressed;
      runtime->suspended = c.background;
    }
    ASSERT_TRUE(
        runtime->Vault->Update(epoch, [&](vault::Tx& tx) { return tx.Put(kResumeIntentsKey, View(c.record)); }));
    control->reloadBackgroundOffers(doc);
    EXPECT_EQ(InMemoryProfiles(*runtime),
              c.loaded_epoch ? std::vector<std::string>{"p-1"} : std::vector<std::string>{});
    EXPECT_EQ(runtime->backgroundOffersEpoch, c.loaded_epoch);
  }
  std::lock_guard source(runtime->mu);
  runtime->suspended = false;
  runtime->backgroundResumeSuppressed = false;
}

// A snapshot of the projection reloads the offers first.
TEST_F(BackgroundTest, TheProjectionReloadsTheOffersBeforeEachSnapshot) {
  runtime->providers = *providers::NewProviderSet("windows", false, false, true);
  DomainHost host(*runtime, [](const std::shared_ptr<Document>&) -> Result<ProjectionSnapshot> {
    return Fail(Error::New("not published here"));
  });
  Projection projection(host, [](const std::shared_ptr<Document>&) { return LibraryRead{}; });
  projection.SetOfferReloader([this](const std::shared_ptr<Document>& d) { control->reloadBackgroundOffers(d); });
  const std::uint64_t epoch = runtime->Vault->State().Epoch;
  ASSERT_TRUE(runtime->Vault->Update(epoch, [](vault::Tx& tx) {
    return tx.Put(kResumeIntentsKey, View(EncodeResumeIntents({{"o-1", "p-stream", "stream", 3}})));
  }));
  Result<contract::desktopconnectv2::DesktopSnapshot> snap = projection.Snapshot(doc);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(InMemoryProfiles(*runtime), (std::vector<std::string>{"p-stream"}));

  ASSERT_TRUE(runtime->Vault->Lock());
  (void)projection.Snapshot(doc);
  EXPECT_TRUE(InMemoryProfiles(*runtime).empty()) << "a locked vault empties the list at the next snapshot";
}

// Every current Document's live sessions are prepared in turn, the last one's record standing; a
// refused Document's error is joined into the answer while the others are still prepared.
TEST_F(BackgroundTest, PreparingEveryDocumentRunsEachCurrentOneAndJoinsTheirErrors) {
  Start("rdp", "p-rdp");
  Start("ssh", "p-ssh");
  int next = 0;
  control->SetOfferIDSourceForTesting([&next]() -> Result<std::string> { return "all-" + std::to_string(++next); });
  ASSERT_TRUE(control->PrepareAllBackgroundResumes()) << "one current Document";
  Result<std::vector<ResumeOffer>> stored = control->ResumeOffers(doc);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].ProfileID, "p-rdp");
  EXPECT_EQ(next, 1);

  auto revoked = desktopstate::NewDocument("doc-gone", 1, nullptr);
  ASSERT_TRUE(runtime->admit(revoked));
  revoked->Revoke();
  EXPECT_TRUE(control->PrepareAllBackgroundResumes()) << "a Document no longer current is not prepared";
  EXPECT_EQ(next, 2) << "doc-1 prepared again";

  // Offer ids fail: every current Document is still tried and each refusal is joined.
  auto second = desktopstate::NewDocument("doc-2", 1, nullptr);
  ASSERT_TRUE(runtime->admit(second));
  int calls = 0;
  control->SetOfferIDSourceForTesting([&calls]() -> Result<std::string> {
    ++calls;
    return Fail(Error::New("no randomness"));
  });
  Status joined = control->PrepareAllBackgroundResumes();
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().Text().find("DOCUMENT_AUTHORITY_REVOKED"), std::string::npos) << joined.error().Text();
  EXPECT_TRUE(Is(joined.error(), desktopstate::ErrDocumentAuthorityRevoked()));
  EXPECT_EQ(calls, 1) << "only doc-1 owns a live offered session";

  ASSERT_TRUE(runtime->Vault->Lock());
  Status locked = control->PrepareAllBackgroundResumes();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(Is(locked.error(), vault::ErrLocked()));
  std::size_t pieces = 0;
  for (std::size_t at = 0; (at = locked.error().Text().find("vault locked", at)) != std::string::npos; ++at) ++pieces;
  EXPECT_EQ(pieces, 2u) << "both Documents answered: " << locked.error().Text();
}

}  // namespace
}  // namespace kiv::clients::desktop

namespace kiv::clients::desktop {
namespace {

// A reconnect cycle's view of its session that only reads the manager: the cycle's task waits
// for a previous attempt that never ends, so it runs until the cycle is stopped.
class IdleReconnectSession final : public streamsessions::ReconnectSession {
 public:
  IdleReconnectSession(Runtime& runtime, std::string id) : runtime_(runtime), id_(std::move(id)) {}
  bool IsStream() const override { return false; }
  std::optional<sessions::Snapshot> Snapshot() override { return runtime_.Sessions->Snapshot(id_); }
  sessions::Subscription Subscribe() override { return runtime_.Sessions->Subscribe(); }
  Status awaitStreamDrain(const Context&) override { return Ok(); }
  std::mutex& streamDispatch() override { return dispatch_; }
  Result<std::uint64_t> retrySession(const Context&, const std::string&, std::uint64_t,
                                     const std::shared_ptr<streamsessions::ruzOzarReconnect>&) override {
    return Fail(Error::New("no retry here"));
  }
  std::shared_ptr<streamsessions::reconnectAttempt> ruriWork() override { return nullptr; }
  std::optional<bool> StreamSurfaceReady(std::uint64_t) override { return std::nullopt; }
  void DisconnectCompleted(std::uint64_t) override {}
  void Retired(std::string_view, std::uint64_t) override {}

 private:
  Runtime& runtime_;
  const std::string id_;
  std::mutex dispatch_;
};

class BackgroundReconnectTest : public BackgroundTest {
 protected:
  void TearDown() override {
    release.Fire();  // no cycle's task is left waiting, whatever the test saw
    BackgroundTest::TearDown();
  }
  // Gives the session's record a running reconnect cycle on the Runtime's link session tasks.
  // The cycle's task finishes only once `release` has fired.
  std::shared_ptr<streamsessions::ruzOzarReconnect> Reconnecting(const std::string& session) {
    auto cycle = streamsessions::ruzOzarReconnect::New(doc->Context(), 1, false);
    auto previous = std::make_shared<streamsessions::reconnectAttempt>(nullptr);
    {
      std::lock_guard source(runtime->mu);
      runtime->records[session]->reconnect = cycle;
    }
    EXPECT_TRUE(streamsessions::StartRuzOzarReconnectTask(
        runtime->link_session_tasks, std::make_shared<IdleReconnectSession>(*runtime, session), cycle, previous,
        [this] {
          (void)release.Wait(Context::Background());
          // Whether the join had locked the vault while this cycle was still running.
          if (!runtime->Vault->State().Unlocked) locked_while_running = true;
        }));
    previous_attempts.push_back(previous);
    return cycle;
  }
  std::vector<std::string> Offered() {
    std::lock_guard source(runtime->mu);
    std::vector<std::string> out;
    for (const ResumeOffer& o : runtime->backgroundOffers) out.push_back(o.ProfileID);
    std::sort(out.begin(), out.end());
    return out;
  }

  sync::Signal release;
  std::atomic<bool> locked_while_running{false};
  std::vector<std::shared_ptr<streamsessions::reconnectAttempt>> previous_attempts;
};

// Every record's link reconnect is stopped when the Runtime goes to the background, also those
// visited after an offer id could not be made, and the join waits until each cycle has finished
// before it writes the record and locks the vault.
TEST_F(BackgroundReconnectTest, EveryReconnectIsStoppedAndAwaitedEvenAfterAnOfferIdFailed) {
  std::vector<std::shared_ptr<streamsessions::ruzOzarReconnect>> cycles;
  for (int i = 0; i < 3; ++i) cycles.push_back(Reconnecting(Start("stream", "p-" + std::to_string(i))));
  int calls = 0;
  control->SetOfferIDSourceForTesting([&calls]() -> Result<std::string> {
    ++calls;
    return Fail(Error::New("no randomness"));
  });
  control->BeginBackground();
  EXPECT_EQ(calls, 1) << "no offer id is asked for after the first failure";
  EXPECT_TRUE(Offered().empty());
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cycles[i]->snapshot(), (streamsessions::LinkRecovery{"stopped", "none"}));
    EXPECT_FALSE(cycles[i]->active.load());
    EXPECT_TRUE(cycles[i]->ctx().Done()) << "the cycle is cancelled";
  }

  sync::Signal waiting;
  control->SetBeforeReconnectWaitForTesting([&] { waiting.Fire(); });
  std::future<Status> joined = std::async(std::launch::async, [this] { return control->JoinBackground(); });
  auto [limit, stop] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(waiting.Wait(limit)) << "the join never came to the cycles";
  for (const auto& cycle : cycles) EXPECT_FALSE(cycle->done->Fired()) << "a cycle ended before its release";
  release.Fire();
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(joined.get());
  for (const auto& cycle : cycles) EXPECT_TRUE(cycle->done->Fired()) << "the join returned before a cycle ended";
  EXPECT_FALSE(locked_while_running.load()) << "the vault was locked before the cycles finished";
  EXPECT_FALSE(runtime->Vault->State().Unlocked);
}

// A record with a link reconnect is offered whatever its session's state; without one, only a
// connecting or connected session is.
TEST_F(BackgroundReconnectTest, AFailedSessionIsOfferedOnlyWhileItsLinkReconnects) {
  auto failed = [&](const std::string& profile) {
    sessions::ConnectRequest request;
    request.Owner = DocumentOwner(doc);
    request.OpID = "op-" + profile;
    request.NewEngine = [](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      return Fail(Error::New("host offline"));
    };
    Result<sessions::ConnectResult> started = runtime->Sessions->Connect(doc->Context(), request);
    EXPECT_TRUE(started);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<sessions::Snapshot> snap;
    while ((!(snap = runtime->Sessions->Snapshot(started->ID)) || snap->State != sessions::kFailed) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(snap ? snap->State : "", sessions::kFailed);
    auto record = std::make_shared<desktopstate::sessionMeta>();
    record->id = started->ID;
    record->profile = profile;
    record->provider = "stream";
    record->document = doc;
    std::lock_guard source(runtime->mu);
    runtime->records[started->ID] = record;
    return started->ID;
  };
  const std::string reconnecting = failed("p-reconnecting");
  (void)failed("p-failed");
  Start("vnc", "p-live");
  std::shared_ptr<streamsessions::ruzOzarReconnect> cycle = Reconnecting(reconnecting);
  int next = 0;
  control->SetOfferIDSourceForTesting([&next]() -> Result<std::string> { return "offer-" + std::to_string(++next); });
  control->BeginBackground();
  EXPECT_EQ(Offered(), (std::vector<std::string>{"p-live", "p-reconnecting"}));
  release.Fire();
  ASSERT_TRUE(control->JoinBackground());
  EXPECT_TRUE(cycle->done->Fired());
}

}  // namespace
}  // namespace kiv::clients::desktop
