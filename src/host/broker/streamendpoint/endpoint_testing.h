// Shared by the stream endpoint tests: a stream agent, worker control and peer authentication
// that state their answers, and a fixture that runs the fake worker and link runtime programs
// against a real endpoint on real pipes.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "host/broker/streamendpoint/endpoint.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "host/streamtypes/framelayout.h"
#include "platform/framesection/framesection.h"
#include "platform/process/spawn.h"

namespace kiv::host::broker::endpointtest {

namespace fs = std::filesystem;

inline const machineservice::ConsoleIdentity kWorkerIdentity{"S-1-5-80-11-22-33-44-55", "S-1-5-5-0-70", 0, 70};
inline const machineservice::ConsoleIdentity kLinkIdentity{"S-1-5-80-66-77-88-99-10", "S-1-5-5-0-90", 0, 90};
inline const machineservice::ConsoleIdentity kStranger{"S-1-5-21-9-9-9-1001", "S-1-5-5-0-5", 1, 5};

// uid 0 is "S-1-5-18"; any other uid N is "S-1-5-21-1-2-3-N".
class tableIdentity final : public machineservice::PipeIdentity {
 public:
  Result<std::vector<Principal>> Resolve(std::string_view sid) const override {
    if (sid == "S-1-5-18") return std::vector<Principal>{{Principal::Kind::User, 0}};
    std::string_view prefix = "S-1-5-21-1-2-3-";
    if (sid.substr(0, prefix.size()) != prefix) return Fail(Error::New("unknown SID"));
    return std::vector<Principal>{{Principal::Kind::User, uint32_t(std::stoul(std::string(sid.substr(prefix.size()))))}};
  }
  Result<std::string> UserSID(uid_t uid) const override {
    return uid == 0 ? std::string("S-1-5-18") : "S-1-5-21-1-2-3-" + std::to_string(uid);
  }
  Result<std::vector<std::string>> SIDsOf(const platform::PeerCredentials& peer) const override {
    return std::vector<std::string>{*UserSID(peer.uid)};
  }
};

inline uint64_t TickNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
}

// The agent: every check passes unless told otherwise; counts what the endpoint asked.
class fakeAgent final : public streamEndpointAgent {
 public:
  std::atomic<bool> security_failed{false};
  std::atomic<int> fences{0}, inputs{0}, drains{0}, retirements{0}, views{0};
  std::atomic<bool> refuse_input{false};
  std::atomic<bool> refuse_pixels_check{false};
  std::atomic<bool> refuse_retirement{false};

  bool SecurityFailed() const override { return security_failed.load(); }
  void Fence() override { ++fences; }
  Result<streamtypes::StreamConsoleSnapshot> checkWorkerPixelsObservation(const machineservice::Frame&) override {
    if (refuse_pixels_check) return Fail(machineservice::ErrAuthorityRefused());
    return streamtypes::StreamConsoleSnapshot{};
  }
  Result<streamtypes::StreamConsoleSnapshot> viewConnectionWithBindingObservation(
      const machineservice::Frame&, const machineservice::Nonce& c) override {
    ++views;
    if (c[0] != 0x11) return Fail(machineservice::ErrAuthorityRefused());
    return streamtypes::StreamConsoleSnapshot{};
  }
  Status InputConnection(const Context&, const machineservice::Nonce&, uint32_t,
                         const std::array<uint32_t, 3>&) override {
    ++inputs;
    if (refuse_input) return Fail(machineservice::ErrAuthorityRefused());
    return Ok();
  }
  Status RetireConnection(const Context&, const machineservice::Nonce&) override {
    ++drains;
    return Ok();
  }
  Status retirementBinding(const machineservice::Frame&) override { return Ok(); }
  // Runs inside the session retirement, with the context the endpoint handed the agent.
  std::function<Status(const Context&)> on_retire_session;
  Status retireSessionPeers(const Context& ctx, const machineservice::Frame&) override {
    ++retirements;
    if (refuse_retirement) return Fail(machineservice::ErrAuthorityRefused());
    if (on_retire_session) return on_retire_session(ctx);
    return Ok();
  }
  // The frame section with its magic, sealed for readers and handed out read-only.
  Result<streamWorkerPixels> workerPixels(StreamWorker&, const machineservice::Frame&) override {
    auto section = platform::FrameSection::Create(streamtypes::kFrameSectionSize);
    if (!section) return Fail(section.error());
    {
      auto map = section->MapWritable();
      if (!map) return Fail(map.error());
      std::memcpy(map->data() + streamtypes::kFrameSectionMagicOffset, streamtypes::kFrameSectionMagic.data(),
                  streamtypes::kFrameSectionMagic.size());
    }
    if (Status s = section->SealForReaders(); !s) return Fail(s.error());
    auto ro = section->ReadOnlyDescriptor();
    if (!ro) return Fail(ro.error());
    streamWorkerPixels out;
    out.section = ro->Release();
    out.pixels.agent.fill(0xA6);
    out.pixels.console = 5;
    out.pixels.desktop = 1;
    out.pixels.width = 1280;
    out.pixels.height = 720;
    return out;
  }
};

