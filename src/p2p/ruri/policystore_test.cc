#include "p2p/ruri/policystore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "p2p/hostid/hostid.h"
#include "p2p/ruri/policystore_testing.h"
#include "p2p/ruri/admission_testing.h"

namespace kiv::p2p::ruri {
namespace {

using testing::PolicyStoreFixture;
namespace golden = ruzozarcontrolv1::testing;

std::string Verdict(const Status& s) {
  if (s) return "ok";
  if (Is(s.error(), ErrPolicyRelaxationExpired())) return "expired";
  if (Is(s.error(), ErrPolicyUnavailable())) return "unavailable";
  if (Is(s.error(), ErrAdmissionRefused())) return "refused";
  return s.error().Text();
}
template <typename T>
std::string Verdict(const Result<T>& r) {
  return r ? "ok" : Verdict(Status(Fail(r.error())));
}

const std::vector<PolicyPhase> kPhases = {PolicyPhase::kNone,         PolicyPhase::kRequired,
                                          PolicyPhase::kPreparedOff,  PolicyPhase::kEffectiveOff,
                                          PolicyPhase::kConfirmingOff, PolicyPhase::kConfirmedOff,
                                          PolicyPhase::kExpired};
const std::vector<PolicyTrigger> kTriggers = {
    PolicyTrigger::kInstallRequired,    PolicyTrigger::kPrepareOff,          PolicyTrigger::kInstallEffectiveOff,
    PolicyTrigger::kBeginConfirmation,  PolicyTrigger::kCommitConfirmation,  PolicyTrigger::kExpire};

TEST(PolicyPhases, EveryPhaseIsReachableAndCanBeLeft) {
  std::set<PolicyPhase> reached = {PolicyPhase::kNone};
  for (bool grew = true; grew;) {
    grew = false;
    for (PolicyPhase from : std::set<PolicyPhase>(reached)) {
      for (PolicyTrigger t : kTriggers) {
        if (auto to = NextPolicyPhase(from, t)) grew = reached.insert(*to).second || grew;
      }
    }
  }
  EXPECT_EQ(reached.size(), kPhases.size());
  for (PolicyPhase p : kPhases) {
    bool leaves = false;
    for (PolicyTrigger t : kTriggers) leaves = leaves || (NextPolicyPhase(p, t) && *NextPolicyPhase(p, t) != p);
    EXPECT_TRUE(leaves) << PolicyPhaseWord(p);
    EXPECT_EQ(PolicyPhaseOf(PolicyPhaseWord(p)), p);
  }
  // "expired" is left only for REQUIRED, and the change to OFF goes one step at a time.
  for (PolicyTrigger t : kTriggers) {
    EXPECT_EQ(NextPolicyPhase(PolicyPhase::kExpired, t).has_value(), t == PolicyTrigger::kInstallRequired);
  }
  EXPECT_EQ(NextPolicyPhase(PolicyPhase::kNone, PolicyTrigger::kPrepareOff), std::nullopt);
  EXPECT_EQ(NextPolicyPhase(PolicyPhase::kEffectiveOff, PolicyTrigger::kPrepareOff), std::nullopt);
  EXPECT_EQ(NextPolicyPhase(PolicyPhase::kRequired, PolicyTrigger::kInstallEffectiveOff), std::nullopt);
  EXPECT_EQ(NextPolicyPhase(PolicyPhase::kPreparedOff, PolicyTrigger::kBeginConfirmation), std::nullopt);
  EXPECT_EQ(NextPolicyPhase(PolicyPhase::kEffectiveOff, PolicyTrigger::kCommitConfirmation), std::nullopt);
  EXPECT_EQ(NextPolicyPhase(PolicyPhase::kConfirmedOff, PolicyTrigger::kExpire), PolicyPhase::kExpired);
  EXPECT_EQ(PolicyPhaseOf("confirmed"), std::nullopt);
}

TEST(PinnedPolicySnapshotVerifier, RefusesBadKeysAndChecksTheServiceSignature) {
  ASSERT_TRUE(contract::InitializeContracts());
  const Bytes pub = golden::Hex(golden::kServerPubHex);
  EXPECT_FALSE(PinnedPolicySnapshotVerifier::New({}));
  EXPECT_FALSE(PinnedPolicySnapshotVerifier::New({{"", pub}}));
  EXPECT_FALSE(PinnedPolicySnapshotVerifier::New({{"k", Bytes(31)}}));
  auto v = *PinnedPolicySnapshotVerifier::New({{std::string(golden::kKid), pub}});
  const SignedPolicyStateSnapshot good = PolicyStoreFixture::Required(9);
  EXPECT_TRUE(v->VerifyPolicySnapshot(good));
  for (const std::function<void(SignedPolicyStateSnapshot&)>& edit :
       std::vector<std::function<void(SignedPolicyStateSnapshot&)>>{
           [](auto& s) { s.Kid = "other"; }, [](auto& s) { s.Value.PolicyRevision = 10; },
           [](auto& s) { s.SigBase64 = s.SigBase64.substr(0, 85); },
           [](auto& s) { s.SigBase64[0] = s.SigBase64[0] == 'A' ? 'B' : 'A'; },
           [](auto& s) { s.Value.State = "pending-off"; }}) {
    SignedPolicyStateSnapshot s = good;
    edit(s);
    EXPECT_EQ(Verdict(v->VerifyPolicySnapshot(s)), "unavailable");
  }
}

class PolicyStore : public ::testing::Test {
 protected:
  PolicyStore() : f(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  PolicyStoreFixture f;
};

TEST_F(PolicyStore, OpeningRefusesAnIncompleteStoreAndACorruptFile) {
  const Secret short_key(ByteView(Bytes(63)));
  struct Case {
    const char* what;
    std::function<DurablePolicyStore::Opened()> open;
  };
  const std::vector<Case> cases = {
      {"no path", [&] { return OpenDurablePolicyStoreWithOffConfirmation("", f.connector, f.verifier, f.off, &f.clock, f.secrets); }},
      {"short key", [&] { return OpenDurablePolicyStoreWithOffConfirmation(f.path, short_key, f.verifier, f.off, &f.clock, f.secrets); }},
      {"no verifier", [&] { return OpenDurablePolicyStoreWithOffConfirmation(f.path, f.connector, nullptr, f.off, &f.clock, f.secrets); }},
      {"no clock", [&] { return OpenDurablePolicyStoreWithOffConfirmation(f.path, f.connector, f.verifier, f.off, nullptr, f.secrets); }},
      {"no secrets", [&] { return OpenDurablePolicyStoreWithOffConfirmation(f.path, f.connector, f.verifier, f.off, &f.clock, nullptr); }},
  };
  for (const Case& c : cases) {
    DurablePolicyStore::Opened o = c.open();
    EXPECT_EQ(o.store, nullptr) << c.what;
    EXPECT_EQ(Verdict(o.err), "unavailable") << c.what;
  }
  // A missing file opens an empty store, which answers "corrupt" until the first REQUIRED.
  auto store = f.OpenOk();
  ASSERT_TRUE(store);
  PolicyAvailability a = store->Availability();
  EXPECT_EQ(a.Status, PolicyStatus::kUnavailable);
  EXPECT_EQ(a.Reason, "corrupt");
  EXPECT_FALSE(store->ConfirmedOffDigest());

  f.WriteFile("{\"v\":1}");
  DurablePolicyStore::Opened o = f.Open();
  EXPECT_EQ(o.store, nullptr);
  ASSERT_FALSE(o.err);
  EXPECT_TRUE(Is(o.err.error(), ErrCorruptPolicyState()));
  // A record signed by nobody the store pins is refused too.
  SignedPolicyStateSnapshot s = PolicyStoreFixture::Required(9);
  s.Kid = "other";
  DurablePolicyRecord r{std::nullopt, std::nullopt, 1, "required", s, std::nullopt, 9, 1};
  f.WriteFile(EncodePolicyRecord(r));
  EXPECT_EQ(Verdict(f.Open().err), "unavailable");
}

// Temporary files that writes cut short by a crash left beside the policy file go when the
// store opens; other names, and folders, stay.
TEST_F(PolicyStore, OpeningRemovesTheTemporariesACrashLeft) {
  ASSERT_TRUE(f.OpenOk()->InstallRequired(PolicyStoreFixture::Required(9)));
  const std::string record = f.FileText();
  const std::filesystem::path folder = std::filesystem::path(f.path).parent_path();
  for (const char* name : {".ruzozar-policy-a1B2c3", ".ruzozar-policy-ZZZZZZ"}) {
    std::ofstream(folder / name) << record;
  }
  std::filesystem::create_symlink(f.path, folder / ".ruzozar-policy-link00");
  std::ofstream(folder / ".ruzozar-policy-notes") << "kept";
  std::ofstream(folder / "other.json") << "kept";
  std::filesystem::create_directory(folder / ".ruzozar-policy-dir000");

  auto store = f.OpenOk();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->RecordForTest().HighWaterRevision, 9u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".ruzozar-policy-dir000", ".ruzozar-policy-notes", "other.json",
                                             std::string(kPolicyStateFile)}));
  EXPECT_EQ(f.FileText(), record) << "the link's target stays";
}

