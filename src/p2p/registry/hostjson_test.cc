#include "p2p/registry/hostjson.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "p2p/registry/ledger_testing.h"

namespace kiv::p2p::registry {
namespace {

using testing::DevicePub;
using testing::Id;
using testing::Principal;
using testing::TestHost;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

HostAccessReceipt Receipt() {
  TestHost h;
  HostAccessState s0 = h.New(Principal(1));
  return testing::SignReceipt(h.Enroll(s0, DevicePub(1), Id("enroll", 1)));
}

TEST(RegistryHostJSON, DecodeRefusesAnythingButTheCanonicalForm) {
  const HostAccessReceipt r = Receipt();
  const std::string good = *EncodeHostAccessJSON(r);
  HostAccessReceipt back;
  ASSERT_TRUE(DecodeHostAccessJSON(good, back, kSignallingDocumentLimit));
  EXPECT_EQ(back, r);
  ASSERT_TRUE(DecodeHostAccessJSON(good, back, good.size()));

  struct Case {
    const char* name;
    std::string doc;
    std::size_t limit;
  };
  const std::string name_pair = "\"principal\":\"" + r.Principal + "\",\"hostId\":\"" + r.HostID + "\"";
  const Case cases[] = {
      {"a space after a colon", Replace(good, "\"revision\":1", "\"revision\": 1"), kSignallingDocumentLimit},
      {"members out of order", Replace(good, name_pair, "\"hostId\":\"" + r.HostID + "\",\"principal\":\"" + r.Principal + "\""),
       kSignallingDocumentLimit},
      {"a member in another letter case", Replace(good, "\"hostId\"", "\"hostID\""), kSignallingDocumentLimit},
      {"a duplicate member", Replace(good, "\"revision\":1", "\"revision\":1,\"revision\":1"), kSignallingDocumentLimit},
      {"an unknown member", Replace(good, "\"revision\":1", "\"revision\":1,\"extra\":1"), kSignallingDocumentLimit},
      {"a member left out", Replace(good, ",\"revision\":1", ""), kSignallingDocumentLimit},
      {"1.0", Replace(good, "\"revision\":1", "\"revision\":1.0"), kSignallingDocumentLimit},
      {"-1", Replace(good, "\"revision\":1", "\"revision\":-1"), kSignallingDocumentLimit},
      {"1e3", Replace(good, "\"revision\":1", "\"revision\":1e3"), kSignallingDocumentLimit},
      {"2^53", Replace(good, "\"revision\":1", "\"revision\":9007199254740992"), kSignallingDocumentLimit},
      {"a trailing newline", good + "\n", kSignallingDocumentLimit},
      {"a byte-order mark", "\xef\xbb\xbf" + good, kSignallingDocumentLimit},
      {"one byte over the limit", good, good.size() - 1},
      {"an escape the writer does not use", Replace(good, "\"principal\"", "\"princip\\u0061l\""), kSignallingDocumentLimit},
      {"base64 without padding", Replace(good, "=\"", "\""), kSignallingDocumentLimit},
      {"null for a byte string", Replace(good, "\"grantHash\":\"", "\"grantHash\":null,\"x\":\""), kSignallingDocumentLimit},
      {"not an object", "[]", kSignallingDocumentLimit},
      {"empty", "", kSignallingDocumentLimit},
  };
  for (const Case& c : cases) {
    Status s = DecodeHostAccessJSON(c.doc, back, c.limit);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrInvalidAuthority())) << c.name;
  }
  // The largest safe integer is accepted.
  HostAccessReceipt big = r;
  big.Revision = kMaxRevision;
  std::string big_text = *EncodeHostAccessJSON(big);
  EXPECT_NE(big_text.find("9007199254740991"), std::string::npos);
  EXPECT_TRUE(DecodeHostAccessJSON(big_text, back, kSignallingDocumentLimit));
}

