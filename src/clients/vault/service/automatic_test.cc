#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "clients/vault/privatefile/kill_points_testing.h"
#include "clients/vault/service/automatic_testing.h"
#include "clients/vault/service/fake_protection_testing.h"
#include "clients/vault/service/service.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault {

using privatefile::ErrOpenOrRecovery;
using privatefile::ErrStorageFailure;

namespace {

using testing::Exists;
using testing::FakeProtection;
using testing::kCheap;
using testing::kRun;
namespace pf = privatefile;

const std::string kPass = "correct horse battery";


class AutomaticTest : public testing::AutomaticFolderTest {
 protected:
  // A passphrase vault with automatic unlock enrolled through the fake.
  void Enrolled() {
    Result<std::unique_ptr<Store>> store = Store::Create(path_, AsBytes(kPass), kCheap);
    ASSERT_TRUE(store);
    (*store)->Close();
    Service service(path_, kCheap);
    ASSERT_TRUE(service.Unlock(ctx_, false, AsBytes(kPass)));
    Result<autounlock::ProtectionInfo> info =
        service.EnrollAutomatic(ctx_, 1, &fake_, std::string(autounlock::kMechanismDPAPI), kRun);
    ASSERT_TRUE(info) << info.error().Text();
  }
};

TEST_F(AutomaticTest, ReservationIsOneShotAndSuppressedByRetirement) {
  Enrolled();
  Service service(path_, kCheap);
  Result<AutomaticAttempt> first = service.ReserveAutomatic(ctx_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(Is(service.ReserveAutomatic(ctx_).error(), ErrLocked()));
  service.RetireAutomatic();
  int calls = fake_.unwrap_calls;
  Result<AutoUnlockResult> r = service.OpenAutomatic(ctx_, &fake_, &*first, kRun);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrLocked()));
  EXPECT_EQ(fake_.unwrap_calls, calls);
  EXPECT_TRUE(Is(service.ReserveAutomatic(ctx_).error(), ErrLocked()));
  // A passphrase unlock suppresses it too.
  Service other(path_, kCheap);
  ASSERT_TRUE(other.Unlock(ctx_, false, AsBytes(kPass)));
  ASSERT_TRUE(other.Lock());
  EXPECT_TRUE(Is(other.ReserveAutomatic(ctx_).error(), ErrLocked()));
}

TEST_F(AutomaticTest, OpensWithTheEnvelopeAndHonoursThePreference) {
  Enrolled();
  {
    Service service(path_, kCheap);
    Result<AutoUnlockResult> r = OpenAuto(service);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Epoch, 1u);
    EXPECT_EQ(service.State(), (ServiceState{1, true, false}));
    EXPECT_EQ(r->Protection.Mechanism, autounlock::kMechanismDPAPI);
  }
  // No preference at all: still opens.
  ASSERT_TRUE(pf::RemovePrivateFile(AutoPreferencePath(path_)));
  {
    Service service(path_, kCheap);
    EXPECT_TRUE(OpenAuto(service));
  }
  ASSERT_TRUE(pf::WritePrivateFile(AutoPreferencePath(path_), AsBytes("{\"version\":1,\"unlockMode\":\"manual\"}")));
  {
    Service service(path_, kCheap);
    Result<AutoUnlockResult> r = OpenAuto(service);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), autounlock::ErrProtectionFailed()));
  }
  ASSERT_TRUE(pf::RemovePrivateFile(AutoPath(path_)));
  ASSERT_TRUE(pf::RemovePrivateFile(AutoPreferencePath(path_)));
  {
    Service service(path_, kCheap);
    Result<AutoUnlockResult> r = OpenAuto(service);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), pf::ErrNotFound()));
  }
}

