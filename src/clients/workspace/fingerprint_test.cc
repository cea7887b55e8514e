// The acceptance fingerprint of a captured historical snapshot.
#include "clients/workspace/fingerprint.h"

#include <cmath>

#include <gtest/gtest.h>

#include "clients/workspace/placement.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

v3::HistoricalSnapshot Captured() { return testing::CapturedSnapshot(); }

TEST(WorkspaceFingerprint, FromACapturedSnapshot) {
  v3::HistoricalSnapshot s = Captured();
  ASSERT_TRUE(v3::ValidateHistoricalSnapshot(s));
  Result<v3::Fingerprint> f = workspaceFingerprintFromHistorical("doc", 5, 3, s);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->ContextGeneration, 4u);
  EXPECT_EQ(f->ProtectionCycle, 9u);
  EXPECT_EQ(f->NativePresentation.Revision, 3u) << "the placement evidence's revision";
  EXPECT_EQ(f->GeometryEpoch, 7u);
  EXPECT_EQ(f->CSSToPointRatio, 1.0);
  EXPECT_EQ(f->Layout.FocusedSessionID, "a");
  EXPECT_EQ(f->Sessions.size(), 2u);
  EXPECT_TRUE(SameWorkspaceFingerprint(*f, *workspaceFingerprintFromHistorical("doc", 5, 3, s)));

  // A change in any member makes another fingerprint.
  struct Change {
    const char* name;
    std::function<void(v3::Fingerprint&)> change;
  } changes[] = {
      {"process generation", [](v3::Fingerprint& x) { ++x.ProcessGeneration; }},
      {"native presentation", [](v3::Fingerprint& x) { x.NativePresentation.Foreground = false; }},
      {"a session", [](v3::Fingerprint& x) { x.Sessions[1].Selected = false; }},
      {"the chrome", [](v3::Fingerprint& x) { ++x.Chrome->ChromeRevision; }},
      {"a canvas", [](v3::Fingerprint& x) { x.Layout.Canvases[1].Rect.Width += 1; }},
      {"the ratio by an ulp", [](v3::Fingerprint& x) { x.CSSToPointRatio = std::nextafter(x.CSSToPointRatio, 2.0); }},
      {"an owned row", [](v3::Fingerprint& x) { x.Owned.push_back({}); }},
  };
  for (const Change& c : changes) {
    v3::Fingerprint other = *f;
    c.change(other);
    EXPECT_FALSE(SameWorkspaceFingerprint(*f, other)) << c.name;
  }
}

TEST(WorkspaceFingerprint, Refusals) {
  struct Case {
    const char* name;
    std::function<void(v3::HistoricalSnapshot&)> change;
    uint64_t intent;
  } cases[] = {
      {"another renderer intent", [](v3::HistoricalSnapshot&) {}, 4},
      {"an uninitialised snapshot",
       [](v3::HistoricalSnapshot& s) {
         s.State = "uninitialised";
         s.Layout.reset();
         s.PlacementEvidence.reset();
         s.AdmittedRendererPresentation.reset();
         s.CompleteJoin.reset();
         s.ChromeEvidence.reset();
       },
       3},
      {"unknown chrome",
       [](v3::HistoricalSnapshot& s) {
         s.ChromeEvidence = v3::ChromeEvidence{};
         s.ChromeEvidence->Status = "unknown";
         s.ChromeEvidence->ReasonCode = "unsupported";
       },
       3},
      {"unknown placement",
       [](v3::HistoricalSnapshot& s) {
         s.PlacementEvidence = v3::HistoricalPlacementEvidence{};
         s.PlacementEvidence->Status = "unknown";
         s.PlacementEvidence->ReasonCode = "source-unavailable";
       },
       3},
      {"an unselected canvas session", [](v3::HistoricalSnapshot& s) { s.Sessions[1].Selected = false; }, 3},
      {"an invalid snapshot", [](v3::HistoricalSnapshot& s) { s.ContextGeneration = 0; }, 3},
  };
  for (const Case& c : cases) {
    v3::HistoricalSnapshot s = Captured();
    c.change(s);
    Result<v3::Fingerprint> f = workspaceFingerprintFromHistorical("doc", 5, c.intent, s);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().Text(), "workspace owner join incomplete") << c.name;
  }
  EXPECT_FALSE(workspaceFingerprintFromHistorical("", 5, 3, Captured()));
  EXPECT_FALSE(workspaceFingerprintFromHistorical("doc", 0, 3, Captured()));
}

}  // namespace
}  // namespace kiv::clients::workspace
