#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "p2p/ruzozarcontrolv1/contract.h"

namespace kiv::p2p::ruzozarcontrolv1 {
namespace {

std::string Scan(std::string_view doc) {
  Status s = scanRaw(doc);
  if (s) return "ok";
  const ContractError* c = AsContractError(s.error());
  return c == nullptr ? s.error().Text() : c->Text();
}

std::string Nested(int levels) {
  std::string doc;
  for (int i = 0; i < levels; ++i) doc += i == 0 ? "{\"a\":" : "[";
  doc += "1";
  for (int i = levels - 1; i >= 0; --i) doc += i == 0 ? "}" : "]";
  return doc;
}

TEST(ControlRawScan, Table) {
  struct Case {
    std::string doc;
    std::string_view want;
  } cases[] = {
      {"", "raw:EMPTY"},
      {"\xEF\xBB\xBF{}", "raw:BOM"},
      {"{\"a\":\"\xC0\xAF\"}", "raw:UTF8"},
      {"{\"a\":\"\xED\xA0\x80\"}", "raw:UTF8"},
      {"{}", "ok"},
      {" \t\r\n{ } \n", "ok"},
      {"[]", "raw:ROOT_NOT_OBJECT"},
      {"7", "raw:ROOT_NOT_OBJECT"},
      {"\"x\"", "raw:ROOT_NOT_OBJECT"},
      {"{} {}", "raw:TRAILING_JSON"},
      {"1 2", "raw:TRAILING_JSON"},
      {"   ", "raw:JSON"},
      {"{\"a\":", "raw:JSON"},
      {"{\"a\":tru}", "raw:JSON"},
      {"{\"a\":nul}", "raw:JSON"},
      {"{\"a\":1,}", "raw:JSON"},
      {"{1:2}", "raw:JSON"},
      {"{\"a\" 1}", "raw:JSON"},
      {"{\"a\":[1 2]}", "raw:JSON"},
      {"{\"a\":}", "raw:NUMBER_LEXEME"},
      {"{\"a\":x}", "raw:NUMBER_LEXEME"},
      {"{\"a\":-1}", "raw:NUMBER_LEXEME"},
      {"{\"a\":01}", "raw:NUMBER_LEXEME"},
      {"{\"a\":1.0}", "raw:NUMBER_LEXEME"},
      {"{\"a\":1e3}", "raw:NUMBER_LEXEME"},
      {"{\"a\":1E3}", "raw:NUMBER_LEXEME"},
      {"{\"a\":-}", "raw:NUMBER_LEXEME"},
      {"{\"a\":0}", "ok"},
      {"{\"a\":9007199254740991}", "ok"},
      {"{\"a\":9007199254740992}", "raw:NUMBER_RANGE"},
      {"{\"a\":99999999999999999999999}", "raw:NUMBER_RANGE"},
      {"{\"a\":1,\"\\u0061\":2}", "raw:DUPLICATE_KEY"},
      {"{\"a\":{\"b\":1},\"b\":{\"b\":1}}", "ok"},
      {"{\"a\":\"\\ud800\"}", "raw:SURROGATE"},
      {"{\"a\":\"\\udc00\"}", "raw:SURROGATE"},
      {"{\"a\":\"\\ud800\\u0041\"}", "raw:SURROGATE"},
      {"{\"a\":\"\\ud83d\\ude00\"}", "ok"},
      {"{\"a\":\"\\u12G4\"}", "raw:UNICODE_ESCAPE"},
      {"{\"a\":\"\\x\"}", "raw:STRING_ESCAPE"},
      {"{\"a\":\"a\tb\"}", "raw:STRING_CONTROL"},
      {"{\"a\":\"abc", "raw:UNTERMINATED_STRING"},
      {Nested(7), "ok"},
      {Nested(8), "raw:DEPTH"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scan(c.doc), c.want) << c.doc;
}

TEST(ControlRawScan, SizeLimitComesFirst) {
  std::string doc = "{\"a\":\"" + std::string(kMaxDocumentBytes - 8, 'x') + "\"}";
  ASSERT_EQ(doc.size(), kMaxDocumentBytes);
  EXPECT_EQ(Scan(doc), "ok");
  // One byte more fails on its size alone, before the broken text is looked at.
  std::string over = "\xEF\xBB\xBF" + std::string(kMaxDocumentBytes - 2, '[');
  EXPECT_EQ(Scan(over), "raw:FRAME_TOO_LARGE");
}

}  // namespace
}  // namespace kiv::p2p::ruzozarcontrolv1
