#include "native/streamagent/program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "native/streamagent/args.h"
#include "native/streamagent/bootstrap.h"
#include "native/streamagent/capture.h"
#include "native/streamagent/capturestep.h"
#include "native/streamagent/dumppolicy.h"
#include "native/streamagent/frame.h"
#include "native/streamagent/grants.h"
#include "native/streamagent/inject.h"
#include "native/streamagent/publish.h"
#include "native/streamagent/record.h"
#include "native/streamagent/serve.h"
#include "native/streamagent/trace.h"
#include "native/streamagent/xsink.h"
#include "platform/console/console.h"
#include "platform/console/logind_lock.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xlib.h"
#include "platform/eventlog/eventlog.h"
#include "platform/fence/fence.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/helpertoken/helpertoken.h"
#include "platform/input/input.h"
#include "platform/job/job.h"
#include "platform/pipe/handles.h"
#include "platform/pipe/pipe.h"
#include "platform/process/hardening.h"
#include "platform/process/process.h"
#include "platform/process/program.h"
#include "platform/registry/registry.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"
#include "platform/winerror/winerror.h"

namespace kiv::native::streamagent {

namespace {

using namespace std::chrono_literals;
namespace desktop = platform::desktop;

constexpr uint32_t kSeGroupEnabledByDefault = 0x2;
constexpr uint32_t kSeGroupEnabled = 0x4;
constexpr uint32_t kSeGroupDenyOnly = 0x10;
constexpr uint32_t kSePrivilegeEnabledByDefault = 0x1;
constexpr uint32_t kSePrivilegeEnabled = 0x2;
constexpr uint32_t kSePrivilegeUsedForAccess = 0x80000000;
constexpr uint32_t kSecureBitsLocked = 0xef;
constexpr size_t kMaxImagePath = 32768;

// The step a currentness check reached; 0 after a check that held.
thread_local uint32_t t_step = 0;

bool AnyAttributeGroup(std::string_view sid) {
  for (std::string_view s : {"S-1-1-0", "S-1-2-0", "S-1-2-1", "S-1-5-11", "S-1-5-15", "S-1-5-32-545", "S-1-16-16384",
                             "S-1-5-18"}) {
    if (sid == s) return true;
  }
  return false;
}

// S-1-5-5-x-y: authority 5, three sub-authorities, the first 5.
bool LogonSid(std::string_view sid) {
  constexpr std::string_view kPrefix = "S-1-5-5-";
  if (sid.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = sid.substr(kPrefix.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  auto number = [](std::string_view n) {
    if (n.empty() || n.size() > 10) return false;
    uint64_t v = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v <= 0xffffffffull;
  };
  return number(rest.substr(0, dash)) && number(rest.substr(dash + 1));
}

bool AllowedGroup(const platform::TokenGroup& g) {
  if (g.sid == "S-1-5-6") return g.attributes == 7 || g.attributes == 16;
  if (AnyAttributeGroup(g.sid)) return true;
  if (LogonSid(g.sid)) return (g.attributes & platform::kGroupLogonId) == platform::kGroupLogonId;
  return (g.attributes & kSeGroupDenyOnly) != 0 && (g.attributes & (kSeGroupEnabled | kSeGroupEnabledByDefault)) == 0;
}

uint32_t OsError(int errno_value) { return platform::WinErrorFromErrno(errno_value); }

}  // namespace

platform::TokenFacts AgentTokenOf(platform::TokenFacts token, bool restricted_helper) {
  if (!restricted_helper) return token;
  for (platform::TokenGroup& g : token.groups) {
    const bool context = g.sid == "S-1-5-6" || AnyAttributeGroup(g.sid) ||
                         (LogonSid(g.sid) && (g.attributes & platform::kGroupLogonId) == platform::kGroupLogonId);
    if (!context) g.attributes = kSeGroupDenyOnly;
  }
  return token;
}

bool TokenRulesHold(const platform::TokenFacts& t, uint32_t session) {
  if (t.user_sid != "S-1-5-18" || t.owner_sid != "S-1-5-18") return false;
  if (t.integrity != platform::kHelperIntegritySID) return false;
  if (session == 0 || session == 0xffffffffu || t.session != session) return false;
  if (t.token_type != 1 || t.elevation_type != 1) return false;
  if (platform::kHelperUIAccess != 0 || platform::kHelperSandboxInert != 0) return false;
  if (t.privileges.size() != 1 || t.privileges[0].name != "SeChangeNotifyPrivilege") return false;
  const uint32_t attributes = t.privileges[0].attributes & ~(kSePrivilegeEnabledByDefault | kSePrivilegeUsedForAccess);
  if (attributes != kSePrivilegeEnabled) return false;
  if (t.groups.empty() || t.groups.size() > 1023) return false;
  for (const platform::TokenGroup& g : t.groups) {
    if (!AllowedGroup(g)) return false;
  }
  return true;
}

namespace {

class Agent {
 public:
  Agent(const platform::Roots& roots, HelperArgs args)
      : roots_(roots),
        args_(std::move(args)),
        services_(roots.Under("/services")),
        console_(platform::DefaultFileIdentity(), roots.Under("/run/systemd"),
                 platform::UnixBusAddress(roots.Under(platform::kSystemBusSocket))),
        registry_(roots.RegistryStore()),
        log_(platform::EventLog::ForRoots(roots)),
        trace_switch_(&registry_, SystemClock()) {}
  ~Agent() { Cleanup(); }

  bool OpenPipe();
  bool VerifyBrokerPipe();
  int RunThread();

 private:
  bool BrokerCurrent();
  bool ConsoleSessionCurrent(uint32_t session);
  bool InputDesktopCurrent(uint32_t session, uint32_t desktop_kind);
  bool DesktopCurrent();
  bool CheckOwnToken(uint32_t session);
  int Launch();
  int Refuse(uint32_t check, uint32_t os_error);
  int RefuseCurrentness(uint32_t check) { return Refuse(t_step != 0 ? t_step : check, os_error_); }
  bool StartCapture();
  bool WriteRecord(const AgentRecord& r, Duration limit);
  bool Release(const Id16* connection);
  void Replaced();
  int FinalCleanup(int code);
  void Cleanup();
  void Trace(std::string_view stage, std::string_view reason, uint32_t os_error);

  const platform::Roots& roots_;
  HelperArgs args_;
  platform::FileServiceManager services_;
  platform::LogindConsole console_;
  platform::Registry registry_;
  platform::EventLog log_;
  TraceSwitch trace_switch_;
  std::string pipe_path_;
  std::unique_ptr<platform::PipeHandle> pipe_;
  std::optional<platform::Process> broker_;

  // From the bootstrap on.
  std::optional<AgentRecord> bootstrap_;
  std::optional<GrantTable> table_;
  std::optional<InputTrace> trace_;
  int section_fd_ = -1;
  int fence_fd_ = -1;
  uint8_t* view_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;
  std::optional<FramePublisher> publisher_;
  desktop::XConnection display_;
  std::optional<platform::input::Injector> injector_;
  std::optional<XInputSink> sink_;
  std::optional<InputInjector> input_;
  std::optional<CaptureSession> capture_;
  std::optional<CaptureStep> step_;
  Geometry announced_;
  // The console observation.
  bool observed_ = false;
  uint64_t logon_time_ = 0;
  uint32_t os_error_ = 0;
  bool serving_ = false;  // the ready record was written
  bool replaced_ = false;
  bool replacement_sent_ = false;
  bool cleaned_ = false;
};

bool Agent::OpenPipe() {
  auto path = platform::PipePath(roots_.PipeNamespace(), args_.pipe_name);
  if (!path) return false;
  pipe_path_ = *path;
  auto pipe = platform::ConnectPipe(pipe_path_, Context::Background(), 2s);
  if (!pipe) return false;
  pipe_ = std::move(*pipe);
  return true;
}

bool Agent::VerifyBrokerPipe() {
  // 1. The pipe's server.
  std::optional<platform::PeerCredentials> server = pipe_->Peer();
  if (!server || static_cast<uint32_t>(server->pid) != args_.broker_pid) return false;
  // 2. The running broker service, LocalSystem in a process of its own.
  auto status = services_.QueryStatus(kBrokerServiceName);
  if (!status || status->pid != args_.broker_pid) return false;
  if (status->state != static_cast<uint32_t>(platform::ServiceState::kStartPending) &&
      status->state != static_cast<uint32_t>(platform::ServiceState::kRunning)) {
    return false;
  }
  auto settings = services_.QuerySettings(kBrokerServiceName);
  if (!settings || settings->service_type != platform::kServiceOwnProcess) return false;
  auto config = services_.QueryConfig(kBrokerServiceName);
  if (!config || config->uid != 0) return false;
  // 3. The very process the command line names, in session 0.
  auto broker = platform::Process::Open(static_cast<pid_t>(args_.broker_pid));
  if (!broker || broker->start() != args_.broker_creation) return false;
  auto facts = broker->Facts();
  if (!facts || platform::SessionOfProcess(*facts) != 0) return false;
  // 4. Its image is the broker beside this program, named exactly.
  // The kernel shows another process's executable only to a caller with its capabilities: the
  // service manager's record of this very run says it then.
  auto image = platform::ServiceProcessImage(services_, kBrokerServiceName, *broker);
  auto self = platform::Process::Self();
  if (!image || !self || image->size() >= kMaxImagePath) return false;
  auto own = self->ImagePath();
  if (!own) return false;
  const std::string expected = std::filesystem::path(*own).parent_path().string() + "/" + std::string(kBrokerProgramFile);
  if (*image != expected) return false;
  // 5. The pipe's socket: owned by LocalSystem, open to LocalSystem alone.
  auto access = platform::ReadPipeAccess(pipe_path_);
  if (!access || !access->exact || access->access.owner_uid != 0 || !access->access.users.empty() ||
      !access->access.groups.empty() || access->access.others) {
    return false;
  }
  broker_.emplace(std::move(*broker));
  // 6.
  return BrokerCurrent();
}

bool Agent::BrokerCurrent() {
  t_step = 21;
  std::optional<platform::PeerCredentials> server = pipe_->Peer();
  if (!server || static_cast<uint32_t>(server->pid) != args_.broker_pid) return false;
  t_step = 22;
  if (!broker_ || !broker_->Alive()) return false;
  t_step = 0;
  return true;
}

bool Agent::ConsoleSessionCurrent(uint32_t session) {
  t_step = 23;
  auto info = console_.QuerySession(session);
  if (!info) {
    os_error_ = platform::WinErrorOf(info.error());
    return false;
  }
  t_step = 24;
  if (info->protocol != 0) return false;
  t_step = 27;
  if (info->lock_flags != 0 && info->lock_flags != 1) return false;
  const bool nobody = info->connect_state != 0 && info->user.empty() && info->domain.empty() && info->logon_time == 0;
  const bool signed_in = info->connect_state == 0 && !info->user.empty() && info->logon_time > 0;
  if (!nobody && !signed_in) return false;
  t_step = 28;
  if (observed_ && info->logon_time != logon_time_) return false;
  if (!observed_) {
    observed_ = true;
    logon_time_ = info->logon_time;
  }
  t_step = 0;
  return true;
}

bool Agent::InputDesktopCurrent(uint32_t session, uint32_t desktop_kind) {
  if (session == 0 || session == 0xffffffffu || (desktop_kind != 1 && desktop_kind != 2)) return false;
  t_step = 29;
  auto self = platform::Process::Self();
  if (!self) return false;
  auto facts = self->Facts();
  if (!facts || platform::SessionOfProcess(*facts) != session) return false;
  t_step = 30;
  if (console_.ActiveConsoleSession() != session) return false;
  t_step = 31;
  if (desktop::kWindowStation != "WinSta0" || !ConsoleSessionCurrent(session)) {
    if (t_step == 0) t_step = 31;
    return false;
  }
  t_step = 32;
  auto record = desktop::ReadDesktopRecord(roots_.Under(std::string(desktop::kDefaultRecordPath)));
  if (!record) {
    os_error_ = platform::WinErrorOf(record.error());
    return false;
  }
  t_step = 33;
  if (static_cast<uint32_t>(record->input) != desktop_kind) return false;
  t_step = 34;
  if (console_.ActiveConsoleSession() != session || !ConsoleSessionCurrent(session)) {
    if (t_step == 0) t_step = 34;
    return false;
  }
  t_step = 0;
  return true;
}

bool Agent::DesktopCurrent() {
  if (!BrokerCurrent()) return false;
  t_step = 35;
  if (fence_fd_ < 0 || platform::FenceSignalled(fence_fd_)) return false;
  t_step = 0;
  if (!InputDesktopCurrent(ConsoleSession(*bootstrap_), bootstrap_->desktop)) {
    // Before the ready record the broker waits for the answer to its bootstrap: the refusal
    // with the step reached is that answer, and nothing has been served that could be replaced.
    const uint32_t step = t_step;
    if (serving_ && !replaced_) Replaced();
    t_step = step;
    return false;
  }
  if (capture_ && capture_->replaced()) {
    // The recorded monitor was replaced by another.
    replaced_ = true;
    table_->Reset();
    capture_->Close();
    return false;
  }
  return true;
}

// The desktop is no longer the one this agent serves.
void Agent::Replaced() {
  if (capture_) capture_->Close();
  if (input_) (void)input_->ReleasePressed(nullptr, false, true, [] { return true; });
  replaced_ = true;
  table_->Reset();
  // No grant remains, so no frame may stay published.
  if (publisher_) publisher_->Clear();
  Trace("desktop-replacement", "currentness-lost", os_error_);
  // The held input was released above, so no injection desktop remains open.
  if (!replacement_sent_) replacement_sent_ = WriteRecord(ReplacementRecord(*bootstrap_), 100ms);
}

bool Agent::CheckOwnToken(uint32_t session) {
  auto self = platform::Process::Self();
  if (!self) return false;
  auto facts = self->Facts();
  auto token = platform::ReadProcessToken(platform::DefaultFileIdentity(), *self);
  if (!facts || !token) return false;
  const bool restricted = platform::IsRestrictedHelper(*facts) &&
                          static_cast<uint32_t>(::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0)) == kSecureBitsLocked;
  return TokenRulesHold(AgentTokenOf(*token, restricted), session);
}

bool Agent::WriteRecord(const AgentRecord& r, Duration limit) {
  auto bytes = EncodeAgentRecord(r);
  return pipe_->Write(ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()), Context::Background(), limit)
      .has_value();
}

int Agent::Refuse(uint32_t check, uint32_t os_error) {
  (void)WriteRecord(RefusalRecord(*bootstrap_, check, os_error), 500ms);
  return 2;
}

void Agent::Trace(std::string_view stage, std::string_view reason, uint32_t os_error) {
  if (!trace_) return;
  TraceLine line;
  line.stage = stage;
  line.reason = reason;
  line.os_error = os_error;
  trace_->Trace(line);
}

bool Agent::Release(const Id16* connection) {
  if (!input_) return true;
  return input_->ReleasePressed(connection, replaced_, !(capture_ && capture_->replaced()),
                                [this] { return DesktopCurrent(); });
}

bool Agent::StartCapture() {
  const MonoTime deadline = SystemClock().Monotonic() + 2s;
  for (;;) {
    if (capture_->Open() == CaptureStatus::kFrame &&
        capture_->CaptureFrame(std::span<uint8_t>(buffer_.get(), kCaptureBufferSize)) == CaptureStatus::kFrame) {
      return true;
    }
    capture_->Close();
    capture_->ScheduleNextOpening();
    while (!capture_->OpeningDue()) {
      if (SystemClock().Monotonic() >= deadline) return false;
      std::this_thread::sleep_for(5ms);  // the opening schedule's own spacing
    }
    if (SystemClock().Monotonic() >= deadline) return false;
  }
}

int Agent::RunThread() {
  {
    std::array<std::byte, kAgentRecordSize + 1> buf{};
    auto m = pipe_->Read(buf, Context::Background(), 2000ms);
    if (!m || m->size != kAgentRecordSize) return 2;
    auto r = DecodeAgentRecord(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), m->size));
    if (!r || !AcceptBootstrap(*r, args_.nonce)) return 2;
    bootstrap_ = *r;
  }
  table_.emplace(*bootstrap_);
  trace_.emplace(*bootstrap_, trace_switch_, log_, SystemClock());
  return FinalCleanup(Launch());
}

