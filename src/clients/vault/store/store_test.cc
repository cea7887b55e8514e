#include "clients/vault/store/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <system_error>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "clients/vault/privatefile/kill_points_testing.h"
#include "clients/vault/store/store_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault {

using privatefile::ErrOpenOrRecovery;
using privatefile::ErrStorageFailure;

namespace {

// A cheap derivation for the tests that are not about the derivation.
using testing::Exists;
using testing::kCheap;
const std::string kPass = "correct horse battery";

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ToBytes(s);
}
void WriteAll(const std::string& path, ByteView bytes) {
  ASSERT_TRUE(durable::WriteFileAtomic(path, bytes, durable::FileOptions{.mode = 0600}));
}
std::string ValueOf(Store& store, const std::string& key) {
  std::string out = "<missing>";
  Status s = store.View(key, [&](ByteView v) {
    out = std::string(AsText(v));
    return Ok();
  });
  if (!s && !Is(s.error(), ErrRecordMissing())) return "<" + s.error().Text() + ">";
  return out;
}

class StoreTest : public testing::VaultFolderTest {
 protected:
  std::unique_ptr<Store> CreateWith(const std::vector<std::pair<std::string, std::string>>& records) {
    Result<std::unique_ptr<Store>> store = Store::Create(path_, AsBytes(kPass), kCheap);
    EXPECT_TRUE(store) << (store ? "" : store.error().Text());
    if (!store) return nullptr;
    Status s = (*store)->Update([&](Tx& tx) -> Status {
      for (const auto& [k, v] : records) {
        if (Status p = tx.Put(k, AsBytes(v)); !p) return p;
      }
      return Ok();
    });
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return std::move(*store);
  }
  Result<std::unique_ptr<Store>> Open(std::string_view pass = kPass) {
    return Store::OpenWithMode(path_, AsBytes(pass), false, kCheap);
  }
};

// The file laid out by hand with the real derivation: the store reads it, and what the store
// writes lays out the same way.
TEST_F(StoreTest, GoldenFileReadsBackAndWritesInTheSameLayout) {
  const std::string pass = "golden passphrase";
  Bytes salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::byte>(i + 1);
  Bytes nonce(12, std::byte{0x42});
  Result<Secret> key = crypto::Argon2id(AsBytes(pass), salt, VaultKdf());
  ASSERT_TRUE(key);
  Bytes file = ToBytes("KIVVAULT");
  file.push_back(std::byte{1});
  file.insert(file.end(), salt.begin(), salt.end());
  const std::string doc = R"({"a\u003c\u0026":"AAEC","empty":"","none":null})";
  Result<Bytes> sealed = crypto::Aes256GcmSeal(*key, nonce, AsBytes(doc), ByteView(file));
  ASSERT_TRUE(sealed);
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), sealed->begin(), sealed->end());
  WriteAll(path_, file);

  Result<std::unique_ptr<Store>> store = Store::OpenWithMode(path_, AsBytes(pass), false);
  ASSERT_TRUE(store) << store.error().Text();
  Result<std::vector<std::string>> keys = (*store)->RecordKeys("a");
  ASSERT_TRUE(keys);
  ASSERT_EQ(*keys, std::vector<std::string>{"a<&"});
  EXPECT_EQ(ValueOf(**store, "a<&"), std::string("\x00\x01\x02", 3));
  // Rewritten unchanged: the same document under the same salt, a new nonce.
  ASSERT_TRUE((*store)->Update([](Tx&) { return Ok(); }));
  Bytes again = ReadAll(path_);
  ASSERT_EQ(again.size(), file.size());
  EXPECT_TRUE(std::equal(again.begin(), again.begin() + 25, file.begin()));
  EXPECT_FALSE(std::equal(again.begin() + 25, again.begin() + 37, file.begin() + 25));
  Result<Secret> plain = crypto::Aes256GcmOpen(*key, ByteView(again).subspan(25, 12), ByteView(again).subspan(37),
                                               ByteView(again).first(25));
  ASSERT_TRUE(plain);
  EXPECT_EQ(AsText(plain->View()), doc);
}

TEST_F(StoreTest, ANewVaultIsTheEmptyDocument) {
  std::unique_ptr<Store> store = CreateWith({});
  ASSERT_TRUE(store);
  Bytes file = ReadAll(path_);
  ASSERT_EQ(file.size(), 55u);
  Result<Secret> key = crypto::Argon2id(AsBytes(kPass), ByteView(file).subspan(9, 16), kCheap.kdf);
  Result<Secret> plain = crypto::Aes256GcmOpen(*key, ByteView(file).subspan(25, 12), ByteView(file).subspan(37),
                                               ByteView(file).first(25));
  ASSERT_TRUE(plain);
  EXPECT_EQ(AsText(plain->View()), "{}");
}

