#include "clients/accountcomposition/device_authority.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "clients/accountgraph/records.h"
#include "clients/devicelibrary/model.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

using devicelibrary::DeviceRepository;
using devicelibrary::DeviceSnapshot;

constexpr std::string_view kNamespace = "com.brimwater.connect";

// A secret store whose backend is missing, as on a desktop without a secret service.
class AbsentStore final : public identity::SyncSecretStore {
 public:
  Result<Secret> LoadOrCreate(const Context*, std::string_view, std::size_t) override {
    return Fail(identity::ErrSecretServiceAbsent());
  }
  Result<identity::SecretLookup> LoadExisting(const Context*, std::string_view, std::size_t) override {
    return Fail(identity::ErrSecretServiceAbsent());
  }
  Status Delete(const Context*, std::string_view) override { return Fail(identity::ErrSecretServiceAbsent()); }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DeviceAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    std::filesystem::create_directories(dir_);
    store_ = MakeStore("secrets");
  }

  std::shared_ptr<identity::SyncSecretStore> MakeStore(const std::string& folder) {
    auto store = identity::NewSyncSecretStoreIn(dir_ + "/" + folder, kNamespace,
                                                platform::DataProtection(root_->roots()));
    EXPECT_TRUE(store);
    return store ? std::shared_ptr<identity::SyncSecretStore>(std::move(*store)) : nullptr;
  }

  std::shared_ptr<deviceAuthority> Make(std::shared_ptr<identity::SyncSecretStore> store) {
    auto made = newDeviceAuthority(dir_, [store] { return store; });
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }

  // One generation more, written through the authority.
  static Status Bump(deviceAuthority& authority, const Context& ctx) {
    return authority.with(ctx, [&](const std::shared_ptr<DeviceRepository>& repo) -> Status {
      auto snapshot = repo->Snapshot();
      if (!snapshot) return Fail(snapshot.error());
      return repo->transactGuarded(ctx, snapshot->Generation, true, nullptr, [](DeviceSnapshot&) { return Ok(); });
    });
  }

  static std::uint64_t Generation(deviceAuthority& authority, const Context& ctx) {
    std::uint64_t generation = ~0ull;
    Status read = authority.with(ctx, [&](const std::shared_ptr<DeviceRepository>& repo) -> Status {
      auto snapshot = repo->Snapshot();
      if (!snapshot) return Fail(snapshot.error());
      generation = snapshot->Generation;
      return Ok();
    });
    EXPECT_TRUE(read) << read.error().Text();
    return generation;
  }

  bool Wrapped() {
    auto wrapped = devicelibrary::DeviceMetadataWrapped(dir_);
    EXPECT_TRUE(wrapped) << wrapped.error().Text();
    return wrapped && *wrapped;
  }

  // The wrapping key computed here from the stored secret, independently of the authority.
  Secret ExpectedKey() {
    const Context ctx = Context::Background();
    auto existing = store_->LoadExisting(&ctx, "install-scope", 32);
    EXPECT_TRUE(existing && existing->found);
    const char label[] = "KIV-DEVICE-LIBRARY-WRAP-V1";  // and its terminating zero byte
    auto digest = crypto::HmacSha256(existing->secret.View(), ByteView(reinterpret_cast<const std::byte*>(label), 27));
    return Secret(ByteView(digest.data(), digest.size()));
  }

  Context ctx_ = Context::Background();
  std::optional<platform::TempRoot> root_;
  std::string dir_;
  std::shared_ptr<identity::SyncSecretStore> store_;
};

TEST_F(DeviceAuthorityTest, DataDirectoryMustBeAbsoluteAndIsStoredCleaned) {
  auto relative = newDeviceAuthority("data/dir", nullptr);
  ASSERT_FALSE(relative);
  EXPECT_TRUE(Is(relative.error(), accountgraph::ErrUnavailable()));
  EXPECT_FALSE(newDeviceAuthority("", nullptr));

  auto trailing = newDeviceAuthority(dir_ + "/./sub/../", nullptr);
  ASSERT_TRUE(trailing);
  EXPECT_EQ((*trailing)->dataDir(), dir_);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/store-v3")) << "nothing is opened by the constructor";
}

