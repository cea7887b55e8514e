// The strict scan of an activation document, as a mapping of the shared JSON tokenizer's tokens
// and faults to the contract's raw codes. EMPTY, FRAME_TOO_LARGE, BOM and then UTF8 over the
// whole text come first. DEPTH is token.depth above the caller's limit on a container's begin,
// DUPLICATE_KEY one set of unescaped names per open object. Every number is read as a plain run
// of digits: a sign, fraction, exponent or leading zero is NUMBER_LEXEME, then NUMBER_RANGE,
// which is the schema fault RECEIPT_OBSERVATION inside the value of an "observationGeneration"
// member. kExpectedValue is "JSON" at the end of the text and NUMBER_LEXEME elsewhere (a byte
// that begins no value is read as a number without digits); ROOT_NOT_OBJECT is judged last.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/utf8.h"
#include "base/json/tokenizer.h"
#include "p2p/ruzozaractivationv1/internal.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

using json::TokenError;
using json::TokenKind;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The code of a number token the document may not hold, or empty. `next` is the byte after the
// number's text (0 at the end of the input). The rules read the number as a plain run of
// digits: a sign, fraction or exponent is a lexeme fault before any range is judged.
std::string_view NumberFault(std::string_view text, char next) {
  if (text[0] == '-') return "NUMBER_LEXEME";
  if (text.find_first_of(".eE") != std::string_view::npos) return "NUMBER_LEXEME";
  if (next == '+' || next == '-' || next == '.' || next == 'e' || next == 'E') return "NUMBER_LEXEME";
  if (text[0] == '0' && IsDigit(next)) return "NUMBER_LEXEME";
  if (text.size() > 16) return "NUMBER_RANGE";
  std::uint64_t v = 0;
  for (char c : text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v > kMaxSafeInteger) return "NUMBER_RANGE";
  return {};
}

std::string_view TokenFault(const json::TokenFailure& f, std::size_t size) {
  switch (f.error) {
    case TokenError::kByteOrderMark: return "BOM";
    // A value must begin here: the end of the input is a structural fault, any other byte is
    // read as a number that has no digit.
    case TokenError::kExpectedValue: return f.offset == size ? "JSON" : "NUMBER_LEXEME";
    case TokenError::kNumber: return "NUMBER_LEXEME";
    case TokenError::kUnterminatedString: return "UNTERMINATED_STRING";
    case TokenError::kStringControl: return "STRING_CONTROL";
    case TokenError::kEscape: return "STRING_ESCAPE";
    case TokenError::kUnicodeEscape: return "UNICODE_ESCAPE";
    case TokenError::kPairEscape:
    case TokenError::kLoneSurrogate: return "SURROGATE";
    case TokenError::kInvalidUtf8: return "UTF8";
    case TokenError::kTrailingData: return "TRAILING_JSON";
    default: return "JSON";
  }
}

// One pass of the tokenizer with the contract's rules. With `spans` set, the raw bytes of the
// root's members "request" and "receipt" are recorded there (a "receipt" of null is left out).
Status Scan(std::string_view data, int max_depth, ExchangeSpans* spans) {
  json::Tokenizer tokens(data);
  bool root_object = false;
  bool generation_next = false;  // the last token was the member name "observationGeneration"
  // The depths of the open containers that are the value of an "observationGeneration" member:
  // a number out of range anywhere in that value is reported as that member's fault.
  std::vector<std::size_t> generation_values;
  std::string_view member;       // the root member whose value is being read, when recorded
  std::size_t member_begin = 0;
  // The unescaped member names of each open object.
  std::vector<std::set<std::string, std::less<>>> names;
  auto record = [&](const json::Token& t, bool value_begins) {
    if (spans == nullptr || member.empty() || t.depth != 1) return;
    if (value_begins) member_begin = t.begin;
    std::string_view raw = data.substr(member_begin, t.end - member_begin);
    if (member == "request") {
      spans->request = raw;
    } else if (raw != "null") {
      spans->receipt = raw;
    }
    member = {};
  };
  for (bool first = true;; first = false) {
    const json::Token& t = tokens.Next();
    const bool generation_value = std::exchange(generation_next, false);
    switch (t.kind) {
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray:
        if (first) root_object = t.kind == TokenKind::kBeginObject;
        if (static_cast<int>(t.depth) > max_depth) return Refuse(kStageRaw, "DEPTH");
        if (t.kind == TokenKind::kBeginObject) names.emplace_back();
        if (generation_value) generation_values.push_back(t.depth);
        if (t.depth == 1 && !member.empty()) member_begin = t.begin;
        break;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray:
        if (t.kind == TokenKind::kEndObject) names.pop_back();
        if (!generation_values.empty() && generation_values.back() == t.depth) generation_values.pop_back();
        record(t, false);
        break;
      case TokenKind::kName: {
        std::string name;
        if (t.escaped) {
          json::Tokenizer::AppendUnescaped(t.text, name);
        } else {
          name.assign(t.text);
        }
        generation_next = name == "observationGeneration";
        if (t.depth == 1 && (name == "request" || name == "receipt")) {
          member = name == "request" ? "request" : "receipt";
        }
        if (!names.back().insert(std::move(name)).second) return Refuse(kStageRaw, "DUPLICATE_KEY");
        break;
      }
      case TokenKind::kNumber: {
        const char next = t.end < data.size() ? data[t.end] : '\0';
        std::string_view code = NumberFault(t.text, next);
        if (code == "NUMBER_RANGE" && (generation_value || !generation_values.empty())) {
          return Refuse(kStageSchema, "RECEIPT_OBSERVATION");
        }
        if (!code.empty()) return Refuse(kStageRaw, code);
        record(t, true);
        break;
      }
      case TokenKind::kString:
      case TokenKind::kTrue:
      case TokenKind::kFalse:
      case TokenKind::kNull:
        record(t, true);
        break;
      case TokenKind::kEnd:
        if (!root_object) return Refuse(kStageRaw, spans != nullptr ? "JSON" : "ROOT_NOT_OBJECT");
        return {};
      case TokenKind::kError:
        return Refuse(kStageRaw, TokenFault(tokens.failure(), data.size()));
    }
  }
}

}  // namespace

Status scanRaw(std::string_view data, std::size_t max_bytes, int max_depth) {
  if (data.empty()) return Refuse(kStageRaw, "EMPTY");
  if (data.size() > max_bytes) return Refuse(kStageRaw, "FRAME_TOO_LARGE");
  if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF") return Refuse(kStageRaw, "BOM");
  if (!encoding::IsValidUtf8(data)) return Refuse(kStageRaw, "UTF8");
  return Scan(data, max_depth, nullptr);
}

Result<ExchangeSpans> exchangeChildSpans(std::string_view data) {
  if (!encoding::IsValidUtf8(data)) return Refuse(kStageRaw, "UTF8");
  ExchangeSpans spans;
  if (Status s = Scan(data, 1 << 20, &spans); !s) return Fail(s.error());
  return spans;
}

Result<Value> DecodeLocalExchangeProfiled(std::string_view data) {
  if (Status s = scanRaw(data, kMaxExchangeBytes, kMaxDocumentDepth); !s) return Fail(s.error());
  auto spans = exchangeChildSpans(data);
  if (!spans) return Fail(spans.error());
  for (const std::optional<std::string_view>& span : {spans->request, spans->receipt}) {
    if (span && !scanRaw(*span, kMaxDocumentBytes, kMaxDocumentDepth)) return Refuse(kStageRaw, "NESTED_PROFILE");
  }
  return DecodeEntry("local-exchange", data);
}

}  // namespace kiv::p2p::ruzozaractivationv1
