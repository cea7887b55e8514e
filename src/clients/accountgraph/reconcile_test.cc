// Verified pulls and pushes through the purpose coordinator, on a real account graph vault: the
// binding of a response to the exchange, the winner rule, the merge of pending local changes over
// the service's graph (and of unqueued ones while a rescan is required), and the proof a push gives.
#include "clients/accountgraph/reconcile.h"

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/author.h"
#include "clients/accountgraph/coordinator.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/store_testing.h"

namespace kiv::clients::accountgraph {
namespace {

const std::string kActor = "actor-a";
const std::string kOperationID = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kRequestDigest(64, 'd');

kiv::Bytes BytesOf(std::string_view text) {
  return kiv::Bytes(reinterpret_cast<const std::byte*>(text.data()),
                    reinterpret_cast<const std::byte*>(text.data()) + text.size());
}

template <class T>
std::string Json(const T& typed, profile::Ref<T> profile::SyncRecord::*member) {
  profile::SyncRecord r;
  (r.*member).emplace(typed);
  return *EncodeSyncRecord(r);
}
std::string TagJson(const std::string& name, const std::string& wall) {
  return Json(testing::Tag(name, wall), &profile::SyncRecord::Tag);
}
std::string FolderJson(const std::string& id, const std::string& name, const std::string& wall) {
  return Json(testing::Folder(id, name, wall), &profile::SyncRecord::Folder);
}
std::string TombstoneJson(const std::string& type, const std::string& id, const std::string& wall,
                          const std::string& actor = kActor) {
  return R"({"type":")" + type + R"(","id":")" + id + R"(","revision":{"wallTime":")" + wall +
         R"(","counter":0,"actorId":")" + actor + R"("},"deleted":true,"doc":null})";
}
std::string Blob(std::uint64_t version, const std::vector<std::string>& records) {
  std::string out = R"({"v":1,"generatedAt":"2026-03-02T09:00:00.000Z","deviceId":"d1","libraryVersion":)" +
                    std::to_string(version) + R"(,"records":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}
// The sync blob of a graph, as a push sends it.
std::string BlobOfGraph(const GraphV2& graph) {
  std::vector<std::string> records;
  auto add = [&](const auto& map, auto member) {
    if (!map) return;
    for (const auto& [id, record] : *map) records.push_back(Json(record, member));
  };
  add(graph.Records.Folders, &profile::SyncRecord::Folder);
  add(graph.Records.Tags, &profile::SyncRecord::Tag);
  add(graph.Records.CredentialMetadata, &profile::SyncRecord::CredentialMetadata);
  return Blob(graph.GraphGeneration, records);
}

profile::SyncRecord TagChange(const std::string& name) {
  profile::SyncRecord r;
  r.Tag.emplace(testing::Tag(name));
  r.Tag->Revision = {};
  return r;
}

profile::SyncRecord Change(const std::string& json) {
  profile::SyncRecord r = testing::Read<profile::SyncRecord>(json);
  (*syncRecordFields(r)).fields->Revision = {};
  return r;
}

class FakePull final : public ServicePullResponse {
 public:
  explicit FakePull(ConsumedServicePull c) : consumed_(std::move(c)) {}
  std::optional<ConsumedServicePull> Consume() override { return std::exchange(consumed_, std::nullopt); }

 private:
  std::optional<ConsumedServicePull> consumed_;
};
class FakeMutation final : public ServiceMutationResponse {
 public:
  explicit FakeMutation(ConsumedServiceMutation c) : consumed_(std::move(c)) {}
  std::optional<ConsumedServiceMutation> Consume() override { return std::exchange(consumed_, std::nullopt); }

 private:
  std::optional<ConsumedServiceMutation> consumed_;
};

ServiceAuthority Authority() { return {"tenant/object", "login-1", kActor, 3}; }

class ReconcileTest : public testing::DataRootTest {
 protected:
  ReconcileTest() : clock_(*timefmt::Parse("2026-03-02T10:00:00.000Z")) {}
  void SetUp() override {
    DataRootTest::SetUp();
    access_ = Create(Account(1), &clock_);
    store_ = *managedStoreForAccess(access_);
    store_->accountPrincipal = "tenant/object";
    ASSERT_TRUE(BindManagedAccessAuthor(kActor, access_));
  }
  void TearDown() override { access_.Store->Close(); }
  void Local(const std::vector<profile::SyncRecord>& records) {
    clock_.Advance(std::chrono::milliseconds(1));
    Result<VerifiedLocalChangeSet> plan = access_.Purpose->PrepareLocal({records, std::nullopt});
    ASSERT_TRUE(plan) << plan.error().Text();
    ASSERT_TRUE(access_.Local->Apply(*plan));
  }
  GraphV2 Graph() { return *access_.Store->Graph(); }
  SyncSnapshot Sync() { return *dynamic_cast<SyncReader*>(access_.Store.get())->SyncSnapshot(); }
  NativeServiceOperation Begin() {
    SyncSnapshot s = Sync();
    Result<NativeServiceOperation> op = access_.Purpose->BeginService({s.GraphGeneration, s.PendingThrough});
    EXPECT_TRUE(op) << op.error().Text();
    return op ? *op : NativeServiceOperation{};
  }
  std::string BaseETag() {
    SyncSnapshot s = Sync();
    return s.Baseline ? s.Baseline->ETag : "";
  }
  std::shared_ptr<FakePull> Response(const std::string& blob, bool empty = false) {
    ++generation_;
    ConsumedServicePull c;
    c.Snapshot.Blob = empty ? kiv::Bytes() : BytesOf(blob);
    c.Snapshot.ETag = "etag-" + std::to_string(generation_);
    c.Snapshot.Generation = generation_;
    c.Snapshot.ConfigEpoch = 1;
    c.Snapshot.Empty = empty;
    c.Authority = Authority();
    c.Authority.ActorID = actor_;
    c.BaseETag = BaseETag();
    return std::make_shared<FakePull>(std::move(c));
  }
  PulledSnapshot Pull(const NativeServiceOperation& op, const std::shared_ptr<ServicePullResponse>& response) {
    return access_.Purpose->PrepareVerifiedPull(op, response);
  }
  // A whole pull: begin, prepare, apply.
  Result<std::vector<NativeReconciliationConflict>> PullAndApply(const std::string& blob) {
    NativeServiceOperation op = Begin();
    PulledSnapshot pulled = Pull(op, Response(blob));
    if (!pulled.snapshot) return Fail(pulled.snapshot.error());
    if (Status s = access_.Admitted->Apply(*pulled.snapshot); !s) return Fail(s.error());
    return pulled.conflicts;
  }
  std::shared_ptr<FakeMutation> Pushed(const std::string& body, const std::string& head_blob) {
    SyncSnapshot s = Sync();
    ConsumedServiceMutation m;
    ++generation_;
    m.ETag = "etag-" + std::to_string(generation_);
    m.Generation = generation_;
    m.ConfigEpoch = 1;
    m.RequestID = "r1";
    m.ReceiptID = "rc1";
    m.Authority = Authority();
    m.Authority.ActorID = actor_;
    crypto::Sha256Digest d = crypto::Sha256(ByteView(BytesOf(body)));
    std::copy(d.begin(), d.end(), m.BodyDigest.begin());
    m.BaseGeneration = s.Baseline ? s.Baseline->Generation : 0;
    m.BaseETag = s.Baseline ? s.Baseline->ETag : "";
    m.Head.Blob = BytesOf(head_blob);
    m.Head.ETag = m.ETag;
    m.Head.Generation = m.Generation;
    m.Head.ConfigEpoch = 1;
    return std::make_shared<FakeMutation>(std::move(m));
  }
  std::vector<std::uint64_t> Sequences() {
    std::vector<std::uint64_t> out;
    for (const SyncPendingSummary& p : Sync().Pending) out.push_back(p.Sequence);
    return out;
  }
  FakeClock clock_;
  Access access_;
  std::shared_ptr<managedGraphStore> store_;
  std::uint64_t generation_ = 0;
  std::string actor_ = kActor;  // the sync actor the service's answers name
};

TEST(ManagedServiceWinner, RuleTable) {
  auto candidate = [](std::string family, std::string wall, std::uint64_t counter, std::string actor, bool deleted,
                      std::string doc) {
    NativeReconciliationCandidate c;
    c.Revision = {std::move(wall), static_cast<profile::RevisionCounter>(counter), std::move(actor)};
    c.Deleted = deleted;
    c.Incarnation = family.empty() ? "" : family + std::string(1, '\0') + "x";
    c.Document = std::move(doc);
    return c;
  };
  const std::string t1 = "2026-03-02T10:00:00.000Z", t2 = "2026-03-02T10:00:00.001Z";
  struct Case {
    const char* name;
    NativeReconciliationCandidate left, right;
    std::optional<std::string> winner;  // the winning document
  } cases[] = {
      {"equal revisions refuse", candidate("folder", t1, 0, "a", false, "L"), candidate("folder", t1, 0, "a", false, "R"),
       std::nullopt},
      {"equal revisions refuse even for a credential deletion", candidate("credentialMetadata", t1, 0, "a", true, "L"),
       candidate("credentialMetadata", t1, 0, "a", false, "R"), std::nullopt},
      {"newer service wins", candidate("folder", t1, 0, "a", false, "L"), candidate("folder", t2, 0, "a", false, "R"), "R"},
      {"newer local wins", candidate("folder", t2, 0, "a", false, "L"), candidate("folder", t1, 0, "a", false, "R"), "L"},
      {"counter decides", candidate("tag", t1, 2, "a", false, "L"), candidate("tag", t1, 1, "a", false, "R"), "L"},
      {"actor decides, shorter is smaller", candidate("tag", t1, 1, "ab", false, "L"),
       candidate("tag", t1, 1, "a", false, "R"), "L"},
      {"an older credential deletion wins", candidate("credentialMetadata", t1, 0, "a", true, "L"),
       candidate("credentialMetadata", t2, 0, "a", false, "R"), "L"},
      {"a credential deletion on the service wins", candidate("credentialMetadata", t2, 0, "a", false, "L"),
       candidate("credentialMetadata", t1, 0, "a", true, "R"), "R"},
      {"an older folder deletion loses", candidate("folder", t2, 0, "a", false, "L"),
       candidate("folder", t1, 0, "a", true, "R"), "L"},
      {"other incarnations", candidate("folder", t1, 0, "a", false, "L"), candidate("tag", t2, 0, "a", false, "R"),
       std::nullopt},
      {"empty incarnations", candidate("", t1, 0, "a", false, "L"), candidate("", t2, 0, "a", false, "R"), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<NativeReconciliationCandidate> w = managedServiceWinner(c.left, c.right);
    ASSERT_EQ(w.has_value(), c.winner.has_value()) << c.name;
    if (w) {
      EXPECT_EQ(w->Document, *c.winner) << c.name;
    }
  }
}

TEST(ManagedServiceGraph, BlobRefusals) {
  const std::string scope = testing::kScope;
  const std::string tag = TagJson("a", "2026-03-02T10:00:00.000Z");
  Result<GraphV2> good = decodeManagedServiceGraph(ByteView(BytesOf(Blob(7, {tag}))), scope);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->GraphGeneration, 7u);
  EXPECT_EQ(good->Records.Tags->size(), 1u);
  // Member names are matched without regard to case.
  std::string upper = Blob(7, {tag});
  upper.replace(upper.find("libraryVersion"), 14, "LIBRARYVERSION");
  EXPECT_TRUE(decodeManagedServiceGraph(ByteView(BytesOf(upper)), scope));
  for (const std::string& bad : {Blob(7, {tag, tag}), Blob(7, {tag}) + " {}", Blob(7, {tag}).replace(5, 1, "2"),
                                 Blob(7, {}).insert(1, R"("extra":1,)"), std::string("[]")}) {
    EXPECT_FALSE(decodeManagedServiceGraph(ByteView(BytesOf(bad)), scope)) << bad;
  }
}

TEST_F(ReconcileTest, ResponseBindingRefusals) {
  Local({TagChange("a")});
  struct Case {
    const char* name;
    std::function<void(ConsumedServicePull&)> edit;
  } cases[] = {
      {"not modified", [](ConsumedServicePull& c) { c.Snapshot.NotModified = true; }},
      {"another base etag", [](ConsumedServicePull& c) { c.BaseETag = "etag-0"; }},
      {"another account", [](ConsumedServicePull& c) { c.Authority.AccountID = "tenant/other"; }},
      {"another actor", [](ConsumedServicePull& c) { c.Authority.ActorID = "actor-b"; }},
      {"credential epoch 0", [](ConsumedServicePull& c) { c.Authority.CredentialEpoch = 0; }},
  };
  for (const Case& c : cases) {
    NativeServiceOperation op = Begin();
    std::shared_ptr<FakePull> response = Response(Blob(1, {}));
    std::optional<ConsumedServicePull> consumed = response->Consume();
    c.edit(*consumed);
    PulledSnapshot pulled = Pull(op, std::make_shared<FakePull>(std::move(*consumed)));
    ASSERT_FALSE(pulled.snapshot) << c.name;
    EXPECT_TRUE(Is(pulled.snapshot.error(), ErrUnavailable())) << c.name;
  }
  // A response is used once; the first use installs.
  NativeServiceOperation op = Begin();
  std::shared_ptr<FakePull> response = Response(Blob(1, {}));
  PulledSnapshot first = Pull(op, response);
  ASSERT_TRUE(first.snapshot) << first.snapshot.error().Text();
  EXPECT_TRUE(Is(Pull(op, response).snapshot.error(), ErrUnavailable()));
  ASSERT_TRUE(access_.Admitted->Apply(*first.snapshot));
  EXPECT_EQ(BaseETag(), "etag-" + std::to_string(generation_));
  // Conditioned on no baseline while one is installed.
  op = Begin();
  std::shared_ptr<FakePull> unconditioned = Response(Blob(2, {}));
  std::optional<ConsumedServicePull> consumed = unconditioned->Consume();
  consumed->BaseETag = "";
  EXPECT_FALSE(Pull(op, std::make_shared<FakePull>(std::move(*consumed))).snapshot);
}

TEST_F(ReconcileTest, AnExchangeBegunBeforeADeletionIsVoidAfterIt) {
  Local({TagChange("a")});
  NativeServiceOperation op = Begin();
  ASSERT_TRUE(access_.Lifecycle->BeginDeletion({kOperationID, kRequestDigest}));
  EXPECT_TRUE(Is(Pull(op, Response(Blob(1, {}))).snapshot.error(), ErrUnavailable()));
}

TEST_F(ReconcileTest, MergeCases) {
  const std::string w0 = "2026-03-01T00:00:00.000Z";  // the base
  const std::string older = "2026-03-01T12:00:00.000Z";  // after the base, before the local edits
  const std::string newer = "2026-03-03T00:00:00.000Z";  // after the local edits
  ASSERT_TRUE(PullAndApply(Blob(1, {FolderJson("f", "Base", w0), FolderJson("g", "Base", w0),
                                    Json(testing::Credential("c1", "password", w0), &profile::SyncRecord::CredentialMetadata),
                                    TagJson("keep", w0)})));
  Local({Change(FolderJson("f", "Local", w0))});
  Local({Change(FolderJson("g", "Local", w0)), Change(FolderJson("g2", "Created", w0))});
  Local({Change(TombstoneJson("credentialMetadata", "c1", w0))});
  Local({Change(FolderJson("f", "Local again", w0))});  // a second entry for the same record
  GraphV2 local = Graph();
  // The service: f deleted before the local edit, g untouched, c1 changed after the local deletion,
  // a tag of its own added.
  Result<std::vector<NativeReconciliationConflict>> conflicts =
      PullAndApply(Blob(5, {TombstoneJson("folder", "f", older, "actor-s"), FolderJson("g", "Base", w0),
                            Json(testing::Credential("c1", "password", newer), &profile::SyncRecord::CredentialMetadata),
                            TagJson("keep", w0), TagJson("theirs", older)}));
  ASSERT_TRUE(conflicts) << conflicts.error().Text();
  GraphV2 merged = Graph();
  EXPECT_EQ(merged.Records.Folders->at("f"), local.Records.Folders->at("f"));  // the newer local edit
  EXPECT_EQ(merged.Records.Folders->at("g"), local.Records.Folders->at("g"));  // unchanged there
  EXPECT_EQ(merged.Records.Folders->at("g2"), local.Records.Folders->at("g2"));  // created here only
  EXPECT_TRUE(merged.Records.CredentialMetadata->at("c1").Deleted);  // a credential deletion wins
  EXPECT_EQ(merged.Records.Tags->count("theirs"), 1u);
  ASSERT_EQ(conflicts->size(), 2u);
  EXPECT_EQ((*conflicts)[0].ID, "f");
  EXPECT_EQ((*conflicts)[0].RecordType, "folder");
  EXPECT_EQ((*conflicts)[0].DisplayName, "f");
  EXPECT_TRUE((*conflicts)[0].Right.Deleted);
  EXPECT_EQ((*conflicts)[0].Left.Incarnation, std::string("folder") + '\0' + "f");
  EXPECT_EQ((*conflicts)[1].ID, "c1");
  EXPECT_EQ((*conflicts)[1].RecordType, "credentialMetadata");
  // A pull acknowledges nothing: every local entry stays queued.
  EXPECT_EQ(Sequences(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(ReconcileTest, MergeRefusals) {
  const std::string w0 = "2026-03-01T00:00:00.000Z";
  ASSERT_TRUE(PullAndApply(Blob(1, {FolderJson("f", "Base", w0), FolderJson("h", "Base", w0)})));
  Local({Change(FolderJson("f", "Local", w0))});
  const profile::FolderSyncRecord edited = Graph().Records.Folders->at("f");
  // The service holds f at the local edit's own revision with other content.
  profile::FolderSyncRecord same_revision = edited;
  same_revision.Doc.mutable_value()->Name = "Other";
  std::string before = *Encode(store_->scopeKey, Graph());
  Result<std::vector<NativeReconciliationConflict>> equal =
      PullAndApply(Blob(3, {Json(same_revision, &profile::SyncRecord::Folder), FolderJson("h", "Base", w0)}));
  ASSERT_FALSE(equal);
  EXPECT_TRUE(Is(equal.error(), ErrUnavailable()));
  // The base held f, the service holds it no more at all, f was changed here.
  Result<std::vector<NativeReconciliationConflict>> gone = PullAndApply(Blob(4, {FolderJson("h", "Base", w0)}));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrUnavailable()));
  EXPECT_EQ(*Encode(store_->scopeKey, Graph()), before);
  // A service blob holding a record twice.
  EXPECT_FALSE(PullAndApply(Blob(5, {FolderJson("h", "Base", w0), FolderJson("h", "Base", w0)})));
}

// With the queue full, a local edit is not queued and "rescanRequired" is set; a pull must still
// keep that edit, found by comparing the captured graph with the baseline body, and the flag
// stays until a push is acknowledged through the last sequence. The vault is written as many
// local changes leave it: a full queue (all for one tag, to keep the graph small), the edit of
// "x" made after the queue filled, and the baseline the last pull installed.
class RescanReconcileTest : public ReconcileTest {
 protected:
  void SetUp() override {
    testing::DataRootTest::SetUp();
    const std::string w0 = "2026-03-01T00:00:00.000Z";
    AccountContext account = Account(1);
    const std::string scope = account.ScopeKey();
    const std::string tag = TombstoneJson("tag", "t", w0);
    const std::string body = Blob(1, {FolderJson("x", "Base", w0), FolderJson("y", "Base", w0), tag});
    GraphV2 g = *decodeManagedServiceGraph(ByteView(BytesOf(body)), scope);
    g.GraphGeneration = 2000;
    (*g.Records.Folders)["x"] = testing::Folder("x", "Unqueued", "2026-03-02T09:00:00.000Z");
    managedRepositoryV2 repo;
    repo.V = 2;
    repo.Scope = scope;
    repo.ActorId = kActor;
    repo.GraphGeneration = 2000;
    repo.Clock = {std::string("2026-03-02T09:00:00.000Z"), 0};
    repo.NextSequence = 2000;
    for (std::uint64_t i = 1; i <= kMaxPending; ++i) repo.Pending.push_back({i, 1, *StrictRecordValue(tag)});
    repo.RescanRequired = true;
    crypto::Sha256Digest d = crypto::Sha256(ByteView(BytesOf(body)));
    repo.Baseline = managedBaselineV2{"etag-1", 1, 1, encoding::HexEncode(ByteView(d)), false, 0};
    ASSERT_TRUE(testing::WriteRawVault(
        account.Path(), testing::RecordsOf({{"meta/format", "graph-v2"},
                                            {"meta/scope", R"({"kind":"account","scopeKey":")" + scope + R"("})"},
                                            {"meta/mode", R"({"mode":"writable","lifecycleEpoch":1})"},
                                            {"graph/v2", *Encode(scope, g)},
                                            {"sync/v1/repository", EncodeRepository(repo)},
                                            {"sync/v1/baseline-body", body}})));
    Result<Access> opened = OpenManagedGraph(account, testing::PassphraseBytes(), testing::Cheap(&clock_));
    ASSERT_TRUE(opened) << opened.error().Text();
    access_ = *opened;
    store_ = *managedStoreForAccess(access_);
    store_->accountPrincipal = "tenant/object";
    ASSERT_TRUE(BindManagedAccessAuthor(kActor, access_));
    generation_ = 1;
  }
};

TEST_F(RescanReconcileTest, AnUnqueuedLocalEditSurvivesAPull) {
  ASSERT_TRUE(Sync().RescanRequired);
  const profile::FolderSyncRecord edited = Graph().Records.Folders->at("x");
  // The service changed y only.
  Result<std::vector<NativeReconciliationConflict>> pulled =
      PullAndApply(Blob(2, {FolderJson("x", "Base", "2026-03-01T00:00:00.000Z"),
                            FolderJson("y", "Theirs", "2026-03-01T12:00:00.000Z"),
                            TombstoneJson("tag", "t", "2026-03-01T00:00:00.000Z")}));
  ASSERT_TRUE(pulled) << pulled.error().Text();
  EXPECT_EQ(Graph().Records.Folders->at("x").Doc.mutable_value()->Name, "Unqueued");
  EXPECT_EQ(Graph().Records.Folders->at("x"), edited);
  EXPECT_EQ(Graph().Records.Folders->at("y").Doc.mutable_value()->Name, "Theirs");
  EXPECT_TRUE(pulled->empty());
  EXPECT_TRUE(Sync().RescanRequired);
  // A push of the whole graph acknowledged through the last sequence clears it.
  NativeServiceOperation op = Begin();
  const std::string body = BlobOfGraph(op.Captured().CapturedGraph());
  Result<VerifiedAdmittedSnapshot> pushed =
      access_.Purpose->PrepareVerifiedPush(op, Pushed(body, body), ByteView(BytesOf(body)));
  ASSERT_TRUE(pushed) << pushed.error().Text();
  ASSERT_TRUE(access_.Admitted->Apply(*pushed));
  EXPECT_FALSE(Sync().RescanRequired);
  EXPECT_TRUE(Sync().Pending.empty());
  EXPECT_EQ(Graph().Records.Folders->at("x"), edited);
}

TEST_F(RescanReconcileTest, AnUnqueuedEditTheServiceAlsoChangedIsAConflict) {
  // The service changed x too, after the local edit: it wins, and the conflict is reported.
  Result<std::vector<NativeReconciliationConflict>> pulled =
      PullAndApply(Blob(2, {FolderJson("x", "Theirs", "2026-03-03T00:00:00.000Z"),
                            FolderJson("y", "Base", "2026-03-01T00:00:00.000Z"),
                            TombstoneJson("tag", "t", "2026-03-01T00:00:00.000Z")}));
  ASSERT_TRUE(pulled) << pulled.error().Text();
  ASSERT_EQ(pulled->size(), 1u);
  EXPECT_EQ((*pulled)[0].ID, "x");
  EXPECT_EQ(Graph().Records.Folders->at("x").Doc.mutable_value()->Name, "Theirs");
}

TEST_F(ReconcileTest, PushAcknowledgesTheExchangedEntriesAndCarriesTheRestOver) {
  ASSERT_TRUE(PullAndApply(Blob(1, {})));
  Local({TagChange("a")});
  Local({TagChange("b")});
  Local({TagChange("c")});
  NativeServiceOperation op = Begin();
  Local({TagChange("d")});
  const std::string body = BlobOfGraph(op.Captured().CapturedGraph());
  Result<VerifiedAdmittedSnapshot> pushed =
      access_.Purpose->PrepareVerifiedPush(op, Pushed(body, body), ByteView(BytesOf(body)));
  ASSERT_TRUE(pushed) << pushed.error().Text();
  ASSERT_TRUE(access_.Admitted->Apply(*pushed));
  EXPECT_EQ(Sequences(), std::vector<std::uint64_t>{4});
  EXPECT_EQ(Graph().Records.Tags->count("d"), 1u);
  EXPECT_EQ(BaseETag(), "etag-" + std::to_string(generation_));
}

TEST_F(ReconcileTest, ASuccessorsPushCarriesTheChangeTheRetiredActorDroppedAndEndsTheRescan) {
  ASSERT_TRUE(PullAndApply(Blob(1, {})));
  Local({TagChange("a")});
  const profile::TagSyncRecord dropped = Graph().Records.Tags->at("a");
  ASSERT_EQ(Sync().Pending.size(), 1u);
  // The service retires this device's actor: the queue is emptied, the change stays in the graph.
  ASSERT_TRUE(TransitionRetiredManagedAuthor(MakeRetiredActorTransition(kActor, "actor-b"), access_));
  actor_ = "actor-b";
  ASSERT_TRUE(Sync().Pending.empty());
  ASSERT_TRUE(Sync().RescanRequired);

  // The successor's push: a body without the dropped change is not the captured graph.
  {
    NativeServiceOperation op = Begin();
    GraphV2 without = op.Captured().CapturedGraph();
    without.Records.Tags->erase("a");
    const std::string body = BlobOfGraph(without);
    EXPECT_TRUE(Is(access_.Purpose->PrepareVerifiedPush(op, Pushed(body, body), ByteView(BytesOf(body))).error(),
                   ErrUnavailable()));
  }
  NativeServiceOperation op = Begin();
  const GraphV2 captured = op.Captured().CapturedGraph();
  ASSERT_TRUE(captured.Records.Tags && captured.Records.Tags->count("a"));
  EXPECT_EQ(captured.Records.Tags->at("a"), dropped);
  const std::string body = BlobOfGraph(captured);
  Result<VerifiedAdmittedSnapshot> pushed =
      access_.Purpose->PrepareVerifiedPush(op, Pushed(body, body), ByteView(BytesOf(body)));
  ASSERT_TRUE(pushed) << pushed.error().Text();
  ASSERT_TRUE(access_.Admitted->Apply(*pushed));
  EXPECT_FALSE(Sync().RescanRequired);
  EXPECT_TRUE(Sync().Pending.empty());
  EXPECT_EQ(Graph().Records.Tags->at("a"), dropped);
  EXPECT_EQ(BaseETag(), "etag-" + std::to_string(generation_));
  // The next change is queued under the successor, and no rescan is left for its pull.
  Local({TagChange("b")});
  ASSERT_EQ(Sync().Pending.size(), 1u);
  EXPECT_FALSE(Sync().RescanRequired);
}

TEST_F(ReconcileTest, PushRefusals) {
  Local({TagChange("a")});
  {
    // No baseline was captured.
    NativeServiceOperation op = Begin();
    const std::string body = BlobOfGraph(op.Captured().CapturedGraph());
    EXPECT_FALSE(access_.Purpose->PrepareVerifiedPush(op, Pushed(body, body), ByteView(BytesOf(body))));
  }
  ASSERT_TRUE(PullAndApply(Blob(1, {})));
  Local({TagChange("b")});
  NativeServiceOperation op = Begin();
  const GraphV2 captured = op.Captured().CapturedGraph();
  const std::string body = BlobOfGraph(captured);
  GraphV2 one_more = captured;
  (*one_more.Records.Tags)["z"] = testing::Tag("z");
  const std::string other_body = BlobOfGraph(one_more);
  // The head holds "b" at its pending revision with other content.
  profile::TagSyncRecord b = captured.Records.Tags->at("b");
  b.Doc.mutable_value()->Color = json::Field<profile::Color>("#ff0000");
  GraphV2 changed_head = captured;
  changed_head.Records.Tags->at("b") = b;
  struct Case {
    const char* name;
    std::string body;
    std::shared_ptr<FakeMutation> response;
  } cases[] = {
      {"body differs by one record", other_body, Pushed(other_body, other_body)},
      {"digest of another body", body, Pushed(other_body, body)},
      {"head changed a pending record at its revision", body, Pushed(body, BlobOfGraph(changed_head))},
      {"head without the pending record", body, Pushed(body, Blob(captured.GraphGeneration, {}))},
  };
  for (Case& c : cases) {
    Result<VerifiedAdmittedSnapshot> r = access_.Purpose->PrepareVerifiedPush(op, c.response, ByteView(BytesOf(c.body)));
    EXPECT_FALSE(r) << c.name;
  }
  std::shared_ptr<FakeMutation> stale = Pushed(body, body);
  std::optional<ConsumedServiceMutation> m = stale->Consume();
  m->BaseETag = "etag-0";
  EXPECT_FALSE(access_.Purpose->PrepareVerifiedPush(op, std::make_shared<FakeMutation>(std::move(*m)),
                                                    ByteView(BytesOf(body))));
  // The answer's own members: the base it was made against, and the head it reports.
  struct Edit {
    const char* name;
    std::function<void(ConsumedServiceMutation&)> edit;
  } edits[] = {
      {"another base generation", [](ConsumedServiceMutation& c) { ++c.BaseGeneration; }},
      {"a head marked not modified", [](ConsumedServiceMutation& c) { c.Head.NotModified = true; }},
      {"a head older than the result", [](ConsumedServiceMutation& c) { c.Head.Generation = c.Generation - 1; }},
      {"a head without an etag", [](ConsumedServiceMutation& c) { c.Head.ETag.clear(); }},
      {"a head holding a record twice",
       [&](ConsumedServiceMutation& c) {
         std::string twice = BlobOfGraph(captured);
         const std::string tag = Json(captured.Records.Tags->at("b"), &profile::SyncRecord::Tag);
         twice.insert(twice.rfind(']'), "," + tag);
         c.Head.Blob = BytesOf(twice);
       }},
      {"another account", [](ConsumedServiceMutation& c) { c.Authority.AccountID = "tenant/other"; }},
      {"another actor", [](ConsumedServiceMutation& c) { c.Authority.ActorID = "actor-b"; }},
  };
  for (const Edit& e : edits) {
    std::optional<ConsumedServiceMutation> answer = Pushed(body, body)->Consume();
    e.edit(*answer);
    Result<VerifiedAdmittedSnapshot> r = access_.Purpose->PrepareVerifiedPush(
        op, std::make_shared<FakeMutation>(std::move(*answer)), ByteView(BytesOf(body)));
    ASSERT_FALSE(r) << e.name;
    EXPECT_TRUE(Is(r.error(), ErrUnavailable())) << e.name << ": " << r.error().Text();
  }
  std::shared_ptr<FakeMutation> good = Pushed(body, body);
  ASSERT_TRUE(access_.Purpose->PrepareVerifiedPush(op, good, ByteView(BytesOf(body))));
  EXPECT_FALSE(access_.Purpose->PrepareVerifiedPush(op, good, ByteView(BytesOf(body))));  // used once
}

// Seeded sequences of local edits and deletions, edits on the service by another device, pulls,
// pushes (only when the service is where this device last saw it, as the service would insist),
// local edits between an exchange's begin and its install, and reopens. Revisions follow the
// order of the writes, so after every install each folder must hold the newest write made to it
// anywhere; every exchange the model allows must go through; and a last pull and push leave the
// service holding the local graph with nothing queued.
TEST_F(ReconcileTest, SeededSyncSequencesKeepTheNewestWriteAndNeverStick) {
  const std::string w0 = "2026-03-01T00:00:00.000Z";
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::map<std::string, std::string> service;  // folder id to its record on the service
    std::vector<std::string> service_others;     // the service's records of other kinds
    std::uint64_t service_version = 0;
    bool service_moved = false;                  // changed since this device last synced
    std::map<std::string, std::string> newest;   // folder id to the name of its newest write ("" deleted)
    // Seeds above 4 start where a full queue left the vault: "rescanRequired" set, f0 edited after
    // the queue filled (so queued nowhere), the baseline the last pull installed.
    const bool rescan = seed > 4;
    if (seed > 1) {
      access_.Store->Close();
      std::filesystem::remove_all(data_);
      if (rescan) {
        AccountContext account = Account(1);
        const std::string scope = account.ScopeKey();
        const std::string tag = TombstoneJson("tag", "t", w0);
        service = {{"f0", FolderJson("f0", "Base", w0)}, {"f1", FolderJson("f1", "Base", w0)}};
        service_others = {tag};
        service_version = 1;
        const std::string body = Blob(1, {service["f0"], service["f1"], tag});
        GraphV2 g = *decodeManagedServiceGraph(ByteView(BytesOf(body)), scope);
        g.GraphGeneration = 2000;
        (*g.Records.Folders)["f0"] = testing::Folder("f0", "Unqueued", "2026-03-02T09:00:00.000Z");
        newest = {{"f0", "Unqueued"}, {"f1", "Base"}};
        managedRepositoryV2 repo;
        repo.V = 2;
        repo.Scope = scope;
        repo.ActorId = kActor;
        repo.GraphGeneration = 2000;
        repo.Clock = {std::string("2026-03-02T09:00:00.000Z"), 0};
        repo.NextSequence = 2000;
        for (std::uint64_t i = 1; i <= kMaxPending; ++i) repo.Pending.push_back({i, 1, *StrictRecordValue(tag)});
        repo.RescanRequired = true;
        crypto::Sha256Digest d = crypto::Sha256(ByteView(BytesOf(body)));
        repo.Baseline = managedBaselineV2{"etag-1", 1, 1, encoding::HexEncode(ByteView(d)), false, 0};
        ASSERT_TRUE(testing::WriteRawVault(
            account.Path(), testing::RecordsOf({{"meta/format", "graph-v2"},
                                                {"meta/scope", R"({"kind":"account","scopeKey":")" + scope + R"("})"},
                                                {"meta/mode", R"({"mode":"writable","lifecycleEpoch":1})"},
                                                {"graph/v2", *Encode(scope, g)},
                                                {"sync/v1/repository", EncodeRepository(repo)},
                                                {"sync/v1/baseline-body", body}})));
        Result<Access> opened = OpenManagedGraph(account, testing::PassphraseBytes(), testing::Cheap(&clock_));
        ASSERT_TRUE(opened) << opened.error().Text();
        access_ = *opened;
        generation_ = 1;
      } else {
        access_ = Create(Account(1), &clock_);
        generation_ = 0;
      }
      store_ = *managedStoreForAccess(access_);
      store_->accountPrincipal = "tenant/object";
      actor_ = kActor;
      ASSERT_TRUE(BindManagedAccessAuthor(kActor, access_));
    }
    int writes = 0;
    auto id_of = [&] { return "f" + std::to_string(rng() % 5); };
    // A local write never brings back a folder deleted here (the store refuses that).
    auto local_write = [&] {
      const std::string id = id_of();
      GraphV2 g = Graph();
      const bool held = g.Records.Folders && g.Records.Folders->count(id);
      if (held && g.Records.Folders->at(id).Deleted) return false;
      if (held && rng() % 4 == 0) {
        Local({Change(TombstoneJson("folder", id, w0))});
        newest[id] = "";
      } else {
        const std::string name = "local " + std::to_string(++writes);
        Local({Change(FolderJson(id, name, w0))});
        newest[id] = name;
      }
      return true;
    };
    auto blob = [&] {
      std::vector<std::string> records;
      for (const auto& [id, json] : service) records.push_back(json);
      records.insert(records.end(), service_others.begin(), service_others.end());
      return Blob(service_version, records);
    };
    auto check_newest = [&](const char* after) {
      GraphV2 g = Graph();
      for (const auto& [id, name] : newest) {
        ASSERT_TRUE(g.Records.Folders && g.Records.Folders->count(id)) << after << ": " << id << " is gone";
        profile::FolderSyncRecord& r = g.Records.Folders->at(id);
        const std::string held = r.Deleted ? "" : r.Doc.mutable_value()->Name;
        ASSERT_EQ(held, name) << after << ": " << id;
      }
    };
    // While a rescan is required an exchange is refused when the graph moved since its begin
    // (the queue cannot tell what moved); the next exchange goes through.
    auto pull = [&](bool interleave) {
      const bool rescanning = Sync().RescanRequired;
      NativeServiceOperation op = Begin();
      const bool wrote = interleave && local_write();
      PulledSnapshot pulled = Pull(op, Response(blob()));
      if (rescanning && wrote) {
        ASSERT_FALSE(pulled.snapshot);
        EXPECT_TRUE(Is(pulled.snapshot.error(), ErrUnavailable()));
        return;
      }
      ASSERT_TRUE(pulled.snapshot) << "pull: " << pulled.snapshot.error().Text();
      Status applied = access_.Admitted->Apply(*pulled.snapshot);
      ASSERT_TRUE(applied) << "pull install: " << applied.error().Text();
      service_moved = false;
      check_newest("pull");
    };
    auto push = [&](bool interleave) {
      const bool rescanning = Sync().RescanRequired;
      NativeServiceOperation op = Begin();
      const GraphV2 captured = op.Captured().CapturedGraph();
      const bool wrote = interleave && local_write();
      std::string body = BlobOfGraph(captured);
      Result<VerifiedAdmittedSnapshot> pushed =
          access_.Purpose->PrepareVerifiedPush(op, Pushed(body, body), ByteView(BytesOf(body)));
      if (rescanning && wrote) {
        ASSERT_FALSE(pushed);
        EXPECT_TRUE(Is(pushed.error(), ErrUnavailable()));
        return;
      }
      ASSERT_TRUE(pushed) << "push: " << pushed.error().Text();
      Status applied = access_.Admitted->Apply(*pushed);
      ASSERT_TRUE(applied) << "push install: " << applied.error().Text();
      service.clear();
      if (captured.Records.Folders) {
        for (const auto& [id, record] : *captured.Records.Folders) {
          service[id] = Json(record, &profile::SyncRecord::Folder);
        }
      }
      service_version = captured.GraphGeneration;
      service_moved = false;
      check_newest("push");
      // What the push carried left the queue, and the rescan is done; an edit made during it stays.
      SyncSnapshot after = Sync();
      EXPECT_FALSE(after.RescanRequired) << "a push of the whole graph left the rescan on";
      EXPECT_EQ(after.Pending.size(), wrote ? 1u : 0u);
    };
    bool pulled_once = false;
    std::string done;  // the steps so far, for a failure's message
    int actors = 0;
    for (int round = 0; round < 30; ++round) {
      const unsigned step = rng() % 7;
      done += std::to_string(step);
      SCOPED_TRACE("steps " + done);
      switch (step) {
        case 0:
        case 1:
          local_write();
          break;
        case 2: {
          // Another device writes the folder on the service, after every write made so far.
          clock_.Advance(std::chrono::milliseconds(1));
          const std::string id = id_of();
          const std::string wall = MillisecondTimestamp(clock_.Now());
          std::string record;
          if (rng() % 4 == 0 && service.count(id)) {
            record = TombstoneJson("folder", id, wall, "actor-s");
            newest[id] = "";
          } else {
            const std::string name = "service " + std::to_string(++writes);
            record = FolderJson(id, name, wall);
            record.replace(record.find("actor-a"), 7, "actor-s");
            newest[id] = name;
          }
          service[id] = record;
          ++service_version;
          service_moved = true;
          break;
        }
        case 3:
          pull(rng() % 3 == 0);
          pulled_once = true;
          break;
        case 4:
          if (!pulled_once || service_moved) {
            pull(false);
            pulled_once = true;
          } else {
            push(rng() % 3 == 0);
          }
          break;
        case 5: {
          access_.Store->Close();
          Result<Access> opened = OpenManagedGraph(Account(1), testing::PassphraseBytes(), testing::Cheap(&clock_));
          ASSERT_TRUE(opened) << opened.error().Text();
          access_ = *opened;
          store_ = *managedStoreForAccess(access_);
          store_->accountPrincipal = "tenant/object";
          ASSERT_TRUE(BindManagedAccessAuthor(actor_, access_));
          break;
        }
        case 6: {
          // The service retires this device's actor and enrols a successor: the queue is dropped,
          // and what was in it is still to be sent.
          const std::string next = "actor-" + std::to_string(++actors);
          Status moved = TransitionRetiredManagedAuthor(MakeRetiredActorTransition(actor_, next), access_);
          ASSERT_TRUE(moved) << moved.error().Text();
          actor_ = next;
          break;
        }
      }
      if (HasFatalFailure()) return;
    }
    pull(false);
    push(false);
    if (HasFatalFailure()) return;
    // The service holds the local graph, and nothing is left to send.
    GraphV2 g = Graph();
    std::map<std::string, std::string> local;
    if (g.Records.Folders) {
      for (const auto& [id, record] : *g.Records.Folders) local[id] = Json(record, &profile::SyncRecord::Folder);
    }
    EXPECT_EQ(local, service);
    EXPECT_TRUE(Sync().Pending.empty());
    EXPECT_FALSE(Sync().RescanRequired);
  }
}

}  // namespace
}  // namespace kiv::clients::accountgraph
