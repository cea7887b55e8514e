#include "clients/accountgraph/store.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/records.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountgraph {
namespace {

using testing::DataRootTest;
using testing::PassphraseBytes;

// ---- a second process: this test binary started afresh, doing one step on a vault ----

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Opens a vault, waiting while another process holds it open (at most 60 s).
Result<Access> OpenWaiting(const AccountContext& context) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    Result<Access> a = OpenManagedGraph(context, PassphraseBytes(), testing::Cheap());
    if (a || !Is(a.error(), vault::privatefile::ErrOpenOrRecovery()) || std::chrono::steady_clock::now() > deadline) {
      return a;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

profile::Tag NewTag(const std::string& name) {
  profile::Tag t;
  t.Name = name;
  t.UpdatedAt = "2026-03-02T10:00:00.000Z";
  return t;
}

// Adds a tag to the library of an open vault through its editor, at the generation given.
LibraryEditResult AddTag(const Access& access, std::uint64_t expected, const std::string& name) {
  return access.GraphEditor->EditLibrary(expected, [&](profile::LibrarySnapshot& l) {
    l.Tags.push_back(NewTag(name));
    return Ok();
  });
}

// The generation of a vault's library, read in one open.
Result<std::uint64_t> GenerationOf(const AccountContext& context) {
  Result<Access> a = OpenWaiting(context);
  if (!a) return Fail(a.error());
  Result<LibraryRead> read = a->LibraryView->Library();
  a->Store->Close();
  if (!read) return Fail(read.error());
  return read->Generation;
}

// KIV_GRAPH_CHILD=<step> KIV_GRAPH_DATA=<data root> KIV_GRAPH_EPOCH=<n>: the child opens the
// account vault of that epoch and exits with 0 when the step went as its name says, 1 otherwise.
//   "tag-at": adds the tag KIV_GRAPH_TAG at the generation KIV_GRAPH_EXPECTED; 2 when the
//     generation had changed.
//   "tag-race": KIV_GRAPH_ROUNDS times, reads the generation in one open and adds the tag
//     KIV_GRAPH_TAG-<round> at it in the next, again from the read when the generation changed
//     between them; writes the number of such conflicts to KIV_GRAPH_OUT.
int ChildStep() {
  const char* step = std::getenv("KIV_GRAPH_CHILD");
  if (!step) return -1;
  std::string data = std::getenv("KIV_GRAPH_DATA");
  std::uint64_t epoch = std::strtoull(std::getenv("KIV_GRAPH_EPOCH"), nullptr, 10);
  Result<AccountContext> context = NewAccountContext(data, testing::SecretBytes(), "tenant", "object", epoch);
  if (!context) return 1;
  if (std::string(step) == "tag-at") {
    Result<Access> access = OpenWaiting(*context);
    if (!access) return 1;
    LibraryEditResult r = AddTag(*access, std::strtoull(Env("KIV_GRAPH_EXPECTED").c_str(), nullptr, 10),
                                 Env("KIV_GRAPH_TAG"));
    access->Store->Close();
    if (r.status) return 0;
    return Is(r.status.error(), ErrGenerationChanged()) ? 2 : 1;
  }
  if (std::string(step) == "tag-race") {
    const int rounds = std::atoi(Env("KIV_GRAPH_ROUNDS").c_str());
    int conflicts = 0;
    for (int i = 0; i < rounds; ++i) {
      for (;;) {
        Result<std::uint64_t> g = GenerationOf(*context);
        if (!g) return 1;
        Result<Access> access = OpenWaiting(*context);
        if (!access) return 1;
        LibraryEditResult r = AddTag(*access, *g, Env("KIV_GRAPH_TAG") + "-" + std::to_string(i));
        access->Store->Close();
        if (r.status) break;
        if (!Is(r.status.error(), ErrGenerationChanged()) || r.generation <= *g) return 1;
        ++conflicts;
      }
    }
    std::ofstream(Env("KIV_GRAPH_OUT")) << conflicts;
    return 0;
  }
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

// Starts this test binary afresh as a child doing one step; -1 when it cannot be started.
pid_t SpawnChild(const std::string& step, const std::string& data, std::uint64_t epoch,
                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env_text = {"KIV_GRAPH_CHILD=" + step, "KIV_GRAPH_DATA=" + data,
                                       "KIV_GRAPH_EPOCH=" + std::to_string(epoch)};
  env_text.insert(env_text.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// The child's exit status; -1 when it did not exit.
int WaitChild(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunChild(const std::string& step, const std::string& data, std::uint64_t epoch,
             const std::vector<std::string>& extra = {}) {
  return WaitChild(SpawnChild(step, data, epoch, extra));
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

// The library's tags and the number of pending changes queued for the next push, read in one open.
struct Stored {
  std::set<std::string> tags;
  std::size_t pending = 0;
  std::uint64_t generation = 0;
};
Stored ReadStored(const AccountContext& context) {
  Stored out;
  Result<Access> a = OpenManagedGraph(context, PassphraseBytes(), testing::Cheap());
  EXPECT_TRUE(a) << a.error().Text();
  if (!a) return out;
  Result<LibraryRead> read = a->LibraryView->Library();
  EXPECT_TRUE(read) << read.error().Text();
  if (read) {
    for (const profile::Tag& t : read->Library.Tags) out.tags.insert(t.Name);
    out.generation = read->Generation;
  }
  std::shared_ptr<SyncReader> reader = std::dynamic_pointer_cast<SyncReader>(a->Store);
  EXPECT_NE(reader, nullptr);
  if (reader) {
    Result<accountgraph::SyncSnapshot> sync = reader->SyncSnapshot();
    EXPECT_TRUE(sync) << sync.error().Text();
    if (sync) out.pending = sync->Pending.size();
  }
  a->Store->Close();
  return out;
}

// Two processes edit one library from the same generation, one after the other between the
// other's read and its edit: the later edit is refused with the generation the earlier one made,
// whichever process makes it, and the earlier edit stays. The loser's retry from a new read
// keeps both.
TEST_F(ManagedGraphTest, AnEditFromAGenerationAnotherProcessMovedOnIsRefusedAndLosesNothing) {
  for (const bool child_first : {true, false}) {
    SCOPED_TRACE(child_first ? "the other process edits first" : "this process edits first");
    TearDown();
    SetUp();
    AccountContext account = Account(2);
    Create(account).Store->Close();
    Result<std::uint64_t> g = GenerationOf(account);
    ASSERT_TRUE(g) << g.error().Text();
    const std::vector<std::string> child_env = {"KIV_GRAPH_TAG=theirs", "KIV_GRAPH_EXPECTED=" + std::to_string(*g)};
    if (child_first) {
      ASSERT_EQ(RunChild("tag-at", data_, 2, child_env), 0);
    }
    {
      Result<Access> a = OpenManagedGraph(account, PassphraseBytes(), testing::Cheap());
      ASSERT_TRUE(a) << a.error().Text();
      LibraryEditResult mine = AddTag(*a, *g, "mine");
      if (child_first) {
        ASSERT_FALSE(mine.status);
        EXPECT_TRUE(Is(mine.status.error(), ErrGenerationChanged())) << mine.status.error().Text();
        EXPECT_EQ(mine.generation, *g + 1);
      } else {
        ASSERT_TRUE(mine.status) << mine.status.error().Text();
        EXPECT_EQ(mine.generation, *g + 1);
      }
      a->Store->Close();
    }
    // The other process, from the old generation, after this one's edit: refused there.
    if (!child_first) {
      EXPECT_EQ(RunChild("tag-at", data_, 2, child_env), 2);
    }
    const std::set<std::string> winner = {child_first ? "theirs" : "mine"};
    Stored after = ReadStored(account);
    EXPECT_EQ(after.tags, winner);
    EXPECT_EQ(after.generation, *g + 1);
    EXPECT_EQ(after.pending, 1u);

    // The loser reads again and its edit then goes in beside the winner's.
    Result<std::uint64_t> now = GenerationOf(account);
    ASSERT_TRUE(now);
    if (child_first) {
      Result<Access> a = OpenManagedGraph(account, PassphraseBytes(), testing::Cheap());
      ASSERT_TRUE(a);
      EXPECT_TRUE(AddTag(*a, *now, "mine").status);
      a->Store->Close();
    } else {
      EXPECT_EQ(RunChild("tag-at", data_, 2, {"KIV_GRAPH_TAG=theirs", "KIV_GRAPH_EXPECTED=" + std::to_string(*now)}),
                0);
    }
    Stored both = ReadStored(account);
    EXPECT_EQ(both.tags, (std::set<std::string>{"mine", "theirs"}));
    EXPECT_EQ(both.generation, *g + 2);
    EXPECT_EQ(both.pending, 2u);
  }
}

// Two processes race edits of one library, each reading the generation in one open and editing
// at it in the next, and reading again when the other moved it on in between: every edit either
// went in or was refused and retried, so the library ends with every tag, one generation each,
// and one pending change each for the next push.
TEST_F(ManagedGraphTest, TwoProcessesRacingEditsLoseNoChange) {
  AccountContext account = Account(2);
  Create(account).Store->Close();
  Result<std::uint64_t> g0 = GenerationOf(account);
  ASSERT_TRUE(g0);
  constexpr int kRounds = 12;
  const std::string out_a = root_->path() + "/conflicts-a", out_b = root_->path() + "/conflicts-b";
  auto env = [&](const std::string& who, const std::string& out) {
    return std::vector<std::string>{"KIV_GRAPH_TAG=" + who, "KIV_GRAPH_ROUNDS=" + std::to_string(kRounds),
                                    "KIV_GRAPH_OUT=" + out};
  };
  pid_t a = SpawnChild("tag-race", data_, 2, env("a", out_a));
  pid_t b = SpawnChild("tag-race", data_, 2, env("b", out_b));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(WaitChild(a), 0);
  EXPECT_EQ(WaitChild(b), 0);
  int conflicts_a = -1, conflicts_b = -1;
  std::ifstream(out_a) >> conflicts_a;
  std::ifstream(out_b) >> conflicts_b;
  EXPECT_GE(conflicts_a, 0);
  EXPECT_GE(conflicts_b, 0);
  RecordProperty("conflicts", conflicts_a + conflicts_b);

  std::set<std::string> want;
  for (int i = 0; i < kRounds; ++i) {
    want.insert("a-" + std::to_string(i));
    want.insert("b-" + std::to_string(i));
  }
  Stored after = ReadStored(account);
  EXPECT_EQ(after.tags, want);
  EXPECT_EQ(after.generation, *g0 + 2 * kRounds);
  EXPECT_EQ(after.pending, 2u * kRounds);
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