// Every region of the file changed, a truncated file, a newer version, a wrong passphrase: each
// refused with "vault unlock failed", and nothing written.
TEST_F(StoreTest, DamagedFilesAreRefusedAndLeftAsTheyAre) {
  std::unique_ptr<Store> store = CreateWith({{"k", "value"}});
  ASSERT_TRUE(store->Close());
  const Bytes good = ReadAll(path_);
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> damage;
  };
  auto flip = [](std::size_t offset) {
    return [offset](Bytes b) {
      b[offset < b.size() ? offset : b.size() - 1] ^= std::byte{0x80};
      return b;
    };
  };
  const Case cases[] = {
      {"magic", flip(0)},           {"magic end", flip(7)},       {"version", flip(8)},
      {"salt start", flip(9)},      {"salt end", flip(24)},       {"nonce start", flip(25)},
      {"nonce end", flip(36)},      {"ciphertext", flip(37)},     {"tag end", flip(SIZE_MAX)},
      {"newer version", [](Bytes b) { b[8] = std::byte{2}; return b; }},
      {"truncated by one", [](Bytes b) { b.pop_back(); return b; }},
      {"header only", [](Bytes b) { b.resize(37); return b; }},
      {"52 bytes", [](Bytes b) { b.resize(52, std::byte{0}); return b; }},
      {"empty", [](Bytes) { return Bytes{}; }},
      {"appended byte", [](Bytes b) { b.push_back(std::byte{0}); return b; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = c.damage(good);
    WriteAll(path_, bad);
    Result<std::unique_ptr<Store>> opened = Open();
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), ErrUnlockFailed())) << opened.error().Text();
    EXPECT_EQ(ReadAll(path_), bad);
    EXPECT_FALSE(Exists(path_ + ".previous"));
  }
  WriteAll(path_, good);
  Result<std::unique_ptr<Store>> wrong = Open("wrong passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrUnlockFailed()));
  EXPECT_EQ(ReadAll(path_), good);
  EXPECT_FALSE(Exists(path_ + ".previous"));
  // Beyond 16 MiB the file is refused as storage before anything is decrypted.
  Bytes huge = good;
  huge.resize(kVaultMaxFileSize + 1);
  WriteAll(path_, huge);
  Result<std::unique_ptr<Store>> big = Open();
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrStorageFailure()));
  // And the lock was released by every refusal.
  WriteAll(path_, good);
  EXPECT_TRUE(Open());
}

TEST_F(StoreTest, PassphraseBoundsAndCreationOverAnExistingFile) {
  Result<std::unique_ptr<Store>> short_pass = Store::Create(path_, AsBytes("12345678901"), kCheap);
  ASSERT_FALSE(short_pass);
  EXPECT_TRUE(Is(short_pass.error(), ErrUnlockFailed()));
  std::unique_ptr<Store> store = CreateWith({});
  ASSERT_TRUE(store);
  store->Close();
  Bytes before = ReadAll(path_);
  Result<std::unique_ptr<Store>> again = Store::Create(path_, AsBytes("123456789012"), kCheap);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrStorageFailure()));
  EXPECT_EQ(ReadAll(path_), before);
  for (std::size_t n : {std::size_t{0}, std::size_t{4097}}) {
    Result<std::unique_ptr<Store>> r = Open(std::string(n, 'p'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnlockFailed()));
  }
  Result<std::unique_ptr<Store>> one = Open("p");  // accepted, but wrong
  ASSERT_FALSE(one);
  EXPECT_TRUE(Is(one.error(), ErrUnlockFailed()));
}

TEST_F(StoreTest, TransactionRules) {
  std::unique_ptr<Store> store = CreateWith({{"a", "1"}, {"a/b", "2"}, {"ab", "3"}, {"b", "4"}});
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->RecordKeys("a"), (std::vector<std::string>{"a", "a/b", "ab"}));
  std::optional<Tx> leaked;
  ASSERT_TRUE(store->Update([&](Tx& tx) -> Status {
    leaked = tx;
    EXPECT_TRUE(tx.Put(std::string(512, 'k'), AsBytes("x")));
    EXPECT_FALSE(tx.Put(std::string(513, 'k'), AsBytes("x")));
    EXPECT_FALSE(tx.Put("", AsBytes("x")));
    EXPECT_TRUE(tx.Put("big", Bytes(kMaxValueSize)));
    EXPECT_FALSE(tx.Put("bigger", Bytes(kMaxValueSize + 1)));
    // A key the writer could not store as it is.
    EXPECT_FALSE(tx.Put("\xff", AsBytes("x")));
    EXPECT_TRUE(tx.PutNull("null"));
    EXPECT_TRUE(tx.Put("empty", {}));
    tx.Delete("b");
    tx.Delete("never");
    return Ok();
  }));
  EXPECT_FALSE(leaked->Put("late", AsBytes("x")));
  EXPECT_FALSE(leaked->RecordKeys("a"));
  EXPECT_FALSE(leaked->Get("a"));
  store->Close();
  Result<std::unique_ptr<Store>> reopened = Open();
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_EQ(ValueOf(**reopened, "b"), "<missing>");
  EXPECT_EQ(ValueOf(**reopened, "empty"), "");
  ASSERT_TRUE((*reopened)->Update([](Tx& tx) -> Status {
    std::optional<RecordValue> null = tx.Get("null");
    EXPECT_TRUE(null && null->null);
    std::optional<RecordValue> empty = tx.Get("empty");
    EXPECT_TRUE(empty && !empty->null && empty->bytes.empty());
    return Ok();
  }));
}