TEST_F(AutomaticTest, OpenRefusesForeignStaleAndChangedEnvelopes) {
  Enrolled();
  {
    FakeProtection other_scope;
    other_scope.scope = std::string(64, 'e');
    Service service(path_, kCheap);
    Result<AutomaticAttempt> attempt = service.ReserveAutomatic(ctx_);
    Result<AutoUnlockResult> r = service.OpenAutomatic(ctx_, &other_scope, &*attempt, kRun);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), autounlock::ErrEnvelopeInvalid()));
    EXPECT_EQ(other_scope.unwrap_calls, 0);
  }
  {
    // Replaced by another writer between the unwrap and the second read.
    Service service(path_, kCheap);
    Result<Secret> envelope = pf::ReadPrivateFile(AutoPath(path_), 65536);
    ASSERT_TRUE(envelope);
    Bytes changed(envelope->View().begin(), envelope->View().end());
    changed.back() ^= std::byte{1};
    fake_.on_unwrap = [&] { ASSERT_TRUE(pf::WritePrivateFile(AutoPath(path_), changed)); };
    Result<AutoUnlockResult> r = OpenAuto(service);
    fake_.on_unwrap = nullptr;
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), autounlock::ErrProtectionFailed()));
    ASSERT_TRUE(pf::WritePrivateFile(AutoPath(path_), envelope->View()));
  }
  {
    // The envelope of an older vault file: the key does not belong to this one.
    Result<std::unique_ptr<Store>> fresh = Store::Create(dir_ + "/other.vault", AsBytes(kPass), kCheap);
    ASSERT_TRUE(fresh);
    (*fresh)->Close();
    ASSERT_EQ(rename((dir_ + "/other.vault").c_str(), path_.c_str()), 0);
    Service service(path_, kCheap);
    Result<AutoUnlockResult> r = OpenAuto(service);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnlockFailed())) << r.error().Text();
    EXPECT_EQ(service.State(), (ServiceState{1, false, false}));
  }
}

TEST_F(AutomaticTest, ARefusingCommitLeavesNothingOpen) {
  Enrolled();
  Service service(path_, kCheap);
  Result<AutoUnlockResult> r = OpenAuto(service, [](const Step&) { return Fail(Error::New("not now")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not now");
  EXPECT_EQ(service.State(), (ServiceState{1, false, false}));
  EXPECT_TRUE(Store::OpenWithMode(path_, AsBytes(kPass), false, kCheap));
}

TEST_F(AutomaticTest, CreateFallsBackFromTheTpmOnlyWhenItIsUnavailable) {
  {
    fake_.tpm = FakeProtection::Tpm::kFails;
    Service service(path_, kCheap);
    Result<AutoUnlockResult> r = CreateAuto(service);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "tpm exploded");
    EXPECT_FALSE(Exists(path_));
    EXPECT_FALSE(Exists(AutoPath(path_)));
    EXPECT_FALSE(Exists(AutoPreferencePath(path_)));
    EXPECT_FALSE(service.State().Busy);
  }
  fake_.tpm = FakeProtection::Tpm::kUnavailable;
  Service service(path_, kCheap);
  Result<AutoUnlockResult> r = CreateAuto(service);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Protection.Mechanism, autounlock::kMechanismDPAPI);
  EXPECT_EQ(service.State(), (ServiceState{1, true, false}));
  Result<AutoPreference> preference = ReadAutoPreference(path_);
  ASSERT_TRUE(preference);
  EXPECT_EQ(preference->UnlockMode, "automatic");
  ASSERT_TRUE(service.Update(1, [](Tx& tx) { return tx.Put("k", AsBytes("v")); }));
  ASSERT_TRUE(service.Lock());
  Service again(path_, kCheap);
  ASSERT_TRUE(OpenAuto(again));
  EXPECT_TRUE(again.Read(1, [](Store& s) { return s.View("k", [](ByteView) { return Ok(); }); }));
}

// A creation that fails after its envelope is written removes what it made, so the next creation
// is not refused by it.
TEST_F(AutomaticTest, AFailedCreateRemovesWhatItMade) {
  int steps = 0;
  CommitFunction refuse_second = [&](const Step& step) -> Status {
    if (++steps == 2) return Fail(Error::New("window closed"));
    return step();
  };
  {
    Service service(path_, kCheap);
    Result<AutoUnlockResult> r = CreateAuto(service, refuse_second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "window closed");
  }
  EXPECT_FALSE(Exists(AutoPath(path_)));
  EXPECT_FALSE(Exists(path_));
  EXPECT_TRUE(fake_.current.empty());
  Service retry(path_, kCheap);
  EXPECT_TRUE(CreateAuto(retry));
}

TEST_F(AutomaticTest, AVaultWithoutAPassphraseCannotBeSwitchedToManual) {
  Service service(path_, kCheap);
  ASSERT_TRUE(CreateAuto(service));
  Status s = service.DisableAutomatic(ctx_, 1, &fake_, kRun);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrNoPassphrase()));
  EXPECT_TRUE(Exists(AutoPath(path_)));
  EXPECT_FALSE(fake_.current.empty());
  EXPECT_EQ(ReadAutoPreference(path_)->UnlockMode, "automatic");
}

