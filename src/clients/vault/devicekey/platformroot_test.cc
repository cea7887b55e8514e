#include "clients/vault/devicekey/platformroot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/devicekey/userroot.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/keystorage/swtpm_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault::devicekey {
namespace {

namespace ks = platform;
using D = RuzOzarCustodyDiagnostic;

const Bytes kBinding = ToBytes("link device binding");

std::string ReadText(const std::string& path) {
  Result<Secret> raw = privatefile::ReadPrivateFile(path, 1 << 20);
  return raw ? std::string(AsText(raw->View())) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class PlatformRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    data_ = root_->path() + "/data";
    ASSERT_TRUE(privatefile::PreparePrivateDirectory(data_));
    Result<std::string> sid = autounlock::UserDataProtection::EffectiveUserSID();
    ASSERT_TRUE(sid) << sid.error().Text();
    sid_ = *sid;
  }
  RuzOzarPlatform Platform(std::shared_ptr<ks::KeyStorage> storage = nullptr) {
    RuzOzarPlatform p{platform::DataProtection(root_->roots()), std::move(storage)};
    return p;
  }
  std::shared_ptr<ks::SoftwareKeyStorage> Software() {
    auto storage = std::make_shared<ks::SoftwareKeyStorage>(sid_);
    storage->SetImplType(ks::kImplHardware);
    return storage;
  }
  struct Built {
    Result<std::unique_ptr<DiagnosedRuzOzarProtection>> protection;
    std::string log;
  };
  Built Build(RuzOzarPlatform p, const std::string& data = {}) {
    ::testing::internal::CaptureStderr();
    auto made = NewRuzOzarDeviceKeyProtection(data.empty() ? data_ : data, std::move(p));
    return Built{std::move(made), ::testing::internal::GetCapturedStderr()};
  }
  std::string Folder() const { return data_ + "/ruzozar"; }
  std::string RecordPath() const { return Folder() + "/device-wrapping.v1"; }
  std::string Base() const {
    Result<Bytes> id = durable::ReadFileBounded("/etc/machine-id", 256);
    std::string machine(id ? AsText(*id) : "");
    while (!machine.empty() && machine.back() == '\n') machine.pop_back();
    return "kiv-connect-ruzozar-device-v1-" + RuzOzarBinding(machine, data_);
  }

  std::optional<platform::TempRoot> root_;
  std::string data_;
  std::string sid_;
  Context ctx_ = Context::Background();
};

Bytes Wrap(DeviceKeyProtection& p, const Secret& seed) {
  Result<Bytes> wrapped = WrapDeviceSeed(Context::Background(), &p, seed, kBinding);
  EXPECT_TRUE(wrapped) << (wrapped ? "" : wrapped.error().Text());
  return wrapped ? *wrapped : Bytes();
}

bool Opens(DeviceKeyProtection& p, ByteView wrapped, const Secret& seed) {
  Result<Secret> back = UnwrapDeviceSeed(Context::Background(), &p, wrapped, kBinding);
  return back && *back == seed;
}

