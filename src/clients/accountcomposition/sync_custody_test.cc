#include "clients/accountcomposition/sync_custody.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/accountgraph/records.h"
#include "clients/devicelibrary/model.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"
#include "clients/accountcomposition/request_credential.h"

namespace kiv::clients::accountcomposition {
namespace {

constexpr std::string_view kNamespace = "com.brimwater.connect";
constexpr std::string_view kTenant = "5d0c9a27-3e41-4b8f-9c16-7a2e4f80b3d5";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& text) {
  ASSERT_TRUE(vault::privatefile::WritePrivateFile(path, AsBytes(text)));
}

std::string ActorID(std::uint8_t fill) {
  Bytes raw(16, std::byte{fill});
  return encoding::Base64UrlEncode(raw);
}

class SyncCustodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    std::filesystem::create_directories(dir_);
    auto store = identity::NewSyncSecretStoreIn(dir_ + "/secrets", kNamespace,
                                                platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store);
    secrets_ = std::move(*store);
    auto custody = newSyncAccountCustody(dir_, secrets_, Options());
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = *custody;
  }

  static SyncCustodyOptions Options() {
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.tenant_id = std::string(kTenant);
    options.managed.vault = vault::testing::kCheap;
    return options;
  }

  std::shared_ptr<syncAccount> Open(std::string_view object = "object-1", std::uint64_t epoch = 1) {
    auto account = custody_->OpenAccount(ctx_, kTenant, object, epoch);
    EXPECT_TRUE(account) << account.error().Text() << " " << account.error().Stage();
    return account ? *account : nullptr;
  }

  std::string Stage(std::string_view tenant, std::string_view object, std::uint64_t epoch) {
    auto account = custody_->OpenAccount(ctx_, tenant, object, epoch);
    if (account) {
      (void)(*account)->Close();
      return "";
    }
    EXPECT_TRUE(Is(account.error(), ErrSyncStageFailed()));
    EXPECT_EQ(account.error().Text(), "sync stage failed");
    return account.error().Stage();
  }

  std::string ActorPath(const syncAccount& account) {
    return dir_ + "/store-v2/actors/" + account.ScopeKey.substr(0, 32) + ".json";
  }

  std::string DigestOf(syncAccount& account) {
    auto key = account.credential()->PublicKey(ctx_);
    EXPECT_TRUE(key);
    auto digest = crypto::Sha256(*key);
    return encoding::Base64UrlEncode(ByteView(digest.data(), digest.size()));
  }

  const Context ctx_ = Context::Background();
  std::optional<platform::TempRoot> root_;
  std::string dir_;
  std::shared_ptr<identity::SyncSecretStore> secrets_;
  std::shared_ptr<syncAccountCustody> custody_;
};

TEST(SyncActorID, CanonicalFormIsSixteenBytesRoundTripping) {
  EXPECT_TRUE(canonicalSyncActorID(ActorID(0x5a)));
  EXPECT_EQ(ActorID(0x5a).size(), 22u);
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {ActorID(0x5a) + "A", "23 characters"},
      {encoding::Base64UrlEncode(Bytes(15, std::byte{1})), "15 bytes"},
      {encoding::Base64UrlEncode(Bytes(17, std::byte{1})), "17 bytes"},
      {"AAAAAAAAAAAAAAAAAAAAAB", "stray low bits in the last character"},
      {ActorID(0x5a) + "==", "padded"},
      {"", "empty"},
  };
  for (const Case& c : cases) EXPECT_FALSE(canonicalSyncActorID(c.text)) << c.why;
}

