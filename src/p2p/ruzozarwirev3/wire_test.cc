#include <sstream>
#include <type_traits>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "contract/contract.h"
#include "contract/contractset/contractset.h"
#include "base/encoding/encoding.h"
#include "p2p/ruzozarwirev3/codec_internal.h"
#include "p2p/ruzozarwirev3/contract_bridge.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/preflight.h"
#include "p2p/ruzozarwirev3/raw_scan.h"
#include "p2p/ruzozarwirev3/record_fields.h"
#include "p2p/ruzozarwirev3/session.h"
#include "p2p/ruzozarwirev3/signing.h"

namespace kiv::p2p::ruzozarwirev3 {
namespace {

#include "p2p/ruzozarwirev3/testdata/golden.inc"

// Inbound checks run against the embedded contract set, as in the programs.
class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

std::string B64(size_t n, int fill) { return encoding::Base64UrlEncode(Bytes(n, std::byte(fill))); }

const std::string kSID = "0123456789abcdef0123456789abcdef";
const std::string kHost = "0123456789abcdefghjkmnpqrstvwxyz";
const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
const std::string kAttempt = encoding::Base64UrlEncode(Bytes{std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3},
                                                             std::byte{4}, std::byte{5}, std::byte{6}, std::byte{7},
                                                             std::byte{8}, std::byte{9}, std::byte{10}, std::byte{11},
                                                             std::byte{12}, std::byte{13}, std::byte{14}, std::byte{15}});
const std::string kID = B64(16, 4);
const std::string kChan = B64(16, 5);
const std::string kD32 = B64(32, 1);
const std::string kS64 = B64(64, 9);
const std::string kStd64 = encoding::Base64Encode(Bytes(64, std::byte{9}));

void ExpectWireError(const Error& e, std::string_view stage, std::string_view code) {
  const WireError* w = AsWireError(e);
  ASSERT_NE(w, nullptr) << e.Text();
  EXPECT_EQ(w->stage, stage);
  EXPECT_EQ(w->code, code);
  EXPECT_EQ(e.Text(), std::string(stage) + ":" + std::string(code));
}

TEST(RawScanTest, CodesInReadingOrder) {
  struct Case {
    std::string frame;
    std::string code;  // empty: accepted
    int depth = 0;
  } cases[] = {
      {"", "EMPTY"},
      {"\xEF\xBB\xBF{}", "BOM"},
      {"{\"a\":\"\xC0\xAF\"}", "UTF8"},
      {"{\"a\":1,}", "JSON"},
      {"{\"a\":-1}", "JSON"},
      {"{\"a\":tru}", "JSON"},
      {" {} ", "", 0},
      {"{\"a\":[]}", "", 1},
      {"{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":[]}}}}}}", "", 6},
      {"{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":[[]]}}}}}}", "DEPTH"},
      {"{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":[[ x", "DEPTH"},
      {"{\"a\":1,\"\\u0061\":2}", "DUPLICATE_KEY"},
      {"{\"a\":{\"x\":1},\"b\":{\"x\":1}}", "", 1},
      {"{} {}", "TRAILING_JSON"},
      {"[]", "ROOT_NOT_OBJECT"},
      {"7", "ROOT_NOT_OBJECT"},
      {"{\"a\":0}", "", 0},
      {"{\"a\":9007199254740991}", "", 0},
      {"{\"a\":9007199254740992}", "NUMBER_RANGE"},
      {"{\"a\":01}", "NUMBER_LEXEME"},
      {"{\"a\":1.5}", "NUMBER_LEXEME"},
      {"{\"a\":1e3}", "NUMBER_LEXEME"},
      {"{\"a\":1E3}", "NUMBER_LEXEME"},
      {"{\"a\":\"\t\"}", "STRING_CONTROL"},
      {"{\"a\":\"\\ud83d\\ude00\"}", "", 0},
      {"{\"a\":\"\\ud83d\"}", "SURROGATE"},
      {"{\"a\":\"\\ude00\"}", "SURROGATE"},
      {"{\"a\":\"\\u12g4\"}", "UNICODE_ESCAPE"},
      {"{\"a\":\"\\q\"}", "STRING_ESCAPE"},
      {"{\"a\":\"abc", "UNTERMINATED_STRING"},
  };
  for (const auto& c : cases) {
    auto r = ScanRaw(c.frame);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.frame << " " << r.error().Text();
      EXPECT_EQ(*r, c.depth) << c.frame;
    } else {
      ASSERT_FALSE(r) << c.frame;
      ExpectWireError(r.error(), kStageRaw, c.code);
    }
  }
}

TEST(RawScanTest, KindIsTheRootTypeText) {
  EXPECT_EQ(ScanKind("{\"x\":{\"type\":\"inner\"},\"type\":\"offer-v3\"}"), "offer-v3");
  EXPECT_EQ(ScanKind("{\"\\u0074ype\":\"pake-a\"}"), "pake-a");
  EXPECT_EQ(ScanKind("{\"type\":7}"), "");
  EXPECT_EQ(ScanKind("{\"type\":{\"a\":\"b\"}}"), "");
  EXPECT_EQ(ScanKind("{\"a\":[1,{\"type\":\"x\"}]}"), "");
}

std::string PadTo(std::string frame, size_t n) {
  // Pads the string member "pad" (the last member) so the frame is exactly n bytes.
  size_t at = frame.rfind("\"pad\":\"") + 7;
  frame.insert(at, std::string(n - frame.size(), 'x'));
  return frame;
}

TEST(DecodeTest, StagesBeforeTheSchema) {
  std::string big = PadTo("{\"type\":\"offer-v3\",\"pad\":\"\"}", 16385);
  std::string pake_b = PadTo("{\"type\":\"pake-b\",\"pad\":\"\"}", 4097);
  std::string offer_same = PadTo("{\"type\":\"offer-v3\",\"pad\":\"\"}", 4097);
  std::string at_limit = PadTo("{\"type\":\"offer-v3\",\"pad\":\"\"}", 16384);
  struct Case {
    std::string frame, stage, code;
  } cases[] = {
      {"", "raw-rejected", "EMPTY"},
      {big, "raw-rejected", "FRAME_TOO_LARGE"},
      {"{\"type\":\"nope\",", "raw-rejected", "JSON"},
      {"{\"v\":3}", "schema-rejected", "UNKNOWN_KIND"},
      {"{\"type\":3}", "schema-rejected", "UNKNOWN_KIND"},
      {"{\"type\":\"Offer-v3\"}", "schema-rejected", "UNKNOWN_KIND"},
      {pake_b, "raw-rejected", "KIND_SIZE"},
      {"{\"type\":\"pake-a\",\"a\":{\"b\":{\"c\":{\"d\":1}}}}", "schema-rejected", "INVALID_BRANCH"},
      {"{\"type\":\"pake-a\",\"a\":{\"b\":{\"c\":{\"d\":{}}}}}", "raw-rejected", "KIND_DEPTH"},
      {"{\"type\":\"access-device-proof-v3\",\"a\":{\"b\":1}}", "schema-rejected", "INVALID_BRANCH"},
      {"{\"type\":\"access-device-proof-v3\",\"a\":{\"b\":[]}}", "raw-rejected", "KIND_DEPTH"},
      {offer_same, "schema-rejected", "INVALID_BRANCH"},
      {at_limit, "schema-rejected", "INVALID_BRANCH"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.frame);
    ASSERT_FALSE(r) << c.frame.substr(0, 60);
    ExpectWireError(r.error(), c.stage, c.code);
  }
}

