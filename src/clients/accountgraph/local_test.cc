#include "clients/accountgraph/local.h"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/store_testing.h"

namespace kiv::clients::accountgraph {
namespace {

using testing::PassphraseBytes;

template <class T>
profile::SyncRecord Change(T record) {
  record.Revision = profile::Revision{};
  profile::SyncRecord r;
  if constexpr (std::is_same_v<T, profile::FolderSyncRecord>) r.Folder.emplace(std::move(record));
  if constexpr (std::is_same_v<T, profile::TagSyncRecord>) r.Tag.emplace(std::move(record));
  if constexpr (std::is_same_v<T, profile::ProfileSyncRecord>) r.Profile.emplace(std::move(record));
  if constexpr (std::is_same_v<T, profile::CredentialMetadataSyncRecord>) r.CredentialMetadata.emplace(std::move(record));
  return r;
}

class LocalTransitionTest : public testing::DataRootTest {
 protected:
  LocalTransitionTest() : clock_(*timefmt::Parse("2026-03-02T10:00:00.000Z")) {}
  void SetUp() override {
    DataRootTest::SetUp();
    access_ = Create(Account(1), &clock_);
    Result<std::shared_ptr<managedGraphStore>> s = managedStoreForAccess(access_);
    ASSERT_TRUE(s);
    store_ = *s;
  }
  void TearDown() override {
    if (access_.Store) access_.Store->Close();
  }
  Status Commit(const std::vector<profile::SyncRecord>& records, std::optional<std::uint64_t> expected = std::nullopt) {
    Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store_, records, expected);
    if (!plan) return Fail(plan.error());
    return access_.Local->Apply(*plan);
  }
  managedRepositoryV2 Repository() {
    managedRepositoryV2 out;
    EXPECT_TRUE(store_->Hold([&](vault::ManagedHold& hold) -> Status {
      vault::Records r = CopyRecords(hold.records());
      Result<managedRepositoryV2> repo = decodeManagedRepository(*RecordBytes(r, kRepositoryKey),
                                                                 RecordBytes(r, kBaselineBodyKey), store_->scopeKey);
      vault::WipeRecords(r);
      if (!repo) return Fail(repo.error());
      out = *repo;
      return Ok();
    }));
    return out;
  }
  FakeClock clock_;
  Access access_;
  std::shared_ptr<managedGraphStore> store_;
};

TEST_F(LocalTransitionTest, ThreeRecordsOneRevisionThenANoOp) {
  std::vector<profile::SyncRecord> three = {Change(testing::Folder("f1")), Change(testing::Tag("work")),
                                            Change(testing::SshProfile())};
  ASSERT_TRUE(Commit(three));
  Result<GraphV2> g = access_.Store->Graph();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->GraphGeneration, 1u);
  managedRepositoryV2 repo = Repository();
  EXPECT_EQ(repo.ActorId, LocalAuthorID(store_->scopeKey));
  EXPECT_EQ(repo.NextSequence, 3u);
  ASSERT_EQ(repo.Pending.size(), 3u);
  const profile::Revision& r = g->Records.Folders->at("f1").Revision;
  EXPECT_EQ(r.WallTime, "2026-03-02T10:00:00.000Z");
  EXPECT_EQ(g->Records.Tags->at("work").Revision, r);
  EXPECT_EQ(g->Records.Profiles->at("p-ssh").Revision, r);
  EXPECT_EQ(g->Records.Folders->at("f1").Doc.value().UpdatedAt, r.WallTime);
  std::vector<std::string> ids;
  for (const managedPendingV2& p : repo.Pending) {
    EXPECT_EQ(p.GraphGeneration, 1u);
    ids.push_back(*p.Record.Find("id")->if_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"f1", "work", "p-ssh"}));
  // The same three again, stamped otherwise: nothing changes, nothing is consumed.
  clock_.Advance(std::chrono::seconds(1));
  profile::SyncRecord restamped = Change(testing::Folder("f1", "Work", "2030-01-01T00:00:00.000Z"));
  Result<VerifiedLocalChangeSet> noop = prepareManagedLocal(*store_, {restamped, three[1], three[2]}, 1);
  ASSERT_TRUE(noop) << noop.error().Text();
  EXPECT_TRUE(noop->NoOp());
  ASSERT_TRUE(access_.Local->Apply(*noop));
  ASSERT_TRUE(access_.Local->Apply(*noop));  // a no-op applies again while nothing changed
  EXPECT_EQ(access_.Store->Graph()->GraphGeneration, 1u);
  EXPECT_EQ(Repository(), repo);
}

