// The admission rules of a migration control record set, with a valid set of each phase built
// from its parts (digests computed as the rules name them) and one mutation at a time.
#include "clients/accountgraph/migration.h"

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/accountgraph/coordinator.h"
#include "clients/accountgraph/digest.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/records.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountgraph {
namespace {

const std::string kScope(64, 'a');
const std::string kOp = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kHex(64, 'f');

json::Value Artifact(const std::string& role, const std::string& root, const std::string& path = "a/b") {
  return json::Object{{"role", role}, {"root", root}, {"relativePath", path}, {"digest", kHex}, {"bytes", std::uint64_t{5}}};
}

// The parts of one control record set, edited by a case before they are encoded.
struct ControlSet {
  json::Value journal, index, normalizations, proof, binding, state;
  bool receipts = false;
  // Refresh the digests the journal and the binding receipt carry of the other records.
  void Link() {
    journal.Find("sourceInventoryDigest")->if_string()->assign(*managedMigrationDomainDigest("KIV-MIGRATION-SOURCE-INDEX-V2", index));
    journal.Find("normalizationDigest")->if_string()->assign(*managedMigrationDomainDigest("KIV-MIGRATION-NORMALIZATIONS-V2", normalizations));
    if (!receipts) return;
    *binding.Find("secretOwnershipDigest") = *managedMigrationDomainDigest("KIV-SECRET-OWNERSHIP-V2", *state.Find("secretOwnership"));
    *journal.Find("bindingMigrationDigest") = *managedMigrationDomainDigest("KIV-BINDING-MIGRATION-V2", binding);
    *journal.Find("destinationStateDigest") = *managedMigrationDomainDigest("KIV-MIGRATION-STATE-V2", state);
  }
  vault::Records Records() const {
    vault::Records r;
    PutRecordBytes(r, kMigrationJournalKey, json::Encode(journal, kRecordWrite));
    PutRecordBytes(r, kMigrationSourceIndexKey, json::Encode(index, kRecordWrite));
    PutRecordBytes(r, kMigrationNormalizationsKey, json::Encode(normalizations, kRecordWrite));
    PutRecordBytes(r, kMigrationProofKey, json::Encode(proof, kRecordWrite));
    if (receipts) {
      PutRecordBytes(r, kMigrationBindingReceiptKey, json::Encode(binding, kRecordWrite));
      PutRecordBytes(r, kMigrationStateReceiptKey, json::Encode(state, kRecordWrite));
    }
    return r;
  }
};

json::Value BindingItem(const std::string& id, const std::string& disposition, std::uint64_t from, std::uint64_t to) {
  json::Object item{{"credentialId", id},
                    {"credentialKind", "password"},
                    {"incarnation", "initial"},
                    {"sourceBindingGeneration", from},
                    {"destinationBindingGeneration", to},
                    {"disposition", disposition}};
  if (disposition == "boundPreserved") {
    item.push_back({"sourceHandle", json::Object{{"bindingId", "s"}}});
    item.push_back({"destinationHandle", json::Object{{"bindingId", "d"}}});
    item.push_back({"sourceSecretProof", "p1"});
    item.push_back({"destinationSecretProof", "p1"});
  }
  return item;
}

ControlSet Valid(const std::string& phase, std::uint64_t opens = 0) {
  ControlSet s;
  s.receipts = phase != "prepared";
  json::Array artifacts = {Artifact("source", "legacy"), Artifact("backup", "legacyBackup")};
  if (phase == "copied" || phase == "validated") artifacts.push_back(Artifact("temporaryDestination", "storeV2"));
  if (phase == "committed" || phase == "cleanupEligible") {
    artifacts.push_back(Artifact("destination", "storeV2"));
    artifacts.push_back(Artifact("legacyMarker", "legacy"));
    artifacts.push_back(Artifact("destinationCheckpoint", "legacyBackup"));
  }
  const bool committed = phase == "committed" || phase == "cleanupEligible";
  json::Value null_or_digest = s.receipts ? json::Value(kHex) : json::Value();
  s.journal = json::Object{{"v", std::int64_t{2}},
                           {"operationId", kOp},
                           {"sourceFormat", "legacy-v1"},
                           {"destinationFormat", "graph-v2"},
                           {"scopeKey", kScope},
                           {"phase", phase},
                           {"sourceInventoryDigest", ""},
                           {"relationshipInventoryDigest", kHex},
                           {"policyDigest", kHex},
                           {"normalizationDigest", ""},
                           {"slotManifestDigest", kHex},
                           {"sidecarSchemaDigest", kHex},
                           {"sourceKeyCount", std::uint64_t{2}},
                           {"seed", json::Object{{"x", std::uint64_t{1}}}},
                           {"artifacts", std::move(artifacts)},
                           {"bindingMigrationDigest", null_or_digest},
                           {"destinationGraphDigest", null_or_digest},
                           {"currentMarkerDigest", committed ? json::Value(kHex) : json::Value()},
                           {"destinationStateDigest", null_or_digest},
                           {"startedAt", "2026-03-01T00:00:00Z"},
                           {"updatedAt", "2026-03-01T00:00:00.5Z"},
                           {"successfulOpenCount", opens}};
  auto entry = [](const std::string& key) {
    return json::Object{{"key", key}, {"category", "library"}, {"rawBytes", std::uint64_t{3}}, {"digest", kHex},
                        {"disposition", "copied"}};
  };
  s.index = json::Object{{"v", std::int64_t{2}}, {"operationId", kOp}, {"entries", json::Array{entry("a"), entry("b")}}};
  auto item = [](const std::string& kind, const std::string& id) {
    return json::Object{{"key", json::Object{{"kind", kind}, {"id", id}}},
                        {"originalUpdatedAt", json::Value()},
                        {"assignedRevision",
                         json::Object{{"wallTime", "2026-03-01T00:00:00.000Z"}, {"counter", std::uint64_t{0}}, {"actorId", "a"}}},
                        {"reason", "missingUpdatedAt"}};
  };
  s.normalizations = json::Object{{"v", std::int64_t{2}}, {"operationId", kOp},
                                  {"items", json::Array{item("folder", "f2"), item("profile", "p1"), item("profile", "p2")}}};
  s.proof = json::Object{{"v", std::int64_t{2}}, {"operationId", kOp}, {"key", "proof"}};
  s.binding = json::Object{{"v", std::int64_t{2}},
                           {"operationId", kOp},
                           {"scopeKey", kScope},
                           {"bindingIndexDigest", kHex},
                           {"secretOwnershipDigest", ""},
                           {"entries", json::Array{BindingItem("c1", "boundPreserved", 1, 1), BindingItem("c2", "unbound", 0, 1)}}};
  json::Object state{{"v", std::int64_t{2}}, {"operationId", kOp}, {"scopeKey", kScope}};
  for (const char* d : {"graphDigest", "bindingIndexDigest", "sidecarStateDigest", "slotManifestDigest", "sidecarSchemaDigest",
                        "repositoryDigest", "baselineBodyDigest", "secretStagingDigest", "formatDigest", "scopeDigest",
                        "modeDigest", "cloneReceiptsDigest", "deletionIntentDigest"}) {
    state.push_back({d, kHex});
  }
  state.push_back({"secretOwnership",
                   json::Object{{"v", std::int64_t{2}},
                                {"operationId", kOp},
                                {"scopeKey", kScope},
                                {"items", json::Array{json::Object{{"handle", "h1"}, {"owner", "o"}, {"proof", "p"}},
                                                      json::Object{{"handle", "h2"}, {"owner", "o"}, {"proof", "p"}}}}}});
  s.state = std::move(state);
  s.Link();
  return s;
}

TEST(MigrationAdmission, ValidSetsOfEveryPhaseAreAdmitted) {
  for (const char* phase : {"prepared", "copied", "validated", "committed"}) {
    EXPECT_TRUE(admitManagedMigrationControl(Valid(phase).Records(), kScope)) << phase;
  }
  EXPECT_TRUE(admitManagedMigrationControl(Valid("committed", 5).Records(), kScope));
  EXPECT_TRUE(admitManagedMigrationControl(Valid("cleanupEligible", 2).Records(), kScope));
}

TEST(MigrationAdmission, Refusals) {
  struct Case {
    const char* name;
    std::string phase;
    std::uint64_t opens;
    std::function<void(ControlSet&, vault::Records&)> edit;  // the parts before Link, then the records
  } cases[] = {
      {"prepared with a binding digest", "prepared", 0, [](ControlSet& s, vault::Records&) { *s.journal.Find("bindingMigrationDigest") = kHex; }},
      {"prepared with a marker digest", "prepared", 0, [](ControlSet& s, vault::Records&) { *s.journal.Find("currentMarkerDigest") = kHex; }},
      {"prepared with an open counted", "prepared", 1, [](ControlSet&, vault::Records&) {}},
      {"prepared with a binding receipt", "prepared", 0,
       [](ControlSet&, vault::Records& r) { PutRecordBytes(r, kMigrationBindingReceiptKey, "{}"); }},
      {"copied without a binding receipt", "copied", 0, [](ControlSet&, vault::Records& r) { EraseRecord(r, kMigrationBindingReceiptKey); }},
      {"another scope", "prepared", 0, [](ControlSet& s, vault::Records&) { *s.journal.Find("scopeKey") = std::string(64, 'b'); }},
      {"two equal source keys", "prepared", 0,
       [](ControlSet& s, vault::Records&) { *s.index.Find("entries")->if_array()->at(1).Find("key") = "a"; }},
      {"normalizations out of order", "prepared", 0,
       [](ControlSet& s, vault::Records&) { std::swap(s.normalizations.Find("items")->if_array()->at(1), s.normalizations.Find("items")->if_array()->at(2)); }},
      {"a source key count off by one", "prepared", 0, [](ControlSet& s, vault::Records&) { *s.journal.Find("sourceKeyCount") = std::uint64_t{3}; }},
      {"a stale source digest", "prepared", 0,
       [](ControlSet&, vault::Records& r) {
         if (!RecordBytes(r, kMigrationSourceIndexKey)) return;
         std::string index = *RecordBytes(r, kMigrationSourceIndexKey);
         PutRecordBytes(r, kMigrationSourceIndexKey, index.replace(index.find("\"copied\""), 8, "\"skipped\""));
       }},
      {"an index of another operation", "prepared", 0, [](ControlSet& s, vault::Records&) { *s.index.Find("operationId") = "x"; }},
      {"an index of version 1", "prepared", 0, [](ControlSet& s, vault::Records&) { *s.index.Find("v") = std::int64_t{1}; }},
      {"an unknown journal member", "prepared", 0, [](ControlSet& s, vault::Records&) { s.journal.if_object()->push_back({"x", std::uint64_t{1}}); }},
      {"updated before started", "prepared", 0, [](ControlSet& s, vault::Records&) { *s.journal.Find("updatedAt") = "2025-01-01T00:00:00Z"; }},
      {"a phase without its artifact", "copied", 0,
       [](ControlSet& s, vault::Records&) { s.journal.Find("artifacts")->if_array()->pop_back(); }},
      {"cleanupEligible opened once", "cleanupEligible", 1, [](ControlSet&, vault::Records&) {}},
      {"cleanupEligible opened three times", "cleanupEligible", 3, [](ControlSet&, vault::Records&) {}},
      {"committed without a marker digest", "committed", 0, [](ControlSet& s, vault::Records&) { *s.journal.Find("currentMarkerDigest") = json::Value(); }},
      {"copied with a marker digest", "copied", 0, [](ControlSet& s, vault::Records&) { *s.journal.Find("currentMarkerDigest") = kHex; }},
      {"a state receipt of another graph", "copied", 0, [](ControlSet& s, vault::Records&) { *s.state.Find("graphDigest") = std::string(64, 'e'); }},
      {"secret ownership out of order", "copied", 0,
       [](ControlSet& s, vault::Records&) {
         json::Array& items = *s.state.Find("secretOwnership")->Find("items")->if_array();
         std::swap(items[0], items[1]);
       }},
      {"a preserved binding with a null proof", "copied", 0,
       [](ControlSet& s, vault::Records&) { *s.binding.Find("entries")->if_array()->at(0).Find("destinationSecretProof") = json::Value(); }},
      {"binding generations 1 and 2", "copied", 0,
       [](ControlSet& s, vault::Records&) { *s.binding.Find("entries")->if_array()->at(1).Find("sourceBindingGeneration") = std::uint64_t{1}, *s.binding.Find("entries")->if_array()->at(1).Find("destinationBindingGeneration") = std::uint64_t{2}; }},
      {"a proof key of 257 bytes", "prepared", 0,
       [](ControlSet&, vault::Records& r) { PutRecordBytes(r, kMigrationProofKey, std::string(257, ' ')); }},
      {"a key outside the table", "prepared", 0, [](ControlSet&, vault::Records& r) { PutRecordBytes(r, "migration/v2/other", "{}"); }},
  };
  for (const Case& c : cases) {
    ControlSet s = Valid(c.phase, c.opens);
    vault::Records unused;
    c.edit(s, unused);
    s.Link();
    vault::Records r = s.Records();
    c.edit(s, r);
    Status admitted = admitManagedMigrationControl(r, kScope);
    ASSERT_FALSE(admitted) << c.name;
    EXPECT_TRUE(Is(admitted.error(), ErrMalformed())) << c.name;
  }
}

TEST(MigrationAdmission, RelativePaths) {
  for (std::string_view bad : std::initializer_list<std::string_view>{"a/../b", "a//b", "/a", "a\\b", "C:x", "../a", ".", "..", "", "a/", "a/./b",
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(validMigrationRelativePath(bad)) << bad;
  }
  for (std::string_view good : {"a/b", "a", "a.b/c..d"}) EXPECT_TRUE(validMigrationRelativePath(good)) << good;
}

TEST(MigrationAdmission, BindingItems) {
  auto receipt = [](json::Array entries) { return json::Value(json::Object{{"entries", std::move(entries)}}); };
  EXPECT_TRUE(validBindingMigration(receipt({BindingItem("a", "unbound", 0, 1), BindingItem("b", "boundPreserved", 3, 3)})));
  EXPECT_FALSE(validBindingMigration(receipt({BindingItem("a", "unbound", 1, 2)})));
  EXPECT_FALSE(validBindingMigration(receipt({BindingItem("b", "unbound", 1, 1), BindingItem("a", "unbound", 1, 1)})));
  EXPECT_FALSE(validBindingMigration(receipt({BindingItem("a", "unbound", 1, 1), BindingItem("a", "unbound", 1, 1)})));
  json::Value differing = BindingItem("a", "boundPreserved", 1, 1);
  *differing.Find("destinationSecretProof") = "p2";
  EXPECT_FALSE(validBindingMigration(receipt({differing})));
  json::Value handle_without_preserve = BindingItem("a", "unbound", 1, 1);
  handle_without_preserve.if_object()->push_back({"sourceHandle", "h"});
  EXPECT_FALSE(validBindingMigration(receipt({handle_without_preserve})));
  json::Value null_handle = BindingItem("a", "unbound", 1, 1);
  null_handle.if_object()->push_back({"sourceHandle", json::Value()});
  EXPECT_TRUE(validBindingMigration(receipt({null_handle})));
}

// ---- the control vault beside a graph vault ----

// The graph vault's key, derived here from the test passphrase and the salt in its file, and the
// control vault's key derived from it as the store is to derive it.
Secret GraphKeyOf(const std::string& path) {
  Result<Secret> file = vault::privatefile::ReadPrivateFile(path, vault::kVaultMaxFileSize);
  EXPECT_TRUE(file);
  if (!file) return Secret();
  Result<vault::VaultFileParts> parts = vault::ParseVaultFile(file->View());
  EXPECT_TRUE(parts);
  if (!parts) return Secret();
  Result<Secret> key = crypto::Argon2id(testing::PassphraseBytes(), parts->salt, vault::testing::kCheap.kdf);
  EXPECT_TRUE(key);
  return key ? std::move(*key) : Secret();
}

Secret ControlKeyOf(const Secret& graph_key, const std::string& scope_key) {
  std::string input = "KIV-MIGRATION-VAULT-V2";
  input.push_back('\0');
  input += scope_key;
  crypto::Sha256Digest mac = crypto::HmacSha256(graph_key.View(), AsBytes(input));
  return Secret(ByteView(mac));
}

// A vault file sealed by hand with a raw key: magic, version 1, salt, nonce, AES-256-GCM of the
// record document with the first 25 bytes as associated data.
void WriteKeyedVault(const std::string& path, const Secret& key, const vault::Records& records) {
  Result<Secret> document = vault::EncodeRecordDocument(vault::RecordSet::FromRecords(records).Items());
  ASSERT_TRUE(document);
  Bytes file(vault::kVaultMagic.size());
  std::memcpy(file.data(), vault::kVaultMagic.data(), file.size());
  file.push_back(std::byte{1});
  Bytes salt = crypto::RandomBytes(vault::kVaultSaltSize);
  file.insert(file.end(), salt.begin(), salt.end());
  Bytes nonce = crypto::RandomBytes(crypto::kAes256GcmNonceSize);
  Result<Bytes> sealed = crypto::Aes256GcmSeal(key, nonce, document->View(), ByteView(file));
  ASSERT_TRUE(sealed);
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), sealed->begin(), sealed->end());
  ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(vault::privatefile::WritePrivateFile(path, ByteView(file)));
}

