// The real agent program against a broker of the test's own: the test serves the agent's pipe as
// the running KIVHostBroker service, starts the agent as the broker does (LocalSystem without a
// capability, in the console session's cgroup and a job, the fence placed), and
// hands it the bootstrap with the section attached. Each launch check is made to fail on this machine, and the agent must
// answer with exactly that check's refusal record and its OS error, then end with exit code 2
// having published nothing. Where a condition can only arise between two checks, the test makes
// it at the agent's rendezvous before the check (launch_testing_agent_main.cc).
//
// The agent proves its broker by the broker's image, "KIVHostBroker.exe" beside its own, so this
// program runs from a hard link by that name in a folder of its own, beside a link of the agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/capability.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "native/streamagent/agent_testing.h"
#include "native/streamagent/args.h"
#include "native/streamagent/bootstrap.h"
#include "native/streamagent/frame.h"
#include "native/streamagent/grants.h"
#include "native/streamagent/record.h"
#include "native/streamagent/trace.h"
#include "platform/console/console.h"
#include "platform/console/launch.h"
#include "platform/console/login_bus_testing.h"
#include "platform/console/logind_lock.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/eventlog/eventlog.h"
#include "platform/fence/fence.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/framesection/framesection.h"
#include "platform/job/job.h"
#include "platform/pipe/handles.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/service.h"
#include "platform/winerror/winerror.h"

namespace kiv::native::streamagent {
namespace {

using namespace std::chrono_literals;
namespace desktop = platform::desktop;

constexpr char kFolderVariable[] = "KIV_TEST_AGENT_FOLDER";
constexpr uint32_t kSession = 7;
constexpr uint32_t kOtherSession = 8;
constexpr int kFenceAt = 4, kRendezvousAt = 5, kClockAt = 6;
constexpr int kHolderControlAt = 3;
constexpr char kHolderOption[] = "--broker-holder";
constexpr char kSignedIn[] = "UID=0\nUSER=console-user\nACTIVE=1\nSTATE=active\nREMOTE=0\nREALTIME=1700000000000000\n";

std::string Folder() {
  const char* f = std::getenv(kFolderVariable);
  return f != nullptr ? f : "";
}

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// What one launch changes of a machine where every check holds.
struct Plan {
  desktop::testing::XvfbOptions display;  // the session's display
  std::string seat_active = std::to_string(kSession);
  std::string session_state = kSignedIn;
  bool session_file = true;
  std::string lock = "0";  // empty: unknown on the login bus
  bool desktops_record = true;
  std::string record_display;  // empty: the session display
  desktop::DesktopKind input = desktop::DesktopKind::kDefault;
  bool drop_capabilities = true;
  bool job_kills_on_close = true;
  enum class Section { kWritable, kReadOnly, kSmall } section = Section::kWritable;
  std::optional<uint64_t> section_handle, fence_handle;  // else the attachment, the placed fence
  bool fence_signalled = false;
  // The broker a process of its own (the holder, below), which the test can end; else this one.
  bool separate_broker = false;
  // The broker reads nothing until the test lets it (AllowReading).
  bool hold_reading = false;
  // The test's act at the rendezvous before check `at`.
  uint32_t at = 0;
  std::function<void(class Launch&)> act;
  // The test's look at the agent once it executes (before any code of its own has run), and at
  // every rendezvous.
  std::function<void(class Launch&)> started;
  std::function<void(class Launch&, uint32_t check)> each;
  // More of the agent's environment.
  std::vector<std::string> env;
  // The bootstrap asks for the plain image source only.
  bool image_only = false;
  // The agent's clock is one the test moves (MoveClock).
  bool moved_clock = false;
  // The broker's records to a ready agent, before its stop.
  std::function<void(class Launch&, platform::PipeHandle& pipe)> serve;
};

// The machine, the broker's side and the agent of one launch.
class Launch {
 public:
  explicit Launch(const Plan& plan) : plan_(plan), display_(plan.display) {}
  ~Launch() {
    if (clock_ahead_ != nullptr) ::munmap(clock_ahead_, sizeof(int64_t));
    if (waiter_.joinable()) waiter_.join();
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!cgroup_.empty()) {
      for (const char* s : {"/session-7.scope", "/session-8.scope"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(cgroup_ + s, ec)) {
          if (e.is_directory()) ::rmdir(e.path().c_str());
        }
        ::rmdir((cgroup_ + s).c_str());
      }
      ::rmdir(cgroup_.c_str());
    }
  }

  // Sets up the machine; false (with a failure recorded) when it cannot be.
  bool Prepare() {
    auto root = platform::TempRoot::Make();
    if (!root) return Failed("no platform root");
    root_.emplace(std::move(*root));
    const std::string r = root_->path();
    Write(r + "/run/systemd/seats/seat0", "ACTIVE=" + plan_.seat_active + "\n");
    std::filesystem::create_directories(r + "/run/systemd/sessions");
    if (plan_.session_file) WriteSession(plan_.session_state);
    std::filesystem::create_directories(r + "/run/dbus");
    std::filesystem::create_directories(r + "/bus");
    bus_.emplace(r + "/bus", r + std::string(platform::kSystemBusSocket));
    if (!bus_->ready()) return Failed("the login bus did not start");
    if (!plan_.lock.empty() && !bus_->Tell("set " + std::to_string(kSession) + " " + plan_.lock)) {
      return Failed("the lock state was not set");
    }
    if (!display_.ok()) return Failed("Xvfb did not start: " + display_.failure());
    if (!secure_.ok()) return Failed("Xvfb did not start: " + secure_.failure());
    std::filesystem::create_directories(r + "/run/kiv");
    if (plan_.desktops_record && !SetInput(plan_.input)) return Failed("no desktops record");
    // This process as the running broker service.
    auto self = platform::Process::Self();
    if (!self) return Failed("no process of its own");
    std::filesystem::create_directories(r + "/services");
    platform::FileServiceManager services(r + "/services");
    platform::ServiceSettings settings;
    settings.service_type = platform::kServiceOwnProcess;
    const std::string image = Folder() + "/KIVHostBroker.exe";
    if (!services.Install({"KIVHostBroker", image, {}, 0, 0}, settings)) return Failed("no service record");
    platform::ServiceStatus running;
    running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
    running.pid = static_cast<uint32_t>(self->pid());
    running.start = self->start();
    running.image = image;
    if (!services.SetStatus("KIVHostBroker", running)) return Failed("no service status");
    // The dump policy under which the agent does not warn.
    platform::Registry registry(root_->roots().RegistryStore());
    auto key = registry.Create(platform::Hive::LocalMachine(),
                               "Software\\Microsoft\\Windows\\Windows Error Reporting\\ExcludedApplications",
                               *platform::ParseSDDL("O:SYD:P(A;;GA;;;SY)"));
    if (!key || !key->Set("KIVHostStreamAgent.exe", platform::RegistryValue::String("1"))) {
      return Failed("no registry key");
    }
    // The console sessions' cgroups.
    auto mount = platform::UnifiedCgroupMount();
    if (!mount) return Failed("the test needs the unified cgroup hierarchy");
    static std::atomic<int> n{0};
    cgroup_rel_ = "/kiv-agentlaunch-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    cgroup_ = *mount + cgroup_rel_;
    for (const std::string& d : {cgroup_, cgroup_ + "/session-7.scope", cgroup_ + "/session-8.scope"}) {
      if (::mkdir(d.c_str(), 0755) != 0) return Failed("no cgroup " + d);
    }
    return true;
  }

