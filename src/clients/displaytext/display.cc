#include "clients/displaytext/display.h"

#include <algorithm>
#include <cstdint>

#include "base/encoding/utf8.h"

namespace kiv::clients::displaytext {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;

struct Range {
  char32_t first, last;
};

// General category Cf (Unicode 15).
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool InRanges(char32_t c, const Range* begin, const Range* end) {
  for (const Range* r = begin; r != end; ++r) {
    if (c >= r->first && c <= r->last) return true;
  }
  return false;
}

// The white-space controls shown as a blank: TAB, LF, VT, FF, CR and NEL.
bool WhiteSpaceControl(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x85; }

bool Latin1Control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space outside the controls.
bool OtherWhiteSpace(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t Mapped(char32_t c) {
  if (WhiteSpaceControl(c)) return U' ';
  if (Latin1Control(c)) return kReplacement;
  if (c == 0x2028 || c == 0x2029) return kReplacement;  // Zl, Zp
  if (InRanges(c, std::begin(kFormat), std::end(kFormat))) return kReplacement;
  if (OtherWhiteSpace(c)) return U' ';
  return c;
}

// The rune at s[i] and its length in bytes; an invalid byte is U+FFFD of length 1.
std::pair<char32_t, std::size_t> Decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t n = encoding::Utf8SequenceLength(s, i);
  if (n == 0) return {kReplacement, 1};
  char32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string boundedDisplay(std::string_view text, std::string_view fallback, std::size_t bound) {
  // Printable ASCII within the bound maps to itself: one rune a byte, none of them mapped.
  if (!text.empty() && text.size() <= bound &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
    return std::string(text);
  }
  std::string out;
  std::size_t kept = 0;
  std::size_t last_start = 0;  // where the last kept rune begins in out
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = Decode(text, i);
    if (kept == bound) {
      // More runes than the bound: the last kept one becomes the ellipsis.
      out.resize(last_start);
      Append(out, kEllipsis);
      break;
    }
    last_start = out.size();
    Append(out, Mapped(c));
    ++kept;
    i += n;
  }
  if (kept == 0) return std::string(fallback);
  return out;
}

}  // namespace kiv::clients::displaytext
