#include "p2p/pairing/admissionproof.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/exchange_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::pairing {

using ruzozarwirev3::AccessDeviceAdmission;

namespace {

using testing::KeyFromSeed;
using testing::kPrincipal;

std::string B64Of(std::size_t n, int fill) { return encoding::Base64UrlEncode(Bytes(n, static_cast<std::byte>(fill))); }

Bytes Pub(const crypto::Ed25519KeyPair& key) { return Bytes(key.public_key.begin(), key.public_key.end()); }

constexpr std::uint64_t kIssued = 1'800'000'000;
const Time kNow = Time::FromUnixSeconds(static_cast<std::int64_t>(kIssued));

// The fixture testdata/admission_vectors.py builds too: host seed 20.., device seed 81...
struct Admissions {
  crypto::Ed25519KeyPair host = KeyFromSeed(0x20);
  crypto::Ed25519KeyPair device = KeyFromSeed(0x81);
  AccessDeviceAdmission challenge, proof;

  Admissions() {
    AccessDeviceAdmission c;
    c.V = 3;
    c.Type = std::string(kAccessDeviceChallengeType);
    c.Capability = "host-access-device-v1";
    c.SID = "0123456789abcdef0123456789abcdef";
    c.HostID = hostid::deriveHostID(Pub(host));
    c.Principal = std::string(kPrincipal);
    c.AttemptIDBase64 = B64Of(16, 3);
    c.Gen = 1;
    c.TransportPubBase64 = B64Of(32, 1);
    c.Target = "rdp";
    c.LeaseDigestBase64 = B64Of(32, 2);
    c.AuthorizationDigestBase64 = B64Of(32, 3);
    c.Revision = 5;
    c.HeadBase64 = B64Of(32, 4);
    c.NonceBase64 = B64Of(32, 5);
    c.IssuedAt = kIssued;
    c.ExpiresAt = kIssued + 60;
    challenge = *SignAccessDeviceAdmission(host.secret_key, c);
    AccessDeviceAdmission p = challenge;
    p.Type = std::string(kAccessDeviceProofType);
    p.DeviceID = std::string(64, 'c');
    p.EnrollmentID = "enrollment-0001x";
    p.ChallengeSigBase64 = challenge.SigBase64;
    proof = *SignAccessDeviceAdmission(device.secret_key, p);
  }
};

TEST(AdmissionProof, AdmissionsMatchTheIndependentOracle) {
  Admissions a;
  EXPECT_EQ(encoding::HexEncode(crypto::Sha256(*AccessDeviceAdmissionBytes(a.challenge))),
            "9e24efa5e412d86723a7757b1a4c721505a11ee5b2e6768b20124439d7e27e7f");
  EXPECT_EQ(a.challenge.SigBase64,
            "e4bcvAdHA3XozR0EbmojVUfZVh4AazmFOBE7pjSzFscv_EpQgw3Oe8vNJ4DT8n_8K4TSY55FP_6um5IEqY4pDw");
  EXPECT_EQ(a.proof.SigBase64,
            "ORhe6VLA5rlOJNBeT8SB3iOqJjyDym9aWDmGQx92MQa8_Z_7EmLSGmsAJ1-fFFfeZeb8Ofg0aCMtKWlo9EfwBQ");
  EXPECT_EQ(*AccessDeviceProofHash(a.proof), "rgCR54PqoQ2YPkVfmoDNyp8IygW7H2l9SCUlbY4IozM");
  auto authorized = AccessDeviceAuthorizationFor(a.host.secret_key, a.proof);
  ASSERT_TRUE(authorized);
  EXPECT_EQ(authorized->SigBase64,
            "Q8XURwLbkk-F1toNmhJrjJFBXfBQLV_dQOxp3o3TGKfMdCLiq17Fn54elCCuOfst_YiId0uCMAzp9mwGmTnHCQ");
}

// The layout of a nearly empty admission written out by hand: integers 0 as the text "0", empty
// members as a zero length alone, exactly one zero byte after "/v1".
TEST(AdmissionProof, BytesOfAnEmptyAdmissionAreTheDomainAndNineteenFields) {
  AccessDeviceAdmission empty;
  empty.Type = "access-device-challenge-v3";
  empty.V = 3;
  empty.SigBase64 = "ignored";
  std::string want = std::string("ruzozar/access-device-challenge-v3/v1") + '\0';
  for (int field = 1; field <= 19; ++field) {
    const bool integer = field == 8 || field == 14 || field == 16 || field == 17;
    want += integer ? std::string("\0\0\0\1" "0", 5) : std::string(4, '\0');
  }
  EXPECT_EQ(AsText(*AccessDeviceAdmissionBytes(empty)), want);

  // A larger integer is its decimal text without leading zeros; a text member goes in unchanged.
  empty.Gen = 1000;
  empty.DeviceID = "d";
  const std::string bytes(AsText(*AccessDeviceAdmissionBytes(empty)));
  EXPECT_NE(bytes.find(std::string("\0\0\0\4" "1000", 8)), std::string::npos);
  EXPECT_EQ(bytes.substr(std::string("ruzozar/access-device-challenge-v3/v1").size() + 1 + 12, 5),
            std::string("\0\0\0\1d", 5));
}

TEST(AdmissionProof, EveryCoveredMemberChangesTheSigningBytesAndNoOtherDoes) {
  Admissions a;
  using Change = std::function<void(AccessDeviceAdmission&)>;
  const std::vector<std::pair<const char*, Change>> covered = {
      {"type", [](AccessDeviceAdmission& x) { x.Type = "access-device-challenge-v3"; }},
      {"capability", [](AccessDeviceAdmission& x) { x.Capability += "x"; }},
      {"sid", [](AccessDeviceAdmission& x) { x.SID[0] = '1'; }},
      {"host id", [](AccessDeviceAdmission& x) { x.HostID[0] = '1'; }},
      {"principal", [](AccessDeviceAdmission& x) { x.Principal[0] = '1'; }},
      {"attempt id", [](AccessDeviceAdmission& x) { x.AttemptIDBase64 = B64Of(16, 9); }},
      {"generation", [](AccessDeviceAdmission& x) { x.Gen = 2; }},
      {"transport key", [](AccessDeviceAdmission& x) { x.TransportPubBase64 = B64Of(32, 9); }},
      {"target", [](AccessDeviceAdmission& x) { x.Target = "vnc"; }},
      {"lease digest", [](AccessDeviceAdmission& x) { x.LeaseDigestBase64 = B64Of(32, 9); }},
      {"authorization digest", [](AccessDeviceAdmission& x) { x.AuthorizationDigestBase64 = B64Of(32, 9); }},
      {"revision", [](AccessDeviceAdmission& x) { x.Revision = 6; }},
      {"head", [](AccessDeviceAdmission& x) { x.HeadBase64 = B64Of(32, 9); }},
      {"nonce", [](AccessDeviceAdmission& x) { x.NonceBase64 = B64Of(32, 9); }},
      {"issued at", [](AccessDeviceAdmission& x) { x.IssuedAt -= 1; }},
      {"expires at", [](AccessDeviceAdmission& x) { x.ExpiresAt -= 1; }},
      {"device id", [](AccessDeviceAdmission& x) { x.DeviceID = std::string(64, 'd'); }},
      {"enrollment id", [](AccessDeviceAdmission& x) { x.EnrollmentID = "enrollment-0002x"; }},
      {"challenge signature", [](AccessDeviceAdmission& x) { x.ChallengeSigBase64 = B64Of(64, 9); }},
      {"proof hash", [](AccessDeviceAdmission& x) { x.ProofHashBase64 = B64Of(32, 9); }},
      // Moving text from one member to the next is seen too: every member carries its length.
      {"a byte moved between neighbours", [](AccessDeviceAdmission& x) {
         x.DeviceID.pop_back();
         x.EnrollmentID = "c" + x.EnrollmentID;
       }},
  };
  const Bytes base = *AccessDeviceAdmissionBytes(a.proof);
  ASSERT_TRUE(VerifyAccessDeviceAdmission(Pub(a.device), kNow, a.proof));
  for (const auto& [name, change] : covered) {
    AccessDeviceAdmission x = a.proof;
    change(x);
    EXPECT_NE(*AccessDeviceAdmissionBytes(x), base) << name;
    EXPECT_FALSE(VerifyAccessDeviceAdmission(Pub(a.device), kNow, x)) << name;
  }
  // Only the signature changed: the same signing bytes, another proof hash.
  AccessDeviceAdmission resigned = a.proof;
  resigned.SigBase64 = B64Of(64, 9);
  EXPECT_EQ(*AccessDeviceAdmissionBytes(resigned), base);
  EXPECT_NE(*AccessDeviceProofHash(resigned), *AccessDeviceProofHash(a.proof));
  EXPECT_EQ(AccessDeviceProofHash(a.proof)->size(), 43u);
  AccessDeviceAdmission version = a.proof;
  version.V = 4;
  EXPECT_EQ(*AccessDeviceAdmissionBytes(version), base);
  // Signing again over another SigBase64 gives the same signature.
  EXPECT_EQ(SignAccessDeviceAdmission(a.device.secret_key, resigned)->SigBase64, a.proof.SigBase64);
}

TEST(AdmissionProof, VerifyTimeAndKeyTable) {
  Admissions a;
  const auto at = [&](std::uint64_t issued, std::uint64_t expires) {
    AccessDeviceAdmission c = a.challenge;
    c.IssuedAt = issued;
    c.ExpiresAt = expires;
    return *SignAccessDeviceAdmission(a.host.secret_key, c);
  };
  struct Case {
    const char* name;
    AccessDeviceAdmission admission;
    Time now;
    Bytes key;
    bool ok;
  };
  const Bytes host = Pub(a.host);
  AccessDeviceAdmission garbled_sig = a.challenge;
  garbled_sig.SigBase64[0] = '*';
  AccessDeviceAdmission bad_wire = a.challenge;
  bad_wire.Gen = 2;
  bad_wire = *SignAccessDeviceAdmission(a.host.secret_key, bad_wire);
  const Case cases[] = {
      {"issued now, expiring 60 s after", at(kIssued, kIssued + 60), kNow, host, true},
      {"issued 30 s ago, expiring in 1 s", at(kIssued - 30, kIssued + 1), kNow, host, true},
      {"issued a second after now", at(kIssued + 1, kIssued + 60), kNow, host, false},
      {"expiring 61 s after now", at(kIssued + 1, kIssued + 61), kNow, host, false},
      {"checked in its expiry second", at(kIssued - 60, kIssued), kNow, host, false},
      {"checked just before its expiry second ends", at(kIssued - 59, kIssued + 1), kNow + 999ms, host, true},
      {"a time before the epoch", a.challenge, Time::FromUnixSeconds(-1), host, false},
      {"the device's key", a.challenge, kNow, Pub(a.device), false},
      {"a 31-byte key", a.challenge, kNow, Bytes(host.begin(), host.end() - 1), false},
      {"a signature that is not base64url", garbled_sig, kNow, host, false},
      {"signed but not a well-formed message", bad_wire, kNow, host, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyAccessDeviceAdmission(c.key, c.now, c.admission), c.ok) << c.name;
  }
  EXPECT_TRUE(VerifyAccessDeviceAdmission(Pub(a.device), kNow, a.proof));
  EXPECT_FALSE(VerifyAccessDeviceAdmission(host, kNow, a.proof)) << "a proof under the host's key";
}

TEST(AdmissionProof, AnAuthorizationMatchesOnlyTheProofItWasMadeFor) {
  Admissions a;
  const Bytes host = Pub(a.host);
  auto authorized = AccessDeviceAuthorizationFor(a.host.secret_key, a.proof);
  ASSERT_TRUE(authorized);
  EXPECT_EQ(authorized->Type, kAccessDeviceAuthorizedType);
  EXPECT_EQ(authorized->ProofHashBase64, *AccessDeviceProofHash(a.proof));
  EXPECT_EQ(authorized->ChallengeSigBase64, a.challenge.SigBase64);
  EXPECT_EQ(authorized->DeviceID, a.proof.DeviceID);
  ASSERT_TRUE(MatchesAccessDeviceAuthorization(host, kNow, *authorized, a.proof));

  using Change = std::function<void(AccessDeviceAdmission&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"another nonce", [](AccessDeviceAdmission& x) { x.NonceBase64 = B64Of(32, 9); }},
      {"another challenge signature", [](AccessDeviceAdmission& x) { x.ChallengeSigBase64 = B64Of(64, 9); }},
      {"another device id", [](AccessDeviceAdmission& x) { x.DeviceID = std::string(64, 'd'); }},
      {"another enrollment id", [](AccessDeviceAdmission& x) { x.EnrollmentID = "enrollment-0002x"; }},
      {"another target", [](AccessDeviceAdmission& x) { x.Target = "vnc"; }},
      {"another proof hash", [](AccessDeviceAdmission& x) { x.ProofHashBase64 = B64Of(32, 9); }},
      {"an earlier expiry", [](AccessDeviceAdmission& x) { x.ExpiresAt -= 1; }},
  };
  for (const auto& [name, change] : changes) {
    AccessDeviceAdmission x = *authorized;
    change(x);
    // Signed again by the host: the signature holds, the members do not match the proof.
    x = *SignAccessDeviceAdmission(a.host.secret_key, x);
    ASSERT_TRUE(VerifyAccessDeviceAdmission(host, kNow, x)) << name;
    EXPECT_FALSE(MatchesAccessDeviceAuthorization(host, kNow, x, a.proof)) << name;
  }
  // The right members under the device's key, or of the proof type, do not match either.
  EXPECT_FALSE(MatchesAccessDeviceAuthorization(host, kNow, *AccessDeviceAuthorizationFor(a.device.secret_key, a.proof),
                                                a.proof));
  AccessDeviceAdmission as_proof = *authorized;
  as_proof.Type = std::string(kAccessDeviceProofType);
  as_proof = *SignAccessDeviceAdmission(a.host.secret_key, as_proof);
  EXPECT_FALSE(MatchesAccessDeviceAuthorization(host, kNow, as_proof, a.proof));
  // A proof re-signed by the device (same members, another signature) has another hash.
  AccessDeviceAdmission other_proof = a.proof;
  other_proof.SigBase64 = B64Of(64, 9);
  EXPECT_FALSE(MatchesAccessDeviceAuthorization(host, kNow, *authorized, other_proof));
  EXPECT_FALSE(MatchesAccessDeviceAuthorization(host, kNow + 60s, *authorized, a.proof)) << "expired";
}