  // Starts the agent, serves it the bootstrap and reads its answer.
  bool Run() {
    // The agent's pipe, LocalSystem's alone.
    for (size_t i = 0; i < nonce_.size(); ++i) nonce_[i] = static_cast<uint8_t>(0xa0 + i);
    std::string hex;
    for (uint8_t b : nonce_) hex += fmt::format("{:02x}", b);
    const std::string name = std::string(kAgentPipePrefix) + hex;
    auto path = platform::PipePath(root_->roots().PipeNamespace(), name);
    if (!path) return Failed("no pipe path");
    platform::PipeServerOptions o;
    o.path = *path;
    o.access = platform::PipeAccess{0, 0, {}, {}, false};
    o.first = true;
    o.admit = [](const platform::PeerCredentials& c) { return c.uid == 0; };
    uint32_t broker_pid = 0;
    uint64_t broker_start = 0;
    if (plan_.separate_broker) {
      if (!StartHolder(*path)) return false;
      auto holder = platform::Process::Open(holder_);
      if (!holder) return Failed("no holder process");
      broker_pid = static_cast<uint32_t>(holder_);
      broker_start = holder->start();
      platform::FileServiceManager services(root_->path() + "/services");
      platform::ServiceStatus running;
      running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
      running.pid = broker_pid;
      running.start = broker_start;
      running.image = Folder() + "/KIVHostBroker.exe";
      if (!services.SetStatus("KIVHostBroker", running)) return Failed("no service status");
    } else {
      auto server = platform::PipeInstance::Create(o);
      if (!server) return Failed("no pipe: " + server.error().Text());
      server_ = std::move(*server);
      auto self = platform::Process::Self();
      broker_pid = static_cast<uint32_t>(self->pid());
      broker_start = self->start();
    }
    // The section and the fence.
    const size_t size = plan_.section == Plan::Section::kSmall ? size_t{1} << 20 : kSectionSize;
    auto section = platform::FrameSection::Create(size);
    if (!section) return Failed("no section");
    section_.emplace(std::move(*section));
    section_size_ = size;
    attached_ = section_->fd();
    if (plan_.section == Plan::Section::kReadOnly) {
      read_only_ = durable::UniqueFd(::open(("/proc/self/fd/" + std::to_string(attached_)).c_str(), O_RDONLY | O_CLOEXEC));
      if (!read_only_.valid()) return Failed("no read-only descriptor");
      attached_ = read_only_.get();
    }
    auto fence = platform::FenceEvent::Create();
    if (!fence) return Failed("no fence");
    fence_.emplace(std::move(*fence));
    auto fence_reader = fence_->ReaderDescriptor();
    if (!fence_reader) return Failed("no fence reader");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Failed("no rendezvous");
    rendezvous_ = durable::UniqueFd(pair[0]);
    durable::UniqueFd agent_end(pair[1]);
    // The job, in the session's cgroup.
    std::optional<platform::Job> job;
    {
      auto j = platform::Job::Create(plan_.job_kills_on_close, cgroup_ + "/session-7.scope");
      if (!j || !j->LimitActiveProcesses(1)) return Failed("no job");
      job.emplace(std::move(*j));
    }
    const std::string agent = Folder() + "/KIVHostStreamAgent.exe";
    durable::UniqueFd image(::open(agent.c_str(), O_RDONLY | O_CLOEXEC));
    if (!image.valid()) return Failed("no agent image");
    platform::LaunchSpec spec;
    spec.image_fd = image.get();
    spec.argv = {agent, "--agent-pipe", name, "--broker", fmt::format("{}:{:x}", broker_pid, broker_start), "--nonce", hex};
    spec.env = {"KIV_PLATFORM_ROOT=" + root_->path(), "PATH=/usr/bin:/bin",
                "KIV_TEST_LAUNCH_RENDEZVOUS=" + std::to_string(kRendezvousAt)};
    spec.env.insert(spec.env.end(), plan_.env.begin(), plan_.env.end());
    spec.user = platform::SessionUser{0, 0, {}, cgroup_rel_ + "/session-7.scope"};
    spec.drop_all_capabilities = plan_.drop_capabilities;
    spec.place = {{fence_reader->get(), kFenceAt}, {agent_end.get(), kRendezvousAt}};
    if (plan_.moved_clock) {
      clock_file_ = durable::UniqueFd(::memfd_create("agent-clock", MFD_CLOEXEC));
      if (!clock_file_.valid() || ::ftruncate(clock_file_.get(), sizeof(int64_t)) != 0) return Failed("no clock file");
      void* p = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, clock_file_.get(), 0);
      if (p == MAP_FAILED) return Failed("no clock mapping");
      clock_ahead_ = static_cast<int64_t*>(p);
      spec.env.push_back("KIV_TEST_AGENT_CLOCK=" + std::to_string(kClockAt));
      spec.place.push_back({clock_file_.get(), kClockAt});
    }
    spec.inherit_nothing = true;
    spec.job = &*job;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto child = platform::CreateSuspended(ctx, spec);
    if (!child) return Failed("not started: " + child.error().Text());
    if (auto s = child->Resume(ctx); !s) return Failed("not resumed: " + s.error().Text());
    pid_ = child->pid();
    (void)child->TakeProcess();
    agent_end.Reset();
    if (plan_.started) plan_.started(*this);
    std::thread rendezvous([this] { Meet(); });
    const bool answered = Converse();
    rendezvous.join();
    if (job) (void)job->Close();
    return answered;
  }

