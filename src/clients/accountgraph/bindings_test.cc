#include "clients/accountgraph/bindings.h"

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/store_testing.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {
namespace {

kiv::Secret SecretOf(std::string_view text) {
  return kiv::Secret(ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

profile::SyncCredentialMetadata Metadata(const std::string& id, const std::string& kind = "password") {
  profile::SyncCredentialMetadata m;
  m.ID = id;
  m.Name = "Key " + id;
  m.Kind = kind;
  return m;
}

NativeBindingIntent Intent(const std::string& id, const std::string& state, std::string_view secret,
                           std::uint64_t expected, const std::string& kind = "password") {
  NativeBindingIntent i;
  i.CredentialID = id;
  i.CredentialKind = kind;
  i.IncarnationKind = "initial";
  i.State = state;
  i.Secret = SecretOf(secret);
  i.Metadata = Metadata(id, kind);
  i.ExpectedGeneration = expected;
  return i;
}

class BindingTest : public testing::DataRootTest {
 protected:
  BindingTest() : clock_(*timefmt::Parse("2026-03-02T10:00:00.000Z")) {}
  void SetUp() override {
    DataRootTest::SetUp();
    access_ = Create(Account(1), &clock_);
    store_ = *managedStoreForAccess(access_);
  }
  void TearDown() override { access_.Store->Close(); }
  Status Bind(const NativeBindingIntent& intent) {
    Result<VerifiedBindingIntent> plan = prepareManagedBinding(*store_, intent);
    if (!plan) return Fail(plan.error());
    return access_.Binding->Apply(*plan);
  }
  vault::Records Records() {
    vault::Records out;
    EXPECT_TRUE(store_->Hold([&](vault::ManagedHold& hold) {
      out = CopyRecords(hold.records());
      return Ok();
    }));
    return out;
  }
  managedBindingIndexV2 Index() {
    vault::Records r = Records();
    Result<managedBindingIndexV2> index = decodeManagedBindingIndex(testing::Text(r, kBindingIndexKey), store_->scopeKey);
    EXPECT_TRUE(index);
    return index ? *index : managedBindingIndexV2{};
  }
  FakeClock clock_;
  Access access_;
  std::shared_ptr<managedGraphStore> store_;
};

TEST_F(BindingTest, FirstBindRebindAndUnbind) {
  ASSERT_TRUE(Bind(Intent("cred-1", "bound", "s3cret", 0)));
  const std::string id1 = bindingID(store_->scopeKey, "cred-1", 1);
  EXPECT_EQ(id1.size(), 22u);
  vault::Records r = Records();
  EXPECT_EQ(testing::Text(r, "secret/" + id1), "s3cret");
  EXPECT_EQ(testing::Text(r, kBindingIndexKey),
            R"({"v":2,"scopeKey":")" + store_->scopeKey +
                R"(","entries":[{"credentialId":"cred-1","credentialKind":"password","incarnation":{"kind":"initial"},"generation":1,"state":"bound","updatedAt":"2026-03-02T10:00:00.000Z","handle":{"bindingId":")" +
                id1 + R"(","kind":"file"}}]})");
  Result<GraphV2> g = access_.Store->Graph();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Records.CredentialMetadata->count("cred-1"), 1u);
  auto* reader = dynamic_cast<SyncReader*>(access_.Store.get());
  Result<SyncSnapshot> snap = reader->SyncSnapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Pending.size(), 1u);
  EXPECT_EQ(snap->Pending[0].RecordType, "credentialMetadata");
  EXPECT_EQ(snap->Pending[0].Operation, "upsert");

  // Rebind g -> g+1: a new secret key, the old one deleted in the same write.
  clock_.Advance(std::chrono::milliseconds(3));
  ASSERT_TRUE(Bind(Intent("cred-1", "bound", "newer", 1)));
  const std::string id2 = bindingID(store_->scopeKey, "cred-1", 2);
  EXPECT_NE(id1, id2);
  r = Records();
  EXPECT_EQ(testing::Text(r, "secret/" + id2), "newer");
  EXPECT_EQ(testing::Text(r, "secret/" + id1), "<absent>");
  EXPECT_EQ(Index().Entries.at(0).Generation, 2u);
  EXPECT_EQ(Index().Entries.at(0).UpdatedAt, "2026-03-02T10:00:00.003Z");
  // A stale generation, and a first bind that claims one.
  EXPECT_TRUE(Is(Bind(Intent("cred-1", "bound", "x", 1)).error(), ErrUnavailable()));
  EXPECT_TRUE(Is(Bind(Intent("cred-2", "bound", "x", 1)).error(), ErrUnavailable()));
  // Unbind: no handle, the secret gone.
  ASSERT_TRUE(Bind(Intent("cred-1", "unbound", "", 2)));
  r = Records();
  EXPECT_EQ(testing::Text(r, "secret/" + id2), "<absent>");
  managedBindingIndexV2 index = Index();
  EXPECT_EQ(index.Entries.at(0).Generation, 3u);
  EXPECT_TRUE(index.Entries.at(0).Handle.is_null());
  EXPECT_EQ(index.Entries.at(0).State, "unbound");
}