TEST(RegistryHostJSON, TextEscapes) {
  DeviceEnrollment d;
  d.Label = "a&b";
  const std::string good = *EncodeHostAccessJSON(d);
  EXPECT_NE(good.find("\"label\":\"a\\u0026b\""), std::string::npos) << good;
  DeviceEnrollment back;
  EXPECT_TRUE(DecodeHostAccessJSON(good, back, kDeviceCommandLimit));
  EXPECT_EQ(back.Label, "a&b");
  EXPECT_FALSE(DecodeHostAccessJSON(Replace(good, "a\\u0026b", "a&b"), back, kDeviceCommandLimit));
  EXPECT_FALSE(DecodeHostAccessJSON(Replace(good, "a\\u0026b", "a\\u0026B"), back, kDeviceCommandLimit) &&
               back.Label == "a&b");
  // Controls: the short escapes where they exist, \u00xx in lower case otherwise.
  d.Label = std::string("\b\t\n\f\r\x01\x1f\"\\/<>\xe2\x80\xa8\xe2\x80\xa9", 18);
  const std::string escaped = *EncodeHostAccessJSON(d);
  EXPECT_NE(escaped.find(R"("label":"\b\t\n\f\r\u0001\u001f\"\\/\u003c\u003e\u2028\u2029")"), std::string::npos)
      << escaped;
  ASSERT_TRUE(DecodeHostAccessJSON(escaped, back, kDeviceCommandLimit));
  EXPECT_EQ(back.Label, d.Label);
  EXPECT_FALSE(DecodeHostAccessJSON(Replace(escaped, "\\u001f", "\\u001F"), back, kDeviceCommandLimit));
  EXPECT_FALSE(DecodeHostAccessJSON(Replace(escaped, "\\t", "\\u0009"), back, kDeviceCommandLimit));
}

TEST(RegistryHostJSON, ScanAloneAcceptsWhiteSpaceButNotTheRest) {
  struct Case {
    std::string doc;
    bool ok;
  };
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2 ] , \"b\" : null }\n\t", true},
      {"0", true},
      {"9007199254740991", true},
      {"9007199254740992", false},
      {"12345678901234567", false},
      {"1.0", false},
      {"-1", false},
      {"1e3", false},
      {"1E3", false},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"a\":1,\"\\u0061\":2}", false},  // the same name once decoded
      {"[{\"a\":1},{\"a\":2}]", true},     // names are per object
      {"{\"a\":{\"b\":1},\"b\":1}", true},
      {"{} {}", false},
      {"{", false},
      {"\"\xff\"", false},
      {"\xef\xbb\xbf{}", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanHostAccessJSON(c.doc, 1024).has_value(), c.ok) << c.doc;
  EXPECT_FALSE(ScanHostAccessJSON(std::string(1025, ' ') + "1", 1024));
}

TEST(RegistryHostJSON, SixteenLevelsBelowTheTopAreTheDeepest) {
  auto nested = [](int levels) {
    return "{\"a\":" + std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  EXPECT_TRUE(ScanHostAccessJSON(nested(16), 1024));
  EXPECT_FALSE(ScanHostAccessJSON(nested(17), 1024));
  // A scalar at depth 16 passes, at depth 17 it does not.
  EXPECT_TRUE(ScanHostAccessJSON(std::string(16, '[') + "1" + std::string(16, ']'), 1024));
  EXPECT_FALSE(ScanHostAccessJSON(std::string(17, '[') + "1" + std::string(17, ']'), 1024));
}

// Hostile documents of the full 1 MiB: refused or read in one bounded pass each.
TEST(RegistryHostJSON, HostileDocumentsAreBounded) {
  const std::size_t limit = kPairedAccessFileLimit;
  std::string deep(limit, '[');
  std::string many = "[";
  while (many.size() + 4 <= limit) many += "0,";
  many += "0]";
  std::string dups = "{";
  while (dups.size() + 8 < limit) dups += "\"a\":0,";
  dups += "\"b\":0}";
  std::string names = "{";
  for (unsigned i = 0; names.size() + 16 < limit; ++i) names += "\"" + std::to_string(i) + "\":0,";
  names += "\"end\":0}";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ScanHostAccessJSON(deep, limit));
  EXPECT_TRUE(ScanHostAccessJSON(many, limit));
  EXPECT_FALSE(ScanHostAccessJSON(dups, limit));
  EXPECT_TRUE(ScanHostAccessJSON(names, limit));
  HostAccessState state;
  EXPECT_FALSE(DecodeHostAccessJSON(many, state, limit));
  EXPECT_FALSE(DecodeHostAccessJSON(names, state, limit));
  EXPECT_FALSE(DecodeHostAccessJSON(deep, state, limit));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kiv::p2p::registry
