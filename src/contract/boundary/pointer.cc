#include "contract/boundary/pointer.h"

#include "base/json/pointer.h"

namespace kiv::contract::boundary {

std::string EscapePointer(std::string_view name) { return json::EscapePointerToken(name); }

std::string UnescapePointerToken(std::string_view token) {
  // "~1" first, then "~0", so "~01" stays "~1".
  std::string step;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      step.push_back('/');
      ++i;
    } else {
      step.push_back(token[i]);
    }
  }
  std::string out;
  for (size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '~' && i + 1 < step.size() && step[i + 1] == '0') {
      out.push_back('~');
      ++i;
    } else {
      out.push_back(step[i]);
    }
  }
  return out;
}

std::vector<std::string_view> SplitPointer(std::string_view pointer) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t end = pointer.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(pointer.substr(start));
      return out;
    }
    out.push_back(pointer.substr(start, end - start));
    start = end + 1;
  }
}

bool PointerMatches(std::string_view pattern, std::string_view pointer) {
  size_t a = 0, b = 0;
  for (;;) {
    const size_t ea = pattern.find('/', a);
    const size_t eb = pointer.find('/', b);
    const std::string_view sa =
        pattern.substr(a, ea == std::string_view::npos ? std::string_view::npos : ea - a);
    const std::string_view sb =
        pointer.substr(b, eb == std::string_view::npos ? std::string_view::npos : eb - b);
    if (sa != "*" && sa != sb) return false;
    const bool end_a = ea == std::string_view::npos;
    const bool end_b = eb == std::string_view::npos;
    if (end_a || end_b) return end_a && end_b;
    a = ea + 1;
    b = eb + 1;
  }
}

}  // namespace kiv::contract::boundary
