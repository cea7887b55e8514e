// The managed metadata snapshot over real vaults: through an open Access, and opened by context or
// by path for the call.
#include "clients/accountgraph/metadata.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/author.h"
#include "clients/accountgraph/coordinator.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/store_testing.h"

namespace kiv::clients::accountgraph {
namespace {

const std::string kOpA = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kOpB = "AQEBAQEBAQEBAQEBAQEBAQ";
std::string Hex(char c) { return std::string(64, c); }

profile::SyncRecord TagChange(const std::string& name) {
  profile::SyncRecord r;
  r.Tag.emplace(testing::Tag(name));
  r.Tag->Revision = {};
  return r;
}

// A receipt of a clone of nothing (all counts 0) into the vault at generation `generation`.
json::Value EmptyCloneReceipt(const std::string& op, const std::string& scope, std::uint64_t generation,
                              const std::string& digest) {
  json::Object counts;
  for (std::string_view kind : kRecordKinds) counts.push_back({std::string(kind), std::uint64_t{0}});
  json::Value r = json::Object{
      {"operationId", op},
      {"requestDigest", ""},
      {"source", json::Object{{"kind", "local"}, {"scopeKey", Hex('b')}, {"lifecycleEpoch", std::uint64_t{0}},
                              {"graphGeneration", std::uint64_t{3}}, {"graphDigest", Hex('c')}}},
      {"destination", json::Object{{"kind", "account"}, {"scopeKey", scope}, {"lifecycleEpoch", std::uint64_t{1}},
                                   {"beforeGeneration", generation}, {"afterGeneration", generation},
                                   {"beforeDigest", digest}, {"afterDigest", digest}}},
      {"selection", json::Object{{"mode", "allBookmarksAndOrganization"}}},
      {"closureDigest", Hex('d')},
      {"inventoryDigest", Hex('e')},
      {"policyDigest", Hex('f')},
      {"mappings", json::Array{}},
      {"createdCounts", std::move(counts)},
      {"reusedTagCount", std::uint64_t{0}},
      {"committedAt", "2026-03-02T10:00:00.000Z"},
      {"expiresAt", "2026-03-09T10:00:00.000Z"},
      {"pendingThrough", std::uint64_t{0}}};
  *r.Find("requestDigest") = *managedCloneRequestDigest(r);
  return r;
}

// ---- the second process ----
// The test runs this binary again with KIV_GRAPH_HOLDER_DATA set: before any test starts, the
// child opens the account graph of that data root, writes 'r' to its ready pipe, waits for a byte
// on its go pipe, closes the graph and exits 0 (2 when it could not open it).
[[maybe_unused]] const int holder_ran = [] {
  const char* data = std::getenv("KIV_GRAPH_HOLDER_DATA");
  if (!data) return 0;
  const int ready = std::atoi(std::getenv("KIV_GRAPH_HOLDER_READY"));
  const int go = std::atoi(std::getenv("KIV_GRAPH_HOLDER_GO"));
  Result<AccountContext> c = NewAccountContext(data, testing::SecretBytes(), "tenant", "object", 1);
  if (!c) ::_exit(2);
  Result<Access> a = OpenManagedGraph(*c, testing::PassphraseBytes(), testing::Cheap());
  if (!a) ::_exit(2);
  char b = 'r';
  (void)!::write(ready, &b, 1);
  (void)!::read(go, &b, 1);
  a->Store->Close();
  ::_exit(0);
}();

class MetadataTest : public testing::DataRootTest {
 protected:
  MetadataTest() : clock_(*timefmt::Parse("2026-03-02T10:00:00.000Z")) {}
  void SetUp() override {
    DataRootTest::SetUp();
    access_ = Create(Account(1), &clock_);
    store_ = *managedStoreForAccess(access_);
  }
  void TearDown() override {
    if (access_.Store) access_.Store->Close();
  }
  void Local(const std::string& name) {
    clock_.Advance(std::chrono::milliseconds(1));
    Result<VerifiedLocalChangeSet> plan = access_.Purpose->PrepareLocal({{TagChange(name)}, std::nullopt});
    ASSERT_TRUE(plan && access_.Local->Apply(*plan));
  }
  std::string GraphDigest() {
    Result<std::string> g = Encode(store_->scopeKey, *access_.Store->Graph());
    return encoding::HexEncode(ByteView(crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(g->data()), g->size()))));
  }
  Status Put(std::string_view key, const std::string& value) {
    return update(*store_, store_->epoch, false, [&](vault::Records& r) {
      PutRecordBytes(r, key, value);
      return Ok();
    });
  }
  std::string Index(std::initializer_list<json::Value> receipts) {
    return json::Encode(json::Object{{"v", std::int64_t{1}}, {"scopeKey", store_->scopeKey}, {"receipts", json::Array(receipts)}},
                        kRecordWrite);
  }
  FakeClock clock_;
  Access access_;
  std::shared_ptr<managedGraphStore> store_;
};