TEST_F(SyncCustodyTest, OpenAccountPreconditionsAndStages) {
  EXPECT_EQ(Stage("00000000-0000-0000-0000-000000000000", "object-1", 1), "SYNC_OPEN_TENANT_MISMATCH");
  EXPECT_EQ(Stage("5d0c9a27-3e41-4b8f-9c16-7a2e4f80b3d", "object-1", 1), "SYNC_OPEN_TENANT_MISMATCH");
  EXPECT_EQ(Stage(kTenant, "", 1), "SYNC_OPEN_ACCOUNT_PRECONDITION");
  EXPECT_EQ(Stage(kTenant, "object-1", 0), "SYNC_OPEN_ACCOUNT_PRECONDITION");
  EXPECT_EQ(Stage(kTenant, "object-1", kMaxSafeInteger + 1), "SYNC_OPEN_ACCOUNT_PRECONDITION");
  EXPECT_EQ(Stage(kTenant, "object-1", kMaxSafeInteger), "");
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  auto refused = custody_->OpenAccount(ended, kTenant, "object-1", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Stage(), "SYNC_OPEN_ACCOUNT_PRECONDITION");
  EXPECT_TRUE(Is(refused.error(), accountgraph::ErrUnavailable()));
}

TEST_F(SyncCustodyTest, UpperCaseIdsAreStoredLowerCaseAndTheActorIsInstalledDurably) {
  std::string upper_tenant(kTenant);
  for (char& c : upper_tenant) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto opened = custody_->OpenAccount(ctx_, upper_tenant, "Object-ABC", 1);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<syncAccount> account = *opened;
  EXPECT_EQ(account->TenantID, kTenant);
  EXPECT_EQ(account->ObjectID, "object-abc");
  EXPECT_EQ(account->ScopeKey.size(), 64u);
  EXPECT_FALSE(account->actorRecord()) << "no actor file yet";
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/store-v2/accounts/" + account->ScopeKey + ".vault"));

  const std::string actor = ActorID(7);
  ASSERT_TRUE(custody_->InstallActor(ctx_, *account, actor, 3));
  const std::string file = ReadAll(ActorPath(*account));
  EXPECT_EQ(file, "{\"v\":1,\"accountKey\":\"" + std::string(kTenant) + ":object-abc\",\"scopeKey\":\"" +
                      account->ScopeKey + "\",\"actorId\":\"" + actor + "\",\"credentialEpoch\":3,\"publicKeyDigest\":\"" +
                      DigestOf(*account) + "\"}");

  // The same id and epoch write nothing.
  std::filesystem::remove(ActorPath(*account));
  ASSERT_TRUE(custody_->InstallActor(ctx_, *account, actor, 3));
  EXPECT_FALSE(std::filesystem::exists(ActorPath(*account)));
  ASSERT_TRUE(custody_->InstallActor(ctx_, *account, actor, 4));
  ASSERT_TRUE(std::filesystem::exists(ActorPath(*account)));

  ASSERT_TRUE(account->Close());
  ASSERT_TRUE(account->Close()) << "a second close is success";
  auto again = Open("object-abc");
  ASSERT_TRUE(again);
  auto record = again->actorRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->actor_id, actor);
  EXPECT_EQ(record->credential_epoch, 4u);
  EXPECT_EQ(again->ScopeKey, account->ScopeKey);
  (void)again->Close();
}

TEST_F(SyncCustodyTest, InstallActorRefusals) {
  auto account = Open();
  ASSERT_TRUE(account);
  EXPECT_FALSE(custody_->InstallActor(ctx_, *account, "not-canonical", 1));
  EXPECT_FALSE(custody_->InstallActor(ctx_, *account, ActorID(1), 0));
  EXPECT_FALSE(custody_->InstallActor(ctx_, *account, ActorID(1), kMaxSafeInteger + 1));
  ASSERT_TRUE(custody_->InstallActor(ctx_, *account, ActorID(1), 1));
  Status rebind = custody_->InstallActor(ctx_, *account, ActorID(2), 1);
  if (!rebind) {
    EXPECT_TRUE(Is(rebind.error(), ErrActorRebindUnsupported())) << rebind.error().Text();
    EXPECT_EQ(account->actorRecord()->actor_id, ActorID(1)) << "a failed install leaves the actor";
  } else {
    EXPECT_EQ(account->actorRecord()->actor_id, ActorID(2));
  }
  ASSERT_TRUE(account->Close());
  Status closed = custody_->InstallActor(ctx_, *account, ActorID(3), 1);
  EXPECT_FALSE(closed);
}

