// The vault kinds of the native interaction with the account composition's
// automatic-unlock state and its local vault custody: "vault.automatic" enrols
// and "vault.manual" turns automatic unlock off after the passphrase is
// verified, an ordinary unlock offers automatic unlock while the user has not
// chosen, an unlock nobody wants any more is locked again, and
// "vault.create"/"vault.unlock" go through an unlock intent that records how
// the vault file is protected. Over the user-scoped protection the program
// gives (a TPM on swtpm, or the data protection alone) an unlock enrols, the
// next start opens the vault without the passphrase, a lost TPM key is
// recovered with it, and without a TPM the offer falls back to the data
// protection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/accountcomposition/local_vault.h"
#include "clients/accountcomposition/vault_auto.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/session_runtime.h"
#include "clients/focus/arbiter.h"
#include "clients/sessions/manager.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/fake_protection_testing.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/keystorage/keystorage.h"
#include "platform/keystorage/swtpm_testing.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::accountcomposition {
// The status as its three texts in test failures.
void PrintTo(const DesktopVaultAutoStatus& status, std::ostream* os) {
  *os << "{" << status.State << ", " << status.Mechanism << ", " << status.Reason << "}";
}
}  // namespace kiv::clients::accountcomposition

namespace kiv::clients::desktop {
namespace {

namespace ac = accountcomposition;
namespace si = platform::secureinput;
namespace au = vault::autounlock;
namespace privatefile = vault::privatefile;
using vault::testing::FakeProtection;

constexpr std::string_view kPassphrase = "the vault passphrase";

// The secure input: the typed secret for a vault kind, `consent` for a consent
// prompt, and a refusal of a key-store vault when `refuse_root` is set (as this
// platform's dialog refuses it).
struct Dialog final : si::SecureControls {
  enum class Answer { kConfirm, kManual, kCancel };
  Result<si::SecureResult> Request(const Context&, const si::SecureRequest& request) override {
    asked.push_back(request.Kind);
    roots.push_back(request.LocalVaultRoot);
    if (request.LocalVaultRoot && refuse_root) return Fail(si::ErrNativeSecureInputUnavailable());
    si::SecureResult r;
    const bool consent = request.Kind == si::kVaultAutoConsent || request.Kind == si::kVaultDpapiConsent;
    if (consent) {
      r.Confirmed = answer == Answer::kConfirm;
      r.ManualMode = answer == Answer::kManual;
      r.Cancelled = answer == Answer::kCancel;
      return r;
    }
    if (during) during();
    r.Confirmed = true;
    r.Secret = Bytes(AsBytes(secret).begin(), AsBytes(secret).end());
    return r;
  }
  std::string secret = std::string(kPassphrase);
  Answer answer = Answer::kConfirm;
  bool refuse_root = false;
  std::function<void()> during;
  std::vector<std::string> asked;
  std::vector<bool> roots;
};

// A protection that cannot wrap a vault key.
struct FailingProtection final : FakeProtection {
  Result<vault::autounlock::Wrapped> CreateWrap(const Context&, const vault::autounlock::Header&, const Secret&,
                                                const vault::autounlock::Mechanism&) override {
    return Fail(Error::New("protection exploded"));
  }
  Result<std::unique_ptr<vault::autounlock::RecoveryWrap>> PrepareRecovery(
      const Context&, const vault::autounlock::Header&, const Secret&, const vault::autounlock::Mechanism&) override {
    return Fail(Error::New("protection exploded"));
  }
};

// The platform key store of the local vault root key.
struct FakeKey final : ac::LocalVaultKey {
  Result<Secret> CreateIfAbsent(const Context&) override {
    if (!stored) stored = Secret::Random(ac::kRootKeySize);
    return stored->Clone();
  }
  Result<Secret> LoadExisting(const Context&) override {
    ++loads;
    if (!stored) return Fail(ac::ErrLocalVaultKeyMissing());
    return stored->Clone();
  }
  std::optional<Secret> stored;
  int loads = 0;
};

// The account services; only the link vault lock is used here, and it locks the
// vault.
struct LockingCustody final : desktopstate::CustodyServices {
  Result<std::shared_ptr<desktopstate::VaultAutoRuntime>> NewVaultAuto(desktopstate::Runtime&,
                                                                       std::shared_ptr<void>) override {
    return Fail(Error::New("unused"));
  }
  Result<std::shared_ptr<desktopstate::LocalVaultCustody>> newLocalVaultCustody(const std::string&,
                                                                                std::shared_ptr<void>) override {
    return Fail(Error::New("unused"));
  }
  std::shared_ptr<desktopstate::DeviceMetadataSecrets> DeviceMetadataSecretsFor(const std::string&) override {
    return nullptr;
  }
  Result<std::shared_ptr<desktopstate::DeviceAuthority>> newDeviceAuthority(
      const std::string&, std::shared_ptr<desktopstate::DeviceMetadataSecrets>) override {
    return Fail(Error::New("unused"));
  }
  Result<std::shared_ptr<desktopstate::SyncAccountCustody>> newSharedSyncAccountCustody(
      const std::string&, std::shared_ptr<desktopstate::DeviceAuthority>,
      std::shared_ptr<desktopstate::DeviceMetadataSecrets>) override {
    return Fail(Error::New("unused"));
  }
  std::shared_ptr<desktopstate::DevicePurgeWorker> newDevicePurgeWorker(desktopstate::Runtime&) override {
    return nullptr;
  }
  Result<std::shared_ptr<desktopstate::LibraryScopes>> NewLibraryScopes(
      std::shared_ptr<desktopstate::SyncAccountCustody>, std::shared_ptr<desktopstate::DeviceAuthority>) override {
    return Fail(Error::New("unused"));
  }
  Status lockRuzOzarVault(desktopstate::Runtime& runtime) override {
    ++locks;
    return runtime.Vault->Lock();
  }
  std::atomic<int> locks{0};
};

class NativeVaultTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime->Vault = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    runtime->Focus = std::make_unique<focus::FocusArbiter>();
    runtime->controls = &dialog;
    runtime->custody = &custody;
    control = std::make_unique<SessionControl>(*runtime);
    doc = desktopstate::NewDocument("doc-1", 1, nullptr);
    ASSERT_TRUE(runtime->admit(doc));
  }
  void TearDown() override {
    if (runtime) runtime->Close();
  }
  // A passphrase vault made beforehand, then locked.
  void MakeLockedVault() {
    ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), true, AsBytes(kPassphrase)));
    ASSERT_TRUE(runtime->Vault->Lock());
  }
  std::shared_ptr<ac::vaultAutoRuntime> InstallAutomatic(std::shared_ptr<FakeProtection> with = nullptr) {
    protection = with ? std::move(with) : std::make_shared<FakeProtection>();
    protection->tpm = FakeProtection::Tpm::kWorks;
    auto automatic = std::make_shared<ac::vaultAutoRuntime>(*runtime->Vault, protection, clock);
    runtime->vaultAuto = automatic;
    return automatic;
  }
  Result<SessionControl::NativeInteractionResult> Ask(const std::string& kind) {
    return control->NativeInteraction(Context::Background(), doc, kind, "", "");
  }
  bool Exists(const std::string& path) { return static_cast<bool>(privatefile::PrivateFileInfo(path)); }

  FakeClock clock;
  Dialog dialog;
  LockingCustody custody;
  std::shared_ptr<FakeProtection> protection;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<SessionControl> control;
  std::shared_ptr<Document> doc;
};