TEST_F(StoreTest, ManagedKeysAndPathsAreRefused) {
  std::unique_ptr<Store> store = CreateWith({{"k", "v"}});
  ASSERT_TRUE(store);
  Status put = store->Update([](Tx& tx) -> Status {
    (void)tx.Put("graph/v2/x", AsBytes("v"));  // ignored, yet the update fails
    return Ok();
  });
  ASSERT_FALSE(put);
  EXPECT_TRUE(Is(put.error(), ErrManaged()));
  Status del = store->Update([](Tx& tx) -> Status {
    tx.Delete("meta/scope");
    return Ok();
  });
  ASSERT_FALSE(del);
  EXPECT_TRUE(Is(del.error(), ErrManaged()));
  EXPECT_EQ(ValueOf(*store, "k"), "v");
  EXPECT_TRUE(ManagedRecordKey("meta"));
  EXPECT_FALSE(ManagedRecordKey("metadata"));
  EXPECT_TRUE(ManagedPath("/x/StOrE-v2/a.vault"));
  EXPECT_TRUE(ManagedPath("/x/store-v2/./y/../a.vault"));
  EXPECT_FALSE(ManagedPath("/x/store-v2x/a.vault"));
  Result<std::unique_ptr<Store>> legacy_in_managed =
      Store::Create(root_->path() + "/Store-V2/c.vault", AsBytes(kPass), kCheap);
  ASSERT_FALSE(legacy_in_managed);
  EXPECT_TRUE(Is(legacy_in_managed.error(), ErrManaged()));
}

// A vault is managed when any key is a managed root or lies below one, wherever that key sorts
// among the others: keys such as "meta!" and "meta.x" sort between "meta" and "meta/".
TEST_F(StoreTest, AVaultIsManagedByAnyManagedKeyWhereverItSorts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"graph/v2", true},   {"graph/v2/a", true}, {"graph/v2!", false},      {"graph/v2x", false},
      {"local/v2/", true},  {"local/v1", false},  {"meta", true},            {"meta/z", true},
      {"metadata", false},  {"meta-x", false},    {"migration/v2/z", true},  {"migration/v3", false},
  };
  for (const auto& [key, managed] : cases) {
    SCOPED_TRACE(key);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::unique_ptr<Store> store = CreateWith({});
    ASSERT_TRUE(store);
    Records records;
    for (const std::string& k : {key, std::string("a"), std::string("graph/v2!"), std::string("meta!"),
                                 std::string("meta.x"), std::string("migration/v2.z"), std::string("zz")}) {
      records.emplace(k, RecordValue{Secret(AsBytes("v")), false});
    }
    ASSERT_TRUE(store->Persist(records));
    store->Close();
    Result<std::unique_ptr<Store>> legacy = Open();
    EXPECT_EQ(!legacy && Is(legacy.error(), ErrManaged()), managed) << (legacy ? "" : legacy.error().Text());
    if (legacy) {
      EXPECT_EQ(ValueOf(**legacy, "a"), "v");
    }
  }
}

// A transaction lists the keys under a prefix as its changes would leave them: its puts added,
// its deletes left out, keys outside the prefix never.
TEST_F(StoreTest, ATransactionListsKeysWithItsOwnChanges) {
  std::unique_ptr<Store> store = CreateWith({{"a", "1"}, {"a/b", "2"}, {"ab", "3"}, {"b", "4"}, {"`", "5"}});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Update([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Put("a/c", AsBytes("x")));
    EXPECT_TRUE(tx.Put("aa", AsBytes("x")));
    EXPECT_TRUE(tx.Put("ab", AsBytes("y")));
    EXPECT_TRUE(tx.Put("b/a", AsBytes("x")));
    tx.Delete("a/b");
    tx.Delete("ax");
    Result<std::vector<std::string>> keys = tx.RecordKeys("a");
    EXPECT_TRUE(keys);
    if (keys) {
      EXPECT_EQ(*keys, (std::vector<std::string>{"a", "a/c", "aa", "ab"}));
    }
    Result<std::vector<std::string>> none = tx.RecordKeys("c");
    EXPECT_TRUE(none && none->empty());
    return Ok();
  }));
  EXPECT_EQ(*store->RecordKeys("a"), (std::vector<std::string>{"a", "a/c", "aa", "ab"}));
}

// Per View, the least time of five runs of `views` Views of one record, in a vault of `records`
// one-byte records.
double ViewSeconds(const std::string& path, std::size_t records, int views) {
  Result<std::unique_ptr<Store>> store = Store::Create(path, AsBytes(kPass), kCheap);
  EXPECT_TRUE(store);
  if (!store) return 0;
  for (std::size_t from = 0; from < records; from += 10000) {
    EXPECT_TRUE((*store)->Update([&](Tx& tx) -> Status {
      for (std::size_t i = from; i < std::min(records, from + 10000); ++i) {
        if (Status s = tx.Put("r/" + std::to_string(i), AsBytes("v")); !s) return s;
      }
      return Ok();
    }));
  }
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < views; ++i) EXPECT_TRUE((*store)->View("r/7", [](ByteView) { return Ok(); }));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  (*store)->Close();
  unlink(path.c_str());
  return best / views;
}

// Reading one record costs a lookup among the sorted records: a vault a hundred times larger
// makes a View a few times slower at most, never a hundred times (as a scan of every record for
// managed keys would). The bound is generous so that load and the sanitizers do not reach it.
TEST_F(StoreTest, AViewCostsALookupNotAScanOfTheVault) {
  const double small = ViewSeconds(path_, 1000, 2000);
  const double large = ViewSeconds(path_, 100000, 200);
  EXPECT_LT(large, small * 10) << "per View, 1,000 records: " << small << " s; 100,000 records: " << large << " s";
}

