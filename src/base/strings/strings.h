// Splitting text the system gives (its /proc files, a service's status reports) into lines and
// into fields, as views of the text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kiv::strings {

// The lines of `text`, split at each '\n' (which no line keeps). A last line without its '\n'
// counts; nothing after a last '\n' does, and an empty line between two counts as empty.
inline std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// The non-empty runs of `text` between any of the `separators`.
inline std::vector<std::string_view> SplitFields(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    i = text.find_first_not_of(separators, i);
    if (i == std::string_view::npos) break;
    size_t j = text.find_first_of(separators, i);
    if (j == std::string_view::npos) j = text.size();
    fields.push_back(text.substr(i, j - i));
    i = j;
  }
  return fields;
}

}  // namespace kiv::strings