TEST_F(AutomaticTest, DisableWritesManualFirstAndRemovesEnvelopeAndRoot) {
  Enrolled();
  Service service(path_, kCheap);
  ASSERT_TRUE(service.Unlock(ctx_, false, AsBytes(kPass)));
  fake_.remove_fails = true;
  Status s = service.DisableAutomatic(ctx_, 1, &fake_, kRun);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "remove failed");
  EXPECT_EQ(ReadAutoPreference(path_)->UnlockMode, "manual");
  EXPECT_FALSE(Exists(AutoPath(path_)));
  fake_.remove_fails = false;
  ASSERT_TRUE(service.DisableAutomatic(ctx_, 1, &fake_, kRun));
  EXPECT_TRUE(fake_.current.empty());
  // Nothing enrolled: still succeeds.
  EXPECT_TRUE(service.DisableAutomatic(ctx_, 1, &fake_, kRun));
}

TEST_F(AutomaticTest, EnrolmentRefusesAMismatchedInfoBeforeWritingAnything) {
  Result<std::unique_ptr<Store>> store = Store::Create(path_, AsBytes(kPass), kCheap);
  (*store)->Close();
  Service service(path_, kCheap);
  ASSERT_TRUE(service.Unlock(ctx_, false, AsBytes(kPass)));
  fake_.unwrap_info_differs = true;
  Result<autounlock::ProtectionInfo> r =
      service.EnrollAutomatic(ctx_, 1, &fake_, std::string(autounlock::kMechanismDPAPI), kRun);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), autounlock::ErrProtectionFailed()));
  EXPECT_FALSE(Exists(AutoPath(path_)));
  EXPECT_FALSE(Exists(AutoPreferencePath(path_)));
  EXPECT_FALSE(Exists(AutoRecoveryPath(path_)));
  Result<autounlock::ProtectionInfo> stale =
      service.EnrollAutomatic(ctx_, 7, &fake_, std::string(autounlock::kMechanismDPAPI), kRun);
  EXPECT_TRUE(Is(stale.error(), ErrLocked()));
}

