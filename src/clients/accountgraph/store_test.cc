#include "clients/accountgraph/store.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountgraph {
namespace {

using testing::DataRootTest;
using testing::PassphraseBytes;

// ---- a second process: this test binary started afresh, doing one step on a vault ----

// KIV_GRAPH_CHILD=<step> KIV_GRAPH_DATA=<data root> KIV_GRAPH_EPOCH=<n>: the child opens the
// account vault of that epoch and exits with 0 when the step went as its name says, 1 otherwise.
int ChildStep() {
  const char* step = std::getenv("KIV_GRAPH_CHILD");
  if (!step) return -1;
  std::string data = std::getenv("KIV_GRAPH_DATA");
  std::uint64_t epoch = std::strtoull(std::getenv("KIV_GRAPH_EPOCH"), nullptr, 10);
  Result<AccountContext> context = NewAccountContext(data, testing::SecretBytes(), "tenant", "object", epoch);
  if (!context) return 1;
  Result<Access> access = OpenManagedGraph(*context, PassphraseBytes(), testing::Cheap());
  if (std::string(step) == "open-refused") {
    return !access && Is(access.error(), vault::privatefile::ErrOpenOrRecovery()) ? 0 : 1;
  }
  if (std::string(step) == "begin-deletion") {
    if (!access) return 1;
    Result<DeletionIntent> intent =
        access->Lifecycle->BeginDeletion({"AAAAAAAAAAAAAAAAAAAAAA", std::string(64, '0')});
    access->Store->Close();
    return intent ? 0 : 1;
  }
  return 1;
}
[[maybe_unused]] const int kChild = [] {
  int rc = ChildStep();
  if (rc >= 0) std::_Exit(rc);
  return 0;
}();

int RunChild(const std::string& step, const std::string& data, std::uint64_t epoch) {
  std::vector<std::string> env_text = {"KIV_GRAPH_CHILD=" + step, "KIV_GRAPH_DATA=" + data,
                                       "KIV_GRAPH_EPOCH=" + std::to_string(epoch)};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// ---- scope contexts ----

TEST(ScopeContexts, LocalContext) {
  Result<LocalContext> local = NewLocalContext("/Data/x/../", testing::SecretBytes());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Path(), "/Data/store-v2/local.vault");
  EXPECT_EQ(local->Kind(), "local");
  EXPECT_EQ(local->LifecycleEpoch(), 0u);
  EXPECT_EQ(local->ScopeKey().size(), 64u);
  for (std::string_view root : {"", "Data", "./x"}) {
    Result<LocalContext> bad = NewLocalContext(root, testing::SecretBytes());
    ASSERT_FALSE(bad) << root;
    EXPECT_TRUE(Is(bad.error(), ErrInvalidScopeContext()));
  }
  EXPECT_FALSE(NewLocalContext("/Data", {}));
}

TEST(ScopeContexts, AccountContext) {
  Result<AccountContext> a = NewAccountContext("/Data", testing::SecretBytes(), "Tenant-A", "ABC", 3);
  Result<AccountContext> b = NewAccountContext("/Data", testing::SecretBytes(), "tenant-a", "abc", 3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ScopeKey(), b->ScopeKey());
  EXPECT_EQ(a->Path(), b->Path());
  EXPECT_EQ(a->AccountPrincipal(), "tenant-a:abc");
  EXPECT_EQ(a->Path(), "/Data/store-v2/accounts/" + a->ScopeKey() + ".vault");
  // Unicode lower-casing, not only ASCII.
  Result<AccountContext> greek = NewAccountContext("/Data", testing::SecretBytes(), "\u0394", "\u00C9", 0);
  ASSERT_TRUE(greek);
  EXPECT_EQ(greek->AccountPrincipal(), "\u03B4:\u00E9");
  const std::string other_secret = "another install";
  Result<AccountContext> c = NewAccountContext(
      "/Data", ByteView(reinterpret_cast<const std::byte*>(other_secret.data()), other_secret.size()), "tenant-a", "abc", 3);
  ASSERT_TRUE(c);
  EXPECT_NE(c->ScopeKey(), a->ScopeKey());
  EXPECT_NE(c->Path(), a->Path());
  for (auto [t, o] : std::vector<std::pair<std::string, std::string>>{
           {"te:n", "o"}, {"t", "o:b"}, {std::string("t\0x", 3), "o"}, {"", "o"}, {"t", ""}}) {
    EXPECT_FALSE(NewAccountContext("/Data", testing::SecretBytes(), t, o, 0)) << t << " " << o;
  }
  EXPECT_TRUE(NewAccountContext("/Data", testing::SecretBytes(), "t", "o", kMaxJsonInteger));
  EXPECT_FALSE(NewAccountContext("/Data", testing::SecretBytes(), "t", "o", kMaxJsonInteger + 1));
}

TEST(ScopeContexts, AccountPathRefusesKeysOutOfForm) {
  for (std::string key : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a')}) {
    Result<std::string> p = AccountPath("/Data/store-v2", key);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "invalid account storage namespace");
  }
  EXPECT_FALSE(AccountPath("store-v2", std::string(64, 'a')));
}