TEST_F(PolicyStore, InstallRequiredWritesOncePerRevisionAndRefusesRollback) {
  auto store = f.OpenOk();
  auto owner = testing::NewOwner();
  ASSERT_TRUE(store->SetAdmissionAuthorityOwner(owner));
  testing::Publish(*owner, testing::RequiredAuthority());
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  EXPECT_TRUE(owner->Retired());
  EXPECT_EQ(f.replaces, 1);
  PolicyAvailability a = store->Availability();
  EXPECT_EQ(a.Status, PolicyStatus::kReadyRequired);
  EXPECT_EQ(a.ProcessObservationGeneration, 1u);
  EXPECT_EQ(a.StateDigest, *PolicyStateDigestText(PolicyStoreFixture::Required(9).Value));
  EXPECT_TRUE(ResolvePolicy(a, a).Ready);

  // The same policy again: success, nothing written, nothing invalidated.
  testing::Publish(*owner, testing::RequiredAuthority());
  EXPECT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  EXPECT_EQ(f.replaces, 1);
  EXPECT_FALSE(owner->Retired());
  EXPECT_EQ(store->Availability().ProcessObservationGeneration, 1u);

  SignedPolicyStateSnapshot other_host = PolicyStoreFixture::Required(11);
  other_host.Value.HostID = hostid::deriveHostID(golden::Hex(golden::kServerPubHex));
  other_host = PolicyStoreFixture::ServerSigned(other_host.Value);
  SignedPolicyStateSnapshot bad_sig = PolicyStoreFixture::Required(11);
  bad_sig.SigBase64 = PolicyStoreFixture::Required(12).SigBase64;
  const SignedPolicyStateSnapshot not_required = f.Pending(*f.Relax(9), 11);
  struct Case {
    const char* what;
    SignedPolicyStateSnapshot snapshot;
  };
  for (const Case& c : std::vector<Case>{{"one below the high water", PolicyStoreFixture::Required(8)},
                                         {"same revision, other value", PolicyStoreFixture::Required(9, 4)},
                                         {"another host", other_host},
                                         {"another policy's signature", bad_sig},
                                         {"not the REQUIRED shape", not_required}}) {
    EXPECT_EQ(Verdict(store->InstallRequired(c.snapshot)), "unavailable") << c.what;
  }
  EXPECT_EQ(f.replaces, 1);
  // A higher revision of another association generation is installed.
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(10, 4)));
  EXPECT_EQ(f.FileRecord().ObservationGeneration, 2u);
  EXPECT_EQ(f.FileRecord().HighWaterRevision, 10u);
  EXPECT_EQ(f.FileRecord(), store->RecordForTest());
}

