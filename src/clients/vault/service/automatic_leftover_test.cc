// What a failure or a record change inside automatic unlock leaves behind for the next call.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>

#include <gtest/gtest.h>

#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/privatefile/kill_points_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/automatic_testing.h"
#include "clients/vault/service/fake_protection_testing.h"
#include "clients/vault/service/service.h"
#include "platform/roots/open_fault_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault {
namespace {

using testing::Exists;
using testing::FakeProtection;
using testing::kCheap;
using testing::kRun;
namespace pf = privatefile;



// On the move that puts g_target in place, a second name is given to it, so the check after the
// move fails once (the disk error after a rename, in effect).
std::string g_target;
bool g_linked = false;
void SecondNameAfterMove(std::string_view step) {
  if (step != "moved" || g_linked || !Exists(g_target)) return;
  g_linked = link(g_target.c_str(), (g_target + ".second").c_str()) == 0;
}

class AutomaticLeftoverTest : public testing::AutomaticFolderTest {
 protected:
  void TearDown() override { pf::detail::SetCommitStepObserverForTest(nullptr); }
};

// A create whose write fails after its file was moved into place: the next create must not be
// refused by what the failed one left.
TEST_F(AutomaticLeftoverTest, ACreateFailingAfterAMoveLeavesNothingThatBlocksTheNext) {
  for (std::string which : {AutoPath(path_), path_, AutoPreferencePath(path_)}) {
    SCOPED_TRACE(which);
    g_target = which;
    g_linked = false;
    pf::detail::SetCommitStepObserverForTest(SecondNameAfterMove);
    {
      Service service(path_, kCheap);
      Result<AutoUnlockResult> r = CreateAuto(service);
      pf::detail::SetCommitStepObserverForTest(nullptr);
      ASSERT_TRUE(g_linked);
      ASSERT_FALSE(r);
    }
    // The transient condition is gone.
    ASSERT_EQ(unlink((which + ".second").c_str()), 0);
    EXPECT_FALSE(Exists(which)) << "the failed create left its file";
    Service retry(path_, kCheap);
    Result<AutoUnlockResult> again = CreateAuto(retry);
    EXPECT_TRUE(again) << again.error().Text();
    // And a passphrase creation is not refused either.
    if (!again) {
      Service by_pass(path_, kCheap);
      Status created = by_pass.Unlock(ctx_, true, AsBytes("a new passphrase"));
      EXPECT_TRUE(created) << "passphrase create: " << created.error().Text();
    }
    // Clean slate for the next case.
    for (const std::string& p : {path_, AutoPath(path_), AutoPreferencePath(path_)}) (void)unlink(p.c_str());
    fake_ = FakeProtection{};
  }
}

// The marker that stops DisableAutomatic on a vault nobody knows the passphrase of is an
// ordinary record: any update can delete it, and then disabling removes the only key.
TEST_F(AutomaticLeftoverTest, DisableStillRefusesAfterAnUpdateDeletedTheMarker) {
  Service service(path_, kCheap);
  Result<AutoUnlockResult> made = CreateAuto(service);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(service.Update(made->Epoch, [](Tx& tx) -> Status {
    tx.Delete(kNoPassphraseRecord);
    return tx.Put("account/token", AsBytes("a committed record"));
  }));
  Status disabled = service.DisableAutomatic(ctx_, made->Epoch, &fake_, kRun);
  EXPECT_FALSE(disabled) << "automatic unlock switched off for a vault without a passphrase";
  if (disabled) {
    EXPECT_FALSE(Exists(AutoPath(path_)));
    EXPECT_TRUE(fake_.roots.empty());
    ADD_FAILURE() << "no envelope and no root remain: the record committed above can no longer be read";
  }
}

// An envelope write that ended between its replace and the removal of its backup, then automatic
// unlock switched off: the backup must not outlive the envelope and refuse every later enrolment.
std::string g_kill_step;
void KillAtStep(std::string_view step) {
  if (step == g_kill_step) raise(SIGKILL);
}

TEST_F(AutomaticLeftoverTest, DisablingBesideAnInterruptedEnvelopeWriteLeavesEnrolmentPossible) {
  {
    Result<std::unique_ptr<Store>> store = Store::Create(path_, AsBytes("correct horse battery"), kCheap);
    ASSERT_TRUE(store);
  }
  Service service(path_, kCheap);
  ASSERT_TRUE(service.Unlock(ctx_, false, AsBytes("correct horse battery")));
  std::uint64_t epoch = service.State().Epoch;
  for (const char* step : {"backup-kept", "replaced"}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(service.EnrollAutomatic(ctx_, epoch, &fake_, std::string(autounlock::kMechanismDPAPI), kRun));
    // A second enrolment killed at this step of its envelope's replace: the envelope and a backup.
    g_kill_step = step;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      pf::detail::SetCommitStepObserverForTest(KillAtStep);
      (void)service.EnrollAutomatic(ctx_, epoch, &fake_, std::string(autounlock::kMechanismDPAPI), kRun);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(Exists(AutoPath(path_) + ".previous"));

    Status disabled = service.DisableAutomatic(ctx_, epoch, &fake_, kRun);
    EXPECT_TRUE(disabled) << "disable: " << disabled.error().Text();
    EXPECT_FALSE(Exists(AutoPath(path_) + ".previous")) << "the backup outlived the disable";
    Result<autounlock::ProtectionInfo> again =
        service.EnrollAutomatic(ctx_, epoch, &fake_, std::string(autounlock::kMechanismDPAPI), kRun);
    EXPECT_TRUE(again) << "enrolment after disabling: " << again.error().Text();
    // The next case starts from a clean enrolment.
    (void)unlink((AutoPath(path_) + ".previous").c_str());
    (void)service.DisableAutomatic(ctx_, epoch, &fake_, kRun);
  }
}

// A first-run creation killed after its envelope was moved into place, before the vault file was
// written: the next start's creation must not be refused for good by that envelope.
TEST_F(AutomaticLeftoverTest, ACreateKilledAfterItsEnvelopeLeavesTheNextCreatePossible) {
  g_kill_step = "moved";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pf::detail::SetCommitStepObserverForTest(KillAtStep);
    Service service(path_, kCheap);
    (void)CreateAuto(service);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_TRUE(Exists(AutoPath(path_)));
  ASSERT_FALSE(Exists(path_));
  Service service(path_, kCheap);
  Result<AutoUnlockResult> again = CreateAuto(service);
  EXPECT_TRUE(again) << "create after a killed create: " << again.error().Text();
}

// What a creation that ended before its vault file leaves, made in this process: the envelope
// and its root. Only that, and nothing beside it, is cleared by the next creation.
TEST_F(AutomaticLeftoverTest, OnlyAnEnvelopeStandingAloneIsClearedByTheNextCreate) {
  enum class Beside { kNothing, kPreference, kOtherRoot, kUnparsable, kOtherScope };
  struct Case {
    const char* name;
    Beside beside;
    bool cleared;
  };
  const Case cases[] = {
      {"alone", Beside::kNothing, true},
      {"a preference", Beside::kPreference, false},
      {"another root reported", Beside::kOtherRoot, false},
      {"an envelope that does not parse", Beside::kUnparsable, false},
      {"another scope asking", Beside::kOtherScope, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = FakeProtection{};
    std::string root;
    {
      Service service(path_, kCheap);
      Result<AutoUnlockResult> made = CreateAuto(service);
      ASSERT_TRUE(made) << made.error().Text();
      root = made->Protection.RootRef;
    }
    ASSERT_EQ(unlink(path_.c_str()), 0);
    if (c.beside != Beside::kPreference) {
      ASSERT_EQ(unlink(AutoPreferencePath(path_).c_str()), 0);
    }
    if (c.beside == Beside::kOtherRoot) fake_.current = "dpapi-other";
    if (c.beside == Beside::kUnparsable) {
      ASSERT_TRUE(pf::WritePrivateFile(AutoPath(path_), AsBytes("not an envelope")));
    }
    Result<Secret> left = pf::ReadPrivateFile(AutoPath(path_), 65536);
    ASSERT_TRUE(left);

    FakeProtection other;
    other.scope = std::string(64, 'e');
    FakeProtection* protection = c.beside == Beside::kOtherScope ? &other : &fake_;
    Service service(path_, kCheap);
    Result<AutomaticAttempt> attempt = service.ReserveAutomatic(ctx_);
    ASSERT_TRUE(attempt);
    Result<AutoUnlockResult> again = service.CreateAutomatic(ctx_, protection, &*attempt, kRun);
    EXPECT_EQ(again.has_value(), c.cleared) << (again ? "" : again.error().Text());
    // Cleared: the old root is gone and only the new one stands; otherwise the old root stays.
    if (c.cleared) {
      EXPECT_EQ(fake_.roots.size(), 1u);
    } else {
      EXPECT_EQ(fake_.roots.count(root), 1u);
    }
    Result<Secret> now = pf::ReadPrivateFile(AutoPath(path_), 65536);
    ASSERT_TRUE(now) << now.error().Text();
    EXPECT_EQ(*now == *left, !c.cleared);
    if (!c.cleared) {
      EXPECT_FALSE(Exists(path_));
    }
    for (const std::string& p : {path_, AutoPath(path_), AutoPreferencePath(path_)}) (void)unlink(p.c_str());
  }
}

// A first-run creation through the user data protection killed at any boundary of its writes
// (the protection's root file, the envelope, the vault, the preference): afterwards either the
// vault opens automatically or a new automatic creation succeeds. Nothing else can move such a
// first run on: the vault has no passphrase anyone knows.
TEST_F(AutomaticLeftoverTest, ACreateKilledAtEveryBoundaryLeavesAVaultThatOpensOrCanBeCreated) {
  std::vector<std::string> wedged;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 200) << "the creation never ran through";
    const std::string dir = root_->path() + "/kill" + std::to_string(kill_at);
    ASSERT_TRUE(pf::PreparePrivateDirectory(dir));
    const std::string path = dir + "/credentials.vault";
    autounlock::UserDataProtection protection(platform::DataProtection(root_->roots()),
                                              dir + "/vault-custody/root.v1", std::string(64, 'e'));
    auto create = [&]() -> Result<AutoUnlockResult> {
      Service service(path, kCheap);
      return testing::CreateAutomatically(service, ctx_, &protection);
    };
    std::optional<std::string> label = testing::RunKilledAt(kill_at, [&] { return create().has_value(); });
    if (!label) break;
    Service opener(path, kCheap);
    if (opener.AutoUnlock(ctx_, &protection)) continue;
    Result<AutoUnlockResult> again = create();
    if (!again) wedged.push_back(*label + ": " + again.error().Text());
  }
  std::string all;
  for (const std::string& w : wedged) all += "\n  killed at " + w;
  EXPECT_TRUE(wedged.empty()) << "neither an automatic open nor a new creation works after a kill at:" << all;
}