// One valid record of every kind.
std::vector<std::pair<std::string, Payload>> Samples() {
  const uint64_t t = 1700000000;
  OfferV3 offer{3, "offer-v3", kSID, 2, "v=0\r\n", {kSID, {1, kSID, 2, "client", std::string(64, 'a'), "me", "you", "rdp", t, t + 60}, kStd64}};
  OfferV3 answer = offer;
  answer.Type = "answer-v3";
  answer.Transcript.C.Role = "connector";
  UnattendedPreflightSetupV3 setup{3, "metadata-only", kSID, kAttempt, kPrincipal, kHost, "rdp", 7, 9, false,
                                   "unattended-password", "effective-off", B64(32, 1), B64(32, 2), 4, B64(16, 3),
                                   t, t + 60};
  std::string sd = internal::SetupDigest64(setup).value();
  UnattendedHostMetadata meta{1, B64(32, 6),
                              {3, "associated", kHost, "1.2.3", "windows", "desk-01", {"rdp", "vnc"},
                               {false, 9, 7, "unattended-password", 4, B64(16, 3)}},
                              kS64};
  AccessDeviceAdmission ad{3, "access-device-challenge-v3", "host-access-device-v1", kSID, kHost, kPrincipal, kAttempt,
                           1, kD32, "rdp", kD32, kD32, 5, kD32, kD32, t, t + 60, "", "", "", "", kS64};
  AccessDeviceAdmission proof = ad;
  proof.Type = "access-device-proof-v3";
  proof.DeviceID = std::string(64, 'c');
  proof.EnrollmentID = "enrollment-0001x";
  proof.ChallengeSigBase64 = kS64;
  AccessDeviceAdmission authorized = proof;
  authorized.Type = "access-device-authorized-v3";
  authorized.ProofHashBase64 = kD32;
  ConnectFactorChallenge ch{1, "kiv-connect-factor-v1", kSID, kAttempt, "challenge", {}, kS64};
  ch.Context.Required = ConnectFactorContext{"kiv-connect-factor-v1", kSID, kAttempt, kHost, kPrincipal, "vnc", kD32,
                                             "snap-1", "gen-1", kID, "AB7Z", t, t + 60};
  return {
      {"client-auth-v3", ClientAuthFrameV3{{kID, "tok.en-_~+/=="}}},
      {"client-auth-ok-v3", ClientAuthOKFrameV3{{{3, "client-auth-ok-v3", kID, kChan, kPrincipal, t + 3600, t, t + 30}, "k1", kS64}}},
      {"host-bootstrap-v3", HostBootstrapFrameV3{{kID, kHost, kD32, "serve"}}},
      {"register-challenge-v3", RegisterChallengeFrameV3{{{3, "https://signal.example/v3", "prod", kHost, kChan, kID, 1, 2, kD32, t, t + 30}, "k1", kS64}}},
      {"register-proof-v3", RegisterProofFrameV3{{3, kD32, "ruzozar-session-auth-v3-unattended-v1", kD32, kS64}}},
      {"control-auth-challenge-v3", ControlAuthChallengeFrameV3{{{3, "control-auth-challenge-v3", "https://signal.example", "prod", kHost, kChan, kID, 1, t, t}, "k1", kS64}}},
      {"control-auth-proof-v3", ControlAuthProofFrameV3{{kD32, "ruzozar-host-control-auth-v3", kS64}}},
      {"enrollment-register-challenge-v3", EnrollmentChallengeFrameV3{{{2, "https://signal.example", "prod", kHost, kChan, kID, t, t + 30}, "k1", kS64}}},
      {"enrollment-register-proof-v3", EnrollmentProofFrameV3{{2, kD32, "ruzozar-enrollment-v3", kS64}}},
      {"host-auth-ok-v3", HostAuthOKFrameV3{{{3, "host-auth-ok-v3", kID, kHost, kChan, "control", kD32, 3, std::nullopt, std::nullopt, std::nullopt, t, t + 30}, "k1", kS64}}},
      {"connect-init-v3", ConnectInitFrameV3{{3, "connect-init-v3", kHost, "stream", kAttempt, kD32}}},
      {"connect-ok-v3", ConnectOKFrameV3{{3, "connect-ok-v3", kSID, "a.b.c"}}},
      {"session-open-v3", SessionOpenFrameV3{{3, "session-open-v3", kSID, "a.b.c"}}},
      {"offer-v3", OfferFrameV3{offer}},
      {"answer-v3", AnswerFrameV3{answer}},
      {"candidate-v3", CandidateFrameV3{{3, "candidate-v3", kSID, "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}},
      {"lease-renew-v3", LeaseRenewFrameV3{{3, "lease-renew-v3", kSID, "renew-1", kD32}}},
      {"lease-renew-ok-v3", LeaseRenewOKFrameV3{{{3, "lease-renew-ok-v3", kSID, kChan, "renew-1", kD32, "a.b.c", t, t + 30}, "k1", kS64}}},
      {"resume-init-v3", ResumeInitFrameV3{{kSID, kD32}}},
      {"resume-challenge-v3", ResumeChallengeFrameV3{{{3, kSID, kD32, kChan, kID, t, t + 30}, "k1", kS64}}},
      {"resume-proof-v3", ResumeProofMessageV3{{3, "resume-proof-v3", kSID, kD32, kS64}}},
      {"resume-ok-v3", ResumeOKFrameV3{{3, "resume-ok-v3", kSID, "a.b.c"}}},
      {"recreate-v3", RecreateFrameV3{{3, "recreate-v3", kSID, kD32}}},
      {"session-cancel-v3", SessionCancelFrameV3{{kSID, kD32, "cancelled"}}},
      {"session-terminal-v3", SessionTerminalFrameV3{{{3, "session-terminal-v3", kID, kSID, kHost, kChan, kD32, "revoked", t, t + 30}, "k1", kS64}}},
      {"host-channel-invalidated-v3", HostChannelInvalidatedFrameV3{{{3, "host-channel-invalidated-v3", kID, kHost, kChan, 4, "server-shutdown", t, t + 30}, "k1", kS64}}},
      {"wire-error-v3", WireErrorFrameV3{{std::nullopt, "rate-limited"}}},
      {"challenge", FactorChallengeFrameV1{ch}},
      {"pake-a", FactorPakeAFrameV1{{1, "kiv-connect-factor-v1", kSID, kAttempt, "pake-a", kD32}}},
      {"pake-b", FactorPakeBFrameV1{{1, "kiv-connect-factor-v1", kSID, kAttempt, "pake-b", kD32}}},
      {"confirm-a", FactorConfirmAFrameV1{{1, "kiv-connect-unattended-v1", kSID, kAttempt, "confirm-a", kD32}}},
      {"confirm-b", FactorConfirmBFrameV1{{1, "kiv-connect-unattended-v1", kSID, kAttempt, "confirm-b", kD32}}},
      {"unattended-preflight-init-v3", UnattendedPreflightInitFrameV3{{kID, kHost, "rdp", kAttempt, B64(32, 2)}}},
      {"unattended-preflight-ok-v3", UnattendedPreflightOKFrameV3{{{3, "unattended-preflight-ok-v3", kID, kChan, setup, sd, t, t + 60}, "k1", kS64}}},
      {"unattended-preflight-open-v3", UnattendedPreflightOpenFrameV3{{{3, "unattended-preflight-open-v3", kChan, setup, sd, t, t + 60}, "k1", kS64}}},
      {"unattended-host-metadata-v3", UnattendedHostMetadataFrameV3{meta}},
      {"access-device-challenge-v3", AccessDeviceFrame{ad}},
      {"access-device-proof-v3", AccessDeviceFrame{proof}},
      {"access-device-authorized-v3", AccessDeviceFrame{authorized}},
  };
}

TEST(TypedDecodeTest, EverySampleRoundTripsThroughTheTypedStage) {
  auto samples = Samples();
  ASSERT_EQ(samples.size(), KindTable().size());
  for (const auto& [kind, payload] : samples) {
    ASSERT_NE(LookupKind(kind), nullptr) << kind;
    auto bytes = internal::WritePayload(kind, payload);
    ASSERT_TRUE(bytes) << kind;
    auto depth = ScanRaw(*bytes);
    ASSERT_TRUE(depth) << kind << " " << *bytes;
    EXPECT_LE(*depth, LookupKind(kind)->max_depth) << kind;
    EXPECT_EQ(ScanKind(*bytes), kind);
    if (kind == "unattended-host-metadata-v3") continue;  // UnattendedMetadataContractCheck
    auto back = internal::DecodeKind(kind, *bytes);
    ASSERT_TRUE(back) << kind << " " << *bytes;
    EXPECT_TRUE(*back == payload) << kind;
  }
}

// The host metadata's content check includes the contract's exact decode of the pairing record.
TEST(TypedDecodeTest, UnattendedMetadataContractCheck) {
  auto samples = Samples();
  const auto& meta = std::get<UnattendedHostMetadataFrameV3>(
                         std::find_if(samples.begin(), samples.end(),
                                      [](auto& s) { return s.first == "unattended-host-metadata-v3"; })->second)
                         .Body;
  auto body = internal::EncodeJSON(meta);
  ASSERT_TRUE(body);
  if (!internal::ContractDecodeExact("/contracts/client/entries/v1/ruzozar-unattended-host-metadata",
                                     "ruzozar.unattended-metadata-validate", *body)) {
    // Meanwhile the step refuses: the check never passes without the contract.
    EXPECT_FALSE(internal::ValidatePreflightMetadata(meta));
    EXPECT_TRUE(Is(UnattendedMetadataBytes(meta).error(), ErrInvalidJSON()));
    GTEST_SKIP() << "waiting for the contract set's pairing documents: the unattended host metadata entry is "
                    "still reserved and refuses every document";
  }
  auto bytes = internal::WritePayload("unattended-host-metadata-v3", UnattendedHostMetadataFrameV3{meta});
  ASSERT_TRUE(bytes);
  auto back = internal::DecodeKind("unattended-host-metadata-v3", *bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::get<UnattendedHostMetadataFrameV3>(*back).Body == meta);
  struct Case {
    std::function<void(UnattendedHostMetadata&)> edit;
  } cases[] = {
      {[](auto& m) { m.HostPayload.Targets = {"vnc", "rdp"}; }},
      {[](auto& m) { m.HostPayload.AccessPolicy.PasswordGeneration.reset(); }},
      {[](auto& m) { m.HostPayload.AccessPolicy.KdfSaltBase64.reset(); }},
      {[](auto& m) { m.HostPayload.AccessPolicy.TwoFactorRequired = true; }},
      {[](auto& m) { m.HostPayload.AccessPolicy.SecondFactor = "host-code"; }},
  };
  for (const auto& c : cases) {
    UnattendedHostMetadata m = meta;
    c.edit(m);
    EXPECT_FALSE(internal::ValidatePreflightMetadata(m));
    EXPECT_FALSE(UnattendedMetadataBytes(m));
  }
}

// Replaces the first occurrence of `from` in the sample's bytes.
std::string Mutate(std::string bytes, std::string_view from, std::string_view to) {
  size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << bytes;
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

TEST(KindTableTest, ErrorTextLimitsStrictDecodeAndTokens) {
  Error depth = MakeWireError(kStageRaw, "DEPTH");
  EXPECT_EQ(depth.Text(), "raw-rejected:DEPTH");
  const WireError* w = AsWireError(depth);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->stage, "raw-rejected");
  EXPECT_EQ(w->code, "DEPTH");

  struct Limit {
    std::string kind;
    size_t bytes;
    int depth;
  } limits[] = {
      {"unattended-host-metadata-v3", 8192, 5},
      {"pake-a", 4096, 3},
      {"offer-v3", 16384, 6},
      {"access-device-proof-v3", 4096, 1},
      {"client-auth-v3", 16384, 4},
      {"wire-error-v3", 4096, 4},
  };
  for (const auto& l : limits) {
    const KindInfo* k = LookupKind(l.kind);
    ASSERT_NE(k, nullptr) << l.kind;
    EXPECT_EQ(k->max_bytes, l.bytes) << l.kind;
    EXPECT_EQ(k->max_depth, l.depth) << l.kind;
  }

  const std::string frame = "{\"v\":3,\"type\":\"resume-init-v3\",\"body\":{\"sid\":\"" + kSID +
                            "\",\"authorizationDigestBase64\":\"" + kD32 + "\"}}";
  internal::Wrapper<ResumeInitBody> ok;
  ASSERT_TRUE(internal::Strict(frame + " \n\t", &ok));
  EXPECT_EQ(ok.Body.SID, kSID);
  EXPECT_EQ(ok.Body.AuthorizationDigestBase64, kD32);
  for (const std::string& bad : {Mutate(frame, "\"sid\"", "\"x\":1,\"sid\""), Mutate(frame, "{\"v\"", "{\"x\":1,\"v\""),
                                 frame + " {}", frame + "1", frame + "x"}) {
    internal::Wrapper<ResumeInitBody> rec;
    auto s = internal::Strict(bad, &rec);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(Is(s.error(), ErrInvalidJSON())) << bad;
  }

  struct Token {
    std::string text;
    bool ok;
  } tokens[] = {
      {"a", true},    {"A-._~+/z09", true}, {"ab=", true}, {"ab==", true}, {"ab===", false},
      {"a=b", false}, {"=", false},         {"", false},   {"a b", false}, {"a*", false},
  };
  for (const auto& t : tokens) EXPECT_EQ(IsToken(t.text), t.ok) << t.text;
}

TEST(TypedDecodeTest, MutationsAreRefused) {
  std::map<std::string, std::string> wire;
  for (const auto& [kind, payload] : Samples()) wire[kind] = *internal::WritePayload(kind, payload);
  const std::string spare = kD32.substr(0, 42) + "B";  // decodes to 32 bytes, spare bits set
  struct Case {
    std::string kind, from, to;
  } cases[] = {
      {"client-auth-v3", "{\"v\":3,", "{\"x\":1,\"v\":3,"},                                   // root
      {"client-auth-v3", "\"token\"", "\"x\":1,\"token\""},                                  // body
      {"client-auth-ok-v3", "\"type\":\"client-auth-ok-v3\",\"requestId\"", "\"type\":\"client-auth-ok-v3\",\"x\":1,\"requestId\""},  // value
      {"offer-v3", "\"role\"", "\"x\":1,\"role\""},                                          // transcript claims
      {"challenge", "\"rendezvous\"", "\"x\":1,\"rendezvous\""},                             // factor context
      {"client-auth-v3", "{\"v\":3,", "{\"v\":2,"},
      {"pake-a", "{\"v\":1,", "{\"v\":3,"},
      {"enrollment-register-challenge-v3", "\"value\":{\"v\":2", "\"value\":{\"v\":3"},
      {"pake-a", kD32, spare},
      {"resume-init-v3", kD32, kD32 + "="},
      {"offer-v3", "\"role\":\"client\"", "\"role\":\"connector\""},
      {"answer-v3", "\"type\":\"answer-v3\"", "\"type\":\"offer-v3\""},
      {"client-auth-ok-v3", "\"expiresAt\":1700000030", "\"expiresAt\":1700000031"},
      {"challenge", "\"rendezvous\":\"AB7Z\"", "\"rendezvous\":\"AB7I\""},
      {"host-auth-ok-v3", "\"policyRevision\":null", "\"policyRevision\":5"},
      {"session-terminal-v3", "\"revoked\"", "\"server-shutdown\""},
      {"access-device-challenge-v3", "\"issuedAt\":1700000000", "\"issuedAt\":1699999939"},
  };
  for (const auto& c : cases) {
    std::string mutated = Mutate(wire[c.kind], c.from, c.to);
    std::string kind = c.kind;
    if (c.kind == "answer-v3") kind = "offer-v3";
    EXPECT_FALSE(internal::DecodeKind(kind, mutated)) << c.kind << ": " << mutated;
    // Through the codec every such refusal is the same schema stage code.
    auto r = Decode(mutated);
    ASSERT_FALSE(r) << c.kind << ": " << mutated;
    const WireError* w = AsWireError(r.error());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->stage, kStageSchema);
  }
}

TEST(CodecTest, PublicRoundTripPerKind) {
  if (!internal::ExactSchemaAvailable()) {
    GTEST_SKIP() << "waiting for the signal-framing document and the ruzozar contract documents: the exact "
                    "schema is not built, so every frame is refused";
  }
  for (const auto& [kind, payload] : Samples()) {
    auto m = internal::Checked(kind, payload);
    ASSERT_TRUE(m) << kind << " " << m.error().Text();
    EXPECT_EQ(m->Kind(), kind);
    auto bytes = Encode(*m);
    ASSERT_TRUE(bytes) << kind;
    auto again = Decode(*bytes);
    ASSERT_TRUE(again) << kind;
    EXPECT_EQ(again->Kind(), kind);
    const auto& held = internal::MessageAccess::PayloadOf(*again);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(*held == payload) << kind;
  }
}

Payload SampleOf(std::string_view kind) {
  for (auto& [k, p] : Samples()) {
    if (k == kind) return p;
  }
  ADD_FAILURE() << kind;
  return {};
}

TEST(CodecTest, DecodeMutationTable) {
  if (!internal::ExactSchemaAvailable()) GTEST_SKIP() << "waiting for the signal-framing document";
  std::map<std::string, std::string> wire;
  for (const auto& [kind, payload] : Samples()) wire[kind] = *internal::WritePayload(kind, payload);
  const std::string spare = kD32.substr(0, 42) + "B";
  std::string big_offer = wire["offer-v3"];
  big_offer = Mutate(big_offer, "\"sdp\":\"", "\"sdp\":\"" + std::string(10000, 'x'));
  std::string big_pake = Mutate(wire["pake-b"], "\"pB\"", "\"pB\"");
  big_pake.insert(big_pake.size() - 1, ",\"pad\":\"" + std::string(4096, 'x') + "\"");
  struct Case {
    std::string name, frame, stage, code;
  } cases[] = {
      {"unknown member at the root", Mutate(wire["lease-renew-ok-v3"], "{\"v\":3,", "{\"x\":1,\"v\":3,"), "schema-rejected", "INVALID_BRANCH"},
      {"unknown member in the body", Mutate(wire["lease-renew-ok-v3"], "\"kid\"", "\"x\":1,\"kid\""), "schema-rejected", "INVALID_BRANCH"},
      {"unknown member in the value", Mutate(wire["lease-renew-ok-v3"], "\"reqId\"", "\"x\":1,\"reqId\""), "schema-rejected", "INVALID_BRANCH"},
      {"unknown member in the claims", Mutate(wire["offer-v3"], "\"role\"", "\"x\":1,\"role\""), "schema-rejected", "INVALID_BRANCH"},
      {"unknown member in the setup", Mutate(wire["unattended-preflight-ok-v3"], "\"continuation\"", "\"x\":1,\"continuation\""), "schema-rejected", "INVALID_BRANCH"},
      {"wrong wrapper v", Mutate(wire["session-cancel-v3"], "{\"v\":3,", "{\"v\":2,"), "schema-rejected", "INVALID_BRANCH"},
      {"missing wrapper v", Mutate(wire["session-cancel-v3"], "{\"v\":3,", "{"), "schema-rejected", "INVALID_BRANCH"},
      {"missing body member", Mutate(wire["session-cancel-v3"], ",\"reason\":\"cancelled\"", ""), "schema-rejected", "INVALID_BRANCH"},
      {"missing bare member", Mutate(wire["candidate-v3"], ",\"sid\":\"" + kSID + "\"", ""), "schema-rejected", "INVALID_BRANCH"},
      {"wrong bare v", Mutate(wire["confirm-a"], "{\"v\":1,", "{\"v\":3,"), "schema-rejected", "INVALID_BRANCH"},
      {"base64 with spare bits", Mutate(wire["recreate-v3"], kD32, spare), "schema-rejected", "INVALID_BRANCH"},
      {"window of 31 s", Mutate(wire["resume-challenge-v3"], "\"expiresAt\":1700000030", "\"expiresAt\":1700000031"), "schema-rejected", "INVALID_BRANCH"},
      {"role of the other side", Mutate(wire["answer-v3"], "\"role\":\"connector\"", "\"role\":\"client\""), "schema-rejected", "INVALID_BRANCH"},
      {"over the kind's byte limit", big_pake, "raw-rejected", "KIND_SIZE"},
      {"large offer within its limit", big_offer, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.frame);
    if (c.stage.empty()) {
      EXPECT_TRUE(r) << c.name << " " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    ExpectWireError(r.error(), c.stage, c.code);
  }
}

TEST(CodecTest, ConstructorsAndAccessors) {
  if (!internal::ExactSchemaAvailable()) GTEST_SKIP() << "waiting for the signal-framing document";
  auto check = [](const char* name, auto made, auto accessor, const auto& want) {
    ASSERT_TRUE(made) << name << " " << made.error().Text();
    auto [got, ok] = accessor(*made);
    EXPECT_TRUE(ok) << name;
    EXPECT_TRUE(got == want) << name;
    auto bytes = Encode(*made);
    ASSERT_TRUE(bytes) << name;
    auto again = Decode(*bytes);
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(again->Kind(), made->Kind());
    EXPECT_TRUE(accessor(*again).first == want) << name;
  };
  auto body = [](std::string_view k) { return SampleOf(k); };
  auto client_auth = std::get<ClientAuthFrameV3>(body("client-auth-v3"));
  check("client-auth", NewClientAuth(client_auth.Body), [](const Message& m) { return m.AsClientAuth(); }, client_auth);
  auto init = std::get<ConnectInitFrameV3>(body("connect-init-v3"));
  check("connect-init", NewConnectInit(init.Value), [](const Message& m) { return m.AsConnectInit(); }, init);
  auto offer = std::get<OfferFrameV3>(body("offer-v3"));
  check("offer", NewOffer(offer.Value), [](const Message& m) { return m.AsOffer(); }, offer);
  auto cand = std::get<CandidateFrameV3>(body("candidate-v3"));
  check("candidate", NewCandidate(cand.Value), [](const Message& m) { return m.AsCandidate(); }, cand);
  auto renew = std::get<LeaseRenewFrameV3>(body("lease-renew-v3"));
  check("lease-renew", NewLeaseRenew(renew.Value), [](const Message& m) { return m.AsLeaseRenew(); }, renew);
  auto proof = std::get<ResumeProofMessageV3>(body("resume-proof-v3"));
  check("resume-proof", NewResumeProof(proof.Value), [](const Message& m) { return m.AsResumeProof(); }, proof);
  auto pake = std::get<FactorPakeAFrameV1>(body("pake-a"));
  check("pake-a", NewFactorPakeA(pake.Value), [](const Message& m) { return m.AsFactorPakeA(); }, pake);
  auto confirm = std::get<FactorConfirmAFrameV1>(body("confirm-a"));
  check("confirm-a", NewFactorConfirmA(confirm.Value), [](const Message& m) { return m.AsFactorConfirmA(); }, confirm);
  auto resume = std::get<ResumeInitFrameV3>(body("resume-init-v3"));
  check("resume-init", NewResumeInit(resume.Body), [](const Message& m) { return m.AsResumeInit(); }, resume);
  auto device = std::get<AccessDeviceFrame>(body("access-device-proof-v3")).Value;
  auto made = NewAccessDevice(device);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Kind(), "access-device-proof-v3");
  EXPECT_TRUE(made->AsAccessDevice().first == device);
  EXPECT_FALSE(made->AsFactorConfirmA().second);

  // A confirm-a message is no confirm-b, although both hold the same record.
  auto ca = NewFactorConfirmA(confirm.Value);
  ASSERT_TRUE(ca);
  EXPECT_FALSE(ca->AsFactorConfirmB().second);

  // Records that make no valid frame of the constructor's kind.
  CandidateV3 wrong_type = cand.Value;
  wrong_type.Type = "offer-v3";
  CandidateV3 wrong_v = cand.Value;
  wrong_v.V = 2;
  for (const auto& r : {wrong_type, wrong_v}) {
    auto m = NewCandidate(r);
    ASSERT_FALSE(m);
    ExpectWireError(m.error(), kStageSchema, "INVALID_MESSAGE");
  }
  // A challenge that names a device passes the content check but not the exact schema.
  auto challenge = std::get<AccessDeviceFrame>(body("access-device-challenge-v3")).Value;
  challenge.DeviceID = std::string(64, 'c');
  EXPECT_TRUE(ValidateAccessDevice(challenge));
  EXPECT_FALSE(NewAccessDevice(challenge));
  // Kind and record must agree.
  auto mismatch = Encode(internal::MessageAccess::Make("offer-v3", SampleOf("answer-v3")));
  ASSERT_FALSE(mismatch);
  ExpectWireError(mismatch.error(), kStageSchema, "INVALID_MESSAGE");
}

TEST(CodecTest, EncodeRunsTheContentCheckOfUnattendedKinds) {
  if (!internal::ExactSchemaAvailable()) GTEST_SKIP() << "waiting for the signal-framing document";
  auto ok = std::get<UnattendedPreflightOKFrameV3>(SampleOf("unattended-preflight-ok-v3"));
  ok.Body.Value.SetupDigestBase64 = kD32;  // the digest of no setup: schema-valid, content-invalid
  auto r = Encode(internal::MessageAccess::Make("unattended-preflight-ok-v3", ok));
  ASSERT_FALSE(r);
  ExpectWireError(r.error(), kStageSchema, "INVALID_BRANCH");
  auto init = std::get<UnattendedPreflightInitFrameV3>(SampleOf("unattended-preflight-init-v3"));
  init.Body.Target = "shadow";
  EXPECT_FALSE(Encode(internal::MessageAccess::Make("unattended-preflight-init-v3", init)));
  // Another unattended record under this kind fails the exact schema.
  auto other = Encode(internal::MessageAccess::Make("unattended-preflight-ok-v3", SampleOf("unattended-preflight-init-v3")));
  ASSERT_FALSE(other);
  ExpectWireError(other.error(), kStageSchema, "INVALID_BRANCH");
}

// The exact schema built from a contract set held in memory: a set that lacks a document, names
// a document by an empty id, or refers outside itself builds no schema, and nothing validates.
TEST(ExactSchemaTest, BuildFromASet) {
  namespace cs = contract::contractset;
  const char* paths[] = {"schemas/ruzozar/v1/account-computers.schema.json",
                         "schemas/ruzozar/v1/session-authorization.schema.json",
                         "schemas/ruzozar/v1/pairing.schema.json",
                         "schemas/ruzozar/v1/access-device-admission.schema.json",
                         "schemas/ruzozar/v1/signal-framing.schema.json"};
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* p : paths) {
    auto text = cs::Find(p);
    ASSERT_TRUE(text) << p;
    files.emplace_back(p, std::string(*text));
  }
  std::string frame = *internal::WritePayload("candidate-v3", SampleOf("candidate-v3"));
  auto whole = internal::BuildExactSchema(cs::InMemory(files));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_TRUE(internal::ValidateExact(whole, frame));
  EXPECT_FALSE(internal::ValidateExact(whole, Mutate(frame, "\"sid\"", "\"x\":1,\"sid\"")));

  auto missing = files;
  missing.pop_back();
  auto no_framing = internal::BuildExactSchema(cs::InMemory(missing));
  ASSERT_FALSE(no_framing);
  EXPECT_FALSE(internal::ValidateExact(no_framing, frame));

  auto empty_id = files;
  empty_id[1].second = Mutate(empty_id[1].second, "\"$id\": \"https://", "\"$id\": \"\", \"x-old-id\": \"https://");
  auto no_id = internal::BuildExactSchema(cs::InMemory(empty_id));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Text(), "schema id");
  EXPECT_FALSE(internal::ValidateExact(no_id, frame));

  auto outside = files;
  outside[4].second = Mutate(outside[4].second, "\"$ref\": \"#/$defs/SignalFramingV3\"",
                             "\"$ref\": \"https://elsewhere.example/schema.json\"");
  auto external = internal::BuildExactSchema(cs::InMemory(outside));
  ASSERT_FALSE(external);
  EXPECT_TRUE(Is(external.error(), contract::validation::ErrExternalLoadingDisabled()))
      << external.error().Text();
  EXPECT_FALSE(internal::ValidateExact(external, frame));
}