profile::SyncRecord TagChange(const std::string& name) {
  profile::SyncRecord r;
  r.Tag.emplace(testing::Tag(name));
  r.Tag->Revision = {};
  return r;
}

class MigrationControlTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    context_ = Account(1);
    Access a = Create(context_);
    ASSERT_TRUE(a.Store);
    ASSERT_TRUE(a.Store->Close());
    const std::string path = context_.Path();
    const std::size_t at = path.find("/store-v2/");
    ASSERT_NE(at, std::string::npos);
    control_ = path.substr(0, at) + "/store-v2/migrations/" + context_.ScopeKey() + "/migration.vault";
    graph_key_ = GraphKeyOf(path);
  }
  Result<Access> Open() { return OpenManagedGraph(context_, testing::PassphraseBytes(), testing::Cheap()); }
  Secret ControlKey() { return ControlKeyOf(graph_key_, context_.ScopeKey()); }
  AccountContext context_;
  std::string control_;
  Secret graph_key_;
};

TEST_F(MigrationControlTest, AControlVaultWithRecordsOpensWithTheGraphAndGatesEveryWriteButTheLifecycle) {
  WriteKeyedVault(control_, ControlKey(), testing::RecordsOf({{std::string(kMigrationJournalKey), "{}"}}));
  Result<Access> a = Open();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a->Store->Graph());
  Result<VerifiedLocalChangeSet> plan = a->Purpose->PrepareLocal({{TagChange("a")}, std::nullopt});
  ASSERT_FALSE(plan);
  EXPECT_TRUE(Is(plan.error(), ErrReadOnly())) << plan.error().Text();
  Status applied = a->Migration->Apply(VerifiedMigrationCheckpoint{});
  ASSERT_FALSE(applied);
  EXPECT_TRUE(Is(applied.error(), ErrUnavailable()));
  // The deletion steps are lifecycle changes, which the control vault does not hold up.
  EXPECT_TRUE(a->Lifecycle->BeginDeletion({kOp, std::string(64, 'd')}));
  EXPECT_TRUE(a->Lifecycle->PrepareDispatch(kOp));
  EXPECT_TRUE(a->Lifecycle->AdvanceDeletion(kOp, "serverFenced"));
  EXPECT_TRUE(a->Lifecycle->AdvanceDeletion(kOp, "responseReceived"));
  // The control vault's lock is held while the graph is open and released with it.
  Result<std::unique_ptr<vault::Store>> second = openMigrationControlWithKey(control_, ControlKey());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), vault::privatefile::ErrOpenOrRecovery()));
  ASSERT_TRUE(a->Store->Close());
  Result<std::unique_ptr<vault::Store>> alone = openMigrationControlWithKey(control_, ControlKey());
  ASSERT_TRUE(alone) << alone.error().Text();
  (*alone)->Close();
}

