// The managed graph vault read back by an independent reader (testdata/graph_vault_reader.py,
// Python with its own AES-GCM and Argon2id): it must find exactly the records the store wrote, take
// the graph document and the repository for their compact forms byte for byte, and refuse what
// the store refuses.
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/bindings.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountgraph {
namespace {

struct ReaderRun {
  int status = -1;
  std::string output;
};

ReaderRun RunReader(const ScopeContext& context) {
  const crypto::Argon2idParams& kdf = vault::testing::kCheap.kdf;
  std::string command = std::string("/usr/bin/python3 ") + KIV_ACCOUNTGRAPH_TESTDATA + "/graph_vault_reader.py '" +
                        context.Path() + "' '" + testing::kPassphrase + "' " + context.Kind() + " " +
                        context.ScopeKey() + " " + std::to_string(context.LifecycleEpoch()) + " " +
                        std::to_string(kdf.time_cost) + " " + std::to_string(kdf.memory_kib) + " " +
                        std::to_string(kdf.lanes) + " 2>&1";
  ReaderRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Listing(const vault::Records& records) {
  std::string out;
  for (const auto& [key, value] : records) {
    crypto::Sha256Digest d = crypto::Sha256(value.bytes.View());
    out += key + " " + encoding::HexEncode(ByteView(d)) + "\n";
  }
  return out;
}

class IndependentReaderTest : public testing::DataRootTest {};

// Writes a library through local changes and a binding under data_root, and has the reader read it.
void WriteAndRead(const std::string& data_root) {
  FakeClock clock(*timefmt::Parse("2026-03-02T10:00:00.000Z"));
  Result<AccountContext> made = NewAccountContext(data_root, testing::SecretBytes(), "tenant", "object", 3);
  ASSERT_TRUE(made);
  const AccountContext& account = *made;
  Result<Access> created = CreateManagedGraph(account, testing::PassphraseBytes(), EmptyGraph(account.ScopeKey()),
                                              testing::Cheap(&clock));
  ASSERT_TRUE(created) << created.error().Text();
  Access a = *created;
  std::shared_ptr<managedGraphStore> store = *managedStoreForAccess(a);
  std::vector<profile::SyncRecord> changes(3);
  changes[0].Profile.emplace(testing::SshProfile());
  changes[1].Folder.emplace(testing::Folder("f-work"));
  changes[1].Folder->Doc.mutable_value()->Name = "Ops <&> \u2028 \"q\" \\ \t \x01 \u00e9";
  changes[2].Tag.emplace(testing::Tag("prod"));
  for (profile::SyncRecord& r : changes) {
    Result<RecordFields> f = syncRecordFields(r);
    ASSERT_TRUE(f);
    f->fields->Revision = {};
  }
  Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store, changes, 0);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_TRUE(a.Local->Apply(*plan));
  NativeBindingIntent intent;
  intent.CredentialID = "cred-key";
  intent.CredentialKind = "password";
  intent.IncarnationKind = "initial";
  intent.State = "bound";
  intent.Secret = kiv::Secret(ByteView(reinterpret_cast<const std::byte*>("hunter2"), 7));
  profile::SyncCredentialMetadata m;
  m.ID = "cred-key";
  m.Name = "Deploy key";
  m.Kind = "password";
  intent.Metadata = m;
  clock.Advance(std::chrono::milliseconds(7));
  Result<VerifiedBindingIntent> bind = prepareManagedBinding(*store, intent);
  ASSERT_TRUE(bind) << bind.error().Text();
  ASSERT_TRUE(a.Binding->Apply(*bind));
  ASSERT_TRUE(a.Store->Close());

  ReaderRun run = RunReader(account);
  ASSERT_EQ(run.status, 0) << run.output;
  Result<vault::Records> raw = testing::ReadRawVault(account.Path());
  ASSERT_TRUE(raw);
  EXPECT_EQ(run.output, Listing(*raw));
  EXPECT_EQ(raw->size(), 7u);  // format, scope, mode, graph, repository, index, one secret
  // And the store reopens what it wrote.
  Result<Access> again = OpenManagedGraph(account, testing::PassphraseBytes(), testing::Cheap(&clock));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Store->Graph()->Records.Folders->at("f-work").Doc.value().Name, "Ops <&> \u2028 \"q\" \\ \t \x01 \u00e9");
  again->Store->Close();
}

TEST_F(IndependentReaderTest, AgreesByteForByteWithWhatTheStoreWrote) { WriteAndRead(data_); }

// The same on tmpfs, where the vault's private folders and atomic replace meet another file system.
TEST_F(IndependentReaderTest, AgreesOnTmpfs) {
  struct statfs fs {};
  ASSERT_EQ(::statfs("/dev/shm", &fs), 0);
  ASSERT_EQ(fs.f_type, TMPFS_MAGIC) << "/dev/shm is not a tmpfs here";
  char dir[] = "/dev/shm/kiv-graph.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  WriteAndRead(std::string(dir) + "/data");
  std::filesystem::remove_all(dir);
}

TEST_F(IndependentReaderTest, RefusesWhatTheStoreRefuses) {
  struct Case {
    const char* name;
    std::function<void(vault::Records&, const ScopeContext&)> edit;
    std::string reader_text;
  };
  const std::string tag = R"({"work":{"type":"tag","id":"work","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,"actorId":"a"},"deleted":false,"doc":{"name":"Work","updatedAt":"2026-03-02T10:00:00.000Z"}}})";
  const std::vector<Case> cases = {
      {"graph of another scope",
       [](vault::Records& r, const ScopeContext&) {
         PutRecordBytes(r, "graph/v2", *Encode(testing::kOtherScope, EmptyGraph(testing::kOtherScope)));
       },
       "graph scope does not match native scope"},
      {"tag named otherwise than its key",
       [&](vault::Records& r, const ScopeContext& c) {
         std::string g = *Encode(c.ScopeKey(), EmptyGraph(c.ScopeKey()));
         g.replace(g.find(R"("tag":{})"), 8, R"("tag":)" + tag);
         PutRecordBytes(r, "graph/v2", g);
       },
       "graph tag/work document identity mismatch"},
      {"baseline body without repository",
       [](vault::Records& r, const ScopeContext&) { PutRecordBytes(r, "sync/v1/baseline-body", "{}"); },
       "managed vault requires account graph coordinator"},
      {"mode of another epoch",
       [](vault::Records& r, const ScopeContext&) { PutRecordBytes(r, "meta/mode", R"({"mode":"writable","lifecycleEpoch":9})"); },
       "invalid managed scope context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    AccountContext account = Account(1);
    Access a = Create(account);
    a.Store->Close();
    Result<vault::Records> records = testing::ReadRawVault(account.Path());
    ASSERT_TRUE(records);
    c.edit(*records, account);
    std::filesystem::remove(account.Path());
    ASSERT_TRUE(testing::WriteRawVault(account.Path(), *records));
    ReaderRun run = RunReader(account);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.output, c.reader_text + "\n");
    Result<Access> opened = OpenManagedGraph(account, testing::PassphraseBytes(), testing::Cheap());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Text().find(c.reader_text) != std::string::npos ||
                Is(opened.error(), ErrUnavailable()))
        << opened.error().Text();
  }
}