TEST(CodecTest, EncodeRefusals) {
  auto empty = Encode(Message());
  ASSERT_FALSE(empty);
  ExpectWireError(empty.error(), kStageSchema, "INVALID_MESSAGE");
  auto wrong = Encode(internal::MessageAccess::Make("unattended-preflight-init-v3",
                                                    ConnectInitFrameV3{{3, "connect-init-v3", kHost, "rdp", kAttempt, kD32}}));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrInvalidJSON()));
  auto unknown = Encode(internal::MessageAccess::Make("offer-v4", CandidateFrameV3{}));
  ASSERT_FALSE(unknown);
  ExpectWireError(unknown.error(), kStageSchema, "INVALID_MESSAGE");
  // A record the writer cannot write is the writer's error, never empty bytes.
  auto bad_utf8 = Encode(internal::MessageAccess::Make("candidate-v3", CandidateFrameV3{{3, "candidate-v3", kSID, "\xff"}}));
  ASSERT_FALSE(bad_utf8);
  EXPECT_TRUE(Is(bad_utf8.error(), internal::ErrWriterUTF8()));
}

TEST(CodecTest, CanonicalWriterEscapes) {
  auto out = internal::EncodeJSON(CandidateV3{3, "candidate-v3", kSID, "a\nb\xE2\x80\xA8<&>\\n\"\x01"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\"v\":3,\"type\":\"candidate-v3\",\"sid\":\"" + kSID +
                      "\",\"candidate\":\"a\\u000ab\xE2\x80\xA8<&>\\\\n\\\"\\u0001\"}");
  auto back = internal::DecodeKind("candidate-v3", *out);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<CandidateFrameV3>(*back).Value.Candidate, "a\nb\xE2\x80\xA8<&>\\n\"\x01");
  // An escaped backslash before "u2028" stays an escaped backslash; U+2029, DEL and the other
  // short escapes come out as the raw character and six-character escapes.
  auto more = internal::EncodeJSON(CandidateV3{3, "candidate-v3", kSID, "\\u2028\xE2\x80\xA9\x7f\b\f\r\t\x1f"});
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, "{\"v\":3,\"type\":\"candidate-v3\",\"sid\":\"" + kSID +
                       "\",\"candidate\":\"\\\\u2028\xE2\x80\xA9\x7f\\u0008\\u000c\\u000d\\u0009\\u001f\"}");
}

