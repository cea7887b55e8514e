#include "clients/contract/workspacev3/codec.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace kiv::clients::contract::workspacev3 {
namespace {

TEST(WorkspaceCodec, FocusedSessionID) {
  Layout layout;
  layout.Arrangement = "2x1";
  layout.DevicePixelRatio = 1.25;
  layout.Canvases = {{"s1", 3, "native", Rect{0, 0, 800, 600.5}}};
  layout.Regions = {{"", "hud", Rect{1, 2, 3, 4}}, {"r-1", "toast", Rect{5, 6, 7, 8}}};
  EXPECT_EQ(json::Encode(EncodeLayout(layout), {}),
            R"({"arrangement":"2x1","devicePixelRatio":1.25,"modal":false,"canvases":[{"sessionId":"s1","generation":3,)"
            R"("kind":"native","rect":{"left":0,"top":0,"width":800,"height":600.5}}],"regions":[{"kind":"hud","rect":)"
            R"({"left":1,"top":2,"width":3,"height":4}},{"id":"r-1","kind":"toast","rect":{"left":5,"top":6,"width":7,"height":8}}]})");
  layout.FocusedSessionID = "s1";
  EXPECT_NE(json::Encode(EncodeLayout(layout), {}).find(R"("arrangement":"2x1","focusedSessionId":"s1",)"),
            std::string::npos);

  HistoricalLayout historical;
  historical.Arrangement = "tabs";
  EXPECT_EQ(json::Encode(EncodeHistoricalLayout(historical), {}).find("focusedSessionId"), std::string::npos);
  historical.FocusedSessionID = "";
  EXPECT_NE(json::Encode(EncodeHistoricalLayout(historical), {}).find(R"("focusedSessionId":"")"), std::string::npos);
}

TEST(WorkspaceCodec, HeadAndAllocation) {
  EXPECT_EQ(json::Encode(EncodeHead(Head{1, 2, 3}), {}),
            R"({"admittedGeneration":1,"committedGeneration":2,"authorityRevision":3})");
  EXPECT_EQ(json::Encode(EncodeFocusAllocationRef({"canvas-coordinator", "9", "doc-1", 5, "s1", 3}), {}),
            R"({"issuer":"canvas-coordinator","resourceId":"9","documentId":"doc-1","documentEpoch":5,"sessionId":"s1","generation":3})");
}

}  // namespace
}  // namespace kiv::clients::contract::workspacev3