// ---- create, open, validate ----

class ManagedGraphTest : public DataRootTest {};

TEST_F(ManagedGraphTest, CreateOpenAndDescribe) {
  LocalContext local = Local();
  Access created = Create(local);
  ASSERT_TRUE(created.Store);
  Result<ManagedAccessDescription> d = DescribeManagedAccess(created);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->InstanceID.size(), 22u);
  EXPECT_EQ(d->Kind, "local");
  EXPECT_EQ(d->Path, local.Path());
  ASSERT_TRUE(created.Store->Close());
  Result<vault::Records> raw = testing::ReadRawVault(local.Path());
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(testing::Text(*raw, "meta/format"), "graph-v2");
  EXPECT_EQ(testing::Text(*raw, "meta/scope"), R"({"kind":"local","scopeKey":")" + local.ScopeKey() + R"("})");
  EXPECT_EQ(testing::Text(*raw, "meta/mode"), R"({"mode":"writable","lifecycleEpoch":0})");
  EXPECT_EQ(raw->size(), 4u);
  Result<Access> opened = OpenManagedGraph(local, PassphraseBytes(), testing::Cheap());
  ASSERT_TRUE(opened) << opened.error().Text();
  Result<ManagedAccessDescription> again = DescribeManagedAccess(*opened);
  ASSERT_TRUE(again);
  EXPECT_NE(again->InstanceID, d->InstanceID);
  Result<GraphV2> g = opened->Store->Graph();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, EmptyGraph(local.ScopeKey()));
  ASSERT_TRUE(opened->Store->Close());
  Result<GraphV2> closed = opened->Store->Graph();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), vault::ErrLocked()));
}

// The account's vault comes first, so store-v2 is made as the parent of "accounts"; the local
// vault placed in store-v2 afterwards must still find it a private folder.
TEST_F(ManagedGraphTest, LocalVaultAfterAnAccountVault) {
  Access account = Create(Account());
  ASSERT_TRUE(account.Store);
  Result<Access> local = CreateManagedGraph(Local(), PassphraseBytes(), EmptyGraph(Local().ScopeKey()), testing::Cheap());
  ASSERT_TRUE(local) << local.error().Text();
  local->Store->Close();
  account.Store->Close();
}