TEST_F(LocalTransitionTest, InputRefusals) {
  EXPECT_TRUE(Is(Commit({}).error(), ErrUnavailable()));
  std::vector<profile::SyncRecord> many;
  for (int i = 0; i < 1025; ++i) many.push_back(Change(testing::Tag("t" + std::to_string(i))));
  EXPECT_TRUE(Is(Commit(many).error(), ErrUnavailable()));
  profile::SyncRecord stamped;
  stamped.Folder.emplace(testing::Folder("f1"));
  EXPECT_TRUE(Is(Commit({stamped}).error(), ErrUnavailable()));
  profile::SyncRecord restore = Change(testing::Folder("f1"));
  restore.Folder->Restore.Set(profile::RestoreGrant{});
  EXPECT_TRUE(Is(Commit({restore}).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(Commit({Change(testing::Folder("f1")), Change(testing::Folder("f1", "Other"))}).error(), ErrUnavailable()));
  // A folder and a tag under one id are two records.
  EXPECT_TRUE(Commit({Change(testing::Folder("same")), Change(testing::Tag("same"))}));
  for (std::string author : {std::string(256, 'a'), std::string("a\nb"), std::string()}) {
    store_->authorID = author;
    EXPECT_TRUE(Is(Commit({Change(testing::Folder("f2"))}).error(), ErrUnavailable()));
  }
}

TEST_F(LocalTransitionTest, TombstoneIsQueuedAndNeverRevived) {
  ASSERT_TRUE(Commit({Change(testing::Folder("f1"))}));
  profile::SyncRecord tombstone;
  tombstone.Folder.emplace();
  tombstone.Folder->Type = "folder";
  tombstone.Folder->ID = "f1";
  tombstone.Folder->Deleted = true;
  tombstone.Folder->Doc = json::Field<profile::SyncFolder>::Null();
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Commit({tombstone}));
  managedRepositoryV2 repo = Repository();
  ASSERT_EQ(repo.Pending.size(), 2u);
  EXPECT_EQ(*repo.Pending[1].Record.Find("deleted")->if_bool(), true);
  EXPECT_EQ(*repo.Pending[1].Record.Find("revision")->Find("wallTime")->if_string(), "2026-03-02T10:00:00.001Z");
  EXPECT_TRUE(Is(Commit({Change(testing::Folder("f1"))}).error(), ErrUnavailable()));
}

TEST_F(LocalTransitionTest, StaleGenerationAndConflictingPlans) {
  ASSERT_TRUE(Commit({Change(testing::Folder("f1"))}));
  EXPECT_TRUE(Is(Commit({Change(testing::Folder("f2"))}, 0).error(), ErrGenerationChanged()));
  Result<VerifiedLocalChangeSet> a = prepareManagedLocal(*store_, {Change(testing::Folder("f2"))}, 1);
  Result<VerifiedLocalChangeSet> b = prepareManagedLocal(*store_, {Change(testing::Folder("f3"))}, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(access_.Local->Apply(*a));
  EXPECT_TRUE(Is(access_.Local->Apply(*b).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(access_.Local->Apply(*a).error(), ErrUnavailable()));  // applied once only
  Result<GraphV2> g = access_.Store->Graph();
  EXPECT_EQ(g->GraphGeneration, 2u);
  EXPECT_EQ(g->Records.Folders->count("f3"), 0u);
}

TEST_F(LocalTransitionTest, PlansOfAnotherStoreOrEpochAreRefused) {
  Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store_, {Change(testing::Folder("f1"))}, std::nullopt);
  ASSERT_TRUE(plan);
  Access other = Create(Local());
  EXPECT_TRUE(Is(other.Local->Apply(*plan).error(), ErrUnavailable()));
  other.Store->Close();
  ASSERT_TRUE(access_.Lifecycle->BeginDeletion({"AAAAAAAAAAAAAAAAAAAAAA", std::string(64, 'a')}));
  EXPECT_TRUE(Is(access_.Local->Apply(*plan).error(), ErrUnavailable()));
  // And a deleting vault is read-only to a new change.
  EXPECT_TRUE(Is(prepareManagedLocal(*store_, {Change(testing::Folder("f1"))}, std::nullopt).error(), ErrReadOnly()));
}

// The vault with a repository whose queue already holds `pending` entries.
void SeedQueue(const AccountContext& account, std::size_t pending) {
  GraphV2 g = EmptyGraph(account.ScopeKey());
  g.GraphGeneration = 1;
  std::string entries;
  for (std::size_t i = 1; i <= pending; ++i) {
    if (i > 1) entries += ",";
    entries += R"({"sequence":)" + std::to_string(i) +
               R"(,"graphGeneration":1,"record":{"type":"tag","id":"t","revision":{"wallTime":"2026-03-01T00:00:00.000Z","counter":0,"actorId":"x"},"deleted":true,"doc":null}})";
  }
  std::string repo = R"({"v":2,"scope":")" + account.ScopeKey() + R"(","actorId":")" + LocalAuthorID(account.ScopeKey()) +
                     R"(","graphGeneration":1,"clock":{"lastWallTime":"2026-03-01T00:00:00.000Z","counter":0},"nextSequence":)" +
                     std::to_string(pending) + R"(,"pending":[)" + entries + R"(],"rescanRequired":false,"baseline":null})";
  vault::Records r = testing::RecordsOf(
      {{"meta/format", "graph-v2"},
       {"meta/scope", R"({"kind":"account","scopeKey":")" + account.ScopeKey() + R"("})"},
       {"meta/mode", R"({"mode":"writable","lifecycleEpoch":1})"},
       {"graph/v2", *Encode(account.ScopeKey(), g)},
       {"sync/v1/repository", repo}});
  ASSERT_TRUE(testing::WriteRawVault(account.Path(), r));
}

