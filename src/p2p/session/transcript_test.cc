#include "p2p/session/transcript.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kiv::p2p::session {
namespace {

const std::string kSid = "0123456789abcdef0123456789abcdef";
const std::string kFp(64, 'a');
const std::string kPrincipal =
    "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
const std::string kHost = "0123456789abcdefghjkmnpqrstvwxyz";

TranscriptClaims Client() { return {1, kSid, 1, "client", kFp, kPrincipal, kHost, "rdp", 1000, 1120}; }
TranscriptClaims Connector() {
  return {1, kSid, 1, "connector", kFp, kHost, kPrincipal, "stream", 1000, 1001};
}

TEST(SessionTranscript, ValidateRules) {
  struct Case {
    std::string_view name;
    TranscriptClaims claims;
    std::string error;  // empty: valid
  } cases[] = {
      {"client", Client(), ""},
      {"connector", Connector(), ""},
      {"v 2", [] { auto c = Client(); c.V = 2; return c; }(), "transcript: unsupported v=2, want 1"},
      {"sid upper", [] { auto c = Client(); c.SID[0] = 'A'; return c; }(),
       "transcript: sid must be 32 lowercase hex chars, got \"A123456789abcdef0123456789abcdef\""},
      {"gen 0", [] { auto c = Client(); c.Gen = 0; return c; }(), "transcript: gen must be >= 1, got 0"},
      {"role", [] { auto c = Client(); c.Role = "host"; return c; }(),
       "transcript: role must be \"client\" or \"connector\", got \"host\""},
      {"selfFp", [] { auto c = Client(); c.SelfFp = "AA"; return c; }(),
       "transcript: selfFp must be 64 lowercase hex chars, got \"AA\""},
      {"client selfId upper hex",
       [] { auto c = Client(); c.SelfID[0] = 'A'; return c; }(),
       "transcript: selfId must be a canonical principal for role=client, got \"A" + kPrincipal.substr(1) + "\""},
      {"client peerId", [] { auto c = Client(); c.PeerID = kPrincipal; return c; }(),
       "transcript: peerId must be a 32-char lowercase Crockford hostId for role=client, got \"" + kPrincipal + "\""},
      {"connector selfId with i", [] { auto c = Connector(); c.SelfID[10] = 'i'; return c; }(),
       "transcript: selfId must be a 32-char lowercase Crockford hostId for role=connector, got \"0123456789ibcdefghjkmnpqrstvwxyz\""},
      {"connector peerId", [] { auto c = Connector(); c.PeerID = kHost; return c; }(),
       "transcript: peerId must be a canonical principal for role=connector, got \"" + kHost + "\""},
      {"proto ssh", [] { auto c = Client(); c.Proto = "ssh"; return c; }(),
       "transcript: proto must be one of rdp|vnc|shadow|stream, got \"ssh\""},
      {"exp == iat", [] { auto c = Client(); c.Exp = 1000; return c; }(),
       "transcript: exp (1000) must be after iat (1000)"},
      {"window 121", [] { auto c = Client(); c.Exp = 1121; return c; }(),
       "transcript: validity window (exp=1121, iat=1000) exceeds max 120s"},
      {"iat near the int64 limit",
       [] {
         auto c = Client();
         c.IAT = std::numeric_limits<std::int64_t>::max() - 119;
         c.Exp = std::numeric_limits<std::int64_t>::max();
         return c;
       }(),
       "transcript: validity window (exp=9223372036854775807, iat=9223372036854775688) exceeds max 120s"},
      {"iat at the limit's last valid second",
       [] {
         auto c = Client();
         c.IAT = std::numeric_limits<std::int64_t>::max() - 120;
         c.Exp = std::numeric_limits<std::int64_t>::max();
         return c;
       }(),
       ""},
  };
  for (const Case& c : cases) {
    Status s = Validate(c.claims);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.error) << c.name;
    }
  }
}

TEST(SessionTranscript, CanonicalBytes) {
  Result<std::string> b = CanonicalBytes(Client());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::string("KIV-P2P-TRANSCRIPT-V1", 21) + std::string(1, '\0') +
                    R"({"v":1,"sid":")" + kSid + R"(","gen":1,"role":"client","selfFp":")" + kFp +
                    R"(","selfId":")" + kPrincipal + R"(","peerId":")" + kHost +
                    R"(","proto":"rdp","iat":1000,"exp":1120})");
  TranscriptClaims neg = Connector();
  neg.IAT = -5;
  neg.Exp = -1;
  Result<std::string> n = CanonicalBytes(neg);
  ASSERT_TRUE(n);
  EXPECT_NE(n->find(R"("iat":-5,"exp":-1})"), std::string::npos);
  EXPECT_FALSE(CanonicalBytes(TranscriptClaims{}));
}

}  // namespace
}  // namespace kiv::p2p::session
