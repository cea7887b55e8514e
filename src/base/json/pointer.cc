#include "base/json/pointer.h"

#include <charconv>

namespace kiv::json {

const Error& ErrInvalidPointer() {
  static const Error e = Error::New("json: invalid pointer");
  return e;
}

std::string EscapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string AppendPointer(std::string_view base, std::string_view token) {
  std::string out(base);
  out.push_back('/');
  out.append(EscapePointerToken(token));
  return out;
}

std::string AppendPointer(std::string_view base, std::size_t index) {
  std::string out(base);
  out.push_back('/');
  out.append(std::to_string(index));
  return out;
}

Result<std::vector<std::string>> ParsePointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') return Fail(ErrInvalidPointer());
  std::string token;
  for (std::size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
      continue;
    }
    char c = pointer[i];
    if (c == '~') {
      if (i + 1 >= pointer.size()) return Fail(ErrInvalidPointer());
      char next = pointer[++i];
      if (next == '0') {
        token.push_back('~');
      } else if (next == '1') {
        token.push_back('/');
      } else {
        return Fail(ErrInvalidPointer());
      }
      continue;
    }
    token.push_back(c);
  }
  return tokens;
}

const Value* Resolve(const Value& root, std::string_view pointer) {
  Result<std::vector<std::string>> tokens = ParsePointer(pointer);
  if (!tokens) return nullptr;
  const Value* at = &root;
  for (const std::string& token : *tokens) {
    if (const Array* a = at->if_array()) {
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc() || end != token.data() + token.size()) return nullptr;
      if (index >= a->size()) return nullptr;
      at = &(*a)[index];
    } else if (at->is_object()) {
      at = at->Find(token);
      if (!at) return nullptr;
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace kiv::json