TEST_F(NativeVaultTest, AutomaticEnrolsAfterTheUnlockAndManualTurnsItOffOnlyForTheRightPassphrase) {
  ASSERT_NO_FATAL_FAILURE(MakeLockedVault());
  std::shared_ptr<ac::vaultAutoRuntime> automatic = InstallAutomatic();

  Result<SessionControl::NativeInteractionResult> on = Ask("vault.automatic");
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_FALSE(on->Cancelled);
  EXPECT_TRUE(runtime->Vault->State().Unlocked) << "a locked vault is unlocked with the passphrase first";
  EXPECT_EQ(dialog.asked, (std::vector<std::string>{"vault.automatic", "vault.auto.consent"}));
  EXPECT_EQ(automatic->status().State, "enabled");
  EXPECT_TRUE(Exists(vault::AutoPath(path_))) << "the envelope is written";

  // With the vault open the passphrase is verified, not used to unlock.
  dialog.asked.clear();
  dialog.secret = "not the passphrase";
  Result<SessionControl::NativeInteractionResult> wrong = Ask("vault.manual");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(automatic->status().State, "enabled");
  EXPECT_TRUE(Exists(vault::AutoPath(path_))) << "a wrong passphrase turns nothing off";

  dialog.secret = std::string(kPassphrase);
  Result<SessionControl::NativeInteractionResult> off = Ask("vault.manual");
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(off->Cancelled);
  EXPECT_EQ(automatic->status().State, "manual");
  EXPECT_FALSE(Exists(vault::AutoPath(path_))) << "the envelope is removed";
  Result<vault::AutoPreference> preference = vault::ReadAutoPreference(path_);
  ASSERT_TRUE(preference) << preference.error().Text();
  EXPECT_EQ(preference->UnlockMode, "manual");
  EXPECT_EQ(dialog.asked, (std::vector<std::string>{"vault.manual", "vault.manual"})) << "no consent to turn it off";
  EXPECT_FALSE(runtime->interacting.load());
}

