// The spelling of one flag word on kiv-link's command lines: "-name", "--name", "-name=value"
// or "--name=value".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::p2p::linkcmd {

struct FlagWord {
  std::string_view name;
  std::optional<std::string> value;  // set when the word itself carries "=value"
};

// The flag the word spells; none for a word that is no flag ("-", or no leading '-'). The
// terminator "--" is the caller's to recognise first.
inline std::optional<FlagWord> SplitFlagWord(std::string_view w) {
  if (w.size() < 2 || w[0] != '-') return std::nullopt;
  w.remove_prefix(w[1] == '-' ? 2 : 1);
  FlagWord out{w, std::nullopt};
  if (const std::size_t eq = w.find('='); eq != std::string_view::npos) {
    out.name = w.substr(0, eq);
    out.value = std::string(w.substr(eq + 1));
  }
  return out;
}

}  // namespace kiv::p2p::linkcmd
