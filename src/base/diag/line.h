// Building "KIV_<AREA> key=value ..." lines. Values that are empty or hold anything beyond
// plain printable ASCII (spaces, quotes, '=', backslashes, control characters, non-ASCII bytes)
// are quoted, with \" \\ \n \r \t and \xHH escapes inside the quotes, so a value can never
// break a line or fake another field.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace kiv::diag {

// The value as it appears after "key=".
std::string QuoteValue(std::string_view value);

class Line {
 public:
  explicit Line(std::string_view head);

  // Keys are the caller's constants; any character outside [A-Za-z0-9_.-] becomes '_'.
  Line& Add(std::string_view key, std::string_view value);
  Line& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
  Line& Add(std::string_view key, bool value) { return AddRaw(key, value ? "true" : "false"); }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Line& Add(std::string_view key, I value) {
    return AddRaw(key, std::to_string(value));
  }

  const std::string& str() const { return text_; }

 private:
  Line& AddRaw(std::string_view key, std::string_view text);
  std::string text_;
};

}  // namespace kiv::diag