TEST_F(AutomaticTest, VerifyAndRecover) {
  Enrolled();
  Service service(path_, kCheap);
  ASSERT_TRUE(service.Unlock(ctx_, false, AsBytes(kPass)));
  EXPECT_TRUE(Is(service.VerifyRecovery(ctx_, 1, Bytes(4097)).error(), ErrUnlockFailed()));
  EXPECT_TRUE(Is(service.VerifyRecovery(ctx_, 1, AsBytes("wrong")).error(), ErrUnlockFailed()));
  EXPECT_TRUE(service.VerifyRecovery(ctx_, 1, AsBytes(kPass)));

  // A wrong passphrase touches nothing.
  std::string before = fake_.current;
  Result<autounlock::ProtectionInfo> wrong = service.RecoverAutomatic(
      ctx_, 1, &fake_, std::string(autounlock::kMechanismDPAPI), kRun, AsBytes("wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(fake_.current, before);
  EXPECT_EQ(fake_.commits, 0);

  // A replaced-envelope copy that differs stops the recovery before the root is committed.
  Result<Secret> old_envelope = pf::ReadPrivateFile(AutoPath(path_), 65536);
  ASSERT_TRUE(old_envelope);
  Result<autounlock::ProtectionInfo> ok = service.RecoverAutomatic(
      ctx_, 1, &fake_, std::string(autounlock::kMechanismDPAPI), kRun, AsBytes(kPass));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(fake_.commits, 1);
  EXPECT_EQ(fake_.closes, 1);
  EXPECT_FALSE(Exists(AutoRecoveryPath(path_)));
  Result<Secret> new_envelope = pf::ReadPrivateFile(AutoPath(path_), 65536);
  std::string digest = encoding::HexEncode(crypto::Sha256(new_envelope->View()));
  Result<Secret> kept = pf::ReadPrivateFile(AutoPath(path_) + ".recovery-" + digest, 65536);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept == *old_envelope);
  ASSERT_TRUE(service.Lock());
  Service reopened(path_, kCheap);
  EXPECT_TRUE(OpenAuto(reopened));

  // While a recovery record stands, enrolment is refused, also as a recovery.
  ASSERT_TRUE(pf::WritePrivateFile(AutoRecoveryPath(path_), AsBytes("{}")));
  for (bool recover : {false, true}) {
    Result<autounlock::ProtectionInfo> r =
        recover ? reopened.RecoverAutomatic(ctx_, 1, &fake_, std::string(autounlock::kMechanismDPAPI), kRun,
                                            AsBytes(kPass))
                : reopened.EnrollAutomatic(ctx_, 1, &fake_, std::string(autounlock::kMechanismDPAPI), kRun);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrOpenOrRecovery()));
  }
}

TEST_F(AutomaticTest, RecoveryWithoutAnEnvelopeAndWithADifferentCopy) {
  Result<std::unique_ptr<Store>> store = Store::Create(path_, AsBytes(kPass), kCheap);
  (*store)->Close();
  Service service(path_, kCheap);
  ASSERT_TRUE(service.Unlock(ctx_, false, AsBytes(kPass)));
  ASSERT_TRUE(service.RecoverAutomatic(ctx_, 1, &fake_, std::string(autounlock::kMechanismDPAPI), kRun,
                                       AsBytes(kPass)));
  EXPECT_FALSE(Exists(AutoRecoveryPath(path_)));
  EXPECT_TRUE(Exists(AutoPath(path_)));

  // The copy of the envelope to be replaced already exists with other content: refused before
  // the staged root is committed, and the envelope stays.
  Result<Secret> current = pf::ReadPrivateFile(AutoPath(path_), 65536);
  ASSERT_TRUE(current);
  fake_.on_prepare = [&](const Bytes& staged) {
    std::string digest = encoding::HexEncode(crypto::Sha256(staged));
    ASSERT_TRUE(pf::WritePrivateFile(AutoPath(path_) + ".recovery-" + digest, AsBytes("other content")));
  };
  int commits = fake_.commits;
  Result<autounlock::ProtectionInfo> r = service.RecoverAutomatic(
      ctx_, 1, &fake_, std::string(autounlock::kMechanismDPAPI), kRun, AsBytes(kPass));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrStorageFailure()));
  EXPECT_EQ(fake_.commits, commits);
  EXPECT_TRUE(*pf::ReadPrivateFile(AutoPath(path_), 65536) == *current);
}

