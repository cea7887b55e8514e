// One Stream connection end to end, with the real programs where this build has them:
//   - the console: an Xvfb display, its session, lock state and desktops record (the machine of
//     the broker's real-helper tests);
//   - KIVHostStreamAgent, launched by the broker's own launch code, proving this test program as
//     the running broker service, publishing the console into its frame section and injecting
//     input into the display;
//   - the stream worker runtime in a process of its own (kiv_host_streamworker_e2e_worker): the
//     shadow folder this build lays out, opened by the worker's package checks, the shadow server
//     library serving RDP with TLS and NLA on 127.0.0.1:3391 in this test's network namespace,
//     the agent's section read-only;
//   - the link's worker connection, installing each connection's ticket over the ingress pipe,
//     dialling the worker with the preface and handing the socket out;
//   - Debian's xfreerdp on a display of its own, connecting through a loopback relay to that
//     socket with NLA.
// The broker's part between them is the test's: it hands the worker the agent's section and the
// generation's files (made here with openssl), answers the worker's view requests while the
// agent lives, and passes each input event to the agent as the broker's input path does (kind
// and words unchanged). The link's admission at the broker is the link tests' fake.
//
// A client whose password is one character off fails NLA and is closed; the whole session of the
// right one shows the console exactly in the client's window (xwd reads both displays), follows
// its changes, and a key typed into the client reaches the console (xev). The kill runs end the agent or the
// worker with SIGKILL at a random point of a session, for 20 seeds: each ends the session in its
// stop cause with no frame left in the section, and the next session serves.
//
// The console's lock moves sharing between desktops, one generation each: locked, the default
// desktop's agent withdraws its frame and asks for its replacement; the next generation's agent
// serves the secure display while the real secure notice (started by the broker's notice system)
// proves its banner there, and views are granted only on that proof. A window over the banner
// ends the notice and with it secure sharing. Unlocked, the console's own desktop serves again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/streamagent/agent.h"
#include "host/broker/streamagent/agent_testing.h"
#include "host/broker/streamagent/launch.h"
#include "host/broker/streamlaunch/realhelpers_testing.h"
#include "host/broker/streamnotice/notice.h"
#include "host/broker/streamnotice/noticesystem.h"
#include "host/broker/streamnotice/realnotice_testing.h"
#include "host/devinstall/shadowlayout.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/launchpackage_testing.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/systemidentity_testing.h"
#include "host/shadow/client_testing.h"
#include "host/streamtypes/agentrecord.h"
#include "host/streamtypes/framepublish.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/streamhost/provider_testing.h"
#include "p2p/streamhost/worker.h"
#include "p2p/streamhost/worker_testing.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xlib.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/framesection/framesection.h"
#include "platform/process/process.h"
#include "platform/winerror/winerror.h"

#if !defined(KIV_E2E_WORKER) || !defined(KIV_STREAM_AGENT_PROGRAM) || !defined(KIV_SHADOW_LIBRARY) || \
    !defined(KIV_SECURE_NOTICE_PROGRAM)
#error "the worker process, the agent and notice programs and the shadow libraries are named by the build"
#endif

namespace kiv::host::broker {
namespace {

namespace fs = std::filesystem;
namespace sh = p2p::streamhost;
namespace sc = p2p::streamcredentialv1;
using namespace std::chrono_literals;
using machineservice::DesktopClass;
using machineservice::Instance;
using platform::desktop::testing::RunningTool;
using shadow::testing::ClientWindow;
using shadow::testing::Differs;
using shadow::testing::Output;
using shadow::testing::ReadClientWindow;
using shadow::testing::WindowImage;
using shadow::testing::Relay;
using platform::desktop::testing::Xvfb;
using streamtypes::AgentRecord;
using sc::ID16;
using sc::ID32;

// Port 3391 is the worker's: the test program takes a network namespace of its own.
class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override { ok = sh::testing::EnterOwnNetworkNamespace(); }
  static inline bool ok = false;
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

constexpr char kPassword[] = "Stream-Horse-7-e2e";
constexpr uint64_t kStepReady = 103;
constexpr uint64_t kRequestView = 1;
constexpr uint64_t kRequestInput = 2;

// Polls cond (real time) until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string Hex(const std::array<uint8_t, 16>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// The console machine and the broker's launch of the real agent, the agent's image beside the
// broker's.
class AgentMachine {
 public:
  AgentMachine() {
    world_ = std::make_unique<testing::AgentWorld>();
    package_ = std::make_unique<machineservice::testing::OneImagePackage>(machine_.broker_dir(), kStreamAgentImage,
                                                                      KIV_STREAM_AGENT_PROGRAM);
    world_->env().package = package_.get();
    world_->env().platform_root = machine_.root();
    world_->env().pipe_root = machine_.roots().PipeNamespace();
  }
  ~AgentMachine() {
    world_.reset();
    std::filesystem::remove(machine_.broker_dir() + "/" + std::string(kStreamAgentImage));
  }
  Result<std::shared_ptr<StreamAgent>> Launch() { return world_->Launch(); }
  // The launch of one stream generation's agent on the desktop the broker's serving snapshot
  // names.
  Result<std::shared_ptr<StreamAgent>> LaunchOn(DesktopClass desktop, uint64_t desktop_epoch) {
    auto console = std::make_shared<testing::FixedConsole>(testing::ServingSnapshot(desktop));
    StreamAgentLaunchRequest request = world_->request();
    request.desktopEpoch = desktop_epoch;
    return launchStreamAgent(Context::Background(), world_->env(), console, request);
  }
  bool ok() const { return machine_.ok(); }
  Xvfb& console() { return machine_.session_display(); }
  Xvfb& secure() { return machine_.secure_display(); }
  testing::HelperMachine& helpers() { return machine_; }
  // Locks the console (the login bus's lock state, the secure desktop as the input desktop), or
  // unlocks it.
  bool SetLocked(bool locked) {
    return machine_.bus().Tell("set " + std::to_string(testing::kHelperSession) + (locked ? " 1" : " 0")) &&
           machine_.SetInput(locked ? platform::desktop::DesktopKind::kWinlogon
                                    : platform::desktop::DesktopKind::kDefault)
               .has_value();
  }
  testing::AgentWorld& world() { return *world_; }

