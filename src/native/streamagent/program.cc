#include "native/streamagent/program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "native/streamagent/args.h"
#include "native/streamagent/bootstrap.h"
#include "native/streamagent/capture.h"
#include "native/streamagent/capturestep.h"
#include "native/streamagent/dumppolicy.h"
#include "native/streamagent/frame.h"
#include "native/streamagent/grants.h"
#include "native/streamagent/helperchecks.h"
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

uint32_t OsError(int errno_value) { return platform::WinErrorFromErrno(errno_value); }

// The private capture buffer: pages of its own, mapped from the kernel for it alone, as the
// process's address space allows. (The heap would carve it out of an arena's reservation on the
// agent thread, which an address-space limit no longer bounds.)
class CaptureBuffer {
 public:
  CaptureBuffer() = default;
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;
  ~CaptureBuffer() { reset(); }

  bool Allocate(size_t size) {
    reset();
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    return true;
  }
  void reset() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  std::span<uint8_t> span() const { return {data_, size_}; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class Agent {
 public:
  Agent(const platform::Roots& roots, HelperArgs args, LaunchCheckHook before_check, Clock& clock)
      : checks_(roots, std::move(args)),
        before_check_(std::move(before_check)),
        clock_(clock),
        registry_(roots.RegistryStore()),
        log_(platform::EventLog::ForRoots(roots, clock)),
        trace_switch_(&registry_, clock),
        capture_stats_(log_, clock),
        agent_stats_(log_, clock) {
    checks_.SetStepHook(before_check_);
  }
  ~Agent() { Cleanup(); }

  bool OpenPipe() { return checks_.OpenPipe(); }
  bool VerifyBrokerPipe() { return checks_.VerifyBrokerPipe(); }
  int RunThread();

 private:
  bool BrokerCurrent() { return checks_.BrokerCurrent(); }
  bool DesktopCurrent();
  int Launch();
  int Refuse(uint32_t check, uint32_t os_error);
  int RefuseCurrentness(uint32_t check) {
    return Refuse(CheckStep() != 0 ? CheckStep() : check, checks_.os_error());
  }
  bool StartCapture();
  bool WriteRecord(const AgentRecord& r, Duration limit);
  bool Release(const Id16* connection);
  void Replaced();
  int FinalCleanup(int code);
  void Cleanup();
  void Trace(std::string_view stage, std::string_view reason, uint32_t os_error);
  void Before(uint32_t check) {
    if (before_check_) before_check_(check);
  }

  HelperChecks checks_;
  LaunchCheckHook before_check_;
  Clock& clock_;
  platform::Registry registry_;
  platform::EventLog log_;
  TraceSwitch trace_switch_;
  CaptureStats capture_stats_;
  AgentStats agent_stats_;

  // From the bootstrap on.
  std::optional<AgentRecord> bootstrap_;
  std::optional<GrantTable> table_;
  std::optional<InputTrace> trace_;
  std::vector<durable::UniqueFd> attached_;  // what came with the bootstrap, until taken
  int section_fd_ = -1;
  int fence_fd_ = -1;
  uint8_t* view_ = nullptr;
  CaptureBuffer buffer_;
  std::optional<FramePublisher> publisher_;
  desktop::XConnection display_;
  std::optional<platform::input::Injector> injector_;
  std::optional<XInputSink> sink_;
  std::optional<InputInjector> input_;
  std::optional<CaptureSession> capture_;
  std::optional<CaptureStep> step_;
  Geometry announced_;
  bool serving_ = false;  // the ready record was written
  bool replaced_ = false;
  bool replacement_sent_ = false;
  bool cleaned_ = false;
};

bool Agent::DesktopCurrent() {
  Timed timed(serving_ ? &agent_stats_.current : nullptr, clock_);
  if (!BrokerCurrent()) return false;
  CheckStep() = 35;
  Before(35);
  if (fence_fd_ < 0 || platform::FenceSignalled(fence_fd_)) return false;
  CheckStep() = 0;
  if (!checks_.InputDesktopCurrent(ConsoleSession(*bootstrap_), bootstrap_->desktop)) {
    // Before the ready record the broker waits for the answer to its bootstrap: the refusal
    // with the step reached is that answer, and nothing has been served that could be replaced.
    const uint32_t step = CheckStep();
    if (serving_ && !replaced_) Replaced();
    CheckStep() = step;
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
  Trace("desktop-replacement", "currentness-lost", checks_.os_error());
  // The held input was released above, so no injection desktop remains open.
  if (!replacement_sent_) replacement_sent_ = WriteRecord(ReplacementRecord(*bootstrap_), 100ms);
}

bool Agent::WriteRecord(const AgentRecord& r, Duration limit) {
  auto bytes = EncodeAgentRecord(r);
  return checks_.pipe().Write(ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()), Context::Background(clock_), limit)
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
  const MonoTime deadline = clock_.Monotonic() + 2s;
  for (;;) {
    if (capture_->Open() == CaptureStatus::kFrame &&
        capture_->CaptureFrame(buffer_.span()) == CaptureStatus::kFrame) {
      return true;
    }
    capture_->Close();
    capture_->ScheduleNextOpening();
    while (!capture_->OpeningDue()) {
      if (clock_.Monotonic() >= deadline) return false;
      std::this_thread::sleep_for(5ms);  // the opening schedule's own spacing
    }
    if (clock_.Monotonic() >= deadline) return false;
  }
}

int Agent::RunThread() {
  {
    std::array<std::byte, kAgentRecordSize + 1> buf{};
    // The section comes attached to the bootstrap: this process is not dumpable by now.
    auto m = checks_.pipe().ReadWithDescriptors(buf, attached_, Context::Background(clock_), 2000ms);
    if (!m || m->size != kAgentRecordSize) return 2;
    auto r = DecodeAgentRecord(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), m->size));
    if (!r || !AcceptBootstrap(*r, checks_.args().nonce)) return 2;
    bootstrap_ = *r;
  }
  table_.emplace(*bootstrap_);
  trace_.emplace(*bootstrap_, trace_switch_, log_, clock_);
  return FinalCleanup(Launch());
}

