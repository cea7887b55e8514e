#include "platform/identity/sid.h"

#include <algorithm>
#include <charconv>

namespace kiv::platform {

std::optional<std::vector<SIDNumber>> ParseSIDNumbers(std::string_view text) {
  std::vector<SIDNumber> out;
  size_t pos = 0;
  while (true) {
    size_t dash = text.find('-', pos);
    std::string_view piece = text.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    SIDNumber n{piece, 0};
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n.value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    out.push_back(n);
    if (dash == std::string_view::npos) return out;
    pos = dash + 1;
  }
}

std::optional<ParsedSID> ParseSID(std::string_view text) {
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
  std::optional<std::vector<SIDNumber>> numbers = ParseSIDNumbers(text.substr(2));
  if (!numbers || numbers->size() < 2) return std::nullopt;
  ParsedSID out;
  out.upper = text[0] == 'S';
  out.revision = (*numbers)[0];
  out.authority = (*numbers)[1];
  out.sub_authorities.assign(numbers->begin() + 2, numbers->end());
  return out;
}

bool ParsedSID::Representable() const {
  if (revision.value != 1 || authority.value >= (uint64_t{1} << 48) || sub_authorities.size() > 15) return false;
  return std::all_of(sub_authorities.begin(), sub_authorities.end(), [](const SIDNumber& n) { return n.Fits32(); });
}

std::size_t ParsedSID::WidestNumber() const {
  std::size_t widest = std::max(revision.text.size(), authority.text.size());
  for (const SIDNumber& n : sub_authorities) widest = std::max(widest, n.text.size());
  return widest;
}

std::string ParsedSID::Canonical() const {
  std::string out = "S-" + std::to_string(revision.value) + "-" + std::to_string(authority.value);
  for (const SIDNumber& n : sub_authorities) {
    out.push_back('-');
    out += std::to_string(n.value);
  }
  return out;
}

}  // namespace kiv::platform
