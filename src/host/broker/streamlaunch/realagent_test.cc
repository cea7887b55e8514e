// The broker's stream agent launch with the real KIVHostStreamAgent on an Xvfb console: the
// agent proves the broker, passes its launch checks against this machine's records (the broker
// service, the console session's login state and lock on a bus of the test's own, the desktops
// record), publishes the screen into the section, and injects what the broker hands it into
// the display, where xev sees it.
// The machine and the broker image the test runs as: realhelpers_testing.h.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "host/broker/streamagent/agent.h"
#include "host/broker/streamagent/agent_testing.h"
#include "host/broker/streamagent/launch.h"
#include "host/broker/streamagent/token.h"
#include "host/broker/streamlaunch/realhelpers_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/launchpackage_testing.h"
#include "host/streamtypes/agentrecord.h"
#include "host/streamtypes/framepublish.h"
#include "platform/console/console.h"
#include "platform/console/login_bus_testing.h"
#include "platform/console/logind_lock.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xlib.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/framesection/framesection.h"
#include "platform/process/process.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/service.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing::RunningTool;
using platform::desktop::testing::Xvfb;
using streamtypes::AgentRecord;

// The machine the real agent meets: a console session with a signed-in user on the display,
// the broker as the running KIVHostBroker service, the package with the agent beside the broker.
// The launch world of the broker's own tests on that machine, with the real agent as the
// package's member beside the broker.
class RealAgentWorld {
 public:
  explicit RealAgentWorld(const testing::Machine& m = testing::Machine()) : machine_(m) {
    world_ = std::make_unique<testing::AgentWorld>();
    package_ = std::make_unique<machineservice::testing::OneImagePackage>(machine_.broker_dir(), kStreamAgentImage,
                                                                      KIV_STREAM_AGENT_PROGRAM);
    world_->env().package = package_.get();
    world_->env().platform_root = machine_.root();
    world_->env().pipe_root = machine_.roots().PipeNamespace();
  }
  ~RealAgentWorld() {
    world_.reset();
    std::filesystem::remove(machine_.broker_dir() + "/" + std::string(kStreamAgentImage));
  }

  Result<std::shared_ptr<StreamAgent>> Launch() { return world_->Launch(); }
  bool ok() const { return machine_.ok(); }
  testing::HelperMachine& machine() { return machine_; }
  platform::desktop::testing::Xvfb& xvfb() { return machine_.session_display(); }
  testing::AgentWorld& world() { return *world_; }

 private:
  testing::HelperMachine machine_;
  std::unique_ptr<testing::AgentWorld> world_;
  std::unique_ptr<machineservice::testing::OneImagePackage> package_;
};

// The agent's frame section as a reader maps it: read-only, through the descriptor the broker
// hands readers once the section is sealed.
class SectionReader {
 public:
  explicit SectionReader(StreamAgent& agent) {
    std::lock_guard lock(agent.killMu);
    auto ro = agent.pixels->ReadOnlyDescriptor();
    if (!ro) return;
    fd_ = std::move(*ro);
    auto view = platform::SectionMapping::Map(fd_.get(), streamtypes::kFrameSectionSize, false);
    if (view) view_.emplace(std::move(*view));
  }
  bool ok() const { return view_.has_value(); }
  // The section's state now; a header the reader refuses fails the test.
  platform::SeqlockReadResult State() {
    auto f = streamtypes::ReadFrame(view_->bytes(), pixels_);
    if (!f) {
      ADD_FAILURE() << "a frame the reader refuses: " << f.error().Text();
      return platform::SeqlockReadResult::kWriting;
    }
    if (f->state == platform::SeqlockReadResult::kCopied) frame_ = *f;
    return f->state;
  }
  // Waits until the section is in that state.
  bool WaitFor(platform::SeqlockReadResult want) {
    for (int i = 0; i < 1000; ++i) {
      if (State() == want) return true;
      std::this_thread::sleep_for(10ms);  // bound for the agent's capture cadence
    }
    return false;
  }
  // The last frame copied, and its pixels.
  const std::optional<streamtypes::FrameCopy>& frame() const { return frame_; }
  const Bytes& pixels() const { return pixels_; }
  uint8_t counter_low() const { return uint8_t(view_->bytes()[0]); }

 private:
  durable::UniqueFd fd_;
  std::optional<platform::SectionMapping> view_;
  Bytes pixels_;
  std::optional<streamtypes::FrameCopy> frame_;
};

