#include "base/encoding/casefold.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/encoding/utf8.h"

namespace kiv::encoding {
namespace {

struct FoldPair {
  char32_t from, to;
};

#include "base/encoding/casefold_table.inc"

constexpr bool StrictlyAscending() {
  for (std::size_t i = 1; i < std::size(kSimpleFoldTable); ++i) {
    if (kSimpleFoldTable[i - 1].from >= kSimpleFoldTable[i].from) return false;
  }
  return true;
}
static_assert(StrictlyAscending(), "the folding table is searched by code point");

constexpr char32_t kReplacement = 0xFFFD;

// The code point at s[i] and the bytes it takes: U+FFFD and one byte for a byte that starts no
// well-formed sequence.
char32_t Next(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  const char32_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const std::size_t len = Utf8SequenceLength(s, i);
  char32_t cp = 0;
  switch (len) {
    case 2: cp = (c & 0x1F) << 6 | (b(i + 1) & 0x3F); break;
    case 3: cp = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F); break;
    case 4: cp = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F); break;
    default: ++i; return kReplacement;
  }
  i += len;
  return cp;
}

void Append(std::string& out, char32_t cp) {
  const auto put = [&](char32_t v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | cp >> 6), put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | cp >> 12), put(0x80 | (cp >> 6 & 0x3F)), put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | cp >> 18), put(0x80 | (cp >> 12 & 0x3F)), put(0x80 | (cp >> 6 & 0x3F)), put(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string AsciiFold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiFold(c);
  return out;
}

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiFold(a[i]) != AsciiFold(b[i])) return false;
  }
  return true;
}

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(static_cast<unsigned char>(AsciiFold(static_cast<char>(c))));
  const FoldPair* end = std::end(kSimpleFoldTable);
  const FoldPair* it =
      std::lower_bound(std::begin(kSimpleFoldTable), end, c, [](const FoldPair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

std::string SimpleFold(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  // ASCII folds to ASCII (only A-Z change), byte for byte: most names are ASCII.
  std::size_t i = 0;
  while (i < utf8.size() && static_cast<unsigned char>(utf8[i]) < 0x80) out.push_back(AsciiFold(utf8[i++]));
  while (i < utf8.size()) Append(out, SimpleFold(Next(utf8, i)));
  return out;
}

bool EqualSimpleFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (SimpleFold(Next(a, i)) != SimpleFold(Next(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string_view SimpleFoldSource() { return kCaseFoldingSource; }

}  // namespace kiv::encoding