 private:
  testing::HelperMachine machine_;
  std::unique_ptr<testing::AgentWorld> world_;
  std::unique_ptr<machineservice::testing::OneImagePackage> package_;
};

// A controlling grant on the agent's desktop, as the grant path builds it.
AgentRecord ControllingGrant(const StreamAgent& agent) {
  AgentRecord g = agent.base;
  g.operation = streamtypes::kAgentOpGrant;
  g.args = {};
  g.connection.fill(0x5a);
  g.local.fill(0x6b);
  g.enrollment.fill(0x7c);
  g.flags = (agent.base.desktop == streamtypes::kAgentDesktopSecure ? streamtypes::kGrantFlagSecureDesktop
                                                                    : streamtypes::kGrantFlagDefaultDesktop) |
            streamtypes::kGrantFlagControl;
  g.controlEpoch = 1;
  return g;
}

// The agent's frame section as a reader maps it: read-only, through the descriptor the broker
// hands readers.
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
  int fd() const { return fd_.get(); }
  // The section's state now; a header the reader refuses fails the test.
  platform::SeqlockReadResult State() {
    Bytes pixels;
    auto f = streamtypes::ReadFrame(view_->bytes(), pixels);
    if (!f) {
      ADD_FAILURE() << "a frame the reader refuses: " << f.error().Text();
      return platform::SeqlockReadResult::kWriting;
    }
    return f->state;
  }
  bool WaitFor(platform::SeqlockReadResult want) {
    return WaitUntil([&] { return State() == want; }, 10s);
  }