TEST_F(PolicyStore, AvailabilityIsWrittenWithItsOwnNames) {
  auto store = f.OpenOk();
  EXPECT_EQ(EncodePolicyAvailability(store->Availability()), "{\"status\":\"UNAVAILABLE\",\"reason\":\"corrupt\"}");
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  const PolicyAvailability a = store->Availability();
  const std::string text = EncodePolicyAvailability(a);
  EXPECT_TRUE(text.starts_with("{\"status\":\"READY_REQUIRED\",\"snapshot\":{\"value\":{")) << text;
  EXPECT_TRUE(text.ends_with(",\"stateDigest\":\"" + a.StateDigest + "\",\"processObservationGeneration\":1}"))
      << text;
  EXPECT_EQ(text.find("reason"), std::string::npos);
}

TEST_F(PolicyStore, AFailedWriteIsMatchableAsBothAndLeavesMemoryAsItWas) {
  auto store = f.OpenOk();
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  const DurablePolicyRecord before = store->RecordForTest();
  const Error disk = Error::New("disk full");
  f.before_replace = [&](const std::string&) -> Status { return Fail(disk); };
  Status s = store->InstallRequired(PolicyStoreFixture::Required(10));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrPolicyUnavailable()));
  EXPECT_TRUE(Is(s.error(), disk));
  EXPECT_EQ(s.error().Text(), "ruri: policy unavailable: disk full");
  EXPECT_EQ(store->RecordForTest(), before);
  EXPECT_EQ(f.FileRecord(), before);
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(f.path).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".ruzozar-policy-")) << e.path();
  }
}

TEST_F(PolicyStore, TheChangeToOffIsWrittenTwiceAndTheAckIsOnDiskWhenReturned) {
  auto store = f.OpenOk();
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  auto relax = f.Relax(9);
  const SignedPolicyStateSnapshot pending = f.Pending(*relax, 10);
  std::vector<DurablePolicyRecord> written;
  f.before_replace = [&](const std::string& temp) -> Status {
    std::stringstream s;
    s << std::ifstream(temp, std::ios::binary).rdbuf();
    written.push_back(*DecodePolicyRecord(s.str()));
    return Ok();
  };
  auto ack = store->PrepareOff(golden::kChannel, relax.get(), pending);
  ASSERT_TRUE(ack) << ack.error().Text();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_FALSE(written[0].PreparedAck);
  EXPECT_EQ(written[1].PreparedAck, *ack);
  EXPECT_EQ(written[0].ObservationGeneration, 2u);
  EXPECT_EQ(written[1].ObservationGeneration, 2u);
  EXPECT_EQ(written[1].Phase, "prepared-off");
  EXPECT_EQ(written[1].UnattendedSecretToken, "unattended:4:salt:true");
  EXPECT_EQ(written[1].RelaxationCeiling, f.challenge_expires);
  EXPECT_EQ(f.FileRecord(), written[1]);
  EXPECT_EQ(ack->PreparedStateDigest, *PolicyStateDigestText(pending.Value));
  EXPECT_EQ(ack->HostChannelID, golden::kChannel);
  EXPECT_TRUE(validPreparedAckForRecord(true, golden::Hex(golden::kConnectorPubHex), f.FileRecord()));
  PolicyAvailability a = store->Availability();
  EXPECT_EQ(a.Status, PolicyStatus::kPendingOff);
  EXPECT_FALSE(ResolvePolicy(a, a).Ready);

  // The relaxation was consumed: it cannot prepare again (here after going back to REQUIRED).
  written.clear();
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(11)));
  EXPECT_EQ(Verdict(store->PrepareOff(golden::kChannel, relax.get(), f.Pending(*relax, 12))), "unavailable");
}