TEST_F(SyncCustodyTest, InvalidActorFilesFailTheOpenAndCloseTheGraph) {
  auto account = Open();
  ASSERT_TRUE(account);
  const std::string path = ActorPath(*account);
  const std::string key = std::string(kTenant) + ":object-1";
  const std::string scope = account->ScopeKey;
  const std::string digest = DigestOf(*account);
  ASSERT_TRUE(account->Close());
  auto body = [&](const std::string& account_key, const std::string& scope_key, const std::string& actor,
                  const std::string& key_digest, const std::string& extra) {
    return "{\"v\":1,\"accountKey\":\"" + account_key + "\",\"scopeKey\":\"" + scope_key + "\",\"actorId\":\"" +
           actor + "\",\"credentialEpoch\":1,\"publicKeyDigest\":\"" + key_digest + "\"" + extra + "}";
  };
  const std::string other_scope(64, 'a');
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {body(key, scope, ActorID(1), digest, ",\"extra\":1"), "unknown member"},
      {body(key, scope, ActorID(1), digest, "") + "{}", "a second value"},
      {body(std::string(kTenant) + ":object-2", scope, ActorID(1), digest, ""), "another account key"},
      {body(key, other_scope, ActorID(1), digest, ""), "another scope key"},
      {body(key, scope, "AAAAAAAAAAAAAAAAAAAAAB", digest, ""), "non-canonical actor id"},
      {body(key, scope, ActorID(1), std::string(43, 'A'), ""), "digest of another key"},
  };
  for (const Case& c : cases) {
    WriteAll(path, c.text);
    auto refused = custody_->OpenAccount(ctx_, kTenant, "object-1", 1);
    ASSERT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error().Stage(), "SYNC_OPEN_ACTOR_RECORD_FAILED") << c.why;
  }
  WriteAll(path, body(key, scope, ActorID(1), digest, ""));
  auto good = Open();
  ASSERT_TRUE(good) << "every failed open closed the graph again";
  ASSERT_TRUE(good->actorRecord());
  EXPECT_EQ(good->actorRecord()->actor_id, ActorID(1));
  (void)good->Close();
}

TEST_F(SyncCustodyTest, ARecoveryFileForAnotherRegisteredActorIsLeftInPlace) {
  auto account = Open();
  ASSERT_TRUE(account);
  ASSERT_TRUE(custody_->InstallActor(ctx_, *account, ActorID(1), 1));
  const std::string path = ActorPath(*account);
  std::string recovery = ReadAll(path);
  const std::string old_id = ActorID(1);
  recovery.replace(recovery.find(old_id), old_id.size(), ActorID(9));
  WriteAll(path + ".recovery", recovery);
  ASSERT_TRUE(account->Close());

  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->actorRecord()->actor_id, ActorID(1));
  EXPECT_EQ(ReadAll(path + ".recovery"), recovery);
  (void)again->Close();

  WriteAll(path + ".recovery", "{");
  auto broken = custody_->OpenAccount(ctx_, kTenant, "object-1", 1);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Stage().empty()) << "an unreadable recovery file carries no stage";
  EXPECT_TRUE(Is(broken.error(), accountgraph::ErrUnavailable()));
}

TEST_F(SyncCustodyTest, AnOpenVaultIsBusyAndAClosedAccountCannotSign) {
  auto account = Open();
  ASSERT_TRUE(account);
  EXPECT_EQ(Stage(kTenant, "object-1", 1), "SYNC_OPEN_GRAPH_BUSY");

  auto credential = account->credential();
  auto public_key = credential->PublicKey(ctx_);
  ASSERT_TRUE(public_key);
  const std::string message = "request";
  auto signature = credential->Sign(ctx_, AsBytes(message));
  ASSERT_TRUE(signature);
  ASSERT_EQ(signature->size(), 64u);
  EXPECT_TRUE(crypto::Ed25519Verify(*public_key, AsBytes(message), *signature));

  ASSERT_TRUE(account->Close());
  auto after = credential->Sign(ctx_, AsBytes(message));
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrSyncAuthenticationRequired()));
  EXPECT_FALSE(credential->PublicKey(ctx_));
  EXPECT_EQ(Stage(kTenant, "object-1", 1), "") << "closed: the vault opens again";
}

