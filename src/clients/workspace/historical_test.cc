// The canvas side of a historical snapshot, on the real canvas coordinator.
#include "clients/workspace/historical.h"

#include <gtest/gtest.h>

#include "clients/workspace/batch_testing.h"

namespace kiv::clients::workspace {
namespace {

struct OtherHost final : desktopstate::CanvasHost {
  void Close() override {}
  Status CloseError() override { return Ok(); }
  void Revoke(const std::string&, std::uint64_t) override {}
};

TEST(HistoricalCanvas, TheSnapshotAndItsRefusals) {
  testing::BatchRig rig(1, 1);
  Result<canvas::CanvasOwnedSnapshot> s = workspaceCanvasSnapshot(&rig.coordinator, rig.document);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Allocations.size(), 1u);
  OtherHost other;
  struct Case {
    desktopstate::CanvasHost* host;
    bool document;
    std::string err, reason;
  } cases[] = {
      {nullptr, true, "native RDP canvas unavailable", "source-unavailable"},
      {&rig.coordinator, false, "native RDP canvas unavailable", "source-unavailable"},
      {&other, true, "canvas owner outcome unsupported", "unsupported"},
  };
  for (const Case& c : cases) {
    Result<canvas::CanvasOwnedSnapshot> r = workspaceCanvasSnapshot(c.host, c.document ? rig.document : nullptr);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_EQ(workspaceCanvasSnapshotReason(r.error()), c.reason);
  }
  EXPECT_EQ(workspaceCanvasSnapshotReason(Error::New("measure")), "measurement-failed");
  rig.document->Revoke();
  Result<canvas::CanvasOwnedSnapshot> retired = workspaceCanvasSnapshot(&rig.coordinator, rig.document);
  ASSERT_FALSE(retired);
  EXPECT_EQ(workspaceCanvasSnapshotReason(retired.error()), "retired");
}

TEST(HistoricalCanvas, PreparationGeometry) {
  testing::BatchRig rig(1, 1);
  Result<canvas::CanvasOwnedSnapshot> s = workspaceCanvasSnapshot(&rig.coordinator, rig.document);
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::function<void(canvas::CanvasOwnedSnapshot&)> change;
    std::optional<Error> err;
    std::string status, reason;
    double scale;
  } cases[] = {
      {"a measured geometry", [](canvas::CanvasOwnedSnapshot&) {}, std::nullopt, "known", "", 1},
      {"a backing scale of 8", [](canvas::CanvasOwnedSnapshot& x) { x.NativeGeometry.BackingScale = 8; }, std::nullopt, "known", "", 8},
      {"a backing scale above 8", [](canvas::CanvasOwnedSnapshot& x) { x.NativeGeometry.BackingScale = 8.5; }, std::nullopt, "unknown",
       "measurement-failed", 0},
      {"an unsupported measurement", [](canvas::CanvasOwnedSnapshot& x) { x.NativeGeometry.State = 4; }, std::nullopt, "unknown", "unsupported", 0},
      {"another document", [](canvas::CanvasOwnedSnapshot& x) { x.DocumentEpoch = 5; }, std::nullopt, "unknown", "retired", 0},
      {"no geometry revision", [](canvas::CanvasOwnedSnapshot& x) { x.GeometryRevision = 0; }, std::nullopt, "unknown", "measurement-failed", 0},
      {"a snapshot error", [](canvas::CanvasOwnedSnapshot&) {}, canvas::OutcomeUnsupported(), "unknown", "unsupported", 0},
  };
  for (const Case& c : cases) {
    canvas::CanvasOwnedSnapshot x = *s;
    c.change(x);
    contract::workspacev3::HistoricalPreparationGeometry g = workspacePreparationGeometryFromSnapshot(rig.document, c.err, x);
    EXPECT_EQ(g.Revision, x.GeometryRevision) << c.name;
    EXPECT_EQ(g.Status, c.status) << c.name;
    EXPECT_EQ(g.ReasonCode, c.reason) << c.name;
    EXPECT_EQ(g.BackingScale.value_or(0), c.scale) << c.name;
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
