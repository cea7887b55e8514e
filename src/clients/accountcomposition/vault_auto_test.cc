#include "clients/accountcomposition/vault_auto.h"

#include <condition_variable>
#include <ostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "clients/currentstate/frontier.h"
#include "clients/sessions/manager.h"
#include "clients/streamsessions/ruzozar_authority.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/automatic_testing.h"
#include "clients/vault/service/fake_protection_testing.h"
#include "clients/vault/store/store.h"
#include "clients/vault/store/store_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace autounlock = vault::autounlock;
namespace privatefile = vault::privatefile;
using desktopstate::ErrDocumentAuthorityRevoked;
using desktopstate::NewDocument;
using vault::testing::FakeProtection;
using vault::testing::kCheap;

const std::string kPass = "correct horse battery";

}  // namespace

void PrintTo(const DesktopVaultAutoStatus& status, std::ostream* os) {
  *os << "{" << status.State << ", " << status.Mechanism << ", " << status.Reason << "}";
}

namespace {

// A data-protection vault that reports why the TPM was not used.
class ReasonProtection : public FakeProtection, public TPMReasonSource {
 public:
  std::string TPMUnavailableReason() override { return reason; }
  std::string reason;
};

// A gate the attempt's unwrap waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void AwaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class CountingPurge : public desktopstate::DevicePurgeWorker {
 public:
  void cancel() override {}
  std::shared_ptr<sync::Signal> done() override { return nullptr; }
  void kick() override { ++kicks; }
  std::atomic<int> kicks{0};
};

class VaultAutoTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime_->Vault = std::make_unique<vault::Service>(path_, kCheap);
  }
  void TearDown() override {
    if (runtime_) runtime_->Close();
  }
  std::shared_ptr<vaultAutoRuntime> Install(std::shared_ptr<FakeProtection> protection) {
    protection_ = protection;
    auto automatic = std::make_shared<vaultAutoRuntime>(*runtime_->Vault, protection, clock_);
    runtime_->vaultAuto = automatic;
    return automatic;
  }
  // An automatic vault made beforehand with the protection, then locked.
  void EnrolBeforehand(FakeProtection& protection) {
    vault::Service service(path_, kCheap);
    Result<vault::AutoUnlockResult> made =
        vault::testing::CreateAutomatically(service, Context::Background(), &protection);
    ASSERT_TRUE(made) << made.error().Text();
    ASSERT_TRUE(service.Lock());
  }
  void AwaitAttempt(vaultAutoRuntime& automatic) {
    std::shared_ptr<sync::Signal> done = automatic.AttemptDone();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->Wait(Context::Background()));
  }

  FakeClock clock_;
  std::shared_ptr<FakeProtection> protection_;
  std::unique_ptr<desktopstate::Runtime> runtime_;
};

