// Descriptors over many agent lives: every launch (ready, failed at each step, never connecting,
// silent) and every stop gives back what it opened, so a broker that restarts its agent for
// every session does not run out of descriptors.
#include <dirent.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/broker/streamagent/agent_testing.h"
#include "host/broker/streamagent/launch.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
using testing::AgentWorld;

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own
}

void WaitEmpty(AgentWorld& world) {
  for (int i = 0; i < 15000 && !world.Members().empty(); ++i) std::this_thread::sleep_for(2ms);
}

TEST(StreamAgentLaunchDescriptors, AgentLivesLeaveNoDescriptorBehind) {
  AgentWorld world;
  world.Script("ready 64 32\n");
  {  // a first life, so lazily made process-wide things (threads, caches) exist before the count
    auto first = world.Launch();
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
    ASSERT_TRUE((*first)->Stop(ctx).has_value());
  }
  WaitEmpty(world);
  const size_t before = OpenDescriptors();

  for (int round = 0; round < 3; ++round) {
    world.Script("ready 64 32\n");
    auto launched = world.Launch();
    ASSERT_TRUE(launched.has_value()) << launched.error().Text();
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
      ASSERT_TRUE((*launched)->Stop(ctx).has_value());
    }
    launched = Fail(machineservice::ErrAuthorityRefused());  // the agent object goes
    const Error injected = platform::WinError("injected", platform::kErrorBusy);
    for (std::string_view check : StreamAgentLaunchChecks()) {
      if (check == "stream-agent-bootstrap-timeout" || check == "stream-agent-bootstrap-child-current") continue;
      world.env().fail_step = [&](std::string_view at) -> std::optional<Error> {
        if (at == check) return injected;
        return std::nullopt;
      };
      auto failed = world.Launch();
      EXPECT_FALSE(failed.has_value()) << check;
      world.env().fail_step = nullptr;
      WaitEmpty(world);
    }
    for (const char* script : {"absent\n", "silent\n"}) {
      world.Script(script);
      auto failed = world.Launch();
      EXPECT_FALSE(failed.has_value()) << script;
      WaitEmpty(world);
    }
  }
  EXPECT_EQ(OpenDescriptors(), before) << "descriptors left open by agent lives";
}

}  // namespace
}  // namespace kiv::host::broker