TEST_F(NativeVaultTest, AnUnlockOffersAutomaticUnlockUntilTheUserHasChosen) {
  ASSERT_NO_FATAL_FAILURE(MakeLockedVault());
  std::shared_ptr<ac::vaultAutoRuntime> automatic = InstallAutomatic();

  // Declining the offer is a cancelled interaction; the unlock stands.
  dialog.answer = Dialog::Answer::kCancel;
  Result<SessionControl::NativeInteractionResult> declined = Ask("vault.unlock");
  ASSERT_TRUE(declined) << declined.error().Text();
  EXPECT_TRUE(declined->Cancelled);
  EXPECT_TRUE(runtime->Vault->State().Unlocked);
  EXPECT_EQ(dialog.asked, (std::vector<std::string>{"vault.unlock", "vault.auto.consent"}));

  // Choosing manual records the choice; the next unlock asks nothing more.
  ASSERT_TRUE(runtime->Vault->Lock());
  dialog.answer = Dialog::Answer::kManual;
  Result<SessionControl::NativeInteractionResult> manual = Ask("vault.unlock");
  ASSERT_TRUE(manual) << manual.error().Text();
  EXPECT_FALSE(manual->Cancelled);
  EXPECT_EQ(automatic->status().State, "manual");
  ASSERT_TRUE(runtime->Vault->Lock());
  dialog.asked.clear();
  ASSERT_TRUE(Ask("vault.unlock"));
  EXPECT_EQ(dialog.asked, std::vector<std::string>{"vault.unlock"});
  EXPECT_FALSE(Exists(vault::AutoPath(path_)));
}

TEST_F(NativeVaultTest, AFailedEnrolmentFailsOnlyTheExplicitRequest) {
  ASSERT_NO_FATAL_FAILURE(MakeLockedVault());
  std::shared_ptr<ac::vaultAutoRuntime> automatic = InstallAutomatic(std::make_shared<FailingProtection>());

  Result<SessionControl::NativeInteractionResult> unlocked = Ask("vault.unlock");
  ASSERT_TRUE(unlocked) << "the offer's failure does not fail the unlock: " << unlocked.error().Text();
  EXPECT_TRUE(runtime->Vault->State().Unlocked);
  EXPECT_EQ(automatic->status().State, "failed");
  EXPECT_EQ(automatic->status().Reason, "enrollment-failed");

  Result<SessionControl::NativeInteractionResult> explicit_request = Ask("vault.automatic");
  ASSERT_FALSE(explicit_request);
  EXPECT_EQ(explicit_request.error().Text(), "protection exploded");
  EXPECT_FALSE(runtime->interacting.load());
}