  // The agent's answer to the bootstrap, and whether anything came after it.
  const std::optional<AgentRecord>& answer() const { return answer_; }
  const AgentRecord& bootstrap() const { return bootstrap_; }
  bool more_after_answer() const { return more_; }
  const std::optional<AgentRecord>& stopped() const { return stopped_; }
  int exit_code() const { return exit_code_; }
  std::optional<bool> section_untouched() const { return untouched_; }
  const std::set<uint32_t>& met() const { return met_; }
  // Moves the agent's clock forward (a plan with moved_clock).
  void MoveClock(Duration d) { __atomic_fetch_add(clock_ahead_, d.count(), __ATOMIC_RELEASE); }
  // The texts of the agent's events so far, oldest first.
  std::vector<std::string> AgentEvents() const {
    std::vector<std::string> out;
    std::ifstream in(platform::EventLog::ForRoots(root_->roots()).PathOf("KIVHostStreamAgent"));
    std::string line;
    const std::string key = "\"text\":\"";
    while (std::getline(in, line)) {
      const size_t at = line.find(key);
      if (at == std::string::npos) continue;
      const size_t end = line.find('"', at + key.size());
      out.push_back(line.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size()));
    }
    return out;
  }
  // The section's sequence word now.
  uint32_t SectionSequence() const {
    auto view = platform::SectionMapping::Map(section_->fd(), section_size_, false);
    if (!view) return 0;
    uint32_t word = 0;
    std::memcpy(&word, view->bytes().data(), sizeof word);
    return word;
  }

  // What the acts change.
  void WriteSession(const std::string& state) {
    Write(root_->path() + "/run/systemd/sessions/" + std::to_string(kSession),
          state + "SCOPE=session-" + std::to_string(kSession) + ".scope\nLEADER=1\n");
  }
  bool SetInput(desktop::DesktopKind input) {
    desktop::DesktopRecord record;
    record.default_display = plan_.record_display.empty() ? display_.display() : plan_.record_display;
    record.secure_display = secure_.display();
    record.input = input;
    return desktop::WriteDesktopRecord(root_->path() + std::string(desktop::kDefaultRecordPath), record).has_value();
  }
  // Moves the agent into another console session's cgroup.
  void MoveToOtherSession() {
    std::ofstream(cgroup_ + "/session-" + std::to_string(kOtherSession) + ".scope/cgroup.procs") << pid_ << "\n";
  }
  // Takes the agent out of its job: out of the job's cgroup, and the job's anchor, the leader of
  // its process group, gone.
  void LeaveJob() {
    std::ofstream(cgroup_ + "/session-7.scope/cgroup.procs") << pid_ << "\n";
    const pid_t anchor = ::getpgid(pid_);
    ASSERT_GT(anchor, 0);
    ASSERT_NE(anchor, pid_);
    ASSERT_EQ(::kill(anchor, SIGKILL), 0);
    ASSERT_EQ(::waitpid(anchor, nullptr, 0), anchor);  // the anchor is this process's child
  }
  void RemoveSession() {
    std::filesystem::remove(root_->path() + "/run/systemd/sessions/" + std::to_string(kSession));
  }
  void SetSeatActive(uint32_t session) {
    Write(root_->path() + "/run/systemd/seats/seat0", "ACTIVE=" + std::to_string(session) + "\n");
  }
  // Fills the broker's queue of the agent's messages from the agent's own end of the pipe, so that
  // its next write cannot go until the broker reads; and lets the broker read 750 ms after the
  // agent thread next waits on the pipe: when a 500 ms write has given up and the next write waits.
  void FillAgentQueue() {
    // The agent thread wrote its check's number and is on its way to read the answer.
    pid_t agent_thread = -1;
    for (int i = 0; i < 1000 && agent_thread < 0; ++i) {
      agent_thread = TaskIn("0 " + fmt::format("{:#x} ", kRendezvousAt));
      if (agent_thread < 0) std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(agent_thread, 0) << "the agent thread is not at its rendezvous";
    durable::UniqueFd end = AgentPipeEnd();
    ASSERT_TRUE(end.valid()) << "no copy of the agent's end of the pipe";
    const std::byte junk{0x6a};
    int sent = 0;
    while (::send(end.get(), &junk, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++sent;
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_GT(sent, 0);
    waiter_ = std::thread([this, agent_thread] {
      for (int i = 0; i < 2500 && !InSyscall(agent_thread, "7 "); ++i) std::this_thread::sleep_for(2ms);
      std::this_thread::sleep_for(750ms);  // past the ready write's 500 ms, within the refusal's
      allow_reading_.set_value();
    });
  }
  // Lets the agent's address space grow by at most `more` bytes from here.
  void LimitAddressSpace(size_t more) {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    size_t kb = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) kb = std::stoul(line.substr(7));
    }
    ASSERT_NE(kb, 0u);
    const rlimit limit{kb * 1024 + more, kb * 1024 + more};
    ASSERT_EQ(::prlimit(pid_, RLIMIT_AS, &limit, nullptr), 0);
  }
  pid_t pid() const { return pid_; }
  // The serve step's records: each sent with the next sequence (the stop follows the last).
  uint64_t NextSequence() { return ++last_sequence_; }

  // The agent's descriptors that are the section.
  std::vector<int> SectionDescriptors() const {
    std::vector<int> out;
    struct stat section {};
    if (::fstat(section_->fd(), &section) != 0) return out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == section.st_dev && st.st_ino == section.st_ino) {
        out.push_back(std::stoi(e.path().filename().string()));
      }
    }
    return out;
  }
  // A process of the agent's account (uid 0) without a capability reopens the agent's descriptor
  // fd for writing through /proc: 0 when it could, else the errno.
  int ReopenWithoutCapabilities(int fd) const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct none[2] = {};
      int answer = ::syscall(SYS_capset, &header, none) == 0 ? 0 : -2;
      if (answer == 0) answer = ::open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0 ? 0 : errno;
      (void)!::write(report[1], &answer, sizeof answer);
      ::_exit(0);
    }
    ::close(report[1]);
    int answer = -1;
    if (child < 0 || ::read(report[0], &answer, sizeof answer) != sizeof answer) answer = -1;
    ::close(report[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return answer;
  }

 private:
  // The holder: this program again, serving the agent's pipe and handing this process the
  // connection it accepts.
  bool StartHolder(const std::string& path) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return Failed("no holder control");
    holder_control_ = durable::UniqueFd(pair[0]);
    const std::string image = Folder() + "/KIVHostBroker.exe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pair[1], kHolderControlAt);  // without close-on-exec
      ::execl(image.c_str(), image.c_str(), kHolderOption, path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pair[1]);
    if (pid < 0) return Failed("no holder");
    holder_ = pid;
    char ready = 0;
    if (::read(holder_control_.get(), &ready, 1) != 1 || ready != 'r') return Failed("the holder did not serve");
    return true;
  }
  bool TakeHeldConnection() {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (::recvmsg(holder_control_.get(), &msg, MSG_CMSG_CLOEXEC) != 1) return Failed("no connection from the holder");
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return Failed("no descriptor from the holder");
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(fd));
    auto adopted = platform::AdoptPipeConnection(durable::UniqueFd(fd));
    if (!adopted) return Failed("not adopted: " + adopted.error().Text());
    adopted_ = std::move(*adopted);
    return true;
  }

 public:
  // Ends the holder, the broker the agent proved, and reaps it.
  void EndBroker() {
    ASSERT_GT(holder_, 0);
    holder_control_.Reset();
    ASSERT_EQ(::waitpid(holder_, nullptr, 0), holder_);
    holder_ = -1;
  }

 private:
  // The agent's task whose current system call line starts with `prefix`.
  pid_t TaskIn(const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      const pid_t tid = std::stoi(e.path().filename().string());
      if (InSyscall(tid, prefix)) return tid;
    }
    return -1;
  }
  bool InSyscall(pid_t tid, const std::string& prefix) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) + "/syscall");
    std::string line;
    std::getline(in, line);
    return line.rfind(prefix, 0) == 0;
  }
  // A copy of the agent's end of its pipe: its message socket whose peer is the broker.
  durable::UniqueFd AgentPipeEnd() {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return {};
    durable::UniqueFd process(pidfd);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      const int target = std::stoi(e.path().filename().string());
      const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), target, 0));
      if (fd < 0) continue;
      durable::UniqueFd copy(fd);
      int type = 0;
      socklen_t len = sizeof(type);
      ucred peer{};
      socklen_t peer_len = sizeof(peer);
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET &&
          ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0 && peer.pid == ::getpid()) {
        return copy;
      }
    }
    return {};
  }

  bool Failed(const std::string& why) {
    ADD_FAILURE() << why;
    return false;
  }

  // Answers the agent's rendezvous until it ends.
  void Meet() {
    for (;;) {
      uint8_t number[4];
      size_t got = 0;
      while (got < sizeof(number)) {
        ssize_t n = ::read(rendezvous_.get(), number + got, sizeof(number) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      const uint32_t check = uint32_t(number[0]) | uint32_t(number[1]) << 8 | uint32_t(number[2]) << 16 |
                             uint32_t(number[3]) << 24;
      met_.insert(check);
      if (plan_.each) plan_.each(*this, check);
      if (check == plan_.at && plan_.act && !acted_) {
        acted_ = true;
        plan_.act(*this);
      }
      const uint8_t go = 1;
      if (::write(rendezvous_.get(), &go, 1) != 1) return;
    }
  }

  bool Converse() {
    platform::PipeHandle* pipe = nullptr;
    if (plan_.separate_broker) {
      if (!TakeHeldConnection()) return false;
      pipe = adopted_.get();
    } else {
      if (auto s = server_->Accept(Context::Background(), 5s); !s) return Failed("no agent: " + s.error().Text());
      pipe = server_.get();
    }
    bootstrap_ = testing::Bootstrap();
    bootstrap_.nonce = nonce_;
    bootstrap_.args = {static_cast<uint32_t>(plan_.section_handle.value_or(platform::AttachedHandle(0))), 0,
                       static_cast<uint32_t>(plan_.fence_handle.value_or(kFenceAt)), 0, kSession,
                       plan_.image_only ? 1u : 0u};
    if (plan_.fence_signalled) fence_->Signal();
    auto bytes = EncodeAgentRecord(bootstrap_);
    const int attached[] = {attached_};
    if (auto s = pipe->WriteWithDescriptors(ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()),
                                            attached, Context::Background(), 2s);
        !s) {
      return Failed("bootstrap not written: " + s.error().Text());
    }
    std::array<std::byte, kAgentRecordSize + 1> buf{};
    if (plan_.hold_reading && reading_allowed_.wait_for(15s) != std::future_status::ready) {
      return Failed("reading never allowed");
    }
    auto m = pipe->Read(buf, Context::Background(), 10s);
    // What the test itself put in the broker's queue (one-byte messages) is passed over.
    while (plan_.hold_reading && m && m->size == 1) m = pipe->Read(buf, Context::Background(), 10s);
    if (!m) return Failed("no answer: " + m.error().Text());
    if (m->size != kAgentRecordSize) return Failed("an answer of " + std::to_string(m->size) + " bytes");
    answer_ = DecodeAgentRecord(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), m->size));
    if (answer_ && answer_->operation == kOpReady && answer_->args[0] != 0) {
      uint64_t last = 0;
      if (plan_.serve) {
        plan_.serve(*this, *pipe);
        last = last_sequence_;
      }
      // Ready: the broker's stop ends it.
      auto stop = EncodeAgentRecord(testing::From(bootstrap_, kOpStop, last + 1));
      if (auto s = pipe->Write(ByteView(reinterpret_cast<const std::byte*>(stop.data()), stop.size()),
                               Context::Background(), 2s);
          !s) {
        return Failed("stop not written: " + s.error().Text());
      }
      auto stopped = pipe->Read(buf, Context::Background(), 5s);
      if (!stopped || stopped->size != kAgentRecordSize) return Failed("no answer to the stop");
      stopped_ = DecodeAgentRecord(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), stopped->size));
    }
    // Nothing follows the refusal: the next read finds the end of the stream.
    auto next = pipe->Read(buf, Context::Background(), 10s);
    more_ = next.has_value() || platform::WinErrorOf(next.error()) != platform::kErrorBrokenPipe;
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The section as the agent left it: not a byte of it written.
    auto view = platform::SectionMapping::Map(section_->fd(), section_size_, false);
    if (view) {
      bool zero = true;
      for (std::byte b : view->bytes()) {
        if (b != std::byte{0}) {
          zero = false;
          break;
        }
      }
      untouched_ = zero;
    }
    return true;
  }

  Plan plan_;
  std::optional<platform::TempRoot> root_;
  std::optional<platform::LoginBus> bus_;
  desktop::testing::Xvfb display_;
  desktop::testing::Xvfb secure_{{.width = 800, .height = 600}};
  std::string cgroup_, cgroup_rel_;
  Id16 nonce_{};
  std::unique_ptr<platform::PipeInstance> server_;
  pid_t holder_ = -1;
  durable::UniqueFd holder_control_;
  std::unique_ptr<platform::PipeHandle> adopted_;
  std::optional<platform::FrameSection> section_;
  size_t section_size_ = 0;
  int attached_ = -1;  // the descriptor sent with the bootstrap: the section's, or read_only_
  durable::UniqueFd read_only_;
  std::optional<platform::FenceEvent> fence_;
  durable::UniqueFd rendezvous_;
  pid_t pid_ = -1;
  AgentRecord bootstrap_;
  uint64_t last_sequence_ = 0;
  std::optional<AgentRecord> answer_, stopped_;
  bool more_ = false;
  int exit_code_ = -1;
  std::optional<bool> untouched_;
  std::set<uint32_t> met_;
  durable::UniqueFd clock_file_;
  int64_t* clock_ahead_ = nullptr;
  bool acted_ = false;
  std::promise<void> allow_reading_;
  std::future<void> reading_allowed_ = allow_reading_.get_future();
  std::thread waiter_;
};