TEST_F(PolicyStore, PrepareOffRefusals) {
  auto store = f.OpenOk();
  EXPECT_EQ(Verdict(store->PrepareOff(golden::kChannel, f.Relax(9).get(), f.Pending(*f.Relax(9), 10))), "unavailable")
      << "no record yet";
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  struct Case {
    const char* what;
    std::function<Result<HostPolicyAck>(PreparedPolicyRelaxation*)> call;
  };
  const std::vector<Case> cases = {
      {"revision high water + 2",
       [&](auto* r) { return store->PrepareOff(golden::kChannel, r, f.Pending(*r, 11)); }},
      {"no relaxation", [&](auto* r) { return store->PrepareOff(golden::kChannel, nullptr, f.Pending(*r, 10)); }},
      {"another channel",
       [&](auto* r) { return store->PrepareOff("AgICAgICAgICAgICAgICAg", r, f.Pending(*r, 10)); }},
      {"a channel that is not 16 bytes",
       [&](auto* r) { return store->PrepareOff("AQEB", r, f.Pending(*r, 10)); }},
      {"another association",
       [&](auto* r) { return store->PrepareOff(golden::kChannel, r, f.Pending(*r, 10, 0, 4)); }},
      {"a REQUIRED value", [&](auto* r) { return store->PrepareOff(golden::kChannel, r, PolicyStoreFixture::Required(10)); }},
      {"a secret rotated meanwhile",
       [&](auto* r) {
         f.secrets->s.Token = "unattended:4:salt:false";
         auto out = store->PrepareOff(golden::kChannel, r, f.Pending(*r, 10));
         f.secrets->s.Token = "unattended:4:salt:true";
         return out;
       }},
      {"an expiry past the challenge's",
       [&](auto* r) { return store->PrepareOff(golden::kChannel, r, f.Pending(*r, 10, r->ChallengeExpiresAt() + 1)); }},
  };
  for (const Case& c : cases) {
    auto relax = f.Relax(9);
    EXPECT_EQ(Verdict(c.call(relax.get())), "unavailable") << c.what;
    EXPECT_EQ(store->RecordForTest().Phase, "required") << c.what;
  }
  EXPECT_EQ(f.replaces, 1);
  // Each refusal above left its relaxation unconsumed where it failed before consuming; a fresh
  // one still prepares.
  auto relax = f.Relax(9);
  EXPECT_TRUE(store->PrepareOff(golden::kChannel, relax.get(), f.Pending(*relax, 10)));
  // Not from "prepared-off".
  auto again = f.Relax(10);
  EXPECT_EQ(Verdict(store->PrepareOff(golden::kChannel, again.get(), f.Pending(*again, 11))), "unavailable");
}

TEST_F(PolicyStore, ALateRelaxationExpiresAndItsTransactionIsNeverPreparedAgain) {
  auto store = f.OpenOk();
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  auto relax = f.Relax(9);
  const SignedPolicyStateSnapshot pending = f.Pending(*relax, 10, static_cast<std::uint64_t>(f.Now()) + 5);
  f.clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(Verdict(store->PrepareOff(golden::kChannel, relax.get(), pending)), "expired");
  const DurablePolicyRecord r = f.FileRecord();
  EXPECT_EQ(r.Phase, "expired");
  EXPECT_EQ(r.HighWaterRevision, 10u);
  EXPECT_EQ(r.ObservationGeneration, 2u);
  ASSERT_TRUE(r.ExpiredTransactions);
  EXPECT_EQ(*r.ExpiredTransactions, std::vector<std::string>{relax->TransactionDigest()});
  EXPECT_EQ(store->Availability().Reason, "durability-uncertain");
  // The replay is refused before any check, with nothing written.
  const int writes = f.replaces;
  SignedPolicyStateSnapshot replay = pending;
  replay.SigBase64 = "x";
  EXPECT_EQ(Verdict(store->PrepareOff(golden::kChannel, nullptr, replay)), "expired");
  EXPECT_EQ(f.replaces, writes);
  // From "expired" the same revision is no way back; a higher one is.
  EXPECT_EQ(Verdict(store->InstallRequired(PolicyStoreFixture::Required(10))), "unavailable");
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(11)));
  EXPECT_EQ(f.secrets->revocations.load(), 0) << "an expired record revokes nothing";
  EXPECT_EQ(f.FileRecord().ExpiredTransactions, std::vector<std::string>{relax->TransactionDigest()});
}

