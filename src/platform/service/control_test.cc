#include "platform/service/control.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/login_testing.h"
#include "platform/process/process.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/control_wire.h"
#include "platform/tcptable/held_listener_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

constexpr uint32_t kStoppedState = static_cast<uint32_t>(ServiceState::kStopped);
constexpr uint32_t kStartPendingState = static_cast<uint32_t>(ServiceState::kStartPending);
constexpr uint32_t kStopPendingState = static_cast<uint32_t>(ServiceState::kStopPending);
constexpr uint32_t kRunningState = static_cast<uint32_t>(ServiceState::kRunning);

// RoleRun: a requester that owns a job and dies with it runs as a fresh image of this program, never as
// a bare fork of the test: the fork of a process whose supervisor threads run may inherit a lock
// one of them held (the allocator's, a mutex of the library), and its first call into the library
// would then wait on it for good. The role is named by the environment and reports the service's
// pid, then its job's cgroup (length first), on descriptor kJobOwnerFd.
constexpr const char* kJobOwnerControl = "KIV_CONTROL_TEST_JOB_OWNER";
constexpr int kJobOwnerFd = 100;
// The same for a user who is neither root nor the service: "<service pid>:<control path>"; the
// role's exit code is its verdict (see OnlyRootAndTheServiceItselfUseTheChannel).
constexpr const char* kForeignUserControl = "KIV_CONTROL_TEST_FOREIGN_USER";

int ControlAsForeignUser(const std::string& arg) {
  const size_t colon = arg.find(':');
  if (colon == std::string::npos) return 6;
  const uint32_t service_pid = static_cast<uint32_t>(std::stoul(arg.substr(0, colon)));
  const std::string control = arg.substr(colon + 1);
  if (BecomeUser(54321, 54321) != 0) return 2;
  for (uint32_t request : {kServiceControlInterrogate, kServiceControlStop}) {
    auto st = ControlService(Context::Background(), control, "KIVHostBroker", {request, 0, 0});
    if (st) return 3;
    if (WinErrorOf(st.error()) != kErrorAccessDenied) return 4;
    const ServiceStatus* status = As<ServiceStatus>(st.error());
    if (status == nullptr || status->state != kRunningState || status->pid != service_pid) return 5;
  }
  // Nor does it learn who holds which listener.
  auto owners = ListenerOwnersFromSupervisor(Context::Background(), control, 3389, false);
  if (owners || WinErrorOf(owners.error()) != kErrorAccessDenied) return 8;
  // Nor does it start a service, in a job of its own or not, or take the running one into its job.
  auto started = StartService(Context::Background(), control, "KIVHostBroker");
  if (started || WinErrorOf(started.error()) != kErrorAccessDenied) return 9;
  auto in_job = StartServiceInJob(Context::Background(), control, "KIVHostBroker");
  if (in_job || WinErrorOf(in_job.error()) != kErrorAccessDenied) return 10;
  auto assigned = AssignServiceToJob(Context::Background(), control, "KIVHostBroker",
                                     static_cast<int32_t>(service_pid), 1);
  if (assigned || WinErrorOf(assigned.error()) != kErrorAccessDenied) return 11;
  return 0;
}

// A user who is neither root nor a service and holds connections to the channel:
// "<uid>:<count>:<op>:<control path>". It makes `count` connections; with op "-" they send
// nothing, else the first sends that op's request over and over without reading a reply, for as
// long as the channel takes them. It then writes 'c' on kJobOwnerFd, and answers each byte it
// reads there with the number (uint32) of its connections the supervisor has not closed.
constexpr const char* kHolderControl = "KIV_CONTROL_TEST_HOLDER";

int HoldAsForeignUser(const std::string& arg) {
  const size_t a = arg.find(':');
  const size_t b = a == std::string::npos ? a : arg.find(':', a + 1);
  const size_t c = b == std::string::npos ? b : arg.find(':', b + 1);
  if (c == std::string::npos) return 6;
  const auto uid = static_cast<uid_t>(std::stoul(arg.substr(0, a)));
  const int count = std::stoi(arg.substr(a + 1, b - a - 1));
  const std::string op = arg.substr(b + 1, c - b - 1);
  Result<sockaddr_un> addr = wire::LocalAddress(arg.substr(c + 1), "control");
  if (!addr) return 6;
  if (BecomeUser(uid, uid) != 0) return 2;
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return 3;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return 4;
    held.push_back(s);
  }
  if (op != "-" && !held.empty()) {
    wire::Request request{op, op == "dispatch" ? "KIVHostBroker" : ""};
    request.pid = 1;
    request.start = 1;
    const std::string text = wire::Encode(request);
    // Until the channel stops reading: the socket stays full for a while.
    for (int sent = 0; sent < 100000;) {
      if (::send(held[0], text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        ++sent;
        continue;
      }
      if (errno != EAGAIN) return 5;
      pollfd room{held[0], POLLOUT, 0};
      if (::poll(&room, 1, 200) == 0) break;
    }
  }
  if (::write(kJobOwnerFd, "c", 1) != 1) return 7;
  for (char query; ::read(kJobOwnerFd, &query, 1) == 1;) {
    uint32_t open = 0;
    for (int s : held) {
      pollfd p{s, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0) ++open;
    }
    if (::write(kJobOwnerFd, &open, sizeof open) != sizeof open) return 7;
  }
  return 0;
}

// A user who is neither root nor the service asks for the image of a root process it cannot
// read itself: "<pid>:<start>:<control path>:<expected image>"; the exit code is the verdict (see
// AnotherAccountLearnsARootProcesssImageFromTheSupervisor).
constexpr const char* kForeignUserImage = "KIV_CONTROL_TEST_FOREIGN_IMAGE";

int ImageAsForeignUser(const std::string& arg) {
  const size_t a = arg.find(':');
  const size_t b = a == std::string::npos ? a : arg.find(':', a + 1);
  const size_t c = b == std::string::npos ? b : arg.find(':', b + 1);
  if (c == std::string::npos) return 6;
  const int32_t pid = static_cast<int32_t>(std::stol(arg.substr(0, a)));
  const uint64_t start = std::stoull(arg.substr(a + 1, b - a - 1));
  const std::string control = arg.substr(b + 1, c - b - 1);
  const std::string expected = arg.substr(c + 1);
  if (BecomeUser(54321, 54321) != 0) return 2;
  // The kernel does not show this account the image.
  char link[4096];
  if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link) >= 0) return 7;
  auto image = ProcessImageFromSupervisor(Context::Background(), control, pid, start);
  if (!image) return 3;
  if (*image != expected) return 4;
  // Another instance's start is no answer for this one.
  auto stale = ProcessImageFromSupervisor(Context::Background(), control, pid, start + 1);
  if (stale) return 5;
  return 0;
}

