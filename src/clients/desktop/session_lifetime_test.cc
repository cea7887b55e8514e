// Retained session presentation over a real session manager and an unlocked vault: which
// document owns the sessions, who may reach them, the recovery gap and its deadline, and the
// owner's end when the vault locks. With the option off every document owns its sessions.
#include "clients/desktop/session_lifetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/signal.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/session_list.h"
#include "clients/desktop/session_runtime.h"
#include "clients/focus/arbiter.h"
#include "clients/identity/account_writes_testing.h"
#include "clients/identity/permits_testing.h"
#include "clients/prompts/prompts.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::desktop {
namespace {

// Waits (at most 10 s) for work on other threads.
bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SessionLifetimeTest : public credentials::testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    if (HasFatalFailure()) return;
    runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Vault = std::move(service_);
    runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime->Prompts = prompts::Broker::New(nullptr);
    runtime->Focus = std::make_unique<focus::FocusArbiter>();
    control = std::make_unique<SessionControl>(*runtime, clock);
  }
  void TearDown() override {
    if (runtime) runtime->Close();
  }
  std::shared_ptr<Document> UIDocument(const std::string& id) {
    auto doc = desktopstate::NewDocument(id, 1, nullptr);
    EXPECT_TRUE(runtime->admit(doc));
    return doc;
  }
  // A session the owner's manager entry keeps opening until it is revoked, with its record.
  std::shared_ptr<desktopstate::sessionMeta> Start(const std::shared_ptr<Document>& presenting,
                                                   const std::shared_ptr<Document>& owner) {
    sessions::ConnectRequest request;
    request.Owner = control->presentationSessionOwner(presenting);
    request.OpID = "op-1";
    request.NewEngine = [](const Context& ctx) -> Result<std::shared_ptr<engine::SessionEngine>> {
      sync::Signal never;
      (void)never.Wait(ctx);
      return Fail(ctx.Err().value_or(Error::New("stopped")));
    };
    Result<sessions::ConnectResult> started = runtime->Sessions->Connect(owner->Context(), request);
    EXPECT_TRUE(started) << (started ? "" : started.error().Text());
    auto record = std::make_shared<desktopstate::sessionMeta>();
    if (!started) return record;
    record->id = started->ID;
    record->profile = "p-1";
    record->provider = "vnc";
    record->document = owner;
    std::lock_guard source(runtime->mu);
    runtime->records[started->ID] = record;
    return record;
  }
  bool Live(const std::string& session) {
    auto snap = runtime->Sessions->Snapshot(session);
    return snap && snap->State != sessions::kClosed && snap->State != sessions::kFailed;
  }

  FakeClock clock;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<SessionControl> control;
};

TEST_F(SessionLifetimeTest, OptionOffEveryDocumentOwnsItsSessions) {
  auto doc = UIDocument("ui-1");
  ASSERT_TRUE(bindSessionPresentation(*control, doc, 7));
  EXPECT_FALSE(doc->sessionLifetime) << "no lifetime with the option off";
  Result<std::shared_ptr<Document>> owner = control->sessionDocument(doc);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, doc);
  auto record = Start(doc, doc);
  EXPECT_TRUE(sessionBelongsTo(doc, record));
  EXPECT_FALSE(sessionBelongsTo(UIDocument("ui-2"), record));
  // Recovery is the background transition.
  std::function<Status()> join = BeginPresentationRecovery(*control);
  EXPECT_TRUE(runtime->suspended);
  (void)join();
  doc->Revoke();
  Result<std::shared_ptr<Document>> revoked = control->sessionDocument(doc);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

