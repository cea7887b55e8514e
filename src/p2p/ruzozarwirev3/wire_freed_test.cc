// Every block that held a client's bearer token is wiped before it is freed. This binary runs on
// the scanning allocator of freed_scan_testing, which searches each freed block for the token.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/secret/freed_scan_testing.h"
#include "contract/contract.h"
#include "p2p/ruzozarwirev3/contract_bridge.h"
#include "p2p/ruzozarwirev3/correlation.h"
#include "p2p/ruzozarwirev3/message.h"

namespace kiv::p2p::ruzozarwirev3 {
namespace {

using ::kiv::testing::FreedMemoryScan;

class ContractsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

const std::string kHost = "0123456789abcdefghjkmnpqrstvwxyz";
const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

// A token of n characters of the token alphabet, the same on every run.
std::string Token(size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~+/-";
  std::string t;
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    t.push_back(kAlphabet[x % kAlphabet.size()]);
  }
  return t;
}

TEST(WireFreedMemoryTest, NoFreedBlockHoldsTheBearerToken) {
  ASSERT_TRUE(internal::ExactSchemaAvailable());
  const std::string request_id = encoding::Base64UrlEncode(Bytes(16, std::byte{4}));
  for (size_t length : {size_t{300}, size_t{8192}}) {
    const std::string token = Token(length);
    const std::string frame =
        "{\"v\":3,\"type\":\"client-auth-v3\",\"body\":{\"requestId\":\"" + request_id + "\",\"token\":\"" + token + "\"}}";
    const std::string spaced = " { \"v\" : 3 , \"type\" : \"client-auth-v3\" , \"body\" : { \"requestId\" : \"" +
                               request_id + "\" , \"token\" : \"" + token + "\" } } ";
    const std::string trailing = frame + " {}";                               // refused by the raw scan
    std::string extra = frame;
    extra.insert(extra.size() - 2, ",\"x\":1");                                 // refused by the exact schema
    const std::string refused = token + "!";                                   // not a token character
    // The same token with each '/' written as the escape "\/": the reader unescapes it.
    ASSERT_NE(token.find('/'), std::string::npos);
    std::string escaped;
    escaped.reserve(2 * token.size());
    for (char ch : token) {
      if (ch == '/') escaped.push_back('\\');
      escaped.push_back(ch);
    }
    const std::string escaped_frame =
        "{\"v\":3,\"type\":\"client-auth-v3\",\"body\":{\"requestId\":\"" + request_id + "\",\"token\":\"" + escaped + "\"}}";
    auto built = NewClientAuth({request_id, token});
    ASSERT_TRUE(built) << built.error().Text();
    auto preflight = NewPreflightContext({"sock", request_id, kPrincipal, 1, "init",
                                          {request_id, kHost, "rdp", request_id, encoding::Base64UrlEncode(Bytes(32))},
                                          std::nullopt, "", 1700000060});
    ASSERT_TRUE(preflight);

    struct Case {
      const char* name;
      std::function<void()> run;
    } cases[] = {
        {"decode",
         [&] {
           auto m = Decode(frame);
           ASSERT_TRUE(m) << m.error().Text();
           auto [f, ok] = m->AsClientAuth();
           ASSERT_TRUE(ok);
           EXPECT_EQ(f.Body.Token.size(), token.size());
         }},
        {"decode with white space", [&] { ASSERT_TRUE(Decode(spaced)); }},
        {"decode with escaped slashes",
         [&] {
           auto m = Decode(escaped_frame);
           ASSERT_TRUE(m) << m.error().Text();
           auto [f, ok] = m->AsClientAuth();
           ASSERT_TRUE(ok);
           EXPECT_TRUE(f.Body.Token == token);
         }},
        {"refused by the raw scan", [&] { ASSERT_FALSE(Decode(trailing)); }},
        {"refused by the exact schema", [&] { ASSERT_FALSE(Decode(extra)); }},
        {"construct", [&] { ASSERT_TRUE(NewClientAuth({request_id, token})); }},
        {"construct with a token the codec refuses", [&] { ASSERT_FALSE(NewClientAuth({request_id, refused})); }},
        {"checked against a preflight context",
         [&] {
           // The context check runs the frame through the codec once more.
           auto s = ValidateContext(*built, FrameContext{1, 3, "sock", {true, request_id}, {true, kPrincipal}, *preflight});
           EXPECT_FALSE(s);
         }},
        {"encode",
         [&] {
           auto bytes = Encode(*built);
           ASSERT_TRUE(bytes);
           EXPECT_EQ(*bytes, frame);
           Wipe(*bytes);
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", token of " + std::to_string(length));
      FreedMemoryScan scan(AsBytes(token));
      c.run();
      EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::ruzozarwirev3