TEST_F(LocalTransitionTest, AFullQueueSetsRescanRequiredAndStillApplies) {
  access_.Store->Close();
  std::filesystem::remove_all(data_);
  SeedQueue(Account(1), kMaxPending);
  Result<Access> opened = OpenManagedGraph(Account(1), PassphraseBytes(), testing::Cheap(&clock_));
  ASSERT_TRUE(opened) << opened.error().Text();
  access_ = *opened;
  store_ = *managedStoreForAccess(access_);
  ASSERT_TRUE(Commit({Change(testing::Folder("f1"))}));
  managedRepositoryV2 repo = Repository();
  EXPECT_TRUE(repo.RescanRequired);
  EXPECT_EQ(repo.Pending.size(), kMaxPending);
  EXPECT_EQ(repo.NextSequence, kMaxPending + 1);
  EXPECT_EQ(access_.Store->Graph()->Records.Folders->count("f1"), 1u);
}

// A prepared change spares the write's validation a second decode of exactly the bytes it
// decoded; any other graph, repository or baseline body written after it is still decoded and
// refused when it does not read.
TEST_F(LocalTransitionTest, AfterAChangeOtherBytesAreStillValidated) {
  ASSERT_TRUE(Commit({Change(testing::Folder("f1")), Change(testing::Tag("work"))}));
  ASSERT_FALSE(store_->decoded_graph_digest.empty());
  ASSERT_FALSE(store_->decoded_repository_digest.empty());
  std::string graph, repository;
  ASSERT_TRUE(store_->Hold([&](vault::ManagedHold& hold) -> Status {
    vault::Records r = CopyRecords(hold.records());
    graph = *RecordBytes(r, kGraphKey);
    repository = *RecordBytes(r, kRepositoryKey);
    vault::WipeRecords(r);
    return Ok();
  }));
  EXPECT_EQ(store_->decoded_graph_digest, DecodedGraphDigestOf(graph));
  struct Case {
    const char* name;
    std::function<void(vault::Records&)> change;
    bool ok;
  };
  const std::string other_scope = *Encode(testing::kOtherScope, EmptyGraph(testing::kOtherScope));
  const Case cases[] = {
      {"the same bytes again", [&](vault::Records& r) { PutRecordBytes(r, kGraphKey, graph); }, true},
      {"a graph of another scope", [&](vault::Records& r) { PutRecordBytes(r, kGraphKey, other_scope); }, false},
      {"a graph cut short", [&](vault::Records& r) { PutRecordBytes(r, kGraphKey, graph.substr(0, graph.size() - 1)); },
       false},
      {"a repository cut short",
       [&](vault::Records& r) { PutRecordBytes(r, kRepositoryKey, repository.substr(0, repository.size() - 1)); },
       false},
      {"a baseline body beside a repository without a baseline",
       [&](vault::Records& r) { PutRecordBytes(r, kBaselineBodyKey, R"({"v":1,"records":[]})"); }, false},
  };
  for (const Case& c : cases) {
    Status s = update(*store_, store_->epoch, false, [&](vault::Records& r) {
      c.change(r);
      return Ok();
    });
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    EXPECT_EQ(access_.Store->Graph()->GraphGeneration, 1u) << c.name;
  }
}

