#include "host/machineservice/strictjson.h"

#include <gtest/gtest.h>

#include <string>

#include "host/machineservice/publicdetail.h"

namespace kiv::host::machineservice {
namespace {

std::string Nest(int arrays, const std::string& inner) {
  return std::string(arrays, '[') + inner + std::string(arrays, ']');
}

// {"A":{"A":...{"A":inner}}} with `objects` levels.
std::string NestObjects(int objects, const std::string& inner) {
  std::string s;
  for (int i = 0; i < objects; ++i) s += "{\"A\":";
  s += inner;
  for (int i = 0; i < objects; ++i) s += "}";
  return s;
}

TEST(StrictJSONTest, ValueRules) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"17 nested arrays, innermost empty", Nest(17, ""), true},
      {"18 nested arrays", Nest(18, ""), false},
      {"number inside 17 nested arrays", Nest(17, "1"), false},
      {"number inside 16 nested arrays", Nest(16, "1"), true},
      {"16 objects then a number", NestObjects(16, "1"), true},
      {"17 objects then an empty object", NestObjects(16, "{}"), true},
      {"17 objects then a number", NestObjects(17, "1"), false},
      {"scalar top level", "1", true},
      {"duplicate member", R"({"a":1,"a":2})", false},
      {"duplicate differing in case", R"({"Flags":1,"flags":0})", false},
      {"case duplicate in a nested object", R"({"x":{"Ab":1,"aB":2}})", false},
      {"same name in two objects", R"({"a":{"a":1},"b":{"a":2}})", true},
      {"two top-level values", R"({} {})", false},
      {"trailing comma token", R"({"a":1},)", false},
      {"trailing white space", "{\"a\":1} \n", true},
      {"mismatched delimiter", R"({"a":[1})", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"invalid UTF-8", "\"\xC0\xAF\"", false},
      {"empty", "", false},
  };
  for (const auto& r : rows) {
    auto v = StrictJSONValue(AsBytes(r.text), 1024);
    EXPECT_EQ(v.has_value(), r.ok) << r.name;
    if (!v) {
      EXPECT_TRUE(v.error().SameAs(ErrAuthorityRefused())) << r.name;
    }
  }
  std::string exact = R"({"a":"xxxx"})";
  EXPECT_TRUE(StrictJSONValue(AsBytes(exact), exact.size()).has_value());
  EXPECT_FALSE(StrictJSONValue(AsBytes(exact), exact.size() - 1).has_value());
}

TEST(StrictJSONTest, DecodesIntoTargetWithoutRegardToCase) {
  SASResult r;
  ASSERT_TRUE(StrictJSON(AsBytes(R"({"accepted":true,"OUTCOME":"granted"})"), r, 1024).has_value());
  EXPECT_TRUE(r.Accepted);
  EXPECT_EQ(r.Outcome, "granted");

  const char* refused[] = {
      R"({"Accepted":true,"Unknown":1})",   // unknown member
      R"({"Accepted":"yes"})",              // wrong type
      R"({"Accepted":true,"accepted":false})",  // folded duplicate
      R"([])",                              // not an object
  };
  for (const char* text : refused) {
    SASResult t;
    t.Outcome = "kept";
    Status s = StrictJSON(AsBytes(text), t, 1024);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_TRUE(s.error().SameAs(ErrAuthorityRefused())) << text;
    EXPECT_EQ(s.error().Text(), "machine sharing authority refused") << text;
    EXPECT_EQ(t.Outcome, "kept") << text;  // a refused body leaves the target alone
  }
}

TEST(PublicDetailTest, EmptyDetailForm) {
  const std::string zeros32 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  EXPECT_EQ(EncodePublicDetail(PublicDetail{}),
            "{\"PairCount\":0,\"Summary\":{\"Starts\":0,\"Connections\":0,\"Ends\":0,\"LastUnix\":0,"
            "\"Truncated\":false},\"Connections\":0,\"Admin\":null,\"Console\":null,\"PairAuthorization\":null,"
            "\"RetiredTicket\":null,\"Ticket\":null,\"Receipt\":null,\"ImportPipe\":\"\",\"Digests\":[" +
                zeros32 + "," + zeros32 + "],\"NoticeTotal\":0,\"NoticeSeen\":0}");
}