struct Case {
  const char* what;
  uint32_t check;
  const char* name;  // the broker's name for the check
  uint32_t os_error;
  std::function<void(Plan&)> plan;
};

// The broker's names of the refusal numbers, from the list its decoder's tests read too.
std::map<uint32_t, std::string> RefusalNames() {
  std::map<uint32_t, std::string> out;
  std::ifstream in(std::string(KIV_REFUSAL_CHECKS));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    uint32_t number = 0;
    std::string name;
    if (fields >> number >> name) out[number] = name;
  }
  return out;
}

void RunCase(const Case& c) {
  SCOPED_TRACE(c.what);
  Plan plan;
  c.plan(plan);
  Launch launch(plan);
  ASSERT_TRUE(launch.Prepare());
  ASSERT_TRUE(launch.Run());
  ASSERT_TRUE(launch.answer().has_value()) << "the answer does not decode";
  const AgentRecord& a = *launch.answer();
  EXPECT_EQ(a, RefusalRecord(launch.bootstrap(), c.check, c.os_error))
      << "operation " << a.operation << " args " << a.args[0] << " " << a.args[1] << " " << a.args[2] << " "
      << a.args[3] << " " << a.args[4] << " " << a.args[5];
  EXPECT_EQ(a.args[2], c.check);
  EXPECT_EQ(a.args[1], c.os_error);
  EXPECT_FALSE(launch.more_after_answer()) << "a record after the refusal";
  EXPECT_EQ(launch.exit_code(), 2);
  ASSERT_TRUE(launch.section_untouched().has_value());
  EXPECT_TRUE(*launch.section_untouched()) << "the section was written";
  if (plan.at != 0) {
    EXPECT_TRUE(launch.met().count(plan.at)) << "the agent never reached check " << plan.at;
  }
}