AccessManagementRequest ManagementRequest(const crypto::Ed25519KeyPair& host) {
  AccessManagementRequest r;
  r.Capability = std::string(kAccessManagementCapability);
  r.Operation = "list";
  r.RequestID = "request-0123456789";
  r.Principal = std::string(kPrincipal);
  r.ConnectorPub = Pub(host);
  r.HostID = hostid::deriveHostID(r.ConnectorPub);
  r.DeviceID = std::string(64, 'c');
  r.EnrollmentID = "enrollment-0001x";
  r.ExpiresAt = 1'800'000'060;
  return r;
}

AccessManagementChallenge SignedChallenge(const crypto::Ed25519KeyPair& host, AccessManagementRequest request,
                                          Bytes nonce = Bytes(32, std::byte{7})) {
  AccessManagementChallenge c;
  c.Request = std::move(request);
  c.Nonce = std::move(nonce);
  auto sig = crypto::Ed25519Sign(host.secret_key, AccessManagementChallengeBytes(c));
  c.Signature = Bytes(sig->begin(), sig->end());
  return c;
}

TEST(AdmissionProof, ManagementBytesMatchTheIndependentOracle) {
  const auto host = KeyFromSeed(0x20);
  const auto device = KeyFromSeed(0x81);
  const AccessManagementChallenge c = SignedChallenge(host, ManagementRequest(host));
  EXPECT_EQ(encoding::HexEncode(crypto::Sha256(AccessManagementRequestBytes(c.Request))),
            "a643d89eab957f5a7452d44ca6a2f0c4d8ce48bb689fa4089d2cb9fb2c5898ef");
  EXPECT_EQ(encoding::HexEncode(c.Signature),
            "19cde844034618858c80c39cb02e1dd8cb3f56211c7ebc561feaecf50a442537234737655dbe881cc4c0f274eacea5c7532d40fe1dcba5ed8136838bf245dc03");
  EXPECT_EQ(encoding::HexEncode(crypto::Sha256(AccessManagementProofBytes(c))),
            "a658269106a790463caf6d4ed69d3f40ab84c26a505b5e9d81753ff8dfb386f6");
  auto proof_sig = crypto::Ed25519Sign(device.secret_key, AccessManagementProofBytes(c));
  EXPECT_EQ(encoding::HexEncode(*proof_sig),
            "98a223711b108f8dce18c08e217cf5a43ab7c5fd1a592bb82e16020a7b2fdf26bddc5ceb99ce4a3037b5fb4f490109a150416ae34b10594caed5b65a25392400");
  const Bytes one = Bytes(AsBytes("row-one").begin(), AsBytes("row-one").end());
  const Bytes two = Bytes(AsBytes("row-two").begin(), AsBytes("row-two").end());
  EXPECT_EQ(encoding::HexEncode(AccessManagementDigest({one, two})),
            "8b5345e9151d62031dfc050d956c23fac6bcf1630258308f2f0e46ab6f6e75a6");
  EXPECT_EQ(encoding::HexEncode(AccessManagementDigest({})),
            "f96852cef237f2652a46c60610b040620b8c08e6622899717bcb1d83580a51c9");
  EXPECT_EQ(AccessManagementDigest({one, two}),
            crypto::Sha256(AsBytes(std::string("ruzozar/access-management-snapshot-digest/v1") +
                                   std::string("\7\0\0\0\0\0\0\0row-one\7\0\0\0\0\0\0\0row-two", 30))));
}

