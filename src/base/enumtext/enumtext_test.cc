#include "base/enumtext/enumtext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::enumtext {
namespace {

enum class Shade : uint8_t { kLight, kDark, kCount };
constexpr auto kShades = MakeTable<Shade>({{Shade::kLight, "light"}, {Shade::kDark, "dark"}});

// Numbered from 4, as a numbered state set may be; and from -1, as a signed code may be.
enum class Level : int { kLow = 4, kMid = 5, kHigh = 6 };
constexpr auto kLevels = MakeTable<Level>({{Level::kLow, "low"}, {Level::kMid, "mid"}, {Level::kHigh, "high"}});

enum class Sign : int8_t { kMinus = -1, kZero = 0, kPlus = 1 };
constexpr auto kSigns = MakeTable<Sign>({{Sign::kMinus, "-"}, {Sign::kZero, "0"}, {Sign::kPlus, "+"}});

// Rows that carry a column of their own.
struct LevelRow {
  Level value;
  std::string_view text;
  uint32_t weight;
};
constexpr auto kWeights = MakeTable<LevelRow>({{Level::kLow, "L", 10}, {Level::kMid, "M", 20}, {Level::kHigh, "H", 30}});

// Lookups work at compile time, where the tables' users put their own checks.
static_assert(kShades.TextOf(Shade::kDark) == "dark");
static_assert(kLevels.ParseOf("mid") == Level::kMid);
static_assert(kShades.size() == static_cast<size_t>(Shade::kCount));

TEST(EnumTextTable, EveryValueRoundTripsThroughItsText) {
  for (const auto& row : kLevels) EXPECT_EQ(kLevels.ParseOf(kLevels.TextOf(row.value)), row.value) << row.text;
  for (const auto& row : kSigns) EXPECT_EQ(kSigns.ParseOf(kSigns.TextOf(row.value)), row.value) << row.text;
  EXPECT_EQ(kSigns.TextOf(Sign::kMinus), "-");
  EXPECT_EQ(kLevels.TextOf(Level::kLow), "low");
  EXPECT_EQ(kLevels.TextOf(Level::kHigh), "high");
}

TEST(EnumTextTable, TextsNoRowHasAreNoValue) {
  const std::string_view unknown[] = {"", "Light", "LIGHT", "light ", " light", "ligh", "lightx", "dar"};
  for (std::string_view text : unknown) EXPECT_EQ(kShades.ParseOf(text), std::nullopt) << "[" << text << "]";
  // A text with an embedded NUL is not its prefix.
  EXPECT_EQ(kShades.ParseOf(std::string_view("dark\0", 5)), std::nullopt);
  EXPECT_EQ(kShades.ParseOf("dark"), Shade::kDark);
}

TEST(EnumTextTable, ValuesOutsideTheTableHaveNoTextNorRow) {
  EXPECT_EQ(kShades.TextOf(Shade::kCount), "");
  EXPECT_EQ(kShades.Find(Shade::kCount), nullptr);
  EXPECT_EQ(kLevels.TextOf(static_cast<Level>(3)), "");
  EXPECT_EQ(kLevels.TextOf(static_cast<Level>(7)), "");
  EXPECT_EQ(kSigns.TextOf(static_cast<Sign>(-2)), "");
  EXPECT_EQ(kSigns.TextOf(static_cast<Sign>(2)), "");
}

TEST(EnumTextTable, RowsOfTheCallersOwnKeepTheirColumns) {
  ASSERT_NE(kWeights.Find(Level::kMid), nullptr);
  EXPECT_EQ(kWeights.Find(Level::kMid)->weight, 20u);
  EXPECT_EQ(kWeights.Find(Level::kHigh)->weight, 30u);
  EXPECT_EQ(kWeights.ParseOf("L"), Level::kLow);
  EXPECT_EQ(kWeights.ParseOf("low"), std::nullopt);
}

}  // namespace
}  // namespace kiv::enumtext