TEST(PublicDetailTest, RoundTripAndRefusals) {
  PublicDetail d;
  d.PairCount = 3;
  d.Summary = NoticeSummary{1, 2, 3, -5, true};
  d.StreamEnrollment[0] = 9;
  StreamGrantJSON g;
  g.grant.Local[0] = 1;
  g.grant.Native[15] = 2;
  g.grant.Enrollment[31] = 255;
  d.StreamGrant.Set(g);
  d.StreamSAS.Set(SASResult{false, "denied"});
  AdminProof a;
  a.Verb = "repair";
  a.Nonce[0] = 7;
  a.ExpiresAt = "2026-12-21T15:00:00.5Z";
  d.Admin.Set(a);
  d.Updates = json::Object{{"Action", "settings"}};
  d.ImportPipe = "\\\\.\\pipe\\KIVHost.Service.Import.x.v1";
  d.Receipt = json::Field<MigrationReceipt>::Null();  // an absent sub-record travels as null
  std::string text = EncodePublicDetail(d);
  EXPECT_EQ(text.rfind("{\"Updates\":{\"Action\":\"settings\"},\"StreamSAS\":{\"Accepted\":false,\"Outcome\":\"denied\"},"
                       "\"StreamEnrollment\":[9,0,",
                       0),
            0u)
      << text;
  auto back = DecodePublicDetail(AsBytes(text));
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(*back, d);
  EXPECT_EQ(EncodePublicDetail(*back), text);

  const std::string refused[] = {
      R"({"StreamEnrollment":[1,2]})",                 // wrong length
      R"({"StreamEnrollment":"AAAA"})",                // bytes are never strings
      R"({"PairCount":256,"paircount":1})",            // folded duplicate
      R"({"Digests":[[1]]})",                          // wrong shape
      R"({"Summary":{"Starts":-1}})",                  // negative counter
      R"({"Bogus":null})",                             // unknown member
      R"({"StreamGrant":{"Local":[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}})",  // byte out of range
  };
  for (const std::string& t : refused) {
    auto r = DecodePublicDetail(AsBytes(t));
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_TRUE(r.error().SameAs(ErrAuthorityRefused())) << t;
  }
  std::string big = "{\"ImportPipe\":\"" + std::string(kPublicBodyLimit, 'x') + "\"}";
  EXPECT_FALSE(DecodePublicDetail(AsBytes(big)).has_value());
  EXPECT_TRUE(DecodePublicDetail(AsBytes(R"({"paircount":4})")).has_value());
}

// An absent sub-record is written as null, so reading an empty detail back gives the empty
// detail again, and a peer's empty body is the empty detail.
TEST(PublicDetailTest, EmptyDetailReadsBackAsTheEmptyDetail) {
  const PublicDetail empty;
  for (const std::string& text : {EncodePublicDetail(empty), std::string("{}")}) {
    auto back = DecodePublicDetail(AsBytes(text));
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(*back == empty) << text;
    EXPECT_EQ(EncodePublicDetail(*back), EncodePublicDetail(empty)) << text;
  }
  auto nulls = DecodePublicDetail(AsBytes(R"({"Admin":null,"Receipt":null,"StreamSAS":null,"StreamGrant":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_TRUE(*nulls == empty);
  PublicDetail with_admin;
  with_admin.Admin.Set(AdminProof{});
  EXPECT_FALSE(with_admin == empty);
  PublicDetail with_count;
  with_count.NoticeSeen = 1;
  EXPECT_FALSE(with_count == empty);
}

TEST(PublicDetailTest, RuntimeReportBounds) {
  PublicDetail r;
  r.PairCount = 128;
  r.Summary = NoticeSummary{128, 128, 128, 0, false};
  EXPECT_TRUE(RuntimeReportWithinBounds(r));
  for (int field = 0; field < 4; ++field) {
    PublicDetail over = r;
    uint64_t* counters[] = {&over.PairCount, &over.Summary.Starts, &over.Summary.Connections, &over.Summary.Ends};
    *counters[field] = 129;
    EXPECT_FALSE(RuntimeReportWithinBounds(over)) << field;
  }
  PublicDetail other = r;
  other.Connections = 1000;  // the top-level count is not bounded here
  EXPECT_TRUE(RuntimeReportWithinBounds(other));
}

}  // namespace
}  // namespace kiv::host::machineservice