// Every expiry lists its transaction, but only the newest are kept: the record stays far inside
// what the store reads back however many relaxations lapse, and an old transaction is still refused.
TEST_F(PolicyStore, TheExpiredTransactionsKeptAreBoundedAndTheFileStaysReadable) {
  auto store = f.OpenOk();
  std::vector<std::string> digests;
  std::uint64_t revision = 9;
  SignedPolicyStateSnapshot first;
  for (std::size_t i = 0; i < kMaxExpiredTransactions + 3; ++i, revision += 2) {
    ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(revision))) << i;
    // Going back to REQUIRED retires the password generation the lapsed change named.
    f.secrets->s.PasswordGeneration = 4 + i;
    f.secrets->s.Token = "unattended:" + std::to_string(4 + i) + ":salt:true";
    auto relax = f.Relax(revision);
    const SignedPolicyStateSnapshot pending = f.Pending(*relax, revision + 1, static_cast<std::uint64_t>(f.Now()) + 5);
    if (i == 0) first = pending;
    f.clock.Advance(std::chrono::seconds(5));
    ASSERT_EQ(Verdict(store->PrepareOff(golden::kChannel, relax.get(), pending)), "expired") << i;
    digests.push_back(relax->TransactionDigest());
  }
  const DurablePolicyRecord r = f.FileRecord();
  ASSERT_TRUE(r.ExpiredTransactions);
  EXPECT_EQ(*r.ExpiredTransactions,
            std::vector<std::string>(digests.end() - static_cast<std::ptrdiff_t>(kMaxExpiredTransactions), digests.end()));
  // The store reads its own file, and the first transaction, no longer listed, is still refused.
  store.reset();
  auto reopened = f.OpenOk();
  ASSERT_TRUE(reopened->InstallRequired(PolicyStoreFixture::Required(revision)));
  EXPECT_EQ(Verdict(reopened->PrepareOff(golden::kChannel, nullptr, first)), "unavailable");
  EXPECT_EQ(f.FileRecord().Phase, "required");
}

// The clock read after each write of PrepareOff: time running out during the first or the second
// write expires the record instead of handing out the acknowledgement.
TEST_F(PolicyStore, TimeRunningOutDuringEitherWriteExpires) {
  for (int during : {1, 2}) {
    PolicyStoreFixture g(std::string("during") + std::to_string(during));
    auto store = g.OpenOk();
    ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
    auto relax = g.Relax(9);
    const SignedPolicyStateSnapshot pending = g.Pending(*relax, 10);
    int n = 0;
    g.before_replace = [&](const std::string&) -> Status {
      if (++n == during) g.clock.Advance(std::chrono::seconds(60));
      return Ok();
    };
    EXPECT_EQ(Verdict(store->PrepareOff(golden::kChannel, relax.get(), pending)), "expired") << during;
    EXPECT_EQ(g.FileRecord().Phase, "expired") << during;
    EXPECT_EQ(g.FileRecord().ObservationGeneration, 3u) << during;
    EXPECT_EQ(g.FileRecord(), store->RecordForTest());
  }
}