TEST_F(PlatformRootTest, TPMRootOnSwtpm) {
  Result<std::unique_ptr<ks::testing::Swtpm>> server = ks::testing::Swtpm::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto storage =
      std::make_shared<ks::TpmKeyStorage>(ks::TpmKeyStorageConfig{(*server)->Tcti(), (*server)->dir() + "/keys", sid_});
  Built b = Build(Platform(storage));
  ASSERT_TRUE(b.protection) << b.protection.error().Text() << b.log;
  EXPECT_EQ((*b.protection)->AccessDeviceProtection(), (D{"ready", "windows-tpm", "none", "verified", ""}));
  const std::string record = ReadText(RecordPath());
  const std::string head =
      "{\"version\":1,\"scope\":\"" + Base().substr(30) + "\",\"mechanism\":\"windows-tpm\",\"ref\":\"" + Base() + "-";
  ASSERT_EQ(record.substr(0, head.size()), head) << record;
  const std::string name = record.substr(head.size() - Base().size() - 1, Base().size() + 33);
  EXPECT_TRUE(ValidRuzOzarTPMRef(name, Base())) << name;
  Secret seed = Secret::Random(32);
  Bytes wrapped = Wrap(**b.protection, seed);

  // tpm2-tools as an outside view: the key named by the record is an RSA-2048 decryption key held
  // by this TPM, and what it decrypts from the record is the root that the wrapped seed opens under.
  std::optional<ks::TpmKeyStorage::KeyBlobs> blobs = storage->ReadKeyBlobs(name);
  ASSERT_TRUE(blobs);
  const std::string dir = (*server)->dir();
  std::ofstream(dir + "/key.pub", std::ios::binary)
      .write(reinterpret_cast<const char*>(blobs->public_part.data()), blobs->public_part.size());
  std::ofstream(dir + "/key.priv", std::ios::binary)
      .write(reinterpret_cast<const char*>(blobs->private_part.data()), blobs->private_part.size());
  const std::string b64 =
      record.substr(record.find("\"sealed\":\"") + 10, record.size() - record.find("\"sealed\":\"") - 12);
  Result<Bytes> sealed = encoding::Base64Decode(b64);
  ASSERT_TRUE(sealed) << b64;
  ASSERT_EQ(sealed->size(), 256u);
  std::ofstream(dir + "/sealed", std::ios::binary).write(reinterpret_cast<const char*>(sealed->data()), 256);
  std::string out;
  ASSERT_EQ((*server)->Tool(
                "tpm2_load -C 0x81000001 -u " + dir + "/key.pub -r " + dir + "/key.priv -c " + dir + "/key.ctx", &out),
            0)
      << out;
  ASSERT_EQ((*server)->Tool("tpm2_readpublic -c " + dir + "/key.ctx", &out), 0) << out;
  EXPECT_NE(out.find("bits: 2048"), std::string::npos) << out;
  for (std::string_view attribute : {"fixedtpm", "fixedparent", "sensitivedataorigin", "decrypt"}) {
    EXPECT_NE(out.find(attribute), std::string::npos) << attribute << "\n" << out;
  }
  ASSERT_EQ(
      (*server)->Tool("tpm2_rsadecrypt -c " + dir + "/key.ctx -s oaep -o " + dir + "/root " + dir + "/sealed", &out), 0)
      << out;
  ASSERT_EQ((*server)->Tool("tpm2_flushcontext -t", &out), 0) << out;
  std::ifstream in(dir + "/root", std::ios::binary);
  std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(opened.size(), 32u);
  Secret root(AsBytes(opened));
  Wipe(opened);
  ASSERT_GT(wrapped.size(), 12u);
  Result<Secret> by_hand =
      crypto::Aes256GcmOpen(root, ByteView(wrapped).first(12), ByteView(wrapped).subspan(12), kBinding);
  ASSERT_TRUE(by_hand);
  EXPECT_TRUE(*by_hand == seed);

  // The next start of the program opens the same root through the TPM.
  Built again = Build(Platform(storage));
  ASSERT_TRUE(again.protection) << again.protection.error().Text();
  EXPECT_TRUE(Opens(**again.protection, wrapped, seed));
  EXPECT_EQ(ReadText(RecordPath()), record);
  EXPECT_EQ(storage->OpenHandles(), 0u);

  // With its key gone the root no longer opens, and the custody says why.
  ks::KeyStorageHandle provider = 0, key = 0;
  ASSERT_EQ(storage->OpenStorageProvider(&provider, ks::kPlatformCryptoProvider, 0), 0u);
  ASSERT_EQ(storage->OpenKey(provider, &key, name, 0, ks::kFlagSilent), 0u);
  ASSERT_EQ(storage->DeleteKey(key, 0), 0u);
  storage->FreeObject(provider);
  Built lost = Build(Platform(storage));
  ASSERT_FALSE(lost.protection);
  EXPECT_EQ(RuzOzarCustodyFailure(lost.protection.error()),
            (D{"unavailable", "windows-tpm", "retained-tpm-root-open", "retained-tpm-root-open", "80090016"}));
}