TEST_F(MigrationControlTest, WithoutAControlFileTheGraphIsWritable) {
  WriteKeyedVault(control_, ControlKey(), testing::RecordsOf({{std::string(kMigrationJournalKey), "{}"}}));
  ASSERT_TRUE(vault::privatefile::RemovePrivateFile(control_));
  Result<Access> a = Open();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a->Purpose->PrepareLocal({{TagChange("a")}, std::nullopt}));
  a->Store->Close();
}

TEST_F(MigrationControlTest, ABadControlVaultFailsTheGraphsOpenAndLeavesItClosed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const Secret& key)> write;
  };
  const std::string journal(kMigrationJournalKey);
  const Case cases[] = {
      {"keyed for another scope",
       [&](const std::string& p, const Secret&) {
         WriteKeyedVault(p, ControlKeyOf(graph_key_, std::string(64, 'b')), testing::RecordsOf({{journal, "{}"}}));
       }},
      {"keyed with the graph vault's own key",
       [&](const std::string& p, const Secret&) { WriteKeyedVault(p, graph_key_, testing::RecordsOf({{journal, "{}"}})); }},
      {"a graph record in it",
       [&](const std::string& p, const Secret& k) {
         WriteKeyedVault(p, k, testing::RecordsOf({{journal, "{}"}, {"graph/v2", "{}"}}));
       }},
      {"a conflicts record in it",
       [&](const std::string& p, const Secret& k) {
         WriteKeyedVault(p, k, testing::RecordsOf({{journal, "{}"}, {"sync/v2/conflicts", "{}"}}));
       }},
      {"a proof key above its cap",
       [&](const std::string& p, const Secret& k) {
         WriteKeyedVault(p, k, testing::RecordsOf({{std::string(kMigrationProofKey), std::string(257, 'k')}}));
       }},
      {"no managed record at all",
       [&](const std::string& p, const Secret& k) { WriteKeyedVault(p, k, testing::RecordsOf({{"plain", "x"}})); }},
      {"a damaged file",
       [&](const std::string& p, const Secret& k) {
         WriteKeyedVault(p, k, testing::RecordsOf({{journal, "{}"}}));
         Result<Secret> bytes = vault::privatefile::ReadPrivateFile(p, vault::kVaultMaxFileSize);
         ASSERT_TRUE(bytes);
         Bytes b(bytes->View().begin(), bytes->View().end());
         b[b.size() - 1] ^= std::byte{1};
         ASSERT_TRUE(vault::privatefile::WritePrivateFile(p, ByteView(b)));
       }},
      {"a short file",
       [&](const std::string& p, const Secret&) {
         ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(p.substr(0, p.rfind('/'))));
         ASSERT_TRUE(vault::privatefile::WritePrivateFile(p, AsBytes("KIVVAULT")));
       }},
  };
  for (const Case& c : cases) {
    c.write(control_, ControlKey());
    Result<Access> a = Open();
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(Is(a.error(), vault::privatefile::ErrStorageFailure())) << c.name << ": " << a.error().Text();
    // The graph vault was closed again: it opens once the control file is gone.
    ASSERT_TRUE(vault::privatefile::RemovePrivateFile(control_));
    Result<Access> again = Open();
    ASSERT_TRUE(again) << c.name << ": " << again.error().Text();
    again->Store->Close();
  }
}

