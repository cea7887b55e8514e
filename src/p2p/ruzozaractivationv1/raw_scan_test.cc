#include <string>

#include <gtest/gtest.h>

#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

using testing::CodeOf;

// An object of exactly n bytes: {"a":"xxx…"}.
std::string ObjectOfSize(std::size_t n) { return "{\"a\":\"" + std::string(n - 8, 'x') + "\"}"; }

std::string Nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i + 1 < levels ? "{\"a\":" : "{";
  for (int i = 0; i < levels; ++i) s += "}";
  return s;
}

struct RawRow {
  std::string name;
  std::string input;
  std::string want;
};

TEST(ActivationRawScan, CodeTable) {
  const RawRow rows[] = {
      {"empty", "", "raw:EMPTY"},
      {"exactly 4096 bytes", ObjectOfSize(4096), "ok"},
      {"4097 bytes", ObjectOfSize(4097), "raw:FRAME_TOO_LARGE"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "raw:BOM"},
      {"two bytes of a mark are not one", "\xEF\xBB", "raw:UTF8"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}", "raw:UTF8"},
      {"invalid UTF-8 after a structural fault", "{\"a\":,\"\xFF\"}", "raw:UTF8"},
      {"duplicate key after unescaping", "{\"a\":1,\"\\u0061\":2}", "raw:DUPLICATE_KEY"},
      {"same key in two objects", "{\"a\":{\"a\":1}}", "ok"},
      {"zero", "{\"a\":0}", "ok"},
      {"leading zero", "{\"a\":01}", "raw:NUMBER_LEXEME"},
      {"minus", "{\"a\":-1}", "raw:NUMBER_LEXEME"},
      {"lone minus", "{\"a\":-}", "raw:NUMBER_LEXEME"},
      {"fraction", "{\"a\":1.0}", "raw:NUMBER_LEXEME"},
      {"exponent", "{\"a\":1e3}", "raw:NUMBER_LEXEME"},
      {"huge with a fraction", "{\"a\":99999999999999999999.5}", "raw:NUMBER_LEXEME"},
      {"2^53 - 1", "{\"a\":9007199254740991}", "ok"},
      {"2^53", "{\"a\":9007199254740992}", "raw:NUMBER_RANGE"},
      {"2^53 as observationGeneration", "{\"observationGeneration\":9007199254740992}",
       "schema:RECEIPT_OBSERVATION"},
      {"nested observationGeneration", "{\"value\":{\"observationGeneration\":99999999999999999999}}",
       "schema:RECEIPT_OBSERVATION"},
      {"2^53 inside an observationGeneration value", "{\"observationGeneration\":[1,{\"a\":9007199254740992}]}",
       "schema:RECEIPT_OBSERVATION"},
      {"2^53 after an observationGeneration value", "{\"observationGeneration\":[1],\"a\":9007199254740992}",
       "raw:NUMBER_RANGE"},
      {"observationGeneration lexeme stays raw", "{\"observationGeneration\":-1}", "raw:NUMBER_LEXEME"},
      {"array trailing comma", "{\"a\":[1,]}", "raw:NUMBER_LEXEME"},
      {"object trailing comma", "{\"a\":1,}", "raw:JSON"},
      {"comma in value position", "{\"a\":,}", "raw:NUMBER_LEXEME"},
      {"end in value position", "{\"a\":", "raw:JSON"},
      {"missing colon", "{\"a\" 1}", "raw:JSON"},
      {"key not a string", "{1:2}", "raw:JSON"},
      {"broken literal", "{\"a\":tru}", "raw:JSON"},
      {"root array holding an object", "[{}]", "raw:ROOT_NOT_OBJECT"},
      {"root number", "7", "raw:ROOT_NOT_OBJECT"},
      {"unfinished array", "[", "raw:JSON"},
      {"whitespace alone", " \t\r\n", "raw:JSON"},
      {"trailing data", "{} x", "raw:TRAILING_JSON"},
      {"trailing data after a root array", "[] x", "raw:TRAILING_JSON"},
      {"five levels", Nested(5), "ok"},
      {"six levels", Nested(6), "raw:DEPTH"},
      {"six levels of arrays", "{\"a\":[[[[[]]]]]}", "raw:DEPTH"},
      {"surrogate pair", "{\"a\":\"\\uD83D\\uDE00\"}", "ok"},
      {"lone high surrogate", "{\"a\":\"\\uD83D\"}", "raw:SURROGATE"},
      {"high surrogate before a letter", "{\"a\":\"\\uD83D\\u0041\"}", "raw:SURROGATE"},
      {"lone low surrogate", "{\"a\":\"\\uDE00\"}", "raw:SURROGATE"},
      {"escaped U+0000", "{\"a\":\"\\u0000\"}", "ok"},
      {"short u-escape", "{\"a\":\"\\u12\"}", "raw:UNICODE_ESCAPE"},
      {"unknown escape", "{\"a\":\"\\q\"}", "raw:STRING_ESCAPE"},
      {"backslash at the end", "{\"a\":\"\\", "raw:STRING_ESCAPE"},
      {"unterminated string", "{\"a\":\"abc", "raw:UNTERMINATED_STRING"},
      {"raw control byte", "{\"a\":\"\x01\"}", "raw:STRING_CONTROL"},
  };
  for (const RawRow& row : rows) {
    EXPECT_EQ(CodeOf(scanRaw(row.input, kMaxDocumentBytes, kMaxDocumentDepth)), row.want) << row.name;
  }
}

TEST(ActivationRawScan, EntryBoundsAndNames) {
  // An exchange may have 8,192 bytes, every other entry 4,096.
  EXPECT_EQ(CodeOf(DecodeEntry("local-exchange", ObjectOfSize(8192))), "schema:EXCHANGE");
  EXPECT_EQ(CodeOf(DecodeEntry("local-exchange", ObjectOfSize(8193))), "raw:FRAME_TOO_LARGE");
  EXPECT_EQ(CodeOf(DecodeEntry("local-record", ObjectOfSize(4097))), "raw:FRAME_TOO_LARGE");
  EXPECT_EQ(CodeOf(DecodeEntry("message", ObjectOfSize(4096))), "schema:DISCRIMINATOR");
  // A name outside the table is refused only after the bytes pass.
  EXPECT_EQ(CodeOf(DecodeEntry("local-recrod", testing::kLocalRecordJSON)), "schema:UNKNOWN_ENTRY");
  EXPECT_EQ(CodeOf(DecodeEntry("local-recrod", "{\"a\":01}")), "raw:NUMBER_LEXEME");
}

}  // namespace
}  // namespace kiv::p2p::ruzozaractivationv1