class RoleRun final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* user = std::getenv(kForeignUserControl); user != nullptr) ::_exit(ControlAsForeignUser(user));
    if (const char* user = std::getenv(kForeignUserImage); user != nullptr) ::_exit(ImageAsForeignUser(user));
    if (const char* user = std::getenv(kHolderControl); user != nullptr) ::_exit(HoldAsForeignUser(user));
    const char* control = std::getenv(kJobOwnerControl);
    if (control == nullptr) return;
    auto held = StartServiceInJob(Context::Background(), control, "RUZOzar");
    if (!held) ::_exit(2);
    const uint32_t pid = held->status.pid;
    const std::string cgroup = held->job.cgroup();
    const uint32_t length = static_cast<uint32_t>(cgroup.size());
    std::string report(reinterpret_cast<const char*>(&pid), sizeof pid);
    report.append(reinterpret_cast<const char*>(&length), sizeof length);
    report += cgroup;
    if (::write(kJobOwnerFd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) ::_exit(3);
    ::close(kJobOwnerFd);
    for (;;) ::pause();
  }
};
[[maybe_unused]] ::testing::Environment* const kRoleRun = ::testing::AddGlobalTestEnvironment(new RoleRun);

// Starts this program afresh with `variable`=`value` added to its environment, its stdout on
// /dev/null and `report` (when not -1) as descriptor kJobOwnerFd. Everything the new image needs is
// made before the fork; between the fork and the exec the child only moves descriptors.
pid_t SpawnRole(const char* variable, const std::string& value, int report) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(variable) + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  // A filter that names a test, so the program sets its environments up (and runs the role).
  std::string filter = "--gtest_filter=ControlTest.AServiceStartedInAJobEndsWithTheJob";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet < 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if ((report >= 0 && ::dup2(report, kJobOwnerFd) < 0) || ::dup2(quiet, STDOUT_FILENO) < 0) ::_exit(126);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(quiet);
  return child;
}

// Reads n bytes from fd within `ms` of real time; false at the end of the stream or on time-out.
bool ReadWithin(int fd, void* buf, size_t n, int ms) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd w{fd, POLLIN, 0};
    const int ready = ::poll(&w, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A socket path is refused where the address cannot hold it whole, with its terminating zero.
TEST(LocalAddress, HoldsOnlyAPathThatFits) {
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'p');
  for (const std::string& path : {std::string(), longest + "p"}) {
    Result<sockaddr_un> addr = wire::LocalAddress(path, "socket path");
    ASSERT_FALSE(addr) << path.size();
    EXPECT_TRUE(IsWinError(addr.error(), kErrorFilenameExcedRange)) << addr.error().Text();
  }
  Result<sockaddr_un> addr = wire::LocalAddress(longest, "socket path");
  ASSERT_TRUE(addr) << addr.error().Text();
  EXPECT_EQ(addr->sun_family, AF_UNIX);
  EXPECT_EQ(std::string(addr->sun_path), longest);
}

