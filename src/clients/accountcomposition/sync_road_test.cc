// Two devices of one account, each with its own device library, actor and sync cycle, against
// the sync service stand-in: an edit made on one reaches the other, and a conflicting edit is
// prepared and settled as a conflict intent and then reaches both.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/json/lenient.h"
#include "clients/accountcomposition/sync_conflicts.h"
#include "clients/accountcomposition/sync_cycle.h"
#include "clients/accountcomposition/sync_presentation.h"
#include "clients/accountcomposition/sync_testing.h"
#include "clients/devicelibrary/model.h"
#include "clients/sync/fixture_testing.h"
#include "clients/syncstaging/staging.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace dl = devicelibrary;
using testing::FakeAccount;
using testing::FakeCustody;
using testing::FakeDispatcher;

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendCanonicalString(out, text);
  return out;
}

// A folder edit as the editor stores it: no revision yet, edited now.
dl::SyncRecord FolderEdit(const std::string& id, const std::string& name, const std::string& at) {
  const std::string doc = "{\"id\":" + Quoted(id) + ",\"name\":" + Quoted(name) +
                          ",\"parentId\":null,\"sort\":0,\"defaults\":{},\"createdAt\":\"" + at +
                          "\",\"updatedAt\":\"" + at + "\"}";
  const std::string e = "{\"type\":\"folder\",\"id\":" + Quoted(id) +
                        ",\"revision\":{\"wallTime\":\"\",\"counter\":0,\"actorId\":\"\"},\"deleted\":false,\"doc\":" +
                        doc + "}";
  Result<dl::SyncRecord> record = dl::DecodeDeviceRecord(e);
  if (!record) std::abort();
  return *record;
}

// Every text of an error's chain, for a failure message.
std::string Chain(const Error& err) {
  std::string out = err.Text();
  if (std::optional<sync::ServiceFailure> f = sync::ServiceFailureOf(err)) out += " [" + f->Code + "]";
  for (const Error& cause : err.Causes()) out += " <- " + Chain(cause);
  return out;
}

struct Device {
  std::optional<platform::TempRoot> root;
  std::unique_ptr<FakeCustody> custody;
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  FakeDispatcher dispatcher;
  std::shared_ptr<syncCycle> cycle;
  std::shared_ptr<sync::NativeCoordinator> coordinator;
  std::unique_ptr<syncActionAuthority> actions;
  int local_writes = 0;

  const std::string principal() const { return account->Principal(); }

  dl::DeviceCompartment Compartment() {
    Result<dl::DeviceSnapshot> s = custody->repository().Snapshot();
    if (!s || !s->Compartments.value().count(principal())) return dl::NewDeviceCompartment("", "");
    return s->Compartments.value().at(principal());
  }
  // The name of folder `id` in the installed graph, or empty.
  std::string FolderName(const std::string& id) {
    dl::DeviceCompartment c = Compartment();
    if (!c.Graph.has_value()) return {};
    const dl::Map<dl::SyncRecord>* folders = c.Graph.value().Records.ForKind("folder");
    if (folders == nullptr || !folders->value().count(id)) return {};
    return safeDeviceName(folders->value().at(id), "");
  }
  // An edit made now, or `later` than now (within the service's tolerance of clocks ahead).
  Status Edit(const std::string& id, const std::string& name, Duration later = Duration(0)) {
    dl::DeviceRepository& repo = custody->repository();
    Result<dl::DeviceSnapshot> s = repo.Snapshot();
    if (!s) return Fail(s.error());
    const std::string at = syncstaging::FormatDeviceTime(
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(later));
    return repo.SaveCandidate(Context::Background(), s->Generation, principal(), at, FolderEdit(id, name, at));
  }
  // One sync-now: refresh and pull, then push.
  Status Sync() {
    Result<bool> ready = coordinator->RefreshAndPull(Context::Background());
    if (!ready) return Fail(ready.error());
    if (!*ready) return Ok();
    return coordinator->Push(Context::Background());
  }
};

class SyncRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = std::make_unique<sync::testing::SyncServiceFixture>(
        std::vector<std::pair<std::string, std::string>>{{"token-a", a_.principal()}, {"token-b", b_.principal()}},
        std::vector<sync::testing::FixtureActor>{});
    ASSERT_TRUE(fixture_->started());
    Open(a_, "token-a");
    Open(b_, "token-b");
  }
  void Open(Device& d, const std::string& token) {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    d.root.emplace(std::move(*root));
    Result<std::unique_ptr<FakeCustody>> custody = FakeCustody::Open(d.root->path() + "/data");
    ASSERT_TRUE(custody) << custody.error().Text();
    d.custody = std::move(*custody);
    d.dispatcher.bearer = token;
    syncCycle::Parts parts;
    parts.dispatcher = &d.dispatcher;
    parts.custody = d.custody.get();
    parts.account = d.account;
    parts.baseURL = fixture_->Origin();
    parts.client = fixture_->Client();
    Result<syncCycle::Built> built = syncCycle::newSyncCycle(std::move(parts));
    ASSERT_TRUE(built) << built.error().Text();
    d.cycle = built->cycle;
    d.coordinator = built->coordinator;
    d.actions = std::make_unique<syncActionAuthority>(d.account, d.custody.get(), [&d] { ++d.local_writes; });
    ASSERT_TRUE(d.cycle->preference().SetEnabled(true));
  }

  std::unique_ptr<sync::testing::SyncServiceFixture> fixture_;
  Device a_, b_;
};