// One transaction that puts 100,000 one-byte records (a document of about 1.3 MB, far below the
// file's bound) completes: the values it holds share one buffer, not a locked page and a memory
// mapping each. Run in a child, which must commit them all and exit 0.
TEST_F(StoreTest, OneUpdateOfManySmallRecordsCompletes) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<std::unique_ptr<Store>> store = Store::Create(path_, AsBytes(kPass), kCheap);
    if (!store) _exit(2);
    Status s = (*store)->Update([&](Tx& tx) -> Status {
      for (std::size_t i = 0; i < 100000; ++i) {
        if (Status p = tx.Put("r/" + std::to_string(i), AsBytes("v")); !p) return p;
      }
      return Ok();
    });
    if (!s) _exit(3);
    (*store)->Close();
    Result<std::unique_ptr<Store>> again = Open();
    if (!again) _exit(4);
    Result<std::vector<std::string>> keys = (*again)->RecordKeys("r/");
    _exit(keys && keys->size() == 100000 && ValueOf(**again, "r/99999") == "v" ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
}

// Values put, replaced and deleted within one transaction read back as last written while its
// buffer grows many times over, and commit so.
TEST_F(StoreTest, ATransactionReadsBackItsOwnChangesAsItsBufferGrows) {
  std::unique_ptr<Store> store = CreateWith({{"base", "b"}, {"gone", "g"}});
  ASSERT_TRUE(store);
  auto value = [](int i, int round) { return std::string(static_cast<std::size_t>(i % 700), char('a' + round)); };
  ASSERT_TRUE(store->Update([&](Tx& tx) -> Status {
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 300; ++i) {
        if (round > 0 && i % 3 == 0) continue;  // keeps its value of round 0
        if (Status p = tx.Put("k" + std::to_string(i), AsBytes(value(i, round))); !p) return p;
      }
    }
    tx.Delete("gone");
    tx.Delete("k7");
    EXPECT_TRUE(tx.PutNull("k8"));
    EXPECT_TRUE(tx.Put("base", AsBytes("B")));
    for (int i = 0; i < 300; ++i) {
      std::optional<RecordValue> got = tx.Get("k" + std::to_string(i));
      if (i == 7) {
        EXPECT_FALSE(got);
        continue;
      }
      EXPECT_TRUE(got) << i;
      if (!got) continue;
      EXPECT_EQ(got->null, i == 8) << i;
      if (i != 8) {
        EXPECT_EQ(AsText(got->bytes.View()), value(i, i % 3 == 0 ? 0 : 2)) << i;
      }
    }
    EXPECT_FALSE(tx.Get("gone"));
    return Ok();
  }));
  store->Close();
  Result<std::unique_ptr<Store>> again = Open();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(ValueOf(**again, "base"), "B");
  EXPECT_EQ(ValueOf(**again, "gone"), "<missing>");
  EXPECT_EQ(ValueOf(**again, "k7"), "<missing>");
  EXPECT_EQ(ValueOf(**again, "k8"), "");
  for (int i : {0, 1, 2, 299}) EXPECT_EQ(ValueOf(**again, "k" + std::to_string(i)), value(i, i % 3 == 0 ? 0 : 2)) << i;
  EXPECT_EQ((*again)->RecordKeys("k")->size(), 299u);
}

TEST_F(StoreTest, AFailedCommitClosesTheStore) {
  std::unique_ptr<Store> store = CreateWith({{"k", "v"}});
  ASSERT_TRUE(store);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);  // the target no longer passes the checks
  Status s = store->Update([](Tx& tx) { return tx.Put("k", AsBytes("w")); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrStorageFailure()));
  Status view = store->View("k", [](ByteView) { return Ok(); });
  ASSERT_FALSE(view);
  EXPECT_TRUE(Is(view.error(), ErrLocked()));
}