// Worker control for a process the test started into a job: the service runs it until it has
// exited and been reaped by the test.
class fakeWorkerSystem final : public streamWorkerSystem {
 public:
  std::mutex mu;
  std::string package;               // the directory the worker is pinned from
  std::optional<platform::Job> job;  // handed over once
  pid_t pid = 0;
  std::optional<uint32_t> exit_code;
  bool killed = false;  // ended by a signal
  std::vector<std::string> stages;
  machineservice::ConsoleIdentity identity = kWorkerIdentity;

  Status VerifyServiceToken() override { return Ok(); }
  Status VerifyPackage() override { return Ok(); }
  std::string PackageDirectory() override { return package; }
  Result<platform::ServiceStatus> QueryStatus() override {
    std::lock_guard l(mu);
    Reap();
    platform::ServiceStatus s;
    if (exit_code) {
      s.state = static_cast<uint32_t>(platform::ServiceState::kStopped);
      s.service_exit_code = *exit_code;
      s.win32_exit_code = *exit_code == 0 ? 0 : 1066;
    } else {
      s.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
      s.pid = uint32_t(pid);
    }
    return s;
  }
  Status StartService() override { return Ok(); }
  void ControlStop() override {}
  Result<machineservice::ProcessPeerResult> ServicePeer(uint32_t p, uint32_t) override {
    std::lock_guard l(mu);
    if (p != uint32_t(pid)) return Fail(machineservice::IPCError("scm-service-pid"));
    auto process = platform::Process::Open(pid_t(p));
    if (!process) return Fail(process.error());
    machineservice::ProcessPeerResult r{machineservice::Peer{}, std::move(*process)};
    r.peer.Instance = machineservice::Instance{p, r.process.start()};
    r.peer.Identity = identity;
    r.peer.roles.Set(machineservice::Role::Worker);
    return r;
  }
  Result<platform::Job> JobFor(const platform::Process&) override {
    std::lock_guard l(mu);
    if (!job) return Fail(machineservice::ErrAuthorityRefused());
    platform::Job j = std::move(*job);
    job.reset();
    return j;
  }
  Result<uint32_t> ExitCode(const platform::Process&) override {
    std::lock_guard l(mu);
    Reap();
    if (!exit_code) return Fail(Error::New("running"));
    return *exit_code;
  }
  void TraceStage(std::string_view stage) override {
    std::lock_guard l(mu);
    stages.emplace_back(stage);
  }
  // The exit of the worker, once it has ended (a kill reads as the worker's kill code).
  void Reap() {
    if (exit_code || pid <= 0) return;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      killed = !WIFEXITED(status);
      exit_code = killed ? kStreamWorkerKillExitCode : uint32_t(WEXITSTATUS(status));
    }
  }
  // The worker's end as fakeProcess::Wait reports it, once reaped here.
  std::optional<int> Ended() {
    std::lock_guard l(mu);
    Reap();
    if (!exit_code) return std::nullopt;
    return killed ? -1 : int(*exit_code);
  }
};

