// Preparing and settling conflict intents on a real device library seeded with conflicts: which
// actions each conflict allows, the summary each gets, and what a settle refuses.
#include "clients/accountcomposition/sync_conflicts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/json/lenient.h"
#include "clients/accountcomposition/sync_presentation.h"
#include "clients/accountcomposition/sync_testing.h"
#include "clients/devicelibrary/graph_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace dl = devicelibrary;
using testing::FakeAccount;
using testing::FakeCustody;

const std::string kPrincipal = std::string(dl::testing::kAccountA);

// A credential record named `name` (the stock one is always "Work").
dl::SyncRecord NamedCredential(const std::string& id, const dl::Revision& revision, const std::string& name) {
  const std::string doc = "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"kind\":\"password\",\"updatedAt\":\"" +
                          revision.WallTime + "\"}";
  const std::string e = "{\"type\":\"credentialMetadata\",\"id\":\"" + id + "\",\"revision\":" +
                        *json::EncodeCanonical(revision) + ",\"deleted\":false,\"doc\":" + doc + "}";
  Result<dl::SyncRecord> record = dl::DecodeDeviceRecord(e);
  if (!record) std::abort();
  return *record;
}

std::string Handle(const std::string& kind, const std::string& id) { return "h-" + kPrincipal + "-" + kind + "-" + id; }

class SyncConflictsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    Result<std::unique_ptr<FakeCustody>> custody = FakeCustody::Open(root_->path() + "/data");
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = std::move(*custody);
    Seed();
    authority_ = std::make_unique<syncActionAuthority>(std::make_shared<FakeAccount>(), custody_.get(),
                                                       [this] { ++local_writes_; }, &clock_);
  }

  // f1: an ordinary conflict; f2: a conflict with a newer local edit; c1: a credential conflict
  // with a newer local edit.
  void Seed() {
    dl::DeviceCompartment c = dl::testing::GraphCompartment(kPrincipal);
    const dl::Revision left = dl::testing::Rev("2026-03-01T09:15:00.250Z", 1);
    const dl::Revision right = dl::testing::Rev("2026-03-01T10:00:00.000Z", 2);
    const dl::Revision local = dl::testing::Rev("2026-03-01T11:00:00.000Z", 0);
    for (const std::string id : {"f1", "f2"}) dl::testing::AddRecord(c, dl::testing::FolderRecord(id, {}, {}, right));
    dl::testing::AddRecord(c, dl::testing::CredentialRecord("c1", right));
    c.Conflicts.Set({});
    for (const std::string id : {"f1", "f2"}) {
      c.Conflicts.mutable_value()->push_back(dl::DeviceConflict{
          {"folder", id}, dl::testing::FolderRecord(id, {}, {}, left), dl::testing::FolderRecord(id, {}, {}, right)});
    }
    c.Conflicts.mutable_value()->push_back(dl::DeviceConflict{
        {"credentialMetadata", "c1"}, dl::testing::CredentialRecord("c1", left), dl::testing::CredentialRecord("c1", right)});
    auto candidate = [&](const dl::SyncRecord& record) {
      dl::DeviceCandidate n;
      n.Record = record;
      n.EditedAt = local.WallTime;
      n.Sequence = 12;
      return n;
    };
    (*c.Candidates.mutable_value())[dl::IdentityKey("folder", "f2")] = candidate(dl::testing::FolderRecord("f2", {}, {}, local));
    (*c.Candidates.mutable_value())[dl::IdentityKey("credentialMetadata", "c1")] =
        candidate(NamedCredential("c1", local, "Home"));
    dl::testing::Rebuild(c);
    dl::DeviceRepository& repo = custody_->repository();
    Result<dl::DeviceSnapshot> now = repo.Snapshot();
    ASSERT_TRUE(now);
    Status s = repo.transactGuarded(Context::Background(), now->Generation, true, nullptr, [&](dl::DeviceSnapshot& next) {
      next.Sequence = std::max<std::uint64_t>(next.Sequence, 20);
      if (!next.Compartments.has_value()) next.Compartments.Set({});
      (*next.Compartments.mutable_value())[kPrincipal] = c;
      return Ok();
    });
    ASSERT_TRUE(s) << s.error().Text();
  }

  std::vector<SyncV3ConflictSummary> Summaries() {
    Result<dl::DeviceSnapshot> snapshot = custody_->repository().Snapshot();
    EXPECT_TRUE(snapshot);
    return snapshot ? deviceConflictSummaries(kPrincipal, *snapshot) : std::vector<SyncV3ConflictSummary>{};
  }

  // Any later transaction moves the device library's generation on.
  void TouchLibrary() {
    dl::DeviceRepository& repo = custody_->repository();
    Result<dl::DeviceSnapshot> now = repo.Snapshot();
    ASSERT_TRUE(now);
    ASSERT_TRUE(repo.transactGuarded(Context::Background(), now->Generation, true, nullptr,
                                     [](dl::DeviceSnapshot& next) {
                                       ++next.Sequence;
                                       return Ok();
                                     }));
  }

  FakeClock clock_;
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<FakeCustody> custody_;
  std::unique_ptr<syncActionAuthority> authority_;
  std::atomic<int> local_writes_{0};
  Context ctx_ = Context::Background();
};

