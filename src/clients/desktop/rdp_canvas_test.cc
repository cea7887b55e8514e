#include "clients/desktop/rdp_canvas.h"

#include <gtest/gtest.h>

#include "clients/currentstate/frontier.h"

namespace kiv::clients::desktop {
namespace {

struct QuietCanvas final : desktopstate::CanvasHost {
  void Close() override { closed = true; }
  Status CloseError() override { return Ok(); }
  void Revoke(const std::string&, std::uint64_t) override {}
  bool closed = false;
};

TEST(DesktopRDPCanvasTest, ADesktopClientAskingForRDPWithoutACanvasEndsWithRDPDisabled) {
  struct Row {
    const char* name;
    bool wanted;
    bool canvas;
    bool refused;
  } rows[] = {
      {"wanted, no canvas", true, false, true},
      {"wanted, canvas installed", true, true, false},
      {"not wanted", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    desktopstate::Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
    auto canvas = std::make_shared<QuietCanvas>();
    if (row.canvas) runtime.SetRDPCanvas(canvas);
    Status required = requireDesktopRDPCanvas(row.wanted, runtime);
    EXPECT_EQ(!required, row.refused);
    if (row.refused) {
      EXPECT_TRUE(Is(required.error(), ErrRDPCanvasCompositionUnavailable()));
    }
    retireMissingDesktopRDPCanvas(row.wanted, runtime);
    std::vector<std::string> messages = runtime.SessionUnavailableMessages();
    if (row.refused) {
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.front(), kRDPNativeCanvasUnavailable);
    } else {
      EXPECT_TRUE(messages.empty());
      EXPECT_EQ(runtime.RDPState().canvas != nullptr, row.canvas) << "an installed canvas stays";
    }
  }
}

}  // namespace
}  // namespace kiv::clients::desktop