TEST_F(SyncCustodyTest, TheRequestKeyIsStableAcrossOpens) {
  auto first = Open();
  ASSERT_TRUE(first);
  const std::string digest = DigestOf(*first);
  (void)first->Close();
  auto second = Open();
  ASSERT_TRUE(second);
  EXPECT_EQ(DigestOf(*second), digest);
  (void)second->Close();
  auto other = Open("object-2");
  ASSERT_TRUE(other);
  EXPECT_NE(DigestOf(*other), digest);
  EXPECT_NE(other->ScopeKey, second->ScopeKey);
  (void)other->Close();
}

TEST_F(SyncCustodyTest, OpenLocalCreatesAndRecordsTheLocalGraph) {
  auto local = custody_->OpenLocal(ctx_);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/store-v2/local.vault"));
  {
    std::lock_guard lock(custody_->mu());
    EXPECT_EQ(custody_->liveLocked().size(), 1u);
  }
  auto busy = custody_->OpenLocal(ctx_);
  EXPECT_FALSE(busy);
  ASSERT_TRUE(local->Store->Close());
}

TEST_F(SyncCustodyTest, SharedCustodyNeedsTheAuthorityOfTheSameDirectory) {
  auto authority = newDeviceAuthority(dir_, nullptr);
  ASSERT_TRUE(authority);
  EXPECT_TRUE(newSharedSyncAccountCustody(dir_ + "/", *authority, secrets_, Options()));
  EXPECT_FALSE(newSharedSyncAccountCustody(dir_ + "/other", *authority, secrets_, Options()));
  EXPECT_FALSE(newSharedSyncAccountCustody("data", *authority, secrets_, Options()));
  EXPECT_FALSE(newSharedSyncAccountCustody(dir_, nullptr, secrets_, Options()));
  EXPECT_FALSE(newSyncAccountCustody("data", secrets_, Options()));
}

// ---- the device-metadata worker ----

TEST_F(SyncCustodyTest, JobsRunInOrderAndTheirOutcomeIsTheDeviceError) {
  std::vector<int> order;
  std::mutex mu;
  std::promise<void> ran;
  const Error failed = Error::New("job failed");
  for (int i = 0; i < 3; ++i) {
    custody_->enqueueMetadata([&, i](const Context&) -> Status {
      std::lock_guard lock(mu);
      order.push_back(i);
      return i == 1 ? Status(Fail(failed)) : Ok();
    });
  }
  custody_->enqueueMetadata([&](const Context&) -> Status {
    ran.set_value();
    return Fail(failed);
  });
  ran.get_future().wait();
  custody_->closeDeviceMetadata();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  auto err = custody_->DeviceMetadataError();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, failed));
  // After closing, new jobs are dropped silently.
  bool late = false;
  custody_->enqueueMetadata([&](const Context&) {
    late = true;
    return Ok();
  });
  EXPECT_FALSE(late);
}

TEST_F(SyncCustodyTest, AFullQueueRefusesWithImportPendingUntilTheNextJobRuns) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  custody_->enqueueMetadata([&](const Context&) {
    entered.set_value();
    released.wait();
    return Ok();
  });
  entered.get_future().wait();
  std::atomic<int> runs{0};
  for (std::size_t i = 0; i < kMetadataQueueLimit; ++i) {
    custody_->enqueueMetadata([&](const Context&) {
      ++runs;
      return Ok();
    });
  }
  EXPECT_FALSE(custody_->DeviceMetadataError());
  custody_->enqueueMetadata([&](const Context&) {
    ++runs;
    return Ok();
  });
  auto pending = custody_->DeviceMetadataError();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(Is(*pending, ErrLibraryImportPending()));
  std::promise<void> last;
  release.set_value();
  // The queue drains; the job queued once there is room again clears the error.
  while (runs.load() < static_cast<int>(kMetadataQueueLimit)) std::this_thread::yield();
  custody_->enqueueMetadata([&](const Context&) {
    last.set_value();
    return Ok();
  });
  last.get_future().wait();
  custody_->closeDeviceMetadata();
  EXPECT_EQ(runs.load(), static_cast<int>(kMetadataQueueLimit));
  EXPECT_FALSE(custody_->DeviceMetadataError());
}