 private:
  durable::UniqueFd fd_;
  std::optional<platform::SectionMapping> view_;
};

// The generation's files as the worker opens them: a certificate and key for localhost, and the
// NLA account file holding kivshadow's NT hash of kPassword.
struct Material {
  std::string dir, fingerprint;
  bool Make(const std::string& at) {
    dir = at;
    fs::create_directories(dir);
    auto made = shadow::testing::Material::Make(dir, kPassword);
    fs::remove(dir + "/pw");
    if (!made) return false;
    fingerprint = made->fingerprint;
    return !fingerprint.empty();
  }
};

// The worker process and the broker's side of its hand-off: the setup steps are taken, views
// answered while the agent serves, input passed on to the agent.
class WorkerProcess {
 public:
  // `visible`, when given, must hold too for a view to be granted (on the secure desktop: the
  // secure notice's current proof).
  WorkerProcess(const std::string& package, const Material& material, std::shared_ptr<StreamAgent> agent,
                const AgentRecord& grant, int section_fd, uint64_t revision, std::function<bool()> visible = {})
      : agent_(std::move(agent)), grant_(grant), visible_(std::move(visible)) {
    int broker[2], ingress[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, broker);
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ingress);
    broker_fd_ = broker[0];
    link_fd_ = ingress[0];
    out_path_ = material.dir + "/worker.out";
    const std::vector<std::string> args = {KIV_E2E_WORKER,
                                           package,
                                           material.dir,
                                           Hex(agent_->base.agent),
                                           std::to_string(agent_->base.console),
                                           std::to_string(agent_->base.desktopEpoch),
                                           std::to_string(revision),
                                           std::to_string(agent_->readyWidth),
                                           std::to_string(agent_->readyHeight),
                                           std::to_string(agent_->base.desktop)};
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Built before the fork: the child of a process with other threads must not allocate.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Descriptors 3, 4 and 5 as the worker process expects them; everything else closes on exec.
      const int b = ::fcntl(broker[1], F_DUPFD_CLOEXEC, 10), i = ::fcntl(ingress[1], F_DUPFD_CLOEXEC, 10),
                s = ::fcntl(section_fd, F_DUPFD_CLOEXEC, 10);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::dup2(b, 3);
      ::dup2(i, 4);
      ::dup2(s, 5);
      ::execve(KIV_E2E_WORKER, argv.data(), envp);
      ::_exit(127);
    }
    ::close(out);
    ::close(broker[1]);
    ::close(ingress[1]);
    serve_ = std::thread([this] { Serve(); });
  }
  ~WorkerProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::shutdown(broker_fd_, SHUT_RDWR);
    serve_.join();
    ::close(broker_fd_);
  }
  // The broker's end of the hand-off: its pipe shut, as the broker's retirement of the session
  // closes it.
  void FenceHandoff() { ::shutdown(broker_fd_, SHUT_RDWR); }
  // The link's end of the ingress pipe (the link's channel owns it from here on).
  int TakeLinkEnd() { return std::exchange(link_fd_, -1); }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_.load(); }
  int views_granted() const { return views_granted_.load(); }
  int inputs() const { return inputs_.load(); }
  bool hand_off_ended() const { return ended_.load(); }
  // Waits for the process's end; its wait status.
  int Wait() {
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return status_;
  }
  bool Exited(std::chrono::milliseconds limit) {
    return WaitUntil(
        [&] {
          if (reaped_) return true;
          if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
          return reaped_;
        },
        limit);
  }
  // The kinds of the requests and steps other than views and input, in order.
  std::vector<uint64_t> Kinds() {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> out;
    for (uint64_t k : kinds_) {
      if (k != kRequestView && k != kRequestInput) out.push_back(k);
    }
    return out;
  }
  std::string Out() const {
    std::ifstream in(out_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void Serve() {
    std::array<std::byte, 41> r{};
    for (;;) {
      const ssize_t n = ::recv(broker_fd_, r.data(), r.size(), 0);
      if (n != 40) break;
      uint64_t kind;
      uint32_t value, p[3];
      std::memcpy(&kind, r.data(), 8);
      std::memcpy(&value, r.data() + 8, 4);
      std::memcpy(p, r.data() + 28, 12);
      char answer = 1;
      {
        std::lock_guard lock(mu_);
        kinds_.push_back(kind);
      }
      if (kind == kStepReady) ready_.store(true);
      if (kind == kRequestView) {
        // A frame is sent only while the agent runs and serves the grant (and, on the secure
        // desktop, while the notice proves its banner).
        answer = agent_->Check().has_value() && (!visible_ || visible_()) ? 1 : 0;
        if (answer == 1) views_granted_.fetch_add(1);
      } else if (kind == kRequestInput) {
        AgentRecord in = grant_;
        in.operation = streamtypes::kAgentOpInput;
        in.flags = 0;
        in.kind = value;
        in.args = {p[0], p[1], p[2], 0, 0, 0};
        answer = agent_->command(in).has_value() ? 1 : 0;
        inputs_.fetch_add(1);
      }
      if (::send(broker_fd_, &answer, 1, MSG_NOSIGNAL) != 1) break;
    }
    ended_.store(true);
  }

  std::shared_ptr<StreamAgent> agent_;
  AgentRecord grant_;
  std::function<bool()> visible_;
  int broker_fd_ = -1, link_fd_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string out_path_;
  std::atomic<bool> ready_{false}, ended_{false};
  std::atomic<int> views_granted_{0}, inputs_{0};
  std::mutex mu_;
  std::vector<uint64_t> kinds_;  // of each request and step, in order (views and input left out)
  std::thread serve_;
};

// One life of the broker's secure notice for the locked console: the real KIVHostSecureNotice
// started by the broker's notice system on the secure display, its proofs taken on a thread of
// its own. The broker's observation of the locked console is renewed every second, as the
// console tracker keeps it fresh while the console stays locked.
class NoticeLife {
 public:
  NoticeLife(testing::HelperMachine& machine, const std::string& session_cgroup, uint64_t generation)
      : image_(machine.broker_dir() + "/" + std::string(kSecureNoticeImage)) {
    package_ = std::make_unique<machineservice::testing::OneImagePackage>(machine.broker_dir(), kSecureNoticeImage,
                                                                      KIV_SECURE_NOTICE_PROGRAM);
    system_.emplace(testing::LockedConsoleNoticeOptions(package_.get(), session_cgroup, machine.root()));
    pipes_ = machineservice::PipeEnvironment{machine.roots().PipeNamespace(), &identity_, &SystemClock()};
    binding_.Console = Observe();
    binding_.Boot.fill(0xB0);
    binding_.Generation = generation;
    binding_.Count = 1;
    observer_thread_ = std::thread([this] {
      std::unique_lock l(mu_);
      while (!stop_.load()) {
        l.unlock();
        (void)Observe();
        l.lock();
        cv_.wait_for(l, 1s, [&] { return stop_.load(); });
      }
    });
    thread_ = std::thread([this] {
      secureNoticeEnd end = RunSecureNotice(
          life_.first, *system_, pipes_, &tracker_, observer_, [] { return true; },
          [this](const streamtypes::SecureNoticeEvidence& ev) -> Status {
            std::lock_guard l(mu_);
            evidence_.push_back(ev);
            return Ok();
          },
          binding_);
      std::lock_guard l(mu_);
      end_.emplace(std::move(end));
      ended_ = true;
      by_itself_ = !life_.first.Done();
    });
  }
  ~NoticeLife() {
    life_.second();
    thread_.join();
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    observer_thread_.join();
    package_.reset();
    std::filesystem::remove(image_);
  }
  // The broker's view of the secure desktop: the life goes on and its last proof is current for
  // its binding, from the notice it names, within the authority's 10 s.
  bool Visible() {
    std::lock_guard l(mu_);
    if (ended_ || evidence_.empty()) return false;
    const streamtypes::SecureNoticeEvidence& ev = evidence_.back();
    return ev.currentWithin(ev.helper, SystemClock().Now(), 10s, binding_);
  }
  size_t proofs() {
    std::lock_guard l(mu_);
    return evidence_.size();
  }
  std::vector<streamtypes::SecureNoticeEvidence> Evidence() {
    std::lock_guard l(mu_);
    return evidence_;
  }
  bool WaitForProofs(size_t n) {
    return WaitUntil([&] { return proofs() >= n || ended(); }, 15s) && proofs() >= n;
  }
  bool ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  // Whether the life ended by itself (not by the broker's cancel), and how.
  bool ended_by_itself() {
    std::lock_guard l(mu_);
    return ended_ && by_itself_;
  }
  // How the life ended; before its end, a placeholder naming no notice.
  secureNoticeEnd end() {
    std::lock_guard l(mu_);
    if (end_) return *end_;
    return secureNoticeEnd{Instance{}, Error::New("the notice's life goes on")};
  }
  const streamtypes::SecureNoticeBinding& binding() const { return binding_; }

 private:
  streamtypes::StreamConsoleSnapshot Observe() {
    auto got = testing::ObserveLockedConsoleIn(tracker_);
    EXPECT_FALSE(got.err);
    return got.snapshot;
  }

  std::string image_;
  std::unique_ptr<machineservice::testing::OneImagePackage> package_;
  std::optional<BrokerSecureNotices> system_;
  machineservice::testing::SystemOnlyIdentity identity_;
  machineservice::PipeEnvironment pipes_;
  testing::NoConsoleSystem wts_;
  StreamConsoleTracker tracker_{SystemClock(), wts_};
  StreamDesktopObserver observer_ = [](uint32_t) { return streamDesktopReading{}; };
  streamtypes::SecureNoticeBinding binding_;
  std::pair<Context, Canceler> life_ = WithCancel(Context::Background());  // the life's context
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::vector<streamtypes::SecureNoticeEvidence> evidence_;  // under mu_
  std::optional<secureNoticeEnd> end_;                       // under mu_, once ended_
  bool ended_ = false, by_itself_ = false;                   // under mu_
  std::thread observer_thread_, thread_;
};

// The link's worker connection on the ingress pipe, as the delivery drives it.
struct LinkSide {
  std::shared_ptr<sh::serviceWorker> worker;
  struct Recorded {
    std::mutex mu;
    std::vector<sh::StreamGrantRequest> grants;
    std::atomic<int> drained{0}, failures{0};
    std::vector<std::string> checks;  // under mu: each failed check the link reported
  };
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::vector<std::string> Checks() {
    std::lock_guard lock(rec->mu);
    return rec->checks;
  }
  std::shared_ptr<sh::testing::FakeAdmission> admission = std::make_shared<sh::testing::FakeAdmission>();

  static sh::Generation GenerationOf(uint64_t desktop_epoch, uint64_t revision) {
    sh::Generation g = sh::testing::TestGeneration();
    g.DesktopEpoch = desktop_epoch;
    g.PolicyRevision = revision;
    return g;
  }

  LinkSide(int ingress_fd, const sh::Generation& generation) {
    sh::ServiceWorkerDeps deps;
    deps.manager = admission;
    deps.brokerLease.Epoch.fill(std::byte{9});
    deps.brokerLease.Revision = 3;
    deps.brokerLease.Generation = 4;
    deps.brokerLease.Mode = 2;
    deps.ingress = std::make_shared<sh::testing::PairChannel>(ingress_fd);
    deps.peer_instance = 77;
    deps.generation = generation;
    deps.current = [] { return true; };
    deps.reap = [](const Context&, uint32_t, uint64_t) { return Ok(); };
    deps.inputDrained = [r = rec](const Context&, const ID16&) {
      r->drained.fetch_add(1);
      return Ok();
    };
    deps.open_admission = [lease = deps.brokerLease, r = rec](const Context&)
        -> Result<std::unique_ptr<sh::AdmissionClient>> {
      return std::unique_ptr<sh::AdmissionClient>(new sh::testing::FakeAdmissionClient(lease, &r->grants, &r->mu));
    };
    deps.report_failure = [r = rec](std::string_view check, const Error&) {
      r->failures.fetch_add(1);
      std::lock_guard lock(r->mu);
      r->checks.emplace_back(check);
    };
    deps.clock = &SystemClock();
    worker = std::make_shared<sh::serviceWorker>(std::move(deps));
    worker->StartReports();
  }
  ~LinkSide() {
    worker->close();
    (void)worker->done().Wait(Context::Background());
  }
};

// One Stream session: the agent launched and granted, the worker process on its section, the
// link's connection and the relay xfreerdp connects to.
class StreamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OwnNamespace::ok) << "the test needs a network namespace of its own (root)";
    ASSERT_TRUE(machine_.ok());
    char tmpl[] = "/tmp/kivse2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    auto written = devinstall::LayOutShadowFolder(dir_, dir_ + "/pkg",
                                                  {KIV_SHADOW_LIBRARY, KIV_BUILD_CONFIG_LIBRARY, KIV_EMPTY_OBJECT});
    ASSERT_TRUE(written.has_value()) << written.error().Text();
    ASSERT_TRUE(material_.Make(dir_ + "/generation"));
    auto display = platform::desktop::ConnectLocal(machine_.console().display());
    ASSERT_TRUE(display.has_value());
    console_x_ = std::move(*display);
    // Something of the console's own to see: two windows of other clients over the root's weave.
    platform::desktop::testing::MapTestWindow(console_x_.get(), 0, 0, 100, 60, 0x2468ac);
    platform::desktop::testing::MapTestWindow(console_x_.get(), 400, 300, 123, 77, 0xc0ffee);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The agent launched, granted and publishing.
  std::shared_ptr<StreamAgent> LaunchAgent(AgentRecord* grant) {
    auto launched = machine_.Launch();
    EXPECT_TRUE(launched.has_value()) << launched.error().Text() << " "
                                      << machineservice::IPCCheckOf(launched.error());
    if (!launched) return nullptr;
    std::shared_ptr<StreamAgent> agent = *launched;
    *grant = ControllingGrant(*agent);
    EXPECT_TRUE(agent->command(*grant).has_value());
    auto granted = agent->readReply(2s);
    EXPECT_TRUE(granted.has_value()) << (granted ? "" : granted.error().Text());
    return agent;
  }

  // Reserves connection `n` at the link (its ticket installed, the worker dialled with the
  // preface) and takes its socket.
  Result<durable::UniqueFd> Connect(LinkSide& link, uint8_t n) {
    ID16 id;
    id.fill(std::byte{n});
    ID32 ticket;
    for (size_t i = 0; i < ticket.size(); ++i) ticket[i] = std::byte(static_cast<uint8_t>(0x80 + n + 3 * i));
    const Context ctx = Context::Background();
    sc::Setup s = sh::testing::SetupFor(generation_, SystemClock().Now() + 30s);
    if (Status r = link.worker->Reserve(ctx, s, id, ticket, 30s); !r) return Fail(r.error());
    return link.worker->TakeSocket(ctx, id);
  }

  std::unique_ptr<p2p::outbound::testing::Process> StartClient(const Xvfb& client, uint16_t port,
                                                               const std::string& password = kPassword) {
    return std::make_unique<p2p::outbound::testing::Process>(std::vector<std::string>{
        "env", "DISPLAY=" + client.display(), "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/client", "xfreerdp",
        "/v:127.0.0.1:" + std::to_string(port), "/sec:nla", "/u:kivshadow", "/p:" + password,
        "/cert:fingerprint:sha256:" + material_.fingerprint, "/size:640x480", "/bpp:32", "-grab-keyboard"});
  }

  AgentMachine machine_;
  std::string dir_;
  Material material_;
  platform::desktop::XConnection console_x_;
  const uint64_t revision_ = 5;
  sh::Generation generation_;
};