int Agent::Launch() {
  const uint32_t session = ConsoleSession(*bootstrap_);
  // 1.
  Before(kCheckToken);
  if (!checks_.CheckOwnToken(session)) return Refuse(kCheckToken, 0);
  if (!DumpPolicyClean(registry_, kAgentProgramFile)) {
    (void)!::write(STDERR_FILENO, kExposureWarning.data(), kExposureWarning.size());
  }
  // 3.
  Before(kCheckJob);
  {
    auto self = platform::Process::Self();
    if (!self) return Refuse(kCheckJob, platform::WinErrorOf(self.error()));
    auto in = platform::InJob(*self);
    if (!in) return Refuse(kCheckJob, platform::WinErrorOf(in.error()));
    if (!*in) return Refuse(kCheckJob, 0);
    // 4.
    Before(kCheckSession);
    auto facts = self->Facts();
    if (!facts) return Refuse(kCheckSession, platform::WinErrorOf(facts.error()));
    if (platform::SessionOfProcess(*facts) != session) return Refuse(kCheckSession, 0);
  }
  // 5, 6. The section is the bootstrap's attachment, the fence the descriptor placed at the
  // start; both are this process's own from here: closed at any exec.
  auto handle = [](const Result<int>& fd, int& out) -> uint32_t {
    if (!fd) return platform::kErrorInvalidHandle;
    int flags = ::fcntl(*fd, F_GETFD);
    if (flags < 0 || ::fcntl(*fd, F_SETFD, flags | FD_CLOEXEC) != 0) return OsError(errno);
    if ((::fcntl(*fd, F_GETFD) & FD_CLOEXEC) == 0) return ~0u;
    out = *fd;
    return 0;
  };
  Before(kCheckSectionHandle);
  {
    const uint64_t value = SectionHandle(*bootstrap_);
    const Result<int> fd = platform::DescriptorOfAttachedHandle(value, attached_);
    if (uint32_t os = handle(fd, section_fd_); os != 0) return Refuse(kCheckSectionHandle, os == ~0u ? 0 : os);
    // Owned here from now on (Cleanup closes it); any other attachment goes at once.
    (void)attached_[value - 1].Release();
    attached_.clear();
  }
  Before(kCheckFenceHandle);
  if (uint32_t os = handle(platform::DescriptorOfPlacedHandle(FenceHandle(*bootstrap_)), fence_fd_); os != 0) {
    return Refuse(kCheckFenceHandle, os == ~0u ? 0 : os);
  }
  // 7, 8.
  Before(kCheckMappingView);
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
  Before(kCheckCurrentBeforeDesktop);
  if (!DesktopCurrent()) return RefuseCurrentness(kCheckCurrentBeforeDesktop);
  // 10-12.
  Before(kCheckDesktopOpen);
  {
    auto record = desktop::ReadDesktopRecord(checks_.DesktopsPath());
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
    input_->SetTrace([this](const TraceLine& line) { trace_->Trace(line); });
    Trace("desktop-bind", "bound", 0);
  }
  // 13.
  Before(kCheckCurrentAfterDesktop);
  if (!DesktopCurrent()) return RefuseCurrentness(kCheckCurrentAfterDesktop);
  // 15.
  Before(kCheckAllocation);
  if (!buffer_.Allocate(kCaptureBufferSize)) return Refuse(kCheckAllocation, platform::kErrorOutOfMemory);
  // 17.
  Before(kCheckCaptureRead);
  capture_.emplace(display_.get(), clock_, ImageCaptureOnly(*bootstrap_) || bootstrap_->desktop == 2);
  capture_->SetDiagnostics(&*trace_, &capture_stats_);
  if (!StartCapture()) return Refuse(kCheckCaptureRead, 0);
  announced_ = capture_->announced();
  // While the section can still be mapped writable (the broker seals it once this agent is
  // ready): the server draws captured boxes into its pixels, or else they are copied there.
  (void)capture_->DrawIntoSection(section_fd_, static_cast<uint32_t>(kPixelsOffset),
                                  std::span<uint8_t>(view_ + kPixelsOffset, kSectionSize - kPixelsOffset));
  // 18.
  Before(kCheckCurrentAfterFrame);
  if (!DesktopCurrent()) return RefuseCurrentness(kCheckCurrentAfterFrame);
  // 20.
  Before(kCheckReadyWrite);
  if (!BrokerCurrent()) return RefuseCurrentness(kCheckReadyWrite);
  const AgentRecord ready = announced_.known() ? ReadyRecord(*bootstrap_, announced_.width, announced_.height)
                                               : ReadyWithoutGeometry(*bootstrap_, 0);
  if (!WriteRecord(ready, 500ms)) return Refuse(kCheckReadyWrite, 0);
  serving_ = true;

  step_.emplace(*capture_, *publisher_, *table_, buffer_.span(), clock_,
                CaptureStepHooks{[this] { return DesktopCurrent(); }, [this] { return Release(nullptr); }});
  step_->SetDiagnostics(&*trace_, &agent_stats_);
  ServeHooks hooks;
  hooks.fence_signalled = [this] { return platform::FenceSignalled(fence_fd_); };
  hooks.broker_current = [this] { return BrokerCurrent(); };
  hooks.desktop_current = [this] { return DesktopCurrent(); };
  hooks.own_token = [this, session] { return checks_.CheckOwnToken(session); };
  hooks.open_injection = [this] { return injector_.has_value(); };
  hooks.release = [this](const Id16* connection) { return Release(connection); };
  hooks.clear_header = [this] { publisher_->Clear(); };
  hooks.close_capture = [this] { capture_->Close(); };
  hooks.capture_step = [this] {
    const bool ok = step_->Run();
    return CaptureOutcome{ok, step_->new_frame(), capture_->last_new_frame()};
  };
  hooks.trace = [this](const TraceLine& line) { trace_->Trace(line); };
  hooks.stats = &agent_stats_;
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
  ServeEnd end = Serve(checks_.pipe(), *table_, announced_, hooks, Context::Background(clock_));
  if (end.exit_code != 0) (void)ReportRuntimeRefused(log_, end.check, checks_.os_error());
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
    const MonoTime deadline = clock_.Monotonic() + 2s;
    while (fence_fd_ >= 0 && !platform::FenceSignalled(fence_fd_) && clock_.Monotonic() < deadline) {
      std::this_thread::sleep_for(10ms);  // the fence has no waiter of its own here
    }
  }
  // The lines traced last (the releases above) reach the event log before the process ends.
  if (trace_) (void)trace_->WaitEmpty(500ms);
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
  checks_.ClosePipe();
}

}  // namespace

int RunStreamAgent(std::span<const std::string_view> args, LaunchCheckHook before_check, Clock& clock) {
  if (!platform::DenyDumps()) return 2;
  if (!platform::BeginProgram()) return 2;
  auto parsed = ParseHelperArgs(args, kAgentPipeOption, kAgentPipePrefix);
  if (!parsed) return 2;
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return 2;
  Agent agent(*roots, std::move(*parsed), std::move(before_check), clock);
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