// The digests a change keeps of what it wrote (the next change's fingerprints of the records it
// replaces, and the write's grounds to skip decoding them again) are those of the stored bytes,
// whether the change read the stored graph whole or took what the change before it kept.
TEST_F(LocalTransitionTest, TheKeptDigestsAreThoseOfTheStoredBytes) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(Commit({Change(testing::Folder("f" + std::to_string(round))), Change(testing::Tag("t"))}));
    ASSERT_TRUE(store_->Hold([&](vault::ManagedHold& hold) -> Status {
      const vault::RecordSet& held = hold.records();
      EXPECT_EQ(KnownFingerprint(*store_, held, kGraphKey), Fingerprint(held, kGraphKey)) << round;
      EXPECT_EQ(KnownFingerprint(*store_, held, kRepositoryKey), Fingerprint(held, kRepositoryKey)) << round;
      vault::Records r = CopyRecords(held);
      EXPECT_EQ(store_->decoded_graph_digest, DecodedGraphDigestOf(*RecordBytes(r, kGraphKey))) << round;
      EXPECT_EQ(store_->decoded_repository_digest,
                DecodedRepositoryDigestOf(*RecordBytes(r, kRepositoryKey), RecordBytes(r, kBaselineBodyKey)))
          << round;
      vault::WipeRecords(r);
      return Ok();
    }));
  }
}