// ---- the goldens of an earlier release ----
//
// testdata/golden holds what a build of 2027-01-01 wrote and later builds must read as they are:
// graph-v2.json, the graph document of a library with a profile, a folder whose name needs every
// escape of the compact form, a tag, a favorite and a bound credential; and account.vault, the
// account vault (scope epoch 3, the test passphrase, the tests' cheap key cost) holding it with its
// repository, binding index and secret. They are never regenerated.

std::string GoldenFile(const std::string& name) {
  std::string path = std::string(KIV_ACCOUNTGRAPH_TESTDATA) + "/golden/" + name;
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  std::string out;
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(GoldenGraphTest, TheEarlierDocumentReadsAndWritesBackByteForByte) {
  const std::string golden = GoldenFile("graph-v2.json");
  ASSERT_FALSE(golden.empty());
  Result<AccountContext> account = NewAccountContext("/nonexistent", testing::SecretBytes(), "tenant", "object", 3);
  ASSERT_TRUE(account);
  Result<GraphV2> graph = Decode(golden, account->ScopeKey());
  ASSERT_TRUE(graph) << graph.error().Text();
  EXPECT_EQ(graph->Records.Folders->at("f-work").Doc.value().Name, "Ops <&> \u2028 \"q\" \\ \t \x01 \u00e9");
  EXPECT_EQ(graph->Records.Profiles->count("p-ssh"), 1u);
  EXPECT_EQ(graph->Records.Favorites->at("p-ssh").Doc.value().ProfileID, "p-ssh");
  EXPECT_EQ(graph->Records.CredentialMetadata->at("cred-key").Doc.value().Name, "Deploy key");
  Result<std::string> again = Encode(account->ScopeKey(), *graph);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, golden);
}

TEST_F(IndependentReaderTest, TheEarlierAccountVaultOpensAndHoldsTheGoldenGraph) {
  Result<AccountContext> made = NewAccountContext(data_, testing::SecretBytes(), "tenant", "object", 3);
  ASSERT_TRUE(made);
  const AccountContext& account = *made;
  const std::string vault_bytes = GoldenFile("account.vault");
  ASSERT_FALSE(vault_bytes.empty());
  const std::string path = account.Path();
  for (std::string folder = path.substr(0, path.rfind('/')); folder.size() > data_.size();
       folder = folder.substr(0, folder.rfind('/'))) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
  ASSERT_TRUE(vault::privatefile::WritePrivateFile(path, AsBytes(vault_bytes)));

  ReaderRun run = RunReader(account);
  ASSERT_EQ(run.status, 0) << run.output;
  Result<vault::Records> raw = testing::ReadRawVault(path);
  ASSERT_TRUE(raw);
  EXPECT_EQ(run.output, Listing(*raw));
  EXPECT_EQ(testing::Text(*raw, "graph/v2"), GoldenFile("graph-v2.json"));

  FakeClock clock(*timefmt::Parse("2026-03-02T11:00:00.000Z"));
  Result<Access> a = OpenManagedGraph(account, testing::PassphraseBytes(), testing::Cheap(&clock));
  ASSERT_TRUE(a) << a.error().Text();
  Result<GraphV2> graph = a->Store->Graph();
  ASSERT_TRUE(graph);
  EXPECT_EQ(*Encode(account.ScopeKey(), *graph), GoldenFile("graph-v2.json"));
  auto* reader = dynamic_cast<SyncReader*>(a->Store.get());
  ASSERT_NE(reader, nullptr);
  Result<SyncSnapshot> sync = reader->SyncSnapshot();
  ASSERT_TRUE(sync) << sync.error().Text();
  EXPECT_EQ(sync->Pending.size(), 5u);
  // And the earlier vault takes a write of this build.
  std::vector<profile::SyncRecord> changes(1);
  changes[0].Tag.emplace(testing::Tag("later"));
  changes[0].Tag->Revision = {};
  std::shared_ptr<managedGraphStore> store = *managedStoreForAccess(*a);
  Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store, changes, sync->GraphGeneration);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(a->Local->Apply(*plan));
  a->Store->Close();
}

}  // namespace
}  // namespace kiv::clients::accountgraph
