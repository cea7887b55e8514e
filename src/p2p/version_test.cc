#include "p2p/version.h"

#include <gtest/gtest.h>

namespace kiv::p2p {
namespace {

TEST(LinkVersion, DisplayKeepsTheFirstTwoParts) {
  struct Case {
    std::string_view version, display;
  } cases[] = {
      {"0.1.0", "v0.1"}, {"2", "v2"}, {"1.2.3.4", "v1.2"}, {"3.7", "v3.7"}, {"1.", "v1."},
  };
  for (const Case& c : cases) EXPECT_EQ(Display(c.version), c.display) << c.version;
}

TEST(LinkVersion, AnEmptyBuildVersionIsTheBuiltInOne) {
  // The build of the tests sets no version.
  EXPECT_EQ(Version(), "0.1.0");
  EXPECT_EQ(Display(), "v0.1");
}

}  // namespace
}  // namespace kiv::p2p
