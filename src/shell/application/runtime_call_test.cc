#include "shell/application/runtime_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/application/fake_window_testing.h"

namespace kiv::shell::application {
namespace {

std::string Answer(MessageProcessor& p, RuntimeRequest r) {
  auto [result, st] = p.HandleRuntimeCallWithIDs(Context::Background(), r);
  if (st) return result ? "value" : "none";
  return st.error().Text();
}

TEST(MessageProcessor, AMissingWindowFirstThenEveryObjectIsInvalidForNow) {
  FakeWindowApp env;
  auto& p = env.app().Processor();
  // No window at all: the objects that need one fail for the window; the others reach dispatch.
  EXPECT_EQ(Answer(p, {1, 0, {}, "", 0, ""}), "Invalid runtime call: window '' not found");
  EXPECT_EQ(Answer(p, {13, 0, {}, "", 0, ""}), "Invalid runtime call: window '' not found");
  EXPECT_EQ(Answer(p, {-1, 0, {}, "", 0, ""}), "Invalid runtime call: window '' not found");
  EXPECT_EQ(Answer(p, {2, 0, {}, "", 0, ""}), "Invalid runtime call: unknown object 2");
  EXPECT_EQ(Answer(p, {6, 0, {}, "main", 0, ""}), "Invalid runtime call: window 'main' not found");
  EXPECT_EQ(Answer(p, {6, 0, {}, "", 42, ""}), "Invalid runtime call: window '42' not found");
  EXPECT_THAT(env.Errors(), ::testing::ElementsAre("Window ID not found: id=42"));

  WebviewWindowOptions o;
  o.Name = "main";
  auto w = env.app().window_manager().NewWithOptions(o);
  EXPECT_EQ(Answer(p, {13, 0, {}, "", 0, ""}), "Invalid runtime call: unknown object 13");
  EXPECT_EQ(Answer(p, {-1, 0, {}, "", 0, ""}), "Invalid runtime call: unknown object -1");
  EXPECT_EQ(p.getTargetWindow({6, 0, {}, "main", 0, ""}).first, w);
  EXPECT_EQ(p.getTargetWindow({6, 0, {}, "", static_cast<uint32_t>(w->ID()), ""}).first, w);
}

TEST(MessageProcessor, CancelWindowCallsCancelsOnlyThatWindowsCallsOnce) {
  FakeWindowApp env;
  auto& p = env.app().Processor();
  std::vector<std::string> cancelled;
  EXPECT_TRUE(p.BeginCall("a", 1, [&] { cancelled.push_back("a"); }));
  EXPECT_TRUE(p.BeginCall("b", 1, [&] { cancelled.push_back("b"); }));
  EXPECT_TRUE(p.BeginCall("c", 2, [&] { cancelled.push_back("c"); }));
  EXPECT_TRUE(p.BeginCall("d", std::nullopt, [&] { cancelled.push_back("d"); }));
  EXPECT_FALSE(p.BeginCall("a", 3, [&] { cancelled.push_back("a again"); }));
  p.EndCall("b");
  p.CancelWindowCalls(1);
  p.CancelWindowCalls(1);
  p.CancelWindowCalls(7);
  EXPECT_THAT(cancelled, ::testing::ElementsAre("a"));
  EXPECT_EQ(p.runningCalls(), 2u);
  p.EndCall("a");  // already gone: nothing twice
  p.EndCall("c");
  p.EndCall("d");
  EXPECT_EQ(p.runningCalls(), 0u);
}

}  // namespace
}  // namespace kiv::shell::application