TEST_F(MetadataTest, WithoutARepositoryTheSyncStateIsZero) {
  Result<MetadataSnapshot> s = CaptureManagedMetadata(access_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Sync.GraphGeneration, 0u);
  EXPECT_TRUE(s->Sync.Pending.empty());
  EXPECT_FALSE(s->Sync.Baseline);
  EXPECT_TRUE(s->PendingRecords.empty());
  EXPECT_TRUE(s->CloneLinks.empty());
}

TEST_F(MetadataTest, PendingRecordsInFullAndClonesLinkedInOrder) {
  ASSERT_TRUE(BindManagedAccessAuthor("actor-a", access_));
  Local("a");
  Local("b");
  // A stored link of operation A, and receipts of A and of B, which is not linked yet.
  json::Value a = EmptyCloneReceipt(kOpA, store_->scopeKey, 2, GraphDigest());
  json::Value b = EmptyCloneReceipt(kOpB, store_->scopeKey, 2, GraphDigest());
  ASSERT_TRUE(Put(kCloneReceiptsKey, Index({a, b})));
  vault::Records only_a;
  PutRecordBytes(only_a, kCloneReceiptsKey, Index({a}));
  Result<std::string> provenance = cloneProvenance(only_a, store_->scopeKey, {}, *access_.Store->Graph());
  ASSERT_TRUE(provenance) << provenance.error().Text();
  ASSERT_TRUE(Put(kCloneProvenanceKey, *provenance));
  Result<MetadataSnapshot> s = CaptureManagedMetadata(access_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Graph.GraphGeneration, 2u);
  ASSERT_EQ(s->PendingRecords.size(), 2u);
  EXPECT_EQ(s->PendingRecords[0].Tag->ID, "a");
  ASSERT_EQ(s->Sync.Pending.size(), 2u);
  EXPECT_EQ(s->Sync.Pending[1].ID, "b");
  EXPECT_EQ(s->Sync.Pending[1].RecordType, "tag");
  EXPECT_EQ(s->Sync.Pending[1].Operation, "upsert");
  EXPECT_EQ(s->Sync.PendingThrough, 2u);
  ASSERT_EQ(s->CloneLinks.size(), 2u);
  EXPECT_EQ(s->CloneLinks[0].OperationID, kOpA);
  EXPECT_EQ(s->CloneLinks[1].OperationID, kOpB);
  EXPECT_EQ(s->CloneLinks[1].DestinationGeneration, 2u);
}

TEST_F(MetadataTest, AReceiptAheadOfTheGraphFailsTheSnapshotNotTheVault) {
  ASSERT_TRUE(Put(kCloneReceiptsKey, Index({EmptyCloneReceipt(kOpA, store_->scopeKey, 5, Hex('1'))})));
  ASSERT_TRUE(access_.Store->Graph());
  Result<MetadataSnapshot> s = CaptureManagedMetadata(access_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrMalformed()));
}