bool ExitsWithin(const Process& p, int ms) {
  pollfd w{p.pidfd(), POLLIN, 0};
  return ::poll(&w, 1, ms) == 1;
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = TempRoot::Make(false);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    ASSERT_EQ(::chmod(root_->path().c_str(), 0755), 0);
    manager_.emplace(root_->path());
    control_ = root_->path() + "/control";
  }
  void TearDown() override {
    EndHolders();
    supervisor_.reset();
  }

  void Install(const std::string& name, std::vector<std::string> args, uint32_t uid = 0) {
    ASSERT_TRUE(manager_->Install(ServiceConfig{name, KIV_FAKE_SERVICE, std::move(args), uid, uid}));
  }
  Supervisor& Supervise(std::string job_cgroup_parent = {},
                        std::function<void(std::string_view, std::string_view, const ServiceStatus&)> seam = nullptr) {
    supervisor_.reset();
    SupervisorOptions options;
    options.control_path = control_;
    options.clock = &clock_;
    options.job_cgroup_parent = std::move(job_cgroup_parent);
    options.seam = std::move(seam);
    auto s = Supervisor::New(*manager_, root_->path() + "/notify", options);
    EXPECT_TRUE(s) << s.error().Text();
    supervisor_ = std::move(*s);
    return *supervisor_;
  }
  // The record once `done` holds for it (the service reports from its own process); the last
  // one read when it did not within 10 s.
  ServiceStatus WaitFor(const std::string& name, const std::function<bool(const ServiceStatus&)>& done) {
    ServiceStatus last;
    for (int i = 0; i < 2000; ++i) {
      auto st = manager_->QueryStatus(name);
      if (st) {
        last = *st;
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << name << " never reached the awaited status; last text \"" << last.text << "\" state "
                  << last.state;
    return last;
  }
  ServiceStatus WaitForText(const std::string& name, const std::string& text) {
    return WaitFor(name, [&](const ServiceStatus& s) { return s.text == text; });
  }
  ServiceStatus WaitStopped(const std::string& name) {
    return WaitFor(name, [](const ServiceStatus& s) { return s.state == kStoppedState; });
  }
  // A context that ends after 20 s of real time: a start, stop or control under it whose answer
  // never comes fails the test instead of hanging it (the supervisor's own control time-out is
  // on the fake clock).
  static std::pair<Context, Canceler> Bounded() { return WithTimeout(Context::Background(), std::chrono::seconds(20)); }

  // A holder (see HoldAsForeignUser) once it made its connections; pid -1 when it did not.
  struct Holder {
    pid_t pid = -1;
    int fd = -1;
  };
  Holder Hold(uid_t uid, int count, const std::string& op) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    Holder h;
    h.fd = pair[0];
    h.pid = SpawnRole(kHolderControl, std::to_string(uid) + ":" + std::to_string(count) + ":" + op + ":" + control_,
                      pair[1]);
    ::close(pair[1]);
    holders_.push_back(h);
    char made = 0;
    if (h.pid < 0 || !ReadWithin(h.fd, &made, 1, 20'000) || made != 'c') return {};
    return h;
  }
  // How many of its connections the supervisor has not closed; none when it did not say.
  static std::optional<uint32_t> StillOpen(const Holder& h) {
    uint32_t open = 0;
    if (::write(h.fd, "q", 1) != 1 || !ReadWithin(h.fd, &open, sizeof open, 10'000)) return std::nullopt;
    return open;
  }
  // The connections of all of them; none when one did not say.
  static std::optional<uint32_t> StillOpen(const std::vector<Holder>& holders) {
    uint32_t open = 0;
    for (const Holder& h : holders) {
      std::optional<uint32_t> n = StillOpen(h);
      if (!n) return std::nullopt;
      open += *n;
    }
    return open;
  }
  // Moves the supervisor's clock on by the channel's idle time until none of the holders'
  // connections is open (at most 400 times); what is still open then.
  std::optional<uint32_t> IdleUntilClosed(const std::vector<Holder>& holders) {
    std::optional<uint32_t> open = StillOpen(holders);
    for (int i = 0; i < 400 && open && *open != 0; ++i) {
      clock_.Advance(kControlIdleTimeout);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      open = StillOpen(holders);
    }
    return open;
  }
  void EndHolders() {
    for (Holder& h : holders_) {
      ::close(h.fd);
      if (h.pid > 0) {
        ::kill(h.pid, SIGKILL);
        ::waitpid(h.pid, nullptr, 0);
      }
    }
    holders_.clear();
  }
  static size_t Entries(const char* folder) {
    size_t n = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder), ::closedir);
    if (!dir) return 0;
    while (const dirent* e = ::readdir(dir.get())) n += e->d_name[0] != '.';
    return n;
  }

  // Whether every thread of the process but the caller is blocked in a system call.
  static bool OthersBlocked() {
    const std::string self = std::to_string(::gettid());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir);
    if (!dir) return false;
    while (const dirent* e = ::readdir(dir.get())) {
      if (e->d_name[0] == '.' || self == e->d_name) continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
      std::string line;
      // "running" while it runs or waits for a processor, "-1 ..." when stopped outside a call.
      if (!std::getline(in, line) || line == "running" || line.rfind("-1", 0) == 0) return false;
    }
    return true;
  }
  // Waits (10 s at most) until the other threads are blocked, twice 20 ms apart: workers just
  // started have reached their first waits.
  static bool OthersAtRest() {
    for (int i = 0; i < 2000; ++i) {
      if (OthersBlocked()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (OthersBlocked()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  FakeClock clock_;
  std::vector<Holder> holders_;  // ended by TearDown at the latest
  std::optional<TempRoot> root_;
  std::optional<FileServiceManager> manager_;
  std::string control_;
  std::unique_ptr<Supervisor> supervisor_;
};

// A service's status reports keep its check point, wait hint and accepted controls in its
// record: each datagram is one report, a change of state starts them afresh, and a number that
// is not a plain decimal in range changes nothing.
TEST_F(ControlTest, StatusReportsKeepCheckPointsWaitHintsAndAcceptedControls) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t state, check_point, wait_hint_ms, accepted;
  } cases[] = {
      {"a start-pending report", {"noready", "report=X_CHECKPOINT=2;EXTEND_TIMEOUT_USEC=30000000"},
       kStartPendingState, 2, 30000, 0},
      {"running, after start-pending reports",
       {"noready", "report=X_CHECKPOINT=4;EXTEND_TIMEOUT_USEC=30000000", "report=READY=1;X_CONTROLS_ACCEPTED=453"},
       kRunningState, 0, 0, 453},
      {"stop pending, after running",
       {"report=X_CONTROLS_ACCEPTED=453", "report=STOPPING=1;X_CHECKPOINT=3;EXTEND_TIMEOUT_USEC=10000000"},
       kStopPendingState, 3, 10000, 0},
      {"numbers in other forms",
       {"noready", "report=X_CHECKPOINT=7;EXTEND_TIMEOUT_USEC=1500;X_CONTROLS_ACCEPTED=5",
        "report=X_CHECKPOINT=07;X_CHECKPOINT=-1;X_CHECKPOINT=+8;EXTEND_TIMEOUT_USEC=1e6;"
        "X_CONTROLS_ACCEPTED=4294967296;X_CONTROLS_ACCEPTED=0x1c5"},
       kStartPendingState, 7, 2, 5},
  };
  Supervisor& sup = Supervise();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install("KIVHostBroker", c.args);
    // A start over the channel answers once the program runs: before it is ready when it holds
    // its readiness back for good; when it reports readiness, at once or in a later report, the
    // answer may come after any of its reports (on a loaded machine even after the last).
    auto started = StartService(Context::Background(), control_, "KIVHostBroker");
    ASSERT_TRUE(started) << started.error().Text();
    const bool never_ready =
        c.args.front() == "noready" && std::none_of(c.args.begin(), c.args.end(), [](const std::string& a) {
          return a.find("READY=1") != std::string::npos;
        });
    if (never_ready) {
      EXPECT_EQ(started->state, kStartPendingState);
    } else {
      EXPECT_TRUE(started->state == kStartPendingState || started->state == kRunningState ||
                  started->state == c.state)
          << started->state;
    }
    EXPECT_NE(started->pid, 0u);
    ServiceStatus st = WaitForText("KIVHostBroker", "reported");
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.check_point, c.check_point);
    EXPECT_EQ(st.wait_hint_ms, c.wait_hint_ms);
    EXPECT_EQ(st.controls_accepted, c.accepted);
    ASSERT_TRUE(sup.Stop(Context::Background(), "KIVHostBroker"));
  }
}

// A dispatching service takes every control it accepts with its event type and session, one
// at a time; a stop ends it, and its record then holds its exit code as the service's own, and
// when it ended.
TEST_F(ControlTest, ControlsReachTheServiceAndItsExitIsRecorded) {
  Install("KIVHostBroker", {"dispatch=KIVHostBroker", "stopexit=3"});
  Supervisor& sup = Supervise();
  ASSERT_TRUE(sup.Start(Context::Background(), "KIVHostBroker"));
  ServiceStatus running = *manager_->QueryStatus("KIVHostBroker");
  EXPECT_EQ(running.controls_accepted, 0x1c5u);
  // A service has no terminal to read from.
  char input[64] = {};
  const std::string fd0 = "/proc/" + std::to_string(running.pid) + "/fd/0";
  ASSERT_GT(::readlink(fd0.c_str(), input, sizeof input - 1), 0);
  EXPECT_STREQ(input, "/dev/null");
  const ServiceControlRequest delivered[] = {
      {kServiceControlInterrogate, 0, 0},
      {kServiceControlPowerEvent, 4, 0},   // suspend
      {kServiceControlPowerEvent, 18, 0},  // resume
      {kServiceControlSessionChange, 5, 3},  // a logon in session 3
  };
  for (const ServiceControlRequest& r : delivered) {
    SCOPED_TRACE(r.control);
    auto st = ControlService(Context::Background(), control_, "KIVHostBroker", r);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->state, kRunningState);
    EXPECT_EQ(st->pid, running.pid);
    WaitForText("KIVHostBroker", "control=" + std::to_string(r.control) + "," + std::to_string(r.event_type) + "," +
                                     std::to_string(r.session));
  }
  clock_.Advance(std::chrono::seconds(5));
  auto stop = ControlService(Context::Background(), control_, "KIVHostBroker", {kServiceControlStop, 0, 0});
  ASSERT_TRUE(stop) << stop.error().Text();
  ServiceStatus done = WaitStopped("KIVHostBroker");
  EXPECT_EQ(done.pid, 0u);
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_EQ(done.win32_exit_code, kErrorServiceSpecificError);
  EXPECT_EQ(done.service_exit_code, 3u);
  EXPECT_EQ(done.exit_time, clock_.Now());
  EXPECT_EQ(done.exit_pid, running.pid) << "the end names the process that ended";
  EXPECT_EQ(done.exit_start, running.start);
  EXPECT_EQ(done.text, "control=1,0,0");
}

