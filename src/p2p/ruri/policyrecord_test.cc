#include "p2p/ruri/policyrecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "contract/contract.h"
#include "p2p/durablereplace/durablereplace.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruri/policystate_testing.h"
#include "p2p/ruzozarcontrolv1/contract_testing.h"

namespace kiv::p2p::ruri {
namespace {

namespace golden = ruzozarcontrolv1::testing;

// The service's signature over a value, with the generator's server key.
SignedPolicyStateSnapshot ServerSigned(const PolicyStateSnapshot& v) {
  const Secret seed(ByteView(golden::Hex(golden::kServerSeedHex)));
  auto sig = crypto::Ed25519Sign(seed, *PolicyStateBytes(v));
  return SignedPolicyStateSnapshot{v, std::string(golden::kKid), encoding::Base64UrlEncode(*sig)};
}

// Accepts the generator's server key under its kid.
class GoldenVerifier : public PolicySnapshotVerifier {
 public:
  Status VerifyPolicySnapshot(const SignedPolicyStateSnapshot& s) override {
    auto bytes = PolicyStateBytes(s.Value);
    auto sig = encoding::Base64UrlDecode(s.SigBase64);
    if (s.Kid != golden::kKid || !bytes || !sig ||
        !crypto::Ed25519Verify(golden::Hex(golden::kServerPubHex), *bytes, *sig)) {
      return Fail(Error::New("bad snapshot signature"));
    }
    return {};
  }
};

class AcceptOffConfirmation : public OffConfirmationVerifier {
 public:
  bool accept = true;
  bool validate(ByteView, const DurablePolicyRecord&) override { return accept; }
};

PolicyStateSnapshot RequiredValue() { return testing::GoldenRequired(); }
PolicyStateSnapshot PendingValue() { return testing::GoldenPending(); }
PolicyStateSnapshot EffectiveValue() { return testing::GoldenEffective(); }
using testing::GoldenAck;

DurablePolicyRecord Required() {
  DurablePolicyRecord r;
  r.V = 1;
  r.Phase = "required";
  r.Snapshot = ServerSigned(RequiredValue());
  r.HighWaterRevision = 9;
  r.ObservationGeneration = 1;
  return r;
}

DurablePolicyRecord Off(std::string phase) {
  DurablePolicyRecord r;
  r.V = 1;
  r.Phase = std::move(phase);
  r.Snapshot = ServerSigned(r.Phase == "prepared-off" ? PendingValue() : EffectiveValue());
  r.PreparedAck = GoldenAck();
  r.HighWaterRevision = 10;
  r.ObservationGeneration = 4;
  r.RelaxationCeiling = golden::kRelaxationExpiresAt;
  r.UnattendedSecretToken = "unattended:4:salt:true";
  if (r.Phase == "confirming-off" || r.Phase == "confirmed-off") r.OffConfirmation = DurableOffConfirmation{};
  return r;
}

class PolicyRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(contract::InitializeContracts());
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("policyrecord-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    path_ = (dir_ / "state" / std::string(kPolicyStateFile)).string();
    secret_.s.State = pairing::UnattendedSecretState::kPresent;
    secret_.s.HostID = std::string(golden::kHostID);
    secret_.s.PasswordGeneration = 4;
    secret_.s.KDFSaltBase64 = std::string(golden::kSalt);
    secret_.s.Token = "unattended:4:salt:true";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteText(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string ReadText() {
    std::stringstream s;
    s << std::ifstream(path_, std::ios::binary).rdbuf();
    return s.str();
  }
  bool TempLeft() {
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
      if (e.path().filename().string().starts_with(".ruzozar-policy-")) return true;
    }
    return false;
  }
  std::string Check(const DurablePolicyRecord& r, OffConfirmationVerifier* off = nullptr) {
    Status s = validateDurablePolicyRecord(&verifier_, &secret_, golden::Hex(golden::kConnectorPubHex), r, off);
    if (s) return "valid";
    if (Is(s.error(), ErrPolicyRelaxationExpired())) return "expired";
    if (Is(s.error(), ErrPolicyUnavailable())) return "unavailable";
    return s.error().Text();
  }

  std::filesystem::path dir_;
  std::string path_;
  GoldenVerifier verifier_;
  testing::FixedSecret secret_;
};

TEST_F(PolicyRecord, WritesAndReadsBack) {
  ASSERT_TRUE(writePolicyRecordReplacing(path_, durablereplace::Replace, Required()));
  const std::string text = ReadText();
  EXPECT_EQ(text, EncodePolicyRecord(Required()));
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("{\"v\":1,\"phase\":\"required\",\"snapshot\":{\"value\":{\"v\":1,\"hostId\""));
  EXPECT_NE(text.find("\"preparedAck\":null"), std::string::npos);
  EXPECT_NE(text.find("\"relaxationCeiling\":0"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"expiredTransactions\":null}"));
  for (std::string_view left_out : {"unattendedSecretToken", "retiredPasswordGeneration", "offCommit", "offConfirmation"}) {
    EXPECT_EQ(text.find(left_out), std::string::npos) << left_out;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(TempLeft());
  auto back = readPolicyRecord(path_);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, Required());

