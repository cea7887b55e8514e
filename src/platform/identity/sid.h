// SID texts: "S-<revision>-<identifier authority>-<sub-authority>-...", every number decimal.
//
// One parser reads them. It takes the text apart and keeps each number as written, so what a
// caller accepts (how the text may be spelled, how wide each number may be, how many there are)
// is the caller's rule, stated on top of the parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

// One number of a SID text. `text` points into the parsed text.
struct SIDNumber {
  std::string_view text;  // the digits as written
  uint64_t value = 0;

  // Written as its value formats: no leading zero ("0" itself is canonical).
  bool Canonical() const { return text.size() == 1 || text[0] != '0'; }
  bool Fits32() const { return value <= 0xFFFFFFFFull; }
};

// The numbers of dash-separated decimal text ("5-21-1000"): one per piece between dashes. Refused
// (nullopt) unless every piece is a non-empty run of the digits 0 to 9 whose value fits 64 bits,
// so "", "1-", "1--2", "+1" and "1-x" are refused.
std::optional<std::vector<SIDNumber>> ParseSIDNumbers(std::string_view text);

// A SID text taken apart. Its numbers point into the parsed text.
struct ParsedSID {
  bool upper = true;  // begins "S-" (false: "s-")
  SIDNumber revision;
  SIDNumber authority;
  std::vector<SIDNumber> sub_authorities;

  // What a binary SID holds: revision 1, an identifier authority below 2^48 and at most 15
  // sub-authorities of 32 bits each.
  bool Representable() const;
  // The digit count of the longest number, the revision included.
  std::size_t WidestNumber() const;
  // "S-" and every number without leading zeros ("s-1-5-021" is "S-1-5-21").
  std::string Canonical() const;
};

// "S-" or "s-" followed by at least two numbers (ParseSIDNumbers): the revision, the identifier
// authority, then the sub-authorities. nullopt for anything else.
std::optional<ParsedSID> ParseSID(std::string_view text);

}  // namespace kiv::platform