// Waits until a client (xev) takes the root window's events of `mask` (its key or button presses).
bool EventsWatched(Display* d, long mask) {
  return WaitUntil([&] {
    XWindowAttributes a{};
    XGetWindowAttributes(d, DefaultRootWindow(d), &a);
    return (a.all_event_masks & mask) == mask;
  }, 10s);
}

TEST_F(StreamE2E, XfreerdpThroughTheLinksConnectionShowsTheConsoleAndTypesIntoIt) {
  AgentRecord grant;
  std::shared_ptr<StreamAgent> agent = LaunchAgent(&grant);
  ASSERT_NE(agent, nullptr);
  SectionReader section(*agent);
  ASSERT_TRUE(section.ok());
  ASSERT_TRUE(section.WaitFor(platform::SeqlockReadResult::kCopied)) << "the agent published no frame";

  generation_ = LinkSide::GenerationOf(agent->base.desktopEpoch, revision_);
  WorkerProcess worker(dir_ + "/pkg", material_, agent, grant, section.fd(), revision_);
  LinkSide link(worker.TakeLinkEnd(), generation_);
  ASSERT_TRUE(WaitUntil([&] { return worker.ready() || worker.Exited(1ms); }, 30s)) << worker.Out();
  ASSERT_TRUE(worker.ready()) << "the worker ended before serving:\n" << worker.Out();

  Xvfb client({.width = 800, .height = 600});
  ASSERT_TRUE(client.ok()) << client.failure();
  // A client with one character of the password changed is admitted by its ticket but fails
  // NLA: the worker reports the close without authenticated, and nothing reaches the agent.
  {
    Result<durable::UniqueFd> wrong = Connect(link, 9);
    ASSERT_TRUE(wrong.has_value()) << wrong.error().Text() << "\n" << worker.Out();
    Relay wrong_relay(wrong->Release());
    std::string password = kPassword;
    password.back() = '8';
    p2p::outbound::testing::Process auth_only(std::vector<std::string>{
        "env", "DISPLAY=" + client.display(), "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/client", "xfreerdp",
        "+auth-only", "/v:127.0.0.1:" + std::to_string(wrong_relay.port()), "/sec:nla", "/u:kivshadow",
        "/p:" + password, "/cert:fingerprint:sha256:" + material_.fingerprint});
    const std::string marker = "Authentication only, exit status ";
    ASSERT_TRUE(auth_only.WaitForOutput(marker, 30'000)) << auth_only.Output();
    const std::string out = auth_only.Output();
    EXPECT_EQ(out.find(marker + "0"), std::string::npos) << out;
    ID16 wrong_id;
    wrong_id.fill(std::byte{9});
    auto bounded = WithTimeout(Context::Background(), 10s);
    EXPECT_FALSE(link.worker->Authenticated(bounded.first, wrong_id).has_value());
    EXPECT_TRUE(WaitUntil([&] { return link.rec->drained.load() == 1; }, 10s));
    EXPECT_EQ(worker.inputs(), 0);
  }

  Result<durable::UniqueFd> sock = Connect(link, 1);
  ASSERT_TRUE(sock.has_value()) << sock.error().Text() << "\n" << worker.Out();
  Relay relay(sock->Release());
  auto xfreerdp = StartClient(client, relay.port());
  ASSERT_TRUE(xfreerdp->started());

  // NLA passed: the worker reported the connection authenticated to the link.
  ID16 id;
  id.fill(std::byte{1});
  ASSERT_TRUE(link.worker->Authenticated(Context::Background(), id).has_value())
      << xfreerdp->Output() << "\n" << worker.Out();

  // The client's window holds exactly what xwd reads of the console.
  std::string why;
  const bool shown = WaitUntil([&] {
    why = Differs(ReadClientWindow(client.display()), platform::desktop::testing::ReadScreenWithXwd(
                                                          machine_.console().display()));
    return why.empty();
  });
  ASSERT_TRUE(shown) << why << "\n" << xfreerdp->Output() << "\n" << worker.Out();
  EXPECT_GT(worker.views_granted(), 0);

  // What changes on the console follows into the client's window.
  platform::desktop::testing::MapTestWindow(console_x_.get(), 200, 100, 50, 40, 0x8a2be2);
  EXPECT_TRUE(WaitUntil([&] {
    why = Differs(ReadClientWindow(client.display()), platform::desktop::testing::ReadScreenWithXwd(
                                                          machine_.console().display()));
    return why.empty();
  })) << why;

  // A key typed into the client's window reaches the console, where xev sees it.
  RunningTool xev({"xev", "-root", "-event", "keyboard"}, machine_.console().display());
  ASSERT_TRUE(xev.ok());
  ASSERT_TRUE(EventsWatched(console_x_.get(), KeyPressMask)) << "xev did not start";
  const std::string window = ClientWindow(client.display());
  ASSERT_FALSE(window.empty());
  auto focused = platform::desktop::testing::RunTool({"xdotool", "windowfocus", "--sync", window}, client.display());
  EXPECT_EQ(focused.status, 0) << focused.out;
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    auto typed = platform::desktop::testing::RunTool({"xdotool", "key", "--window", window, "a"}, client.display());
    EXPECT_EQ(typed.status, 0) << typed.out;
    seen = WaitUntil([&] {
      const std::string out = xev.Output();
      return out.find("KeyPress event") != std::string::npos && out.find("keycode 38") != std::string::npos &&
             out.find("KeyRelease event") != std::string::npos;
    }, 3s);
  }
  EXPECT_TRUE(seen) << xev.Output() << "\n" << xfreerdp->Output();
  EXPECT_GT(worker.inputs(), 0);

  // The pointer moved in the client's window lands on the same point of the console, and a
  // click there reaches it.
  RunningTool buttons({"xev", "-root", "-event", "button"}, machine_.console().display());
  ASSERT_TRUE(buttons.ok());
  ASSERT_TRUE(EventsWatched(console_x_.get(), ButtonPressMask | ButtonReleaseMask)) << "xev did not start";
  auto moved_click = platform::desktop::testing::RunTool(
      {"xdotool", "mousemove", "--window", window, "321", "234", "click", "1"}, client.display());
  EXPECT_EQ(moved_click.status, 0) << moved_click.out;
  EXPECT_TRUE(WaitUntil([&] {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(console_x_.get(), DefaultRootWindow(console_x_.get()), &root, &child, &x, &y, &wx, &wy, &mask);
    return x == 321 && y == 234;
  }, 10s)) << "the console's pointer did not reach (321, 234)";
  EXPECT_TRUE(WaitUntil([&] {
    const std::string out = buttons.Output();
    return out.find("ButtonPress event") != std::string::npos && out.find("button 1") != std::string::npos &&
           out.find("ButtonRelease event") != std::string::npos;
  }, 10s)) << buttons.Output();

  // The client leaves: the worker reports the close, the link drains; the link's end of the
  // ingress then retires the worker, which ends with the broker's confirmation and exit code 0.
  ::kill(xfreerdp->pid(), SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return relay.ended(); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return link.rec->drained.load() == 2; }, 10s));
  link.worker->close();
  ASSERT_TRUE(worker.Exited(15s)) << worker.Out();
  const int status = worker.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << worker.Out();
  EXPECT_NE(worker.Out().find("worker ended: Stream session endpoint retired"), std::string::npos) << worker.Out();
  EXPECT_EQ(link.rec->failures.load(), 0);
  // The broker saw the setup steps, each close's drain of the agent's input, and the
  // retirement's preparation and confirmation.
  EXPECT_EQ(worker.Kinds(), (std::vector<uint64_t>{101, 102, 103, 3, 3, 4, 6}));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE(agent->Stop(ctx).has_value());
  EXPECT_EQ(section.State(), platform::SeqlockReadResult::kEmpty) << "a frame outlived its agent";
}