// A backup left by an interrupted commit: the file that authenticates with the passphrase given
// wins and the backup goes; a passphrase that does not authenticate touches nothing.
TEST_F(StoreTest, AnInterruptedCommitIsResolvedByTheAuthenticatedFile) {
  std::unique_ptr<Store> store = CreateWith({{"k", "old"}});
  ASSERT_TRUE(store);
  store->Close();
  Bytes old_file = ReadAll(path_);
  store = std::move(*Open());
  ASSERT_TRUE(store->Update([](Tx& tx) { return tx.Put("k", AsBytes("new")); }));
  store->Close();
  WriteAll(path_ + ".previous", old_file);

  Result<std::unique_ptr<Store>> wrong = Open("not the passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrUnlockFailed()));
  EXPECT_TRUE(Exists(path_ + ".previous"));

  Result<std::unique_ptr<Store>> right = Open();
  ASSERT_TRUE(right) << right.error().Text();
  EXPECT_EQ(ValueOf(**right, "k"), "new");
  EXPECT_FALSE(Exists(path_ + ".previous"));
  EXPECT_TRUE((*right)->Update([](Tx& tx) { return tx.Put("k", AsBytes("newer")); }));
}

std::string g_kill_step;
void KillAt(std::string_view step) {
  if (step == g_kill_step) raise(SIGKILL);
}

// The writer killed at every step of a commit: the vault then opens with the old content or the
// new, and takes the next write.
TEST_F(StoreTest, AWriterKilledAtEveryStepLeavesTheOldOrTheNewVault) {
  std::unique_ptr<Store> store = CreateWith({{"k", "old"}});
  ASSERT_TRUE(store);
  store->Close();
  for (const char* step : {"temp-created", "temp-written", "backup-kept", "replaced", "backup-removed"}) {
    SCOPED_TRACE(step);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_kill_step = step;
      privatefile::detail::SetCommitStepObserverForTest(KillAt);
      Result<std::unique_ptr<Store>> s = Open();
      if (!s) _exit(2);
      (void)(*s)->Update([](Tx& tx) { return tx.Put("k", AsBytes("new")); });
      _exit(3);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    Result<std::unique_ptr<Store>> after = Open();
    ASSERT_TRUE(after) << after.error().Text();
    std::string value = ValueOf(**after, "k");
    EXPECT_TRUE(value == "old" || value == "new") << value;
    std::string_view s(step);
    if (s == "replaced" || s == "backup-removed") {
      EXPECT_EQ(value, "new");
    } else {
      EXPECT_EQ(value, "old");
    }
    EXPECT_FALSE(Exists(path_ + ".previous"));
    ASSERT_TRUE((*after)->Update([](Tx& tx) { return tx.Put("k", AsBytes("old")); }));
  }
}

// The writer killed at each boundary of a commit in turn (its own steps and both sides of each
// file and folder fsync), until a commit runs through: each time the vault opens with the old
// content or the new (the old until the new file is renamed over the target, the new from then
// on), leaves no backup behind and takes the next write.
TEST_F(StoreTest, AWriterKilledAtEveryWriteRenameAndFsyncBoundaryLeavesTheOldOrTheNewVault) {
  std::unique_ptr<Store> store = CreateWith({{"k", "old"}});
  ASSERT_TRUE(store);
  store->Close();
  std::string all;
  bool seen_new = false;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 100) << "the commit never ran through";
    std::unique_ptr<Store> opened;
    std::optional<std::string> label = testing::RunKilledAt(
        kill_at, [&] { return opened->Update([](Tx& tx) { return tx.Put("k", AsBytes("new")); }).has_value(); },
        [&] {
          Result<std::unique_ptr<Store>> s = Open();
          if (s) opened = std::move(*s);
          return s.has_value();
        });
    if (!label) break;
    all += *label + "\n";
    SCOPED_TRACE(*label);
    Result<std::unique_ptr<Store>> after = Open();
    ASSERT_TRUE(after) << after.error().Text();
    std::string value = ValueOf(**after, "k");
    ASSERT_TRUE(value == "old" || value == "new") << value;
    if (seen_new) {
      EXPECT_EQ(value, "new") << "the old content came back";
    }
    seen_new = seen_new || value == "new";
    EXPECT_FALSE(Exists(path_ + ".previous"));
    ASSERT_TRUE((*after)->Update([](Tx& tx) { return tx.Put("k", AsBytes("old")); }));
  }
  EXPECT_TRUE(seen_new);
  // The backup's link is synced under the target's name, the rename and the removal under the
  // folder's.
  for (const char* expected : {"temp-created\n", "before file fsync .kiv-vault-", "after file fsync .kiv-vault-",
                               "temp-written\n", "before folder fsync credentials.vault\n",
                               "after folder fsync credentials.vault\n", "backup-kept\n",
                               "before folder fsync data\n", "after folder fsync data\n", "replaced\n",
                               "backup-removed\n"}) {
    EXPECT_NE(all.find(expected), std::string::npos) << expected << " not reached in\n" << all;
  }
}

// The same for the first commit of a new vault: killed at any boundary, there is afterwards either
// no vault (and a new one can be made) or the new, empty vault, which opens and takes a write.
TEST_F(StoreTest, ACreatorKilledAtEveryBoundaryLeavesNoVaultOrTheNewOne) {
  std::string all;
  bool seen_vault = false;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 100) << "the creation never ran through";
    ASSERT_TRUE(!Exists(path_) || unlink(path_.c_str()) == 0);
    std::optional<std::string> label =
        testing::RunKilledAt(kill_at, [&] { return Store::Create(path_, AsBytes(kPass), kCheap).has_value(); });
    if (!label) break;
    all += *label + "\n";
    SCOPED_TRACE(*label);
    bool made = Exists(path_);
    seen_vault = seen_vault || made;
    Result<std::unique_ptr<Store>> after = made ? Open() : Store::Create(path_, AsBytes(kPass), kCheap);
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(ValueOf(**after, "k"), "<missing>");
    ASSERT_TRUE((*after)->Update([](Tx& tx) { return tx.Put("k", AsBytes("v")); }));
  }
  EXPECT_TRUE(seen_vault);
  for (const char* expected : {"temp-created\n", "before file fsync .kiv-vault-", "temp-written\n",
                               "before folder fsync data\n", "after folder fsync data\n", "moved\n"}) {
    EXPECT_NE(all.find(expected), std::string::npos) << expected << " not reached in\n" << all;
  }
}