// Waits until a client (xev) takes the root window's key presses.
bool KeysWatched(Display* d) {
  for (int i = 0; i < 1000; ++i) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, DefaultRootWindow(d), &a);
    if ((a.all_event_masks & KeyPressMask) != 0) return true;
    std::this_thread::sleep_for(10ms);  // bound for xev's start
  }
  return false;
}

// A controlling grant on the default desktop, as the grant path builds it.
AgentRecord ControllingGrant(const StreamAgent& agent) {
  AgentRecord g = agent.base;
  g.operation = streamtypes::kAgentOpGrant;
  g.args = {};
  g.connection.fill(0x5a);
  g.local.fill(0x6b);
  g.enrollment.fill(0x7c);
  g.flags = streamtypes::kGrantFlagDefaultDesktop | streamtypes::kGrantFlagControl;
  g.controlEpoch = 1;
  return g;
}

AgentRecord KeyInput(const AgentRecord& grant, uint32_t scan, bool up) {
  AgentRecord in = grant;
  in.operation = streamtypes::kAgentOpInput;
  in.flags = 0;
  in.kind = 1;
  in.args = {scan, up ? 1u : 0u, 0, 0, 0, 0};
  return in;
}

TEST(RealStreamAgentTest, TheRealAgentIsProvenPublishesTheScreenAndTypesIntoTheDisplay) {
  RealAgentWorld w;
  ASSERT_TRUE(w.ok());
  auto other = platform::desktop::ConnectLocal(w.xvfb().display());
  ASSERT_TRUE(other.has_value());
  platform::desktop::testing::MapTestWindow(other->get(), 0, 0, 100, 60, 0x2468ac);

  auto launched = w.Launch();
  ASSERT_TRUE(launched.has_value()) << launched.error().Text() << " " << machineservice::IPCCheckOf(launched.error());
  std::shared_ptr<StreamAgent> agent = *launched;
  EXPECT_TRUE(agent->GeometryReady());
  EXPECT_EQ(agent->readyWidth, 640u);
  EXPECT_EQ(agent->readyHeight, 480u);
  const pid_t pid = static_cast<pid_t>(agent->instance().PID);
  // No core file: what the process shows of its dump settings to others.
  {
    std::ifstream status("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    bool core_zero = false;
    while (std::getline(status, line)) {
      if (line.rfind("Max core file size", 0) == 0) core_zero = line.find(" 0 ") != std::string::npos;
    }
    EXPECT_TRUE(core_zero) << "the agent's core size limit is 0";
  }

  AgentRecord grant = ControllingGrant(*agent);
  ASSERT_TRUE(agent->command(grant).has_value());
  auto granted = agent->readReply(2s);
  ASSERT_TRUE(granted.has_value()) << granted.error().Text();
  EXPECT_EQ(granted->operation, streamtypes::kAgentOpGrantAcknowledged);
  EXPECT_EQ(granted->sequence, grant.sequence);
  EXPECT_EQ(granted->args[0], 640u);
  EXPECT_EQ(granted->args[1], 480u);

  // A frame of the screen, read through a read-only mapping as a reader gets it.
  SectionReader section(*agent);
  ASSERT_TRUE(section.ok());
  ASSERT_TRUE(section.WaitFor(platform::SeqlockReadResult::kCopied)) << "no frame was published";
  const std::optional<streamtypes::FrameCopy>& frame = section.frame();
  const Bytes& pixels = section.pixels();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.width, 640u);
  EXPECT_EQ(frame->header.height, 480u);
  EXPECT_EQ(frame->header.agent, agent->base.agent);
  EXPECT_EQ(frame->header.desktopEpoch, agent->base.desktopEpoch);
  ASSERT_EQ(pixels.size(), 640u * 480 * 4);
  auto pixel = [&](int x, int y) {
    const size_t i = (static_cast<size_t>(y) * 640 + static_cast<size_t>(x)) * 4;
    return (uint32_t(pixels[i + 2]) << 16) | (uint32_t(pixels[i + 1]) << 8) | uint32_t(pixels[i]);
  };
  EXPECT_EQ(pixel(10, 10), 0x2468acu);
  EXPECT_EQ(pixel(99, 59), 0x2468acu);
  auto shot = platform::desktop::testing::ReadScreenWithXwd(w.xvfb().display());
  ASSERT_TRUE(shot.ok);
  EXPECT_EQ(pixel(300, 300), shot.At(300, 300)) << "the rest of the screen as xwd reads it";

  // A key typed through the broker reaches the display.
  RunningTool xev({"xev", "-root", "-event", "keyboard"}, w.xvfb().display());
  ASSERT_TRUE(xev.ok());
  ASSERT_TRUE(KeysWatched(other->get())) << "xev did not start";
  AgentRecord down = KeyInput(grant, 0x1e, false);  // "a"
  ASSERT_TRUE(agent->command(down).has_value());
  AgentRecord up = KeyInput(grant, 0x1e, true);
  ASSERT_TRUE(agent->command(up).has_value());
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    const std::string out = xev.Output();
    seen = out.find("KeyPress event") != std::string::npos && out.find("keycode 38") != std::string::npos &&
           out.find("KeyRelease event") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(10ms);  // bound for xev's output
  }
  EXPECT_TRUE(seen) << xev.Output();
  // A move to the frame's last pixel lands on the display's last pixel.
  AgentRecord move = grant;
  move.operation = streamtypes::kAgentOpInput;
  move.flags = 0;
  move.kind = 3;  // a pointer move
  move.args = {639, 479, 0, 0, 0, 0};
  ASSERT_TRUE(agent->command(move).has_value());
  bool moved = false;
  for (int i = 0; i < 1000 && !moved; ++i) {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(other->get(), DefaultRootWindow(other->get()), &root, &child, &x, &y, &wx, &wy, &mask);
    moved = x == 639 && y == 479;
    if (!moved) std::this_thread::sleep_for(10ms);  // bound for the injection
  }
  EXPECT_TRUE(moved) << "the pointer did not reach (639, 479)";
  EXPECT_TRUE(agent->Check().has_value()) << "the agent still serves";

  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE(agent->Stop(ctx).has_value());
  EXPECT_FALSE(platform::Process::Open(pid).has_value());
}