// An envelope write that ended after its replace left the old envelope as the backup: the current
// envelope parses, so it wins under the guard lease and automatic unlock goes on.
TEST_F(AutomaticTest, AnInterruptedEnvelopeWriteIsResolvedByAValidEnvelope) {
  Enrolled();
  ASSERT_TRUE(pf::WritePrivateFile(AutoPath(path_) + ".previous", AsBytes("an older envelope")));
  {
    Service service(path_, kCheap);
    Result<AutoUnlockResult> r = OpenAuto(service);
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_FALSE(Exists(AutoPath(path_) + ".previous"));
  // An envelope that does not parse proves nothing: both stay and the open is refused.
  Result<Secret> good = pf::ReadPrivateFile(AutoPath(path_), 65536);
  ASSERT_TRUE(pf::WritePrivateFile(AutoPath(path_), AsBytes("not an envelope")));
  ASSERT_TRUE(pf::WritePrivateFile(AutoPath(path_) + ".previous", good->View()));
  Service service(path_, kCheap);
  Result<AutoUnlockResult> r = OpenAuto(service);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrOpenOrRecovery()));
  EXPECT_TRUE(Exists(AutoPath(path_) + ".previous"));
}

TEST_F(AutomaticTest, AnInterruptedPreferenceWriteIsResolvedByAValidPreference) {
  ASSERT_TRUE(pf::WritePrivateFile(AutoPreferencePath(path_), AsBytes("{\"version\":1,\"unlockMode\":\"manual\"}")));
  std::string previous = AutoPreferencePath(path_) + ".previous";
  ASSERT_TRUE(pf::WritePrivateFile(previous, AsBytes("{\"version\":1,\"unlockMode\":\"automatic\"}")));
  Result<AutoPreference> p = ReadAutoPreference(path_);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->UnlockMode, "manual");
  EXPECT_FALSE(Exists(previous));
  // A preference that does not read as one leaves both and refuses.
  ASSERT_TRUE(pf::WritePrivateFile(AutoPreferencePath(path_), AsBytes("{}")));
  ASSERT_TRUE(pf::WritePrivateFile(previous, AsBytes("{\"version\":1,\"unlockMode\":\"automatic\"}")));
  Result<AutoPreference> bad = ReadAutoPreference(path_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrOpenOrRecovery()));
  EXPECT_TRUE(Exists(previous));
}

// A private file of its own kind (the preference) rewritten by a writer killed at each boundary
// in turn: it then reads as the old preference or the new, never refuses, and leaves no backup.
TEST_F(AutomaticTest, APreferenceWriterKilledAtEveryBoundaryLeavesTheOldOrTheNewPreference) {
  const std::string automatic = "{\"version\":1,\"unlockMode\":\"automatic\"}";
  const std::string manual = "{\"version\":1,\"unlockMode\":\"manual\"}";
  ASSERT_TRUE(pf::WritePrivateFile(AutoPreferencePath(path_), AsBytes(automatic)));
  std::string all;
  bool seen_new = false;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 100) << "the write never ran through";
    std::optional<std::string> label = testing::RunKilledAt(
        kill_at, [&] { return pf::WritePrivateFile(AutoPreferencePath(path_), AsBytes(manual)).has_value(); });
    if (!label) break;
    all += *label + "\n";
    SCOPED_TRACE(*label);
    Result<AutoPreference> p = ReadAutoPreference(path_);
    ASSERT_TRUE(p) << p.error().Text();
    if (seen_new) {
      EXPECT_EQ(p->UnlockMode, "manual") << "the old preference came back";
    }
    seen_new = seen_new || p->UnlockMode == "manual";
    EXPECT_FALSE(Exists(AutoPreferencePath(path_) + ".previous"));
    ASSERT_TRUE(pf::WritePrivateFile(AutoPreferencePath(path_), AsBytes(automatic)));
  }
  EXPECT_TRUE(seen_new);
  for (const char* expected : {"before file fsync", "backup-kept\n", "before folder fsync", "replaced\n"}) {
    EXPECT_NE(all.find(expected), std::string::npos) << expected << " not reached in\n" << all;
  }
}

}  // namespace
}  // namespace kiv::clients::vault