// Peer authentication that takes the kernel's word for who sent each message, and the
// service manager's record as the test states it.
class fakePeerSystem final : public streamPeerSystem {
 public:
  std::mutex mu;
  std::string package;
  pid_t worker_pid = 0;
  pid_t runtime_pid = 0;  // RUZOzar's registered process
  uint32_t runtime_state = static_cast<uint32_t>(platform::ServiceState::kRunning);
  bool pipe_security = true;

  Status VerifyServiceToken() override { return Ok(); }
  Status VerifyPipeSecurity(machineservice::ServerPipe&, std::string_view) override {
    if (!pipe_security) return Fail(machineservice::IPCError("pipe-create-dacl"));
    return Ok();
  }
  Result<uint32_t> ClientProcessId(machineservice::ServerPipe& pipe) override {
    auto peer = pipe.PeerCredentials();
    if (!peer) return Fail(machineservice::ErrAuthorityRefused());
    return uint32_t(peer->pid);
  }
  Result<platform::Process> OpenProcess(uint32_t pid) override { return platform::Process::Open(pid_t(pid)); }
  Result<std::string> ImagePath(const platform::Process& p) override { return p.ImagePath(); }
  Result<machineservice::Peer> MessageRole(machineservice::ServerPipe& pipe, bool worker) override {
    auto sender = pipe.LastSender();
    if (!sender) return Fail(machineservice::IPCError("stream-message-impersonate"));
    std::lock_guard l(mu);
    machineservice::Peer p;
    const bool is_worker = sender->pid == worker_pid;
    p.Identity = is_worker ? kWorkerIdentity : kLinkIdentity;
    if (worker != is_worker)
      return Fail(machineservice::IPCError("stream-message-validation", machineservice::ErrAuthorityRefused()));
    return p;
  }
  Result<machineservice::Peer> ServicePeer(std::string_view service, uint32_t pid) override {
    std::lock_guard l(mu);
    const pid_t registered = service == machineservice::kRuntimeServiceName ? runtime_pid : worker_pid;
    if (pid_t(pid) != registered) return Fail(machineservice::IPCError("scm-service-pid"));
    auto start = platform::ReadStartTick(pid_t(pid));
    if (!start) return Fail(machineservice::IPCError("process-open", start.error()));
    machineservice::Peer p;
    p.Instance = machineservice::Instance{pid, *start};
    p.Identity = service == machineservice::kRuntimeServiceName ? kLinkIdentity : kWorkerIdentity;
    p.roles.Set(service == machineservice::kRuntimeServiceName ? machineservice::Role::Runtime
                                                               : machineservice::Role::Worker);
    return p;
  }
  Result<platform::ServiceStatus> QueryService(std::string_view) override {
    std::lock_guard l(mu);
    platform::ServiceStatus s;
    s.state = runtime_state;
    s.pid = uint32_t(runtime_pid);
    return s;
  }
  std::string PackageDirectory() override { return package; }
};

inline machineservice::Frame LeaseFrame() {
  machineservice::Frame f;
  f.Operation = 1;
  f.Mode = 2;
  f.Epoch.fill(0xE1);
  f.Revision = 7;
  f.Generation = 9;
  return f;
}

inline std::string Hex(const machineservice::Nonce& n) {
  std::string s;
  for (uint8_t b : n) s += fmt::format("{:02x}", b);
  return s;
}

// A spawned fake peer program and its log.
struct fakeProcess {
  pid_t pid = 0;
  std::string log;
  bool reaped = false;
  int exit_code = -1;
  // When another part of the test reaps the process (the worker's service record), its word.
  std::function<std::optional<int>()> reaper;