TEST_F(BindingTest, RequestRefusals) {
  NativeBindingIntent other_id = Intent("cred-1", "bound", "s", 0);
  other_id.Metadata->ID = "cred-2";
  NativeBindingIntent other_kind = Intent("cred-1", "bound", "s", 0);
  other_kind.Metadata->Kind = "ssh-key";
  NativeBindingIntent restored = Intent("cred-1", "bound", "s", 0);
  restored.IncarnationKind = "restored";
  std::vector<std::pair<const char*, NativeBindingIntent>> cases;
  cases.emplace_back("prompt bound", Intent("p", "bound", "s", 0, "prompt"));
  cases.emplace_back("metadata id differs", std::move(other_id));
  cases.emplace_back("metadata kind differs", std::move(other_kind));
  cases.emplace_back("restored incarnation", std::move(restored));
  cases.emplace_back("bound without secret", Intent("cred-1", "bound", "", 0));
  cases.emplace_back("unbound with secret", Intent("cred-1", "unbound", "s", 0));
  cases.emplace_back("unknown state", Intent("cred-1", "lost", "", 0));
  cases.emplace_back("secret over 1 MiB", Intent("cred-1", "bound", std::string(kMaxBindingSecret + 1, 'x'), 0));
  for (const auto& [name, intent] : cases) {
    Result<VerifiedBindingIntent> plan = prepareManagedBinding(*store_, intent);
    ASSERT_FALSE(plan) << name;
    EXPECT_TRUE(Is(plan.error(), ErrUnavailable())) << name;
  }
  EXPECT_TRUE(Bind(Intent("p", "unbound", "", 0, "prompt")));
  EXPECT_TRUE(Bind(Intent("big", "bound", std::string(kMaxBindingSecret, 'x'), 0)));
  EXPECT_EQ(bindingID(store_->scopeKey, "big", 1), bindingID(store_->scopeKey, "big", 1));
  EXPECT_NE(bindingID(store_->scopeKey, "big", 1), bindingID(testing::kOtherScope, "big", 1));
  EXPECT_NE(bindingID(store_->scopeKey, "big", 1), bindingID(store_->scopeKey, "bog", 1));
}