TEST_F(StoreTest, ASecondOpenerIsRefusedAlsoFromAnotherProcess) {
  std::unique_ptr<Store> store = CreateWith({});
  ASSERT_TRUE(store);
  Result<std::unique_ptr<Store>> same_process = Open();
  ASSERT_FALSE(same_process);
  EXPECT_TRUE(Is(same_process.error(), ErrOpenOrRecovery()));
  store->Close();
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<std::unique_ptr<Store>> s = Open();
    char c = s ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Result<std::unique_ptr<Store>> other_process = Open();
  ASSERT_FALSE(other_process);
  EXPECT_TRUE(Is(other_process.error(), ErrOpenOrRecovery()));
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(Open());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(RecordDocument, RefusesEverythingButAnObjectOfBase64AndNull) {
  for (std::string_view doc : {"null", "[]", "\"x\"", "{\"a\":1}", "{\"a\":{}}", "{\"a\":\"AA\"}", "{\"a\":\"A A=\"}",
                               "{\"a\":true}", "{\"a\":\"AA==\",\"a\":\"AA==\"}", "{}x", ""}) {
    EXPECT_FALSE(DecodeRecordDocument(AsBytes(doc))) << doc;
  }
  Result<RecordSet> ok = DecodeRecordDocument(AsBytes(R"({"b":"AA==","a":null,"c":""})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);
  EXPECT_EQ(AsText(EncodeRecordDocument(ok->Items())->View()), R"({"a":null,"b":"AA==","c":""})");
  // Only empty and null values: nothing to hold at all.
  Result<RecordSet> empty = DecodeRecordDocument(AsBytes(R"({"x":null,"c":""})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(AsText(EncodeRecordDocument(empty->Items())->View()), R"({"c":"","x":null})");
}

// The direct reader against the JSON reader: on every text it takes, the same records or the same
// refusal; every text the encoder writes it takes; every other form it leaves to the reader.
TEST(RecordDocument, TheDirectReaderReadsAsTheJsonReader) {
  auto same = [](const Result<RecordSet>& a, const Result<RecordSet>& b) {
    if (!a || !b) return !a && !b;
    if (a->size() != b->size()) return false;
    for (const auto& [key, entry] : a->entries()) {
      const RecordSet::Entry* other = b->Find(key);
      if (!other || other->null != entry.null) return false;
      if (!std::ranges::equal(a->ValueOf(entry), b->ValueOf(*other))) return false;
    }
    return true;
  };
  // What the encoder writes, from sets of many shapes: all taken directly.
  std::mt19937 random(5354);
  for (int round = 0; round < 200; ++round) {
    Records records;
    const int n = static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) {
      std::string key = "k" + std::to_string(random() % 50);
      if (random() % 5 == 0) key += "/<&>";  // written escaped: left to the reader
      Bytes value(random() % 70);
      for (std::byte& b : value) b = static_cast<std::byte>(random());
      records[key] = random() % 6 == 0 ? RecordValue{Secret(), true} : RecordValue{Secret(ByteView(value)), false};
    }
    std::vector<RecordSet::Item> items;
    bool escaped = false;
    for (const auto& [key, value] : records) {
      items.push_back({key, value.bytes.View(), value.null});
      escaped = escaped || key.find('<') != std::string::npos;
    }
    Result<Secret> document = EncodeRecordDocument(items);
    ASSERT_TRUE(document);
    std::optional<Result<RecordSet>> direct = detail::DecodeRecordDocumentDirect(document->View());
    ASSERT_EQ(direct.has_value(), !escaped) << AsText(document->View());
    Result<RecordSet> reader = detail::DecodeRecordDocumentByReader(document->View());
    ASSERT_TRUE(reader);
    if (direct) {
      ASSERT_TRUE(*direct);
      EXPECT_TRUE(same(*direct, reader)) << AsText(document->View());
    }
    EXPECT_TRUE(same(DecodeRecordDocument(document->View()), reader));
  }
  // Texts either takes, accepted or refused alike; and the forms the direct reader leaves alone.
  struct Case {
    std::string_view text;
    bool direct;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({})", true},
           {R"({"a":null})", true},
           {R"({"a":"","b":"AA==","c":null})", true},
           {R"({"a":"AA"})", true},                // refused by both: not base64
           {R"({"a":"A A="})", true},              // refused by both
           {R"({"a":"AA==!"})", true},             // refused by both
           {R"({"a":"AA==","a":"AA=="})", false},  // a name twice: the reader refuses it
           {R"({"b":"AA==","a":null})", false},    // not in order: the reader sorts it
           {R"({ "a":"AA=="})", false},
           {R"({"a": "AA=="})", false},
           {R"({"a":"AA=="} )", false},
           {R"({"a":"AA=="}x)", false},
           {R"({"a":"AA=="},)", false},
           {R"({"a":"AA==",})", false},
           {R"({"\u0061":"AA=="})", false},
           {R"({"a":"\u0041A=="})", false},
           {R"({"a":"\/"})", false},
           {"{\"\xc3\xa9\":\"AA==\"}", false},
           {"{\"a\":\"\x01\"}", true},          // refused by both
           {"{\"a\":\"AA\xc3\xa9\"}", true},     // refused by both
           {"{\"a\":\"AA\xff=\"}", true},         // refused by both
           {R"({"a":"AA==\"})", false},
           {R"({"a":1})", false},
           {R"({"a":true})", false},
           {R"({"a":nul})", false},
           {R"({"a":nullx})", false},
           {R"({"a":{}})", false},
           {R"({"a":[]})", false},
           {R"({"a"})", false},
           {R"({"a":})", false},
           {R"({"a":"AA==")", false},
           {R"({"a)", false},
           {R"([])", false},
           {R"(null)", false},
           {"", false},
       }) {
    std::optional<Result<RecordSet>> direct = detail::DecodeRecordDocumentDirect(AsBytes(c.text));
    EXPECT_EQ(direct.has_value(), c.direct) << c.text;
    Result<RecordSet> reader = detail::DecodeRecordDocumentByReader(AsBytes(c.text));
    if (direct) {
      EXPECT_TRUE(same(*direct, reader)) << c.text;
    }
    EXPECT_TRUE(same(DecodeRecordDocument(AsBytes(c.text)), reader)) << c.text;
  }
}

}  // namespace
}  // namespace kiv::clients::vault

namespace kiv::clients::vault {
namespace {

// A vault file the test seals itself under a known key, holding `records` tiny records: the most
// records a file of its size can carry.
Bytes CraftedVault(std::size_t records, const Secret& key) {
  std::string doc = "{";
  char name[32];
  for (std::size_t i = 0; i < records; ++i) {
    std::snprintf(name, sizeof name, "%s\"k%09zu\":\"AA==\"", i ? "," : "", i);
    doc += name;
  }
  doc += "}";
  Bytes file = ToBytes("KIVVAULT");
  file.push_back(std::byte{1});
  file.resize(kVaultHeaderSize, std::byte{5});
  Bytes nonce(12, std::byte{6});
  Result<Bytes> sealed = crypto::Aes256GcmSeal(key, nonce, AsBytes(doc), ByteView(file).first(kVaultHeaderSize));
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), sealed->begin(), sealed->end());
  return file;
}

struct Cost {
  long rss_kib = 0;
  double seconds = 0;
  bool opened = false;
};

// Opens the file in a child of its own, so that its peak resident set is the open's alone.
Cost OpenCost(const std::string& path, const Secret& key) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    Result<std::unique_ptr<Store>> s = Store::OpenAuthenticated(path, false, [&](ByteView) { return key.Clone(); });
    Cost c;
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    // The open's processor time, not the wall clock's, so other work on a loaded machine does
    // not count.
    const auto cpu = [](const struct rusage& r) {
      return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    c.seconds = cpu(after) - cpu(before);
    c.rss_kib = after.ru_maxrss - before.ru_maxrss;
    c.opened = s.has_value() && (*s)->RecordKeys("k")->size() > 0;
    (void)!write(fds[1], &c, sizeof c);
    _exit(0);
  }
  Cost c;
  close(fds[1]);
  if (read(fds[0], &c, sizeof c) != sizeof c) c = {};
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return c;
}