// One stream generation on one desktop: its agent launched there and granted control, the worker
// on its section, the link's connection and a client connected through it with NLA.
struct Generation {
  std::shared_ptr<StreamAgent> agent;
  AgentRecord grant;
  std::unique_ptr<SectionReader> section;
  std::unique_ptr<WorkerProcess> worker;
  std::unique_ptr<LinkSide> link;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<p2p::outbound::testing::Process> client;
};

class StreamDesktopE2E : public StreamE2E {
 protected:
  // Brings generation `epoch` up on `desktop` with connection `n`; `visible` as the worker's.
  void BringUp(Generation& g, DesktopClass desktop, uint64_t epoch, const Xvfb& client, uint8_t n,
               std::function<bool()> visible = {}) {
    auto launched = machine_.LaunchOn(desktop, epoch);
    ASSERT_TRUE(launched.has_value()) << launched.error().Text() << " "
                                      << machineservice::IPCCheckOf(launched.error());
    g.agent = *launched;
    g.grant = ControllingGrant(*g.agent);
    ASSERT_TRUE(g.agent->command(g.grant).has_value());
    auto granted = g.agent->readReply(2s);
    ASSERT_TRUE(granted.has_value()) << granted.error().Text();
    g.section = std::make_unique<SectionReader>(*g.agent);
    ASSERT_TRUE(g.section->ok());
    ASSERT_TRUE(g.section->WaitFor(platform::SeqlockReadResult::kCopied)) << "the agent published no frame";
    generation_ = LinkSide::GenerationOf(g.agent->base.desktopEpoch, revision_);
    g.worker = std::make_unique<WorkerProcess>(dir_ + "/pkg", material_, g.agent, g.grant, g.section->fd(), revision_,
                                               std::move(visible));
    g.link = std::make_unique<LinkSide>(g.worker->TakeLinkEnd(), generation_);
    ASSERT_TRUE(WaitUntil([&] { return g.worker->ready() || g.worker->Exited(1ms); }, 30s)) << g.worker->Out();
    ASSERT_TRUE(g.worker->ready()) << "the worker ended before serving:\n" << g.worker->Out();
    Result<durable::UniqueFd> sock = Connect(*g.link, n);
    ASSERT_TRUE(sock.has_value()) << sock.error().Text() << "\n" << g.worker->Out();
    g.relay = std::make_unique<Relay>(sock->Release());
    g.client = StartClient(client, g.relay->port());
    ASSERT_TRUE(g.client->started());
    ID16 id;
    id.fill(std::byte{n});
    ASSERT_TRUE(g.link->worker->Authenticated(Context::Background(), id).has_value())
        << g.client->Output() << "\n" << g.worker->Out();
  }

