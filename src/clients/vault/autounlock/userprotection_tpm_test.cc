#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto/crypto.h"
#include "base/diag/stderr_capture_testing.h"
#include "base/encoding/encoding.h"
#include "clients/vault/autounlock/autounlock.h"
#include "clients/vault/autounlock/tpmkey.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/keystorage/swtpm_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault::autounlock {
namespace {

namespace ks = platform;
using ks::KeyStorageCall;

constexpr std::string_view kUser = "S-1-5-21-7-8-9-1001";
const std::string kScope(64, 'b');

Secret Key(char fill) { return Secret(Bytes(32, static_cast<std::byte>(fill))); }

Header BlankHeader() {
  return Header{1, std::string(kPurpose), 1, std::string(64, 'a'), kScope, "", "", "automatic"};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string ReadText(const std::string& path) {
  Result<Secret> raw = privatefile::ReadPrivateFile(path, 16384);
  return raw ? std::string(AsText(raw->View())) : std::string();
}

// A vault folder with its protection over a provider; `active` stands for "this user, on the
// ordinary desktop".
class TpmProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    folder_ = root_->path() + "/data";
    ASSERT_TRUE(privatefile::PreparePrivateDirectory(folder_));
    root_path_ = folder_ + "/vault-custody/root.v1";
  }
  std::unique_ptr<UserDataProtection> Protection(std::shared_ptr<ks::KeyStorage> storage) {
    TpmProtection tpm{std::move(storage), std::string(kUser),
                      [this](const std::string& sid) { return active_ && sid == kUser; }};
    return std::make_unique<UserDataProtection>(platform::DataProtection(root_->roots()), root_path_, kScope,
                                                std::move(tpm));
  }
  std::shared_ptr<ks::SoftwareKeyStorage> Software() {
    auto storage = std::make_shared<ks::SoftwareKeyStorage>(std::string(kUser));
    storage->SetImplType(ks::kImplHardware);
    return storage;
  }
  bool HoldsKey(ks::KeyStorage& storage, const std::string& name) {
    ks::KeyStorageHandle provider = 0, key = 0;
    if (storage.OpenStorageProvider(&provider, ks::kPlatformCryptoProvider, 0) != 0) return false;
    ks::SecurityStatus s = storage.OpenKey(provider, &key, name, 0, ks::kFlagSilent);
    if (s == 0) storage.FreeObject(key);
    storage.FreeObject(provider);
    EXPECT_TRUE(s == 0 || s == ks::kStatusBadKeyset) << std::hex << s;
    return s == 0;
  }
  void DeleteKey(ks::KeyStorage& storage, const std::string& name) {
    ks::KeyStorageHandle provider = 0, key = 0;
    ASSERT_EQ(storage.OpenStorageProvider(&provider, ks::kPlatformCryptoProvider, 0), 0u);
    ASSERT_EQ(storage.OpenKey(provider, &key, name, 0, ks::kFlagSilent), 0u);
    ASSERT_EQ(storage.DeleteKey(key, 0), 0u);
    storage.FreeObject(provider);
  }
  std::string CopyPath(const std::string& ref) {
    return root_path_ + ".recovery-" + encoding::HexEncode(crypto::Sha256(ToBytes(ref)));
  }

  std::optional<platform::TempRoot> root_;
  std::string folder_;
  std::string root_path_;
  bool active_ = true;
  Context ctx_ = Context::Background();
};

