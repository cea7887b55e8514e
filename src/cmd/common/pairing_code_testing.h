// The pairing codes a test reads off a page or a program's output: "RRRR-SSSS-SSSS" in the code
// alphabet (digits and capitals without I, L, O and U).
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace kiv::cmd::testing {

// A pairing code anywhere in a text.
inline const std::regex& PairingCodePattern() {
  static const std::regex code("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}");
  return code;
}

// The pairing codes in a text, each standing apart from other symbols.
inline std::vector<std::string> PairingCodes(const std::string& text) {
  static const std::regex apart("(^|[^0-9A-Z-])([0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4})"
                                "(?![0-9A-Z-])");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), apart); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[2]);
  }
  return out;
}

}  // namespace kiv::cmd::testing