int Agent::Launch() {
  const uint32_t session = ConsoleSession(*bootstrap_);
  // 1.
  if (!CheckOwnToken(session)) return Refuse(kCheckToken, 0);
  if (!DumpPolicyClean(registry_, kAgentProgramFile)) {
    (void)!::write(STDERR_FILENO, kExposureWarning.data(), kExposureWarning.size());
  }
  // 3.
  {
    auto self = platform::Process::Self();
    if (!self) return Refuse(kCheckJob, platform::WinErrorOf(self.error()));
    auto in = platform::InJob(*self);
    if (!in) return Refuse(kCheckJob, platform::WinErrorOf(in.error()));
    if (!*in) return Refuse(kCheckJob, 0);
    // 4.
    auto facts = self->Facts();
    if (!facts) return Refuse(kCheckSession, platform::WinErrorOf(facts.error()));
    if (platform::SessionOfProcess(*facts) != session) return Refuse(kCheckSession, 0);
  }
  // 5, 6. The placed descriptors are this process's own from here: closed at any exec.
  auto handle = [](uint64_t value, int& out) -> uint32_t {
    auto fd = platform::DescriptorOfPlacedHandle(value);
    if (!fd) return platform::kErrorInvalidHandle;
    int flags = ::fcntl(*fd, F_GETFD);
    if (flags < 0 || ::fcntl(*fd, F_SETFD, flags | FD_CLOEXEC) != 0) return OsError(errno);
    if ((::fcntl(*fd, F_GETFD) & FD_CLOEXEC) == 0) return ~0u;
    out = *fd;
    return 0;
  };
  if (uint32_t os = handle(SectionHandle(*bootstrap_), section_fd_); os != 0) {
    return Refuse(kCheckSectionHandle, os == ~0u ? 0 : os);
  }
  if (uint32_t os = handle(FenceHandle(*bootstrap_), fence_fd_); os != 0) {
    return Refuse(kCheckFenceHandle, os == ~0u ? 0 : os);
  }
  // 7, 8.
  {
    void* p = ::mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, section_fd_, 0);
    if (p == MAP_FAILED) return Refuse(kCheckMappingView, OsError(errno));
    view_ = static_cast<uint8_t*>(p);
    struct stat st{};
    if (::fstat(section_fd_, &st) != 0) return Refuse(kCheckMappingRegion, OsError(errno));
    if (st.st_size < static_cast<off_t>(kSectionSize)) return Refuse(kCheckMappingRegion, 0);
  }
  publisher_.emplace(std::span<uint8_t>(view_, kSectionSize), *bootstrap_);
  // 9.
  if (!DesktopCurrent()) return RefuseCurrentness(kCheckCurrentBeforeDesktop);
  // 10-12.
  {
    auto record = desktop::ReadDesktopRecord(roots_.Under(std::string(desktop::kDefaultRecordPath)));
    if (!record) return Refuse(kCheckDesktopOpen, platform::WinErrorOf(record.error()));
    auto opened = desktop::OpenDesktop(*record, record->input);
    if (!opened) return Refuse(kCheckDesktopOpen, platform::WinErrorOf(opened.error()));
    if (static_cast<uint32_t>(record->input) != bootstrap_->desktop) return Refuse(kCheckDesktopName, 0);
    display_ = std::move(*opened);
    auto injector = platform::input::Injector::Open(display_.get());
    if (!injector) {
      const uint32_t os = platform::WinErrorOf(injector.error());
      Trace("desktop-bind", "failed", os);
      return Refuse(kCheckDesktopBind, os);
    }
    injector_.emplace(std::move(*injector));
    Display* d = display_.get();
    sink_.emplace(*injector_, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
    input_.emplace(*sink_);
    Trace("desktop-bind", "bound", 0);
  }
  // 13.
  if (!DesktopCurrent()) return RefuseCurrentness(kCheckCurrentAfterDesktop);
  // 15.
  buffer_.reset(new (std::nothrow) uint8_t[kCaptureBufferSize]);
  if (!buffer_) return Refuse(kCheckAllocation, platform::kErrorNotEnoughMemory);
  // 17.
  capture_.emplace(display_.get(), SystemClock(), ImageCaptureOnly(*bootstrap_) || bootstrap_->desktop == 2);
  if (!StartCapture()) return Refuse(kCheckCaptureRead, 0);
  announced_ = capture_->announced();
  // 18.
  if (!DesktopCurrent()) return RefuseCurrentness(kCheckCurrentAfterFrame);
  // 20.
  if (!BrokerCurrent()) return RefuseCurrentness(kCheckReadyWrite);
  const AgentRecord ready = announced_.known() ? ReadyRecord(*bootstrap_, announced_.width, announced_.height)
                                               : ReadyWithoutGeometry(*bootstrap_, 0);
  if (!WriteRecord(ready, 500ms)) return Refuse(kCheckReadyWrite, 0);
  serving_ = true;

  step_.emplace(*capture_, *publisher_, *table_, std::span<uint8_t>(buffer_.get(), kCaptureBufferSize), SystemClock(),
                CaptureStepHooks{[this] { return DesktopCurrent(); }, [this] { return Release(nullptr); }});
  ServeHooks hooks;
  hooks.fence_signalled = [this] { return platform::FenceSignalled(fence_fd_); };
  hooks.broker_current = [this] { return BrokerCurrent(); };
  hooks.desktop_current = [this] { return DesktopCurrent(); };
  hooks.own_token = [this, session] { return CheckOwnToken(session); };
  hooks.open_injection = [this] { return injector_.has_value(); };
  hooks.release = [this](const Id16* connection) { return Release(connection); };
  hooks.clear_header = [this] { publisher_->Clear(); };
  hooks.close_capture = [this] { capture_->Close(); };
  hooks.capture_step = [this] { return step_->Run(); };
  hooks.inject = [this](const AgentRecord& r) {
    Display* d = display_.get();
    InjectionScene scene;
    scene.capture_proven = capture_->proven() && capture_->frame_tick_ms() != 0;
    scene.frame_width = announced_.width;
    scene.frame_height = announced_.height;
    scene.origin_x = capture_->monitor().rect.x;
    scene.origin_y = capture_->monitor().rect.y;
    scene.virtual_width = DisplayWidth(d, DefaultScreen(d));
    scene.virtual_height = DisplayHeight(d, DefaultScreen(d));
    scene.desktop_current = [this] { return DesktopCurrent(); };
    scene.publishable = [this] { return table_->Publishable(); };
    return input_->Inject(r, scene);
  };
  ServeEnd end = Serve(*pipe_, *table_, announced_, hooks, Context::Background());
  if (end.exit_code != 0) (void)ReportRuntimeRefused(log_, end.check, os_error_);
  return end.exit_code;
}