// The main road on a TPM: a root is made, named by its key, sealed into the envelope, opened again,
// kept when the data protection is asked for, and removed key first.
TEST_F(TpmProtectionTest, WrapUnwrapAndRemoveOnSwtpm) {
  Result<std::unique_ptr<ks::testing::Swtpm>> server = ks::testing::Swtpm::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto storage =
      std::make_shared<ks::TpmKeyStorage>(ks::TpmKeyStorageConfig{(*server)->Tcti(), (*server)->dir() + "/keys",
                                                                  std::string(kUser)});
  std::unique_ptr<UserDataProtection> protection = Protection(storage);
  EXPECT_EQ(protection->TPMUnavailableReason(), "tpm-retained-dpapi");
  Result<Wrapped> wrapped = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  const std::string ref = wrapped->info.RootRef;
  EXPECT_EQ(wrapped->info.Mechanism, kMechanismTPM);
  EXPECT_TRUE(wrapped->info.HardwareBacked);
  EXPECT_TRUE(wrapped->info.Qualified());
  ASSERT_EQ(ref.size(), 58u);
  EXPECT_EQ(ref.substr(0, 26), "kiv-connect-vault-auto-v1-");
  Result<Parsed> parsed = Parse(wrapped->envelope);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.Mechanism, kMechanismTPM);
  EXPECT_EQ(parsed->header.RootRef, ref);
  EXPECT_TRUE(HoldsKey(*storage, ref));

  // The root record in its compact form, with the 256-byte ciphertext.
  std::string record = ReadText(root_path_);
  const std::string head = "{\"version\":1,\"scope\":\"" + kScope + "\",\"mechanism\":\"windows-tpm\",\"ref\":\"" + ref +
                           "\",\"sealed\":\"";
  ASSERT_EQ(record.substr(0, head.size()), head) << record;
  ASSERT_EQ(record.back(), '}');
  Result<Bytes> sealed = encoding::Base64Decode(record.substr(head.size(), record.size() - head.size() - 2));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 256u);

  Result<Unwrapped> back = protection->UnwrapExisting(ctx_, wrapped->envelope);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(EqualKey(back->vault_key.View(), Key(2).View()));
  EXPECT_EQ(back->info, wrapped->info);
  // A new protection object (the next start) opens it too.
  EXPECT_TRUE(Protection(storage)->UnwrapExisting(ctx_, wrapped->envelope));

  Result<Wrapped> dpapi = protection->CreateWrap(ctx_, BlankHeader(), Key(3), std::string(kMechanismDPAPI));
  ASSERT_TRUE(dpapi) << dpapi.error().Text();
  EXPECT_EQ(dpapi->info, wrapped->info);

  EXPECT_FALSE(protection->Remove(ctx_, "kiv-connect-vault-auto-v1-00000000000000000000000000000000"));
  EXPECT_TRUE(Exists(root_path_));
  EXPECT_TRUE(HoldsKey(*storage, ref));
  ASSERT_TRUE(protection->Remove(ctx_, ref));
  EXPECT_FALSE(Exists(root_path_));
  EXPECT_FALSE(HoldsKey(*storage, ref));
  EXPECT_TRUE(Is(protection->Inspect(ctx_).error(), ErrNotEnrolled()));
  EXPECT_TRUE(protection->Remove(ctx_, ref));  // nothing left to remove
  EXPECT_EQ(storage->OpenHandles(), 0u);
}

TEST_F(TpmProtectionTest, UnwrapRefusesOffTheOrdinaryDesktopWithoutAskingTheTPM) {
  auto storage = Software();
  std::unique_ptr<UserDataProtection> protection = Protection(storage);
  Result<Wrapped> wrapped = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  active_ = false;
  int decrypts = storage->Calls(KeyStorageCall::kDecrypt);
  int opens = storage->Calls(KeyStorageCall::kOpenStorageProvider);
  Result<Unwrapped> locked = protection->UnwrapExisting(ctx_, wrapped->envelope);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(Is(locked.error(), ErrProtectionFailed()));
  EXPECT_EQ(storage->Calls(KeyStorageCall::kDecrypt), decrypts);
  EXPECT_EQ(storage->Calls(KeyStorageCall::kOpenStorageProvider), opens);
  active_ = true;
  EXPECT_TRUE(protection->UnwrapExisting(ctx_, wrapped->envelope));
}

