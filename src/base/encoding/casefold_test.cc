#include "base/encoding/casefold.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kiv::encoding {
namespace {

std::string Utf8(char32_t cp) {
  std::string out;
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
  return out;
}

struct CaseFoldingFile {
  std::string first_line;
  std::map<char32_t, char32_t> simple;  // the C and S mappings
};

// Reads CaseFolding.txt; fails the test (never skips it) when the file is missing.
CaseFoldingFile ReadCaseFolding() {
  CaseFoldingFile f;
  std::ifstream in(KIV_UNICODE_CASEFOLDING);
  EXPECT_TRUE(in) << KIV_UNICODE_CASEFOLDING << " is missing: scripts/install-deps installs unicode-data";
  std::string line;
  std::getline(in, f.first_line);
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find(';') == std::string::npos) continue;
    std::stringstream fields(line);
    std::string code, status, mapping;
    std::getline(fields, code, ';');
    std::getline(fields, status, ';');
    std::getline(fields, mapping, ';');
    const auto cp = static_cast<char32_t>(std::stoul(code, nullptr, 16));
    status.erase(0, status.find_first_not_of(' '));
    if (status == "C" || status == "S") {
      std::stringstream targets(mapping);
      std::string target, extra;
      targets >> target;
      EXPECT_FALSE(targets >> extra) << code << ": a simple mapping is one code point";
      f.simple[cp] = static_cast<char32_t>(std::stoul(target, nullptr, 16));
    }
  }
  return f;
}

TEST(SimpleFoldTest, EveryCAndSMappingOfCaseFoldingTxt) {
  const CaseFoldingFile f = ReadCaseFolding();
  ASSERT_EQ(f.first_line, "# " + std::string(SimpleFoldSource())) << "the table was made from another file version";
  ASSERT_GT(f.simple.size(), 1400u);
  for (const auto& [from, to] : f.simple) {
    EXPECT_EQ(SimpleFold(from), to) << std::hex << "U+" << static_cast<uint32_t>(from);
    EXPECT_EQ(SimpleFold(Utf8(from)), Utf8(to)) << std::hex << "U+" << static_cast<uint32_t>(from);
    EXPECT_TRUE(EqualSimpleFold(Utf8(from), Utf8(to))) << std::hex << "U+" << static_cast<uint32_t>(from);
  }
  // Every other code point, F- and T-only ones included, folds to itself.
  int unchanged = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (f.simple.count(cp)) continue;
    if (SimpleFold(cp) != cp) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp) << " has no C or S mapping but folds";
      break;
    }
    ++unchanged;
  }
  EXPECT_EQ(unchanged, 0x110000 - static_cast<int>(f.simple.size()));
}

TEST(SimpleFoldTest, HandCases) {
  const std::string kelvin = "\xE2\x84\xAA", sharp_s = "\xC3\x9F", capital_sharp_s = "\xE1\xBA\x9E";
  const std::string sigma = "\xCE\xA3", small_sigma = "\xCF\x83", final_sigma = "\xCF\x82";
  const std::string dotted_i = "\xC4\xB0", dotless_i = "\xC4\xB1";
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"K", "k", true},
      {kelvin, "k", true},
      {kelvin, "K", true},
      {sharp_s, "ss", false},  // the full folding's "ss" is not a simple folding
      {sharp_s, "SS", false},
      {capital_sharp_s, sharp_s, true},
      {sigma, small_sigma, true},
      {sigma, final_sigma, true},
      {final_sigma, small_sigma, true},
      {dotted_i, "i", false},  // U+0130 has only F and T mappings
      {dotted_i, "I", false},
      {dotless_i, "i", false},
      {"I", "i", true},        // never the Turkic mapping
      {"Member", "mEMBER", true},
      {"member", "members", false},
      {"", "", true},
      {"a", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualSimpleFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualSimpleFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(SimpleFold(c.a) == SimpleFold(c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(SimpleFold(kelvin), "k");
  EXPECT_EQ(SimpleFold(sharp_s), sharp_s);
  EXPECT_EQ(SimpleFold(dotted_i), dotted_i);
  EXPECT_EQ(SimpleFold(char32_t{0x130}), char32_t{0x130});
  EXPECT_EQ(SimpleFold("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x83");
}

TEST(SimpleFoldTest, InvalidUtf8ReadsAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, folded;
  } cases[] = {
      {"A\xFF" "B", "a" + fffd + "b"},
      {"\xC3", fffd},                        // truncated at the end
      {"\xE2\x82" "A", fffd + fffd + "a"},   // truncated before another character: one per byte
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate
      {"\xC0\xAF", fffd + fffd},             // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {fffd, fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(SimpleFold(c.in), c.folded) << c.in;
  EXPECT_TRUE(EqualSimpleFold("a\xFF", "A" + fffd));
  EXPECT_TRUE(EqualSimpleFold("\xFF", "\xC3"));
  EXPECT_FALSE(EqualSimpleFold("\xFF", fffd + fffd));
}

TEST(AsciiFoldTest, OnlyTheLettersAToZChange) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(AsciiFold(c), want) << b;
  }
  EXPECT_EQ(AsciiFold(std::string_view("KIVHost.Broker\xC3\x84")), "kivhost.broker\xC3\x84");
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"RUZOzar", "ruzozar", true},
      {"C:\\Program Files", "c:\\program files", true},
      {"K", "\xE2\x84\xAA", false},       // the Kelvin sign is not ASCII
      {"\xC3\x84", "\xC3\xA4", false},    // nor is A with diaeresis
      {"[", "{", false},                  // 0x5B and 0x7B differ by 32 but are not letters
      {"@", "`", false},
      {"abc", "abcd", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualAsciiFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualAsciiFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kiv::encoding