// A record changes in the order the status does, and a start or stop that saw a state reads it
// back from the record. Each case holds one record write open (for at most 500 ms) until what
// would overtake it has happened: a start that finds the service running before its record says
// so (the service reported before the start began to wait), or a service's exit recorded before
// the stop pending that preceded it, which would leave the record stop pending for good.
TEST_F(ControlTest, RecordsChangeInTheOrderTheStatusDoes) {
  struct Window {
    std::mutex mu;
    std::condition_variable cv;
    bool opened = false;
    bool overtaken = false;
    void Set(bool Window::*flag) {
      std::lock_guard lock(mu);
      this->*flag = true;
      cv.notify_all();
    }
    void Await(bool Window::*flag) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return this->*flag; });
    }
  };
  {
    SCOPED_TRACE("a start returns once the record says running");
    Window window;
    Install("KIVHostBroker", {"dispatch=KIVHostBroker"});
    Supervisor& sup = Supervise({}, [&](std::string_view event, std::string_view, const ServiceStatus& st) {
      if (event == "record" && st.state == kRunningState) {
        window.Set(&Window::opened);
        window.Await(&Window::overtaken);
      } else if (event == "start-wait") {
        window.Await(&Window::opened);  // the start looks only once the running report came
      }
    });
    auto [ctx, cancel] = Bounded();
    ASSERT_TRUE(sup.Start(ctx, "KIVHostBroker"));
    window.Set(&Window::overtaken);
    ServiceStatus running = *manager_->QueryStatus("KIVHostBroker");
    EXPECT_EQ(running.state, kRunningState);
    EXPECT_EQ(running.controls_accepted, 0x1c5u);
    ASSERT_TRUE(sup.Stop(ctx, "KIVHostBroker"));
  }
  {
    SCOPED_TRACE("an exit while the stop pending is recorded is recorded after it");
    Window window;
    Install("Plain", {});  // no dispatcher: stopped by SIGTERM after its stop pending is recorded
    Supervisor& sup = Supervise({}, [&](std::string_view event, std::string_view, const ServiceStatus& st) {
      if (event != "record") return;
      if (st.state == kStopPendingState) {
        // The service ends by itself at this moment.
        ::kill(static_cast<pid_t>(st.pid), SIGKILL);
        window.Await(&Window::overtaken);
      } else if (st.state == kStoppedState) {
        window.Set(&Window::overtaken);
      }
    });
    auto [ctx, cancel] = Bounded();
    ASSERT_TRUE(sup.Start(ctx, "Plain"));
    ASSERT_TRUE(sup.Stop(ctx, "Plain"));
    ServiceStatus done = *manager_->QueryStatus("Plain");
    EXPECT_EQ(done.state, kStoppedState);
    EXPECT_EQ(done.exit_code, 128 + SIGKILL);
  }
}

// What a service cannot take now, or at all, is refused with the service manager's answer.
TEST_F(ControlTest, ControlsTheServiceCannotTakeAreRefused) {
  Install("Plain", {});                                       // running, accepts nothing
  Install("NoDispatcher", {"report=X_CONTROLS_ACCEPTED=1"});  // says it takes stop, has no dispatcher
  Install("Pending", {"noready"});
  Install("OnlyStop", {"dispatch=OnlyStop", "accept=1"});
  Install("Stopped", {});
  Install("Ended", {"exit=3"});  // ran, and exited while starting
  Install("HungUp", {"dispatch=HungUp", "hangup", "report=STATUS=hung up"});  // closed its dispatcher
  Supervisor& sup = Supervise();
  auto ctx = Context::Background();
  ASSERT_TRUE(sup.Start(ctx, "Plain"));
  ASSERT_TRUE(sup.Start(ctx, "NoDispatcher"));
  WaitForText("NoDispatcher", "reported");
  ASSERT_TRUE(StartService(ctx, control_, "Pending"));
  ASSERT_TRUE(sup.Start(ctx, "OnlyStop"));
  ASSERT_TRUE(sup.Start(ctx, "HungUp"));
  WaitForText("HungUp", "reported");
  EXPECT_FALSE(sup.Start(ctx, "Ended"));
  WaitStopped("Ended");
  struct Case {
    const char* service;
    ServiceControlRequest request;
    uint32_t error;  // 0: taken
    uint32_t state;  // when taken
  } cases[] = {
      {"Plain", {kServiceControlStop, 0, 0}, kErrorInvalidServiceControl, 0},
      {"Plain", {kServiceControlInterrogate, 0, 0}, 0, kRunningState},
      {"NoDispatcher", {kServiceControlStop, 0, 0}, kErrorServiceCannotAcceptCtrl, 0},
      {"Pending", {kServiceControlPowerEvent, 4, 0}, kErrorServiceCannotAcceptCtrl, 0},
      {"Pending", {kServiceControlInterrogate, 0, 0}, 0, kStartPendingState},
      {"OnlyStop", {kServiceControlSessionChange, 5, 1}, kErrorInvalidServiceControl, 0},
      {"OnlyStop", {2, 0, 0}, kErrorInvalidServiceControl, 0},  // pause: never delivered
      {"OnlyStop", {200, 0, 0}, kErrorInvalidServiceControl, 0},
      {"Stopped", {kServiceControlInterrogate, 0, 0}, kErrorServiceNotActive, 0},
      {"Ended", {kServiceControlStop, 0, 0}, kErrorServiceNotActive, 0},
      {"Missing", {kServiceControlInterrogate, 0, 0}, kErrorServiceDoesNotExist, 0},
      // A running service whose dispatcher went takes no control; interrogating it then gives
      // its status, as for one that never had a dispatcher.
      {"HungUp", {kServiceControlPowerEvent, 4, 0}, kErrorServiceCannotAcceptCtrl, 0},
      {"HungUp", {kServiceControlInterrogate, 0, 0}, 0, kRunningState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.request.control));
    auto st = ControlService(ctx, control_, c.service, c.request);
    if (c.error == 0) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(st->state, c.state);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(WinErrorOf(st.error()), c.error) << st.error().Text();
      // A running service's refusal says what state it refused in.
      const ServiceStatus* status = As<ServiceStatus>(st.error());
      ASSERT_NE(status, nullptr);
      if (c.error == kErrorServiceNotActive || c.error == kErrorServiceDoesNotExist) {
        EXPECT_EQ(status->state, kStoppedState);
        // A service that ran is refused with its record: how its last run ended.
        if (std::string(c.service) == "Ended") {
          EXPECT_EQ(status->exit_code, 3);
        }
      } else {
        EXPECT_EQ(status->state, std::string(c.service) == "Pending" ? kStartPendingState : kRunningState);
        EXPECT_NE(status->pid, 0u);
      }
    }
  }
  // A start of a running service is refused with its status as well.
  Result<ServiceStatus> again = StartService(ctx, control_, "Plain");
  ASSERT_FALSE(again);
  EXPECT_EQ(WinErrorOf(again.error()), kErrorServiceAlreadyRunning);
  ASSERT_NE(As<ServiceStatus>(again.error()), nullptr);
  EXPECT_EQ(As<ServiceStatus>(again.error())->state, kRunningState);
  EXPECT_EQ(As<ServiceStatus>(again.error())->pid, manager_->QueryStatus("Plain")->pid);
  EXPECT_EQ(manager_->QueryStatus("OnlyStop")->text, "started") << "OnlyStop took no control";
  for (const char* name : {"Plain", "NoDispatcher", "Pending", "OnlyStop", "HungUp"}) {
    ASSERT_TRUE(sup.Stop(ctx, name)) << name;
  }
}

// A service that does not take a control within 30 s (on the supervisor's clock) fails the
// sender's request with the time-out, and not before.
TEST_F(ControlTest, AControlTheServiceDoesNotTakeTimesOut) {
  Install("Deaf", {"dispatch=Deaf", "deaf", "ignoreterm"});
  Supervisor& sup = Supervise();
  ASSERT_TRUE(sup.Start(Context::Background(), "Deaf"));
  auto sent = std::async(std::launch::async, [&] {
    return ControlService(Context::Background(), control_, "Deaf", {kServiceControlPowerEvent, 4, 0});
  });
  // The control's own wait, not the channel's idle time of the connection it came on.
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kServiceControlTimeout));
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock_.Advance(std::chrono::seconds(1));
  auto st = sent.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(WinErrorOf(st.error()), kErrorServiceRequestTimeout) << st.error().Text();
  auto [done, stop] = WithCancel(Context::Background());
  stop();
  EXPECT_FALSE(sup.Stop(done, "Deaf"));
  EXPECT_EQ(manager_->QueryStatus("Deaf")->exit_code, 128 + SIGKILL);
  EXPECT_EQ(manager_->QueryStatus("Deaf")->win32_exit_code, kErrorProcessAborted);
}

