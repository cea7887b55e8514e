#include "clients/sync/repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "clients/sync/fixture_testing.h"
#include "clients/sync/rebase.h"
#include "clients/vault/store/store_testing.h"

namespace kiv::clients::sync {
namespace {

// The library's edit as far as the repository needs it: one vault update around the function,
// with a snapshot the test does not look at.
class PlainLibrary final : public LibraryEditor {
 public:
  Status Edit(vault::Store& store,
              const std::function<Status(profile::LibrarySnapshot&, vault::Tx&)>& fn) override {
    return store.Update([&](vault::Tx& tx) {
      profile::LibrarySnapshot snapshot;
      if (Status s = fn(snapshot, tx); !s) return s;
      return tx.Put("library/v1", AsBytes(std::string("{}")));
    });
  }
};

Mutation Tag(const std::string& id) {
  profile::TagSyncRecord t;
  t.Type = "tag";
  t.ID = id;
  t.Deleted = true;
  Mutation m;
  m.Tag = json::Ref<profile::TagSyncRecord>(std::move(t));
  return m;
}

class RepositoryTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    auto store = vault::Store::Create(path_, AsBytes(std::string("passphrase-long")), vault::testing::kCheap);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    Make(16);
  }
  void Make(int limit) {
    repo_ = std::make_unique<Repository>(store_.get(), std::make_shared<PlainLibrary>(), "scope-1", actor_,
                                         [this] { return clock_.Now(); }, limit);
  }
  Status Record(std::vector<std::string> ids) {
    return repo_->Mutate([ids](profile::LibrarySnapshot&, vault::Tx&, const profile::Revision&)
                             -> Result<std::vector<Mutation>> {
      std::vector<Mutation> out;
      for (const std::string& id : ids) out.push_back(Tag(id));
      return out;
    });
  }
  FakeClock clock_{Time::FromUnixMillis(1'772'356'500'250)};
  std::string actor_ = testing::NewServiceID();
  std::unique_ptr<vault::Store> store_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(RepositoryTest, FreshVault) {
  auto pending = repo_->Pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Through, 0u);
  EXPECT_TRUE(pending->Records.empty());
  auto baseline = repo_->GetBaseline();
  ASSERT_FALSE(baseline);
  EXPECT_TRUE(Is(baseline.error(), ErrRepositoryUnavailable()));
}