TEST_F(VaultAutoTest, StatusShowsTheMechanismAndTheReasonForDataProtection) {
  auto protection = std::make_shared<ReasonProtection>();
  std::shared_ptr<vaultAutoRuntime> automatic = Install(protection);
  EXPECT_EQ(vaultAutoStatus(*runtime_), (DesktopVaultAutoStatus{"manual", "none", "none"}));

  struct Row {
    const char* name;
    std::string state, reason, mechanism, reported;
    DesktopVaultAutoStatus shown;
  };
  const std::vector<Row> rows = {
      {"tpm", "enabled", "none", "windows-tpm", "", {"enabled", "windows-tpm", "none"}},
      {"mechanism kept", "failed", "enrollment-failed", "", "", {"failed", "windows-tpm", "enrollment-failed"}},
      {"dpapi", "enabled", "none", "windows-dpapi", "", {"enabled", "windows-dpapi", "tpm-retained-dpapi"}},
      {"dpapi acl", "enabled", "none", "windows-dpapi", "tpm-key-acl-refused",
       {"enabled", "windows-dpapi", "tpm-key-acl-refused"}},
      {"dpapi qualification", "enabled", "none", "windows-dpapi", "tpm-key-qualification-refused",
       {"enabled", "windows-dpapi", "tpm-key-qualification-refused"}},
      {"dpapi unknown reason", "enabled", "none", "windows-dpapi", "tpm-on-fire",
       {"enabled", "windows-dpapi", "tpm-retained-dpapi"}},
      {"dpapi kept, other reason", "failed", "recovery-required", "", "tpm-key-acl-refused",
       {"failed", "windows-dpapi", "recovery-required"}},
      {"manual keeps dpapi", "manual", "none", "", "", {"manual", "windows-dpapi", "tpm-retained-dpapi"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    protection->reason = row.reported;
    autounlock::ProtectionInfo info;
    info.Mechanism = row.mechanism;
    automatic->setVaultAutoStatus(row.state, row.reason, info);
    EXPECT_EQ(vaultAutoStatus(*runtime_), row.shown);
  }
}

TEST_F(VaultAutoTest, NoAutomaticRuntimeHasNoStatus) {
  EXPECT_EQ(vaultAutoStatus(*runtime_), std::nullopt);
}

TEST_F(VaultAutoTest, StartupWithoutAVaultCreatesOneThroughTheProtection) {
  ASSERT_TRUE(privatefile::RemovePrivateFile(path_));
  std::shared_ptr<vaultAutoRuntime> automatic = Install(std::make_shared<FakeProtection>());
  automatic->StartVaultAutoUnlock(*runtime_);
  ASSERT_NO_FATAL_FAILURE(AwaitAttempt(*automatic));
  EXPECT_EQ(automatic->status(), (DesktopVaultAutoStatus{"enabled", "windows-dpapi", "tpm-retained-dpapi"}));
  EXPECT_TRUE(runtime_->Vault->State().Unlocked);
  EXPECT_TRUE(privatefile::PrivateFileInfo(path_));
  // The attempt runs once per Runtime.
  ASSERT_TRUE(runtime_->Vault->Lock());
  EXPECT_FALSE(automatic->prepareVaultAutoStart(*runtime_));
}

// An attempt slower than 3 seconds shows manual meanwhile and still ends enabled.
TEST_F(VaultAutoTest, SlowStartupShowsManualAfterThreeSecondsThenEnabled) {
  auto protection = std::make_shared<FakeProtection>();
  protection->tpm = FakeProtection::Tpm::kWorks;
  ASSERT_NO_FATAL_FAILURE(EnrolBeforehand(*protection));
  Gate gate;
  protection->on_unwrap = [&] { gate.Enter(); };
  std::shared_ptr<vaultAutoRuntime> automatic = Install(protection);
  automatic->StartVaultAutoUnlock(*runtime_);
  gate.AwaitEntered();
  EXPECT_EQ(automatic->status(), (DesktopVaultAutoStatus{"pending", "windows-tpm", "none"}));
  clock_.Advance(kVaultAutoPendingLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(automatic->status().State, "pending");
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(automatic->status(), (DesktopVaultAutoStatus{"manual", "windows-tpm", "none"}));
  gate.Open();
  ASSERT_NO_FATAL_FAILURE(AwaitAttempt(*automatic));
  EXPECT_EQ(automatic->status(), (DesktopVaultAutoStatus{"enabled", "windows-tpm", "none"}));
  EXPECT_TRUE(runtime_->Vault->State().Unlocked);
}

// Moving to the background while the attempt runs: its commit is refused, the vault stays
// locked and the status ends manual.
TEST_F(VaultAutoTest, BackgroundDuringStartupRefusesTheCommit) {
  auto protection = std::make_shared<FakeProtection>();
  ASSERT_NO_FATAL_FAILURE(EnrolBeforehand(*protection));
  std::shared_ptr<vaultAutoRuntime> automatic = Install(protection);
  protection->on_unwrap = [&] {
    std::lock_guard background(runtime_->backgroundMu);
    std::lock_guard lock(runtime_->mu);
    runtime_->suspended = true;
    (void)runtime_->retireVaultAutoLocked();
  };
  automatic->StartVaultAutoUnlock(*runtime_);
  ASSERT_NO_FATAL_FAILURE(AwaitAttempt(*automatic));
  EXPECT_FALSE(runtime_->Vault->State().Unlocked);
  EXPECT_EQ(automatic->status().State, "manual");
  // Retirement is permanent.
  {
    std::lock_guard lock(runtime_->mu);
    runtime_->suspended = false;
  }
  EXPECT_FALSE(automatic->prepareVaultAutoStart(*runtime_));
}

TEST_F(VaultAutoTest, FailedStartupStatusFollowsPreferenceAndEnvelope) {
  struct Row {
    const char* name;
    bool envelope;  // a corrupt envelope beside the vault
    const char* preference;
    DesktopVaultAutoStatus shown;
  };
  const std::vector<Row> rows = {
      {"no envelope, no preference", false, nullptr, {"manual", "none", "none"}},
      {"corrupt envelope", true, nullptr, {"failed", "none", "recovery-required"}},
      {"corrupt envelope, manual preference", true, R"({"version":1,"unlockMode":"manual"})",
       {"manual", "none", "none"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runtime_.reset();
    ASSERT_TRUE(privatefile::RemovePrivateFile(path_));
    ASSERT_TRUE(privatefile::RemovePrivateFile(vault::AutoPath(path_)));
    ASSERT_TRUE(privatefile::RemovePrivateFile(vault::AutoPreferencePath(path_)));
    SetUp();
    {
      Result<std::unique_ptr<vault::Store>> store = vault::Store::Create(path_, AsBytes(kPass), kCheap);
      ASSERT_TRUE(store) << store.error().Text();
      (*store)->Close();
    }
    if (row.envelope) {
      ASSERT_TRUE(privatefile::WritePrivateFile(vault::AutoPath(path_), AsBytes("not an envelope")));
    }
    if (row.preference) {
      ASSERT_TRUE(privatefile::WritePrivateFile(vault::AutoPreferencePath(path_), AsBytes(row.preference)));
    }
    std::shared_ptr<vaultAutoRuntime> automatic = Install(std::make_shared<FakeProtection>());
    automatic->StartVaultAutoUnlock(*runtime_);
    ASSERT_NO_FATAL_FAILURE(AwaitAttempt(*automatic));
    EXPECT_EQ(automatic->status(), row.shown);
    EXPECT_FALSE(runtime_->Vault->State().Unlocked);
  }
}

// A pairing exposure as the link vault lock visits it; it has no pairing running.
struct VisitedPairing final : desktopstate::RuzOzarPairingExposure, streamsessions::VaultLockExposure {
  void Close() override {}
  void Retire() override {}
  std::optional<std::string> CurrentPairingState() override { return std::nullopt; }
  std::shared_ptr<sync::Signal> FailPairingForVaultLock() override {
    ++visits;
    return nullptr;
  }
  int visits = 0;
};

TEST_F(VaultAutoTest, StaleUnlockIsLockedAgain) {
  auto pairing = std::make_shared<VisitedPairing>();
  runtime_->ruzOzarExposures.insert(pairing);
  ASSERT_TRUE(privatefile::RemovePrivateFile(path_));
  auto purge = std::make_shared<CountingPurge>();
  runtime_->devicePurge = purge;
  auto document = NewDocument("doc", 1, nullptr);
  ASSERT_TRUE(runtime_->Vault->Unlock(Context::Background(), true, AsBytes(kPass)));
  std::uint64_t epoch = runtime_->Vault->State().Epoch;
  ASSERT_TRUE(completeVaultUnlock(*runtime_, Context::Background(), document, epoch));
  EXPECT_EQ(purge->kicks, 1);
  EXPECT_TRUE(runtime_->Vault->State().Unlocked);

  // A newer epoch than the one completed is not locked by the stale completion of the old one.
  document->Revoke();
  Status stale = completeVaultUnlock(*runtime_, Context::Background(), document, epoch + 1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrDocumentAuthorityRevoked()));
  EXPECT_TRUE(runtime_->Vault->State().Unlocked);

  EXPECT_EQ(pairing->visits, 0);

  // The stale completion locks the vault through the link: its pairings are failed first.
  stale = completeVaultUnlock(*runtime_, Context::Background(), document, epoch);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrDocumentAuthorityRevoked()));
  EXPECT_FALSE(runtime_->Vault->State().Unlocked);
  EXPECT_EQ(purge->kicks, 1);
  EXPECT_EQ(pairing->visits, 1);

  // A live request whose vault was locked meanwhile gets the vault's refusal.
  auto live = NewDocument("live", 1, nullptr);
  EXPECT_FALSE(completeVaultUnlock(*runtime_, Context::Background(), live, epoch));
  EXPECT_EQ(purge->kicks, 1);
  runtime_->ruzOzarExposures.clear();
}

TEST_F(VaultAutoTest, ClosedRuntimeStartsNothing) {
  std::shared_ptr<vaultAutoRuntime> automatic = Install(std::make_shared<FakeProtection>());
  {
    std::lock_guard lock(runtime_->mu);
    runtime_->closed = true;
  }
  EXPECT_FALSE(automatic->prepareVaultAutoStart(*runtime_));
  EXPECT_FALSE(automatic->AttemptDone());
  {
    std::lock_guard lock(runtime_->mu);
    runtime_->closed = false;
  }
}

}  // namespace
}  // namespace kiv::clients::accountcomposition