TEST_F(MetadataTest, AnAccessWithAForeignRoleIsRefused) {
  Access foreign = access_;
  Access other = Create(DataRootTest::Local(), &clock_);
  foreign.Clone = other.Clone;
  EXPECT_TRUE(Is(CaptureManagedMetadata(foreign).error(), ErrUnavailable()));
  other.Store->Close();
}

TEST_F(MetadataTest, OpenedForTheCallByContextOrByPath) {
  const std::string path = Account(1).Path();
  const std::string scope = store_->scopeKey;
  // While the vault is held open elsewhere, neither can open it.
  EXPECT_FALSE(ReadManagedMetadata(Account(1), testing::PassphraseBytes(), vault::testing::kCheap));
  EXPECT_FALSE(ReadManagedMetadataAt(path, scope, "account", testing::PassphraseBytes(), vault::testing::kCheap));
  ASSERT_TRUE(access_.Lifecycle->BeginDeletion({kOpA, Hex('d')}));
  access_.Store->Close();
  access_ = {};
  // Deleting: refused by context, read by path.
  EXPECT_TRUE(Is(ReadManagedMetadata(Account(2), testing::PassphraseBytes(), vault::testing::kCheap).error(), ErrMalformed()));
  Result<MetadataSnapshot> at = ReadManagedMetadataAt(path, scope, "account", testing::PassphraseBytes(), vault::testing::kCheap);
  ASSERT_TRUE(at) << at.error().Text();
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string root = folder.substr(0, folder.rfind('/'));
  struct Case {
    const char* name;
    std::string path, scope, kind;
  } refused[] = {
      {"a folder named Accounts", root + "/Accounts/" + scope + ".vault", scope, "account"},
      {"a file of another scope", folder + "/" + Hex('9') + ".vault", scope, "account"},
      {"kind retained", path, scope, "retained"},
      {"a relative path", "accounts/" + scope + ".vault", scope, "account"},
      {"a local kind for an account file", path, scope, "local"},
  };
  for (const Case& c : refused) {
    Result<MetadataSnapshot> r = ReadManagedMetadataAt(c.path, c.scope, c.kind, testing::PassphraseBytes(), vault::testing::kCheap);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrMalformed())) << c.name << ": " << r.error().Text();
  }
}

TEST_F(MetadataTest, AVaultHeldByAnotherProcessIsNotOpenedForTheCall) {
  access_.Store->Close();
  access_ = {};
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::string> env_text = {"KIV_GRAPH_HOLDER_DATA=" + data_, "KIV_GRAPH_HOLDER_READY=" + std::to_string(ready[1]),
                                       "KIV_GRAPH_HOLDER_GO=" + std::to_string(go[0]), "ASAN_OPTIONS=detect_leaks=0"};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(3);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'r');
  const std::string path = Account(1).Path();
  EXPECT_FALSE(ReadManagedMetadata(Account(1), testing::PassphraseBytes(), vault::testing::kCheap));
  EXPECT_FALSE(ReadManagedMetadataAt(path, Account(1).ScopeKey(), "account", testing::PassphraseBytes(), vault::testing::kCheap));
  (void)!::write(go[1], &b, 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(go[1]);
  // Released: both read it now.
  EXPECT_TRUE(ReadManagedMetadata(Account(1), testing::PassphraseBytes(), vault::testing::kCheap));
  EXPECT_TRUE(ReadManagedMetadataAt(path, Account(1).ScopeKey(), "account", testing::PassphraseBytes(), vault::testing::kCheap));
}

TEST_F(MetadataTest, ByContextTheEpochMustBeTheVaults) {
  access_.Store->Close();
  access_ = {};
  EXPECT_TRUE(Is(ReadManagedMetadata(Account(2), testing::PassphraseBytes(), vault::testing::kCheap).error(), ErrMalformed()));
  Result<MetadataSnapshot> s = ReadManagedMetadata(Account(1), testing::PassphraseBytes(), vault::testing::kCheap);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Graph.ScopeKey, Account(1).ScopeKey());
}

}  // namespace
}  // namespace kiv::clients::accountgraph
