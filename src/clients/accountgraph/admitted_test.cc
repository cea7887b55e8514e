#include "clients/accountgraph/admitted.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/bindings.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/store_testing.h"

namespace kiv::clients::accountgraph {
namespace {

const std::string kBlob =
    R"({"v":1,"generatedAt":"2026-03-02T10:00:00.000Z","deviceId":"d1","libraryVersion":1,"records":[]})";

NativeBaselineInstall Baseline(std::uint64_t generation, std::uint64_t config = 1, bool empty = false) {
  NativeBaselineInstall b;
  b.ETag = "etag-" + std::to_string(generation);
  b.Generation = generation;
  b.ConfigEpoch = config;
  b.Empty = empty;
  if (!empty) b.Body.assign(reinterpret_cast<const std::byte*>(kBlob.data()), reinterpret_cast<const std::byte*>(kBlob.data()) + kBlob.size());
  return b;
}

profile::SyncRecord TagChange(const std::string& name) {
  profile::SyncRecord r;
  r.Tag.emplace(testing::Tag(name));
  r.Tag->Revision = {};
  return r;
}

class AdmittedTest : public testing::DataRootTest {
 protected:
  AdmittedTest() : clock_(*timefmt::Parse("2026-03-02T10:00:00.000Z")) {}
  void SetUp() override {
    DataRootTest::SetUp();
    access_ = Create(Account(1), &clock_);
    store_ = *managedStoreForAccess(access_);
  }
  void TearDown() override { access_.Store->Close(); }
  void Local(const std::vector<profile::SyncRecord>& records) {
    clock_.Advance(std::chrono::milliseconds(1));
    Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store_, records, std::nullopt);
    ASSERT_TRUE(plan) << plan.error().Text();
    ASSERT_TRUE(access_.Local->Apply(*plan));
  }
  std::uint64_t Generation() { return access_.Store->Graph()->GraphGeneration; }
  Status Install(const NativeAdmittedOperation& op, const NativeAdmittedSnapshot& snap) {
    Result<VerifiedAdmittedSnapshot> plan = prepareManagedAdmitted(*store_, op, snap);
    if (!plan) return Fail(plan.error());
    return access_.Admitted->Apply(*plan);
  }
  vault::Records Records() {
    vault::Records out;
    EXPECT_TRUE(store_->Hold([&](vault::ManagedHold& hold) {
      out = CopyRecords(hold.records());
      return Ok();
    }));
    return out;
  }
  managedRepositoryV2 Repository() {
    vault::Records r = Records();
    Result<managedRepositoryV2> repo =
        decodeManagedRepository(testing::Text(r, kRepositoryKey), RecordBytes(r, kBaselineBodyKey), store_->scopeKey);
    EXPECT_TRUE(repo) << repo.error().Text();
    return repo ? *repo : managedRepositoryV2{};
  }
  std::vector<std::uint64_t> Sequences() {
    std::vector<std::uint64_t> out;
    for (const managedPendingV2& p : Repository().Pending) out.push_back(p.Sequence);
    return out;
  }
  FakeClock clock_;
  Access access_;
  std::shared_ptr<managedGraphStore> store_;
};

TEST_F(AdmittedTest, PushAcknowledgesThreeAndCarriesTheFourthOver) {
  Local({TagChange("a")});
  Local({TagChange("b")});
  Local({TagChange("c")});
  Result<NativeAdmittedOperation> op = beginManagedAdmitted(*store_, 3, 3);
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_EQ(op->CapturedPending().size(), 3u);
  // The server's graph holds a, b, c and its own version of "d"; "d" is then changed here.
  GraphV2 server = op->CapturedGraph();
  (*server.Records.Tags)["d"] = testing::Tag("d", "2026-01-01T00:00:00.000Z");
  Local({TagChange("d")});
  profile::TagSyncRecord local_d = access_.Store->Graph()->Records.Tags->at("d");
  op->SetAcknowledgeThrough(3);
  ASSERT_TRUE(Install(*op, {server, Baseline(7)}));
  EXPECT_EQ(Sequences(), std::vector<std::uint64_t>{4});
  Result<GraphV2> g = access_.Store->Graph();
  EXPECT_EQ(g->Records.Tags->at("d"), local_d);
  EXPECT_EQ(g->GraphGeneration, 4u);
  managedRepositoryV2 repo = Repository();
  ASSERT_TRUE(repo.Baseline);
  EXPECT_EQ(repo.Baseline->AcknowledgedThrough, 3u);
  EXPECT_EQ(repo.Baseline->Generation, 7u);
  EXPECT_EQ(testing::Text(Records(), kBaselineBodyKey), kBlob);
  // The same plan or operation does not install twice.
  EXPECT_FALSE(Install(*op, {server, Baseline(7)}));
}

TEST_F(AdmittedTest, PullKeepsEveryEntryQueued) {
  Local({TagChange("a")});
  Local({TagChange("b")});
  Result<NativeAdmittedOperation> op = beginManagedAdmitted(*store_, 2, 2);
  ASSERT_TRUE(op);
  op->SetAcknowledgeThrough(0);
  ASSERT_TRUE(Install(*op, {op->CapturedGraph(), Baseline(1)}));
  EXPECT_EQ(Sequences(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(Repository().Baseline->AcknowledgedThrough, 0u);
}

TEST_F(AdmittedTest, BeginRefusals) {
  EXPECT_TRUE(Is(beginManagedAdmitted(*store_, 0, 0).error(), ErrUnavailable()));  // no repository yet
  Local({TagChange("a")});
  EXPECT_TRUE(Is(beginManagedAdmitted(*store_, 0, 1).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(beginManagedAdmitted(*store_, 1, 2).error(), ErrUnavailable()));
  EXPECT_TRUE(beginManagedAdmitted(*store_, 1, 1));
}

TEST_F(AdmittedTest, BasisChangesAreRefused) {
  Local({TagChange("a")});
  Local({TagChange("b")});
  Result<NativeAdmittedOperation> first = beginManagedAdmitted(*store_, 2, 2);
  Result<NativeAdmittedOperation> second = beginManagedAdmitted(*store_, 2, 2);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(Install(*second, {second->CapturedGraph(), Baseline(5, 3)}));
  // The queue the first exchanged is gone.
  EXPECT_TRUE(Is(prepareManagedAdmitted(*store_, *first, {first->CapturedGraph(), Baseline(6, 3)}).error(), ErrUnavailable()));
  Local({TagChange("c")});
  Result<NativeAdmittedOperation> op = beginManagedAdmitted(*store_, 3, 3);
  ASSERT_TRUE(op);
  op->SetAcknowledgeThrough(0);
  EXPECT_FALSE(prepareManagedAdmitted(*store_, *op, {op->CapturedGraph(), Baseline(4, 3)}));  // generation back
  EXPECT_FALSE(prepareManagedAdmitted(*store_, *op, {op->CapturedGraph(), Baseline(5, 2)}));  // config epoch back
  NativeBaselineInstall no_body = Baseline(5, 3);
  no_body.Body.clear();
  EXPECT_FALSE(prepareManagedAdmitted(*store_, *op, {op->CapturedGraph(), no_body}));
  EXPECT_TRUE(prepareManagedAdmitted(*store_, *op, {op->CapturedGraph(), Baseline(5, 3)}));
}

TEST_F(AdmittedTest, EmptyBaselineDropsTheBodyAndLowerGenerationKeepsTheLocal) {
  Local({TagChange("a")});
  Result<NativeAdmittedOperation> op = beginManagedAdmitted(*store_, 1, 1);
  ASSERT_TRUE(op);
  ASSERT_TRUE(Install(*op, {op->CapturedGraph(), Baseline(1)}));
  EXPECT_EQ(testing::Text(Records(), kBaselineBodyKey), kBlob);
  op = beginManagedAdmitted(*store_, 1, 1);
  ASSERT_TRUE(op);
  GraphV2 older = op->CapturedGraph();
  older.GraphGeneration = 0;
  ASSERT_TRUE(Install(*op, {older, Baseline(2, 1, true)}));
  EXPECT_EQ(testing::Text(Records(), kBaselineBodyKey), "<absent>");
  EXPECT_EQ(Repository().Baseline->Digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Generation(), 1u);
}

TEST_F(AdmittedTest, ALocallyDeletedCredentialIsNotRevived) {
  profile::SyncRecord cred;
  cred.CredentialMetadata.emplace(testing::Credential("c1"));
  cred.CredentialMetadata->Revision = {};
  Local({cred});
  GraphV2 server = access_.Store->Graph().value();  // the service still holds c1 alive
  profile::SyncRecord tombstone;
  auto& t = tombstone.CredentialMetadata.emplace();
  t.Type = "credentialMetadata";
  t.ID = "c1";
  t.Deleted = true;
  t.Doc = json::Field<profile::SyncCredentialMetadata>::Null();
  Local({tombstone});
  Result<NativeAdmittedOperation> op = beginManagedAdmitted(*store_, 2, 2);
  ASSERT_TRUE(op);
  op->SetAcknowledgeThrough(0);
  EXPECT_TRUE(Is(prepareManagedAdmitted(*store_, *op, {server, Baseline(1)}).error(), ErrUnavailable()));
  // The same pull with the credential deleted there too installs.
  server.Records.CredentialMetadata->at("c1") = access_.Store->Graph()->Records.CredentialMetadata->at("c1");
  EXPECT_TRUE(Install(*op, {server, Baseline(1)}));
}

TEST_F(AdmittedTest, ACredentialDeletedByTheServerRetiresItsSecret) {
  NativeBindingIntent intent;
  intent.CredentialID = "c1";
  intent.CredentialKind = "password";
  intent.IncarnationKind = "initial";
  intent.State = "bound";
  intent.Secret = kiv::Secret(ByteView(reinterpret_cast<const std::byte*>("pw"), 2));
  profile::SyncCredentialMetadata m;
  m.ID = "c1";
  m.Name = "n";
  m.Kind = "password";
  intent.Metadata = m;
  Result<VerifiedBindingIntent> bind = prepareManagedBinding(*store_, intent);
  ASSERT_TRUE(bind);
  ASSERT_TRUE(access_.Binding->Apply(*bind));
  const std::string key = "secret/" + bindingID(store_->scopeKey, "c1", 1);
  ASSERT_EQ(testing::Text(Records(), key), "pw");
  Result<NativeAdmittedOperation> op = beginManagedAdmitted(*store_, 1, 1);
  ASSERT_TRUE(op);
  GraphV2 server = op->CapturedGraph();
  auto& record = server.Records.CredentialMetadata->at("c1");
  record.Deleted = true;
  record.Doc = json::Field<profile::SyncCredentialMetadata>::Null();
  ASSERT_TRUE(Install(*op, {server, Baseline(1)}));
  EXPECT_EQ(testing::Text(Records(), key), "<absent>");
  Result<managedBindingIndexV2> index = decodeManagedBindingIndex(testing::Text(Records(), kBindingIndexKey), store_->scopeKey);
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->Entries.empty());
}

// The vault with a full queue and "rescanRequired" set, as many local changes leave it.
class RescanTest : public AdmittedTest {
 protected:
  void SetUp() override {
    testing::DataRootTest::SetUp();
    AccountContext account = Account(1);
    GraphV2 g = EmptyGraph(account.ScopeKey());
    g.GraphGeneration = 2000;
    (*g.Records.Tags)["t"] = testing::Read<profile::TagSyncRecord>(
        R"({"type":"tag","id":"t","revision":{"wallTime":"2026-03-01T00:00:00.000Z","counter":0,"actorId":"x"},"deleted":true,"doc":null})");
    std::string entries;
    for (std::size_t i = 1; i <= kMaxPending; ++i) {
      if (i > 1) entries += ",";
      entries += R"({"sequence":)" + std::to_string(i) +
                 R"(,"graphGeneration":1,"record":{"type":"tag","id":"t","revision":{"wallTime":"2026-03-01T00:00:00.000Z","counter":0,"actorId":"x"},"deleted":true,"doc":null}})";
    }
    std::string repo = R"({"v":2,"scope":")" + account.ScopeKey() + R"(","actorId":")" +
                       LocalAuthorID(account.ScopeKey()) +
                       R"(","graphGeneration":2000,"clock":{"lastWallTime":"2026-03-01T00:00:00.000Z","counter":0},"nextSequence":2000,"pending":[)" +
                       entries + R"(],"rescanRequired":true,"baseline":null})";
    ASSERT_TRUE(testing::WriteRawVault(
        account.Path(), testing::RecordsOf({{"meta/format", "graph-v2"},
                                            {"meta/scope", R"({"kind":"account","scopeKey":")" + account.ScopeKey() + R"("})"},
                                            {"meta/mode", R"({"mode":"writable","lifecycleEpoch":1})"},
                                            {"graph/v2", *Encode(account.ScopeKey(), g)},
                                            {"sync/v1/repository", repo}})));
    Result<Access> opened = OpenManagedGraph(account, testing::PassphraseBytes(), testing::Cheap(&clock_));
    ASSERT_TRUE(opened) << opened.error().Text();
    access_ = *opened;
    store_ = *managedStoreForAccess(access_);
  }
};

TEST_F(RescanTest, ALocalChangeSinceBeginRefusesTheInstall) {
  Result<NativeAdmittedOperation> op = beginManagedAdmitted(*store_, 2000, 2000);
  ASSERT_TRUE(op);
  Local({TagChange("late")});
  op->SetAcknowledgeThrough(0);
  EXPECT_TRUE(Is(prepareManagedAdmitted(*store_, *op, {op->CapturedGraph(), Baseline(1)}).error(), ErrUnavailable()));
}

TEST_F(RescanTest, APullKeepsTheFlagAndAPushThroughTheLastSequenceClearsIt) {
  Result<NativeAdmittedOperation> pull = beginManagedAdmitted(*store_, 2000, 2000);
  ASSERT_TRUE(pull);
  pull->SetAcknowledgeThrough(0);
  ASSERT_TRUE(Install(*pull, {pull->CapturedGraph(), Baseline(1)}));
  EXPECT_TRUE(Repository().RescanRequired);
  // A push acknowledged only part of the way leaves it set too.
  Result<NativeAdmittedOperation> part = beginManagedAdmitted(*store_, 2000, 1000);
  ASSERT_TRUE(part);
  Status installed = Install(*part, {part->CapturedGraph(), Baseline(2)});
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_TRUE(Repository().RescanRequired);
  Result<NativeAdmittedOperation> push = beginManagedAdmitted(*store_, 2000, 2000);
  ASSERT_TRUE(push);
  ASSERT_TRUE(Install(*push, {push->CapturedGraph(), Baseline(3)}));
  managedRepositoryV2 repo = Repository();
  EXPECT_FALSE(repo.RescanRequired);
  EXPECT_TRUE(repo.Pending.empty());
}

}  // namespace
}  // namespace kiv::clients::accountgraph
