#include "clients/contract/workspacev3/surfaces.h"

#include <gtest/gtest.h>

#include <set>

namespace kiv::clients::contract::workspacev3 {
namespace {

TEST(WorkspaceSurfacesTest, CatalogueRows) {
  const std::vector<PresentationSurface> surfaces = PresentationSurfaces();
  ASSERT_EQ(surfaces.size(), 61u);
  struct Range {
    std::uint64_t first, last;
    const char* kind;
    const char* validator;
    bool is_protected;
    std::uint64_t successor;
  };
  const Range ranges[] = {
      {1, 14, "manager", "manager", false, 1},        {15, 20, "native-secret", "native", true, 1},
      {21, 23, "pairing", "pairing", true, 1},        {24, 24, "certificate", "certificate", true, 1},
      {25, 25, "protected", "refusal", true, 1},      {26, 28, "protected", "task", true, 1},
      {29, 30, "protected", "refusal", true, 1},      {31, 38, "session", "session", false, 31},
      {39, 39, "recovery", "refusal", true, 1},       {40, 43, "session", "session", false, 31},
      {44, 44, "manager", "manager", false, 1},       {45, 45, "recovery", "refusal", true, 1},
      {46, 46, "manager", "manager", false, 1},       {47, 48, "session", "session", false, 31},
      {49, 49, "manager", "manager", false, 1},       {50, 51, "recovery", "refusal", true, 1},
      {52, 53, "terminal", "terminal", false, 1},     {54, 54, "native-secret", "native", true, 1},
      {55, 55, "session", "session", false, 31},      {56, 56, "terminal", "terminal", false, 1},
      {57, 61, "preview", "unsupported", false, 1},
  };
  std::uint64_t expected_id = 1;
  for (const Range& r : ranges) {
    for (std::uint64_t id = r.first; id <= r.last; ++id, ++expected_id) {
      SCOPED_TRACE(id);
      const PresentationSurface& s = surfaces[id - 1];
      EXPECT_EQ(s.ID, expected_id);  // file order is id order
      EXPECT_EQ(s.Kind, r.kind);
      EXPECT_EQ(s.Validator, r.validator);
      EXPECT_EQ(s.Protected, r.is_protected);
      EXPECT_EQ(s.Successor, r.successor);
      EXPECT_EQ(s.Refusal, 45u);
      EXPECT_EQ(s.Terminal, id == 52 || id == 53 || id == 56);
      EXPECT_EQ(s.Reachable, id < 57);
      EXPECT_FALSE(s.Name.empty());
    }
  }
  EXPECT_EQ(expected_id, 62u);
}

TEST(WorkspaceSurfacesTest, LookupByID) {
  EXPECT_FALSE(PresentationSurfaceFor(0));
  EXPECT_FALSE(PresentationSurfaceFor(62));
  auto recovery = PresentationSurfaceFor(45);
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->Kind, "recovery");
  EXPECT_EQ(recovery->Refusal, 45u);
  EXPECT_EQ(PresentationSurfaceFor(24)->Name, "RDP or stream-link certificate decision before the first canvas");
  // Each call decodes afresh: a caller's copy changes nothing.
  auto first = PresentationSurfaces();
  first[0].Name = "changed";
  EXPECT_EQ(PresentationSurfaces()[0].Name, "start-up manager (locked or missing vault, no sessions)");
}

}  // namespace
}  // namespace kiv::clients::contract::workspacev3