// Seeded runs of prepares, applies in any order, and other writers putting back an earlier graph and
// repository: a plan applies exactly when the bytes it was made from are still stored, and whatever
// the store kept of what it last checked always reads as a whole decode of those bytes reads.
TEST_F(LocalTransitionTest, SeededPlansAppliesAndRollbacksKeepTheWholeCheck) {
  struct State {
    std::optional<std::string> graph, repository;
  };
  auto stored = [&]() {
    State out;
    EXPECT_TRUE(store_->Hold([&](vault::ManagedHold& hold) -> Status {
      vault::Records r = CopyRecords(hold.records());
      out.graph = RecordBytes(r, kGraphKey);
      out.repository = RecordBytes(r, kRepositoryKey);
      vault::WipeRecords(r);
      return Ok();
    }));
    return out;
  };
  auto same = [](const State& a, const State& b) { return a.graph == b.graph && a.repository == b.repository; };
  for (std::uint32_t seed : {1u, 7u, 53u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    struct Outstanding {
      VerifiedLocalChangeSet plan;
      State from;
      std::string folder;
      bool spent = false;
    };
    std::vector<Outstanding> plans;
    std::vector<State> history{stored()};
    int next = 0;
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE(step);
      const State now = stored();
      switch (random() % 4) {
        case 0:
        case 1: {
          std::string folder = "f" + std::to_string(next++);
          Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store_, {Change(testing::Folder(folder))}, std::nullopt);
          ASSERT_TRUE(plan) << plan.error().Text();
          plans.push_back({std::move(*plan), now, folder});
          break;
        }
        case 2: {
          if (plans.empty()) break;
          Outstanding& p = plans[random() % plans.size()];
          const std::uint64_t before = Decode(*now.graph, store_->scopeKey)->GraphGeneration;
          Status applied = access_.Local->Apply(p.plan);
          // A plan is spent by its first apply, even a refused one, and even when the bytes it was
          // made from come back.
          EXPECT_EQ(static_cast<bool>(applied), !p.spent && same(p.from, now))
              << (applied ? std::string("applied") : applied.error().Text());
          p.spent = true;
          if (!applied) break;
          Result<GraphV2> g = Decode(*stored().graph, store_->scopeKey);
          ASSERT_TRUE(g);
          EXPECT_EQ(g->GraphGeneration, before + 1);
          EXPECT_EQ(g->Records.Folders->count(p.folder), 1u);
          history.push_back(stored());
          break;
        }
        case 3: {
          // Another writer puts back an earlier state (a restore, a rollback).
          const State& back = history[random() % history.size()];
          if (!back.graph) break;
          Status put = update(*store_, store_->epoch, false, [&](vault::Records& r) {
            PutRecordBytes(r, kGraphKey, *back.graph);
            if (back.repository) PutRecordBytes(r, kRepositoryKey, *back.repository);
            return Ok();
          });
          ASSERT_TRUE(put) << put.error().Text();
          break;
        }
      }
      const State after = stored();
      Result<GraphV2> whole = Decode(*after.graph, store_->scopeKey);
      ASSERT_TRUE(whole) << whole.error().Text();
      EXPECT_EQ(access_.Store->Graph()->GraphGeneration, whole->GraphGeneration);
      ASSERT_TRUE(store_->Hold([&](vault::ManagedHold& hold) -> Status {
        vault::Records r = CopyRecords(hold.records());
        const std::optional<std::string> body = RecordBytes(r, kBaselineBodyKey);
        vault::WipeRecords(r);
        if (const auto& kept = store_->checked_graph; kept && kept->bytes == *after.graph) {
          EXPECT_EQ(kept->graph, *whole);
        }
        if (const auto& kept = store_->checked_repository;
            kept && after.repository && kept->bytes == *after.repository && kept->body == body) {
          Result<managedRepositoryV2> repo = decodeManagedRepository(*after.repository, body, store_->scopeKey);
          EXPECT_TRUE(repo);
          if (repo) {
            EXPECT_EQ(kept->repository, *repo);
          }
        }
        // Of the ones before, only their bytes and digests are kept, and the digests are theirs.
        for (const auto& kept : {store_->previous_graph, store_->previous_repository}) {
          if (kept) {
            EXPECT_EQ(kept->digest, crypto::Sha256(AsBytes(kept->bytes)));
          }
        }
        return Ok();
      }));
    }
    // A change made after all that starts from the stored graph, whatever was kept.
    const State last = stored();
    const std::uint64_t generation = Decode(*last.graph, store_->scopeKey)->GraphGeneration;
    ASSERT_TRUE(Commit({Change(testing::Folder("last" + std::to_string(seed)))}));
    Result<GraphV2> g = Decode(*stored().graph, store_->scopeKey);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->GraphGeneration, generation + 1);
    EXPECT_EQ(g->Records.Folders->size(), Decode(*last.graph, store_->scopeKey)->Records.Folders->size() + 1);
  }
}

}  // namespace
// A write told which records its mutation puts anew copies only the rest: a mutation that leaves
// one of them out is refused with nothing written, instead of dropping that record (the
// repository, which the whole-set check would let go missing) from the vault.
TEST_F(LocalTransitionTest, AWriteThatReplacesRecordsWritesThemOrNothing) {
  ASSERT_TRUE(Commit({Change(testing::Folder("f1"))}));
  auto held = [&] {
    vault::Records out;
    EXPECT_TRUE(store_->Hold([&](vault::ManagedHold& hold) {
      out = CopyRecords(hold.records());
      return Ok();
    }));
    return out;
  };
  const vault::Records before = held();
  const std::string graph = *RecordBytes(before, kGraphKey);
  const std::string repository = *RecordBytes(before, kRepositoryKey);
  const std::vector<std::string_view> replaced = {kGraphKey, kRepositoryKey};
  auto write = [&](const Mutation& mutation) {
    return store_->Hold([&](vault::ManagedHold& hold) {
      return updateLocked(*store_, hold, store_->epoch, false, replaced, mutation);
    });
  };
  Status left_out = write([&](vault::Records& r) {
    if (r.count(std::string(kRepositoryKey)) != 0) return Status(Fail(Error::New("the repository was copied")));
    PutRecordBytes(r, kGraphKey, graph);
    return Ok();
  });
  ASSERT_FALSE(left_out);
  EXPECT_TRUE(Is(left_out.error(), ErrUnavailable()));
  vault::Records after = held();
  EXPECT_EQ(RecordBytes(after, kRepositoryKey), repository);
  EXPECT_EQ(after.size(), before.size());
  vault::WipeRecords(after);

  ASSERT_TRUE(write([&](vault::Records& r) {
    PutRecordBytes(r, kGraphKey, graph);
    PutRecordBytes(r, kRepositoryKey, repository);
    return Ok();
  }));
  after = held();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [key, value] : before) EXPECT_EQ(RecordBytes(after, key), RecordBytes(before, key)) << key;
  EXPECT_EQ(Repository().Pending.size(), 1u);
}

}  // namespace kiv::clients::accountgraph
