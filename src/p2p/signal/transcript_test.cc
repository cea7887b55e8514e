#include "p2p/signal/transcript.h"

#include <string>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"

namespace kiv::p2p::signal {
namespace {

const std::string kSid = "0123456789abcdef0123456789abcdef";
const std::string kFp(64, 'a');
const std::string kPrincipal =
    "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
const std::string kHost = "0123456789abcdefghjkmnpqrstvwxyz";

session::Transcript Valid() {
  session::Transcript t;
  t.Claims = {1, kSid, 2, "client", kFp, kPrincipal, kHost, "rdp", 1000, 1120};
  t.Sig = Bytes(64, std::byte{7});
  return t;
}

const std::string kClaims = R"({"v":1,"sid":")" + kSid + R"(","gen":2,"role":"client","selfFp":")" +
                            kFp + R"(","selfId":")" + kPrincipal + R"(","peerId":")" + kHost +
                            R"(","proto":"rdp","iat":1000,"exp":1120})";
std::string Sig64() { return encoding::Base64Encode(Bytes(64, std::byte{7})); }
const std::string kWire = R"({"sid":")" + kSid + R"(","c":)" + kClaims + R"(,"sig":")" + Sig64() + R"("})";

TEST(SignalTranscript, EncodesAndDecodesTheOneForm) {
  Result<std::string> bytes = EncodeTranscript(Valid());
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, kWire);
  for (std::string_view envelope_sid : {std::string_view(), std::string_view(kSid)}) {
    Result<session::Transcript> back = DecodeTranscript(*bytes, envelope_sid);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(*back == Valid());
  }
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(SignalTranscript, DecodeRefusals) {
  const std::string c_first = R"({"c":)" + kClaims + R"(,"sid":")" + kSid + R"(","sig":")" + Sig64() + R"("})";
  session::Transcript other = Valid();
  other.Claims.SID = std::string(32, 'f');
  const std::string other_claims = Replace(kClaims, kSid, other.Claims.SID);
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string envelope_sid;
    std::string error;
  } cases[] = {
      {"blank after brace", "{ " + kWire.substr(1), "",
       "signal: decode transcript: noncanonical transcript envelope encoding"},
      {"members swapped", c_first, "", "signal: decode transcript: noncanonical transcript envelope encoding"},
      {"upper-case member name", Replace(kWire, R"({"sid")", R"({"SID")"), "",
       "signal: decode transcript: noncanonical transcript envelope encoding"},
      {"unknown outer member", Replace(kWire, R"({"sid")", R"({"x":1,"sid")"), "",
       "signal: decode transcript: json: unknown member"},
      {"trailing", kWire + " {}", "", "signal: decode transcript: trailing bytes after transcript object"},
      {"trailing white space", kWire + " ", "",
       "signal: decode transcript: noncanonical transcript envelope encoding"},
      {"not JSON", "{", "", ""},
      {"missing c", Replace(kWire, R"("c":)" + kClaims + ",", ""), "", "signal: decode transcript: missing c"},
      {"extra claim", Replace(kWire, R"("exp":1120})", R"("exp":1120,"x":0})"), "",
       "signal: decode transcript claims: json: unknown member"},
      {"claims with white space", Replace(kWire, R"("gen":2)", R"("gen": 2)"), "",
       "signal: decode transcript: noncanonical claims encoding"},
      {"claims reordered", Replace(kWire, R"("iat":1000,"exp":1120)", R"("exp":1120,"iat":1000)"), "",
       "signal: decode transcript: noncanonical claims encoding"},
      {"invalid claims", Replace(kWire, R"("proto":"rdp")", R"("proto":"ssh")"), "",
       "signal: decode transcript: transcript: proto must be one of rdp|vnc|shadow|stream, got \"ssh\""},
      {"claims for another sid", Replace(kWire, kClaims, other_claims), "",
       "signal: decode transcript: outer sid \"" + kSid + "\" != claims sid \"" + other.Claims.SID + "\""},
      {"envelope sid differs", kWire, other.Claims.SID,
       "signal: decode transcript: transcript sid \"" + kSid + "\" != envelope sid \"" +
           other.Claims.SID + "\""},
      {"63-byte signature", Replace(kWire, Sig64(), encoding::Base64Encode(Bytes(63, std::byte{7}))), "",
       "signal: decode transcript: signature must be 64 bytes, got 63"},
      {"signature not base64", Replace(kWire, Sig64(), "!!"), "", ""},
  };
  for (const Case& c : cases) {
    Result<session::Transcript> t = DecodeTranscript(c.bytes, c.envelope_sid);
    ASSERT_FALSE(t) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(t.error().Text().rfind("signal: decode transcript: ", 0), 0u) << c.name << ": " << t.error().Text();
    } else {
      EXPECT_EQ(t.error().Text(), c.error) << c.name;
    }
  }
}

TEST(SignalTranscript, EncodeRefusals) {
  session::Transcript short_sig = Valid();
  short_sig.Sig.resize(63);
  Result<std::string> a = EncodeTranscript(short_sig);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "signal: encode transcript: signature must be 64 bytes, got 63");
  session::Transcript bad = Valid();
  bad.Claims.V = 2;
  Result<std::string> b = EncodeTranscript(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "signal: encode transcript: transcript: unsupported v=2, want 1");
}

}  // namespace
}  // namespace kiv::p2p::signal