// The Runtime goes to the background while the passphrase is typed: the unlock
// is not wanted any more, so the vault is locked again and nothing is offered.
TEST_F(NativeVaultTest, AnUnlockNobodyWantsAnyMoreIsLockedAgain) {
  ASSERT_NO_FATAL_FAILURE(MakeLockedVault());
  InstallAutomatic();
  dialog.during = [&] {
    std::lock_guard background(runtime->backgroundMu);
    std::lock_guard lock(runtime->mu);
    runtime->suspended = true;
  };
  Result<SessionControl::NativeInteractionResult> r = Ask("vault.unlock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_FALSE(runtime->Vault->State().Unlocked);
  EXPECT_EQ(dialog.asked, std::vector<std::string>{"vault.unlock"});
}

TEST_F(NativeVaultTest, WithoutAutomaticUnlockStateTheAutomaticKindsAreUnavailableBeforeAnyDialog) {
  ASSERT_NO_FATAL_FAILURE(MakeLockedVault());
  for (const char* kind : {"vault.automatic", "vault.manual"}) {
    SCOPED_TRACE(kind);
    Result<SessionControl::NativeInteractionResult> r = Ask(kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "NATIVE_SECURE_INPUT_UNAVAILABLE");
  }
  EXPECT_TRUE(dialog.asked.empty());
}

TEST_F(NativeVaultTest, ANewVaultOfTheLocalCustodyKeepsItsRootInTheKeyStore) {
  auto key = std::make_shared<FakeKey>();
  Result<std::shared_ptr<ac::localVaultCustody>> local = ac::newLocalVaultCustody(path_, key);
  ASSERT_TRUE(local) << local.error().Text();
  runtime->localVaultCustody = *local;
  const std::string mode_path = (*local)->modePath();

  // This platform's dialog refuses a key-store vault: nothing is created or
  // recorded, and the intent's lease is released (the next request prepares
  // again).
  dialog.refuse_root = true;
  Result<SessionControl::NativeInteractionResult> refused = Ask("vault.create");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "NATIVE_SECURE_INPUT_UNAVAILABLE");
  EXPECT_EQ(dialog.roots, std::vector<bool>{true});
  EXPECT_FALSE(Exists(path_));
  EXPECT_FALSE(Exists(mode_path));

  dialog.refuse_root = false;
  Result<SessionControl::NativeInteractionResult> created = Ask("vault.create");
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_TRUE(runtime->Vault->State().Unlocked);
  Result<Secret> mode = privatefile::ReadPrivateFile(mode_path, ac::kModeFileLimit);
  ASSERT_TRUE(mode) << mode.error().Text();
  EXPECT_EQ(ToString(mode->View()), ac::kKeychainRootMode);

  // The typed secret is not the key: any text unlocks through the stored root.
  ASSERT_TRUE(runtime->Vault->Lock());
  dialog.secret = "anything";
  const int loads = key->loads;
  Result<SessionControl::NativeInteractionResult> unlocked = Ask("vault.unlock");
  ASSERT_TRUE(unlocked) << unlocked.error().Text();
  EXPECT_TRUE(runtime->Vault->State().Unlocked);
  EXPECT_GT(key->loads, loads);
  EXPECT_EQ(custody.locks.load(), 0);
  EXPECT_TRUE(runtime->CloseError()) << "the intents closed cleanly";
}

TEST_F(NativeVaultTest, APassphraseVaultOfTheLocalCustodyRecordsItsModeAfterTheFirstUnlock) {
  ASSERT_NO_FATAL_FAILURE(MakeLockedVault());
  auto key = std::make_shared<FakeKey>();
  Result<std::shared_ptr<ac::localVaultCustody>> local = ac::newLocalVaultCustody(path_, key);
  ASSERT_TRUE(local) << local.error().Text();
  runtime->localVaultCustody = *local;
  const std::string mode_path = (*local)->modePath();

  dialog.secret = "not the passphrase";
  Result<SessionControl::NativeInteractionResult> wrong = Ask("vault.unlock");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(custody.locks.load(), 1) << "a failed unlock through the intent locks the link vault";
  EXPECT_FALSE(runtime->Vault->State().Unlocked);
  EXPECT_FALSE(Exists(mode_path)) << "a passphrase mode is recorded only after an unlock";
  EXPECT_EQ(dialog.roots, std::vector<bool>{false});

  dialog.secret = std::string(kPassphrase);
  Result<SessionControl::NativeInteractionResult> unlocked = Ask("vault.unlock");
  ASSERT_TRUE(unlocked) << unlocked.error().Text();
  EXPECT_TRUE(runtime->Vault->State().Unlocked);
  Result<Secret> mode = privatefile::ReadPrivateFile(mode_path, ac::kModeFileLimit);
  ASSERT_TRUE(mode) << mode.error().Text();
  EXPECT_EQ(ToString(mode->View()), ac::kPassphraseMode);
  EXPECT_EQ(custody.locks.load(), 1);
}