// A TPM that refuses at any step of making a root: the failure names the step and matches
// ErrTPMUnavailable (so the caller falls back), no root file is written and no key is left, the
// unavailability line says why, and the data protection still works afterwards.
TEST_F(TpmProtectionTest, CreationFailuresFallBackCleanly) {
  struct Row {
    KeyStorageCall call;
    int skip;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {KeyStorageCall::kOpenStorageProvider, 0, "tpm-provider-open-refused"},
      {KeyStorageCall::kCreatePersistedKey, 0, "tpm-key-create-refused"},
      {KeyStorageCall::kFinalizeKey, 0, "tpm-key-finalize-refused"},
      {KeyStorageCall::kSetProperty, 4, "tpm-key-acl-refused"},
      {KeyStorageCall::kEncrypt, 0, "tpm-encrypt-refused"},
      {KeyStorageCall::kOpenKey, 0, "tpm-key-open-refused"},
      {KeyStorageCall::kDecrypt, 0, "tpm-decrypt-refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    ASSERT_TRUE(privatefile::RemovePrivateFile(root_path_));
    auto storage = Software();
    std::unique_ptr<UserDataProtection> protection = Protection(storage);
    storage->FailCall(row.call, 0x80090030, row.skip);
    testing::StderrCapture log;
    Result<Wrapped> wrapped = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
    std::string logged = log.Take();
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().Text(), row.reason);
    EXPECT_TRUE(Is(wrapped.error(), ErrTPMUnavailable()));
    EXPECT_NE(logged.find("KIV_VAULT_TPM state=unavailable reason=" + row.reason + " code=80090030\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(protection->TPMUnavailableReason(), row.reason);
    EXPECT_FALSE(Exists(root_path_));
    EXPECT_EQ(storage->OpenHandles(), 0u);
    // Every key the attempt made is gone again.
    EXPECT_EQ(storage->KeyCount(), 0u);
    Result<Wrapped> fallback = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismDPAPI));
    ASSERT_TRUE(fallback) << fallback.error().Text();
    EXPECT_EQ(fallback->info.Mechanism, kMechanismDPAPI);
    EXPECT_TRUE(protection->UnwrapExisting(ctx_, fallback->envelope));
  }
}

// A key that failed its encrypt-and-verify round is deleted by name; the next attempt makes a key
// of another name.
TEST_F(TpmProtectionTest, AFailedVerificationDeletesTheNewKey) {
  auto storage = Software();
  std::unique_ptr<UserDataProtection> protection = Protection(storage);
  storage->FailCall(KeyStorageCall::kDecrypt, ks::kStatusBadData);
  int creates = storage->Calls(KeyStorageCall::kCreatePersistedKey);
  ASSERT_FALSE(protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM)));
  EXPECT_EQ(storage->Calls(KeyStorageCall::kCreatePersistedKey), creates + 1);
  EXPECT_EQ(storage->Calls(KeyStorageCall::kDeleteKey), 1);
  EXPECT_EQ(storage->KeyCount(), 0u);
  Result<Wrapped> wrapped = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  EXPECT_TRUE(HoldsKey(*storage, wrapped->info.RootRef));
}

TEST_F(TpmProtectionTest, WithoutAProviderTheTPMIsUnavailable) {
  UserDataProtection protection(platform::DataProtection(root_->roots()), root_path_, kScope);
  Result<Wrapped> wrapped = protection.CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(Is(wrapped.error(), ErrTPMUnavailable()));
  EXPECT_EQ(protection.TPMUnavailableReason(), "tpm-provider-open-refused");
  EXPECT_FALSE(Exists(root_path_));
}

TEST_F(TpmProtectionTest, AnEnvelopeWithoutARootMakesNoKey) {
  auto storage = Software();
  std::unique_ptr<UserDataProtection> protection = Protection(storage);
  ASSERT_TRUE(privatefile::WritePrivateFile(folder_ + "/credentials.vault.autounlock", AsBytes("envelope")));
  Result<Wrapped> wrapped = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(Is(wrapped.error(), ErrProtectionFailed()));
  EXPECT_FALSE(Is(wrapped.error(), ErrTPMUnavailable()));
  EXPECT_EQ(storage->Calls(KeyStorageCall::kCreatePersistedKey), 0);
}

// Root records that are not exactly the compact encoding of a valid record are refused.
TEST_F(TpmProtectionTest, RootRecordsAreReadOnlyInTheirExactForm) {
  auto storage = Software();
  std::unique_ptr<UserDataProtection> protection = Protection(storage);
  const std::string ref = "kiv-connect-vault-auto-v1-00112233445566778899aabbccddeeff";
  const std::string sealed = encoding::Base64Encode(Bytes(256, std::byte{7}));
  auto record = [&](const std::string& scope, const std::string& r, const std::string& s) {
    return "{\"version\":1,\"scope\":\"" + scope + "\",\"mechanism\":\"windows-tpm\",\"ref\":\"" + r +
           "\",\"sealed\":\"" + s + "\"}";
  };
  const std::string good = record(kScope, ref, sealed);
  ASSERT_TRUE(privatefile::WritePrivateFile(root_path_, AsBytes(good)));
  Result<ProtectionInfo> info = protection->Inspect(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->RootRef, ref);
  EXPECT_EQ(info->Mechanism, kMechanismTPM);

  std::string spaced = good;
  spaced.insert(spaced.find(':') + 1, " ");
  const std::string reordered = "{\"scope\":\"" + kScope + "\",\"version\":1,\"mechanism\":\"windows-tpm\",\"ref\":\"" +
                                ref + "\",\"sealed\":\"" + sealed + "\"}";
  std::string extra = good;
  extra.insert(extra.size() - 1, ",\"more\":1");
  std::string upper = ref;
  upper.back() = 'F';
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"space after a colon", spaced},
      {"members reordered", reordered},
      {"extra member", extra},
      {"trailing newline", good + "\n"},
      {"255 sealed bytes", record(kScope, ref, encoding::Base64Encode(Bytes(255, std::byte{7})))},
      {"upper-case hex in the reference", record(kScope, upper, sealed)},
      {"another scope", record(std::string(64, 'c'), ref, sealed)},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(privatefile::WritePrivateFile(root_path_, AsBytes(text)));
    Result<ProtectionInfo> refused = protection->Inspect(ctx_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrProtectionFailed())) << refused.error().Text();
  }
}