TEST(CodecTest, BearerTokenNeverFormats) {
  ClientAuthBody body{kID, "s3cret.bearer-token"};
  ClientAuthFrameV3 frame{body};
  std::ostringstream os;
  os << body << " " << frame;
  EXPECT_EQ(os.str(), "ClientAuthBody{redacted} ClientAuthFrameV3{redacted}");
  EXPECT_EQ(fmt::format("{} {}", body, frame), "ClientAuthBody{redacted} ClientAuthFrameV3{redacted}");
  EXPECT_EQ(::testing::PrintToString(body).find("s3cret"), std::string::npos);
  EXPECT_EQ(::testing::PrintToString(frame).find("s3cret"), std::string::npos);
}

TEST(AccessorTest, KindAndHolderMustBothMatch) {
  auto samples = Samples();
  for (const auto& [kind, payload] : samples) {
    Message m = internal::MessageAccess::Make(kind, payload);
    EXPECT_EQ(m.AsCandidate().second, kind == "candidate-v3") << kind;
    EXPECT_EQ(m.AsFactorConfirmA().second, kind == "confirm-a") << kind;
    EXPECT_EQ(m.AsFactorConfirmB().second, kind == "confirm-b") << kind;
    EXPECT_EQ(m.AsAccessDevice().second, kind.rfind("access-device-", 0) == 0) << kind;
  }
  Message empty;
  EXPECT_FALSE(empty.AsClientAuth().second);
  EXPECT_FALSE(empty.AsAccessDevice().second);
  // A copy handed out is the caller's own.
  auto meta = std::find_if(samples.begin(), samples.end(), [](auto& s) { return s.first == "unattended-host-metadata-v3"; });
  Message m = internal::MessageAccess::Make(meta->first, meta->second);
  auto [copy, ok] = m.AsUnattendedMetadata();
  ASSERT_TRUE(ok);
  copy.Body.HostPayload.Targets.push_back("stream");
  copy.Body.HostPayload.AccessPolicy.KdfSaltBase64.reset();
  auto [again, ok2] = m.AsUnattendedMetadata();
  ASSERT_TRUE(ok2);
  EXPECT_EQ(again.Body.HostPayload.Targets.size(), 2u);
  EXPECT_TRUE(again.Body.HostPayload.AccessPolicy.KdfSaltBase64.has_value());
}