// ---- Over the program's user-scoped protection --------------------------------------------------

constexpr std::string_view kUser = "S-1-5-21-7-8-9-1001";

class UserProtectionVaultTest : public NativeVaultTest {
 protected:
  // The program's protection of the vault folder (a new one per start, as in a new process), its
  // "windows-tpm" roots through `storage` when given, and a new automatic-unlock state over it.
  std::shared_ptr<ac::vaultAutoRuntime> InstallUserProtection(std::shared_ptr<platform::KeyStorage> storage) {
    std::optional<au::TpmProtection> tpm;
    if (storage) {
      tpm = au::TpmProtection{std::move(storage), std::string(kUser), [](const std::string&) { return true; }};
    }
    Result<std::shared_ptr<au::UserDataProtection>> made =
        au::NewVaultAutoProtection(dir_, platform::DataProtection(root_->roots()), std::move(tpm));
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return nullptr;
    user = *made;
    auto automatic = std::make_shared<ac::vaultAutoRuntime>(*runtime->Vault, user, clock);
    std::lock_guard lock(runtime->mu);
    runtime->vaultAuto = automatic;
    return automatic;
  }
  // The next start: a new vault service and protection over the same folder, and its one start-up
  // attempt, waited for (at most 60 s); the status it ended with.
  std::optional<ac::DesktopVaultAutoStatus> NextStart(std::shared_ptr<platform::KeyStorage> storage) {
    {
      std::lock_guard lock(runtime->mu);
      runtime->vaultAuto.reset();
    }
    runtime->Vault = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    std::shared_ptr<ac::vaultAutoRuntime> automatic = InstallUserProtection(std::move(storage));
    if (!automatic) return std::nullopt;
    automatic->StartVaultAutoUnlock(*runtime);
    std::shared_ptr<sync::Signal> done = automatic->AttemptDone();
    EXPECT_TRUE(done) << "no start-up attempt ran";
    if (!done) return std::nullopt;
    auto [bounded, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    Status waited = done->Wait(bounded);
    cancel();
    EXPECT_TRUE(waited) << "the start-up attempt did not end within 60 s";
    if (!waited) return std::nullopt;
    return automatic->status();
  }
  static std::shared_ptr<platform::KeyStorage> Tpm(const platform::testing::Swtpm& server, const std::string& keys) {
    return std::make_shared<platform::TpmKeyStorage>(
        platform::TpmKeyStorageConfig{server.Tcti(), keys, std::string(kUser)});
  }
  using S = ac::DesktopVaultAutoStatus;

  std::shared_ptr<au::UserDataProtection> user;
};

TEST_F(UserProtectionVaultTest, OverTheTpmAnUnlockEnrolsTheNextStartOpensAndALostKeyIsRecovered) {
  Result<std::unique_ptr<platform::testing::Swtpm>> server = platform::testing::Swtpm::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const std::string keys = (*server)->dir() + "/keys";
  ASSERT_NO_FATAL_FAILURE(MakeLockedVault());
  std::shared_ptr<ac::vaultAutoRuntime> automatic = InstallUserProtection(Tpm(**server, keys));
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->status(), (S{"manual", "none", "none"}));

  Result<SessionControl::NativeInteractionResult> unlocked = Ask("vault.unlock");
  ASSERT_TRUE(unlocked) << unlocked.error().Text();
  EXPECT_FALSE(unlocked->Cancelled);
  EXPECT_EQ(dialog.asked, (std::vector<std::string>{"vault.unlock", "vault.auto.consent"}));
  EXPECT_EQ(automatic->status(), (S{"enabled", "windows-tpm", "none"}));
  EXPECT_TRUE(Exists(vault::AutoPath(path_)));
  Result<au::ProtectionInfo> inspected = user->Inspect(Context::Background());
  ASSERT_TRUE(inspected) << inspected.error().Text();
  EXPECT_EQ(inspected->Mechanism, "windows-tpm");
  EXPECT_TRUE(inspected->HardwareBacked);