TEST_F(TpmProtectionTest, RemoveOfARootWhoseKeyWentOutsideStillSucceeds) {
  auto storage = Software();
  std::unique_ptr<UserDataProtection> protection = Protection(storage);
  Result<Wrapped> wrapped = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  DeleteKey(*storage, wrapped->info.RootRef);
  Result<Unwrapped> gone = protection->UnwrapExisting(ctx_, wrapped->envelope);
  ASSERT_FALSE(gone);
  // The caller is told the unwrap failed, not why.
  EXPECT_TRUE(Is(gone.error(), ErrProtectionFailed()));
  EXPECT_FALSE(Is(gone.error(), ErrTPMUnavailable()));
  ASSERT_TRUE(protection->Remove(ctx_, wrapped->info.RootRef));
  EXPECT_FALSE(Exists(root_path_));
}

TEST_F(TpmProtectionTest, RemoveKeepsARootWhoseKeyNoLongerQualifies) {
  auto storage = Software();
  std::unique_ptr<UserDataProtection> protection = Protection(storage);
  Result<Wrapped> wrapped = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  storage->SetImplType(ks::kImplSoftware);
  EXPECT_FALSE(protection->Remove(ctx_, wrapped->info.RootRef));
  EXPECT_TRUE(Exists(root_path_));
  EXPECT_TRUE(HoldsKey(*storage, wrapped->info.RootRef));
}

// Root changes are serialised across processes by the guard lease: a second holder fails at once.
TEST_F(TpmProtectionTest, RootChangesRefuseWhileAnotherHolderHasTheGuard) {
  auto storage = Software();
  std::unique_ptr<UserDataProtection> protection = Protection(storage);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    Result<privatefile::PrivateFileLease> lease = privatefile::AcquirePrivateFileLease(root_path_ + ".guard");
    char c = lease ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  // The holder goes however the test ends.
  struct Reap {
    explicit Reap(pid_t p) : pid(p) {}
    Reap(const Reap&) = delete;
    Reap& operator=(const Reap&) = delete;
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  };
  std::optional<Reap> reap(std::in_place, holder);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  close(ready[0]);
  close(ready[1]);
  Result<Wrapped> refused = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
  Status removed = protection->Remove(ctx_, "kiv-connect-vault-auto-v1-00112233445566778899aabbccddeeff");
  reap.reset();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrProtectionFailed()));
  EXPECT_EQ(storage->Calls(KeyStorageCall::kCreatePersistedKey), 0);
  EXPECT_FALSE(removed);
  EXPECT_TRUE(protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM)));
}