// A machine where every check holds: the agent answers ready. The refusal cases below each
// change one thing of it.
TEST(AgentLaunch, OnTheMachineAsItShouldBeTheAgentIsReady) {
  Plan plan;
  Launch launch(plan);
  ASSERT_TRUE(launch.Prepare());
  ASSERT_TRUE(launch.Run());
  ASSERT_TRUE(launch.answer().has_value());
  EXPECT_EQ(*launch.answer(), ReadyRecord(launch.bootstrap(), 640, 480));
  ASSERT_TRUE(launch.stopped().has_value());
  EXPECT_EQ(launch.stopped()->operation, kOpStopped);
  EXPECT_FALSE(launch.more_after_answer()) << "a record after the stop's answer";
  EXPECT_EQ(launch.exit_code(), 0);
  // Every launch check, and every step of the currentness checks but 26 (see below).
  std::set<uint32_t> expected = {1, 3, 4, 5, 6, 7, 9, 10, 13, 15, 17, 18, 20};
  for (uint32_t step = 21; step <= 35; ++step) {
    if (step != 26) expected.insert(step);
  }
  EXPECT_EQ(launch.met(), expected);
}

// A process is dumpable from its exec until its own code makes it not, and a descriptor it holds
// meanwhile can be reopened for writing through /proc by any process of its account, capability
// or not: the section reaches the agent only with the bootstrap, when it is no longer dumpable.
TEST(AgentLaunch, TheSectionNeverReachesTheAgentWhileItIsDumpable) {
  Plan plan;
  std::optional<std::vector<int>> at_exec;
  struct Seen {
    std::vector<int> section;
    int reopen = -1;
  };
  std::map<uint32_t, Seen> seen;
  plan.started = [&](Launch& l) { at_exec = l.SectionDescriptors(); };
  plan.each = [&](Launch& l, uint32_t check) {
    if (check != kCheckSectionHandle && check != kCheckReadyWrite) return;
    Seen s{l.SectionDescriptors(), -1};
    if (!s.section.empty()) s.reopen = l.ReopenWithoutCapabilities(s.section.front());
    seen[check] = s;
  };
  Launch launch(plan);
  ASSERT_TRUE(launch.Prepare());
  ASSERT_TRUE(launch.Run());
  ASSERT_TRUE(launch.answer().has_value());
  EXPECT_EQ(*launch.answer(), ReadyRecord(launch.bootstrap(), 640, 480));
  ASSERT_TRUE(at_exec.has_value());
  EXPECT_TRUE(at_exec->empty()) << "the agent held the section from its exec on";
  for (uint32_t check : {kCheckSectionHandle, kCheckReadyWrite}) {
    SCOPED_TRACE(check);
    ASSERT_TRUE(seen.count(check));
    EXPECT_EQ(seen[check].section.size(), 1u) << "the agent's descriptors of the section";
    EXPECT_EQ(seen[check].reopen, EACCES) << "the section reopened through the agent (0: for writing)";
  }
}

// The refusal numbers no condition of this machine produces, and why.
const std::map<uint32_t, const char*> kNotProducedHere = {
    {9, "every way currentness fails before the desktop sets a step, which is sent instead"},
    {13, "as 9: the one failure without a step, a replaced monitor, needs capture open"},
    {18, "a replaced monitor is seen only while capturing, and the check follows a good first frame"},
    {21, "the pipe's server is the kernel's record at connect time, which never changes"},
    {26, "the session's information is the state file's fields: it has no answer shape to fail"},
    {31, "the desktop stand-in has one window station"},
};

