#include "clients/accountcomposition/profile_delete.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/library/library.h"
#include "clients/ruri/errors.h"
#include "clients/signin/errors.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store.h"
#include "clients/sessions/sessions_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

std::unique_ptr<desktopstate::Runtime> NewRuntime() {
  return std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
}

TEST(DeleteErrorEnumTest, FirstMatchingClassWins) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::uint8_t want;
  };
  const Error other = Error::New("disk on fire");
  const std::vector<Case> cases = {
      {"none", std::nullopt, 0},
      {"cancelled", Canceled(), 13},
      {"deadline joined with a revision conflict", Error::Join({library::ErrRevisionConflict(), DeadlineExceeded()}), 13},
      {"document revoked", desktopstate::ErrDocumentAuthorityRevoked(), 2},
      {"sign-in lapsed, wrapped", Error::Wrap("commit: ", signin::ErrSessionLapsed()), 2},
      {"revision conflict", library::ErrRevisionConflict(), 3},
      {"vault locked", vault::ErrLocked(), 4},
      {"vault record missing", vault::ErrRecordMissing(), 5},
      {"vault storage failure", vault::privatefile::ErrStorageFailure(), 6},
      {"link unavailable", ruri::ErrUnavailable(), 7},
      {"pairing stale", ruri::ErrPairingStale(), 8},
      {"invalid profile delete", ErrInvalidProfileDelete(), 9},
      {"invalid library", library::ErrInvalidLibrary(), 9},
      {"cleanup pending behind another error", ErrProfileSessionCloseFailed().Because(Error::New(
                                                   "profile credential cleanup pending")),
       11},
      {"session close failed", ErrProfileSessionCloseFailed(), 12},
      {"workspace mutation", Error::New("WORKSPACE_MUTATION_NOT_ADMITTED"), 14},
      {"anything else", other, 1},
      {"a refusal of a revoked document", RefuseProfileDelete(4, desktopstate::ErrDocumentAuthorityRevoked()), 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deleteErrorEnum(c.err), c.want) << c.name;
  }
}

TEST(ProfileDeleteRefusalTest, ReadsAsRefusedAndStillMatchesItsCause) {
  Error refused = RefuseProfileDelete(kStageCommit, vault::ErrLocked());
  EXPECT_EQ(refused.Text(), "profile delete refused");
  EXPECT_TRUE(Is(refused, vault::ErrLocked()));
  EXPECT_EQ(RefusalStage(refused), kStageCommit);
  // A refusal is not wrapped twice: the first stage stands.
  Error again = RefuseProfileDelete(kStageRequest, refused);
  EXPECT_EQ(RefusalStage(again), kStageCommit);
  EXPECT_EQ(RefusalStage(vault::ErrLocked()), 0);
}

TEST(DeleteTraceTest, RowsOutOfBoundsAreDropped) {
  DeleteTrace trace;
  deleteDiagnostic(&trace, 0, std::nullopt, 1, 1, true, false);
  deleteDiagnostic(&trace, 32, std::nullopt, 1, 1, true, false);
  deleteDiagnostic(&trace, 5, std::nullopt, kMaxSafeInteger + 1, 1, true, false);
  deleteDiagnostic(&trace, 5, std::nullopt, 1, kMaxSafeInteger + 1, true, false);
  trace.record(DeleteDiagnosticRow{5, 15, 1, 1, true, false, {}});
  deleteDiagnostic(&trace, 31, ErrInvalidProfileDelete(), kMaxSafeInteger, kMaxSafeInteger, false, false);
  deleteDiagnostic(&trace, 1, ErrInvalidProfileDelete(), 3, 0, false, false);
  const std::vector<DeleteDiagnosticRow> rows = trace.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (DeleteDiagnosticRow{31, 9, kMaxSafeInteger, kMaxSafeInteger, false, false, {}}));
  EXPECT_EQ(rows[1], (DeleteDiagnosticRow{1, 9, 3, 0, false, false, {}}));
}

TEST(ProfileDeleteMarksTest, ASecondDeleteOfAMarkedProfileIsRefused) {
  auto runtime = NewRuntime();
  auto mine = std::make_shared<desktopstate::sessionMeta>();
  mine->id = "s1";
  mine->profile = "p1";
  auto other = std::make_shared<desktopstate::sessionMeta>();
  other->id = "s2";
  other->profile = "p2";
  runtime->records = {{"s1", mine}, {"s2", other}};

  auto first = beginProfileDelete(*runtime, "p1");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front(), mine);
  auto second = beginProfileDelete(*runtime, "p1");
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrProfileSessionCloseFailed()));
  EXPECT_TRUE(beginProfileDelete(*runtime, "p2")) << "another profile is not held back";
  endProfileDelete(*runtime, "p1");
  endProfileDelete(*runtime, "p1");  // a no-op
  EXPECT_TRUE(beginProfileDelete(*runtime, "p1"));

  runtime->closed = true;
  EXPECT_FALSE(beginProfileDelete(*runtime, "p3"));
}

TEST(ProfileDeleteMarksTest, SessionsTheManagerDoesNotKnowAreSkippedAndTheirRecordsRemoved) {
  auto runtime = NewRuntime();
  runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
  auto gone = std::make_shared<desktopstate::sessionMeta>();
  gone->id = "s-gone";
  gone->profile = "p1";
  runtime->records = {{"s-gone", gone}};
  SessionCloseResult r = closeProfileSessions(*runtime, {gone});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.closed, 0);
  EXPECT_TRUE(runtime->records.empty());
}