TEST_F(BindingTest, DeletingTheCredentialRetiresItsBindingInTheSameWrite) {
  ASSERT_TRUE(Bind(Intent("cred-1", "bound", "s3cret", 0)));
  ASSERT_TRUE(Bind(Intent("cred-2", "bound", "other", 0)));
  const std::string key1 = "secret/" + bindingID(store_->scopeKey, "cred-1", 1);
  profile::SyncRecord tombstone;
  auto& t = tombstone.CredentialMetadata.emplace();
  t.Type = "credentialMetadata";
  t.ID = "cred-1";
  t.Deleted = true;
  t.Doc = json::Field<profile::SyncCredentialMetadata>::Null();
  Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store_, {tombstone}, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_TRUE(access_.Local->Apply(*plan));
  vault::Records r = Records();
  EXPECT_EQ(testing::Text(r, key1), "<absent>");
  managedBindingIndexV2 index = Index();
  ASSERT_EQ(index.Entries.size(), 1u);
  EXPECT_EQ(index.Entries[0].CredentialId, "cred-2");
  // A deleted credential cannot be bound again.
  EXPECT_TRUE(Is(Bind(Intent("cred-1", "bound", "s", 0)).error(), ErrUnavailable()));
}

TEST_F(BindingTest, ChangingTheKindDropsTheBinding) {
  ASSERT_TRUE(Bind(Intent("cred-1", "bound", "s3cret", 0)));
  profile::SyncRecord rekinded;
  auto& m = rekinded.CredentialMetadata.emplace();
  m.Type = "credentialMetadata";
  m.ID = "cred-1";
  m.Doc.Set(Metadata("cred-1", "ssh-key"));
  Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store_, {rekinded}, std::nullopt);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(access_.Local->Apply(*plan));
  EXPECT_TRUE(Index().Entries.empty());
  EXPECT_EQ(testing::Text(Records(), "secret/" + bindingID(store_->scopeKey, "cred-1", 1)), "<absent>");
  // A change that leaves every credential alive rewrites the index with the same entries.
  ASSERT_TRUE(Bind(Intent("cred-2", "bound", "x", 0)));
  std::string before = testing::Text(Records(), kBindingIndexKey);
  plan = prepareManagedLocal(*store_, {[] {
                                       profile::SyncRecord r;
                                       r.Tag.emplace(testing::Tag("t"));
                                       r.Tag->Revision = {};
                                       return r;
                                     }()},
                             std::nullopt);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(access_.Local->Apply(*plan));
  EXPECT_EQ(testing::Text(Records(), kBindingIndexKey), before);
}

// The contract set's schema of the local graph documents holds what the store writes: the graph
// and the binding index, bound and unbound.
TEST_F(BindingTest, StoredRecordsHoldToTheLocalGraphSchema) {
  Result<const contract::validation::Registry*> registry = contract::validation::DefaultRegistry();
  ASSERT_TRUE(registry);
  auto valid = [&](std::string_view def, const std::string& bytes) {
    Result<json::Value> v = contract::validation::DecodeJSONValue(bytes);
    EXPECT_TRUE(v) << bytes;
    return v && (*registry)->Validate(contract::contractset::ContractId("/contracts/client/local/graph/v2#/$defs/") +
                                          std::string(def),
                                      *v)
                    .OK;
  };
  ASSERT_TRUE(Bind(Intent("cred-1", "bound", "s3cret", 0)));
  ASSERT_TRUE(Bind(Intent("cred-2", "unbound", "", 0)));
  vault::Records r = Records();
  const std::string index = testing::Text(r, kBindingIndexKey);
  const std::string graph = testing::Text(r, "graph/v2");
  EXPECT_TRUE(valid("BindingIndex", index)) << index;
  EXPECT_TRUE(valid("Graph", graph)) << graph;
  // And refuses what the store's readers refuse.
  auto replaced = [](std::string s, std::string_view from, std::string_view to) {
    std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  EXPECT_FALSE(valid("BindingIndex", replaced(index, R"("state":"bound")", R"("state":"lost")")));
  EXPECT_FALSE(valid("BindingIndex", replaced(index, R"("kind":"file")", R"("kind":"vault")")));
  EXPECT_FALSE(valid("Graph", replaced(graph, R"("v":2)", R"("v":3)")));
  EXPECT_FALSE(valid("Graph", replaced(graph, R"("providerFolderOverlay":{})", R"("providerFolderOverlay":null)")));
  EXPECT_FALSE(valid("Graph", replaced(graph, R"("type":"credentialMetadata")", R"("type":"folder")")));
}

TEST_F(BindingTest, AGraphWithoutIndexKeepsNone) {
  profile::SyncRecord tag;
  tag.Tag.emplace(testing::Tag("t"));
  tag.Tag->Revision = {};
  Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store_, {tag}, std::nullopt);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(access_.Local->Apply(*plan));
  EXPECT_EQ(testing::Text(Records(), kBindingIndexKey), "<absent>");
}