  // An OFF record with every member round-trips too, an empty list written as null.
  DurablePolicyRecord off = Off("confirmed-off");
  off.OffCommit = DurableOffCommit{1, std::string(golden::kSetSig)};
  off.RetiredPasswordGeneration = 3;
  off.ExpiredTransactions = std::vector<std::string>{};
  ASSERT_TRUE(writePolicyRecordReplacing(path_, durablereplace::Replace, off));
  EXPECT_TRUE(ReadText().starts_with("{\"offCommit\":{\"v\":1,"));
  EXPECT_TRUE(ReadText().ends_with("\"expiredTransactions\":null}"));
  off.ExpiredTransactions.reset();
  EXPECT_EQ(*readPolicyRecord(path_), off);
}

// The generator's files, written from the record's layout alone, read back as valid records and
// are written again byte for byte.
TEST_F(PolicyRecord, GeneratorFilesReadValidateAndWriteBack) {
  for (std::string_view text : {golden::kPolicyFileRequired, golden::kPolicyFilePrepared}) {
    WriteText(std::string(text));
    auto r = readPolicyRecord(path_);
    ASSERT_TRUE(r) << r.error().Text() << " " << text;
    EXPECT_EQ(Check(*r), "valid") << text;
    EXPECT_EQ(EncodePolicyRecord(*r), text);
  }
  auto prepared = readPolicyRecord(path_);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->Phase, "prepared-off");
  EXPECT_TRUE(validPreparedAckForRecord(true, golden::Hex(golden::kConnectorPubHex), *prepared));
  EXPECT_FALSE(validPreparedAckForRecord(false, golden::Hex(golden::kConnectorPubHex), *prepared));
}

TEST_F(PolicyRecord, ReadRefusals) {
  EXPECT_TRUE(durable::IsNotFound(readPolicyRecord(path_).error()));
  const std::string good = EncodePolicyRecord(Required());
  auto with = [&](std::string_view at, std::string_view insert) {
    std::string s = good;
    s.insert(s.find(at), insert);
    return s;
  };
  struct Case {
    std::string_view what;
    std::string text;
    bool ok;
  } cases[] = {
      {"as written", good, true},
      {"trailing space and line break", good + "  \n", true},
      {"empty list of expired transactions",
       good.substr(0, good.size() - std::string_view("null}").size()) + "[]}", true},
      {"extra member at the top", with("\"phase\"", "\"extra\":1,"), false},
      {"extra member in the value", with("\"hostId\"", "\"extra\":1,"), false},
      {"two objects", good + good, false},
      {"empty file", "", false},
      {"not JSON", "{\"v\":", false},
      {"padded to one MiB", good.substr(0, good.size() - 1) + std::string(kMaxPolicyRecordBytes - good.size(), ' ') + "}",
       true},
      {"one byte over one MiB",
       good.substr(0, good.size() - 1) + std::string(kMaxPolicyRecordBytes - good.size() + 1, ' ') + "}", false},
  };
  for (const Case& c : cases) {
    WriteText(c.text);
    auto r = readPolicyRecord(path_);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrCorruptPolicyState())) << c.what;
    } else {
      EXPECT_EQ(*r, Required()) << c.what;
    }
  }
}

TEST_F(PolicyRecord, FailedReplaceKeepsTheOldFile) {
  ASSERT_TRUE(writePolicyRecordReplacing(path_, durablereplace::Replace, Required()));
  const std::string before = ReadText();
  const Error refused = Error::New("replace refused");
  Status s = writePolicyRecordReplacing(path_, [&](const std::string&, const std::string&) -> Status {
    return Fail(refused);
  }, Off("prepared-off"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), refused));
  EXPECT_EQ(ReadText(), before);
  EXPECT_FALSE(TempLeft());
}