TEST_F(ManagedGraphTest, CreateRefusals) {
  LocalContext local = Local();
  std::string short_pass = "elevenbytes";
  Result<Access> eleven = CreateManagedGraph(local, ByteView(reinterpret_cast<const std::byte*>(short_pass.data()), 11),
                                             EmptyGraph(local.ScopeKey()), testing::Cheap());
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(Is(eleven.error(), vault::ErrUnlockFailed()));
  std::string twelve_pass = "twelve bytes";
  Result<Access> twelve = CreateManagedGraph(local, ByteView(reinterpret_cast<const std::byte*>(twelve_pass.data()), 12),
                                             EmptyGraph(local.ScopeKey()), testing::Cheap());
  ASSERT_TRUE(twelve) << twelve.error().Text();
  twelve->Store->Close();
  // A file already there is left as it was.
  Result<Access> again = CreateManagedGraph(local, PassphraseBytes(), EmptyGraph(local.ScopeKey()), testing::Cheap());
  ASSERT_FALSE(again);
  Result<std::unique_ptr<vault::Store>> still = vault::Store::OpenWithMode(
      local.Path(), ByteView(reinterpret_cast<const std::byte*>(twelve_pass.data()), 12), true, vault::testing::kCheap);
  EXPECT_TRUE(still) << "the existing vault no longer opens with its own passphrase";
  // A retained context, a graph of another scope.
  scopeContext retained = local.fields();
  retained.kind = "retained";
  Result<Access> r = CreateManagedGraph(LocalContext(retained), PassphraseBytes(), EmptyGraph(local.ScopeKey()), testing::Cheap());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInvalidScopeContext()));
  Result<Access> other = CreateManagedGraph(Account(), PassphraseBytes(), EmptyGraph(testing::kOtherScope), testing::Cheap());
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrUnavailable()));
  scopeContext outside = local.fields();
  outside.path = data_ + "/elsewhere/local.vault";
  EXPECT_TRUE(Is(CreateManagedGraph(LocalContext(outside), PassphraseBytes(), EmptyGraph(local.ScopeKey()), testing::Cheap()).error(),
                 ErrInvalidScopeContext()));
}

// The records of a valid vault of a context, as create writes them.
vault::Records ValidRecords(const ScopeContext& c, std::string_view mode = "writable") {
  return testing::RecordsOf({{"meta/format", "graph-v2"},
                             {"meta/scope", R"({"kind":")" + c.Kind() + R"(","scopeKey":")" + c.ScopeKey() + R"("})"},
                             {"meta/mode", R"({"mode":")" + std::string(mode) + R"(","lifecycleEpoch":)" +
                                               std::to_string(c.LifecycleEpoch()) + "}"},
                             {"graph/v2", *Encode(c.ScopeKey(), EmptyGraph(c.ScopeKey()))}});
}

TEST_F(ManagedGraphTest, OpenRefusesStoredRecordsTable) {
  struct Case {
    const char* name;
    bool account;
    std::function<void(vault::Records&, const ScopeContext&)> edit;
    const Error* error;
  };
  const std::vector<Case> cases = {
      {"as created", false, [](vault::Records&, const ScopeContext&) {}, nullptr},
      {"format other than graph-v2", false, [](vault::Records& r, const ScopeContext&) { PutRecordBytes(r, "meta/format", "graph-v3"); },
       &ErrMalformed()},
      {"baseline body without repository", false, [](vault::Records& r, const ScopeContext&) { PutRecordBytes(r, "sync/v1/baseline-body", "{}"); },
       &ErrMalformed()},
      {"key outside the categories", false, [](vault::Records& r, const ScopeContext&) { PutRecordBytes(r, "meta2", "x"); },
       &ErrMalformed()},
      {"local vault deleting", false,
       [](vault::Records& r, const ScopeContext& c) { r = ValidRecords(c, "deleting-readOnly"); }, &ErrInvalidScopeContext()},
      {"scope with an unknown member", false,
       [](vault::Records& r, const ScopeContext& c) {
         PutRecordBytes(r, "meta/scope", R"({"kind":"local","scopeKey":")" + c.ScopeKey() + R"(","x":1})");
       },
       &ErrInvalidScopeContext()},
      {"mode with trailing data", false,
       [](vault::Records& r, const ScopeContext&) { PutRecordBytes(r, "meta/mode", R"({"mode":"writable","lifecycleEpoch":0} {})"); },
       &ErrInvalidScopeContext()},
      {"intent while writable", true,
       [](vault::Records& r, const ScopeContext&) { PutRecordBytes(r, "local/v2/deletion-intent", "{}"); },
       &ErrInvalidLifecycleTransition()},
      {"deleting without intent", true, [](vault::Records& r, const ScopeContext& c) { r = ValidRecords(c, "deleting-readOnly"); },
       &ErrInvalidLifecycleTransition()},
      {"graph of another scope", false,
       [](vault::Records& r, const ScopeContext&) { PutRecordBytes(r, "graph/v2", *Encode(testing::kOtherScope, EmptyGraph(testing::kOtherScope))); },
       &ErrUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    AccountContext account = Account(1);
    LocalContext local = Local();
    const ScopeContext& context = c.account ? static_cast<const ScopeContext&>(account) : local;
    vault::Records records = ValidRecords(context);
    c.edit(records, context);
    ASSERT_TRUE(testing::WriteRawVault(context.Path(), records));
    Result<Access> opened = OpenManagedGraph(context, PassphraseBytes(), testing::Cheap());
    if (!c.error) {
      ASSERT_TRUE(opened) << opened.error().Text();
      opened->Store->Close();
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), *c.error)) << opened.error().Text();
    // Refused, and closed again: the vault opens for the next holder.
    EXPECT_TRUE(testing::ReadRawVault(context.Path()));
  }
}

