#include "base/json/raw.h"

#include "base/json/tokenizer.h"

namespace kiv::json {

Result<std::vector<RawMember>> RawMembers(std::string_view text) {
  static const Error kNotObject = Error::New("json: not an object");
  static const Error kMalformed = Error::New("json: malformed text");
  Tokenizer tokens(text);
  const Token& first = tokens.Next();
  if (first.kind == TokenKind::kError) return Fail(kMalformed);
  if (first.kind != TokenKind::kBeginObject) return Fail(kNotObject);
  std::vector<RawMember> out;
  std::size_t value_begin = 0;
  for (;;) {
    const Token& t = tokens.Next();
    if (t.kind == TokenKind::kError) return Fail(kMalformed);
    if (t.kind == TokenKind::kEnd) return out;
    if (t.depth == 1 && t.kind == TokenKind::kName) {
      RawMember m;
      if (t.escaped) {
        Tokenizer::AppendUnescaped(t.text, m.name);
      } else {
        m.name = std::string(t.text);
      }
      out.push_back(std::move(m));
      continue;
    }
    if (t.depth == 0) continue;  // the object's closing brace
    // A member's value: a scalar at depth 1, or a container opened at depth 1 and closed there.
    const bool opens = t.kind == TokenKind::kBeginObject || t.kind == TokenKind::kBeginArray;
    const bool closes = t.kind == TokenKind::kEndObject || t.kind == TokenKind::kEndArray;
    if (t.depth != 1) continue;
    if (opens) {
      value_begin = t.begin;
    } else if (closes) {
      out.back().value = text.substr(value_begin, t.end - value_begin);
    } else {
      out.back().value = text.substr(t.begin, t.end - t.begin);
    }
  }
}

std::optional<std::string_view> RawMemberValue(const std::vector<RawMember>& members, std::string_view name) {
  for (const RawMember& m : members) {
    if (m.name == name) return m.value;
  }
  return std::nullopt;
}

}  // namespace kiv::json