int Agent::FinalCleanup(int code) {
  table_->Reset();
  if (publisher_) publisher_->Clear();
  if (!Release(nullptr)) code = 2;
  if (capture_) capture_->Close();
  buffer_.reset();
  if (replaced_) {
    if (!replacement_sent_) replacement_sent_ = WriteRecord(ReplacementRecord(*bootstrap_), 500ms);
    const MonoTime deadline = SystemClock().Monotonic() + 2s;
    while (fence_fd_ >= 0 && !platform::FenceSignalled(fence_fd_) && SystemClock().Monotonic() < deadline) {
      std::this_thread::sleep_for(10ms);  // the fence has no waiter of its own here
    }
  }
  return code;
}

void Agent::Cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  if (table_) table_->Reset();
  if (publisher_) publisher_->Clear();
  step_.reset();
  capture_.reset();
  buffer_.reset();
  if (view_ != nullptr) ::munmap(view_, kSectionSize);
  view_ = nullptr;
  if (section_fd_ >= 0) ::close(section_fd_);
  if (fence_fd_ >= 0) ::close(fence_fd_);
  section_fd_ = fence_fd_ = -1;
  input_.reset();
  sink_.reset();
  injector_.reset();
  display_.Close();
  if (pipe_) (void)pipe_->Close();
  broker_.reset();
}

}  // namespace

int RunStreamAgent(std::span<const std::string_view> args) {
  if (!platform::DenyDumps()) return 2;
  if (!platform::BeginProgram()) return 2;
  auto parsed = ParseHelperArgs(args, kAgentPipeOption, kAgentPipePrefix);
  if (!parsed) return 2;
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return 2;
  Agent agent(*roots, std::move(*parsed));
  if (!agent.OpenPipe() || !agent.VerifyBrokerPipe()) return 2;
  int code = 2;
  try {
    std::thread thread([&] { code = agent.RunThread(); });
    thread.join();
  } catch (const std::system_error&) {
    return 2;
  }
  return code;
}

}  // namespace kiv::native::streamagent