TEST(AccessDeviceTest, ContentCheckGroups) {
  auto samples = Samples();
  AccessDeviceAdmission base = std::get<AccessDeviceFrame>(samples.back().second).Value;  // authorized
  struct Case {
    std::function<void(AccessDeviceAdmission&)> edit;
    const char* error;
  } cases[] = {
      {[](auto& a) { a.ExpiresAt = a.IssuedAt; }, "access-device range"},
      {[](auto& a) { a.ExpiresAt = a.IssuedAt + 61; }, "access-device range"},
      {[](auto& a) { a.ExpiresAt = a.IssuedAt + 60; }, nullptr},
      {[](auto& a) { a.IssuedAt = 0; }, "access-device range"},
      {[](auto& a) { a.Revision = 0; }, "access-device range"},
      {[](auto& a) { a.Gen = 2; }, "access-device range"},
      {[](auto& a) { a.NonceBase64 = B64(16, 1); }, "access-device encoding"},
      {[](auto& a) { a.ChallengeSigBase64 = ""; }, "access-device challenge signature"},
      {[](auto& a) { a.ProofHashBase64 = ""; }, "access-device proof hash"},
      {[](auto& a) { a.Type = "access-device-proof-v3"; a.ProofHashBase64 = ""; }, nullptr},
      {[](auto& a) { a.Type = "access-device-challenge-v3"; a.ChallengeSigBase64 = ""; a.ProofHashBase64 = ""; }, nullptr},
  };
  for (const auto& c : cases) {
    AccessDeviceAdmission a = base;
    c.edit(a);
    auto s = ValidateAccessDevice(a);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      auto m = NewAccessDevice(a);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.error);
    }
  }
}