TEST(BindingIndex, DecodeRefusals) {
  const std::string scope = testing::kScope;
  auto index = [&](const std::string& entries, const std::string& key = testing::kScope) {
    return R"({"v":2,"scopeKey":")" + key + R"(","entries":[)" + entries + "]}";
  };
  auto entry = [](const std::string& id, const std::string& kind = "password", const std::string& state = "unbound") {
    return R"({"credentialId":")" + id + R"(","credentialKind":")" + kind +
           R"(","incarnation":{"kind":"initial"},"generation":1,"state":")" + state + R"(","updatedAt":"x"})";
  };
  EXPECT_TRUE(decodeManagedBindingIndex(index(entry("a") + "," + entry("b")), scope));
  EXPECT_FALSE(decodeManagedBindingIndex(index(entry("b") + "," + entry("a")), scope));
  EXPECT_FALSE(decodeManagedBindingIndex(index(entry("a") + "," + entry("a")), scope));
  EXPECT_FALSE(decodeManagedBindingIndex(index(entry("")), scope));
  EXPECT_TRUE(decodeManagedBindingIndex(index(entry("p", "prompt", "unbound")), scope));
  EXPECT_FALSE(decodeManagedBindingIndex(index(entry("p", "prompt", "bound")), scope));
  Result<managedBindingIndexV2> other = decodeManagedBindingIndex(index(entry("a"), testing::kOtherScope), scope);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrMalformed()));
  EXPECT_FALSE(HandleSecretKey(json::Object{{"kind", "file"}}));
  EXPECT_FALSE(HandleSecretKey(json::Object{{"bindingId", "x"}, {"kind", "vault"}}));
  EXPECT_FALSE(HandleSecretKey(json::Object{{"bindingId", "x"}, {"kind", "file"}, {"extra", 1}}));
  EXPECT_EQ(*HandleSecretKey(json::Object{{"bindingId", "x"}, {"kind", "file"}}), "secret/x");
}

