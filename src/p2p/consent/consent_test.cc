#include "p2p/consent/consent.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

#ifndef KIV_CONSENT_ORACLE
#error "KIV_CONSENT_ORACLE must name testdata/oracle.py"
#endif

namespace kiv::p2p::consent {
namespace {

// The independent generator's values, one "name hex" line each; empty when it did not run, so
// tests asserting on a name fail.
std::map<std::string, std::string> Oracle() {
  std::map<std::string, std::string> out;
  FILE* pipe = ::popen("/usr/bin/python3 " KIV_CONSENT_ORACLE, "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (::pclose(pipe) != 0) return {};
  std::istringstream lines(text);
  for (std::string name, value; lines >> name >> value;) out[name] = value;
  return out;
}

std::string Hex(ByteView b) { return encoding::HexEncode(b); }

struct Key {
  Secret priv;
  Bytes pub;
};

Key KeyOf(unsigned char first) {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::byte>(first + i);
  auto kp = crypto::Ed25519FromSeed(Secret(seed));
  return Key{std::move(kp->secret_key), Bytes(kp->public_key.begin(), kp->public_key.end())};
}

const Key& HostKey() {
  static const Key k = KeyOf(0);
  return k;
}
const Key& DeviceKey() {
  static const Key k = KeyOf(32);
  return k;
}
const Key& InitiatorKey() {
  static const Key k = KeyOf(96);
  return k;
}

// The request the generator signs.
Request OracleRequest() {
  Request r;
  r.SID = "0123456789abcdef0123456789abcdef";
  r.HostID = "hostid-\xc3\xa9";
  r.Proto = "vnc";
  r.Principal = "principal-7";
  for (int i = 0; i < 32; ++i) r.InitiatorDevicePub.push_back(static_cast<std::byte>(0xA0 + i % 16));
  r.Policy = "other-device";
  for (int i = 0xF0; i < 0x100; ++i) r.Nonce.push_back(static_cast<std::byte>(i));
  r.Exp = 1'800'000'000;
  return r;
}

TEST(ConsentBytesTest, RequestAndResponseBytesAndSignaturesEqualTheIndependentGenerator) {
  auto want = Oracle();
  ASSERT_FALSE(want.empty()) << "the generator did not run (/usr/bin/python3, python3-cryptography)";
  ASSERT_EQ(Hex(HostKey().pub), want["host-pub"]);
  ASSERT_EQ(Hex(DeviceKey().pub), want["device-pub"]);

  const Request req = OracleRequest();
  const Bytes req_bytes = RequestBytes(req);
  EXPECT_EQ(Hex(req_bytes), want["request"]);
  const Bytes req_sig = SignRequest(HostKey().priv, req);
  EXPECT_EQ(Hex(req_sig), want["request-sig"]);
  EXPECT_TRUE(VerifyRequestSig(HostKey().pub, req_sig, req));

  // Empty fields are zero lengths alone; an expiry of -1 is eight FF bytes.
  Request empty;
  empty.Exp = -1;
  EXPECT_EQ(Hex(RequestBytes(empty)), want["empty-request"]);

  const crypto::Sha256Digest digest = crypto::Sha256(req_bytes);
  EXPECT_EQ(Hex(ResponseBytes(digest, kVerdictApprove, DeviceKey().pub)), want["response"]);
  const Bytes approve = SignResponse(DeviceKey().priv, req_bytes, kVerdictApprove, DeviceKey().pub);
  EXPECT_EQ(Hex(approve), want["response-sig"]);
  EXPECT_EQ(Hex(SignResponse(DeviceKey().priv, req_bytes, kVerdictDeny, DeviceKey().pub)), want["deny-sig"]);
  EXPECT_TRUE(VerifyResponseSig(DeviceKey().pub, req_bytes, kVerdictApprove, DeviceKey().pub, approve));
}

// The generator's values are also kept in testdata, so that a change to the generator and the
// code together still shows as a changed golden file.
TEST(ConsentBytesTest, TheGoldenFileIsTheGeneratorsOutput) {
  std::ifstream in(KIV_CONSENT_GOLDEN);
  ASSERT_TRUE(in) << "golden file missing";
  std::map<std::string, std::string> kept;
  for (std::string name, value; in >> name >> value;) kept[name] = value;
  EXPECT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept, Oracle());
}

TEST(ConsentBytesTest, VerificationFailsForAnyChangedInputOrKeyOfTheWrongSize) {
  const Request req = OracleRequest();
  const Bytes req_bytes = RequestBytes(req);
  const Bytes req_sig = SignRequest(HostKey().priv, req);
  const Bytes resp_sig = SignResponse(DeviceKey().priv, req_bytes, kVerdictApprove, DeviceKey().pub);
  ASSERT_EQ(req_sig.size(), crypto::kEd25519SignatureSize);
  ASSERT_EQ(resp_sig.size(), crypto::kEd25519SignatureSize);

  struct Case {
    const char* name;
    std::function<void(Request&)> change;
  };
  const std::vector<Case> request_cases = {
      {"sid", [](Request& r) { r.SID[0] = 'X'; }},
      {"host id", [](Request& r) { r.HostID += "x"; }},
      {"proto", [](Request& r) { r.Proto = "ssh"; }},
      {"principal", [](Request& r) { r.Principal = "principal-8"; }},
      {"initiator", [](Request& r) { r.InitiatorDevicePub[31] ^= std::byte{1}; }},
      {"policy", [](Request& r) { r.Policy = "on"; }},
      {"nonce", [](Request& r) { r.Nonce[0] ^= std::byte{1}; }},
      {"expiry", [](Request& r) { r.Exp += 1; }},
      // Moving a byte from one field to the next keeps the concatenation but not the framing.
      {"field boundary", [](Request& r) { r.Proto = "vn"; r.Principal = "cprincipal-7"; }},
  };
  for (const Case& c : request_cases) {
    Request changed = req;
    c.change(changed);
    EXPECT_FALSE(VerifyRequestSig(HostKey().pub, req_sig, changed)) << c.name;
  }

  Bytes long_key = HostKey().pub;
  long_key.push_back(std::byte{0});
  Bytes short_sig = req_sig;
  short_sig.pop_back();
  EXPECT_FALSE(VerifyRequestSig(long_key, req_sig, req));
  EXPECT_FALSE(VerifyRequestSig(ByteView(HostKey().pub).first(31), req_sig, req));
  EXPECT_FALSE(VerifyRequestSig(HostKey().pub, short_sig, req));
  EXPECT_FALSE(VerifyRequestSig(DeviceKey().pub, req_sig, req));

  EXPECT_FALSE(VerifyResponseSig(DeviceKey().pub, req_bytes, kVerdictDeny, DeviceKey().pub, resp_sig));
  EXPECT_FALSE(VerifyResponseSig(DeviceKey().pub, req_bytes, kVerdictApprove, HostKey().pub, resp_sig));
  EXPECT_FALSE(VerifyResponseSig(DeviceKey().pub, RequestBytes(Request{}), kVerdictApprove, DeviceKey().pub, resp_sig));
  Bytes long_device = DeviceKey().pub;
  long_device.push_back(std::byte{0});
  EXPECT_FALSE(VerifyResponseSig(long_device, req_bytes, kVerdictApprove, DeviceKey().pub, resp_sig));
}

TEST(ConsentBytesTest, SigningNeedsTheSixtyFourByteKey) {
  const Request req = OracleRequest();
  const Secret seed_only(ByteView(DeviceKey().priv.View()).first(32));
  EXPECT_TRUE(SignRequest(seed_only, req).empty());
  EXPECT_TRUE(SignRequest(Secret(), req).empty());
  EXPECT_TRUE(SignResponse(seed_only, RequestBytes(req), kVerdictApprove, DeviceKey().pub).empty());
  EXPECT_TRUE(SignResponse(Secret(Bytes(65, std::byte{1})), RequestBytes(req), kVerdictApprove, DeviceKey().pub).empty());
}

constexpr std::int64_t kNow = 1'800'000'000;

Request Fresh(std::string policy = "other-device") {
  Request r;
  r.SID = "0123456789abcdef0123456789abcdef";
  r.HostID = "host";
  r.Proto = "ssh";
  r.Principal = "p";
  r.InitiatorDevicePub = InitiatorKey().pub;
  r.Policy = std::move(policy);
  r.Nonce = Bytes(16, std::byte{7});
  r.Exp = kNow + 60;
  return r;
}

TEST(NewPendingTest, RefusesAMalformedRequestOrOneExpiringMoreThanSixtySecondsAhead) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"60 s ahead", [](Request&) {}, true},
      {"already past", [](Request& r) { r.Exp = kNow - 5; }, true},
      {"policy on", [](Request& r) { r.Policy = "on"; }, true},
      {"61 s ahead", [](Request& r) { r.Exp = kNow + 61; }, false},
      {"nonce of 15", [](Request& r) { r.Nonce.pop_back(); }, false},
      {"nonce of 17", [](Request& r) { r.Nonce.push_back(std::byte{0}); }, false},
      {"initiator of 31", [](Request& r) { r.InitiatorDevicePub.pop_back(); }, false},
      {"initiator of 33", [](Request& r) { r.InitiatorDevicePub.push_back(std::byte{0}); }, false},
      {"policy upper case", [](Request& r) { r.Policy = "ON"; }, false},
      {"policy empty", [](Request& r) { r.Policy.clear(); }, false},
      {"largest expiry", [](Request& r) { r.Exp = INT64_MAX; }, false},
  };
  for (const Case& c : cases) {
    Request r = Fresh();
    c.change(r);
    auto p = NewPending(Time::FromUnixSeconds(kNow), r);
    if (c.ok) {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(RequestBytes((*p)->Request()), RequestBytes(r)) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_TRUE(Is(p.error(), ErrInvalidResponse())) << c.name;
    }
  }
}