// TPM seals that fail on the software provider: DPAPI takes over, and the key made for the
// attempt is gone unless its deletion failed.
TEST_F(PlatformRootTest, TPMSealFailureTable) {
  struct Row {
    std::string name;
    std::function<void(ks::SoftwareKeyStorage&)> faults;
    bool existing_key = false;  // a key of the chosen name is there before the probe
    bool wrong_decrypt = false;
    D diagnostic;
    std::string cleanup;
    std::size_t keys_left;
  };
  std::vector<Row> rows = {
      {"key creation refused",
       [](ks::SoftwareKeyStorage& s) { s.FailCall(ks::KeyStorageCall::kCreatePersistedKey, 0x80090030); }, false, false,
       D{"ready", "windows-dpapi", "tpm-key-create-refused", "NCryptCreatePersistedKey", "80090030"}, "none", 0},
      {"provider refused",
       [](ks::SoftwareKeyStorage& s) { s.FailCall(ks::KeyStorageCall::kOpenStorageProvider, 0x80090013); }, false,
       false, D{"ready", "windows-dpapi", "tpm-provider-open-refused", "NCryptOpenStorageProvider", "80090013"}, "none",
       0},
      {"a key of the name exists", [](ks::SoftwareKeyStorage&) {}, true, false,
       D{"ready", "windows-dpapi", "tpm-key-found", "key-probe", ""}, "none", 1},
      {"probe indeterminate", [](ks::SoftwareKeyStorage& s) { s.FailCall(ks::KeyStorageCall::kOpenKey, 0x80090010); },
       false, false, D{"ready", "windows-dpapi", "tpm-probe-indeterminate", "key-probe", "80090010"}, "none", 0},
      {"check decrypts to other bytes", [](ks::SoftwareKeyStorage&) {}, false, true,
       D{"ready", "windows-dpapi", "tpm-verification-refused", "verification", ""}, "deleted", 0},
      {"other bytes and the delete fails",
       [](ks::SoftwareKeyStorage& s) { s.FailCall(ks::KeyStorageCall::kDeleteKey, 0x80090010); }, false, true,
       D{"ready", "windows-dpapi", "tpm-verification-refused", "verification", ""}, "delete-failed-0x80090010", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(privatefile::RemovePrivateFile(RecordPath()));
    auto storage = Software();
    row.faults(*storage);
    RuzOzarPlatform p = Platform(storage);
    p.cng_ops = [&row](std::shared_ptr<ks::KeyStorage> s) {
      RuzOzarCNGOps ops = ProductionRuzOzarCNGOps(s);
      if (row.existing_key) {
        ops.probe = [s](const std::string& name) {
          ks::KeyStorageHandle provider = 0, key = 0;
          EXPECT_EQ(s->OpenStorageProvider(&provider, ks::kPlatformCryptoProvider, 0), 0u);
          EXPECT_EQ(s->CreatePersistedKey(provider, &key, "RSA", name, 0, 0), 0u);
          EXPECT_EQ(s->FinalizeKey(key, 0), 0u);
          s->FreeObject(key);
          s->FreeObject(provider);
          return ProbeRuzOzarCNG(*s, name);
        };
      }
      if (row.wrong_decrypt) {
        auto rsa = ops.rsa;
        ops.rsa = [rsa](ks::KeyStorageHandle key, ByteView in, bool encrypt) -> Result<Secret> {
          Result<Secret> out = rsa(key, in, encrypt);
          if (out && !encrypt) out->Mutable()[0] ^= std::byte{1};
          return out;
        };
      }
      return ops;
    };
    Built b = Build(std::move(p));
    ASSERT_TRUE(b.protection) << b.protection.error().Text() << b.log;
    D got = (*b.protection)->AccessDeviceProtection();
    EXPECT_EQ(got, row.diagnostic) << got.Reason << " " << got.Stage << " " << got.Status;
    EXPECT_NE(b.log.find("cleanup=" + row.cleanup + "\n"), std::string::npos) << b.log;
    EXPECT_EQ(storage->KeyCount(), row.keys_left);
    EXPECT_EQ(storage->OpenHandles(), 0u);
    const std::string record = ReadText(RecordPath());
    EXPECT_NE(record.find("\"mechanism\":\"windows-dpapi\",\"ref\":\"" + Base() + "\""), std::string::npos) << record;
    Secret seed = Secret::Random(32);
    EXPECT_TRUE(Opens(**b.protection, Wrap(**b.protection, seed), seed));
  }
}

TEST_F(PlatformRootTest, SoftwareTPMRootAndTheProviderGone) {
  auto storage = Software();
  Built b = Build(Platform(storage));
  ASSERT_TRUE(b.protection) << b.protection.error().Text();
  EXPECT_EQ((*b.protection)->AccessDeviceProtection().Mechanism, "windows-tpm");
  EXPECT_EQ(storage->KeyCount(), 1u);
  Secret seed = Secret::Random(32);
  Bytes wrapped = Wrap(**b.protection, seed);
  // A start without the provider does not fall back to anything for a TPM record.
  Built without = Build(Platform(nullptr));
  ASSERT_FALSE(without.protection);
  EXPECT_EQ(RuzOzarCustodyFailure(without.protection.error()).Reason, "retained-tpm-root-open");
  Built with = Build(Platform(storage));
  ASSERT_TRUE(with.protection);
  EXPECT_TRUE(Opens(**with.protection, wrapped, seed));
}

// What the constructor refuses before any custody work: nothing is made on disk.
TEST_F(PlatformRootTest, ConstructorRefusals) {
  const std::string ids = root_->path() + "/ids";
  ASSERT_EQ(mkdir(ids.c_str(), 0700), 0);
  std::ofstream(ids + "/empty").close();
  std::ofstream(ids + "/newline") << "\n";
  struct Row {
    std::string name, data_root, machine_id_path;
  };
  for (const Row& row : std::vector<Row>{{"relative data root", "data/x", "/etc/machine-id"},
                                         {"empty data root", "", "/etc/machine-id"},
                                         {"missing machine id", data_ + "/a", ids + "/none"},
                                         {"empty machine id", data_ + "/a", ids + "/empty"},
                                         {"machine id of a newline", data_ + "/a", ids + "/newline"},
                                         {"machine id a folder", data_ + "/a", ids}}) {
    SCOPED_TRACE(row.name);
    RuzOzarPlatform p = Platform();
    p.machine_id_path = row.machine_id_path;
    ::testing::internal::CaptureStderr();
    auto made = NewRuzOzarDeviceKeyProtection(row.data_root, std::move(p));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(made);
    EXPECT_TRUE(Is(made.error(), ErrUnavailable()));
    EXPECT_EQ(log, "");
    EXPECT_FALSE(Exists(data_ + "/a"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RuzOzarCustodyFailure(made.error()),
              (D{"unavailable", "none", "native-unavailable", "initialization", ""}));
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(PlatformRootTest, BindingOfMachineAndDataRoot) {
  EXPECT_EQ(RuzOzarBinding("m1", "/a/b"), RuzOzarBinding("m1", "/a/b/"));
  EXPECT_EQ(RuzOzarBinding("m1", "/a/b"), RuzOzarBinding("m1", "/a//b/./"));
  EXPECT_NE(RuzOzarBinding("m1", "/a/b"), RuzOzarBinding("m1", "/a/c"));
  EXPECT_NE(RuzOzarBinding("m1", "/a/b"), RuzOzarBinding("m2", "/a/b"));
  EXPECT_EQ(RuzOzarBinding("m1", "/a/b").size(), 64u);

  // The same data root spelled with a trailing separator is the same custody.
  Built b = Build(Platform());
  ASSERT_TRUE(b.protection);
  Secret seed = Secret::Random(32);
  Bytes wrapped = Wrap(**b.protection, seed);
  Built slash = Build(Platform(), data_ + "/");
  ASSERT_TRUE(slash.protection) << slash.protection.error().Text();
  EXPECT_TRUE(Opens(**slash.protection, wrapped, seed));

  // A record copied to another data root is refused there.
  const std::string other = root_->path() + "/other";
  ASSERT_TRUE(privatefile::PreparePrivateDirectory(other + "/ruzozar"));
  ASSERT_TRUE(privatefile::WritePrivateFile(other + "/ruzozar/device-wrapping.v1", AsBytes(ReadText(RecordPath()))));
  Built copied = Build(Platform(), other);
  ASSERT_FALSE(copied.protection);
  EXPECT_EQ(RuzOzarCustodyFailure(copied.protection.error()),
            (D{"unavailable", "none", "retained-root-invalid", "root-read", ""}));
}

// Root files an attacker or a broken disk could leave: each is refused at "root-read" and left as
// it is.
TEST_F(PlatformRootTest, HostileRootFiles) {
  Built first = Build(Platform());
  ASSERT_TRUE(first.protection);
  const std::string good = ReadText(RecordPath());
  struct Row {
    std::string name;
    std::function<void()> make;
  };
  const std::string path = RecordPath();
  const std::string elsewhere = data_ + "/elsewhere";
  std::vector<Row> rows = {
      {"a symbolic link to a good copy",
       [&] {
         ASSERT_TRUE(privatefile::WritePrivateFile(elsewhere, AsBytes(good)));
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       }},
      {"readable by others", [&] { ASSERT_EQ(chmod(path.c_str(), 0644), 0); }},
      {"over 16,384 bytes",
       [&] { ASSERT_TRUE(privatefile::WritePrivateFile(path, AsBytes(good + std::string(16384, ' ')))); }},
      {"a pending recovery beside it",
       [&] { ASSERT_TRUE(privatefile::WritePrivateFile(path + ".previous", AsBytes(good))); }},
      {"a folder in its place",
       [&] {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
       }},
      {"empty", [&] { ASSERT_TRUE(privatefile::WritePrivateFile(path, ByteView())); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.make();
    Built b = Build(Platform());
    ASSERT_FALSE(b.protection);
    EXPECT_EQ(RuzOzarCustodyFailure(b.protection.error()),
              (D{"unavailable", "none", "retained-root-invalid", "root-read", ""}));
    EXPECT_TRUE(Exists(path)) << "a refused record is never replaced";
    // Put the good record back for the next row.
    (void)unlink((path + ".previous").c_str());
    (void)rmdir(path.c_str());
    (void)unlink(path.c_str());
    ASSERT_TRUE(privatefile::WritePrivateFile(path, AsBytes(good)));
    ASSERT_TRUE(Build(Platform()).protection);
  }
}

// The earlier roots are carried over: a seed wrapped under either opens after the migration, the
// old file is gone and the record is a data-protection one.
TEST_F(PlatformRootTest, LegacyRootsMigrate) {
  for (bool earlier_tree_root : {true, false}) {
    SCOPED_TRACE(earlier_tree_root ? "device-key-root.v1" : "device-wrapping.dpapi");
    (void)privatefile::RemovePrivateFile(RecordPath());
    Secret root = Secret::Random(32);
    std::string legacy;
    if (earlier_tree_root) {
      legacy = Folder() + "/device-key-root.v1";
      // The earlier root function makes it.
      Result<std::unique_ptr<DeviceKeyProtection>> old =
          NewBlobDeviceKeyProtection(NewUserScopeWrappingRoot(platform::DataProtection(root_->roots()), data_));
      ASSERT_TRUE(old);
      Secret seed = Secret::Random(32);
      Bytes wrapped = Wrap(**old, seed);
      ASSERT_TRUE(Exists(legacy));
      Built b = Build(Platform(Software()));
      ASSERT_TRUE(b.protection) << b.protection.error().Text() << b.log;
      EXPECT_TRUE(Opens(**b.protection, wrapped, seed));
      EXPECT_EQ((*b.protection)->AccessDeviceProtection(),
                (D{"ready", "windows-dpapi", "tpm-retained-dpapi", "historical-unknown", ""}));
    } else {
      legacy = Folder() + "/device-wrapping.dpapi";
      Result<Bytes> id = durable::ReadFileBounded("/etc/machine-id", 256);
      ASSERT_TRUE(id);
      std::string machine(AsText(*id));
      while (!machine.empty() && machine.back() == '\n') machine.pop_back();
      const std::string label = "kiv-ruzozar-device:" + RuzOzarBinding(machine, data_);
      Result<Bytes> blob = platform::DataProtection(root_->roots())
                               .Protect(root.View(), AsBytes(label), platform::DataProtectionScope::kUser);
      ASSERT_TRUE(blob);
      ASSERT_TRUE(privatefile::WritePrivateFile(legacy, *blob));
      Built b = Build(Platform(Software()));
      ASSERT_TRUE(b.protection) << b.protection.error().Text() << b.log;
      // The record seals exactly that root: a seed wrapped under it by hand opens.
      Bytes nonce(12, std::byte{1});
      Secret seed = Secret::Random(32);
      Result<Bytes> sealed = crypto::Aes256GcmSeal(root, nonce, seed.View(), kBinding);
      ASSERT_TRUE(sealed);
      nonce.insert(nonce.end(), sealed->begin(), sealed->end());
      EXPECT_TRUE(Opens(**b.protection, nonce, seed));
    }
    EXPECT_FALSE(Exists(legacy));
    EXPECT_NE(ReadText(RecordPath()).find("\"mechanism\":\"windows-dpapi\""), std::string::npos);
  }
}

// A legacy root of the wrong size fails the migration and stays where it is.
TEST_F(PlatformRootTest, ShortLegacyRootStays) {
  Result<Bytes> id = durable::ReadFileBounded("/etc/machine-id", 256);
  ASSERT_TRUE(id);
  std::string machine(AsText(*id));
  while (!machine.empty() && machine.back() == '\n') machine.pop_back();
  const std::string label = "kiv-ruzozar-device:" + RuzOzarBinding(machine, data_);
  Result<Bytes> blob = platform::DataProtection(root_->roots())
                           .Protect(Bytes(31, std::byte{2}), AsBytes(label), platform::DataProtectionScope::kUser);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(privatefile::PreparePrivateDirectory(Folder()));
  ASSERT_TRUE(privatefile::WritePrivateFile(Folder() + "/device-wrapping.dpapi", *blob));
  Built b = Build(Platform(Software()));
  ASSERT_FALSE(b.protection);
  EXPECT_EQ(RuzOzarCustodyFailure(b.protection.error()),
            (D{"unavailable", "none", "retained-root-invalid", "legacy-read", ""}));
  EXPECT_TRUE(Exists(Folder() + "/device-wrapping.dpapi"));
  EXPECT_FALSE(Exists(RecordPath()));
}

TEST_F(PlatformRootTest, AnotherUserIsRefusedBeforeAnyFile) {
  Built b = Build(Platform());
  ASSERT_TRUE(b.protection);
  ASSERT_EQ(geteuid(), 0u) << "the test changes its effective user";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (seteuid(65534) != 0) _exit(3);
    ::testing::internal::CaptureStderr();
    Inspection seen = (*b.protection)->Inspect(Context::Background());
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (!seen.error) _exit(1);
    D d = RuzOzarCustodyFailure(*seen.error);
    const bool ok = d == D{"unavailable", "windows-dpapi", "wrong-user", "admission", ""} &&
                    log.find("reason=wrong-user stage=admission") != std::string::npos;
    _exit(ok ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The writer ended with SIGKILL at each file sync of a creation or a migration: the next start
// finds the old root (the legacy one, or none yet) or the whole new record, never a broken one.
std::atomic<int> g_kill_at{-1};
std::atomic<int> g_syncs{0};
void KillAtSync(durable::internal::SyncPoint, std::string_view) {
  if (++g_syncs == g_kill_at.load()) raise(SIGKILL);
}

TEST_F(PlatformRootTest, KilledCreationOrMigrationLeavesOldOrNewRoot) {
  for (bool migration : {false, true}) {
    SCOPED_TRACE(migration ? "migration" : "creation");
    int points = 0;
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE("sync " + std::to_string(kill_at));
      const std::string data = root_->path() + "/kill-" + std::to_string(migration) + "-" + std::to_string(kill_at);
      ASSERT_TRUE(privatefile::PreparePrivateDirectory(data));
      Secret seed = Secret::Random(32);
      Bytes wrapped;
      if (migration) {
        Result<std::unique_ptr<DeviceKeyProtection>> old =
            NewBlobDeviceKeyProtection(NewUserScopeWrappingRoot(platform::DataProtection(root_->roots()), data));
        ASSERT_TRUE(old);
        wrapped = Wrap(**old, seed);
      }
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        g_syncs = 0;
        g_kill_at = kill_at;
        durable::internal::SetSyncObserverForTest(KillAtSync);
        auto made = NewRuzOzarDeviceKeyProtection(data, Platform());
        _exit(made ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      const std::string record_path = data + "/ruzozar/device-wrapping.v1";
      const bool had_record = Exists(record_path);
      const std::string before = had_record ? ReadText(record_path) : "";
      ::testing::internal::CaptureStderr();
      auto again = NewRuzOzarDeviceKeyProtection(data, Platform());
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(again) << again.error().Text();
      if (had_record) {
        EXPECT_EQ(ReadText(record_path), before) << "the record found is the one used";
      }
      if (migration) {
        EXPECT_TRUE(Opens(**again, wrapped, seed)) << "the migrated root is the old one";
      }
      if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
        points = kill_at - 1;
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      ASSERT_LT(kill_at, 64);
    }
    EXPECT_GE(points, 2) << "the run passed through its file syncs";
  }
}

}  // namespace
}  // namespace kiv::clients::vault::devicekey