TEST_F(ManagedGraphTest, OpenWithAnotherEpochIsRefused) {
  Access a = Create(Account(4));
  a.Store->Close();
  Result<Access> other = OpenManagedGraph(Account(5), PassphraseBytes(), testing::Cheap());
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrInvalidScopeContext()));
  EXPECT_TRUE(OpenManagedGraph(Account(4), PassphraseBytes(), testing::Cheap()));
}

TEST_F(ManagedGraphTest, AMutationThatBreaksTheScopeLeavesTheRecords) {
  LocalContext local = Local();
  Access a = Create(local);
  Result<std::shared_ptr<managedGraphStore>> store = managedStoreForAccess(a);
  ASSERT_TRUE(store);
  Status s = update(**store, 0, false, [](vault::Records& r) {
    PutRecordBytes(r, "graph/v2", *Encode(testing::kOtherScope, EmptyGraph(testing::kOtherScope)));
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUnavailable()));
  Result<GraphV2> g = a.Store->Graph();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ScopeKey, local.ScopeKey());
  a.Store->Close();
  Result<vault::Records> raw = testing::ReadRawVault(local.Path());
  ASSERT_TRUE(raw);
  EXPECT_EQ(testing::Text(*raw, "graph/v2"), *Encode(local.ScopeKey(), EmptyGraph(local.ScopeKey())));
}

TEST_F(ManagedGraphTest, CapacityReserveOnlyForLifecycleWrites) {
  LocalContext local = Local();
  Access a = Create(local);
  Result<std::shared_ptr<managedGraphStore>> store = managedStoreForAccess(a);
  ASSERT_TRUE(store);
  // The update checks capacity with the lifecycle flag it is given before anything else: a map
  // between the two limits fails an ordinary write for its size and a lifecycle write only on the
  // category budget after it.
  const std::size_t each = (kManagedRecordSetMax - kManagedLifecycleReserve / 2) / 2 * 3 / 4;
  auto fill = [&](vault::Records& r) {
    PutRecordBytes(r, "secret/AAAAAAAAAAAAAAAAAAAAAA", std::string(each, 'x'));
    PutRecordBytes(r, "secret/AQEBAQEBAQEBAQEBAQEBAQ", std::string(each, 'y'));
    return Ok();
  };
  ASSERT_TRUE(validateManagedCapacity([&] {
    vault::Records r;
    (void)fill(r);
    return r;
  }(), true));
  Status ordinary = update(**store, 0, false, fill);
  ASSERT_FALSE(ordinary);
  EXPECT_TRUE(Is(ordinary.error(), vault::privatefile::ErrStorageFailure()));
  Status lifecycle = update(**store, 0, true, fill);
  ASSERT_FALSE(lifecycle);
  EXPECT_TRUE(Is(lifecycle.error(), vault::privatefile::ErrStorageFailure()));
  // Within the budget both pass.
  auto small = [&](vault::Records& r) {
    PutRecordBytes(r, "secret/AAAAAAAAAAAAAAAAAAAAAA", std::string(1000, 'x'));
    return Ok();
  };
  EXPECT_TRUE(update(**store, 0, false, small));
  a.Store->Close();
}