// One answer: the verdict, the key it names, and who signs it.
struct Answer {
  std::uint8_t verdict = kVerdictApprove;
  Bytes responder = DeviceKey().pub;
  const Key* signer = &DeviceKey();
  bool path_valid = true;
  Time at = Time::FromUnixSeconds(kNow);
};

Result<Decision> Evaluate(Pending& p, const Answer& a) {
  const Bytes sig = SignResponse(a.signer->priv, RequestBytes(p.Request()), a.verdict, a.responder);
  return p.EvaluateResponse(a.at, a.verdict, a.responder, sig, a.path_valid);
}

TEST(EvaluateResponseTest, EachRefusalInItsOrderAndWhetherItLeavesTheRequestOpen) {
  const Time at_exp = Time::FromUnixSeconds(kNow + 60);
  struct Case {
    const char* name;
    std::string policy;
    Answer answer;
    const Error* want;  // null: accepted
    bool open_after;
  };
  auto answer = [](auto change) {
    Answer a;
    change(a);
    return a;
  };
  const std::vector<Case> cases = {
      {"approve", "other-device", Answer{}, nullptr, false},
      {"one nanosecond before the expiry", "on", answer([&](Answer& a) { a.at = at_exp - Duration(1); }), nullptr,
       false},
      {"exactly at the expiry", "on", answer([&](Answer& a) { a.at = at_exp; }), &ErrExpired(), false},
      {"expired and malformed: expiry first", "on", answer([&](Answer& a) {
         a.at = at_exp + std::chrono::seconds(3);
         a.verdict = 9;
         a.responder.pop_back();
       }),
       &ErrExpired(), false},
      {"verdict 2, signed", "on", answer([](Answer& a) { a.verdict = 2; }), &ErrInvalidResponse(), true},
      {"verdict 255, signed", "on", answer([](Answer& a) { a.verdict = 255; }), &ErrInvalidResponse(), true},
      {"responder key of 31 bytes", "on", answer([](Answer& a) { a.responder.pop_back(); }), &ErrInvalidResponse(),
       true},
      {"signed by another key", "on", answer([](Answer& a) { a.signer = &HostKey(); }), &ErrInvalidResponse(), true},
      {"bad signature before path check", "on", answer([](Answer& a) {
         a.signer = &HostKey();
         a.path_valid = false;
       }),
       &ErrInvalidResponse(), true},
      {"not path-valid", "on", answer([](Answer& a) { a.path_valid = false; }), &ErrNotPathValid(), true},
      {"initiator under other-device", "other-device", answer([](Answer& a) {
         a.responder = InitiatorKey().pub;
         a.signer = &InitiatorKey();
       }),
       &ErrResponderIsInitiator(), true},
      {"initiator under on", "on", answer([](Answer& a) {
         a.responder = InitiatorKey().pub;
         a.signer = &InitiatorKey();
       }),
       nullptr, false},
      {"denial", "other-device", answer([](Answer& a) { a.verdict = kVerdictDeny; }), nullptr, false},
  };
  for (const Case& c : cases) {
    auto p = NewPending(Time::FromUnixSeconds(kNow), Fresh(c.policy));
    ASSERT_TRUE(p) << c.name;
    Result<Decision> d = Evaluate(**p, c.answer);
    if (c.want == nullptr) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
      EXPECT_EQ(d->Approved(), c.answer.verdict == kVerdictApprove) << c.name;
      EXPECT_EQ(d->ResponderDevicePub(), c.answer.responder) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_TRUE(Is(d.error(), *c.want)) << c.name << ": " << d.error().Text();
    }
    // A later good answer is accepted only while the request is open.
    Result<Decision> later = Evaluate(**p, Answer{});
    if (c.open_after) {
      ASSERT_TRUE(later) << c.name << ": " << later.error().Text();
      EXPECT_TRUE(later->Approved()) << c.name;
    } else {
      ASSERT_FALSE(later) << c.name;
      EXPECT_TRUE(Is(later.error(), ErrConsumed())) << c.name;
    }
  }
}

TEST(EvaluateResponseTest, TheAnswerMustBeForThisRequest) {
  auto p = NewPending(Time::FromUnixSeconds(kNow), Fresh());
  ASSERT_TRUE(p);
  Request other = Fresh();
  other.Nonce[0] = std::byte{8};
  const Bytes sig = SignResponse(DeviceKey().priv, RequestBytes(other), kVerdictApprove, DeviceKey().pub);
  auto d = (*p)->EvaluateResponse(Time::FromUnixSeconds(kNow), kVerdictApprove, DeviceKey().pub, sig, true);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrInvalidResponse()));
}

}  // namespace
}  // namespace kiv::p2p::consent
