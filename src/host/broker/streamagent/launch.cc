#include "host/broker/streamagent/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/broker/streamagent/token.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/launch.h"
#include "platform/pipe/handles.h"
#include "platform/process/spawn.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using machineservice::BoundaryRefusal;
using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;
using streamtypes::AgentRecord;

namespace {

constexpr std::string_view kChecks[] = {
    "stream-agent-launch-arguments",
    "stream-agent-launch-token",
    "stream-agent-launch-broker",
    "stream-agent-launch-console",
    "stream-agent-launch-desktop",
    "stream-agent-launch-member",
    "stream-agent-launch-publisher",
    "stream-agent-launch-nonce",
    "stream-agent-launch-epoch",
    "stream-agent-launch-pipe",
    "stream-agent-launch-security",
    "stream-agent-launch-mapping",
    "stream-agent-launch-fence",
    "stream-agent-launch-job",
    "stream-agent-launch-limits",
    "stream-agent-launch-thread",
    "stream-agent-launch-restricted-token",
    "stream-agent-launch-attributes",
    "stream-agent-launch-job-attribute",
    "stream-agent-launch-environment",
    "stream-agent-launch-mapping-duplicate",
    "stream-agent-launch-fence-duplicate",
    "stream-agent-launch-context",
    "stream-agent-launch-create-process",
    "stream-agent-launch-job-membership",
    "stream-agent-launch-child-token",
    "stream-agent-launch-child-token-profile",
    "stream-agent-launch-resume",
    "stream-agent-bootstrap-accept",
    "stream-agent-bootstrap-pid",
    "stream-agent-bootstrap-job",
    "stream-agent-bootstrap-token-open",
    "stream-agent-bootstrap-token-profile",
    "stream-agent-bootstrap-peer",
    "stream-agent-bootstrap-times",
    "stream-agent-bootstrap-image",
    "stream-agent-bootstrap-identity",
    "stream-agent-bootstrap-write",
    "stream-agent-bootstrap-timeout",
    "stream-agent-bootstrap-child-current",
};

bool AllZero(std::span<const uint8_t> b) {
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

// The current check and the test seam: Enter sets the check before the step acts.
class Steps {
 public:
  explicit Steps(const StreamAgentLaunchEnvironment& env) : env_(env) {}
  Status Enter(std::string_view check) {
    std::lock_guard lock(mu_);
    check_ = check;
    if (env_.fail_step) {
      if (auto err = env_.fail_step(check)) return Fail(*err);
    }
    return Ok();
  }
  // The bootstrap's steps: asked of the test seam, but the launch's current check stays (an
  // error of the bootstrap without a check of its own is the launch's, under its current check).
  Status Probe(std::string_view check) {
    if (env_.fail_step) {
      if (auto err = env_.fail_step(check)) return Fail(*err);
    }
    return Ok();
  }
  // The launch's error: the current check around the step's error.
  Error Wrap(const std::optional<Error>& cause) {
    std::lock_guard lock(mu_);
    return IPCError(check_, cause ? *cause : ErrAuthorityRefused());
  }

 private:
  const StreamAgentLaunchEnvironment& env_;
  std::mutex mu_;
  std::string_view check_ = kChecks[0];
};

// The bootstrap's one result, delivered once.
struct BootstrapResult {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> result;
};

Status Random(std::array<uint8_t, 16>& out) {
  crypto::RandomFill(std::as_writable_bytes(std::span(out)));
  return Ok();
}

// A memory file is made with mode 0777: before anything else may reach it, the section takes the
// mode it keeps (root's alone, 0600), so no other account can ever reopen it through /proc.
Status RestrictSection(int fd) {
  if (::fchown(fd, 0, 0) != 0) return Fail(platform::ErrnoError("section owner", errno));
  if (::fchmod(fd, 0600) != 0) return Fail(platform::ErrnoError("section mode", errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(platform::ErrnoError("section mode", errno));
  if ((st.st_mode & 07777) != 0600 || st.st_uid != 0 || st.st_gid != 0) {
    return Fail(platform::WinError("section mode", platform::kErrorAccessDenied));
  }
  return Ok();
}

std::string CleanPath(const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); }

// The bootstrap, on its own task; its errors carry their own check names.
Status Bootstrap(const Context& ctx, const StreamAgentLaunchEnvironment& env, Steps& steps, StreamAgent& agent,
                 platform::PipeInstance& pipe, const std::string& program_path) {
  auto step = [&](std::string_view check) -> Status {
    Status s = steps.Probe(check);
    if (!s) return Fail(IPCError(check, s.error()));
    return Ok();
  };
  if (auto s = step("stream-agent-bootstrap-accept"); !s) return s;
  if (auto s = pipe.Accept(ctx, std::chrono::seconds(1)); !s) return Fail(IPCError("stream-agent-bootstrap-accept", s.error()));
  if (auto s = step("stream-agent-bootstrap-pid"); !s) return s;
  const pid_t pid = agent.process->pid();
  auto client = pipe.Peer();
  if (!client || client->pid != pid) return Fail(IPCError("stream-agent-bootstrap-pid", BoundaryRefusal()));
  if (auto s = step("stream-agent-bootstrap-job"); !s) return s;
  auto in = machineservice::CheckInJob(*agent.process, *agent.job);
  if (!in) return Fail(IPCError("stream-agent-bootstrap-job", in.error()));
  if (!*in) return Fail(IPCError("stream-agent-bootstrap-job", BoundaryRefusal()));
  if (auto s = step("stream-agent-bootstrap-token-open"); !s) return s;
  if (auto s = step("stream-agent-bootstrap-token-profile"); !s) return s;
  if (auto s = agent.tokens->VerifyAgent(*agent.process, agent.base.args[4]); !s) {
    return Fail(IPCError("stream-agent-bootstrap-token-profile", s.error()));
  }
  if (auto s = step("stream-agent-bootstrap-peer"); !s) return s;
  if (env.peer_tokens == nullptr) return Fail(IPCError("stream-agent-bootstrap-peer", ErrAuthorityRefused()));
  auto peer = machineservice::processPeer(*env.peer_tokens, static_cast<uint32_t>(pid), machineservice::kProcessQueryLimited,
                                          true);
  if (!peer) return Fail(IPCError("stream-agent-bootstrap-peer", peer.error()));
  if (auto s = step("stream-agent-bootstrap-times"); !s) return s;
  const uint64_t start = agent.process->start();
  if (auto s = step("stream-agent-bootstrap-image"); !s) return s;
  auto image = agent.process->ImagePath();
  if (!image) return Fail(IPCError("stream-agent-bootstrap-image", image.error()));
  if (auto s = step("stream-agent-bootstrap-identity"); !s) return s;
  // Paths name files exactly here: the comparison keeps case.
  if (peer->peer.Instance.Start != start || image->size() >= 32768 || CleanPath(*image) != CleanPath(program_path)) {
    return Fail(IPCError("stream-agent-bootstrap-identity", BoundaryRefusal()));
  }
  if (auto s = agent.childCurrentError(); !s) return s;
  std::lock_guard lock(agent.mu);
  agent.peer = peer->peer;
  if (auto s = step("stream-agent-bootstrap-write"); !s) return s;
  {
    // The section travels on this message alone: the agent made itself undumpable before it
    // opened its pipe, so no process of its account can reach the section through it.
    int section_fd = -1;
    {
      std::lock_guard kill_lock(agent.killMu);
      if (agent.pixels) section_fd = agent.pixels->fd();
    }
    if (section_fd < 0) return Fail(IPCError("stream-agent-bootstrap-write", ErrAuthorityRefused()));
    streamtypes::AgentRecordBytes bytes = streamtypes::EncodeAgentRecord(agent.base);
    const int attached[] = {section_fd};
    if (auto s = pipe.WriteWithDescriptors(bytes.View(), attached, ctx, std::chrono::seconds(2)); !s) {
      return Fail(IPCError("stream-agent-bootstrap-write", s.error()));
    }
  }
  std::array<std::byte, streamtypes::kAgentRecordSize> buf{};
  std::optional<Error> read_error;
  size_t size = 0;
  if (auto m = pipe.Read(buf, ctx, std::chrono::seconds(2)); !m) {
    read_error = m.error();
  } else {
    size = m->size;
  }
  auto geometry = streamtypes::streamAgentBootstrapReply(std::span<std::byte>(buf.data(), size), read_error, agent.base);
  streamtypes::WipeBytes(buf);
  if (!geometry) {
    if (authority::streamSecurityFailure(geometry.error())) agent.nativeProtocolFailed.store(true);
    return Fail(geometry.error());
  }
  agent.readyWidth = geometry->width;
  agent.readyHeight = geometry->height;
  return Ok();
}

}  // namespace

const std::vector<std::string_view>& StreamAgentLaunchChecks() {
  static const std::vector<std::string_view> checks(std::begin(kChecks), std::end(kChecks));
  return checks;
}

std::string StreamAgentPipeName(const std::array<uint8_t, 16>& nonce) {
  return std::string(kStreamAgentPipePrefix) + encoding::HexEncode(ByteView(reinterpret_cast<const std::byte*>(nonce.data()), nonce.size()));
}

Result<std::shared_ptr<StreamAgent>> launchStreamAgent(const Context& ctx, const StreamAgentLaunchEnvironment& env,
                                                       std::shared_ptr<StreamAgentConsole> console,
                                                       const StreamAgentLaunchRequest& request) {
  Steps steps(env);
  auto fail = [&](const std::optional<Error>& cause) -> Result<std::shared_ptr<StreamAgent>> {
    return Fail(steps.Wrap(cause));
  };
#define KIV_STEP(check)                          \
  do {                                           \
    if (Status entered = steps.Enter(check); !entered) return fail(entered.error()); \
  } while (0)

  // 1 to 7: nothing exists yet, so nothing is retired on failure.
  KIV_STEP("stream-agent-launch-arguments");
  if (!console || !console->HasTrackerAndObserver() || env.package == nullptr || env.release < kMinAgentRelease || env.state_schema < kMinAgentStateSchema ||
      request.launch > 1 || AllZero(request.boot) || request.revision == 0 || request.desktopEpoch == 0 ||
      !env.own_token || !env.verify_own_token || !env.broker_instance || !env.session_cgroup || !env.agent_tokens ||
      !env.verify_publisher ||
      env.clock == nullptr) {
    return fail(ErrAuthorityRefused());
  }
  KIV_STEP("stream-agent-launch-token");
  auto own = env.own_token();
  if (!own) return fail(own.error());
  if (auto s = env.verify_own_token(*own); !s) return fail(s.error());
  KIV_STEP("stream-agent-launch-broker");
  auto broker = env.broker_instance();
  if (!broker) return fail(broker.error());
  KIV_STEP("stream-agent-launch-console");
  auto snapshot = console->LatestServing();
  if (!snapshot) return fail(snapshot.error());
  KIV_STEP("stream-agent-launch-desktop");
  const uint32_t session = snapshot->facts.session;
  const auto state = snapshot->facts.state;
  if (session == 0 || session == 0xFFFFFFFFu || (state != 2 && state != 3 && state != 4)) return fail(ErrAuthorityRefused());
  uint32_t desktop = 0;
  if (snapshot->desktop == machineservice::DesktopClass::Default) {
    desktop = streamtypes::kAgentDesktopDefault;
  } else if (snapshot->desktop == machineservice::DesktopClass::Secure) {
    desktop = streamtypes::kAgentDesktopSecure;
  } else {
    return fail(ErrAuthorityRefused());
  }
  std::string dir = env.package->Directory();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string program = dir + "/" + std::string(kStreamAgentImage);
  KIV_STEP("stream-agent-launch-member");
  if (auto s = env.package->RequireMember(kStreamAgentImage); !s) return fail(s.error());
  const platform::PinnedHandle* member = env.package->Member(kStreamAgentImage);
  const platform::PinnedHandle* folder = env.package->Folder();
  if (member == nullptr || folder == nullptr) return fail(ErrAuthorityRefused());
  KIV_STEP("stream-agent-launch-publisher");
  if (auto s = env.verify_publisher(program); !s) return fail(s.error());
  std::array<uint8_t, 16> nonce{}, agent_id{};
  KIV_STEP("stream-agent-launch-nonce");
  if (auto s = Random(nonce); !s) return fail(s.error());
  KIV_STEP("stream-agent-launch-epoch");
  if (auto s = Random(agent_id); !s) return fail(s.error());

  // 8: the agent object; from here on every failure retires it.
  AgentRecord base;
  base.operation = streamtypes::kAgentOpBootstrap;
  base.nonce = nonce;
  base.boot = request.boot;
  base.agent = agent_id;
  base.revision = request.revision;
  base.console = snapshot->generation;
  base.desktopEpoch = request.desktopEpoch;
  base.desktop = desktop;
  base.installation = env.installation;
  base.runtime = request.runtime;
  auto agent = std::make_shared<StreamAgent>(console, env.agent_tokens, *snapshot, base, *env.clock);
  std::unique_ptr<platform::PipeInstance> server;  // the agent's pipe, kept as the agent's
  auto retire = [&](const std::optional<Error>& cause) -> Result<std::shared_ptr<StreamAgent>> {
    Error err = steps.Wrap(cause);
    if (server) agent->pipe = std::move(server);
    auto [stop_ctx, cancel] = WithTimeout(Context::Background(*env.clock), std::chrono::seconds(3));
    if (!agent->Stop(stop_ctx)) platform::EndProcessNow(70);  // neither proven nor retired
    return Fail(std::move(err));
  };
#define KIV_AGENT_STEP(check)                                                              \
  do {                                                                                     \
    if (Status entered = steps.Enter(check); !entered) return retire(entered.error());     \
  } while (0)

  KIV_AGENT_STEP("stream-agent-launch-pipe");
  const std::string pipe_name = StreamAgentPipeName(nonce);
  auto pipe_path = platform::PipePath(env.pipe_root, pipe_name);
  if (!pipe_path) return retire(pipe_path.error());
  KIV_AGENT_STEP("stream-agent-launch-security");
  auto security = agentSecurity();
  if (!security) return retire(security.error());
  {
    platform::PipeServerOptions o;
    o.path = *pipe_path;
    o.access = security->pipe;
    o.max_instances = 1;
    o.first = true;
    o.admit = [](const platform::PeerCredentials& c) { return c.uid == 0; };
    auto created = platform::PipeInstance::Create(o);
    if (!created) return retire(created.error());
    server = std::move(*created);
  }
  KIV_AGENT_STEP("stream-agent-launch-mapping");
  {
    auto section = platform::FrameSection::Create(streamtypes::kFrameSectionSize);
    if (!section) return retire(section.error());
    if (auto s = RestrictSection(section->fd()); !s) return retire(s.error());
    auto wipe = section->MapWritable();
    if (!wipe) return retire(wipe.error());
    std::lock_guard lock(agent->killMu);
    agent->pixels.emplace(std::move(*section));
    agent->pixelsWipe = std::move(*wipe);
  }
  KIV_AGENT_STEP("stream-agent-launch-fence");
  {
    auto fence = platform::FenceEvent::Create();
    if (!fence) return retire(fence.error());
    std::lock_guard lock(agent->fenceMu);
    agent->fence.emplace(std::move(*fence));
  }
  KIV_AGENT_STEP("stream-agent-launch-job");
  auto cgroup = env.session_cgroup(session);
  if (!cgroup || cgroup->empty()) return retire(cgroup ? std::optional<Error>() : std::optional<Error>(cgroup.error()));
  {
    Result<platform::Job> job = [&]() -> Result<platform::Job> {
      if (auto mount = platform::UnifiedCgroupMount()) {
        if (auto in_session = machineservice::NewKillJob(*mount + *cgroup)) return in_session;
      }
      return machineservice::NewKillJob();
    }();
    if (!job) return retire(job.error());
    std::lock_guard lock(agent->killMu);
    agent->job.emplace(std::move(*job));
  }
  KIV_AGENT_STEP("stream-agent-launch-limits");
  {
    std::lock_guard lock(agent->killMu);
    agent->job->SetKillExitCode(kAgentKillExitCode);
    if (auto s = agent->job->LimitActiveProcesses(1); !s) return retire(s.error());
  }

  // 14 and 15: the creation, on the launch thread.
  KIV_AGENT_STEP("stream-agent-launch-thread");
  std::optional<platform::SuspendedProcess> child;
  Status created = onStreamLaunchThread([&]() -> Status {
    if (auto s = steps.Enter("stream-agent-launch-restricted-token"); !s) return s;
    auto restricted = restrictedStreamAgentToken(env.identity, *own, session, *cgroup);
    if (!restricted) return Fail(restricted.error());
    if (auto s = steps.Enter("stream-agent-launch-attributes"); !s) return s;
    if (auto s = steps.Enter("stream-agent-launch-job-attribute"); !s) return s;
    if (auto s = steps.Enter("stream-agent-launch-environment"); !s) return s;
    auto environment = machineservice::SessionEnvironment(env.platform_root, false);
    if (!environment) return Fail(environment.error());
    // The nonce and the pipe name travel on the command line, which every local user can read
    // through /proc: they are no secret. What keeps another process off the agent's pipe is the
    // pipe's access list (LocalSystem alone) and the bootstrap's proof of the client (its pid,
    // job, token and image), never the name.
    platform::LaunchSpec spec;
    spec.image_fd = member->fd();
    spec.argv = {program,
                 "--agent-pipe",
                 pipe_name,
                 "--broker",
                 fmt::format("{}:{:x}", broker->PID, broker->Start),
                 "--nonce",
                 encoding::HexEncode(ByteView(reinterpret_cast<const std::byte*>(nonce.data()), nonce.size()))};
    spec.env = std::move(*environment);
    spec.cwd_fd = folder->fd();
    spec.user = restricted->user;
    spec.drop_all_capabilities = true;
    if (auto s = steps.Enter("stream-agent-launch-mapping-duplicate"); !s) return s;
    durable::UniqueFd fence_reader;
    if (auto s = steps.Enter("stream-agent-launch-fence-duplicate"); !s) return s;
    {
      std::lock_guard lock(agent->fenceMu);
      auto reader = agent->fence->ReaderDescriptor();
      if (!reader) return Fail(reader.error());
      fence_reader = std::move(*reader);
    }
    spec.place = {{fence_reader.get(), kAgentFenceDescriptor}};
    // The placed fence is all the agent starts with of the broker's: its standard streams are
    // /dev/null and every other descriptor is closed at exec. The section is not placed: a
    // process is dumpable from its exec until its own code runs, and a descriptor it holds then
    // could be reopened through /proc by any process of its account.
    spec.inherit_nothing = true;
    if (auto s = steps.Enter("stream-agent-launch-context"); !s) return s;
    if (auto e = ctx.Err()) return Fail(*e);
    if (auto s = agent->recheckStandby(); !s) return s;
    if (auto s = steps.Enter("stream-agent-launch-create-process"); !s) return s;
    {
      std::lock_guard lock(agent->killMu);
      spec.job = &*agent->job;
      auto [create_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
      auto suspended = platform::CreateSuspended(create_ctx, spec);
      if (!suspended) return Fail(suspended.error());
      child.emplace(std::move(*suspended));
      auto pinned = platform::Process::OpenChild(child->pid());
      if (!pinned) return Fail(pinned.error());
      agent->process.emplace(std::move(*pinned));
    }
    if (auto s = steps.Enter("stream-agent-launch-job-membership"); !s) return s;
    {
      std::lock_guard lock(agent->killMu);
      auto in = machineservice::CheckInJob(*agent->process, *agent->job);
      if (!in) return Fail(in.error());
      if (!*in) return Fail(BoundaryRefusal());
    }
    if (auto s = steps.Enter("stream-agent-launch-child-token"); !s) return s;
    if (auto s = steps.Enter("stream-agent-launch-child-token-profile"); !s) return s;
    if (auto s = env.agent_tokens->VerifyAgent(child->process(), session); !s) return s;
    // 13: the bootstrap arguments name the section's attachment and the placed fence.
    agent->base.args = streamtypes::BootstrapArgsWords(
        {platform::AttachedHandle(kAgentSectionAttachment), platform::PlacedHandle(kAgentFenceDescriptor), session,
         request.launch});
    if (auto s = agent->recheckStandby(); !s) return s;
    if (auto s = steps.Enter("stream-agent-launch-resume"); !s) return s;
    auto [resume_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
    if (auto s = child->Resume(resume_ctx); !s) return s;
    return Ok();
  });
  if (child) {
    // The resumed child is the agent's now (reaped by Stop); one never resumed is killed here.
    if (child->process().pid() > 0 && agent->process) {
      (void)child->TakeProcess();
    }
    child.reset();
  }
  if (!created) return retire(created.error());

  // 16 and 17: the bootstrap on its own task, watched every 100 ms.
  auto result = std::make_shared<BootstrapResult>();
  platform::PipeInstance* pipe = server.get();
  auto [boot_ctx, boot_cancel] = WithTimeout(ctx, std::chrono::seconds(3));
  std::thread task([&, result, boot_ctx = boot_ctx] {
    Status s = Bootstrap(boot_ctx, env, steps, *agent, *pipe, program);
    std::lock_guard lock(result->mu);
    result->result = std::move(s);
    result->cv.notify_all();
  });
  auto wait_result = [&]() -> Status {
    std::unique_lock lock(result->mu);
    result->cv.wait(lock, [&] { return result->result.has_value(); });
    return *result->result;
  };
  // The bootstrap's end, when its time ran out or the caller gave up: reported as the time-out
  // whatever the task's own last step then failed with (it failed because the time ran out).
  auto timed_out = [&](const Status& s) {
    (void)steps.Enter("stream-agent-bootstrap-timeout");
    Error timeout =
        machineservice::IPCError("stream-agent-bootstrap-timeout", ctx.Err() ? *ctx.Err() : DeadlineExceeded());
    return retire(s ? timeout : Error::Join({timeout, s.error()}));
  };
  for (;;) {
    std::unique_lock lock(result->mu);
    auto [tick, cancel_tick] = WithTimeout(boot_ctx, std::chrono::milliseconds(100));
    (void)tick.Wait(lock, result->cv, [&] { return result->result.has_value(); });
    if (result->result) {
      Status s = *result->result;
      lock.unlock();
      task.join();
      if (!s && boot_ctx.Done()) {
        agent->Fence();
        return timed_out(s);
      }
      if (!s) return retire(s.error());
      if (auto r = agent->recheckStandby(); !r) return retire(r.error());
      (void)steps.Enter("stream-agent-bootstrap-child-current");
      if (!agent->childCurrent()) return retire(ErrAuthorityRefused());
      break;
    }
    lock.unlock();
    if (boot_ctx.Done()) {
      agent->Fence();
      (void)pipe->Close();
      Status s = wait_result();
      task.join();
      return timed_out(s);
    }
    if (auto r = agent->recheckStandby(); !r) {
      (void)pipe->Close();
      Status s = wait_result();
      task.join();
      return retire(s ? r.error() : Error::Join({r.error(), s.error()}));
    }
  }
  // 18: proven. The agent mapped its section before it answered; from here on no writable
  // mapping can be made, and readers may be handed read-only descriptors.
  Status sealed = Ok();
  {
    std::lock_guard lock(agent->killMu);
    sealed = agent->pixels->SealForReaders();
  }
  if (!sealed) return retire(sealed.error());
  agent->pipe = std::move(server);
  return agent;
#undef KIV_STEP
#undef KIV_AGENT_STEP
}

}  // namespace kiv::host::broker