TEST_F(PolicyRecord, Validation) {
  AcceptOffConfirmation off_ok;
  struct Case {
    std::string_view what;
    std::function<DurablePolicyRecord()> make;
    std::function<void(pairing::UnattendedSecretSnapshot&)> secret;
    bool with_off_verifier;
    std::string_view want;
  };
  auto edit = [](std::function<DurablePolicyRecord()> base, std::function<void(DurablePolicyRecord&)> f) {
    return [base, f] {
      DurablePolicyRecord r = base();
      f(r);
      return r;
    };
  };
  auto same = [](pairing::UnattendedSecretSnapshot&) {};
  auto prepared = [] { return Off("prepared-off"); };
  auto effective = [] { return Off("effective-off"); };
  auto confirming = [] { return Off("confirming-off"); };
  auto expired = [] {
    DurablePolicyRecord r = Off("prepared-off");
    r.Phase = "expired";
    r.PreparedAck.reset();
    r.UnattendedSecretToken.clear();
    r.ExpiredTransactions = std::vector<std::string>{std::string(golden::kTransactionDigest)};
    return r;
  };
  const Case cases[] = {
      {"required", Required, same, false, "valid"},
      {"high water off by one", edit(Required, [](auto& r) { r.HighWaterRevision = 10; }), same, false, "unavailable"},
      {"observation generation 0", edit(Required, [](auto& r) { r.ObservationGeneration = 0; }), same, false,
       "unavailable"},
      {"required with a token", edit(Required, [](auto& r) { r.UnattendedSecretToken = "t"; }), same, false,
       "unavailable"},
      {"required with a ceiling", edit(Required, [](auto& r) { r.RelaxationCeiling = 1; }), same, false,
       "unavailable"},
      {"unknown phase", edit(Required, [](auto& r) { r.Phase = "off"; }), same, false, "unavailable"},
      {"unknown kid", edit(Required, [](auto& r) { r.Snapshot.Kid = "other"; }), same, false, "unavailable"},
      {"forged signature", edit(Required, [](auto& r) { r.Snapshot.SigBase64 = std::string(golden::kSetSig); }), same,
       false, "unavailable"},
      {"another host's value", edit(Required, [](auto& r) {
         PolicyStateSnapshot v = RequiredValue();
         v.HostID = "33x6gb4at4th75ryhdb8g6nbhfbg5ew0";
         r.Snapshot = ServerSigned(v);
       }), same, false, "unavailable"},
      {"prepared", prepared, same, false, "valid"},
      {"prepared without its ack, secret matching", edit(prepared, [](auto& r) { r.PreparedAck.reset(); }), same,
       false, "expired"},
      {"prepared ack for another revision", edit(prepared, [](auto& r) { r.PreparedAck->PolicyRevision = 11; }), same,
       false, "unavailable"},
      {"prepared ack with a forged signature",
       edit(prepared, [](auto& r) { r.PreparedAck->ConnectorSigBase64 = std::string(golden::kSetSig); }), same, false,
       "unavailable"},
      {"prepared ceiling below the expiry", edit(prepared, [](auto& r) { r.RelaxationCeiling -= 1; }), same, false,
       "unavailable"},
      {"retired generation reaches the value's", edit(prepared, [](auto& r) { r.RetiredPasswordGeneration = 4; }),
       same, false, "unavailable"},
      {"secret absent", prepared, [](auto& s) { s.State = pairing::UnattendedSecretState::kAbsent; }, false,
       "expired"},
      {"secret unavailable", prepared, [](auto& s) { s.State = pairing::UnattendedSecretState::kUnavailable; }, false,
       "unavailable"},
      {"secret present without token", prepared, [](auto& s) { s.Token.clear(); }, false, "unavailable"},
      {"secret replaced", prepared, [](auto& s) { s.PasswordGeneration = 5; }, false, "expired"},
      {"secret of another host with this password", prepared, [](auto& s) { s.HostID = "other"; }, false,
       "unavailable"},
      {"token differs", prepared, [](auto& s) { s.Token = "unattended:4:salt:false"; }, false, "expired"},
      {"effective", effective, same, false, "valid"},
      {"effective without ack", edit(effective, [](auto& r) { r.PreparedAck.reset(); }), same, false, "unavailable"},
      {"effective with a commit",
       edit(effective, [](auto& r) { r.OffCommit = DurableOffCommit{1, std::string(golden::kSetSig)}; }), same, false,
       "unavailable"},
      {"effective with a confirmation", edit(effective, [](auto& r) { r.OffConfirmation = DurableOffConfirmation{}; }),
       same, false, "unavailable"},
      {"confirming without a verifier", confirming, same, false, "unavailable"},
      {"confirming", confirming, same, true, "valid"},
      {"confirming without its confirmation", edit(confirming, [](auto& r) { r.OffConfirmation.reset(); }), same, true,
       "unavailable"},
      {"expired", expired, same, false, "valid"},
      {"expired not listed", edit(expired, [](auto& r) { r.ExpiredTransactions.reset(); }), same, false,
       "unavailable"},
      {"expired without ceiling", edit(expired, [](auto& r) { r.RelaxationCeiling = 0; }), same, false,
       "unavailable"},
  };
  for (const Case& c : cases) {
    testing::FixedSecret saved;
    saved.s = secret_.s;
    c.secret(secret_.s);
    EXPECT_EQ(Check(c.make(), c.with_off_verifier ? &off_ok : nullptr), c.want) << c.what;
    secret_.s = saved.s;
  }
  off_ok.accept = false;
  EXPECT_EQ(Check(confirming(), &off_ok), "expired");
  // No verifier, no secret provider or a short key: unavailable whatever the record.
  EXPECT_TRUE(Is(validateDurablePolicyRecord(nullptr, &secret_, golden::Hex(golden::kConnectorPubHex), Required())
                     .error(),
                 ErrPolicyUnavailable()));
  EXPECT_TRUE(Is(validateDurablePolicyRecord(&verifier_, nullptr, golden::Hex(golden::kConnectorPubHex), Required())
                     .error(),
                 ErrPolicyUnavailable()));
  EXPECT_TRUE(Is(validateDurablePolicyRecord(&verifier_, &secret_, Bytes(31), Required()).error(),
                 ErrPolicyUnavailable()));
}

}  // namespace
}  // namespace kiv::p2p::ruri