TEST_F(SyncCustodyTest, CloseWaitsForTheRunningJobDropsTheRestAndRetiresTheAuthority) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  std::atomic<bool> dropped_ran{false};
  // The running job ends only once the close has ended the worker's context.
  custody_->enqueueMetadata([&](const Context& ctx) {
    entered.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)ctx.Wait(lock, cv, [] { return false; });
    finished = true;
    return Ok();
  });
  custody_->enqueueMetadata([&](const Context&) {
    dropped_ran = true;
    return Ok();
  });
  entered.get_future().wait();
  custody_->closeDeviceMetadata();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(dropped_ran);
  Status after = custody_->device()->with(ctx_, [](const auto&) { return Ok(); });
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), devicelibrary::ErrInvalidState()));
}

TEST_F(SyncCustodyTest, ACustodyWithoutWorkerStillRetiresItsAuthorityUnlessAdopted) {
  custody_->closeDeviceMetadata();
  EXPECT_FALSE(custody_->device()->with(ctx_, [](const auto&) { return Ok(); }));

  auto authority = newDeviceAuthority(dir_, nullptr);
  ASSERT_TRUE(authority);
  (*authority)->adopt(nullptr, nullptr);
  auto shared = newSharedSyncAccountCustody(dir_, *authority, secrets_, Options());
  ASSERT_TRUE(shared);
  (*shared)->closeDeviceMetadata();
  EXPECT_TRUE((*authority)->with(ctx_, [](const auto&) { return Ok(); }));
}

TEST_F(SyncCustodyTest, ASuccessfulDeviceOperationClearsAnEarlierError) {
  custody_->setDeviceError(devicelibrary::ErrFull());
  const Error mine = Error::New("mine");
  EXPECT_FALSE(custody_->withDeviceMetadata(ctx_, [&](const auto&) { return Fail(mine); }));
  ASSERT_TRUE(custody_->DeviceMetadataError());
  EXPECT_TRUE(Is(*custody_->DeviceMetadataError(), mine));
  ASSERT_TRUE(custody_->withDeviceMetadata(ctx_, [](const auto& repo) -> Status {
    auto snapshot = repo->Snapshot();
    if (!snapshot) return Fail(snapshot.error());
    return Ok();
  }));
  EXPECT_FALSE(custody_->DeviceMetadataError());
}

// ---- imports ----

constexpr std::string_view kObjectGuid = "11111111-2222-4333-8444-555555555555";

std::optional<devicelibrary::DeviceSnapshot> DeviceState(syncAccountCustody& custody, const Context& ctx) {
  std::optional<devicelibrary::DeviceSnapshot> out;
  Status read = custody.withDeviceMetadata(ctx, [&](const auto& repo) -> Status {
    auto snapshot = repo->Snapshot();
    if (!snapshot) return Fail(snapshot.error());
    out = std::move(*snapshot);
    return Ok();
  });
  EXPECT_TRUE(read) << read.error().Text();
  return out;
}

const devicelibrary::DeviceCompartment* CompartmentOf(const devicelibrary::DeviceSnapshot& snapshot,
                                                      const std::string& principal) {
  if (!snapshot.Compartments.has_value()) return nullptr;
  auto found = snapshot.Compartments.value().find(principal);
  return found == snapshot.Compartments.value().end() ? nullptr : &found->second;
}