TEST_F(PolicyStore, InstallEffectiveOffNeedsTheExactPreparedChange) {
  auto store = f.OpenOk();
  PolicyStoreFixture::OffRun run = f.ToEffectiveOff(*store, false);
  ASSERT_EQ(store->RecordForTest().Phase, "prepared-off");
  // The same acknowledgement under another connector signature makes another digest.
  HostPolicyAck resigned = run.ack;
  resigned.ConnectorSigBase64 = encoding::Base64UrlEncode(
      *crypto::Ed25519Sign(Secret(ByteView(golden::Hex(golden::kServerSeedHex))), HostPolicyAckBytes(run.ack)));
  SignedPolicyStateSnapshot other_expiry = run.effective;
  other_expiry.Value.RelaxationExpiresAt = *other_expiry.Value.RelaxationExpiresAt - 1;
  other_expiry = PolicyStoreFixture::ServerSigned(other_expiry.Value);
  SignedPolicyStateSnapshot unsigned_effective = run.effective;
  unsigned_effective.Kid = "other";
  struct Case {
    const char* what;
    SignedPolicyStateSnapshot snapshot;
  };
  for (const Case& c : std::vector<Case>{{"digest over another signature", PolicyStoreFixture::Effective(run.pending, resigned)},
                                         {"another expiry", other_expiry},
                                         {"unpinned key", unsigned_effective},
                                         {"the pending value itself", run.pending}}) {
    EXPECT_EQ(Verdict(store->InstallEffectiveOff(c.snapshot)), "unavailable") << c.what;
  }
  f.secrets->s.Token = "unattended:4:salt:false";
  EXPECT_EQ(Verdict(store->InstallEffectiveOff(run.effective)), "unavailable") << "secret replaced";
  f.secrets->s.Token = "unattended:4:salt:true";
  EXPECT_EQ(store->RecordForTest().Phase, "prepared-off");

  auto owner = testing::NewOwner();
  ASSERT_TRUE(store->SetAdmissionAuthorityOwner(owner));
  ASSERT_TRUE(store->InstallEffectiveOff(run.effective));
  const DurablePolicyRecord r = f.FileRecord();
  EXPECT_EQ(r.Phase, "effective-off");
  EXPECT_EQ(r.ObservationGeneration, 3u);
  EXPECT_EQ(r.PreparedAck, run.ack);
  PolicyAvailability a = store->Availability();
  EXPECT_EQ(a.Status, PolicyStatus::kReadyOff);
  EXPECT_EQ(ResolvePolicy(a, a).Code, "OFF");
  EXPECT_TRUE(ResolvePolicy(a, a).Ready);
  // Only "prepared-off" accepts it.
  EXPECT_EQ(Verdict(store->InstallEffectiveOff(run.effective)), "unavailable");
  // The unattended secret replaced under an effective OFF: not trusted any more.
  f.secrets->s.Token = "unattended:5:salt:true";
  EXPECT_EQ(store->Availability().Reason, "durability-uncertain");
}

TEST_F(PolicyStore, InstallEffectiveOffAfterTheDeadlineExpires) {
  auto store = f.OpenOk();
  PolicyStoreFixture::OffRun run = f.ToEffectiveOff(*store, false);
  f.clock.SetWallTime(Time::FromUnixSeconds(static_cast<std::int64_t>(*run.pending.Value.RelaxationExpiresAt) + 1));
  EXPECT_EQ(Verdict(store->InstallEffectiveOff(run.effective)), "expired");
  EXPECT_EQ(f.FileRecord().Phase, "expired");
  EXPECT_EQ(Verdict(store->InstallEffectiveOff(run.effective)), "unavailable");
}

TEST_F(PolicyStore, OpeningExpiresALapsedChangeButNeverAConfirmedOne) {
  PolicyStoreFixture::OffRun run;
  {
    auto store = f.OpenOk();
    run = f.ToEffectiveOff(*store, false);
  }
  const std::int64_t deadline = static_cast<std::int64_t>(*run.pending.Value.RelaxationExpiresAt);
  const std::string prepared = f.FileText();
  f.clock.SetWallTime(Time::FromUnixSeconds(deadline - 1));
  EXPECT_EQ(f.OpenOk()->RecordForTest().Phase, "prepared-off");
  EXPECT_EQ(f.FileText(), prepared);
  f.clock.SetWallTime(Time::FromUnixSeconds(deadline));
  DurablePolicyStore::Opened o = f.Open();
  ASSERT_TRUE(o.store);
  EXPECT_EQ(Verdict(o.err), "expired");
  EXPECT_EQ(f.FileRecord().Phase, "expired");
  EXPECT_EQ(o.store->RecordForTest(), f.FileRecord());

  // A prepared record without its acknowledgement (a stop between the two writes) is expired at
  // the next open, in time or not.
  DurablePolicyRecord no_ack = *DecodePolicyRecord(prepared);
  no_ack.PreparedAck.reset();
  f.WriteFile(EncodePolicyRecord(no_ack));
  f.clock.SetWallTime(Time::FromUnixSeconds(deadline - 30));
  o = f.Open();
  ASSERT_TRUE(o.store);
  EXPECT_EQ(Verdict(o.err), "expired");

  // Confirmed: kept long after the deadline.
  std::filesystem::remove(f.path);
  f.clock.SetWallTime(Time::FromUnixSeconds(static_cast<std::int64_t>(golden::kNow)));
  auto store = f.OpenOk();
  run = f.ToEffectiveOff(*store);
  ASSERT_TRUE(store->ConfirmEffectiveOff(f.Evidence(run.ack)));
  f.clock.SetWallTime(Time::FromUnixSeconds(deadline + 86400));
  auto reopened = f.OpenOk();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->RecordForTest().Phase, "confirmed-off");
  EXPECT_EQ(reopened->Availability().Status, PolicyStatus::kReadyOff);
}