ServerPins Pins(bool with_previous);

// ---- canonical bytes ----

std::string Hex(const Bytes& b) { return encoding::HexEncode(b); }
std::string Sha(const Bytes& b) {
  auto d = crypto::Sha256(b);
  return encoding::HexEncode(d);
}

TEST(SigningBytesTest, LengthsAndPrefixes) {
  ResumeChallengeV3 rc{3, kSID, kD32, kChan, kID, 1700000000, 1700000030};
  auto rcb = ResumeChallengeBytes(rc);
  ASSERT_TRUE(rcb);
  EXPECT_EQ(rcb->size(), 207u);
  EXPECT_EQ(Hex(Bytes(rcb->begin(), rcb->begin() + 8)), "1700000000000000");
  EXPECT_EQ(ToString(Bytes(rcb->begin() + 8, rcb->begin() + 31)), "kiv-resume-challenge-v3");
  auto rp = ResumeProofBytes({3, "resume-proof-v3", kSID, kD32, kS64});
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->size(), 83u);
  ClientAuthOKValue cav{3, "client-auth-ok-v3", kID, kChan, kPrincipal, 1700003600, 1700000000, 1700000030};
  auto cab = ClientAuthOKBytes(cav);
  ASSERT_TRUE(cab);
  EXPECT_EQ(cab->size(), 247u);
  EXPECT_EQ(Hex(*cab), kClientAuthOKHex);
  LeaseRenewOKValue rv{3, "lease-renew-ok-v3", kSID, kChan, "renew-1", std::string(kAuthUnattendedDigest64),
                       "header.payload.signature",
                       1700000000, 1700000030};
  auto rvb = LeaseRenewOKBytes(rv);
  ASSERT_TRUE(rvb);
  EXPECT_EQ(Sha(*rvb), kRenewOKDigestHex);
  EXPECT_TRUE(VerifyPinned(*rvb, "cur", kRenewOKSigCurrent, Pins(false)));
  EXPECT_TRUE(VerifyPinned(*rvb, "prev", kRenewOKSigPrevious, Pins(true)));
  ExpectWireError(VerifyPinned(*rvb, "prev", kRenewOKSigPrevious, Pins(false)).error(), kStageSignature, "SIGNATURE");
  ExpectWireError(VerifyPinned(*rvb, "cur", kAuthOKSigCurrent, Pins(false)).error(), kStageSignature, "SIGNATURE");

  rc.ExpiresAt = rc.IssuedAt + 31;
  EXPECT_TRUE(Is(ResumeChallengeBytes(rc).error(), ErrInvalidResumeChallenge()));
  EXPECT_TRUE(Is(ResumeProofBytes({3, "resume-proof-v3", "x", kD32, kS64}).error(), ErrInvalidResumeProof()));
  EXPECT_FALSE(ResumeProofBytes({3, "resume-proof-v3", kSID, kD32.substr(0, 42) + "B", kS64}));
  cav.Principal = "nobody";
  EXPECT_TRUE(Is(ClientAuthOKBytes(cav).error(), ErrInvalidClientAuthOK()));
  auto absent = NullableB64(std::nullopt, 16);
  ASSERT_TRUE(absent);
  EXPECT_EQ(Hex(*absent), "00");
  auto present = NullableB64(kID, 16);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->size(), 17u);
  EXPECT_EQ((*present)[0], std::byte{1});
}

TEST(SigningBytesTest, LiveWindowAndCanonicalBase64) {
  struct Case {
    CheckedTime now;
    uint64_t issued, expires;
    bool live;
  } cases[] = {
      {{1000, true}, 1000, 1030, true},   // from the second of issue
      {{1029, true}, 1000, 1030, true},
      {{1030, true}, 1000, 1030, false},  // up to, not including, the expiry
      {{999, true}, 1000, 1030, false},
      {{1000, true}, 1000, 1031, false},  // a 31-second window
      {{1000, true}, 1000, 1000, false},
      {{1000, false}, 1000, 1030, false},
      {{}, 0, 30, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Live(c.now, c.issued, c.expires), c.live) << c.now.Seconds << " " << c.issued << " " << c.expires;
  }
  ASSERT_TRUE(RawB64(kD32, 32));
  for (std::string bad : {kD32.substr(0, 42) + "B", kD32 + "=", kD32.substr(0, 42), kD32.substr(0, 42) + "+"}) {
    auto r = RawB64(bad, 32);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid base64url") << bad;
  }
  EXPECT_FALSE(RawB64(kD32, 31));
  // The proof builder passes the base64url error on unchanged.
  auto proof = ResumeProofBytes({3, "resume-proof-v3", kSID, kD32.substr(0, 42) + "B", kS64});
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().Text(), "invalid base64url");
}

TEST(SigningBytesTest, PreflightDigestsMatchIndependentBuild) {
  auto samples = Samples();
  auto find = [&](std::string_view k) -> const Payload& {
    return std::find_if(samples.begin(), samples.end(), [&](auto& s) { return s.first == k; })->second;
  };
  const auto& okv = std::get<UnattendedPreflightOKFrameV3>(find("unattended-preflight-ok-v3")).Body.Value;
  const auto& openv = std::get<UnattendedPreflightOpenFrameV3>(find("unattended-preflight-open-v3")).Body.Value;
  const auto& meta = std::get<UnattendedHostMetadataFrameV3>(find("unattended-host-metadata-v3")).Body;
  auto setup = PreflightSetupBytes(okv.Setup);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->size(), kSetupBytesLen);
  EXPECT_EQ(Hex(Bytes(setup->begin(), setup->begin() + 8)), "2100000000000000");
  EXPECT_EQ(Sha(*setup), kSetupDigestHex);
  EXPECT_EQ(internal::SetupDigest64(okv.Setup).value(), kSetupDigest64);
  auto ok = PreflightOKBytes(okv);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Sha(*ok), kOKDigestHex);
  auto open = PreflightOpenBytes(openv);
  ASSERT_TRUE(open);
  EXPECT_EQ(Sha(*open), kOpenDigestHex);
  auto layout = internal::HostMetadataLayout(meta);
  ASSERT_TRUE(layout);
  EXPECT_EQ(Sha(*layout), kMetadataDigestHex);
  EXPECT_EQ(Hex(*internal::TargetsBytes({"rdp", "vnc"})), kTargetsHex);
  UnattendedHostMetadata resigned = meta;
  resigned.ConnectorSigBase64 = B64(64, 1);
  EXPECT_EQ(Sha(*internal::HostMetadataLayout(resigned)), kMetadataDigestHex);

  struct SetupCase {
    std::function<void(UnattendedPreflightSetupV3&)> edit;
    bool ok;
  } cases[] = {
      {[](auto& s) { s.ExpiresAt = s.IssuedAt + 60; }, true},
      {[](auto& s) { s.ExpiresAt = s.IssuedAt + 61; }, false},
      {[](auto& s) { s.ExpiresAt = s.IssuedAt; }, false},
      {[](auto& s) { s.IssuedAt = 0; s.ExpiresAt = 1; }, true},
      {[](auto& s) { s.PasswordGeneration = 0; }, false},
      {[](auto& s) { s.PolicyRevision = kMaxSafeInteger; }, true},
      {[](auto& s) { s.PolicyRevision = kMaxSafeInteger + 1; }, false},
      {[](auto& s) { s.Target = "shadow"; }, false},
      {[](auto& s) { s.TwoFactorRequired = true; }, false},
      {[](auto& s) { s.KDFSaltBase64 = B64(32, 3); }, false},
  };
  for (const auto& c : cases) {
    UnattendedPreflightSetupV3 s = okv.Setup;
    c.edit(s);
    EXPECT_EQ(ValidatePreflightSetup(s).has_value(), c.ok);
  }
  UnattendedPreflightOKValue other = okv;
  other.SetupDigestBase64 = kD32;
  EXPECT_FALSE(PreflightOKBytes(other));
}

TEST(SigningBytesTest, AuthorizationDigestsMatchIndependentBuild) {
  SessionAuthorization a{3, kSID, kAttempt, kPrincipal, kHost, "rdp", 7, 9, false, "unattended-password",
                         "effective-off", B64(32, 1), B64(32, 2), 4, B64(16, 3)};
  auto d = SessionAuthorizationDigest(a);
  ASSERT_TRUE(d);
  EXPECT_EQ(Hex(*d), kAuthUnattendedDigestHex);
  SessionAuthorization h = a;
  h.TwoFactorRequired = true;
  h.SecondFactor = "host-code";
  h.PolicyAckState = "required";
  h.PasswordGeneration.reset();
  h.KdfSaltBase64.reset();
  EXPECT_EQ(Hex(*SessionAuthorizationDigest(h)), kAuthHostCodeDigestHex);
  for (std::string bad : {kAttempt + "==", kAttempt.substr(0, 21) + "B", B64(15, 1)}) {
    SessionAuthorization x = a;
    x.AttemptIDBase64 = bad;
    auto r = SessionAuthorizationDigest(x);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid base64url");
  }
}