TEST_F(SyncCustodyTest, AnOpenAccountGraphImportsIntoItsCompartmentAndNotifiesRetention) {
  int notified = 0;
  custody_->device()->adopt(nullptr, [&] { ++notified; });
  auto account = Open(kObjectGuid);
  ASSERT_TRUE(account);
  ASSERT_TRUE(custody_->importOpenMetadata(ctx_, account->AccountKey(), "account", account->Access));
  EXPECT_EQ(notified, 1);
  auto state = DeviceState(*custody_, ctx_);
  ASSERT_TRUE(state);
  const auto* compartment = CompartmentOf(*state, account->AccountKey());
  ASSERT_NE(compartment, nullptr);
  EXPECT_EQ(compartment->ScopeKey, account->ScopeKey);
  EXPECT_TRUE(compartment->ImportError.empty());

  // A principal the device library refuses fails, and still notifies.
  EXPECT_FALSE(custody_->importOpenMetadata(ctx_, "not a principal", "account", account->Access));
  EXPECT_EQ(notified, 2);
  (void)account->Close();
}

TEST_F(SyncCustodyTest, AFailedImportKeepsAReadOnlyFallbackAndRecordsTheFailure) {
  auto account = Open(kObjectGuid);
  ASSERT_TRUE(account);
  auto captured = accountgraph::CaptureManagedMetadata(account->Access);
  ASSERT_TRUE(captured);
  auto snapshot = DeviceMetadataOf(*captured);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  const Error stale = Error::New("stale");
  const std::string principal = account->AccountKey();
  Status failed = custody_->withDeviceMetadata(ctx_, [&](const auto& repo) {
    return custody_->importIntoRepository(ctx_, *repo, [&](const Context&) -> Status { return Fail(stale); },
                                          principal, account->ScopeKey, "account", *snapshot, std::nullopt);
  });
  ASSERT_FALSE(failed);
  auto fallback = custody_->importFallback(principal);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->generation, captured->Graph.GraphGeneration);
  auto copy = fallback->Library();
  ASSERT_TRUE(copy);
  EXPECT_FALSE(custody_->importFallback(std::string(devicelibrary::kUnassigned)));
  auto state = DeviceState(*custody_, ctx_);
  ASSERT_TRUE(state);
  const auto* compartment = CompartmentOf(*state, principal);
  ASSERT_NE(compartment, nullptr);
  EXPECT_EQ(compartment->ImportError, "Library import unavailable");
  (void)account->Close();
}

TEST_F(SyncCustodyTest, TheLocalLibraryImportsOnlyWithAValidMigrationMarker) {
  int notified = 0;
  custody_->device()->adopt(nullptr, [&] { ++notified; });
  // Before any secret exists, a reader-less import cannot derive the local scope.
  EXPECT_FALSE(custody_->importLocalMetadata(ctx_, nullptr));
  auto local = custody_->OpenLocal(ctx_);
  ASSERT_TRUE(local);
  std::string scope;
  {
    std::lock_guard lock(custody_->mu());
    ASSERT_EQ(custody_->liveLocked().size(), 1u);
    scope = custody_->liveLocked().begin()->first;
  }
  ASSERT_TRUE(custody_->importLocalMetadata(ctx_, nullptr)) << "no marker: nothing to import";
  EXPECT_EQ(notified, 0);

  const std::string marker = dir_ + "/store-v2/local.migrated";
  const std::string invalid[] = {
      "{\"V\":2,\"Profiles\":0,\"Scope\":\"" + scope + "\"}",
      "{\"V\":1,\"Profiles\":-1,\"Scope\":\"" + scope + "\"}",
      "{\"V\":1,\"Profiles\":0,\"Scope\":\"" + std::string(64, 'b') + "\"}",
      "{\"V\":1,\"Profiles\":0,\"Scope\":\"" + scope + "\",\"More\":1}",
      "{\"V\":1,\"Profiles\":0,\"Scope\":\"" + scope + "\"} []",
  };
  for (const std::string& text : invalid) {
    WriteAll(marker, text);
    Status refused = custody_->importLocalMetadata(ctx_, nullptr);
    ASSERT_FALSE(refused) << text;
    EXPECT_TRUE(Is(refused.error(), accountgraph::ErrUnavailable())) << text;
  }
  WriteAll(marker, "{\"v\":1,\"profiles\":3,\"scope\":\"" + scope + "\"}");
  ASSERT_TRUE(custody_->importLocalMetadata(ctx_, nullptr));
  EXPECT_EQ(notified, 1);
  auto state = DeviceState(*custody_, ctx_);
  ASSERT_TRUE(state);
  const auto* compartment = CompartmentOf(*state, std::string(devicelibrary::kUnassigned));
  ASSERT_NE(compartment, nullptr);
  EXPECT_EQ(compartment->ScopeKey, scope);
  ASSERT_TRUE(local->Store->Close());
}