// Recovery on a TPM whose key was deleted: a new root is staged beside the old one, the old file
// copied aside, and only Commit installs it; Close before Commit takes the staged root and its key
// away again.
TEST_F(TpmProtectionTest, RecoveryReplacesARootWhoseKeyIsGone) {
  Result<std::unique_ptr<ks::testing::Swtpm>> server = ks::testing::Swtpm::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto storage =
      std::make_shared<ks::TpmKeyStorage>(ks::TpmKeyStorageConfig{(*server)->Tcti(), (*server)->dir() + "/keys",
                                                                  std::string(kUser)});
  std::unique_ptr<UserDataProtection> protection = Protection(storage);
  Result<Wrapped> first = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
  ASSERT_TRUE(first) << first.error().Text();
  Status written = privatefile::WritePrivateFile(folder_ + "/credentials.vault.autounlock", first->envelope);
  ASSERT_TRUE(written) << written.error().Text();
  // Never from the TPM to the data protection, and nothing is touched.
  Result<std::unique_ptr<RecoveryWrap>> downgrade =
      protection->PrepareRecovery(ctx_, BlankHeader(), Key(3), std::string(kMechanismDPAPI));
  ASSERT_FALSE(downgrade);
  EXPECT_TRUE(Is(downgrade.error(), ErrProtectionFailed())) << downgrade.error().Text();
  EXPECT_FALSE(Exists(root_path_ + ".next"));

  DeleteKey(*storage, first->info.RootRef);
  const std::string old_root = ReadText(root_path_);
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "closed before the commit");
    Result<std::unique_ptr<RecoveryWrap>> wrap =
        protection->PrepareRecovery(ctx_, BlankHeader(), Key(3), std::string(kMechanismTPM));
    ASSERT_TRUE(wrap) << wrap.error().Text();
    Wrapped staged = (*wrap)->Envelope();
    EXPECT_EQ(staged.info.Mechanism, kMechanismTPM);
    EXPECT_NE(staged.info.RootRef, first->info.RootRef);
    EXPECT_TRUE(Exists(root_path_ + ".next"));
    EXPECT_TRUE(HoldsKey(*storage, staged.info.RootRef));
    EXPECT_EQ(ReadText(CopyPath(staged.info.RootRef)), old_root);
    Result<Unwrapped> candidate = (*wrap)->UnwrapCandidate(ctx_, staged.envelope);
    ASSERT_TRUE(candidate) << candidate.error().Text();
    EXPECT_TRUE(EqualKey(candidate->vault_key.View(), Key(3).View()));
    EXPECT_EQ(ReadText(root_path_), old_root);
    if (!commit) {
      ASSERT_TRUE((*wrap)->Close());
      EXPECT_FALSE(Exists(root_path_ + ".next"));
      EXPECT_FALSE(HoldsKey(*storage, staged.info.RootRef));
      EXPECT_EQ(ReadText(root_path_), old_root);
      EXPECT_FALSE((*wrap)->UnwrapCandidate(ctx_, staged.envelope));
      continue;
    }
    ASSERT_TRUE((*wrap)->Commit(ctx_));
    ASSERT_TRUE((*wrap)->Finalize(ctx_));
    ASSERT_TRUE((*wrap)->Close());
    ASSERT_TRUE((*wrap)->Close());
    EXPECT_FALSE(Exists(root_path_ + ".next"));
    EXPECT_EQ(protection->Inspect(ctx_)->RootRef, staged.info.RootRef);
    Result<Unwrapped> back = protection->UnwrapExisting(ctx_, staged.envelope);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(EqualKey(back->vault_key.View(), Key(3).View()));
  }
  EXPECT_EQ(storage->OpenHandles(), 0u);
}

// A recovery whose TPM root still unseals keeps it, for either mechanism asked for, and writes
// nothing.
TEST_F(TpmProtectionTest, RecoveryKeepsATPMRootThatStillUnseals) {
  auto storage = Software();
  std::unique_ptr<UserDataProtection> protection = Protection(storage);
  Result<Wrapped> first = protection->CreateWrap(ctx_, BlankHeader(), Key(2), std::string(kMechanismTPM));
  ASSERT_TRUE(first) << first.error().Text();
  const std::string before = ReadText(root_path_);
  Result<std::unique_ptr<RecoveryWrap>> wrap =
      protection->PrepareRecovery(ctx_, BlankHeader(), Key(3), std::string(kMechanismTPM));
  ASSERT_TRUE(wrap) << wrap.error().Text();
  EXPECT_EQ((*wrap)->Envelope().info, first->info);
  Result<Unwrapped> candidate = (*wrap)->UnwrapCandidate(ctx_, (*wrap)->Envelope().envelope);
  ASSERT_TRUE(candidate) << candidate.error().Text();
  EXPECT_TRUE(EqualKey(candidate->vault_key.View(), Key(3).View()));
  ASSERT_TRUE((*wrap)->Commit(ctx_));
  ASSERT_TRUE((*wrap)->Finalize(ctx_));
  ASSERT_TRUE((*wrap)->Close());
  EXPECT_EQ(ReadText(root_path_), before);
  EXPECT_FALSE(Exists(root_path_ + ".next"));
  EXPECT_EQ(storage->Calls(KeyStorageCall::kCreatePersistedKey), 1);
}

}  // namespace
}  // namespace kiv::clients::vault::autounlock
