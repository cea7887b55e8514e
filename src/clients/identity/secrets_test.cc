#include "clients/identity/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/durable/durable.h"
#include "clients/identity/errors.h"
#include "clients/signin/errors.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::identity {
namespace {

using signin::ErrCustodyUnavailable;

const std::string kGraph = "graph-0123456789abcdef0123456789abcdef";
const std::string kActor = "actor-0123456789abcdef0123456789abcdef";

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make();
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    data_ = root_->path() + "/data";
    ::setenv("KIV_REMOTE_DATA_DIR", data_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KIV_REMOTE_DATA_DIR"); }
  std::unique_ptr<SyncSecretStore> Store() {
    auto s = NewSyncSecretStore(kProductNamespaceText, platform::DataProtection(root_->roots()));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  std::string PathOf(const std::string& name) const { return data_ + "/secrets/" + name + ".bin"; }
  Bytes FileBytes(const std::string& name) const {
    Result<Bytes> b = durable::ReadFileBounded(PathOf(name), 1 << 20);
    return b ? *b : Bytes{};
  }
  static constexpr std::string_view kProductNamespaceText = "com.brimwater.connect";
  std::optional<platform::TempRoot> root_;
  std::string data_;
  const Context ctx_ = Context::Background();
};

TEST_F(SecretsTest, NamesOutsideThePatternAreRefusedBeforeAnyFileIsTouched) {
  auto store = Store();
  for (const std::string& name : {std::string("graph-0123456789ABCDEF0123456789ABCDEF"),
                                  std::string("graph-0123456789abcdef0123456789abcde"), std::string("install-scope2"),
                                  std::string("actor-0123456789abcdef0123456789abcdef0"), std::string("")}) {
    SCOPED_TRACE(name);
    Result<Secret> s = store->LoadOrCreate(&ctx_, name, 32);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(ErrSyncSecretNameInvalid())) << s.error().Text();
    EXPECT_TRUE(store->Delete(&ctx_, name).error().SameAs(ErrSyncSecretNameInvalid()));
  }
  EXPECT_FALSE(durable::EntryExists(data_ + "/secrets").value_or(true));
}

TEST_F(SecretsTest, SizesFrom16To64AndAMissingContext) {
  auto store = Store();
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{15, false}, {16, true}, {64, true}, {65, false}}) {
    SCOPED_TRACE(c.size);
    Result<Secret> s = store->LoadOrCreate(&ctx_, c.size == 16 ? kGraph : c.size == 64 ? kActor : "install-scope",
                                           c.size);
    ASSERT_EQ(bool(s), c.ok) << (s ? "" : s.error().Text());
    if (s) {
      EXPECT_EQ(s->size(), c.size);
    } else {
      EXPECT_TRUE(Is(s.error(), ErrCustodyUnavailable()));
    }
  }
  EXPECT_TRUE(Is(store->LoadOrCreate(nullptr, "install-scope", 32).error(), ErrCustodyUnavailable()));
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(Is(store->LoadOrCreate(&ended, "install-scope", 32).error(), Canceled()));
}