// The same state without a crash: a creation that fails after its protection made the root (the
// caller's commit refuses the envelope step) and whose removal of that root fails too. Nothing
// but the root is left, and the next creation goes ahead.
TEST_F(AutomaticLeftoverTest, ACreateWhoseRootRemovalFailedLeavesTheNextCreatePossible) {
  fake_.remove_fails = true;
  {
    Service service(path_, kCheap);
    Result<AutomaticAttempt> attempt = service.ReserveAutomatic(ctx_);
    ASSERT_TRUE(attempt);
    Result<AutoUnlockResult> r = service.CreateAutomatic(
        ctx_, &fake_, &*attempt, [](const Step&) -> Status { return Fail(Error::New("refused")); });
    ASSERT_FALSE(r);
  }
  ASSERT_EQ(fake_.roots.size(), 1u);
  ASSERT_FALSE(fake_.current.empty());
  fake_.remove_fails = false;
  Service service(path_, kCheap);
  Result<AutoUnlockResult> again = CreateAuto(service);
  ASSERT_TRUE(again) << "a creation after a failed one: " << again.error().Text();
  // The root left was removed; only the new creation's stands.
  EXPECT_EQ(fake_.roots.size(), 1u);
  EXPECT_EQ(fake_.current, again->Protection.RootRef);
  EXPECT_TRUE(service.Read(again->Epoch, [](Store&) { return Ok(); }));
}

