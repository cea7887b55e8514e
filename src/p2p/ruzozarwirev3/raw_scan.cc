#include "p2p/ruzozarwirev3/raw_scan.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/tokenizer.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3 {
namespace {

using json::TokenError;
using json::TokenKind;
using json::Tokenizer;

constexpr std::size_t kMaxLevel = 6;

// A refusal of the raw scan: the "raw-rejected" WireError of the code.
tl::unexpected<Error> Fault(std::string_view code) { return Fail(MakeWireError(kStageRaw, code)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The code of a number token the frame may not hold, or empty. Only non-negative integers of
// at most 2^53 - 1, written without a leading zero, fraction or exponent, are accepted; `next`
// is the byte after the number's text (0 at the end of the frame).
std::string_view NumberFault(std::string_view text, char next) {
  if (text[0] == '-') return "JSON";
  if (text.find_first_of(".eE") != std::string_view::npos) return "NUMBER_LEXEME";
  if (next == '+' || next == '-' || next == '.' || next == 'e' || next == 'E') return "NUMBER_LEXEME";
  if (text == "0" && IsDigit(next)) return "NUMBER_LEXEME";
  if (text.size() > 16) return "NUMBER_RANGE";
  std::uint64_t v = 0;
  for (char c : text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v > kMaxSafeInteger) return "NUMBER_RANGE";
  return {};
}

// The code of a fault the tokenizer stopped at.
std::string_view TokenFault(const json::TokenFailure& f, std::string_view frame) {
  switch (f.error) {
    case TokenError::kByteOrderMark: return "BOM";
    case TokenError::kNumber: return frame[f.begin] == '-' ? "JSON" : "NUMBER_LEXEME";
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

Result<RawFrame> ScanRawFrame(std::string_view frame) {
  if (frame.empty()) return Fault("EMPTY");
  if (frame.size() > kMaxFrameBytes) return Fault("FRAME_TOO_LARGE");
  // Invalid UTF-8 anywhere ranks above every fault but the byte-order mark. The tokenizer has
  // checked everything before the place it stopped, so only the rest is checked there.
  auto stop = [&](std::size_t from, std::string_view code) {
    return Fault(ValidUTF8(frame.substr(from)) ? code : "UTF8");
  };
  Tokenizer tokens(frame);
  RawFrame out;
  int deepest = -1;
  bool root_object = false;
  bool type_next = false;  // the last token was the root's member name "type"
  // The member names of each open object, unescaped. Values are checked, never kept: a value
  // may be a bearer token, and a copy of it would outlive the scan in freed memory.
  std::vector<std::set<std::string, std::less<>>> names;
  for (bool first = true;; first = false) {
    const json::Token& t = tokens.Next();
    const bool type_value = std::exchange(type_next, false);
    switch (t.kind) {
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray:
        if (first) root_object = t.kind == TokenKind::kBeginObject;
        if (static_cast<int>(t.depth) > deepest) deepest = static_cast<int>(t.depth);
        if (t.depth > kMaxLevel) return stop(t.begin, "DEPTH");
        if (t.kind == TokenKind::kBeginObject) names.emplace_back();
        break;
      case TokenKind::kEndObject:
        names.pop_back();
        break;
      case TokenKind::kName: {
        std::string name;
        if (t.escaped) {
          Tokenizer::AppendUnescaped(t.text, name);
        } else {
          name.assign(t.text);
        }
        type_next = t.depth == 1 && name == "type";
        if (!names.back().insert(std::move(name)).second) return stop(t.begin, "DUPLICATE_KEY");
        break;
      }
      case TokenKind::kString:
        if (type_value) {
          if (t.escaped) {
            Tokenizer::AppendUnescaped(t.text, out.kind);
          } else {
            out.kind.assign(t.text);
          }
        }
        break;
      case TokenKind::kNumber: {
        const char next = t.end < frame.size() ? frame[t.end] : '\0';
        if (std::string_view code = NumberFault(t.text, next); !code.empty()) return stop(t.begin, code);
        break;
      }
      case TokenKind::kEnd:
        if (!root_object) return Fault("ROOT_NOT_OBJECT");
        out.depth = deepest;
        return out;
      case TokenKind::kError: {
        const json::TokenFailure& f = tokens.failure();
        if (f.error == TokenError::kByteOrderMark) return Fault("BOM");
        return stop(f.begin, TokenFault(f, frame));
      }
      default:
        break;
    }
  }
}

Result<int> ScanRaw(std::string_view frame) {
  Result<RawFrame> scan = ScanRawFrame(frame);
  if (!scan) return Fail(scan.error());
  return scan->depth;
}

std::string ScanKind(std::string_view frame) {
  Result<RawFrame> scan = ScanRawFrame(frame);
  return scan ? std::move(scan->kind) : std::string();
}

}  // namespace kiv::p2p::ruzozarwirev3