TEST(AdmissionProof, DigestFollowsRowOrderAndFraming) {
  const auto bytes = [](std::string_view s) { return Bytes(AsBytes(s).begin(), AsBytes(s).end()); };
  const crypto::Sha256Digest ab = AccessManagementDigest({bytes("a"), bytes("b")});
  EXPECT_NE(ab, AccessManagementDigest({bytes("b"), bytes("a")}));
  EXPECT_NE(ab, AccessManagementDigest({bytes("ab")}));
  EXPECT_NE(ab, AccessManagementDigest({bytes("a"), bytes("b"), bytes("")}));
  EXPECT_EQ(ab, AccessManagementDigest({bytes("a"), bytes("b")}));
}

TEST(AdmissionProof, ManagementRequestRules) {
  const auto host = KeyFromSeed(0x20);
  struct Case {
    const char* name;
    std::function<void(AccessManagementRequest&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"as made", [](AccessManagementRequest&) {}, true},
      {"self-revoke", [](AccessManagementRequest& r) { r.Operation = "self-revoke"; }, true},
      {"self-revoke-receipt", [](AccessManagementRequest& r) { r.Operation = "self-revoke-receipt"; }, true},
      {"revoke", [](AccessManagementRequest& r) { r.Operation = "revoke"; }, false},
      {"another capability", [](AccessManagementRequest& r) { r.Capability = "host-access-device-v1"; }, false},
      {"a 63-character device id", [](AccessManagementRequest& r) { r.DeviceID.pop_back(); }, false},
      {"a 65-character device id", [](AccessManagementRequest& r) { r.DeviceID += "c"; }, false},
      {"a device id of any 64 bytes", [](AccessManagementRequest& r) { r.DeviceID = std::string(64, 'Z'); }, true},
      {"expiry 0", [](AccessManagementRequest& r) { r.ExpiresAt = 0; }, false},
      {"expiry 2^53 - 1", [](AccessManagementRequest& r) { r.ExpiresAt = 9007199254740991; }, true},
      {"expiry 2^53", [](AccessManagementRequest& r) { r.ExpiresAt = 9007199254740992; }, false},
      {"host id not derived", [](AccessManagementRequest& r) { r.HostID = "0123456789abcdefghjkmnpqrstvwxyz"; }, false},
      {"a 31-byte connector key", [](AccessManagementRequest& r) { r.ConnectorPub.pop_back(); }, false},
      {"a short request id", [](AccessManagementRequest& r) { r.RequestID = "request"; }, false},
      {"an enrollment id with a dot", [](AccessManagementRequest& r) { r.EnrollmentID = "enrollment.0001x"; }, false},
      {"a principal in upper case", [](AccessManagementRequest& r) { r.Principal[0] = 'A'; }, false},
  };
  for (const Case& c : cases) {
    AccessManagementRequest r = ManagementRequest(host);
    c.change(r);
    EXPECT_EQ(ValidAccessManagementRequest(r), c.ok) << c.name;
    // A challenge over it verifies exactly when the request is valid.
    EXPECT_EQ(VerifyAccessManagementChallenge(Pub(host), SignedChallenge(host, r)), c.ok) << c.name;
  }
}