// A key held down when its connection retires is released exactly once; a stop is answered,
// and the agent then ends with exit code 0, the only end that gives it.
TEST(RealStreamAgentTest, ARetiredConnectionsHeldKeyIsReleasedOnceAndAServedStopEndsWithZero) {
  RealAgentWorld w;
  ASSERT_TRUE(w.ok());
  auto other = platform::desktop::ConnectLocal(w.xvfb().display());
  ASSERT_TRUE(other.has_value());
  auto launched = w.Launch();
  ASSERT_TRUE(launched.has_value()) << launched.error().Text() << " " << machineservice::IPCCheckOf(launched.error());
  std::shared_ptr<StreamAgent> agent = *launched;
  const pid_t pid = static_cast<pid_t>(agent->instance().PID);
  AgentRecord grant = ControllingGrant(*agent);
  ASSERT_TRUE(agent->command(grant).has_value());
  ASSERT_TRUE(agent->readReply(2s).has_value());

  RunningTool xev({"xev", "-root", "-event", "keyboard"}, w.xvfb().display());
  ASSERT_TRUE(xev.ok());
  ASSERT_TRUE(KeysWatched(other->get())) << "xev did not start";
  // Input counts once capture is proven: the first publication after the grant shows it.
  SectionReader section(*agent);
  ASSERT_TRUE(section.ok());
  ASSERT_TRUE(section.WaitFor(platform::SeqlockReadResult::kCopied));
  AgentRecord down = KeyInput(grant, 0x1e, false);
  ASSERT_TRUE(agent->command(down).has_value());
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  bool pressed = false;
  for (int i = 0; i < 1000 && !pressed; ++i) {
    pressed = count(xev.Output(), "KeyPress event") == 1;
    if (!pressed) std::this_thread::sleep_for(10ms);  // bound for xev's output
  }
  ASSERT_TRUE(pressed) << xev.Output();
  EXPECT_EQ(count(xev.Output(), "KeyRelease event"), 0u);

  AgentRecord retire = agent->base;
  retire.operation = streamtypes::kAgentOpRetire;
  retire.args = {};
  retire.connection = grant.connection;
  ASSERT_TRUE(agent->command(retire).has_value());
  auto retired = agent->readReply(2s);
  ASSERT_TRUE(retired.has_value()) << retired.error().Text();
  EXPECT_EQ(retired->operation, streamtypes::kAgentOpRetired);
  bool released = false;
  for (int i = 0; i < 1000 && !released; ++i) {
    released = count(xev.Output(), "KeyRelease event") >= 1;
    if (!released) std::this_thread::sleep_for(10ms);  // bound for xev's output
  }
  EXPECT_TRUE(released) << xev.Output();

  AgentRecord stop = agent->base;
  stop.operation = 7;
  stop.args = {};
  ASSERT_TRUE(agent->command(stop).has_value());
  auto stopped = agent->readReply(2s);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_EQ(stopped->operation, 8u);
  EXPECT_EQ(stopped->sequence, stop.sequence);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(count(xev.Output(), "KeyRelease event"), 1u) << "one release only";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  (void)agent->Stop(ctx);  // the process is reaped already: only the rest is closed
}