TEST_F(SecretsTest, LoadOrCreateKeepsOneSecretPerNameAndAnotherSizeFails) {
  auto store = Store();
  Result<SecretLookup> none = store->LoadExisting(&ctx_, "install-scope", 32);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  Result<Secret> a = store->LoadOrCreate(&ctx_, "install-scope", 32);
  ASSERT_TRUE(a) << a.error().Text();
  Result<Secret> b = Store()->LoadOrCreate(&ctx_, "install-scope", 32);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  const Bytes before = FileBytes("install-scope");
  struct stat st {};
  ASSERT_EQ(::stat(PathOf("install-scope").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<Secret> other_size = store->LoadOrCreate(&ctx_, "install-scope", 48);
  ASSERT_FALSE(other_size);
  EXPECT_TRUE(Is(other_size.error(), ErrCustodyUnavailable()));
  EXPECT_EQ(FileBytes("install-scope"), before);
  // The stored file holds no plain copy of the secret.
  EXPECT_EQ(std::search(before.begin(), before.end(), a->View().begin(), a->View().end()), before.end());

  // A file copied to another name does not open under it.
  ASSERT_TRUE(durable::WriteFileAtomic(PathOf(kGraph), before));
  Result<SecretLookup> copied = store->LoadExisting(&ctx_, kGraph, 32);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(Is(copied.error(), ErrCustodyUnavailable()));
  // Nor does an empty or oversized one.
  ASSERT_TRUE(durable::WriteFileAtomic(PathOf(kActor), Bytes{}));
  EXPECT_FALSE(store->LoadExisting(&ctx_, kActor, 32));
  ASSERT_TRUE(durable::WriteFileAtomic(PathOf(kActor), Bytes(4097)));
  EXPECT_FALSE(store->LoadExisting(&ctx_, kActor, 32));

  ASSERT_TRUE(store->Delete(&ctx_, "install-scope"));
  ASSERT_TRUE(store->Delete(&ctx_, "install-scope")) << "deleting a missing secret fails";
  Result<SecretLookup> gone = store->LoadExisting(&ctx_, "install-scope", 32);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->found);
}

TEST_F(SecretsTest, WithoutAUsableDataRootEveryStoreFails) {
  ::setenv("KIV_REMOTE_DATA_DIR", "relative/data", 1);
  Result<std::unique_ptr<SyncSecretStore>> s = NewSyncSecretStore(kProductNamespaceText,
                                                                  platform::DataProtection(root_->roots()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCustodyUnavailable()));
  ::setenv("KIV_REMOTE_DATA_DIR", data_.c_str(), 1);
  EXPECT_FALSE(NewSyncSecretStore("com.brimwater.connect.", platform::DataProtection(root_->roots())));
}

// Another writer (standing for another process: a second store has its own lock) publishes the
// same name between this one's existence check and its publish: the first one's secret stands,
// and both callers get it.
std::unique_ptr<SyncSecretStore>* racing_store = nullptr;
std::optional<Secret>* racing_result = nullptr;
void CreateMeanwhile(const std::string&) {
  if (!racing_store) return;
  auto* store = racing_store;
  racing_store = nullptr;  // the racing creation itself passes by
  const Context ctx = Context::Background();
  Result<Secret> s = (*store)->LoadOrCreate(&ctx, "install-scope", 32);
  if (s) racing_result->emplace(std::move(*s));
}

TEST_F(SecretsTest, AFirstCreationRacedByAnotherWriterReturnsTheWinnersSecret) {
  auto store = Store();
  auto other = Store();
  std::optional<Secret> theirs;
  racing_store = &other;
  racing_result = &theirs;
  detail::SetSecretAddObserverForTest(CreateMeanwhile);
  Result<Secret> mine = store->LoadOrCreate(&ctx_, "install-scope", 32);
  detail::SetSecretAddObserverForTest(nullptr);
  ASSERT_TRUE(theirs.has_value()) << "the racing creation did not run";
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(*mine, *theirs) << "the two writers hold different secrets under one name";
  Result<SecretLookup> stored = Store()->LoadExisting(&ctx_, "install-scope", 32);
  ASSERT_TRUE(stored && stored->found);
  EXPECT_EQ(stored->secret, *theirs);
}

// A backend error that is the platform's "Secret Service absent" stays visible beside the fixed
// error.
class AbsentBackend final : public SyncSecretBackend {
 public:
  Result<SecretLookup> load(const Context&, std::string_view) override {
    return Fail(ErrSecretServiceAbsent().Because(Error::New("no bus")));
  }
  Status add(const Context&, std::string_view, const Secret&) override { return Ok(); }
  Status remove(const Context&, std::string_view) override { return Fail(Error::New("disk")); }
};

TEST(SecretsMappingTest, SecretServiceAbsentIsJoinedAndOtherErrorsBecomeUnavailable) {
  syncSecretStore store(std::make_unique<AbsentBackend>());
  const Context ctx = Context::Background();
  Result<Secret> s = store.LoadOrCreate(&ctx, "install-scope", 32);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCustodyUnavailable()));
  EXPECT_TRUE(Is(s.error(), ErrSecretServiceAbsent()));
  Status d = store.Delete(&ctx, "install-scope");
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrCustodyUnavailable()));
  EXPECT_FALSE(Is(d.error(), ErrSecretServiceAbsent()));
}

}  // namespace
}  // namespace kiv::clients::identity