TEST_F(SyncConflictsTest, SummariesOfferTheActionsEachConflictAllows) {
  std::vector<SyncV3ConflictSummary> s = Summaries();
  ASSERT_EQ(s.size(), 3u);
  // Sorted by handle: credentialMetadata-c1, folder-f1, folder-f2.
  EXPECT_EQ(s[0].ID, Handle("credentialMetadata", "c1"));
  EXPECT_EQ(s[0].AllowedActions, std::vector<std::string>{"abandonConflict"});
  EXPECT_EQ(s[1].ID, Handle("folder", "f1"));
  EXPECT_EQ(s[1].AllowedActions, (std::vector<std::string>{"repairConflict", "abandonConflict"}));
  EXPECT_EQ(s[1].DisplayName, "Sync conflict: record versions disagree · Folder");
  EXPECT_EQ(s[1].CreatedAt, "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(s[1].Kind, "concurrent");
  EXPECT_EQ(s[2].AllowedActions, std::vector<std::string>{"repairConflict"});
  EXPECT_EQ(s[2].DisplayName, "Sync conflict: record versions disagree · Folder · newer local edit kept");
}

TEST_F(SyncConflictsTest, PrepareMatrix) {
  struct Case {
    const char* name;
    std::string action;
    std::vector<std::string> selection;
    std::string summary;  // empty: refused
  } cases[] = {
      {"ordinary abandon", "abandonConflict", {Handle("folder", "f1")},
       "Keep server version and discard the pending local version"},
      {"ordinary repair", "repairConflict", {Handle("folder", "f1")}, "Keep local version as a new edit"},
      {"newer local repair", "repairConflict", {Handle("folder", "f2")}, "Keep your latest local version as a new edit"},
      {"newer local abandon not allowed", "abandonConflict", {Handle("folder", "f2")}, ""},
      {"credential with newer edit abandon", "abandonConflict", {Handle("credentialMetadata", "c1")},
       "Keep server version and discard your local changes, including an edit saved after the conflict"},
      {"credential repair not allowed", "repairConflict", {Handle("credentialMetadata", "c1")}, ""},
      {"unknown action", "cloneLocal", {Handle("folder", "f1")}, ""},
      {"no selection", "repairConflict", {}, ""},
      {"three ids", "repairConflict", {Handle("folder", "f1"), "a", "b"}, ""},
      {"unknown conflict", "repairConflict", {"h-none"}, ""},
  };
  for (const Case& c : cases) {
    Result<SyncV3PreparedIntent> intent = authority_->Prepare(ctx_, c.action, c.selection);
    if (c.summary.empty()) {
      ASSERT_FALSE(intent) << c.name;
      EXPECT_EQ(intent.error().Text(), "sync landing runtime unavailable") << c.name;
      continue;
    }
    ASSERT_TRUE(intent) << c.name << ": " << intent.error().Text();
    EXPECT_EQ(intent->Summary, c.summary) << c.name;
    EXPECT_EQ(intent->Action, c.action) << c.name;
    EXPECT_EQ(intent->IntentID.size(), 22u) << c.name;
    EXPECT_EQ(intent->ExpiresAt, sync::FormatTimestamp(clock_.Now() + std::chrono::minutes(5))) << c.name;
  }
}

TEST_F(SyncConflictsTest, SettleMatrix) {
  auto prepare = [&](const std::string& action, const std::string& id) {
    Result<SyncV3PreparedIntent> intent = authority_->Prepare(ctx_, action, {id});
    EXPECT_TRUE(intent) << intent.error().Text();
    return intent ? intent->IntentID : std::string();
  };
  const std::string refused = "sync landing runtime unavailable";

  // Another action than the one prepared: refused, and the intent is gone.
  std::string intent = prepare("abandonConflict", Handle("folder", "f1"));
  Result<SyncV3SettleOutcome> wrong = authority_->Settle(ctx_, intent, "repairConflict");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), refused);
  Result<SyncV3SettleOutcome> after_wrong = authority_->Settle(ctx_, intent, "abandonConflict");
  ASSERT_FALSE(after_wrong);
  EXPECT_EQ(after_wrong.error().Text(), refused);

  // Unknown and expired intents get the same refusal.
  Result<SyncV3SettleOutcome> unknown = authority_->Settle(ctx_, "AAAAAAAAAAAAAAAAAAAAAA", "repairConflict");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), refused);
  intent = prepare("repairConflict", Handle("folder", "f1"));
  clock_.Advance(std::chrono::minutes(5) + std::chrono::milliseconds(1));
  Result<SyncV3SettleOutcome> expired = authority_->Settle(ctx_, intent, "repairConflict");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), refused);

  // The library moved on between prepare and settle.
  intent = prepare("repairConflict", Handle("folder", "f1"));
  TouchLibrary();
  Result<SyncV3SettleOutcome> moved = authority_->Settle(ctx_, intent, "repairConflict");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "device library generation changed");
  EXPECT_EQ(local_writes_.load(), 0);

  // A settle goes through once: the conflict is gone, a local write is signalled, and the same
  // intent settled again is refused.
  intent = prepare("repairConflict", Handle("folder", "f1"));
  Result<SyncV3SettleOutcome> settled = authority_->Settle(ctx_, intent, "repairConflict");
  ASSERT_TRUE(settled) << settled.error().Text();
  EXPECT_EQ(settled->Action, "repairConflict");
  EXPECT_FALSE(settled->Cancelled);
  EXPECT_EQ(local_writes_.load(), 1);
  for (const SyncV3ConflictSummary& s : Summaries()) EXPECT_NE(s.ID, Handle("folder", "f1"));
  Result<SyncV3SettleOutcome> twice = authority_->Settle(ctx_, intent, "repairConflict");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), refused);

  // Abandoning the credential conflict keeps the server version and drops the local edit.
  intent = prepare("abandonConflict", Handle("credentialMetadata", "c1"));
  ASSERT_TRUE(authority_->Settle(ctx_, intent, "abandonConflict"));
  Result<dl::DeviceSnapshot> snapshot = custody_->repository().Snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->Compartments.value().at(kPrincipal).Candidates.value().count(
                dl::IdentityKey("credentialMetadata", "c1")),
            0u);
}