// The agent killed outright, at each point of its life: its retirement leaves no frame in the
// section, and the next launch serves again.
TEST(RealStreamAgentTest, AKilledAgentLeavesNoFrameAndTheNextLaunchServes) {
  enum class KillAt { kAfterReady, kAfterGrant, kWhilePublishing };
  RealAgentWorld w;
  ASSERT_TRUE(w.ok());
  for (KillAt at : {KillAt::kAfterReady, KillAt::kAfterGrant, KillAt::kWhilePublishing}) {
    SCOPED_TRACE(static_cast<int>(at));
    auto launched = w.Launch();
    ASSERT_TRUE(launched.has_value()) << launched.error().Text() << " " << machineservice::IPCCheckOf(launched.error());
    std::shared_ptr<StreamAgent> agent = *launched;
    SectionReader section(*agent);
    ASSERT_TRUE(section.ok());
    if (at != KillAt::kAfterReady) {
      AgentRecord grant = ControllingGrant(*agent);
      ASSERT_TRUE(agent->command(grant).has_value());
      ASSERT_TRUE(agent->readReply(2s).has_value());
    }
    if (at == KillAt::kWhilePublishing) {
      ASSERT_TRUE(section.WaitFor(platform::SeqlockReadResult::kCopied));
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(agent->instance().PID), SIGKILL), 0);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
    EXPECT_TRUE(agent->Stop(ctx).has_value());
    EXPECT_EQ(section.State(), platform::SeqlockReadResult::kEmpty) << "a frame outlived its agent";
    EXPECT_TRUE(w.world().Members().empty());
  }
  // The next launch serves: proven, granted, publishing.
  auto launched = w.Launch();
  ASSERT_TRUE(launched.has_value()) << launched.error().Text();
  std::shared_ptr<StreamAgent> agent = *launched;
  SectionReader section(*agent);
  ASSERT_TRUE(section.ok());
  AgentRecord grant = ControllingGrant(*agent);
  ASSERT_TRUE(agent->command(grant).has_value());
  ASSERT_TRUE(agent->readReply(2s).has_value());
  EXPECT_TRUE(section.WaitFor(platform::SeqlockReadResult::kCopied));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE(agent->Stop(ctx).has_value());
}

// The broker's fence ends a serving agent with exit code 2 and its warning event.
TEST(RealStreamAgentTest, TheFenceEndsAServingAgentWithTwoAndItsWarning) {
  RealAgentWorld w;
  ASSERT_TRUE(w.ok());
  auto launched = w.Launch();
  ASSERT_TRUE(launched.has_value()) << launched.error().Text() << " " << machineservice::IPCCheckOf(launched.error());
  std::shared_ptr<StreamAgent> agent = *launched;
  const pid_t pid = static_cast<pid_t>(agent->instance().PID);
  AgentRecord grant = ControllingGrant(*agent);
  ASSERT_TRUE(agent->command(grant).has_value());
  ASSERT_TRUE(agent->readReply(2s).has_value());
  agent->Fence();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::ifstream events(w.machine().root() + "/var/log/kiv/eventlog/KIVHostStreamAgent.events");
  const std::string text((std::istreambuf_iterator<char>(events)), {});
  // The loop sees the fence itself (46), or a currentness check does first: the capture step's
  // (58), the grant's own right after its reply went out (57), when the fence comes that soon, or
  // the one closing each turn of the loop (41), when the fence lands while a turn is under way.
  const std::string refused = "\"id\":606,\"type\":\"warning\",\"text\":\"KIVHost Stream agent runtime refused: ";
  EXPECT_TRUE(text.find(refused + "native_check=46 native_os=0\"") != std::string::npos ||
              text.find(refused + "native_check=41 native_os=0\"") != std::string::npos ||
              text.find(refused + "native_check=57 native_os=0\"") != std::string::npos ||
              text.find(refused + "native_check=58 native_os=0\"") != std::string::npos)
      << text;
  // Exactly one refusal: the agent ends at the first check that sees the fence.
  size_t refusals = 0;
  for (size_t at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1)) ++refusals;
  EXPECT_EQ(refusals, 1U) << text;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  (void)agent->Stop(ctx);  // the process is reaped already: only the rest is closed
}