  // The client's window shows exactly what xwd reads of `screen`.
  void ExpectShown(const Xvfb& client, const Xvfb& screen, Generation& g) {
    std::string why;
    EXPECT_TRUE(WaitUntil([&] {
      why = Differs(ReadClientWindow(client.display()), platform::desktop::testing::ReadScreenWithXwd(screen.display()));
      return why.empty();
    })) << why << "\n" << g.client->Output() << "\n" << g.worker->Out();
  }

  // The broker's retirement of a generation whose agent asked for its replacement or whose
  // sharing stopped: no view is granted any more, the agent is stopped and leaves no frame, the
  // worker's hand-off is shut, so the worker ends without an orderly retirement (exit 3) and the
  // link's connection and the client's socket end with it.
  void Retire(Generation& g) {
    const int views = g.worker->views_granted();
    std::this_thread::sleep_for(300ms);  // a window for a view that must not be granted
    EXPECT_EQ(g.worker->views_granted(), views) << "a view granted after the frame was withdrawn";
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
    EXPECT_TRUE(g.agent->Stop(ctx).has_value());
    EXPECT_EQ(g.section->State(), platform::SeqlockReadResult::kEmpty) << "a frame outlived its generation";
    g.worker->FenceHandoff();
    ASSERT_TRUE(g.worker->Exited(15s)) << g.worker->Out();
    const int status = g.worker->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << g.worker->Out();
    EXPECT_NE(g.worker->Out().find("worker ended: Stream retirement unconfirmed"), std::string::npos)
        << g.worker->Out();
    EXPECT_TRUE(WaitUntil([&] { return g.link->worker->dead(); }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return g.relay->ended(); }, 15s)) << "the client's connection outlived its worker";
    g.client.reset();
    g.relay.reset();
    g.link.reset();
    g.worker.reset();
  }

  // The agent's answer to a change of the input desktop: its frame withdrawn, and the replacement
  // record instead of any reply.
  void ExpectReplacementAsked(Generation& g) {
    auto reply = g.agent->readReply(10s);
    ASSERT_FALSE(reply.has_value()) << "the agent answered on a desktop that is no longer the input desktop";
    EXPECT_NE(reply.error().Text().find("Stream capture target requires replacement"), std::string::npos)
        << reply.error().Text();
    EXPECT_TRUE(g.section->WaitFor(platform::SeqlockReadResult::kEmpty)) << "the frame was not withdrawn";
  }

  // Types "a" into the client's window; whether `xev` sees it, waiting up to `limit` in all.
  bool TypedReaches(const Xvfb& client, RunningTool& xev, std::chrono::milliseconds limit) {
    const std::string window = ClientWindow(client.display());
    if (window.empty()) return false;
    (void)platform::desktop::testing::RunTool({"xdotool", "windowfocus", "--sync", window}, client.display());
    for (int attempt = 0; attempt < 5; ++attempt) {
      (void)platform::desktop::testing::RunTool({"xdotool", "key", "--window", window, "a"}, client.display());
      if (WaitUntil([&] {
            const std::string out = xev.Output();
            return out.find("KeyPress event") != std::string::npos && out.find("keycode 38") != std::string::npos &&
                   out.find("KeyRelease event") != std::string::npos;
          }, limit / 5)) {
        return true;
      }
    }
    return false;
  }
};

constexpr uint32_t kBannerColour = 0x141c24;  // RGB(20, 28, 36)

// The console locked while a client is served: the default desktop's agent withdraws its frame
// and asks for its replacement, and the broker's transition retires that generation. The next
// generation serves the secure desktop: its agent launched there, the secure notice proving its
// banner there, views granted only on the notice's current proof. The client, connected again,
// shows the secure display exactly, banner included, and what it types reaches the secure
// display and not the user's. Unlocking withdraws the secure frame and ends the notice, and the
// generation after serves the console's own desktop again.
TEST_F(StreamDesktopE2E, LockingTheConsoleServesTheSecureDisplayUnderItsNoticeAndUnlockingReturnsTheConsole) {
  Xvfb client({.width = 1024, .height = 768});
  ASSERT_TRUE(client.ok()) << client.failure();

  Generation unlocked;
  BringUp(unlocked, DesktopClass::Default, 4, client, 1);
  ASSERT_FALSE(HasFatalFailure());
  ExpectShown(client, machine_.console(), unlocked);

  ASSERT_TRUE(machine_.SetLocked(true));
  ExpectReplacementAsked(unlocked);
  Retire(unlocked);
  ASSERT_FALSE(HasFatalFailure());

  // The secure desktop's generation, under the notice.
  auto notice = std::make_unique<NoticeLife>(machine_.helpers(), machine_.world().session_rel(), 5);
  ASSERT_TRUE(notice->WaitForProofs(1)) << notice->end().err.Text();
  Generation secure;
  BringUp(secure, DesktopClass::Secure, 5, client, 2, [n = notice.get()] { return n->Visible(); });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(secure.agent->base.desktop, streamtypes::kAgentDesktopSecure);
  ExpectShown(client, machine_.secure(), secure);
  EXPECT_GT(secure.worker->views_granted(), 0);
  {
    // The banner, 320 × 36 pixels 8 from the top and right edges of the 800 × 600 secure display,
    // in the client's window: its colour 8 pixels inside two corners, not beside it.
    const WindowImage img = ReadClientWindow(client.display());
    ASSERT_TRUE(img.error.empty()) << img.error;
    ASSERT_EQ(img.width, 800u);
    auto at = [&](uint32_t x, uint32_t y) { return img.pixels[size_t{y} * img.width + x]; };
    EXPECT_EQ(at(800 - 328 + 8, 8 + 8), kBannerColour);
    EXPECT_EQ(at(800 - 8 - 8, 44 - 8), kBannerColour);
    EXPECT_NE(at(800 - 328 - 2, 20), kBannerColour);
  }
  // The broker took the notice's proofs of this binding from one notice process.
  const std::vector<streamtypes::SecureNoticeEvidence> proofs = notice->Evidence();
  ASSERT_FALSE(proofs.empty());
  for (const streamtypes::SecureNoticeEvidence& ev : proofs) {
    EXPECT_EQ(ev.binding, notice->binding());
    EXPECT_EQ(ev.helper, proofs.front().helper);
    EXPECT_NE(ev.helper.PID, 0u);
  }

  // Typed into the client, a key reaches the secure display; the user's locked desktop gets
  // nothing.
  RunningTool secure_keys({"xev", "-root", "-event", "keyboard"}, machine_.secure().display());
  RunningTool console_keys({"xev", "-root", "-event", "keyboard"}, machine_.console().display());
  ASSERT_TRUE(secure_keys.ok() && console_keys.ok());
  {
    auto secure_x = platform::desktop::ConnectLocal(machine_.secure().display());
    ASSERT_TRUE(secure_x.has_value());
    ASSERT_TRUE(EventsWatched(secure_x->get(), KeyPressMask)) << "xev did not start";
    ASSERT_TRUE(EventsWatched(console_x_.get(), KeyPressMask)) << "xev did not start";
  }
  EXPECT_TRUE(TypedReaches(client, secure_keys, 15s)) << secure_keys.Output() << "\n" << secure.client->Output();
  EXPECT_GT(secure.worker->inputs(), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(console_keys.Output().find("KeyPress event"), std::string::npos)
      << "a key typed on the secure desktop reached the user's desktop:\n" << console_keys.Output();

  // Unlocked: the secure frame is withdrawn, the notice ends on a desktop that is not the secure
  // one, and the generation is retired.
  ASSERT_TRUE(machine_.SetLocked(false));
  ExpectReplacementAsked(secure);
  EXPECT_TRUE(WaitUntil([&] { return notice->ended(); }, 15s)) << "the notice outlived the secure desktop";
  const Instance notice_process = notice->end().notice;
  Retire(secure);
  ASSERT_FALSE(HasFatalFailure());
  notice.reset();
  EXPECT_FALSE(platform::Process::Open(pid_t(notice_process.PID)).has_value()) << "the notice process is left";

  // The console's own desktop again.
  Generation back;
  BringUp(back, DesktopClass::Default, 6, client, 3);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(back.agent->base.desktop, streamtypes::kAgentDesktopDefault);
  ExpectShown(client, machine_.console(), back);
  // An orderly end.
  ::kill(back.client->pid(), SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return back.link->rec->drained.load() == 1; }, 10s));
  back.link->worker->close();
  ASSERT_TRUE(back.worker->Exited(15s)) << back.worker->Out();
  const int status = back.worker->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << back.worker->Out();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  EXPECT_TRUE(back.agent->Stop(ctx).has_value());
  EXPECT_EQ(back.section->State(), platform::SeqlockReadResult::kEmpty);
}