// ---- pinned keys and signed replies ----

ServerPins Pins(bool with_previous) {
  Bytes cur = encoding::HexDecode(kCurrentPubHex).value();
  Bytes prev = encoding::HexDecode(kPreviousPubHex).value();
  auto p = with_previous ? NewServerPins("https://signal.example", "prod", "cur", cur, "prev", prev)
                         : NewServerPins("https://signal.example", "prod", "cur", cur);
  EXPECT_TRUE(p);
  return *p;
}

CheckedTime At(uint64_t s) { return *NewCheckedTime(Time::FromUnixSeconds(static_cast<int64_t>(s))); }

TEST(ServerPinsTest, Construction) {
  Bytes key = encoding::HexDecode(kCurrentPubHex).value();
  EXPECT_TRUE(Is(NewServerPins("/path", "prod", "cur", key).error(), ErrInvalidServerPins()));
  EXPECT_TRUE(Is(NewServerPins("https://s", "pr od", "cur", key).error(), ErrInvalidServerPins()));
  EXPECT_TRUE(Is(NewServerPins("https://s", "prod", "cur", Bytes(32)).error(), ErrInvalidServerPins()));
  EXPECT_TRUE(Is(NewServerPins("https://s", "prod", "cur", key, "cur", key).error(), ErrInvalidPreviousPin()));
  EXPECT_TRUE(Is(NewServerPins("https://s", "prod", "cur", key, "prev", std::nullopt).error(), ErrInvalidPreviousPin()));
  EXPECT_TRUE(Is(NewServerPins("https://s", "prod", "cur", key, "prev", Bytes(32)).error(), ErrInvalidPreviousPin()));
  EXPECT_TRUE(Is(NewCheckedTime(Time::FromUnixSeconds(0)).error(), ErrInvalidCheckedTime()));
  EXPECT_TRUE(Is(NewCheckedTime(Time::FromUnixSeconds(-5)).error(), ErrInvalidCheckedTime()));
  EXPECT_EQ(NewCheckedTime(Time::FromUnixMillis(1999))->Seconds, 1u);
}

TEST(VerifyTest, ClientAuthOKWithCurrentAndPreviousKeys) {
  auto ctx = NewClientAuthReplyContext({kID, "initial", "", kPrincipal, kChan, false});
  ASSERT_TRUE(ctx);
  auto exp = NewClientAuthOKExpectation(*ctx, kPrincipal);
  ASSERT_TRUE(exp);
  ClientAuthOKValue v{3, "client-auth-ok-v3", kID, kChan, kPrincipal, 1700003600, 1700000000, 1700000030};
  struct Case {
    std::string kid, sig;
    bool previous_pinned;
    uint64_t now;
    std::string code;  // empty: verified
  } cases[] = {
      {"cur", std::string(kAuthOKSigCurrent), false, 1700000000, ""},
      {"prev", std::string(kAuthOKSigPrevious), true, 1700000000, ""},
      {"prev", std::string(kAuthOKSigPrevious), false, 1700000000, "SIGNATURE"},
      {"cur", std::string(kAuthOKSigPrevious), true, 1700000000, "SIGNATURE"},   // kid names another key
      {"other", std::string(kAuthOKSigCurrent), true, 1700000000, "SIGNATURE"},
      {"cur", std::string(kAuthOKSigCurrent).substr(0, 85), false, 1700000000, "SIGNATURE"},
      {"cur", std::string(kAuthOKSigCurrent), false, 1700000029, ""},
      {"cur", std::string(kAuthOKSigCurrent), false, 1700000030, "EXPECTATION"},  // now = expiresAt
      {"cur", std::string(kAuthOKSigCurrent), false, 1699999999, "EXPECTATION"},
  };
  for (const auto& c : cases) {
    auto s = VerifyClientAuthOK(At(c.now), {v, c.kid, c.sig}, Pins(c.previous_pinned), *exp);
    if (c.code.empty()) {
      EXPECT_TRUE(s) << c.kid << " " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.kid << " " << c.now;
      ExpectWireError(s.error(), kStageSignature, c.code);
    }
  }
  // A 31-second window fails before any signature work; so does an invalid clock.
  ClientAuthOKValue wide = v;
  wide.ExpiresAt = wide.IssuedAt + 31;
  ExpectWireError(VerifyClientAuthOK(At(1700000000), {wide, "cur", std::string(kAuthOKSigCurrent)}, Pins(false), *exp)
                      .error(),
                  kStageSignature, "EXPECTATION");
  ExpectWireError(VerifyClientAuthOK(CheckedTime{}, {v, "cur", std::string(kAuthOKSigCurrent)}, Pins(false), *exp).error(),
                  kStageSignature, "EXPECTATION");
  // A different channel id is refused unless the reply assigns the channel.
  ClientAuthOKValue moved = v;
  moved.ChannelID = kID;
  ExpectWireError(VerifyClientAuthOK(At(1700000000), {moved, "cur", std::string(kAuthOKSigCurrent)}, Pins(false), *exp)
                      .error(),
                  kStageSignature, "EXPECTATION");
  // When the service assigns the channel, the reply's channel id is taken whatever it is.
  auto assigning = NewClientAuthReplyContext({kID, "initial", "", kPrincipal, "", true});
  ASSERT_TRUE(assigning);
  auto assigning_exp = NewClientAuthOKExpectation(*assigning, kPrincipal);
  ASSERT_TRUE(assigning_exp);
  auto assigned =
      VerifyClientAuthOK(At(1700000000), {v, "cur", std::string(kAuthOKSigCurrent)}, Pins(false), *assigning_exp);
  EXPECT_TRUE(assigned) << assigned.error().Text();
  // The auth expiry must lie ahead of now.
  ClientAuthOKValue expired = v;
  expired.AuthExpiresAt = 1700000000;
  ExpectWireError(
      VerifyClientAuthOK(At(1700000000), {expired, "cur", std::string(kAuthOKSigCurrent)}, Pins(false), *exp).error(),
      kStageSignature, "EXPECTATION");
  EXPECT_TRUE(Is(NewClientAuthOKExpectation(*ctx, "someone-else").error(), ErrInvalidExpectation()));
}

TEST(LeaseObservationTest, Validity) {
  SessionAuthorization a{3, kSID, kAttempt, kPrincipal, kHost, "rdp", 7, 9, false, "unattended-password",
                         "effective-off", B64(32, 1), B64(32, 2), 4, B64(16, 3)};
  LeaseObservation base{kSID, kHost, kPrincipal, std::string(kAuthUnattendedDigest64), 1, 1700000600, a};
  ASSERT_TRUE(ValidLeaseObservation(base));
  SessionAuthorization host_code = a;
  host_code.TwoFactorRequired = true;
  host_code.SecondFactor = "host-code";
  host_code.PolicyAckState = "required";
  host_code.PasswordGeneration.reset();
  host_code.KdfSaltBase64.reset();
  LeaseObservation hc = base;
  hc.Authorization = host_code;
  hc.AuthorizationDigest = encoding::Base64UrlEncode(*SessionAuthorizationDigest(host_code));
  EXPECT_TRUE(ValidLeaseObservation(hc));
  struct Case {
    const char* name;
    std::function<void(LeaseObservation&)> edit;
  } cases[] = {
      {"epoch 0", [](auto& l) { l.Epoch = 0; }},
      {"epoch past 2^53-1", [](auto& l) { l.Epoch = kMaxSafeInteger + 1; }},
      {"exp past 2^53-1", [](auto& l) { l.Exp = kMaxSafeInteger + 1; }},
      {"authorization of another session", [](auto& l) { l.Authorization.SID = std::string(32, 'f'); }},
      {"two factors with a password generation", [](auto& l) { l.Authorization.TwoFactorRequired = true; }},
      {"digest of another authorization", [](auto& l) { l.AuthorizationDigest = kAuthHostCodeDigest64; }},
      {"digest not canonical", [](auto& l) { l.AuthorizationDigest.back() = 'B'; }},
  };
  for (const auto& c : cases) {
    LeaseObservation l = base;
    c.edit(l);
    EXPECT_FALSE(ValidLeaseObservation(l)) << c.name;
  }
}