// Each launch check the agent makes, failed on the machine, and the refusal it answers with.
const std::vector<Case>& RefusalCases() {
  using K = desktop::DesktopKind;
  static const std::vector<Case> cases = {
      {"a token that keeps its capabilities", kCheckToken, "stream-agent-native-token", 0, [](Plan& p) { p.drop_capabilities = false; }},
      {"taken out of its job before the job check", kCheckJob, "stream-agent-native-job", 0,
       [](Plan& p) {
         p.job_kills_on_close = false;
         p.at = kCheckJob;
         p.act = [](Launch& l) { l.LeaveJob(); };
       }},
      {"moved into another session's cgroup before the session check", kCheckSession, "stream-agent-native-session", 0,
       [](Plan& p) {
         p.at = kCheckSession;
         p.act = [](Launch& l) { l.MoveToOtherSession(); };
       }},
      {"a section handle naming no attachment", kCheckSectionHandle, "stream-agent-native-mapping-handle", platform::kErrorInvalidHandle,
       [](Plan& p) { p.section_handle = 2; }},
      {"a section handle of 0", kCheckSectionHandle, "stream-agent-native-mapping-handle", platform::kErrorInvalidHandle,
       [](Plan& p) { p.section_handle = 0; }},
      {"a section handle naming the placed fence's descriptor", kCheckSectionHandle, "stream-agent-native-mapping-handle",
       platform::kErrorInvalidHandle, [](Plan& p) { p.section_handle = kFenceAt; }},
      {"a fence handle naming no descriptor", kCheckFenceHandle, "stream-agent-native-fence-handle", platform::kErrorInvalidHandle,
       [](Plan& p) { p.fence_handle = 41; }},
      {"a section open for reading only", kCheckMappingView, "stream-agent-native-mapping-view", platform::kErrorAccessDenied,
       [](Plan& p) { p.section = Plan::Section::kReadOnly; }},
      {"a section of 1 MiB", kCheckMappingRegion, "stream-agent-native-mapping-region", 0, [](Plan& p) { p.section = Plan::Section::kSmall; }},
      {"a desktops record naming a display nobody serves", kCheckDesktopOpen, "stream-agent-native-desktop-open", 0,
       [](Plan& p) { p.record_display = ":4095"; }},
      {"the console switched to the secure desktop before the desktop is opened", kCheckDesktopName, "stream-agent-native-desktop-name", 0,
       [](Plan& p) {
         p.at = kCheckDesktopOpen;
         p.act = [](Launch& l) { ASSERT_TRUE(l.SetInput(K::kWinlogon)); };
       }},
      {"a display without the XTEST extension", kCheckDesktopBind, "stream-agent-native-desktop-bind", 0,
       [](Plan& p) { p.display.extra = {"-extension", "XTEST"}; }},
      {"a display 4,097 pixels wide", kCheckCaptureRead, "stream-agent-native-capture-read", 0, [](Plan& p) {
         p.display.width = 4097;
         p.display.height = 2160;
       }},
      {"the capture buffer cannot be allocated", kCheckAllocation, "stream-agent-native-allocation", platform::kErrorOutOfMemory, [](Plan& p) {
         p.at = kCheckAllocation;
         p.act = [](Launch& l) { l.LimitAddressSpace(16u << 20); };
       }},
      {"no console session record", 23, "stream-agent-native-console-protocol-query", platform::kErrorFileNotFound, [](Plan& p) { p.session_file = false; }},
      {"a remote session", 24, "stream-agent-native-console-protocol", 0,
       [](Plan& p) { p.session_state = "UID=0\nUSER=console-user\nACTIVE=1\nSTATE=active\nREMOTE=1\nREALTIME=1700000000000000\n"; }},
      {"a session signed in but not active", 27, "stream-agent-native-console-state", 0,
       [](Plan& p) { p.session_state = "UID=0\nUSER=console-user\nACTIVE=0\nSTATE=online\nREMOTE=0\nREALTIME=1700000000000000\n"; }},
      {"the lock state unknown", 27, "stream-agent-native-console-state", 0, [](Plan& p) { p.lock = ""; }},
      {"a new logon between the checks before and after the desktop", 28, "stream-agent-native-console-logon-current", 0,
       [](Plan& p) {
         p.at = kCheckCurrentAfterDesktop;
         p.act = [](Launch& l) {
           l.WriteSession("UID=0\nUSER=console-user\nACTIVE=1\nSTATE=active\nREMOTE=0\nREALTIME=1700000000500000\n");
         };
       }},
      {"moved into another session's cgroup after the session check", 29, "stream-agent-native-process-session", 0,
       [](Plan& p) {
         p.at = kCheckCurrentBeforeDesktop;
         p.act = [](Launch& l) { l.MoveToOtherSession(); };
       }},
      {"the session gone between its protocol and its information", 25,
       "stream-agent-native-console-information-query", platform::kErrorFileNotFound,
       [](Plan& p) {
         p.at = 25;
         p.act = [](Launch& l) { l.RemoveSession(); };
       }},
      {"the broker's queue full when the ready record is written", kCheckReadyWrite, "stream-agent-native-ready-write", 0,
       [](Plan& p) {
         p.hold_reading = true;
         p.at = kCheckReadyWrite;
         p.act = [](Launch& l) { l.FillAgentQueue(); };
       }},
      {"the broker ended after its proof", 22, "stream-agent-native-broker-live", 0,
       [](Plan& p) {
         p.separate_broker = true;
         p.at = kCheckCurrentBeforeDesktop;
         p.act = [](Launch& l) { l.EndBroker(); };
       }},
      {"another session made active on the seat just before the postcheck", 34,
       "stream-agent-native-active-console-postcheck", 0,
       [](Plan& p) {
         p.at = 34;
         p.act = [](Launch& l) { l.SetSeatActive(kOtherSession); };
       }},
      {"another session active on the seat", 30, "stream-agent-native-active-console", 0, [](Plan& p) { p.seat_active = "8"; }},
      {"no desktops record", 32, "stream-agent-native-input-desktop-open", 0, [](Plan& p) { p.desktops_record = false; }},
      {"the console on the secure desktop", 33, "stream-agent-native-input-desktop-name", 0, [](Plan& p) { p.input = K::kWinlogon; }},
      {"the fence signalled before the bootstrap", 35, "stream-agent-native-fence-current", 0, [](Plan& p) { p.fence_signalled = true; }},
  };
  return cases;
}

// Every number the broker knows is one of the refusal cases, one the agent never sends, or one
// that no condition of this machine produces; and each case's number has the broker's name for it.
TEST(AgentLaunch, EachRefusalNumberIsACaseOrNeverSentOrNotProducedHere) {
  const std::vector<Case>& cases = RefusalCases();
  const std::map<uint32_t, std::string> names = RefusalNames();
  ASSERT_EQ(names.size(), 35u) << "the list of refusal checks";
  std::set<uint32_t> produced;
  for (const Case& c : cases) {
    produced.insert(c.check);
    ASSERT_TRUE(names.count(c.check)) << c.what;
    EXPECT_EQ(names.at(c.check), c.name) << c.what;
  }
  for (const auto& [number, name] : names) {
    const bool never_sent = number == 2 || number == 14 || number == 16 || number == 19;
    const int ways = int(produced.count(number)) + int(kNotProducedHere.count(number)) + int(never_sent);
    EXPECT_EQ(ways, 1) << number << " " << name;
  }
}

// Each refusal case is a test of its own (each launches the agent on a machine and displays of
// its own), so that ctest runs them side by side.
class AgentLaunchRefusal : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AgentLaunchRefusal, EachFailedCheckIsRefusedWithItsNumberAndOSError) { RunCase(RefusalCases()[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(Checks, AgentLaunchRefusal, ::testing::Range<std::size_t>(0, RefusalCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return "check" + std::to_string(RefusalCases()[info.param].check) + "_" +
                                  std::to_string(info.param);
                         });

// The broker's side of a ready agent's serving, for the diagnostics tests.
constexpr uint8_t kConnection = 0x5a;

bool Send(platform::PipeHandle& pipe, const AgentRecord& r) {
  auto bytes = EncodeAgentRecord(r);
  auto s = pipe.Write(ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()), Context::Background(), 2s);
  EXPECT_TRUE(s.has_value()) << "record " << r.operation << " not written";
  return s.has_value();
}

std::optional<AgentRecord> Receive(platform::PipeHandle& pipe) {
  std::array<std::byte, kAgentRecordSize + 1> buf{};
  auto m = pipe.Read(buf, Context::Background(), 5s);
  if (!m || m->size != kAgentRecordSize) return std::nullopt;
  return DecodeAgentRecord(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), m->size));
}

// A record about the test's one connection: op 3 or 9 with flags and epoch, or op 4.
AgentRecord About(Launch& l, uint32_t op, uint32_t flags, uint64_t epoch) {
  AgentRecord r = testing::From(l.bootstrap(), op, l.NextSequence());
  r.connection = testing::IdOf(kConnection);
  r.flags = flags;
  r.control_epoch = epoch;
  r.local = testing::IdOf(0x61);
  r.enrollment.fill(0x62);
  return r;
}
AgentRecord Input(Launch& l, uint32_t kind, uint32_t a0, uint32_t a1) {
  AgentRecord r = About(l, kOpInput, 0, 1);
  r.kind = kind;
  r.args = {a0, a1, 0, 0, 0, 0};
  return r;
}