// The supervisor stops a dispatching service with the stop control (this one ignores SIGTERM),
// so it ends as it chooses to, not by the kill that ends the wait.
TEST_F(ControlTest, StopUsesTheStopControlOfADispatchingService) {
  Install("KIVHostBroker", {"dispatch=KIVHostBroker", "ignoreterm"});
  Supervisor& sup = Supervise();
  ASSERT_TRUE(sup.Start(Context::Background(), "KIVHostBroker"));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE(sup.Stop(ctx, "KIVHostBroker"));
  ServiceStatus done = *manager_->QueryStatus("KIVHostBroker");
  EXPECT_EQ(done.state, kStoppedState);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.text, "control=1,0,0");
}

// Only uid 0 sends controls, and only the service's own main process dispatches its controls.
// The refusal of a caller that may not send them still says how the service stands: running,
// with its process.
TEST_F(ControlTest, OnlyRootAndTheServiceItselfUseTheChannel) {
  Install("KIVHostBroker", {});
  Supervisor& sup = Supervise();
  ASSERT_TRUE(sup.Start(Context::Background(), "KIVHostBroker"));
  const uint32_t service_pid = manager_->QueryStatus("KIVHostBroker")->pid;
  ASSERT_NE(service_pid, 0u);
  // A fresh image of this program, never a bare fork of it (see RoleRun).
  const pid_t user = SpawnRole(kForeignUserControl, std::to_string(service_pid) + ":" + control_, -1);
  ASSERT_GT(user, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(user, &status, 0), user);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: could not become the user; 3: answered; 4: another failure; 5: the refusal's status is not the "
         "running service's; 8: listener owners answered; 9: started; 10: started in a job; 11: assigned to a job";

  auto foreign = ServiceControlDispatcher::Connect(Context::Background(), "KIVHostBroker", control_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(WinErrorOf(foreign.error()), kErrorAccessDenied) << foreign.error().Text();
  // Nobody took over the service's controls: it has no dispatcher still.
  auto st = ControlService(Context::Background(), control_, "KIVHostBroker", {kServiceControlInterrogate, 0, 0});
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(sup.Stop(Context::Background(), "KIVHostBroker"));
}

// A connection that waits while the supervisor has no descriptor left keeps the control
// channel's listener readable: the channel rests between tries instead of spinning on it, and
// serves again once descriptors are back.
TEST_F(ControlTest, OutOfDescriptorsTheChannelRestsAndThenServesAgain) {
  Install("KIVHostBroker", {});
  Supervise();
  // The supervisor's workers reach their first waits before the descriptors go: the sanitizers'
  // first checks of a call site need descriptors of their own.
  ASSERT_TRUE(OthersAtRest()) << "the supervisor's threads never settled";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 512;
  // What lies above the low limit is the room the connection is served in once the limit is back.
  ASSERT_GT(saved.rlim_cur, low.rlim_cur + 64) << "the descriptor limit leaves no room above " << low.rlim_cur;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken, and again a moment later (one that was open for a moment while the
  // first were taken is taken too): a descriptor free in the window would be the connection's, and
  // the sanitizers' checks of the code serving it need descriptors of their own.
  std::vector<int> fillers;
  auto fill = [&] {
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errno;
      fillers.push_back(fd);
    }
  };
  const int first = fill();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int second = fill();
  ASSERT_EQ(first, EMFILE);
  ASSERT_EQ(second, EMFILE);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());  // the one the client's socket takes
  fillers.pop_back();
  int client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, control_.c_str(), control_.size() + 1);
  const bool connected = client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Descriptors come back with the limit first, the fillers after: freed one by one under the low
  // limit, the first would go to the waiting connection while the rest are still held, and the
  // code serving it would run with none left for the sanitizers' own checks (a first vptr check
  // opens a pipe, and reads a failed pipe as a bad object).
  auto give_back = [&] {
    const int raised = ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fillers) ::close(fd);
    return raised;
  };
  if (!connected) {
    ASSERT_EQ(give_back(), 0);
    FAIL() << "no connection to the control channel";
  }

  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpu_ms = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e3 + static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  ASSERT_EQ(give_back(), 0);
  ::close(client);
  EXPECT_LT(cpu_ms, 150.0) << "the process burnt " << cpu_ms << " ms of CPU in 600 ms while out of descriptors";
  auto [ctx, cancel] = Bounded();
  auto st = ControlService(ctx, control_, "KIVHostBroker", {kServiceControlInterrogate, 0, 0});
  ASSERT_FALSE(st);
  EXPECT_EQ(WinErrorOf(st.error()), kErrorServiceNotActive) << st.error().Text();
}

// Other accounts' connections to the channel are bounded, each account's and all of theirs
// together, and closed once idle, so a flood of them leaves root served. Here five accounts try
// for 40 idle connections each: root is answered beside them, the supervisor keeps no more of
// theirs (and no more threads and descriptors for them) than the bounds, and the idle time closes
// every one.
TEST_F(ControlTest, ConnectionsOfOtherAccountsAreBoundedAndClosedWhenIdle) {
  Install("KIVHostBroker", {});
  Supervise();
  // Root's request below waits on the real clock, whose timer thread (one for the process)
  // would otherwise first start there and be counted as the channel's.
  SystemClock().AfterFunc(std::chrono::hours(1), [] {})->Stop();
  const size_t threads = Entries("/proc/self/task");
  const size_t fds = Entries("/proc/self/fd");
  constexpr int kAccounts = 5, kEach = 40;
  std::vector<Holder> holders;
  for (int i = 0; i < kAccounts; ++i) {
    holders.push_back(Hold(static_cast<uid_t>(54331 + i), kEach, "-"));
    ASSERT_GT(holders.back().pid, 0) << "account " << i << " could not connect";
  }
  // Root's request comes after every one of theirs.
  const auto asked = std::chrono::steady_clock::now();
  auto st = ControlService(Bounded().first, control_, "KIVHostBroker", {kServiceControlInterrogate, 0, 0});
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_FALSE(st);
  EXPECT_EQ(WinErrorOf(st.error()), kErrorServiceNotActive) << st.error().Text();
  std::printf("root answered in %lld ms beside %d connections of %d accounts\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count()),
              kAccounts * kEach, kAccounts);
  // Every one of theirs was taken before root's: what is open now is what the supervisor kept.
  uint32_t open = 0;
  for (const Holder& h : holders) {
    std::optional<uint32_t> n = StillOpen(h);
    ASSERT_TRUE(n);
    EXPECT_LE(*n, kMaxControlConnectionsPerAccount);
    open += *n;
  }
  EXPECT_EQ(open, kMaxUntrustedControlConnections);
  // A thread and two descriptors (the socket, the wait's) for each, and a little for root's.
  EXPECT_LE(Entries("/proc/self/task"), threads + kMaxUntrustedControlConnections + 2);
  EXPECT_LE(Entries("/proc/self/fd"), fds + kAccounts + 2 * kMaxUntrustedControlConnections + 4);

  std::optional<uint32_t> left = IdleUntilClosed(holders);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0u) << "idle connections were never closed";
  size_t now = Entries("/proc/self/task");
  for (int i = 0; i < 1000 && now > threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = Entries("/proc/self/task");
  }
  EXPECT_LE(now, threads) << "the closed connections' threads did not end";
  // Their room is free again.
  Holder again = Hold(54331, 1, "-");
  ASSERT_GT(again.pid, 0);
  EXPECT_EQ(StillOpen(again), 1u);
}