TEST_F(PolicyStore, GoingBackToRequiredRevokesTheSecretAndRetiresItsGeneration) {
  auto store = f.OpenOk();
  f.ToEffectiveOff(*store);
  f.secrets->refuse_revocation = true;
  const std::string before = f.FileText();
  EXPECT_EQ(Verdict(store->InstallRequired(PolicyStoreFixture::Required(11))), "unavailable");
  EXPECT_EQ(f.FileText(), before);
  f.secrets->refuse_revocation = false;
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(11)));
  EXPECT_EQ(f.secrets->revocations.load(), 2);
  EXPECT_EQ(f.FileRecord().RetiredPasswordGeneration, 4u);
  EXPECT_FALSE(f.FileRecord().PreparedAck);
  // Generation 4 can never be prepared again; generation 5 can.
  auto relax = f.Relax(11);
  EXPECT_EQ(Verdict(store->PrepareOff(golden::kChannel, relax.get(), f.Pending(*relax, 12))), "unavailable");
  f.secrets->s.PasswordGeneration = 5;
  f.secrets->s.Token = "unattended:5:salt:true";
  relax = f.Relax(11);
  EXPECT_TRUE(store->PrepareOff(golden::kChannel, relax.get(), f.Pending(*relax, 12)));
}

TEST_F(PolicyStore, TheAdmissionOwnerIsBoundOnce) {
  auto store = f.OpenOk();
  auto owner = testing::NewOwner();
  EXPECT_EQ(Verdict(store->SetAdmissionAuthorityOwner(nullptr)), "refused");
  EXPECT_TRUE(store->SetAdmissionAuthorityOwner(owner));
  EXPECT_TRUE(store->SetAdmissionAuthorityOwner(owner));
  EXPECT_EQ(Verdict(store->SetAdmissionAuthorityOwner(testing::NewOwner())), "refused");
}

