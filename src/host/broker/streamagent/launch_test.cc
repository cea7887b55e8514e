#include "host/broker/streamagent/launch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "host/broker/streamagent/agent_testing.h"
#include "host/machineservice/ipcchecks.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/framepublish.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
using testing::AgentWorld;

std::string Expected(std::string_view check) {
  return machineservice::IsIPCCheck(check) ? std::string(check) : std::string(machineservice::kUnknownCheck);
}

std::string ProcText(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StreamAgentLaunchTest, ALaunchedAgentIsRestrictedProvenAndRetiredWhole) {
  AgentWorld world;
  world.Script("report\nready 64 32\n");
  auto launched = world.Launch();
  ASSERT_TRUE(launched.has_value()) << launched.error().Text() << " " << machineservice::IPCCheckOf(launched.error());
  std::shared_ptr<StreamAgent> agent = *launched;
  EXPECT_TRUE(agent->GeometryReady());
  EXPECT_TRUE(agent->Check().has_value());
  EXPECT_FALSE(agent->IsFenced());
  const pid_t pid = static_cast<pid_t>(agent->instance().PID);
  ASSERT_GT(pid, 0);

  // The process itself: no capability in any of the three sets, no_new_privs.
  auto status = AgentWorld::Lines("/proc/" + std::to_string(pid) + "/status");
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000000000");
  EXPECT_EQ(status["CapBnd"], "0000000000000000");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  // What it saw of itself: securebits locked, no new process, both handles, its session.
  auto report = AgentWorld::Lines(world.ReportPath(pid));
  EXPECT_EQ(report["Securebits"], "ef");
  EXPECT_EQ(report["fork"], std::to_string(EAGAIN));
  EXPECT_EQ(report["section"], "1");
  EXPECT_EQ(report["fence"], "1");
  EXPECT_NE(report["cgroup"].find(world.session_rel() + "/job-"), std::string::npos) << report["cgroup"];
  // Its command line: the pipe, the broker as pid:hex start, the nonce the pipe name ends with.
  std::string cmdline = ProcText(pid, "cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[1], "--agent-pipe");
  auto self = platform::Process::Self();
  EXPECT_EQ(args[4], fmt::format("{}:{:x}", self->pid(), self->start()));
  EXPECT_EQ(args[5], "--nonce");
  EXPECT_EQ(args[2], std::string(kStreamAgentPipePrefix) + args[6]);
  // The bootstrap named the section's attachment, the placed fence and the session.
  EXPECT_EQ(agent->base.args, (std::array<uint32_t, 6>{1, 0, 4, 0, testing::kTestSession, 0}));
  EXPECT_EQ(agent->base.desktop, streamtypes::kAgentDesktopDefault);

  // The section is sealed for readers now: a reader gets a read-only descriptor.
  durable::UniqueFd reader;
  {
    std::lock_guard lock(agent->killMu);
    ASSERT_TRUE(agent->pixels->sealed_for_readers());
    auto ro = agent->pixels->ReadOnlyDescriptor();
    ASSERT_TRUE(ro.has_value());
    reader = std::move(*ro);
  }
  auto view = platform::SectionMapping::Map(reader.get(), streamtypes::kFrameSectionSize, false);
  ASSERT_TRUE(view.has_value());
  std::memset(agent->pixelsWipe.data() + 200, 0x77, 16);  // something the wipe must take away

  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  ASSERT_TRUE(agent->Stop(ctx).has_value());
  EXPECT_FALSE(platform::Process::Open(pid).has_value());
  EXPECT_TRUE(world.Members().empty());
  bool zero = true;
  for (std::byte b : view->bytes()) zero = zero && b == std::byte{0};
  EXPECT_TRUE(zero) << "the wipe is seen through a remaining reader's mapping";
  EXPECT_TRUE(agent->IsFenced());
  EXPECT_FALSE(agent->Check().has_value());
  EXPECT_TRUE(agent->Stop(ctx).has_value()) << "a second stop succeeds";
}

// Where each open descriptor of a process leads (its /proc fd links), by number.
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    std::filesystem::path target = std::filesystem::read_symlink(e.path(), link_ec);
    if (!link_ec) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

// The agent holds the fence placed for it, the section sent to it, and nothing else of the
// broker's: its standard streams are /dev/null, and no other descriptor, not even one the broker
// left inheritable, is open in it.
TEST(StreamAgentLaunchTest, TheAgentHoldsThePlacedDescriptorsAndNothingElseOfTheBrokers) {
  AgentWorld world;
  world.Script("report\nready 64 32\n");
  int inheritable[2];
  ASSERT_EQ(::pipe(inheritable), 0);  // no close-on-exec
  const std::string leaked = Descriptors(::getpid()).at(inheritable[0]);
  auto launched = world.Launch();
  ::close(inheritable[0]);
  ::close(inheritable[1]);
  ASSERT_TRUE(launched.has_value()) << launched.error().Text() << " " << machineservice::IPCCheckOf(launched.error());
  std::shared_ptr<StreamAgent> agent = *launched;
  const pid_t pid = static_cast<pid_t>(agent->instance().PID);
  ASSERT_GT(pid, 0);
  const std::map<int, std::string> held = Descriptors(pid);
  for (int fd : {0, 1, 2}) {
    ASSERT_EQ(held.count(fd), 1u) << fd;
    EXPECT_EQ(held.at(fd), "/dev/null") << fd;
  }
  auto report = AgentWorld::Lines(world.ReportPath(pid));
  EXPECT_EQ(report["section"], "1");
  EXPECT_EQ(report["fence"], "1");
  EXPECT_EQ(held.count(4), 1u) << "the fence";
  // At its start it held the fence alone: the section came later, on the bootstrap.
  EXPECT_EQ(report["at_start"], "4");
  for (const auto& [fd, target] : held) {
    EXPECT_NE(target, leaked) << "descriptor " << fd << " is the broker's inheritable pipe";
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  ASSERT_TRUE(agent->Stop(ctx).has_value());
}

// The modes of this process's frame sections (its memory files of that name), by descriptor.
std::map<int, std::pair<mode_t, uid_t>> SectionModes() {
  std::map<int, std::pair<mode_t, uid_t>> out;
  for (const auto& [fd, target] : Descriptors(::getpid())) {
    if (target.rfind("/memfd:kiv-frame-section", 0) != 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0) out[fd] = {st.st_mode & 07777, st.st_uid};
  }
  return out;
}

// The section is root's alone, mode 0600, from the step that creates it on: at the next step,
// long before the seal, and as the agent received it (it reports before it answers).
TEST(StreamAgentLaunchTest, TheSectionIsRootsAloneFromItsCreation) {
  AgentWorld world;
  world.Script("report\nready 64 32\n");
  std::map<int, std::pair<mode_t, uid_t>> at_creation;
  world.env().fail_step = [&](std::string_view check) -> std::optional<Error> {
    if (check == "stream-agent-launch-fence") at_creation = SectionModes();
    return std::nullopt;
  };
  auto launched = world.Launch();
  world.env().fail_step = nullptr;
  ASSERT_TRUE(launched.has_value()) << launched.error().Text();
  ASSERT_EQ(at_creation.size(), 1u) << "the section among this process's descriptors";
  EXPECT_EQ(at_creation.begin()->second.first, 0600u) << std::oct << at_creation.begin()->second.first;
  EXPECT_EQ(at_creation.begin()->second.second, 0u);
  const pid_t pid = static_cast<pid_t>((*launched)->instance().PID);
  EXPECT_EQ(AgentWorld::Lines(world.ReportPath(pid))["section_mode"], "600 0");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE((*launched)->Stop(ctx).has_value());
}

TEST(StreamAgentLaunchTest, TheSecureDesktopAndReadyWithoutGeometry) {
  AgentWorld world;
  world.Script("ready15 6\n");
  std::shared_ptr<testing::FixedConsole> secure =
      std::make_shared<testing::FixedConsole>(testing::ServingSnapshot(machineservice::DesktopClass::Secure));
  auto launched = launchStreamAgent(Context::Background(), world.env(), secure, world.request());
  ASSERT_TRUE(launched.has_value()) << launched.error().Text();
  EXPECT_EQ((*launched)->base.desktop, streamtypes::kAgentDesktopSecure);
  EXPECT_FALSE((*launched)->GeometryReady());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE((*launched)->Stop(ctx).has_value());
}

// The frames the agent publishes are read through a read-only mapping, consistent and bound to
// the agent's base record.
TEST(StreamAgentLaunchTest, FramesArriveThroughTheSection) {
  AgentWorld world;
  world.Script("ready 64 32\nframes 3\nreport\n");
  auto launched = world.Launch();
  ASSERT_TRUE(launched.has_value()) << launched.error().Text();
  std::shared_ptr<StreamAgent> agent = *launched;
  const pid_t pid = static_cast<pid_t>(agent->instance().PID);
  for (int i = 0; i < 15000 && !std::filesystem::exists(world.ReportPath(pid)); ++i) std::this_thread::sleep_for(2ms);
  durable::UniqueFd reader;
  {
    std::lock_guard lock(agent->killMu);
    reader = std::move(*agent->pixels->ReadOnlyDescriptor());
  }
  auto view = platform::SectionMapping::Map(reader.get(), streamtypes::kFrameSectionSize, false);
  ASSERT_TRUE(view.has_value());
  Bytes pixels;
  auto frame = streamtypes::ReadFrame(view->bytes(), pixels);
  ASSERT_TRUE(frame.has_value()) << frame.error().Text();
  ASSERT_EQ(frame->state, platform::SeqlockReadResult::kCopied);
  EXPECT_EQ(frame->header.counter, 6u);
  EXPECT_EQ(frame->header.width, 64u);
  EXPECT_EQ(frame->header.agent, agent->base.agent);
  EXPECT_EQ(frame->header.boot, agent->base.boot);
  ASSERT_EQ(pixels.size(), 64u * 32 * 4);
  EXPECT_EQ(pixels.front(), std::byte{3});
  EXPECT_EQ(pixels.back(), std::byte{3});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE(agent->Stop(ctx).has_value());
}

// Every launch step, failed in turn: its check name (or "unknown" outside the vocabulary) and
// its cause, and nothing of the agent left behind.
TEST(StreamAgentLaunchTest, EachStepFailsUnderItsCheckNameAndLeavesNothing) {
  AgentWorld world;
  world.Script("ready 64 32\n");
  const Error injected = platform::WinError("injected", platform::kErrorBusy);
  for (std::string_view check : StreamAgentLaunchChecks()) {
    if (check == "stream-agent-bootstrap-timeout" || check == "stream-agent-bootstrap-child-current") continue;
    SCOPED_TRACE(std::string(check));
    world.env().fail_step = [&](std::string_view at) -> std::optional<Error> {
      if (at == check) return injected;
      return std::nullopt;
    };
    auto launched = world.Launch();
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(machineservice::IPCCheckOf(launched.error()), Expected(check));
    EXPECT_TRUE(platform::IsWinError(launched.error(), platform::kErrorBusy)) << launched.error().Text();
    for (int i = 0; i < 15000 && !world.Members().empty(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(world.Members().empty());
  }
  world.env().fail_step = nullptr;
  auto launched = world.Launch();
  ASSERT_TRUE(launched.has_value()) << "the same world launches when nothing fails";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE((*launched)->Stop(ctx).has_value());
}

// The agent's own answers to its bootstrap: start-up refusals by step, protocol violations.
TEST(StreamAgentLaunchTest, BootstrapAnswers) {
  AgentWorld world;
  struct Case {
    const char* script;
    const char* check;        // the failure's check; nullptr: the launch succeeds
    uint32_t error;           // the Windows error in the cause, 0: none expected
    bool boundary;            // a security failure
  } cases[] = {
      {"refuse 5 14\n", "stream-agent-native-capture-open", 5, false},
      {"refuse 0 3\n", "stream-agent-native-job", 0, true},
      {"refuse 0 36\n", "stream-agent-launch-resume", 0, true},
      {"ready 4097 10\n", "stream-agent-launch-resume", 0, true},
      {"ready15 7\n", "stream-agent-launch-resume", 0, true},
      {"op20\n", "stream-agent-launch-resume", 0, false},
      {"exit 0\n", "stream-agent-launch-resume", 0, false},
      {"ready15 0\n", nullptr, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    world.Script(c.script);
    auto launched = world.Launch();
    if (c.check == nullptr) {
      ASSERT_TRUE(launched.has_value()) << launched.error().Text();
      auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
      EXPECT_TRUE((*launched)->Stop(ctx).has_value());
      continue;
    }
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(machineservice::IPCCheckOf(launched.error()), Expected(c.check)) << launched.error().Text();
    if (c.error != 0) {
      EXPECT_TRUE(platform::IsWinError(launched.error(), c.error));
    }
    EXPECT_EQ(authority::streamSecurityFailure(launched.error()), c.boundary) << launched.error().Text();
    for (int i = 0; i < 15000 && !world.Members().empty(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(world.Members().empty());
  }
}

TEST(StreamAgentLaunchTest, AnAgentThatNeverConnectsOrNeverAnswers) {
  AgentWorld world;
  world.Script("absent\n");
  auto absent = world.Launch();
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(absent.error()), "stream-agent-bootstrap-accept");
  EXPECT_TRUE(platform::IsWinError(absent.error(), platform::kErrorTimeout)) << absent.error().Text();

  world.Script("silent\n");
  auto silent = world.Launch();
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(silent.error()), "stream-agent-launch-resume");
  EXPECT_TRUE(platform::IsWinError(silent.error(), platform::kErrorTimeout)) << silent.error().Text();

  // A caller who gives up while the bootstrap runs: the bootstrap's time-out, whichever sees the
  // end first, the launch or the bootstrap's own step that then fails.
  auto caller = WithCancel(Context::Background());
  const Context& ctx = caller.first;
  const Canceler& cancel = caller.second;
  world.env().fail_step = [&](std::string_view at) -> std::optional<Error> {
    if (at == "stream-agent-bootstrap-accept") cancel();
    return std::nullopt;
  };
  auto late = world.Launch(ctx);
  world.env().fail_step = nullptr;
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(late.error()), "stream-agent-bootstrap-timeout") << late.error().Text();
  EXPECT_TRUE(Is(late.error(), Canceled()));
  for (int i = 0; i < 15000 && !world.Members().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(world.Members().empty());
}

// The pipe's name is public (it is on the agent's command line): a process that connects first
// is found out by its pid, as a security failure, and the agent is retired.
TEST(StreamAgentLaunchTest, AnImpostorOnTheAgentPipeIsASecurityFailure) {
  AgentWorld world;
  world.Script("ready 64 32\n");
  std::unique_ptr<platform::PipeHandle> impostor;
  world.env().fail_step = [&](std::string_view at) -> std::optional<Error> {
    if (at != "stream-agent-launch-resume") return std::nullopt;
    for (const auto& e : std::filesystem::directory_iterator(world.env().pipe_root)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("KIVHost.Service.Stream.Agent.", 0) == 0 && name.find(".lock") == std::string::npos) {
        auto c = platform::ConnectPipe(e.path().string(), Context::Background());
        EXPECT_TRUE(c.has_value());
        if (c) impostor = std::move(*c);
      }
    }
    return std::nullopt;
  };
  auto launched = world.Launch();
  ASSERT_TRUE(impostor);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(launched.error()), "stream-agent-bootstrap-pid");
  EXPECT_TRUE(authority::streamSecurityFailure(launched.error())) << launched.error().Text();
  for (int i = 0; i < 15000 && !world.Members().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(world.Members().empty());
}

// Only LocalSystem may open the agent's pipe at all.
TEST(StreamAgentLaunchTest, TheAgentPipeAdmitsLocalSystemAlone) {
  AgentWorld world;
  world.Script("ready 64 32\n");
  int refused = -1;
  world.env().fail_step = [&](std::string_view at) -> std::optional<Error> {
    if (at != "stream-agent-launch-resume") return std::nullopt;
    for (const auto& e : std::filesystem::directory_iterator(world.env().pipe_root)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("KIVHost.Service.Stream.Agent.", 0) != 0 || name.find(".lock") != std::string::npos) continue;
      pid_t pid = ::fork();
      if (pid == 0) {
        if (::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0) ::_exit(2);
        auto c = platform::ConnectPipe(e.path().string(), Context::Background());
        ::_exit(c ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      refused = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return std::nullopt;
  };
  auto launched = world.Launch();
  EXPECT_EQ(refused, 1) << "another account is refused";
  ASSERT_TRUE(launched.has_value()) << launched.error().Text();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE((*launched)->Stop(ctx).has_value());
}

TEST(StreamAgentLaunchTest, ArgumentsAndDesktop) {
  AgentWorld world;
  world.Script("ready 64 32\n");
  struct Case {
    const char* name;
    void (*change)(StreamAgentLaunchEnvironment&, StreamAgentLaunchRequest&);
    const char* check;
  } cases[] = {
      {"release 20261015", [](StreamAgentLaunchEnvironment& e, StreamAgentLaunchRequest&) { e.release = 20261015; },
       "stream-agent-launch-arguments"},
      {"state schema 2", [](StreamAgentLaunchEnvironment& e, StreamAgentLaunchRequest&) { e.state_schema = 2; },
       "stream-agent-launch-arguments"},
      {"launch flag 2", [](StreamAgentLaunchEnvironment&, StreamAgentLaunchRequest& r) { r.launch = 2; },
       "stream-agent-launch-arguments"},
      {"zero boot", [](StreamAgentLaunchEnvironment&, StreamAgentLaunchRequest& r) { r.boot = {}; },
       "stream-agent-launch-arguments"},
      {"zero revision", [](StreamAgentLaunchEnvironment&, StreamAgentLaunchRequest& r) { r.revision = 0; },
       "stream-agent-launch-arguments"},
  };
  for (const Case& c : cases) {
    AgentWorld w;
    c.change(w.env(), w.request());
    auto launched = w.Launch();
    ASSERT_FALSE(launched.has_value()) << c.name;
    EXPECT_EQ(machineservice::IPCCheckOf(launched.error()), c.check) << c.name;
  }
  auto saver = std::make_shared<testing::FixedConsole>(testing::ServingSnapshot(machineservice::DesktopClass::SecureSaver));
  auto launched = launchStreamAgent(Context::Background(), world.env(), saver, world.request());
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(launched.error()), "stream-agent-launch-desktop");
  // A console without its desktop observer is refused with the arguments, before the console is
  // even asked for its snapshot.
  auto unobserved = std::make_shared<testing::FixedConsole>(testing::ServingSnapshot());
  unobserved->DropObserver();
  auto refused = launchStreamAgent(Context::Background(), world.env(), unobserved, world.request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(refused.error()), "stream-agent-launch-arguments");
}

}  // namespace
}  // namespace kiv::host::broker