// The densest file a vault can be costs memory and time in proportion to its size: eight times
// the records cost at most about eight times as much, never a page or more per record.
TEST_F(StoreTest, AHostileFileCostsInProportionToItsSize) {
  const Secret key(Bytes(32, std::byte{3}));
  std::vector<std::pair<std::size_t, Cost>> costs;
  for (std::size_t records : {std::size_t{100000}, std::size_t{800000}}) {
    Bytes file = CraftedVault(records, key);
    WriteAll(path_, file);
    Cost c = OpenCost(path_, key);
    ASSERT_TRUE(c.opened) << records;
    costs.emplace_back(file.size(), c);
  }
  const auto& [small_size, small] = costs[0];
  const auto& [large_size, large] = costs[1];
  EXPECT_GT(large_size, 13u << 20);
  // A page of 4 KiB per record would be 3 GiB for the larger file.
  EXPECT_LT(large.rss_kib * 1024.0, 48.0 * static_cast<double>(large_size)) << large.rss_kib << " KiB";
  EXPECT_LT(large.seconds, 16.0 * std::max(small.seconds, 0.01)) << small.seconds << " s, " << large.seconds << " s";
}

// The record that says nobody knows the passphrase is the store's own: no caller's update puts or
// deletes it, and a Persist keeps it, so it survives every reopen.
TEST_F(StoreTest, TheNoPassphraseRecordIsOutOfReachOfCallers) {
  std::unique_ptr<Store> store = CreateWith({{"a", "1"}});
  ASSERT_TRUE(store);
  // A caller cannot set it.
  Status put = store->Update([](Tx& tx) { return tx.Put(kNoPassphraseRecord, {}); });
  EXPECT_FALSE(put);
  EXPECT_EQ(ValueOf(*store, std::string(kNoPassphraseRecord)), "<missing>");
  ASSERT_TRUE(store->MarkNoPassphrase());
  EXPECT_EQ(ValueOf(*store, std::string(kNoPassphraseRecord)), "");
  // A delete of it does nothing; the rest of the update commits.
  ASSERT_TRUE(store->Update([](Tx& tx) {
    tx.Delete(kNoPassphraseRecord);
    return tx.Put("b", AsBytes("2"));
  }));
  // A whole-file write without it keeps the store's copy.
  Records given;
  given.emplace("c", RecordValue{Secret(AsBytes("3")), false});
  ASSERT_TRUE(store->Persist(given));
  store->Close();
  Result<std::unique_ptr<Store>> again = Store::OpenWithMode(path_, AsBytes(kPass), false, kCheap);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(ValueOf(**again, std::string(kNoPassphraseRecord)), "");
  EXPECT_EQ(ValueOf(**again, "c"), "3");
  EXPECT_EQ(ValueOf(**again, "b"), "<missing>");
}

}  // namespace
}  // namespace kiv::clients::vault