TEST(VerifyTest, LeaseRenewOK) {
  SessionAuthorization a{3, kSID, kAttempt, kPrincipal, kHost, "rdp", 7, 9, false, "unattended-password",
                         "effective-off", B64(32, 1), B64(32, 2), 4, B64(16, 3)};
  std::string digest = encoding::Base64UrlEncode(*SessionAuthorizationDigest(a));
  LeaseObservation lease{kSID, kHost, kPrincipal, digest, 1, 1700000600, a};
  if (!ValidLeaseObservation(lease)) {
    GTEST_SKIP() << "waiting for the contract set's session authorization entry: it is still reserved and "
                    "refuses every document, so no lease observation is valid";
  }
  auto owned = NewOwnedSession({kSID, kHost, kPrincipal, kAttempt, "rdp", "rdp", "kiv-connect-factor-v1", digest,
                                "sock-1", kChan, 1, 3, 1, std::nullopt});
  ASSERT_TRUE(owned);
  auto pending = NewPendingRenew({*owned, "renew-1", digest, lease});
  ASSERT_TRUE(pending);
  EXPECT_EQ(NewPendingRenew({*owned, "renew-1", kD32, lease}).error().Text(), "invalid pending renew");
  EXPECT_EQ(NewPendingRenew({*owned, "renew 1", digest, lease}).error().Text(), "invalid pending renew");
  auto exp = NewLeaseRenewOKExpectation(*pending);
  ASSERT_TRUE(exp);
  EXPECT_EQ(digest, kAuthUnattendedDigest64);
  LeaseRenewOKValue v{3, "lease-renew-ok-v3", kSID, kChan, "renew-1", digest, "header.payload.signature",
                      1700000000, 1700000030};
  EXPECT_TRUE(VerifyLeaseRenewOK(At(1700000000), {v, "cur", std::string(kRenewOKSigCurrent)}, Pins(false), *exp));
  EXPECT_TRUE(VerifyLeaseRenewOK(At(1700000029), {v, "prev", std::string(kRenewOKSigPrevious)}, Pins(true), *exp));
  ExpectWireError(VerifyLeaseRenewOK(At(1700000000), {v, "prev", std::string(kRenewOKSigPrevious)}, Pins(false), *exp)
                      .error(),
                  kStageSignature, "SIGNATURE");
  ExpectWireError(VerifyLeaseRenewOK(At(1700000030), {v, "cur", std::string(kRenewOKSigCurrent)}, Pins(false), *exp)
                      .error(),
                  kStageSignature, "EXPECTATION");
  LeaseRenewOKValue other = v;
  other.AuthorizationDigestBase64 = kD32;
  ExpectWireError(VerifyLeaseRenewOK(At(1700000000), {other, "cur", std::string(kRenewOKSigCurrent)}, Pins(false), *exp)
                      .error(),
                  kStageSignature, "EXPECTATION");
  ExpectWireError(VerifyLeaseRenewOK(CheckedTime{1700000000, false}, {v, "cur", std::string(kRenewOKSigCurrent)},
                                     Pins(false), *exp)
                      .error(),
                  kStageSignature, "EXPECTATION");
  other = v;
  other.ReqID = "renew-2";
  ExpectWireError(VerifyLeaseRenewOK(At(1700000000), {other, "cur", std::string(kRenewOKSigCurrent)}, Pins(false), *exp)
                      .error(),
                  kStageSignature, "EXPECTATION");
}

TEST(VerifyTest, PreflightOKNeedsThePinnedSignatureAndItsWindow) {
  auto samples = Samples();
  auto body = std::get<UnattendedPreflightOKFrameV3>(
                  std::find_if(samples.begin(), samples.end(), [](auto& s) { return s.first == "unattended-preflight-ok-v3"; })->second)
                  .Body;
  body.Kid = "cur";
  body.SigBase64 = std::string(kPreflightOKSig);
  EXPECT_TRUE(VerifyPreflightOK(At(1700000000), body, Pins(false)));
  EXPECT_TRUE(VerifyPreflightOK(At(1700000059), body, Pins(false)));
  ExpectWireError(VerifyPreflightOK(At(1700000060), body, Pins(false)).error(), kStageSignature, "EXPECTATION");
  auto forged = body;
  forged.Value.Setup.Target = "vnc";
  forged.Value.SetupDigestBase64 = internal::SetupDigest64(forged.Value.Setup).value();
  ExpectWireError(VerifyPreflightOK(At(1700000000), forged, Pins(false)).error(), kStageSignature, "SIGNATURE");
}

TEST(VerifyTest, OnlyAVerificationMakesAVerifiedSetup) {
  // No way from a plain setup record to a verified one, nor to a preflight context's setup.
  EXPECT_FALSE((std::is_constructible_v<VerifiedPreflightSetup, UnattendedPreflightSetupV3>));
  EXPECT_FALSE(std::is_default_constructible_v<VerifiedPreflightSetup>);
  EXPECT_FALSE((std::is_constructible_v<decltype(PreflightContextInput::Setup), UnattendedPreflightSetupV3>));
  EXPECT_FALSE((std::is_assignable_v<decltype(PreflightContextInput::Setup)&, UnattendedPreflightSetupV3>));
}

TEST(VerifyTest, PreflightOpenWithThePreviousKey) {
  auto samples = Samples();
  auto body = std::get<UnattendedPreflightOpenFrameV3>(
                  std::find_if(samples.begin(), samples.end(), [](auto& s) { return s.first == "unattended-preflight-open-v3"; })->second)
                  .Body;
  body.Kid = "prev";
  body.SigBase64 = std::string(kPreflightOpenSigPrevious);
  auto verified = VerifyPreflightOpen(At(1700000030), body, Pins(true));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->setup(), body.Value.Setup);
  ExpectWireError(VerifyPreflightOpen(At(1700000030), body, Pins(false)).error(), kStageSignature, "SIGNATURE");
  ExpectWireError(VerifyPreflightOpen(At(1699999999), body, Pins(true)).error(), kStageSignature, "EXPECTATION");
  ExpectWireError(VerifyPreflightOpen(CheckedTime{}, body, Pins(true)).error(), kStageSignature, "EXPECTATION");
}

TEST(PreflightContextTest, Validity) {
  auto samples = Samples();
  auto body = std::get<UnattendedPreflightOKFrameV3>(
                  std::find_if(samples.begin(), samples.end(), [](auto& s) { return s.first == "unattended-preflight-ok-v3"; })->second)
                  .Body;
  body.Kid = "cur";
  body.SigBase64 = std::string(kPreflightOKSig);
  auto verified = VerifyPreflightOK(At(1700000000), body, Pins(false));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->setup(), body.Value.Setup);
  const uint64_t expires = body.Value.Setup.ExpiresAt;
  PreflightContextInput base{"sock-1", kChan, kPrincipal, 2, "open", {}, *verified, "", expires};
  struct Case {
    std::function<void(PreflightContextInput&)> edit;
    bool ok;
  } cases[] = {
      {[](auto&) {}, true},
      {[](auto& c) { c.Setup.reset(); }, false},  // every stage after ok needs a verified setup
      {[](auto& c) { c.Setup.reset(); c.Side = 1; c.Stage = "ok"; c.Request = {kID, kHost, "rdp", kAttempt, B64(32, 2)}; },
       true},
      {[&](auto& c) { c.Deadline = expires - 1; }, false},
      {[](auto& c) { c.Stage = "metadata"; }, false},
      {[](auto& c) { c.Stage = "metadata"; c.ContextDigestBase64 = B64(32, 6); }, true},
      {[](auto& c) { c.Stage = "init"; }, false},  // the host never holds an init stage
      {[](auto& c) { c.Side = 1; c.Stage = "ok"; c.Request = {kID, kHost, "rdp", kAttempt, B64(32, 2)}; }, true},
      {[](auto& c) { c.Stage = "done"; }, false},
      {[](auto& c) { c.SocketIdentity = ""; }, false},
      {[](auto& c) { c.Principal = "01234567-89ab-cdef-0123-456789abcdef:00000000-0000-0000-0000-000000000000"; }, false},
  };
  for (const auto& c : cases) {
    PreflightContextInput in = base;
    c.edit(in);
    auto r = NewPreflightContext(in);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "invalid preflight context");
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::ruzozarwirev3