TEST(AdmissionProof, ManagementChallengeChecks) {
  const auto host = KeyFromSeed(0x20);
  const AccessManagementChallenge good = SignedChallenge(host, ManagementRequest(host));
  ASSERT_TRUE(VerifyAccessManagementChallenge(Pub(host), good));
  EXPECT_FALSE(VerifyAccessManagementChallenge(Pub(KeyFromSeed(0x81)), good)) << "another host key";
  // A 31-byte nonce is refused even under a good signature over it.
  EXPECT_FALSE(VerifyAccessManagementChallenge(Pub(host), SignedChallenge(host, ManagementRequest(host), Bytes(31))));
  EXPECT_FALSE(VerifyAccessManagementChallenge(Pub(host), SignedChallenge(host, ManagementRequest(host), Bytes(33))));
  using Change = std::function<void(AccessManagementChallenge&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"operation", [](AccessManagementChallenge& c) { c.Request.Operation = "self-revoke"; }},
      {"request id", [](AccessManagementChallenge& c) { c.Request.RequestID = "request-0123456780"; }},
      {"principal", [](AccessManagementChallenge& c) { c.Request.Principal[0] = '1'; }},
      {"device id", [](AccessManagementChallenge& c) { c.Request.DeviceID = std::string(64, 'd'); }},
      {"enrollment id", [](AccessManagementChallenge& c) { c.Request.EnrollmentID = "enrollment-0002x"; }},
      {"expiry", [](AccessManagementChallenge& c) { c.Request.ExpiresAt += 1; }},
      {"nonce", [](AccessManagementChallenge& c) { c.Nonce[0] = std::byte{8}; }},
      {"signature", [](AccessManagementChallenge& c) { c.Signature[0] ^= std::byte{1}; }},
  };
  for (const auto& [name, change] : changes) {
    AccessManagementChallenge c = good;
    change(c);
    EXPECT_FALSE(VerifyAccessManagementChallenge(Pub(host), c)) << name;
  }
}