TEST_F(DeviceAuthorityTest, OpensOnceRunsOnOpenedOnceAndRefreshesEveryUse) {
  auto authority = Make(store_);
  int opened = 0;
  authority->adopt([&] { ++opened; }, nullptr);
  std::shared_ptr<DeviceRepository> first;
  ASSERT_TRUE(authority->with(ctx_, [&](const std::shared_ptr<DeviceRepository>& repo) {
    first = repo;
    return Ok();
  }));
  EXPECT_EQ(opened, 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(Bump(*authority, ctx_));
  std::shared_ptr<DeviceRepository> second;
  ASSERT_TRUE(authority->with(ctx_, [&](const std::shared_ptr<DeviceRepository>& repo) {
    second = repo;
    return Ok();
  }));
  EXPECT_EQ(second, first) << "no reopen";
  EXPECT_EQ(opened, 1);

  // The function's own failure is the result.
  const Error mine = Error::New("mine");
  Status failed = authority->with(ctx_, [&](const std::shared_ptr<DeviceRepository>&) { return Fail(mine); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), mine));
}

TEST_F(DeviceAuthorityTest, WithoutAStoreTheLibraryIsUnwrappedUntilARekeyWrapsItUnderTheDerivedKey) {
  auto authority = Make(nullptr);
  ASSERT_TRUE(Bump(*authority, ctx_));
  EXPECT_FALSE(Wrapped());

  std::shared_ptr<DeviceRepository> before;
  ASSERT_TRUE(authority->with(ctx_, [&](const std::shared_ptr<DeviceRepository>& repo) {
    before = repo;
    return Ok();
  }));
  ASSERT_TRUE(authority->rekey(store_));
  // The repository handed out before the rekey is closed by it.
  auto stale = before->Snapshot();
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), devicelibrary::ErrInvalidState()));

  std::shared_ptr<DeviceRepository> after;
  ASSERT_TRUE(authority->with(ctx_, [&](const std::shared_ptr<DeviceRepository>& repo) {
    after = repo;
    return Ok();
  }));
  EXPECT_NE(after, before);
  ASSERT_TRUE(Bump(*authority, ctx_));
  EXPECT_TRUE(Wrapped());
  EXPECT_EQ(Generation(*authority, ctx_), 2u);
  authority->retire();

  // The file opens under the key derived from the stored secret, and under no other.
  auto right = devicelibrary::OpenDeviceRepository(ctx_, dir_, [this](const Context&) -> Result<Secret> {
    return ExpectedKey();
  });
  ASSERT_TRUE(right) << right.error().Text();
  auto snapshot = (*right)->Snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->Generation, 2u);
  (void)(*right)->Close();
  auto wrong = devicelibrary::OpenDeviceRepository(ctx_, dir_, [](const Context&) -> Result<Secret> {
    return Secret::Random(32);
  });
  EXPECT_FALSE(wrong);
}

TEST_F(DeviceAuthorityTest, AnAbsentSecretServiceKeepsANewLibraryUnwrappedButCannotOpenAWrappedOne) {
  auto absent = std::make_shared<AbsentStore>();
  auto authority = Make(absent);
  ASSERT_TRUE(Bump(*authority, ctx_)) << "a missing library opens unwrapped";
  EXPECT_FALSE(Wrapped());
  authority->retire();

  auto keyed = Make(store_);
  ASSERT_TRUE(Bump(*keyed, ctx_));
  EXPECT_TRUE(Wrapped());
  keyed->retire();

  auto again = Make(absent);
  Status refused = Bump(*again, ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), accountgraph::ErrUnavailable())) << refused.error().Text();
  EXPECT_TRUE(Wrapped());
  // A failed open leaves the authority closed: a later use under a working store opens it.
  ASSERT_TRUE(again->rekey(store_));
  EXPECT_EQ(Generation(*again, ctx_), 2u);
}

TEST_F(DeviceAuthorityTest, AWrappedFileWithoutItsSecretIsRefusedAndLeftUntouched) {
  auto keyed = Make(store_);
  ASSERT_TRUE(Bump(*keyed, ctx_));
  keyed->retire();
  const std::string path = devicelibrary::DeviceLibraryPath(dir_);
  const std::string bytes = ReadAll(path);
  ASSERT_FALSE(bytes.empty());

  auto other = Make(MakeStore("empty-secrets"));
  Status refused = other->with(ctx_, [](const std::shared_ptr<DeviceRepository>&) { return Ok(); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), accountgraph::ErrUnavailable())) << refused.error().Text();
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/empty-secrets/install-scope.bin"))
      << "no secret is made for a wrapped file";
}

