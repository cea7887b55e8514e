#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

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
  return s.error().Text();
}

class OffConfirmation : public ::testing::Test {
 protected:
  OffConfirmation() : f(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  void SetUp() override {
    store = f.OpenOk();
    ASSERT_TRUE(store);
    run = f.ToEffectiveOff(*store);
    expiry = *run.pending.Value.RelaxationExpiresAt;
  }
  // A "confirming-off" record carrying the evidence, as write P makes it.
  DurablePolicyRecord Confirming(const OffConfirmationEvidence& e) const {
    DurablePolicyRecord r = store->RecordForTest();
    r.Phase = "confirming-off";
    r.OffConfirmation = DurableOffConfirmation{e.ObservationRequestID, e.Observation, e.Result};
    return r;
  }
  // Re-signs both documents after an edit (the result's digest follows the observation).
  void Resign(OffConfirmationEvidence& e) {
    e.Observation.ConnectorSigBase64 = f.SignObservation(e.Observation.Value);
    if (auto d = ruzozarcontrolv1::HostPasswordObservationDigest(e.Observation.Value)) {
      e.Result.Value.ObservationDigestBase64 = encoding::Base64UrlEncode(*d);
    }
    e.Result = PolicyStoreFixture::SignResult(e.Result.Value);
  }
  ByteView Pub() const { return pub_; }

  PolicyStoreFixture f;
  std::shared_ptr<DurablePolicyStore> store;
  PolicyStoreFixture::OffRun run;
  std::uint64_t expiry = 0;
  const Bytes pub_ = golden::Hex(golden::kConnectorPubHex);
};

TEST(OffConfirmationVerifier, RefusesBadKeys) {
  const Bytes pub = golden::Hex(golden::kServerPubHex);
  EXPECT_FALSE(PinnedOffConfirmationVerifier::New({}));
  EXPECT_FALSE(PinnedOffConfirmationVerifier::New({{"", pub}}));
  EXPECT_FALSE(PinnedOffConfirmationVerifier::New({{"a", pub}, {"b", Bytes(33)}}));
  auto v = PinnedOffConfirmationVerifier::New({{"a", pub}});
  ASSERT_TRUE(v);
  // Without a clock it measures from its construction on the system clock.
  EXPECT_GE((*v)->Monotonic(), 0);
}

TEST_F(OffConfirmation, ValidateChecksEveryBindingOfTheObservationAndTheResult) {
  const OffConfirmationEvidence good = f.Evidence(run.ack);
  ASSERT_TRUE(f.off->validate(Pub(), Confirming(good)));
  struct Case {
    const char* what;
    std::function<void(OffConfirmationEvidence&)> edit;
    bool resign;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"outcome conflict", [](auto& e) { e.Result.Value.Outcome = "conflict"; }, true, false},
      {"no observation digest", [](auto& e) { e.Result.Value.ObservationDigestBase64.reset(); }, false, false},
      {"another observation's digest",
       [](auto& e) { e.Result.Value.ObservationDigestBase64 = std::string(golden::kObservationDigest); }, false, false},
      {"another request", [](auto& e) { e.ObservationRequestID = "Y2NjY2NjY2NjY2NjY2NjYw"; }, false, false},
      {"observation of an absent password", [](auto& e) { e.Observation.Value.State = "absent"; }, true, false},
      {"another password generation", [](auto& e) { e.Observation.Value.PasswordGeneration = 5; }, true, false},
      {"observation without a salt", [](auto& e) { e.Observation.Value.KdfSaltBase64.reset(); }, true, false},
      {"observation on another channel",
       [](auto& e) {
         e.Observation.Value.HostChannelID = "AgICAgICAgICAgICAgICAg";
         e.Result.Value.HostChannelID = "AgICAgICAgICAgICAgICAg";
       },
       true, false},
      {"result of another revision", [](auto& e) { e.Result.Value.PolicyRevision = 11; }, true, false},
      {"observation issued at the expiry", [&](auto& e) { e.Observation.Value.IssuedAt = expiry; }, true, false},
      {"observation issued a second earlier", [&](auto& e) { e.Observation.Value.IssuedAt = expiry - 1; }, true, true},
      {"result issued at the expiry", [&](auto& e) { e.Result.Value.IssuedAt = expiry; }, true, false},
      {"result issued a second earlier", [&](auto& e) { e.Result.Value.IssuedAt = expiry - 1; }, true, true},
      {"unpinned result key", [](auto& e) { e.Result.Kid = "other"; }, false, false},
      {"result signature of another result", [](auto& e) { e.Result.Value.ExpiresAt += 1; }, false, false},
      {"observation signature by the service",
       [](auto& e) { e.Observation.ConnectorSigBase64 = e.Result.SigBase64; }, false, false},
      {"padded result signature", [](auto& e) { e.Result.SigBase64 += "=="; }, false, false},
  };
  for (const Case& c : cases) {
    OffConfirmationEvidence e = good;
    c.edit(e);
    if (c.resign) Resign(e);
    EXPECT_EQ(f.off->validate(Pub(), Confirming(e)), c.valid) << c.what;
  }
  // A snapshot without a password generation never confirms. (Salts absent on both sides cannot
  // be shown: the contract requires a salt in a "set" observation and in an OFF value.)
  DurablePolicyRecord r = Confirming(good);
  r.Snapshot.Value.PasswordGeneration.reset();
  EXPECT_FALSE(f.off->validate(Pub(), r));
  // Another connector key.
  EXPECT_FALSE(f.off->validate(golden::Hex(golden::kServerPubHex), Confirming(good)));
}

