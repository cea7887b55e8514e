#include "p2p/registry/hostjson.h"

#include <set>
#include <vector>

#include "base/json/tokenizer.h"

namespace kiv::p2p::registry {

namespace {

// Digits only, no leading zero unless the number is 0 (the grammar already refuses "01"), and at
// most 2^53 - 1.
bool SafeUnsigned(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v <= kMaxRevision;
}

}  // namespace

Status ScanHostAccessJSON(std::string_view document, std::size_t limit) {
  if (document.size() > limit) return Fail(ErrInvalidAuthority());
  json::Tokenizer tokens(document);
  // One set of member names per open container (arrays get an empty one, so the stack follows
  // the tokenizer's depth).
  std::vector<std::set<std::string>> names;
  for (;;) {
    const json::Token& t = tokens.Next();
    switch (t.kind) {
      case json::TokenKind::kError:
        return Fail(ErrInvalidAuthority());
      case json::TokenKind::kEnd:
        return Ok();
      case json::TokenKind::kBeginObject:
      case json::TokenKind::kBeginArray:
        if (t.depth > static_cast<std::size_t>(kMaxHostAccessDepth)) return Fail(ErrInvalidAuthority());
        names.emplace_back();
        break;
      case json::TokenKind::kEndObject:
      case json::TokenKind::kEndArray:
        names.pop_back();
        break;
      case json::TokenKind::kName: {
        std::string name;
        json::Tokenizer::AppendUnescaped(t.text, name);
        if (names.empty() || !names.back().insert(std::move(name)).second) return Fail(ErrInvalidAuthority());
        break;
      }
      case json::TokenKind::kNumber:
        if (!SafeUnsigned(t.text)) return Fail(ErrInvalidAuthority());
        [[fallthrough]];
      default:
        if (t.depth > static_cast<std::size_t>(kMaxHostAccessDepth)) return Fail(ErrInvalidAuthority());
        break;
    }
  }
}

}  // namespace kiv::p2p::registry