TEST_F(SyncRoadTest, TwoDevicesConvergeAndSettleAConflict) {
  // Both enrol their own actor and install the empty head.
  ASSERT_TRUE(a_.Sync()) << fixture_->Output();
  ASSERT_TRUE(b_.Sync()) << fixture_->Output();
  ASSERT_TRUE(a_.account->Actor());
  ASSERT_TRUE(b_.account->Actor());
  EXPECT_NE(a_.account->Actor()->ActorID, b_.account->Actor()->ActorID);

  // An edit on A reaches B.
  ASSERT_TRUE(a_.Edit("f1", "Alpha"));
  Status pushed = a_.Sync();
  ASSERT_TRUE(pushed) << Chain(pushed.error()) << fixture_->Output();
  EXPECT_EQ(a_.FolderName("f1"), "Alpha");
  EXPECT_TRUE(a_.Compartment().Candidates.value().empty());
  ASSERT_TRUE(b_.Sync()) << fixture_->Output();
  EXPECT_EQ(b_.FolderName("f1"), "Alpha");

  // B renames it, but its push does not go through: the edit stays staged and sent.
  ASSERT_TRUE(b_.Edit("f1", "From B"));
  Result<bool> ready = b_.coordinator->RefreshAndPull(Context::Background());
  ASSERT_TRUE(ready && *ready);
  fixture_->Script({"fail:MERGE_CONFLICT:409"});
  Status refused = b_.coordinator->Push(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(SyncV3FailureStage(refused.error()), "SYNC_ACTIVATION_PUSH_CONFLICT") << Chain(refused.error());
  dl::DeviceCompartment staged = b_.Compartment();
  ASSERT_EQ(staged.Stages.value().size(), 1u);
  const dl::DeviceStage stage = staged.Stages.value().begin()->second;
  ASSERT_TRUE(stage.Sent);

  // Meanwhile the account's head gets another copy of that very version (same revision, other
  // content), written through A's session.
  Result<std::string> record = dl::EncodeDeviceRecord(stage.Record);
  ASSERT_TRUE(record);
  const std::string theirs = "\"name\":\"From B\"";
  const std::size_t at = record->find(theirs);
  ASSERT_NE(at, std::string::npos) << *record;
  const std::string forged = record->substr(0, at) + "\"name\":\"Other copy\"" + record->substr(at + theirs.size());
  Status wrote = withSyncSession(&a_.dispatcher, Context::Background(), [&](const Context& ctx) -> Status {
    Result<sync::SecureSnapshot> head = a_.cycle->transport().Pull(ctx, "");
    if (!head) return Fail(head.error());
    const std::string blob = R"({"v":1,"generatedAt":"2026-03-01T09:15:00.250Z","deviceId":"dev-x","libraryVersion":1,)"
                             R"("records":[)" + forged + "]}";
    Result<sync::MutationResult> pushed = a_.cycle->transport().Push(
        ctx, sync::testing::NewServiceID(), {head->ETag, head->Generation}, AsBytes(blob));
    if (!pushed) return Fail(pushed.error());
    return Ok();
  });
  ASSERT_TRUE(wrote) << Chain(wrote.error()) << fixture_->Output();

  // B's next pull finds its sent version disagreeing with the head's: a conflict.
  Result<bool> pulled = b_.coordinator->RefreshAndPull(Context::Background());
  ASSERT_TRUE(pulled) << Chain(pulled.error());
  Result<dl::DeviceSnapshot> snapshot = b_.custody->repository().Snapshot();
  ASSERT_TRUE(snapshot);
  std::vector<SyncV3ConflictSummary> conflicts = deviceConflictSummaries(b_.principal(), *snapshot);
  ASSERT_EQ(conflicts.size(), 1u) << fixture_->Output();
  EXPECT_EQ(conflicts[0].RecordType, "folder");
  EXPECT_EQ(conflicts[0].Kind, "concurrent");
  EXPECT_EQ(conflicts[0].DisplayName, "Sync conflict: record versions disagree · From B");
  EXPECT_EQ(b_.FolderName("f1"), "Other copy");

  // B keeps its own version: prepare, settle, push.
  Result<SyncV3PreparedIntent> intent = b_.actions->Prepare(Context::Background(), "repairConflict", {conflicts[0].ID});
  ASSERT_TRUE(intent) << intent.error().Text();
  Result<SyncV3SettleOutcome> settled = b_.actions->Settle(Context::Background(), intent->IntentID, "repairConflict");
  ASSERT_TRUE(settled) << settled.error().Text();
  EXPECT_EQ(b_.local_writes, 1);
  snapshot = b_.custody->repository().Snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(deviceConflictSummaries(b_.principal(), *snapshot).empty());
  Status resolved = b_.Sync();
  ASSERT_TRUE(resolved) << resolved.error().Text() << fixture_->Output();
  EXPECT_EQ(b_.FolderName("f1"), "From B");

  // And A converges on it.
  ASSERT_TRUE(a_.Sync()) << fixture_->Output();
  EXPECT_EQ(a_.FolderName("f1"), "From B");
  EXPECT_TRUE(a_.Compartment().Conflicts.value().empty());
}

// Two devices edit one record, B a second before A (both after the version they started from):
// whichever pushes first, the service keeps the later edit, and both devices end on it with
// nothing left staged and no conflict.
TEST_F(SyncRoadTest, TheLaterEditWinsWhateverThePushOrder) {
  ASSERT_TRUE(a_.Sync()) << fixture_->Output();
  ASSERT_TRUE(b_.Sync()) << fixture_->Output();
  struct Order {
    const char* name;
    bool later_first;
  };
  int round = 0;
  for (const Order order : {Order{"the later edit pushed first", true}, Order{"the earlier edit pushed first", false}}) {
    SCOPED_TRACE(order.name);
    const std::string id = "f" + std::to_string(++round);
    ASSERT_TRUE(a_.Edit(id, "Start"));
    ASSERT_TRUE(a_.Sync()) << fixture_->Output();
    ASSERT_TRUE(b_.Sync()) << fixture_->Output();
    ASSERT_EQ(b_.FolderName(id), "Start");

    ASSERT_TRUE(b_.Edit(id, "EarlierB", std::chrono::seconds(1)));
    ASSERT_TRUE(a_.Edit(id, "LaterA", std::chrono::seconds(2)));
    Device& first = order.later_first ? a_ : b_;
    Device& second = order.later_first ? b_ : a_;
    Status pushed = first.Sync();
    ASSERT_TRUE(pushed) << Chain(pushed.error()) << fixture_->Output();
    pushed = second.Sync();
    ASSERT_TRUE(pushed) << Chain(pushed.error()) << fixture_->Output();
    ASSERT_TRUE(first.Sync()) << fixture_->Output();

    for (Device* d : {&a_, &b_}) {
      EXPECT_EQ(d->FolderName(id), "LaterA");
      dl::DeviceCompartment c = d->Compartment();
      EXPECT_TRUE(c.Stages.value().empty());
      EXPECT_TRUE(c.Candidates.value().empty());
      EXPECT_TRUE(c.Conflicts.value().empty());
    }
  }
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