namespace kiv::clients::accountcomposition {
namespace {

// Secure controls that answer consent prompts from a script and record the kinds asked.
class ScriptedControls : public platform::secureinput::SecureControls {
 public:
  Result<platform::secureinput::SecureResult> Request(const Context&,
                                                      const platform::secureinput::SecureRequest& request) override {
    kinds.push_back(request.Kind);
    if (answers.empty()) return Fail(Error::New("no answer scripted"));
    platform::secureinput::SecureResult answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  std::vector<platform::secureinput::SecureResult> answers;
  std::vector<std::string> kinds;
};

platform::secureinput::SecureResult Answer(bool confirmed, bool manual, bool cancelled) {
  platform::secureinput::SecureResult result;
  result.Confirmed = confirmed;
  result.ManualMode = manual;
  result.Cancelled = cancelled;
  return result;
}

const vault::CommitFunction kRunStep = [](const vault::Step& step) { return step(); };

class VaultEnrolTest : public VaultAutoTest {
 protected:
  void SetUp() override {
    VaultAutoTest::SetUp();
    ASSERT_TRUE(privatefile::RemovePrivateFile(path_));
    runtime_->controls = &controls_;
    automatic_ = Install(std::make_shared<FakeProtection>());
    ASSERT_TRUE(runtime_->Vault->Unlock(Context::Background(), true, AsBytes(kPass)));
    epoch_ = runtime_->Vault->State().Epoch;
  }
  Status Enrol(bool explicit_request) {
    return enrollVaultAutomatic(*runtime_, Context::Background(), document_, epoch_, kRunStep, explicit_request,
                                AsBytes(kPass));
  }
  // A new vault, Runtime and script for the next row of a table (the first row uses the test's own).
  void Fresh() {
    if (used_) {
      TearDown();
      automatic_.reset();  // it refers to the Runtime's vault
      runtime_.reset();
      controls_ = ScriptedControls();
      SetUp();
    }
    used_ = true;
  }
  ScriptedControls controls_;
  bool used_ = false;
  std::shared_ptr<vaultAutoRuntime> automatic_;
  std::shared_ptr<desktopstate::Document> document_ = NewDocument("doc", 1, nullptr);
  std::uint64_t epoch_ = 0;
};

// Without a TPM on a machine with nothing enrolled, the TPM consent is followed by a DPAPI one.
TEST_F(VaultEnrolTest, TPMUnavailableAsksForTheDataProtectionConsent) {
  controls_.answers = {Answer(true, false, false), Answer(true, false, false)};
  ASSERT_TRUE(Enrol(false));
  EXPECT_EQ(controls_.kinds, (std::vector<std::string>{"vault.auto.consent", "vault.dpapi.consent"}));
  EXPECT_EQ(automatic_->status(), (DesktopVaultAutoStatus{"enabled", "windows-dpapi", "tpm-retained-dpapi"}));
  Result<vault::AutoPreference> preference = vault::ReadAutoPreference(path_);
  ASSERT_TRUE(preference) << preference.error().Text();
  EXPECT_EQ(preference->UnlockMode, "automatic");

  // The user has chosen: a later unlock makes no new offer; an explicit request asks again.
  controls_.kinds.clear();
  ASSERT_TRUE(Enrol(false));
  EXPECT_TRUE(controls_.kinds.empty());
  controls_.answers = {Answer(false, false, true)};
  Status cancelled = Enrol(true);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrVaultEnrollmentCancelled()));
  EXPECT_EQ(controls_.kinds, (std::vector<std::string>{"vault.dpapi.consent"}));
  EXPECT_EQ(automatic_->status().State, "enabled");
}

TEST_F(VaultEnrolTest, ManualAnswerDisablesAutomaticUnlock) {
  automatic_->setVaultAutoStatus("failed", "recovery-required", {});
  // The manual choice wins even when confirmed is also set.
  controls_.answers = {Answer(true, true, false)};
  ASSERT_TRUE(Enrol(false));
  EXPECT_EQ(automatic_->status(), (DesktopVaultAutoStatus{"manual", "none", "none"}));
  Result<vault::AutoPreference> preference = vault::ReadAutoPreference(path_);
  ASSERT_TRUE(preference) << preference.error().Text();
  EXPECT_EQ(preference->UnlockMode, "manual");
  EXPECT_FALSE(privatefile::PrivateFileInfo(vault::AutoPath(path_)));
}

TEST_F(VaultEnrolTest, UnansweredConsentIsCancelledAndChangesNothing) {
  for (auto answer : {Answer(false, false, true), Answer(false, false, false), Answer(true, false, true)}) {
    controls_.answers = {answer};
    Status cancelled = Enrol(false);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(Is(cancelled.error(), ErrVaultEnrollmentCancelled()));
    EXPECT_EQ(automatic_->status(), (DesktopVaultAutoStatus{"manual", "none", "none"}));
    EXPECT_FALSE(vault::ReadAutoPreference(path_));
  }
}

// A protection whose inspections and wraps fail when a test says so.
class FaultyProtection : public FakeProtection {
 public:
  Result<autounlock::ProtectionInfo> Inspect(const Context& ctx) override {
    if (inspect_error) return Fail(*inspect_error);
    return FakeProtection::Inspect(ctx);
  }
  Result<autounlock::ProtectionInfo> InspectRecovery(const Context& ctx) override {
    if (recovery_inspect_error) return Fail(*recovery_inspect_error);
    return FakeProtection::Inspect(ctx);
  }
  Result<autounlock::Wrapped> CreateWrap(const Context& ctx, const autounlock::Header& header, const Secret& vault_key,
                                         const autounlock::Mechanism& mechanism) override {
    if (mechanism == fail_mechanism) return Fail(Error::New("wrap refused"));
    return FakeProtection::CreateWrap(ctx, header, vault_key, mechanism);
  }
  Result<std::unique_ptr<autounlock::RecoveryWrap>> PrepareRecovery(const Context& ctx,
                                                                   const autounlock::Header& header,
                                                                   const Secret& vault_key,
                                                                   const autounlock::Mechanism& mechanism) override {
    if (prepare_fails) return Fail(Error::New("recovery wrap refused"));
    return FakeProtection::PrepareRecovery(ctx, header, vault_key, mechanism);
  }
  std::optional<Error> inspect_error;
  std::optional<Error> recovery_inspect_error;
  std::string fail_mechanism;
  bool prepare_fails = false;
};

// An inspection that fails with anything but "nothing enrolled" fails the enrolment before any
// consent is asked; an explicit request inspects through the recovery protection.
TEST_F(VaultEnrolTest, FailedInspectionFailsTheEnrolment) {
  const Error broken = Error::New("protection unreachable");
  struct Row {
    const char* name;
    bool explicit_request;
    bool inspect_fails;
    bool recovery_inspect_fails;
    bool want_failed;
  };
  const Row rows[] = {
      {"offer, inspection fails", false, true, false, true},
      {"explicit, recovery inspection fails", true, false, true, true},
      {"offer, only the recovery inspection fails", false, false, true, false},
      {"explicit, only the plain inspection fails", true, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    auto protection = std::make_shared<FaultyProtection>();
    protection->tpm = FakeProtection::Tpm::kWorks;
    if (row.inspect_fails) protection->inspect_error = broken;
    if (row.recovery_inspect_fails) protection->recovery_inspect_error = broken;
    automatic_ = Install(protection);
    controls_.answers = {Answer(true, false, false)};
    Status enrolled = Enrol(row.explicit_request);
    if (row.want_failed) {
      ASSERT_FALSE(enrolled);
      EXPECT_TRUE(Is(enrolled.error(), broken));
      EXPECT_EQ(automatic_->status(), (DesktopVaultAutoStatus{"failed", "none", "enrollment-failed"}));
      EXPECT_TRUE(controls_.kinds.empty());
      EXPECT_FALSE(privatefile::PrivateFileInfo(vault::AutoPath(path_)));
    } else {
      ASSERT_TRUE(enrolled) << enrolled.error().Text();
      EXPECT_EQ(automatic_->status().State, "enabled");
      EXPECT_EQ(controls_.kinds, std::vector<std::string>{"vault.auto.consent"});
    }
  }
}

// A confirmed enrolment whose wrap fails records the failure and returns the vault's error.
TEST_F(VaultEnrolTest, FailedEnrolmentRecordsTheFailure) {
  struct Row {
    const char* name;
    bool explicit_request;
    FakeProtection::Tpm tpm;
    std::string fail_mechanism;
    bool prepare_fails;
    std::vector<std::string> kinds;
  };
  const std::string tpm(autounlock::kMechanismTPM);
  const std::string dpapi(autounlock::kMechanismDPAPI);
  const std::vector<Row> rows = {
      {"the TPM wrap fails", false, FakeProtection::Tpm::kWorks, tpm, false, {"vault.auto.consent"}},
      {"no TPM, then the data-protection wrap fails", false, FakeProtection::Tpm::kUnavailable, dpapi, false,
       {"vault.auto.consent", "vault.dpapi.consent"}},
      {"explicit, the recovery wrap fails", true, FakeProtection::Tpm::kWorks, "", true, {"vault.auto.consent"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    auto protection = std::make_shared<FaultyProtection>();
    protection->tpm = row.tpm;
    protection->fail_mechanism = row.fail_mechanism;
    protection->prepare_fails = row.prepare_fails;
    automatic_ = Install(protection);
    controls_.answers = {Answer(true, false, false), Answer(true, false, false)};
    Status enrolled = Enrol(row.explicit_request);
    ASSERT_FALSE(enrolled);
    EXPECT_FALSE(Is(enrolled.error(), ErrVaultEnrollmentCancelled()));
    EXPECT_EQ(automatic_->status(), (DesktopVaultAutoStatus{"failed", "none", "enrollment-failed"}));
    EXPECT_EQ(controls_.kinds, row.kinds);
    EXPECT_FALSE(privatefile::PrivateFileInfo(vault::AutoPath(path_)));
    // The vault stays open at its epoch: only automatic unlock failed.
    EXPECT_EQ(runtime_->Vault->State().Epoch, epoch_);
  }
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