// A Runtime whose session manager holds sessions of one document for profile p1.
class SessionCloseTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_->Sessions = sessions::Manager::NewManager(0, 0, 0); }
  void TearDown() override {
    // Every engine reports its end, so that the manager's close does not wait out its time-out.
    for (std::size_t i = 0; i < handles_.Count(); ++i) handles_.At(i)->Finish(std::nullopt);
    runtime_->Sessions->Close();
  }
  sessions::Owner Owner() {
    std::weak_ptr<desktopstate::Document> weak = document_;
    return sessions::Owner{document_->ID, document_->Epoch, [weak] {
                             auto d = weak.lock();
                             return d && d->Current();
                           }};
  }
  // A session of p1 reaching `state` through the factory, recorded in the Runtime.
  std::shared_ptr<desktopstate::sessionMeta> Session(const std::string& op, sessions::Factory factory,
                                                     std::string_view state) {
    Result<sessions::ConnectResult> r =
        runtime_->Sessions->Connect(Context::Background(), sessions::ConnectRequest{Owner(), op, std::move(factory)});
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_TRUE(sessions::Eventually([&] {
      auto s = runtime_->Sessions->Snapshot(r->ID);
      return s && s->State == state;
    }));
    auto meta = std::make_shared<desktopstate::sessionMeta>();
    meta->id = r->ID;
    meta->profile = "p1";
    meta->document = document_;
    runtime_->records[r->ID] = meta;
    return meta;
  }

  std::unique_ptr<desktopstate::Runtime> runtime_ = NewRuntime();
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc", 1, nullptr);
  sessions::HandleFactory handles_;
};

TEST_F(SessionCloseTest, AConnectedSessionIsClosedAndAFailedOneOnlyForgotten) {
  auto connected = Session("op-1", handles_.Get(), "connected");
  auto failed = Session("op-2", sessions::FailingFactory(Error::New("no route")), "failed");
  ASSERT_TRUE(connected && failed);
  SessionCloseResult r = closeProfileSessions(*runtime_, {connected, failed});
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.closed, 1);
  EXPECT_GE(handles_.At(0)->Closes(), 1);
  EXPECT_TRUE(runtime_->records.empty()) << "the skipped record goes too";
}

TEST_F(SessionCloseTest, ASessionThatCannotBeClosedKeepsEveryRecord) {
  auto connected = Session("op-1", handles_.Get(), "connected");
  ASSERT_TRUE(connected);
  handles_.At(0)->FailCloses(5);
  SessionCloseResult r = closeProfileSessions(*runtime_, {connected});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(Is(r.status.error(), ErrProfileSessionCloseFailed()));
  EXPECT_EQ(r.closed, 0);
  EXPECT_EQ(runtime_->records.size(), 1u);
}

TEST(CredentialLockTest, ASecondHolderWaitsForTheFirst) {
  auto runtime = NewRuntime();
  std::function<void()> held = lockCredential(*runtime, "c1");
  std::function<void()> other = lockCredential(*runtime, "c2");  // another credential: no wait
  other();
  std::atomic<bool> second_held{false};
  std::promise<void> started;
  std::thread waiter([&] {
    started.set_value();
    std::function<void()> release = lockCredential(*runtime, "c1");
    second_held = true;
    release();
  });
  started.get_future().wait();
  EXPECT_FALSE(second_held.load());
  held();
  held();  // released once only
  waiter.join();
  EXPECT_TRUE(second_held.load());
  // The empty id has a lock of its own.
  std::function<void()> empty = lockCredential(*runtime, "");
  std::function<void()> c1 = lockCredential(*runtime, "c1");
  empty();
  c1();
  // Released, no credential keeps a gate: deletes naming many credentials do not grow the map.
  EXPECT_TRUE(runtime->credentialGates.empty()) << runtime->credentialGates.size() << " gates left";
}

TEST(CredentialLockTest, AGateStaysWhileAWaiterNeedsItAndGoesWithTheLastRelease) {
  auto runtime = NewRuntime();
  std::function<void()> held = lockCredential(*runtime, "c1");
  runtime->mu.ReadLock();
  const std::weak_ptr<std::mutex> gate = runtime->credentialGates.at("c1");
  runtime->mu.ReadUnlock();
  std::atomic<bool> second_held{false};
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  std::thread waiter([&] {
    std::function<void()> release = lockCredential(*runtime, "c1");
    second_held = true;
    go.wait();
    release();
  });
  // The waiter has its copy of the gate once the gate is held three times over (the map, the
  // first holder's and the waiter's).
  for (;;) {
    runtime->mu.ReadLock();
    const long uses = runtime->credentialGates.at("c1").use_count();
    runtime->mu.ReadUnlock();
    if (uses > 2) break;
    std::this_thread::yield();
  }
  held();
  while (!second_held) std::this_thread::yield();
  // The first release leaves the gate the waiter now holds: a third caller must wait on it, not
  // on a new one.
  runtime->mu.ReadLock();
  const bool same = runtime->credentialGates.contains("c1") && runtime->credentialGates.at("c1") == gate.lock();
  runtime->mu.ReadUnlock();
  EXPECT_TRUE(same) << "the held credential's gate left the map";
  let_go.set_value();
  waiter.join();
  EXPECT_TRUE(gate.expired()) << "the map still holds the gate after the last release";
}

TEST(ProfileCredentialTest, TheProfilesCredentialReference) {
  profile::LibrarySnapshot library;
  EXPECT_FALSE(profileCredential("p1", library).found);
  EXPECT_FALSE(*credentialPresent(nullptr, "")) << "an empty id is not present, without a vault";
  EXPECT_TRUE(Is(credentialPresent(nullptr, "c1").error(), vault::ErrLocked()));
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
