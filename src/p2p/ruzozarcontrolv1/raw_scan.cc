// The strict scan of a control document, as a mapping of the shared JSON tokenizer's tokens and
// faults to the contract's raw codes. EMPTY, FRAME_TOO_LARGE, BOM and UTF8 over the whole text
// come first. DEPTH is a container's begin deeper than the limit, DUPLICATE_KEY one set of
// unescaped names per open object. A number is a plain run of digits: a sign, fraction, exponent
// or leading zero is NUMBER_LEXEME, then NUMBER_RANGE from 2^53. A byte that begins no value is
// read as a number without digits (NUMBER_LEXEME), the end of the text where a value must begin
// is JSON. ROOT_NOT_OBJECT is judged once the single value and its trailing space are read.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/utf8.h"
#include "base/json/tokenizer.h"
#include "p2p/ruzozarcontrolv1/internal.h"

namespace kiv::p2p::ruzozarcontrolv1 {
namespace {

using json::TokenError;
using json::TokenKind;

// The code of a number token the document may not hold, or empty; `next` is the byte after it.
std::string_view NumberCode(std::string_view text, char next) {
  if (text[0] == '-' || text.find_first_of(".eE") != std::string_view::npos) return "NUMBER_LEXEME";
  if (next == '+' || next == '-' || next == '.' || next == 'e' || next == 'E') return "NUMBER_LEXEME";
  if (text[0] == '0' && next >= '0' && next <= '9') return "NUMBER_LEXEME";
  if (text.size() > 16) return "NUMBER_RANGE";
  std::uint64_t v = 0;
  for (char c : text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v > kMaxSafeInteger ? "NUMBER_RANGE" : "";
}

std::string_view FaultCode(const json::TokenFailure& f, std::size_t size) {
  switch (f.error) {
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

}  // namespace

Status scanRaw(std::string_view data, std::size_t max_bytes, int max_depth) {
  if (data.empty()) return Refuse(kStageRaw, "EMPTY");
  if (data.size() > max_bytes) return Refuse(kStageRaw, "FRAME_TOO_LARGE");
  if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF") return Refuse(kStageRaw, "BOM");
  if (!encoding::IsValidUtf8(data)) return Refuse(kStageRaw, "UTF8");
  json::Tokenizer tokens(data);
  bool root_object = false;
  std::vector<std::set<std::string, std::less<>>> names;  // per open object
  for (bool first = true;; first = false) {
    const json::Token& t = tokens.Next();
    switch (t.kind) {
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray:
        if (first) root_object = t.kind == TokenKind::kBeginObject;
        if (static_cast<int>(t.depth) > max_depth) return Refuse(kStageRaw, "DEPTH");
        if (t.kind == TokenKind::kBeginObject) names.emplace_back();
        break;
      case TokenKind::kEndObject:
        names.pop_back();
        break;
      case TokenKind::kName: {
        std::string name;
        if (t.escaped) {
          json::Tokenizer::AppendUnescaped(t.text, name);
        } else {
          name.assign(t.text);
        }
        if (!names.back().insert(std::move(name)).second) return Refuse(kStageRaw, "DUPLICATE_KEY");
        break;
      }
      case TokenKind::kNumber: {
        const char next = t.end < data.size() ? data[t.end] : '\0';
        if (std::string_view code = NumberCode(t.text, next); !code.empty()) return Refuse(kStageRaw, code);
        break;
      }
      case TokenKind::kEnd:
        if (!root_object) return Refuse(kStageRaw, "ROOT_NOT_OBJECT");
        return {};
      case TokenKind::kError:
        return Refuse(kStageRaw, FaultCode(tokens.failure(), data.size()));
      default:
        break;
    }
  }
}

}  // namespace kiv::p2p::ruzozarcontrolv1