TEST(PermissionsOnlyScope, IsFixedPerDataRoot) {
  const std::string a = PermissionsOnlyScope("/data/one");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, PermissionsOnlyScope("/data/one"));
  EXPECT_NE(a, PermissionsOnlyScope("/data/two"));
  std::string input("KIV-PERMISSIONS-ONLY-LOCAL-V1");
  input.push_back('\0');
  input += "/data/one";
  auto digest = crypto::Sha256(AsBytes(input));
  EXPECT_EQ(a, encoding::HexEncode(ByteView(digest.data(), digest.size())));
}

TEST_F(SyncCustodyTest, ARecoveredActorReplacesTheRetiredOneAndAnInterruptedRecoveryIsPromoted) {
  auto account = Open(kObjectGuid);
  ASSERT_TRUE(account);
  ASSERT_TRUE(custody_->InstallActor(ctx_, *account, ActorID(1), 1));
  const std::string path = ActorPath(*account);
  auto transition = accountgraph::MakeRetiredActorTransition(ActorID(1), ActorID(2));
  Status recovered = custody_->installRecoveredActor(ctx_, *account, ActorID(2), 2, transition);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(account->actorRecord()->actor_id, ActorID(2));
  EXPECT_FALSE(std::filesystem::exists(path + ".recovery"));
  auto registered = accountgraph::ManagedRegisteredAuthor(account->Access);
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered, ActorID(2));
  auto state = DeviceState(*custody_, ctx_);
  ASSERT_TRUE(state);
  EXPECT_NE(CompartmentOf(*state, account->AccountKey()), nullptr) << "the graph was imported first";

  // Interrupted after the vault switched to actor 3 but before the actor file was written.
  const std::string before = ReadAll(path);
  std::string successor = before;
  successor.replace(successor.find(ActorID(2)), ActorID(2).size(), ActorID(3));
  WriteAll(path + ".recovery", successor);
  ASSERT_TRUE(accountgraph::TransitionRetiredManagedAuthor(
      accountgraph::MakeRetiredActorTransition(ActorID(2), ActorID(3)), account->Access));
  ASSERT_TRUE(account->Close());
  auto again = Open(kObjectGuid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->actorRecord()->actor_id, ActorID(3));
  EXPECT_EQ(ReadAll(path), successor);
  EXPECT_FALSE(std::filesystem::exists(path + ".recovery"));
  (void)again->Close();
}

// Accounts opened, used and closed from several threads while jobs run: the custody's locks are
// taken in one order and `live` stays consistent.
TEST_F(SyncCustodyTest, ConcurrentOpensInstallsClosesAndJobs) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto account = custody_->OpenAccount(ctx_, kTenant, "object-" + std::to_string(t), 1);
        if (!account) {
          ++failures;
          continue;
        }
        std::thread signer([cred = (*account)->credential(), this] {
          for (int k = 0; k < 20; ++k) (void)cred->Sign(ctx_, AsBytes(std::string("m")));
        });
        if (!custody_->InstallActor(ctx_, **account, ActorID(static_cast<std::uint8_t>(t + 1)), 1)) ++failures;
        custody_->enqueueMetadata([this](const Context& ctx) {
          return custody_->withDeviceMetadata(ctx, [](const auto& repo) -> Status {
            auto snapshot = repo->Snapshot();
            return snapshot ? Ok() : Status(Fail(snapshot.error()));
          });
        });
        (void)(*account)->actorRecord();
        if (!(*account)->Close()) ++failures;
        signer.join();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  custody_->closeDeviceMetadata();
  EXPECT_EQ(failures.load(), 0);
  std::lock_guard lock(custody_->mu());
  EXPECT_TRUE(custody_->liveLocked().empty());
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
