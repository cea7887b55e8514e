// The answer check reached the way the task runtime reaches it: through its desktop environment's
// response-surface hook.
#include "clients/presentation/task_hook.h"

#include <gtest/gtest.h>

#include "clients/aitasks/readiness.h"
#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::presentation {
namespace {

TEST(TaskResponseHookTest, TheTaskEnvironmentAsksThePresentationThroughItsHook) {
  auto automation = std::make_shared<fakeTaskAutomation>();
  TaskAnswerFacts facts;
  facts.automation = automation;
  facts.target_visible = true;
  facts.provider = "vnc";
  std::shared_ptr<workspaceChromeOwner> chrome;
  aitasks::DesktopTaskHooks hooks;
  hooks.response_surface_current = TaskResponseSurfaceHook(
      [&](const std::string& run_id) -> std::optional<TaskAnswerFacts> {
        if (run_id != "run-1") return std::nullopt;
        return facts;
      },
      [&](const std::string&) { return chrome; });
  aitasks::RuntimeTaskEnvironment env(nullptr, {}, hooks);
  contract::desktopconnectaiv3::TaskRequest answer;
  answer.RunID = "run-1";
  answer.PromptID = "prompt-1";
  answer.AckToken = "token-1";
  // Native presentation off: a target without a task canvas owner passes, one with it does not.
  EXPECT_TRUE(env.taskResponseSurfaceCurrent("run-1", answer));
  EXPECT_FALSE(env.taskResponseSurfaceCurrent("run-2", answer));
  facts.canvas_owner = true;
  EXPECT_FALSE(env.taskResponseSurfaceCurrent("run-1", answer));

  // With a chrome owner the stored protected capture decides; none is stored here.
  presentationFixture f;
  chrome = f.chrome;
  facts.canvas_owner = false;
  facts.provider = "rdp";
  EXPECT_FALSE(env.taskResponseSurfaceCurrent("run-1", answer));
}

}  // namespace
}  // namespace kiv::clients::presentation