  // The next start opens the vault through the TPM, with no dialog.
  ASSERT_TRUE(runtime->Vault->Lock());
  automatic.reset();  // it stands on this start's vault service
  dialog.asked.clear();
  EXPECT_EQ(NextStart(Tpm(**server, keys)), (S{"enabled", "windows-tpm", "none"}));
  EXPECT_TRUE(runtime->Vault->State().Unlocked);
  EXPECT_TRUE(dialog.asked.empty());

  // Another TPM (its storage root is not the one the key was made under): the key no longer loads,
  // so the start fails for recovery and the vault stays locked.
  ASSERT_TRUE(runtime->Vault->Lock());
  Result<std::unique_ptr<platform::testing::Swtpm>> other = platform::testing::Swtpm::Start();
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(NextStart(Tpm(**other, keys)), (S{"failed", "windows-tpm", "recovery-required"}));
  EXPECT_FALSE(runtime->Vault->State().Unlocked);

  // "vault.automatic" with the passphrase recovers it on a new TPM root, and the start after opens.
  Result<SessionControl::NativeInteractionResult> recovered = Ask("vault.automatic");
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_FALSE(recovered->Cancelled);
  EXPECT_EQ(dialog.asked, (std::vector<std::string>{"vault.automatic", "vault.auto.consent"}));
  EXPECT_EQ(ac::VaultAutoOf(*runtime)->status(), (S{"enabled", "windows-tpm", "none"}));
  Result<au::ProtectionInfo> again = user->Inspect(Context::Background());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Mechanism, "windows-tpm");
  EXPECT_NE(again->RootRef, inspected->RootRef) << "the recovery made a new root";
  ASSERT_TRUE(runtime->Vault->Lock());
  EXPECT_EQ(NextStart(Tpm(**other, keys)), (S{"enabled", "windows-tpm", "none"}));
  EXPECT_TRUE(runtime->Vault->State().Unlocked);
}

TEST_F(UserProtectionVaultTest, WithoutATpmTheOfferFallsBackToTheDataProtectionAndManualTurnsItOff) {
  ASSERT_NO_FATAL_FAILURE(MakeLockedVault());
  std::shared_ptr<ac::vaultAutoRuntime> automatic = InstallUserProtection(nullptr);
  ASSERT_TRUE(automatic);

  // The TPM consent, the TPM's refusal, then the data protection's own consent.
  Result<SessionControl::NativeInteractionResult> unlocked = Ask("vault.unlock");
  ASSERT_TRUE(unlocked) << unlocked.error().Text();
  EXPECT_FALSE(unlocked->Cancelled);
  EXPECT_EQ(dialog.asked, (std::vector<std::string>{"vault.unlock", "vault.auto.consent", "vault.dpapi.consent"}));
  EXPECT_EQ(automatic->status(), (S{"enabled", "windows-dpapi", "tpm-provider-open-refused"}))
      << "the protection's reason for leaving the TPM is shown";

  // The next start's protection has met no TPM refusal of its own.
  ASSERT_TRUE(runtime->Vault->Lock());
  automatic.reset();  // it stands on this start's vault service
  dialog.asked.clear();
  EXPECT_EQ(NextStart(nullptr), (S{"enabled", "windows-dpapi", "tpm-retained-dpapi"}));
  EXPECT_TRUE(runtime->Vault->State().Unlocked);
  EXPECT_TRUE(dialog.asked.empty());

  // "vault.manual" turns it off; the start after leaves the vault to its passphrase.
  Result<SessionControl::NativeInteractionResult> manual = Ask("vault.manual");
  ASSERT_TRUE(manual) << manual.error().Text();
  EXPECT_EQ(ac::VaultAutoOf(*runtime)->status().State, "manual");
  EXPECT_FALSE(Exists(vault::AutoPath(path_)));
  ASSERT_TRUE(runtime->Vault->Lock());
  std::optional<S> after = NextStart(nullptr);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, "manual");
  EXPECT_FALSE(runtime->Vault->State().Unlocked);
}

}  // namespace
}  // namespace kiv::clients::desktop