TEST_F(OffConfirmation, ConfirmsThroughBothWritesAndIsIdempotent) {
  auto owner = testing::NewOwner();
  ASSERT_TRUE(store->SetAdmissionAuthorityOwner(owner));
  testing::Publish(*owner, testing::UnattendedAuthority());
  std::vector<DurablePolicyRecord> written;
  f.before_replace = [&](const std::string& temp) -> Status {
    std::stringstream s;
    s << std::ifstream(temp, std::ios::binary).rdbuf();
    written.push_back(*DecodePolicyRecord(s.str()));
    return Ok();
  };
  const OffConfirmationEvidence e = f.Evidence(run.ack);
  f.mono += 2'000'000'000;
  ASSERT_TRUE(store->ConfirmEffectiveOff(e));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].Phase, "confirming-off");
  EXPECT_FALSE(written[0].OffCommit);
  EXPECT_EQ(written[0].ObservationGeneration, 4u);
  EXPECT_EQ(written[1].Phase, "confirmed-off");
  EXPECT_EQ(written[1].ObservationGeneration, 5u);
  ASSERT_TRUE(written[1].OffCommit);
  EXPECT_EQ(written[1].OffCommit->ConnectorSigBase64.size(), 86u);
  EXPECT_TRUE(validOffCommit(Pub(), f.FileRecord()));
  EXPECT_TRUE(owner->Retired());
  EXPECT_EQ(store->ConfirmedOffDigest(), *PolicyStateDigestText(run.effective.Value));
  EXPECT_EQ(store->Availability().Status, PolicyStatus::kReadyOff);

  // The commit covers the whole record: any change breaks it.
  DurablePolicyRecord changed = f.FileRecord();
  changed.RelaxationCeiling += 1;
  EXPECT_FALSE(validOffCommit(Pub(), changed));
  DurablePolicyRecord confirming = f.FileRecord();
  confirming.Phase = "confirming-off";
  EXPECT_FALSE(validOffCommit(Pub(), confirming));
  EXPECT_TRUE(f.off->validate(Pub(), written[0])) << "confirming-off passes without a commit";

  // The same evidence again: success, nothing written.
  EXPECT_TRUE(store->ConfirmEffectiveOff(e));
  EXPECT_EQ(written.size(), 2u);
  // Other evidence against the confirmed record is refused.
  OffConfirmationEvidence other = f.Evidence(run.ack, static_cast<std::uint64_t>(f.Now()) - 1);
  EXPECT_EQ(Verdict(store->ConfirmEffectiveOff(other)), "unavailable");
  EXPECT_EQ(written.size(), 2u);
}