TEST_F(ManagedGraphTest, SyncSnapshotWithoutRepositoryIsEmpty) {
  Access a = Create(Local());
  auto* reader = dynamic_cast<SyncReader*>(a.Store.get());
  ASSERT_NE(reader, nullptr);
  Result<SyncSnapshot> snap = reader->SyncSnapshot();
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_TRUE(snap->Pending.empty());
  EXPECT_FALSE(snap->Baseline);
  a.Store->Close();
  EXPECT_TRUE(Is(reader->SyncSnapshot().error(), ErrUnavailable()));
}

class ForeignLifecycle final : public Lifecycle {
 public:
  Status AdvanceDeletion(std::string_view, std::string_view) override { return Ok(); }
  Result<DeletionIntent> BeginDeletion(const DeletionRequest&) override { return DeletionIntent{}; }
  Result<DispatchPermit> PrepareDispatch(std::string_view) override { return DispatchPermit{}; }
};

TEST_F(ManagedGraphTest, DescribeRefusesAnAccessWithAForeignRole) {
  Access a = Create(Local());
  Access mixed = a;
  mixed.Lifecycle = std::make_shared<ForeignLifecycle>();
  EXPECT_TRUE(Is(DescribeManagedAccess(mixed).error(), ErrUnavailable()));
  Access b = Create(Account());
  mixed.Lifecycle = b.Lifecycle;  // another vault's own
  EXPECT_TRUE(Is(DescribeManagedAccess(mixed).error(), ErrUnavailable()));
  mixed = a;
  mixed.Local = b.Local;
  EXPECT_TRUE(Is(DescribeManagedAccess(mixed).error(), ErrUnavailable()));
  mixed = a;
  mixed.Admitted = b.Admitted;
  EXPECT_TRUE(Is(DescribeManagedAccess(mixed).error(), ErrUnavailable()));
  EXPECT_TRUE(DescribeManagedAccess(a));
  a.Store->Close();
  b.Store->Close();
}

TEST_F(ManagedGraphTest, AnotherProcessCannotOpenAVaultHeldOpen) {
  AccountContext account = Account(2);
  Access a = Create(account);
  EXPECT_EQ(RunChild("open-refused", data_, 2), 0);
  a.Store->Close();
  // Free again: the other process begins a deletion, which this one then finds under the new epoch.
  EXPECT_EQ(RunChild("begin-deletion", data_, 2), 0);
  EXPECT_TRUE(Is(OpenManagedGraph(account, PassphraseBytes(), testing::Cheap()).error(), ErrInvalidScopeContext()));
  Result<Access> next = OpenManagedGraph(Account(3), PassphraseBytes(), testing::Cheap());
  ASSERT_TRUE(next) << next.error().Text();
  Result<DeletionFound> found = next->Store->Deletion();
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->found);
  EXPECT_EQ(found->intent.State, "notDispatched");
  EXPECT_EQ(found->intent.Epoch, 3u);
  next->Store->Close();
}

// ---- account deletion ----

class DeletionTest : public DataRootTest {};

const std::string kOp = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kDigest(64, 'f');