  std::vector<std::string> Lines() const {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Dump() const {
    std::string out;
    for (const std::string& l : Lines()) out += l + "; ";
    return out;
  }
  // Waits for the program to end (at most 20 s) and returns its exit code (-1: killed).
  int Wait() {
    if (reaped) return exit_code;
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
      if (reaper) {
        if (std::optional<int> code = reaper()) {
          reaped = true;
          exit_code = *code;
          return exit_code;
        }
      } else if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code;
      }
      ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    reaped = true;
    return -2;
  }
};

class endpointFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kseXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/pkg");
    // The link runtime must run as kiv-ruri.exe of the package.
    fs::copy_file(KIV_STREAM_FAKE_PEER, root_ + "/pkg/kiv-ruri.exe");
    fs::permissions(root_ + "/pkg/kiv-ruri.exe", fs::perms::owner_all);
    peers_.package = root_ + "/pkg";
    system_.package = root_ + "/pkg";
    // A case of a table starts afresh.
    {
      std::lock_guard l(system_.mu);
      system_.job.reset();
      system_.pid = 0;
      system_.exit_code.reset();
      system_.killed = false;
      system_.stages.clear();
    }
    {
      std::lock_guard l(peers_.mu);
      peers_.worker_pid = peers_.runtime_pid = 0;
    }
    worker_proc_ = fakeProcess{};
    link_proc_ = fakeProcess{};
    remaining_ms_ = 4000;
    lease_ = LeaseFrame();
    {
      std::lock_guard l(mu_);
      refusals_.clear();
    }
  }
  void TearDown() override {
    endpoint_.reset();
    for (fakeProcess* p : {&worker_proc_, &link_proc_}) {
      if (p->pid > 0 && !p->reaped) {
        ::kill(p->pid, SIGKILL);
        ::waitpid(p->pid, nullptr, 0);
      }
    }
    worker_.reset();
    fs::remove_all(root_);
  }

  // Starts a fake peer. `known` runs with the child's pid before the child may exec: as a
  // service manager knows its service's process before that process runs, so a peer that
  // connects at once is already recorded (the child waits before exec until `known` returned).
  fakeProcess Spawn(const std::string& image, std::vector<std::string> args, platform::Job* job,
                    const std::function<void(pid_t)>& known = nullptr) {
    fakeProcess p;
    p.log = root_ + "/log-" + std::to_string(++spawned_);
    platform::SpawnSpec spec;
    spec.image_path = image;
    spec.argv = {image};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.argv.insert(spec.argv.begin() + 2, p.log);
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return p;
    }
    spec.join = [job, wait = gate[0]] {
      char go = 0;
      while (::read(wait, &go, 1) < 0 && errno == EINTR) {
      }
      return job != nullptr ? job->JoinFromChild() : 0;
    };
    auto child = platform::Spawn(spec);
    ::close(gate[0]);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().Text());
    if (child) {
      p.pid = child->pid();
      if (job != nullptr) (void)job->Assign(p.pid);
      if (known) known(p.pid);
    }
    // Other threads' children may hold the write end until their exec: a byte, not its close,
    // lets this child go.
    const char go = 1;
    (void)!::write(gate[1], &go, 1);
    ::close(gate[1]);
    if (!child) return p;
    (void)child->WaitExec(Context::Background(), "fake peer");
    return p;
  }

  // Starts the fake worker (in its job, pinned as the service's process) with its steps.
  void StartWorker(std::vector<std::string> steps) {
    std::vector<std::string> args = {"worker", root_};
    args.insert(args.end(), steps.begin(), steps.end());
    StartWorkerProgram(args);
  }
  // The fake peer program with these arguments, as the pinned worker.
  void StartWorkerProgram(const std::vector<std::string>& args) {
    auto job = platform::Job::Create(true);
    ASSERT_TRUE(job.has_value());
    auto held = std::make_unique<platform::Job>(std::move(*job));
    worker_proc_ = Spawn(KIV_STREAM_FAKE_PEER, args, held.get(), [this](pid_t pid) {
      std::lock_guard l(peers_.mu);
      peers_.worker_pid = pid;
    });
    ASSERT_GT(worker_proc_.pid, 0);
    worker_proc_.reaper = [this] { return system_.Ended(); };
    {
      std::lock_guard l(system_.mu);
      system_.pid = worker_proc_.pid;
      system_.job.emplace(std::move(*held));
    }
    auto pinned = PinStreamWorker(system_, uint32_t(worker_proc_.pid));
    ASSERT_TRUE(pinned.has_value()) << pinned.error().Text();
    worker_ = *pinned;
  }

  // Starts the fake link runtime against the lease of `lease`; registered as RUZOzar's process
  // unless told otherwise.
  void StartLink(std::vector<std::string> steps, bool registered = true, bool from_package = true) {
    const machineservice::Frame lease = LeaseFrame();
    std::vector<std::string> args = {"link", root_, Hex(lease.Epoch), std::to_string(lease.Revision),
                                     std::to_string(lease.Generation)};
    args.insert(args.end(), steps.begin(), steps.end());
    link_proc_ = Spawn(from_package ? root_ + "/pkg/kiv-ruri.exe" : std::string(KIV_STREAM_FAKE_PEER), args, nullptr,
                       [this, registered](pid_t pid) {
                         if (!registered) return;
                         std::lock_guard l(peers_.mu);
                         peers_.runtime_pid = pid;
                       });
  }

  streamEndpointMachine Machine() {
    streamEndpointMachine m;
    m.pipes = machineservice::PipeEnvironment{root_, &identity_, &SystemClock()};
    m.runtime_sid = "S-1-5-21-1-2-3-54321";
    m.worker_sid = "S-1-5-21-1-2-3-54322";
    m.peers = &peers_;
    m.verifyServiceToken = [] { return Ok(); };
    m.random = [this]() -> Result<machineservice::Nonce> {
      machineservice::Nonce n;
      n.fill(uint8_t(++draws_));
      return n;
    };
    m.tick = TickNow;
    m.reportRefusal = [this](const Error& e) {
      std::lock_guard l(mu_);
      refusals_.push_back(machineservice::IPCCheckOf(e));
    };
    m.reportOFF = [this](const Error&) { ++offs_; };
    return m;
  }

  WithStreamEndpointLease Lease() {
    return [this](const streamtypes::StreamConsoleSnapshot&,
                  const std::function<Status(const machineservice::Frame&, Duration)>& fn) -> Status {
      if (lease_refused_) return Fail(Error::New("no lease"));
      return fn(lease_, std::chrono::milliseconds(remaining_ms_.load()));
    };
  }

  StreamEndpoint::created Create() {
    return StreamEndpoint::NewStreamEndpoint(Context::Background(), root_ + "/pkg", worker_, agent_, Lease(),
                                             Machine());
  }

  // Waits until the endpoint's serving has ended (Close with a bound).
  Status CloseWithin(Duration d) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    return endpoint_->Close(ctx);
  }

  bool Has(const fakeProcess& p, const std::string& line) const {
    for (const std::string& l : p.Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  std::vector<std::string> Refusals() {
    std::lock_guard l(mu_);
    return refusals_;
  }

  std::string root_;
  tableIdentity identity_;
  fakeWorkerSystem system_;
  fakePeerSystem peers_;
  std::shared_ptr<fakeAgent> agent_ = std::make_shared<fakeAgent>();
  std::shared_ptr<StreamWorker> worker_;
  std::shared_ptr<StreamEndpoint> endpoint_;
  fakeProcess worker_proc_, link_proc_;
  machineservice::Frame lease_ = LeaseFrame();
  std::atomic<int64_t> remaining_ms_{4000};
  std::atomic<bool> lease_refused_{false};
  std::atomic<int> draws_{0};
  std::atomic<int> offs_{0};
  int spawned_ = 0;
  std::mutex mu_;
  std::vector<std::string> refusals_;
};

}  // namespace kiv::host::broker::endpointtest