TEST_F(OffConfirmation, TheElapsedTimeIsBoundedAndMonotonic) {
  f.mono += 40'000'000'000;
  struct Case {
    const char* what;
    std::int64_t sent_offset;  // SentMonotonic relative to the reading at the call
    std::string verdict;
  };
  for (const Case& c : std::vector<Case>{{"30 s and 1 ns", -30'000'000'001, "unavailable"},
                                         {"sent after the reading (clock backwards)", 1, "unavailable"},
                                         {"not measured", std::numeric_limits<std::int64_t>::min(), "unavailable"},
                                         {"exactly 30 s", -30'000'000'000, "ok"}}) {
    OffConfirmationEvidence e = f.Evidence(run.ack);
    e.SentMonotonic = c.sent_offset == std::numeric_limits<std::int64_t>::min() ? -1 : f.mono.load() + c.sent_offset;
    const int writes = f.replaces;
    EXPECT_EQ(Verdict(store->ConfirmEffectiveOff(e)), c.verdict) << c.what;
    if (c.verdict != "ok") {
      EXPECT_EQ(f.replaces, writes) << c.what;
      EXPECT_EQ(f.FileRecord().Phase, "effective-off") << c.what;
    }
  }
  EXPECT_EQ(f.FileRecord().Phase, "confirmed-off");
}

// With expiry E and a result issued at E - 4, the confirmation holds only while the elapsed time
// and its 0.1 % margin stay under 1 s; missing it expires the record.
TEST_F(OffConfirmation, TheDeadlineCountsTheServicesTimeAndTheMargin) {
  for (const auto& [elapsed, verdict] : std::vector<std::pair<std::int64_t, std::string>>{
           {999'001'000, "expired"}, {999'000'000, "ok"}}) {
    PolicyStoreFixture g(std::to_string(elapsed));
    auto s = g.OpenOk();
    PolicyStoreFixture::OffRun r = g.ToEffectiveOff(*s);
    const std::uint64_t e_at = *r.pending.Value.RelaxationExpiresAt;
    g.clock.SetWallTime(Time::FromUnixSeconds(static_cast<std::int64_t>(e_at) - 2));
    OffConfirmationEvidence e = g.Evidence(r.ack, e_at - 4);
    g.mono += elapsed;
    EXPECT_EQ(Verdict(s->ConfirmEffectiveOff(e)), verdict) << elapsed;
    const DurablePolicyRecord file = g.FileRecord();
    EXPECT_EQ(file.Phase, verdict == "ok" ? "confirmed-off" : "expired") << elapsed;
    if (verdict != "ok") {
      EXPECT_FALSE(file.OffConfirmation);
      EXPECT_EQ(*file.ExpiredTransactions, std::vector<std::string>{*r.pending.Value.TransactionDigest});
    }
  }
  // The wall clock at the expiry: refused as late too.
  f.clock.SetWallTime(Time::FromUnixSeconds(static_cast<std::int64_t>(expiry)));
  EXPECT_EQ(Verdict(store->ConfirmEffectiveOff(f.Evidence(run.ack, expiry - 10))), "expired");
}

// The oracle's verdict on a policy file: its own compact JSON encoding, and the commit verified
// with python3-cryptography over what the commit covers.
std::string OracleVerdict(const std::string& path) {
  const std::string command = std::string("/usr/bin/python3 ") + KIV_OFFCOMMIT_ORACLE + " '" + path + "' " +
                              std::string(golden::kConnectorPubHex) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(OffConfirmation, AnIndependentReaderVerifiesTheCommitOverTheFile) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null"), 0)
      << "python3-cryptography is not installed";
  ASSERT_TRUE(store->ConfirmEffectiveOff(f.Evidence(run.ack)));
  EXPECT_EQ(OracleVerdict(f.path), "ok");
  // The oracle is not a rubber stamp: a commit over another record fails with it too.
  DurablePolicyRecord r = f.FileRecord();
  r.RelaxationCeiling += 1;
  f.WriteFile(EncodePolicyRecord(r));
  EXPECT_EQ(OracleVerdict(f.path), "commit signature does not verify");
}

// The file of each phase, byte for byte, for later readers of "policy-state.v1" (fixed clock and
// keys; Ed25519 signatures are deterministic). KIV_WRITE_POLICY_GOLDENS=1 rewrites them.
TEST(PolicyStateGoldens, EachPhaseIsWrittenAsBefore) {
  PolicyStoreFixture f("goldens");
  auto store = f.OpenOk();
  ASSERT_TRUE(store);
  std::vector<std::pair<std::string, std::string>> phases;
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(9)));
  phases.emplace_back("required", f.FileText());
  auto relax = f.Relax(9);
  const SignedPolicyStateSnapshot pending = f.Pending(*relax, 10);
  auto ack = store->PrepareOff(golden::kChannel, relax.get(), pending);
  ASSERT_TRUE(ack);
  phases.emplace_back("prepared-off", f.FileText());
  ASSERT_TRUE(store->InstallEffectiveOff(PolicyStoreFixture::Effective(pending, *ack)));
  phases.emplace_back("effective-off", f.FileText());
  std::string confirming;
  f.before_replace = [&](const std::string& temp) -> Status {
    std::stringstream s;
    s << std::ifstream(temp, std::ios::binary).rdbuf();
    if (confirming.empty()) confirming = s.str();
    return Ok();
  };
  ASSERT_TRUE(store->ConfirmEffectiveOff(f.Evidence(*ack)));
  f.before_replace = nullptr;
  phases.emplace_back("confirming-off", confirming);
  phases.emplace_back("confirmed-off", f.FileText());
  f.clock.SetWallTime(Time::FromUnixSeconds(static_cast<std::int64_t>(*pending.Value.RelaxationExpiresAt)));
  ASSERT_TRUE(store->InstallRequired(PolicyStoreFixture::Required(11)));
  f.secrets->s.PasswordGeneration = 5;
  f.secrets->s.Token = "unattended:5:salt:true";
  relax = f.Relax(11);
  EXPECT_FALSE(store->PrepareOff(golden::kChannel, relax.get(), f.Pending(*relax, 12, static_cast<std::uint64_t>(f.Now()))));
  phases.emplace_back("expired", f.FileText());
  const bool write = std::getenv("KIV_WRITE_POLICY_GOLDENS") != nullptr;
  for (const auto& [phase, text] : phases) {
    const std::string path = std::string(KIV_POLICY_GOLDENS) + "/policy-state." + phase + ".golden";
    if (write) std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    EXPECT_EQ(s.str(), text) << phase;
    auto record = DecodePolicyRecord(s.str());
    ASSERT_TRUE(record) << phase;
    EXPECT_EQ(record->Phase, phase);
  }
}

TEST_F(OffConfirmation, OnlyAnEffectiveOffIsConfirmed) {
  PolicyStoreFixture g("prepared");
  auto s = g.OpenOk();
  PolicyStoreFixture::OffRun r = g.ToEffectiveOff(*s, false);
  EXPECT_EQ(Verdict(s->ConfirmEffectiveOff(g.Evidence(r.ack))), "unavailable");
  EXPECT_EQ(g.FileRecord().Phase, "prepared-off");
  // Evidence that does not validate on the candidate record writes nothing.
  OffConfirmationEvidence e = f.Evidence(run.ack);
  e.Result.Value.Outcome = "expired";
  e.Result = PolicyStoreFixture::SignResult(e.Result.Value);
  const int writes = f.replaces;
  EXPECT_EQ(Verdict(store->ConfirmEffectiveOff(e)), "unavailable");
  EXPECT_EQ(f.replaces, writes);
}

TEST_F(OffConfirmation, TheDigestReflectsTheFileNotMemory) {
  ASSERT_TRUE(store->ConfirmEffectiveOff(f.Evidence(run.ack)));
  const std::string confirmed = f.FileText();
  ASSERT_TRUE(store->ConfirmedOffDigest());
  // A commit that no longer verifies.
  DurablePolicyRecord broken = f.FileRecord();
  broken.OffCommit->ConnectorSigBase64 = run.ack.ConnectorSigBase64;
  f.WriteFile(EncodePolicyRecord(broken));
  EXPECT_FALSE(store->ConfirmedOffDigest());
  EXPECT_FALSE(f.off->validate(Pub(), broken));
  EXPECT_EQ(store->NewFilePolicyProvider(&f.clock)->Observe().Reason, "corrupt");
  // Reopened, the broken confirmation is expired.
  DurablePolicyStore::Opened o = f.Open();
  ASSERT_TRUE(o.store);
  EXPECT_EQ(Verdict(o.err), "expired");
  // A file replaced by a REQUIRED record while memory still holds the confirmed one.
  f.WriteFile(confirmed);
  ASSERT_TRUE(store->ConfirmedOffDigest());
  DurablePolicyRecord required{std::nullopt, std::nullopt, 1, "required", PolicyStoreFixture::Required(11),
                               std::nullopt, 11, 9};
  f.WriteFile(EncodePolicyRecord(required));
  EXPECT_EQ(store->RecordForTest().Phase, "confirmed-off");
  EXPECT_FALSE(store->ConfirmedOffDigest());
  // Without a verifier a confirmed record is not trusted.
  auto plain = OpenDurablePolicyStoreWithOffConfirmation(f.path, f.connector, f.verifier, nullptr, &f.clock, f.secrets);
  ASSERT_TRUE(plain.store);
  f.WriteFile(confirmed);
  EXPECT_FALSE(plain.store->ConfirmedOffDigest());
}

}  // namespace
}  // namespace kiv::p2p::ruri