// A root the protection reports for this scope is removed by the next creation only when it
// stands alone: any file of the vault beside it (or a backup of one) keeps it, and the creation
// is refused as before.
TEST_F(AutomaticLeftoverTest, OnlyARootStandingAloneIsRemovedByTheNextCreate) {
  struct Case {
    const char* name;
    std::string beside;  // a file written beside the root, or none
    bool removed;
  };
  const Case cases[] = {
      {"alone", "", true},
      {"a vault file", path_, false},
      {"a backup of the vault file", path_ + ".previous", false},
      {"an envelope backup", AutoPath(path_) + ".previous", false},
      {"a preference", AutoPreferencePath(path_), false},
      {"a recovery record", AutoRecoveryPath(path_), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = FakeProtection{};
    fake_.roots.emplace("dpapi-left", Secret::Random(32));
    fake_.current = "dpapi-left";
    if (!c.beside.empty()) {
      ASSERT_TRUE(pf::PreparePrivateDirectory(pf::FolderOf(c.beside)));
      ASSERT_TRUE(pf::WritePrivateFile(c.beside, AsBytes("something")));
    }
    Service service(path_, kCheap);
    Result<AutoUnlockResult> again = CreateAuto(service);
    EXPECT_EQ(again.has_value(), c.removed) << (again ? "" : again.error().Text());
    EXPECT_EQ(fake_.roots.count("dpapi-left"), c.removed ? 0u : 1u);
    if (!c.removed && !c.beside.empty()) {
      Result<Secret> kept = pf::ReadPrivateFile(c.beside, 256);
      EXPECT_TRUE(kept && AsText(kept->View()) == "something");
    }
    (void)service.Lock();
    for (const std::string& p : {path_, path_ + ".previous", AutoPath(path_), AutoPath(path_) + ".previous",
                                 AutoPreferencePath(path_), AutoRecoveryPath(path_)}) {
      (void)unlink(p.c_str());
    }
  }
}


// When the data protection's key is lost, the root stays but no longer unseals, and the vault no
// longer opens automatically. An enrolment keeps that root and fails; the passphrase recovers
// automatic unlock with a new root; disabling removes the envelope and a root that no longer
// unseals, after which an enrolment makes a fresh root.
TEST_F(AutomaticLeftoverTest, ALostDataProtectionKeyIsRecoveredOrDisabledWithThePassphrase) {
  const std::string pass = "correct horse battery";
  const std::string root_path = dir_ + "/vault-custody/root.v1";
  const std::string dpapi(autounlock::kMechanismDPAPI);
  platform::DataProtection data(root_->roots());
  autounlock::UserDataProtection protection(data, root_path, std::string(64, 'e'));
  Result<std::unique_ptr<Store>> store = Store::Create(path_, AsBytes(pass), kCheap);
  ASSERT_TRUE(store);
  (*store)->Close();
  auto lose_key = [&] { ASSERT_EQ(unlink(data.KeyPath(platform::DataProtectionScope::kUser).value().c_str()), 0); };
  auto opens_automatically = [&] {
    Service service(path_, kCheap);
    return service.AutoUnlock(ctx_, &protection).has_value();
  };
  enum class Step { kEnrol, kRecover, kDisable };
  auto run = [&](Step step) -> Result<autounlock::ProtectionInfo> {
    Service service(path_, kCheap);
    if (Status s = service.Unlock(ctx_, false, AsBytes(pass)); !s) return Fail(s.error());
    if (step == Step::kEnrol) return service.EnrollAutomatic(ctx_, 1, &protection, dpapi, kRun);
    if (step == Step::kRecover) return service.RecoverAutomatic(ctx_, 1, &protection, dpapi, kRun, AsBytes(pass));
    if (Status s = service.DisableAutomatic(ctx_, 1, &protection, kRun); !s) return Fail(s.error());
    return autounlock::ProtectionInfo{};
  };

  Result<autounlock::ProtectionInfo> first = run(Step::kEnrol);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(opens_automatically());
  lose_key();
  EXPECT_FALSE(opens_automatically());
  EXPECT_TRUE(Is(run(Step::kEnrol).error(), autounlock::ErrProtectionFailed()));

  Result<autounlock::ProtectionInfo> recovered = run(Step::kRecover);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_NE(recovered->RootRef, first->RootRef);
  EXPECT_EQ(protection.Inspect(ctx_)->RootRef, recovered->RootRef);
  EXPECT_FALSE(Exists(root_path + ".next"));
  EXPECT_TRUE(opens_automatically());

  lose_key();
  Result<autounlock::ProtectionInfo> disabled = run(Step::kDisable);
  ASSERT_TRUE(disabled) << disabled.error().Text();
  EXPECT_FALSE(Exists(AutoPath(path_)));
  EXPECT_FALSE(Exists(root_path));
  EXPECT_EQ(ReadAutoPreference(path_)->UnlockMode, "manual");

  Result<autounlock::ProtectionInfo> again = run(Step::kEnrol);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(opens_automatically());
}


// A first-run creation whose read of the machine id or of the name service's configuration fails
// (a disk error, a descriptor limit; once, or on every try) either is refused and leaves nothing
// that blocks the next, or makes a vault that opens at the next start with its record. Never a
// vault for a scope made without the machine id, or under a data protection key made in a folder
// guessed for the user, which nothing could open again.
struct FailedLookup {
  const char* path;
  int error;
  int nth;  // 0: every open of the path fails
};
void PrintTo(const FailedLookup& c, std::ostream* out) {
  *out << c.path << " " << std::strerror(c.error) << (c.nth == 0 ? " always" : " once");
}

class FailedLookupCreationTest : public ::testing::TestWithParam<FailedLookup> {};

TEST_P(FailedLookupCreationTest, LeavesAVaultThatOpensOrNothing) {
  // The creation runs in a fresh process that has not read the name service's configuration
  // yet. That process runs this test again up to the creation: it takes the folder made here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kShared = "KIV_FAILED_LOOKUP_TEST_ROOT";
  std::optional<platform::TempRoot> made;
  if (getenv(kShared) == nullptr) {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    made.emplace(std::move(*root));
    ASSERT_EQ(setenv(kShared, made->path().c_str(), 1), 0);
  }
  Result<platform::Roots> roots = platform::Roots::FromRoot(getenv(kShared));
  ASSERT_TRUE(roots);
  const std::string dir = roots->Root() + "/data";
  const std::string path = dir + "/credentials.vault";
  const FailedLookup c = GetParam();
  Context ctx = Context::Background();
  auto protection_for = [&](const std::string& scope) {
    return std::make_unique<autounlock::UserDataProtection>(platform::DataProtection(*roots),
                                                            dir + "/vault-custody/root.v1", scope);
  };
  auto child = [&] {
    static platform::testing::OpenFault fault{c.path, c.error, c.nth};
    if (!pf::PreparePrivateDirectory(dir)) _exit(20);
    if (!platform::testing::InjectOpenFault(&fault)) _exit(21);
    int code = 1;  // refused
    if (Result<std::string> scope = autounlock::UserDataProtection::ScopeFor(dir)) {
      auto protection = protection_for(*scope);
      Service service(path, kCheap);
      Result<AutoUnlockResult> created = testing::CreateAutomatically(service, ctx, protection.get());
      if (created && service.Update(created->Epoch, [](Tx& tx) { return tx.Put("k", AsBytes("v")); })) code = 0;
    }
    if (fault.failed.load() == 0) _exit(22);  // the path was never read
    _exit(code);
  };
  int code = -1;
  EXPECT_EXIT(child(),
              [&](int status) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return code == 0 || code == 1;
              },
              "");
  ASSERT_EQ(unsetenv(kShared), 0);
  ASSERT_TRUE(code == 0 || code == 1) << code;

  // The next start, where every read succeeds.
  Result<std::string> scope = autounlock::UserDataProtection::ScopeFor(dir);
  ASSERT_TRUE(scope) << scope.error().Text();
  auto protection = protection_for(*scope);
  Service service(path, kCheap);
  if (code == 0) {
    Result<AutoUnlockResult> opened = service.AutoUnlock(ctx, protection.get());
    ASSERT_TRUE(opened) << "the vault made beside the failed read does not open: " << opened.error().Text();
    EXPECT_TRUE(service.Read(opened->Epoch, [](Store& store) { return store.View("k", [](ByteView) { return Ok(); }); }));
  } else {
    Result<AutoUnlockResult> created = testing::CreateAutomatically(service, ctx, protection.get());
    ASSERT_TRUE(created) << "what the refused creation left blocks the next: " << created.error().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FailedLookupCreationTest,
    ::testing::Values(FailedLookup{"/etc/machine-id", EIO, 0}, FailedLookup{"/etc/machine-id", EMFILE, 1},
                      FailedLookup{"/etc/nsswitch.conf", EIO, 0}, FailedLookup{"/etc/nsswitch.conf", EMFILE, 0},
                      FailedLookup{"/etc/nsswitch.conf", EIO, 1}),
    [](const ::testing::TestParamInfo<FailedLookup>& info) {
      std::string name = std::string(info.param.path).substr(5);
      for (char& ch : name) {
        if (ch == '-' || ch == '.') ch = '_';
      }
      return name + (info.param.error == EIO ? "_EIO" : "_EMFILE") + (info.param.nth == 0 ? "_always" : "_once");
    });

}  // namespace
}  // namespace kiv::clients::vault