TEST_F(MigrationControlTest, AControlVaultHeldElsewhereKeepsTheGraphClosed) {
  WriteKeyedVault(control_, ControlKey(), testing::RecordsOf({{std::string(kMigrationJournalKey), "{}"}}));
  Result<std::unique_ptr<vault::Store>> held = openMigrationControlWithKey(control_, ControlKey());
  ASSERT_TRUE(held) << held.error().Text();
  Result<Access> a = Open();
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), vault::privatefile::ErrOpenOrRecovery())) << a.error().Text();
  (*held)->Close();
  Result<Access> after = Open();
  ASSERT_TRUE(after) << after.error().Text();
  after->Store->Close();
}

TEST(MigrationControlKeyTest, IsTheHmacOfTheTagItsZeroByteAndTheScopeKey) {
  // Frozen: the key a control vault written by an earlier release was sealed with.
  Secret graph(ByteView(reinterpret_cast<const std::byte*>("0123456789abcdef0123456789abcdef"), 32));
  Secret key = MigrationControlKey(graph, kScope);
  EXPECT_EQ(encoding::HexEncode(key.View()), encoding::HexEncode(ControlKeyOf(graph, kScope).View()));
  EXPECT_EQ(encoding::HexEncode(key.View()), "e3519a6fafd51aa3fcad934f405db048118b03c45f9f8c6c76085b2ee3c07ce0");
}

}  // namespace
}  // namespace kiv::clients::accountgraph