namespace kiv::clients::vault {
namespace {

// A managed hold's read-back decrypts into the buffer its write encoded in and reads the records
// into the held records' buffer: it still gives the file as it now is. Each case holds some
// records, writes B, then puts another file in place before reading back.
TEST_F(StoreTest, AManagedReadBackReadsTheFileAsItNowIs) {
  const std::string dir = dir_ + "/store-v2";
  ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir));
  const std::string path = dir + "/local.vault";
  Result<std::unique_ptr<Store>> store = Store::PrepareCreateWithMode(path, AsBytes(kPass), true, kCheap);
  ASSERT_TRUE(store) << store.error().Text();
  auto records = [](char fill, std::size_t size) {
    Records r;
    r["graph/v2"] = RecordValue{Secret(Bytes(size, std::byte(fill))), false};
    r["meta/format"] = RecordValue{Secret(AsBytes("graph-v2")), false};
    r["meta/none"] = RecordValue{Secret(), true};
    return r;
  };
  auto graph_of = [](const RecordSet& set) -> std::string {
    const RecordSet::Entry* entry = set.Find("graph/v2");
    return entry ? std::string(AsText(set.ValueOf(*entry))) : "<missing>";
  };
  Records a = records('a', 9000), b = records('b', 9000), longer = records('c', 9001), small = records('s', 10);
  Bytes file_a, file_longer;
  ASSERT_TRUE((*store)->WithManaged([&](ManagedHold& hold) -> Status {
    EXPECT_TRUE(hold.Persist(longer));
    file_longer = ReadAll(path);
    EXPECT_TRUE(hold.Persist(a));
    file_a = ReadAll(path);
    return Ok();
  }));
  ASSERT_EQ(file_a.size(), ReadAll(path).size());
  Bytes tampered = file_a;
  tampered[tampered.size() - 20] ^= std::byte{1};

  struct Case {
    const char* name;
    const Records* held;           // the records held before the write
    std::optional<Bytes> replace;  // the file put in place after the write, if any
    std::string graph;             // what reads back; empty for a refusal
  };
  const Case cases[] = {
      {"the file written", &b, std::nullopt, std::string(9000, 'b')},
      {"the file written, held records larger", &longer, std::nullopt, std::string(9000, 'b')},
      {"the file written, held records too small", &small, std::nullopt, std::string(9000, 'b')},
      {"another file of the same size", &b, file_a, std::string(9000, 'a')},
      {"a file of another size", &b, file_longer, std::string(9001, 'c')},
      {"a file of another size, held records too small", &small, file_longer, std::string(9001, 'c')},
      {"a same-size file that does not authenticate", &b, tampered, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE((*store)->WithManaged([&](ManagedHold& hold) -> Status {
      hold.Replace(RecordSet::FromRecords(*c.held));
      EXPECT_TRUE(hold.Persist(b)) << c.name;
      if (c.replace) WriteAll(path, *c.replace);
      Result<RecordSet> back = hold.ReadBack();
      EXPECT_EQ(hold.records().size(), 0u) << c.name;  // given up for the read
      if (c.graph.empty()) {
        EXPECT_FALSE(back) << c.name;
        return Ok();
      }
      EXPECT_TRUE(back) << c.name;
      if (!back) return Ok();
      EXPECT_EQ(back->size(), 3u) << c.name;
      EXPECT_EQ(graph_of(*back), c.graph) << c.name;
      // What was read held again and read back over, with no write between: the same file.
      hold.Replace(std::move(*back));
      Result<RecordSet> again = hold.ReadBack();
      EXPECT_TRUE(again && graph_of(*again) == c.graph) << c.name;
      return Ok();
    })) << c.name;
  }
  WipeRecords(a);
  WipeRecords(b);
  WipeRecords(longer);
  WipeRecords(small);
}

// A document the direct reading gives up on only once it is decoding (a value holding an escape)
// leaves the buffer to reuse to the JSON reader, which decodes the records into it.
TEST(RecordDocument, AnEscapedValueStillDecodesIntoTheBufferToReuse) {
  const std::string_view text = R"({"a":"AA==","b":"QUJ\u0044","c":"AAAA"})";  // b is "QUJD": "ABC"
  Secret reuse = Secret(AsBytes(std::string(64, 'x')));
  const std::byte* memory = reuse.View().data();
  EXPECT_FALSE(detail::DecodeRecordDocumentDirect(AsBytes(text), &reuse));
  EXPECT_EQ(reuse.View().data(), memory);
  EXPECT_FALSE(reuse.size() == 0);
  Result<RecordSet> records = DecodeRecordDocument(AsBytes(text), &reuse);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->entries().size(), 3u);
  const RecordSet::Entry* b = records->Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(AsText(records->ValueOf(*b)), "ABC");
  const std::byte* at = records->ValueOf(*b).data();
  EXPECT_TRUE(at >= memory && at < memory + 64);
}

TEST(RecordDocumentSize, CountsWhatTheEncoderWrites) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 100u}) {
    Records records;
    records["a"] = RecordValue{Secret(Bytes(n, std::byte{'x'})), false};
    records["b<&>\u2028\"\\\x01"] = RecordValue{Secret(Bytes(n + 1, std::byte{'y'})), false};
    records["c"] = RecordValue{Secret(), true};
    std::vector<RecordSet::Item> items;
    for (const auto& [key, value] : records) items.push_back({key, value.bytes.View(), value.null});
    Result<Secret> document = EncodeRecordDocument(items);
    ASSERT_TRUE(document);
    EXPECT_EQ(RecordDocumentSize(records), document->size()) << n;
  }
  EXPECT_EQ(RecordDocumentSize(Records{}), 2u);
}

}  // namespace
}  // namespace kiv::clients::vault