TEST_F(DeletionTest, BeginAdvanceAndDispatch) {
  AccountContext account = Account(4);
  Access a = Create(account);
  Result<DeletionFound> none = a.Store->Deletion();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  Result<DeletionIntent> intent = a.Lifecycle->BeginDeletion({kOp, kDigest});
  ASSERT_TRUE(intent) << intent.error().Text();
  EXPECT_EQ(intent->Epoch, 5u);
  EXPECT_EQ(intent->State, "notDispatched");
  EXPECT_EQ(DescribeManagedAccess(a)->LifecycleEpoch, 5u);
  EXPECT_TRUE(Is(a.Lifecycle->BeginDeletion({kOp, kDigest}).error(), ErrInvalidLifecycleTransition()));
  EXPECT_TRUE(Is(a.Lifecycle->AdvanceDeletion(kOp, "serverFenced").error(), ErrInvalidLifecycleTransition()));
  EXPECT_TRUE(Is(a.Lifecycle->PrepareDispatch("BAAAAAAAAAAAAAAAAAAAAA").error(), ErrInvalidLifecycleTransition()));
  Result<DispatchPermit> permit = a.Lifecycle->PrepareDispatch(kOp);
  ASSERT_TRUE(permit) << permit.error().Text();
  EXPECT_EQ(permit->RequestDigest, kDigest);
  EXPECT_TRUE(a.Lifecycle->PrepareDispatch(kOp));  // given again in "dispatchStarted"
  EXPECT_TRUE(Is(a.Lifecycle->AdvanceDeletion(kOp, "notDispatched").error(), ErrInvalidLifecycleTransition()));
  ASSERT_TRUE(a.Lifecycle->AdvanceDeletion(kOp, "serverFenced"));
  EXPECT_TRUE(Is(a.Lifecycle->PrepareDispatch(kOp).error(), ErrInvalidLifecycleTransition()));
  ASSERT_TRUE(a.Lifecycle->AdvanceDeletion(kOp, "responseReceived"));
  EXPECT_FALSE(a.Lifecycle->AdvanceDeletion(kOp, "responseReceived"));
  a.Store->Close();
  Result<vault::Records> raw = testing::ReadRawVault(account.Path());
  ASSERT_TRUE(raw);
  EXPECT_EQ(testing::Text(*raw, "meta/mode"), R"({"mode":"deleting-readOnly","lifecycleEpoch":5})");
  EXPECT_EQ(testing::Text(*raw, "local/v2/deletion-intent"),
            R"({"operationId":")" + kOp + R"(","accountScopeKey":")" + account.ScopeKey() +
                R"(","epoch":5,"requestDigest":")" + kDigest + R"(","state":"responseReceived"})");
}

TEST_F(DeletionTest, RequestRefusals) {
  Access local = Create(Local());
  EXPECT_TRUE(Is(local.Lifecycle->BeginDeletion({kOp, kDigest}).error(), ErrInvalidLifecycleTransition()));
  local.Store->Close();
  for (std::string op : {std::string(21, 'A'), std::string(23, 'A'), std::string("AAAAAAAAAAAAAAAAAAAAA="),
                         std::string("AAAAAAAAAAAAAAAAAAAAAB")}) {
    EXPECT_FALSE(validDeletionRequest(op, kDigest)) << op;
  }
  EXPECT_FALSE(validDeletionRequest(kOp, std::string(64, 'F')));
  EXPECT_TRUE(validDeletionRequest(kOp, kDigest));
}

TEST_F(DeletionTest, EpochLimit) {
  Access top = Create(Account(kMaxJsonInteger));
  EXPECT_TRUE(Is(top.Lifecycle->BeginDeletion({kOp, kDigest}).error(), ErrInvalidLifecycleTransition()));
  top.Store->Close();
  std::filesystem::remove_all(data_);
  Access below = Create(Account(kMaxJsonInteger - 1));
  Result<DeletionIntent> intent = below.Lifecycle->BeginDeletion({kOp, kDigest});
  ASSERT_TRUE(intent) << intent.error().Text();
  EXPECT_EQ(intent->Epoch, kMaxJsonInteger);
  below.Store->Close();
}

}  // namespace
}  // namespace kiv::clients::accountgraph