// Grants the connection (reply 10 read) and waits until the agent has published a frame.
void GrantAndSeeAFrame(Launch& l, platform::PipeHandle& pipe, uint32_t flags, uint64_t epoch) {
  ASSERT_TRUE(Send(pipe, About(l, kOpGrant, flags, epoch)));
  auto reply = Receive(pipe);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->operation, kOpGranted);
  for (int i = 0; i < 500; ++i) {
    const uint32_t word = l.SectionSequence();
    if (word != 0 && word % 2 == 0) return;
    std::this_thread::sleep_for(10ms);  // the agent's own cadence, on the real clock
  }
  FAIL() << "no frame published";
}

// One event line's key=value fields (first word "KIV_STREAM_INPUT" or "KIV_STREAM_PERF" as "line").
using Fields = std::map<std::string, std::string>;
std::vector<Fields> Parsed(const std::vector<std::string>& events) {
  std::vector<Fields> out;
  for (const std::string& e : events) {
    std::istringstream words(e);
    Fields f;
    std::string word;
    words >> f["line"];
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    out.push_back(std::move(f));
  }
  return out;
}
std::vector<Fields> Where(const std::vector<Fields>& lines, const Fields& match) {
  std::vector<Fields> out;
  for (const Fields& f : lines) {
    bool all = true;
    for (const auto& [k, v] : match) all = all && f.count(k) && f.at(k) == v;
    if (all) out.push_back(f);
  }
  return out;
}