// The console switching to the secure desktop while a grant is served: the agent withdraws its
// frame and tells the broker the capture target needs replacing.
TEST(RealStreamAgentTest, AnInputDesktopChangeWhileServingWithdrawsTheFrameAndAsksForReplacement) {
  RealAgentWorld w;
  ASSERT_TRUE(w.ok());
  auto launched = w.Launch();
  ASSERT_TRUE(launched.has_value()) << launched.error().Text() << " " << machineservice::IPCCheckOf(launched.error());
  std::shared_ptr<StreamAgent> agent = *launched;
  AgentRecord grant = ControllingGrant(*agent);
  ASSERT_TRUE(agent->command(grant).has_value());
  ASSERT_TRUE(agent->readReply(2s).has_value());
  SectionReader section(*agent);
  ASSERT_TRUE(section.ok());
  ASSERT_TRUE(section.WaitFor(platform::SeqlockReadResult::kCopied));

  ASSERT_TRUE(w.machine().SetInput(platform::desktop::DesktopKind::kWinlogon).has_value());
  auto reply = agent->readReply(10s);
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().Text().find("Stream capture target requires replacement"), std::string::npos)
      << reply.error().Text();
  // The withdrawal wipes the whole section, which may still be under way.
  EXPECT_TRUE(section.WaitFor(platform::SeqlockReadResult::kEmpty))
      << "the frame was not withdrawn: counter " << uint32_t(section.counter_low());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE(agent->Stop(ctx).has_value());
}

// A broker the agent cannot prove gets no answer: the agent ends before it reads the bootstrap,
// and the launch fails with nothing left running.
TEST(RealStreamAgentTest, AServerTheAgentCannotProveAsTheBrokerServiceGetsNoAnswer) {
  struct Case {
    const char* what;
    testing::Machine m;
  };
  std::vector<Case> cases;
  cases.push_back({"the service runs under another account than LocalSystem", testing::Machine()});
  cases.back().m.service_uid = 1;
  cases.push_back({"the service shares its process", testing::Machine()});
  cases.back().m.service_type = 32;
  cases.push_back({"the service is stopping", testing::Machine()});
  cases.back().m.service_state = static_cast<uint32_t>(platform::ServiceState::kStopPending);
  cases.push_back({"the broker's image in another folder", testing::Machine()});
  cases.back().m.service_image = "/opt/elsewhere/KIVHostBroker.exe";
  cases.push_back({"the broker's image named in another case", testing::Machine()});
  cases.back().m.service_image = "";  // set below, beside the agent
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.m.service_image.empty() && std::string(c.what).find("case") != std::string::npos) {
      c.m.service_image = testing::BrokerFolder() + "/kivhostbroker.exe";
    }
    RealAgentWorld w(c.m);
    ASSERT_TRUE(w.ok());
    auto launched = w.Launch();
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(std::string(machineservice::IPCCheckOf(launched.error())).rfind("stream-agent-native-", 0),
              std::string::npos)
        << "no refusal record: " << machineservice::IPCCheckOf(launched.error());
    EXPECT_TRUE(w.world().Members().empty());
  }
}

// The console and desktop checks the agent makes before it binds the desktop, each refused with
// the step it reached, which the broker names.
TEST(RealStreamAgentTest, EachCurrentnessStepTheAgentFailsIsTheRefusalTheBrokerNames) {
  struct Case {
    testing::Machine m;
    const char* check;
  };
  std::vector<Case> cases;
  cases.push_back({testing::Machine(), "stream-agent-native-console-protocol-query"});
  cases.back().m.session_file = false;
  cases.push_back({testing::Machine(), "stream-agent-native-console-protocol"});
  cases.back().m.session_state =
      "UID=0\nUSER=console-user\nACTIVE=1\nSTATE=active\nREMOTE=1\nREALTIME=1700000000000000\n";
  cases.push_back({testing::Machine(), "stream-agent-native-console-state"});
  cases.back().m.session_state = "UID=0\nUSER=console-user\nACTIVE=0\nSTATE=online\nREMOTE=0\nREALTIME=1700000000000000\n";
  cases.push_back({testing::Machine(), "stream-agent-native-console-state"});
  cases.back().m.lock = "";  // the lock state is unknown
  cases.push_back({testing::Machine(), "stream-agent-native-active-console"});
  cases.back().m.seat_active = "8";
  cases.push_back({testing::Machine(), "stream-agent-native-input-desktop-name"});
  cases.back().m.input = platform::desktop::DesktopKind::kWinlogon;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    RealAgentWorld w(c.m);
    ASSERT_TRUE(w.ok());
    auto launched = w.Launch();
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(machineservice::IPCCheckOf(launched.error()), c.check) << launched.error().Text();
    EXPECT_TRUE(w.world().Members().empty());
  }
}

}  // namespace
}  // namespace kiv::host::broker

int main(int argc, char** argv) { return kiv::host::broker::testing::RunFromBrokerImage(argc, argv); }