TEST_F(DeviceAuthorityTest, RetirementAndAdoption) {
  auto authority = Make(store_);
  ASSERT_TRUE(Bump(*authority, ctx_));
  authority->retire();
  authority->retire();
  Status with = authority->with(ctx_, [](const std::shared_ptr<DeviceRepository>&) { return Ok(); });
  ASSERT_FALSE(with);
  EXPECT_TRUE(Is(with.error(), devicelibrary::ErrInvalidState()));
  Status rekey = authority->rekey(store_);
  ASSERT_FALSE(rekey);
  EXPECT_TRUE(Is(rekey.error(), devicelibrary::ErrInvalidState()));
  auto peeked = authority->peek();
  EXPECT_TRUE(peeked.ok);
  EXPECT_FALSE(peeked.repo);

  auto adopted = Make(store_);
  adopted->adopt(nullptr, nullptr);
  ASSERT_TRUE(Bump(*adopted, ctx_));
  adopted->retireUnlessAdopted();
  EXPECT_TRUE(adopted->peek().repo) << "still open";
  EXPECT_EQ(Generation(*adopted, ctx_), 2u);

  auto plain = Make(store_);
  ASSERT_TRUE(Bump(*plain, ctx_));
  plain->retireUnlessAdopted();
  EXPECT_FALSE(plain->with(ctx_, [](const std::shared_ptr<DeviceRepository>&) { return Ok(); }));
}

TEST_F(DeviceAuthorityTest, PeekDoesNotWaitForAUseInProgress) {
  auto authority = Make(store_);
  std::promise<void> inside;
  std::promise<void> leave;
  std::shared_future<void> leave_future = leave.get_future().share();
  std::thread user([&] {
    (void)authority->with(ctx_, [&](const std::shared_ptr<DeviceRepository>&) {
      inside.set_value();
      leave_future.wait();
      return Ok();
    });
  });
  inside.get_future().wait();
  auto busy = authority->peek();
  EXPECT_FALSE(busy.ok);
  EXPECT_FALSE(busy.repo);
  leave.set_value();
  user.join();
  auto idle = authority->peek();
  EXPECT_TRUE(idle.ok);
  EXPECT_TRUE(idle.repo);
}

TEST_F(DeviceAuthorityTest, RetentionCallbackRunsOutsideTheLockAndNotWhenRetiredOrAbsent) {
  auto authority = Make(store_);
  authority->notifyRetentionChanged();  // no callback: nothing happens

  int calls = 0;
  bool lock_free = false;
  authority->adopt(nullptr, [&] {
    ++calls;
    lock_free = authority->peek().ok;
  });
  authority->notifyRetentionChanged();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(lock_free);
  authority->retire();
  authority->notifyRetentionChanged();
  EXPECT_EQ(calls, 1);
}

TEST_F(DeviceAuthorityTest, UsesAreSerialisedAcrossThreads) {
  auto authority = Make(store_);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Status s = authority->with(ctx_, [&](const std::shared_ptr<DeviceRepository>& repo) -> Status {
          if (inside.fetch_add(1) != 0) overlapped = true;
          auto snapshot = repo->Snapshot();
          Status out = snapshot ? repo->transactGuarded(ctx_, snapshot->Generation, true, nullptr,
                                                        [](DeviceSnapshot&) { return Ok(); })
                                : Status(Fail(snapshot.error()));
          inside.fetch_sub(1);
          return out;
        });
        EXPECT_TRUE(s) << s.error().Text();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(Generation(*authority, ctx_), 20u) << "no write was lost to a stale generation";
}

// Another process writes through its own authority over the same folder and secrets; this
// process's open authority reads the change because every use refreshes from disk.
TEST_F(DeviceAuthorityTest, AnotherProcessesWriteIsSeenByTheNextUse) {
  auto authority = Make(store_);
  ASSERT_TRUE(Bump(*authority, ctx_));
  ASSERT_EQ(Generation(*authority, ctx_), 1u);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = identity::NewSyncSecretStoreIn(dir_ + "/secrets", kNamespace, platform::DataProtection(root_->roots()));
    if (!store) _exit(2);
    std::shared_ptr<identity::SyncSecretStore> shared(std::move(*store));
    auto other = newDeviceAuthority(dir_, [shared] { return shared; });
    if (!other) _exit(3);
    const Context ctx = Context::Background();
    _exit(Bump(**other, ctx) && Bump(**other, ctx) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Generation(*authority, ctx_), 3u);
  ASSERT_TRUE(Bump(*authority, ctx_)) << "this process writes on top of the other's change";
  EXPECT_EQ(Generation(*authority, ctx_), 4u);
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