// A peer that sends requests and never reads the replies holds nothing once a reply waited the
// idle time: not the supervisor (a refused dispatcher's answer was sent under its lock, so every
// other request waited behind it), and not a thread of its own.
TEST_F(ControlTest, APeerThatDoesNotReadItsRepliesIsClosed) {
  Install("KIVHostBroker", {});
  Supervise();
  for (const char* op : {"dispatch", "image"}) {
    SCOPED_TRACE(op);
    Holder h = Hold(54321, 1, op);
    ASSERT_GT(h.pid, 0);
    auto st = ControlService(Bounded().first, control_, "KIVHostBroker", {kServiceControlInterrogate, 0, 0});
    ASSERT_FALSE(st);
    EXPECT_EQ(WinErrorOf(st.error()), kErrorServiceNotActive) << st.error().Text();
    std::optional<uint32_t> left = IdleUntilClosed({h});
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 0u) << "the connection was never closed";
    EndHolders();
  }
}

// A process of another account learns what a root process runs from the supervisor, which
// reads it for any caller while the pid is still the instance that was named.
TEST_F(ControlTest, AnotherAccountLearnsARootProcesssImageFromTheSupervisor) {
  Install("KIVHostBroker", {});
  Supervisor& sup = Supervise();
  ASSERT_TRUE(sup.Start(Context::Background(), "KIVHostBroker"));
  const ServiceStatus status = *manager_->QueryStatus("KIVHostBroker");
  ASSERT_NE(status.pid, 0u);
  auto process = Process::Open(static_cast<pid_t>(status.pid));
  ASSERT_TRUE(process);
  auto expected = process->ImagePath();
  ASSERT_TRUE(expected) << expected.error().Text();
  // Root itself gets the same answer.
  auto as_root = ProcessImageFromSupervisor(Context::Background(), control_, static_cast<int32_t>(status.pid),
                                            process->start());
  ASSERT_TRUE(as_root) << as_root.error().Text();
  EXPECT_EQ(*as_root, *expected);
  const pid_t user = SpawnRole(kForeignUserImage,
                               std::to_string(status.pid) + ":" + std::to_string(process->start()) + ":" + control_ +
                                   ":" + *expected,
                               -1);
  ASSERT_GT(user, 0);
  int exit = 0;
  ASSERT_EQ(::waitpid(user, &exit, 0), user);
  ASSERT_TRUE(WIFEXITED(exit));
  EXPECT_EQ(WEXITSTATUS(exit), 0) << "2: could not become the user; 3: refused; 4: another image; 5: a stale "
                                     "start answered; 7: the kernel showed the image";
  ASSERT_TRUE(sup.Stop(Context::Background(), "KIVHostBroker"));
}

// The supervisor names the holder of another account's listener, with the holder's start tick,
// under the listener's own family only; a port of no listener has no owners.
TEST_F(ControlTest, TheSupervisorNamesTheOwnersOfAPortsListeners) {
  // A bare fork before the supervisor's threads run: only system calls in the child.
  const testing::HeldListener listener = testing::HoldListenerAs(54322);
  ASSERT_GE(listener.pid, 0);
  ASSERT_NE(listener.port, 0) << "the holder failed";
  const pid_t holder = listener.pid;
  const uint16_t port = listener.port;
  const uint64_t inode = listener.inode;
  auto held = Process::Open(holder);
  ASSERT_TRUE(held);
  Supervise();
  auto owners = ListenerOwnersFromSupervisor(Context::Background(), control_, port, false);
  auto v6 = ListenerOwnersFromSupervisor(Context::Background(), control_, port, true);
  auto zero = ListenerOwnersFromSupervisor(Context::Background(), control_, 0, false);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(owners) << owners.error().Text();
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].inode, inode);
  EXPECT_EQ((*owners)[0].pid, static_cast<int32_t>(holder));
  EXPECT_EQ((*owners)[0].start, held->start());
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_TRUE(v6->empty());
  ASSERT_FALSE(zero);
  EXPECT_EQ(WinErrorOf(zero.error()), kErrorInvalidParameter);
}

// A running service's own process, under an account of its own that cannot see another
// account's descriptors, learns who holds a port's listeners, as any service reads the owning
// processes of the TCP table; a user that is no service still learns nothing (above).
TEST_F(ControlTest, AServicesOwnProcessLearnsTheOwnersOfAPortsListeners) {
  const testing::HeldListener listener = testing::HoldListenerAs(54322);
  ASSERT_GE(listener.pid, 0);
  ASSERT_NE(listener.port, 0) << "the holder failed";
  Install("RUZOzar", {"owners=" + std::to_string(listener.port)}, 54323);
  Supervisor& sup = Supervise();
  ASSERT_TRUE(StartService(Context::Background(), control_, "RUZOzar"));
  WaitForText("RUZOzar", "owners=" + std::to_string(listener.pid));
  EXPECT_TRUE(sup.Stop(Context::Background(), "RUZOzar"));
  ::kill(listener.pid, SIGKILL);
  ::waitpid(listener.pid, nullptr, 0);
}

// An answer from a peer that does not run as root is no answer: a process of another account
// listening at the channel's path is refused before anything is sent, whatever it would reply,
// for an image as for a listener's owners.
TEST_F(ControlTest, AnAnswerFromAPeerThatIsNotRootIsRefused) {
  // A folder the other account may make its socket in.
  const std::string folder = root_->path() + "/open";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto process = Process::Self();
  ASSERT_TRUE(process);
  const struct {
    const char* name;
    std::function<Status(const std::string&)> ask;
  } asks[] = {
      {"image",
       [&](const std::string& path) -> Status {
         auto image = ProcessImageFromSupervisor(Context::Background(), path, static_cast<int32_t>(::getpid()),
                                                 process->start());
         if (image) return Ok();
         return Fail(image.error());
       }},
      {"listener-owners",
       [](const std::string& path) -> Status {
         auto owners = ListenerOwnersFromSupervisor(Context::Background(), path, 3389, false);
         if (owners) return Ok();
         return Fail(owners.error());
       }},
  };
  for (const auto& a : asks) {
    const std::string path = folder + "/forged-" + a.name;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t forger = ::fork();
    ASSERT_GE(forger, 0);
    if (forger == 0) {
      // Only async-signal-safe calls here: this is a bare fork of a threaded test.
      if (BecomeUser(54321, 54321) != 0) ::_exit(2);
      const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof addr.sun_path) ::_exit(3);
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) ::_exit(3);
      char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(4);
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) ::_exit(5);
      char buf[4096];
      if (::recv(c, buf, sizeof buf, 0) > 0) {
        static const char kForged[] =
            R"({"error":0,"status":{},"image":"/usr/bin/forged","listeners":[{"inode":1,"pid":1,"start":1}]})";
        ::send(c, kForged, sizeof kForged - 1, 0);
        ::_exit(6);  // a request arrived: the caller sent before checking its peer
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the forger could not listen";
    ::close(ready[0]);
    Status answered = a.ask(path);
    ASSERT_FALSE(answered) << a.name;
    EXPECT_EQ(WinErrorOf(answered.error()), kErrorAccessDenied) << a.name << ": " << answered.error().Text();
    int exit = 0;
    ASSERT_EQ(::waitpid(forger, &exit, 0), forger);
    ASSERT_TRUE(WIFEXITED(exit));
    EXPECT_EQ(WEXITSTATUS(exit), 0) << a.name << ": 2-5: the forger failed; 6: the request was sent to it";
  }
}