TEST_F(RepositoryTest, HybridClockAndSequences) {
  int notified = 0;
  ASSERT_TRUE(repo_->SetMutationNotifier([&] { ++notified; }));
  ASSERT_TRUE(Record({"a", "b"}));
  ASSERT_TRUE(Record({"c"}));  // the same millisecond
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Record({"d"}));
  auto p = repo_->Pending();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Records.size(), 4u);
  EXPECT_EQ(p->Through, 4u);
  EXPECT_EQ(p->Records[0].Revision, p->Records[1].Revision);
  EXPECT_EQ(p->Records[0].Revision.Counter, 1);
  EXPECT_EQ(p->Records[2].Revision.WallTime, "2026-03-01T09:15:00.250Z");
  EXPECT_EQ(p->Records[2].Revision.Counter, 2);
  EXPECT_EQ(p->Records[3].Revision.WallTime, "2026-03-01T09:15:00.251Z");
  EXPECT_EQ(p->Records[3].Revision.Counter, 1);
  EXPECT_EQ(p->Records[3].Revision.ActorID, actor_);
  EXPECT_NE(p->Records[0].Record.find(R"("type":"tag","id":"a")"), std::string::npos) << p->Records[0].Record;
  EXPECT_EQ(notified, 3);

  // A clock set back 299 s still stamps on the last wall time; 301 s back fails and nothing changes.
  clock_.SetWallTime(Time::FromUnixMillis(1'772'356'500'251 - 299'000));
  ASSERT_TRUE(Record({"e"}));
  EXPECT_EQ(repo_->Pending()->Records.back().Revision.Counter, 2);
  clock_.SetWallTime(Time::FromUnixMillis(1'772'356'500'251 - 301'000));
  auto back = Record({"f"});
  ASSERT_FALSE(back);
  EXPECT_TRUE(Is(back.error(), ErrRepositoryUnavailable()));
  EXPECT_EQ(repo_->Pending()->Through, 5u);
  EXPECT_EQ(notified, 4);
}

TEST_F(RepositoryTest, RefusedMutations) {
  auto empty = repo_->Mutate([](profile::LibrarySnapshot&, vault::Tx&, const profile::Revision&)
                                 -> Result<std::vector<Mutation>> { return std::vector<Mutation>{}; });
  EXPECT_FALSE(empty);
  EXPECT_FALSE(Record({std::string(256, 'x')}));
  EXPECT_FALSE(repo_->Mutate([](profile::LibrarySnapshot&, vault::Tx&, const profile::Revision&)
                                 -> Result<std::vector<Mutation>> { return std::vector<Mutation>{Mutation{}}; }));
  Mutation wrong = Tag("a");
  wrong.Tag->Type = "folder";
  EXPECT_FALSE(repo_->Mutate([&](profile::LibrarySnapshot&, vault::Tx&, const profile::Revision&)
                                 -> Result<std::vector<Mutation>> { return std::vector<Mutation>{wrong}; }));
  // A failing mutation leaves the library untouched too.
  EXPECT_EQ(store_->View("library/v1", [](ByteView) { return Ok(); }).error().Text(), "vault record missing");
}

TEST_F(RepositoryTest, FullQueueAsksForARescan) {
  Make(2);
  ASSERT_TRUE(Record({"a", "b", "c"}));
  auto p = repo_->Pending();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Records.size(), 2u);
  EXPECT_EQ(p->Through, 3u);
  EXPECT_TRUE(p->RescanRequired);
  // Acknowledging everything empties the queue and leaves the rescan owed.
  ASSERT_TRUE(repo_->Acknowledge(3));
  EXPECT_TRUE(repo_->Pending()->Records.empty());
  EXPECT_TRUE(repo_->Pending()->RescanRequired);
  EXPECT_FALSE(repo_->Acknowledge(4));
}

// A state that would pass 1 MiB keeps the queue as it was, owes a rescan, and the edit commits.
TEST_F(RepositoryTest, OversizedStateFallsBack) {
  auto big = [](const std::string& id) {
    Mutation m = Tag(id);
    m.Tag->Deleted = false;
    profile::SyncTag doc;
    doc.Name = std::string(600'000, 'n');
    doc.UpdatedAt = "2026-03-01T09:15:00.250Z";
    m.Tag->Doc = profile::Field<profile::SyncTag>(std::move(doc));
    return m;
  };
  auto record = [&](const std::string& id) {
    return repo_->Mutate([&](profile::LibrarySnapshot&, vault::Tx&, const profile::Revision&)
                             -> Result<std::vector<Mutation>> { return std::vector<Mutation>{big(id)}; });
  };
  ASSERT_TRUE(record("a"));
  EXPECT_FALSE(repo_->Pending()->RescanRequired);
  ASSERT_TRUE(record("b"));
  auto p = repo_->Pending();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Records.size(), 1u);
  EXPECT_EQ(p->Through, 2u);
  EXPECT_TRUE(p->RescanRequired);
  EXPECT_TRUE(store_->View("library/v1", [](ByteView) { return Ok(); }));
}

TEST_F(RepositoryTest, Baselines) {
  ASSERT_TRUE(Record({"a", "b"}));
  const std::string blob = testing::Blob({1, 2});
  BaselineInstall install{Baseline{Bytes(AsBytes(blob).begin(), AsBytes(blob).end()), "\"e1\"", 3, 1, false}, 1,
                          true};
  ASSERT_TRUE(repo_->InstallBaseline(install));
  auto b = repo_->GetBaseline();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(std::string(AsText(b->Blob)), blob);
  EXPECT_EQ(b->Generation, 3u);
  auto p = repo_->Pending();
  ASSERT_EQ(p->Records.size(), 1u);
  EXPECT_EQ(p->Records[0].Sequence, 2u);
  // The same again passes; another ETag or body at that generation, or a lower one, fails.
  EXPECT_TRUE(repo_->InstallBaseline(install));
  BaselineInstall other = install;
  other.Baseline.ETag = "\"e2\"";
  EXPECT_FALSE(repo_->InstallBaseline(other));
  other = install;
  const std::string blob2 = testing::Blob({3});
  other.Baseline.Blob.assign(AsBytes(blob2).begin(), AsBytes(blob2).end());
  EXPECT_FALSE(repo_->InstallBaseline(other));
  other.Baseline.Generation = 2;
  EXPECT_FALSE(repo_->InstallBaseline(other));
  // An empty install removes the body.
  BaselineInstall empty{Baseline{{}, "\"e4\"", 4, 1, true}, 2, true};
  ASSERT_TRUE(repo_->InstallBaseline(empty));
  EXPECT_FALSE(store_->View(kBaselineBodyKey, [](ByteView) { return Ok(); }));
  EXPECT_TRUE(repo_->GetBaseline()->Empty);
  EXPECT_TRUE(repo_->Pending()->Records.empty());
  BaselineInstall bad_empty{Baseline{Bytes(3, std::byte{'x'}), "\"e5\"", 5, 1, true}, 2, false};
  EXPECT_FALSE(repo_->InstallBaseline(bad_empty));
  // A blob that repeats a record is refused.
  const std::string dup = testing::Blob({7, 7});
  BaselineInstall repeated{Baseline{Bytes(AsBytes(dup).begin(), AsBytes(dup).end()), "\"e6\"", 6, 1, false}, 2, false};
  EXPECT_FALSE(repo_->InstallBaseline(repeated));
}

TEST_F(RepositoryTest, StrongETagsOnly) {
  struct Case {
    std::string etag;
    bool ok;
  };
  const std::vector<Case> cases = {{"\"a\"", true},    {"W/\"a\"", false},  {"\"\"", false},
                                   {"\"a b\"", false}, {"\"a\"b\"", false},
                                   {"\"" + std::string(510, 'x') + "\"", true},
                                   {"\"" + std::string(511, 'x') + "\"", false}};
  uint64_t generation = 0;
  for (const Case& c : cases) {
    ++generation;
    BaselineInstall install{Baseline{{}, c.etag, generation, 1, true}, 0, false};
    EXPECT_EQ(static_cast<bool>(repo_->InstallBaseline(install)), c.ok) << c.etag.size();
  }
}

}  // namespace
}  // namespace kiv::clients::sync