// With the trace on, each served input record leaves its record, apply and outcome lines, about
// its connection (hashed), kind, sequence and route; a suppressed one its reason; a release on
// the stop its own line; and the capture its openings, reads and first publication.
TEST(AgentDiagnostics, TheTraceFollowsEachInputRecordAndTheCaptureThroughTheProgram) {
  uint64_t key = 0, move = 0;
  Plan plan;
  plan.env = {"KIV_STREAM_INPUT_TRACE=1"};
  plan.serve = [&](Launch& l, platform::PipeHandle& pipe) {
    GrantAndSeeAFrame(l, pipe, kGrantDefault | kGrantControlling, 1);
    AgentRecord press = Input(l, kInputScan, 30, 0);  // held down until the stop releases it
    key = press.sequence;
    ASSERT_TRUE(Send(pipe, press));
    AgentRecord outside = Input(l, kInputMove, 640, 10);  // x at the frame's width
    move = outside.sequence;
    ASSERT_TRUE(Send(pipe, outside));
    // A queued move is handled before the next record that is not a move: the renewal's answer
    // says it was.
    ASSERT_TRUE(Send(pipe, About(l, kOpRenew, kGrantDefault | kGrantControlling, 1)));
    auto renewed = Receive(pipe);
    ASSERT_TRUE(renewed.has_value());
    EXPECT_EQ(renewed->operation, kOpGranted);
  };
  Launch launch(plan);
  ASSERT_TRUE(launch.Prepare());
  ASSERT_TRUE(launch.Run());
  EXPECT_EQ(launch.exit_code(), 0);
  ASSERT_NE(key, 0u);
  const std::vector<Fields> lines = Parsed(launch.AgentEvents());
  // FNV-1a of sixteen 0x5a bytes, worked out apart from the agent's code (FNV-1, multiplying
  // before the xor, gives e6e08dc5; both give 69691905 for zero bytes).
  const std::string connection = "4f364d45";
  struct Want {
    uint64_t sequence;
    const char* stage;
    const char* reason;
    const char* kind;
    const char* route;
    const char* attempted;
    const char* inserted;
  } wants[] = {
      {key, "agent-record", "received", "1", "physical-scan", "0", "0"},
      {key, "agent-apply", "accepted", "1", "physical-scan", "0", "0"},
      {key, "agent-sendinput", "inserted", "1", "physical-scan", "1", "1"},
      {move, "agent-record", "received", "3", "none", "0", "0"},
      {move, "agent-apply", "accepted", "3", "none", "0", "0"},
      {move, "agent-move", "queued", "3", "none", "0", "0"},
      {move, "agent-suppress", "obsolete-geometry", "3", "none", "0", "0"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(std::string(w.stage) + " " + w.reason);
    auto found = Where(lines, {{"line", "KIV_STREAM_INPUT"}, {"stage", w.stage}, {"ksa_sequence", std::to_string(w.sequence)}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["reason"], w.reason);
    EXPECT_EQ(found[0]["connection"], connection);
    EXPECT_EQ(found[0]["kind"], w.kind);
    EXPECT_EQ(found[0]["route"], w.route);
    EXPECT_EQ(found[0]["attempted"], w.attempted);
    EXPECT_EQ(found[0]["inserted"], w.inserted);
    EXPECT_EQ(found[0]["generation"], std::to_string(launch.bootstrap().desktop_epoch));
    EXPECT_EQ(found[0]["session"], std::to_string(kSession));
    EXPECT_EQ(found[0]["desktop"], "1");
  }
  // No other line about the two records.
  EXPECT_EQ(Where(lines, {{"ksa_sequence", std::to_string(key)}}).size(), 3u);
  EXPECT_EQ(Where(lines, {{"ksa_sequence", std::to_string(move)}}).size(), 4u);
  // The key held at the stop is released: a line of no event of its own.
  auto released = Where(lines, {{"stage", "agent-release"}});
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["reason"], "released");
  EXPECT_EQ(released[0]["connection"], "69691905");
  EXPECT_EQ(released[0]["kind"], "0");
  EXPECT_EQ(released[0]["ksa_sequence"], "0");
  EXPECT_EQ(released[0]["inserted"], "1");
  // The capture: the fast source opened and read, the first publication once.
  EXPECT_EQ(Where(lines, {{"stage", "desktop-bind"}, {"reason", "bound"}}).size(), 1u);
  EXPECT_GE(Where(lines, {{"stage", "capture-dxgi-open"}, {"reason", "frame"}}).size(), 1u);
  EXPECT_GE(Where(lines, {{"stage", "capture-dxgi-read"}, {"reason", "frame"}}).size(), 1u);
  EXPECT_EQ(Where(lines, {{"stage", "capture-first-frame"}, {"reason", "published"}}).size(), 1u);
  EXPECT_TRUE(Where(lines, {{"stage", "capture-gdi-open"}}).empty());
  EXPECT_TRUE(Where(lines, {{"stage", "capture-gdi-read"}}).empty());
  // Event numbers run from 1 without a gap.
  uint64_t n = 0;
  for (const Fields& f : Where(lines, {{"line", "KIV_STREAM_INPUT"}})) EXPECT_EQ(f.at("event"), std::to_string(++n));
}

// Waits (on the real clock, bounded) until the agent's events hold a line that starts with text.
bool WaitForEvent(const Launch& l, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    for (const std::string& e : l.AgentEvents()) {
      if (e.rfind(text, 0) == 0) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// With the trace off, 5 s of frames from the fast source leave one line of each statistics kind.
TEST(AgentDiagnostics, FiveSecondsOfFramesLeaveOneLineOfEachStatisticsKind) {
  Plan plan;
  plan.moved_clock = true;
  plan.serve = [&](Launch& l, platform::PipeHandle& pipe) {
    GrantAndSeeAFrame(l, pipe, kGrantDefault, 0);
    EXPECT_TRUE(l.AgentEvents().empty()) << "a line before 5 s";
    l.MoveClock(5s);
    EXPECT_TRUE(WaitForEvent(l, "KIV_STREAM_PERF stage=capture "));
    EXPECT_TRUE(WaitForEvent(l, "KIV_STREAM_PERF stage=agent "));
  };
  Launch launch(plan);
  ASSERT_TRUE(launch.Prepare());
  ASSERT_TRUE(launch.Run());
  EXPECT_EQ(launch.exit_code(), 0);
  const std::vector<std::string> events = launch.AgentEvents();
  const std::vector<Fields> lines = Parsed(events);
  EXPECT_TRUE(Where(lines, {{"line", "KIV_STREAM_INPUT"}}).empty());
  auto capture = Where(lines, {{"line", "KIV_STREAM_PERF"}, {"stage", "capture"}});
  auto agent = Where(lines, {{"line", "KIV_STREAM_PERF"}, {"stage", "agent"}});
  ASSERT_EQ(capture.size(), 1u);
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_EQ(events.size(), 2u);
  const std::vector<std::string> capture_fields = {"window_ms", "calls", "system_memory", "direct", "gpu", "bytes",
                                                   "acquire_us_avg", "query_us_avg", "metadata_us_avg", "map_us_avg",
                                                   "copy_us_avg", "release_us_avg"};
  const std::vector<std::string> agent_fields = {"window_ms", "calls", "acquired", "published", "capture_us_avg",
                                                 "current_us_avg", "publish_us_avg", "input_us_avg", "loopwait_us_avg"};
  EXPECT_EQ(capture[0].size(), capture_fields.size() + 2);  // and line, stage
  EXPECT_EQ(agent[0].size(), agent_fields.size() + 2);
  for (const auto& k : capture_fields) EXPECT_TRUE(capture[0].count(k)) << k;
  for (const auto& k : agent_fields) EXPECT_TRUE(agent[0].count(k)) << k;
  EXPECT_GE(std::stoull(capture[0]["window_ms"]), 5000u);
  EXPECT_GE(std::stoull(capture[0]["calls"]), 2u);
  EXPECT_EQ(capture[0]["system_memory"], "1");
  EXPECT_GE(std::stoull(capture[0]["bytes"]), 640u * 480u * 4u) << "the first whole frame";
  EXPECT_EQ(capture[0]["gpu"], "0");
  EXPECT_EQ(capture[0]["map_us_avg"], "0");
  EXPECT_GE(std::stoull(agent[0]["window_ms"]), 5000u);
  EXPECT_GE(std::stoull(agent[0]["calls"]), 1u);
  EXPECT_GE(std::stoull(agent[0]["published"]), 2u);
  EXPECT_LE(std::stoull(agent[0]["published"]), std::stoull(agent[0]["calls"]));
}

// The plain image source traces its own stages, and its frames feed the agent's line only.
TEST(AgentDiagnostics, ThePlainSourceTracesItsStagesAndFeedsNoCaptureLine) {
  Plan plan;
  plan.image_only = true;
  plan.moved_clock = true;
  plan.env = {"KIV_STREAM_INPUT_TRACE=1"};
  plan.serve = [&](Launch& l, platform::PipeHandle& pipe) {
    GrantAndSeeAFrame(l, pipe, kGrantDefault, 0);
    l.MoveClock(5s);
    EXPECT_TRUE(WaitForEvent(l, "KIV_STREAM_PERF stage=agent "));
  };
  Launch launch(plan);
  ASSERT_TRUE(launch.Prepare());
  ASSERT_TRUE(launch.Run());
  EXPECT_EQ(launch.exit_code(), 0);
  const std::vector<Fields> lines = Parsed(launch.AgentEvents());
  EXPECT_GE(Where(lines, {{"stage", "capture-gdi-open"}, {"reason", "frame"}}).size(), 1u);
  EXPECT_GE(Where(lines, {{"stage", "capture-gdi-read"}, {"reason", "frame"}}).size(), 1u);
  EXPECT_EQ(Where(lines, {{"stage", "capture-first-frame"}}).size(), 1u);
  EXPECT_TRUE(Where(lines, {{"stage", "capture-dxgi-open"}}).empty());
  EXPECT_TRUE(Where(lines, {{"stage", "capture-dxgi-read"}}).empty());
  EXPECT_TRUE(Where(lines, {{"line", "KIV_STREAM_PERF"}, {"stage", "capture"}}).empty());
  EXPECT_EQ(Where(lines, {{"line", "KIV_STREAM_PERF"}, {"stage", "agent"}}).size(), 1u);
}

}  // namespace
}  // namespace kiv::native::streamagent

// Unless it already runs as KIVHostBroker.exe, this program runs itself again from a hard link by
// that name, in a new folder beside a link of the agent, removed at the end.
// The holder: serves the pipe at argv[2] as LocalSystem's alone, accepts one client, hands the
// connection over its control socket and waits for that socket's end. It ends with _exit, so
// that nothing of its pipe is shut down: the connection lives on in the test's copy.
int RunHolder(const char* path) {
  using namespace kiv;
  const int control = kiv::native::streamagent::kHolderControlAt;
  platform::PipeServerOptions o;
  o.path = path;
  o.access = platform::PipeAccess{0, 0, {}, {}, false};
  o.first = true;
  o.admit = [](const platform::PeerCredentials& c) { return c.uid == 0; };
  auto server = platform::PipeInstance::Create(o);
  if (!server) ::_exit(3);
  if (::write(control, "r", 1) != 1) ::_exit(4);
  if (!(*server)->Accept(Context::Background(), std::chrono::seconds(10))) ::_exit(5);
  auto fd = (*server)->DuplicateClient();
  if (!fd) ::_exit(6);
  char byte = 'c';
  iovec io{&byte, 1};
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = buf;
  msg.msg_controllen = sizeof(buf);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &*fd, sizeof(int));
  if (::sendmsg(control, &msg, MSG_NOSIGNAL) != 1) ::_exit(7);
  while (::read(control, &byte, 1) > 0) {
  }
  ::_exit(0);
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == kiv::native::streamagent::kHolderOption) return RunHolder(argv[2]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (std::filesystem::path(self).filename() != "KIVHostBroker.exe") {
    char folder[] = "/tmp/kiva.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    const std::string image = std::string(folder) + "/KIVHostBroker.exe";
    const std::string agent = std::string(folder) + "/KIVHostStreamAgent.exe";
    std::error_code ec;
    if (::link(self.c_str(), image.c_str()) != 0) std::filesystem::copy_file(self, image, ec);
    if (::link(KIV_LAUNCH_TEST_AGENT, agent.c_str()) != 0) std::filesystem::copy_file(KIV_LAUNCH_TEST_AGENT, agent, ec);
    // Set here, not in the child: between fork and exec the child calls only what is safe there.
    ::setenv(kiv::native::streamagent::kFolderVariable, folder, 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(image.c_str(), argv);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(folder, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
