// Case folding, in two kinds named apart:
//   - ASCII folding: the letters A to Z become a to z, every other byte stays as it is. The host
//     compares names (paths, account and service names, member names of its strict records) so.
//   - Unicode simple case folding: every code point becomes its C or S mapping of the Unicode
//     Character Database's CaseFolding.txt (one code point for one, the same in every language;
//     no F or T mappings), every other code point stays. Lenient record readers match member
//     names so. Text is read as UTF-8: a byte that starts no well-formed sequence reads as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kiv::encoding {

constexpr char AsciiFold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiFold(std::string_view s);
// True when a and b are the same bytes after ASCII folding.
bool EqualAsciiFold(std::string_view a, std::string_view b);

// The simple case folding of one code point (a value above U+10FFFF stays as it is).
char32_t SimpleFold(char32_t c);
// The simple case folding of UTF-8 text, as UTF-8.
std::string SimpleFold(std::string_view utf8);
// True when a and b read as the same code points after simple case folding.
bool EqualSimpleFold(std::string_view a, std::string_view b);

// The data file the simple folding table was made from ("CaseFolding-15.0.0.txt").
std::string_view SimpleFoldSource();

}  // namespace kiv::encoding