// Expired intents are pruned, not kept until a settle for each of them comes.
TEST_F(SyncConflictsTest, ExpiredIntentsArePruned) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(authority_->Prepare(ctx_, "repairConflict", {Handle("folder", "f1")}));
  EXPECT_EQ(authority_->PreparedCount(), 3u);
  clock_.Advance(std::chrono::minutes(5) + std::chrono::milliseconds(1));
  ASSERT_TRUE(authority_->Prepare(ctx_, "repairConflict", {Handle("folder", "f1")}));
  EXPECT_EQ(authority_->PreparedCount(), 1u);
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(authority_->PreparedCount(), 1u);  // the bound itself is inside
}

TEST_F(SyncConflictsTest, DeletionStatusAndLocalSecret) {
  Result<SyncV3DeletionStatus> status = authority_->DeletionStatus(ctx_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "none");
  EXPECT_FALSE(status->job_id);
  EXPECT_FALSE(status->completed_at);
  Status secret = authority_->RequestLocalSecret(ctx_, "install-scope");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Text(), "sync landing runtime unavailable");
}

TEST_F(SyncConflictsTest, DeviceLibraryFailurePassesThrough) {
  custody_->fail_device = devicelibrary::ErrInvalidState();
  Result<SyncV3PreparedIntent> intent = authority_->Prepare(ctx_, "repairConflict", {Handle("folder", "f1")});
  ASSERT_FALSE(intent);
  EXPECT_TRUE(Is(intent.error(), devicelibrary::ErrInvalidState()));
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