// A window raised over a corner of the notice's banner while the secure desktop is served: the
// notice ends by itself at its next pass (the broker's "secure-notice-failed"), its proofs stop
// and the broker grants no further view; the broker's stop then retires the generation, and no
// frame is left in the section.
TEST_F(StreamDesktopE2E, ACoverOverTheNoticesBannerEndsSecureSharingWithNoFrameLeft) {
  Xvfb client({.width = 1024, .height = 768});
  ASSERT_TRUE(client.ok()) << client.failure();
  ASSERT_TRUE(machine_.SetLocked(true));
  NoticeLife notice(machine_.helpers(), machine_.world().session_rel(), 5);
  ASSERT_TRUE(notice.WaitForProofs(1)) << notice.end().err.Text();
  Generation secure;
  BringUp(secure, DesktopClass::Secure, 5, client, 1, [n = &notice] { return n->Visible(); });
  ASSERT_FALSE(HasFatalFailure());
  ExpectShown(client, machine_.secure(), secure);
  ASSERT_FALSE(notice.ended()) << notice.end().err.Text();

  // Over the point 8 pixels inside the banner's lower-left corner.
  auto other = platform::desktop::ConnectLocal(machine_.secure().display());
  ASSERT_TRUE(other.has_value());
  const size_t before = notice.proofs();
  platform::desktop::testing::MapTestWindow(other->get(), 800 - 328, 44 - 12, 12, 12, 0xffffff);
  XSync(other->get(), False);
  ASSERT_TRUE(WaitUntil([&] { return notice.ended(); }, 10s)) << "the notice went on under the cover";
  EXPECT_TRUE(notice.ended_by_itself());
  // At most the proof already on its way when the cover came.
  EXPECT_LE(notice.proofs(), before + 1) << "proofs under the cover";
  const secureNoticeEnd end = notice.end();
  EXPECT_TRUE(Is(end.err, machineservice::ErrAuthorityRefused()) ||
              platform::IsWinError(end.err, platform::kErrorBrokenPipe))
      << end.err.Text();
  EXPECT_FALSE(notice.Visible());
  EXPECT_FALSE(platform::Process::Open(pid_t(end.notice.PID)).has_value()) << "the notice process is left";
  Retire(secure);
  EXPECT_TRUE(machine_.world().Members().empty());
}


// The kill runs: for each of 20 seeds, a session is brought up to a point the seed draws (with a
// jitter it draws too), and the agent or the worker the seed names is killed outright there.
// Each run ends in its stop cause:
//   - the worker killed: it ends by SIGKILL; the link's report reader sees the ingress end
//     ("stream-report-read") and its connection is dead; the client's socket is ended; the broker's
//     side sees its hand-off end and retires the agent, whose section then holds no frame;
//   - the agent killed: the broker's supervision check fails and its retirement leaves no frame in
//     the section; the worker is refused every view from then on, and the broker's retirement of
//     the session (its hand-off shut) ends the worker without the orderly retirement (not exit 0),
//     which the link's reader sees as the ingress end.
// After each run a new session serves: NLA, the console's first frame exactly in the client's
// window, and an orderly end with exit code 0.
enum class KillPoint { kAgentGranted, kWorkerStarting, kWorkerReady, kClientConnecting, kServing };
constexpr const char* kKillPointNames[] = {"agent granted", "worker starting", "worker ready", "client connecting",
                                           "serving"};