// A service that fails starts again after its restart action's delay on the supervisor's clock:
// the n-th consecutive failure takes the n-th delay, a failure long after the last starts the
// count afresh, a non-zero exit after reporting stop pending is a failure only when non-crash
// failures count, and a service that Stop ends has not failed.
TEST_F(ControlTest, AFailedServiceStartsAgainAfterItsRestartDelay) {
  ServiceSettings settings;
  settings.failure_actions = {60, {5000, 30000}};
  ASSERT_TRUE(manager_->Install(ServiceConfig{"KIVHostBroker", KIV_FAKE_SERVICE, {}, 0, 0}, settings));
  settings.failure_actions = {60, {1000}};
  ASSERT_TRUE(manager_->Install(ServiceConfig{"Worker", KIV_FAKE_SERVICE, {"dispatch=Worker", "stopexit=3"}, 0, 0},
                                settings));
  Install("Marker", {});
  Supervisor& sup = Supervise();
  // Once the marker ran, the supervisor has handled every exit that came before it.
  auto settled = [&] {
    ASSERT_TRUE(sup.Start(Bounded().first, "Marker"));
    ASSERT_TRUE(sup.Stop(Bounded().first, "Marker"));
  };
  auto running_again = [&](const std::string& name, uint32_t before) {
    return WaitFor(name, [before](const ServiceStatus& s) { return s.state == kRunningState && s.pid != before; });
  };
  ASSERT_TRUE(sup.Start(Bounded().first, "KIVHostBroker"));
  struct Failure {
    const char* what;
    Duration idle_before;  // running this long before the kill
    Duration delay;
  } failures[] = {
      {"the first failure", Duration(0), std::chrono::seconds(5)},
      {"the second", Duration(0), std::chrono::seconds(30)},
      {"the third: the last delay repeats", Duration(0), std::chrono::seconds(30)},
      {"one more than 60 s after the last: counted afresh", std::chrono::seconds(61), std::chrono::seconds(5)},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    clock_.Advance(f.idle_before);
    const uint32_t pid = manager_->QueryStatus("KIVHostBroker")->pid;
    const size_t timers = clock_.PendingTimers();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_EQ(WaitStopped("KIVHostBroker").exit_code, 128 + SIGKILL);
    ASSERT_TRUE(clock_.WaitForTimers(timers + 1));
    clock_.Advance(f.delay - std::chrono::milliseconds(1));
    settled();
    EXPECT_EQ(manager_->QueryStatus("KIVHostBroker")->state, kStoppedState) << "not before its delay";
    clock_.Advance(std::chrono::milliseconds(1));
    running_again("KIVHostBroker", pid);
  }
  // Stopped on purpose: no failure.
  size_t timers = clock_.PendingTimers();
  ASSERT_TRUE(sup.Stop(Bounded().first, "KIVHostBroker"));
  settled();
  EXPECT_EQ(clock_.PendingTimers(), timers);

  // Exit code 3 after reporting stop pending: no failure, until non-crash failures count.
  for (bool non_crash : {false, true}) {
    SCOPED_TRACE(non_crash ? "non-crash failures count" : "crashes only");
    ASSERT_TRUE(manager_->Reconfigure("Worker", [&](ServiceConfig&, ServiceSettings& s) {
      s.failure_actions_on_non_crash = non_crash;
      return Ok();
    }));
    ASSERT_TRUE(sup.Start(Bounded().first, "Worker"));
    const uint32_t pid = manager_->QueryStatus("Worker")->pid;
    ASSERT_TRUE(ControlService(Bounded().first, control_, "Worker", {kServiceControlStop, 0, 0}));
    EXPECT_EQ(WaitStopped("Worker").exit_code, 3);
    settled();
    // A restart is armed at its delay (the channel's connection may still hold its idle time).
    EXPECT_EQ(clock_.WaitForTimerDueIn(std::chrono::seconds(1), std::chrono::milliseconds(0)), non_crash);
    clock_.Advance(std::chrono::seconds(1));
    if (non_crash) {
      running_again("Worker", pid);
      ASSERT_TRUE(sup.Stop(Bounded().first, "Worker"));
    } else {
      settled();
      EXPECT_EQ(manager_->QueryStatus("Worker")->state, kStoppedState);
    }
  }
}

// A stop by SIGTERM that comes while the service is between looking for the signal and waiting
// for it (held there by slowwait) still ends the service: the signal waits for the wait instead
// of being taken before it.
TEST_F(ControlTest, ASigtermJustBeforeTheServiceWaitsStillStopsIt) {
  Install("Marker", {"slowwait=500"});
  Supervisor& sup = Supervise();
  ASSERT_TRUE(sup.Start(Bounded().first, "Marker"));
  WaitForText("Marker", "waiting");
  Status stopped = sup.Stop(WithTimeout(Context::Background(), std::chrono::seconds(10)).first, "Marker");
  ASSERT_TRUE(stopped) << "the service did not end by its SIGTERM: " << stopped.error().Text();
  EXPECT_EQ(WaitStopped("Marker").exit_code, 0);
}

