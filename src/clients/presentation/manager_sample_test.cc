#include "clients/presentation/manager_sample.h"

#include <gtest/gtest.h>

#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::presentation {
namespace {

struct failingShellLease : fakeShellLease {
  kivsession::WithError<app::EmbeddedChromeSample> Sample() override {
    return {app::EmbeddedChromeSample{}, Error::New("sample failed")};
  }
};

TEST(ManagerSampleTest, TheLineShowsTheLeaseAndAtMost64AreWritten) {
  FakeClock clock;
  presentationFixture f(clock);
  std::vector<std::string> lines;
  ManagerRenderingSamples samples(clock, 42, [&](const std::string& l) { lines.push_back(l); });
  clock.Advance(std::chrono::milliseconds(1500));
  f.shell->now.RasterizationScale = 1.25;
  f.shell->now.ChromeRevision = 3;
  samples.managerRenderingSample(f.chrome.get(), 7, true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "KIV_MANAGER_SAMPLE pid=42 elapsed-ms=1500 sequence=7 ready=true reason=none original-current=true "
            "controller-visible=true bounds=0,0,800,600 client-bounds=0,0,800,600 scale=1.25 dpi=96 "
            "map-current=false revision=3\n");

  // Without an owner: nothing written and nothing counted.
  samples.managerRenderingSample(nullptr, 8, false);
  EXPECT_EQ(lines.size(), 1u);

  // A lease that cannot be sampled: every sample field zero.
  auto failing = std::make_shared<failingShellLease>();
  kivsession::ChromeLease lease{currentstate::NewFrontier(), failing, PaneSample()};
  auto owner = NewWorkspaceChromeOwner(f.document, f.arbiter, lease, clock, f.neighbours);
  samples.managerRenderingSample(owner.get(), 9, false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "KIV_MANAGER_SAMPLE pid=42 elapsed-ms=1500 sequence=9 ready=false reason=lease-sample "
            "original-current=false controller-visible=false bounds=0,0,0,0 client-bounds=0,0,0,0 scale=0 dpi=0 "
            "map-current=false revision=0\n");

  for (int i = 0; i < 70; ++i) samples.managerRenderingSample(f.chrome.get(), 10, true);
  EXPECT_EQ(lines.size(), 64u);
}

}  // namespace
}  // namespace kiv::clients::presentation