TEST_F(StreamE2E, KillRunsEndInTheirStopCauseAndTheNextSessionServes) {
  Xvfb client({.width = 800, .height = 600});
  ASSERT_TRUE(client.ok()) << client.failure();
  uint8_t next_connection = 1;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    const bool kill_agent = rng() % 2 == 0;
    const auto point = static_cast<KillPoint>(kill_agent ? rng() % 5 : 1 + rng() % 4);
    const auto jitter = std::chrono::milliseconds(rng() % 700);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + (kill_agent ? "agent" : "worker") + " killed, " +
                 kKillPointNames[static_cast<int>(point)] + ", +" + std::to_string(jitter.count()) + " ms");

    AgentRecord grant;
    std::shared_ptr<StreamAgent> agent = LaunchAgent(&grant);
    ASSERT_NE(agent, nullptr);
    SectionReader section(*agent);
    ASSERT_TRUE(section.ok());
    std::unique_ptr<WorkerProcess> worker;
    std::unique_ptr<LinkSide> link;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<p2p::outbound::testing::Process> xfreerdp;
    auto reached = [&](KillPoint p) { return point == p; };
    auto kill = [&] {
      std::this_thread::sleep_for(jitter);
      const pid_t victim = kill_agent ? static_cast<pid_t>(agent->instance().PID) : worker->pid();
      ASSERT_EQ(::kill(victim, SIGKILL), 0);
    };
    generation_ = LinkSide::GenerationOf(agent->base.desktopEpoch, revision_);
    if (reached(KillPoint::kAgentGranted)) {
      kill();
    } else {
      worker = std::make_unique<WorkerProcess>(dir_ + "/pkg", material_, agent, grant, section.fd(), revision_);
      link = std::make_unique<LinkSide>(worker->TakeLinkEnd(), generation_);
      if (reached(KillPoint::kWorkerStarting)) {
        kill();
      } else {
        ASSERT_TRUE(WaitUntil([&] { return worker->ready() || worker->Exited(1ms); }, 30s)) << worker->Out();
        ASSERT_TRUE(worker->ready()) << worker->Out();
        if (reached(KillPoint::kWorkerReady)) {
          kill();
        } else {
          Result<durable::UniqueFd> sock = Connect(*link, next_connection++);
          ASSERT_TRUE(sock.has_value()) << sock.error().Text();
          relay = std::make_unique<Relay>(sock->Release());
          xfreerdp = StartClient(client, relay->port());
          if (reached(KillPoint::kClientConnecting)) {
            kill();
          } else {
            std::string why;
            ASSERT_TRUE(WaitUntil([&] {
              why = Differs(ReadClientWindow(client.display()),
                            platform::desktop::testing::ReadScreenWithXwd(machine_.console().display()));
              return why.empty();
            })) << why;
            kill();
          }
        }
      }
    }

    if (kill_agent) {
      // The supervision check fails, and the retirement leaves no frame.
      std::optional<Error> cause;
      EXPECT_TRUE(WaitUntil([&] {
        Status checked = agent->Check();
        if (!checked) cause = checked.error();
        return cause.has_value();
      }, 10s)) << "the broker did not see the agent end";
      // The refusal, or the process check's own error when it is the first to see the exit.
      if (cause) {
        EXPECT_TRUE(Is(*cause, machineservice::ErrAuthorityRefused()) || cause->Text() == "process: exited")
            << cause->Text();
      }
      auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
      EXPECT_TRUE(agent->Stop(ctx).has_value());
      EXPECT_EQ(section.State(), platform::SeqlockReadResult::kEmpty) << "a frame outlived its agent";
      if (worker) {
        // No view is granted any more; the session's retirement shuts the worker's hand-off.
        const int views = worker->views_granted();
        std::this_thread::sleep_for(200ms);  // a window for a view that must not be granted
        EXPECT_EQ(worker->views_granted(), views);
        worker->FenceHandoff();
        ASSERT_TRUE(worker->Exited(15s)) << worker->Out();
        const int status = worker->Wait();
        // Its runtime ended on the pipe's end, a retirement no broker confirms.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << worker->Out();
        EXPECT_NE(worker->Out().find("worker ended: Stream retirement unconfirmed"), std::string::npos)
            << worker->Out();
        EXPECT_TRUE(WaitUntil([&] { return link->worker->dead(); }, 10s));
      }
    } else {
      ASSERT_TRUE(worker->Exited(10s));
      const int status = worker->Wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      EXPECT_TRUE(WaitUntil([&] { return link->worker->dead(); }, 10s));
      const std::vector<std::string> checks = link->Checks();
      EXPECT_NE(std::find(checks.begin(), checks.end(), "stream-report-read"), checks.end())
          << ::testing::PrintToString(checks);
      EXPECT_TRUE(WaitUntil([&] { return worker->hand_off_ended(); }, 10s));
      if (relay) {
        EXPECT_TRUE(WaitUntil([&] { return relay->ended(); }, 15s)) << "the client's connection outlived the worker";
      }
      // The broker's supervision retires the agent of the ended session: no frame is left.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
      EXPECT_TRUE(agent->Stop(ctx).has_value());
      EXPECT_EQ(section.State(), platform::SeqlockReadResult::kEmpty) << "a frame outlived the session";
    }
    xfreerdp.reset();
    relay.reset();
    link.reset();
    worker.reset();
    EXPECT_TRUE(machine_.world().Members().empty());

    // The next session serves.
    AgentRecord next_grant;
    std::shared_ptr<StreamAgent> next = LaunchAgent(&next_grant);
    ASSERT_NE(next, nullptr);
    SectionReader next_section(*next);
    ASSERT_TRUE(next_section.ok());
    generation_ = LinkSide::GenerationOf(next->base.desktopEpoch, revision_);
    WorkerProcess serving(dir_ + "/pkg", material_, next, next_grant, next_section.fd(), revision_);
    {
      LinkSide serving_link(serving.TakeLinkEnd(), generation_);
      ASSERT_TRUE(WaitUntil([&] { return serving.ready() || serving.Exited(1ms); }, 30s)) << serving.Out();
      ASSERT_TRUE(serving.ready()) << serving.Out();
      const uint8_t n = next_connection++;
      Result<durable::UniqueFd> sock = Connect(serving_link, n);
      ASSERT_TRUE(sock.has_value()) << sock.error().Text();
      Relay serving_relay(sock->Release());
      auto serving_client = StartClient(client, serving_relay.port());
      ID16 id;
      id.fill(std::byte{n});
      ASSERT_TRUE(serving_link.worker->Authenticated(Context::Background(), id).has_value()) << serving.Out();
      std::string why;
      EXPECT_TRUE(WaitUntil([&] {
        why = Differs(ReadClientWindow(client.display()),
                      platform::desktop::testing::ReadScreenWithXwd(machine_.console().display()));
        return why.empty();
      })) << why;
      ::kill(serving_client->pid(), SIGKILL);
      EXPECT_TRUE(WaitUntil([&] { return serving_link.rec->drained.load() == 1; }, 10s));
      serving_link.worker->close();
      ASSERT_TRUE(serving.Exited(15s)) << serving.Out();
    }
    const int status = serving.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serving.Out();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
    EXPECT_TRUE(next->Stop(ctx).has_value());
    EXPECT_EQ(next_section.State(), platform::SeqlockReadResult::kEmpty);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kiv::host::broker

int main(int argc, char** argv) { return kiv::host::broker::testing::RunFromBrokerImage(argc, argv); }