// Seeded sequences of binds, rebinds, unbinds and revocations (some with a stale generation),
// local deletions of a credential and local changes of its kind, and reopens, on three
// credentials. After every step the vault holds a secret record for exactly the handles of the
// index, the index holds exactly the bindings the model expects, and each binding's credential is
// live in the graph with the binding's kind: no secret is left behind unreferenced and none that
// is referenced is missing.
TEST_F(BindingTest, SeededSequencesLeaveNoSecretUnreferenced) {
  struct Model {
    std::string kind = "password";
    bool created = false, deleted = false;
    std::uint64_t generation = 0;  // 0: no binding
    std::string state;
  };
  auto credential_record = [](const std::string& id, const std::string& kind, bool deleted) {
    profile::SyncRecord r;
    if (deleted) {
      r = testing::Read<profile::SyncRecord>(R"({"type":"credentialMetadata","id":")" + id +
                                             R"(","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,)"
                                             R"("actorId":"a"},"deleted":true,"doc":null})");
      r.CredentialMetadata->Revision = profile::Revision{};
    } else {
      r.CredentialMetadata.emplace(testing::Credential(id, kind));
      r.CredentialMetadata->Revision = profile::Revision{};
      r.CredentialMetadata->Doc.mutable_value()->Name = "Key " + id;
    }
    return r;
  };
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    if (seed > 1) {
      access_.Store->Close();
      std::filesystem::remove_all(data_);
      access_ = Create(Account(1), &clock_);
      store_ = *managedStoreForAccess(access_);
    }
    std::map<std::string, Model> model;
    std::string done;
    for (int round = 0; round < 40; ++round) {
      clock_.Advance(std::chrono::milliseconds(1));
      const std::string id = "c" + std::to_string(rng() % 3);
      Model& m = model[id];
      const unsigned step = rng() % 6;
      done += std::to_string(step);
      SCOPED_TRACE("steps " + done + " on " + id);
      switch (step) {
        case 0:
        case 1:
        case 2: {
          static const char* const kStates[] = {"bound", "bound", "unbound", "revoked"};
          const std::string state = kStates[rng() % 4];
          const bool stale = rng() % 5 == 0;
          const std::uint64_t expected = stale ? m.generation + 1 : m.generation;
          Status s = Bind(Intent(id, state, state == "bound" ? "secret of " + id + " " + done : "", expected, m.kind));
          const bool allowed = !m.deleted && !stale;
          ASSERT_EQ(s.has_value(), allowed) << (s ? "" : s.error().Text());
          if (s) {
            m.created = true;
            ++m.generation;
            m.state = state;
          }
          break;
        }
        case 3: {
          if (!m.created || m.deleted) break;
          Result<VerifiedLocalChangeSet> plan =
              prepareManagedLocal(*store_, {credential_record(id, m.kind, true)}, std::nullopt);
          ASSERT_TRUE(plan) << plan.error().Text();
          ASSERT_TRUE(access_.Local->Apply(*plan));
          m.deleted = true;
          m.generation = 0;
          break;
        }
        case 4: {
          if (!m.created || m.deleted) break;
          const std::string kind = m.kind == "password" ? "ssh-key" : "password";
          Result<VerifiedLocalChangeSet> plan =
              prepareManagedLocal(*store_, {credential_record(id, kind, false)}, std::nullopt);
          ASSERT_TRUE(plan) << plan.error().Text();
          ASSERT_TRUE(access_.Local->Apply(*plan));
          m.kind = kind;
          m.generation = 0;  // a binding of the old kind is no binding of this credential
          break;
        }
        case 5: {
          access_.Store->Close();
          Result<Access> opened = OpenManagedGraph(Account(1), testing::PassphraseBytes(), testing::Cheap(&clock_));
          ASSERT_TRUE(opened) << opened.error().Text();
          access_ = *opened;
          store_ = *managedStoreForAccess(access_);
          break;
        }
      }
      // The vault against the model.
      vault::Records r = Records();
      std::set<std::string> secrets, handles;
      for (const auto& [key, value] : r) {
        if (key.rfind("secret/", 0) == 0) secrets.insert(key);
      }
      std::map<std::string, std::pair<std::uint64_t, std::string>> held, wanted;
      if (RecordBytes(r, kBindingIndexKey)) {
        for (const managedBindingEntry& e : Index().Entries) {
          held[e.CredentialId] = {e.Generation, e.State};
          if (!e.Handle.is_null()) handles.insert(*HandleSecretKey(e.Handle));
          ASSERT_EQ(!e.Handle.is_null(), e.State == "bound") << e.CredentialId;
        }
      }
      for (const auto& [cid, cm] : model) {
        if (cm.generation) wanted[cid] = {cm.generation, cm.state};
      }
      ASSERT_EQ(secrets, handles) << "secret records against the index's handles";
      ASSERT_EQ(held, wanted);
      Result<GraphV2> g = access_.Store->Graph();
      ASSERT_TRUE(g);
      for (const auto& [cid, binding] : held) {
        const profile::CredentialMetadataSyncRecord& c = g->Records.CredentialMetadata->at(cid);
        ASSERT_FALSE(c.Deleted) << cid;
        EXPECT_EQ(c.Doc.value().Kind, model[cid].kind) << cid;
      }
      vault::WipeRecords(r);
    }
  }
}

}  // namespace
}  // namespace kiv::clients::accountgraph