TEST_F(SessionLifetimeTest, OneLineagePresentsOneDocumentAtATime) {
  runtime->retainSessionPresentation = true;
  auto first = UIDocument("ui-1");
  ASSERT_TRUE(bindSessionPresentation(*control, first, 7));
  ASSERT_TRUE(LifetimeOf(first));
  auto second = UIDocument("ui-2");
  Status refused = bindSessionPresentation(*control, second, 7);
  ASSERT_FALSE(refused) << "the first one still presents";
  EXPECT_EQ(refused.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_FALSE(bindSessionPresentation(*control, UIDocument("ui-3"), 8)) << "another lineage";
  EXPECT_TRUE(bindSessionPresentation(*control, second, 0)) << "lineage 0 binds nothing";
  first->Revoke();
  ASSERT_TRUE(bindSessionPresentation(*control, second, 7));
  EXPECT_EQ(LifetimeOf(second)->presentation(), second);
  EXPECT_FALSE(bindSessionPresentation(*control, UIDocument("ui-4"), 8)) << "another lineage, still";
}

TEST_F(SessionLifetimeTest, SessionsOutliveTheirPresenterThroughTheGapAndTheDeadlineRuns) {
  runtime->retainSessionPresentation = true;
  std::atomic<int> deadlines{0};
  SetPresentationRecoveryDeadline(*runtime, [&deadlines] { ++deadlines; });
  auto ui = UIDocument("ui-1");
  ASSERT_TRUE(bindSessionPresentation(*control, ui, 7));
  Result<std::shared_ptr<Document>> owner = control->sessionDocument(ui);
  ASSERT_TRUE(owner) << owner.error().Text();
  ASSERT_NE(*owner, ui);
  EXPECT_EQ((*owner)->ID.rfind("session-", 0), 0u) << (*owner)->ID;
  EXPECT_EQ((*owner)->Window, nullptr);
  EXPECT_EQ(*control->sessionDocument(ui), *owner) << "one owner for the lineage";
  auto record = Start(ui, *owner);
  EXPECT_TRUE(sessionBelongsTo(ui, record));
  EXPECT_TRUE(control->presentationSessionOwner(ui).Current());
  EXPECT_EQ(control->presentationSessionOwner(ui).DocumentID, (*owner)->ID);

  // The presenter is lost: recovery begins, nobody reaches the sessions, they stay alive.
  std::function<Status()> join = BeginPresentationRecovery(*control);
  EXPECT_FALSE(ui->Current()) << "the former presenter is revoked";
  EXPECT_TRUE(join());
  EXPECT_FALSE(sessionBelongsTo(ui, record));
  EXPECT_FALSE(control->presentationSessionOwner(ui).Current());
  EXPECT_TRUE(Live(record->id));
  EXPECT_TRUE((*owner)->Current());

  // A new document of the lineage takes over within the gap; once ready the gap ends.
  auto next = UIDocument("ui-2");
  ASSERT_TRUE(bindSessionPresentation(*control, next, 7));
  EXPECT_TRUE(sessionBelongsTo(next, record));
  finishPresentationRecovery(next);
  clock.Advance(kPresentationRecoveryGap);
  EXPECT_EQ(deadlines.load(), 0);
  EXPECT_FALSE(runtime->suspended);

  // Lost again and nobody comes: 30 s later the background transition and the deadline hook.
  (void)BeginPresentationRecovery (*control)();
  ASSERT_TRUE(clock.WaitForTimerDueIn(kPresentationRecoveryGap));
  clock.Advance(kPresentationRecoveryGap - std::chrono::milliseconds(1));
  EXPECT_EQ(deadlines.load(), 0);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(deadlines.load(), 1);
  EXPECT_TRUE(runtime->suspended);
}

TEST_F(SessionLifetimeTest, LockingTheVaultRetiresTheOwnerAndClosesItsSessions) {
  runtime->retainSessionPresentation = true;
  auto ui = UIDocument("ui-1");
  ASSERT_TRUE(bindSessionPresentation(*control, ui, 7));
  Result<std::shared_ptr<Document>> owner = control->sessionDocument(ui);
  ASSERT_TRUE(owner) << owner.error().Text();
  auto record = Start(ui, *owner);
  ASSERT_TRUE(Live(record->id));
  ASSERT_TRUE(runtime->Vault->Lock());
  EXPECT_TRUE(Eventually([&] { return !(*owner)->Current() && !Live(record->id); }))
      << "the owner is retired and its session closed";
  EXPECT_FALSE(sessionBelongsTo(ui, record));
  // A new session needs a new owner, and that needs the vault open.
  Result<std::shared_ptr<Document>> locked = control->sessionDocument(ui);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

TEST_F(SessionLifetimeTest, ClosingIsFinal) {
  runtime->retainSessionPresentation = true;
  auto ui = UIDocument("ui-1");
  ASSERT_TRUE(bindSessionPresentation(*control, ui, 7));
  ASSERT_TRUE(control->sessionDocument(ui));
  runtime->Close();
  EXPECT_FALSE(control->presentationSessionOwner(ui).Current());
  EXPECT_FALSE(bindSessionPresentation(*control, desktopstate::NewDocument("ui-2", 1, nullptr), 7));
  EXPECT_FALSE(PresentationAdmissionReady(*runtime));
}

// The account writes of the link runtime, with a step run after each permit preparation.
struct ScriptedWrites final : identity::AccountWriteSource {
  identity::PreparedAccountWrite PrepareAccountWrite(const Context* ctx) override {
    identity::PreparedAccountWrite prepared = inner->PrepareAccountWrite(ctx);
    ++prepared_count;
    if (after_prepare) after_prepare(prepared_count);
    return prepared;
  }
  std::function<void()> OnAccountWriteRetired(std::function<void()> callback) override {
    return inner->OnAccountWriteRetired(std::move(callback));
  }
  std::shared_ptr<identity::permits_testing::FakeAccountWrites> inner =
      std::make_shared<identity::permits_testing::FakeAccountWrites>();
  std::function<void(int)> after_prepare;
  int prepared_count = 0;
};

namespace pt = identity::permits_testing;

struct OwnerPermitRow {
  const char* name;
  bool signed_in;
  // Runs after the n-th preparation.
  std::function<void(pt::FakeCoordinator&, int)> after;
  bool owner_made;
  int preparations;
};
void PrintTo(const OwnerPermitRow& row, std::ostream* os) { *os << row.name; }

class SessionOwnerPermitTest : public SessionLifetimeTest, public ::testing::WithParamInterface<OwnerPermitRow> {};

// A new session's owner is made under the account write permit of the presenting document: a
// permit no longer current, or a sign-in landing while it is made, leaves no owner (and no hook).
TEST_P(SessionOwnerPermitTest, TheOwnerIsMadeOnlyUnderTheAccountsWritePermit) {
  const OwnerPermitRow& row = GetParam();
  auto writes = std::make_shared<ScriptedWrites>();
  pt::FakeCoordinator& coordinator = *writes->inner->coordinator;
  if (row.signed_in) coordinator.SignIn(pt::kObject, std::chrono::hours(1));
  if (row.after) writes->after_prepare = [&coordinator, after = row.after](int n) { after(coordinator, n); };
  accountcomposition::RuzOzarDependencies deps;
  deps.Account = writes;
  deps.Deployment = {"signal.test", "stun.test", "https://signal.test", ""};
  (void)accountcomposition::ConfigureRuzOzar(*runtime, deps);
  ASSERT_TRUE(accountcomposition::RuzOzarRuntimeOf(*runtime));
  runtime->retainSessionPresentation = true;
  auto ui = UIDocument("ui-1");
  ASSERT_TRUE(bindSessionPresentation(*control, ui, 7));
  const std::size_t admitted = runtime->documents.size();
  Result<std::shared_ptr<Document>> owner = control->sessionDocument(ui);
  EXPECT_EQ(writes->prepared_count, row.preparations);
  if (row.owner_made) {
    ASSERT_TRUE(owner) << owner.error().Text();
    EXPECT_EQ(LifetimeOf(ui)->owner(), *owner);
    EXPECT_EQ(writes->inner->Registered(), 1u) << "the owner ends when account writes retire";
    writes->inner->RetireWrites();
    EXPECT_TRUE(Eventually([&] { return !(*owner)->Current(); }));
  } else {
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
    EXPECT_EQ(LifetimeOf(ui)->owner(), nullptr);
    EXPECT_EQ(writes->inner->Registered(), 0u) << "the abandoned owner's hook is dropped";
    EXPECT_EQ(runtime->documents.size(), admitted) << "the abandoned owner was never admitted";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionOwnerPermitTest,
    ::testing::Values(OwnerPermitRow{"signed in", true, nullptr, true, 1},
                      OwnerPermitRow{"signed out", false, nullptr, true, 2},
                      OwnerPermitRow{"account writes retired before the permit is checked", true,
                                     [](pt::FakeCoordinator& c, int n) {
                                       if (n == 1) c.RetireAccountWrites();
                                     },
                                     false, 1},
                      OwnerPermitRow{"a sign-in lands while the owner is made", false,
                                     [](pt::FakeCoordinator& c, int n) {
                                       if (n == 1) c.SignIn(pt::kObject, std::chrono::hours(1));
                                     },
                                     false, 2}));

}  // namespace
}  // namespace kiv::clients::desktop