TEST(AdmissionProof, ProofBytesCarryTheOperationInTheirLabel) {
  const auto host = KeyFromSeed(0x20);
  AccessManagementRequest list = ManagementRequest(host);
  AccessManagementChallenge list_challenge = SignedChallenge(host, list);
  AccessManagementChallenge revoke_challenge = list_challenge;
  revoke_challenge.Request.Operation = "self-revoke";
  const Bytes list_proof = AccessManagementProofBytes(list_challenge);
  const Bytes revoke_proof = AccessManagementProofBytes(revoke_challenge);
  EXPECT_EQ(AsText(list_proof).substr(0, 39), "ruzozar/access-management/list-proof/v1");
  EXPECT_EQ(AsText(revoke_proof).substr(0, 46), "ruzozar/access-management/self-revoke-proof/v1");
  EXPECT_NE(list_proof, revoke_proof);
  // After the label: the challenge's bytes and the signature, each framed.
  const Bytes challenge_bytes = AccessManagementChallengeBytes(list_challenge);
  Bytes want(AsBytes("ruzozar/access-management/list-proof/v1").begin(),
             AsBytes("ruzozar/access-management/list-proof/v1").end());
  const auto frame = [&](ByteView field) {
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::byte>((field.size() >> (8 * i)) & 0xff));
    want.insert(want.end(), field.begin(), field.end());
  };
  frame(challenge_bytes);
  frame(list_challenge.Signature);
  EXPECT_EQ(list_proof, want);
  // The challenge's bytes begin with the 38-byte label and frame the request's own bytes.
  EXPECT_EQ(AsText(challenge_bytes).substr(0, 38), "ruzozar/access-management-challenge/v1");
  EXPECT_EQ(AsText(AccessManagementRequestBytes(list)).substr(0, 36), "ruzozar/access-management-request/v1");
}

}  // namespace
}  // namespace kiv::p2p::pairing