// Removes a cgroup folder a dead owner's job left behind, once its last member has gone.
void RemoveWhenEmpty(const std::string& dir) {
  for (int i = 0; i < 2000 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(2000);
}

// A job asked for with the one-active-process limit is limited before the service starts in it:
// the service's process can start no other, and the adopted job records the limit. Without it
// the service starts processes as any other.
TEST_F(ControlTest, AServiceStartedInALimitedJobCanStartNoOtherProcess) {
  Install("KIVHostStreamWorker", {"forkprobe"}, 0);
  Supervise();
  for (uint32_t limit : {1u, 0u}) {
    SCOPED_TRACE(limit);
    auto started = StartServiceInJob(Context::Background(), control_, "KIVHostStreamWorker", limit);
    ASSERT_TRUE(started) << started.error().Text();
    EXPECT_EQ(started->job.active_process_limit(), limit);
    WaitForText("KIVHostStreamWorker", limit == 1 ? "fork=refused" : "fork=started");
    ASSERT_TRUE(started->job.Close());
    WaitStopped("KIVHostStreamWorker");
  }
  // Only the limit 1 exists.
  EXPECT_FALSE(StartServiceInJob(Context::Background(), control_, "KIVHostStreamWorker", 2));
}

// A service started inside a job its requester owns ends with the job: when the owner closes
// it, and when the owner dies. The job is a cgroup under a delegated folder, or a process group
// the service joins (in the group's session) where no cgroup can be made.
// A service the supervisor started by itself can still be placed in a caller's kill-on-close job,
// as a job object takes a process its owner did not start: that very instance, once, and never
// one started in a caller's job already. Closing the taken job ends the service.
TEST_F(ControlTest, AServiceTheSupervisorStartedIsPlacedInACallersJobOnce) {
  auto delegated = DelegatedCgroup::Make("svcassign", 0, 0);
  ASSERT_TRUE(delegated) << "the tests run as root, with a writable cgroup v2 hierarchy: "
                         << delegated.error().Text();
  Install("RUZOzar", {});
  Install("KIVHostStreamWorker", {});
  for (const std::string& cgroup_parent : {std::string(), delegated->path()}) {
    SCOPED_TRACE(cgroup_parent.empty() ? "process group" : "cgroup");
    Supervise(cgroup_parent);
    auto started = StartService(Context::Background(), control_, "RUZOzar");
    ASSERT_TRUE(started) << started.error().Text();
    auto service = Process::Open(static_cast<pid_t>(started->pid));
    ASSERT_TRUE(service) << service.error().Text();
    const int32_t pid = static_cast<int32_t>(started->pid);

    struct Refusal {
      const char* name;
      std::string service;
      int32_t pid;
      uint64_t start;
      uint32_t error;
    } refusals[] = {
        {"another start tick", "RUZOzar", pid, service->start() + 1, kErrorInvalidParameter},
        {"another pid", "RUZOzar", pid + 1, service->start(), kErrorInvalidParameter},
        {"another service", "KIVHostStreamWorker", pid, service->start(), kErrorServiceNotActive},
        {"no start tick", "RUZOzar", pid, 0, kErrorInvalidParameter},
    };
    for (const Refusal& r : refusals) {
      auto refused = AssignServiceToJob(Context::Background(), control_, r.service, r.pid, r.start);
      ASSERT_FALSE(refused) << r.name;
      EXPECT_EQ(WinErrorOf(refused.error()), r.error) << r.name << ": " << refused.error().Text();
    }

    auto job = AssignServiceToJob(Context::Background(), control_, "RUZOzar", pid, service->start());
    ASSERT_TRUE(job) << job.error().Text();
    EXPECT_TRUE(job->kill_on_close());
    EXPECT_TRUE(*job->Contains(*service));
    EXPECT_EQ(*job->ActiveProcesses(), 1u);
    auto twice = AssignServiceToJob(Context::Background(), control_, "RUZOzar", pid, service->start());
    ASSERT_FALSE(twice);
    EXPECT_EQ(WinErrorOf(twice.error()), kErrorAccessDenied) << twice.error().Text();
    EXPECT_FALSE(ExitsWithin(*service, 50));
    ASSERT_TRUE(job->Close());
    EXPECT_TRUE(ExitsWithin(*service, 10'000));
    EXPECT_EQ(WaitStopped("RUZOzar").exit_code, 128 + SIGKILL);

    // A service started in a caller's job is that caller's alone.
    auto in_job = StartServiceInJob(Context::Background(), control_, "KIVHostStreamWorker");
    ASSERT_TRUE(in_job) << in_job.error().Text();
    auto worker = Process::Open(static_cast<pid_t>(in_job->status.pid));
    ASSERT_TRUE(worker);
    auto taken = AssignServiceToJob(Context::Background(), control_, "KIVHostStreamWorker",
                                    static_cast<int32_t>(in_job->status.pid), worker->start());
    ASSERT_FALSE(taken);
    EXPECT_EQ(WinErrorOf(taken.error()), kErrorAccessDenied) << taken.error().Text();
    ASSERT_TRUE(in_job->job.Close());
    EXPECT_TRUE(ExitsWithin(*worker, 10'000));
    WaitStopped("KIVHostStreamWorker");
  }
}

TEST_F(ControlTest, AServiceStartedInAJobEndsWithTheJob) {
  auto delegated = DelegatedCgroup::Make("svcjob", 0, 0);
  ASSERT_TRUE(delegated) << "the tests run as root, with a writable cgroup v2 hierarchy: "
                         << delegated.error().Text();
  Install("RUZOzar", {});
  struct Mode {
    const char* name;
    std::string cgroup_parent;
  } modes[] = {{"cgroup", delegated->path()}, {"process group", ""}, {"unwritable cgroup folder", "/proc/kiv-none"}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    Supervise(m.cgroup_parent);
    const bool in_cgroup = m.name == std::string("cgroup");

    // The owner closes the job.
    auto started = StartServiceInJob(Context::Background(), control_, "RUZOzar");
    ASSERT_TRUE(started) << started.error().Text();
    // It reports ready at once, so it may already run when its start answers.
    EXPECT_TRUE(started->status.state == kStartPendingState || started->status.state == kRunningState)
        << started->status.state;
    auto service = Process::Open(static_cast<pid_t>(started->status.pid));
    ASSERT_TRUE(service) << service.error().Text();
    EXPECT_TRUE(*started->job.Contains(*service));
    EXPECT_EQ(*started->job.ActiveProcesses(), 1u);
    EXPECT_EQ(started->job.cgroup().empty(), !in_cgroup);
    auto facts = service->Facts();
    ASSERT_TRUE(facts);
    if (!in_cgroup) {
      EXPECT_EQ(facts->pgid, started->job.pgid());
    } else {
      EXPECT_EQ(facts->cgroup, delegated->relative() + started->job.cgroup().substr(delegated->path().size()));
    }
    WaitFor("RUZOzar", [](const ServiceStatus& s) { return s.state == kRunningState; });
    ASSERT_TRUE(started->job.Close());
    EXPECT_TRUE(ExitsWithin(*service, 10'000));
    ServiceStatus killed = WaitStopped("RUZOzar");
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
    EXPECT_EQ(killed.win32_exit_code, kErrorProcessAborted);

    // The owner dies.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t owner = SpawnRole(kJobOwnerControl, control_, out[1]);
    ::close(out[1]);
    ASSERT_GT(owner, 0);
    // The owner is killed and reaped on every way out of this round, so a failed check never
    // leaves it (and the service it holds) running after the test.
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reaper{owner};
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{out[0]};
    // Real time, generous: a fresh image of a sanitized program starts slowly on a loaded machine.
    uint32_t pid = 0, length = 0;
    ASSERT_TRUE(ReadWithin(out[0], &pid, sizeof pid, 30'000)) << "the owner never reported its service";
    ASSERT_TRUE(ReadWithin(out[0], &length, sizeof length, 10'000));
    ASSERT_LE(length, 4096u);
    std::string cgroup(length, '\0');
    if (length > 0) {
      ASSERT_TRUE(ReadWithin(out[0], cgroup.data(), length, 10'000));
    }
    auto held = Process::Open(static_cast<pid_t>(pid));
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_FALSE(ExitsWithin(*held, 50));
    ::kill(owner, SIGKILL);
    EXPECT_EQ(::waitpid(owner, nullptr, 0), owner);
    reaper.pid = -1;
    EXPECT_TRUE(ExitsWithin(*held, 10'000));
    EXPECT_EQ(WaitStopped("RUZOzar").exit_code, 128 + SIGKILL);
    if (!cgroup.empty()) RemoveWhenEmpty(cgroup);
  }
}

}  // namespace
}  // namespace kiv::platform