// Random sequences of every operation (in time and late, right and wrong input, reopenings,
// confirmations): the store moves only along the phase table, its counters never go back, the
// file always holds the record the store holds, an expired transaction never comes back, and
// from whatever phase a run ends in, a higher REQUIRED policy still leads out.
TEST_F(PolicyStore, RandomSequencesKeepTheInvariants) {
  std::set<PolicyPhase> all_visited;
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    PolicyStoreFixture g("seed" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    auto store = g.OpenOk();
    ASSERT_TRUE(store);
    std::optional<PolicyStoreFixture::OffRun> off;
    std::set<std::string> expired_seen;
    std::set<PolicyPhase> visited;
    std::uint64_t high_water = 0, generation = 0;
    int variant = 1;
    for (int step = 0; step < 36; ++step) {
      const DurablePolicyRecord before = store->RecordForTest();
      const PolicyPhase from = before.Phase.empty() ? PolicyPhase::kNone : *PolicyPhaseOf(before.Phase);
      std::optional<PolicyTrigger> trigger;
      std::optional<std::string> prepared_transaction;
      Status s;
      const std::uint64_t hw = before.HighWaterRevision;
      // Half the time a change to OFF under way takes its next step.
      int op = pick(7);
      if (from == PolicyPhase::kPreparedOff && pick(2) == 0) op = 3;
      if (from == PolicyPhase::kEffectiveOff && pick(2) == 0) op = 4;
      switch (op) {
        case 0: {  // REQUIRED at, below or above the high water
          const std::uint64_t rev = std::max<std::uint64_t>(1, hw + static_cast<std::uint64_t>(pick(3)) - 1);
          s = store->InstallRequired(PolicyStoreFixture::Required(rev));
          trigger = PolicyTrigger::kInstallRequired;
          break;
        }
        case 1:
        case 2: {  // a change to OFF, sometimes late, sometimes of a spent transaction
          if (hw == 0) break;
          // A generation retired by a return to REQUIRED is never prepared again: the owner's next
          // change to OFF mints a new password.
          if (before.RetiredPasswordGeneration >= g.secrets->s.PasswordGeneration) {
            g.secrets->s.PasswordGeneration = before.RetiredPasswordGeneration + 1;
            g.secrets->s.Token = "unattended:" + std::to_string(g.secrets->s.PasswordGeneration) + ":salt:true";
          }
          auto relax = g.Relax(hw, variant++);
          if (!relax) break;
          std::uint64_t expires = relax->ChallengeExpiresAt() - static_cast<std::uint64_t>(pick(50));
          SignedPolicyStateSnapshot pending = g.Pending(*relax, hw + 1, expires);
          if (!expired_seen.empty() && pick(4) == 0) {
            pending.Value.TransactionDigest = *expired_seen.begin();
            pending = PolicyStoreFixture::ServerSigned(pending.Value);
          }
          if (pick(3) == 0) g.clock.Advance(std::chrono::seconds(pick(70)));
          prepared_transaction = pending.Value.TransactionDigest;
          auto ack = store->PrepareOff(golden::kChannel, relax.get(), pending);
          s = ack ? Status{} : Status(Fail(ack.error()));
          trigger = PolicyTrigger::kPrepareOff;
          if (ack) off = PolicyStoreFixture::OffRun{pending, *ack, PolicyStoreFixture::Effective(pending, *ack)};
          break;
        }
        case 3:
          if (off) s = store->InstallEffectiveOff(off->effective);
          trigger = PolicyTrigger::kInstallEffectiveOff;
          break;
        case 4:
          if (off) {
            OffConfirmationEvidence e = g.Evidence(off->ack);
            g.mono += pick(4) != 0 ? 1'000'000 : 31'000'000'000;
            s = store->ConfirmEffectiveOff(e);
          }
          trigger = PolicyTrigger::kBeginConfirmation;
          break;
        case 5:
          g.clock.Advance(std::chrono::seconds(pick(90)));
          break;
        case 6: {  // a restart
          DurablePolicyStore::Opened o = g.Open();
          ASSERT_TRUE(o.store) << "seed " << seed << " step " << step << ": " << o.err.error().Text();
          ASSERT_TRUE(o.err || Is(o.err.error(), ErrPolicyRelaxationExpired()));
          store = o.store;
          trigger = PolicyTrigger::kExpire;
          break;
        }
      }
      const DurablePolicyRecord after = store->RecordForTest();
      const PolicyPhase to = after.Phase.empty() ? PolicyPhase::kNone : *PolicyPhaseOf(after.Phase);
      visited.insert(to);
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " +
                                std::string(PolicyPhaseWord(from)) + " -> " + std::string(PolicyPhaseWord(to));
      if (to != from) {
        // One step of the table, or the step and then an expiry within the same call.
        ASSERT_TRUE(trigger) << where;
        const std::optional<PolicyPhase> next = NextPolicyPhase(from, *trigger);
        const bool direct = next == to;
        const bool then_expired = to == PolicyPhase::kExpired &&
                                  (NextPolicyPhase(from, PolicyTrigger::kExpire) || (next && NextPolicyPhase(*next, PolicyTrigger::kExpire)));
        const bool confirmed = *trigger == PolicyTrigger::kBeginConfirmation && to == PolicyPhase::kConfirmedOff;
        EXPECT_TRUE(direct || then_expired || confirmed) << where;
      }
      if (to != PolicyPhase::kNone) {
        ASSERT_EQ(g.FileRecord(), after) << where;
        // A REQUIRED, expired or confirmed record always validates; the phases of a change under
        // way may be out of time by now.
        if (to == PolicyPhase::kRequired || to == PolicyPhase::kExpired || to == PolicyPhase::kConfirmedOff) {
          EXPECT_TRUE(validateDurablePolicyRecord(g.verifier.get(), g.secrets.get(),
                                                  golden::Hex(golden::kConnectorPubHex), after, g.off.get()))
              << where;
        }
      }
      EXPECT_GE(after.HighWaterRevision, high_water) << where;
      EXPECT_GE(after.ObservationGeneration, generation) << where;
      high_water = after.HighWaterRevision;
      generation = after.ObservationGeneration;
      if (after.ExpiredTransactions) {
        for (const std::string& t : *after.ExpiredTransactions) expired_seen.insert(t);
      }
      if (prepared_transaction && s && expired_seen.count(*prepared_transaction) != 0 &&
          to == PolicyPhase::kPreparedOff) {
        ADD_FAILURE() << where << ": a spent transaction was prepared again";
      }
      for (const std::string& t : expired_seen) {
        EXPECT_TRUE(after.ExpiredTransactions && std::count(after.ExpiredTransactions->begin(),
                                                            after.ExpiredTransactions->end(), t) == 1)
            << where << ": " << t;
      }
      // The availability follows the phase.
      const PolicyAvailability a = store->Availability();
      if (to == PolicyPhase::kRequired) {
        EXPECT_EQ(a.Status, PolicyStatus::kReadyRequired) << where;
      }
      if (to == PolicyPhase::kExpired || to == PolicyPhase::kNone) {
        EXPECT_EQ(a.Status, PolicyStatus::kUnavailable) << where;
      }
      if (to == PolicyPhase::kPreparedOff) {
        EXPECT_TRUE(a.Status == PolicyStatus::kPendingOff || !after.PreparedAck) << where;
      }
      if (to == PolicyPhase::kEffectiveOff || to == PolicyPhase::kConfirmedOff) {
        EXPECT_EQ(a.Status, PolicyStatus::kReadyOff) << where;
      }
    }
    // Nothing is a trap: a higher REQUIRED policy leaves whatever phase the run ended in.
    ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(store->RecordForTest().HighWaterRevision + 1)))
        << "seed " << seed;
    EXPECT_EQ(store->Availability().Status, PolicyStatus::kReadyRequired);
    EXPECT_GE(visited.size(), 4u) << "seed " << seed << " explored too little";
    all_visited.insert(visited.begin(), visited.end());
  }
  // Over all seeds every phase but the missing file was reached.
  EXPECT_EQ(all_visited.size(), kPhases.size() - 1);
}

}  // namespace
}  // namespace kiv::p2p::ruri
